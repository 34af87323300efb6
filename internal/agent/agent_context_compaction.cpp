// When the agent compacts its history, how one compaction is installed and recorded, and the
// nested agent that writes the summaries.
#include <algorithm>
#include <limits>

#include "internal/agent/agent.hpp"
#include "internal/agent/request_estimate.hpp"
#include "internal/agent/text.hpp"
#include "internal/context/compaction.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/sandbox/sandbox.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::agent {
namespace {

// Tool traffic comes in two shapes: a whole message with role "toolResult", or a ToolCall inside a
// content block of another message. One of either is enough. The summariser asks this only when
// the agent has no tool definitions to send along.
bool HasToolBlocks(const std::vector<provider::Message>& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const provider::Message& m) {
    if (m.Role == "toolResult") return true;
    return std::any_of(m.Contents.begin(), m.Contents.end(),
                       [](const provider::ContentBlock& b) { return b.ToolCall.has_value(); });
  });
}

}  // namespace

// The bound is inclusive: 800 of 1000 compacts, 799 does not. A window of zero or less means there
// is no threshold, and it must be caught before the division. Working in double also lets tokens
// be the int64_t maximum without overflow.
bool ShouldCompactPercent(int64_t tokens, int64_t window) {
  if (window <= 0) return false;
  return static_cast<double>(tokens) / static_cast<double>(window) >= 0.8;
}

// Copies the range [begin, end) and clears the usage of each copy, since those figures were
// counted for a prompt that still held the turns now replaced by a summary. The source messages
// stay unchanged.
std::vector<provider::Message> cloneMessagesWithoutUsage(
    std::vector<provider::Message>::const_iterator begin,
    std::vector<provider::Message>::const_iterator end) {
  std::vector<provider::Message> out;
  out.reserve(static_cast<size_t>(std::distance(begin, end)));
  for (auto it = begin; it != end; ++it) {
    provider::Message m = cloneMessage(*it);
    m.Usage.reset();
    out.push_back(std::move(m));
  }
  return out;
}

// Rewrites calls and results as text, keeping the number and order of messages. A call c1 of read
// with arguments {} becomes "[Tool call read, call c1] {}", and its result opens with "[Tool
// result of read, call c1]". The call id in both lines still ties them together.
std::vector<provider::Message> flattenToolBlocks(const std::vector<provider::Message>& messages) {
  std::vector<provider::Message> out;
  out.reserve(messages.size());
  for (const auto& original : messages) {
    provider::Message m = original;
    if (m.Role == "toolResult") {
      std::string header =
          Sprintf("[Tool result of %s, call %s%s]", m.ToolName.empty() ? "tool" : m.ToolName,
                  m.ToolCallID, m.IsError ? ", failed" : "");
      // The body is either in Content or in Contents, so the header goes to the front of whichever
      // holds it.
      if (m.Contents.empty()) {
        m.Content = header + "\n" + m.Content;
      } else {
        m.Contents.insert(m.Contents.begin(),
                          provider::ContentBlock{.Type = "text", .Text = header});
      }
      // With the role changed and the tool fields cleared, nothing marks this message as the
      // answer to a call block, which no longer exists once its caller is flattened too.
      m.Role = "user";
      m.ToolCallID.clear();
      m.ToolName.clear();
      m.ToolKind.clear();
      m.IsError = false;
    } else {
      for (auto& block : m.Contents) {
        if (!block.ToolCall) continue;
        const provider::ToolCallBlock& call = *block.ToolCall;
        // Custom calls carry their input in Input, the others in Arguments; absent arguments are
        // written as "{}".
        std::string input = call.Kind == "custom" ? call.Input : call.Arguments.value_or("{}");
        provider::ContentBlock text{
            .Type = "text",
            .Text = Sprintf("[Tool call %s, call %s] %s", call.Name, call.ID, input)};
        // call refers into block, so the text has to be complete before this assignment destroys
        // what it refers to.
        block = std::move(text);
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Triggers

void Agent::SetForceCompact() { force_compact_.store(1); }

// Not a pure query: the exchange from 1 to 0 consumes the force request, so of several callers
// only one sees it. It is not put back when canForceCompact refuses.
bool Agent::ShouldCompact() {
  int32_t pending = 1;
  if (force_compact_.compare_exchange_strong(pending, 0)) return canForceCompact();
  return shouldAutoCompact();
}

// Copies the history under the lock and examines it afterwards, so that writers need not wait.
// Neither the threshold nor the enabled setting is consulted here.
bool Agent::CanCompact() const {
  std::vector<provider::Message> history;
  provider::ModelPtr model;
  {
    std::shared_lock lock(mu_);
    if (!config_.Model) return false;
    history = messages_;
    model = config_.Model;
  }
  return context::HasCompactableMessages(history, model, previousCompactionSummary(history),
                                         config_.CompactionSettings);
}

// A forced compaction needs only a model and one message; the threshold and the enabled setting
// play no part.
bool Agent::canForceCompact() const {
  std::shared_lock lock(mu_);
  return config_.Model != nullptr && !messages_.empty();
}

// The checks run from cheap to costly: setting and window, byte bound, token estimate, then
// whether anything lies before the cut. Without the last one, a single huge user message would
// trigger a compaction at every check.
bool Agent::shouldAutoCompact() const {
  if (!config_.CompactionSettings.enabled) return false;
  provider::ModelPtr model;
  {
    std::shared_lock lock(mu_);
    model = config_.Model;
  }
  if (!model || model->ContextWindow <= 0) return false;
  const provider::Message session_ctx = buildSessionContextMessage();
  // Most turns are far below the threshold by their byte size alone: no tokenizer then, and
  // no copy of the history either.
  int64_t bound = 0;
  {
    std::shared_lock lock(mu_);
    bound = requestEstimateBound(frozen_system_prompt_, {session_ctx}, frozen_tool_defs_);
    const int64_t history = requestEstimateBound("", messages_, {});
    // The maximum is passed on as it is, because adding to it would overflow a signed integer. It
    // passes the threshold test and so leads to the real estimate.
    bound = history == std::numeric_limits<int64_t>::max() ? history : bound + history;
  }
  if (!ShouldCompactPercent(bound, model->ContextWindow)) return false;
  std::vector<provider::Message> request = buildRequestMessages(session_ctx);
  auto estimator = context::ResolveTokenEstimator(model);
  int64_t estimate =
      estimateChatRequestTokens(frozen_system_prompt_, request, frozen_tool_defs_, estimator.get());
  if (!ShouldCompactPercent(estimate, model->ContextWindow)) return false;
  std::vector<provider::Message> history;
  {
    // The lock was free during the estimate, so history and model are read again, both under one
    // lock.
    std::shared_lock lock(mu_);
    history = messages_;
    model = config_.Model;
  }
  return context::HasCompactableMessages(history, model, previousCompactionSummary(history),
                                         config_.CompactionSettings);
}

// Decides like ShouldCompact but remembers whether the run was forced. A pending force request
// ends the check even when it cannot be met. The status is dropped on purpose: a failed compaction
// leaves the history usable, and its outcome goes out as events.
void Agent::compactIfNeeded(const Context& ctx, const EventChannel& ch) {
  int32_t pending = 1;
  if (force_compact_.compare_exchange_strong(pending, 0)) {
    if (canForceCompact()) (void)compact(ctx, ch, true);
    return;
  }
  if (shouldAutoCompact()) (void)compact(ctx, ch, false);
}

Status Agent::Compact(const Context& ctx, const EventChannel& ch) {
  return compact(ctx, ch, false);
}

// With force, a history that lies wholly after the cut is still summarised, and then nothing is
// kept beside the summary.
Status Agent::CompactForced(const Context& ctx, const EventChannel& ch) {
  return compact(ctx, ch, true);
}

// ---------------------------------------------------------------------------------------
// One compaction

std::string Agent::previousCompactionSummary(const std::vector<provider::Message>& history) const {
  // The log is asked first because it knows the summary whatever its headings are. The scan
  // recognises only "## Goal" and runs from the newest message back, so the latest one wins. An
  // empty string means there is no earlier summary.
  if (config_.Session) {
    if (auto latest = config_.Session->GetLatestCompaction()) return latest->summary;
  }
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->SystemInjected && it->Role == "user" && it->Content.starts_with("## Goal")) {
      return it->Content;
    }
  }
  return {};
}

// Takes a snapshot, summarises it without holding mu_, installs the result under the exclusive
// lock and then records it. Up to the install, a failure or a cancel leaves the history untouched.
Status Agent::compact(const Context& ctx, const EventChannel& ch, bool force) {
  provider::ModelPtr model;
  provider::ThinkingLevel thinking;
  {
    std::shared_lock lock(mu_);
    model = config_.Model;
    thinking = config_.ThinkingLevel;
  }
  // Returns before the start event, so no start is left without its end.
  if (!model) return Fail("no model set for compaction");

  // Bounded by the caller and by the agent's abort; cancelled on every way out.
  auto [compact_ctx, cancel] = Context::WithCancel(ctx);
  CancelRegistration watcher = abort_.Done().OnCancel([cancel] { cancel(); });
  struct CancelOnExit {
    CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  } on_exit{cancel};

  sendEvent(ch, Event{.Type = EventType::kCompactionStart});

  std::vector<provider::Message> history;
  std::vector<std::string> ids;
  {
    // Both are copied under one lock, so that an index names the same entry in each.
    std::shared_lock lock(mu_);
    history = messages_;
    ids = message_ids_;
  }
  const std::string previous = previousCompactionSummary(history);

  context::CompactOptions options;
  options.Force = force;
  options.ThinkingLevel = provider::NormalizeThinkingLevel(thinking);
  options.Temperature = provider::NormalizeSamplingPtr(model->Temperature);
  options.TopP = provider::NormalizeSamplingPtr(model->TopP);
  options.Summarize = [this](const Context& summary_ctx,
                             const std::vector<provider::Message>& messages, int64_t max_tokens) {
    return summarizeMessagesWithSubAgent(summary_ctx, messages, max_tokens);
  };

  auto result = context::CompactWithOptions(compact_ctx, history, config_.Provider.get(), model,
                                            frozen_system_prompt_, frozen_tool_defs_,
                                            config_.CompactionSettings, previous, options);
  if (!result) {
    Event end{.Type = EventType::kCompactionEnd};
    // A cancel is told as a status and stop reason without an Error, so that a receiver can tell
    // it from a fault. Both still return a failed Status.
    if (IsError(result.error(), kCanceled)) {
      end.StatusMessage = "Context compaction canceled";
      end.StopReason = "canceled";
      sendEvent(ch, std::move(end));
      return Fail(result.error());
    }
    end.Error = result.error();
    sendEvent(ch, std::move(end));
    return Fail(Errorf("compaction failed: %w", result.error()));
  }

  // An index equal to the size keeps nothing. With six messages and index 4, the last two are
  // kept.
  const auto first_kept = static_cast<size_t>(
      std::clamp<int64_t>(result->FirstKeptIndex, 0, static_cast<int64_t>(history.size())));
  const std::string first_kept_id = first_kept < ids.size() ? ids[first_kept] : std::string();
  {
    std::unique_lock lock(mu_);
    std::vector<provider::Message> installed;
    installed.reserve(history.size() - first_kept + 1);
    installed.push_back(provider::NewSystemInjectedUserMessage(result->Summary));
    std::vector<provider::Message> kept = cloneMessagesWithoutUsage(
        history.begin() + static_cast<ptrdiff_t>(first_kept), history.end());
    installed.insert(installed.end(), std::make_move_iterator(kept.begin()),
                     std::make_move_iterator(kept.end()));
    std::vector<std::string> new_ids;
    new_ids.reserve(installed.size());
    // The summary message has no entry id, but needs an empty slot to keep ids and messages
    // parallel: a cut at 4 of e1 to e6 gives "", e5, e6.
    new_ids.emplace_back();
    for (size_t i = first_kept; i < history.size(); ++i) {
      new_ids.push_back(i < ids.size() ? ids[i] : std::string());
    }
    // Messages appended after the snapshot (by a caller that compacted during a turn) are
    // kept after the installed ones rather than lost.
    if (!history.empty() && messages_.size() > history.size() &&
        messages_[history.size() - 1] == history.back()) {
      // An equal message at the snapshot's last place is taken to mean that the history only grew,
      // so all from history.size() on is new.
      std::vector<provider::Message> later = cloneMessagesWithoutUsage(
          messages_.begin() + static_cast<ptrdiff_t>(history.size()), messages_.end());
      for (size_t i = history.size(); i < messages_.size(); ++i) {
        new_ids.push_back(i < message_ids_.size() ? message_ids_[i] : std::string());
      }
      installed.insert(installed.end(), std::make_move_iterator(later.begin()),
                       std::make_move_iterator(later.end()));
    }
    setHistoryLocked(std::move(installed), std::move(new_ids));
  }

  // Recording comes after the install and outside the lock. If it fails, the compacted history
  // stays in use and only a status message tells of it.
  if (config_.Session) {
    if (auto id =
            config_.Session->AppendCompaction(result->Summary, first_kept_id, result->TokensBefore);
        !id) {
      Event status{.Type = EventType::kStatusMessage};
      status.StatusMessage = Sprintf("Failed to persist compaction: %v", id.error());
      sendEvent(ch, std::move(status));
    }
  }

  Event end{.Type = EventType::kCompactionEnd};
  end.StatusMessage = Sprintf("Context compacted: %d tokens", result->TokensBefore);
  sendEvent(ch, std::move(end));
  return Ok();
}

// ---------------------------------------------------------------------------------------
// The summariser

Result<std::string> Agent::summarizeMessagesWithSubAgent(
    const Context& ctx, const std::vector<provider::Message>& messages, int64_t max_tokens) {
  // The summary is made by an ordinary run of a second agent with the parent's provider and model;
  // its text deltas, joined and trimmed, are the result.
  AgentLoopConfig cfg;
  cfg.Provider = config_.Provider;
  cfg.Vendor = config_.Vendor;
  cfg.Mode = config_.Mode;
  {
    std::shared_lock lock(mu_);
    cfg.ThinkingLevel = config_.ThinkingLevel;
    if (config_.Model) {
      // The model is copied because the parent goes on using its own with the real window.
      auto copy = std::make_shared<provider::Model>(*config_.Model);
      copy->ContextWindow = 0;  // the summariser never compacts or guards its request
      cfg.Model = std::move(copy);
    }
  }
  cfg.MaxTokens = max_tokens;
  cfg.CompactionSettings.enabled = false;
  cfg.ToolExecutionMode = "sequential";
  cfg.MaxIterations = 3;
  auto registry =
      tools::NewRegistry(registry_ ? registry_->GetWorkDir() : "", sandbox::NewNoneSandbox());
  std::shared_ptr<Agent> nested = NewWithLoopConfig(std::move(registry), std::move(cfg));

  // The same system prompt and tool definitions as a normal turn, so that the request is a
  // continuation of the conversation (and wire APIs that refuse tool blocks without tool
  // definitions accept it); nothing is registered, so a tool call of the summariser only
  // gets an error result.
  std::vector<provider::Message> request = messages;
  // These must be in place before RunWithMessages starts the nested run.
  nested->frozen_system_prompt_ = frozen_system_prompt_;
  nested->frozen_tool_defs_ = frozen_tool_defs_;
  nested->frozen_tool_names_.clear();
  if (frozen_tool_defs_.empty() && HasToolBlocks(request)) request = flattenToolBlocks(request);
  {
    std::unique_lock lock(nested->mu_);
    nested->context_.SystemPrompt = frozen_system_prompt_;
    nested->context_.Tools = frozen_tool_defs_;
  }

  EventChannel ch = nested->RunWithMessages(ctx, std::move(request));
  std::string text;
  while (auto ev = ch->Recv()) {
    if (ev->Type == EventType::kTextDelta) {
      text += ev->TextDelta;
    } else if (ev->Type == EventType::kError && ev->Error) {
      return Fail(*ev->Error);  // the nested agent's destructor ends and drains its run
    }
  }
  text = Trim(text);
  // Blank text counts as a failure, so compact never replaces history with an empty summary.
  if (text.empty()) return Fail("summarization returned empty result");
  return text;
}

}  // namespace quarn::agent
