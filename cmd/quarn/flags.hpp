#pragma once

#include <string>

namespace quarn::cli {

/// The one flag record per process. The root command, `acp`, `systeminit` and `serve` bind
/// their flags to the same instance, so a flag of one name writes one field whichever command
/// carries it. Filled by the command-line parser on the main thread before any action runs;
/// read-only afterwards.
struct cliFlags {
  std::string provider;  // --provider (root, acp, systeminit, serve)
  std::string model;     // --model (root, acp, systeminit, serve)
  std::string mode;      // --mode (root, acp)
  std::string thinking;  // --thinking (root, acp)
  bool continueSession = false;  // --continue
  bool listSessions = false;     // --list-sessions
  int listSessionsLimit = 20;    // --list-sessions-limit
  std::string listSessionsCwd;   // --list-sessions-cwd
  std::string resume;            // --resume
  std::string session;           // --session
  bool sandbox = false;          // --sandbox (root, acp, serve)
  bool print = false;            // --print
  bool json = false;             // --json
  bool verbose = false;          // --verbose (root, acp, serve)
  bool debug = false;            // --debug (root, acp, serve)
  std::string expert;            // --expert
  bool multiAgent = false;       // --multi-agent (root, acp, serve)
  bool delegate = false;         // --delegate (root, acp, serve)
  bool workflows = false;        // --workflows (root, acp, serve)
  bool cron = false;             // --cron
  bool webSearch = false;        // --web-search (root, acp, serve)
  bool browser = false;          // --browser (root, acp, serve)
  bool artifact = false;         // --artifact (root, acp, serve)
  bool initServe = false;        // --init-serve
  bool force = false;            // --force
  bool enableA2AMaster = false;  // --enable-a2a-master (root, serve)
  bool initA2AMaster = false;    // --init-a2a-master-config
  // Flags of the serve command only.
  std::string workDir;
  std::string serveConfig;
  std::string servePort;
  std::string serveWebUIDir;
  bool serveUnsafe = false;
  bool autopilotMode = false;
  // Flags of the acp command only: duration texts, resolved when the ACP options are built.
  std::string acpPermissionTimeout;  // --permission-timeout
  std::string acpQuestionTimeout;    // --question-timeout
};

}  // namespace quarn::cli
