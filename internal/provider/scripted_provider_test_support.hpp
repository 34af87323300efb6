// A scripted in-process provider for tests of what drives a provider: each chat is answered
// by the next script on a stream thread of its own, and the parameters of every call are kept.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/provider/provider.hpp"

namespace quarn::provider::testing {

/// What one scripted answer does: sends events on the stream (the channel is closed after
/// it returns). It runs on the provider's stream thread and may wait on the chat's context.
using Script = std::function<void(const Context& ctx, Channel<StreamEvent>& out)>;

/// Answers each Chat with the next script; records the parameters of every call. When the
/// scripts run out, answers with an error.
class ScriptedProvider : public Provider {
 public:
  using Script = testing::Script;

  explicit ScriptedProvider(std::vector<Script> scripts, std::string api = "openai-chat")
      : scripts_(scripts.begin(), scripts.end()), api_(std::move(api)) {}
  ~ScriptedProvider() override {
    std::lock_guard lock(mu_);
    threads_.clear();  // joins
  }

  std::string API() const override { return api_; }
  std::string Name() const override { return "scripted"; }
  ModelPtr GetModel(std::string_view) const override { return nullptr; }
  std::vector<ModelPtr> Models() const override { return {}; }

  StreamChannel Chat(const Context& ctx, const ChatParams& params) override {
    auto ch = MakeChannel<StreamEvent>(kStreamChannelCapacity);
    std::lock_guard lock(mu_);
    calls_.push_back(params);
    Script script;
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
    threads_.emplace_back([ctx, ch, script] {
      if (script) {
        script(ctx, *ch);
      } else {
        StreamEvent err{.Type = StreamEventType::kError};
        err.Error = Error("no scripted answer left");
        ch->Send(err);
      }
      ch->Close();
    });
    return ch;
  }

  std::vector<ChatParams> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Script> scripts_;
  std::vector<ChatParams> calls_;
  std::vector<std::jthread> threads_;
  std::string api_;
};

}  // namespace quarn::provider::testing
