// The built executable against a loopback server that speaks the chat-completions stream,
// configured only through settings.json in a temporary QUARN_DIR.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cmd/quarn/e2e_fixture.hpp"
#include "internal/db/cache.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordedRequest;
using testsupport::ResponseWriter;

using testsupport::Answer;
using testsupport::CallTool;

// The messages of one request, as the model received them.
ordered_json Messages(const RecordedRequest& r) {
  // A body that does not parse gives an empty array, so callers that index into the result should
  // check its size or use at().
  auto body = ParseJSON(r.body);
  return body ? (*body)["messages"] : ordered_json::array();
}

std::vector<std::string> ToolNames(const RecordedRequest& r) {
  std::vector<std::string> names;
  auto body = ParseJSON(r.body);
  // A request that offers no tools may lack the key altogether; that reads as an empty list, not
  // as a failure.
  if (!body || !body->contains("tools")) return names;
  for (const auto& t : (*body)["tools"]) names.push_back(t["function"]["name"]);
  return names;
}

// Parses newline-delimited JSON. A line that is not JSON fails the test but is left out of the
// result, so the caller still gets the lines that did parse.
std::vector<ordered_json> Lines(const std::string& out) {
  std::vector<ordered_json> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // The last line may lack its newline. For "{}\n{}" the first end is 2, the second search finds
    // nothing and takes the size 5, and start becomes 6, which ends the loop.
    if (end == std::string::npos) end = out.size();
    auto j = ParseJSON(std::string_view(out).substr(start, end - start));
    EXPECT_TRUE(j) << out.substr(start, end - start);
    if (j) lines.push_back(*j);
    start = end + 1;
  }
  return lines;
}

// Each test gets its own temporary directory and loopback server, and starts the real executable
// in work/ with its settings in config/. State passes between runs of one test through that
// directory, and the server's request list grows over all of them.
class QuarnBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // The namespace is needed: inside this class the bare name QuarnBinary means the fixture
    // itself.
    binary_ = e2e::QuarnBinary();
    if (binary_.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
    ordered_json settings = e2e::LoopSettings(server_.url("/v1"));
    tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
    // Tests depend on this exact text: the read test looks for it in the tool result, and the ls
    // test expects its size, 17 characters and a newline, as 18B.
    tmp_.Write("work/notes.txt", "secret-content-42\n");
  }

  // Returned by value so that a test can change the directory or the environment before it calls
  // RunProcess itself; Run is for the tests that need no such change.
  ProcessOptions Options(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {binary_};
    for (auto& a : args) o.argv.push_back(std::move(a));
    o.cwd = (tmp_ / "work").string();
    o.extra_env = e2e::QuarnEnv(tmp_.path(), bus_port_);
    // Makes a build with AddressSanitizer report leaks at exit, which then shows in the exit code
    // that the tests compare.
    o.extra_env.push_back("ASAN_OPTIONS=detect_leaks=1");
    o.stdin_data = "";
    o.timeout = 60s;
    return o;
  }

  ProcessResult Run(std::vector<std::string> args) {
    auto r = RunProcess(Context::Background(), Options(std::move(args)));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // After a failed start the caller goes on with an empty result; the failure has already been
    // recorded above.
    return r ? *r : ProcessResult{};
  }

  std::string binary_;
  // A port of its own, so that lease notices of other tests on this machine stay apart.
  std::string bus_port_ = std::to_string(40000 + ::getpid() % 9000);
  testsupport::TempDir tmp_;
  testsupport::HttpTestServer server_;
};

TEST_F(QuarnBinary, PlainAndJSONAnswers) {
  // A standing handler, since two processes each ask once. Tests whose answers must differ from
  // one request to the next queue them with Enqueue.
  server_.On("POST", "/v1/chat/completions", Answer("Hello from the loop"));

  ProcessResult plain = Run({"-P", "say", "hello"});
  EXPECT_EQ(plain.exit_code, 0) << plain.stderr_data;
  EXPECT_NE(plain.stdout_data.find("Hello from the loop"), std::string::npos) << plain.stdout_data;
  EXPECT_NE(plain.stderr_data.find("Using "), std::string::npos) << plain.stderr_data;
  EXPECT_NE(plain.stderr_data.find("/m1 in yolo mode"), std::string::npos) << plain.stderr_data;

  ProcessResult json = Run({"-P", "--json", "say", "hello"});
  EXPECT_EQ(json.exit_code, 0) << json.stderr_data;
  auto lines = Lines(json.stdout_data);
  // The least a good run can print: the start line, one piece of text and the done line.
  ASSERT_GE(lines.size(), 3u) << json.stdout_data;
  EXPECT_EQ(lines.front()["type"], "start");
  EXPECT_EQ(lines.front()["model"], "m1");
  EXPECT_EQ(lines.front()["mode"], "yolo");
  std::string text;
  for (const auto& l : lines) {
    // The answer may be split over several deltas, so the pieces are joined before they are
    // compared.
    if (l["type"] == "text_delta") text += l["text"].get<std::string>();
  }
  EXPECT_EQ(text, "Hello from the loop");
  EXPECT_EQ(lines.back()["type"], "done");
  EXPECT_EQ(lines.back()["usage"]["totalTokens"], 15);

  // The prompt reached the model as the words joined by spaces.
  auto messages = Messages(server_.requests().at(0));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["role"], "user");
  // Searches the serialized message, so the check holds whether the content is a plain string or a
  // list of parts.
  EXPECT_NE(WriteJSON(messages.back()).find("say hello"), std::string::npos);
}

TEST_F(QuarnBinary, ReadAndBashToolRoundTrips) {
  // Queued answers are used in order: the first request gets the tool call, and the second, which
  // carries the tool's result back, gets the closing text.
  server_.Enqueue("POST", "/v1/chat/completions", CallTool("read", {{"path", "notes.txt"}}));
  server_.Enqueue("POST", "/v1/chat/completions", Answer("The file says 42."));
  ProcessResult read = Run({"-P", "--json", "read", "notes.txt"});
  EXPECT_EQ(read.exit_code, 0) << read.stderr_data;
  ASSERT_EQ(server_.request_count(), 2u);
  // The prompt names only the file, so its content can be in the second request only if the tool
  // read it.
  EXPECT_NE(server_.requests()[1].body.find("secret-content-42"), std::string::npos);
  bool saw_call = false;
  bool saw_result = false;
  for (const auto& l : Lines(read.stdout_data)) {
    if (l["type"] == "tool_call" && l["name"] == "read") {
      saw_call = true;
      EXPECT_EQ(l["arguments"]["path"], "notes.txt");
    }
    if (l["type"] == "tool_result" && l["name"] == "read") {
      // The match is kept in a flag and checked after the loop, so a stream with no result line at
      // all fails as well.
      saw_result = l["result"].get<std::string>().find("secret-content-42") != std::string::npos;
    }
  }
  EXPECT_TRUE(saw_call) << read.stdout_data;
  EXPECT_TRUE(saw_result) << read.stdout_data;

  // The shell has to work out the sum. The command text, which also travels in the request, holds
  // no "bash-42", so finding that string proves that the command ran.
  server_.Enqueue("POST", "/v1/chat/completions",
                  CallTool("bash", {{"command", "echo bash-$((40+2))"}}));
  server_.Enqueue("POST", "/v1/chat/completions", Answer("Ran it."));
  ProcessResult bash = Run({"-P", "run", "it"});
  EXPECT_EQ(bash.exit_code, 0) << bash.stderr_data;
  // The count includes the two requests of the read run, so the bash run's second request is at
  // index 3.
  ASSERT_EQ(server_.request_count(), 4u);
  EXPECT_NE(server_.requests()[3].body.find("bash-42"), std::string::npos);
  // Plain text shows the bash output on stderr and the answer on stdout.
  EXPECT_NE(bash.stderr_data.find("[tool: bash]"), std::string::npos) << bash.stderr_data;
  EXPECT_NE(bash.stderr_data.find("bash-42"), std::string::npos) << bash.stderr_data;
  EXPECT_NE(bash.stdout_data.find("Ran it."), std::string::npos) << bash.stdout_data;
}

TEST_F(QuarnBinary, ContinueSendsTheEarlierExchangeAgain) {
  server_.Enqueue("POST", "/v1/chat/completions", Answer("First answer."));
  server_.Enqueue("POST", "/v1/chat/completions", Answer("Second answer."));
  ProcessResult first = Run({"-P", "first", "question"});
  ASSERT_EQ(first.exit_code, 0) << first.stderr_data;
  // -c goes on with the session that the first process left on disk; nothing else is shared
  // between the two.
  ProcessResult second = Run({"-P", "-c", "second", "question"});
  ASSERT_EQ(second.exit_code, 0) << second.stderr_data;
  ASSERT_EQ(server_.request_count(), 2u);
  const std::string body = WriteJSON(Messages(server_.requests()[1]));
  const size_t q1 = body.find("first question");
  const size_t a1 = body.find("First answer.");
  const size_t q2 = body.find("second question");
  ASSERT_NE(q1, std::string::npos) << body;
  ASSERT_NE(a1, std::string::npos) << body;
  ASSERT_NE(q2, std::string::npos) << body;
  // The order matters as much as the presence: question, answer, then the new question, as the
  // exchange took place.
  EXPECT_LT(q1, a1);
  EXPECT_LT(a1, q2);

  // Both prompts ran as durable runs of the one session, finished as completed.
  const std::string sessions = (tmp_ / "config" / "sessions").string();
  auto listed = session::ListForDir((tmp_ / "work").string(), sessions);
  ASSERT_TRUE(listed);
  // A single session shows that -c added to the first one and did not start another.
  ASSERT_EQ(listed->size(), 1u);
  auto opened = session::OpenByPathOrID((tmp_ / "work").string(), sessions, (*listed)[0].Path);
  ASSERT_TRUE(opened) << opened.error().message();
  auto runs = session::ListSessionRuns(sessions, (*opened)->GetHeader()->ID, 10);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  for (const auto& r : *runs) {
    EXPECT_EQ(r.Status, "completed");
    EXPECT_EQ(r.Source, "cli");
    EXPECT_TRUE(r.ID.starts_with("cli_")) << r.ID;
  }
  db::CloseAll().value();
}

TEST_F(QuarnBinary, SecondProcessIsRefusedWhileTheFirstHoldsTheLease) {
  // Written by the test and read by the server's handler while the holder's request is open, hence
  // atomic.
  std::atomic<bool> release{false};
  // The session must exist before the two rivals start, so that -c leads both of them to the same
  // one.
  server_.Enqueue("POST", "/v1/chat/completions", Answer("Seeded."));
  ProcessResult seed = Run({"-P", "seed"});
  ASSERT_EQ(seed.exit_code, 0) << seed.stderr_data;

  // Keeps the model's answer back until the test sets release or Sleep returns false. While it
  // waits, the holder is in the middle of its run and keeps its lease.
  server_.Enqueue("POST", "/v1/chat/completions", [&](const RecordedRequest& r, ResponseWriter& w) {
    while (!release.load() && w.Sleep(10ms)) {
    }
    Answer("Held answer.")(r, w);
  });
  Result<ProcessResult> holder;
  // Calls RunProcess directly and stores the result, which is looked at only after the join, when
  // the thread can no longer write to it.
  std::thread first([&] {
    holder = RunProcess(Context::Background(), Options({"-P", "-c", "hold"}));
  });
  // The seed made request 1. Request 2 shows that the holder has got as far as the model, so the
  // next process cannot come before it.
  ASSERT_TRUE(server_.WaitForRequests(2, 30s));

  ProcessResult refused = Run({"-P", "--json", "-c", "too", "early"});
  // Set only after the refused process has ended, so the lease was held during its whole attempt.
  release = true;
  first.join();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.stderr_data.find("cannot start execution"), std::string::npos)
      << refused.stderr_data;
  EXPECT_NE(refused.stderr_data.find("session runtime lease is held by another process"),
            std::string::npos)
      << refused.stderr_data;
  // The NDJSON stream still ends with one error line after its start line.
  auto lines = Lines(refused.stdout_data);
  ASSERT_EQ(lines.size(), 2u) << refused.stdout_data;
  EXPECT_EQ(lines[0]["type"], "start");
  EXPECT_EQ(lines[1]["type"], "error");
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->exit_code, 0) << holder->stderr_data;
  // Still the seed and the holder only: the refused process was turned away before it asked the
  // model.
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(QuarnBinary, PlanModeOffersOnlyReadOnlyTools) {
  server_.On("POST", "/v1/chat/completions", Answer("Planned."));
  ProcessResult plan = Run({"-P", "--mode", "plan", "look", "around"});
  ASSERT_EQ(plan.exit_code, 0) << plan.stderr_data;
  ProcessResult yolo = Run({"-P", "look", "around"});
  ASSERT_EQ(yolo.exit_code, 0) << yolo.stderr_data;
  // Requests are kept in order of arrival, and the runs follow one another, so index 0 is the plan
  // run and index 1 the yolo run.
  auto plan_tools = ToolNames(server_.requests().at(0));
  auto yolo_tools = ToolNames(server_.requests().at(1));
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(plan_tools.empty());
  for (const auto& name : plan_tools) {
    EXPECT_TRUE(name == "read" || name == "ls" || name == "find" || name == "grep" ||
                name == "plan")
        << name;
  }
  // The contrast: bash is on offer by default, so its absence above comes from the mode.
  EXPECT_NE(std::find(yolo_tools.begin(), yolo_tools.end(), "bash"), yolo_tools.end());
}

bool Has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(QuarnBinary, SwitchesAddTheirToolsAndTheProjectContextReachesTheModel) {
  // Must be in place before the first run, whose system message is searched for the marker at the
  // end.
  tmp_.Write("work/AGENTS.md", "Always answer in haiku (marker-77).\n");
  // The plain run takes this answer; the run with the switches takes the next two, a tool call and
  // the closing text.
  server_.Enqueue("POST", "/v1/chat/completions", Answer("Done."));
  server_.Enqueue("POST", "/v1/chat/completions",
                  CallTool("publish_artifact", {{"path", "notes.txt"}}));
  server_.Enqueue("POST", "/v1/chat/completions", Answer("Published."));
  ProcessResult plain = Run({"-P", "hi"});
  ASSERT_EQ(plain.exit_code, 0) << plain.stderr_data;
  ProcessResult switched = Run(
      {"-P", "--json", "--artifact", "--multi-agent", "--delegate", "--cron", "--verbose", "hi"});
  ASSERT_EQ(switched.exit_code, 0) << switched.stderr_data;
  // One search for the three lines together also fixes their order and lets nothing come between
  // them.
  EXPECT_NE(switched.stderr_data.find(
                "Multi-agent mode enabled\nDelegate mode enabled\nCron mode enabled\n"),
            std::string::npos)
      << switched.stderr_data;

  auto plain_tools = ToolNames(server_.requests().at(0));
  auto switched_tools = ToolNames(server_.requests().at(1));
  for (std::string_view name :
       {"publish_artifact", "subagent_spawn", "subagent_wait", "delegate_subagent", "cron"}) {
    // Checked on both runs, so a tool that were always on offer would fail here even though the
    // switch seems to add it.
    EXPECT_FALSE(Has(plain_tools, name)) << name;
    EXPECT_TRUE(Has(switched_tools, name)) << name;
  }
  // The run's collector stored the file as an attachment of the session.
  ASSERT_EQ(server_.request_count(), 3u);
  // The body is raw JSON, in which the quotes inside a string are escaped, so the expected text
  // has a backslash before each quote.
  EXPECT_NE(server_.requests()[2].body.find("Published generated file \\\"notes.txt\\\""),
            std::string::npos)
      << server_.requests()[2].body;
  // Nobody answers questions in print mode.
  EXPECT_FALSE(Has(switched_tools, "question"));
  EXPECT_TRUE(Has(switched_tools, "bash"));

  // The system message comes first in the request, so index 0 is the place to look for the
  // project's instructions.
  const std::string system = WriteJSON(Messages(server_.requests().at(0)).at(0));
  EXPECT_NE(system.find("marker-77"), std::string::npos) << system;
  db::CloseAll().value();
}

TEST_F(QuarnBinary, ADelegatedSubAgentAnswersThroughTheLead) {
  // The lead and the child share one server and one queue. The order therefore has to be the
  // lead's call, the child's answer, and the lead's answer after the child has ended.
  server_.Enqueue("POST", "/v1/chat/completions",
                  CallTool("delegate_subagent", {{"task", "count the notes"}}));
  server_.Enqueue("POST", "/v1/chat/completions", Answer("child counted 7"));
  server_.Enqueue("POST", "/v1/chat/completions", Answer("The child said 7."));
  ProcessResult r = Run({"-P", "--json", "--delegate", "ask", "a", "child"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_data << r.stdout_data;
  ASSERT_EQ(server_.request_count(), 3u);
  // The second request is the child's own and carries the task; the third is the lead's and
  // carries what the child answered.
  EXPECT_NE(WriteJSON(Messages(server_.requests()[1])).find("count the notes"), std::string::npos);
  EXPECT_NE(server_.requests()[2].body.find("child counted 7"), std::string::npos);

  // The child's end is not the run's end: one "done" line, the lead's, closes the stream.
  auto lines = Lines(r.stdout_data);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["type"], "done");
  std::string text;
  int done = 0;
  for (const auto& l : lines) {
    if (l["type"] == "done") ++done;
    if (l["type"] == "text_delta") text += l["text"].get<std::string>();
  }
  EXPECT_EQ(done, 1) << r.stdout_data;
  // A search and not an equality, because the text joins the deltas of the whole stream.
  EXPECT_NE(text.find("The child said 7."), std::string::npos) << r.stdout_data;
  db::CloseAll().value();
}

TEST_F(QuarnBinary, ErrorsExitOneWithAClearMessage) {
  struct row {
    std::vector<std::string> args;
    std::string want;
  };
  // Each wanted text is only a part of the output. Those that end in ": " leave the cause after it
  // open, and the expert row also shows that " x " is trimmed to "x".
  const row rows[] = {
      {{"-P", "-p", "nosuch", "hi"}, "Error: unknown provider: nosuch"},
      {{"doctr"}, "Did you mean doctor?"},
      {{"--modle", "x"}, "Did you mean --model?"},
      {{"-P", "--expert", " x ", "hi"}, "Error: bind expert \"x\": "},
      {{"-P", "--enable-a2a-master", "hi"}, "Error: load a2a-list.json: "},
  };
  for (const auto& r : rows) {
    ProcessResult res = Run(r.args);
    EXPECT_EQ(res.exit_code, 1) << r.want;
    EXPECT_NE(res.stderr_data.find(r.want), std::string::npos) << res.stderr_data;
  }
  // None of these mistakes may cost a model request; all of them are found before the first one.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(QuarnBinary, VersionAndHelp) {
  ProcessResult version = Run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // Only the beginning is compared, so the test need not change with each release.
  EXPECT_TRUE(version.stdout_data.starts_with("quarn version ")) << version.stdout_data;
  ProcessResult help = Run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.stdout_data.find("Quarn - AI coding assistant"), std::string::npos);
  EXPECT_NE(help.stdout_data.find("--print"), std::string::npos);
  EXPECT_NE(help.stdout_data.find("lc"), std::string::npos);
}

// The HTTP library and the workflow interpreter bring large dependency trees; they are
// opened when first used, so the loader must not map them at start.
TEST_F(QuarnBinary, StartMapsNeitherTheHTTPLibraryNorTheInterpreter) {
  ProcessOptions o = Options({"--version"});
  o.extra_env.push_back("LD_TRACE_LOADED_OBJECTS=1");  // the loader lists its objects, runs nothing
  auto r = RunProcess(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().message();
  // Shows that the loader did print its list; on empty output the checks for absent libraries
  // would pass without meaning.
  EXPECT_NE(r->stdout_data.find("libc.so"), std::string::npos) << r->stdout_data;
  // Names without a suffix, so that any version of either library is found.
  for (const char* lazy : {"libcurl", "libmozjs"}) {
    EXPECT_EQ(r->stdout_data.find(lazy), std::string::npos) << lazy << " in\n" << r->stdout_data;
  }
}

// A listing made from another folder names sessions that open only from their own folder,
// and its hint says so; the hint works as written.
TEST_F(QuarnBinary, ListSessionsFromAnotherFolderHintsAtOpeningFromTheSessionsFolder) {
  server_.Enqueue("POST", "/v1/chat/completions", Answer("First answer."));
  ASSERT_EQ(Run({"-P", "first", "question"}).exit_code, 0);
  const std::string work = (tmp_ / "work").string();
  std::filesystem::create_directories(tmp_ / "elsewhere");

  // The same settings and sessions but another current directory, which Run cannot express.
  ProcessOptions away = Options({"--list-sessions"});
  away.cwd = (tmp_ / "elsewhere").string();
  auto listed = RunProcess(Context::Background(), away);
  ASSERT_TRUE(listed && listed->exit_code == 0) << (listed ? listed->stderr_data : "");
  const std::string& out = listed->stdout_data;
  EXPECT_NE(out.find(work), std::string::npos) << out;
  EXPECT_NE(out.find("\nOpen one from its WORKDIR: cd <WORKDIR> && quarn --session <id>\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Open one with: quarn --session <id>"), std::string::npos) << out;
  // The session's id is the row's first cell; from its folder it opens.
  const size_t row = out.find('\n') + 1;
  // Skips the heading and cuts the row at its first space: in "ID  DIR\nab1 /w\n" the row starts
  // at 8 and the space is at 11, which gives "ab1".
  const std::string id = out.substr(row, out.find(' ', row) - row);
  server_.Enqueue("POST", "/v1/chat/completions", Answer("Second answer."));
  // Run starts in the work directory, just as the hint asks, so the id taken from the listing must
  // open there.
  ProcessResult opened = Run({"--session", id, "-P", "again"});
  EXPECT_EQ(opened.exit_code, 0) << id << "\n" << opened.stderr_data;

  // From the session's own folder the hint takes its short form, with no cd.
  ProcessResult here = Run({"--list-sessions"});
  EXPECT_NE(here.stdout_data.find("Open one with: quarn --session <id>\n"), std::string::npos)
      << here.stdout_data;
}

// The ls tool names what is neither a file nor a folder by its kind, not by a size of 0B.
TEST_F(QuarnBinary, LsShowsANamedPipeByItsKind) {
  // Needs no reader or writer at the other end: ls has only to name the pipe, and opening one
  // could block.
  ASSERT_EQ(::mkfifo((tmp_ / "work" / "pipe").c_str(), 0600), 0);
  server_.Enqueue("POST", "/v1/chat/completions", CallTool("ls", {{"path", "."}}));
  server_.Enqueue("POST", "/v1/chat/completions", Answer("Listed."));
  ProcessResult r = Run({"-P", "list", "it"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  ASSERT_EQ(server_.request_count(), 2u);
  std::string listing;
  for (const auto& m : Messages(server_.requests()[1])) {
    // Keeps the last tool message. dump() serves both a string and a list of parts, and leaves the
    // UTF-8 icon unescaped, so the searches below can match it.
    if (m.value("role", "") == "tool") listing = m["content"].dump();
  }
  EXPECT_NE(listing.find("📄 pipe (named pipe)"), std::string::npos) << listing;
  EXPECT_NE(listing.find("📄 notes.txt (18B)"), std::string::npos) << listing;
}

// Only models whose provider has a credential are measured; the rest are counted as skipped.
TEST_F(QuarnBinary, SpeedtestMeasuresOnlyProvidersWithAKey) {
  server_.On("POST", "/v1/chat/completions", Answer("one two three"));
  ProcessOptions o = Options({"speedtest", "--runs", "1", "--timeout", "20s"});
  // No key of this machine may configure a catalogue provider.
  const char* path = std::getenv("PATH");
  // Only PATH is set here; the settings directory still arrives through the extra_env that Options
  // filled. The fallback is needed because getenv returns null for an unset PATH, which must not
  // be joined to a string.
  o.env = std::vector<std::string>{std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  auto r = RunProcess(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->stderr_data;
  const std::string& err = r->stderr_data;
  const size_t skipped = err.find("Skipping ");
  ASSERT_NE(skipped, std::string::npos) << err;
  // The search starts at "Skipping ", so both parts must come in this order. The number between
  // them is left open, as it depends on the catalogue.
  EXPECT_NE(err.find(" model(s) whose provider has no API key.\n", skipped), std::string::npos)
      << err;
  // The loop provider from settings.json is the only one with a key, so one model is left to
  // measure.
  EXPECT_NE(err.find("Running text speedtest for 1 model(s), 1 run(s) each...\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("ok  loop/m1: "), std::string::npos) << err;
  EXPECT_EQ(err.find("has no API key: set"), std::string::npos) << "no unkeyed model was tried";
}

}  // namespace
}  // namespace quarn::cli
