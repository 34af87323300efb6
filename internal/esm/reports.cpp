/*
 * Turns the free text a role agent answers with into a typed report, and gathers facts about the
 * run from its events. Each Parse function takes one path: extractJSONObject cuts the object out,
 * decodeReport reads the named fields into a RawReport, and the Parse function trims them and
 * checks the deciding word. Keys not asked for are passed over, while a field of the wrong type
 * fails the whole report. EvidenceTracker keeps state between events, so each run needs its own.
 */
#include "internal/esm/reports.hpp"

#include "internal/util/json.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::esm {
namespace {

// The member of `key`, matched exactly first and then without regard to letter case.
const ordered_json* ReportField(const ordered_json& object, std::string_view key) {
  // Exact match goes first so that an object holding both "Status" and "status" gives the second
  // for the key "status".
  auto it = object.find(std::string(key));
  if (it != object.end()) return &*it;
  return FindKeyFold(object, key);
}

quarn::Status ReadReportText(const ordered_json& object, std::string_view key, std::string& out) {
  const ordered_json* value = ReportField(object, key);
  // An absent key and a null both leave `out` as decodeReport made it, an empty string, so the
  // checks on the value catch them later.
  if (value == nullptr || value->is_null()) return Ok();
  if (quarn::Status st = ReadJSONValue(*value, out); !st) {
    return Fail(Wrap(st.error(), "field " + QuoteJSON(key)));
  }
  return Ok();
}

quarn::Status ReadReportList(const ordered_json& object, std::string_view key,
                             std::optional<StringList>& out) {
  const ordered_json* value = ReportField(object, key);
  if (value == nullptr || value->is_null()) return Ok();
  // Decoding goes into a local list, so `out` gets a value only once the whole list was read;
  // unset means absent or null, not empty.
  StringList items;
  if (quarn::Status st = ReadJSONValue(*value, items); !st) {
    return Fail(Wrap(st.error(), "field " + QuoteJSON(key)));
  }
  out = std::move(items);
  return Ok();
}

// The text fields and list fields of one report, decoded from the answer's first object.
struct RawReport {
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, std::optional<StringList>, std::less<>> lists;
};

Result<RawReport> decodeReport(std::string_view text, std::initializer_list<std::string_view> texts,
                               std::initializer_list<std::string_view> lists) {
  const std::string object_text = QUARN_TRY(extractJSONObject(text));
  Result<ordered_json> parsed = ParseJSON(object_text);
  if (!parsed) return Fail(Errorf("parse report json: %w", parsed.error()));
  RawReport raw;
  for (std::string_view key : texts) {
    // Indexing creates the entry, so a requested key exists even when the report lacks it. The
    // Parse functions must index by the names they request here: any other name would read as
    // empty without an error.
    std::string& out = raw.texts[std::string(key)];
    if (quarn::Status st = ReadReportText(*parsed, key, out); !st) {
      return Fail(Errorf("parse report json: %w", st.error()));
    }
  }
  for (std::string_view key : lists) {
    std::optional<StringList>& out = raw.lists[std::string(key)];
    if (quarn::Status st = ReadReportList(*parsed, key, out); !st) {
      return Fail(Errorf("parse report json: %w", st.error()));
    }
  }
  return raw;
}

StringList TrimmedList(const std::optional<StringList>& list) {
  return trimStringSlice(list).value_or(StringList{});
}

std::string TrimmedField(const std::string& text) { return std::string(TrimSpace(text)); }

}  // namespace

Result<std::string> extractJSONObject(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return Fail("empty report");
  const std::size_t start = text.find('{');
  if (start == std::string_view::npos) return Fail("report does not contain a json object");
  // Depth becomes 1 at the first brace, and the object ends where it falls back to 0. Inside a
  // string braces are skipped and a backslash shields the next character. Only braces are balanced
  // here: {verdict: pass} gets through and is left for ParseJSON to refuse.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        escaped = true;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return std::string(text.substr(start, i - start + 1));
    }
  }
  return Fail("unterminated json object");
}

std::optional<StringList> trimStringSlice(const std::optional<StringList>& list) {
  if (!list || list->empty()) return std::nullopt;
  StringList out;
  for (const std::string& item : *list) {
    std::string_view trimmed = TrimSpace(item);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::optional<StringList> mergeTrimmedStringSlices(
    std::initializer_list<std::optional<StringList>> lists) {
  StringList out;
  std::set<std::string, std::less<>> seen;
  for (const auto& list : lists) {
    if (!list) continue;
    for (const std::string& item : *list) {
      std::string_view trimmed = TrimSpace(item);
      // The first occurrence fixes an item's place: ["a", " b "] merged with ["b", "", "c"] gives
      // a, b, c.
      if (trimmed.empty() || seen.contains(trimmed)) continue;
      seen.emplace(trimmed);
      out.emplace_back(trimmed);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Result<WorkerReport> ParseWorkerReport(std::string_view text) {
  RawReport raw = QUARN_TRY(decodeReport(
      text, {"status", "summary"}, {"evidence", "remaining_work", "blockers", "missing_work"}));
  WorkerReport r;
  r.Status = TrimmedField(raw.texts["status"]);
  if (r.Status != "continue" && r.Status != "complete_candidate" &&
      r.Status != "blocked_candidate") {
    return Fail(Errorf("invalid worker status %q", r.Status));
  }
  r.Summary = TrimmedField(raw.texts["summary"]);
  r.Evidence = TrimmedList(raw.lists["evidence"]);
  r.RemainingWork =
      mergeTrimmedStringSlices({raw.lists["remaining_work"], raw.lists["missing_work"]})
          .value_or(StringList{});
  r.Blockers = TrimmedList(raw.lists["blockers"]);
  return r;
}

Result<AuditReport> ParseAuditReport(std::string_view text) {
  RawReport raw = QUARN_TRY(decodeReport(text, {"verdict", "review"},
                                         {"requirements_checked", "missing_work", "evidence"}));
  AuditReport r;
  r.Verdict = TrimmedField(raw.texts["verdict"]);
  if (r.Verdict != "pass" && r.Verdict != "fail") {
    return Fail(Errorf("invalid audit verdict %q", r.Verdict));
  }
  r.Review = TrimmedField(raw.texts["review"]);
  r.RequirementsChecked = TrimmedList(raw.lists["requirements_checked"]);
  r.MissingWork = TrimmedList(raw.lists["missing_work"]);
  r.Evidence = TrimmedList(raw.lists["evidence"]);
  return r;
}

Result<RecoveryReport> ParseRecoveryReport(std::string_view text) {
  RawReport raw = QUARN_TRY(
      decodeReport(text, {"decision", "summary"}, {"evidence", "remaining_work", "blockers"}));
  RecoveryReport r;
  r.Decision = TrimmedField(raw.texts["decision"]);
  if (r.Decision != "resume" && r.Decision != "blocked") {
    return Fail(Errorf("invalid recovery decision %q", r.Decision));
  }
  r.Summary = TrimmedField(raw.texts["summary"]);
  r.Evidence = TrimmedList(raw.lists["evidence"]);
  // Kept optional, unlike the other lists, because absent and empty differ here: [] gives no
  // value, while [" "] gives an empty list.
  r.RemainingWork = trimStringSlice(raw.lists["remaining_work"]);
  r.Blockers = TrimmedList(raw.lists["blockers"]);
  // The summary comes before the blocker check, so a report lacking both is refused for its
  // summary.
  if (r.Summary.empty()) return Fail("recovery summary is empty");
  if (r.Decision == "blocked" && r.Blockers.empty()) {
    return Fail("blocked recovery report has no concrete blocker");
  }
  return r;
}

void EvidenceTracker::Observe(const sdk::Event& event) {
  switch (event.Type) {
    case sdk::EventType::kToolCall:
    case sdk::EventType::kToolExecutionStart: {
      std::string id = event.ToolCallID;
      if (id.empty() && event.ToolCall) id = event.ToolCall->ID;
      // One call can arrive as kToolCall and again as kToolExecutionStart; the id set counts it
      // once. Events without an id cannot be matched, so each one counts.
      if (id.empty()) {
        ++ToolCalls;
      } else if (seen_.insert(id).second) {
        ++ToolCalls;
      }
      std::string name = event.ToolName;
      if (name.empty() && event.ToolCall) name = event.ToolCall->Name;
      // Names are counted per event, outside the id check: a call seen in both events adds 2 here
      // and 1 to ToolCalls.
      if (!name.empty()) ++ToolNames[name];
      return;
    }
    case sdk::EventType::kToolExecutionEnd:
    case sdk::EventType::kToolResult:
      // Keyed by call id, so the end event and the result of one failed call leave a single entry;
      // a failure without an id leaves none.
      if (event.ToolError && !event.ToolCallID.empty()) ToolError[event.ToolCallID] = true;
      return;
    default:
      return;
  }
}

std::string FinalAssistantResponse(const std::vector<sdk::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Role != "assistant") continue;
    // The trim only tests for content; the text is returned as it stands. The newest assistant
    // message settles the result even when it has no text, so an older answer is not used instead.
    if (!TrimSpace(it->Content).empty()) return it->Content;
    std::string out;
    for (const auto& block : it->Contents) {
      if (block.Type == "text" && !block.Text.empty()) out += block.Text;
    }
    return out;
  }
  return "";
}

}  // namespace quarn::esm
