// The pieces of a prompt turn that decide what an editor sees: stop reasons and run states,
// retry texts, plans, hosted items, tool titles and contents, failure errors, content blocks
// with their workspace checks, and the editor context.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/acp/server/failure.hpp"
#include "internal/acp/server/prompt_content.hpp"
#include "internal/acp/server/server.hpp"
#include "internal/acp/server/update_stream.hpp"
#include "internal/agentruntime/session/attachment_service.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::acp::server {
namespace {

// Checks the functions that translate between the runtime and an editor, mostly with tables of
// inputs and wanted outputs, so no server or provider is involved. The first groups cover the way
// out: stop reasons, run states, progress updates and failures. The PromptContent group covers the
// way in and is the part that works on disk, with a workspace, an extra root and a file outside
// both. Editor context, which is pure text formatting, comes last. Limits are tested close to the
// edge, where an off-by-one would show.
TEST(PromptStopReason, AgentReasonsMapExactly) {
  // Matching is exact and case-sensitive: "stop" ends the turn, but "Stop" is unknown and becomes
  // a refusal, as "content_filter" does. An empty reason counts as a normal end.
  const std::pair<std::string, std::string> cases[] = {
      {"", "end_turn"},
      {"stop", "end_turn"},
      {"end_turn", "end_turn"},
      {"tool_use", "end_turn"},
      {"length", "max_tokens"},
      {"max_tokens", "max_tokens"},
      {"aborted", "cancelled"},
      {"cancelled", "cancelled"},
      {"max_turn_requests", "max_turn_requests"},
      {"Stop", "refusal"},
      {"content_filter", "refusal"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(acpStopReason(in), want) << in;
}

TEST(PromptStopReason, StoredStatesMapToEditorStatuses) {
  // A run that waits for approval or is being cancelled has not ended, so it still shows as
  // running. Both spellings of cancelled are accepted, while a timeout and an empty state are
  // shown as failed.
  const std::pair<std::string, std::string> cases[] = {
      {"running", "running"},       {"waiting_for_approval", "running"},
      {"cancelling", "running"},    {"completed", "completed"},
      {"canceled", "cancelled"},    {"cancelled", "cancelled"},
      {"incomplete", "incomplete"}, {"timed_out", "failed"},
      {"failed", "failed"},         {"", "failed"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(acpRunStatus(in), want) << in;
}

// The message is built in parts: the numbers appear only when attempt and maximum are both set,
// and the wait only when there is a delay.
TEST(PromptUpdates, RetryTexts) {
  struct Case {
    int64_t attempt, max, delay;
    std::string want;
  };
  // Delays are in milliseconds and take the form of their size: 250 stays "250ms", 1500 becomes
  // "1.5s", 90000 is "1m30s" and a full hour is written out as "1h0m0s".
  const Case cases[] = {
      {0, 3, 1500, "Retrying..."},
      {1, 0, 1500, "Retrying..."},
      {1, 3, 0, "Retrying (attempt 1/3)..."},
      {1, 3, 250, "Retrying (attempt 1/3); waiting 250ms..."},
      {2, 3, 1500, "Retrying (attempt 2/3); waiting 1.5s..."},
      {2, 5, 90000, "Retrying (attempt 2/5); waiting 1m30s..."},
      {2, 5, 3600000, "Retrying (attempt 2/5); waiting 1h0m0s..."},
  };
  for (const auto& c : cases) {
    sdk::Event ev;
    ev.RetryAttempt = c.attempt;
    ev.RetryMaxAttempts = c.max;
    ev.RetryAfterMS = c.delay;
    EXPECT_EQ(acpRetryMessage(ev), c.want);
  }
}

TEST(PromptUpdates, PlanStepsAndMeta) {
  sdk::TaskPlan plan;
  plan.Title = "Fix";
  // One step for each known state and one odd one. Editors get three statuses, so "failed" and
  // "odd" both fall back to pending.
  plan.Steps = {{"a", "done"}, {"b", "running"}, {"c", "failed"}, {"d", "pending"}, {"e", "odd"}};
  const ordered_json u = planUpdate(plan);
  ASSERT_EQ(u["entries"].size(), 5u);
  const char* want[] = {"completed", "in_progress", "pending", "pending", "pending"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(u["entries"][i]["status"], want[i]) << i;
    EXPECT_EQ(u["entries"][i]["priority"], "medium");
  }
  // Pending would hide the failure, so the step's own state travels in _meta. The finished step
  // maps exactly and needs no such note.
  EXPECT_EQ(u["entries"][2]["_meta"]["quarn.dev"]["status"], "failed");
  EXPECT_FALSE(u["entries"][0].contains("_meta"));
  // A title alone is enough for the plan's _meta, and the note is then sent empty. The bare plan
  // below has neither and gets no _meta at all.
  EXPECT_EQ(u["_meta"]["quarn.dev"], (ordered_json{{"title", "Fix"}, {"note", ""}}));
  sdk::TaskPlan bare;
  bare.Steps = {{"a", "done"}};
  EXPECT_FALSE(planUpdate(bare).contains("_meta"));
}

TEST(PromptUpdates, HostedItems) {
  struct Case {
    std::string type, status, title, sent;
  };
  const Case cases[] = {
      {"web_search", "searching", "web_search: searching", "in_progress"},
      {"", "", "hosted item: updated", "in_progress"},
      {"image", "completed", "image: completed", "completed"},
      {"x", "canceled", "x: canceled", "canceled"},
  };
  for (const auto& c : cases) {
    sdk::HostedItem item;
    item.ID = "h";
    item.Type = c.type;
    item.Status = c.status;
    const ordered_json u = hostedItemUpdate(item);
    EXPECT_EQ(u["title"], c.title);
    EXPECT_EQ(u["status"], c.sent);
    EXPECT_EQ(u["kind"], "other");
  }
}

TEST(PromptUpdates, ToolTitles) {
  auto args = [](const char* text) { return ordered_json::parse(text); };
  struct Case {
    std::string tool;
    ordered_json a;
    std::string want;
  };
  // A title takes the arguments that matter for the tool, in a fixed order: grep shows pattern
  // before path although the JSON has them reversed, and read leaves out the offset. For mcp_x,
  // query is preferred to name. Line breaks become spaces, and a blank or non-string value counts
  // as missing, which leaves the bare tool name.
  const Case cases[] = {
      {"bash", args(R"({"command":"ls -la\nwc -l"})"), "bash: ls -la wc -l"},
      {"grep", args(R"({"path":"src","pattern":"TODO"})"), "grep: pattern=TODO path=src"},
      {"read", args(R"({"path":"a.txt","offset":3})"), "read: path=a.txt"},
      {"mcp_x", args(R"({"name":"n","query":"q"})"), "mcp_x: query=q"},
      {"mcp_x", args(R"({"other":"v"})"), "mcp_x"},
      {"read", args(R"({"path":"  "})"), "read"},
      {"read", args(R"({"path":5})"), "read"},
  };
  for (const auto& c : cases) EXPECT_EQ(toolTitle(c.tool, &c.a), c.want);
  EXPECT_EQ(toolTitle("ls", nullptr), "ls");

  // 156 ASCII bytes and a 3-byte character across byte 157: the cut backs off to 156.
  const std::string long_cmd = std::string(156, 'a') + "\xE2\x82\xAC" + std::string(10, 'b');
  const ordered_json cmd = {{"command", long_cmd}};
  const std::string title = toolTitle("bash", &cmd);
  EXPECT_EQ(title, "bash: " + std::string(156, 'a') + "...");
  const ordered_json ascii = {{"command", std::string(200, 'x')}};
  // The text after "bash: " may take 160 bytes including the dots: 200 letters are cut to 157 and
  // "..." is added. In the case above, a plain cut at 157 would have split the character.
  EXPECT_EQ(toolTitle("bash", &ascii).size(), std::string("bash: ").size() + 160);
}

TEST(PromptUpdates, ToolKindsAndRawInput) {
  EXPECT_EQ(toolKind("write"), "edit");
  EXPECT_EQ(toolKind("find"), "search");
  EXPECT_EQ(toolKind("plan"), "think");
  // Tool names are matched case-sensitively, so "Bash" is unknown and falls to "other".
  EXPECT_EQ(toolKind("Bash"), "other");
  const ordered_json a = {{"args", "inner"}, {"path", "p"}};
  // An argument that happens to be called "args" is not unwrapped: an object passes through whole.
  // Only missing arguments get the {"args": null} wrapper.
  EXPECT_EQ(toolRawInput(&a), (ordered_json{{"args", "inner"}, {"path", "p"}}));
  EXPECT_EQ(toolRawInput(nullptr), (ordered_json{{"args", nullptr}}));
}

// One event is changed step by step, so each check differs from the one before by a single field.
TEST(PromptUpdates, ToolEndWithDiffErrorAndNothing) {
  sdk::Event ev;
  ev.ToolResult = "  wrote\n";
  ev.ToolDiff.emplace();
  ev.ToolDiff->Path = "/w/new.txt";
  ev.ToolDiff->Added = 1;
  ev.ToolDiff->NewText = "x\n";
  ordered_json u = toolEndUpdate(ev);
  EXPECT_EQ(u["status"], "completed");
  ASSERT_EQ(u["content"].size(), 2u);
  EXPECT_EQ(u["content"][0]["content"]["text"], "wrote");
  // OldText was never set, and the null marks the file as new rather than as empty before. The
  // comparison with ordered_json also fixes the order of the members.
  EXPECT_EQ(
      u["content"][1],
      (ordered_json{
          {"type", "diff"}, {"path", "/w/new.txt"}, {"oldText", nullptr}, {"newText", "x\n"}}));
  EXPECT_EQ(u["locations"][0]["path"], "/w/new.txt");
  // The displayed text is trimmed, but the raw output keeps the tool's result byte for byte.
  EXPECT_EQ(u["rawOutput"]["content"], "  wrote\n");
  EXPECT_TRUE(u["rawOutput"]["diff"]["OldText"].is_null());

  ev.ToolDiff->Path = "rel.txt";
  // A location is sent only for an absolute path; the relative one leaves the member out.
  EXPECT_FALSE(toolEndUpdate(ev).contains("locations"));

  sdk::Event failed;
  failed.ToolError = Error("permission denied");
  u = toolEndUpdate(failed);
  EXPECT_EQ(u["status"], "failed");
  EXPECT_TRUE(u["rawOutput"].contains("errorInfo"));
  EXPECT_FALSE(u["content"].is_null());

  // With no result, diff or error the content is null rather than an empty list.
  EXPECT_TRUE(toolEndUpdate(sdk::Event{})["content"].is_null());
}

TEST(PromptUpdates, ToolImagesWithinCountAndSize) {
  std::vector<sdk::ToolImage> six(6, sdk::ToolImage{"image/png", "iVBORw0K"});
  six[1].MimeType = "  ";
  six[2].Data = "   ";  // blank: skipped, but still counted
  ordered_json items = acpToolImageContents(six);
  // Entries 1, 2, 4 and 5 are sent, entry 3 is blank and entry 6 is one too many: four images and
  // one note. The blank one takes a number, hence "image 6", but uses up none of the four places.
  ASSERT_EQ(items.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(items[i]["content"]["type"], "image") << i;
  // A blank media type falls back to PNG instead of dropping the image.
  EXPECT_EQ(items[1]["content"]["mimeType"], "image/png");
  EXPECT_EQ(items[4]["content"]["text"],
            "image 6 not projected: a single tool_call_update carries at most 4 images");

  // A base64 text of 3000000 characters decodes to about 2250000 bytes, over the limit; an
  // image of exactly 2 MiB goes through.
  std::vector<sdk::ToolImage> big = {{"image/jpeg", std::string(3000000, 'A')},
                                     {"image/gif", std::string(2796200, 'A')}};
  // Size is worked out as three bytes for every four characters: 2796200 gives 2097150, which fits
  // within 2097152. Notes come after the images, so the refused first entry moves to second place
  // but keeps its own number in the text.
  items = acpToolImageContents(big);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["content"]["mimeType"], "image/gif");
  EXPECT_EQ(items[1]["content"]["text"],
            "image 1 not projected: image/jpeg (2.1MB) exceeds the 2.0MB per-image limit");

  // Units change at 1024: 1023 is still bytes, and 1536 / 1024 gives 1.5KB.
  EXPECT_EQ(acpByteSize(1023), "1023B");
  EXPECT_EQ(acpByteSize(1536), "1.5KB");
  EXPECT_EQ(acpByteSize(1048576), "1.0MB");
}

TEST(PromptFailure, ClassifiedErrorWritesEveryDataMember) {
  const rpc::RPCError e = acpFailureRPCError(Error("boom"), std::nullopt, "model");
  EXPECT_EQ(e.code, rpc::kServerError);
  EXPECT_FALSE(e.message.empty());
  // The keys are written even when nothing is known for them, as with the run id here, so an
  // editor can read each without first testing for it.
  for (const char* key : {"code", "type", "failureClass", "phase", "messageKey", "detail",
                          "retryMode", "retryable", "retryAfterMs", "attempt", "maxAttempts",
                          "sideEffectState", "partialOutput", "runId", "intentId", "requestId"}) {
    EXPECT_TRUE(e.data.contains(key)) << key;
  }
  EXPECT_EQ(e.data["phase"], "model");
  // The text is already the message of the RPC error itself and is not repeated in its data.
  EXPECT_FALSE(e.data.contains("message"));

  // An earlier classification wins over a new one: the code and message come from prior, not from
  // the error "x".
  agentruntime::execution::ErrorInfo prior;
  prior.Code = "event_stream_interrupted";
  prior.Message = "The run stopped before it could finish.";
  const rpc::RPCError kept = acpFailureRPCError(Error("x"), prior, "model");
  EXPECT_EQ(kept.data["code"], "event_stream_interrupted");
  EXPECT_EQ(kept.message, "The run stopped before it could finish.");

  // This error type keeps its own RPC code and adds the provider names, instead of being
  // classified like the others.
  sessionProviderMismatchError record;
  record.SessionProvider = "a";
  record.SessionModel = "m";
  record.CurrentProvider = "b";
  const rpc::RPCError mismatch =
      acpFailureRPCError(SessionProviderMismatch(record), std::nullopt, "persistence");
  EXPECT_EQ(mismatch.code, rpc::kSessionProviderMismatch);
  EXPECT_EQ(mismatch.data["currentProvider"], "b");
}

// The layout has one file inside the workspace, one in an additional root, one outside both, and a
// link that sits inside but points outside. Each is there to be accepted or refused by the
// resolver.
class PromptContent : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resolver follows links before it compares paths. The roots are therefore made canonical
    // too, or a temp folder that is itself reached through a link would put every file outside.
    root_ = std::filesystem::canonical(tmp_.path()).string() + "/work";
    extra_ = std::filesystem::canonical(tmp_.path()).string() + "/extra";
    std::filesystem::create_directories(root_ + "/dir");
    std::filesystem::create_directories(extra_);
    tmp_.Write("work/a.txt", "alpha");
    tmp_.Write("work/100%.txt", "percent");
    tmp_.Write("extra/b.txt", "beta");
    tmp_.Write("outside.txt", "secret");
    std::filesystem::create_symlink(tmp_.path() / "outside.txt", root_ + "/link.txt");
  }
  Result<resolvedResource> Resolve(const std::string& uri) {
    return resolveACPResourcePath(uri, root_, {extra_});
  }
  // A read error and the end of the stream both stop the loop, so a broken stream shows up as
  // short content and not as a failure.
  static std::string ReadAll(agentruntime::session::InputStream& s) {
    std::string out;
    char buf[64];
    for (;;) {
      auto n = s.Reader->Read(buf, sizeof buf);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }
  testsupport::TempDir tmp_;
  std::string root_, extra_;
};

TEST_F(PromptContent, ResourcePathsResolveOnlyInsideTheWorkspace) {
  struct Case {
    std::string uri;
    std::string error;  // empty: accepted
  };
  // The host may be empty or localhost in any case. "%25" decodes to "%" and finds 100%.txt, while
  // "%zz" is not an escape at all. The link is refused by its target and not by where it lies.
  const Case cases[] = {
      {"a.txt", ""},
      {"file://" + root_ + "/a.txt", ""},
      {"file://LocalHost" + root_ + "/a.txt", ""},
      {"file://" + extra_ + "/b.txt", ""},
      {"file://" + root_ + "/100%25.txt", ""},
      {"https://example.invalid/a.txt",
       "resource URI scheme \"https\" is not an authenticated local source"},
      {"file://other" + root_ + "/a.txt", "resource URI host is not allowed"},
      {"link.txt", "resource path is outside the negotiated workspace"},
      {"../outside.txt", "resource path is outside the negotiated workspace"},
      {"dir", "resource path is not a regular file"},
      {"file://" + root_ + "/100%zz.txt", "invalid resource URI"},
      {"missing.txt", "resolve resource path"},
  };
  for (const auto& c : cases) {
    auto r = Resolve(c.uri);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.uri << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.uri;
      // Only the start is compared, so a message may go on with details, as the one for the
      // missing file can.
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.uri << ": " << r.error().message();
    }
  }
}

// The path is checked during conversion but read later. Getting "alpha" rather than "secret" shows
// that the content was pinned at the check and that the name is not looked up again.
TEST_F(PromptContent, AFileSwappedAfterResolutionIsNeverRead) {
  const ordered_json blocks = ordered_json::parse(
      R"([{"type":"text","text":"look"},{"type":"resource_link","name":"a.txt","uri":"a.txt"}])");
  auto got = promptToIngresses(blocks, root_, {}, "acp:1");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->items.size(), 1u);
  // The path now names the outside file through a link.
  std::filesystem::remove(root_ + "/a.txt");
  std::filesystem::create_symlink(tmp_.path() / "outside.txt", root_ + "/a.txt");
  auto stream = got->items[0].Open(Context::Background());
  ASSERT_TRUE(stream);
  EXPECT_EQ(ReadAll(*stream), "alpha");
  // The id is the origin followed by the block's index. The text block is number 0, so the link is
  // number 1, and its size is the five bytes of "alpha".
  EXPECT_EQ(got->items[0].EventID, "acp:1:1");
  EXPECT_EQ(got->items[0].ItemIndex, 1);
  EXPECT_EQ(got->items[0].SizeHint, 5);
}

TEST_F(PromptContent, BlocksBecomeTextAndIngresses) {
  auto run = [&](const char* json) {
    return promptToIngresses(ordered_json::parse(json), root_, {}, "acp:p");
  };
  auto two =
      run(R"([{"type":"text","text":"a"},{"type":"text","text":""},{"type":"text","text":"b"}])");
  ASSERT_TRUE(two);
  // Texts are joined by a single newline, and the empty block in the middle adds no line of its
  // own.
  EXPECT_EQ(two->text, "a\nb");

  auto img = run(R"([{"type":"image","data":"data:image/jpeg;base64,aGk="}])");
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->items[0].MediaTypeHint, "image/png");
  EXPECT_EQ(img->items[0].Kind, "image");
  EXPECT_EQ(img->items[0].FilenameHint, "acp-0");
  // The prefix of a data URL is removed before decoding, so "aGk=" counts as the two bytes it
  // decodes to.
  EXPECT_EQ(img->items[0].SizeHint, 2);

  auto res = run(R"([{"type":"resource","data":"aGk=","uri":"a.txt","mimeType":"video/mp4"}])");
  ASSERT_TRUE(res);
  // The kind follows from the first half of the media type, since the block type "resource" says
  // nothing about it.
  EXPECT_EQ(res->items[0].Kind, "video");
  EXPECT_TRUE(res->items[0].Reference.empty()) << "data wins over uri";

  // Block types are case-sensitive. The audio data lacks its padding and fails to decode, while
  // the last image decodes well but holds no bytes, which is an error of its own.
  const std::pair<const char*, const char*> errors[] = {
      {R"([{"type":"Text","text":"a"}])", "unsupported prompt content type: Text"},
      {R"([{"type":"resource"}])", "prompt content type \"resource\" requires base64 data"},
      {R"([{"type":"resource_link","uri":"a.txt"}])", "resource_link requires name and uri"},
      {R"([{"type":"audio","data":"aGk"}])", "decode audio content"},
      {R"([{"type":"image","data":"data:image/png;base64,"}])",
       "prompt content type \"image\" is empty"},
  };
  for (const auto& [json, want] : errors) {
    auto r = run(json);
    ASSERT_FALSE(r) << json;
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
  }
}

TEST(PromptEditorContext, LinesInOrderAndLimits) {
  EXPECT_EQ(formatEditorContext(nullptr), "");
  // Blank values count as missing, and with nothing left the heading is dropped too, so no empty
  // section reaches the model.
  const ordered_json blank = {{"path", " "}, {"selection", {{"text", "  "}}}};
  EXPECT_EQ(formatEditorContext(&blank), "");
  const ordered_json ec = {
      {"uri", "file:///w/a.go"},
      {"path", " /w/a.go "},
      {"language", "go"},
      {"selection", {{"startLine", 2}, {"endLine", 3}, {"text", "x := 1"}}},
      {"diagnostics",
       {{{"severity", "error"}, {"line", 7}, {"message", " bad "}},
        {{"severity", "warning"}, {"startLine", 1}, {"endLine", 4}, {"message", "w"}},
        {{"severity", "info"}, {"message", "  "}}}}};
  // The uri is not printed beside the path. A diagnostic with a single line gives the range 7-7,
  // and the one with a blank message is left out.
  EXPECT_EQ(formatEditorContext(&ec),
            "## Editor context (untrusted metadata)\nPath: /w/a.go\nLanguage: go\n"
            "Selection (lines 2-3):\nx := 1\nDiagnostic (error, lines 7-7): bad\n"
            "Diagnostic (warning, lines 1-4): w");
  // One character over the limit: 80000 are kept and the marker follows on its own line. Without
  // line numbers the heading shows 0-0.
  const ordered_json big = {{"selection", {{"text", std::string(80001, 's')}}}};
  const std::string text = formatEditorContext(&big);
  EXPECT_TRUE(text.ends_with(std::string(10, 's') + "\n[selection truncated]"));
  EXPECT_EQ(text.size(),
            std::string("## Editor context (untrusted metadata)\nSelection (lines 0-0):\n").size() +
                80000 + std::string("\n[selection truncated]").size());
}

}  // namespace
}  // namespace quarn::acp::server
