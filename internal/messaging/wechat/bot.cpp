/*
 * Connects a WeChat account to a message handler: it long-polls for messages, answers in chunks
 * and sends media, live or from stored delivery operations. Start runs the poll loop on its
 * caller's thread; intake turns wire elements into InboundMessages and hands them to handler
 * threads, where a ReplySession sends progress and answer under one push quota. Text beyond the
 * quota waits per user until a "/more" message asks for it. Media is uploaded first, with a
 * resumable state kept as JSON, then sent. mu_ guards credentials, cursor and connection state and
 * is released before network calls and callbacks.
 */
#include "internal/messaging/wechat/bot.hpp"

#include <openssl/evp.h>

#include "internal/messaging/wechat/media.hpp"
#include "internal/messaging/wechat/wire.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/files.hpp"
#include "internal/util/id.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::messaging::wechat {

namespace {

constexpr const char* kTag = "wechat";
// A failure that left before any request did: nothing can have reached the peer.
inline const ErrorKind kNotLoggedIn{"not logged in"};

// Tells whether a failed request surely never left, which decides between a retry and "uncertain".
// Only a missing login or a transport error marked not_sent counts; a wrong true could put the
// same text in the chat twice.
bool botNotSent(const Error& err) {
  if (IsError(err, kNotLoggedIn)) return true;
  const auto* t = err.As<HttpTransportError>();
  return t && t->not_sent;
}

// A 4xx answer other than 429 ends the upload as "failed"; everything else, such as 429, 503 or a
// transport error, gives "retry_wait", since an upload alone shows nothing in the chat and can be
// repeated.
std::string botUploadFailureStatus(const Error& err) {
  const APIError* api = FindAPIError(err);
  if (api && api->HTTPStatus >= 400 && api->HTTPStatus <= 499 && api->HTTPStatus != 429) {
    return "failed";
  }
  return "retry_wait";
}

// Stricter than the upload rule, because a repeated send could show twice. A 4xx answer, here
// including 429, is "failed", an error from before the request left is "retry_wait", and the rest
// is "uncertain". So a 503 is "uncertain" here but "retry_wait" for an upload.
std::string botSendFailureStatus(const Error& err) {
  const APIError* api = FindAPIError(err);
  if (api && api->HTTPStatus >= 400 && api->HTTPStatus <= 499) return "failed";
  if (botNotSent(err)) return "retry_wait";
  return "uncertain";
}

// An API error code of 7 becomes "ilink_7". Errors without such a code, including local ones like
// a missing login, are stored as "transport_error".
std::string botErrorCode(const Error& err) {
  const APIError* api = FindAPIError(err);
  if (api && api->ErrCode != 0) return Sprintf("ilink_%d", api->ErrCode);
  return "transport_error";
}

std::string trimmedText(std::string_view s) { return std::string(TrimSpace(s)); }

// The same id gives the same key on each attempt: the first 16 bytes of its SHA-256, written as 32
// hex digits.
std::string botStableFileKey(std::string_view id) {
  return HexEncode(Sha256(TrimSpace(id)).substr(0, 16));
}

std::string botReplyContext(std::string_view transport) {
  if (TrimSpace(transport).empty()) return "";
  auto doc = ParseJSON(transport);
  if (!doc || !doc->is_object()) return "";
  return wire::String(*doc, "replyContext").value_or("");
}

std::string botMD5Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

// Anything but image and video counts as a file. Audio would too, so SendMediaAttachment and the
// upload step of ExecuteDurableDelivery refuse it first through botOutboundKind.
int botMediaItemType(std::string_view kind) {
  if (kind == kAttachmentImage) return kItemImage;
  if (kind == kAttachmentVideo) return kItemVideo;
  return kItemFile;
}

bool botOutboundKind(std::string_view kind) {
  return kind == kAttachmentImage || kind == kAttachmentVideo || kind == kAttachmentFile;
}

void botExtractText(const ordered_json& items, std::vector<std::string>& out);

// Adds the item's own text before the text it quotes. An item "yes" quoting "lunch?" gives "yes"
// and "lunch?" in that order, which intake joins with a newline. Quotes within quotes are followed
// through the mutual calls with botExtractText.
void botExtractItem(const ordered_json& item, std::vector<std::string>& out) {
  if (!item.is_object()) return;
  if (wire::Int(item, "type").value_or(0) == kItemText) {
    auto text_item = wire::Object(item, "text_item");
    if (text_item && *text_item) out.push_back(wire::String(**text_item, "text").value_or(""));
  }
  auto ref = wire::Object(item, "ref_msg");
  if (ref && *ref) {
    auto list = wire::Array(**ref, "item_list");
    if (list && *list) botExtractText(**list, out);
    auto inner = wire::Object(**ref, "message_item");
    if (inner && *inner) botExtractItem(**inner, out);
  }
}

void botExtractText(const ordered_json& items, std::vector<std::string>& out) {
  if (!items.is_array()) return;
  for (const auto& item : items) botExtractItem(item, out);
}

// The whole trimmed string must be a non-negative decimal number: "1024" gives 1024, while "12x",
// "-5" and a number too large for stoll give 0, which stands for unknown.
int64_t botParseMediaSize(std::string_view text) {
  std::string t = trimmedText(text);
  if (t.empty()) return 0;
  try {
    size_t used = 0;
    long long n = std::stoll(t, &used, 10);
    if (used != t.size() || n < 0) return 0;
    return n;
  } catch (...) {
    return 0;
  }
}

// Drops empty fields of a wire item the way its encoder leaves them out.
ordered_json botCompact(const ordered_json& v) {
  if (v.is_object()) {
    ordered_json out = ordered_json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Children are compacted first, so the emptiness test sees what is left of them. "type"
      // stays even when empty, and array elements are not removed.
      ordered_json c = botCompact(it.value());
      if (it.key() == "type" || !IsEmptyJSON(c)) out[it.key()] = std::move(c);
    }
    return out;
  }
  if (v.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& e : v) out.push_back(botCompact(e));
    return out;
  }
  return v;
}

// Names a message by its id, else its sequence number, else its creation time, else a digest of
// its content. Zero counts as absent, so message_id 0 with seq 7 gives "seq-7".
std::string botIdentity(const ordered_json& msg) {
  if (!msg.is_object()) return "unknown";
  if (int64_t id = wire::Int(msg, "message_id").value_or(0); id != 0) return std::to_string(id);
  if (int64_t seq = wire::Int(msg, "seq").value_or(0); seq != 0) return Sprintf("seq-%d", seq);
  if (int64_t t = wire::Int(msg, "create_time_ms").value_or(0); t != 0) {
    return Sprintf("time-%d", t);
  }
  ordered_json d = ordered_json::object();
  d["fromUserId"] = wire::String(msg, "from_user_id").value_or("");
  d["toUserId"] = wire::String(msg, "to_user_id").value_or("");
  d["messageType"] = wire::Int(msg, "message_type").value_or(0);
  auto items = wire::Array(msg, "item_list");
  d["itemList"] = (items && *items) ? botCompact(**items) : ordered_json(nullptr);
  // Sixteen hex digits are 64 bits of the hash. The key names and their order above are part of
  // the hashed text, so changing either changes the identity of the same message.
  return "digest-" + Sha256Hex(WriteJSON(d)).substr(0, 16);
}

}  // namespace

// ---- chunks and footers ---------------------------------------------------------------------

std::vector<std::string> ChunkText(std::string_view text, int limit) {
  // Splits text into pieces that join back to exactly the input, preferring a paragraph break,
  // then a line break, then a plain cut. Text that fits, empty text and a limit of zero or less
  // come back as one piece.
  if (limit <= 0 || text.size() <= static_cast<size_t>(limit)) return {std::string(text)};
  std::vector<std::string> out;
  size_t lim = static_cast<size_t>(limit);
  // A break in the first 30% of the window is ignored, or pieces would get tiny. With limit 100
  // the threshold is 30: a blank line at offset 60 cuts at 62, one at offset 20 is passed over.
  size_t threshold = lim * 3 / 10;
  std::string_view rest = text;
  while (true) {
    if (rest.size() <= lim) {
      out.emplace_back(rest);
      break;
    }
    std::string_view window = rest.substr(0, lim);
    size_t cut = lim;
    size_t para = window.rfind("\n\n");
    if (para != std::string_view::npos && para > threshold) {
      cut = para + 2;
    } else if (size_t nl = window.rfind('\n'); nl != std::string_view::npos && nl > threshold) {
      cut = nl + 1;
    }
    // A byte of the form 10xxxxxx continues a UTF-8 character, so the cut moves back until it
    // lands on a character's first byte.
    while (cut > 0 && cut < rest.size() && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    // Reached when the limit is smaller than the first character. With limit 2 and a three-byte
    // character the cut falls from 2 to 0; the lead byte 0xE4 then gives 3, so the piece exceeds
    // the limit but the loop moves on.
    if (cut == 0) {
      unsigned char c = static_cast<unsigned char>(rest[0]);
      cut = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      cut = std::min(cut, rest.size());
    }
    out.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(cut);
    if (rest.empty()) break;
  }
  return out;
}

// left counts the pushes still free after the one that carries this footer, so the last chunk
// within the quota shows 0 and mentions /more.
std::string PushFooter(int left) {
  if (left > 0) return Sprintf("\n\n剩余推送次数: %d次", left);
  return "\n\n剩余推送次数: 0次\n输入 /more 继续接收消息。";
}

// ---- upload state ---------------------------------------------------------------------------

std::string WechatUploadState::Raw() const {
  ordered_json j = ordered_json::object();
  j["filekey"] = Media.FileKey;
  j["encrypt_query_param"] = Media.DownloadEncryptedParam;
  j["aeskey"] = Media.AESKeyHex;
  j["rawsize"] = Media.RawSize;
  j["filesize"] = Media.CiphertextSize;
  SetUnlessEmpty(j, "upload_param", UploadParam);
  SetUnlessEmpty(j, "upload_full_url", UploadFullURL);
  SetUnlessEmpty(j, "client_id", ClientID);
  return WriteJSON(j);
}

// Blank or unreadable text gives an empty state, which makes the upload start over. One field that
// fails to read resets the others as well, so a half-read checkpoint is not used.
WechatUploadState WechatUploadState::Parse(std::string_view text) {
  WechatUploadState s;
  if (TrimSpace(text).empty()) return s;
  auto doc = ParseJSON(text);
  if (!doc || !doc->is_object()) return s;
  auto str = [&](const char* k) { return wire::String(*doc, k); };
  auto num = [&](const char* k) { return wire::Int(*doc, k); };
  auto a = str("filekey"), b = str("encrypt_query_param"), c = str("aeskey"),
       f = str("upload_param"), g = str("upload_full_url"), h = str("client_id");
  auto d = num("rawsize"), e = num("filesize");
  if (!a || !b || !c || !d || !e || !f || !g || !h) return WechatUploadState{};
  s.Media = UploadedMedia{*a, *b, *c, *d, *e};
  s.UploadParam = *f;
  s.UploadFullURL = *g;
  s.ClientID = *h;
  return s;
}

// ---- reply session --------------------------------------------------------------------------

class Bot::ReplySession {
 public:
  // One session serves one reply: user, context token and a fresh quota of kPushQuota pushes,
  // which progress and answer share. It keeps a plain Bot pointer and may only be used while the
  // bot exists; late progress sends check live_ for that.
  ReplySession(Bot* bot, std::string user, std::string token)
      : bot_(bot), user_(std::move(user)), token_(std::move(token)) {}

  // Blank text counts as sent. With a delivery id in base, chunks get stable client ids, "op1:0",
  // "op1:1" and so on for base "op1", formed as in executeText; without one the client id is left
  // empty.
  Status Send(const Context& ctx, const std::string& text, const std::string& base = "") {
    if (TrimSpace(text).empty()) return Ok();
    return SendChunks(ctx, ChunkText(text, kChunkLimit), trimmedText(base), false);
  }

  Status SendProgress(const Context& ctx, const std::string& text) {
    auto state = bot_->pendingReply(user_);
    {
      std::lock_guard lock(state->mu);
      state->lastProgress = text;
    }
    return Send(ctx, text);
  }

  // Chunks beyond the quota wait for "/more"; a failed chunk and the ones after it wait too
  // (at the front when they came from the backlog, so the order holds).
  Status SendChunks(const Context& ctx, const std::vector<std::string>& chunks,
                    const std::string& base, bool requeue_front) {
    for (size_t i = 0; i < chunks.size(); ++i) {
      // The push is reserved before the send, since sends on one session may come from different
      // threads; a failed compare-exchange reloads left, so the zero check runs again. With 3 left
      // and 5 chunks, chunks 0 to 2 carry footers 2, 1 and 0, and chunks 3 and 4 are queued with
      // Ok as the result.
      int left = remaining_.load();
      do {
        if (left <= 0) {
          queue(chunks, i, false);
          return Ok();
        }
      } while (!remaining_.compare_exchange_weak(left, left - 1));
      std::string client_id = base.empty() ? "" : StableClientID(Sprintf("%s:%d", base, i));
      auto st = bot_->sendChunkWithClientID(ctx, user_, chunks[i], token_, left - 1, client_id);
      if (!st) {
        remaining_.fetch_add(1);
        // A stored delivery that sent nothing is retried by the recovery; held back for
        // "/more" as well, it could reach the chat twice.
        if (base.empty() || !botNotSent(st.error())) queue(chunks, i, requeue_front);
        return st;
      }
    }
    return Ok();
  }

 private:
  void queue(const std::vector<std::string>& chunks, size_t from, bool front) {
    // Locks the user's state itself, so the caller must not hold that mutex.
    auto state = bot_->pendingReply(user_);
    std::lock_guard lock(state->mu);
    auto at = front ? state->chunks.begin() : state->chunks.end();
    state->chunks.insert(at, chunks.begin() + static_cast<std::ptrdiff_t>(from), chunks.end());
  }

  Bot* bot_;
  std::string user_;
  std::string token_;
  std::atomic<int> remaining_{kPushQuota};
};

// ---- Bot ------------------------------------------------------------------------------------

Bot::Bot(std::shared_ptr<Client> client, std::filesystem::path cred_path, bool auto_typing,
         std::shared_ptr<Channel<std::optional<Error>>> ready, BotTimings timings)
    : client_(std::move(client)),
      credPath_(std::move(cred_path)),
      autoTyping_(auto_typing),
      ready_(ready ? std::move(ready) : std::make_shared<Channel<std::optional<Error>>>(1)),
      timings_(std::move(timings)) {}

Bot::~Bot() {
  // The poll loop is stopped first, since it is what starts handler threads; these are then
  // drained, because their functions use this bot and its members.
  finishReceiveLoop();
  threads_.Drain();
  // A late progress send in flight ends first; later ones find the bot gone.
  std::unique_lock lock(live_->mu);
  live_->open = false;
}

void Bot::spawn(std::function<void()> fn) {
  threads_.Start([fn = std::move(fn)](std::stop_token) { fn(); });
}

bool Bot::WaitHandlers(std::chrono::steady_clock::time_point deadline) {
  return threads_.WaitUntil(deadline);
}

bool Bot::wait(const Context& ctx, std::chrono::milliseconds d) {
  if (timings_.Wait) return timings_.Wait(ctx, d);
  return SleepOrDone(ctx, d);
}

bool Bot::IsConnected() {
  std::lock_guard lock(mu_);
  return connected_;
}

void Bot::SetStatusCallback(std::function<void(bool)> callback) {
  std::lock_guard lock(mu_);
  statusCallback_ = std::move(callback);
}

// Returns a copy, so requests run without mu_ while persistCursor or a new login changes the
// stored credentials.
std::optional<Credentials> Bot::credentials() {
  std::lock_guard lock(mu_);
  if (!creds_) return std::nullopt;
  return *creds_;
}

// The callback runs only on a change and after mu_ is released; under the lock, a callback that
// asks IsConnected would deadlock.
void Bot::setConnected(bool value) {
  std::function<void(bool)> cb;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = connected_ != value;
    connected_ = value;
    cb = statusCallback_;
  }
  if (changed && cb) cb(value);
}

// Called by Stop, the destructor and the guard in Start; stopped_ lets only the first of them act,
// until the next Start resets it. What is needed is taken out under the lock, and the cancel, the
// callback and the notice follow after it.
void Bot::finishReceiveLoop() {
  CancelFunc cancel;
  std::shared_ptr<Credentials> creds;
  bool was_connected = false;
  std::function<void(bool)> cb;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    cancel = std::move(cancelPoll_);
    cancelPoll_ = CancelFunc();
    creds = creds_;
    was_connected = connected_;
    connected_ = false;
    cb = statusCallback_;
  }
  if (cancel) cancel();
  if (was_connected && cb) cb(false);
  if (creds && client_) {
    // The poll context is cancelled by now, so this request needs another one.
    if (auto st = client_->NotifyStop(Context::Background(), creds->BaseURL, creds->Token); !st) {
      log::Warn(kTag, Sprintf("notify stop failed: %v", st.error()));
    }
  }
}

void Bot::persistCursor(const std::shared_ptr<Credentials>& creds, const std::string& cursor) {
  if (!creds || cursor.empty()) return;
  Credentials copy;
  {
    std::lock_guard lock(mu_);
    // Compares pointers, not contents: if a new login replaced the credentials meanwhile, this
    // cursor belongs to the old session and is dropped.
    if (creds_ != creds) return;
    cursor_ = cursor;
    creds_->GetUpdatesBuf = cursor;
    copy = *creds_;
  }
  // A failed save is only logged; polling goes on with the cursor in memory.
  if (auto st = SaveCredentials(copy, credPath_); !st) {
    log::Warn(kTag, Sprintf("save getupdates cursor: %v", st.error()));
  }
}

// Keeps the newest context token per chat partner. For a message the bot account sent, the partner
// is the receiver, otherwise the sender. Without a partner or token the old entry stays.
void Bot::rememberContext(const ordered_json& msg) {
  int64_t type = wire::Int(msg, "message_type").value_or(0);
  std::string key =
      wire::String(msg, type == kMessageTypeBot ? "to_user_id" : "from_user_id").value_or("");
  std::string token = wire::String(msg, "context_token").value_or("");
  if (key.empty() || token.empty()) return;
  std::lock_guard lock(contexts_mu_);
  contextTokens_[key] = token;
}

std::string Bot::contextToken(const std::string& user) {
  std::lock_guard lock(contexts_mu_);
  auto it = contextTokens_.find(user);
  return it == contextTokens_.end() ? std::string() : it->second;
}

void Bot::forgetContexts() {
  std::lock_guard lock(contexts_mu_);
  contextTokens_.clear();
}

// pending_mu_ covers only the lookup; the entry has a mutex of its own, so work for one user does
// not hold up others.
std::shared_ptr<Bot::PendingReply> Bot::pendingReply(const std::string& user) {
  std::lock_guard lock(pending_mu_);
  auto& slot = pendingReplies_[user];
  if (!slot) slot = std::make_shared<PendingReply>();
  return slot;
}

// Polls on the calling thread and retries API and network errors inside. ready_ gets an error when
// the credentials or base URL are unusable, otherwise null before the first poll, even if the
// start notice failed.
Status Bot::Start(const Context& ctx, MessageHandler handler) {
  auto loaded = LoadCredentials(credPath_);
  std::string missing = Sprintf("wechat: no credentials found at %s", credPath_.string());
  if (!loaded || !*loaded) {
    ready_->TrySend(loaded ? Error(missing) : loaded.error());
    return Fail(missing);
  }
  // Requests carry the account's token to this address, so it is checked before the first one.
  if (!IsAllowedBaseURL((*loaded)->BaseURL)) {
    ready_->TrySend(Error(kILinkNotConfigured));
    return Fail(kILinkNotConfigured);
  }
  auto [poll_ctx, cancel] = Context::WithCancel(ctx);
  std::shared_ptr<Credentials> creds = std::make_shared<Credentials>(std::move(**loaded));
  {
    std::lock_guard lock(mu_);
    creds_ = creds;
    cursor_ = creds->GetUpdatesBuf;
    connected_ = false;
    stopped_ = false;
    cancelPoll_ = cancel;
  }
  // From here on, leaving Start also reports the disconnect and sends the stop notice. The returns
  // above come before the loop's state is set and need neither.
  struct Finish {
    Bot* bot;
    ~Finish() { bot->finishReceiveLoop(); }
  } finish{this};

  if (auto st = client_->NotifyStart(poll_ctx, creds->BaseURL, creds->Token);
      !st && !poll_ctx.IsDone()) {
    log::Warn(kTag, Sprintf("notify start failed: %v", st.error()));
  }
  ready_->TrySend(std::nullopt);
  log::Info(kTag, Sprintf("Long-poll loop started (user: %s)", creds->UserID));

  auto backoff = timings_.BackoffInitial;
  auto poll_timeout = timings_.LongPoll;
  while (true) {
    if (poll_ctx.IsDone()) {
      log::Info(kTag, "Long-poll loop stopped");
      return Ok();
    }
    std::shared_ptr<Credentials> current;
    std::string cursor;
    {
      std::lock_guard lock(mu_);
      current = creds_;
      cursor = cursor_;
    }
    if (!current) return Fail("wechat: receive loop lost credentials");
    auto resp = client_->GetUpdatesWithTimeout(poll_ctx, current->BaseURL, current->Token, cursor,
                                               poll_timeout);
    if (resp) {
      setConnected(true);
      // The server may set the next poll's timeout, from 1 ms to 24 hours (86,400,000 ms); a value
      // outside that range keeps the current one.
      if (resp->LongPollingTimeoutMs >= 1 && resp->LongPollingTimeoutMs <= 86400000) {
        poll_timeout = std::chrono::milliseconds(resp->LongPollingTimeoutMs);
      }
      if (!resp->GetUpdatesBuf.empty() && resp->GetUpdatesBuf != cursor) {
        persistCursor(current, resp->GetUpdatesBuf);
      }
      for (const auto& element : resp->Msgs) intake(element, poll_ctx, current, handler);
      backoff = timings_.BackoffInitial;
      continue;
    }
    // A poll cut off by Stop also fails; this check keeps it from being logged and retried as a
    // connection problem.
    if (poll_ctx.IsDone()) return Ok();
    setConnected(false);
    const APIError* api = FindAPIError(resp.error());
    // The saved credentials, context tokens and cursor belong to the expired session, so they are
    // cleared before a new login is asked for.
    if (api && api->IsSessionExpired()) {
      log::Warn(kTag, "Session expired — re-login required");
      if (auto st = DeleteCredentials(credPath_); !st) {
        log::Warn(kTag, Sprintf("clear stale credentials: %v", st.error()));
      }
      forgetContexts();
      {
        std::lock_guard lock(mu_);
        cursor_.clear();
      }
      LoginOptions opts;
      opts.CredPath = credPath_;
      opts.Force = true;
      opts.PollInterval = timings_.QRPoll;
      opts.Wait = timings_.Wait;
      auto relogin = Login(poll_ctx, *client_, opts);
      if (!relogin) {
        log::Warn(kTag, Sprintf("Re-login failed: %v", relogin.error()));
        // creds_ still holds the old credentials here, so the loop comes back with them; the wait
        // keeps it from spinning. The delay does not grow on this path.
        if (!wait(poll_ctx, backoff)) return Ok();
        continue;
      }
      auto fresh = std::make_shared<Credentials>(std::move(*relogin));
      {
        std::lock_guard lock(mu_);
        creds_ = fresh;
        cursor_ = fresh->GetUpdatesBuf;
      }
      if (auto st = client_->NotifyStart(poll_ctx, fresh->BaseURL, fresh->Token);
          !st && !poll_ctx.IsDone()) {
        log::Warn(kTag, Sprintf("notify start after re-login failed: %v", st.error()));
      }
      backoff = timings_.BackoffInitial;
      poll_timeout = timings_.LongPoll;
      continue;
    }
    log::Warn(kTag, Sprintf("Poll error: %v", resp.error()));
    if (!wait(poll_ctx, backoff)) return Ok();
    // With a first delay of 1 s and a bound of 30 s the waits are 1, 2, 4, 8, 16 and 32 s, then
    // stay at 32: the bound stops the doubling, it does not cap the value. A successful poll
    // resets the delay.
    if (backoff < timings_.BackoffDoubleBelow) backoff *= 2;
  }
}

Status Bot::Stop() {
  finishReceiveLoop();
  return Ok();
}

// Runs on the poll thread, so it only decodes and starts threads. The context token is remembered
// before the type check, so messages of the bot account count for it as well. Each message handled
// gets a thread of its own, and two messages of one user can overlap.
void Bot::intake(const ordered_json& element, const Context& poll_ctx,
                 const std::shared_ptr<Credentials>& creds, const MessageHandler& handler) {
  if (!element.is_object()) return;
  // Elements whose fields have the wrong types are skipped like undecodable ones.
  for (const char* k : {"seq", "message_id", "create_time_ms", "message_type"}) {
    if (!wire::Int(element, k)) return;
  }
  for (const char* k : {"from_user_id", "to_user_id", "client_id", "context_token"}) {
    if (!wire::String(element, k)) return;
  }
  auto items_field = wire::Array(element, "item_list");
  if (!items_field) return;
  rememberContext(element);
  if (wire::Int(element, "message_type").value_or(0) != kMessageTypeUser) return;

  const ordered_json empty_items = ordered_json::array();
  const ordered_json& items = *items_field ? **items_field : empty_items;
  std::vector<std::string> texts;
  botExtractText(items, texts);
  std::string text;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) text += "\n";
    text += texts[i];
  }

  std::string identity = botIdentity(element);
  int64_t message_id = wire::Int(element, "message_id").value_or(0);
  std::vector<PlatformAttachment> attachments;
  // Turns one item into an attachment if it has a known type, the matching object and a media
  // block; otherwise the item is skipped without failing the message.
  auto add_item = [&](const ordered_json& item, int64_t index) {
    if (!item.is_object()) return;
    int64_t type = wire::Int(item, "type").value_or(0);
    const char* key = type == kItemImage   ? "image_item"
                      : type == kItemVoice ? "voice_item"
                      : type == kItemFile  ? "file_item"
                      : type == kItemVideo ? "video_item"
                                           : nullptr;
    if (!key) return;
    auto obj = wire::Object(item, key);
    if (!obj || !*obj) return;
    auto media = wire::Object(**obj, "media");
    if (!media || !*media) return;
    PlatformAttachment a;
    std::string override_key;
    std::string file_name = wire::String(**obj, "file_name").value_or("");
    switch (type) {
      case kItemImage:
        a.Kind = kAttachmentImage;
        a.Filename = "image-" + identity;
        a.MediaType = "image/png";
        override_key = wire::String(**obj, "aeskey").value_or("");
        break;
      case kItemVoice:
        a.Kind = kAttachmentAudio;
        a.Filename = !file_name.empty() ? file_name : "voice-" + identity + ".amr";
        a.MediaType = "audio/amr";
        break;
      case kItemFile:
        a.Kind = kAttachmentFile;
        a.Filename = file_name;
        a.SizeHint = botParseMediaSize(wire::String(**obj, "len").value_or(""));
        break;
      default:
        a.Kind = kAttachmentVideo;
        a.Filename = !file_name.empty() ? file_name : "video-" + identity + ".mp4";
        a.MediaType = "video/mp4";
        break;
    }
    a.Reference = Sprintf("wechat:%s:%d", identity, index);
    a.MessageID = message_id != 0 ? std::to_string(message_id) : "";
    CDNMedia cdn = ParseCDNMedia(**media);
    std::shared_ptr<Client> client = client_;
    std::string filename = a.Filename, media_type = a.MediaType;
    int64_t size = a.SizeHint;
    // Captures copies and a share of the client, not this bot, so the attachment can still be
    // opened after the handler thread is done.
    a.Open = [client, cdn, override_key, filename, media_type,
              size](const Context& ctx) -> Result<AttachmentStream> {
      auto reader = client->OpenCDNMedia(ctx, cdn, override_key);
      if (!reader) return Fail(reader.error());
      return AttachmentStream{std::move(*reader), filename, media_type, size};
    };
    attachments.push_back(std::move(a));
  };
  if (client_) {
    for (size_t j = 0; j < items.size(); ++j) {
      const auto& item = items[j];
      add_item(item, static_cast<int64_t>(j));
      if (!item.is_object()) continue;
      auto ref = wire::Object(item, "ref_msg");
      if (!ref || !*ref) continue;
      auto list = wire::Array(**ref, "item_list");
      size_t n = 0;
      if (list && *list) {
        n = (*list)->size();
        for (size_t k = 0; k < n; ++k) {
          add_item((**list)[k], static_cast<int64_t>(j * 1000 + k + 1));
        }
      }
      auto inner = wire::Object(**ref, "message_item");
      if (inner && *inner) add_item(**inner, static_cast<int64_t>(j * 1000 + n + 1));
    }
  }
  if (text.empty() && attachments.empty()) return;

  InboundMessage msg;
  msg.Platform = kPlatformWechat;
  msg.UserID = wire::String(element, "from_user_id").value_or("");
  msg.ChatID = msg.UserID;
  msg.MessageID = message_id != 0 ? std::to_string(message_id) : identity;
  msg.Text = text;
  msg.Timestamp = Time::FromUnixMilli(wire::Int(element, "create_time_ms").value_or(0)).Local();
  msg.Attachments = std::move(attachments);
  msg.ReplyContext = wire::String(element, "context_token").value_or("");
  // The empty check matters: without a stored user id, a message without a sender would pass as
  // the owner's.
  msg.FromOwner = creds && !creds->UserID.empty() && msg.UserID == creds->UserID;

  // The typing notice goes out beside the handler, which need not wait for it; its end waits
  // for it, or a quick reply's end would reach the platform first and leave "typing" shown.
  std::shared_future<void> typing_started;
  if (autoTyping_) {
    auto started = std::make_shared<std::promise<void>>();
    typing_started = started->get_future().share();
    std::string user = msg.UserID;
    spawn([this, poll_ctx, user, started] {
      typing(poll_ctx, user, 1);
      started->set_value();
    });
  }
  // Copied now because msg is moved into the thread function below.
  std::string token = msg.ReplyContext;
  spawn([this, msg = std::move(msg), token, handler, typing_started]() mutable {
    handleMessage(std::move(msg), token, handler, std::move(typing_started));
  });
}

// Answers one message on its own thread: progress during the handler, then the remaining lines,
// the texts, the attachments, and last the end of typing. "/more" is answered from the backlog and
// does not reach the handler.
void Bot::handleMessage(InboundMessage msg, const std::string& token,
                        const MessageHandler& handler, std::shared_future<void> typing_started) {
  // Stopping the bot must not cut a reply that is under way.
  Context ctx = Context::Background();
  std::string user = msg.UserID;
  // Shared with the progress sends, which a run may make after this message is answered (a
  // background run's answer); the bot closes `live_` before it goes.
  auto session = std::make_shared<ReplySession>(this, user, token);
  auto stop_typing = [&] {
    if (!autoTyping_) return;
    // A start that never ran leaves a broken promise, which is ready too.
    if (typing_started.valid()) typing_started.wait();
    typing(ctx, user, 2);
  };
  if (TrimSpace(msg.Text) == "/more") {
    if (auto st = sendMore(ctx, user, token); !st) {
      log::Warn(kTag, Sprintf("More send error for %s: %v", user, st.error()));
    }
    stop_typing();
    return;
  }
  auto send = [session, live = live_, ctx](const std::string& text) -> Status {
    // The shared lock is held for the whole send: sends for different messages may overlap, while
    // the destructor's exclusive lock waits for them. open is read before session is used, whose
    // bot pointer would dangle once the bot is gone.
    std::shared_lock lock(live->mu);
    if (!live->open) return Fail("the bot has stopped");
    return session->SendProgress(ctx, text);
  };
  auto progress = NewProgressBuffer([send](const std::string& text) {
    if (auto st = send(text); !st) log::Warn(kTag, Sprintf("Progress send error: %v", st.error()));
  });
  msg.ProgressFunc = ProgressFuncOf(progress);
  msg.DeliverFunc = DeliverFuncOf(progress, send);
  FinishProgressOnExit finish_progress{progress};
  auto result = handler ? handler(ctx, msg) : Result<MessageResponse>(MessageResponse{});
  // Without this, lines short of a full batch would arrive after the answer.
  progress->Flush();
  MessageResponse resp;
  if (result) {
    resp = std::move(*result);
  } else {
    log::Warn(kTag, Sprintf("Handler error for %s: %v", user, result.error()));
    resp.Text = "\u26a0\ufe0f Error: " + result.error().message();
  }

  std::vector<OutboundText> texts = resp.TextDeliveries;
  // TextDelivery repeats the first list entry, so it is used only when the list is empty; added to
  // a filled list it would send that text twice.
  if (texts.empty() && resp.TextDelivery) texts.push_back(*resp.TextDelivery);
  bool claim_failed = false;
  auto report = [&](const Status& st, const std::string& text) {
    if (!st) {
      log::Warn(kTag, Sprintf("Send error for %s: %v", user, st.error()));
    } else {
      log::Info(kTag, Sprintf("Message sent to %s successfully (len=%d)", user, text.size()));
    }
  };
  if (!texts.empty()) {
    for (const auto& d : texts) {
      std::string text = d.Text.empty() ? resp.Text : d.Text;
      if (d.Prepare) {
        // A failed claim skips this text without calling Complete, since another worker owns the
        // operation, and also holds back the attachments below.
        if (auto st = d.Prepare(ctx); !st) {
          log::Warn(kTag, Sprintf("text delivery claim failed: %v", st.error()));
          claim_failed = true;
          continue;
        }
      }
      auto st = session->Send(ctx, text, d.ID);
      report(st, text);
      if (d.Complete) {
        if (!st) {
          (void)d.Complete(ctx, botSendFailureStatus(st.error()), "", "send_text_failed");
        } else {
          (void)d.Complete(ctx, "delivered", "", "");
        }
      }
    }
  } else if (!resp.Text.empty()) {
    report(session->Send(ctx, resp.Text), resp.Text);
  } else {
    log::Info(kTag, Sprintf("Empty response for %s, not sending", user));
  }

  if (!claim_failed) {
    for (const auto& a : resp.Attachments) {
      if (a.Prepare) {
        if (auto st = a.Prepare(ctx); !st) {
          log::Warn(kTag, Sprintf("media delivery claim failed: %v", st.error()));
          if (a.CompleteUpload) {
            (void)a.CompleteUpload(ctx, "failed", "", "{}", "delivery_claim_failed");
          } else if (a.Complete) {
            (void)a.Complete(ctx, "failed", "", "delivery_claim_failed");
          }
          continue;
        }
      }
      // Either sign means the delivery has a send step to carry out; with neither, the attachment
      // is closed as "unsupported".
      if (!a.SendOperationID.empty() || a.CompleteSend) {
        if (auto st = SendMediaAttachment(ctx, a); !st) {
          log::Warn(kTag, Sprintf("media delivery failed for %s: %v", a.ID, st.error()));
        }
      } else if (a.Complete) {
        (void)a.Complete(ctx, "unsupported", "", "platform_media_unsupported");
      }
    }
  }
  stop_typing();
}

// Takes the backlog out under the lock and sends after releasing it, because queue locks the same
// mutex to put unsent chunks back. The new session has a full quota again. The last progress text
// is repeated only when no chunks wait, and is forgotten either way.
Status Bot::sendMore(const Context& ctx, const std::string& user, const std::string& token) {
  auto state = pendingReply(user);
  std::vector<std::string> chunks;
  std::string last;
  {
    std::lock_guard lock(state->mu);
    chunks.swap(state->chunks);
    last = std::exchange(state->lastProgress, std::string());
  }
  ReplySession session(this, user, token);
  if (!chunks.empty()) return session.SendChunks(ctx, chunks, "", true);
  if (!last.empty()) return session.Send(ctx, last);
  return Ok();
}

Status Bot::sendChunkWithClientID(const Context& ctx, const std::string& user,
                                  const std::string& chunk, const std::string& token, int left,
                                  const std::string& client_id) {
  auto creds = credentials();
  if (!creds) return Fail(kNotLoggedIn);
  // The footer is added here, not when the text is split, so a chunk from the backlog shows the
  // count valid when it is finally sent. Its length comes on top of kChunkLimit.
  ordered_json msg =
      BuildTextMessageWithClientID(creds->UserID, user, token, chunk + PushFooter(left), client_id);
  return client_->SendMessage(ctx, creds->BaseURL, creds->Token, msg);
}

// Needs a remembered context token, so a user with whom no message was exchanged since the last
// forgetContexts gets an error and no request is made.
Status Bot::SendMessage(const Context& ctx, const std::string& user_id, const std::string& text) {
  std::string token = contextToken(user_id);
  if (token.empty()) return Fail(Errorf("no context_token for user %s", user_id));
  ReplySession session(this, user_id, token);
  return session.Send(ctx, text);
}

// Status 1 starts the typing notice and 2 ends it. Without a token, login or ticket it returns
// silently, so a missing notice does not disturb the reply.
void Bot::typing(const Context& ctx, const std::string& user, int status) {
  std::string token = contextToken(user);
  if (token.empty()) return;
  auto creds = credentials();
  if (!creds || !client_) return;
  auto ticket = client_->GetConfig(ctx, creds->BaseURL, creds->Token, user, token);
  if (!ticket || ticket->empty()) return;
  (void)client_->SendTyping(ctx, creds->BaseURL, creds->Token, user, *ticket, status);
}

// ---- media out --------------------------------------------------------------------------------

Result<WechatUploadState> Bot::uploadMediaAttachment(const Context& ctx,
                                                     const OutboundAttachment& a,
                                                     WechatUploadState& state) {
  // Resumes from the state of an earlier attempt. state is filled besides the result, so that the
  // caller can store the file key, AES key and upload slot even when this fails.
  state = WechatUploadState::Parse(a.ProviderState);
  if (state.Media.FileKey.empty()) {
    std::string id = trimmedText(a.UploadOperationID);
    state.Media.FileKey = botStableFileKey(id.empty() ? a.ID : id);
  }
  if (!a.Open) return Fail(Errorf("WeChat attachment %s is not readable", a.ID));
  auto reader = a.Open(ctx);
  if (!reader) return Fail(reader.error());
  std::unique_ptr<ReadCloser> content = std::move(*reader);
  struct Closer {
    ReadCloser* r;
    ~Closer() {
      if (r) r->Close();
    }
  } closer{content.get()};
  // The whole artifact is held in memory, since its size and MD5 belong in the request made before
  // the upload. The bound is checked after each read, so data exceeds it by at most one read.
  std::string data;
  std::string buf(kMediaReadSize, '\0');
  while (true) {
    auto n = content->Read(buf.data(), buf.size());
    if (!n) return Fail(Errorf("read WeChat artifact: %w", n.error()));
    if (*n == 0) break;
    data.append(buf.data(), *n);
    if (static_cast<int64_t>(data.size()) > kMaxArtifactBytes) {
      return Fail(Errorf("WeChat artifact exceeds %d-byte adapter bound", kMaxArtifactBytes));
    }
  }
  state.Media.RawSize = static_cast<int64_t>(data.size());
  // Size in 16-byte blocks as AES with PKCS#7 padding gives it, which adds 1 to 16 bytes: 100
  // becomes 112, 16 becomes 32 and 0 becomes 16.
  state.Media.CiphertextSize = (state.Media.RawSize / 16 + 1) * 16;
  // A key from an earlier attempt is kept, because the slot or finished upload in the state was
  // made with it.
  if (state.Media.AESKeyHex.empty()) {
    auto key = RandomHex(16);
    if (!key) return Fail(key.error());
    state.Media.AESKeyHex = *key;
  }
  auto key = DecodeAESKey(state.Media.AESKeyHex);
  if (!key) return Fail(key.error());
  auto progress = [&] {
    if (a.ProgressUpload)
      (void)a.ProgressUpload(ctx, "uploading", state.Media.FileKey, state.Raw(), "");
  };
  // Reported before any request, so the next attempt can find the key and file key even if this
  // one breaks off.
  progress();
  // The download parameter is set once an upload has gone through, so a resumed attempt stops here
  // without sending the bytes again.
  if (!state.Media.DownloadEncryptedParam.empty()) return state;
  GetUploadURLRequest req;
  req.FileKey = state.Media.FileKey;
  req.MediaType = a.Kind == kAttachmentImage ? 1 : a.Kind == kAttachmentVideo ? 2 : 3;
  req.ToUserID = a.TargetID;
  req.RawSize = state.Media.RawSize;
  req.RawFileMD5 = botMD5Hex(data);
  req.FileSize = state.Media.CiphertextSize;
  req.NoNeedThumb = true;
  req.AESKey = state.Media.AESKeyHex;
  auto creds = credentials();
  if (!creds) return Fail(kNotLoggedIn);
  // A slot kept from an earlier attempt is used again; a new one is requested only when neither
  // form of it is known.
  if (state.UploadParam.empty() && state.UploadFullURL.empty()) {
    auto slot = client_->GetUploadURL(ctx, creds->BaseURL, creds->Token, req);
    if (!slot) return Fail(slot.error());
    state.UploadParam = trimmedText(slot->UploadParam);
    state.UploadFullURL = trimmedText(slot->UploadFullURL);
    if (state.UploadParam.empty() && state.UploadFullURL.empty()) {
      return Fail("getuploadurl returned no upload URL");
    }
    progress();
  }
  auto param = client_->UploadCDN(ctx, state.UploadFullURL, state.UploadParam, state.Media.FileKey,
                                  data, *key);
  if (!param) return Fail(param.error());
  state.Media.DownloadEncryptedParam = *param;
  return state;
}

Status Bot::SendMediaAttachment(const Context& ctx, const OutboundAttachment& a) {
  if (!client_) return Fail("wechat media bot is not configured");
  if (!botOutboundKind(a.Kind)) {
    return Fail(Errorf("unsupported outbound WeChat media kind %q", a.Kind));
  }
  WechatUploadState state;
  if (auto up = uploadMediaAttachment(ctx, a, state); !up) {
    if (a.CompleteUpload) {
      (void)a.CompleteUpload(ctx, botUploadFailureStatus(up.error()), state.Media.FileKey,
                             state.Raw(), botErrorCode(up.error()));
    } else if (a.Complete) {
      (void)a.Complete(ctx, botUploadFailureStatus(up.error()), "", botErrorCode(up.error()));
    }
    return Fail(up.error());
  }
  // Recorded before the send, so a later attempt at the send can find the upload done.
  if (a.CompleteUpload)
    (void)a.CompleteUpload(ctx, "uploaded", state.Media.FileKey, state.Raw(), "");
  if (a.PrepareSend) {
    // No outcome is stored here: a refused claim means another worker has the send step.
    if (auto st = a.PrepareSend(ctx); !st) return st;
  }
  // Stores the outcome on the send operation when it has a callback, else as the single outcome of
  // upload and send, which has no place for the state.
  auto finish = [&](const std::string& status, const std::string& id, const std::string& code) {
    if (a.CompleteSend) {
      (void)a.CompleteSend(ctx, status, id, state.Raw(), code);
    } else if (a.Complete) {
      (void)a.Complete(ctx, status, id, code);
    }
  };
  auto item = BuildMediaItem(botMediaItemType(a.Kind), state.Media, a.Filename);
  if (!item) {
    finish("failed", "", "media_item_invalid");
    return Fail(item.error());
  }
  auto creds = credentials();
  if (!creds) {
    finish("failed", "", "not_logged_in");
    return Fail(kNotLoggedIn);
  }
  std::string id = trimmedText(a.SendOperationID);
  // Built from the operation id, so a repeated call for the same operation carries the same client
  // id; the attachment's id serves when that one is blank.
  std::string client_id = StableClientID(id.empty() ? a.ID : id);
  state.ClientID = client_id;
  ordered_json msg = BuildMediaMessage(creds->UserID, a.TargetID, a.ReplyContext, a.RunID,
                                       client_id, std::move(*item));
  if (auto st = client_->SendMessage(ctx, creds->BaseURL, creds->Token, msg); !st) {
    finish(botSendFailureStatus(st.error()), client_id, botErrorCode(st.error()));
    return st;
  }
  finish("delivered", client_id, "");
  return Ok();
}

// ---- durable delivery -------------------------------------------------------------------------

Result<DurableDeliveryResult> Bot::ExecuteDurableDelivery(const Context& ctx,
                                                          const DurableDeliveryRequest& req) {
  // Carries out one stored operation. Only a missing client is an error; a refusal, an unknown
  // operation kind or a missing login comes back as a result, and the login case asks for a retry.
  if (!client_) return Fail("wechat media bot is not configured");
  auto creds = credentials();
  DurableDeliveryResult out;
  if (!creds) {
    out.Status = "retry_wait";
    out.FailureCode = "not_logged_in";
    return out;
  }
  const std::string& kind = req.Operation.OperationKind;
  if (kind == "send_text" || kind == "send_fallback_text") return executeText(ctx, req, *creds);
  if (kind == "send_artifact") return executeSendArtifact(ctx, req, *creds);
  if (kind != "upload_artifact") {
    out.Status = "failed";
    out.FailureCode = "unsupported_delivery_operation";
    return out;
  }
  if (!botOutboundKind(req.ArtifactKind)) {
    out.Status = "failed";
    out.FailureCode = "unsupported_media_kind";
    return out;
  }
  // Filled so that the live upload code can be used. The progress callback stays empty; the state
  // goes back in the result instead, after a failure too, so the next attempt can resume.
  OutboundAttachment a;
  a.ID = req.Operation.ArtifactID;
  a.RunID = req.Intent.RunID;
  a.TargetID = req.Intent.TargetID;
  a.UploadOperationID = req.Operation.ID;
  a.ProviderState = req.Operation.ProviderState;
  a.Kind = req.ArtifactKind;
  a.Filename = req.ArtifactFilename;
  a.MediaType = req.ArtifactMediaType;
  a.Open = req.OpenArtifact;
  WechatUploadState state;
  auto up = uploadMediaAttachment(ctx, a, state);
  out.ProviderAssetID = state.Media.FileKey;
  out.ProviderState = state.Raw();
  if (!up) {
    out.Status = botUploadFailureStatus(up.error());
    out.FailureCode = botErrorCode(up.error());
    return out;
  }
  out.Status = "uploaded";
  return out;
}

DurableDeliveryResult Bot::executeText(const Context& ctx, const DurableDeliveryRequest& req,
                                       const Credentials& creds) {
  DurableDeliveryResult out;
  if (TrimSpace(req.Caption).empty()) {
    out.Status = "failed";
    out.FailureCode = "delivery_caption_missing";
    return out;
  }
  // Long texts go out in the chunks the live reply uses, each with the id that reply gives
  // it, resuming after the chunks an earlier attempt sent.
  int64_t sent = 0;
  if (auto doc = ParseJSON(req.Operation.ProviderState); doc && doc->is_object()) {
    // A negative count would turn into a huge index in the cast below.
    sent = std::max<int64_t>(0, wire::Int(*doc, "chunksSent").value_or(0));
  }
  auto chunks = ChunkText(req.Caption, kChunkLimit);
  // The token comes from the stored intent, not from contextTokens_, which may have been cleared
  // since.
  std::string token = botReplyContext(req.Intent.TransportContext);
  std::string base = trimmedText(req.Operation.ID);
  auto chunk_id = [&](size_t i) { return StableClientID(Sprintf("%s:%d", base, i)); };
  // With chunksSent 2 and 5 chunks the loop starts at index 2. This relies on ChunkText cutting
  // the same text the same way each time, so changing its rules affects deliveries under way.
  // These chunks carry no footer and use no quota.
  for (size_t i = static_cast<size_t>(sent); i < chunks.size(); ++i) {
    std::string id = chunk_id(i);
    ordered_json msg =
        BuildTextMessageWithClientID(creds.UserID, req.Intent.TargetID, token, chunks[i], id);
    if (auto st = client_->SendMessage(ctx, creds.BaseURL, creds.Token, msg); !st) {
      out.Status = botSendFailureStatus(st.error());
      out.ProviderMessageID = id;
      // i is the index of the chunk that failed and so also the number sent before it.
      out.ProviderState = WriteJSON(ordered_json{{"chunksSent", i}});
      out.FailureCode = botErrorCode(st.error());
      return out;
    }
  }
  out.Status = "delivered";
  out.ProviderMessageID = chunk_id(0);
  out.ProviderState = WriteJSON(ordered_json{{"chunksSent", chunks.size()}});
  return out;
}

DurableDeliveryResult Bot::executeSendArtifact(const Context& ctx,
                                               const DurableDeliveryRequest& req,
                                               const Credentials& creds) {
  DurableDeliveryResult out;
  if (!req.Dependency) {
    out.Status = "failed";
    out.FailureCode = "delivery_dependency_missing";
    return out;
  }
  WechatUploadState state = WechatUploadState::Parse(req.Dependency->ProviderState);
  out.ProviderState = state.Raw();
  // The upload may still finish, so a missing download parameter waits instead of failing for
  // good.
  if (state.Media.DownloadEncryptedParam.empty()) {
    out.Status = "retry_wait";
    out.FailureCode = "wechat_upload_checkpoint_missing";
    return out;
  }
  auto item = BuildMediaItem(botMediaItemType(req.ArtifactKind), state.Media, req.ArtifactFilename);
  if (!item) {
    out.Status = "failed";
    out.FailureCode = "media_item_invalid";
    return out;
  }
  std::string client_id = StableClientID(req.Operation.IdempotencyKey);
  std::string token = botReplyContext(req.Intent.TransportContext);
  ordered_json msg = BuildMediaMessage(creds.UserID, req.Intent.TargetID, token, req.Intent.RunID,
                                       client_id, std::move(*item));
  // Set before the send, so an "uncertain" outcome still names the message.
  out.ProviderMessageID = client_id;
  if (auto st = client_->SendMessage(ctx, creds.BaseURL, creds.Token, msg); !st) {
    out.Status = botSendFailureStatus(st.error());
    out.FailureCode = botErrorCode(st.error());
    return out;
  }
  // Added only after success; on failure the result keeps the state as the upload left it.
  state.ClientID = client_id;
  out.Status = "delivered";
  out.ProviderState = state.Raw();
  return out;
}

}  // namespace quarn::messaging::wechat
