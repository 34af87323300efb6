// What a supervisor role answers: one JSON report inside free text, decoded into the role's
// record; and the tool evidence of the role's run, counted from its events.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/event.hpp"
#include "agent/types.hpp"
#include "internal/util/error.hpp"

namespace quarn::esm {

using StringList = std::vector<std::string>;

struct WorkerReport {
  /// "continue", "complete_candidate" or "blocked_candidate".
  std::string Status;
  std::string Summary;
  StringList Evidence;
  /// remaining_work and missing_work merged.
  StringList RemainingWork;
  StringList Blockers;
};

/// The critic's and the audit's report.
struct AuditReport {
  /// "pass" or "fail".
  std::string Verdict;
  std::string Review;
  StringList RequirementsChecked;
  StringList MissingWork;
  StringList Evidence;
};

struct RecoveryReport {
  /// "resume" or "blocked".
  std::string Decision;
  std::string Summary;
  StringList Evidence;
  /// Absent when the observer gave no list (or an empty one): the objective then keeps its
  /// remaining work.
  std::optional<StringList> RemainingWork;
  StringList Blockers;
};

[[nodiscard]] Result<WorkerReport> ParseWorkerReport(std::string_view text);
[[nodiscard]] Result<AuditReport> ParseAuditReport(std::string_view text);
[[nodiscard]] Result<RecoveryReport> ParseRecoveryReport(std::string_view text);

/// The first balanced JSON object of `text`, braces inside strings not counted.
[[nodiscard]] Result<std::string> extractJSONObject(std::string_view text);
/// Absent for an absent or empty list; else the items trimmed, empty ones dropped.
std::optional<StringList> trimStringSlice(const std::optional<StringList>& list);
/// The items of all lists trimmed, without empty items and repeats; absent when none remain.
std::optional<StringList> mergeTrimmedStringSlices(
    std::initializer_list<std::optional<StringList>> lists);

/// The tool evidence of one role run, fed with every event of the role agent.
struct EvidenceTracker {
  int ToolCalls = 0;
  std::map<std::string, int> ToolNames;
  std::map<std::string, bool> ToolError;

  void Observe(const sdk::Event& event);

 private:
  std::set<std::string> seen_;
};

/// The last assistant message's text: its content, or else its text blocks joined.
std::string FinalAssistantResponse(const std::vector<sdk::Message>& messages);

}  // namespace quarn::esm
