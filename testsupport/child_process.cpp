/*
 * Launches the running test binary again, filtered to a single test, with the role name and
 * arguments in two environment variables. In the child that test looks the role up in a registry,
 * runs it and exits. In the parent, callbacks append stdout and stderr to one buffer under a mutex
 * and wake WaitForLine, which searches it.
 */
#include "testsupport/child_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "internal/util/log.hpp"

namespace quarn::testsupport {
namespace {

constexpr const char* kRoleVar = "QUARN_TEST_CHILD_ROLE";
constexpr const char* kArgsVar = "QUARN_TEST_CHILD_ARGS";

// Created on first use, so roles can register from static objects in whatever order source files
// initialise.
std::map<std::string, ChildRole>& Roles() {
  static auto* roles = new std::map<std::string, ChildRole>();
  return *roles;
}

// Undoes the joining in Start, so an argument must not contain a line feed. "a\n\nb" gives "a", ""
// and "b"; empty text gives no arguments.
std::vector<std::string> SplitArgs(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    out.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

bool RegisterChildRole(std::string name, ChildRole role) {
  Roles()[std::move(name)] = std::move(role);
  return true;
}

// Bypasses stdio buffers, which _exit would discard, and loops because write may take only part of
// the line. A failed write drops the rest.
void ChildSay(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ChildWaitForStdinEnd() {
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
}

Result<std::unique_ptr<SelfChild>> SelfChild::Start(std::string_view name,
                                                    const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& a : args) {
    if (!joined.empty()) joined += '\n';
    joined += a;
  }
  ProcessOptions options;
  options.argv = {"/proc/self/exe", "--gtest_filter=QuarnChild.Run"};
  std::string role_entry(kRoleVar);
  role_entry.append("=").append(name);
  std::string args_entry(kArgsVar);
  args_entry.append("=").append(joined);
  options.extra_env = {std::move(role_entry), std::move(args_entry)};
  std::unique_ptr<SelfChild> child(new SelfChild());
  // The callbacks keep this raw pointer; it stays valid when the unique_ptr moves to the caller,
  // since the object itself stays put.
  SelfChild* self = child.get();
  ProcessStreams streams;
  streams.stdin_mode = Stdio::kPipe;
  auto collect = [self](std::string_view chunk) {
    {
      std::lock_guard lock(self->mu_);
      self->output_.append(chunk);
    }
    self->cv_.notify_all();
  };
  streams.on_stdout = collect;
  streams.on_stderr = collect;
  child->process_ = QUARN_TRY(Process::Start(Context::Background(), options, std::move(streams)));
  return child;
}

SelfChild::~SelfChild() {
  if (process_) {
    process_->Kill();
    (void)process_->Wait();
  }
}

bool SelfChild::WaitForLine(std::string_view line, std::chrono::milliseconds timeout) {
  std::string needle;
  // Line feeds on both sides force a whole-line match, and the one put before the output lets its
  // first line match: "ready\n" satisfies "ready", "not ready\n" does not. Output that arrived
  // before the call counts too.
  needle.append("\n").append(line).append("\n");
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    std::string text;
    text.append("\n").append(output_);
    return text.find(needle) != std::string::npos;
  });
}

std::string SelfChild::Output() {
  std::lock_guard lock(mu_);
  return output_;
}

void SelfChild::CloseStdin() { process_->CloseStdin(); }

Result<int> SelfChild::Wait() {
  ExitStatus status = QUARN_TRY(process_->Wait());
  return status.exit_code;
}

}  // namespace quarn::testsupport

// The child's entry: runs the role named in the environment and ends the process with its
// exit code, so that nothing of the test framework runs after it.
TEST(QuarnChild, Run) {
  const char* role = std::getenv(quarn::testsupport::kRoleVar);
  if (role == nullptr) GTEST_SKIP() << "runs only as a re-executed child";
  auto& roles = quarn::testsupport::Roles();
  auto it = roles.find(role);
  // Exit code 120 tells the parent that no such role is registered.
  if (it == roles.end()) _exit(120);
  const char* args = std::getenv(quarn::testsupport::kArgsVar);
  const int code = it->second(quarn::testsupport::SplitArgs(args ? args : ""));
  // _exit skips exit handlers and destructors, so the log has to be flushed explicitly first.
  quarn::log::FlushBeforeExit();
  _exit(code);
}
