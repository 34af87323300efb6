/*
 * Tests burst handling and paste markers at two levels: directly on the helper functions and
 * PasteStore, and through a whole App. InputDriver feeds keys to the App and owns the time it
 * reads, so a test moves the clock with Advance and then fires the queue timer with Tick. Nothing
 * ticks by itself, which makes the 16 ms and 120 ms limits exact to check. The last two tests
 * cover a question's early keys and the status given to open decisions.
 */
#include "internal/tui/app/input_queue.hpp"

#include <gtest/gtest.h>

#include "internal/tui/app/app.hpp"
#include "internal/tui/term/ansi.hpp"

namespace quarn::tui::app {

// Drives an App's keys and queue timer over a clock the test moves.
class InputDriver {
 public:
  InputDriver() : app_(AppOptions{}) {
    // The App reads now_ through this driver, so Advance takes effect at once. The captured
    // pointer also means a driver must stay where it was built.
    app_.SetClock([this] { return now_; });
    app_.Update(term::WindowSizeMsg{80, 24});
  }
  void Advance(std::chrono::milliseconds d) { now_ += d; }
  // The returned command is dropped, so a timer started by the key never runs; tests call Tick
  // instead.
  void Key(term::Key key) { app_.Update(key); }
  void Text(std::u32string runes) { Key(term::Key{term::KeyType::kRunes, std::move(runes)}); }
  void Enter() { Key(term::Key{term::KeyType::kEnter}); }
  void Paste(std::string text) {
    term::Key key{term::KeyType::kRunes};
    // Each byte becomes one rune, which is right for ASCII text only.
    for (char c : text) key.runes.push_back(static_cast<unsigned char>(c));
    // Marks the key as a bracketed paste, which reaches the editor without waiting for a tick.
    key.paste = true;
    Key(key);
  }
  // The queue timer fires (as the program would after each quiet interval).
  void Tick() { app_.Update(inputQueueTickMsg{now_}); }
  std::string Value() const { return app_.inputValue(); }
  bool Said(std::string_view needle) const {
    for (const auto& m : app_.messages()) {
      if (term::Strip(m).find(needle) != std::string::npos) return true;
    }
    return false;
  }
  App& app() { return app_; }

 private:
  // Starts an hour past the clock's zero, because the queue reads a zero time as "no key yet".
  // Declared before app_, so it is set before the App exists.
  std::chrono::steady_clock::time_point now_ =
      std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  App app_;
};

namespace {

using namespace std::chrono_literals;

// The arrival time stays zero, as the functions tested with these events look at the keys alone.
InputEvent Runes(std::string text) {
  term::Key key{term::KeyType::kRunes};
  for (char c : text) key.runes.push_back(static_cast<unsigned char>(c));
  return {key, {}};
}
InputEvent Of(term::KeyType type, bool alt = false) {
  term::Key key{type};
  key.alt = alt;
  if (type == term::KeyType::kSpace) key.runes = U" ";
  return {key, {}};
}

TEST(SplitPasteTest, OnlyABurstWithTextAfterALineBreakIsAPaste) {
  using K = term::KeyType;
  struct Case {
    const char* name;
    std::vector<InputEvent> events;
    bool paste;
    std::string text;
  };
  // A break needs text after it or in the same key: "a", "b", Enter fails, while "ab", Enter, "cd"
  // gives "ab\ncd". One Backspace or Alt+Enter anywhere rejects the whole burst.
  const Case cases[] = {
      {"text then enter is typing", {Runes("a"), Runes("b"), Of(K::kEnter)}, false, ""},
      {"text around enter", {Runes("ab"), Of(K::kEnter), Runes("cd")}, true, "ab\ncd"},
      {"blank after ctrl+j", {Runes("a"), Of(K::kCtrlJ), Of(K::kSpace)}, true, "a\n "},
      {"line break inside runes", {Runes("x\r\ny")}, true, "x\ny"},
      {"lone carriage return", {Runes("x\ry")}, true, "x\ny"},
      {"a control key ends it",
       {Runes("a"), Of(K::kEnter), Runes("b"), Of(K::kBackspace)},
       false,
       ""},
      {"alt+enter ends it", {Runes("a"), Of(K::kEnter, true), Runes("b")}, false, ""},
      {"no line break", {Runes("abc"), Of(K::kSpace), Runes("d")}, false, ""},
  };
  for (const auto& c : cases) {
    auto [text, paste] = coalescedSplitPaste(c.events);
    EXPECT_EQ(paste, c.paste) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
  // Text and Enter already earn the longer wait although they are not a paste yet; Enter alone or
  // text alone does not.
  EXPECT_TRUE(queuedInputNeedsPasteWindow({Runes("a"), Of(K::kEnter)}));
  EXPECT_TRUE(queuedInputNeedsPasteWindow({Runes("a\nb")}));
  EXPECT_FALSE(queuedInputNeedsPasteWindow({Of(K::kEnter)}));
  EXPECT_FALSE(queuedInputNeedsPasteWindow({Runes("ab")}));
}

TEST(PasteStoreTest, LargePastesBecomeMarkersAndExpandOnce) {
  PasteStore store;
  // Five breaks make six lines, one over the limit, so the marker counts lines although the text
  // has just 11 bytes.
  std::string six = "1\n2\n3\n4\n5\n6";
  EXPECT_EQ(store.Insert(six), "[paste #1 +6 lines]");
  std::string line(120, 'x');
  // Five lines pass the line limit, but 5 * 120 bytes and 4 breaks make 604, over 500, so the
  // marker gives the size.
  std::string wide = line + "\n" + line + "\n" + line + "\n" + line + "\n" + line;
  EXPECT_EQ(store.Insert(wide), "[paste #2 604 chars]");
  EXPECT_EQ(store.Insert("a\r\nb\rc\nd\ne"), "a\nb\nc\nd\ne");  // five short lines stay text
  EXPECT_EQ(store.Size(), 2u);

  // Both markers of paste 1 expand, the edited marker of paste 2 stays literal.
  EXPECT_EQ(store.Expand("see [paste #1 +6 lines] and [paste #1 +6 lines] [paste #2 603 chars]"),
            "see " + six + " and " + six + " [paste #2 603 chars]");
  EXPECT_EQ(store.Size(), 1u);
  // Paste 1 was forgotten when it was expanded, so its marker is now plain text.
  EXPECT_EQ(store.Expand("again [paste #1 +6 lines]"), "again [paste #1 +6 lines]");
  // Either form names a paste, whichever the insertion chose.
  EXPECT_EQ(store.Expand("[paste #2 +5 lines]"), wide);
  EXPECT_EQ(store.Size(), 0u);

  // A pasted text that holds marker-like text is not expanded a second time.
  PasteStore nested;
  // The first line of this paste is the very marker the second paste will get.
  const std::string first = "[paste #2 +6 lines]\n2\n3\n4\n5\n6";
  ASSERT_EQ(nested.Insert(first), "[paste #1 +6 lines]");
  ASSERT_EQ(nested.Insert(six), "[paste #2 +6 lines]");
  // Rescanning the inserted text would replace the inner marker with the second paste.
  EXPECT_EQ(nested.Expand("[paste #1 +6 lines]"), first);
  nested.Clear();
  EXPECT_EQ(nested.Insert(six), "[paste #1 +6 lines]");  // the counter starts again
}

TEST(InputQueueTest, KeysApplyAfterTheQuietTime) {
  InputDriver d;
  d.Text(U"/");
  d.Advance(2ms);
  d.Text(U"x");
  d.Advance(10ms);
  // The last key is 10 ms old, short of the 16 ms that end a burst; the next tick sees 20 ms.
  d.Tick();
  EXPECT_EQ(d.Value(), "");  // still inside the burst
  d.Advance(10ms);
  d.Tick();
  EXPECT_EQ(d.Value(), "/x");
  // Enter long after the text submits at once.
  d.Advance(200ms);
  // The last text key is 220 ms old and the queue is empty, so this Enter is not held back.
  d.Enter();
  EXPECT_TRUE(d.Said("Unknown: /x"));
  EXPECT_EQ(d.Value(), "");
}

TEST(InputQueueTest, ASplitPasteIsInsertedWholeAndNotSubmitted) {
  InputDriver d;
  for (const char32_t* part : {U"a", U"b"}) {
    d.Text(part);
    d.Advance(1ms);
  }
  d.Enter();
  d.Advance(1ms);
  d.Text(U"c");
  d.Advance(1ms);
  d.Text(U"d");
  // The burst holds text and a break, so 20 ms of quiet leaves it waiting; with 110 ms more the
  // total is 130, past the 120 ms window.
  d.Advance(20ms);
  d.Tick();
  EXPECT_EQ(d.Value(), "");  // a burst that may be a paste waits longer
  d.Advance(110ms);
  d.Tick();
  EXPECT_EQ(d.Value(), "ab\ncd");
  EXPECT_FALSE(d.Said("Unknown"));
}

// Held back like a split paste, but nothing follows the break, so the flush replays the keys and
// Enter submits "/qz".
TEST(InputQueueTest, TextEndingInEnterIsTypedThenSubmitted) {
  InputDriver d;
  d.Text(U"/");
  d.Advance(1ms);
  d.Text(U"q");
  d.Advance(1ms);
  d.Text(U"z");
  d.Advance(1ms);
  d.Enter();  // held back: it may be part of a paste
  d.Advance(20ms);
  d.Tick();
  EXPECT_FALSE(d.Said("Unknown: /qz"));
  d.Advance(110ms);
  d.Tick();
  EXPECT_TRUE(d.Said("Unknown: /qz"));
  EXPECT_EQ(d.Value(), "");
}

TEST(InputQueueTest, BracketedPastesShowMarkersThatTabFlushesPast) {
  InputDriver d;
  d.Paste("1\r\n2\r\n3\r\n4\r\n5\r\n6");
  // The carriage returns are normalised before counting, so six lines are counted and not eleven.
  EXPECT_EQ(d.Value(), "[paste #1 +6 lines]");
  d.Text(U"!");
  d.Key(term::Key{term::KeyType::kTab});  // flushes the queued key before acting
  EXPECT_EQ(d.Value(), "[paste #1 +6 lines]!");
  // Five bytes on one line stay below both limits, so the text itself is appended.
  d.Paste("short");
  EXPECT_EQ(d.Value(), "[paste #1 +6 lines]!short");
}

TEST(QuestionTest, AQuestionIsNumberedAndGuardsAgainstBlindKeys) {
  InputDriver d;
  agent::Event ev;
  ev.Type = agent::EventType::kQuestion;
  ev.QuestionID = "q1";
  ev.QuestionText = "Pick\x1b[2J one";
  ev.QuestionOptions = {"red", "blue"};
  ev.QuestionContext = "colours";
  d.app().Update(agentEventMsg{ev, nullptr});
  EXPECT_TRUE(d.app().waitingForQuestion());
  EXPECT_TRUE(d.Said("💬 colours"));
  EXPECT_TRUE(d.Said("❓ Pick one"));
  EXPECT_TRUE(d.Said("  [1] red"));
  EXPECT_TRUE(d.Said("  [2] blue"));
  EXPECT_TRUE(d.Said("  [3] ✍️  Custom input"));
  // A key typed in the first moments is dropped.
  d.Text(U"1");
  d.Advance(20ms);
  d.Tick();
  EXPECT_EQ(d.Value(), "");
  // The question is now 420 ms old, and the next key is accepted.
  d.Advance(400ms);
  d.Text(U"2");
  d.Advance(20ms);
  d.Tick();
  EXPECT_EQ(d.Value(), "2");
  // Without an agent nothing is delivered, but the question is over.
  d.Advance(200ms);
  // The "2" was typed 220 ms earlier, so Enter acts at once as the answer.
  d.Enter();
  EXPECT_FALSE(d.app().waitingForQuestion());
}

TEST(RunBridgeTest, DecisionsLeftOpenAtRunEndAreCancelled) {
  // The decision's status does not follow the run's: even a completed run leaves an open decision
  // cancelled.
  for (const char* state : {"completed", "failed", "incomplete", "cancelled"}) {
    EXPECT_EQ(decisionTerminalStatus(state), "cancelled") << state;
  }
}

}  // namespace
}  // namespace quarn::tui::app
