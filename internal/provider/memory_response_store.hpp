// An in-memory ResponseStore with the storage's contract (keys, upserts, the lineage
// compare-and-swap, replay turns grouped by local turn id), for tests of its callers. Writes
// can be made to fail one at a time.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "internal/provider/response_store.hpp"
#include "internal/util/json.hpp"

namespace quarn::provider {

// The public methods take mu_ for their whole body, so a call sees the rows of complete earlier
// writes. The mutex is not recursive: a method that holds it must not call another public one. The
// first string parameter of the overrides is unnamed and plays no part in any key, so one object
// stands for one store.
class MemoryResponseStore final : public ResponseStore {
 public:
  // Upserts by session and local turn id. A replaced turn keeps its place in turns_, and that
  // place is the order in which ListResponseReplayTurns returns turns.
  Status SaveResponseTurn(const std::string&, const ResponseTurn& turn) override {
    std::lock_guard lock(mu_);
    // The injected failure comes before any change, so a failed save leaves the stored turns as
    // they were.
    if (fail_turns_ > 0) {
      --fail_turns_;
      return Fail("disk full");
    }
    auto it = std::find_if(turns_.begin(), turns_.end(), [&](const ResponseTurn& t) {
      return t.SessionID == turn.SessionID && t.LocalTurnID == turn.LocalTurnID;
    });
    if (it == turns_.end()) {
      turns_.push_back(turn);
    } else {
      *it = turn;
    }
    return Ok();
  }
  Status SaveResponseItem(const std::string&, const ResponseItemArchive& item) override {
    std::lock_guard lock(mu_);
    if (item.SanitizedJSON.empty()) return Fail("response item JSON is required");
    ResponseItemArchive stored = item;
    // An item without a key gets one from its id and output index: id "msg_1" at index 2 becomes
    // "msg_1:2", and with no id it becomes "output:2".
    if (stored.ItemKey.empty()) {
      stored.ItemKey = stored.ItemID.empty()
                           ? "output:" + std::to_string(stored.OutputIndex)
                           : stored.ItemID + ":" + std::to_string(stored.OutputIndex);
    }
    // Matches on the filled-in key of the copy, not on the key passed in. Saving the same keyless
    // item twice therefore replaces the row instead of adding one.
    auto it = std::find_if(items_.begin(), items_.end(), [&](const ResponseItemArchive& i) {
      return i.SessionID == stored.SessionID && i.LocalTurnID == stored.LocalTurnID &&
             i.ItemKey == stored.ItemKey;
    });
    if (it == items_.end()) {
      items_.push_back(std::move(stored));
    } else {
      *it = std::move(stored);
    }
    return Ok();
  }
  Status SaveResponseRun(const std::string&, const ResponseRun& run) override {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so RunSaves reports attempts, failed ones included.
    ++run_saves_;
    if (fail_runs_ > 0) {
      --fail_runs_;
      return Fail("disk full");
    }
    ResponseRun stored = run;
    // A run saved without an update time takes its creation time. The caller's record is not
    // changed, only the stored copy.
    if (stored.UpdatedAt == Time{}) stored.UpdatedAt = stored.CreatedAt;
    runs_[{run.SessionID, run.LocalRunID}] = stored;
    // Remembers ids in the order of their first save, since runs_ sorts by key. An id is listed
    // once even when two sessions use it; ListResponseRuns looks it up again together with the
    // session.
    if (std::find(run_order_.begin(), run_order_.end(), run.LocalRunID) == run_order_.end()) {
      run_order_.push_back(run.LocalRunID);
    }
    return Ok();
  }
  Result<std::optional<ResponseRun>> GetResponseRun(const std::string&,
                                                    const std::string& session_id,
                                                    const std::string& local_run_id) override {
    std::lock_guard lock(mu_);
    auto it = runs_.find({session_id, local_run_id});
    // An unknown run is a success holding an empty optional, which callers can tell apart from a
    // failed read.
    if (it == runs_.end()) return std::optional<ResponseRun>{};
    return std::optional<ResponseRun>{it->second};
  }
  Result<std::vector<ResponseRun>> ListResponseRuns(const std::string&,
                                                    const std::string& session_id,
                                                    int limit) override {
    std::lock_guard lock(mu_);
    // A limit out of range is replaced by the default, not clamped: 501 gives 100, not 500.
    if (limit < 1 || limit > 500) limit = 100;
    std::vector<ResponseRun> out;
    for (const auto& id : run_order_) {
      auto it = runs_.find({session_id, id});
      if (it != runs_.end() && static_cast<int>(out.size()) < limit) out.push_back(it->second);
    }
    return out;
  }
  Result<std::optional<ResponseSessionState>> GetResponseSessionState(
      const std::string&, const std::string& session_id) override {
    std::lock_guard lock(mu_);
    if (fail_state_reads_ > 0) {
      --fail_state_reads_;
      return Fail("database is locked");
    }
    auto it = lineage_.find(session_id);
    if (it == lineage_.end()) return std::optional<ResponseSessionState>{};
    return std::optional<ResponseSessionState>{it->second};
  }
  // Writes only when the caller has seen the current version. A lost race is the value false, not
  // a failure, and leaves the row alone. The new version comes from expected_version; the Version
  // inside `state` is ignored.
  Result<bool> CompareAndSwapResponseSessionState(const std::string&, int64_t expected_version,
                                                  const ResponseSessionState& state) override {
    std::lock_guard lock(mu_);
    auto it = lineage_.find(state.SessionID);
    // Expected version 0 means "no row yet" and can only insert. Rows start at version 1, so 0
    // does not match a stored one.
    if (expected_version == 0) {
      if (it != lineage_.end()) return false;
      ResponseSessionState row = state;
      row.Version = 1;
      lineage_[state.SessionID] = row;
      return true;
    }
    // With version 3 stored, a writer expecting 3 succeeds and leaves 4; a second writer still
    // expecting 3 then gets false.
    if (it == lineage_.end() || it->second.Version != expected_version) return false;
    ResponseSessionState row = state;
    row.Version = expected_version + 1;
    it->second = row;
    return true;
  }
  Result<std::vector<ResponseReplayTurn>> ListResponseReplayTurns(const std::string&,
                                                                  const std::string& session_id,
                                                                  int limit) override {
    std::lock_guard lock(mu_);
    if (limit < 1 || limit > 1000) limit = 500;
    std::vector<ResponseReplayTurn> out;
    for (const ResponseTurn& turn : turns_) {
      if (turn.SessionID != session_id) continue;
      // Turns with another status are skipped before the limit is tested, so they do not use it
      // up. When the limit cuts the list, the turns saved first are the ones kept.
      if (turn.Status != "completed" && turn.Status != "incomplete") continue;
      if (static_cast<int>(out.size()) >= limit) break;
      ResponseReplayTurn replay{turn.LocalTurnID, {}};
      // Pointers into items_ avoid copying the archives; they stay valid because the lock is held
      // and nothing changes items_ here.
      std::vector<const ResponseItemArchive*> items;
      for (const auto& item : items_) {
        if (item.SessionID == session_id && item.LocalTurnID == turn.LocalTurnID) {
          items.push_back(&item);
        }
      }
      // Items may have been saved out of order. Equal index and id keep their saving order, which
      // also decides which duplicate of a call survives below.
      std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) {
        return std::tie(a->OutputIndex, a->ItemID) < std::tie(b->OutputIndex, b->ItemID);
      });
      // Created anew for each turn, so the same call id in two turns is kept in both.
      std::set<std::string> calls;
      for (const auto* item : items) {
        if (item->ItemType == "function_call" || item->ItemType == "custom_tool_call") {
          auto json = ParseJSON(item->SanitizedJSON);
          // Without readable JSON, or without a string call_id, the item's own id stands in. The
          // lookup works on a parsed copy, so the stored text is not touched.
          std::string call = json && json->is_object() && (*json)["call_id"].is_string()
                                 ? (*json)["call_id"].get<std::string>()
                                 : item->ItemID;
          // The type is part of the key: a function call and a custom call that share an id are
          // both kept, while a second function call with that id is dropped.
          if (!calls.insert(item->ItemType + ":" + call).second) continue;
        }
        replay.Items.push_back(item->SanitizedJSON);
      }
      out.push_back(std::move(replay));
    }
    return out;
  }

  // Inspection and fault injection.
  std::vector<ResponseTurn> Turns() const {
    std::lock_guard lock(mu_);
    return turns_;
  }
  std::vector<ResponseItemArchive> Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  // Reads the row directly, without using up a failure set by FailNextStateReads.
  std::optional<ResponseSessionState> Lineage(const std::string& session_id) const {
    std::lock_guard lock(mu_);
    auto it = lineage_.find(session_id);
    if (it == lineage_.end()) return std::nullopt;
    return it->second;
  }
  int RunSaves() const {
    std::lock_guard lock(mu_);
    return run_saves_;
  }
  // Sets the count instead of adding to it, so 0 cancels failures still pending.
  void FailNextTurnSaves(int n) {
    std::lock_guard lock(mu_);
    fail_turns_ = n;
  }
  void FailNextRunSaves(int n) {
    std::lock_guard lock(mu_);
    fail_runs_ = n;
  }
  void FailNextStateReads(int n) {
    std::lock_guard lock(mu_);
    fail_state_reads_ = n;
  }

 private:
  // Mutable so that the const inspection methods can lock it too.
  mutable std::mutex mu_;
  std::vector<ResponseTurn> turns_;
  std::vector<ResponseItemArchive> items_;
  // Keyed by session id, then local run id.
  std::map<std::pair<std::string, std::string>, ResponseRun> runs_;
  std::vector<std::string> run_order_;
  std::map<std::string, ResponseSessionState> lineage_;
  int run_saves_ = 0;
  int fail_turns_ = 0;
  int fail_runs_ = 0;
  int fail_state_reads_ = 0;
};

}  // namespace quarn::provider
