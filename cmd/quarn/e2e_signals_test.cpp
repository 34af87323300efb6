// The built executable stopped by SIGINT or SIGTERM in the middle of a bash call, and writing
// into a pipe whose reader has gone: what it started must end, and the durable run and the
// lease must be left as a normal end leaves them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "cmd/quarn/e2e_fixture.hpp"
#include "internal/db/cache.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/files.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli::e2e_signals {
namespace {

using namespace std::chrono_literals;

// One server-sent event. The blank line made by the second newline ends the event, and the JSON
// must stay on one line because a raw newline would end the data field.
std::string Frame(const ordered_json& j) { return "data: " + WriteJSON(j) + "\n\n"; }

// Ends the choice with an empty delta. The reason must match what was streamed before it: "stop"
// after text, "tool_calls" after a tool call.
std::string FinishFrame(std::string_view reason) {
  return Frame({{"choices",
                 {{{"index", 0}, {"delta", ordered_json::object()}, {"finish_reason", reason}}}}});
}

testsupport::Handler AnswerWith(std::string text) {
  return testsupport::SseChunks(
      {Frame({{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}), FinishFrame("stop"),
       "data: [DONE]\n\n"});
}

testsupport::Handler BashCall(std::string command) {
  // The arguments field is itself a string holding JSON, so the command is encoded twice: ls goes
  // out as "arguments":"{\"command\":\"ls\"}".
  ordered_json call = {
      {"index", 0},
      {"id", "call_1"},
      {"type", "function"},
      {"function", {{"name", "bash"}, {"arguments", WriteJSON({{"command", command}})}}}};
  return testsupport::SseChunks(
      {Frame({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}}),
       FinishFrame("tool_calls"), "data: [DONE]\n\n"});
}

// Processes of group `pgid` that still run (zombies left for init do not count).
std::vector<pid_t> LiveMembersOf(pid_t pgid) {
  std::vector<pid_t> live;
  DIR* proc = ::opendir("/proc");
  // An unreadable /proc gives an empty list, the same as a group that has ended. A caller that
  // wants to prove an end must therefore first see the group alive.
  if (proc == nullptr) return live;
  while (dirent* e = ::readdir(proc)) {
    // atoi gives 0 for names such as "self" or "meminfo", so the next line keeps only the numbered
    // process directories.
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    auto stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    // A process may end between the directory read and this one; it then counts as gone.
    if (!stat) continue;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last ')'. From "12 (a b) S 1 12 ..." the scan reads state S, parent 1,
    // group 12.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    int pgrp = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z') live.push_back(pid);
  }
  ::closedir(proc);
  return live;
}

class PrintSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = e2e::QuarnBinary();
    // A skip in SetUp also keeps the test body from running, so no test tries to start an empty
    // path.
    if (binary_.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
    ordered_json settings = e2e::LoopSettings(server_.url("/v1"));
    tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
    // The file's only use is to bring the work directory into being, since Options makes it the
    // child's current directory.
    tmp_.Write("work/.keep", "");
  }

  std::vector<std::string> Env() const {
    auto env = e2e::QuarnEnv(tmp_.path(), bus_port_);
    // In a build with AddressSanitizer a leak found at exit changes the exit code, so the exit
    // code checks below also catch leaks. Other builds ignore the variable.
    env.push_back("ASAN_OPTIONS=detect_leaks=1");
    return env;
  }

  // Takes the whole argv, program included, because one test starts bash in place of the binary.
  ProcessOptions Options(std::vector<std::string> argv) const {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.cwd = (tmp_ / "work").string();
    o.extra_env = Env();
    o.timeout = 60s;
    return o;
  }

  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), binary_);
    auto r = RunProcess(Context::Background(), Options(std::move(args)));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : ProcessResult{};
  }

  // The status of the session's one run, read as a later process would.
  std::string OnlyRunStatus() {
    const std::string sessions = (tmp_ / "config" / "sessions").string();
    auto listed = session::ListForDir((tmp_ / "work").string(), sessions);
    EXPECT_TRUE(listed && listed->size() == 1u);
    // EXPECT only records a failure and goes on, so this return is what keeps the index below off
    // an empty or failed listing.
    if (!listed || listed->size() != 1u) return "";
    auto opened = session::OpenByPathOrID((tmp_ / "work").string(), sessions, (*listed)[0].Path);
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return "";
    auto runs = session::ListSessionRuns(sessions, (*opened)->GetHeader()->ID, 10);
    EXPECT_TRUE(runs && runs->size() == 1u);
    // The status is copied into a string of its own before the databases are closed.
    std::string status = runs && runs->size() == 1u ? (*runs)[0].Status : "";
    (void)db::CloseAll();
    return status;
  }

  // A later run of the same session starts: nobody holds its lease.
  void ExpectLeaseFree() {
    // The answer must be queued before the process starts, because its request arrives while Run
    // is still waiting.
    server_.Enqueue("POST", "/v1/chat/completions", AnswerWith("Next answer."));
    ProcessResult next = Run({"-P", "-c", "next"});
    EXPECT_EQ(next.exit_code, 0) << next.stderr_data;
    EXPECT_NE(next.stdout_data.find("Next answer."), std::string::npos) << next.stderr_data;
  }

  std::string binary_;
  // Gives a port from 41000 to 49999 that differs between test processes: pid 12345 leaves 3345,
  // hence 44345.
  std::string bus_port_ = std::to_string(41000 + ::getpid() % 9000);
  testsupport::TempDir tmp_;
  testsupport::HttpTestServer server_;
};

TEST_F(PrintSignals, ASignalStopsTheBashCallAndTheRunEndsCancelled) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    // The server and the directory outlive a round. Without these removals the second round would
    // list the first round's session too, and would take the old pgid.txt for the new shell's.
    std::filesystem::remove_all(tmp_ / "config" / "sessions");
    std::filesystem::remove(tmp_ / "work" / "pgid.txt");
    // The shell and its sleep form the tool's process group; the shell is its leader.
    server_.Enqueue("POST", "/v1/chat/completions",
                    BashCall("echo $$ > pgid.txt; sleep 60; echo late > late.txt"));

    // Both callbacks take this lock, so output and error text may arrive on different threads.
    std::mutex mu;
    std::string out, err;
    ProcessStreams streams;
    streams.on_stdout = [&](std::string_view s) {
      std::lock_guard lock(mu);
      out += s;
    };
    streams.on_stderr = [&](std::string_view s) {
      std::lock_guard lock(mu);
      err += s;
    };
    auto quarn = Process::Start(Context::Background(),
                                Options({binary_, "-P", "run", "the", "sleeper"}), streams);
    ASSERT_TRUE(quarn) << quarn.error().message();

    const std::filesystem::path pgid_file = tmp_ / "work" / "pgid.txt";
    pid_t pgid = 0;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         pgid == 0 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      auto text = ReadFile(pgid_file);
      // The trailing newline shows that echo has written the whole number; until then the file may
      // be missing, empty or cut short.
      if (text && !text->empty() && text->back() == '\n') pgid = std::atoi(text->c_str());
    }
    ASSERT_GT(pgid, 0) << err;
    // Shows that the probe does see this group, without which the check for an empty group after
    // the exit would prove nothing.
    ASSERT_FALSE(LiveMembersOf(pgid).empty());

    // A positive pid signals quarn alone, not the shell's group, so the end of the shell has to be
    // quarn's doing.
    ASSERT_EQ(::kill((*quarn)->pid(), sig), 0);
    // Wait blocks, so it runs on another thread and this one can give up after 30 seconds. The
    // Kill below then lets Wait return, and get() does not hang.
    auto waited = std::async(std::launch::async, [&] { return (*quarn)->Wait(); });
    if (waited.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "quarn did not end after the signal";
      (*quarn)->Kill();
    }
    Result<ExitStatus> status = waited.get();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->signaled) << "died of signal " << status->signal;
    // The shell convention for a signal, reached here by a normal exit: 130 for SIGINT (2) and 143
    // for SIGTERM (15).
    EXPECT_EQ(status->exit_code, 128 + sig) << err;

    EXPECT_TRUE(LiveMembersOf(pgid).empty()) << "the bash call's group outlived quarn";
    // Had only the sleep been killed, the shell would have gone on to its last command and made
    // this file.
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "work" / "late.txt"));
    EXPECT_EQ(OnlyRunStatus(), "cancelled") << err;
    // The count runs over both rounds: one request for the SIGINT round, one from its
    // ExpectLeaseFree, and one for the SIGTERM round make 3.
    EXPECT_EQ(server_.request_count(), sig == SIGINT ? 1u : 3u) << "no second model request";
    ExpectLeaseFree();
  }
}

TEST_F(PrintSignals, ASecondSignalEndsTheProcessAtOnce) {
  server_.Enqueue("POST", "/v1/chat/completions", BashCall("echo $$ > pgid.txt; sleep 60"));
  ProcessStreams dropped;
  dropped.on_stdout = [](std::string_view) {};
  dropped.on_stderr = [](std::string_view) {};
  auto quarn = Process::Start(Context::Background(), Options({binary_, "-P", "sleep"}), dropped);
  ASSERT_TRUE(quarn) << quarn.error().message();
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !std::filesystem::exists(tmp_ / "work" / "pgid.txt") &&
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
  }
  // The file's existence is enough here: it shows that the tool call is under way, and the number
  // in it is needed only for the cleanup.
  ASSERT_TRUE(std::filesystem::exists(tmp_ / "work" / "pgid.txt"));
  ASSERT_EQ(::kill((*quarn)->pid(), SIGINT), 0);
  ASSERT_EQ(::kill((*quarn)->pid(), SIGINT), 0);
  // The cleanup after this comes before the assertions, so a failed one cannot leave the sleep
  // running. Its test for a number above 0 matters, because kill with -0 would hit the test's own
  // group.
  Result<ExitStatus> status = (*quarn)->Wait();
  // Leaving at once may leave the tool behind when the first signal had no time to stop it.
  if (auto text = ReadFile(tmp_ / "work" / "pgid.txt"); text && std::atoi(text->c_str()) > 0) {
    ::kill(-std::atoi(text->c_str()), SIGKILL);
  }
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->signaled) << "died of signal " << status->signal;
  EXPECT_EQ(status->exit_code, 130);
}

TEST_F(PrintSignals, AReaderThatLeavesEarlyDoesNotEndTheRun) {
  // The model answers once the reader of the first line has gone.
  server_.Enqueue("POST", "/v1/chat/completions",
                  testsupport::Delayed(500ms, AnswerWith("an answer nobody reads")));
  // head leaves after one line and so closes the pipe. PIPESTATUS, a bash feature, gives quarn's
  // own status where $? would give head's, and it goes to stderr so that stdout holds just the
  // JSON line.
  const std::string line =
      "'" + binary_ + "' -P --json hello | head -1; " + "echo \"quarn=${PIPESTATUS[0]}\" >&2";
  ProcessResult piped = [&] {
    auto r = RunProcess(Context::Background(), Options({"bash", "-c", line}));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : ProcessResult{};
  }();
  auto first = ParseJSON(piped.stdout_data);
  ASSERT_TRUE(first) << piped.stdout_data;
  EXPECT_EQ((*first)["type"], "start");
  // A process killed by SIGPIPE (13) would show as quarn=141 here.
  EXPECT_NE(piped.stderr_data.find("quarn=0"), std::string::npos) << piped.stderr_data;
  EXPECT_EQ(OnlyRunStatus(), "completed") << piped.stderr_data;
  ExpectLeaseFree();
}

}  // namespace
}  // namespace quarn::cli::e2e_signals
