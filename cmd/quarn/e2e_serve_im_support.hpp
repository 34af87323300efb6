// What the end-to-end tests of `quarn serve` with IM platforms share: waiting on a condition,
// WeChat updates and what the bot sent back, and a reader of the "/ws/logs" stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "internal/util/json.hpp"
#include "internal/util/websocket/websocket.hpp"
#include "testsupport/wechat/fake_ilink.hpp"

namespace quarn::cli::e2e_serve {

inline bool imEventually(const std::function<bool()>& f,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    if (f()) return true;
  }
  return f();
}

// One text message of `from` as the iLink service delivers it.
inline nlohmann::ordered_json imWechatText(int64_t id, const std::string& from,
                                           const std::string& text) {
  return {{"message_id", id},
          {"from_user_id", from},
          {"to_user_id", "owner@im"},
          {"message_type", 1},
          {"context_token", "ctx-" + from},
          {"create_time_ms", 1700000000000 + id},
          {"item_list", {{{"type", 1}, {"text_item", {{"text", text}}}}}}};
}

// Everything the bot sent to `user`, its text items joined (long replies come in pieces).
inline std::string imWechatSentTo(const testsupport::FakeILink& fake, const std::string& user) {
  std::string out;
  for (const auto& msg : fake.SentMessages()) {
    if (msg.value("to_user_id", "") != user) continue;
    for (const auto& item : msg.value("item_list", nlohmann::ordered_json::array())) {
      if (item.contains("text_item")) out += item["text_item"].value("text", "") + "\n";
    }
  }
  return out;
}

}  // namespace quarn::cli::e2e_serve
