// Tests that need a second process re-execute their own test binary as that process: the
// child runs one registered role (inside the test QuarnChild.Run, which is skipped in a normal
// run) and talks to the parent over its stdin and stdout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"
#include "internal/util/process.hpp"

namespace quarn::testsupport {

/// A role: gets the arguments the parent passed and returns the child's exit code.
using ChildRole = std::function<int(const std::vector<std::string>& args)>;

/// Registers a role under `name`; call it from a static object in the test file:
///   const bool kRegistered = RegisterChildRole("hold-lock", [](auto& args) { ... });
bool RegisterChildRole(std::string name, ChildRole role);

/// In the child: writes `line` and a line feed to stdout at once.
void ChildSay(std::string_view line);
/// In the child: blocks until the parent closes the child's stdin.
void ChildWaitForStdinEnd();

/// A running child of this test binary. Owned by the test; destroying it kills the child.
class SelfChild {
 public:
  /// Starts the binary again running role `name` with `args`.
  static Result<std::unique_ptr<SelfChild>> Start(std::string_view name,
                                                  const std::vector<std::string>& args = {});
  ~SelfChild();

  /// Waits until the child has written the whole line `line`; false after `timeout`.
  bool WaitForLine(std::string_view line,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Everything the child wrote to stdout and stderr so far.
  std::string Output();
  /// Closes the child's stdin (what ChildWaitForStdinEnd waits for).
  void CloseStdin();
  /// Waits for the child's end; its exit code.
  Result<int> Wait();

 private:
  SelfChild() = default;
  std::unique_ptr<Process> process_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;  // guarded by mu_
};

}  // namespace quarn::testsupport
