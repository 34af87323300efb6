/*
 * Keeps one objective per session in the root database and converts it between the Objective
 * struct and its stored row. Reads go through getObjective, which turns a missing row into
 * ErrObjectiveNotFound and decodes the remaining work from JSON. Store::mutate reads, lets a
 * callback change the objective and saves it, all in one write transaction, then reads the stored
 * result back. Create runs its own transaction because it has to insert a row, and Clear deletes
 * without reading.
 */
#include <utf8proc.h>

#include "internal/dao/esm_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/esm/objective.hpp"
#include "internal/util/id.hpp"
#include "internal/util/json.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::esm {
namespace {

std::string TrimmedObjectiveText(std::string_view text) { return std::string(TrimSpace(text)); }

// Items are trimmed and blank ones dropped on the way in, so {"  first  ", "", "second"} is stored
// as ["first","second"].
Result<std::string> encodeStringSlice(const std::vector<std::string>& items) {
  ordered_json list = ordered_json::array();
  for (const std::string& item : normalizeStringSlice(items)) list.push_back(item);
  return WriteJSON(list);
}

// JSON null reads as an empty list, but an object such as {"a":1} fails with its type name, so a
// wrong value surfaces as an error and not as "no work left".
Result<std::vector<std::string>> decodeStringSlice(std::string_view text) {
  ordered_json value = QUARN_TRY(ParseJSON(text));
  std::vector<std::string> out;
  if (value.is_array()) {
    QUARN_TRY(ReadJSONValue(value, out));
  } else if (!value.is_null()) {
    return Fail("expected a list of texts, got " + std::string(JSONTypeName(value)));
  }
  return out;
}

// Undecodable remaining work fails the whole conversion, whereas an unparseable time becomes the
// zero time. A field added here must go into objectiveRecord too, since mutate reads with one and
// saves with the other.
Result<Objective> objectiveFromRecord(const dao::ESMObjectiveRecord& r) {
  Objective o;
  o.SessionID = r.SessionID;
  o.ESMID = r.ESMID;
  o.Objective = r.Objective;
  o.Status = r.Status;
  o.TokensUsed = r.TokensUsed;
  o.TimeUsedMS = r.TimeUsedMS;
  o.BlockedCount = static_cast<int>(r.BlockedCount);
  o.BlockedReason = r.BlockedReason;
  o.BlockedRunID = r.BlockedRunID;
  o.CompletionReason = r.CompletionReason;
  o.CompletionRunID = r.CompletionRunID;
  o.CompletionReview = r.CompletionReview;
  o.Phase = r.Phase;
  o.ProgressSummary = r.ProgressSummary;
  Result<std::vector<std::string>> remaining = decodeStringSlice(r.RemainingWork);
  if (!remaining) return Fail(Errorf("decode esm remaining work: %w", remaining.error()));
  o.RemainingWork = std::move(*remaining);
  o.RejectionCount = static_cast<int>(r.RejectionCount);
  o.RejectionRunID = r.RejectionRunID;
  o.RecoveryCount = static_cast<int>(r.RecoveryCount);
  o.RecoveryReason = r.RecoveryReason;
  o.PauseReason = r.PauseReason;
  o.CreatedAt = parseTime(r.CreatedAt);
  o.UpdatedAt = parseTime(r.UpdatedAt);
  return o;
}

Result<dao::ESMObjectiveRecord> objectiveRecord(const Objective& o) {
  if (o.SessionID.empty()) return Fail("esm objective is invalid");
  dao::ESMObjectiveRecord r;
  r.SessionID = o.SessionID;
  r.ESMID = o.ESMID;
  r.Objective = o.Objective;
  r.Status = o.Status;
  r.TokensUsed = o.TokensUsed;
  r.TimeUsedMS = o.TimeUsedMS;
  r.BlockedCount = o.BlockedCount;
  r.BlockedReason = o.BlockedReason;
  r.BlockedRunID = o.BlockedRunID;
  r.CompletionReason = o.CompletionReason;
  r.CompletionRunID = o.CompletionRunID;
  r.CompletionReview = o.CompletionReview;
  r.Phase = o.Phase;
  r.ProgressSummary = o.ProgressSummary;
  Result<std::string> remaining = encodeStringSlice(o.RemainingWork);
  if (!remaining) return Fail(Errorf("encode esm remaining work: %w", remaining.error()));
  r.RemainingWork = std::move(*remaining);
  r.RejectionCount = o.RejectionCount;
  r.RejectionRunID = o.RejectionRunID;
  r.RecoveryCount = o.RecoveryCount;
  r.RecoveryReason = o.RecoveryReason;
  r.PauseReason = o.PauseReason;
  r.CreatedAt = formatTime(o.CreatedAt);
  r.UpdatedAt = formatTime(o.UpdatedAt);
  return r;
}

// One code point of `text` at `pos`; an invalid byte stands for itself.
char32_t NextRune(std::string_view text, std::size_t& pos) {
  utf8proc_int32_t rune = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                            static_cast<utf8proc_ssize_t>(text.size() - pos), &rune);
  // A malformed sequence gives a negative length. Stepping one byte keeps the caller's loop
  // advancing; byte 0xFF becomes 0xDCFF, a surrogate that valid UTF-8 cannot encode. `pos` must be
  // below the text's size on entry.
  if (n <= 0) {
    rune = 0xDC00 + static_cast<unsigned char>(text[pos]);  // never equals a real letter
    n = 1;
  }
  pos += static_cast<std::size_t>(n);
  return static_cast<char32_t>(rune);
}

// Simple (one code point to one code point) case folding: two runes match when they are
// equal or share their lower- or upper-case form.
bool SameRuneFolded(char32_t a, char32_t b) {
  if (a == b) return true;
  const auto ia = static_cast<utf8proc_int32_t>(a);
  const auto ib = static_cast<utf8proc_int32_t>(b);
  // Both directions are needed: final ς and capital Σ differ in lower case (ς against σ) but share
  // the upper case Σ.
  return utf8proc_tolower(ia) == utf8proc_tolower(ib) ||
         utf8proc_toupper(ia) == utf8proc_toupper(ib);
}

}  // namespace

bool HasObjective(const std::optional<Objective>& o) {
  return o.has_value() && !o->SessionID.empty() && !o->ESMID.empty();
}

// A complete_candidate still counts, as its proposal has yet to be confirmed; a paused, blocked or
// complete objective does not.
bool CanAutoRun(const std::optional<Objective>& o) {
  return o.has_value() && (o->Status == kStatusActive || o->Status == kStatusCompleteCandidate);
}

std::string formatTime(const Time& t) {
  if (t.IsZero()) return "";
  return FormatRFC3339Nano(t.UTC());
}

// Text that is not RFC 3339 gives the zero time without an error, so callers cannot tell it from
// an empty column.
Time parseTime(std::string_view text) {
  if (text.empty()) return Time();
  Result<Time> t = ParseRFC3339(text);
  if (!t) return Time();
  return t->UTC();
}

std::vector<std::string> normalizeStringSlice(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string_view trimmed = TrimSpace(item);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

bool sameBlockedReason(std::string_view a, std::string_view b) {
  a = TrimSpace(a);
  b = TrimSpace(b);
  // Two empty reasons count as different. Testing `a` alone is enough: with only `b` empty the
  // loop is skipped and pa stays short of a's end.
  if (a.empty()) return false;
  std::size_t pa = 0;
  std::size_t pb = 0;
  while (pa < a.size() && pb < b.size()) {
    if (!SameRuneFolded(NextRune(a, pa), NextRune(b, pb))) return false;
  }
  // A prefix is no match: for "ab" and "abc" the loop stops with pa at 2 of 2 but pb at 2 of 3.
  return pa == a.size() && pb == b.size();
}

bool IsUsageLimitError(const std::optional<Error>& err) {
  if (!err) return false;
  // The message is lowered and searched for substrings, so a new needle has to be written in lower
  // case to match.
  const std::string text = ToLowerASCII(err->message());
  for (std::string_view needle : {"usage limit", "rate limit", "quota", "insufficient_quota",
                                  "resource_exhausted", "billing", "too many requests"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

Result<Objective> getObjective(const Context& ctx, db::Executor& ex, std::string_view session_id) {
  Result<dao::ESMObjectiveRecord> record = dao::ESMDAO::GetFrom(ctx, &ex, session_id);
  if (!record) {
    // Create tells "nothing there yet" from a real failure by this error, so the database's own
    // no-rows error is translated here.
    if (IsError(record.error(), db::ErrNoRows)) return Fail(ErrObjectiveNotFound);
    return Fail(record.error());
  }
  return objectiveFromRecord(*record);
}

quarn::Status saveObjective(const Context& ctx, db::Executor& ex, const Objective& objective) {
  dao::ESMObjectiveRecord record = QUARN_TRY(objectiveRecord(objective));
  return dao::ESMDAO::Update(ctx, &ex, &record);
}

Store::Store(std::string session_dir, Clock now)
    : session_dir_(std::move(session_dir)), now_(std::move(now)) {
  if (!now_) now_ = [] { return Time::Now().UTC(); };
}

std::string Store::timestamp() const { return formatTime(now_()); }

Result<Objective> Store::Get(const Context& ctx, std::string_view session_id) const {
  // This check comes before OpenRootDB, so a request without a session does not create the
  // database.
  if (session_id.empty()) return Fail(ErrObjectiveNotFound);
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir_));
  return getObjective(ctx, db, session_id);
}

ObjectiveResult Store::Create(const Context& ctx, std::string_view session_id,
                              std::string_view text) {
  const std::string objective_text = TrimmedObjectiveText(text);
  if (session_id.empty()) return Error(ErrObjectiveNotFound);
  if (objective_text.empty()) return Error(ErrObjectiveEmpty);
  const std::string created = timestamp();
  const std::string esm_id = "esm-" + GenerateID();
  std::optional<Objective> existing;
  // The check, the delete and the insert share one transaction, so the old objective does not go
  // unless the new one comes in with it.
  quarn::Status done = dao::WriteRootDatabase(ctx, session_dir_, [&](db::Tx& tx) -> quarn::Status {
    Result<Objective> current = getObjective(ctx, tx, session_id);
    if (!current && !IsError(current.error(), ErrObjectiveNotFound)) {
      return Fail(current.error());
    }
    if (current) {
      // An objective that is complete or has an empty status gives way to the new one. Any other
      // is copied to `existing`, which outlives the callback, so that the caller receives it along
      // with ErrObjectiveExists.
      if (!current->Status.empty() && current->Status != kStatusComplete) {
        existing = *current;
        return Fail(ErrObjectiveExists);
      }
      QUARN_TRY(dao::ESMDAO::Delete(ctx, &tx, session_id));
    }
    dao::ESMObjectiveRecord row;
    row.SessionID = std::string(session_id);
    row.ESMID = esm_id;
    row.Objective = objective_text;
    row.Status = kStatusActive;
    row.Phase = kPhaseWorker;
    row.RemainingWork = "[]";
    row.CreatedAt = created;
    row.UpdatedAt = created;
    return dao::ESMDAO::Insert(ctx, &tx, &row);
  });
  if (!done) {
    if (IsError(done.error(), ErrObjectiveExists)) return {existing, done.error()};
    return done.error();
  }
  Result<Objective> fresh = Get(ctx, session_id);
  if (!fresh) return fresh.error();
  return *fresh;
}

// Status, usage and PauseReason stay, while the streaks, reviews and progress gathered for the old
// text are cleared; a blocked objective stays blocked with its count at 0. The text is checked
// before the session id, the reverse of Create.
ObjectiveResult Store::Edit(const Context& ctx, std::string_view session_id,
                            std::string_view text) {
  const std::string objective_text = TrimmedObjectiveText(text);
  if (objective_text.empty()) return Error(ErrObjectiveEmpty);
  return mutate(ctx, session_id, [&](Objective& o) -> Result<Change> {
    if (o.Status.empty() || o.Status == kStatusComplete) return Change::kRefuse;
    o.Objective = objective_text;
    o.Phase = kPhaseWorker;
    o.BlockedCount = 0;
    o.BlockedReason.clear();
    o.BlockedRunID.clear();
    o.CompletionReason.clear();
    o.CompletionRunID.clear();
    o.CompletionReview.clear();
    o.ProgressSummary.clear();
    o.RejectionCount = 0;
    o.RejectionRunID.clear();
    o.RecoveryCount = 0;
    o.RecoveryReason.clear();
    o.RemainingWork.clear();
    return Change::kSave;
  });
}

// Deletes without decoding the row, so it still works when the remaining work cannot be read.
quarn::Status Store::Clear(const Context& ctx, std::string_view session_id) {
  if (session_id.empty()) return Ok();
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir_));
  return dao::ESMDAO::Delete(ctx, &db, session_id);
}

ObjectiveResult Store::mutate(const Context& ctx, std::string_view session_id,
                              const ChangeFunc& change) {
  if (session_id.empty()) return Error(ErrObjectiveNotFound);
  std::optional<Objective> read;
  bool saved = false;
  quarn::Status done = dao::WriteRootDatabase(ctx, session_dir_, [&](db::Tx& tx) -> quarn::Status {
    Objective o = QUARN_TRY(getObjective(ctx, tx, session_id));
    // Copied before the callback runs, so a refusal or kKeep hands back the objective as stored,
    // even if the callback had already altered `o`.
    read = o;
    switch (QUARN_TRY(change(o))) {
      case Change::kRefuse:
        return Fail(ErrInvalidTransition);
      case Change::kKeep:
        return Ok();
      case Change::kSave:
        break;
    }
    o.UpdatedAt = now_();
    QUARN_TRY(saveObjective(ctx, tx, o));
    saved = true;
    return Ok();
  });
  if (!done) {
    if (IsError(done.error(), ErrInvalidTransition)) return {read, done.error()};
    return done.error();
  }
  // Reached without a save after kKeep: UpdatedAt has not moved and no second read is needed.
  if (!saved) return *read;
  Result<Objective> fresh = Get(ctx, session_id);
  if (!fresh) return fresh.error();
  return *fresh;
}

}  // namespace quarn::esm
