// The built executable against a loopback chat-completions server: the session log a print
// run leaves (turns, answers, forks at each answer) and what the outgoing request carries
// (sampling values, User-Agent).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "cmd/quarn/e2e_fixture.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/cache.hpp"
#include "internal/session/fork.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "testsupport/fixture_paths.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli {
namespace e2e_turn {

using namespace std::chrono_literals;

// Runs the built executable in print mode against scripted event streams, then looks at what it
// stored and what it sent. Frame, Reply and ReadCall put together the server's answers; the
// fixture writes the settings, starts the program and reads the session database back as rows of
// entries and turns. Each run is a process of its own that has ended before the test opens the
// same database, and the test then calls the fork code directly in its own process. Answers are
// queued in the order the program will ask for them, so the number of requests is part of what is
// checked.
std::string Frame(const ordered_json& j) { return "data: " + WriteJSON(j) + "\n\n"; }

// The extra pair of braces makes choices an array of one object; with one pair fewer, choices
// would be the object itself.
const std::string kStopFrame = Frame(
    {{"choices", {{{"index", 0}, {"delta", ordered_json::object()}, {"finish_reason", "stop"}}}}});
// This finish reason tells the client to run the requested tools and ask again, where "stop" ends
// the answer.
const std::string kToolsFrame =
    Frame({{"choices",
            {{{"index", 0}, {"delta", ordered_json::object()}, {"finish_reason", "tool_calls"}}}}});
// Carries token counts only: choices is empty, so it adds no text, and 12 + 3 gives the total of
// 15.
const std::string kUsageFrame =
    Frame({{"choices", ordered_json::array()},
           {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}, {"total_tokens", 15}}}});
const std::string kEndFrame = "data: [DONE]\n\n";

// The whole text goes out as a single delta, followed by the stop frame, the usage and the end
// mark.
testsupport::Handler Reply(std::string_view text) {
  return testsupport::SseChunks(
      {Frame({{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}), kStopFrame,
       kUsageFrame, kEndFrame});
}

// The arguments are JSON text inside a JSON string, as the chat-completions format wants, so the
// path is written by its own WriteJSON call: notes.txt becomes the string {"path":"notes.txt"}.
// The relative path is looked up in the directory the program runs in.
testsupport::Handler ReadCall(std::string_view path) {
  ordered_json call = {
      {"index", 0},
      {"id", "call_read"},
      {"type", "function"},
      {"function", {{"name", "read"}, {"arguments", WriteJSON({{"path", path}})}}}};
  return testsupport::SseChunks(
      {Frame({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}}), kToolsFrame,
       kUsageFrame, kEndFrame});
}

// One row of the session log as stored.
struct LogRow {
  // Gives the order of the log; turns and fork points refer to entries by this number.
  int64_t seq = 0;
  std::string id, type;
  // Empty when the column is NULL, which is kept apart from an empty id.
  std::optional<std::string> parent;
  // JSON null when the stored text does not parse.
  ordered_json data;
};

// One row of conversation_turns. The start and end are seq values of log entries, the turn_start
// and the turn_end.
struct TurnRow {
  std::string id, status;
  int64_t start = 0;
  // Empty as long as the turn has not been closed.
  std::optional<int64_t> end;
};

// Gives each test a temporary tree with config and work directories, a chat server of its own and
// helpers that read the stored session. The database outlives the single runs, which lets a second
// run continue the first one's session.
class TurnBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("QUARN_BINARY");
    // A path in the environment wins if it is not empty; otherwise the program from the build
    // directory is taken.
    binary_ = bin && *bin ? bin : (testsupport::AreaBinaryDir() / "quarn").string();
    WriteSettings(
        ordered_json::array({{{"id", "m1"}, {"name", "Loop"}, {"contextWindow", 64000}}}));
    // The file that ReadCall("notes.txt") makes the program read.
    tmp_.Write("work/notes.txt", "secret-content-42\n");
  }

  // Replaces the whole file. A test may call it again after SetUp, because each Run starts a new
  // process that reads the settings afresh.
  void WriteSettings(const ordered_json& models) {
    ordered_json settings = e2e::LoopSettings(server_.url("/v1"), models);
    tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
  }

  ProcessResult Run(std::vector<std::string> args) {
    return e2e::RunQuarn(binary_, std::move(args), work(), e2e::QuarnEnv(tmp_.path(), bus_port_));
  }

  std::string work() const { return (tmp_ / "work").string(); }
  std::string sessions() const { return (tmp_ / "config" / "sessions").string(); }

  // Expects exactly one session for the work directory, so after two runs it also shows that -c
  // continued the first and did not open another. Returns an empty string on failure, which the
  // caller has to check.
  std::string OnlySessionID() {
    auto listed = session::ListForDir(work(), sessions());
    EXPECT_TRUE(listed && listed->size() == 1u);
    if (!listed || listed->empty()) return "";
    auto opened = session::OpenByPathOrID(work(), sessions(), (*listed)[0].Path);
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? (*opened)->GetHeader()->ID : "";
  }

  // Reads the entries straight from the table and not through the session code, so the checks see
  // what was stored. If the database cannot be opened, the failure is recorded and an empty list
  // comes back.
  std::vector<LogRow> Log(const std::string& session_id) {
    std::vector<LogRow> rows;
    auto db = dao::OpenRootDB(sessions());
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return rows;
    auto st = db->Query(
        "SELECT seq, id, type, parent_id, data FROM entries WHERE session_id = ? ORDER BY seq",
        {session_id});
    EXPECT_TRUE(st) << st.error().message();
    // A step that fails ends the loop just as the last row does.
    while (st && st->Step().value_or(false)) {
      LogRow r{.seq = st->Int(0),
               .id = st->Text(1),
               .type = st->Text(2),
               .parent = st->OptText(3),
               .data = {}};
      r.data = ParseJSON(st->Text(4)).value_or(ordered_json());
      rows.push_back(std::move(r));
    }
    return rows;
  }

  std::vector<TurnRow> Turns(const std::string& session_id) {
    std::vector<TurnRow> rows;
    auto db = dao::OpenRootDB(sessions());
    if (!db) return rows;
    auto st = db->Query(
        "SELECT id, status, start_seq, end_seq FROM conversation_turns WHERE session_id = ? "
        "ORDER BY start_seq",
        {session_id});
    EXPECT_TRUE(st) << st.error().message();
    while (st && st->Step().value_or(false)) {
      // The values are placed by position, so the selected columns have to stay in the order of
      // TurnRow's fields.
      rows.push_back({st->Text(0), st->Text(1), st->Int(2), st->OptInt(3)});
    }
    return rows;
  }

  std::string binary_;
  // Gives a port from 40000 to 48999 that depends on the process id: for 10000, (10000 + 4511) %
  // 9000 = 5511, so 45511. Test processes running side by side thus mostly get different ports.
  std::string bus_port_ = std::to_string(40000 + (::getpid() + 4511) % 9000);
  testsupport::TempDir tmp_;
  testsupport::HttpTestServer server_;
};

// Other entry types give an empty object, so Role and TextOf can be asked about any row and then
// return an empty string.
ordered_json MessageOf(const LogRow& r) {
  return r.type == "message" ? r.data.value("message", ordered_json::object())
                             : ordered_json::object();
}

std::string Role(const LogRow& r) { return MessageOf(r).value("role", ""); }

// An answer's text may stand in content, in the text blocks of contents, or in both; the parts are
// joined in that order and other blocks are skipped.
std::string TextOf(const ordered_json& message) {
  std::string text = message.value("content", "");
  if (message.contains("contents") && message["contents"].is_array()) {
    for (const auto& b : message["contents"]) {
      if (b.value("type", "") == "text") text += b.value("text", "");
    }
  }
  return text;
}

// Follows the same rule for a replayed message, so the stored and the replayed form can be
// compared with the same expected answer.
std::string TextOf(const provider::Message& message) {
  std::string text = message.Content;
  for (const auto& b : message.Contents) {
    if (b.Type == "text") text += b.Text;
  }
  return text;
}

// Finds the assistant messages that ask for a tool, which are the entries where a fork has to be
// refused.
bool CallsTool(const LogRow& r) {
  const ordered_json message = MessageOf(r);
  if (Role(r) != "assistant" || !message.contains("contents")) return false;
  for (const auto& b : message["contents"]) {
    if (b.value("type", "") == "toolCall") return true;
  }
  return false;
}

TEST_F(TurnBinary, EachAnswerClosesItsTurnAndEveryAnswerCanBeForked) {
  // The first run uses two answers, the tool call and the text after the tool's result; the second
  // run uses the third. That makes the three requests checked below.
  server_.Enqueue("POST", "/v1/chat/completions", ReadCall("notes.txt"));
  server_.Enqueue("POST", "/v1/chat/completions", Reply("The file says 42."));
  server_.Enqueue("POST", "/v1/chat/completions", Reply("Second answer."));
  ProcessResult first = Run({"-P", "read", "notes.txt"});
  ASSERT_EQ(first.exit_code, 0) << first.stderr_data;
  ProcessResult second = Run({"-P", "-c", "and", "then"});
  ASSERT_EQ(second.exit_code, 0) << second.stderr_data;
  ASSERT_EQ(server_.request_count(), 3u);

  const std::string id = OnlySessionID();
  ASSERT_FALSE(id.empty());
  const std::vector<LogRow> log = Log(id);
  const std::vector<TurnRow> turns = Turns(id);
  ASSERT_EQ(turns.size(), 2u);
  ASSERT_FALSE(log.empty());

  std::string dump;
  for (const auto& r : log) {
    dump += std::to_string(r.seq) + " " + r.type + " " + r.id + " " + Role(r) + " <- " +
            r.parent.value_or("-") + "\n";
  }
  // Prints the whole log with any failure from here on.
  SCOPED_TRACE(dump);

  // One chain: every entry hangs on the one before it (the session header is nobody's parent).
  for (size_t i = 1; i < log.size(); ++i) {
    if (log[i - 1].type == "session") continue;
    EXPECT_EQ(log[i].parent, std::optional<std::string>(log[i - 1].id)) << "seq " << log[i].seq;
  }
  // Returns a reference, so the fallback row is static. The miss is recorded with ADD_FAILURE
  // because a fatal assertion cannot be used in a function that returns a value.
  auto at = [&](int64_t seq) -> const LogRow& {
    for (const auto& r : log) {
      if (r.seq == seq) return r;
    }
    static const LogRow none;
    ADD_FAILURE() << "no entry at seq " << seq;
    return none;
  };
  // Turns a seq into a position in log, since the neighbours of an entry are found by index. A seq
  // that is not there gives log.size().
  auto index_of = [&](int64_t seq) {
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].seq == seq) return i;
    }
    return log.size();
  };

  struct Want {
    std::vector<std::string> roles;  // the messages inside the turn, in order
    std::string answer;
  };
  const Want wants[] = {{{"user", "assistant", "toolResult", "assistant"}, "The file says 42."},
                        {{"user", "assistant"}, "Second answer."}};
  std::vector<int64_t> answers;
  // The index also picks from wants, which is within bounds because exactly two turns were
  // asserted above.
  for (size_t t = 0; t < turns.size(); ++t) {
    const TurnRow& turn = turns[t];
    EXPECT_EQ(turn.status, "completed");
    ASSERT_TRUE(turn.end) << turn.id;
    EXPECT_EQ(at(turn.start).type, "turn_start");
    EXPECT_EQ(at(turn.start).data.value("turnId", ""), turn.id);
    EXPECT_EQ(at(*turn.end).type, "turn_end");
    EXPECT_EQ(at(*turn.end).data.value("turnId", ""), turn.id);
    EXPECT_EQ(at(*turn.end).data.value("status", ""), "completed");

    std::vector<std::string> roles;
    for (size_t i = index_of(turn.start) + 1; i < index_of(*turn.end); ++i) {
      if (log[i].type == "message") roles.push_back(Role(log[i]));
    }
    EXPECT_EQ(roles, wants[t].roles) << turn.id;

    // The answer is the entry right before the turn's end, under the run's fixed id.
    const size_t end = index_of(*turn.end);
    // Guards the end - 1 below, which would wrap around at 0.
    ASSERT_GT(end, 0u);
    const LogRow& answer = log[end - 1];
    EXPECT_EQ(Role(answer), "assistant");
    EXPECT_TRUE(answer.id.starts_with("run-assistant-")) << answer.id;
    EXPECT_EQ(TextOf(MessageOf(answer)), wants[t].answer);
    answers.push_back(answer.seq);
  }
  // Nothing of a conversation lies outside the turns.
  for (const auto& r : log) {
    if (r.type != "message") continue;
    bool inside = false;
    // A turn without an end counts as ending at 0 and so contains nothing.
    for (const auto& turn : turns) inside |= turn.start < r.seq && r.seq < turn.end.value_or(0);
    EXPECT_TRUE(inside) << "message at seq " << r.seq << " is outside every turn";
  }

  // A fork at each answer ends with that answer; the tool call is not a place to end at.
  testsupport::ScopedEnv bus("QUARN_RUNTIME_BUS_PORT", bus_port_.c_str());
  // The forks are made inside the test process, so it needs the bus port in its own environment,
  // the same one the program was given.
  for (size_t t = 0; t < answers.size(); ++t) {
    session::ForkOptions options;
    options.SourceSessionID = id;
    options.AtSeq = answers[t];
    options.RequestID = "fork-at-" + std::to_string(answers[t]);
    auto forked = session::ForkSession(Context::Background(), sessions(), options);
    ASSERT_TRUE(forked) << forked.error().message();
    EXPECT_EQ(forked->ForkKind, "message");
    auto child = session::OpenByPathOrID(work(), sessions(), forked->SessionID);
    ASSERT_TRUE(child) << child.error().message();
    auto replay = (*child)->GetReplayState();
    ASSERT_FALSE(replay.Messages.empty());
    EXPECT_EQ(replay.Messages.back().Role, "assistant");
    EXPECT_EQ(TextOf(replay.Messages.back()), wants[t].answer);
    // A fork keeps everything up to its point: 4 messages at the first answer, and 4 + 2 = 6 at
    // the second.
    EXPECT_EQ(replay.Messages.size(), wants[0].roles.size() + (t == 1 ? 2 : 0));
  }
  for (const auto& r : log) {
    if (!CallsTool(r)) continue;
    session::ForkOptions options;
    options.SourceSessionID = id;
    options.AtSeq = r.seq;
    options.RequestID = "fork-at-call";
    auto refused = session::ForkSession(Context::Background(), sessions(), options);
    // Has to hold before error() is read, as there is an error only when the fork was refused.
    ASSERT_FALSE(refused);
    EXPECT_TRUE(IsError(refused.error(), session::ErrForkBoundaryUnavailable))
        << refused.error().message();
  }
  // Without an AtSeq the whole session is copied, and the kind is "session" instead of "message".
  session::ForkOptions whole;
  whole.SourceSessionID = id;
  whole.RequestID = "fork-whole";
  auto forked = session::ForkSession(Context::Background(), sessions(), whole);
  ASSERT_TRUE(forked) << forked.error().message();
  EXPECT_EQ(forked->ForkKind, "session");
  // Closes what this process opened while the temporary directory still exists; the fixture's
  // members are destroyed only after the test body.
  db::CloseAll().value();
}

// The values the model record sets reach the wire as they are, 0 included, unless the model
// is marked as refusing sampling values.
TEST_F(TurnBinary, AnExplicitZeroSamplingValueIsSent) {
  // Three cases: m1 sets both values to 0 and both must be sent, m2 sets both but refuses them,
  // and m3 sets only the temperature.
  WriteSettings(ordered_json::array({{{"id", "m1"},
                                      {"name", "Zero"},
                                      {"contextWindow", 64000},
                                      {"temperature", 0},
                                      {"top_p", 0},
                                      {"compat", {{"disableSamplingParams", false}}}},
                                     {{"id", "m2"},
                                      {"name", "Refuses"},
                                      {"contextWindow", 64000},
                                      {"temperature", 0},
                                      {"top_p", 0.5},
                                      {"compat", {{"disableSamplingParams", true}}}},
                                     {{"id", "m3"},
                                      {"name", "Warm"},
                                      {"contextWindow", 64000},
                                      {"temperature", 0.7},
                                      {"compat", {{"disableSamplingParams", false}}}}}));
  server_.On("POST", "/v1/chat/completions", Reply("ok"));
  // The order of the models fixes the indexes used below: body(0) belongs to m1, body(1) to m2 and
  // body(2) to m3.
  for (const char* model : {"m1", "m2", "m3"}) {
    ProcessResult r = Run({"-P", "--model", model, "hi"});
    ASSERT_EQ(r.exit_code, 0) << model << ": " << r.stderr_data;
  }
  ASSERT_EQ(server_.request_count(), 3u);
  auto body = [&](size_t i) { return ParseJSON(server_.requests()[i].body).value(); };

  const ordered_json zero = body(0);
  // Presence is asserted first, because reading a missing key from a const JSON object is
  // undefined.
  ASSERT_TRUE(zero.contains("temperature")) << zero.dump();
  ASSERT_TRUE(zero.contains("top_p")) << zero.dump();
  EXPECT_EQ(zero["temperature"].get<double>(), 0.0);
  EXPECT_EQ(zero["top_p"].get<double>(), 0.0);

  const ordered_json refused = body(1);
  EXPECT_FALSE(refused.contains("temperature")) << refused.dump();
  EXPECT_FALSE(refused.contains("top_p")) << refused.dump();

  const ordered_json warm = body(2);
  EXPECT_EQ(warm["temperature"].get<double>(), 0.7);
  EXPECT_FALSE(warm.contains("top_p")) << "an unset value stays unset";
}

TEST_F(TurnBinary, TheUserAgentNamesTheVersionTheBinaryShows) {
  ProcessResult version = Run({"--version"});
  ASSERT_EQ(version.exit_code, 0) << version.stderr_data;
  const std::string marker = " version ";
  const size_t at = version.stdout_data.find(marker);
  ASSERT_NE(at, std::string::npos) << version.stdout_data;
  // Takes all that follows the first " version ": a line ending in " version 1.2.3" gives "1.2.3"
  // once the line end is cut off.
  std::string shown = version.stdout_data.substr(at + marker.size());
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
  ASSERT_FALSE(shown.empty());

  server_.On("POST", "/v1/chat/completions", Reply("ok"));
  ProcessResult r = Run({"-P", "hi"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_data;
  // Only the prompt reached the server, so request 0 is the right one to look at and --version
  // sent nothing.
  ASSERT_EQ(server_.request_count(), 1u);
  const std::string agent = server_.requests()[0].Header("User-Agent");
  // The text after the version is part of the prefix, so the version has to match in full: a shown
  // "1.2" would not accept "1.2.3".
  EXPECT_TRUE(agent.starts_with("Loomcrafts Client/" + shown + " (linux; ")) << agent;
}

}  // namespace e2e_turn
}  // namespace quarn::cli
