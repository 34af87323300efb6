/*
 * Translates parsed command-line flags into the options of a run, once for the root command and
 * once for `systeminit`. Both start from a default runOptions, so a field that is not assigned
 * keeps its declared default.
 */
#include "cmd/quarn/run_options.hpp"

#include <utility>

namespace quarn::cli {

// Leaves `systemInit`, its extra text, the session ID and the work directory at their defaults.
runOptions rootRunOptions(const cliFlags& flags) {
  runOptions o;
  o.provider = flags.provider;
  o.model = flags.model;
  o.mode = flags.mode;
  o.thinking = flags.thinking;
  o.continue_ = flags.continueSession;
  o.resume = flags.resume;
  o.session = flags.session;
  o.sandbox = flags.sandbox;
  o.print = flags.print;
  o.json = flags.json;
  o.verbose = flags.verbose;
  o.debug = flags.debug;
  o.expert = flags.expert;
  o.multiAgent = flags.multiAgent;
  o.delegate = flags.delegate;
  o.workflows = flags.workflows;
  o.cron = flags.cron;
  o.webSearch = flags.webSearch;
  o.browser = flags.browser;
  o.artifact = flags.artifact;
  o.enableA2AMaster = flags.enableA2AMaster;
  return o;
}

runOptions systemInitRunOptions(const cliFlags& flags, std::string guidance) {
  runOptions o;
  o.provider = flags.provider;
  o.model = flags.model;
  o.print = true;
  o.systemInit = true;
  o.systemInitExtra = std::move(guidance);
  return o;
}

}  // namespace quarn::cli
