// Records that a tool result may carry besides its text: a file change, a plan, an insertion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/util/json.hpp"

namespace quarn::tools {

/// The change a file tool made: line counts and numbers, a unified diff and both texts.
struct FileDiff {
  std::string Path{};
  int64_t Added = 0;
  int64_t Deleted = 0;
  std::vector<int64_t> AddedLines{};    // 1-based, in the new text, ascending
  std::vector<int64_t> DeletedLines{};  // 1-based, in the old text, ascending
  std::string Unified{};
  std::optional<std::string> OldText{};  // absent when there was no old file to read
  std::string NewText{};
  /// The texts were too large to compare line by line: every old line counts as deleted and
  /// every new line as added.
  bool Truncated = false;
  friend bool operator==(const FileDiff&, const FileDiff&) = default;
};

struct PlanStep {
  std::string Title{};
  std::string Status{};  // "pending", "running", "done" or "failed"
  friend bool operator==(const PlanStep&, const PlanStep&) = default;
};

/// A task plan published by the plan tool; every call replaces the whole plan.
struct TaskPlan {
  std::string Title{};
  std::vector<PlanStep> Steps{};
  std::string Note{};
  friend bool operator==(const TaskPlan&, const TaskPlan&) = default;
};

/// Written with the field names as keys ("Title", "Steps", "Status", "Note").
void to_json(ordered_json& j, const PlanStep& step);
void to_json(ordered_json& j, const TaskPlan& plan);

/// What the insert tool did or would do.
struct InsertResult {
  std::string Path{};
  bool Changed = false;  // an insertion was computed (dry runs included)
  bool DryRun = false;
  int64_t InsertedBytes = 0;
  std::string Position{};  // "head", "tail", "before_line" or "after_line"
  int64_t Line = 0;
  int64_t Offset = 0;
  bool Deduped = false;  // nothing inserted: the content is already there
  friend bool operator==(const InsertResult&, const InsertResult&) = default;
};

}  // namespace quarn::tools
