// `quarn acp` as an editor starts it: the built binary over real pipes, fed raw lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cmd/quarn/e2e_fixture.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;

// Ten mebibytes, 10 * 1024 * 1024 = 10485760. The count includes the line feed, so the longest
// request text that is still read has 10485759 bytes. The tests on both sides of the limit rest on
// this number matching the server's own.
constexpr size_t kLineLimit = 10485760;

// Cuts at line feeds and drops them. Empty lines in the middle are kept and a last line without a
// feed still counts: "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a". A stray blank
// line on the server's output therefore shows up in the counts the tests check.
std::vector<std::string> SplitLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // Without a further line feed the rest of the text is the last line. The step below then puts
    // start one past the size, which ends the loop.
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A request line of exactly `size` bytes counted with its line feed.
std::string PaddedLine(std::string_view id, size_t size) {
  // The id is pasted in as raw JSON, so a string id has to bring its own quotes. It stands before
  // the padding, where a reader that gives up at the limit has already seen it.
  const std::string head =
      R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"x/unknown","params":{"pad":")";
  const std::string tail = "\"}}";
  // The 1 taken off is the line feed added at the end. For the id "big" with its quotes the head
  // has 66 bytes and the tail 3, so a line of 10485760 bytes gets 10485690 letters. The size must
  // be at least head, tail and feed together, because the subtraction is unsigned and would wrap
  // round below that.
  return head + std::string(size - 1 - head.size() - tail.size(), 'a') + tail + "\n";
}

// Each test gets its own temporary folder with a config and a work directory. A test writes the
// settings first and then starts the binary, mostly through RunACP, which hands over the whole
// input at once. Tests that need a shell around the server, or a server that stays up between
// requests, build on Options instead.
class ACPBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = e2e::QuarnBinary();
    // The skip also returns from SetUp, and googletest then leaves out the test body, so no test
    // runs with an empty program path.
    if (binary_.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
    std::filesystem::create_directories(tmp_.path() / "work");
  }
  // The binary reads this file as it starts, so a call made after the start has no effect on that
  // run.
  void WriteSettings(const ordered_json& settings) {
    tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
  }
  // No request in these tests needs a model's answer, so nothing has to listen at this loopback
  // address.
  ordered_json LoopSettings() { return e2e::LoopSettings("http://127.0.0.1:9/v1"); }

  // Takes the full argv rather than only the arguments of quarn, so that a test can put a shell in
  // front of the binary and still get the same environment, working directory and time limit.
  ProcessOptions Options(std::vector<std::string> argv, std::string input) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.cwd = (tmp_.path() / "work").string();
    o.extra_env = e2e::QuarnEnv(tmp_.path(), bus_port_);
    // In a build with AddressSanitizer a leak found at exit turns the exit status non-zero, so the
    // checks for status 0 cover leaks as well. Other builds ignore the variable.
    o.extra_env.push_back("ASAN_OPTIONS=detect_leaks=1");
    o.stdin_data = std::move(input);
    // A bound for a server that hangs. It is generous because sanitizer builds are slow.
    o.timeout = 120s;
    return o;
  }
  // Runs the server to its end and returns what it wrote. The extra environment entries go behind
  // those from Options.
  ProcessResult RunACP(std::string input, std::vector<std::string> args = {},
                       std::vector<std::string> env = {}) {
    std::vector<std::string> argv{binary_, "acp"};
    for (auto& a : args) argv.push_back(std::move(a));
    ProcessOptions o = Options(std::move(argv), std::move(input));
    for (auto& e : env) o.extra_env.push_back(std::move(e));
    auto r = RunProcess(Context::Background(), o);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // A process that could not be run has already failed the test above. The empty result lets the
    // caller's own checks go on without reading a value that is not there.
    return r ? *r : ProcessResult{};
  }

  std::string binary_;
  // Derived from the process id so that test processes running side by side rarely share a port.
  // The range is 41000 to 49999: process 12345 gets 41000 + 3345 = 44345.
  std::string bus_port_ = std::to_string(41000 + ::getpid() % 9000);
  testsupport::TempDir tmp_;
};

// Sends the whole table to one server in one go and compares the answers by position. The rows
// depend on each other: those above the first good initialize meet a server that is not ready,
// those below it a ready one, so moving a row can change its answer.
TEST_F(ACPBinary, RawLinesGetTheirOneAnswerInOrder) {
  WriteSettings(LoopSettings());
  // Sent twice on purpose: the first is accepted, the second must be refused.
  const std::string init =
      R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":1}})";
  // The answer "<initialize>" is a marker, not text the server sends. The loop at the end checks
  // that reply field by field instead of as one string.
  struct Case {
    std::string line;    // sent with a line feed
    std::string answer;  // empty: no answer at all
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"session/list"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"initialize must be called first"}})"},
      {R"({"jsonrpc":"2.0","method":"session/list"})", ""},
      // A reply for which nothing waits is dropped, also before initialize.
      {R"({"jsonrpc":"2.0","id":"acp-7","result":{}})", ""},
      {R"({"jsonrpc":"1.0","method":"x"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":{},"method":"x"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","method":"initialize","id":2,"params":{"protocolVersion":2}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"unsupported protocolVersion 2"}})"},
      {init, "<initialize>"},
      {init,
       R"({"jsonrpc":"2.0","id":"i","error":{"code":-32600,"message":"initialize may only be called once"}})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"x"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"x"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":"x","method":"no/such"})",
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"method not found"}})"},
      {R"({"jsonrpc":"2.0","id": -9223372036854775808 ,"method":"no/such"})",
       R"({"jsonrpc":"2.0","id":-9223372036854775808,"error":{"code":-32601,"message":"method not found"}})"},
      {R"({"jsonrpc":"2.0","method":"no/such"})", ""},
      {"", ""},
      {"   \t ", ""},
      {"{not json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"quarn/manage/nothing"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unknown management method \"quarn/manage/nothing\"","data":{"code":"manage_method_not_found"}}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"quarn/manage/providers/test"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"provider is required","data":{"code":"invalid_params"}}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"quarn/doctor","params":{"cwd":"rel"}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"cwd must be an absolute path"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"quarn/doctor","params":[1]})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"invalid params"}})"},
      // The longest line is read; one byte more is refused once, with the id its start names.
      {PaddedLine("\"big\"", kLineLimit).substr(0, kLineLimit - 1),
       R"({"jsonrpc":"2.0","id":"big","error":{"code":-32601,"message":"method not found"}})"},
      {PaddedLine("\"bigger\"", kLineLimit + 1).substr(0, kLineLimit),
       R"({"jsonrpc":"2.0","id":"bigger","error":{"code":-32700,"message":"parse error"}})"},
      {R"({"jsonrpc":"2.0","id":"after","method":"no/such"})",
       R"({"jsonrpc":"2.0","id":"after","error":{"code":-32601,"message":"method not found"}})"},
  };
  // Of the 23 rows 18 expect an answer. The other five are two notifications, a reply nothing
  // waits for and two blank lines.
  std::string input;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    // Each row gets its line feed here, which is why the two padded rows cut off their own. The
    // "big" row is thus 10485760 bytes long again, and the "bigger" row 10485761.
    input += c.line + "\n";
    if (!c.answer.empty()) want.push_back(c.answer);
  }
  // An unterminated last line is never handled.
  input += R"({"jsonrpc":"2.0","id":"tail","method":"no/such"})";

  ProcessResult r = RunACP(input);
  // Refused requests and an unfinished last line do not count as a failure of the server: when its
  // input ends it still exits with 0.
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_EQ(r.stderr_data.find("QUARN_ACP_ERROR"), std::string::npos) << r.stderr_data;
  std::vector<std::string> got = SplitLines(r.stdout_data);
  // The threaded management method may answer a little later than its neighbours.
  auto threaded_want = std::find_if(want.begin(), want.end(), [](const std::string& w) {
    // Exactly one row holds this text, so the search in the wanted answers cannot miss or pick
    // another row.
    return w.find("provider is required") != std::string::npos;
  });
  // Looks for the complete line, so the answer's content is checked here and only its place is
  // left open.
  auto threaded = std::find(got.begin(), got.end(), *threaded_want);
  // Has to stop the test: erasing at end() below would be undefined behaviour.
  ASSERT_NE(threaded, got.end()) << r.stdout_data.substr(0, 4000);
  got.erase(threaded);
  // With the answer gone from both lists, the remaining 17 must match index by index.
  want.erase(threaded_want);
  // Guards the indexing below and also catches an answer to something that must get none, such as
  // a notification, a blank line or the unterminated tail.
  ASSERT_EQ(got.size(), want.size()) << r.stdout_data.substr(0, 4000);
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "<initialize>") {
      auto j = ParseJSON(got[i]);
      ASSERT_TRUE(j) << got[i];
      EXPECT_EQ((*j)["id"], "i");
      EXPECT_EQ((*j)["result"]["protocolVersion"], 1);
      EXPECT_EQ((*j)["result"]["authMethods"], ordered_json::array());
      const auto& features = (*j)["result"]["_meta"]["quarn.dev"]["features"];
      // An exact count, so a feature added to or taken from the server has to be reflected here
      // and in the count of 45 in the handshake test. The three names checked next pin the order
      // at the start and near the end.
      ASSERT_EQ(features.size(), 47u);
      EXPECT_EQ(features[0], "sessionConfigProvider");
      EXPECT_EQ(features[44], "knowledgeSources");
      EXPECT_EQ(features[46], "worktreeReset");
      // The same metadata is offered in two places of the reply, and the two must not drift apart.
      EXPECT_EQ((*j)["result"]["agentCapabilities"]["_meta"], (*j)["result"]["_meta"]);
      continue;
    }
    EXPECT_EQ(got[i], want[i]) << "answer " << i;
  }
}

// The resident memory of process `pid` in bytes, from /proc.
size_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line looks like "VmRSS:   123456 kB". Cutting six characters removes the label, stoul
    // skips the blanks and stops at the unit, and 123456 times 1024 gives 126418944 bytes.
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  // Reached when the process is gone or reports no such line. The test below refuses a zero as its
  // starting value.
  return 0;
}

// A line past the limit is answered once, with the id its start names, while the rest of it
// streams past: the next request is answered and the memory it took comes back.
TEST_F(ACPBinary, AnOverLongLineIsAnsweredOnceAndItsMemoryComesBack) {
  WriteSettings(LoopSettings());
  // The input is left empty because this test writes to the server step by step through a pipe.
  ProcessOptions o = Options({binary_, "acp"}, "");
  // Freed memory returns to the system at once rather than waiting in the sanitizer's
  // quarantine, so that the resident size tells what the server still holds.
  o.extra_env.push_back("ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=0");
  // The open pipe keeps the server alive between requests, which is what makes it possible to
  // measure it before and after the long line. Leaving stderr out keeps log lines from upsetting
  // the count of answers.
  e2e::CollectedProcess acp(o, {.stdin_pipe = true, .stderr_too = false});
  ASSERT_TRUE(acp);
  auto wait_for = [&](std::string_view text) { return acp.WaitForOutput(text, 60s); };
  ASSERT_TRUE(acp.WriteStdin(
      R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":1}})"
      "\n"));
  // Waiting for this answer puts the start-up work behind the server, so the first measurement is
  // not taken halfway through it.
  ASSERT_TRUE(wait_for(R"("id":"i")"));
  const size_t before = ResidentBytes(acp.Pid());
  ASSERT_GT(before, 0u);
  // The padding is 10485760 + 1048576 = 11534336 letters, so a full mebibyte still follows after
  // the limit has been passed. That remainder must neither be taken for a new line nor answered
  // again.
  const std::string big = R"({"jsonrpc":"2.0","id":42,"method":"session/prompt","params":{"t":")" +
                          std::string(kLineLimit + (1 << 20), 'x') + "\"}}\n";
  ASSERT_TRUE(acp.WriteStdin(big));
  ASSERT_TRUE(acp.WriteStdin(R"({"jsonrpc":"2.0","id":"after","method":"no/such"})"
                             "\n"));
  // This answer can only come once the long line has been read to its line feed, so the second
  // measurement is taken after its last byte.
  ASSERT_TRUE(wait_for(R"("id":"after")"));
  // Must come before the input is closed: the server ends then, and its /proc entry goes with it.
  const size_t after = ResidentBytes(acp.Pid());
  acp.CloseStdin();
  ASSERT_TRUE(acp.Wait(60s));
  const std::string out = acp.Output();
  std::vector<std::string> lines = SplitLines(out);
  // One answer each for initialize, the long line and the request after it. A second refusal for
  // the rest of the long line would make four.
  ASSERT_EQ(lines.size(), 3u) << out.substr(0, 2000);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":42,"error":{"code":-32700,"message":"parse error"}})");
  EXPECT_EQ(lines[2],
            R"({"jsonrpc":"2.0","id":"after","error":{"code":-32601,"message":"method not found"}})");
  // The leeway is 20 << 20 = 20971520 bytes, since resident size also moves with things other than
  // this one line.
  EXPECT_LE(after, before + (20u << 20)) << "before " << before << ", after " << after;
}

// The first initialize is refused for its relative workspace and the second is accepted, which
// shows that a refused initialize does not use up the one allowed call. The two also carry the
// workspace under different keys, "quarn" and "quarn.dev".
TEST_F(ACPBinary, HandshakeWithWorkspaceAndDoctor) {
  ordered_json settings = LoopSettings();
  settings["worktree"] = {{"enabled", false}};
  WriteSettings(settings);
  const std::string work = (tmp_.path() / "work").string();
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":true},"terminal":true},"_meta":{"quarn":{"workspace":{"cwd":"relative"}}}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":true},"terminal":true},"_meta":{"quarn.dev":{"workspace":{"cwd":")" +
      work + R"(/"}}}}})" + "\n" + R"({"jsonrpc":"2.0","id":3,"method":"quarn/doctor"})" + "\n";
  ProcessResult r = RunACP(input);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  auto lines = SplitLines(r.stdout_data);
  ASSERT_EQ(lines.size(), 3u) << r.stdout_data;
  EXPECT_EQ(
      lines[0],
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"workspace cwd must be an absolute path"}})");
  auto init = ParseJSON(lines[1]);
  ASSERT_TRUE(init);
  const auto& features = (*init)["result"]["_meta"]["quarn.dev"]["features"];
  // Two fewer than the 47 of the first test, where worktrees were not switched off.
  EXPECT_EQ(features.size(), 45u) << "worktree features are left out when worktrees are off";
  EXPECT_EQ((*init)["result"]["agentInfo"]["name"], "quarn");
  auto doctor = ParseJSON(lines[2]);
  ASSERT_TRUE(doctor);
  EXPECT_EQ((*doctor)["id"], 3);
  // Without this flag a doctor reply with no cwd check in it would pass, as the loop would have
  // nothing to compare.
  bool saw_cwd = false;
  for (const auto& check : (*doctor)["result"]["checks"]) {
    if (check["id"] == "cwd") {
      saw_cwd = true;
      // The workspace was sent with a slash at its end and is reported without it.
      EXPECT_EQ(check["detail"], work);
    }
  }
  EXPECT_TRUE(saw_cwd) << lines[2];
  // Nothing was asked of the editor's file system or terminal. Only the methods are looked
  // for: the temporary folder's random name in the paths above may end in "fs" too.
  EXPECT_EQ(r.stdout_data.find(R"("method":"fs/)"), std::string::npos) << r.stdout_data;
  EXPECT_EQ(r.stdout_data.find(R"("method":"terminal/)"), std::string::npos) << r.stdout_data;
}

// Both faults leave the server usable, so it warns on stderr and still answers initialize. A
// sandbox of level "standard" falls back to direct execution, whereas "strict" with the same
// missing program stops the start in StartUpFailuresAreOneCodedLine.
TEST_F(ACPBinary, UnusableProviderOrSandboxStartsWithAWarning) {
  ordered_json no_key = LoopSettings();
  no_key["providers"]["loop"].erase("apiKey");
  ordered_json standard = LoopSettings();
  standard["sandbox"] = {
      {"enabled", true}, {"level", "standard"}, {"bwrapPath", "/nonexistent/bwrap"}};
  struct Case {
    ordered_json settings;
    std::string warning;
  } cases[] = {
      {no_key,
       "Warning: ACP starts without a usable default provider: default provider loop has no API "
       "key (fix: Set loop.apiKey or "},
      {standard, "Warning: sandbox unavailable; using direct execution: "},
  };
  for (const auto& c : cases) {
    WriteSettings(c.settings);
    ProcessResult r = RunACP(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                             "\n");
    EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
    // The expected texts are only the beginnings of the warnings. What follows them is left open.
    EXPECT_NE(r.stderr_data.find(c.warning), std::string::npos) << r.stderr_data;
    EXPECT_EQ(r.stderr_data.find("QUARN_ACP_ERROR"), std::string::npos);
    // The request has no params at all, and the server still replies with protocol version 1.
    EXPECT_NE(r.stdout_data.find(R"("id":1,"result":{"protocolVersion":1)"), std::string::npos)
        << r.stdout_data;
  }
}

// Without a default provider the scheduler cannot run jobs yet: one plain line says so, and
// nothing reads as a fault.
TEST_F(ACPBinary, WithoutAProviderScheduledJobsWaitInOnePlainLine) {
  // The default names a provider that the settings do not define, which counts as having none.
  ordered_json unknown = LoopSettings();
  unknown["defaultProvider"] = "nosuch";
  WriteSettings(unknown);
  ProcessResult r = RunACP(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                           "\n");
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  const std::string line = "Scheduled jobs wait until a default provider is set.\n";
  const size_t at = r.stderr_data.find(line);
  ASSERT_NE(at, std::string::npos) << r.stderr_data;
  // The search starts one character after the first hit, so it finds only a second copy.
  EXPECT_EQ(r.stderr_data.find(line, at + 1), std::string::npos) << "said once";
  EXPECT_EQ(r.stderr_data.find("cron"), std::string::npos) << r.stderr_data;
  EXPECT_NE(r.stdout_data.find(R"("id":1,"result":{"protocolVersion":1)"), std::string::npos)
      << r.stdout_data;
}

// A client that starts the server has to tell these failures apart by program, so each is one
// line: a fixed prefix and a JSON object with code, message and fix. Every case must exit with 1
// and leave stdout empty, as that stream belongs to the protocol.
TEST_F(ACPBinary, StartUpFailuresAreOneCodedLine) {
  const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                                 "\n";
  // Each run is a function so that its settings are written just before its own start. Built up
  // front, the cases would overwrite one another's settings file. The lambdas hold references to
  // locals of this test and must be called within it.
  struct Case {
    std::string name;
    std::function<ProcessResult()> run;
    std::string line;
  };
  const std::string removed = (tmp_.path() / "gone").string();
  ordered_json strict = LoopSettings();
  strict["sandbox"] = {{"enabled", true}, {"level", "strict"}, {"bwrapPath", "/nonexistent/bwrap"}};
  std::vector<Case> cases = {
      {"removed work directory",
       [&] {
         // The shell enters the directory, removes it and then becomes quarn through exec, so the
         // server starts in a place that no longer exists. In the script "sh" fills $0, which
         // makes the directory $1 and the binary $2.
         std::filesystem::create_directories(removed);
         WriteSettings(LoopSettings());
         ProcessOptions o =
             Options({"/bin/sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" acp", "sh",
                      removed, binary_},
                     initialize);
         auto r = RunProcess(Context::Background(), o);
         return r ? *r : ProcessResult{};
       },
       R"(QUARN_ACP_ERROR {"code":"cwd_invalid","message":"working directory is unavailable","fix":"Start quarn from an existing directory"})"},
      {"broken settings",
       [&] {
         // JSON that breaks off after the colon, so it cannot be parsed.
         const std::string broken = "{\"defaultProvider\": ";
         tmp_.Write("config/settings.json", broken);
         ProcessResult r = RunACP(initialize);
         EXPECT_EQ(tmp_.Read("config/settings.json"), broken) << "the file is left as it was";
         return r;
       },
       R"(QUARN_ACP_ERROR {"code":"config_invalid","message":"settings could not be loaded","fix":"Fix settings.json syntax"})"},
      {"strict sandbox without bubblewrap",
       [&] {
         WriteSettings(strict);
         return RunACP(initialize, {"--sandbox"});
       },
       R"(QUARN_ACP_ERROR {"code":"config_invalid","message":"sandbox is unavailable","fix":"Disable strict sandbox or install bwrap"})"},
      {"conflicting requested model",
       [&] {
         WriteSettings(LoopSettings());
         // The variable asks for a model of provider loop while the option names another provider.
         // The server refuses the pair rather than letting one of them win.
         return RunACP(initialize, {"--provider", "other"}, {"ROVUDE_ACP_REQUESTED_MODEL=loop/m1"});
       },
       R"(QUARN_ACP_ERROR {"code":"config_invalid","message":"ACP configuration is invalid","fix":"Check settings.json and ACP options"})"},
      {"unparsable requested model",
       [&] {
         WriteSettings(LoopSettings());
         return RunACP(initialize, {}, {"ROVUDE_ACP_REQUESTED_MODEL="});
       },
       R"(QUARN_ACP_ERROR {"code":"config_invalid","message":"ACP configuration is invalid","fix":"Check settings.json and ACP options"})"},
  };
  for (const auto& c : cases) {
    // All cases share the same checks, so the name is needed to tell which one failed.
    SCOPED_TRACE(c.name);
    ProcessResult r = c.run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stdout_data, "");
    // Compares the whole stream, so a warning or log line next to the coded one fails the case
    // too.
    EXPECT_EQ(r.stderr_data, c.line + "\n");
  }
}

// In the pipeline "true" exits at once and closes the reading end, while the request is held back
// for 0.2 seconds. PIPESTATUS[1] is the status of the second stage, the server, and needs bash
// rather than sh. A death by SIGPIPE would show as 128 + 13 = 141.
TEST_F(ACPBinary, ClosedOutputEndsTheServerWithoutASignal) {
  WriteSettings(LoopSettings());
  // The reader of the server's output is gone before the answer is written.
  ProcessOptions o =
      Options({"/bin/bash", "-c",
               "{ sleep 0.2; printf '%s\\n' \"$2\"; } | \"$1\" acp 2>/dev/null | true; "
               "echo \"status=${PIPESTATUS[1]}\"",
               "bash", binary_, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"},
              "");
  auto r = RunProcess(Context::Background(), o);
  ASSERT_TRUE(r);
  // Ended by the failed write after initialize: status 1, not 141 (SIGPIPE).
  EXPECT_EQ(r->stdout_data, "status=1\n") << r->stderr_data;
}

}  // namespace
}  // namespace quarn::cli
