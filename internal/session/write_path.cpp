// Session creation and the write path: the Init family, lazy creation by a first append,
// ContinueRecent, the appends, and the write transaction with its lease and leaf fences.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "internal/dao/session_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/rebuild_notices.hpp"
#include "internal/util/files.hpp"
#include "internal/util/id.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::session {
namespace {

// Limits the retries when generated ids collide; an id given by the caller gets one attempt.
constexpr int kCreateAttempts = 8;
// Messages per transaction in AppendMessages: 150 messages are written as 64, 64 and 22.
constexpr std::size_t kBatchSize = 64;

struct IDGenerator {
  std::mutex mu;
  std::function<std::string()> generate;  // guarded by mu; empty: GenerateID
};

// Allocated once and never destroyed, so it stays usable while other static objects are being torn
// down at exit.
IDGenerator& Generator() {
  static auto* g = new IDGenerator();
  return *g;
}

// The lock is held while the generator runs, so a replacement waits for it. A generator must not
// install another one itself, as that would lock the same mutex twice.
std::string NewSessionID() {
  IDGenerator& g = Generator();
  std::lock_guard lock(g.mu);
  return g.generate ? g.generate() : GenerateID();
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Wraps ErrSessionModified so that callers can recognize the conflict with IsError. A missing
// expected leaf is shown as an empty string.
Error LeafMismatch(const std::optional<std::string>& expected, const std::string& current) {
  return Errorf("%w: expected leaf %q, current leaf %q; reopen the session before writing",
                Error(ErrSessionModified), expected.value_or(""), current);
}

}  // namespace

namespace detail {
// An empty function brings back GenerateID.
void SetSessionIDGeneratorForTest(std::function<std::string()> generate) {
  IDGenerator& g = Generator();
  std::lock_guard lock(g.mu);
  g.generate = std::move(generate);
}
}  // namespace detail

// ---- creation ---------------------------------------------------------------------------

Status Manager::initWithBindingLocked(std::string_view id, std::string_view channel_type,
                                      std::string_view channel_id) {
  // Checked before any member changes, so an invalid id leaves the manager as it was.
  if (!id.empty()) QUARN_TRY(ValidateSessionID(id));
  std::optional<Error> collision;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    // The same start time goes into the header and the session's file name.
    const Time start = Time::Now();
    const std::string session_id = id.empty() ? NewSessionID() : std::string(id);
    Header header;
    header.Type = std::string(kEntrySession);
    header.Version = 3;
    header.ID = session_id;
    header.Timestamp = start;
    header.Cwd = cwd_;
    header.ChannelType = std::string(channel_type);
    header.ChannelID = std::string(channel_id);
    // Must be set before writeEntry, which takes the session id and the columns of the session row
    // from header_.
    header_ = header;
    entries_.clear();
    ++log_generation_;
    // The first entry after the header has no parent; the header record itself does not become the
    // leaf.
    leaf_id_.reset();
    file_ = virtualSessionFile(session_dir_, session_id, start);
    std::string handle_file;
    // Matches the text anywhere in the folder's path. Such sessions also get a file on disk
    // holding their id, placed in a folder derived from cwd_.
    if (session_dir_.find("channels") != std::string::npos) {
      const std::string dir = sessionDirForCwd(cwd_, session_dir_);
      if (Status made = EnsureDir(dir, 0700); !made) {
        // file_ and header_ are cleared together: an empty file_ is what ensureSessionLocked takes
        // as unbound, so a later append tries creation again.
        file_.clear();
        header_.reset();
        return Fail(Errorf("create session dir: %w", made.error()));
      }
      file_ = JoinPath(dir, Base(file_));
      handle_file = file_;
    }
    Status written = writeEntry(LogRecord(header));
    if (written) {
      if (!handle_file.empty()) {
        // Written after the commit, so an id whose session could not be stored is not put in the
        // handle file. resolveEntryWriteTarget reads the id back from it when there is no header
        // in memory.
        Status saved = WriteFileAtomic(handle_file, session_id, {.mode = 0600});
        if (!saved) return Fail(Errorf("write session handle file: %w", saved.error()));
      }
      return Ok();
    }
    // Nothing was stored: back to unbound, so that no entry is written without its row.
    file_.clear();
    header_.reset();
    // Only a collision of a generated id is worth another attempt. A given id would collide again,
    // and other errors are not cured by a new id.
    if (!id.empty() || !IsError(written.error(), ErrSessionIDExists)) return written;
    collision = written.error();
  }
  // The loop ends by itself only after recording a collision in every round, so the optional holds
  // a value here.
  return Fail(Errorf("generate unique session ID: %w", *collision));
}

Status Manager::Init() { return InitWithID(""); }

Status Manager::InitWithID(std::string_view id) {
  std::unique_lock lock(mu_);
  return initWithBindingLocked(id, "local", "");
}

Status Manager::InitWithBinding(std::string_view channel_type, std::string_view channel_id) {
  return InitWithIDAndBinding("", channel_type, channel_id);
}

Status Manager::InitWithIDAndBinding(std::string_view id, std::string_view channel_type,
                                     std::string_view channel_id) {
  // Checked before the lock is taken and before any state changes.
  QUARN_TRY(validateBinding(channel_type, channel_id));
  std::unique_lock lock(mu_);
  return initWithBindingLocked(id, channel_type, channel_id);
}

// Lets the first append create the session. The caller holds mu_ exclusively, since this may
// replace the header, log, leaf and file.
Status Manager::ensureSessionLocked() {
  if (!file_.empty()) return Ok();
  return initWithBindingLocked("", "local", "");
}

Result<std::unique_ptr<Manager>> ContinueRecent(std::string_view cwd,
                                                std::string_view session_dir) {
  std::vector<SessionInfo> sessions = QUARN_TRY(ListForDir(cwd, session_dir));
  if (!sessions.empty()) {
    // Newest first; the stable sort keeps the listing's order among sessions with equal times.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const auto& a, const auto& b) { return a.ModTime > b.ModTime; });
    return Open(sessions.front().Path);
  }
  std::unique_ptr<Manager> m = Manager::New(std::string(cwd), std::string(session_dir));
  // Creates and stores the new session at once rather than waiting for a first append.
  QUARN_TRY(m->Init());
  return m;
}

// ---- the write transaction --------------------------------------------------------------

Result<Manager::WriteTarget> Manager::resolveEntryWriteTarget() const {
  WriteTarget target;
  target.db_path = resolveDBPath(file_);
  if (Status made = EnsureDir(Dir(target.db_path), 0700); !made) {
    return Fail(Errorf("create db dir: %w", made.error()));
  }
  // Asked, never opened: closing any descriptor of the file would drop the fcntl locks that
  // SQLite holds on it for this process, and another process could then delete the WAL.
  if (::faccessat(AT_FDCWD, target.db_path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
    // A missing file does not end up here: ENOENT is let through because the first write of a new
    // folder finds no database yet.
    return Fail(Errorf("open session file: %w", ErrnoError("open", target.db_path, errno)));
  }
  // The header in memory decides first, then the trimmed content of the session file, then an id
  // taken from the file name if that file does not exist. Other read errors, or an empty file,
  // leave the id empty and are refused below.
  if (header_) {
    target.session_id = header_->ID;
  } else if (Result<std::string> content = ReadFile(file_); content) {
    target.session_id = TrimSpace(*content);
  } else if (IsError(content.error(), kNotExist)) {
    target.session_id = sessionFileID(file_);
  }
  if (target.session_id.empty()) return Fail("no session ID found for writeEntry");
  return target;
}

// Stores one record in a transaction of its own: lease check, leaf check, the session row for a
// header, then the entry. It leaves entries_ and leaf_id_ alone; callers update those once it
// succeeds.
Status Manager::writeEntry(const LogRecord& record) {
  const WriteTarget target = QUARN_TRY(resolveEntryWriteTarget());
  const EntryMetadata meta = getEntryMetadata(record);
  // Serialized before the transaction begins, so a record that cannot be encoded never opens one.
  const std::string data = QUARN_TRY(marshalSessionEntry(record));
  ensureDatabaseRecoveryHook();
  db::Database database = QUARN_TRY(dao::cachedDB(target.db_path));
  Result<db::Tx> begun = database.Begin();
  if (!begun) return Fail(Errorf("begin writing session entry: %w", begun.error()));
  db::Tx& tx = *begun;  // rolled back by its destructor on every early return
  // Checked inside the transaction that writes, so the check and the insert stand or fall
  // together.
  QUARN_TRY(lease::validateRuntimeLeaseTx(tx, Dir(target.db_path), target.session_id));
  const bool is_header = meta.Type == kEntrySession;
  // A header starts the log and has no parent to compare.
  if (!is_header) {
    Result<std::string> leaf =
        dao::SessionDAO::CurrentLeaf(tx, entriesTable(), target.session_id, kEntrySession);
    if (!leaf) return Fail(Errorf("read current session leaf: %w", leaf.error()));
    // The record must follow the last stored entry. If this manager's leaf is "a" and another
    // writer has since added "b", the stored leaf "b" differs from the parent "a" and the write is
    // refused, which keeps the log from forking.
    if (*leaf != meta.ParentID.value_or("")) return Fail(LeafMismatch(meta.ParentID, *leaf));
  }
  // The session row and its header entry are committed together, so neither exists without the
  // other.
  if (is_header && header_) {
    dao::SessionRow row;
    row.ID = target.session_id;
    row.CWD = cwd_;
    row.Timestamp = FormatRFC3339Nano(header_->Timestamp);
    row.ParentSession = header_->ParentSession;
    row.Version = header_->Version;
    row.ChannelType = header_->ChannelType;
    row.ChannelID = header_->ChannelID;
    row.ForkBoundarySeq = header_->ForkBoundarySeq;
    row.SeedLength = header_->SeedLength;
    row.ForkKind = header_->ForkKind;
    row.ExpertID = header_->ExpertID;
    if (Status inserted = dao::SessionDAO::InsertSession(tx, sessionTable(), row); !inserted) {
      // SQLite names the table and column in this message. Only the message is lowered, so the
      // table name must be lower case itself for the search to match.
      const std::string unique = "unique constraint failed: " + std::string(sessionTable()) + ".id";
      if (Lower(inserted.error().message()).find(unique) != std::string::npos) {
        // This error is what makes initWithBindingLocked try another generated id; other insert
        // failures end the creation.
        return Fail(Errorf("%w: %s", Error(ErrSessionIDExists), inserted.error().message()));
      }
      return Fail(Errorf("register session: %w", inserted.error()));
    }
  }
  QUARN_TRY(dao::SessionDAO::InsertEntry(tx, entriesTable(), target.session_id, meta.ID, meta.Type,
                                         meta.ParentID, FormatRFC3339Nano(meta.Timestamp), data));
  if (Status committed = tx.Commit(); !committed) {
    return Fail(Errorf("commit session entry: %w", committed.error()));
  }
  return Ok();
}

// Stores a batch in one transaction, so either every record is kept or none. The caller must have
// linked each record to the one before it.
Status Manager::writeEntries(const std::vector<MessageEntry>& records) {
  if (records.empty()) return Ok();
  const WriteTarget target = QUARN_TRY(resolveEntryWriteTarget());
  std::vector<std::string> data;
  data.reserve(records.size());
  for (const MessageEntry& r : records) data.push_back(QUARN_TRY(marshalSessionEntry(Entry(r))));
  ensureDatabaseRecoveryHook();
  db::Database database = QUARN_TRY(dao::cachedDB(target.db_path));
  Result<db::Tx> begun = database.Begin();
  if (!begun) return Fail(Errorf("begin writing session entries: %w", begun.error()));
  db::Tx& tx = *begun;
  QUARN_TRY(lease::validateRuntimeLeaseTx(tx, Dir(target.db_path), target.session_id));
  Result<std::string> leaf =
      dao::SessionDAO::CurrentLeaf(tx, entriesTable(), target.session_id, kEntrySession);
  if (!leaf) return Fail(Errorf("read current session leaf: %w", leaf.error()));
  // Only the first parent is compared with the stored leaf; the later parents are ids from this
  // batch that are not stored yet.
  if (*leaf != records.front().ParentID.value_or("")) {
    return Fail(LeafMismatch(records.front().ParentID, *leaf));
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    const MessageEntry& r = records[i];
    // data[i] is the serialized form of records[i], so both vectors must keep the same order.
    QUARN_TRY(dao::SessionDAO::InsertEntry(tx, entriesTable(), target.session_id, r.ID,
                                           kEntryMessage, r.ParentID,
                                           FormatRFC3339Nano(r.Timestamp), data[i]));
  }
  if (Status committed = tx.Commit(); !committed) {
    return Fail(Errorf("commit session entries: %w", committed.error()));
  }
  return Ok();
}

// ---- appends ----------------------------------------------------------------------------

EntryBase Manager::NewEnvelope(std::string_view type) const {
  EntryBase base;
  base.Type = std::string(type);
  base.ID = GenerateID();
  // Valid only while the leaf stays put, so callers hold mu_ from here until the entry has been
  // appended.
  base.ParentID = leaf_id_;
  base.Timestamp = Time::Now();
  return base;
}

// Writes to the database first and touches memory only on success, so after a failure entries_ and
// leaf_id_ still describe the log this manager knew.
Result<std::string> Manager::appendLocked(Entry entry) {
  QUARN_TRY(writeEntry(LogRecord(entry)));
  // Copied before the entry is moved into the log.
  std::string id = BaseOf(entry).ID;
  entries_.Append(std::move(entry));
  leaf_id_ = id;
  return id;
}

Result<std::string> Manager::AppendMessage(const provider::Message& message) {
  // Normalized before locking, which keeps that work out of the exclusive section.
  provider::Message normalized = provider::NormalizeMessage(message).Message;
  std::unique_lock lock(mu_);
  QUARN_TRY(ensureSessionLocked());
  MessageEntry entry;
  // Assigns only the base part, so the message field is filled separately.
  static_cast<EntryBase&>(entry) = NewEnvelope(kEntryMessage);
  entry.Message = std::move(normalized);
  return appendLocked(std::move(entry));
}

// Appends in batches under a single lock, so no other append on this manager can come between
// them. Each batch is its own transaction; a later failure does not undo earlier ones.
Result<std::vector<std::string>> Manager::AppendMessages(
    const std::vector<provider::Message>& messages) {
  std::vector<std::string> ids;
  if (messages.empty()) return ids;
  std::unique_lock lock(mu_);
  QUARN_TRY(ensureSessionLocked());
  for (std::size_t start = 0; start < messages.size(); start += kBatchSize) {
    const std::size_t end = std::min(messages.size(), start + kBatchSize);
    const Time stamp = Time::Now();
    std::vector<MessageEntry> batch;
    batch.reserve(end - start);
    // The chain is built on a local copy, as leaf_id_ may move only after the batch is stored.
    // With leaf x, messages A, B and C get the parents x, A and B.
    std::optional<std::string> parent = leaf_id_;
    for (std::size_t i = start; i < end; ++i) {
      MessageEntry entry;
      entry.Type = std::string(kEntryMessage);
      entry.ID = GenerateID();
      entry.ParentID = parent;
      entry.Timestamp = stamp;
      entry.Message = provider::NormalizeMessage(messages[i]).Message;
      parent = entry.ID;
      batch.push_back(std::move(entry));
    }
    if (Status written = writeEntries(batch); !written) {
      // The batches before this one are stored and in memory: say which they are.
      return Fail(Error::WithCause(written.error().message(), written.error())
                      .WithPayload(CommittedMessageIDs{ids}));
    }
    for (MessageEntry& entry : batch) {
      ids.push_back(entry.ID);
      // After the loop the leaf is the batch's last entry, which the next batch takes as its first
      // parent.
      leaf_id_ = entry.ID;
      entries_.Append(std::move(entry));
    }
  }
  return ids;
}

Result<std::string> Manager::AppendModelChange(std::string_view provider_name,
                                               std::string_view model_id) {
  std::unique_lock lock(mu_);
  QUARN_TRY(ensureSessionLocked());
  ModelChangeEntry entry;
  static_cast<EntryBase&>(entry) = NewEnvelope(kEntryModelChange);
  entry.Provider = std::string(provider_name);
  entry.ModelID = std::string(model_id);
  return appendLocked(std::move(entry));
}

Result<std::string> Manager::AppendModeChange(std::string_view mode) {
  std::unique_lock lock(mu_);
  QUARN_TRY(ensureSessionLocked());
  ModeChangeEntry entry;
  static_cast<EntryBase&>(entry) = NewEnvelope(kEntryModeChange);
  entry.Mode = std::string(mode);
  return appendLocked(std::move(entry));
}

Result<std::string> Manager::AppendThinkingLevelChange(std::string_view level) {
  std::unique_lock lock(mu_);
  QUARN_TRY(ensureSessionLocked());
  ThinkingLevelChangeEntry entry;
  static_cast<EntryBase&>(entry) = NewEnvelope(kEntryThinkingLevelChange);
  entry.ThinkingLevel = std::string(level);
  return appendLocked(std::move(entry));
}

Result<std::string> Manager::AppendAdditionalDirectories(
    const std::vector<std::string>& directories) {
  std::unique_lock lock(mu_);
  QUARN_TRY(ensureSessionLocked());
  AdditionalDirectoriesEntry entry;
  static_cast<EntryBase&>(entry) = NewEnvelope(kEntryAdditionalDirectories);
  // An empty list leaves the entry's field at its default value.
  if (!directories.empty()) entry.Directories = directories;
  return appendLocked(std::move(entry));
}

Result<std::string> Manager::AppendCompaction(std::string_view summary,
                                              std::string_view first_kept_entry_id,
                                              std::int64_t tokens_before) {
  std::unique_lock lock(mu_);
  QUARN_TRY(ensureSessionLocked());
  CompactionEntry entry;
  // Bookkeeping from the log as it stands, before the new record.
  if (std::optional<CompactionEntry> previous = entries_.Latest<CompactionEntry>()) {
    // Versions count up from 1 for the first compaction. A previous entry with a version below 1
    // is treated as the first, so its successor gets 2.
    entry.SummaryVersion = previous->SummaryVersion >= 1 ? previous->SummaryVersion + 1 : 2;
    entry.PreviousCompactionID = previous->ID;
  } else {
    entry.SummaryVersion = 1;
  }
  entry.LastSummarizedEntry = lastSummarizedEntryIDLocked(entries_, first_kept_entry_id);
  static_cast<EntryBase&>(entry) = NewEnvelope(kEntryCompaction);
  entry.Summary = std::string(summary);
  entry.FirstKeptEntry = std::string(first_kept_entry_id);
  entry.TokensBefore = tokens_before;
  return appendLocked(std::move(entry));
}

// Records a replacement as a new entry and leaves the target entry in the log unchanged.
Result<std::string> Manager::AppendContentOverride(std::string_view target_entry_id,
                                                   std::string_view reason, std::string_view code,
                                                   const provider::Message& message) {
  // Refused before locking, so a blank id does not create a session.
  if (TrimSpace(target_entry_id).empty())
    return Fail("content override target entry ID is required");
  std::unique_lock lock(mu_);
  QUARN_TRY(ensureSessionLocked());
  bool is_message = false;
  for (std::size_t i = 0; i < entries_.size() && !is_message; ++i) {
    // Both the kind and the id must match, so the id of a title or compaction entry is rejected.
    // The id is compared as given, without trimming.
    is_message = entries_.KindAt(i) == kEntryKindOf<MessageEntry> &&
                 entries_.IDAt(i) == target_entry_id;
  }
  if (!is_message) {
    return Fail(Sprintf("content override target %s is not a message entry", target_entry_id));
  }
  ContentOverrideEntry entry;
  static_cast<EntryBase&>(entry) = NewEnvelope(kEntryContentOverride);
  entry.TargetEntryID = std::string(target_entry_id);
  entry.Message = cloneMessage(provider::NormalizeMessage(message).Message);
  entry.Reason = std::string(reason);
  entry.Code = std::string(code);
  return appendLocked(std::move(entry));
}

Result<std::string> Manager::AppendSessionTitle(std::string_view title, std::string_view source) {
  // Title and source are checked before ensureSessionLocked, so rejected input creates no session.
  const std::string name(TrimSpace(title));
  if (name.empty()) return Fail("session title is required");
  if (source != "manual" && source != "auto") return Fail("invalid session title source");
  std::unique_lock lock(mu_);
  QUARN_TRY(ensureSessionLocked());
  SessionInfoEntry entry;
  static_cast<EntryBase&>(entry) = NewEnvelope(kEntrySessionInfo);
  entry.Name = name;
  entry.Source = std::string(source);
  return appendLocked(std::move(entry));
}

// Makes up to three attempts to add a title on top of the latest stored log. Another writer can
// still append between the reload and the write, and the leaf check then reports
// ErrSessionModified.
Result<std::string> Manager::AppendSessionTitleAfterLatest(std::string_view title,
                                                           std::string_view source) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    QUARN_TRY(Reload());
    Result<std::string> appended = AppendSessionTitle(title, source);
    // Only that conflict is retried, since a fresh reload can resolve it. Success, other errors
    // and the third conflict go straight to the caller.
    if (appended || attempt == kAttempts || !IsError(appended.error(), ErrSessionModified)) {
      return appended;
    }
  }
}

}  // namespace quarn::session
