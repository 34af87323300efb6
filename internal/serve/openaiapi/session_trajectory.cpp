// Session trajectory pages and the NDJSON export. The whole trajectory of a session is built
// in memory from its stores for every page and every exported session; a page holds at most
// 500 records.
#include "internal/serve/openaiapi/session_trajectory.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/serve/openaiapi/replies.hpp"
#include "internal/serve/openaiapi/run_manager.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/session/event_pages.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/paging.hpp"
#include "internal/session/run.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/url.hpp"

namespace quarn::serve::openaiapi {

namespace {

// Applies to the run listing only. Run events are read by a separate call that does not use it, so
// events of a run past this limit can still appear without its snapshot record.
constexpr int64_t kTrajectoryRunLimit = 500;
constexpr int64_t kTrajectoryDefaultLimit = 200;
constexpr int64_t kTrajectoryMaxLimit = 500;

std::string lowerTrimmed(std::string_view s) { return ToLowerASCII(TrimSpace(s)); }

// Decides a run record's "snapshot" flag, which the export turns into activeRunIds and
// filterTrajectoryRecords uses to drop the record. The list is separate from
// normalizeTrajectoryStatus: "waiting_for_approval" is active here but shown as "pending" there.
bool isActiveTrajectoryRun(std::string_view status) {
  static const std::set<std::string, std::less<>> kActive = {
      "created",    "queued",       "running", "waiting_for_approval", "waiting_for_question",
      "cancelling", "terminalizing"};
  return kActive.contains(lowerTrimmed(status));
}

std::string formatTrajectoryTime(const Time& t) { return formatEventTimestamp(t); }

// Drops null and empty-text values and a false "hasDetail".
void cleanTrajectoryRecord(ordered_json& obj) {
  // erase already returns the element after the removed one, so the iterator moves on only when
  // the value is kept.
  for (auto it = obj.begin(); it != obj.end();) {
    const ordered_json& v = it.value();
    // Zero numbers, empty arrays and other false flags stay. A false "snapshot" therefore remains
    // visible in a run record, while a false "hasDetail" goes.
    bool drop = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
                (it.key() == "hasDetail" && v.is_boolean() && !v.get<bool>());
    it = drop ? obj.erase(it) : std::next(it);
  }
}

// Masking works on plain JSON: embedded raw documents and binary values are turned into
// plain values first; one that does not survive that is dropped rather than exported unmasked.
ordered_json redactTrajectoryValue(const ordered_json& value) {
  return redactTrajectoryJSON(value);
}

// Lets the key tests below work on one spelling: "API-Key" becomes "api_key" and "workDir" becomes
// "workdir". Underscores already present are kept.
std::string normalizedKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      out += '_';
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// Expects a key from normalizedKey. The words match anywhere in it, so "access_token" and
// "x_api_key" both count.
bool isSecretKey(std::string_view k) {
  for (std::string_view word :
       {"token", "secret", "password", "authorization", "api_key", "apikey"}) {
    if (k.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// Unlike isSecretKey this compares the whole normalized key, so an unrelated key that merely
// contains "cwd" is not caught.
bool isPathKey(std::string_view k) {
  return k == "workdir" || k == "cwd" || k == "sessiondir" || k == "dbpath" || k == "serverpath" ||
         k == "absolutepath";
}

// A tool call and its result get the same id, "tool:<session>:<call id>", which is what makes
// mergeTrajectoryRecords fold them into one record. Other messages use their own id or, lacking
// one, sequence and role, as in "transcript:S:message:4:user".
std::string trajectoryMessageID(const std::string& session_id, const SessionMessageEntry& e) {
  std::string role = ToLowerASCII(e.Role);
  if (!e.ToolCallID.empty() && (role == "toolcall" || role == "toolresult")) {
    return "tool:" + session_id + ":" + e.ToolCallID;
  }
  if (!e.ID.empty()) return "transcript:" + session_id + ":" + e.ID;
  return "transcript:" + session_id + ":" + Sprintf("message:%d:%s", e.Seq, e.Role);
}

// A tool call starts as "running" and becomes "completed" or "failed" only when its result is
// merged over it, so a call with no result stays "running". A role not named here is shown as
// reasoning.
std::pair<std::string, std::string> trajectoryMessageKindStatus(const SessionMessageEntry& e) {
  std::string role = ToLowerASCII(e.Role);
  if (role == "user") return {"user", "completed"};
  if (role == "toolcall") return {"tool", "running"};
  if (role == "assistant") {
    return e.IsError ? std::pair<std::string, std::string>{"error", "failed"}
                     : std::pair<std::string, std::string>{"assistant", "completed"};
  }
  if (role == "toolresult") return {"tool", e.IsError ? "failed" : "completed"};
  return {"reasoning", "completed"};
}

// The first non-blank choice wins: tool name, stored summary, first line of the content, then the
// role.
std::string trajectoryMessageSummary(const SessionMessageEntry& e) {
  if (!e.ToolName.empty()) return e.ToolName;
  if (!TrimSpace(e.Summary).empty()) return e.Summary;
  if (std::string line = firstLine(e.Content); !TrimSpace(line).empty()) return line;
  return e.Role;
}

// Tie-break order for sortTrajectoryRecords. Capability events, and any source not named here,
// come last.
int sourceRank(std::string_view source) {
  if (source == "transcript") return 0;
  if (source == "run") return 1;
  if (source == "decision") return 2;
  return 3;
}

std::string recordID(const trajectoryRecord& r) {
  auto it = r.value.find("id");
  return it != r.value.end() && it->is_string() ? it->get<std::string>() : "";
}

// Sets the fields common to all sources. Empty ones, such as the parent of a top-level session,
// need no check here because push cleans the record before storing it.
ordered_json baseRecord(std::string id, const std::string& session_id, const std::string& parent,
                        std::string_view source, std::string_view kind, std::string status,
                        std::string summary, std::string preview) {
  ordered_json v = ordered_json::object();
  v["id"] = std::move(id);
  v["sessionId"] = session_id;
  v["parentSessionId"] = parent;
  v["source"] = source;
  v["kind"] = kind;
  v["status"] = std::move(status);
  v["summary"] = std::move(summary);
  v["preview"] = std::move(preview);
  return v;
}

std::string trajectoryText(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void to_json(ordered_json& j, const SessionTrajectoryResponse& r) {
  j = ordered_json::object();
  j["sessionId"] = r.SessionID;
  j["records"] = r.Records;
  ordered_json hw = ordered_json::object();
  for (const auto& [k, v] : r.HighWater) hw[k] = v;
  j["highWater"] = std::move(hw);
  j["hasMore"] = r.HasMore;
}

// Walks the value and decides by key before going deeper, so a matching key replaces its whole
// subtree, whatever its type. Array elements and values under other keys are visited in turn, and
// plain scalars come back unchanged.
ordered_json redactTrajectoryJSON(const ordered_json& value) {
  if (value.is_binary()) {
    // A raw document is parsed from its own text; any other binary value is written out and parsed
    // back. If parsing fails the result is null, which cleanTrajectoryRecord later removes when it
    // is a top-level field.
    auto plain = IsRawJSON(value) ? ParseJSON(*RawJSONText(value)) : ParseJSON(WriteJSON(value));
    return plain ? redactTrajectoryJSON(*plain) : ordered_json(nullptr);
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& v : value) out.push_back(redactTrajectoryJSON(v));
    return out;
  }
  if (!value.is_object()) return value;
  ordered_json out = ordered_json::object();
  for (const auto& [key, v] : value.items()) {
    std::string k = normalizedKey(key);
    if (isSecretKey(k)) {
      out[key] = "[REDACTED]";
    } else if (isPathKey(k)) {
      out[key] = "[OMITTED]";
    } else if ((k == "data" || k == "data_url" || k == "dataurl") && v.is_string()) {
      // Only text is left out here. A "data" value that is an object or a raw document goes to the
      // recursion below instead, so it stays readable with its inner keys masked.
      out[key] = "[OMITTED]";
    } else {
      out[key] = redactTrajectoryJSON(v);
    }
  }
  return out;
}

// Reduces the stores' status words to a few for display. A status that is not blank always wins
// over the event type, and an unknown one passes through trimmed and in lower case.
std::string normalizeTrajectoryStatus(std::string_view status, std::string_view event_type) {
  std::string s = lowerTrimmed(status);
  if (s == "done" || s == "success" || s == "succeeded" || s == "completed") return "completed";
  if (s == "error" || s == "failed" || s == "timed_out" || s == "incomplete") return "failed";
  if (s == "queued" || s == "created" || s == "running" || s == "retrying" || s == "cancelling" ||
      s == "terminalizing") {
    return "running";
  }
  if (s == "pending" || s == "waiting_for_approval" || s == "waiting_for_question") {
    return "pending";
  }
  if (s == "canceled" || s == "cancelled") return "canceled";
  if (!s.empty()) return s;
  // Failure words are tested before start words: with a blank status, "run_start_failed" gives
  // "failed" and "run_started" gives "running". A type with neither is taken as completed.
  std::string t = ToLowerASCII(event_type);
  if (t.find("fail") != std::string::npos || t.find("error") != std::string::npos) return "failed";
  if (t.find("start") != std::string::npos || t.find("begin") != std::string::npos) {
    return "running";
  }
  return "completed";
}

// Leading blank lines are trimmed first, so the result is the first line with text. It is empty
// only when the whole text is blank, which callers use to fall back to something else.
std::string firstLine(std::string_view text) {
  std::string s(text);
  for (size_t at = s.find("\r\n"); at != std::string::npos; at = s.find("\r\n", at)) {
    s.replace(at, 2, "\n");
  }
  std::string_view t = TrimSpace(s);
  if (size_t nl = t.find('\n'); nl != std::string_view::npos) return std::string(t.substr(0, nl));
  if (t.size() <= 180) return std::string(t);
  // Whole characters only: back up over continuation bytes.
  size_t cut = 177;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  // The cut plus three dots never exceeds 180 bytes. If a three-byte character fills bytes 176 to
  // 178, byte 177 is a continuation byte, so the cut moves back to 176 and the result has 179
  // bytes.
  return std::string(t.substr(0, cut)) + "...";
}

// Reads what encodeTrajectoryCursor writes. Blank text is not an error but the default cursor,
// meaning the newest page. Every kind of malformed text gives the same error, which the route
// answers with 400.
Result<trajectoryCursor> decodeTrajectoryCursor(std::string_view text) {
  trajectoryCursor c;
  std::string_view t = TrimSpace(text);
  if (t.empty()) return c;
  auto raw = Base64RawURLDecode(t);
  if (!raw) return Fail(ErrInvalidTrajectoryCursor);
  auto doc = ParseJSON(*raw);
  if (!doc || !doc->is_object()) return Fail(ErrInvalidTrajectoryCursor);
  // A missing or null field keeps its default, so a cursor may name only some sources. A number
  // with a fraction part, even 12.0, is refused.
  auto field = [&](const char* key, int64_t& out) -> bool {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  if (!field("entrySeq", c.EntrySeq) || !field("runSeq", c.RunSeq) ||
      !field("capabilitySeq", c.CapabilitySeq) || !field("decisionSeq", c.DecisionSeq)) {
    return Fail(ErrInvalidTrajectoryCursor);
  }
  return c;
}

// All four positions are written, including zeros; filterTrajectoryRecords reads a zero as no
// bound for that source. The encoding is URL-safe, so the text can be used as the "before" query
// value.
std::string encodeTrajectoryCursor(const trajectoryCursor& c) {
  ordered_json j = {{"entrySeq", c.EntrySeq},
                    {"runSeq", c.RunSeq},
                    {"capabilitySeq", c.CapabilitySeq},
                    {"decisionSeq", c.DecisionSeq}};
  return Base64RawURLEncode(WriteJSON(j));
}

// Folds records with the same id into the first one, which keeps its place and its source while
// later fields overwrite earlier ones. A tool call with seq 7 and its result with seq 8 become one
// record: the status "running" turns into "completed", and the seq used for sorting and filtering
// stays 7. Input order therefore matters.
std::vector<trajectoryRecord> mergeTrajectoryRecords(std::vector<trajectoryRecord> records) {
  std::vector<trajectoryRecord> out;
  out.reserve(records.size());
  std::map<std::string, size_t> seen;
  for (auto& r : records) {
    std::string id = recordID(r);
    // Records without an id cannot be matched, so each is kept as it is.
    if (id.empty()) {
      out.push_back(std::move(r));
      continue;
    }
    // The map holds an index into out, and the emplace leaves an existing entry alone, so it
    // always points at the first record with that id.
    auto [it, fresh] = seen.emplace(id, out.size());
    if (fresh) {
      out.push_back(std::move(r));
      continue;
    }
    trajectoryRecord& kept = out[it->second];
    for (const auto& [k, v] : r.value.items()) kept.value[k] = v;
    // Zero stands for no sequence number: a kept zero is replaced by whatever arrives, while a
    // later zero never replaces a positive number.
    if (kept.seq == 0 || (r.seq > 0 && r.seq < kept.seq)) {
      kept.seq = r.seq;
      kept.value["seq"] = r.seq;
    }
    // Keeps the earliest known time; a record without one cannot erase it.
    if (!kept.when || (r.when && *r.when < *kept.when)) {
      if (r.when) kept.when = r.when;
    }
  }
  return out;
}

void sortTrajectoryRecords(std::vector<trajectoryRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const trajectoryRecord& a, const trajectoryRecord& b) {
                     // Times are compared only when both records have one. Of a capability event
                     // at 09:59 and a run event at 10:00 the capability event comes first despite
                     // its higher rank. Transcript records are pushed without a time, so against
                     // other sources their rank puts them first, and among themselves seq decides.
                     if (a.when && b.when && *a.when != *b.when) return *a.when < *b.when;
                     int ra = sourceRank(a.source), rb = sourceRank(b.source);
                     if (ra != rb) return ra < rb;
                     if (a.seq != b.seq) return a.seq < b.seq;
                     return recordID(a) < recordID(b);
                   });
}

// Keeps what lies strictly before the cursor, source by source. With an entrySeq of 40, transcript
// record 39 stays and 40 goes.
std::vector<trajectoryRecord> filterTrajectoryRecords(std::vector<trajectoryRecord> records,
                                                      const trajectoryCursor& c) {
  if (c.empty()) return records;
  std::vector<trajectoryRecord> out;
  for (auto& r : records) {
    // Snapshot records carry seq 0, which would pass any positive bound, so those of active runs
    // need this check of their own to stay off pages asked for with a cursor.
    if (r.source == "run") {
      auto snap = r.value.find("snapshot");
      if (snap != r.value.end() && snap->is_boolean() && snap->get<bool>()) continue;
    }
    // Run and decision events share one numbering in the store but are bounded separately, so a
    // cursor can stand at a different point in each.
    int64_t bound = r.source == "transcript"   ? c.EntrySeq
                    : r.source == "run"        ? c.RunSeq
                    : r.source == "decision"   ? c.DecisionSeq
                    : r.source == "capability" ? c.CapabilitySeq
                                               : 0;
    if (bound == 0 || r.seq < bound) out.push_back(std::move(r));
  }
  return out;
}

// Blank text gives the fallback. Anything else must match a listed spelling exactly, with no
// trimming, so " true" and "tRUE" give nullopt, which the export answers with 400.
std::optional<bool> parseBoolQuery(std::string_view value, bool fallback) {
  if (TrimSpace(value).empty()) return fallback;
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == f) return false;
  }
  return std::nullopt;
}

// The result goes inside a quoted header value, so only ASCII letters, digits, "-" and "_" pass;
// quotes, slashes and line breaks cannot get in. "a/b:c" becomes "quarn-session-abc", and an id
// with nothing usable gives "quarn-session-session".
std::string safeSessionFilename(std::string_view session_id) {
  std::string kept;
  for (char c : session_id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      kept += c;
    }
  }
  if (kept.empty()) kept = "session";
  return "quarn-session-" + kept;
}

// ---- building one session's records ----

Result<std::pair<std::vector<trajectoryRecord>, std::map<std::string, int64_t>>>
Server::trajectoryRecords(const std::string& session_id) {
  const std::string dir = SessionDir();
  std::string parent;
  // A header that cannot be read is not an error here: the parent stays empty and the field is
  // later dropped from the records.
  if (auto header = quarn::session::ReadHeaderByIDExact(dir, session_id); header && *header) {
    parent = (*header)->ParentSession;
  }
  // The messages and both event listings are required. If one fails the whole build fails, unlike
  // the run listing below.
  auto messages = QUARN_TRY(quarn::session::ListSessionMessagesWithSeq(dir, session_id));
  std::vector<SessionMessageEntry> entries = sequencedMessagesToEntries(messages);
  auto run_events = QUARN_TRY(quarn::session::ListSessionRunEventsAfter(dir, session_id, 0, 0));
  auto cap_events =
      QUARN_TRY(quarn::session::ListSessionCapabilityEventsAfter(dir, session_id, 0, 0));

  // All four keys are set up front so that a source with no records still reports 0. The values
  // are the highest sequence numbers read, taken before merging, filtering and paging, so they
  // describe the session and not the page.
  std::map<std::string, int64_t> hw = {
      {"entrySeq", 0}, {"runSeq", 0}, {"capabilitySeq", 0}, {"decisionSeq", 0}};
  std::vector<trajectoryRecord> records;
  records.reserve(entries.size() + run_events.size() + cap_events.size());
  // Every record is stored through here, so none escapes the cleaning. The seq and time passed
  // beside the JSON are what merging, sorting and filtering work on.
  auto push = [&](ordered_json v, std::string source, int64_t seq, std::optional<Time> when) {
    cleanTrajectoryRecord(v);
    records.push_back({std::move(v), std::move(source), seq, when});
  };
  // For nested documents. A value that could not be turned into plain JSON arrives as null and is
  // then removed by push.
  auto putMasked = [](ordered_json& v, const char* key, const ordered_json& value) {
    v[key] = redactTrajectoryValue(value);
  };

  // Runs: a failed listing only means no snapshots.
  if (auto runs = quarn::session::ListSessionRuns(dir, session_id, kTrajectoryRunLimit)) {
    for (const auto& run : *runs) {
      // The "snapshot" part of the id sets these apart from the ids of run events, which have the
      // event id in that place, so the two are not merged.
      ordered_json v =
          baseRecord("run:" + session_id + ":snapshot:" + run.ID, session_id, parent, "run", "run",
                     normalizeTrajectoryStatus(run.Status, ""), "Run " + run.Status, run.Error);
      v["runId"] = run.ID;
      v["attempt"] = run.Attempt;
      v["timestamp"] = formatTrajectoryTime(run.StartedAt);
      v["startedAt"] = formatTrajectoryTime(run.StartedAt);
      if (run.FinishedAt) v["completedAt"] = formatTrajectoryTime(*run.FinishedAt);
      v["snapshot"] = isActiveTrajectoryRun(run.Status);
      v["model"] = run.Model;
      v["mode"] = run.Mode;
      v["error"] = run.Error;
      // Stored text that does not parse becomes null, so the field is missing from the record and
      // the run itself is still listed.
      if (!run.Usage.empty()) putMasked(v, "usage", ParseJSON(run.Usage).value_or(nullptr));
      if (!run.Progress.empty()) {
        putMasked(v, "output", ParseJSON(run.Progress).value_or(nullptr));
      }
      putMasked(v, "sourceEvent", ordered_json(run));
      // A run row has no event sequence number, hence 0. An unset start time is passed as no time,
      // so the record is not sorted as if it were the oldest.
      push(std::move(v), "run", 0,
           run.StartedAt.IsZero() ? std::nullopt : std::optional<Time>(run.StartedAt));
    }
  }

  for (const auto& e : entries) {
    auto [kind, status] = trajectoryMessageKindStatus(e);
    std::string preview = firstLine(e.Content);
    if (preview.empty()) preview = e.Summary;
    ordered_json v = baseRecord(trajectoryMessageID(session_id, e), session_id, parent,
                                "transcript", kind, status, trajectoryMessageSummary(e), preview);
    v["seq"] = e.Seq;
    v["role"] = e.Role;
    v["toolCallId"] = e.ToolCallID;
    v["toolName"] = e.ToolName;
    v["hasDetail"] = e.HasDetail;
    v["error"] = e.InvalidArgs;
    if (!e.Content.empty()) v["content"] = e.Content;
    if (!e.Contents.empty()) putMasked(v, "contents", ordered_json(e.Contents));
    if (!e.Attachments.empty()) putMasked(v, "attachments", ordered_json(e.Attachments));
    if (e.Arguments && !e.Arguments->empty()) {
      // Arguments that are not valid JSON give no "input" field; the message is still recorded.
      if (auto args = ParseJSON(*e.Arguments)) putMasked(v, "input", *args);
    }
    putMasked(v, "sourceEvent", ordered_json(e));
    hw["entrySeq"] = std::max(hw["entrySeq"], e.Seq);
    // No time is passed for messages, so their order rests on source rank and sequence number.
    push(std::move(v), "transcript", e.Seq, std::nullopt);
  }

  for (const auto& item : run_events) {
    ordered_json entry = sessionRunEventToEntry(item.Seq, item.Event);
    const auto& ev = item.Event;
    std::string type = ToLowerASCII(ev.EventType);
    // Any event type containing either word becomes a decision, which changes its id prefix, its
    // rank in the sort and the cursor field that bounds it.
    bool decision =
        type.find("approval") != std::string::npos || type.find("question") != std::string::npos;
    const char* source = decision ? "decision" : "run";
    ordered_json v = baseRecord(
        std::string(source) + ":" + ev.SessionID + ":" + ev.ID, ev.SessionID, parent, source,
        source, normalizeTrajectoryStatus(ev.Status, ev.EventType), ev.EventType, ev.Status);
    v["runId"] = ev.RunID;
    v["seq"] = item.Seq;
    v["eventType"] = ev.EventType;
    v["model"] = ev.Model;
    v["mode"] = ev.Mode;
    // The shown timestamp and the sort time both come from the converted entry, so they cannot
    // disagree.
    std::string stamp = trajectoryText(entry, "timestamp");
    v["timestamp"] = stamp;
    if (auto data = entry.find("data"); data != entry.end()) putMasked(v, "output", *data);
    putMasked(v, "sourceEvent", entry);
    // runSeq counts decisions too, since both come from one listing. For a run event 1, a decision
    // 2 and a run event 3, runSeq ends at 3 and decisionSeq at 2.
    hw["runSeq"] = std::max(hw["runSeq"], item.Seq);
    if (decision) hw["decisionSeq"] = std::max(hw["decisionSeq"], item.Seq);
    std::optional<Time> when;
    // A stamp that does not parse leaves the event without a time, and the sort falls back to rank
    // and sequence.
    if (auto t = ParseRFC3339(stamp)) when = *t;
    push(std::move(v), source, item.Seq, when);
  }

  for (const auto& item : cap_events) {
    ordered_json entry = sessionCapabilityEventToEntry(item.Seq, item.Event);
    const auto& ev = item.Event;
    // A capability change has no status of its own and is always "completed"; its preview shows
    // the change, as in "off -> on".
    ordered_json v =
        baseRecord("capability:" + ev.SessionID + ":" + ev.ID, ev.SessionID, parent, "capability",
                   "capability", "completed", ev.Capability, ev.OldValue + " -> " + ev.NewValue);
    v["runId"] = ev.RunID;
    v["seq"] = item.Seq;
    v["eventType"] = ev.EventType;
    v["capability"] = ev.Capability;
    v["oldValue"] = ev.OldValue;
    v["newValue"] = ev.NewValue;
    std::string stamp = trajectoryText(entry, "timestamp");
    v["timestamp"] = stamp;
    if (auto data = entry.find("data"); data != entry.end()) putMasked(v, "output", *data);
    putMasked(v, "sourceEvent", entry);
    hw["capabilitySeq"] = std::max(hw["capabilitySeq"], item.Seq);
    std::optional<Time> when;
    if (auto t = ParseRFC3339(stamp)) when = *t;
    push(std::move(v), "capability", item.Seq, when);
  }

  // Merging comes first because it can change the seq and time that the sort compares.
  records = mergeTrajectoryRecords(std::move(records));
  sortTrajectoryRecords(records);
  return std::pair{std::move(records), std::move(hw)};
}

Result<SessionTrajectoryResponse> Server::GetSessionTrajectory(const std::string& session_id,
                                                               const std::string& cursor,
                                                               int64_t limit) {
  if (session_id.empty()) return Fail(ErrSessionNotFound);
  auto [work_dir, found] = QUARN_TRY(findSessionWorkDir(session_id));
  if (!found) {
    // An id that was handed out but has nothing stored yet gives an empty page instead of not
    // found. This returns before the cursor is looked at.
    if (isAllocatedSessionID(session_id)) {
      SessionTrajectoryResponse empty;
      empty.SessionID = session_id;
      return empty;
    }
    return Fail(ErrSessionNotFound);
  }
  // Zero or less becomes 200 and 501 or more becomes 500, so a caller other than the HTTP route
  // gets the same range.
  if (limit <= 0) limit = kTrajectoryDefaultLimit;
  if (limit > kTrajectoryMaxLimit) limit = kTrajectoryMaxLimit;
  // Decoded before the records are built, so a malformed cursor does not cost a full read of the
  // session.
  trajectoryCursor c = QUARN_TRY(decodeTrajectoryCursor(cursor));
  auto [records, hw] = QUARN_TRY(trajectoryRecords(session_id));
  records = filterTrajectoryRecords(std::move(records), c);
  SessionTrajectoryResponse out;
  out.SessionID = session_id;
  out.HighWater = std::move(hw);
  size_t start = 0;
  // A page is the tail of what is left, still oldest first. With 520 records and a limit of 200,
  // start is 320, records 320 to 519 are returned and HasMore is set.
  if (records.size() > static_cast<size_t>(limit)) {
    start = records.size() - static_cast<size_t>(limit);
    out.HasMore = true;
  }
  out.Records.reserve(records.size() - start);
  for (size_t i = start; i < records.size(); ++i)
    out.Records.push_back(std::move(records[i].value));
  return out;
}

// ---- the export ----

namespace {

// Only the not-found message reaches the client as it is; any other error is replaced by a fixed
// text.
void writeTrajectoryError(httpserver::ResponseWriter& w, const Error& err) {
  if (IsError(err, ErrSessionNotFound)) {
    writeJSON(w, 404, {{"error", err.message()}});
    return;
  }
  writeJSON(w, 500, {{"error", "session trajectory unavailable"}});
}

ordered_json highWaterJSON(const std::map<std::string, int64_t>& hw) {
  ordered_json j = ordered_json::object();
  for (const auto& [k, v] : hw) j[k] = v;
  return j;
}

}  // namespace

// Returns the requested session first, then its descendants at any depth in id order. A missing
// session is an error, but a failed listing just yields the session alone.
Result<std::vector<std::string>> Server::exportSessionIDs(const std::string& session_id,
                                                          bool descendants) {
  const std::string dir = SessionDir();
  auto header = dir.empty() ? Result<std::optional<quarn::session::Header>>(std::nullopt)
                            : quarn::session::ReadHeaderByIDExact(dir, session_id);
  if (!header || !*header) return Fail(ErrSessionNotFound);
  std::vector<std::string> ids = {session_id};
  if (!descendants) return ids;
  auto listed = quarn::session::ListAllDetailed(dir);
  if (!listed) return ids;
  // The listing carries each session's parent; no log needs opening.
  std::map<std::string, std::string> parent_of;
  for (const auto& d : *listed) parent_of[d.ID] = d.ParentSession;
  std::set<std::string> taken;
  for (const auto& d : *listed) {
    if (d.ID == session_id || taken.contains(d.ID)) continue;
    std::set<std::string> visited = {d.ID};
    // Climbs from each session towards its root. With C under B under A, exporting A takes C
    // because the walk goes to B and then A. An unlisted parent is looked up as empty and ends the
    // climb.
    for (std::string at = parent_of[d.ID]; !at.empty(); at = parent_of[at]) {
      if (at == session_id) {
        taken.insert(d.ID);
        break;
      }
      // The visited set starts with the session itself, so parent links that form a circle end
      // here and do not spin forever.
      if (!visited.insert(at).second) break;  // a loop
    }
  }
  ids.insert(ids.end(), taken.begin(), taken.end());
  return ids;
}

// Everything that can be refused is checked before the 200 goes out. After that a failure can only
// cut the output short, as there is no way left to send an error status.
void Server::HandleSessionExport(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                 const std::string& session_id) {
  if (session_id.empty()) return writeTrajectoryError(w, Error(ErrSessionNotFound));
  if (r.method != "GET" && r.method != "HEAD") {
    w.WriteHeader(405);
    return;
  }
  URLQuery query = ParseURLQuery(r.query);
  std::string format = lowerTrimmed(FirstQueryValue(query, "format"));
  if (format.empty()) format = "log";
  if (format != "log") {
    writeJSON(w, 400, {{"error", "unsupported export format"}});
    return;
  }
  std::optional<bool> descendants =
      parseBoolQuery(FirstQueryValue(query, "include_descendants"), true);
  if (!descendants) {
    writeJSON(w, 400, {{"error", "invalid include_descendants"}});
    return;
  }
  auto ids = exportSessionIDs(session_id, *descendants);
  if (!ids) return writeTrajectoryError(w, ids.error());

  w.SetHeader("Content-Type", "application/x-ndjson; charset=utf-8");
  w.SetHeader("Content-Disposition",
              "attachment; filename=\"" + safeSessionFilename(session_id) + ".log\"");
  w.SetHeader("Cache-Control", "no-store");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  if (r.method == "HEAD") {
    // HEAD finds the session and its descendants but builds no records, so the count is the only
    // size hint it gives.
    w.SetHeader("X-Quarn-Session-Count", std::to_string(ids->size()));
    w.WriteHeader(200);
    return;
  }
  w.WriteHeader(200);
  // Lines go out as they are made when the connection can be taken over; each one is
  // checked against the client still being there.
  std::shared_ptr<httpserver::Stream> stream = w.TakeOver();
  std::string line;
  // Returns false once the stream refuses a line, and callers then stop. Without a stream it
  // always returns true, so only the context checks can end the export early. The buffer is reused
  // between lines.
  auto emit = [&](const ordered_json& obj) -> bool {
    line.clear();
    AppendJSON(line, obj, {.sort_keys = true, .trailing_newline = true});
    if (stream) return stream->Send(line);
    w.Write(line);
    return true;
  };
  // Closes the stream on every way out of the function, including the early returns below.
  struct Closer {
    std::shared_ptr<httpserver::Stream>& s;
    ~Closer() {
      if (s) s->Close();
    }
  } closer{stream};
  // With a stream, the loops check both the connection's context and the request's; without one,
  // the two are the same.
  const Context& ctx = stream ? stream->Done() : r.ctx;

  // The first line states how many sessions are to follow. As a failure ends the output early, a
  // reader can compare sessionCount with the number of "session_snapshot" lines to tell whether
  // every session was begun.
  ordered_json manifest = {{"schemaVersion", 1},
                           {"type", "manifest"},
                           {"sessionId", session_id},
                           {"generatedAt", formatTrajectoryTime(Time::Now())},
                           {"includeDescendants", *descendants},
                           {"sessionCount", ids->size()}};
  if (!emit(manifest)) return;
  for (const std::string& id : *ids) {
    if (ctx.IsDone() || r.ctx.IsDone()) return;
    auto built = trajectoryRecords(id);
    if (!built) {
      log::Info("session-export", Sprintf("projection failed session=%s: %v", id, built.error()));
      return;
    }
    auto& [records, hw] = *built;
    // The active run ids must be gathered before the loop below, which moves the values out of the
    // records.
    ordered_json active = ordered_json::array();
    for (const auto& rec : records) {
      if (rec.source != "run") continue;
      auto snap = rec.value.find("snapshot");
      if (snap != rec.value.end() && snap->is_boolean() && snap->get<bool>()) {
        active.push_back(trajectoryText(rec.value, "runId"));
      }
    }
    ordered_json snapshot = {{"schemaVersion", 1},
                             {"type", "session_snapshot"},
                             {"sessionId", id},
                             {"highWater", highWaterJSON(hw)},
                             {"activeRunIds", std::move(active)}};
    if (!emit(snapshot)) return;
    for (auto& rec : records) {
      if (ctx.IsDone() || r.ctx.IsDone()) return;
      ordered_json out = ordered_json::object();
      out["schemaVersion"] = 1;
      out["type"] = "record";
      for (auto& [k, v] : rec.value.items()) out[k] = std::move(v);
      if (!emit(out)) return;
    }
  }
}

// The export checks the method itself because it also accepts HEAD; the page route takes GET only.
void Server::handleSessionTrajectoryRoute(httpserver::ResponseWriter& w,
                                          const httpserver::Request& r,
                                          const std::string& session_id, bool export_route) {
  if (export_route) return HandleSessionExport(w, r, session_id);
  if (r.method != "GET") {
    w.WriteHeader(405);
    return;
  }
  URLQuery query = ParseURLQuery(r.query);
  // A limit that is not a positive decimal number is the default.
  int64_t limit = kTrajectoryDefaultLimit;
  const std::string limit_text = FirstQueryValue(query, "limit");
  int64_t n = 0;
  // The whole text has to be one number: "20x", "+5" and a value too large for 64 bits all keep
  // the default of 200. "900" is accepted here and cut to 500 by GetSessionTrajectory.
  auto [end, ec] = std::from_chars(limit_text.data(), limit_text.data() + limit_text.size(), n);
  if (!limit_text.empty() && ec == std::errc() && end == limit_text.data() + limit_text.size() &&
      n > 0) {
    limit = n;
  }
  auto page = GetSessionTrajectory(session_id, FirstQueryValue(query, "before"), limit);
  if (!page) {
    if (IsError(page.error(), ErrSessionNotFound)) {
      return writeJSON(w, 404, {{"error", page.error().message()}});
    }
    if (IsError(page.error(), ErrInvalidTrajectoryCursor)) {
      return writeJSON(w, 400, {{"error", "invalid trajectory cursor"}});
    }
    return writeJSON(w, 500, {{"error", "trajectory unavailable"}});
  }
  writeJSON(w, 200, *page);
}

}  // namespace quarn::serve::openaiapi
