#include "internal/session/replay.hpp"

#include <algorithm>
#include <map>

#include "internal/provider/message_ops.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::session {
namespace {

// The first index of `id` in `ids`, or ids.size().
template <class Ids>
std::size_t IndexOf(const Ids& ids, std::string_view id) {
  return static_cast<std::size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
}

provider::Message KeptCopy(const provider::Message& m) {
  provider::Message copy = cloneMessage(m);
  copy.Usage.reset();
  return copy;
}

// Which entries the replay shows, worked out from the kinds and ids of the log and the few
// overrides and compactions, so that a message is decoded only when it is shown.
struct PlannedMessage {
  std::size_t entry = 0;    // the message entry
  std::size_t content = 0;  // whose message is shown: the latest override of it, else `entry`
  int summary = -1;         // for a compaction's summary: its index in `summaries`
  bool kept = false;        // kept across a compaction: shown without its usage
};

struct ReplayPlan {
  std::vector<PlannedMessage> messages;
  std::vector<std::string_view> ids;  // ReplayState's EntryIDs; views into the log
  std::vector<provider::Message> summaries;
};

void ApplyCompaction(ReplayPlan& plan, const CompactionEntry& compaction) {
  PlannedMessage summary{.summary = static_cast<int>(plan.summaries.size())};
  if (compaction.FirstKeptEntry.empty()) {
    plan.summaries.push_back(compactionSummaryMessage(compaction));
    plan.messages = {summary};
    plan.ids = {""};
    return;
  }
  const std::size_t first = IndexOf(plan.ids, compaction.FirstKeptEntry);
  if (first == plan.ids.size()) {
    log::Warn("session",
              Sprintf("warning: compaction %s skipped, first kept entry %q not found in replay "
                      "state",
                      compaction.ID, compaction.FirstKeptEntry));
    return;
  }
  plan.summaries.push_back(compactionSummaryMessage(compaction));
  std::vector<PlannedMessage> messages{summary};
  std::vector<std::string_view> ids{""};
  for (std::size_t k = first; k < plan.messages.size(); ++k) {
    messages.push_back(plan.messages[k]);
    messages.back().kept = true;
    ids.push_back(plan.ids[k]);
  }
  plan.messages = std::move(messages);
  plan.ids = std::move(ids);
}

// Message id to the entry holding its latest override.
using OverrideIndex = std::map<std::string, std::size_t, std::less<>>;

// The entry holding the latest override of each message, wherever it stands in the log.
OverrideIndex LatestOverrides(const EntrySource& entries) {
  OverrideIndex overrides;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries.KindAt(i) != kEntryKindOf<ContentOverrideEntry>) continue;
    entries.With(i, [&](const Entry& e) {
      const auto& o = std::get<ContentOverrideEntry>(e);
      if (!o.TargetEntryID.empty()) overrides[o.TargetEntryID] = i;
    });
  }
  return overrides;
}

ReplayPlan PlanReplay(const EntrySource& entries) {
  const auto overrides = LatestOverrides(entries);
  ReplayPlan plan;
  // Most entries of a log are messages.
  plan.messages.reserve(entries.size());
  plan.ids.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntryKind kind = entries.KindAt(i);
    if (kind == kEntryKindOf<MessageEntry>) {
      const std::string_view id = entries.IDAt(i);
      auto it = overrides.find(id);
      plan.messages.push_back({.entry = i, .content = it != overrides.end() ? it->second : i});
      plan.ids.push_back(id);
    } else if (kind == kEntryKindOf<CompactionEntry>) {
      entries.With(i, [&](const Entry& e) { ApplyCompaction(plan, std::get<CompactionEntry>(e)); });
    }
  }
  return plan;
}

// The message an entry stands for in the replay: a message's own or an override's.
template <class E>
auto& ShownMessage(E& entry) {
  if (auto* o = std::get_if<ContentOverrideEntry>(&entry)) return *o->Message;
  return std::get<MessageEntry>(entry).Message;
}

// Calls `fn` with planned message `m` as the replay state holds it: normalised, without usage
// once kept across a compaction. The entry is the replay's own, so its message is taken over.
void WithReplayed(const EntrySource& entries, const ReplayPlan& plan, const PlannedMessage& m,
                  const std::function<void(provider::Message&&)>& fn,
                  const PrimedMessages* primed = nullptr) {
  if (m.summary >= 0) return fn(provider::Message(plan.summaries[m.summary]));
  if (primed && m.content == m.entry) {
    if (std::optional<provider::Message> shown = (*primed)(m.entry)) {
      if (m.kept) shown->Usage.reset();
      return fn(provider::NormalizeMessage(std::move(*shown)).Message);
    }
  }
  entries.Take(m.content, [&](Entry&& e) {
    provider::Message& shown = ShownMessage(e);
    if (m.kept) shown.Usage.reset();
    fn(provider::NormalizeMessage(std::move(shown)).Message);
  });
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

namespace {
constexpr std::size_t kRoomForARun = 64;

ReplayState BuildReplay(const EntrySource& entries, const PrimedMessages* primed) {
  const ReplayPlan plan = PlanReplay(entries);
  ReplayState state;
  // A replay is mostly handed to an agent, whose run adds a few messages: room for them
  // saves moving a long list to a larger block at the first one.
  state.Messages.reserve(plan.messages.size() + kRoomForARun);
  state.EntryIDs.reserve(plan.ids.size() + kRoomForARun);
  for (std::size_t i = 0; i < plan.messages.size(); ++i) {
    WithReplayed(
        entries, plan, plan.messages[i],
        [&](provider::Message&& m) { state.Messages.push_back(std::move(m)); }, primed);
    state.EntryIDs.emplace_back(plan.ids[i]);
  }
  return state;
}
}  // namespace

ReplayState buildReplayState(const EntrySource& entries) { return BuildReplay(entries, nullptr); }

ReplayState buildReplayState(const EntrySource& entries, const PrimedMessages& primed) {
  return BuildReplay(entries, &primed);
}

ReplayState buildReplayState(const std::vector<Entry>& entries) {
  return buildReplayState(EntryVectorView(entries));
}

namespace {

bool Compacted(const EntrySource& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries.KindAt(i) == kEntryKindOf<CompactionEntry>) return true;
  }
  return false;
}

// The message entries of the log, each as its latest override shows it: the replay of a log
// without compactions. Only the n-th to (end-1)-th are decoded and passed on; nothing is kept,
// so that a count or a page of a long log costs no copy of its layout.
std::size_t VisitLogged(const EntrySource& entries, std::size_t begin, std::size_t end,
                        const ReplayVisitor* fn) {
  const OverrideIndex overrides = fn ? LatestOverrides(entries) : OverrideIndex();
  std::size_t n = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries.KindAt(i) != kEntryKindOf<MessageEntry>) continue;
    if (fn && n >= begin && n < end) {
      const std::string_view id = entries.IDAt(i);
      auto it = overrides.find(id);
      entries.With(it != overrides.end() ? it->second : i,
                   [&](const Entry& e) { (*fn)(id, ShownMessage(e)); });
    }
    ++n;
  }
  return n;
}

}  // namespace

void visitReplayMessages(const EntrySource& entries, std::size_t begin, std::size_t end,
                         const ReplayVisitor& fn) {
  if (!Compacted(entries)) {
    VisitLogged(entries, begin, end, &fn);
    return;
  }
  // As the replay state holds them: the summaries and kept copies exist only there.
  const ReplayPlan plan = PlanReplay(entries);
  end = std::min(end, plan.messages.size());
  for (std::size_t i = begin; i < end; ++i) {
    WithReplayed(entries, plan, plan.messages[i],
                 [&](provider::Message&& msg) { fn(plan.ids[i], msg); });
  }
}

void visitReplayMessages(const EntrySource& entries, const ReplayVisitor& fn) {
  visitReplayMessages(entries, 0, static_cast<std::size_t>(-1), fn);
}

void visitReplayMessages(const std::vector<Entry>& entries, const ReplayVisitor& fn) {
  visitReplayMessages(EntryVectorView(entries), fn);
}

void visitLoggedMessages(const EntrySource& entries, const ReplayVisitor& fn) {
  VisitLogged(entries, 0, static_cast<std::size_t>(-1), &fn);
}

std::size_t replayMessageCount(const EntrySource& entries) {
  if (!Compacted(entries)) return VisitLogged(entries, 0, 0, nullptr);
  return PlanReplay(entries).messages.size();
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

std::string lastSummarizedEntryIDLocked(const EntrySource& entries, std::string_view first_kept) {
  const ReplayPlan plan = PlanReplay(entries);
  const std::vector<std::string_view>& ids = plan.ids;
  std::size_t end = ids.size();
  if (!first_kept.empty()) {
    end = IndexOf(ids, first_kept);
    if (end == ids.size()) return "";
  }
  for (std::size_t k = end; k > 0; --k) {
    if (!ids[k - 1].empty()) return std::string(ids[k - 1]);
  }
  return "";
}

std::string lastSummarizedEntryIDLocked(const std::vector<Entry>& entries,
                                        std::string_view first_kept) {
  return lastSummarizedEntryIDLocked(EntryVectorView(entries), first_kept);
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
