// The entries of a session log in memory. An entry read from the database is kept as the
// JSON text it was stored as, with its kind and id, and decoded again when it is read: the
// records of a long log take several times the memory of that text, and most readers walk the
// log once (a transcript, a replay) or look only at kinds and ids (the latest model change, a
// message count). An entry appended since the log was read is kept as its record.
//
// The messages decoded while the log was read may be kept for the first replay, which then
// takes them over instead of decoding the same text a second time (see TakePrimed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/session/records.hpp"

namespace quarn::session {

/// Which record an entry is: its alternative's index in `Entry`.
using EntryKind = std::size_t;

namespace entry_log_detail {
template <class T, class... Ts>
constexpr EntryKind IndexIn(const std::variant<Ts...>*) {
  constexpr bool matches[] = {std::is_same_v<T, Ts>...};
  for (EntryKind i = 0; i < sizeof...(Ts); ++i) {
    if (matches[i]) return i;
  }
  return sizeof...(Ts);
}
}  // namespace entry_log_detail

/// The kind of entry record T.
template <class T>
inline constexpr EntryKind kEntryKindOf =
    entry_log_detail::IndexIn<T>(static_cast<const Entry*>(nullptr));

/// Entries in log order, for readers that need kinds and ids of all of them but the content of
/// a few. Implemented by the manager's log and, for tests and callers holding records, by a
/// view of a vector.
class EntrySource {
 public:
  virtual ~EntrySource() = default;
  virtual std::size_t size() const = 0;
  virtual EntryKind KindAt(std::size_t i) const = 0;
  virtual std::string_view IDAt(std::size_t i) const = 0;
  /// Calls `fn` with entry i; the reference lasts for the call only.
  virtual void With(std::size_t i, const std::function<void(const Entry&)>& fn) const = 0;
  /// Calls `fn` with an entry of its own: a copy of entry i, or a fresh decoding of it.
  virtual void Take(std::size_t i, const std::function<void(Entry&&)>& fn) const {
    With(i, [&](const Entry& e) { fn(Entry(e)); });
  }
};

/// A vector of records seen as an EntrySource; the vector must outlive the view.
class EntryVectorView final : public EntrySource {
 public:
  explicit EntryVectorView(const std::vector<Entry>& entries) : entries_(entries) {}
  std::size_t size() const override { return entries_.size(); }
  EntryKind KindAt(std::size_t i) const override { return entries_[i].index(); }
  std::string_view IDAt(std::size_t i) const override { return BaseOf(entries_[i]).ID; }
  void With(std::size_t i, const std::function<void(const Entry&)>& fn) const override {
    fn(entries_[i]);
  }

 private:
  const std::vector<Entry>& entries_;
};

/// The manager's log: stored entries first, in their stored form, then the appended records.
/// Not synchronised: the manager's lock guards it (readers may share it).
class EntryLog final : public EntrySource {
 public:
  EntryLog() = default;
  EntryLog(EntryLog&&) noexcept = default;
  EntryLog& operator=(EntryLog&&) noexcept = default;
  EntryLog(const EntryLog&) = delete;
  EntryLog& operator=(const EntryLog&) = delete;

  /// Room for `n` stored entries (and as many primed messages).
  void Reserve(std::size_t n);
  /// Keeps a stored entry: `json` is the text it was stored as, which the caller has decoded
  /// as `kind` with id `id`. Only before the first Append.
  void AppendStored(EntryKind kind, std::string_view id, std::string_view json);
  /// Keeps, beside the stored entry just added (a message entry), the message the caller
  /// decoded from it, for TakePrimed.
  void PrimeLast(provider::Message decoded);
  /// The message primed for stored entry i, handed over once; none when there is none (never
  /// primed, taken, or dropped). The primed messages are the replay's alone: only a caller that
  /// holds the manager's replay lock takes or drops them, and no other reader looks at them.
  std::optional<provider::Message> TakePrimed(std::size_t i) const;
  /// Frees the primed messages not taken.
  void DropPrimed() const;
  bool HasPrimed() const { return !primed_.empty(); }
  /// Gives the unused end of the text storage back once the stored entries are all in.
  void ShrinkToFit();
  /// Keeps an entry this process wrote, as it is.
  void Append(Entry entry);
  /// Forgets the entries appended since the stored ones, so that more stored ones may follow.
  void DropAppended() { appended_.clear(); }
  std::size_t AppendedCount() const { return appended_.size(); }
  /// Adds `other`'s stored entries after this log's stored ones. No appended entries here.
  void AppendStoredFrom(const EntryLog& other);
  void clear();

  std::size_t size() const override { return stored_.size() + appended_.size(); }
  bool empty() const { return size() == 0; }
  EntryKind KindAt(std::size_t i) const override;
  std::string_view IDAt(std::size_t i) const override;
  void With(std::size_t i, const std::function<void(const Entry&)>& fn) const override;
  void Take(std::size_t i, const std::function<void(Entry&&)>& fn) const override;
  /// A copy of entry i.
  Entry At(std::size_t i) const;
  /// Copies of every entry, in order.
  std::vector<Entry> Decoded() const;

  /// The newest entry of record type T.
  template <class T>
  std::optional<T> Latest() const {
    for (std::size_t i = size(); i > 0; --i) {
      if (KindAt(i - 1) == kEntryKindOf<T>) return std::get<T>(At(i - 1));
    }
    return std::nullopt;
  }

 private:
  struct Stored {
    std::uint32_t block;
    std::uint32_t offset;  // of the id; the JSON follows it
    std::uint32_t id_size;
    std::uint32_t json_size;
  };
  struct FreeBlock {
    void operator()(char* block) const { std::free(block); }
  };
  std::string_view TextOf(const Stored& s, std::size_t skip, std::size_t size) const {
    return {blocks_[s.block].get() + s.offset + skip, size};
  }
  Entry DecodeStored(std::size_t i) const;

  std::vector<Stored> stored_;
  std::vector<std::uint8_t> kinds_;  // of the stored entries
  std::vector<std::unique_ptr<char, FreeBlock>> blocks_;
  std::size_t last_used_ = 0;  // bytes used of the last block
  std::size_t last_size_ = 0;  // and its size
  std::size_t text_bytes_ = 0;  // used in all blocks
  std::vector<Entry> appended_;
  // primed_[k] is the decoded message of stored entry primed_at_[k] (rising); a taken one is
  // left moved-from and its taken_ flag set. Guarded by the manager's replay lock.
  mutable std::vector<provider::Message> primed_;
  mutable std::vector<std::uint32_t> primed_at_;
  mutable std::vector<bool> taken_;
};

}  // namespace quarn::session
