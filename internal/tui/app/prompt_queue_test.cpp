// Prompts typed while a run is busy wait in the queue and start one by one as the run before
// them ends, over a real session runtime and sessions database with a scripted provider. The
// App's commands run on this thread, oldest first; the close of a stream and the start of a
// run are handed to the update loop only once nothing else is left, as in the program, where
// the listener waits for the run thread to close its stream and a start waits for the
// session's lease while the queued-prompt message arrives at once.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>

#include "internal/agent/agent_test_support.hpp"
#include "internal/agentruntime/session/builder.hpp"
#include "internal/agentruntime/session/hub_test_support.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/cache.hpp"
#include "internal/session/run_store.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/term/ansi.hpp"

namespace quarn::tui::app {

class PromptQueueTestPeer {
 public:
  explicit PromptQueueTestPeer(App& app) : app_(app) {}
  term::Cmd Process(const std::string& line) { return app_.processInput(line); }
  term::Cmd Update(const term::Msg& msg) { return app_.Update(msg); }
  Status RebuildForSettings() { return app_.rebuildAgentWithCurrentConfig("settings changed"); }
  bool Streaming() const { return app_.isThinking_; }
  bool Idle() const { return !app_.run_ && !app_.isThinking_ && !app_.manualCompactionActive_; }
  std::size_t Queued() const { return app_.queuedPrompts_.size(); }
  std::string SessionID() const { return app_.getCurrentSessionID(); }
  std::string Transcript() const {
    // An answer's text stays raw until the view renders it.
    std::string out;
    for (std::size_t i = 0; i < app_.messages_.size(); ++i) {
      auto raw = app_.assistantRaw_.find(i);
      out +=
          (raw != app_.assistantRaw_.end() ? raw->second : term::Strip(app_.messages_[i])) + "\n";
    }
    return out;
  }

 private:
  App& app_;
};

namespace {

namespace hub = agentruntime::session;
namespace at = agent::testing;

// The App's commands, run one at a time in the order they were issued, each message handed
// back to Update; a stream's close and then a run's start wait until no other command is
// left. Timers are left out: nothing here waits for one.
class CommandLine {
 public:
  explicit CommandLine(PromptQueueTestPeer& peer) : peer_(peer) {}

  void Add(const term::Cmd& cmd) {
    if (!cmd) return;
    if (cmd.kind() == term::Cmd::Kind::kBatch) {
      for (const auto& c : cmd.batch()) Add(c);
      return;
    }
    if (cmd.kind() == term::Cmd::Kind::kFunc) pending_.push_back(cmd);
  }

  /// Runs commands until `until` holds or none is left; returns whether it holds.
  bool RunUntil(const std::function<bool()>& until) {
    while (!until()) {
      term::Msg msg;
      if (!pending_.empty()) {
        term::Cmd next = pending_.front();
        pending_.pop_front();
        msg = next();
        if (term::MsgAs<agentDoneMsg>(msg)) {
          closes_.push_back(std::move(msg));
          continue;
        }
        if (term::MsgAs<agentStreamStartMsg>(msg)) {
          starts_.push_back(std::move(msg));
          continue;
        }
      } else if (!closes_.empty()) {
        msg = std::move(closes_.front());
        closes_.pop_front();
      } else if (!starts_.empty()) {
        msg = std::move(starts_.front());
        starts_.pop_front();
      } else {
        return false;
      }
      if (msg.has_value()) Add(peer_.Update(msg));
    }
    return true;
  }
  void RunAll() {
    (void)RunUntil([] { return false; });
  }

 private:
  PromptQueueTestPeer& peer_;
  std::deque<term::Cmd> pending_;
  std::deque<term::Msg> closes_, starts_;
};

// Everything a request carried, and the text of its last user message.
std::string AllText(const provider::ChatParams& params) {
  std::string out;
  for (const auto& m : params.Messages) {
    out += m.Content;
    for (const auto& block : m.Contents) out += block.Text;
    out += "\n";
  }
  return out;
}
std::string LastUserText(const provider::ChatParams& params) {
  for (auto it = params.Messages.rbegin(); it != params.Messages.rend(); ++it) {
    if (it->Role != "user") continue;
    std::string text = it->Content;
    for (const auto& block : it->Contents) text += block.Text;
    return text;
  }
  return "";
}

at::Script Says(const std::string& text) { return at::Answer({at::Text(text), at::Done()}); }

class PromptQueueTest : public ::testing::Test {
 protected:
  void Open(std::vector<at::Script> scripts) {
    Close();
    env_ = std::make_unique<hub::testing::HubEnv>();
    std::filesystem::current_path(env_->work);
    provider_ = std::make_shared<at::ScriptedProvider>(std::move(scripts));
    hub::Builder builder;
    builder.Services = env_->Services();
    builder.WorkDir = env_->work;
    builder.RequestedSource = "tui";
    auto built = builder.Build(env_->Settings(), sandbox::Level::kNone);
    ASSERT_TRUE(built) << built.error().message();
    AppOptions opts;
    opts.settings = env_->Settings();
    opts.mode = "yolo";
    opts.provider = provider_;
    opts.model = std::make_shared<provider::Model>(provider::Model{.ID = "m1", .Name = "m1"});
    app_ = std::make_unique<App>(std::move(opts));
    app_->SetRuntime(*built);
    peer_ = std::make_unique<PromptQueueTestPeer>(*app_);
    line_ = std::make_unique<CommandLine>(*peer_);
  }
  void TearDown() override { Close(); }
  void Close() {
    line_.reset();
    peer_.reset();
    app_.reset();
    provider_.reset();
    (void)db::CloseAll();
    std::filesystem::current_path(cwd_);
    env_.reset();
  }

  // Starts `first` and queues `queued` once its answer streams.
  void StartAndQueue(const std::string& first, const std::vector<std::string>& queued) {
    line_->Add(peer_->Process(first));
    ASSERT_TRUE(line_->RunUntil([&] { return peer_->Streaming(); })) << peer_->Transcript();
    for (const auto& text : queued) line_->Add(peer_->Process(text));
    ASSERT_EQ(peer_->Queued(), queued.size());
  }

  std::vector<std::string> AskedFor() const {
    std::vector<std::string> out;
    for (const auto& call : provider_->calls()) out.push_back(LastUserText(call));
    return out;
  }

  std::vector<std::string> RunStatuses() const {
    auto runs = quarn::session::ListSessionRuns(env_->sessions, peer_->SessionID(), 20);
    EXPECT_TRUE(runs);
    std::vector<std::string> out;
    for (const auto& r : runs ? *runs : std::vector<quarn::session::SessionRun>{}) {
      out.push_back(r.Status);
    }
    return out;
  }

  std::filesystem::path cwd_ = std::filesystem::current_path();
  std::unique_ptr<hub::testing::HubEnv> env_;
  std::shared_ptr<at::ScriptedProvider> provider_;
  std::unique_ptr<App> app_;
  std::unique_ptr<PromptQueueTestPeer> peer_;
  std::unique_ptr<CommandLine> line_;
};

TEST_F(PromptQueueTest, EachQueuedPromptStartsWhenTheRunBeforeItEnds) {
  Open({Says("one"), Says("two"), Says("three")});
  StartAndQueue("first", {"second", "third"});
  line_->RunAll();

  EXPECT_EQ(AskedFor(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(peer_->Queued(), 0u);
  EXPECT_TRUE(peer_->Idle());
  EXPECT_EQ(RunStatuses(), (std::vector<std::string>{"completed", "completed", "completed"}));
  const std::string shown = peer_->Transcript();
  EXPECT_LT(shown.find("You: second"), shown.find("You: third")) << shown;
  EXPECT_EQ(shown.find("Failed"), std::string::npos) << shown;
}

// An agent built again, by a command or by a settings change, takes the conversation as the
// log holds it: each run's finish stores its answer beside the UI's manager, and the next
// request must still carry every earlier answer.
TEST_F(PromptQueueTest, AnAgentBuiltAgainCarriesEveryEarlierAnswer) {
  const std::vector<std::string> numbers = {"zero", "one", "two", "three"};
  std::vector<at::Script> answers;
  for (const auto& n : numbers) answers.push_back(Says("answer " + n));
  Open(std::move(answers));
  const auto command = [&](const std::string& line) {
    line_->Add(peer_->Process(line));
    line_->RunAll();
  };
  const struct {
    const char* road;
    std::function<void()> rebuild;
  } roads[] = {
      {"/mode plan", [&] { command("/mode plan"); }},
      {"a settings change", [&] { ASSERT_TRUE(peer_->RebuildForSettings()); }},
      {"/mode yolo", [&] { command("/mode yolo"); }},
  };
  command("question zero");
  for (std::size_t i = 0; i < std::size(roads); ++i) {
    SCOPED_TRACE(roads[i].road);
    roads[i].rebuild();
    command("question " + numbers[i + 1]);
    const auto calls = provider_->calls();
    ASSERT_EQ(calls.size(), i + 2) << peer_->Transcript();
    const std::string sent = AllText(calls.back());
    std::size_t at = 0;
    for (std::size_t k = 0; k <= i; ++k) {
      for (const std::string& said : {"question " + numbers[k], "answer " + numbers[k]}) {
        const std::size_t found = sent.find(said, at);
        ASSERT_NE(found, std::string::npos) << said << " in order in:\n" << sent;
        at = found;
      }
    }
  }
  EXPECT_EQ(RunStatuses(), std::vector<std::string>(numbers.size(), "completed"));
}

// A queued slash command that starts no run of its own, or one that ends, lets the prompt
// behind it go, and that prompt sees what the command did.
TEST_F(PromptQueueTest, APromptBehindAQueuedCommandFollowsIt) {
  const struct {
    std::string command;
    std::vector<std::string> asked;  // last user text of every request, in order
    // A text the prompt's request must carry (or, with a leading '!', must not).
    std::string carried;
  } cases[] = {
      {"/mode plan", {"first", "after"}, "Mode: plan"},
      {"/clear", {"first", "after"}, "!first"},
      {"/compact", {"first", "", "after"}, "the summary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Open({Says("one"), Says(c.command == "/compact" ? "the summary" : "after answered"),
          Says("after answered")});
    StartAndQueue("first", {c.command, "after"});
    line_->RunAll();

    auto asked = AskedFor();
    ASSERT_EQ(asked.size(), c.asked.size()) << peer_->Transcript();
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if (!c.asked[i].empty()) {
        EXPECT_EQ(asked[i], c.asked[i]) << i;
      }
    }
    const std::string sent = AllText(provider_->calls().back());
    if (c.carried.starts_with("!")) {
      EXPECT_EQ(sent.find(c.carried.substr(1)), std::string::npos) << sent;
    } else {
      EXPECT_NE(sent.find(c.carried), std::string::npos) << sent;
    }
    EXPECT_EQ(peer_->Queued(), 0u);
    EXPECT_TRUE(peer_->Idle());
    EXPECT_NE(peer_->Transcript().find("after answered"), std::string::npos) << peer_->Transcript();
  }
}

// A queued prompt whose run cannot start (another process holds the session) says so, and the
// prompt behind it is still tried.
TEST_F(PromptQueueTest, APromptWhoseRunCannotStartLetsTheNextOneGo) {
  Open({Says("one"), Says("three")});
  StartAndQueue("first", {"second", "third"});
  bool seized = false;
  auto db = dao::OpenRootDB(env_->sessions);
  ASSERT_TRUE(db) << db.error().message();
  auto hold = [&](bool other) {
    auto done = db->Exec(
        other ? "UPDATE session_runtime_leases SET owner_instance_id = 'pid-1-other', "
                "owner_pid = 4242, state = 'active', expires_at = 4102444800 WHERE session_id = ?"
              : "UPDATE session_runtime_leases SET state = 'released', expires_at = 1 WHERE "
                "session_id = ?",
        {peer_->SessionID()});
    ASSERT_TRUE(done) << done.error().message();
  };
  // The first run has ended and let go of the session; the second has not started yet.
  ASSERT_TRUE(line_->RunUntil([&] {
    if (!seized && peer_->Queued() == 1) {
      hold(true);
      seized = true;
    }
    return peer_->Transcript().find("Failed to start agent run") != std::string::npos;
  })) << peer_->Transcript();
  hold(false);
  line_->RunAll();

  EXPECT_EQ(AskedFor(), (std::vector<std::string>{"first", "third"}));
  EXPECT_NE(peer_->Transcript().find("cannot start execution"), std::string::npos)
      << peer_->Transcript();
  EXPECT_EQ(peer_->Queued(), 0u);
  EXPECT_TRUE(peer_->Idle());
}

}  // namespace
}  // namespace quarn::tui::app
