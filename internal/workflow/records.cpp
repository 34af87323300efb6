/*
 * Turns run records into JSON documents with a fixed key order and reads a stored run record back.
 * The writers build objects from the inside out, with RunStateJSON calling phaseJSON and
 * AgentResultJSON for the nested parts, and leave out optional members that are empty.
 * RunStateFromJSON goes the other way through readPhase and readResult, takes an absent list or
 * map as empty, and stops at the first member it cannot read. TaskLabel and StorageKey form the
 * strings under which tasks and results are filed.
 */
#include "internal/workflow/records.hpp"

#include "internal/util/sprintf.hpp"

namespace quarn::workflow {

namespace {

// Times have no leave-out rule here: callers write them even when unset, so the time keys are
// present in every document.
ordered_json timeJSON(const Time& t) { return FormatRFC3339Nano(t); }

ordered_json phaseJSON(const PhaseState& phase) {
  ordered_json out = ordered_json::object();
  out["name"] = phase.Name;
  out["status"] = phase.Status;
  out["startedAt"] = timeJSON(phase.StartedAt);
  out["finishedAt"] = timeJSON(phase.FinishedAt);
  if (!phase.Tasks.empty()) out["tasks"] = phase.Tasks;
  SetUnlessEmpty(out, "error", phase.Error);
  return out;
}

// Returns at the first field that fails, leaving out partly filled; the caller drops the whole
// record in that case.
Status readResult(const ordered_json& doc, AgentResult& out) {
  QUARN_TRY(ReadField(doc, "key", out.Key));
  QUARN_TRY(ReadField(doc, "name", out.Name));
  QUARN_TRY(ReadField(doc, "phase", out.Phase));
  QUARN_TRY(ReadField(doc, "instanceKey", out.InstanceKey));
  QUARN_TRY(ReadField(doc, "status", out.Status));
  QUARN_TRY(ReadField(doc, "result", out.Result));
  QUARN_TRY(ReadField(doc, "error", out.Error));
  QUARN_TRY(ReadField(doc, "startedAt", out.StartedAt));
  QUARN_TRY(ReadField(doc, "finishedAt", out.FinishedAt));
  QUARN_TRY(ReadField(doc, "duration", out.Duration));
  return Ok();
}

Status readPhase(const ordered_json& doc, PhaseState& out) {
  QUARN_TRY(ReadField(doc, "name", out.Name));
  QUARN_TRY(ReadField(doc, "status", out.Status));
  QUARN_TRY(ReadField(doc, "startedAt", out.StartedAt));
  QUARN_TRY(ReadField(doc, "finishedAt", out.FinishedAt));
  QUARN_TRY(ReadField(doc, "tasks", out.Tasks));
  QUARN_TRY(ReadField(doc, "error", out.Error));
  return Ok();
}

// A missing key (null pointer) and a JSON null both pass, so a caller that goes on to iterate must
// still test for an object itself.
Status checkObject(const ordered_json* value, std::string_view what) {
  if (value && !value->is_null() && !value->is_object()) {
    return Fail(Sprintf("field %q: expected an object", std::string(what)));
  }
  return Ok();
}

}  // namespace

// Phase "scan" and name "api" give "scan.api"; without a phase the label is just "api", with no
// leading dot.
std::string TaskLabel(const std::string& phase, const std::string& name) {
  return phase.empty() ? name : phase + "." + name;
}

// With the instance key "eu", the label "scan.api" becomes "scan.api[eu]"; an empty key adds no
// brackets.
std::string StorageKey(const std::string& phase, const std::string& name,
                       const std::string& instance_key) {
  std::string key = TaskLabel(phase, name);
  if (!instance_key.empty()) key += "[" + instance_key + "]";
  return key;
}

// Name and prompt are written even when empty; the other members appear only when they hold
// something.
ordered_json AgentTaskJSON(const AgentTask& task) {
  ordered_json out = ordered_json::object();
  out["name"] = task.Name;
  SetUnlessEmpty(out, "phase", task.Phase);
  SetUnlessEmpty(out, "instanceKey", task.InstanceKey);
  out["prompt"] = task.Prompt;
  SetUnlessEmpty(out, "mode", task.Mode);
  SetUnlessEmpty(out, "workDir", task.WorkDir);
  if (!task.Tools.empty()) out["tools"] = task.Tools;
  // Zero counts as not set and is left out, like an empty string.
  if (task.MaxIterations != 0) out["maxIterations"] = task.MaxIterations;
  SetUnlessEmpty(out, "systemPromptExtra", task.SystemPromptExtra);
  return out;
}

// Key, name, status and both times are written unconditionally, so a reader can count on them even
// for a failed task.
ordered_json AgentResultJSON(const AgentResult& result) {
  ordered_json out = ordered_json::object();
  out["key"] = result.Key;
  out["name"] = result.Name;
  SetUnlessEmpty(out, "phase", result.Phase);
  SetUnlessEmpty(out, "instanceKey", result.InstanceKey);
  out["status"] = result.Status;
  SetUnlessEmpty(out, "result", result.Result);
  SetUnlessEmpty(out, "error", result.Error);
  out["startedAt"] = timeJSON(result.StartedAt);
  out["finishedAt"] = timeJSON(result.FinishedAt);
  SetUnlessEmpty(out, "duration", result.Duration);
  return out;
}

ordered_json RunStateJSON(const RunState& state) {
  ordered_json out = ordered_json::object();
  out["id"] = state.ID;
  out["name"] = state.Name;
  out["status"] = state.Status;
  out["startedAt"] = timeJSON(state.StartedAt);
  out["updatedAt"] = timeJSON(state.UpdatedAt);
  out["finishedAt"] = timeJSON(state.FinishedAt);
  // An empty list or map leaves its key out altogether instead of writing [] or {};
  // RunStateFromJSON reads the missing key back as empty.
  if (!state.Phases.empty()) {
    ordered_json phases = ordered_json::array();
    for (const auto& phase : state.Phases) phases.push_back(phaseJSON(phase));
    out["phases"] = std::move(phases);
  }
  if (!state.Results.empty()) {
    ordered_json results = ordered_json::object();
    // std::map iterates in byte order.
    for (const auto& [key, result] : state.Results) results[key] = AgentResultJSON(result);
    out["results"] = std::move(results);
  }
  if (!state.Logs.empty()) {
    ordered_json logs = ordered_json::array();
    for (const auto& line : state.Logs) {
      ordered_json entry = ordered_json::object();
      entry["time"] = timeJSON(line.Time);
      entry["message"] = line.Message;
      logs.push_back(std::move(entry));
    }
    out["logs"] = std::move(logs);
  }
  SetUnlessEmpty(out, "error", state.Error);
  return out;
}

// Builds the record in a local and returns it only when every part was read, so a caller gets a
// whole record or an error.
Result<RunState> RunStateFromJSON(const ordered_json& doc) {
  if (!doc.is_object()) return Fail("workflow run record must be a JSON object");
  RunState out;
  QUARN_TRY(ReadField(doc, "id", out.ID));
  QUARN_TRY(ReadField(doc, "name", out.Name));
  QUARN_TRY(ReadField(doc, "status", out.Status));
  QUARN_TRY(ReadField(doc, "startedAt", out.StartedAt));
  QUARN_TRY(ReadField(doc, "updatedAt", out.UpdatedAt));
  QUARN_TRY(ReadField(doc, "finishedAt", out.FinishedAt));
  QUARN_TRY(ReadField(doc, "error", out.Error));
  // Missing and null both mean no phases, but another type, such as an object, is an error and is
  // not skipped.
  if (const ordered_json* phases = FindKeyFold(doc, "phases"); phases && !phases->is_null()) {
    if (!phases->is_array()) return Fail("field \"phases\": expected an array");
    for (const auto& item : *phases) {
      QUARN_TRY(checkObject(&item, "phases"));
      // A fresh value for each item keeps a field that one phase lacks from showing the previous
      // phase's value.
      PhaseState phase;
      QUARN_TRY(readPhase(item, phase));
      out.Phases.push_back(std::move(phase));
    }
  }
  const ordered_json* results = FindKeyFold(doc, "results");
  QUARN_TRY(checkObject(results, "results"));
  // The second test is needed because checkObject lets null through, and null has no members to
  // read.
  if (results && results->is_object()) {
    for (const auto& [key, item] : results->items()) {
      QUARN_TRY(checkObject(&item, "results"));
      AgentResult result;
      QUARN_TRY(readResult(item, result));
      // The result is filed under the member name in the document, not under the "key" field
      // inside the item.
      out.Results[key] = std::move(result);
    }
  }
  if (const ordered_json* logs = FindKeyFold(doc, "logs"); logs && !logs->is_null()) {
    if (!logs->is_array()) return Fail("field \"logs\": expected an array");
    for (const auto& item : *logs) {
      QUARN_TRY(checkObject(&item, "logs"));
      WorkflowLog line;
      QUARN_TRY(ReadField(item, "time", line.Time));
      QUARN_TRY(ReadField(item, "message", line.Message));
      out.Logs.push_back(std::move(line));
    }
  }
  return out;
}

}  // namespace quarn::workflow
