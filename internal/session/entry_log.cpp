/*
 * Addresses every entry by one index: below stored_.size() it means text kept in the blocks, from
 * there on a record in appended_. AppendStored fills the blocks while a log is read, PrimeLast may
 * add the decoded message right after it, and ShrinkToFit trims the last block before appended
 * records follow. Readers that need only a kind or an id never parse JSON, while those that need
 * content go through DecodeStored, which parses afresh on each call.
 */
#include "internal/session/entry_log.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <new>

namespace quarn::session {
namespace {

// The stored type of each kind, in the order of Entry's alternatives.
constexpr std::array<std::string_view, std::variant_size_v<Entry>> kTypeOfKind = {
    kEntryMessage,        kEntryModelChange, kEntryModeChange,    kEntryThinkingLevelChange,
    kEntryAdditionalDirectories, kEntryCompaction, kEntryContentOverride, kEntrySessionInfo,
    kEntryTurnStart,      kEntryTurnEnd,     kEntryLabel,         kEntryBranchSummary};
// DecodeStored looks the type up by kind, so an alternative added or moved in Entry needs the same
// change in this table.
static_assert(kEntryKindOf<MessageEntry> == 0 && kEntryKindOf<BranchSummaryEntry> == 11,
              "kTypeOfKind follows Entry's alternatives");

// Text blocks grow with the log up to this size, so that a short log holds little unused room
// and a long one few blocks; a block this large comes straight from the system and goes back
// to it when the log is dropped.
constexpr std::size_t kMinBlock = 4 << 10;
constexpr std::size_t kMaxBlock = 256 << 10;

}  // namespace

void EntryLog::Reserve(std::size_t n) {
  stored_.reserve(n);
  kinds_.reserve(n);
  primed_.reserve(n);
  primed_at_.reserve(n);
  taken_.reserve(n);
}

void EntryLog::AppendStored(EntryKind kind, std::string_view id, std::string_view json) {
  assert(appended_.empty() && "stored entries come before appended ones");
  const std::size_t need = id.size() + json.size();
  // An entry never spans two blocks, because TextOf returns one contiguous view. When it does not
  // fit, the unused end of the current block is given up and a new block becomes the last one.
  if (blocks_.empty() || last_size_ - last_used_ < need) {
    // The size follows the text held so far. The first block is 4 KiB, after 100 KiB of text the
    // next is 100 KiB, and from 256 KiB on it stays at 256 KiB. An entry of 300 KiB exceeds all of
    // these and gets a block of just its own size.
    const std::size_t size = std::max(need, std::clamp(text_bytes_, kMinBlock, kMaxBlock));
    char* block = static_cast<char*>(std::malloc(size));
    if (block == nullptr) throw std::bad_alloc();
    blocks_.emplace_back(block);
    last_used_ = 0;
    last_size_ = size;
  }
  char* at = blocks_.back().get() + last_used_;
  std::memcpy(at, id.data(), id.size());
  std::memcpy(at + id.size(), json.data(), json.size());
  // The offset is taken before last_used_ moves past this entry.
  stored_.push_back({static_cast<std::uint32_t>(blocks_.size() - 1),
                     static_cast<std::uint32_t>(last_used_), static_cast<std::uint32_t>(id.size()),
                     static_cast<std::uint32_t>(json.size())});
  kinds_.push_back(static_cast<std::uint8_t>(kind));
  last_used_ += need;
  text_bytes_ += need;
}

void EntryLog::PrimeLast(provider::Message decoded) {
  assert(!stored_.empty() && kinds_.back() == kEntryKindOf<MessageEntry>);
  primed_.push_back(std::move(decoded));
  // Indexes are added as stored_ grows, so primed_at_ stays sorted, which the binary search in
  // TakePrimed needs.
  primed_at_.push_back(static_cast<std::uint32_t>(stored_.size() - 1));
  taken_.push_back(false);
}

std::optional<provider::Message> EntryLog::TakePrimed(std::size_t i) const {
  auto it = std::lower_bound(primed_at_.begin(), primed_at_.end(), i);
  // With primed_at_ holding 0, 3 and 7, i = 3 finds k = 1, while i = 4 stops at 7 and returns
  // nothing.
  if (it == primed_at_.end() || *it != i) return std::nullopt;
  const std::size_t k = static_cast<std::size_t>(it - primed_at_.begin());
  if (taken_[k]) return std::nullopt;
  taken_[k] = true;
  return std::move(primed_[k]);
}

void EntryLog::DropPrimed() const {
  // Swapping with an empty vector frees the memory; clear() would keep the capacity.
  std::vector<provider::Message>().swap(primed_);
  std::vector<std::uint32_t>().swap(primed_at_);
  std::vector<bool>().swap(taken_);
}

void EntryLog::ShrinkToFit() {
  stored_.shrink_to_fit();
  kinds_.shrink_to_fit();
  // A used size of 0 must not reach realloc, which may then free the block that blocks_ still
  // owns.
  if (blocks_.empty() || last_used_ == last_size_ || last_used_ == 0) return;
  // Offsets, not pointers, name the text: the block may move.
  if (char* smaller = static_cast<char*>(std::realloc(blocks_.back().get(), last_used_))) {
    (void)blocks_.back().release();
    blocks_.back().reset(smaller);
    last_size_ = last_used_;
  }
}

void EntryLog::Append(Entry entry) { appended_.push_back(std::move(entry)); }

// Copies the text into this log's own blocks, so the two logs share no memory. Primed messages of
// the other log do not come along.
void EntryLog::AppendStoredFrom(const EntryLog& other) {
  for (std::size_t i = 0; i < other.stored_.size(); ++i) {
    const Stored& s = other.stored_[i];
    AppendStored(other.kinds_[i], other.TextOf(s, 0, s.id_size),
                 other.TextOf(s, s.id_size, s.json_size));
  }
}

// Assigning a fresh log resets the block counters together with the blocks they describe.
void EntryLog::clear() { *this = EntryLog(); }

EntryKind EntryLog::KindAt(std::size_t i) const {
  return i < stored_.size() ? kinds_[i] : appended_[i - stored_.size()].index();
}

// For a stored entry the view points into a text block. Later AppendStored calls leave it in
// place, but ShrinkToFit may move the last block and clear() frees them all.
std::string_view EntryLog::IDAt(std::size_t i) const {
  if (i >= stored_.size()) return BaseOf(appended_[i - stored_.size()]).ID;
  return TextOf(stored_[i], 0, stored_[i].id_size);
}

Entry EntryLog::DecodeStored(std::size_t i) const {
  const Stored& s = stored_[i];
  Result<Entry> entry =
      decodeSessionEntry(kTypeOfKind[kinds_[i]], TextOf(s, s.id_size, s.json_size));
  if (!entry) {
    // The same bytes decoded when the log was read: this is memory going bad, not input.
    std::fprintf(stderr, "session log entry %zu no longer decodes: %s\n", i,
                 entry.error().message().c_str());
    std::abort();
  }
  return std::move(*entry);
}

void EntryLog::With(std::size_t i, const std::function<void(const Entry&)>& fn) const {
  if (i >= stored_.size()) return fn(appended_[i - stored_.size()]);
  fn(DecodeStored(i));
}

// The base version would copy the entry With has just decoded; here the temporary from At goes
// straight to fn.
void EntryLog::Take(std::size_t i, const std::function<void(Entry&&)>& fn) const { fn(At(i)); }

Entry EntryLog::At(std::size_t i) const {
  return i < stored_.size() ? DecodeStored(i) : appended_[i - stored_.size()];
}

std::vector<Entry> EntryLog::Decoded() const {
  std::vector<Entry> out;
  out.reserve(size());
  for (std::size_t i = 0; i < stored_.size(); ++i) out.push_back(DecodeStored(i));
  out.insert(out.end(), appended_.begin(), appended_.end());
  return out;
}

}  // namespace quarn::session
