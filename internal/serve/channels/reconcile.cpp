// A background run may finish while nobody can deliver its reply to the chat (the process
// restarted, say). Its "finished" event then marks the delivery pending; before the chat's next
// message runs, its tool progress and reply are replayed into the chat once.
#include <algorithm>
#include <cctype>

#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/session/delivery_planning.hpp"
#include "internal/serve/channels/dispatcher.hpp"
#include "internal/serve/channels/managers.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/paging.hpp"
#include "internal/session/run_events.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::channels {

namespace {

// Serves both as the requested page size and as the mark of the last page: a page with fewer rows
// ends the search in reconcileCompletedBackgroundRun, so the two uses must keep the same value.
constexpr std::int64_t kReconcilePageSize = 500;

// One run whose reply is still owed to the chat. assistantEntry is not empty here, since records
// without one are skipped, and progress keeps the order of the events.
struct reconcilePendingDelivery {
  std::string runID;
  std::string assistantEntry;
  std::vector<std::string> progress;
};

// A missing key and a value that is not a string both give "", so a number in event data is
// treated as blank instead of making the JSON library throw.
std::string reconcileJSONString(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Gives nothing for malformed JSON, for data that is not an object, or when tool and status are
// both blank. Tool "bash", status "done" and summary "ok" become "Tool bash done: ok"; a summary
// of "(empty result)" is left off.
std::optional<std::string> reconciledProgressLine(const std::string& data) {
  auto parsed = ParseJSON(data);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::string tool = reconcileJSONString(*parsed, "tool");
  std::string status = reconcileJSONString(*parsed, "status");
  if (TrimSpace(tool).empty() && TrimSpace(status).empty()) return std::nullopt;
  // Trimming the joined pair removes the stray space when one half is empty: a status "done"
  // without a tool gives "Tool done".
  std::string line = "Tool " + std::string(TrimSpace(tool + " " + status));
  std::string summary(TrimSpace(reconcileJSONString(*parsed, "summary")));
  if (!summary.empty() && summary != "(empty result)") line += ": " + summary;
  return line;
}

// Content wins, and the blocks count only when it is blank. Text blocks are joined with no
// separator, so "a" and "b" give "ab", and other block types are skipped. An attachment summary
// follows after an empty line or stands alone; with none of these the result is empty.
std::string reconciledReplyText(const provider::Message& message) {
  std::string text(TrimSpace(message.Content));
  if (text.empty()) {
    std::string joined;
    for (const auto& block : message.Contents) {
      if (block.Type == "text") joined += block.Text;
    }
    text = std::string(TrimSpace(joined));
  }
  std::string summary = FormatAttachmentSummary(message.Attachments);
  if (!summary.empty()) text = text.empty() ? summary : text + "\n\n" + summary;
  return text;
}

// Both ways of sending an answer take their lock under this kind, together with the session id;
// with different kinds they would no longer exclude each other.
constexpr std::string_view kDeliveryLockKind = "background_delivery";
// Written by recordDelivered and looked up by answerDelivered. Under another value, deliveries
// already recorded would no longer be recognised.
constexpr std::string_view kReconciledEvent = "channel_delivery_reconciled";

// Holds a session's delivery lock until the scope ends.
struct deliveryLockHold {
  // Must hold a callable: the destructor calls it unconditionally, and an empty std::function
  // would throw there and end the process. A copy of the holder would unlock a second time.
  std::function<void()> unlock;
  ~deliveryLockHold() { unlock(); }
};
// Called once the text has gone out, so a failed write is only logged and the caller carries on.
void recordDelivered(agentruntime::execution::SessionRunEventSink& sink,
                     const std::string& session_id, const std::string& run_id,
                     const char* reason) {
  auto recorded = sink.RecordJSON(session_id, run_id, kReconciledEvent, "channel", "delivered",
                                  "", "", ordered_json{{"reason", reason}});
  if (!recorded) {
    log::Debug("channels", Sprintf("record delivery of %s: %v", run_id, recorded.error()));
  }
}

// Whether the chat already got the run's answer (a reconciliation recorded it).
bool answerDelivered(const std::string& session_dir, const std::string& run_id) {
  auto events = quarn::session::ListRunEvents(Context::Background(), session_dir, run_id);
  // Events that cannot be read count as "not delivered", so the caller goes on to send.
  if (!events) return false;
  return std::any_of(events->begin(), events->end(),
                     [](const auto& event) { return event.EventType == kReconciledEvent; });
}

}  // namespace

// Gives null when there is no way to send. The callback copies the ids, the directory and the lock
// table pointer instead of capturing this, and it prefers deliver over progress when both are set.
std::function<void(const std::string&)> Dispatcher::backgroundAnswerDelivery(
    const std::string& session_id, const std::string& run_id,
    std::function<Status(const std::string&)> deliver,
    std::function<void(const std::string&)> progress) const {
  if (!deliver && !progress) return nullptr;
  return [locks = deliveryLocks_, dir = sessionDir_, session_id, run_id,
          deliver = std::move(deliver), progress = std::move(progress)](const std::string& text) {
    // Held over the check, the send and the record, so that a reconciliation cannot find the run
    // still pending between the send and its record.
    deliveryLockHold hold{locks->Lock(kDeliveryLockKind, session_id)};
    // The chat's next message may have come first and replayed the answer.
    if (answerDelivered(dir, run_id)) return;
    if (deliver) {
      if (auto sent = deliver(text); !sent) {
        // Left pending: the chat's next message replays it.
        log::Warn("channels", Sprintf("deliver the answer of %s: %v", run_id, sent.error()));
        return;
      }
    } else {
      // progress reports no outcome, so a text passed to it counts as delivered.
      progress(text);
    }
    agentruntime::execution::SessionRunEventSink sink(dir);
    recordDelivered(sink, session_id, run_id, "delivered");
  };
}

bool isChannelRunSource(std::string_view source) {
  std::string lower(TrimSpace(source));
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes outside ASCII can have.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "feishu" || lower == "wechat" || lower.starts_with("channel:");
}

void Dispatcher::reconcileCompletedBackgroundRun(
    const std::shared_ptr<ChannelSession>& session,
    const std::function<void(const std::string&)>& send) {
  if (!session || !send || !session->Manager) return;
  auto header = session->Manager->GetHeader();
  if (!header || header->ID.empty()) return;
  const std::string session_id = header->ID;
  // A run that is sending its answer now finishes first; its record then keeps it out.
  deliveryLockHold hold{deliveryLocks_->Lock(kDeliveryLockKind, session_id)};
  // Read only after the lock is held, so the list includes a delivery recorded by the callback
  // this call may have waited for.
  auto events =
      quarn::session::ListSessionRunEventsContext(Context::Background(), sessionDir_, session_id);
  if (!events) return;

  std::map<std::string, std::vector<std::string>> progress;
  for (const auto& event : *events) {
    if (event.EventType != "tool_progress" || !isChannelRunSource(event.Source)) continue;
    if (auto line = reconciledProgressLine(event.Data)) progress[event.RunID].push_back(*line);
  }
  std::vector<reconcilePendingDelivery> pending;
  // The subscript on progress gives an empty list for a run without tool lines, so such a run is
  // still replayed with its reply alone.
  for (const auto& [run_id, record] : agentruntime::session::ReplayDeliveries(*events)) {
    if (!record.Pending || record.AssistantEntry.empty()) continue;
    pending.push_back({run_id, record.AssistantEntry, progress[run_id]});
  }
  if (pending.empty()) return;

  // Page through the whole transcript: a long session puts the reply far past the first page.
  std::map<std::string, provider::Message> replies;
  std::int64_t cursor = 0;
  size_t found = 0;
  // Ends once each pending run has its reply, or at an empty or short page. With 601 messages the
  // first page brings 500 and the second 101, which is short.
  while (found < pending.size()) {
    auto page = quarn::session::ListSessionMessagesAfter(sessionDir_, session_id, cursor,
                                                         kReconcilePageSize);
    // Nothing has been sent yet, so leaving here keeps all the runs pending.
    if (!page) return;
    if (page->empty()) break;
    for (const auto& message : *page) {
      // Moves past the highest sequence number seen; without this the next request would return
      // the same page.
      cursor = std::max(cursor, message.Seq);
      for (const auto& delivery : pending) {
        // The loop does not stop at a match, so two runs naming the same entry both get it. The
        // contains check keeps found from counting one run twice.
        if (message.EntryID == delivery.assistantEntry && !replies.contains(delivery.runID)) {
          replies.emplace(delivery.runID, message.Message);
          ++found;
        }
      }
    }
    if (static_cast<std::int64_t>(page->size()) < kReconcilePageSize) break;
  }

  agentruntime::execution::SessionRunEventSink sink(sessionDir_);
  for (const auto& delivery : pending) {
    auto reply = replies.find(delivery.runID);
    if (reply == replies.end()) continue;  // stays pending for the next message
    for (const auto& line : delivery.progress) send(line);
    std::string text = reconciledReplyText(reply->second);
    // A reply without text or attachments sends nothing, yet the run is still recorded and so not
    // tried again.
    if (!text.empty()) send(text);
    recordDelivered(sink, session_id, delivery.runID, "dispatcher_restart");
  }
}

}  // namespace quarn::serve::channels
