// A dispatcher over a scripted provider, real session and delivery stores in a temporary
// QUARN_DIR, and a stand-in IM platform that answers messages the way adapters do.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "internal/agent/agent_test_support.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/serve/channels/dispatcher.hpp"
#include "internal/session/run_store.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::channels::channeltest {

namespace at = agent::testing;

/// Stands in for an IM platform: its handler is the dispatcher's, progress goes through the
/// adapters' progress buffer and replies are sent through the response's delivery callbacks.
class FakeChatPlatform : public messaging::Platform {
 public:
  // What the chat would have seen of one message; `response` may hold an error, and `sent` is then
  // empty.
  struct Delivery {
    Result<messaging::MessageResponse> response = messaging::MessageResponse{};
    std::vector<std::string> batches;  // progress chat messages, in order
    std::vector<std::string> sent;     // reply texts the platform sent
  };

  bool IsConnected() override { return handler_ != nullptr; }
  std::string Name() override { return "wechat"; }
  Status SendMessage(const Context&, const std::string&, const std::string& text) override {
    // Pushed texts may come from other threads than the test's, hence the lock; they are kept
    // apart from the replies in Delivery.
    std::lock_guard lock(mu_);
    pushed_.push_back(text);
    return Ok();
  }
  Status Start(const Context&, messaging::MessageHandler handler) override {
    handler_ = std::move(handler);
    return Ok();
  }
  Status Stop() override { return Ok(); }

  /// One inbound message, answered as an adapter would.
  Delivery deliver(messaging::InboundMessage msg,
                   std::function<void(const std::string&)> on_line = nullptr) {
    Delivery out;
    // Shared with the buffer's callback, which can thus still write to them if it outlives this
    // call.
    auto batches = std::make_shared<std::vector<std::string>>();
    auto batch_mu = std::make_shared<std::mutex>();
    auto buffer = messaging::NewProgressBuffer([batches, batch_mu](const std::string& text) {
      std::lock_guard lock(*batch_mu);
      batches->push_back(text);
    });
    // Each line goes into the buffer first, then to the test's observer, which can act while the
    // run is still going on.
    msg.ProgressFunc = [&buffer, on_line](const std::string& line) {
      buffer->Add(line);
      if (on_line) on_line(line);
    };
    out.response = handler_(Context::Background(), std::move(msg));
    // Pushes out lines the buffer still holds; without it the last progress would be missing from
    // `batches`.
    buffer->Flush();
    {
      std::lock_guard lock(*batch_mu);
      out.batches = *batches;
    }
    if (!out.response) return out;
    for (auto& text : out.response->TextDeliveries) {
      // A Prepare that fails means this text must not be sent, so it is skipped and its Complete
      // is not called.
      if (text.Prepare && !text.Prepare(Context::Background())) continue;
      // A delivery without a text of its own stands for the whole response text.
      out.sent.push_back(text.Text.empty() ? out.response->Text : text.Text);
      if (text.Complete) (void)text.Complete(Context::Background(), "delivered", "pm-1", "");
    }
    // A plain reply without delivery callbacks is still sent, but only when there are none, so no
    // text is counted twice.
    if (out.response->TextDeliveries.empty() && !out.response->Text.empty()) {
      out.sent.push_back(out.response->Text);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> pushed_;
  messaging::MessageHandler handler_;
};

// Gives each test its own home, work and session directories and a dispatcher connected to the
// fake platform. A test sets `agentBuilder_` if it needs one, calls make(), then feeds messages
// through `platform_`.
class ChannelRunFixture : public ::testing::Test {
 protected:
  // `home_` is built from `tmp_`, so `tmp_` must stay declared before it.
  ChannelRunFixture() : home_("QUARN_DIR", (tmp_ / "home").c_str()) {
    std::filesystem::create_directories(tmp_ / "home");
    std::filesystem::create_directories(tmp_ / "work");
  }
  // Closes the dispatcher while the temporary directory and the environment variable still exist,
  // as members are destroyed only after this body. `d_` is null when make() was not called or
  // failed.
  ~ChannelRunFixture() override {
    if (d_) d_->Close();
  }

  void make(std::vector<at::Script> scripts, Config cfg = DefaultConfig(),
            const std::function<void(quarn::config::Settings&)>& adjust = nullptr) {
    cfg.WorkDir = (tmp_ / "work").string();
    cfg.DefaultModel = "m1";
    // make() overwrites this list, so tests must use one of these three as the chat.
    cfg.Wechat.AllowedUsers = {"wx-a", "wx-b", "wx-c"};
    auto settings = std::make_shared<quarn::config::Settings>();
    settings->sessionDir = sessionDir();
    // Runs after the defaults are set, so a test can override them, and before the settings are
    // used to compose the services.
    if (adjust) adjust(*settings);
    provider_ = std::make_shared<at::ScriptedProvider>(std::move(scripts));
    auto model = std::make_shared<provider::Model>();
    model->ID = "m1";
    model->ContextWindow = 64000;
    model->MaxTokens = 4096;
    model->Input = {"text", "image"};
    Dispatcher::Options options;
    options.allow = std::shared_ptr<quarn::config::AllowConfig>(quarn::config::LoadAllow());
    options.services = agentruntime::session::ComposeRuntimeServices(settings);
    options.provider = provider_;
    options.model = model;
    options.agentBuilder = agentBuilder_;
    auto made = Dispatcher::NewDispatcher(std::move(cfg), settings, options);
    ASSERT_TRUE(made) << made.error().message();
    d_ = *made;
    // Hands the dispatcher's handler to the platform; deliver() cannot work before this.
    ASSERT_TRUE(platform_.Start(Context::Background(), d_->MessageHandler()));
  }

  std::string sessionDir() const { return (tmp_ / "sessions").string(); }
  std::string workDir() const { return (tmp_ / "work").string(); }

  // Chat and user are the same id, as in a private chat. `id` becomes the message id, so a test
  // can repeat a message by using the same one again.
  static messaging::InboundMessage message(const std::string& text, const std::string& id,
                                           const std::string& chat = "wx-a") {
    messaging::InboundMessage msg;
    msg.Platform = "wechat";
    msg.ChatID = chat;
    msg.UserID = chat;
    msg.MessageID = id;
    msg.Text = text;
    return msg;
  }

  // Empty until the chat has a session.
  std::string sessionIDOf(const std::string& chat = "wx-a") const {
    auto s = d_->GetSession(SessionKey("wechat", chat));
    return s ? s->SessionID : "";
  }
  std::vector<session::SessionRun> runsOf(const std::string& chat = "wx-a") const {
    auto runs = session::ListSessionRuns(sessionDir(), sessionIDOf(chat), 100);
    EXPECT_TRUE(runs) << runs.error().message();
    return runs ? *runs : std::vector<session::SessionRun>{};
  }

  // Declaration order matters: members are destroyed in reverse, so the dispatcher's pointer goes
  // before the environment and the directory it relies on.
  testsupport::TempDir tmp_;
  testsupport::ScopedEnv home_;
  std::shared_ptr<at::ScriptedProvider> provider_;
  /// Given to the dispatcher by make(); empty: its own agents.
  Dispatcher::ChannelAgentBuilder agentBuilder_;
  std::shared_ptr<Dispatcher> d_;
  FakeChatPlatform platform_;
};

/// A gate a scripted answer waits on until the test opens it (or the chat's context ends).
class ScriptGate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void entered() {
    std::lock_guard lock(mu_);
    entered_ = true;
    cv_.notify_all();
  }
  bool waitEntered() {
    std::unique_lock lock(mu_);
    // The limit makes a run that never reaches the gate return false instead of hanging the test.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; });
  }
  /// Waits for open() or the end of `ctx`; true when opened.
  bool wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    while (!open_) {
      if (ctx.IsDone()) return false;
      // The end of the context does not notify `cv_`, so the wait is cut into 20 ms steps to check
      // it again. An open gate is tested first and wins over an ended context.
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool entered_ = false;
};

}  // namespace quarn::serve::channels::channeltest
