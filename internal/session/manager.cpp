// The manager record, its opening, loading, reloading and getters.
#include "internal/session/manager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "internal/dao/session_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/platform/platform.hpp"
#include "internal/provider/debug.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/rebuild_notices.hpp"
#include "internal/util/files.hpp"
#include "internal/util/log.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::session {
namespace {

// Compared with the summed size of the entry data load() reads, 1,048,576 bytes; from there on it
// asks SQLite to release its cache memory.
constexpr std::size_t kShrinkCacheAfterBytes = 1 << 20;

std::string SessionDirOrDefault(std::string_view dir) {
  return dir.empty() ? platform::SessionDir() : std::string(dir);
}

// True for a directory as well, and false whenever stat fails for whatever reason, a denied
// permission included.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsLoadedType(std::string_view type) {
  for (std::string_view t :
       {kEntryMessage, kEntryModelChange, kEntryModeChange, kEntryThinkingLevelChange,
        kEntryAdditionalDirectories, kEntryCompaction, kEntryContentOverride, kEntrySessionInfo,
        kEntryTurnStart, kEntryTurnEnd, kEntryBranchSummary}) {
    if (type == t) return true;
  }
  return false;
}

// Keeps one stored row in `log`, decoded once to check it and to learn its kind and id; the
// header's own row, labels and unknown types take no part in the log in memory, and a row
// that does not decode is counted in `corrupt`. With `prime`, a message's decoded record is
// kept for the first replay, which would otherwise decode the same text again.
void AppendRow(EntryLog& log, std::string_view type, std::string_view data, int& corrupt,
               bool prime) {
  // Checked before decoding, so that a row of a type the log does not keep is not counted as
  // corrupt.
  if (!IsLoadedType(type)) return;
  Result<Entry> entry = decodeSessionEntry(type, data);
  if (!entry) {
    ++corrupt;
    return;
  }
  // The order matters: the id is read from the decoded entry before its message is moved out
  // below, and PrimeLast attaches that message to the entry just appended.
  log.AppendStored(entry->index(), BaseOf(*entry).ID, data);
  if (prime && entry->index() == kEntryKindOf<MessageEntry>) {
    log.PrimeLast(std::move(std::get<MessageEntry>(*entry).Message));
  }
}

}  // namespace

std::unique_ptr<Manager> Manager::New(std::string cwd, std::string session_dir) {
  return std::unique_ptr<Manager>(
      new Manager(std::move(cwd), SessionDirOrDefault(session_dir), /*sub_agent=*/false));
}

std::unique_ptr<Manager> Manager::NewSubAgent(std::string cwd, std::string session_dir) {
  return std::unique_ptr<Manager>(
      new Manager(std::move(cwd), SessionDirOrDefault(session_dir), /*sub_agent=*/true));
}

// Tells whether a channel type and id may go together. An empty type counts as "local", so an
// empty pair passes and an empty type with id "x" fails; "wechat" and "feishu" need an id, and any
// other type is refused whatever its id.
Status validateBinding(std::string_view channel_type, std::string_view channel_id) {
  const std::string_view type = channel_type.empty() ? std::string_view("local") : channel_type;
  if (type == "local") {
    if (!channel_id.empty()) return Fail("local session cannot have channel ID");
    return Ok();
  }
  if (type != "wechat" && type != "feishu") {
    return Fail(Sprintf("unsupported channel type %q", type));
  }
  if (channel_id.empty()) return Fail(Sprintf("channel ID is required for %s session", type));
  return Ok();
}

namespace {

// The id is taken from the caller, who looked the row up by it. A NULL parent becomes an empty
// string, so a header does not distinguish no parent from an empty one.
Header headerFromRecord(std::string_view id, const dao::SessionRecord& row) {
  Header header;
  header.Type = std::string(kEntrySession);
  header.ID = std::string(id);
  header.Version = static_cast<int>(row.Version);
  header.Cwd = row.CWD;
  header.ParentSession = row.ParentSession.value_or("");
  header.ChannelType = row.ChannelType;
  header.ChannelID = row.ChannelID;
  header.ForkBoundarySeq = row.ForkBoundarySeq;
  header.SeedLength = row.SeedLength;
  header.ForkKind = row.ForkKind;
  header.ExpertID = row.ExpertID;
  header.Timestamp = parseSessionTimestamp(row.Timestamp);
  return header;
}

}  // namespace

// Finds the session id, reads the header row and then every entry into locals, and assigns the
// members only once nothing can fail any more. An early return therefore leaves the manager as it
// was, which Reload counts on. It takes no lock itself: Reload holds mu_ exclusively, and the
// functions that open a session call it before anyone else has the manager.
Status Manager::load() {
  ensureDatabaseRecoveryHook();
  // A handle's content is whatever file the user named: it is never shown, and it counts
  // only when it passes as a session id.
  std::optional<std::string> held = QUARN_TRY(readHandleFileID(file_));
  const bool id_from_content = held.has_value();
  // An id held by the file wins over the one in its name. Only the latter is validated below,
  // since the former has already passed.
  std::string id = held ? std::move(*held) : sessionFileID(file_);
  if (!id_from_content && !id.empty()) QUARN_TRY(ValidateSessionID(id));
  if (id.empty()) return Fail(Sprintf("could not determine session ID from %s", file_));

  // Opened, never created: a handle names a session that must already be registered.
  const std::string db_path = resolveDBPath(file_);
  struct stat db_file {};
  // The regular-file test also turns away a directory at that path, before cachedDB is asked for
  // it.
  if (::stat(db_path.c_str(), &db_file) != 0 || !S_ISREG(db_file.st_mode)) {
    return Fail(Sprintf("no sessions database at %s", db_path));
  }
  db::Database database = QUARN_TRY(dao::cachedDB(db_path));
  dao::SessionDAO sessions(database);
  // The result is kept instead of passed on at once, so that a missing row gets a message naming
  // the session or the handle file, while other database errors go through unchanged.
  Result<dao::SessionRecord> row = sessions.Header(sessionTable(), id);
  if (!row) {
    if (IsError(row.error(), db::ErrNoRows)) {
      if (id_from_content) {
        return Fail(Sprintf("the session of handle file %s is not registered in DB", file_));
      }
      return Fail(Sprintf("session %q not registered in DB", id));
    }
    return Fail(row.error());
  }
  Header header = headerFromRecord(id, *row);

  // Each row is decoded as it is read, to count and skip what does not decode, and kept in
  // its stored form: the records of a long log would take several times its text. The decoded
  // messages wait for the first replay, which almost every opening is for.
  EntryLog entries;
  // The count includes rows that AppendRow leaves out, such as labels and corrupt ones, so the
  // reservation may be too large; ShrinkToFit gives the rest back after reading.
  const std::int64_t rows = QUARN_TRY(sessions.CountEntries(entriesTable(), id));
  entries.Reserve(static_cast<std::size_t>(rows));
  int corrupt = 0;
  std::size_t read_bytes = 0;
  std::int64_t read_seq = 0;
  std::string read_seq_id;
  QUARN_TRY(sessions.VisitEntriesAfter(
      entriesTable(), id, 0,
      [&](std::int64_t seq, std::string_view row_id, std::string_view type,
          std::string_view data) {
        // The position moves on with every row, including those AppendRow skips. Otherwise a later
        // tail reload would read the skipped rows at the end again, and warn again about the
        // corrupt ones.
        read_seq = seq;
        read_seq_id = row_id;
        read_bytes += data.size();
        AppendRow(entries, type, data, corrupt, /*prime=*/true);
      }));
  entries.ShrinkToFit();
  std::optional<std::string> leaf;
  // The leaf is the last entry kept, not the last row read: a label at the end of the table does
  // not become the leaf. An empty log has none.
  if (!entries.empty()) leaf = std::string(entries.IDAt(entries.size() - 1));
  // A long log went through the connection's page cache, and those pages are not read again;
  // a short one is not worth emptying the cache that every other read of the file shares.
  if (read_bytes >= kShrinkCacheAfterBytes) (void)database.Exec("PRAGMA shrink_memory");
  // From here on there are only assignments. The raised generation makes GetReplayState discard a
  // replay built from the previous log.
  header_ = std::move(header);
  cwd_ = row->CWD;
  entries_ = std::move(entries);
  leaf_id_ = std::move(leaf);
  read_seq_ = read_seq;
  read_seq_id_ = std::move(read_seq_id);
  ++log_generation_;
  if (corrupt > 0) {
    log::Warn("session", Sprintf("warning: skipped %d corrupt row(s) in %s", corrupt, file_));
  }
  return Ok();
}

// Brings the log up to date by reading only the rows after read_seq_. The caller holds mu_
// exclusively. Each failure returns before a member is changed, so Reload can fall back on a full
// load from an intact state.
Status Manager::reloadTailLocked() {
  if (!header_ || read_seq_ <= 0) return Fail("nothing read yet");
  const std::string db_path = resolveDBPath(file_);
  db::Database database = QUARN_TRY(dao::cachedDB(db_path));
  dao::SessionDAO sessions(database);
  const std::string id = header_->ID;
  // The header is read again although its session is known, so that changes to the row, such as
  // another work directory, are picked up with the new entries.
  dao::SessionRecord row = QUARN_TRY(sessions.Header(sessionTable(), id));
  // Rows are only ever appended; the last one read still standing under its id means every
  // row before it does too, and new ones all come after it.
  std::optional<std::string> still = QUARN_TRY(sessions.EntryIDAt(entriesTable(), id, read_seq_));
  // A row that no longer exists comes back as an empty optional, which compares unequal to any id
  // and so also leads to the full load.
  if (still != read_seq_id_) return Fail("the rows read before changed");
  // New rows go into a log of their own, so that a read failing halfway leaves entries_ untouched.
  EntryLog tail;
  int corrupt = 0;
  std::int64_t read_seq = read_seq_;
  std::string read_seq_id = read_seq_id_;
  QUARN_TRY(sessions.VisitEntriesAfter(
      entriesTable(), id, read_seq_,
      [&](std::int64_t seq, std::string_view row_id, std::string_view type,
          std::string_view data) {
        read_seq = seq;
        read_seq_id = row_id;
        AppendRow(tail, type, data, corrupt, /*prime=*/false);
      }));
  // The entries this process appended come back as stored ones; when another writer's came
  // between them, the log's order changed from what readers saw.
  const std::size_t kept = entries_.size() - entries_.AppendedCount();
  std::vector<std::string> appended;
  for (std::size_t i = kept; i < entries_.size(); ++i) appended.emplace_back(entries_.IDAt(i));
  entries_.DropAppended();
  entries_.AppendStoredFrom(tail);
  // Say x and y were appended here. If the tail read is x, y, z, positions 8 and 9 are unchanged
  // and a cached replay can simply be extended. If it is w, x, y, position 8 holds w instead of x,
  // and the generation rises so that the cached replay is rebuilt. The size test comes first
  // because the new log may be shorter.
  for (std::size_t i = 0; i < appended.size(); ++i) {
    if (kept + i >= entries_.size() || entries_.IDAt(kept + i) != appended[i]) {
      ++log_generation_;
      break;
    }
  }
  header_ = headerFromRecord(id, row);
  cwd_ = row.CWD;
  if (!entries_.empty()) leaf_id_ = std::string(entries_.IDAt(entries_.size() - 1));
  read_seq_ = read_seq;
  read_seq_id_ = std::move(read_seq_id);
  if (corrupt > 0) {
    log::Warn("session", Sprintf("warning: skipped %d corrupt row(s) in %s", corrupt, file_));
  }
  return Ok();
}

// The work directory and session folder start out empty: load() takes the former from the
// session's row, and sessionDirLocked can derive the latter from the file.
Result<std::unique_ptr<Manager>> Open(std::string_view path) {
  std::unique_ptr<Manager> m(new Manager("", "", /*sub_agent=*/false));
  m->file_ = std::string(path);
  QUARN_TRY(m->load());
  return m;
}

// Builds the handle path for an id and loads through it. The path contains the start time when
// that is readable; otherwise it is the bare id with ".db", the same fallback the listings use.
Result<std::unique_ptr<Manager>> openSessionFromDB(std::string_view id,
                                                   std::string_view session_dir) {
  const std::string dir = SessionDirOrDefault(session_dir);
  std::unique_ptr<Manager> m(new Manager("", dir, /*sub_agent=*/false));
  ensureDatabaseRecoveryHook();
  db::Database database = QUARN_TRY(dao::OpenRootDB(dir));
  dao::SessionDAO sessions(database);
  Time start;
  // A failed lookup does not stop the opening. A missing row is not even logged, because load()
  // runs into it too and returns the proper error; other errors go to the debug log only.
  if (Result<std::string> stamp = sessions.Timestamp("sessions", id); stamp) {
    start = parseSessionTimestamp(*stamp);
  } else if (!IsError(stamp.error(), db::ErrNoRows)) {
    provider::DebugLogf("session open %q read timestamp: %v", id, stamp.error());
  }
  m->file_ =
      start.IsZero() ? JoinPath(dir, std::string(id) + ".db") : virtualSessionFile(dir, id, start);
  QUARN_TRY(m->load());
  return m;
}

// Tries the value as a complete id first, then as the beginning of one among the sessions of
// `cwd`. With ab12 and ab34 there, "ab1" opens ab12 and "ab" is refused as ambiguous.
Result<std::unique_ptr<Manager>> OpenByID(std::string_view cwd, std::string_view session_dir,
                                          std::string_view value) {
  QUARN_TRY(ValidateSessionID(value));
  const std::string dir = SessionDirOrDefault(session_dir);
  const auto not_found = [&] { return Sprintf("session %s not found for cwd %s", value, cwd); };
  if (!FileExists(dao::rootDBPath(dir))) return Fail(not_found());
  ensureDatabaseRecoveryHook();
  db::Database database = QUARN_TRY(dao::OpenRootDB(dir));
  dao::SessionDAO sessions(database);
  // A complete id that belongs to another work directory is not opened; the search goes on below
  // and is limited to `cwd`.
  if (sessions.FindExact("sessions", value)) {
    if (Result<dao::SessionRecord> row = sessions.Header("sessions", value);
        row && row->CWD == cwd) {
      return openSessionFromDB(value, dir);
    }
  }
  const std::vector<std::string> ids = QUARN_TRY(sessions.PrefixIDs("sessions", cwd, value));
  if (ids.empty()) return Fail(not_found());
  if (ids.size() > 1) return Fail(Sprintf("session ID %s is ambiguous for cwd %s", value, cwd));
  return openSessionFromDB(ids.front(), dir);
}

// Takes complete ids only and looks at no work directory, so it opens a session wherever it was
// started.
Result<std::unique_ptr<Manager>> OpenByIDExact(std::string_view session_dir, std::string_view id) {
  if (id.empty()) return Fail("session id is empty");
  QUARN_TRY(ValidateSessionID(id));
  const std::string dir = SessionDirOrDefault(session_dir);
  if (!FileExists(dao::rootDBPath(dir))) return Fail(Sprintf("session %s not found", id));
  return openSessionFromDB(id, dir);
}

// Reads the one header row and no entries, which makes it much cheaper than opening the session. A
// missing database or session is an empty optional, not an error; an empty or invalid id and any
// other database failure are errors.
Result<std::optional<Header>> ReadHeaderByIDExact(std::string_view session_dir,
                                                  std::string_view id) {
  if (id.empty()) return Fail("session id is empty");
  QUARN_TRY(ValidateSessionID(id));
  const std::string dir = SessionDirOrDefault(session_dir);
  if (!FileExists(dao::rootDBPath(dir))) return std::optional<Header>();
  db::Database database = QUARN_TRY(dao::OpenRootDB(dir));
  Result<dao::SessionRecord> row = dao::SessionDAO(database).Header("sessions", id);
  if (!row) {
    if (IsError(row.error(), db::ErrNoRows)) return std::optional<Header>();
    return Fail(row.error());
  }
  return std::optional<Header>(headerFromRecord(id, *row));
}

Result<std::unique_ptr<Manager>> OpenByPathOrID(std::string_view cwd, std::string_view session_dir,
                                                std::string_view value) {
  if (value.empty()) return Fail("session value is empty");
  // The ending alone is enough: "s1.db" is opened as a path even without a slash, while "s1" is
  // looked up as an id. The work directory and session folder play no part for a path.
  if (value.ends_with(".db") || value.find('/') != std::string_view::npos) return Open(value);
  return OpenByID(cwd, session_dir, value);
}

// Reads the tail when it can and the whole session when it cannot. If the full load fails too, the
// earlier state is put back, so the manager still answers with what it knew before.
Status Manager::Reload() {
  std::unique_lock lock(mu_);
  if (file_.empty()) return Fail("session manager is not initialized");
  // A run reloads its session several times; each reads what was written since, so that a
  // run's cost does not grow with the rows that came before it.
  if (reloadTailLocked()) return Ok();
  std::optional<Header> header = std::move(header_);
  EntryLog entries = std::move(entries_);
  std::optional<std::string> leaf = std::move(leaf_id_);
  std::string cwd = cwd_;
  // The resets are needed after the moves, because an optional that was moved from still holds a
  // value.
  header_.reset();
  entries_.clear();
  leaf_id_.reset();
  // read_seq_, read_seq_id_ and the generation need no saving, since load() changes them only when
  // it succeeds.
  if (Status loaded = load(); !loaded) {
    header_ = std::move(header);
    entries_ = std::move(entries);
    leaf_id_ = std::move(leaf);
    cwd_ = std::move(cwd);
    return loaded;
  }
  return Ok();
}

// Like the getters below, this returns a copy made under the shared lock, so the result stays
// valid when another thread reloads the session.
std::optional<std::string> Manager::GetLeafID() const {
  std::shared_lock lock(mu_);
  return leaf_id_;
}

std::optional<CompactionEntry> Manager::GetLatestCompaction() const {
  std::shared_lock lock(mu_);
  return entries_.Latest<CompactionEntry>();
}

std::optional<ModelChangeEntry> Manager::GetLatestModelChange() const {
  std::shared_lock lock(mu_);
  return entries_.Latest<ModelChangeEntry>();
}

std::optional<ModeChangeEntry> Manager::GetLatestModeChange() const {
  std::shared_lock lock(mu_);
  return entries_.Latest<ModeChangeEntry>();
}

std::optional<ThinkingLevelChangeEntry> Manager::GetLatestThinkingLevelChange() const {
  std::shared_lock lock(mu_);
  return entries_.Latest<ThinkingLevelChangeEntry>();
}

std::optional<AdditionalDirectoriesEntry> Manager::GetLatestAdditionalDirectories() const {
  std::shared_lock lock(mu_);
  std::optional<AdditionalDirectoriesEntry> latest = entries_.Latest<AdditionalDirectoriesEntry>();
  // A recorded empty list is returned as an absent one, so that callers have a single form of "no
  // directories" to handle.
  if (latest && latest->Directories && latest->Directories->empty()) latest->Directories.reset();
  return latest;
}

std::string Manager::GetFile() const {
  std::shared_lock lock(mu_);
  return file_;
}

// The caller must hold mu_; locking is left to GetSessionDir because a shared mutex must not be
// locked twice by one thread. A folder that was set wins over the one containing the database, and
// with neither the result is empty.
std::string Manager::sessionDirLocked() const {
  if (!session_dir_.empty()) return session_dir_;
  if (!file_.empty()) return Dir(resolveDBPath(file_));
  return "";
}

std::string Manager::GetSessionDir() const {
  std::shared_lock lock(mu_);
  return sessionDirLocked();
}

std::optional<Header> Manager::GetHeader() const {
  std::shared_lock lock(mu_);
  return header_;
}

// Decodes the whole log on every call while holding the lock, so it is costly for a long session.
std::vector<Entry> Manager::GetEntries() const {
  std::shared_lock lock(mu_);
  return entries_.Decoded();
}

std::string Manager::GetCwd() const {
  std::shared_lock lock(mu_);
  return cwd_;
}

// Returns the messages to replay with their entry ids, from the cache when that still fits the
// log, otherwise built from all entries. The shared lock keeps the log still, while replay_mu_
// serialises the readers, which change the cache and use up primed messages. Take mu_ before
// replay_mu_, as here, wherever both are needed.
ReplayState Manager::GetReplayState() const {
  std::shared_lock lock(mu_);
  std::lock_guard cache_lock(replay_mu_);
  const std::string session_id = header_ ? header_->ID : "";
  // The cache fits only the same session and generation, and only a log at least as long as the
  // one it covered. A replay that involved content overrides is not extended.
  if (replay_cache_ && replay_cache_->generation == log_generation_ &&
      replay_cache_->session_id == session_id && !replay_cache_->overrides &&
      replay_cache_->entries <= entries_.size()) {
    // Entries added since that only add messages extend the replay; a compaction or an
    // override reshapes it, and it is built afresh.
    bool plain = true;
    for (std::size_t i = replay_cache_->entries; i < entries_.size() && plain; ++i) {
      const EntryKind kind = entries_.KindAt(i);
      plain = kind != kEntryKindOf<CompactionEntry> && kind != kEntryKindOf<ContentOverrideEntry>;
    }
    if (plain) {
      ReplayState& state = replay_cache_->state;
      // If the cache covers 5 entries and a message and a model change were added, the message is
      // appended to the state, the model change is passed over, and the cache then covers 7.
      for (std::size_t i = replay_cache_->entries; i < entries_.size(); ++i) {
        if (entries_.KindAt(i) != kEntryKindOf<MessageEntry>) continue;
        entries_.Take(i, [&](Entry&& e) {
          state.Messages.push_back(
              provider::NormalizeMessage(std::move(std::get<MessageEntry>(e).Message)).Message);
        });
        // Pushed for each message pushed above, so that both lists stay the same length and index
        // i means the same entry in each.
        state.EntryIDs.emplace_back(entries_.IDAt(i));
      }
      replay_cache_->entries = entries_.size();
      // Primed messages serve only a first build; once a replay exists they would just take up
      // memory.
      entries_.DropPrimed();
      // `state` refers into the cache, so this returns a copy and the caller's changes do not
      // reach the cached one.
      return state;
    }
  }
  ReplayState state;
  // The messages load() decoded are handed over instead of being decoded a second time; whatever
  // the build did not take is released right after.
  if (entries_.HasPrimed()) {
    state = buildReplayState(entries_, [this](std::size_t i) { return entries_.TakePrimed(i); });
    entries_.DropPrimed();
  } else {
    state = buildReplayState(entries_);
  }
  // The first build is not cached, as keeping it would hold a second copy of every message for a
  // manager that may replay just once. The second build is stored, and the third call is the first
  // that can profit.
  if (++replay_builds_ >= 2) {
    bool overrides = false;
    for (std::size_t i = 0; i < entries_.size() && !overrides; ++i) {
      overrides = entries_.KindAt(i) == kEntryKindOf<ContentOverrideEntry>;
    }
    replay_cache_ = ReplayCache{.generation = log_generation_,
                                .session_id = session_id,
                                .entries = entries_.size(),
                                .overrides = overrides,
                                .state = state};
  } else {
    replay_cache_.reset();
  }
  return state;
}

std::vector<provider::Message> Manager::GetMessages() const { return GetReplayState().Messages; }

// The visitor runs under the shared lock. It must not call anything on this manager that takes mu_
// exclusively, such as Reload, which would wait for itself.
void Manager::VisitMessages(const ReplayVisitor& fn) const {
  std::shared_lock lock(mu_);
  visitReplayMessages(entries_, fn);
}

void Manager::VisitMessages(std::size_t begin, std::size_t end, const ReplayVisitor& fn) const {
  std::shared_lock lock(mu_);
  visitReplayMessages(entries_, begin, end, fn);
}

void Manager::VisitLoggedMessages(const ReplayVisitor& fn) const {
  std::shared_lock lock(mu_);
  visitLoggedMessages(entries_, fn);
}

// Works on the log directly, so asking for the count neither builds a replay nor brings the
// caching in GetReplayState any closer.
std::size_t Manager::MessageCount() const {
  std::shared_lock lock(mu_);
  return replayMessageCount(entries_);
}

// Opens and loads the whole session to read one entry. A session that recorded no directories
// gives an empty list; an error means that the session could not be opened.
Result<std::vector<std::string>> LatestAdditionalDirectoriesByID(std::string_view session_dir,
                                                                 std::string_view id) {
  std::unique_ptr<Manager> m = QUARN_TRY(OpenByIDExact(session_dir, id));
  std::optional<AdditionalDirectoriesEntry> latest = m->GetLatestAdditionalDirectories();
  if (!latest || !latest->Directories) return std::vector<std::string>();
  return *latest->Directories;
}

// An empty optional means the session opened but never recorded a model change, which callers can
// tell apart from a failed opening.
Result<std::optional<ModelChangeEntry>> LatestModelChangeByID(std::string_view session_dir,
                                                              std::string_view id) {
  std::unique_ptr<Manager> m = QUARN_TRY(OpenByIDExact(session_dir, id));
  return m->GetLatestModelChange();
}

}  // namespace quarn::session
