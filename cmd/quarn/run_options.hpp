#pragma once

#include <string>

#include "cmd/quarn/flags.hpp"

namespace quarn::cli {

/// What the root command and `systeminit` hand to the start-up spine.
struct runOptions {
  std::string provider{};
  std::string model{};
  std::string mode{};
  std::string thinking{};
  bool continue_ = false;
  std::string resume{};
  std::string session{};
  bool sandbox = false;
  bool print = false;
  bool json = false;
  bool verbose = false;
  bool debug = false;
  std::string expert{};
  bool multiAgent = false;
  bool delegate = false;
  bool workflows = false;
  bool cron = false;
  bool webSearch = false;
  bool browser = false;
  bool artifact = false;
  bool enableA2AMaster = false;
  bool systemInit = false;
  std::string systemInitExtra{};
  // Filled by the spine before the runtime is assembled.
  std::string sessionID{};
  std::string workDir{};
};

/// The root command's options: every field of the same name copied from the flags.
runOptions rootRunOptions(const cliFlags& flags);

/// The options of `systeminit`: provider and model from its flags, a print-mode run of the
/// project-guide prompt with `guidance` (the positional words joined by single spaces).
runOptions systemInitRunOptions(const cliFlags& flags, std::string guidance);

}  // namespace quarn::cli
