// A scripted in-process provider, small tools and an in-memory session log for the agent's
// tests. The model cannot run here; everything else the agent touches is real.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/provider/scripted_provider_test_support.hpp"
#include "internal/sandbox/sandbox.hpp"
#include "internal/tools/registry.hpp"

namespace quarn::agent::testing {

using namespace std::chrono_literals;
using provider::StreamEvent;
using provider::StreamEventType;

using provider::testing::Script;
using provider::testing::ScriptedProvider;

/// The text of a message: its content followed by the text of each block.
inline std::string Joined(const provider::Message& m) {
  // Nothing is put between the parts, so Content "a" with blocks "b" and "c" gives "abc".
  std::string out = m.Content;
  for (const auto& b : m.Contents) out += b.Text;
  return out;
}

/// An assistant message of one text block.
inline provider::Message AssistantText(std::string text) {
  return provider::NewAssistantMessage(
      {provider::ContentBlock{.Type = "text", .Text = std::move(text)}});
}

inline StreamEvent Text(std::string text) {
  return StreamEvent{.Type = StreamEventType::kTextDelta, .TextDelta = std::move(text)};
}
// `args` is passed on as raw text, so a test can hand over malformed JSON and reach the parse
// failure in ToolCallRunner::Run.
inline StreamEvent Call(std::string id, std::string name, std::string args) {
  StreamEvent ev{.Type = StreamEventType::kToolCall};
  ev.ToolCall = provider::ToolCallBlock{.ID = std::move(id), .Name = std::move(name),
                                        .Arguments = std::move(args)};
  return ev;
}
inline StreamEvent Done(std::string stop = "stop") {
  StreamEvent ev{.Type = StreamEventType::kDone};
  ev.StopReason = std::move(stop);
  return ev;
}
// The total is derived from the two counts: input 100 and output 20 give TotalTokens 120.
inline StreamEvent UsageEvent(int64_t input, int64_t output) {
  StreamEvent ev{.Type = StreamEventType::kUsage};
  ev.Usage = provider::Usage{.Input = input, .Output = output, .TotalTokens = input + output};
  return ev;
}

/// A script that sends `events` and returns.
inline Script Answer(std::vector<StreamEvent> events) {
  // The closure owns the events and sends copies, so the same script can be played more than once.
  // It ignores its context, so cancelling does not cut the list short.
  return [events = std::move(events)](const Context&, Channel<StreamEvent>& out) {
    for (const auto& ev : events) out.Send(ev);
  };
}

/// A tool whose behaviour is a function.
class FuncTool : public tools::Tool {
 public:
  using Fn = std::function<Result<tools::ToolResult>(const Context&, const tools::ToolArgs&)>;
  FuncTool(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return "test tool " + name_; }
  std::string Parameters() const override { return R"({"type":"object"})"; }
  std::vector<std::string> PromptGuidelines() const override { return {}; }
  std::string PromptSnippet() const override { return ""; }
  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs& args) override {
    // The function runs on whichever thread executes the call. Under parallel execution the same
    // `fn_` can be entered by several workers at once, so state it captures needs its own locking.
    return fn_(ctx, args);
  }

 private:
  std::string name_;
  Fn fn_;
};

/// A FuncTool with a time limit of its own.
class TimedTool : public FuncTool, public tools::ExecutionTimeoutProvider {
 public:
  TimedTool(std::string name, std::chrono::nanoseconds timeout, Fn fn)
      : FuncTool(std::move(name), std::move(fn)), timeout_(timeout) {}
  std::optional<std::chrono::nanoseconds> ExecutionTimeout(const tools::ToolArgs&) const override {
    // A value is returned for every argument set, so it replaces the runner's default limit. A
    // zero or negative timeout makes the runner set no deadline at all.
    return timeout_;
  }

 private:
  std::chrono::nanoseconds timeout_;
};

// Only the text is set; a test that needs a diff, a plan or a failure has to build its result
// itself.
inline Result<tools::ToolResult> TextResult(std::string text) {
  tools::ToolResult r;
  r.Text = std::move(text);
  return r;
}

/// A session log in memory.
class MemorySessionLog : public SessionLog {
 public:
  // The fixed, non-empty ID matters: without a header ID the tool runner's Claim skips the
  // execution store, and claims could not be tested with this log.
  std::optional<SessionHeader> GetHeader() const override { return SessionHeader{"session-1"}; }
  std::string GetSessionDir() const override { return "/sessions"; }
  Result<std::string> AppendMessage(const provider::Message& message) override {
    std::lock_guard lock(mu_);
    // The check comes before the push, so a refused append leaves `entries` unchanged.
    if (fail_appends) return Fail("disk full");
    entries.push_back(message);
    // The size is read after the push, so the first entry is "entry-1".
    return "entry-" + std::to_string(entries.size());
  }
  Result<std::vector<std::string>> AppendMessages(
      const std::vector<provider::Message>& messages) override {
    std::vector<std::string> ids;
    for (const auto& m : messages) {
      // AppendMessage takes the lock for each message, and `mu_` is not recursive, so this method
      // must not hold it. Other appends can land between two messages of a batch, and on failure
      // the messages already appended stay.
      auto id = AppendMessage(m);
      if (!id) return Fail(id.error());
      ids.push_back(*id);
    }
    return ids;
  }
  Result<std::string> AppendCompaction(const std::string& summary,
                                       const std::string& first_kept_entry_id,
                                       int64_t tokens_before) override {
    std::lock_guard lock(mu_);
    if (fail_compactions) return Fail("database is locked");
    // The size is read before the push, hence the + 1: the first entry is "compaction-1", the
    // second "compaction-2".
    CompactionEntry entry{"compaction-" + std::to_string(compactions.size() + 1), summary,
                          first_kept_entry_id, tokens_before};
    compactions.push_back(entry);
    return entry.id;
  }
  std::optional<CompactionEntry> GetLatestCompaction() const override {
    std::lock_guard lock(mu_);
    if (compactions.empty()) return std::nullopt;
    return compactions.back();
  }
  Status Reload() override { return Ok(); }
  Status RecordUsageFromProviderUsage(const std::string&, const std::string&, const std::string&,
                                      const provider::Usage*, int64_t) override {
    return Ok();
  }
  Status StartConversationTurn(const std::string& turn, const std::string&,
                               const std::string&) override {
    std::lock_guard lock(mu_);
    // Turn starts and ends share one list of strings, so a test can check their order, for example
    // "start t1" followed by "end t1 " with status and reason.
    turns.push_back("start " + turn);
    return Ok();
  }
  Status EndConversationTurn(const std::string& turn, const std::string& status,
                             const std::string& reason) override {
    std::lock_guard lock(mu_);
    turns.push_back("end " + turn + " " + status + " " + reason);
    return Ok();
  }

  // Mutable so that the const GetLatestCompaction can lock it. The fields below are public and not
  // locked for direct readers, so a test should read them once the run has ended, or hold this
  // mutex.
  mutable std::mutex mu_;
  std::vector<provider::Message> entries;
  std::vector<std::string> turns;
  std::vector<CompactionEntry> compactions;
  // Plain flags that the append methods read under the lock; set them before the run starts, or
  // while holding `mu_`.
  bool fail_appends = false;
  bool fail_compactions = false;
};

/// The store's contract in memory: claims by key, with the collision check.
class MemoryToolExecutionStore : public ToolExecutionStore {
 public:
  Result<ToolExecutionClaim> ClaimToolExecutionRecord(const std::string&,
                                                      ToolExecutionRecord record) override {
    std::lock_guard lock(mu_);
    // The lookup and the insert share one lock, so of two callers with the same key exactly one
    // gets true. The other receives the stored record, which is left as it was.
    auto it = records.find(record.ExecutionKey);
    if (it == records.end()) {
      records[record.ExecutionKey] = record;
      return ToolExecutionClaim{record, true};
    }
    return ToolExecutionClaim{it->second, false};
  }
  Status UpdateToolExecutionRecord(const std::string&, const ToolExecutionRecord& record) override {
    std::lock_guard lock(mu_);
    auto it = records.find(record.ExecutionKey);
    // Only a record in "running" or "retry_requested" accepts an update. Once it is "completed", a
    // second update fails, as does one for an unknown key.
    if (it == records.end() || (it->second.ExecutionState != "running" &&
                                it->second.ExecutionState != "retry_requested")) {
      return Fail("tool execution is no longer writable");
    }
    it->second = record;
    return Ok();
  }
  Result<bool> ReclaimInterruptedToolExecution(const std::string&,
                                               const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = records.find(key);
    if (it == records.end()) return false;
    auto& r = it->second;
    // A record without side effects can be taken over from "running" or "interrupted". One with
    // side effects must be in "retry_requested": a bash record left "running" stays refused.
    bool reclaimable = (!r.SideEffecting && (r.ExecutionState == "running" ||
                                             r.ExecutionState == "interrupted")) ||
                       r.ExecutionState == "retry_requested";
    if (!reclaimable) return false;
    // The state changes under the same lock as the check.
    r.ExecutionState = "running";
    return true;
  }

  std::mutex mu_;
  std::map<std::string, ToolExecutionRecord> records;
};

/// Reads a run's channel to the end, calling `on_event` for each event on the reading thread.
/// Fails the test instead of hanging when the run does not end within a minute (a generous
/// limit: the first count of a process loads the tokenizer, slowly under the sanitizers).
inline std::vector<Event> Drain(const EventChannel& ch,
                                const std::function<void(const Event&)>& on_event = {}) {
  std::vector<Event> events;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The short wait makes the loop look at the deadline at least about ten times a second, even
    // when no event arrives.
    auto ev = ch->RecvFor(100ms);
    if (!ev) {
      // An empty receive is either a timeout or the end of the channel; only a drained channel
      // ends the read.
      if (ch->IsDrained()) return events;
      continue;
    }
    // The callback sees the event before it is moved into the list. It runs inside the read loop,
    // so a slow callback delays the events behind it.
    if (on_event) on_event(*ev);
    events.push_back(std::move(*ev));
  }
  // The failure is recorded without throwing, and the events read so far are still returned for
  // the test to inspect.
  ADD_FAILURE() << "the run did not end";
  return events;
}

// Keeps arrival order, so a test can compare a whole run against a list of expected type numbers.
inline std::vector<int> Types(const std::vector<Event>& events) {
  std::vector<int> out;
  for (const auto& e : events) out.push_back(static_cast<int>(e.Type));
  return out;
}

inline std::vector<Event> OfType(const std::vector<Event>& events, EventType type) {
  std::vector<Event> out;
  for (const auto& e : events) {
    if (e.Type == type) out.push_back(e);
  }
  return out;
}

// The pointer refers into `events` and is valid only while that vector lives and is not changed;
// do not pass a temporary such as the direct result of Drain.
inline const Event* Find(const std::vector<Event>& events, EventType type) {
  for (const auto& e : events) {
    if (e.Type == type) return &e;
  }
  return nullptr;
}

}  // namespace quarn::agent::testing
