// A dispatcher over a scripted provider, a real sessions database and a temporary QUARN_DIR,
// for the tests of runs, decisions, reconciliation and the watchdog.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/agent_test_support.hpp"
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/serve/channels/dispatcher.hpp"
#include "internal/session/run_events.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::channels::testing {

// A test derives from this fixture, builds its dispatcher with make(), and reads back what the
// runs stored with events(). Both go through sessionDir(), so they look at the same database.
class ScriptedDispatcherTest : public ::testing::Test {
 protected:
  // QUARN_DIR is redirected in the initializer list, ahead of anything make() loads later.
  ScriptedDispatcherTest() : home_("QUARN_DIR", (tmp_ / "home").c_str()) {
    std::filesystem::create_directories(tmp_ / "home");
    std::filesystem::create_directories(tmp_ / "work");
  }

  // Overwrites the WorkDir and DefaultModel of `cfg`, so values a test puts there are lost; the
  // other sections pass through unchanged.
  std::shared_ptr<Dispatcher> make(Config cfg, std::vector<agent::testing::Script> scripts = {}) {
    cfg.WorkDir = (tmp_ / "work").string();
    cfg.DefaultModel = "m1";
    auto settings = std::make_shared<quarn::config::Settings>();
    settings->sessionDir = sessionDir();
    // The fixture keeps its own reference, so a test can inspect the provider's calls after a run.
    provider_ = std::make_shared<agent::testing::ScriptedProvider>(std::move(scripts));
    auto model = std::make_shared<provider::Model>();
    model->ID = "m1";
    model->ContextWindow = 64000;
    model->MaxTokens = 4096;
    model->Input = {"text"};
    Dispatcher::Options options;
    options.allow = std::shared_ptr<quarn::config::AllowConfig>(quarn::config::LoadAllow());
    options.services = agentruntime::session::ComposeRuntimeServices(settings);
    options.provider = provider_;
    options.model = model;
    auto d = Dispatcher::NewDispatcher(std::move(cfg), settings, options);
    // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
    // value. A failed build therefore yields null to the caller.
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : nullptr;
  }

  std::string sessionDir() const { return (tmp_ / "sessions").string(); }

  /// Marks `run_id` the session's active run (what message intake does at a run's start).
  static void setRun(ChannelSession& s, const std::string& run_id) {
    std::lock_guard lock(s.runStateMu);
    s.runID = run_id;
  }

  /// The session's run events of `type` (every type when empty).
  std::vector<quarn::session::SessionRunEvent> events(const std::string& session_id,
                                                      const std::string& type = "") const {
    auto all = quarn::session::ListSessionRunEventsContext(Context::Background(), sessionDir(),
                                                           session_id);
    EXPECT_TRUE(all) << all.error().message();
    std::vector<quarn::session::SessionRunEvent> out;
    // The check above does not stop the test, so a failed listing has to leave before it is
    // dereferenced.
    if (!all) return out;
    for (auto& e : *all) {
      if (type.empty() || e.EventType == type) out.push_back(std::move(e));
    }
    return out;
  }

  // Declaration order matters: home_ is initialized from a path inside tmp_, and being destroyed
  // in reverse order it goes before the directory does.
  testsupport::TempDir tmp_;
  testsupport::ScopedEnv home_;
  std::shared_ptr<agent::testing::ScriptedProvider> provider_;
};

}  // namespace quarn::serve::channels::testing
