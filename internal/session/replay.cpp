#include "internal/session/replay.hpp"

#include <algorithm>
#include <map>

#include "internal/provider/message_ops.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::session {
namespace {

std::map<std::string, const provider::Message*> OverrideMap(const std::vector<Entry>& entries) {
  std::map<std::string, const provider::Message*> out;
  for (const Entry& entry : entries) {
    const auto* o = std::get_if<ContentOverrideEntry>(&entry);
    if (o && !o->TargetEntryID.empty()) out[o->TargetEntryID] = &*o->Message;
  }
  return out;
}

// The first index of `id` in `ids`, or ids.size().
std::size_t IndexOf(const std::vector<std::string>& ids, std::string_view id) {
  return static_cast<std::size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
}

provider::Message KeptCopy(const provider::Message& m) {
  provider::Message copy = cloneMessage(m);
  copy.Usage.reset();
  return copy;
}

}  // namespace

provider::Message compactionSummaryMessage(const CompactionEntry& compaction) {
  provider::Message m;
  m.Role = "user";
  m.Content = compaction.Summary;
  m.Timestamp = Time::Now();
  m.SystemInjected = true;
  return m;
}

ReplayState buildReplayState(const std::vector<Entry>& entries) {
  const auto overrides = OverrideMap(entries);
  ReplayState state;
  for (const Entry& entry : entries) {
    if (const auto* m = std::get_if<MessageEntry>(&entry)) {
      auto it = overrides.find(m->ID);
      state.Messages.push_back(cloneMessage(it != overrides.end() ? *it->second : m->Message));
      state.EntryIDs.push_back(m->ID);
    } else if (const auto* c = std::get_if<CompactionEntry>(&entry)) {
      applyCompactionEntry(&state, *c);
    }
  }
  return state;
}

void visitReplayMessages(const std::vector<Entry>& entries, const ReplayVisitor& fn) {
  const bool compacted = std::any_of(entries.begin(), entries.end(), [](const Entry& e) {
    return std::holds_alternative<CompactionEntry>(e);
  });
  if (compacted) {
    const ReplayState state = buildReplayState(entries);
    for (std::size_t i = 0; i < state.Messages.size(); ++i) {
      fn(i < state.EntryIDs.size() ? std::string_view(state.EntryIDs[i]) : std::string_view(),
         state.Messages[i]);
    }
    return;
  }
  const auto overrides = OverrideMap(entries);
  for (const Entry& entry : entries) {
    if (const auto* m = std::get_if<MessageEntry>(&entry)) {
      auto it = overrides.find(m->ID);
      fn(m->ID, it != overrides.end() ? *it->second : m->Message);
    }
  }
}

void applyCompactionEntry(ReplayState* state, const CompactionEntry& compaction) {
  if (state == nullptr) return;
  provider::Message summary = compactionSummaryMessage(compaction);
  if (compaction.FirstKeptEntry.empty()) {
    state->Messages = {std::move(summary)};
    state->EntryIDs = {""};
    return;
  }
  const std::size_t i = IndexOf(state->EntryIDs, compaction.FirstKeptEntry);
  if (i == state->EntryIDs.size()) {
    log::Warn("session",
              Sprintf("warning: compaction %s skipped, first kept entry %q not found in replay "
                      "state",
                      compaction.ID, compaction.FirstKeptEntry));
    return;
  }
  if (i > state->Messages.size() || i > state->EntryIDs.size()) {
    log::Warn("session", Sprintf("warning: compaction %s skipped, replay state out of sync "
                                 "(firstKept=%d messages=%d entryIDs=%d)",
                                 compaction.ID, i, state->Messages.size(), state->EntryIDs.size()));
    return;
  }
  std::vector<provider::Message> messages{std::move(summary)};
  std::vector<std::string> ids{""};
  for (std::size_t k = i; k < state->Messages.size(); ++k) {
    messages.push_back(KeptCopy(state->Messages[k]));
  }
  ids.insert(ids.end(), state->EntryIDs.begin() + static_cast<std::ptrdiff_t>(i),
             state->EntryIDs.end());
  state->Messages = std::move(messages);
  state->EntryIDs = std::move(ids);
}

void applySequencedCompactionEntry(SequencedReplayState* state, std::int64_t seq,
                                   const CompactionEntry& compaction) {
  if (state == nullptr) return;
  SequencedMessage summary{seq, compaction.ID, compactionSummaryMessage(compaction)};
  if (compaction.FirstKeptEntry.empty()) {
    state->Messages = {std::move(summary)};
    state->EntryIDs = {compaction.ID};
    return;
  }
  const std::size_t i = IndexOf(state->EntryIDs, compaction.FirstKeptEntry);
  if (i == state->EntryIDs.size()) {
    log::Warn("session", Sprintf("warning: sequenced compaction %s skipped at seq %d, first kept "
                                 "entry %q not found in replay state",
                                 compaction.ID, seq, compaction.FirstKeptEntry));
    return;
  }
  if (i > state->Messages.size() || i > state->EntryIDs.size()) {
    log::Warn("session",
              Sprintf("warning: sequenced compaction %s skipped at seq %d, replay "
                      "state out of sync (firstKept=%d messages=%d entryIDs=%d)",
                      compaction.ID, seq, i, state->Messages.size(), state->EntryIDs.size()));
    return;
  }
  std::vector<SequencedMessage> messages{std::move(summary)};
  std::vector<std::string> ids{compaction.ID};
  for (std::size_t k = i; k < state->Messages.size(); ++k) {
    const SequencedMessage& kept = state->Messages[k];
    messages.push_back({kept.Seq, kept.EntryID, KeptCopy(kept.Message)});
  }
  ids.insert(ids.end(), state->EntryIDs.begin() + static_cast<std::ptrdiff_t>(i),
             state->EntryIDs.end());
  state->Messages = std::move(messages);
  state->EntryIDs = std::move(ids);
}

std::string lastSummarizedEntryIDLocked(const std::vector<Entry>& entries,
                                        std::string_view first_kept) {
  const ReplayState state = buildReplayState(entries);
  const std::vector<std::string>& ids = state.EntryIDs;
  std::size_t end = ids.size();
  if (!first_kept.empty()) {
    end = IndexOf(ids, first_kept);
    if (end == ids.size()) return "";
  }
  for (std::size_t k = end; k > 0; --k) {
    if (!ids[k - 1].empty()) return ids[k - 1];
  }
  return "";
}

provider::Message cloneMessage(const provider::Message& message) {
  // NormalizeMessage already copies every block part and repairs the tool calls; the copy
  // shares nothing with `message` (value semantics throughout).
  provider::Message copy = provider::NormalizeMessage(message).Message;
  for (provider::ContentBlock& block : copy.Contents) block = cloneContentBlock(block);
  return copy;
}

provider::ContentBlock cloneContentBlock(const provider::ContentBlock& block) { return block; }

}  // namespace quarn::session
