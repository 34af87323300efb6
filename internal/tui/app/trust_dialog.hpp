// The first-start question for a project whose own files carry keys that count only for a
// trusted project: one dialog lists them; the answer is trust or keep ignoring them.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/config/trust.hpp"
#include "internal/tui/term/program.hpp"

namespace quarn::tui::app {

class TrustDialog : public term::Model {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit TrustDialog(config::ProjectTrustReport report, Clock clock = nullptr);

  term::Cmd Init() override;
  term::Cmd Update(const term::Msg& msg) override;
  std::string View() override;

  bool answered() const { return answered_; }
  bool trusted() const { return trusted_; }

 private:
  term::Cmd choose(bool trust);

  config::ProjectTrustReport report_;
  Clock clock_;
  std::chrono::steady_clock::time_point shownAt_{};
  int cursor_ = 1;  // the safe answer is preselected
  int width_ = 80;
  bool answered_ = false;
  bool trusted_ = false;
};

/// How one gated key is listed: its file, its key and, unless it may hold a secret, its value.
std::string describeGatedKey(const config::GatedKey& key);

}  // namespace quarn::tui::app
