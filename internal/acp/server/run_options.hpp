// The options of `quarn acp`, filled from its flags.
#pragma once

#include <chrono>
#include <string>

namespace quarn::acp::server {

// Every field has a harmless start value: strings are empty, switches are false and both timeouts
// are zero, so a flag that is not given leaves its field that way.
struct RunOptions {
  std::string Version;
  std::string Provider;
  std::string Model;
  std::string Mode;
  std::string Thinking;
  bool Sandbox = false;
  bool Verbose = false;
  bool Debug = false;
  bool MultiAgent = false;
  bool Delegate = false;
  bool Workflows = false;
  bool WebSearch = false;
  bool Browser = false;
  bool Artifact = false;
  std::chrono::nanoseconds PermissionTimeout{0};
  std::chrono::nanoseconds QuestionTimeout{0};
};

}  // namespace quarn::acp::server
