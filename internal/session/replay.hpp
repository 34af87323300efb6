// Replay: the conversation a session log stands for, computed afresh from its entries. Each
// message is replaced by its latest content override; each compaction folds the messages
// before its first kept entry into one summary message.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/message.hpp"
#include "internal/session/entry_log.hpp"
#include "internal/session/records.hpp"

namespace quarn::session {

/// Element i of EntryIDs is the id of the "message" entry behind Messages[i]; "" for a
/// compaction summary.
struct ReplayState {
  std::vector<provider::Message> Messages;
  std::vector<std::string> EntryIDs;
};

/// One message with its place in the log (the message paging's form).
struct SequencedMessage {
  std::int64_t Seq = 0;
  std::string EntryID;
  provider::Message Message;
};

/// The sequenced replay state; EntryIDs holds a compaction's own id for its summary.
struct SequencedReplayState {
  std::vector<SequencedMessage> Messages;
  std::vector<std::string> EntryIDs;
};

/// The replay of `entries` (log order). Never fails: a compaction that cannot be placed is
/// skipped with a warning line.
ReplayState buildReplayState(const EntrySource& entries);
ReplayState buildReplayState(const std::vector<Entry>& entries);
/// The same, taking each shown message from `primed` (given the message entry's index) when
/// it has it, rather than decoding the entry again; an override is always decoded.
using PrimedMessages = std::function<std::optional<provider::Message>(std::size_t entry)>;
ReplayState buildReplayState(const EntrySource& entries, const PrimedMessages& primed);

/// Calls `fn` with each message of the replay of `entries`, in order, one at a time: a reader
/// that only looks, such as a transcript, never holds the whole conversation twice. Without
/// compactions the messages (or their overrides) come as logged, without the normalised copies
/// buildReplayState makes. `fn` gets each message with its entry id (ReplayState's EntryIDs);
/// the reference lasts for the call only.
using ReplayVisitor = std::function<void(std::string_view entry_id, const provider::Message&)>;
void visitReplayMessages(const EntrySource& entries, const ReplayVisitor& fn);
void visitReplayMessages(const std::vector<Entry>& entries, const ReplayVisitor& fn);
/// The same for the replay's messages [begin, end) only (clamped to the replay): the others
/// are not decoded.
void visitReplayMessages(const EntrySource& entries, std::size_t begin, std::size_t end,
                         const ReplayVisitor& fn);
/// Calls `fn` with every message entry of the log, in order, as its latest override shows it:
/// compactions fold nothing here. The reference lasts for the call only.
void visitLoggedMessages(const EntrySource& entries, const ReplayVisitor& fn);
/// The number of messages of the replay, without decoding them.
std::size_t replayMessageCount(const EntrySource& entries);

/// Applies one compaction to a sequenced state in place (a null state is left alone); `seq` is
/// the compaction row's.
void applySequencedCompactionEntry(SequencedReplayState* state, std::int64_t seq,
                                   const CompactionEntry& compaction);

/// The summary message of a compaction, stamped now.
provider::Message compactionSummaryMessage(const CompactionEntry& compaction);

/// The newest replayed message entry that a new compaction keeping from `first_kept` would
/// fold; "" when none.
std::string lastSummarizedEntryIDLocked(const EntrySource& entries, std::string_view first_kept);
std::string lastSummarizedEntryIDLocked(const std::vector<Entry>& entries,
                                        std::string_view first_kept);

/// A normalised deep copy of `message` (tool-call arguments repaired); changing the copy
/// never changes the original.
provider::Message cloneMessage(const provider::Message& message);
provider::ContentBlock cloneContentBlock(const provider::ContentBlock& block);

}  // namespace quarn::session
