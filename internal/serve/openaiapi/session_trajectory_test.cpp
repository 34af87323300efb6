/*
 * Checks the trajectory code from the inside out. The first four tests feed literal values to the
 * free functions for masking, text helpers, cursor decoding and ordering, without a server. The
 * fixture tests then write sessions, events and forks into the store under dir() and ask a Server
 * for the result, so the same masking, merging and sorting is seen through a page and through the
 * NDJSON export. Store writes have to come before the request that expects them. Expected counts
 * such as 399 records or 3 sessions follow from the amounts each test writes.
 */
#include "internal/serve/openaiapi/session_trajectory.hpp"

#include <gtest/gtest.h>

#include "internal/provider/message.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/serve/openaiapi/session_test_env.hpp"
#include "internal/session/capabilities.hpp"
#include "internal/session/fork.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/run_create.hpp"
#include "internal/session/run_events.hpp"
#include "internal/session/test_helpers.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi {
namespace {

using testing::ServeSessionTest;

// The key decides, not the type of the value: the number 12 under totalTokens and the null under
// password_hint are both replaced, and the object under apiKey is replaced whole instead of being
// walked. The neighbours input, Accept and keep have to come through unchanged, which guards
// against masking too much.
TEST(TrajectoryMasking, SecretsPathsAndInlineDataByKey) {
  ordered_json doc = ordered_json::parse(R"({
    "usage": {"totalTokens": 12, "input": 3},
    "x-api-key": "k1", "api key": "k2", "apiKey": {"nested": true},
    "request": {"headers": {"Authorization": "Bearer s", "Accept": "text/plain"}},
    "WorkDir": "/home/me/p", "work_dir": {"cwd": "/home/me", "keep": 1},
    "contents": [{"type": "image", "data": "aGVsbG8="}],
    "data": {"dataUrl": "data:image/png;base64,AAAA", "n": 2},
    "password_hint": null
  })");
  // Raw members carry JSON as text, so walking the tree alone would miss the apiKey inside. The
  // pair covers both outcomes: text that parses is masked like any other object, and text that
  // does not parse becomes null.
  doc["raw"] = RawJSON(R"({"apiKey":"k","n":1})");
  doc["broken"] = RawJSON("{not json");
  ordered_json got = redactTrajectoryJSON(doc);
  EXPECT_EQ(got["raw"]["apiKey"], "[REDACTED]") << "embedded documents are masked too";
  EXPECT_EQ(got["raw"]["n"], 1);
  EXPECT_TRUE(got["broken"].is_null()) << "what cannot be read is dropped, not sent as is";
  EXPECT_EQ(got["usage"]["totalTokens"], "[REDACTED]");
  EXPECT_EQ(got["usage"]["input"], 3);
  EXPECT_EQ(got["x-api-key"], "[REDACTED]");
  EXPECT_EQ(got["api key"], "[REDACTED]");
  EXPECT_EQ(got["apiKey"], "[REDACTED]");
  EXPECT_EQ(got["request"]["headers"]["Authorization"], "[REDACTED]");
  EXPECT_EQ(got["request"]["headers"]["Accept"], "text/plain");
  EXPECT_EQ(got["WorkDir"], "[OMITTED]");
  EXPECT_EQ(got["work_dir"]["cwd"], "[OMITTED]") << "work_dir is walked, not a path key";
  EXPECT_EQ(got["work_dir"]["keep"], 1);
  // For the key "data" the value matters as well: the string beside the image type is replaced,
  // while the object under the top-level "data" is entered and keeps its n.
  EXPECT_EQ(got["contents"][0]["data"], "[OMITTED]");
  EXPECT_EQ(got["contents"][0]["type"], "image");
  EXPECT_EQ(got["data"]["dataUrl"], "[OMITTED]") << "a data object is walked";
  EXPECT_EQ(got["data"]["n"], 2);
  EXPECT_EQ(got["password_hint"], "[REDACTED]");
}

TEST(TrajectoryText, FirstLineStatusBoolsAndFileNames) {
  EXPECT_EQ(firstLine("  one\r\ntwo "), "one");
  // Both sides of the limit: 180 bytes pass unchanged, and 181 bytes become 177 plus three dots,
  // which is 180 again.
  EXPECT_EQ(firstLine(std::string(180, 'a')), std::string(180, 'a'));
  EXPECT_EQ(firstLine(std::string(181, 'a')), std::string(177, 'a') + "...");
  // "é" is two bytes at 176 and 177: the cut keeps whole characters only.
  std::string accented = std::string(176, 'a') + "\xC3\xA9" + std::string(10, 'b');
  // The input has 188 bytes. A cut at 177 would leave half of the accented letter, so it backs up
  // to 176 and the result is 179 bytes long.
  EXPECT_EQ(firstLine(accented), std::string(176, 'a') + "...");

  struct Status {
    const char* status;
    const char* type;
    const char* want;
  };
  // The status is trimmed and lower-cased before it is mapped, and an unknown one such as "odd"
  // passes through. The rows with a blank status show the event type deciding instead, and with
  // both blank the outcome is "completed".
  for (const Status& c : std::vector<Status>{{" Succeeded ", "", "completed"},
                                             {"timed_out", "", "failed"},
                                             {"terminalizing", "", "running"},
                                             {"waiting_for_question", "", "pending"},
                                             {"cancelled", "", "canceled"},
                                             {"odd", "", "odd"},
                                             {"", "tool_failed", "failed"},
                                             {"", "run_started", "running"},
                                             {"", "", "completed"}}) {
    EXPECT_EQ(normalizeTrajectoryStatus(c.status, c.type), c.want) << c.status << "/" << c.type;
  }

  // The fallback is the opposite of the expected answer, here and in the loop for false, so a pass
  // proves that the text itself was read. A refusal would fail too, because nullopt equals neither
  // true nor false.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(parseBoolQuery(t, false), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(parseBoolQuery(f, true), false) << f;
  EXPECT_EQ(parseBoolQuery("", false), false);
  EXPECT_EQ(parseBoolQuery("  ", true), true);
  // EXPECT_FALSE tests here that the optional is empty, not that it holds false. " true" and
  // "tRUE" show that text is neither trimmed nor case-folded, although two spaces alone count as
  // blank and give the fallback.
  for (const char* bad : {"yes", " true", "tRUE", "2"})
    EXPECT_FALSE(parseBoolQuery(bad, true)) << bad;

  // Characters outside the allowed set are dropped, not replaced, so the parts close up to "abcd".
  EXPECT_EQ(safeSessionFilename("ab/c d"), "quarn-session-abcd");
  EXPECT_EQ(safeSessionFilename("./*?"), "quarn-session-session");
}

TEST(TrajectoryCursor, DecodesOnlyBase64URLJSONObjects) {
  auto empty = decodeTrajectoryCursor("e30");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(decodeTrajectoryCursor("  ")->empty());
  // Each entry breaks a different step: padding, characters outside the alphabet, JSON that is an
  // array, a bound of the wrong type, and text that is not JSON. They share one error, so a caller
  // cannot tell from the message which step refused the cursor.
  for (std::string bad : {std::string("e30="), std::string("%%%"), Base64RawURLEncode("[1]"),
                          Base64RawURLEncode("{\"runSeq\": \"x\"}"), Base64RawURLEncode("nope")}) {
    auto c = decodeTrajectoryCursor(bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().message(), "invalid trajectory cursor");
  }
  // Unknown keys are ignored and absent bounds stay 0, which means no bound for that source.
  auto only_run = decodeTrajectoryCursor(Base64RawURLEncode(R"({"runSeq": 7, "other": 1})"));
  ASSERT_TRUE(only_run);
  EXPECT_EQ(only_run->RunSeq, 7);
  EXPECT_EQ(only_run->EntrySeq, 0);
}

TEST(TrajectoryOrder, MergeSortAndFilter) {
  // Builds a record whose seq is stored twice, in the JSON value and in the struct field. The two
  // start equal, but merging may part them, and the assertions below check both. Keys in extra are
  // written last and so override the basic ones.
  auto rec = [](std::string id, std::string source, int64_t seq, std::optional<Time> when,
                ordered_json extra = ordered_json::object()) {
    ordered_json v = {{"id", id}, {"source", source}, {"seq", seq}};
    for (auto& [k, x] : extra.items()) v[k] = x;
    return trajectoryRecord{v, source, seq, when};
  };
  const Time t0 = Time::Now();
  // The order is shuffled on purpose, and the two records with id "tool:s:c1" stand for a call and
  // its result. Merging by id turns the six records into five.
  std::vector<trajectoryRecord> in = {
      rec("run:s:snapshot:r1", "run", 0, t0 + std::chrono::seconds(1), {{"snapshot", true}}),
      rec("tool:s:c1", "transcript", 4, std::nullopt, {{"status", "running"}}),
      rec("transcript:s:e1", "transcript", 2, std::nullopt),
      rec("run:s:ev1", "run", 9, t0),
      rec("capability:s:k1", "capability", 3, t0 + std::chrono::seconds(2)),
      rec("tool:s:c1", "transcript", 5, std::nullopt, {{"status", "completed"}}),
  };
  auto merged = mergeTrajectoryRecords(in);
  ASSERT_EQ(merged.size(), 5u);
  sortTrajectoryRecords(merged);
  std::vector<std::string> ids;
  for (const auto& r : merged) ids.push_back(r.value["id"]);
  // The two records without a time come first, by seq 2 and then 4. The others follow by time, at
  // t0, one second and two seconds later, so the run event with seq 9 stands before the snapshot
  // with seq 0.
  EXPECT_EQ(ids, (std::vector<std::string>{"transcript:s:e1", "tool:s:c1", "run:s:ev1",
                                           "run:s:snapshot:r1", "capability:s:k1"}));
  EXPECT_EQ(merged[1].value["status"], "completed") << "the result's keys win";
  EXPECT_EQ(merged[1].value["seq"], 5) << "the object's seq is the result's";
  EXPECT_EQ(merged[1].seq, 4) << "ordering keeps the call's seq";

  // Only runSeq bounds: active snapshots go, other sources are kept whatever their seq.
  trajectoryCursor c{.RunSeq = 9};
  // The bound is exclusive, so the run event with seq 9 itself is dropped along with the snapshot,
  // and three of the five records remain.
  auto kept = filterTrajectoryRecords(merged, c);
  ids.clear();
  for (const auto& r : kept) ids.push_back(r.value["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"transcript:s:e1", "tool:s:c1", "capability:s:k1"}));
}

class TrajectoryTest : public ServeSessionTest {
 protected:
  // A stored session with `turns` user/assistant pairs and a tool call answered by its result.
  std::string Session(int turns, const std::string& cwd) {
    auto m = quarn::session::Manager::New(cwd, dir());
    EXPECT_TRUE(m->Init());
    const std::string id = m->GetHeader()->ID;
    // A turn appends two messages, so 49 turns give 98. The tool call and its result are added by
    // the test that needs them, not here.
    for (int i = 0; i < turns; ++i) {
      EXPECT_TRUE(m->AppendMessage(provider::NewUserMessage("question " + std::to_string(i))));
      EXPECT_TRUE(m->AppendMessage(provider::NewAssistantMessage(
          {provider::ContentBlock{.Type = "text", .Text = "answer " + std::to_string(i)}})));
    }
    return id;
  }
};

// Writes 98 turn messages, a tool call with its result and 300 events. The call and result share
// one record, so the trajectory has 399 records, enough to overflow the default page and still fit
// a limit of 500.
TEST_F(TrajectoryTest, APageKeepsTheNewestRecordsAndMergesToolCalls) {
  Server& srv = server();
  const std::string id = Session(49, project);
  {
    auto m = quarn::session::OpenByIDExact(dir(), id);
    ASSERT_TRUE(m);
    // The ID "call-1" has to match the one in the tool result below, since it is what joins the
    // two into one record. The arguments include an apiKey to show that tool input is masked too.
    ASSERT_TRUE((*m)->AppendMessage(provider::NewAssistantMessage({provider::ContentBlock{
        .Type = "toolCall",
        .ToolCall = provider::ToolCallBlock{
            .ID = "call-1", .Name = "bash", .Arguments = R"({"command":"ls","apiKey":"k"})"}}})));
    ASSERT_TRUE((*m)->AppendMessage(provider::NewToolResultMessage("call-1", "bash", "ok", false)));
  }
  const Time t0 = Time::Now();
  // Every tenth event, 30 of the 300, is an approval request and the others are tool events.
  // Timestamps one millisecond apart give the events a definite order.
  for (int i = 0; i < 300; ++i) {
    quarn::session::SessionRunEvent ev;
    ev.SessionID = id;
    ev.RunID = "run-1";
    ev.EventType = i % 10 == 0 ? "approval_requested" : "tool_event";
    ev.Status = "running";
    ev.Timestamp = t0 + std::chrono::milliseconds(i);
    ev.Data = R"({"token":"t","cwd":"/x"})";
    auto saved = quarn::session::SaveSessionRunEvent(dir(), ev);
    ASSERT_TRUE(saved) << saved.Written.error().message();
  }

  // A limit of 0 selects the default page of 200. Of 399 records the last 200 are events, because
  // the 99 transcript and tool records lie at the start; that is also why HasMore is true.
  auto page = srv.GetSessionTrajectory(id, "", 0);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(page->HasMore);
  ASSERT_EQ(page->Records.size(), 200u);
  for (const auto& r : page->Records) {
    EXPECT_NE(r["source"], "transcript") << "transcript records come first, so not among the last";
  }
  EXPECT_EQ(page->Records.back()["output"]["token"], "[REDACTED]");
  EXPECT_EQ(page->Records.back()["output"]["cwd"], "[OMITTED]");
  // High-water marks are not limited to the sources on the page: entrySeq is positive although the
  // page holds no transcript record.
  EXPECT_GT(page->HighWater.at("decisionSeq"), 0);
  EXPECT_GT(page->HighWater.at("entrySeq"), 0);

  // The whole trajectory: 98 turn messages, one merged tool record, 300 events.
  auto all = srv.GetSessionTrajectory(id, "", 500);
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->HasMore);
  ASSERT_EQ(all->Records.size(), 98u + 1u + 300u);
  // Index 98 comes right after the 98 turn messages. The record joins both halves: the input is
  // from the call, the completed status from the result.
  const ordered_json& tool = all->Records[98];
  EXPECT_EQ(tool["id"], "tool:" + id + ":call-1");
  EXPECT_EQ(tool["kind"], "tool");
  EXPECT_EQ(tool["status"], "completed");
  EXPECT_EQ(tool["input"]["apiKey"], "[REDACTED]");
  EXPECT_EQ(tool["input"]["command"], "ls");
  EXPECT_EQ(all->Records[0]["kind"], "user");
  // Optional keys without a value are left out of the record instead of being sent as null.
  EXPECT_FALSE(all->Records[0].contains("hasDetail"));
  EXPECT_FALSE(all->Records[0].contains("parentSessionId"));

  // Errors: unknown session, bad cursor; an allocated id is an empty page.
  auto missing = srv.GetSessionTrajectory("nobody", "", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session not found");
  auto bad = srv.GetSessionTrajectory(id, "not base64!", 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsError(bad.error(), ErrInvalidTrajectoryCursor));
  auto allocated = srv.AllocateSessionID();
  ASSERT_TRUE(allocated);
  auto fresh = srv.GetSessionTrajectory(*allocated, "", 0);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(fresh->Records.empty());
  EXPECT_TRUE(fresh->HighWater.empty());
  // The empty map has to serialise as {}, not as null, so that a client can look up a mark without
  // a special case.
  EXPECT_EQ(ordered_json(*fresh)["highWater"], ordered_json::object());
}

// Splits an NDJSON body and parses each line. A final newline ends the loop without adding an
// empty element, and a last line without one is still read, since substr(0, npos) takes the rest.
// A blank line in the middle would make parse throw and fail the test.
std::vector<ordered_json> Lines(const std::string& body) {
  std::vector<ordered_json> out;
  for (std::string_view rest = body; !rest.empty();) {
    size_t nl = rest.find('\n');
    out.push_back(ordered_json::parse(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
  }
  return out;
}

TEST_F(TrajectoryTest, TheExportWritesSortedLinesForTheSessionAndItsForks) {
  Server& srv = server();
  auto m = quarn::session::Manager::New(project, dir());
  ASSERT_TRUE(m->Init());
  const std::string root = m->GetHeader()->ID;
  ASSERT_TRUE(m->StartConversationTurn(root + "-t", "i-" + root, "r-" + root));
  ASSERT_TRUE(m->AppendMessage(provider::NewUserMessage("hello")));
  ASSERT_TRUE(m->AppendMessage(
      provider::NewAssistantMessage({provider::ContentBlock{.Type = "text", .Text = "hi"}})));
  ASSERT_TRUE(m->EndConversationTurn(root + "-t", "completed", "stop"));
  // The second fork is made from the first, not from the root, so the expected count of 3 needs a
  // walk through more than one generation.
  auto child = quarn::session::ForkSession(Context::Background(), dir(),
                                           {.SourceSessionID = root, .RequestID = "f1"});
  ASSERT_TRUE(child) << child.error().message();
  auto grandchild = quarn::session::ForkSession(
      Context::Background(), dir(), {.SourceSessionID = child->SessionID, .RequestID = "f2"});
  ASSERT_TRUE(grandchild) << grandchild.error().message();
  // Two sessions whose parents name each other: the walk must end.
  const std::string a = Session(1, project), b = Session(1, project);
  // The first parameter is the parent and the second the row: a gets b as its parent, then b gets
  // a. Neither is linked to root, so the count for root stays 3.
  ASSERT_TRUE(quarn::session::DB(dir()).Exec("UPDATE sessions SET parent_session = ? WHERE id = ?",
                                             {b, a}));
  ASSERT_TRUE(quarn::session::DB(dir()).Exec("UPDATE sessions SET parent_session = ? WHERE id = ?",
                                             {a, b}));

  // No query is set, so this request exercises the defaults, with descendants included. It is used
  // again for the loop and the unknown session at the end.
  httpserver::Request req;
  req.method = "GET";
  req.ctx = Context::Background();
  httpserver::ResponseRecorder w;
  srv.HandleSessionExport(w, req, root);
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.GetHeader("Content-Type"), "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(w.GetHeader("Content-Disposition"),
            "attachment; filename=\"quarn-session-" + root + ".log\"");
  // A GET leaves the count header unset, as the manifest line carries the number; the HEAD cases
  // below expect it in the header.
  EXPECT_EQ(w.GetHeader("X-Quarn-Session-Count"), "");
  auto lines = Lines(w.body());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0]["type"], "manifest");
  EXPECT_EQ(lines[0]["sessionCount"], 3);
  EXPECT_EQ(lines[0]["includeDescendants"], true);
  std::vector<std::string> snapshots;
  for (const auto& l : lines) {
    if (l["type"] == "session_snapshot") snapshots.push_back(l["sessionId"]);
    EXPECT_EQ(l["schemaVersion"], 1);
  }
  std::vector<std::string> forks = {child->SessionID, grandchild->SessionID};
  std::sort(forks.begin(), forks.end());
  // The root comes first and its descendants follow sorted by id, not by generation. The ids are
  // only known at run time, which is why the test sorts them itself.
  EXPECT_EQ(snapshots, (std::vector<std::string>{root, forks[0], forks[1]}));
  // Keys in byte order on every line.
  for (std::string_view rest = w.body(); !rest.empty();) {
    size_t nl = rest.find('\n');
    ordered_json line = ordered_json::parse(rest.substr(0, nl));
    std::vector<std::string> keys;
    for (const auto& [k, v] : line.items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << rest.substr(0, nl);
    rest = rest.substr(nl + 1);
  }
  EXPECT_EQ(lines[2]["type"], "record");
  EXPECT_EQ(lines[2]["sourceEvent"]["content"], "hello");

  struct Case {
    std::string method, query;
    int status;
    std::string count, error;
  };
  // "%20true" decodes to " true", which is refused because the value is not trimmed, while "LOG"
  // shows that the format ignores case. An empty count means that the header is expected to be
  // absent.
  for (const Case& c : std::vector<Case>{
           {"HEAD", "include_descendants=false", 200, "1", ""},
           {"HEAD", "format=LOG", 200, "3", ""},
           {"HEAD", "include_descendants=yes", 400, "", "invalid include_descendants"},
           {"HEAD", "include_descendants=%20true", 400, "", "invalid include_descendants"},
           {"GET", "format=json", 400, "", "unsupported export format"},
           {"POST", "", 405, "", ""},
       }) {
    httpserver::Request r;
    r.method = c.method;
    r.query = c.query;
    r.ctx = Context::Background();
    httpserver::ResponseRecorder rec;
    srv.HandleSessionExport(rec, r, root);
    EXPECT_EQ(rec.code(), c.status) << c.method << " " << c.query;
    EXPECT_EQ(rec.GetHeader("X-Quarn-Session-Count"), c.count) << c.query;
    if (c.method == "HEAD" && c.status == 200) {
      EXPECT_TRUE(rec.body().empty());
    }
    // A refused HEAD still has a JSON error body here, unlike a HEAD that succeeds.
    if (!c.error.empty()) {
      EXPECT_EQ(ordered_json::parse(rec.body())["error"], c.error);
    }
  }
  httpserver::ResponseRecorder loop;
  srv.HandleSessionExport(loop, req, a);
  // The walk from a finds b and then meets a again, which must not be counted twice: 2 sessions,
  // and the request ends.
  EXPECT_EQ(Lines(loop.body())[0]["sessionCount"], 2) << "b descends from a through the loop";
  httpserver::ResponseRecorder missing;
  srv.HandleSessionExport(missing, req, "nobody");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(ordered_json::parse(missing.body())["error"], "session not found");
}

}  // namespace
}  // namespace quarn::serve::openaiapi
