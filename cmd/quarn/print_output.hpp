// Print-mode output: the agent's events as plain text (answer on stdout, progress on stderr)
// or as one JSON object per line on stdout, and the run state those events decide.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/event.hpp"
#include "internal/tools/results.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::cli {

/// One NDJSON line. Optional members are left out when empty; the writer keeps this order.
struct printJSONEvent {
  std::string type{};
  std::string text{};
  std::string think{};
  std::string id{};
  std::string name{};
  std::string provider{};
  std::string model{};
  std::string mode{};
  std::optional<ordered_json> arguments{};  // an object; written with sorted keys
  std::string result{};
  std::string error{};
  std::optional<ordered_json> diff{};
  std::optional<ordered_json> plan{};
  std::optional<ordered_json> usage{};
  std::optional<ordered_json> context_usage{};
  std::string stop_reason{};
  std::string status{};
  std::string status_message{};
  std::optional<ordered_json> hosted_item{};
  // A retry line: why, which attempt of how many, and the wait before it.
  std::string reason{};
  std::optional<int64_t> attempt{};
  std::optional<int64_t> max_attempts{};
  std::optional<int64_t> delay_ms{};
};

/// The line's text, newline included, or nothing when a value cannot be encoded.
std::optional<std::string> encodePrintJSONEvent(const printJSONEvent& ev);

/// Where print mode writes. Write errors are ignored.
struct printSinks {
  std::function<void(std::string_view)> out;  // stdout
  std::function<void(std::string_view)> err;  // stderr
  /// The process's stdout and stderr, written unbuffered-through.
  static printSinks Standard();
};

/// Encodes `ev` and writes it as one line on `out`; a line that cannot be encoded is dropped.
void printJSONEmit(const printSinks& sinks, const printJSONEvent& ev);

/// The approval error of print mode. For a bash `command` that no allow-list entry can
/// approve (a redirection, say), it says so instead of suggesting one.
Error printApprovalError(std::string_view tool_name, std::string_view command = {});

/// The handler's state and the run outcome it decides. Owned by the print run; touched only
/// by the thread that consumes the events.
class printEventHandler {
 public:
  printEventHandler(printSinks sinks, bool json, int width);

  /// The main agent's id: events forwarded from other agents never end the run.
  void setMainAgentID(std::string id) { main_agent_id_ = std::move(id); }

  /// One event; an error ends the run with that error.
  Status Handle(const agent::Event& ev);
  /// Writes any buffered answer text; every way out of a run calls it.
  void Flush();

  const std::string& runState() const { return run_state_; }
  void setRunState(std::string state) { run_state_ = std::move(state); }
  const std::optional<Error>& runError() const { return run_error_; }
  /// The main agent's run-finished event, once seen.
  const std::optional<agent::Event>& finishedEvent() const { return finished_; }
  /// An "error" or "finished" line ended the NDJSON stream.
  bool wroteTerminalLine() const { return wrote_terminal_; }

 private:
  bool forwarded(const agent::Event& ev) const;
  void emit(const printJSONEvent& ev) const { printJSONEmit(sinks_, ev); }
  void emitTerminal(const printJSONEvent& ev) {
    wrote_terminal_ = true;
    emit(ev);
  }

  printSinks sinks_;
  bool json_;
  int width_;
  std::string main_agent_id_;
  std::string buffer_;
  std::string run_state_ = "completed";
  std::optional<Error> run_error_;
  bool wrote_terminal_ = false;
  std::optional<agent::Event> finished_;
};

/// Takes the text out of `buffer`; writes it rendered as Markdown at `width` (1 or more) or
/// raw, with no newline added.
void flushTextBuffer(const printSinks& sinks, std::string& buffer, int width);

std::string formatTaskPlan(const tools::TaskPlan* plan);
std::string formatLineRanges(const std::vector<int64_t>& lines);
std::string formatLineRange(int64_t first, int64_t last);
std::string formatTokenCount(int64_t n);
/// The stderr line of a retry: "Retrying (2/5) in 6s: API error 503: ..." (the failure cut
/// to one line of at most 200 bytes), or its reason when it names no failure.
std::string formatRetryLine(const agent::Event& ev);

}  // namespace quarn::cli
