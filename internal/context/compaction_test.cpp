/*
 * Exercises the shortening of a long conversation: where the history is cut, which prompt asks for
 * the summary, how oversized tool results are shrunk first, and what comes back when a step fails.
 * Small builders make the messages, and fixed-weight estimators make token sums countable by hand.
 * Whole compactions run against a ScriptedProvider, which plays one script per call and records
 * the parameters it was given, so a test first runs the compaction and then inspects calls().
 * Where a Summarize callback is set, it stands in for the provider, and the provider and model are
 * passed as null.
 */
#include "internal/context/compaction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/provider/message_ops.hpp"
#include "internal/provider/scripted_provider_test_support.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::context {
namespace {

using namespace std::chrono_literals;
using provider::ContentBlock;
using provider::Message;
using provider::StreamEvent;
using provider::StreamEventType;
using provider::testing::ScriptedProvider;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One token per byte of content: cut points become easy to reason about.
class ByteEstimator final : public TokenEstimator {
 public:
  // Content blocks take precedence over the plain Content string, and only their Text is summed.
  // Images and tool call arguments therefore weigh nothing: CallOf("c") weighs 0 and CallOf("c",
  // "a1") weighs 2.
  int64_t EstimateTokens(const Message& m) const override {
    if (m.Contents.empty()) return static_cast<int64_t>(m.Content.size());
    int64_t n = 0;
    for (const auto& b : m.Contents) n += static_cast<int64_t>(b.Text.size());
    return n;
  }
};

// Counts nothing: the guard estimate of a tool result is then a quarter of its bytes.
class ZeroEstimator final : public TokenEstimator {
 public:
  int64_t EstimateTokens(const Message&) const override { return 0; }
};

// Puts the text in the plain Content string, whereas Assistant uses a block, so histories built
// from both run through the two branches of ByteEstimator.
Message User(std::string text) {
  Message m;
  m.Role = "user";
  m.Content = std::move(text);
  return m;
}

// The text goes into a block even when it is empty, so Contents has at least one entry and the
// estimator takes its block branch.
Message Assistant(std::string text) {
  Message m;
  m.Role = "assistant";
  m.Contents.push_back(ContentBlock{.Type = "text", .Text = std::move(text)});
  return m;
}

// An assistant message with a text block first and the tool call second. The id must equal the one
// given to ResultOf, since that match is what pairs a call with its result in the tests below.
Message CallOf(std::string id, std::string text = "") {
  Message m = Assistant(std::move(text));
  ContentBlock call{.Type = "toolCall"};
  call.ToolCall = provider::ToolCallBlock{.ID = id, .Name = "read", .Arguments = "{}"};
  m.Contents.push_back(std::move(call));
  return m;
}

// The final false marks the result as not being an error; tests that need an error or content
// blocks call the provider helpers directly.
Message ResultOf(std::string id, std::string content) {
  return provider::NewToolResultMessage(std::move(id), "read", std::move(content), false);
}

// A compact picture: "u", "a", "r" per message.
std::string Roles(const std::vector<Message>& list) {
  std::string out;
  // Tool results get their own letter because the first character of their role would be 't'. A
  // user, assistant, result, assistant, user list gives "uarau".
  for (const auto& m : list) out += m.Role == "toolResult" ? 'r' : m.Role[0];
  return out;
}

// A script that streams the given pieces as separate text deltas and then finishes normally. The
// lambda holds its own copy of the pieces, because it runs after this function has returned. An
// empty list sends just the final event, which models an empty answer.
ScriptedProvider::Script Says(std::vector<std::string> deltas) {
  return [deltas](const Context&, Channel<StreamEvent>& out) {
    for (const auto& d : deltas) out.Send(StreamEvent{.Type = StreamEventType::kTextDelta, .TextDelta = d});
    out.Send(StreamEvent{.Type = StreamEventType::kDone, .StopReason = "stop"});
  };
}

// A script whose only event is an error carrying the text, so the stream ends without any answer.
ScriptedProvider::Script Fails(std::string text) {
  return [text](const Context&, Channel<StreamEvent>& out) {
    out.Send(StreamEvent{.Type = StreamEventType::kError, .Error = Error(text)});
  };
}

// An empty name selects the default template. The reserve of 16384 is large enough that the
// summary budget reaches its cap of 4096, which is the figure the provider and callback tests
// expect.
CompactionSettings Settings(int64_t keep_recent, std::string name = "") {
  CompactionSettings s;
  s.enabled = true;
  s.keepRecentTokens = keep_recent;
  s.reserveTokens = 16384;
  s.template_ = std::move(name);
  return s;
}

// ---------------------------------------------------------------------------------------
// Cut points

TEST(CutPoint, CasesOfTheSearch) {
  // One byte per token makes each expected index below a matter of adding string lengths from the
  // end of the history.
  const ByteEstimator est;
  struct Case {
    const char* name;
    std::vector<Message> history;
    int64_t keep;
    CutPoint want;
  };
  // The last three values are Index, TurnStartIndex and SplitTurn, with -1 when there is no turn
  // start to report. Trace of "stop on a user message" with keep 4: from the end, "dd" gives 2 and
  // "cc" brings the sum to 4 at index 2. That is a user message, so the cut falls there and no
  // turn is split. Tool results are not valid cut points, which is why a history of nothing else
  // reports index 0 and no split.
  const std::vector<Case> cases = {
      {"only tool results: no cut point", {ResultOf("a", "xx"), ResultOf("b", "yy")}, 1, {0, -1, false}},
      {"all below keep-recent: first cut point",
       {ResultOf("a", "xx"), User("hello"), Assistant("hi")}, 1000, {1, -1, false}},
      {"keep of 0: nearest to the end", {User("aaaa"), Assistant("bbbb"), User("cc")}, 0, {2, -1, false}},
      {"stop on a user message", {User("aaaa"), Assistant("bbbb"), User("cc"), Assistant("dd")}, 4, {2, -1, false}},
      // Sum reaches 10 at index 2 (a tool result); 1 and 3 are equally near: the lower wins.
      {"tie goes to the lower index",
       {User("u0"), CallOf("c", "a1"), ResultOf("c", "rrrrrrrr"), Assistant("a3")}, 10, {1, 0, true}},
      // The cut lands on an assistant inside the turn of user 2: the whole turn is kept.
      {"cut inside a turn",
       {User("old"), Assistant("old answer"), User("new"), CallOf("c"), ResultOf("c", "0123456789"),
        Assistant("done")},
       14, {3, 2, true}},
      {"assistant without a user before it", {Assistant("aaaa"), Assistant("bbbb")}, 2, {1, -1, false}},
  };
  for (const auto& c : cases) {
    CutPoint got = FindCutPointWithEstimator(c.history, 0, int64_t(c.history.size()), c.keep, &est);
    EXPECT_EQ(got, c.want) << c.name << ": got " << got.Index << "," << got.TurnStartIndex << ","
                           << got.SplitTurn;
  }
}

// Whatever the keep-recent value, the summarised part and the kept part each hold a tool
// call together with all of its results, and the kept part never starts with a result.
TEST(CutPoint, NeverSeparatesToolCallsFromTheirResults) {
  // The history mixes calls with and without text, and two turns, so that cuts fall on messages of
  // different kinds as the keep value grows.
  const ByteEstimator est;
  const std::vector<Message> history = {
      User("please fix the build"),
      CallOf("c1", "looking"),
      ResultOf("c1", "error: undefined reference to foo"),
      CallOf("c2"),
      ResultOf("c2", "int foo();"),
      CallOf("c3"),
      ResultOf("c3", "patched"),
      Assistant("fixed it"),
      User("now run the tests"),
      CallOf("c4"),
      ResultOf("c4", "12 passed"),
      Assistant("all green"),
  };
  // The texts add up to 120 bytes, so the range runs from a negative keep value, through sums that
  // end inside both turns, to values larger than the whole history.
  for (int64_t keep = -1; keep < 200; ++keep) {
    MessagesToSummarize part = messagesToSummarizeForCompaction(history, &est, "", Settings(keep));
    // When the cut splits a turn, the kept part begins at the user message that opened the turn
    // instead of at the cut itself. A cut at index 9 with turn start 8 keeps everything from 8.
    const int64_t kept_from =
        part.Cut.SplitTurn && part.Cut.TurnStartIndex >= 0 ? part.Cut.TurnStartIndex : part.Cut.Index;
    // The summarised part must be exactly the messages before the kept part, with none lost or
    // repeated. The sizes match without correction because the previous summary is empty here and
    // nothing is stripped from the front.
    ASSERT_EQ(int64_t(part.Messages.size()), kept_from) << "keep " << keep;
    // The check keeps the lookup in range should a cut leave nothing to keep.
    if (kept_from < int64_t(history.size())) {
      EXPECT_NE(history[size_t(kept_from)].Role, "toolResult") << "keep " << keep;
    }
    // Every result sits on the same side as its call.
    for (size_t i = 0; i < history.size(); ++i) {
      if (history[i].Role != "toolResult") continue;
      // A call comes before its result, so searching the earlier messages is enough.
      for (size_t j = 0; j < i; ++j) {
        for (const auto& b : history[j].Contents) {
          // Text blocks carry no ToolCall, so that test has to come before the id is read.
          if (!b.ToolCall || b.ToolCall->ID != history[i].ToolCallID) continue;
          // Both comparisons are true when the pair is summarised and both are false when it is
          // kept; they differ only if the cut passes between the call and its result.
          EXPECT_EQ(int64_t(i) < kept_from, int64_t(j) < kept_from)
              << "keep " << keep << ": call " << j << " and result " << i << " split";
        }
      }
    }
  }
}

// A history that was compacted before starts with its old summary as an injected user message.
// That text reaches the model through the update prompt, so leaving it in the list as well would
// send it twice.
TEST(CutPoint, LeadingPreviousSummaryIsNotSummarisedAgain) {
  const std::string summary = "## Goal\nship it";
  // The three candidates vary one property at a time: the exact injected message, the same text
  // without the injected flag, and an injected message with one extra character.
  Message injected = provider::NewSystemInjectedUserMessage(summary);
  Message plain = User(summary);
  Message differs = provider::NewSystemInjectedUserMessage(summary + ".");
  struct Case {
    const char* name;
    Message first;
    std::string previous;
    bool dropped;
  };
  for (const auto& c : std::vector<Case>{{"exact", injected, summary, true},
                                         {"one character off", differs, summary, false},
                                         {"not system-injected", plain, summary, false},
                                         {"no previous summary", injected, "", false}}) {
    // A second message follows the candidate, so a size of 1 means just the first was removed.
    // Text, injected flag and a non-empty previous summary must all agree before that happens.
    auto out = stripLeadingPreviousSummary({c.first, User("next")}, c.previous);
    EXPECT_EQ(out.size(), c.dropped ? 1u : 2u) << c.name;
  }
}

TEST(Templates, SelectionAndFixedTexts) {
  struct Case {
    const char* in;
    const char* name;
  };
  // Names are matched after trimming and without regard to case, but as whole words: "codex" does
  // not select "code" and falls back to the default, as an empty name does.
  for (const auto& c : std::vector<Case>{{"code", "code"},
                                         {"  CODE ", "code"},
                                         {"Conversation", "conversation"},
                                         {"", "default"},
                                         {"codex", "default"}}) {
    EXPECT_EQ(ResolveCompressionTemplate(c.in).Name, c.name) << c.in;
  }
  struct Texts {
    const char* name;
    const char* opening;
    std::vector<std::string> headings;
    const char* closing;
    const char* update_opening;
    const char* update_last;
  };
  // The prompts are compared by their fixed parts (opening, section headings, closing line) so the
  // wording between them can change without touching this table.
  const std::vector<Texts> all = {
      {"default",
       "Please create a structured context checkpoint summary of our conversation so far.",
       {"## Goal", "## Constraints & Preferences", "## Progress", "### Done", "### In Progress",
        "### Blocked", "## Key Decisions", "## Next Steps", "## Critical Context"},
       "Keep each section concise. Preserve exact file paths, function names, and error messages.",
       "Please update the existing summary with new information from our conversation.",
       "\n\nUse the same EXACT format as the existing summary."},
      {"code", "Please create a structured coding checkpoint summary of our work so far.",
       {"## Goal", "## Constraints & Preferences", "## Code Changes", "### Done", "### In Progress",
        "### Not Started", "## Technical Decisions", "## Verification", "## Next Steps",
        "## Critical Context"},
       "Keep each section concise. Preserve exact file paths, function names, commands, and error "
       "messages.",
       "Please update the existing coding checkpoint summary with new information from our "
       "conversation.",
       "\n- Keep the same EXACT format as the existing summary."},
      {"conversation",
       "Please create a concise conversation checkpoint summary of our conversation so far.",
       {"## Objective", "## Preferences", "## Discussion So Far", "## Decisions", "## Open Items",
        "## Critical Details"},
       "Keep it concise and preserve exact identifiers, paths, commands, and error messages.",
       "Please update the existing conversation checkpoint summary with new information.",
       "\n- Keep the same EXACT format as the existing summary."},
  };
  for (const auto& t : all) {
    SummaryTemplate got = ResolveCompressionTemplate(t.name);
    EXPECT_THAT(got.InitialPrompt, StartsWith(std::string(t.opening) + "\n\nUse this EXACT format:\n\n"))
        << t.name;
    EXPECT_TRUE(got.InitialPrompt.ends_with(std::string("\n\n") + t.closing)) << t.name;
    // The position only moves forward, so a heading that is present but in the wrong place fails
    // in the same way as a missing one.
    size_t at = 0;
    for (const auto& heading : t.headings) {
      // Line breaks on both sides make the heading match a full line and not part of a longer one.
      size_t found = got.InitialPrompt.find("\n" + heading + "\n", at);
      ASSERT_NE(found, std::string::npos) << t.name << ": " << heading << " missing or out of order";
      // Advancing by one rather than by the heading's length lets two adjacent headings share a
      // line break: the one that ends "## Progress" can also be the one that starts "### Done".
      at = found + 1;
    }
    // The prompt still contains the literal %s here; the previous summary takes its place when a
    // request is built.
    EXPECT_THAT(got.UpdatePrompt, StartsWith(std::string(t.update_opening) +
                                             "\n\n<existing-summary>\n%s\n</existing-summary>\n\nRULES:\n- "))
        << t.name;
    EXPECT_TRUE(got.UpdatePrompt.ends_with(t.update_last)) << t.name;
    for (const char* verb : {"\n- PRESERVE ", "\n- ADD ", "\n- UPDATE "}) {
      EXPECT_THAT(got.UpdatePrompt, HasSubstr(verb)) << t.name;
    }
  }
}

// The expected values fit four fifths of the reserve, capped at 4096 and at the model's MaxTokens.
TEST(Compaction, SummaryOutputBudget) {
  provider::Model small;
  small.MaxTokens = 2000;
  struct Case {
    int64_t reserve;
    const provider::Model* model;
    int64_t want;
  };
  // A reserve of 5000 gives 4000, while 16384 would give 13107 and is capped at 4096. For 1 the
  // share rounds down to 0, and that case, like zero and negative reserves, yields the full 4096.
  // The small model lowers 4000 to its own 2000 but leaves 1600 alone.
  for (const auto& c : std::vector<Case>{{5000, nullptr, 4000},
                                         {16384, nullptr, 4096},
                                         {1, nullptr, 4096},
                                         {0, nullptr, 4096},
                                         {-10, nullptr, 4096},
                                         {5000, &small, 2000},
                                         {2000, &small, 1600}}) {
    EXPECT_EQ(compactionSummaryMaxTokens(c.reserve, c.model), c.want) << c.reserve;
  }
}

// ---------------------------------------------------------------------------------------
// Whole compactions against a provider

class CompactionProviderTest : public ::testing::Test {
 protected:
  // MaxTokens is left at its default, and the requests below still ask for 4096, so this model
  // puts no limit of its own on the budget.
  provider::ModelPtr model_ = [] {
    auto m = std::make_shared<provider::Model>();
    m->ID = "m-1";
    m->Provider = "openai";
    return m;
  }();
  std::vector<provider::ToolDefinition> tools_ = {
      provider::ToolDefinition{.Name = "read", .Description = "reads"}};
};

TEST_F(CompactionProviderTest, HistoryWithImagesAndAHugeToolResult) {
  ContentBlock image{.Type = "image"};
  image.Image = provider::ImageContent{.Data = "iVBORw0KGgo=", .MimeType = "image/png", .Width = 800, .Height = 600};
  Message screenshot = User("what is wrong in this screenshot?");
  screenshot.Contents = {ContentBlock{.Type = "text", .Text = "what is wrong here?"}, image};
  // A quarter of 60000 bytes is 15000, above the 12000 at which a tool result is summarised by
  // itself before the history is.
  std::string huge(60000, 'x');
  for (size_t i = 0; i < huge.size(); i += 80) huge[i] = '\n';
  // The result carries an image beside its text, which shows what becomes of non-text blocks when
  // a result is shortened.
  Message big = provider::NewToolResultMessageWithContents(
      "c1", "grep", "", {ContentBlock{.Type = "text", .Text = huge}, image}, false);
  const std::vector<Message> history = {
      screenshot,
      CallOf("c1", "searching"),
      big,
      Assistant("the button is misaligned"),
      User("fix it: the submit button in the checkout form sits three pixels too low on every "
           "page, and the cancel button next to it must stay where it is"),
      CallOf("c2"),
      ResultOf("c2", "patched"),
      Assistant("done"),
  };
  // A full copy to compare with afterwards: shortening the large result has to happen on a
  // separate list, not on the caller's messages.
  const std::vector<Message> original = history;

  // The order of the scripts matters: the first answers the request about the tool result, the
  // second the request for the summary. Each answer comes in two deltas, so the pieces must also
  // be joined.
  ScriptedProvider provider({Says({"grep found the ", "button style in ui.css"}),
                             Says({"## Goal\n", "fix the button"})});
  CompactOptions options;
  options.Temperature = 0.3;
  // A keep value of 20 places the cut within the last turn, so messages 0 to 3 are summarised and
  // 4 to 7 are kept.
  auto result = CompactWithOptions(Context::Background(), history, &provider, model_, "SYSTEM",
                                   tools_, Settings(20), "", options);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(history, original) << "the caller's history is never changed";
  EXPECT_EQ(result->Summary, "## Goal\nfix the button");
  EXPECT_EQ(result->FirstKeptIndex, 4) << "the turn of \"fix it\" is kept whole";
  // The count refers to the history as it was handed in, with the large result at its full size.
  EXPECT_EQ(result->TokensBefore, ResolveTokenEstimator(model_)->EstimateMessagesTokens(history));

  auto calls = provider.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The tool result alone, as text, to be summarised without tools.
  const provider::ChatParams& tool_call = calls[0];
  ASSERT_EQ(tool_call.Messages.size(), 1u);
  EXPECT_FALSE(tool_call.Messages[0].SystemInjected);
  EXPECT_THAT(tool_call.Messages[0].Content,
              StartsWith("Summarize the following tool result for a later conversation checkpoint."));
  EXPECT_THAT(tool_call.Messages[0].Content, HasSubstr("\n\nTool: grep\n\n<tool_result name=\"grep\">\n"));
  EXPECT_TRUE(tool_call.Messages[0].Content.ends_with(huge + "\n</tool_result>"));
  EXPECT_TRUE(tool_call.Tools.empty());
  // A single tool result has a smaller output budget than the 4096 of the whole summary.
  EXPECT_EQ(tool_call.MaxTokens, 2048);
  EXPECT_EQ(tool_call.SystemPrompt, "SYSTEM");
  EXPECT_EQ(tool_call.Temperature, 0.3);

  // The summary request continues the conversation: same system prompt and tools, the
  // shortened result in place, the image kept, the instructions last.
  const provider::ChatParams& summary_call = calls[1];
  // Four summarised messages followed by the instructions as a final user message.
  ASSERT_EQ(Roles(summary_call.Messages), "uarau");
  EXPECT_EQ(summary_call.Messages[0], screenshot);
  EXPECT_EQ(summary_call.Messages[2].Content, "grep found the button style in ui.css");
  // The blocks are cleared together with the long text, so the image inside the tool result goes
  // too; the image in the user's screenshot message stays.
  EXPECT_TRUE(summary_call.Messages[2].Contents.empty());
  // The id and tool name must survive the shortening, because the result still has to answer the
  // call in the message before it.
  EXPECT_EQ(summary_call.Messages[2].ToolCallID, "c1");
  EXPECT_EQ(summary_call.Messages[2].ToolName, "grep");
  EXPECT_TRUE(summary_call.Messages[4].SystemInjected);
  EXPECT_EQ(summary_call.Messages[4].Content, ResolveCompressionTemplate("").InitialPrompt);
  EXPECT_EQ(summary_call.Tools, tools_);
  EXPECT_EQ(summary_call.SystemPrompt, "SYSTEM");
  EXPECT_EQ(summary_call.MaxTokens, 4096);
  EXPECT_EQ(summary_call.ThinkingLevel, "medium");
  EXPECT_EQ(summary_call.ModelID, "m-1");
}

// Separates the ways in which there can be nothing to do, and shows what Force changes.
TEST_F(CompactionProviderTest, ForceAndNothingToCompact) {
  const std::string previous = "## Goal\nold";
  const std::vector<Message> one_turn = {provider::NewSystemInjectedUserMessage(previous),
                                         User("a long request that is kept whole")};
  {
    ScriptedProvider provider({});
    // An empty history has its own message, different from a history that has messages but nothing
    // worth summarising.
    auto r = CompactWithOptions(Context::Background(), {}, &provider, model_, "", {}, Settings(1),
                                "", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no messages to compact");
  }
  {
    ScriptedProvider provider({});
    // With 100000 tokens to keep, the short conversation fits entirely in the kept part. The
    // request stops before the provider is contacted.
    auto r = CompactWithOptions(Context::Background(), one_turn, &provider, model_, "", {},
                                Settings(100000), previous, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "nothing to compact");
    EXPECT_TRUE(provider.calls().empty());
  }
  {
    ScriptedProvider provider({Says({"## Goal\nnew"})});
    // Force ignores the keep value and summarises the whole list, so the first kept index equals
    // the list size of 2.
    auto r = CompactWithOptions(Context::Background(), one_turn, &provider, model_, "", {},
                                Settings(100000, "code"), previous, {.Force = true});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->FirstKeptIndex, 2) << "nothing is kept";
    auto calls = provider.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The previous summary goes into the update prompt, not into the list.
    ASSERT_EQ(Roles(calls[0].Messages), "uu");
    EXPECT_EQ(calls[0].Messages[0].Content, "a long request that is kept whole");
    EXPECT_THAT(calls[0].Messages[1].Content,
                HasSubstr("<existing-summary>\n## Goal\nold\n</existing-summary>"));
    EXPECT_THAT(calls[0].Messages[1].Content, StartsWith("Please update the existing coding"));
  }
  {
    ScriptedProvider provider({});
    // Force does not help when the old summary is the sole message: once it is stripped, no
    // message is left to summarise.
    auto r = CompactWithOptions(Context::Background(), {one_turn[0]}, &provider, model_, "", {},
                                Settings(1), previous, {.Force = true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "nothing to compact");
  }
}

// Each failure must reach the caller with its step named in front and its cause intact, and a
// cancellation must remain recognisable by kind and not just by its text.
TEST_F(CompactionProviderTest, FailuresKeepTheirCause) {
  const std::vector<Message> history = {User("old"), Assistant("old answer"), User("new"),
                                        Assistant("new answer")};
  // Thinking deltas do not count as an answer, so a stream with nothing else is treated like an
  // empty one.
  auto thinking_only = [](const Context&, Channel<StreamEvent>& out) {
    out.Send(StreamEvent{.Type = StreamEventType::kThinkDelta, .ThinkDelta = "hmm"});
    out.Send(StreamEvent{.Type = StreamEventType::kDone});
  };
  // Blocks until the context ends, which holds the stream open for as long as the cancelling
  // thread needs.
  auto waits_for_cancel = [](const Context& ctx, Channel<StreamEvent>& out) {
    ctx.Wait();
    out.Send(StreamEvent{.Type = StreamEventType::kError, .Error = ContextError(ctx), .StopReason = "aborted"});
  };
  struct Case {
    const char* name;
    ScriptedProvider::Script script;
    bool cancel;
    std::string want;
    bool is_cancel;
  };
  // Blank text is handled as empty. The cancelled case lacks the "summarization failed" part that
  // a stream error gets, since the context's error is passed on directly.
  const std::vector<Case> cases = {
      {"stream error", Fails("HTTP 500: overloaded"), false,
       "generate summary: summarization failed: HTTP 500: overloaded", false},
      {"only thinking", thinking_only, false, "generate summary: summarization returned empty result", false},
      {"blank text", Says({"  \n "}), false, "generate summary: summarization returned empty result", false},
      {"cancelled", waits_for_cancel, true, "generate summary: context canceled", true},
  };
  for (const auto& c : cases) {
    ScriptedProvider provider({c.script});
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Declared after the provider and the context so that it is destroyed first: its destructor
    // joins the thread while the provider that the thread reads still exists.
    std::jthread canceller;
    if (c.cancel) {
      // Cancelling waits for the provider to record a call, so the cancellation arrives during the
      // stream and not before the request starts.
      canceller = std::jthread([&provider, cancel] {
        while (provider.calls().empty()) std::this_thread::yield();
        cancel();
      });
    }
    // Keeping 1 token puts the cut in the second turn, which is then kept whole, so "old" and "old
    // answer" are what gets summarised.
    auto r = CompactWithOptions(ctx, history, &provider, model_, "", {}, Settings(1), "", {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(IsError(r.error(), kCanceled), c.is_cancel) << c.name;
  }
}

TEST_F(CompactionProviderTest, SummarizeCallbackReplacesTheProvider) {
  const std::vector<Message> history = {User("old"), Assistant("old answer"), User("new"),
                                        Assistant("new answer")};
  std::vector<std::vector<Message>> seen;
  std::vector<int64_t> budgets;
  CompactOptions options;
  // The callback receives the same list a provider would get, instructions included, together with
  // the output budget.
  options.Summarize = [&](const Context&, const std::vector<Message>& messages, int64_t max) {
    seen.push_back(messages);
    budgets.push_back(max);
    return Result<std::string>("");  // used unchanged, even empty
  };
  // Neither a provider nor a model is needed once the callback is set. The empty string it returns
  // is accepted as the summary, whereas an empty answer from a provider is an error.
  auto r = CompactWithOptions(Context::Background(), history, nullptr, nullptr, "", {},
                              Settings(1, "conversation"), "## Objective\nbefore", options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Summary, "");
  EXPECT_EQ(r->FirstKeptIndex, 2);
  ASSERT_EQ(seen.size(), 1u);
  // Two summarised messages plus the instructions; the earlier summary appears inside the last
  // message and not as one of its own.
  EXPECT_EQ(Roles(seen[0]), "uau");
  EXPECT_THAT(seen[0][2].Content,
              StartsWith("Please update the existing conversation checkpoint summary with new "
                         "information.\n\n<existing-summary>\n## Objective\nbefore\n"));
  EXPECT_THAT(budgets, ElementsAre(4096));
}

// ---------------------------------------------------------------------------------------
// Large tool results

TEST(LargeToolResults, ThresholdAndBlocks) {
  const ZeroEstimator est;
  // A quarter of the bytes, rounded up: 47996 bytes weigh 11999, 48000 weigh 12000.
  Message below = ResultOf("a", std::string(47996, 'b'));
  // Here the text sits in a block and Content is empty, so the weight has to be taken from the
  // blocks. The error flag is set to show that it outlives the replacement.
  Message at = provider::NewToolResultMessageWithContents(
      "b", "read", "", {ContentBlock{.Type = "text", .Text = std::string(48000, 'c')}}, true);
  // Weighs more than either tool result, yet must pass through untouched because only tool results
  // are shortened.
  Message user = User(std::string(100000, 'u'));
  std::vector<std::string> summarised;
  CompactOptions options;
  // Just one message reaches the threshold of 12000, so the callback runs once and can append
  // without a lock.
  options.Summarize = [&](const Context&, const std::vector<Message>& messages, int64_t max) {
    EXPECT_EQ(max, 2048);
    summarised.push_back(messages.at(0).Content.substr(0, 10));
    return Result<std::string>("short");
  };
  auto out = compressLargeToolResultsWithOptions(Context::Background(), {below, at, user}, nullptr,
                                                 nullptr, "", &est, options);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0], below);
  EXPECT_EQ((*out)[2], user);
  // Only the text is replaced: the position in the list, call id, error flag and timestamp stay as
  // they were.
  EXPECT_EQ((*out)[1].Content, "short");
  EXPECT_TRUE((*out)[1].Contents.empty());
  EXPECT_EQ((*out)[1].ToolCallID, "b");
  EXPECT_TRUE((*out)[1].IsError);
  EXPECT_EQ((*out)[1].Timestamp, at.Timestamp);
  EXPECT_EQ(summarised.size(), 1u);
}

TEST(LargeToolResults, AtMostTwoAtATimeAndTheFirstFailureWins) {
  const ZeroEstimator est;
  std::vector<Message> list;
  // Each result weighs 12500, so all five need summarising and compete for the two places.
  for (int i = 0; i < 5; ++i) list.push_back(ResultOf("c" + std::to_string(i), std::string(50000, 'x')));
  std::mutex mu;
  std::condition_variable cv;
  int active = 0, most = 0, started = 0;
  CompactOptions options;
  options.Summarize = [&](const Context&, const std::vector<Message>&, int64_t) -> Result<std::string> {
    // The callback runs on several threads, so the counters are changed under the lock; waiting on
    // the condition variable releases it, which lets the second task in.
    std::unique_lock lock(mu);
    ++active;
    ++started;
    most = std::max(most, active);
    cv.notify_all();
    // The first two wait for each other, so two really run at once.
    cv.wait_for(lock, 5s, [&] { return started >= 2; });
    --active;
    cv.notify_all();
    return std::string("ok");
  };
  auto out = compressLargeToolResultsWithOptions(Context::Background(), list, nullptr, nullptr, "",
                                                 &est, options);
  ASSERT_TRUE(out);
  // The exact value tests both sides: 1 would mean the work ran one by one, and 3 that the limit
  // was exceeded.
  EXPECT_EQ(most, 2);
  for (const auto& m : *out) EXPECT_EQ(m.Content, "ok");

  std::atomic<int> calls = 0;
  options.Summarize = [&](const Context&, const std::vector<Message>&, int64_t) -> Result<std::string> {
    // Exactly one call fails, whichever thread gets there first. That is why the expected message
    // accepts any index from 0 to 4, and why the counter is atomic.
    if (calls.fetch_add(1) == 0) return Fail("quota exhausted");
    return std::string("ok");
  };
  out = compressLargeToolResultsWithOptions(Context::Background(), list, nullptr, nullptr, "", &est,
                                            options);
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().message(), testing::MatchesRegex("compress tool result [0-4]: quota exhausted"));

  // A context that has ended: the waiting tasks report its error.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // This callback can only succeed, so an error in the outcome must come from the context.
  options.Summarize = [&](const Context&, const std::vector<Message>&, int64_t) -> Result<std::string> {
    return std::string("ok");
  };
  out = compressLargeToolResultsWithOptions(ctx, list, nullptr, nullptr, "", &est, options);
  ASSERT_FALSE(out);
  EXPECT_TRUE(IsError(out.error(), kCanceled));
}

TEST(ToolResultSummary, RequestText) {
  struct Case {
    const char* name;
    Message result;
    std::string tool;
    std::string body;
  };
  // Text and thinking are joined by a line break, while the image and the empty text block add
  // nothing, not even a blank line. Content is passed over because there are blocks with text.
  Message blocks = provider::NewToolResultMessageWithContents(
      "a", "bash", "ignored",
      {ContentBlock{.Type = "text", .Text = "out"}, ContentBlock{.Type = "image"},
       ContentBlock{.Type = "thinking", .Thinking = "why"}, ContentBlock{.Type = "text"}},
      false);
  // With no text in the blocks, the plain Content is used after all.
  Message image_only = provider::NewToolResultMessageWithContents(
      "a", "shot", "the content", {ContentBlock{.Type = "image"}}, false);
  // A missing tool name becomes "tool", and output of nothing but white space becomes a fixed
  // sentence, so the request has neither an empty name nor an empty body.
  const std::vector<Case> cases = {
      {"blocks joined", blocks, "bash", "out\nwhy"},
      {"no text block: content stays", image_only, "shot", "the content"},
      {"no tool name", provider::NewToolResultMessage("a", "", "x", false), "tool", "x"},
      {"blank output", provider::NewToolResultMessage("a", "say \"hi\"", " \n\t", false), "say \"hi\"",
       "Tool completed with no output."},
  };
  for (const auto& c : cases) {
    Message req = toolResultSummaryRequest(c.result);
    EXPECT_EQ(req.Role, "user") << c.name;
    EXPECT_FALSE(req.SystemInjected) << c.name;
    // The name appears twice: as it stands on the "Tool:" line and passed through Quote in the
    // tag, which matters for a name that contains quotes itself.
    EXPECT_TRUE(req.Content.ends_with("\n\nTool: " + c.tool + "\n\n<tool_result name=" + Quote(c.tool) +
                                      ">\n" + c.body + "\n</tool_result>"))
        << c.name << ": " << req.Content;
  }
}

TEST(ToolResultSummary, RetriesOnlyRateLimits) {
  struct Case {
    const char* name;
    std::vector<ScriptedProvider::Script> scripts;
    size_t attempts;
    std::vector<int64_t> waits_ms;
    std::string want;  // empty: success
  };
  // Three attempts at most, with waits of 2000 and then 4000 ms between them and none after the
  // last; the error reported is that of the final attempt. Other errors and empty answers end the
  // work after one attempt.
  const std::vector<Case> cases = {
      {"429 every time", {Fails("HTTP 429"), Fails("Rate limit hit"), Fails("too many requests")}, 3,
       {2000, 4000}, "tool result summarization failed: too many requests"},
      {"recovers", {Fails("rate_limit_exceeded"), Says({" fine "})}, 2, {2000}, ""},
      {"other error", {Fails("HTTP 400 bad request")}, 1, {}, "tool result summarization failed: HTTP 400 bad request"},
      {"empty answer", {Says({})}, 1, {}, "tool result summarization returned empty result"},
  };
  for (const auto& c : cases) {
    ScriptedProvider provider(c.scripts);
    std::vector<int64_t> waits;
    auto r = summarizeToolResultWithRetryWait(
        Context::Background(), &provider, nullptr, "", ResultOf("a", "text"), {},
        [&](const Context&, std::chrono::milliseconds d) -> Status {
          waits.push_back(d.count());
          return Ok();
        });
    EXPECT_EQ(provider.calls().size(), c.attempts) << c.name;
    EXPECT_EQ(waits, c.waits_ms) << c.name;
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      // The surrounding spaces of " fine " are trimmed.
      EXPECT_EQ(*r, "fine");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }

  // A cancellation during the wait ends the retries with the context's error.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The script cancels before reporting a rate limit, an error that would otherwise be retried.
  // The wait then finds the context already ended, so no second call is made and the cancellation
  // replaces the 429 as the result.
  ScriptedProvider provider({[&](const Context&, Channel<StreamEvent>& out) {
    cancel();
    out.Send(StreamEvent{.Type = StreamEventType::kError, .Error = Error("429")});
  }});
  auto r = summarizeToolResultWithOptions(ctx, &provider, nullptr, "", ResultOf("a", "t"), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsError(r.error(), kCanceled));
  EXPECT_EQ(provider.calls().size(), 1u);
}

TEST(ToolResultSummary, RateLimitWords) {
  // Matching ignores case and looks for phrases inside a longer text; "rate" and "limit" may be
  // parted by a space or an underscore.
  for (const char* text : {"HTTP 429", "Rate Limit reached", "rate_limit_error", "Too Many Requests"}) {
    EXPECT_TRUE(isRateLimitError(Error(text))) << text;
  }
  // "limit" without "rate" is not enough, and neither is "ratelimit" written as one word.
  for (const char* text : {"HTTP 500", "limit exceeded", "ratelimit"}) {
    EXPECT_FALSE(isRateLimitError(Error(text))) << text;
  }
}

}  // namespace
}  // namespace quarn::context
