// Responses state of the agent's requests: a previous response id, a server-side
// conversation or a native replay of the stored turns; the archive of every response with
// the session's lineage; failures of stored state; and the parameters of background runs.
#include "internal/agent/agent.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/util/id.hpp"
#include "internal/util/json.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::agent {
namespace {

constexpr std::string_view kResponsesAPI = "openai-responses";
// An item over this size is not cut down: nativeResponsesReplayItems drops the whole replay. An
// item of exactly 131072 bytes still passes, because both checks use a strict comparison.
constexpr size_t kReplayItemLimit = 131072;  // bytes of one encoded item
// Passed to the store as the row limit. If the store keeps to it, a history with 501 assistant
// messages can't match the turn count and gets no native replay.
constexpr int kReplayTurnLimit = 500;

// Returns an empty string when the session has no header yet. Callers treat that as "not
// initialized": some give up quietly, while prepareResponsesState fails.
std::string SessionIDOf(const SessionLog& session) {
  auto header = session.GetHeader();
  return header ? header->ID : std::string();
}

// The state mode is an optional capability found by cast. A provider without it yields an empty
// mode, which matches none of the modes compared below.
std::string StateModeOf(const provider::Provider& p) {
  const auto* modes = provider::As<provider::ResponseStateModeProvider>(p);
  return modes ? modes->ResponseStateMode() : std::string();
}

}  // namespace

// The second value tells whether the message can be written as plain text. Without blocks the
// Content string is used; otherwise the blocks are joined by newlines, so "a" and "b" give "a\nb".
// A single block of another type rejects the whole message, even after text was collected, so no
// content is dropped silently.
std::pair<std::string, bool> replayTextContent(const provider::Message& message) {
  if (message.Contents.empty()) return {message.Content, true};
  std::string text;
  for (size_t i = 0; i < message.Contents.size(); ++i) {
    const auto& block = message.Contents[i];
    if (block.Type != "text") return {"", false};
    if (i > 0) text += "\n";
    text += block.Text;
  }
  return {text, true};
}

// Gates the foreground path in applyResponsesState. A session is required as well as the API,
// because archive rows and lineage are stored under the session id.
bool Agent::usesResponsesState() const {
  return config_.Session && config_.Provider && config_.Provider->API() == kResponsesAPI;
}

bool Agent::ResponsesStateFallbackError(const std::optional<Error>& err) const {
  if (!config_.Provider) return false;
  const auto* fallback = provider::As<provider::ResponseStateFallbackProvider>(*config_.Provider);
  return fallback && fallback->ResponseStateFallbackError(err);
}

// Rebuilds the request input from archived output items for assistant messages and freshly encoded
// items for the rest. It is all or nothing: an empty optional means no faithful replay could be
// built, and a partial list is not returned. Only a failing store read is an error.
Result<std::optional<std::vector<std::string>>> Agent::nativeResponsesReplayItems(
    const std::vector<provider::Message>& messages) {
  using Items = std::optional<std::vector<std::string>>;
  if (!config_.Session || !config_.ResponseStorage) return Items{};
  const std::string session_id = SessionIDOf(*config_.Session);
  if (session_id.empty()) return Items{};
  std::vector<provider::ResponseReplayTurn> turns = QUARN_TRY(
      config_.ResponseStorage->ListResponseReplayTurns(config_.Session->GetSessionDir(),
                                                       session_id, kReplayTurnLimit));
  if (turns.empty()) return Items{};
  size_t assistants = 0;
  for (const auto& m : messages) assistants += m.Role == "assistant" ? 1 : 0;
  // Stored turns are matched to assistant messages by position, not by id, so the counts must
  // agree. With 3 assistant messages and 2 turns the pairing would be a guess. This check also
  // keeps turns[turn] below within bounds.
  if (assistants != turns.size()) return Items{};

  std::vector<std::string> items;
  size_t turn = 0;
  for (const auto& m : messages) {
    if (m.Role == "assistant") {
      // One assistant message may expand to several items. They are copied as stored, in stored
      // order, and the message's own text is ignored.
      for (const auto& stored : turns[turn].Items) {
        if (stored.size() > kReplayItemLimit) return Items{};
        items.push_back(stored);
      }
      ++turn;
      continue;
    }
    auto [text, text_only] = replayTextContent(m);
    if (!text_only) return Items{};
    ordered_json item = ordered_json::object();
    if (m.Role == "toolResult") {
      // A function output is tied to its call by call_id, so a result without one can't be
      // expressed and ends the replay.
      if (m.ToolCallID.empty()) return Items{};
      item["type"] = "function_call_output";
      item["call_id"] = m.ToolCallID;
      item["output"] = text;
    } else {
      item["type"] = "message";
      item["role"] = m.Role.empty() ? "user" : m.Role;
      item["content"] = ordered_json::array({{{"type", "input_text"}, {"text", text}}});
    }
    std::string encoded = WriteJSON(item);
    // Measured after encoding, so JSON escapes and the wrapper fields count towards the limit, not
    // just the text.
    if (encoded.size() > kReplayItemLimit) return Items{};
    items.push_back(std::move(encoded));
  }
  return Items{std::move(items)};
}

// Picks how the request refers to earlier turns: replay items, the provider's conversation or a
// previous response id. A result with default values means no stored state applies. The turn id
// parameter is unnamed because the choice doesn't depend on it.
Result<responsesPreparedState> Agent::prepareResponsesState(
    const std::string&, const std::vector<provider::Message>& messages,
    bool retry_without_state) {
  responsesPreparedState state;
  if (!config_.Session) return state;
  const std::string session_id = SessionIDOf(*config_.Session);
  // This check runs before the provider is looked at, so a session without an id is an error even
  // for a provider with no state mode.
  if (session_id.empty()) return Fail("Responses archive requires an initialized session");
  if (!config_.Provider ||
      !provider::As<provider::ResponseStateModeProvider>(*config_.Provider)) {
    return state;
  }
  const std::string mode = StateModeOf(*config_.Provider);
  // Having no storage counts as having no row, while a failed read is an error. Callers can
  // therefore take an empty optional as "no lineage yet".
  auto lineage = [&]() -> Result<std::optional<provider::ResponseSessionState>> {
    if (!config_.ResponseStorage) return std::optional<provider::ResponseSessionState>{};
    auto row = config_.ResponseStorage->GetResponseSessionState(config_.Session->GetSessionDir(),
                                                                session_id);
    if (!row) return Fail(Errorf("load Responses state: %w", row.error()));
    return row;
  };

  if (retry_without_state || mode == "replay") {
    auto items = nativeResponsesReplayItems(messages);
    if (!items) return Fail(Errorf("load Responses replay items: %w", items.error()));
    // May still be empty when the archive doesn't match the messages. The callers then leave
    // ReplayItems at its default.
    state.replayItems = std::move(*items);
    // On a retry the server-side conversation must be switched off, or the request would go back
    // to the state that was just given up.
    state.suppressConversation = retry_without_state && mode == "conversation";
    if (retry_without_state && mode == "previous_response_id") {
      // The replay answers in place of the rejected response: archived with the lineage's
      // current version, its response becomes the next previous id, so the rejected one is
      // not sent again.
      std::optional<provider::ResponseSessionState> row = QUARN_TRY(lineage());
      if (row) state.expectedVersion = row->Version;
    }
    return state;
  }
  if (mode == "conversation") {
    // There is no id or version to load here: the flag alone records that the request relies on
    // remote state.
    state.stateUsed = true;
    return state;
  }
  if (mode == "previous_response_id") {
    std::optional<provider::ResponseSessionState> row = QUARN_TRY(lineage());
    // A row without a response id can't be continued from, so stateUsed stays false. Otherwise the
    // id and the version come from the same row, which lets the sink detect a lineage that moved
    // during the request.
    if (row && !row->PreviousResponseID.empty()) {
      state.previousResponseID = row->PreviousResponseID;
      state.stateUsed = true;
      state.expectedVersion = row->Version;
    }
    return state;
  }
  return state;
}

// Builds the callback that archives a finished response. It captures copies and shared pointers
// but no agent member, so it doesn't need the agent to stay alive. Provider, API and model are
// fixed here, so a later model switch doesn't relabel the response.
std::function<void(const provider::ResponseArchive&)> Agent::responseArchiveSink(
    int64_t expected_version, std::string archive_id) {
  std::shared_ptr<SessionLog> session = config_.Session;
  std::shared_ptr<provider::ResponseStore> storage = config_.ResponseStorage;
  std::string provider_name = config_.Provider ? config_.Provider->Name() : "";
  std::string api = config_.Provider ? config_.Provider->API() : "";
  std::string model_id;
  {
    std::shared_lock lock(mu_);
    if (config_.Model) model_id = config_.Model->ID;
  }
  return [=](const provider::ResponseArchive& archive) {
    if (!session || !storage) return;
    const std::string session_id = SessionIDOf(*session);
    if (session_id.empty()) return;
    const std::string dir = session->GetSessionDir();

    ordered_json summary = ordered_json::object();
    summary["responseId"] = archive.ResponseID;
    summary["status"] = archive.Status;
    summary["itemCount"] = archive.Items.size();
    summary["incompleteReason"] = archive.IncompleteReason;
    if (archive.Attachments.empty()) {
      summary["attachments"] = nullptr;
    } else {
      ordered_json list = ordered_json::array();
      for (const auto& a : archive.Attachments) list.push_back(a);
      summary["attachments"] = std::move(list);
    }
    if (!archive.UnknownEventTypes.empty()) summary["unknownEventTypes"] = archive.UnknownEventTypes;

    // Only a completed response moves the lineage on. Others are archived below without becoming
    // the next previous id, so the following request continues from the last completed one.
    if (archive.Status == "completed" && !archive.ResponseID.empty() &&
        archive.StateMode == "previous_response_id") {
      summary["lineageExpectedVersion"] = expected_version;
      provider::ResponseSessionState row;
      row.SessionID = session_id;
      row.StateMode = archive.StateMode;
      row.PreviousResponseID = archive.ResponseID;
      row.ConversationID = archive.ConversationID;
      row.Provider = provider_name;
      row.API = api;
      row.Model = model_id;
      row.UpdatedAt = Time::Now();
      // The write is conditional on the version read when the request was prepared. If two
      // requests both started from version 3 and one has advanced the row, the other gets false
      // here: a conflict that leaves the newer row in place.
      auto swapped = storage->CompareAndSwapResponseSessionState(dir, expected_version, row);
      if (!swapped) {
        summary["lineageUpdate"] = "error";
        log::Warn("agent", Sprintf("advance Responses lineage: %v", swapped.error()));
      } else if (*swapped) {
        summary["lineageUpdate"] = "advanced";
      } else {
        summary["lineageUpdate"] = "conflict";
        log::Warn("agent", Sprintf("Responses lineage conflict for session %s turn %s", session_id,
                                   archive_id));
      }
    }

    // Built after the swap because the summary stored in this row includes the swap's outcome. An
    // error or a conflict there doesn't stop the archiving.
    provider::ResponseTurn turn;
    turn.SessionID = session_id;
    turn.LocalTurnID = archive_id;
    turn.ResponseID = archive.ResponseID;
    turn.PreviousResponseID = archive.PreviousResponseID;
    turn.ConversationID = archive.ConversationID;
    turn.Provider = provider_name;
    turn.API = api;
    turn.Model = model_id;
    turn.StateMode = archive.StateMode.empty() ? "replay" : archive.StateMode;
    turn.Status = archive.Status.empty() ? "unknown" : archive.Status;
    turn.IncompleteReason = archive.IncompleteReason;
    turn.ResponseSummary = WriteJSON(summary);
    turn.CreatedAt = Time::Now();
    turn.CompletedAt = turn.CreatedAt;
    if (auto st = storage->SaveResponseTurn(dir, turn); !st) {
      log::Warn("agent", Sprintf("archive Responses turn: %v", st.error()));
      // Items refer to their turn by session and local turn id, so none are stored when the turn
      // itself could not be saved.
      return;
    }
    for (const auto& item : archive.Items) {
      provider::ResponseItemArchive stored;
      stored.SessionID = session_id;
      stored.LocalTurnID = archive_id;
      stored.ResponseID = archive.ResponseID;
      stored.ItemID = item.ID;
      stored.OutputIndex = item.OutputIndex;
      stored.ItemType = item.Type;
      stored.ItemStatus = item.Status;
      stored.SanitizedJSON = item.Canonical;
      // A failed item is logged and the loop goes on, so an archived turn can have fewer item rows
      // than the itemCount in its summary.
      if (auto st = storage->SaveResponseItem(dir, stored); !st) {
        log::Warn("agent", Sprintf("archive Responses item: %v", st.error()));
      }
    }
  };
}

// Classifies a failed request that used stored state and archives it as a failed turn. The class
// is the result callers get; archiving is best effort, so a missing store or a failed save doesn't
// change it.
std::string Agent::recordResponsesStateFailure(const std::string& archive_id,
                                               const std::optional<Error>& err,
                                               const std::string& previous_response_id,
                                               int64_t expected_version) {
  const std::string failed(provider::kResponseStateFailureRequestFailed);
  if (!config_.Session || !config_.Provider || archive_id.empty() || !err) return failed;
  const std::string session_id = SessionIDOf(*config_.Session);
  if (session_id.empty()) return failed;
  const auto* classifier = provider::As<provider::ResponseStateFailureClassifier>(*config_.Provider);
  std::string cls = classifier ? classifier->ResponseStateFailureClass(err) : failed;
  std::string mode = StateModeOf(*config_.Provider);
  if (mode.empty()) mode = "previous_response_id";
  if (!config_.ResponseStorage) return cls;

  ordered_json summary = ordered_json::object();
  summary["status"] = "failed";
  summary["stateFailureClass"] = cls;
  summary["remoteStateActive"] = true;
  summary["lineageExpectedVersion"] = expected_version;
  provider::ResponseTurn turn;
  turn.SessionID = session_id;
  turn.LocalTurnID = archive_id;
  // The failed turn has no response id of its own, so this is the link to the state it was sent
  // with.
  turn.PreviousResponseID = previous_response_id;
  turn.Provider = config_.Provider->Name();
  turn.API = config_.Provider->API();
  {
    std::shared_lock lock(mu_);
    if (config_.Model) turn.Model = config_.Model->ID;
  }
  turn.StateMode = mode;
  turn.Status = "failed";
  turn.IncompleteReason = cls;
  turn.ResponseSummary = WriteJSON(summary);
  turn.CreatedAt = Time::Now();
  turn.CompletedAt = turn.CreatedAt;
  if (auto st = config_.ResponseStorage->SaveResponseTurn(config_.Session->GetSessionDir(), turn);
      !st) {
    log::Warn("agent", Sprintf("archive Responses state failure: %v", st.error()));
  }
  return cls;
}

// Prepares one attempt: the choice of state goes into the request options, while the archive id
// and expected version stay in the out parameter for the caller.
Status Agent::applyResponsesState(provider::ChatParams& params,
                                  const std::vector<provider::Message>& messages,
                                  const runRecoveryState& recovery,
                                  attemptResponsesState& state) {
  // Cleared before the early return, so an attempt without Responses state can't carry ids over
  // from the one before.
  state = attemptResponsesState{};
  if (!usesResponsesState()) return Ok();
  // A fresh id per attempt keeps the archive rows of a failed try and its retry apart.
  state.archiveID = GenerateID();
  state.prepared =
      QUARN_TRY(prepareResponsesState(state.archiveID, messages, recovery.retryWithoutState));
  provider::ResponseOptions options;
  options.PreviousResponseID = state.prepared.previousResponseID;
  if (state.prepared.replayItems) options.ReplayItems = *state.prepared.replayItems;
  options.SuppressConversation = state.prepared.suppressConversation;
  options.ResponseArchive = responseArchiveSink(state.prepared.expectedVersion, state.archiveID);
  params.ResponseOptions = std::move(options);
  return Ok();
}

// Shared by the three public builders below. It works on a copy of the history, so the added
// message, the context message and the cache markers don't reach messages_. No archive sink is
// installed, unlike in applyResponsesState.
Result<provider::ChatParams> Agent::buildBackgroundChatParams(
    const std::string& local_turn_id, std::optional<provider::Message> message) {
  provider::ModelPtr model;
  provider::ThinkingLevel level;
  std::vector<provider::Message> messages;
  {
    // Model, level and messages are copied under one lock, so they belong to the same moment; the
    // slower work below runs without it.
    std::shared_lock lock(mu_);
    model = config_.Model;
    level = config_.ThinkingLevel;
    messages = messages_;
  }
  if (!config_.Provider || !model) return Fail("agent provider and model are required");
  if (message) {
    if (message->Role.empty()) message->Role = "user";
    if (message->Timestamp == Time{}) message->Timestamp = Time::Now();
    messages.push_back(std::move(*message));
  }
  messages.push_back(buildSessionContextMessage());
  // Mind the order: the pair is unpacked as last, second, while markCacheBlocks takes second
  // before last.
  auto [last, second] = selectCacheMarkers(messages);
  std::vector<provider::Message> marked = std::move(messages);  // the request's own copy
  markCacheBlocks(marked, second, last);

  provider::ChatParams params;
  params.SystemPrompt = frozen_system_prompt_;
  params.Tools = frozen_tool_defs_;
  params.ThinkingLevel = provider::NormalizeThinkingLevel(level);
  params.MaxTokens = maxTokensForRequest(marked);
  params.Temperature = provider::NormalizeSamplingPtr(model->Temperature);
  params.TopP = provider::NormalizeSamplingPtr(model->TopP);
  params.ModelID = model->ID;
  params.Abort = abort_;
  if (config_.Session && config_.Provider->API() == kResponsesAPI) {
    auto state = prepareResponsesState(local_turn_id, marked, false);
    if (!state) return Fail(Errorf("prepare Responses background state: %w", state.error()));
    provider::ResponseOptions options;
    options.PreviousResponseID = state->previousResponseID;
    if (state->replayItems) options.ReplayItems = *state->replayItems;
    options.SuppressConversation = state->suppressConversation;
    params.ResponseOptions = std::move(options);
  }
  // The move comes last because the token limit and the Responses state are both computed from
  // marked.
  params.Messages = std::move(marked);
  return params;
}

Result<provider::ChatParams> Agent::BuildBackgroundChatParams(const std::string& local_turn_id,
                                                              provider::Message message) {
  return buildBackgroundChatParams(local_turn_id, std::move(message));
}

Result<provider::ChatParams> Agent::BuildBackgroundContinuationParams(
    const std::string& local_turn_id) {
  return buildBackgroundChatParams(local_turn_id, std::nullopt);
}

// Builds a request that doesn't depend on remote state: the regular parameters are made first,
// then their Responses options are overwritten with a full replay.
Result<provider::ChatParams> Agent::BuildBackgroundReplayParams(const std::string& local_turn_id) {
  provider::ChatParams params = QUARN_TRY(buildBackgroundChatParams(local_turn_id, std::nullopt));
  if (!config_.Session || !params.ResponseOptions) return params;
  if (const auto* log = dynamic_cast<const sessionRecoveryLog*>(config_.Session.get())) {
    auto replay = log->GetReplayState().first;
    // Replaces the whole list, including the context message and cache markers added by the
    // builder. An empty replay state keeps the built messages.
    if (!replay.empty()) params.Messages = std::move(replay);
  }
  // Must follow the replacement above, since stored turns are counted against the assistant
  // messages actually being sent.
  auto items = nativeResponsesReplayItems(params.Messages);
  if (!items) return Fail(Errorf("load Responses background replay state: %w", items.error()));
  params.ResponseOptions->PreviousResponseID.clear();
  // With no native replay the list is emptied, so items put there by the builder don't linger and
  // Messages carry the history.
  params.ResponseOptions->ReplayItems = items->value_or(std::vector<std::string>{});
  params.ResponseOptions->SuppressConversation = true;
  return params;
}

}  // namespace quarn::agent
