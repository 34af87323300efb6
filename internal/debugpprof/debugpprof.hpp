// The profiling endpoint of debug mode: a small HTTP listener on a loopback address
// (LOOMCRAFTS_PPROF_ADDR, default "127.0.0.1:0": a port the system picks, printed at start)
// with diagnostic routes under "/debug/pprof/" and the published process counters at
// "/debug/vars". Requests whose Host is not a loopback name get 403.
//
// It starts at most once per process and has no stop operation: its threads end when the
// process exits (the listener is closed and joined during static destruction).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::debugpprof {

/// Starts the endpoint and reports on `out` (null: nothing is written): "[DEBUG] pprof
/// listening on http://<addr>/debug/pprof/" when it has just started, nothing when it was
/// already running, "[DEBUG] pprof unavailable: <error>" when it cannot listen. Never fails
/// the caller. Safe from any thread.
void StartForDebug(std::FILE* out);

struct StartResult {
  std::string address;   // the bound address, "127.0.0.1:43210"
  bool started = false;  // false when it was already running
};
/// Listens and serves; "listen <addr>: <cause>" when that fails. Addresses that are not
/// loopback are refused: the routes show the command line and process internals.
Result<StartResult> start(std::FILE* out);

/// LOOMCRAFTS_PPROF_ADDR trimmed, else "127.0.0.1:0".
std::string listenAddr();

/// Publishes a process counter served under `name` at "/debug/vars"; `value` is called on
/// every read, on the server's thread, and must be quick and thread-safe. A second
/// publication of a name replaces the first.
void Publish(std::string name, std::function<ordered_json()> value);

/// The "/debug/vars" document: "cmdline", "memstats" and every published counter.
ordered_json Vars();

}  // namespace quarn::debugpprof
