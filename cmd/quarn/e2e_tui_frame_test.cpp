// What the built executable's terminal UI leaves in a real terminal: every finished entry once
// in the scrollback, the frame (spinner, rule, input, footer) only on the screen, at any size.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quarn/e2e_tui_fixture.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/pty.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;
using e2e::QuarnTUI;
using testsupport::Answer;
using testsupport::PtyTerminal;
using testsupport::RecordedRequest;
using testsupport::ResponseWriter;
using Rows = std::vector<std::string>;

// The rows that scrolled off the top of the screen, oldest first.
Rows History(PtyTerminal& term) {
  const std::string size =
      term.Tmux({"display-message", "-p", "-t", "0", "#{history_size}"}).value_or("0");
  if (std::atoi(size.c_str()) <= 0) return {};
  return testsupport::SplitScreenRows(
      term.Tmux({"capture-pane", "-p", "-t", "0", "-S", "-", "-E", "-1"}).value_or(""));
}

int CountRows(const Rows& rows, std::string_view needle) {
  return static_cast<int>(std::count_if(rows.begin(), rows.end(), [&](const std::string& row) {
    return row.find(needle) != std::string::npos;
  }));
}

std::string Joined(const Rows& rows) {
  std::string out;
  for (const auto& r : rows) out += r + "\n";
  return out;
}

// Pieces of the frame that must never reach the scrollback.
const std::vector<std::string> kFrameMarks = {
    "▄▄▄▄▄", "Tab:mode", "esc to cancel", "Thinking...", "Type a message", "YOLO", "Loading"};

testsupport::Handler SlowLines(int lines, std::chrono::milliseconds gap) {
  return [lines, gap](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    for (int i = 1; i <= lines; ++i) {
      char line[64];
      std::snprintf(line, sizeof line, "Answer line %02d of the long reply.\n", i);
      if (!w.Write(testsupport::TextChunk(line)) || !w.Sleep(gap)) return;
    }
    w.Write(testsupport::Finish("stop"));
    w.Write(testsupport::kUsage);
    w.Write(testsupport::kDoneFrame);
  };
}

TEST_F(QuarnTUI, ALongStreamedAnswerReachesTheScrollbackOnceAndTheFrameNever) {
  server_.On("POST", "/v1/chat/completions", SlowLines(50, 30ms));
  auto term = Start({}, true, 80, 20);
  Submit(*term, "long");
  // While it streams, the frame keeps to the screen: the last lines so far, then the frame.
  ASSERT_TRUE(term->WaitForText("Answer line 25", 30s)) << term->ScreenText();
  EXPECT_LE(term->ReadScreen().size(), 20u);
  ASSERT_TRUE(term->WaitForText("last ", 30s)) << term->ScreenText();  // the run has ended

  const Rows history = History(*term);
  Rows all = history;
  for (const auto& row : term->ReadScreen()) all.push_back(row);
  for (int i = 1; i <= 50; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "Answer line %02d of the long reply.", i);
    EXPECT_EQ(CountRows(all, line), 1) << line << "\n" << Joined(all);
  }
  for (const auto& mark : kFrameMarks) {
    EXPECT_EQ(CountRows(history, mark), 0) << mark << "\n" << Joined(history);
  }
  EXPECT_EQ(CountRows(all, "Code with a steady hand."), 1) << Joined(all);
  EXPECT_EQ(CountRows(all, "You: long"), 1) << Joined(all);
  Quit(*term);
}

TEST_F(QuarnTUI, AResizeRedrawsTheFrameOnceAtTheNewSize) {
  const struct {
    std::string name;
    int from_width, from_height, to_width, to_height;
    bool while_streaming;  // the live answer fills the screen above the input
  } cases[] = {
      {"narrower and lower", 120, 40, 60, 20, false},
      {"wider and taller", 60, 20, 120, 40, false},
      {"narrower and lower while an answer streams", 120, 40, 60, 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.while_streaming) {
      server_.On("POST", "/v1/chat/completions", SlowLines(60, 40ms));
    } else {
      server_.On("POST", "/v1/chat/completions", Answer("Short answer before the resize."));
    }
    auto term = Start({}, true, c.from_width, c.from_height);
    Submit(*term, "hello");
    if (c.while_streaming) {
      ASSERT_TRUE(term->WaitForText("Answer line 45", 30s)) << term->ScreenText();
      ASSERT_TRUE(term->Resize(c.to_width, c.to_height));
    }
    ASSERT_TRUE(term->WaitForText("last ", 30s)) << term->ScreenText();
    if (!c.while_streaming) {
      ASSERT_TRUE(term->Resize(c.to_width, c.to_height));
    }
    // The rule is drawn again across the new width, the footer last on the screen.
    std::string rule;
    for (int i = 0; i < c.to_width; ++i) rule += "▄";
    term->WaitFor(
        [&](const Rows& rows) {
          return std::find(rows.begin(), rows.end(), rule) != rows.end() &&
                 rows.back().find("Tab:mode") != std::string::npos;
        },
        10s);
    std::this_thread::sleep_for(300ms);  // past the next frame
    const Rows history = History(*term);
    Rows all = history;
    for (const auto& row : term->ReadScreen()) all.push_back(row);
    EXPECT_EQ(CountRows(all, "▄▄▄▄▄"), 1) << Joined(all);
    EXPECT_EQ(CountRows(all, "Tab:mode"), 1) << Joined(all);
    EXPECT_EQ(CountRows(all, "YOLO"), 1) << Joined(all);
    EXPECT_EQ(CountRows(all, "Type a message"), 1) << Joined(all);
    for (const auto& mark : kFrameMarks) {
      EXPECT_EQ(CountRows(history, mark), 0) << mark << "\n" << Joined(history);
    }
    if (c.while_streaming) {
      // A lower terminal itself moves the top rows of the screen into its scrollback, live
      // text among them; the answer's end is printed once.
      EXPECT_EQ(CountRows(all, "Answer line 60 of the long reply."), 1) << Joined(all);
    } else {
      EXPECT_EQ(CountRows(all, "Short answer before the resize."), 1) << Joined(all);
    }
    Quit(*term);
  }
}

// Two calls in one answer, which the agent runs side by side.
testsupport::Handler TwoCalls(const std::string& first, const std::string& second) {
  auto call = [](int index, const std::string& id, const std::string& command) {
    return ordered_json{
        {"index", index},
        {"id", id},
        {"type", "function"},
        {"function", {{"name", "bash"}, {"arguments", WriteJSON({{"command", command}})}}}};
  };
  const std::string frame = testsupport::Chunk(
      {{"choices",
        {{{"index", 0},
          {"delta", {{"tool_calls", {call(0, "call_a", first), call(1, "call_b", second)}}}}}}}});
  return testsupport::SseChunks(
      {frame, testsupport::Finish("tool_calls"), testsupport::kUsage, testsupport::kDoneFrame});
}

TEST_F(QuarnTUI, ToolCallsShowInTheirForms) {
  const struct {
    std::string name;
    testsupport::Handler call;
    std::vector<std::string> shown;  // rows that follow one another in the scrollback
  } cases[] = {
      {"a command that succeeds",
       testsupport::CallTool("bash", {{"command", "echo from-the-shell"}}),
       {"🔧 [bash] echo from-the-shell (succeeded)"}},
      {"a command that fails",
       testsupport::CallTool("bash", {{"command", "ls /no-such-dir-here"}}),
       {"🔧 [bash] ls /no-such-dir-here (failed (exit code 2))"}},
      {"an edit with its diff",
       testsupport::CallTool(
           "edit", {{"path", "notes.txt"},
                    {"edits", {{{"oldText", "notes\n"}, {"newText", "notes\nmore notes\n"}}}}}),
       {"• Edited " + (tmp_ / "work" / "notes.txt").string() + " (+1 -0)", "    1     notes",
        "    2    +more notes"}},
      {"two calls side by side",
       TwoCalls("sleep 1; echo first-call", "echo second-call"),
       {"✅ Done: 2 tools", "├─ 🔧 [bash] sleep 1; echo first-call (succeeded)"}},
  };
  for (const auto& c : cases) {
    server_.Enqueue("POST", "/v1/chat/completions", c.call);
    server_.Enqueue("POST", "/v1/chat/completions", Answer("Finished: " + c.name));
  }
  auto term = Start({}, true, 100, 30);
  ASSERT_TRUE(term->Keys({"C-g"}));  // the full display: outputs and diffs below the calls
  ASSERT_TRUE(term->WaitForText("Full event display: ON")) << term->ScreenText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Submit(*term, "do it: " + c.name);
    if (c.name == "two calls side by side") {
      EXPECT_TRUE(term->WaitForText("🔧 Running: 2 tools", 20s)) << term->ScreenText();
    }
    ASSERT_TRUE(term->WaitForText("Finished: " + c.name, 30s)) << term->ScreenText();
  }
  Rows all = History(*term);
  for (const auto& row : term->ReadScreen()) all.push_back(row);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto at = std::find(all.begin(), all.end(), c.shown[0]);
    ASSERT_NE(at, all.end()) << Joined(all);
    EXPECT_EQ(CountRows(all, c.shown[0]), 1) << Joined(all);
    for (std::size_t i = 1; i < c.shown.size(); ++i) {
      ASSERT_NE(++at, all.end());
      EXPECT_EQ(*at, c.shown[i]) << Joined(all);
    }
  }
  // The group's second member closes the tree, its output indented below it.
  const auto last = std::find(all.begin(), all.end(), "└─ 🔧 [bash] echo second-call (succeeded)");
  ASSERT_NE(last, all.end()) << Joined(all);
  EXPECT_EQ(CountRows(all, "🔧 Running: 2 tools"), 0) << "the running tree was never printed";
  EXPECT_EQ(CountRows(all, "(running)"), 0) << Joined(all);
  Quit(*term);
}

}  // namespace
}  // namespace quarn::cli
