/*
 * Runs Responses requests in the background and keeps each run as a row in the response store.
 * Start saves a queued row, posts the request and records the response id; Get polls with that id,
 * Cancel asks the provider to stop, and Recover polls the unfinished runs of a session. The
 * requests go through doJSON, which retries. A finished response is archived before its terminal
 * state is saved, because Get never polls a terminal run again, so the reverse order could lose
 * the output for good.
 */
#include "internal/provider/openai/responses_runtime.hpp"

#include "internal/provider/openai/responses.hpp"
#include "internal/provider/openai/responses_config.hpp"
#include "internal/provider/openai/responses_text.hpp"
#include "internal/provider/retry.hpp"
#include "internal/ua/ua.hpp"
#include "internal/util/http.hpp"
#include "internal/util/id.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/url.hpp"

namespace quarn::provider::openai {
namespace {

// A response id as one path segment: everything but unreserved characters escaped.
std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte of 0x80 or more in a signed char would shift to a negative
  // index into kHex.
  for (unsigned char c : segment) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      // A slash (0x2F) becomes "%2F": the high half gives '2', the low half 15 gives 'F'. It
      // therefore cannot start a new path segment.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The model named by the request wins, then the first model of the adapter; an empty result is
// left for the caller to report.
std::string ModelIDFor(const Adapter& a, const ChatParams& params) {
  if (!params.ModelID.empty()) return params.ModelID;
  if (!a.models.empty() && a.models.front()) return a.models.front()->ID;
  return "";
}

}  // namespace

// Case does not matter, and both spellings of cancelled count. "cancelling" is not terminal, so a
// run goes on being polled after Cancel until the provider reports its end.
bool isTerminalResponsesRunState(std::string_view state) {
  std::string s = ToLowerASCII(state);
  return s == "failed" || s == "expired" || s == "canceled" || s == "cancelled" ||
         s == "completed" || s == "incomplete";
}

// Nothing is checked here: a null provider or store is refused by the operations themselves. An
// empty provider id makes Start record the adapter's name instead.
ResponsesRunManager::ResponsesRunManager(std::shared_ptr<const Provider> provider,
                                         std::string session_dir,
                                         std::shared_ptr<ResponseStore> store,
                                         std::string provider_id)
    : provider_(std::move(provider)),
      session_dir_(std::move(session_dir)),
      store_(std::move(store)),
      provider_id_(std::move(provider_id)) {}

std::unique_ptr<ResponsesRunManager> NewResponsesRunManager(
    std::shared_ptr<const Provider> provider, std::string session_dir,
    std::shared_ptr<ResponseStore> store, std::string provider_id) {
  return std::make_unique<ResponsesRunManager>(std::move(provider), std::move(session_dir),
                                               std::move(store), std::move(provider_id));
}

// Waits before the next attempt; `attempt` is the zero-based number of the one that just failed.
// If the context ends during the wait, its error is returned and the retrying stops.
Status waitForBackgroundRetry(const Context& ctx, int64_t attempt, int64_t base_delay_ms) {
  if (ctx.WaitFor(RetryDelay(attempt, base_delay_ms))) return Fail(ContextError(ctx));
  return Ok();
}

// An empty id or status in the answer leaves the known value alone. The update time moves on every
// call, so Get compares id and state, not the time, to see whether anything changed.
void applyResponsesRemoteState(ResponseRun& run, const responsesCompletedObject& response) {
  if (!response.ID.empty()) run.ResponseID = response.ID;
  if (!response.Status.empty()) run.State = response.Status;
  run.UpdatedAt = Time::Now();
}

namespace {

// Feeds the output items in order to a fresh normalizer, which then holds the attachments and any
// broken hosted limit. Items that do not decode are skipped, and the others keep their original
// index.
responsesNormalizer NormalizerOf(const responsesCompletedObject& response,
                                 const responsesNormalizer::Policies& policies) {
  responsesNormalizer n(policies);
  for (size_t i = 0; i < response.Output.size(); ++i) {
    auto item = decodeResponsesOutputItem(response.Output[i], static_cast<int64_t>(i));
    if (item) n.upsertDecodedItem(std::move(*item));
  }
  return n;
}

}  // namespace

// Start and Get use this to set the run to "incomplete"; the archive makes the same check itself,
// so the run and its archived turn agree.
bool responsesHostedPolicyExceeded(const responsesCompletedObject* response,
                                   const responsesNormalizer::Policies& policies) {
  if (!response || policies.empty()) return false;
  return NormalizerOf(*response, policies).hostedPolicyError().has_value();
}

// Saves one turn and then its output items. Without a response, session id or local turn id it
// does nothing and succeeds. The first failed save ends it with earlier rows already written, so
// the callers must keep the run unfinished on failure for the archive to be repeated.
Status archiveBackgroundResponseWithPolicy(ResponseStore& store, const std::string& session_dir,
                                           const responsesCompletedObject* response,
                                           const responsesNormalizer::Policies& policies,
                                           const ResponseRun& run) {
  if (!response || run.SessionID.empty() || run.LocalTurnID.empty()) return Ok();
  Time completed = Time::Now();
  std::string status = response->Status.empty() ? run.State : response->Status;
  std::string reason = response->IncompleteReason.value_or("");
  responsesNormalizer normalizer = NormalizerOf(*response, policies);
  // A broken limit overrides the provider's status: a response reported as "completed" is archived
  // as "incomplete" with this reason.
  if (normalizer.hostedPolicyError()) {
    status = "incomplete";
    reason = "quarn_code_interpreter_quota";
  }
  ordered_json summary = ordered_json::object();
  std::vector<Attachment> attachments = normalizer.attachments();
  // No attachments are written as null, not as an empty list.
  if (attachments.empty()) {
    summary["attachments"] = nullptr;
  } else {
    ordered_json list = ordered_json::array();
    for (const auto& a : attachments) list.push_back(a);
    summary["attachments"] = std::move(list);
  }
  summary["incompleteReason"] = reason;
  // Counts every output item, also those skipped below, so it can be larger than the number of
  // archived items.
  summary["itemCount"] = response->Output.size();
  summary["responseId"] = response->ID;
  summary["status"] = status;
  if (response->Usage) {
    summary["usage"] = responsesUsageToUsage(*response->Usage);
  } else {
    summary["usage"] = nullptr;
  }

  ResponseTurn turn;
  turn.SessionID = run.SessionID;
  turn.LocalTurnID = run.LocalTurnID;
  turn.ResponseID = response->ID;
  turn.PreviousResponseID = response->PreviousResponseID;
  turn.ConversationID = responsesConversationID(response->ConversationRaw);
  turn.Provider = run.Provider;
  turn.API = run.API;
  // The model and the state mode are fixed words here, not values taken from the request.
  turn.Model = "background";
  turn.StateMode = "replay";
  turn.Status = status;
  turn.IncompleteReason = reason;
  turn.ResponseSummary = WriteJSON(summary, {.sort_keys = true});
  turn.CreatedAt = run.CreatedAt;
  turn.CompletedAt = completed;
  QUARN_TRY(store.SaveResponseTurn(session_dir, turn));

  for (size_t i = 0; i < response->Output.size(); ++i) {
    auto item = decodeResponsesOutputItem(response->Output[i], static_cast<int64_t>(i));
    // An item that does not decode or has no type is left out without failing the archive.
    if (!item || item->Type.empty()) continue;
    ResponseItemArchive archived;
    archived.SessionID = run.SessionID;
    archived.LocalTurnID = run.LocalTurnID;
    archived.ResponseID = response->ID;
    archived.ItemID = item->ID;
    // The position in the response, not among the saved items: if the second of three is skipped,
    // 0 and 2 are stored.
    archived.OutputIndex = static_cast<int64_t>(i);
    archived.ItemType = item->Type;
    archived.ItemStatus = item->Status;
    archived.SanitizedJSON = item->Canonical;
    QUARN_TRY(store.SaveResponseItem(session_dir, archived));
  }
  return Ok();
}

// Sends one request, repeating it on retryable failures, and decodes the answer. An empty success
// body gives an empty object, which each caller treats differently: Start fails for want of an id,
// Get sees no change, Cancel ignores it.
Result<responsesCompletedObject> ResponsesRunManager::doJSON(const Context& ctx, const Adapter& a,
                                                             std::string_view method,
                                                             std::string_view path,
                                                             std::string_view idempotency_key,
                                                             std::string_view body) const {
  // Without enabled retry settings there is exactly one attempt.
  int64_t max_retries = 0, base_delay = 2000;
  if (a.retry && a.retry->Enabled) {
    max_retries = a.retry->MaxRetries;
    base_delay = a.retry->BaseDelayMs;
  }
  // Refused before anything is sent; the loop below would otherwise still make one attempt.
  if (max_retries < 0) {
    return Fail(Sprintf("all %d background retry attempts exhausted", max_retries));
  }
  std::string url = a.baseURL + std::string(path);
  // Parsed only to report a malformed address before the first attempt; the request itself uses
  // the text.
  if (auto parsed = ParseURL(url); !parsed) {
    return Fail(Errorf("create background request: %w", parsed.error()));
  }
  for (int64_t attempt = 0;; ++attempt) {
    if (ctx.IsDone()) return Fail(ContextError(ctx));
    // With max_retries 2 the attempts are 0, 1 and 2, so three requests at most.
    bool last = attempt >= max_retries;
    HttpRequest req;
    req.method = std::string(method);
    req.url = url;
    req.body = std::string(body);
    req.headers.Set("Authorization", "Bearer " + a.apiKey, true);
    req.headers.Set("User-Agent", ua::UserAgent());
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    if (a.headers) ApplyHeaders(req, *a.headers);
    // Set after the adapter's own headers and identical on every attempt, so that a POST repeated
    // after a lost answer can be recognised as the same submission.
    if (!idempotency_key.empty()) req.headers.Set("Idempotency-Key", std::string(idempotency_key));

    std::optional<Error> failure;
    auto stream = a.client->Stream(ctx, req);
    if (!stream) {
      if (last || !IsRetryable(stream.error(), 0)) {
        return Fail(Errorf("background request: %w", stream.error()));
      }
      failure = stream.error();
    } else {
      int status = (*stream)->status();
      // The body is read whatever the status, because an error answer is quoted in the message.
      auto text = (*stream)->ReadAll();
      (*stream)->Close();
      if (!text) {
        if (last || !IsRetryable(text.error(), 0)) {
          return Fail(Errorf("read background response: %w", text.error()));
        }
        failure = text.error();
      } else if (status >= 200 && status <= 299) {
        if (TrimASCIISpace(*text).empty()) return responsesCompletedObject{};
        auto json = ParseJSON(*text, {.keep_number_text = true});
        // A success answer that cannot be decoded ends the call at once; it is not retried.
        if (!json) return Fail("decode background response: invalid JSON");
        auto object = decodeResponsesObject(*json);
        if (!object) return Fail("decode background response: invalid JSON");
        return std::move(*object);
      } else {
        Error http_error(Sprintf("HTTP %d: %s", status, *text));
        // HTTP failures are judged by their status, transport and read failures above with status
        // 0.
        if (last || !IsRetryable(http_error, status)) {
          return Fail(Sprintf("background API error %d: %s", status, *text));
        }
        failure = http_error;
      }
    }
    QUARN_TRY(waitForBackgroundRetry(ctx, attempt, base_delay));
  }
}

// Validates and encodes the request first, so a bad request leaves no row behind. From then on the
// stored row follows the run: queued, then failed, or holding the response id and the remote
// state.
Result<ResponseRun> ResponsesRunManager::Start(const Context& ctx, const std::string& session_id,
                                               const std::string& local_turn_id,
                                               const ChatParams& params) {
  if (!provider_ || !store_) return Fail("responses run manager is not configured");
  if (session_id.empty() || local_turn_id.empty()) {
    return Fail("session ID and local turn ID are required");
  }
  // One snapshot serves the whole call, so the key, the models and the hosted limits come from the
  // same settings.
  std::shared_ptr<const Adapter> a = provider_->Snapshot();
  if (a->apiKey.empty()) return Fail(MissingKeyError(a->keyOwner));
  std::string model_id = ModelIDFor(*a, params);
  if (model_id.empty()) return Fail(Errorf("no models available from provider %q", a->name));
  ModelPtr model = a->FindModel(model_id);
  QUARN_TRY(validateResponsesCapabilitiesForRequest(*a, model.get(), true, params));
  responsesRequest request =
      QUARN_TRY(buildResponsesRequest(*a, model_id, model.get(), false, true, params));
  auto body = encodeResponsesRequest(request);
  if (!body) return Fail(Errorf("marshal background request: %w", body.error()));

  ResponseRun run;
  run.LocalRunID = GenerateID();
  run.SessionID = session_id;
  run.LocalTurnID = local_turn_id;
  run.Provider = provider_id_.empty() ? a->name : provider_id_;
  run.API = std::string(kAPIOpenAIResponses);
  run.State = "queued";
  run.CreatedAt = run.UpdatedAt = Time::Now();
  // Saved before the request goes out, so the run is on record even if the process stops during
  // submission. Such a row has no response id, and Get returns it without polling.
  if (auto st = store_->SaveResponseRun(session_dir_, run); !st) {
    return Fail(Errorf("persist background run: %w", st.error()));
  }

  auto response = doJSON(ctx, *a, "POST", "/responses", run.LocalRunID, *body);
  // An answer without an id counts as a failure too, since the run could never be polled or
  // cancelled.
  if (!response || response->ID.empty()) {
    run.State = "failed";
    run.UpdatedAt = Time::Now();
    (void)store_->SaveResponseRun(session_dir_, run);  // the submission error matters more
    if (!response) return Fail(response.error());
    return Fail("background response did not return an id");
  }
  std::string remote_state = response->Status.empty() ? "queued" : response->Status;
  run.ResponseID = response->ID;
  run.UpdatedAt = Time::Now();
  if (isTerminalResponsesRunState(remote_state)) {
    // The response id is saved before the archive, with the run still unfinished, so that a
    // failed archive is repeated by the next Get instead of leaving an orphaned response.
    if (auto st = store_->SaveResponseRun(session_dir_, run); !st) {
      return Fail(Errorf("persist background response: %w", st.error()));
    }
    // The terminal state goes into a copy; `run` stays "queued" with its response id, exactly as
    // just saved, in case the archive fails.
    ResponseRun finished = run;
    finished.State = remote_state;
    const auto& policies = a->responses->hostedPolicies;
    if (responsesHostedPolicyExceeded(&*response, policies)) finished.State = "incomplete";
    if (!archiveBackgroundResponseWithPolicy(*store_, session_dir_, &*response, policies,
                                             finished)) {
      // A failed archive is not an error of Start, as the submission succeeded. The caller gets
      // the unfinished run, and the next Get sees the remote state differ from "queued" and
      // archives again.
      return run;
    }
    run = std::move(finished);
  } else {
    run.State = remote_state;
  }
  if (auto st = store_->SaveResponseRun(session_dir_, run); !st) {
    return Fail(Errorf("persist background response: %w", st.error()));
  }
  return run;
}

// Starts a new run that builds on the previous response. The caller's `params` are changed and
// stay so: the messages are replaced, the replay items cleared and the previous response id set.
Result<ResponseRun> ResponsesRunManager::Continue(const Context& ctx, const std::string& session_id,
                                                  const std::string& local_turn_id,
                                                  const ResponseRun* previous,
                                                  std::vector<Message> messages,
                                                  ChatParams& params) {
  // Trimming serves only to detect a blank id; the id is passed on as stored.
  if (!previous || TrimASCIISpace(previous->ResponseID).empty()) {
    return Fail("previous Responses response ID is required");
  }
  if (local_turn_id.empty()) return Fail("continuation local turn ID is required");
  params.Messages = std::move(messages);
  if (!params.ResponseOptions) params.ResponseOptions.emplace();
  // The earlier turns are reached through the previous response id, so replayed items would repeat
  // them.
  params.ResponseOptions->ReplayItems.clear();
  params.ResponseOptions->PreviousResponseID = previous->ResponseID;
  return Start(ctx, session_id, local_turn_id, params);
}

// Returns the stored run, brought up to date from the provider when it is still open. An unknown
// run is an empty result, not an error.
Result<std::optional<ResponseRun>> ResponsesRunManager::Get(const Context& ctx,
                                                            const std::string& session_id,
                                                            const std::string& local_run_id) {
  if (!provider_ || !store_) return Fail("responses run manager is not configured");
  std::optional<ResponseRun> stored =
      QUARN_TRY(store_->GetResponseRun(session_dir_, session_id, local_run_id));
  if (!stored) return std::nullopt;
  ResponseRun run = std::move(*stored);
  // A run without a response id cannot be polled, and a terminal one is already archived; both
  // come back without a request.
  if (run.ResponseID.empty() || isTerminalResponsesRunState(run.State)) return run;
  std::shared_ptr<const Adapter> a = provider_->Snapshot();
  responsesCompletedObject response =
      QUARN_TRY(doJSON(ctx, *a, "GET", "/responses/" + EscapePathSegment(run.ResponseID), "", ""));
  const ResponseRun before = run;
  // The remote status also replaces a local "cancelling"; CancelRequested is not touched and still
  // shows that a cancel was asked for.
  applyResponsesRemoteState(run, response);
  // Most polls of a waiting run learn nothing new: the stored row stays as it is then, its
  // update time being that of the last change.
  if (run.ResponseID == before.ResponseID && run.State == before.State) return before;
  if (isTerminalResponsesRunState(run.State)) {
    const auto& policies = a->responses->hostedPolicies;
    if (responsesHostedPolicyExceeded(&response, policies)) run.State = "incomplete";
    // Runs before the save below. On failure the stored row is still unfinished, so the next Get
    // fetches the response and archives it again.
    if (auto st =
            archiveBackgroundResponseWithPolicy(*store_, session_dir_, &response, policies, run);
        !st) {
      return Fail(Errorf("archive background response: %w", st.error()));
    }
  }
  if (auto st = store_->SaveResponseRun(session_dir_, run); !st) {
    return Fail(Errorf("persist background response state: %w", st.error()));
  }
  return run;
}

// Unlike Get, an unknown run is an error. A run that has finished or never got a response id has
// nothing to cancel, so that succeeds without a request.
Status ResponsesRunManager::Cancel(const Context& ctx, const std::string& session_id,
                                   const std::string& local_run_id) {
  if (!provider_ || !store_) return Fail("responses run manager is not configured");
  std::optional<ResponseRun> stored =
      QUARN_TRY(store_->GetResponseRun(session_dir_, session_id, local_run_id));
  if (!stored) return Fail(Sprintf("background run %q not found", local_run_id));
  ResponseRun run = std::move(*stored);
  if (run.ResponseID.empty() || isTerminalResponsesRunState(run.State)) return Ok();
  std::shared_ptr<const Adapter> a = provider_->Snapshot();
  // The prefix keeps this idempotency key apart from the one of the submission, which is the bare
  // run id. If the request fails, the stored run stays unchanged.
  QUARN_TRY(doJSON(ctx, *a, "POST", "/responses/" + EscapePathSegment(run.ResponseID) + "/cancel",
                   "cancel-" + run.LocalRunID, ""));
  run.CancelRequested = true;
  // Not a terminal state: the run may still complete, and a later Get records and archives how it
  // ended.
  run.State = "cancelling";
  run.UpdatedAt = Time::Now();
  return store_->SaveResponseRun(session_dir_, run);
}

// Returns the listed runs of the session, at most 500, with the open ones polled through Get, so
// any that finished meanwhile are archived on the way.
Result<std::vector<ResponseRun>> ResponsesRunManager::Recover(const Context& ctx,
                                                              const std::string& session_id) {
  if (!provider_ || !store_) return Fail("responses run manager is not configured");
  std::vector<ResponseRun> runs =
      QUARN_TRY(store_->ListResponseRuns(session_dir_, session_id, 500));
  for (ResponseRun& run : runs) {
    if (run.ResponseID.empty() || isTerminalResponsesRunState(run.State)) continue;
    // The first failed poll ends the recovery with its error; runs refreshed before it keep their
    // saved changes.
    std::optional<ResponseRun> fresh = QUARN_TRY(Get(ctx, session_id, run.LocalRunID));
    // If the row has gone since it was listed, the listed copy is returned as it was.
    if (fresh) run = std::move(*fresh);
  }
  return runs;
}

}  // namespace quarn::provider::openai
