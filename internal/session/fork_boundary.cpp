// Where a fork ends: at the end of a closed turn (or, for sessions without turns, of a
// finished run's time window), or at a requested assistant reply that ends its turn with
// text and no tool call; then over the metadata entries that follow, up to the next turn.
#include <algorithm>

#include "internal/dao/terminal_run_status.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/fork.hpp"
#include "internal/session/ids.hpp"
#include "internal/util/strings.hpp"

namespace quarn::session {
namespace {

// Gives nullopt both for another entry type and for a message that does not decode. A caller that
// must tell these apart checks the type first, as the legacy path does.
std::optional<provider::Message> DecodeMessage(const forkSourceEntry& entry) {
  if (entry.Type != kEntryMessage) return std::nullopt;
  Result<Entry> decoded = decodeSessionEntry(kEntryMessage, entry.Data);
  if (!decoded) return std::nullopt;
  return std::get<MessageEntry>(*decoded).Message;
}

// A reply a fork may end at: the assistant's, with text and without a tool call.
bool IsForkableReply(const provider::Message& message) {
  return message.Role == "assistant" && hasAssistantText(message) && !hasToolCall(message);
}

struct runWindow {
  Time start;
  Time end;
};

// The first and last message seq inside one run window, before any trailing metadata is added.
struct legacyForkBoundary {
  std::int64_t startSeq = 0;
  std::int64_t endSeq = 0;
};

}  // namespace

// With end 4, metadata at 5 and 6 and a turn start at 7, the result is 6. The early break relies
// on entries in ascending seq; with nothing after `end`, `end` itself is returned.
std::int64_t absorbForkMetadata(std::int64_t end, const std::vector<forkSourceEntry>& entries) {
  std::int64_t boundary = end;
  for (const forkSourceEntry& entry : entries) {
    if (entry.Seq <= end) continue;
    if (entry.Type == kEntryTurnStart) break;
    boundary = entry.Seq;
  }
  return boundary;
}

// Text may sit in the plain content or in a text block; either is enough, but whitespace alone
// does not count.
bool hasAssistantText(const provider::Message& message) {
  if (!TrimSpace(message.Content).empty()) return true;
  return std::any_of(message.Contents.begin(), message.Contents.end(), [](const auto& block) {
    return block.Type == "text" && !TrimSpace(block.Text).empty();
  });
}

bool hasToolCall(const provider::Message& message) {
  return std::any_of(message.Contents.begin(), message.Contents.end(), [](const auto& block) {
    // Either sign is enough: the block's type, or a tool call attached to a block of another type.
    return block.Type == "toolCall" || block.ToolCall.has_value();
  });
}

Result<forkBoundary> resolveForkBoundaryTx(const Context& ctx, db::Tx& tx,
                                           std::string_view source_id,
                                           const std::vector<forkSourceEntry>& entries,
                                           std::optional<std::int64_t> at_seq,
                                           const std::vector<ConversationTurn>& turns) {
  if (turns.empty()) return resolveLegacyForkBoundaryTx(ctx, tx, source_id, entries, at_seq);

  if (!at_seq) {
    // Goes from the newest turn backwards. Any status but "open" will do as long as an end is
    // recorded, so a trailing open turn is skipped in favour of the one before it.
    for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
      if (it->EndSeq && it->Status != "open") {
        return forkBoundary{absorbForkMetadata(*it->EndSeq, entries),
                            std::string(kForkKindSession)};
      }
    }
    return Fail(ErrForkNoCompletedTurn);
  }

  const std::int64_t seq = *at_seq;
  // A seq that is not positive or has no entry is invalid; one that exists but can't end a fork is
  // unavailable.
  if (seq <= 0) return Fail(ErrForkBoundaryInvalid);
  Result<ForkEntryRecord> row = ForkDAO::EntryAtSeq(ctx, tx, source_id, seq);
  if (!row) {
    if (IsError(row.error(), db::ErrNoRows)) return Fail(ErrForkBoundaryInvalid);
    return Fail(row.error());
  }
  const forkSourceEntry requested{.Seq = row->Seq, .Type = row->Type, .Data = row->Data};
  const std::optional<provider::Message> message = DecodeMessage(requested);
  if (!message || message->Role != "assistant") return Fail(ErrForkBoundaryUnavailable);

  // Turns without an end never match, which is what makes reading *turn->EndSeq below valid. Both
  // ends of the range count as inside.
  const auto turn = std::find_if(turns.begin(), turns.end(), [&](const ConversationTurn& t) {
    return t.EndSeq && t.StartSeq <= seq && seq <= *t.EndSeq;
  });
  if (turn == turns.end()) return Fail(ErrForkBoundaryUnavailable);

  // The turn's last message that decodes must be the requested reply itself.
  std::optional<std::int64_t> last_seq;
  std::optional<provider::Message> last;
  // In a turn from 3 to 8 with replies at 5 and 7, asking for 5 is refused and asking for 7 is
  // accepted. Messages that don't decode are passed over here, whereas the legacy path refuses
  // them.
  for (const forkSourceEntry& entry : entries) {
    if (entry.Seq < turn->StartSeq || entry.Seq > *turn->EndSeq) continue;
    if (std::optional<provider::Message> m = DecodeMessage(entry)) {
      last_seq = entry.Seq;
      last = std::move(m);
    }
  }
  if (!last || *last_seq != seq || !IsForkableReply(*last)) {
    return Fail(ErrForkBoundaryUnavailable);
  }
  // The cut starts from the turn's end, not from the requested seq, so the entries that close the
  // turn are copied too: a reply at 7 in a turn ending at 8 gives at least 8.
  return forkBoundary{absorbForkMetadata(*turn->EndSeq, entries), std::string(kForkKindMessage)};
}

Result<forkBoundary> resolveLegacyForkBoundaryTx(const Context& ctx, db::Tx& tx,
                                                 std::string_view source_id,
                                                 const std::vector<forkSourceEntry>& entries,
                                                 std::optional<std::int64_t> at_seq) {
  const std::vector<std::string> terminal = dao::TerminalSessionRunStatuses();
  const std::vector<ForkRunWindowRecord> rows =
      QUARN_TRY(ForkDAO::RunWindows(ctx, tx, source_id, terminal));
  std::vector<runWindow> windows;
  // Windows with an unreadable time or no positive length are dropped. Each remaining one is
  // compared only with the last kept, which relies on rows in order of start; 10:00 to 10:05
  // followed by 10:05 to 10:07 counts as touching.
  for (const ForkRunWindowRecord& row : rows) {
    const Time start = parseSessionTimestamp(row.StartedAt);
    const Time finish = parseSessionTimestamp(row.FinishedAt);
    if (start.IsZero() || finish.IsZero() || finish <= start) continue;
    // Runs that overlap or touch leave no clean exchange to end at.
    if (!windows.empty() && start <= windows.back().end) return Fail(ErrForkBoundaryUnavailable);
    windows.push_back({start, finish});
  }
  if (windows.empty()) return Fail(ErrForkNoCompletedTurn);

  std::vector<legacyForkBoundary> pairs;
  for (const runWindow& window : windows) {
    std::optional<legacyForkBoundary> pair;
    for (const forkSourceEntry& entry : entries) {
      if (entry.Type != kEntryMessage) continue;
      const Time t = parseSessionTimestamp(entry.Timestamp);
      // Both ends are inclusive. As the windows never touch, a message falls into at most one of
      // them.
      if (t.IsZero() || t < window.start || t > window.end) continue;
      if (!pair) pair = legacyForkBoundary{entry.Seq, entry.Seq};
      pair->endSeq = entry.Seq;
    }
    // A run without any message in its window adds no pair, so it can't become the boundary.
    if (pair) pairs.push_back(*pair);
  }
  if (pairs.empty()) return Fail(ErrForkNoCompletedTurn);

  if (!at_seq) {
    return forkBoundary{absorbForkMetadata(pairs.back().endSeq, entries),
                        std::string(kForkKindSession)};
  }
  const std::int64_t seq = *at_seq;
  const auto pair = std::find_if(pairs.begin(), pairs.end(), [&](const legacyForkBoundary& p) {
    return p.startSeq <= seq && seq <= p.endSeq;
  });
  if (pair == pairs.end()) return Fail(ErrForkBoundaryUnavailable);
  std::optional<provider::Message> requested;
  std::optional<std::int64_t> last_seq;
  std::optional<provider::Message> last;
  for (const forkSourceEntry& entry : entries) {
    if (entry.Type != kEntryMessage || entry.Seq < pair->startSeq || entry.Seq > pair->endSeq) {
      continue;
    }
    std::optional<provider::Message> m = DecodeMessage(entry);
    // One undecodable message in the range refuses the fork, since the range can't then be shown
    // to end with the requested reply.
    if (!m) return Fail(ErrForkBoundaryUnavailable);
    // Copied, not moved, because `m` is still needed for `last` below.
    if (entry.Seq == seq) requested = m;
    last_seq = entry.Seq;
    last = std::move(m);
  }
  // The tests depend on their order: once `requested` is set, `last_seq` is set as well, so it can
  // be read. If the two seqs agree, the requested reply is the range's last message.
  if (!requested || *last_seq != seq || !IsForkableReply(*requested)) {
    return Fail(ErrForkBoundaryUnavailable);
  }
  return forkBoundary{absorbForkMetadata(pair->endSeq, entries), std::string(kForkKindMessage)};
}

}  // namespace quarn::session
