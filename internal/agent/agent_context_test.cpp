/*
 * Checks how an agent turns its stored history into a model request, and what it does when that
 * request is too large or holds content the model cannot take. The first tests call the helpers
 * directly: repair of tool results, cache markers, text rules, token estimates and spill pruning.
 * The fixture tests run an agent against a scripted provider in a temporary workspace, then read
 * the emitted events, the stored history and, in some, the captured request. The two can differ:
 * text omitted by the context guard changes the history too, while cache markers and media
 * substitutes appear only in the request.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/agent/agent.hpp"
#include "internal/agent/agent_test_support.hpp"
#include "internal/agent/request_estimate.hpp"
#include "internal/util/files.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::agent {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using provider::Message;

// The text goes into Content and Contents stays empty. The cache marker test relies on this form,
// because marking has to move the text into a block.
Message User(std::string text) {
  Message m;
  m.Role = "user";
  m.Content = std::move(text);
  return m;
}

// Takes pairs of call id and tool name. Each call becomes one toolCall block with an empty JSON
// object as arguments, and Content stays empty.
Message Assistant(std::vector<std::pair<std::string, std::string>> calls) {
  Message m;
  m.Role = "assistant";
  for (auto& [id, name] : calls) {
    provider::ContentBlock b;
    b.Type = "toolCall";
    b.ToolCall = provider::ToolCallBlock{.ID = id, .Name = name, .Arguments = "{}"};
    m.Contents.push_back(std::move(b));
  }
  return m;
}

// The tool name is fixed to "read", so only the id ties a result to its call in these tests.
Message ResultOf(std::string id, std::string content) {
  Message m;
  m.Role = "toolResult";
  m.ToolCallID = std::move(id);
  m.ToolName = "read";
  m.Content = std::move(content);
  return m;
}

// A compact picture of a list: "user:x", "assistant", "result:A:text".
std::vector<std::string> Shape(const std::vector<Message>& list) {
  // Only Role, ToolCallID and Content go into the picture. Text held in Contents blocks does not
  // show, so an assistant message is always just its role.
  std::vector<std::string> out;
  for (const auto& m : list) {
    if (m.Role == "toolResult") {
      out.push_back("result:" + m.ToolCallID + ":" + m.Content);
    } else if (m.Role == "user") {
      out.push_back("user:" + m.Content);
    } else {
      out.push_back(m.Role);
    }
  }
  return out;
}

// The rule under test: each call with a non-empty id gets one result right after its assistant
// message. A later result is moved up, and a placeholder is inserted if no later one exists.
// Results that no call claims keep their place.
TEST(RepairDanglingToolCalls, EveryCallIsFollowedByExactlyOneResult) {
  const std::string interrupted =
      "[Interrupted] Tool execution was aborted before a result was recorded.";
  struct Case {
    const char* name;
    std::vector<Message> in;
    std::vector<std::string> want;
  };
  // In "moved up", the result of B sits behind a user message and must jump ahead of it, giving A,
  // B, u. An early result cannot satisfy a later call, so that call still gets the placeholder.
  const std::vector<Case> cases = {
      {"no tool call", {User("a"), User("b")}, {"user:a", "user:b"}},
      {"moved up",
       {Assistant({{"A", "read"}, {"B", "read"}}), ResultOf("A", "ra"), User("u"), ResultOf("B", "rb")},
       {"assistant", "result:A:ra", "result:B:rb", "user:u"}},
      {"result before its call stays, call gets a placeholder",
       {ResultOf("A", "early"), Assistant({{"A", "read"}})},
       {"result:A:early", "assistant", "result:A:" + interrupted}},
      {"unclaimed result stays",
       {Assistant({{"A", "read"}}), ResultOf("A", "ra"), ResultOf("Z", "rz")},
       {"assistant", "result:A:ra", "result:Z:rz"}},
      {"duplicate result stays in place",
       {Assistant({{"A", "read"}}), ResultOf("A", "first"), User("u"), ResultOf("A", "second")},
       {"assistant", "result:A:first", "user:u", "result:A:second"}},
      {"empty ids get nothing", {Assistant({{"", "read"}}), User("u")}, {"assistant", "user:u"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Shape(repairDanglingToolCalls(c.in)), ::testing::ContainerEq(c.want)) << c.name;
  }
  // Shape hides these fields, so the placeholder is checked directly: it takes the tool name from
  // the call and counts as an error.
  auto repaired = repairDanglingToolCalls({Assistant({{"A", "grep"}})});
  ASSERT_EQ(repaired.size(), 2u);
  EXPECT_EQ(repaired[1].ToolName, "grep");
  EXPECT_TRUE(repaired[1].IsError);
}

TEST(CacheMarkers, MarkTheLastTwoRealMessagesOnACopy) {
  // Injected messages stand at both ends of the list, indexes 0 and 3. Selection has to skip them
  // and choose 2 and 1, or the markers would land on text that is not part of the conversation.
  Message injected = provider::NewSystemInjectedUserMessage("[session context]");
  Message with_blocks = Assistant({{"A", "read"}});
  std::vector<Message> list = {injected, User("first"), with_blocks, injected};
  auto [last, second] = selectCacheMarkers(list);
  EXPECT_EQ(last, 2);
  EXPECT_EQ(second, 1);
  // The selection returns the last index first, but this call passes the second-last first. Keep
  // that order when changing either side.
  auto marked = applyCacheMarkers(list, second, last);
  EXPECT_EQ(marked[2].Contents.back().CacheControl->Type, "ephemeral");
  ASSERT_EQ(marked[1].Contents.size(), 1u);  // the text moved into a marked block
  EXPECT_EQ(marked[1].Contents[0].Text, "first");
  EXPECT_EQ(marked[1].Content, "");
  EXPECT_FALSE(list[2].Contents.back().CacheControl.has_value()) << "the input is not changed";
  EXPECT_TRUE(marked[0].Contents.empty());

  // One real message: one marker; an empty message at a marker position stays unmarked.
  std::vector<Message> one = {injected, User("")};
  auto [l1, s1] = selectCacheMarkers(one);
  EXPECT_EQ(l1, 1);
  // An index of -1 means there is no second marker, and applyCacheMarkers must accept it.
  EXPECT_EQ(s1, -1);
  auto unchanged = applyCacheMarkers(one, s1, l1);
  EXPECT_TRUE(unchanged[1].Contents.empty());
}

TEST(RequestHelpers, SmallTextRules) {
  // Letters and the underscore pass through, while a slash becomes a dash. Length is cut to 40,
  // and the second argument is used only when the first is empty. The two Chinese characters give
  // two dashes, so replacement works per character and not per UTF-8 byte.
  EXPECT_EQ(contextGuardSpillToken("bash", "tool"), "bash");
  EXPECT_EQ(contextGuardSpillToken("call_1/x", "call"), "call_1-x");
  EXPECT_EQ(contextGuardSpillToken(std::string(60, 'a'), "tool"), std::string(40, 'a'));
  EXPECT_EQ(contextGuardSpillToken("工具", "tool"), "--");
  EXPECT_EQ(contextGuardSpillToken("", "tool"), "tool");

  // The arguments are the wanted output, the window and the estimated input. A margin of 512 is
  // kept free: 14000 - 10000 - 512 = 3488. With 20512 the room is 10000, so the wanted 8192
  // stands. With 10300 the room is negative and the result is held at 1.
  EXPECT_EQ(clampMaxTokensToContext(8192, 10300, 10000), 1);
  EXPECT_EQ(clampMaxTokensToContext(8192, 20512, 10000), 8192);
  EXPECT_EQ(clampMaxTokensToContext(8192, 14000, 10000), 3488);

  // The delay is in milliseconds and shown in seconds, and a zero delay drops the waiting part.
  // Attempt 0 drops both the counter and the delay, even though 500 was passed.
  EXPECT_EQ(retryCompatibilityStatus(2, 5, 1500), "Retrying (attempt 2/5); waiting 1.5s...");
  EXPECT_EQ(retryCompatibilityStatus(1, 1, 0), "Retrying (attempt 1/1)...");
  EXPECT_EQ(retryCompatibilityStatus(0, 5, 500), "Retrying...");
}

// The request guard passes a request without counting tokens when twice its byte size fits
// the budget; that holds only while no text counts more than two tokens per byte.
TEST(RequestEstimates, TextNeverCountsMoreThanTwoTokensPerByte) {
  // Inputs likely to cost many tokens per byte: control characters, invalid UTF-8, scripts with
  // multi-byte characters, emoji, marker-like text and long runs of one character.
  const std::vector<std::string> texts = {
      "a",
      "hello world, the quick brown fox",
      std::string("\x01\x02\x03\x1f\x7f\t\n\r", 8),
      std::string("\xff\xfe\x80\x81\xc0\xc1\xf5", 7),  // invalid UTF-8
      "中文分词与日本語のテキスト🙂🙂",
      "<｜begin▁of▁sentence｜><｜User｜>x<｜Assistant｜>",
      std::string(300, '~') + std::string(100, '\x01'),
  };
  for (const std::string& text : texts) {
    int64_t tokens = context::EstimateTextTokens(text);
    EXPECT_GT(tokens, 0) << text;
    // The last sample has 400 bytes, so it may count at most 800 tokens. The cast keeps the
    // comparison between signed values.
    EXPECT_LE(tokens, 2 * static_cast<int64_t>(text.size())) << text;
  }
}

TEST(RequestEstimates, ReportedUsageIsCompletedOnlyWhereCountsAreMissing) {
  Message assistant;
  assistant.Role = "assistant";
  assistant.Content = "four words of answer";
  const std::vector<Message> request = {User("a question of several words")};
  provider::Usage full;
  // Usage that already has input and output must come back unchanged, with no estimate mixed in.
  full.Input = 7;
  full.Output = 3;
  full.TotalTokens = 10;
  provider::Usage got = completeProviderUsage(full, "system", request, {}, assistant, nullptr);
  EXPECT_EQ(got.Input, 7);
  EXPECT_EQ(got.Output, 3);
  EXPECT_EQ(got.TotalTokens, 10);

  const provider::Usage estimate =
      estimateProviderUsage("system", request, {}, assistant, nullptr);
  // Only the cache count is reported, so input and output come from the estimate. The cached 2
  // tokens are added to the total and not taken off the input.
  provider::Usage partial;
  partial.CacheRead = 2;
  got = completeProviderUsage(partial, "system", request, {}, assistant, nullptr);
  EXPECT_EQ(got.Input, estimate.Input);
  EXPECT_EQ(got.Output, estimate.Output);
  EXPECT_EQ(got.TotalTokens, 2 + estimate.Input + estimate.Output);

  // With no usage at all, the whole result is the estimate.
  got = completeProviderUsage(std::nullopt, "system", request, {}, assistant, nullptr);
  EXPECT_EQ(got.Input, estimate.Input);
  EXPECT_EQ(got.TotalTokens, estimate.Input + estimate.Output);
}

TEST(PruneContextGuardSpills, KeepsTheFiftyNewestFiles) {
  namespace fs = std::filesystem;
  testsupport::TempDir dir;
  auto now = fs::file_time_type::clock::now();
  // Ages run from 100 minutes for file 0 down to 46 minutes for file 54. Setting the times
  // explicitly keeps the order independent of how fast the files are written.
  for (int i = 0; i < 55; ++i) {
    auto path = dir.Write("spill-" + std::to_string(i) + ".txt", "x");
    fs::last_write_time(path, now - std::chrono::minutes(100 - i));  // higher i is newer
  }
  // At 100 hours this is the oldest file in the directory, so pruning by age alone would delete it
  // first. It must survive and must not use up one of the 50 places.
  auto ignore = dir.Write(".gitignore", "*\n");
  fs::last_write_time(ignore, now - std::chrono::hours(100));
  fs::create_directory(dir / "sub");
  pruneContextGuardSpills(dir.path().string());
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 51);  // 50 spills and the ignore file
  // Of 55 spills the five oldest, 0 to 4, go. Files 4 and 5 are the two sides of that boundary.
  EXPECT_FALSE(fs::exists(dir / "spill-4.txt"));
  EXPECT_TRUE(fs::exists(dir / "spill-5.txt"));
  EXPECT_TRUE(fs::exists(dir / ".gitignore"));
  EXPECT_TRUE(fs::exists(dir / "sub"));
}

// Holds a temporary workspace, a registry with a "read" tool, and the provider of the agent built
// last, so that a test can inspect the calls it received.
class RequestPreparationTest : public ::testing::Test {
 protected:
  RequestPreparationTest()
      : registry_(tools::NewRegistry(dir_.path().string(), sandbox::NewNoneSandbox())) {
    registry_->Register(std::make_shared<FuncTool>(
        "read", [](const Context&, const tools::ToolArgs&) { return TextResult("x"); }));
  }

  // Overwrites the provider, mode and model in cfg; other settings, such as Vendor and MaxTokens,
  // stay as the test set them. Each call replaces provider_ with a fresh one that has a single
  // scripted answer, enough for one run without tool calls.
  std::shared_ptr<Agent> Build(AgentLoopConfig cfg, int64_t window,
                               std::vector<std::string> inputs = {}) {
    provider_ = std::make_shared<ScriptedProvider>(
        std::vector<Script>{Answer({Text("ok"), Done()})});
    cfg.Provider = provider_;
    cfg.Mode = "agent";
    cfg.Model = std::make_shared<provider::Model>();
    cfg.Model->ID = "m";
    cfg.Model->ContextWindow = window;
    cfg.Model->Input = std::move(inputs);
    return Agent::NewWithLoopConfig(registry_, std::move(cfg));
  }

  // Must stay declared before registry_, whose initializer uses its path: members are initialized
  // in declaration order. They are destroyed in reverse, so the directory outlives the fixture's
  // own reference to the registry.
  testsupport::TempDir dir_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<ScriptedProvider> provider_;
};

// Varied words, so that the tokenizer counts about one token per word.
std::string LongOutput(int words) {
  std::string out;
  for (int i = 0; i < words; ++i) out += "word" + std::to_string(i) + (i % 10 == 9 ? "\n" : " ");
  return out;
}

TEST_F(RequestPreparationTest, GuardSpillsTheLargestToolResultToAPrivateIgnoredFile) {
  auto agent = Build({}, 10000);  // reserve 5000, input budget 5000
  // About 4000 tokens or more. Every tenth word ends a line, giving 400 newlines including a final
  // one, which the guard text reports as 401 lines.
  const std::string big = LongOutput(4000);
  agent->LoadHistoryMessages(
      {User("read it"), Assistant({{"call_1/x", "read"}}), ResultOf("call_1/x", big)});
  auto events = Drain(agent->Run(Context::Background(), "and now?"));

  const Event* status = Find(events, EventType::kStatusMessage);
  ASSERT_NE(status, nullptr);
  EXPECT_THAT(status->StatusMessage,
              StartsWith("Context guard omitted oversized read output (full output saved to "));
  // The guard rewrites the stored history too, so later requests do not carry the large output
  // again. Index 2 is the tool result, after the user message and the assistant call.
  auto history = agent->GetMessages();
  EXPECT_THAT(history[2].Content,
              StartsWith("[Context guard] The \"read\" tool output was omitted because sending "
                         "it would exceed the model context window (estimated request: "));
  EXPECT_THAT(history[2].Content, HasSubstr("input budget: 5000 tokens; context window: 10000; "
                                            "reserved for output: 5000). The full output (401 "
                                            "lines, "));
  EXPECT_TRUE(history[2].IsError);
  // The request carries the guard text (moved into a block by the cache marker).
  EXPECT_EQ(provider_->calls().at(0).Messages.at(3).Contents.at(0).Text, history[2].Content);

  // The pattern "*" makes git ignore everything in the directory, the ignore file included.
  const std::filesystem::path spill_dir = dir_ / ".quarn/tmp/context-guard";
  EXPECT_EQ(dir_.Read(".quarn/tmp/context-guard/.gitignore"), "*\n");
  std::vector<std::filesystem::path> spills;
  for (const auto& e : std::filesystem::directory_iterator(spill_dir)) {
    if (e.path().filename() != ".gitignore") spills.push_back(e.path());
  }
  ASSERT_EQ(spills.size(), 1u);
  // The name joins the cleaned tool name and call id, with the slash of "call_1/x" turned into a
  // dash. A further suffix follows, so only the prefix is compared.
  EXPECT_THAT(spills[0].filename().string(), StartsWith("read-call_1-x-"));
  auto text = ReadFile(spills[0]);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, big);
  // Tool output may hold private data, so the file is readable and writable by its owner only, and
  // the directory gives group and others no access.
  struct stat st {};
  ASSERT_EQ(::stat(spills[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(spill_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// The history holds only user text and no tool result that could be replaced, so the run ends as
// incomplete before the provider is called.
TEST_F(RequestPreparationTest, GuardFailsWhenNothingIsLeftToOmit) {
  auto agent = Build({}, 1000);
  // The history is too large; the new prompt alone would fit.
  agent->LoadHistoryMessages({User(LongOutput(2000))});
  auto events = Drain(agent->Run(Context::Background(), "and now?"));
  const Event& finished = *Find(events, EventType::kRunFinished);
  EXPECT_EQ(finished.Status, "incomplete");
  EXPECT_EQ(finished.StopReason, "context_limit");
  EXPECT_THAT(finished.Error->message(), HasSubstr("exceed input budget 500 for context window "
                                                   "1000 (reserved output: 500). Narrow the "
                                                   "request"));
  EXPECT_TRUE(provider_->calls().empty());
}

TEST_F(RequestPreparationTest, UnsupportedMediaBecomesTextAndTheOutputCapFollowsTheWindow) {
  AgentLoopConfig cfg;
  cfg.MaxTokens = 100000;
  // The model lists text and audio but not video, so only the second block below has to be
  // replaced.
  auto agent = Build(cfg, 128000, {"text", "audio"});
  Message media = User("");
  media.Contents.push_back({.Type = "audio"});
  media.Contents.push_back({.Type = "video"});
  agent->LoadHistoryMessages({media});
  Drain(agent->Run(Context::Background(), "describe"));
  auto call = provider_->calls().at(0);
  // The request has one message ahead of the history, so history index 0 is found at 1. The
  // replacement keeps the block's position.
  const auto& blocks = call.Messages.at(1).Contents;
  EXPECT_EQ(blocks.at(0).Type, "audio");
  EXPECT_EQ(blocks.at(1).Type, "text");
  EXPECT_EQ(blocks.at(1).Text,
            "[video unavailable: the selected model does not support video input; the original "
            "file remains available in the project workspace]");
  EXPECT_EQ(agent->GetMessages()[0].Contents[1].Type, "video") << "the history keeps the file";
  EXPECT_GT(call.MaxTokens, 0);
  EXPECT_LT(call.MaxTokens, 128000 - 512);
}

TEST_F(RequestPreparationTest, ImageBudgetOfTheProvider) {
  // Makes an image whose Data has exactly the given length. The content is irrelevant, as these
  // limits look at count and size.
  auto image = [](size_t bytes) {
    provider::ContentBlock b{.Type = "image"};
    b.Image = provider::ImageContent{.Data = std::string(bytes, 'A'), .MimeType = "image/png"};
    return b;
  };
  struct Case {
    std::string vendor;
    std::vector<size_t> images;
    std::string error;
  };
  // The counted size is the data plus 150 bytes, so data exactly at the limit is already too
  // large: 4194304 + 150 = 4194454. The second case breaks both groq limits and must report the
  // size, not the count. Images are numbered from 1 in the message.
  const std::vector<Case> cases = {
      {"groq", {10, 10, 10, 10, 10, 10}, "image request contains 6 images, but provider limit is 5"},
      {"groq",
       {10, 4194304, 10, 10, 10, 10},
       "image request exceeds 4194304-byte provider limit: image 2 is 4194454 bytes (detail=)"},
      {"anthropic", {10485760}, "image request exceeds 10485760-byte provider limit: image 1 is "
                                "10485910 bytes (detail=)"},
      {"openai", {10, 10, 10, 10, 10, 10}, ""},
  };
  for (const Case& c : cases) {
    AgentLoopConfig cfg;
    cfg.Vendor = c.vendor;
    // The window is 0 here, and the openai case shows that a run still succeeds with it, so the
    // image limits can be tested apart from the token budget.
    auto agent = Build(cfg, 0, {"image"});
    Message m = User("");
    for (size_t size : c.images) m.Contents.push_back(image(size));
    agent->LoadHistoryMessages({m});
    auto events = Drain(agent->Run(Context::Background(), "look"));
    const Event& finished = *Find(events, EventType::kRunFinished);
    // An empty error marks a case that must pass: six images are too many for groq but not for
    // openai.
    if (c.error.empty()) {
      EXPECT_EQ(finished.Status, "success") << c.vendor;
    } else {
      EXPECT_EQ(finished.StopReason, "image_request_limit") << c.vendor;
      EXPECT_EQ(finished.Error->message(), c.error) << c.vendor;
    }
  }
}

// The same tool runs with and without image input on the model. Without it the result becomes an
// error text in the history and the event carries no images; with it the image reaches both.
TEST_F(RequestPreparationTest, ImagesOfToolResultsNeedAVisionModel) {
  registry_->Register(std::make_shared<FuncTool>("shot", [](const Context&, const tools::ToolArgs&) {
    tools::ToolResult r;
    r.Text = "screenshot";
    provider::ContentBlock b{.Type = "image"};
    b.Image = provider::ImageContent{.Data = "iVBORw0K", .MimeType = "image/png"};
    r.Contents.push_back(b);
    return Result<tools::ToolResult>(r);
  }));
  for (bool vision : {false, true}) {
    // Two answers are needed, one that calls the tool and one that ends the run. The provider is
    // built anew in each pass so that the second pass starts again at the tool call.
    provider_ = std::make_shared<ScriptedProvider>(std::vector<Script>{
        Answer({Call("s", "shot", "{}"), Done("tool_calls")}), Answer({Text("ok"), Done()})});
    AgentLoopConfig cfg;
    cfg.Provider = provider_;
    cfg.Model = std::make_shared<provider::Model>();
    if (vision) cfg.Model->Input = {"image"};
    auto agent = Agent::NewWithLoopConfig(registry_, cfg);
    auto events = Drain(agent->Run(Context::Background(), "take one"));
    const Event* end = Find(events, EventType::kToolExecutionEnd);
    ASSERT_NE(end, nullptr);
    // Index 0 is the prompt, 1 the assistant's call and 2 the tool result.
    auto history = agent->GetMessages();
    if (vision) {
      ASSERT_EQ(end->ToolImages.size(), 1u);
      EXPECT_EQ(end->ToolImages[0].MimeType, "image/png");
      EXPECT_EQ(history[2].Contents.size(), 1u);
    } else {
      EXPECT_TRUE(end->ToolImages.empty());
      EXPECT_THAT(history[2].Content, StartsWith("tool result contains image content"));
      EXPECT_TRUE(history[2].IsError);
      EXPECT_TRUE(end->ToolError.has_value());
    }
  }
}

}  // namespace
}  // namespace quarn::agent
