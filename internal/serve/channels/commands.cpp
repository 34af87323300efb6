// Chat commands: a message that begins with "/" is answered at once with one fixed text.
#include <sstream>

#include "internal/agent/agent.hpp"
#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/agentruntime/execution/projection.hpp"
#include "internal/serve/channels/dispatcher.hpp"
#include "internal/serve/channels/managers.hpp"
#include "internal/session/bindings.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::channels {

namespace ex = agentruntime::execution;

// Built once and returned by reference, which stays valid for the life of the process. The command
// tests hold their own copy of this text, so a change here must be made there too.
const std::string& channelHelpText() {
  static const std::string text =
      "可用聊天命令：\n"
      "/new [force]            - 创建新的会话（force 强制中断正在执行的任务）\n"
      "/clear [force]          - 清空当前会话并创建新会话\n"
      "/stop                   - 停止当前正在执行的任务\n"
      "/status                 - 查看当前会话状态\n"
      "/sessions               - 查看当前活跃会话\n"
      "/mode [plan|agent|yolo|os] - 查看或切换会话模式\n"
      "/compact                - 压缩当前会话上下文\n"
      "/help                   - 显示此帮助\n"
      "/more                   - 继续接收微信未发送完的消息";
  return text;
}

// Derives the text shown to the user from the classified failure instead of sending the raw error.
// A blank result becomes a fixed sentence, so a reply such as "❌ Failed to clear session: " never
// ends at its prefix.
std::string channelCommandFailureMessage(const Error& err) {
  std::string text(
      TrimSpace(ex::DisplayErrorMessage(channelFailureInfo(err, nullptr, "persistence"))));
  return text.empty() ? "The operation could not be completed." : text;
}

namespace {

// Splits on runs of whitespace, so leading, trailing and repeated blanks produce no empty fields,
// and blank text gives an empty list.
std::vector<std::string> commandFields(const std::string& text) {
  std::vector<std::string> fields;
  std::istringstream in(text);
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

bool isBoundCommandPlatform(const std::string& platform) {
  return platform == messaging::kPlatformWechat || platform == messaging::kPlatformFeishu;
}

// A session without a manager counts as having no messages.
size_t replayCount(const ChannelSession& s) {
  return s.Manager ? s.Manager->MessageCount() : 0;
}

// Adding half a second before the truncating cast rounds to the nearest second: 12.4 s becomes 12
// and 12.6 s becomes 13.
std::string roundedSince(const Time& since, const Time& now) {
  auto d = std::chrono::duration_cast<std::chrono::seconds>(now - since +
                                                            std::chrono::milliseconds(500));
  return FormatDuration(d);
}

}  // namespace

// Picks the installed rotation handler, or falls back to the dispatcher's own RotateSession. The
// handler is returned as a copy, so the caller runs it after mu_ has been released. The fallback
// captures `this` and must not outlive the dispatcher.
std::function<Status(const std::string&, const std::string&, bool)>
Dispatcher::rotateHandlerForCommand() const {
  {
    std::shared_lock lock(mu_);
    if (rotateHandler_) return rotateHandler_;
  }
  return [this](const std::string& platform, const std::string& user_id, bool force) {
    return const_cast<Dispatcher*>(this)->RotateSession(platform, user_id, force);
  };
}

// Maps one chat message to one reply. The error half of the result stays empty on every path, so
// failures reach the user as reply text. The session is addressed by platform and user id; the
// chat id, message id and user name play no part.
std::pair<std::string, std::optional<Error>> Dispatcher::handleCommand(
    const std::string& platform, const std::string& chat_id, const std::string& user_id,
    const std::string& message_id, const std::string& user_name, const std::string& text) {
  (void)chat_id, (void)message_id, (void)user_name;
  auto fields = commandFields(text);
  if (fields.empty()) return {"", std::nullopt};
  const std::string command = ToLowerASCII(fields[0]);
  // Only the second field is looked at, in any letter case: "/NEW Force" forces, while "/new
  // please" is an ordinary "/new" and not an error.
  const bool force = fields.size() > 1 && ToLowerASCII(fields[1]) == "force";
  const std::string key = SessionKey(platform, user_id);

  // The session id of the conversation: the cached session's, else (bound platforms) the
  // binding's.
  auto conversationSessionID = [&]() -> std::string {
    // The cached session comes first; the stored binding lets "/stop" and "/status" still find a
    // conversation whose session has left the cache.
    if (auto s = GetSession(key)) return s->SessionID;
    if (!isBoundCommandPlatform(platform)) return "";
    auto binding = session::FindBinding(sessionDir_, platform, user_id);
    // A failed lookup and an absent binding both give an empty id, which the callers answer with
    // "No active session."
    if (!binding || !binding->has_value()) return "";
    return (*binding)->SessionID;
  };

  if (command == "/new" || command == "/clear") {
    const bool is_new = command == "/new";
    Status st = rotateHandlerForCommand()(platform, user_id, force);
    if (st) return {is_new ? "✅ New session created." : "✅ Session cleared.", std::nullopt};
    // Busy gets its own reply because the user can act on it, by stopping the run or repeating the
    // command with "force". The check also matches a busy error that has been wrapped with more
    // context.
    if (IsError(st.error(), ErrChannelSessionBusy)) {
      return {is_new ? "⏳ 上一个任务仍在执行。可先发送 /stop，或使用 /new force 强制创建新会话。"
                     : "⏳ 上一个任务仍在执行。可先发送 /stop，或使用 /clear force 强制清空。",
              std::nullopt};
    }
    return {(is_new ? "❌ Failed to create new session: " : "❌ Failed to clear session: ") +
                channelCommandFailureMessage(st.error()),
            std::nullopt};
  }

  if (command == "/stop") {
    std::string session_id = conversationSessionID();
    if (session_id.empty()) return {"No active session.", std::nullopt};
    // A failed status means the request itself went wrong; otherwise the result's code says what
    // became of it, and the table below turns that code into a reply.
    auto [result, st] = RequestSessionStop(Context::Background(), session_id);
    if (!st) {
      return {"❌ Unable to stop the current run: " + channelCommandFailureMessage(st.error()),
              std::nullopt};
    }
    static const std::map<std::string, std::string> replies = {
        {"no_active_run", "No active run to stop."},
        {"stop_accepted", "🛑 Stop requested."},
        {"remote_stop_accepted", "🛑 Stop requested."},
        {"recovery_started", "🛑 Stale execution recovery requested."},
        {"session_reserved", "⏳ This session is currently reserved by another operation."},
        {"remote_stop_unsupported",
         "⏳ The detached provider run cannot be stopped from this channel."},
        {"session_run_owned_elsewhere",
         "⏳ This session is running in another Quarn process and cannot be stopped here."},
    };
    auto it = replies.find(result.Code);
    // A code without an entry is reported as unconfirmed, so the user is not told that a run
    // stopped when this is not known.
    if (it == replies.end())
      return {"❌ Unable to confirm the current execution state.", std::nullopt};
    return {it->second, std::nullopt};
  }

  if (command == "/status") {
    std::string session_id = conversationSessionID();
    if (session_id.empty()) return {"No active session.", std::nullopt};
    // The id may have come from the binding alone. In that case there is no cached session, and
    // mode and work directory stay blank with a count of 0.
    auto cached = GetSession(key);
    std::string mode, work_dir;
    size_t count = 0;
    if (cached) {
      mode = cached->Mode;
      work_dir = cached->WorkDir;
      count = replayCount(*cached);
    }
    std::string out = Sprintf("Session: %s\nMode: %s\nMessages: %d\nWorkDir: %s", session_id, mode,
                              static_cast<int64_t>(count), work_dir);
    // Run state comes from the sessions directory, not from the cached session, so it can also
    // describe a run with an owner other than this dispatcher.
    auto [snapshot, inspected] = ex::InspectSessionExecution(sessionDir_, session_id);
    std::string run_id;
    Time started, last;
    if (cached) {
      // The three fields are copied under one lock so that the id and both times belong to the
      // same run.
      std::lock_guard lock(cached->runStateMu);
      run_id = cached->runID;
      started = cached->runStartedAt;
      last = cached->lastEventAt;
    }
    Time now = Time::Now();
    if (!inspected) {
      out += "\nRun: state unavailable (retryable)";
    } else if (snapshot.ActiveRun) {
      const std::string& active = snapshot.ActiveRun->ID;
      out += Sprintf("\nRun: %s (%s, owner=%s", active,
                     snapshot.Running ? std::string("running") : std::string(snapshot.State),
                     snapshot.DisplayOwnerScope);
      // The times in memory are shown only when they belong to the run on record and its start is
      // known; otherwise the line would give one run's id with another run's age.
      if (cached && run_id == active && !started.IsZero()) {
        out += Sprintf(", running %s, last event %s ago", roundedSince(started, now),
                       roundedSince(last, now));
      }
      out += ")";
    } else if (snapshot.State == "reserved") {
      out += Sprintf("\nRun: reserved (owner=%s)", snapshot.DisplayOwnerScope);
    } else if (snapshot.State == "idle" && snapshot.SessionExists) {
      out += "\nRun: idle";
    } else if (snapshot.SessionExists) {
      // A stored session with no active run, in a state other than reserved or idle, shows that
      // state by name.
      out += Sprintf("\nRun: %s", std::string(snapshot.State));
    } else if (!run_id.empty()) {
      // With no stored session found, the run id held in memory is the remaining sign of a run.
      out += Sprintf("\nRun: %s (running %s, last event %s ago)", run_id,
                     roundedSince(started, now), roundedSince(last, now));
    } else {
      out += "\nRun: idle";
    }
    return {out, std::nullopt};
  }

  if (command == "/sessions") {
    auto sessions = ListSessions();
    if (sessions.empty()) return {"No active sessions.", std::nullopt};
    std::string out = Sprintf("Active sessions (%d):\n", static_cast<int64_t>(sessions.size()));
    for (const auto& s : sessions) {
      out += Sprintf("  • %s (%d msgs, %s)\n", s->SessionID, static_cast<int64_t>(replayCount(*s)),
                     s->WorkDir);
    }
    return {out, std::nullopt};
  }

  if (command == "/mode") {
    // Without an argument the command only reports, and does so from the cache: it neither
    // acquires nor creates a session.
    if (fields.size() < 2) {
      auto s = GetSession(key);
      if (!s) return {"No active session.", std::nullopt};
      return {"Current mode: " + effectiveChannelMode(s->Platform, s->Mode), std::nullopt};
    }
    std::string requested = ToLowerASCII(fields[1]);
    // Checked before a session is acquired, so a mistyped mode has no side effects and gets the
    // same answer with or without a session.
    if (requested != "plan" && requested != "agent" && requested != "yolo" && requested != "os") {
      return {"Invalid mode. Use: plan, agent, yolo, os", std::nullopt};
    }
    // Setting a mode does not need a cached session, unlike asking for it: "/mode plan" works as
    // the first command of a conversation.
    auto acquired = acquireCommandSession(platform, user_id);
    if (!acquired) return {"❌ No active session.", std::nullopt};
    auto [s, release] = std::move(*acquired);
    s->Lock();
    // The platform may override the request, and the overridden value is what gets stored. On
    // WeChat "plan" becomes "yolo", so the two differ and the last reply of this branch is sent.
    std::string effective = effectiveChannelMode(s->Platform, requested);
    s->Mode = effective;
    s->Unlock();
    // Unlocking comes first, so the session is no longer touched once the acquisition has been
    // given back.
    release();
    if (effective == requested) return {"✅ Mode set to " + effective + ".", std::nullopt};
    return {"Channel sessions always run in yolo mode.", std::nullopt};
  }

  if (command == "/compact") {
    auto acquired = acquireCommandSession(platform, user_id);
    if (!acquired) return {"❌ No active session.", std::nullopt};
    auto [s, release] = std::move(*acquired);
    s->Lock();
    std::string reply = "✅ Context compacted.";
    // The history is reloaded before it is compacted. Compaction starts only if the reload
    // succeeds; a session without a manager skips the reload.
    Status reloaded = s->Manager ? s->Manager->Reload() : Ok();
    if (!reloaded) {
      reply = Sprintf("Session reload failed: %v", reloaded.error());
    } else if (Status st = compactSession(Context::Background(), s); !st) {
      reply = Sprintf("Context compaction failed: %v", st.error());
    }
    s->Unlock();
    release();
    return {reply, std::nullopt};
  }

  if (command == "/help") return {channelHelpText(), std::nullopt};
  return {Sprintf("Unknown command: %s\n%s", command, channelHelpText()), std::nullopt};
}

// Runs a forced compaction through a freshly built agent. The "/compact" branch calls it with the
// session locked and acquired, and `finish` is called on both ways out, including when no agent
// could be built.
Status Dispatcher::compactSession(const Context& ctx,
                                  const std::shared_ptr<ChannelSession>& session) {
  auto built = buildAgent(ctx, session, nullptr);
  if (!built.agent) {
    built.finish(std::nullopt);
    return Fail("build channel agent failed");
  }
  auto ch = MakeChannel<agent::Event>(16);
  // Compaction reports through a channel that holds 16 events and nobody here wants them. This
  // thread empties it, since a full channel would leave the sender waiting.
  std::thread drain([ch] {
    while (ch->Recv()) {
    }
  });
  Status st = built.agent->CompactForced(ctx, ch);
  // Closing ends the drain loop, so it must come before the join, which would otherwise wait
  // forever. The join itself is required, as destroying a joinable std::thread terminates the
  // process.
  ch->Close();
  drain.join();
  built.finish(std::nullopt);
  return st;
}

}  // namespace quarn::serve::channels
