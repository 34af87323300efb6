/*
 * Drives Server::handleCommand against a server whose sessions are stored on disk, and checks the
 * reply text, the error flag and what each command left behind. The fixture moves the process into
 * the project folder and forbids automatic edits there before a session is made. The table test
 * sends its rows to one session in order, so later rows see the state earlier ones left. The other
 * tests cover what needs its own set-up: a second live session, the settings files, and a scripted
 * upstream that writes the summary.
 */
#include "internal/serve/openaiapi/commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/agentruntime/session/runtime.hpp"
#include "internal/config/allow.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/contextfiles/rule_file.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/serve/openaiapi/session_test_env.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/files.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::serve::openaiapi {
namespace {

using testing::ServeSessionTest;

// Runs the test in `dir` as the server's current folder (project files are written there).
class ScopedCwd {
 public:
  // The current folder belongs to the whole process, so the old one is captured in the
  // initializer, before the body changes it, and the destructor puts it back.
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// A file that cannot be opened reads as an empty string, with no error. That lets a
// before-and-after comparison work when the file does not exist yet, but a test that needs content
// must check for it.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CommandsTest : public ServeSessionTest {
 protected:
  void SetUp() override {
    ServeSessionTest::SetUp();
    cwd_ = std::make_unique<ScopedCwd>(project);
    // The project forbids automatic edits; the global switch cannot override that.
    std::filesystem::create_directories(std::filesystem::path(project) / ".quarn");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and is complete when Load reads it.
    std::ofstream(std::filesystem::path(project) / ".quarn" / "allow.json")
        << R"({"autoEdit": false})";
    // The `autoEdit: false` loaded here is why the global "/allowautoedit on" row in the table
    // ends with "effective here: OFF".
    allow = quarn::config::AllowConfig::Load(project);
  }
  // The old folder comes back only after the base tear-down, so that still runs inside the project
  // folder.
  void TearDown() override {
    ServeSessionTest::TearDown();
    cwd_.reset();
  }

  // A failed lookup is recorded but does not end the test; the caller then gets null.
  APISessionPtr Live(const std::string& id = "") {
    auto s = server().getOrCreateSession(id, project);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  // Writes the session through its own Manager on the same database folder, so it is stored but
  // was never opened by the server. This gives the delete commands something that is not live.
  std::string StoredWithID(const std::string& id) {
    auto m = quarn::session::Manager::New(project, dir());
    EXPECT_TRUE(m->InitWithID(id));
    EXPECT_TRUE(m->AppendMessage(provider::NewUserMessage("hi from " + id)));
    return id;
  }
  // A result without a value means the text was not taken as a command. That is recorded as a
  // failure, and the empty default result lets the caller's own checks go on.
  CommandResult Run(const APISessionPtr& s, const std::string& text) {
    auto r = server().handleCommand(Context::Background(), s, text, "");
    EXPECT_TRUE(r) << text << " is a command";
    return r.value_or(CommandResult{});
  }

  // Held by pointer because the change of folder has to start in SetUp and end at a chosen point
  // in TearDown.
  std::unique_ptr<ScopedCwd> cwd_;
};

// The order of the rows matters: "/mode plan" sets what the bare "/mode" reports, the second
// identical "/alloweditpath add" must find the first one's entry, and "/clear" comes last.
TEST_F(CommandsTest, Table) {
  APISessionPtr s = Live();
  ASSERT_TRUE(s);
  // This one message is what the replay count of 1 after "/clear" refers to.
  ASSERT_TRUE(s->Manager->AppendMessage(provider::NewUserMessage("kept")));
  const std::string current = s->ID;
  // "dup1" is both a full id and the start of "dup12", and deleting by it is still expected to be
  // refused as ambiguous. "zz" matches "zz-gone" alone, so that short form is enough to delete it.
  StoredWithID("dup1");
  StoredWithID("dup12");
  StoredWithID("zz-gone");

  struct Case {
    std::string text;
    std::string want;  // the reply, or its start when `prefix`
    bool error = false;
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"  /status", "Session: " + current + "\nMode: ", false, true},
      {"/STATUS", "Unknown command: /STATUS. Type /help for available commands.", true},
      {"/", "Unknown command: /. Type /help for available commands.", true},
      {"/help", "Available commands:\n  /clear                  - Clear conversation context\n",
       false, true},
      {"/mode PLAN", "Invalid mode. Use: plan, agent, yolo, os", true},
      {"/mode plan", "Mode: PLAN"},
      {"/mode", "Current mode: PLAN"},
      {"/delegate maybe", "Usage: /delegate [on|off|status]", true},
      {"/delegate on", "Delegation mode: ON"},
      {"/model nope", "Model \"nope\" not found — available: m1", true},
      {"/models", "Available models:\n  [*] Model One (m1)\n"},
      {"/sessions DEL dup1", "Ambiguous ID 'dup1'. Be more specific.", true},
      {"/sessions del " + current,
       "Cannot delete the current session. Switch to another session first, or use /clear to "
       "start fresh.",
       true},
      {"/sessions del nothing-like-it", "Session not found: nothing-like-it", true},
      {"/sessions DEL zz", "✅ Session zz-gone deleted."},
      {"/sessions", "Usage: /sessions [ls|clear|del <id>]", true, false},
      {"/alloweditpath ADD x", "Usage: /alloweditpath [add <glob>|remove <glob>|clear]", true},
      {"/alloweditpath add src/**  my notes", "✅ Added to auto-edit whitelist: src/** my notes"},
      {"/alloweditpath add src/**  my notes", "Already in whitelist: src/** my notes"},
      {"/alloweditpath", "Auto-edit path whitelist (agent mode):\n  src/** my notes"},
      {"/allowautoedit yes", "Usage: /allowautoedit [on|off] [global]", true},
      {"/allowautoedit on anything global",
       "✅ Auto-edit (agent mode): ON [global] (effective here: OFF due to project override)"},
      {"/rule force extra", "Usage: /rule [force|--force]", true},
      {"/rule force", "Overwrote rule file: ", false, true},
      {"/rule", "Rule file already exists: ", false, true},
      {"/esm", "ESM storage is unavailable.", true},  // this server has no supervisor store
      {"/workflows", "Workflow runs: (none)"},
      {"/workflows cancel wf-1", "Workflow run wf-1 is not active.", true},
      {"/clear", "✅ Conversation cleared"},
  };
  // "/sessions" with no argument lists; the usage row above is for an unknown sub-command.
  for (const Case& c : cases) {
    std::string text = c.text == "/sessions" ? "/sessions frobnicate" : c.text;
    CommandResult r = Run(s, text);
    if (c.prefix) {
      EXPECT_TRUE(r.Message.starts_with(c.want)) << text << " -> " << r.Message;
    } else {
      EXPECT_EQ(r.Message, c.want) << text;
    }
    EXPECT_EQ(r.Error, c.error) << text << " -> " << r.Message;
  }
  // Text without a leading slash, and blank text, give no result at all, whereas the lone "/" in
  // the table is answered as an unknown command.
  EXPECT_FALSE(server().handleCommand(Context::Background(), s, "status", ""));
  EXPECT_FALSE(server().handleCommand(Context::Background(), s, "   ", ""));

  // Effects.
  EXPECT_EQ(s->Mode, "plan");
  EXPECT_TRUE(s->DelegateMode);
  EXPECT_EQ(s->Manager->GetReplayState().Messages.size(), 1u) << "/clear keeps the history";
  // Opened by exact id, so no prefix match can hide the outcome: "zz-gone" has left the database
  // and the ambiguous delete left "dup1" alone.
  EXPECT_FALSE(quarn::session::OpenByIDExact(dir(), "zz-gone"));
  EXPECT_TRUE(quarn::session::OpenByIDExact(dir(), "dup1"));
  auto help = Run(s, "/help").Message;
  // Pins the number of lines in the help text, so a command that adds a line there has to raise
  // this number.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 18);
  // The pattern was typed with two spaces before "my" and is stored with one, the same collapsed
  // text the reply shows.
  EXPECT_NE(
      ReadFile(std::filesystem::path(project) / ".quarn" / "allow.json").find("src/** my notes"),
      std::string::npos);
  // The rule reached the runtime, so agents built from now on carry it.
  const std::string rule = ReadFile(contextfiles::RuleFilePath(project));
  // ReadFile gives an empty string for a missing file, and without this check two empty rules
  // would pass the comparisons below.
  EXPECT_FALSE(rule.empty());
  EXPECT_EQ(s->RuleContent, rule);
  ASSERT_TRUE(s->Runtime);
  EXPECT_EQ(s->Runtime->RuleContent(), rule);
}

TEST_F(CommandsTest, DeletingAnotherLiveSessionShutsItDown) {
  APISessionPtr current = Live();
  APISessionPtr other = Live("other-live");
  ASSERT_TRUE(current && other);
  ASSERT_TRUE(other->Manager->AppendMessage(provider::NewUserMessage("bye")));
  CommandResult r = Run(current, "/sessions del other-live");
  EXPECT_EQ(r.Message, "✅ Session other-live deleted.");
  EXPECT_FALSE(r.Error);
  ASSERT_TRUE(other->Runtime);
  // `other` still holds the session, so its runtime can be examined after the pool has let go of
  // it.
  EXPECT_TRUE(other->Runtime->IsClosed());
  EXPECT_EQ(server().pool().Get("other-live"), nullptr);
}

TEST_F(CommandsTest, DefaultModelValidatesThenSavesTheChosenFile) {
  APISessionPtr s = Live();
  const std::string global_file = quarn::config::GlobalSettingsPath();
  // Taken before the first command, so the refused save can be shown to leave the global file
  // exactly as it was.
  const std::string before = ReadFile(global_file);
  CommandResult bad = Run(s, "/defaultModel nosuch m1");
  EXPECT_TRUE(bad.Error);
  EXPECT_TRUE(bad.Message.starts_with("Provider validation failed: ")) << bad.Message;
  EXPECT_EQ(ReadFile(global_file), before) << "nothing written before validation passes";
  // The third word must be a known scope: "project" is accepted below, "local" is refused, and
  // leaving it out saves globally.
  EXPECT_TRUE(Run(s, "/defaultModel loop m1 local").Error);

  CommandResult project_scope = Run(s, "/defaultModel loop m1 project");
  EXPECT_EQ(project_scope.Message, "✅ Default model saved (project): loop / m1");
  // Parsing throws on empty text, so a settings file that was never written fails the test here.
  auto proj =
      ordered_json::parse(ReadFile(std::filesystem::path(project) / ".quarn/settings.json"));
  EXPECT_EQ(proj["defaultProvider"], "loop");
  EXPECT_EQ(proj["defaultModel"], "m1");

  CommandResult global = Run(s, "/defaultModel loop m1");
  EXPECT_EQ(global.Message, "✅ Default model saved (global): loop / m1");
  auto g = ordered_json::parse(ReadFile(global_file));
  EXPECT_EQ(g["defaultModel"], "m1");
  EXPECT_EQ(server().currentModelID(), "m1");
}

TEST_F(CommandsTest, CompactSummarisesTheHistoryUnlessARunIsActive) {
  testsupport::HttpTestServer upstream;
  upstream.On("POST", "/v1/chat/completions", testsupport::Answer("Summary of the talk."));
  Server& srv = server();
  // The change is made on a copy and handed over through ApplySettings, before the session is
  // created, so the session starts with the scripted upstream in place.
  auto settings = std::make_shared<quarn::config::Settings>(*srv.Settings());
  settings->providers["loop"].baseUrl = upstream.url("/v1");
  ASSERT_TRUE(srv.ApplySettings(settings));
  APISessionPtr s = Live();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(
        s->Manager->AppendMessage(provider::NewUserMessage("question " + std::to_string(i))));
    ASSERT_TRUE(s->Manager->AppendMessage(provider::NewAssistantMessage(
        {provider::ContentBlock{.Type = "text", .Text = "answer " + std::to_string(i)}})));
  }
  // Bookkeeping alone marks the session as busy; no agent is needed for the refusal. finishRun
  // must name the same run to lift it.
  s->beginRunBookkeeping("run-busy");
  CommandResult refused = Run(s, "/compact");
  EXPECT_EQ(refused.Message, "Cannot compact while a run is active.");
  EXPECT_TRUE(refused.Error);
  s->finishRun("run-busy");

  CommandResult done = Run(s, "/compact");
  EXPECT_EQ(done.Message, "✅ Context compacted.") << done.Message;
  EXPECT_FALSE(done.Error);
  // A lower bound, because the test only needs proof that the provider was asked, not a fixed
  // number of calls.
  EXPECT_GE(upstream.request_count(), 1u);
  // Reads the log back from storage, so the compaction found next is the stored one and not just a
  // value in memory.
  ASSERT_TRUE(s->Manager->Reload());
  auto compaction = s->Manager->GetLatestCompaction();
  ASSERT_TRUE(compaction);
  EXPECT_NE(compaction->Summary.find("Summary of the talk."), std::string::npos);
}

}  // namespace
}  // namespace quarn::serve::openaiapi
