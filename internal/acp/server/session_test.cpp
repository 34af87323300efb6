// Sessions through the server's own method table: real session databases in a private
// configuration folder, a provider on a loopback address that is never called, and the lease
// of a second process.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>

#include "internal/acp/server/server.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/agentruntime/session/resources.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/config/test_fixture.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/manager.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/json.hpp"
#include "internal/util/sprintf.hpp"
#include "testsupport/child_process.hpp"

namespace quarn::acp::server {
namespace {

// Drives the server through its line handler and reads what it writes from a pipe, so the tests
// compare the JSON an editor would receive. The fixture writes settings and one skill, then starts
// a server over them; stopping it and starting another over the same folders shows what a
// session's log restores. Call returns the answer with the matching id and stores the
// notifications that came before it, while Drain collects those sent afterwards. Several tests
// also open the stored log or the server's own records to check effects the answers don't show.
// The last two tests call the value and meta parsers directly.
constexpr std::string_view kSettings = R"({
    "defaultProvider": "loop", "defaultModel": "m1",
    "providers": {
      "loop": {"api": "openai-chat", "baseUrl": "http://127.0.0.1:9/v1", "apiKey": "sk-a",
               "models": [{"id": "m1", "reasoning": true}, {"id": "m2"}]},
      "other": {"api": "openai-chat", "baseUrl": "http://127.0.0.1:9/v1", "apiKey": "sk-b",
                "models": [{"id": "o1"}]}}})";

// Holds a session's mutation lease until its stdin ends, as another front end would.
const bool kLeaseHolder =
    testsupport::RegisterChildRole("hold-session-lease", [](const std::vector<std::string>& args) {
      // The arguments are the session directory and the session id, in the order the test passes
      // them to SelfChild::Start.
      auto guard = session::lease::AcquireMutation(args.at(0), args.at(1));
      // Exits without saying "held", so the parent's wait for that line fails instead of the test
      // going on without a lease.
      if (!guard) return 2;
      // Said after the lease is taken, so a parent that has read this line can count on the
      // session being blocked.
      testsupport::ChildSay("held");
      testsupport::ChildWaitForStdinEnd();
      (*guard)->Release();
      // The parent checks for this code to know that the lease was held and given back.
      return 0;
    });

class SessionServerTest : public config::testing::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // Settings and skill must be on disk before Start, which loads both.
    Write(global_file(), kSettings);
    Write(project() / ".quarn" / "skills" / "review" / "SKILL.md",
          "---\nname: review\ndescription: Review the change\n---\nReview carefully.\n");
    // The pipe comes before Start, because Start already sends "initialize" and reads its answer.
    // It stays open when a test replaces the server.
    ASSERT_EQ(::pipe(out_), 0);
    Start();
  }
  void TearDown() override {
    // The server goes first, since it writes to the pipe closed below.
    Stop();
    ::close(out_[0]);
    ::close(out_[1]);
    ConfigTest::TearDown();
  }

  // A fresh server, as a new `quarn acp` process would be, over the same folders.
  void Start(std::function<void(hub::RuntimeServices&)> adjust = nullptr,
             std::string default_provider = "loop") {
    auto loaded = config::LoadSettingsFor("");
    ASSERT_TRUE(loaded) << loaded.error().message();
    settings_ = std::make_shared<config::Settings>(*loaded);
    // The input descriptor is -1 because requests are handed to handleLine directly; output goes
    // to the write end of the pipe.
    s_ = std::make_unique<server>(-1, out_[1]);
    s_->cwd = project().string();
    s_->mode = "yolo";
    s_->cronEnabled = false;
    auto composed = hub::ComposeRuntimeServices(settings_);
    auto services = std::make_shared<hub::RuntimeServices>(*composed);
    // Hooks are replaced before the server receives the services and before the resources below
    // are loaded from them.
    if (adjust) adjust(*services);
    s_->services = services;
    s_->sbMgr = sandbox::NewManagerWithOptions(s_->cwd, settings_->sandbox.Options());
    auto resources = hub::LoadContextResourcesWithExpert(*settings_, s_->cwd, false, false, nullptr,
                                                         services->CoreTools);
    ASSERT_TRUE(resources) << resources.error().message();
    s_->skillsMgr = resources->SkillsMgr;
    // The catalog has to be in place before the first request, and a test can choose its default
    // provider here.
    s_->publishCatalog(s_->buildCatalog(settings_, default_provider, "", false));
    Call("initialize", {{"protocolVersion", 1}});
  }
  void Stop() {
    // Makes a second Stop harmless, as when TearDown runs after a test that has stopped the server
    // itself.
    if (!s_) return;
    // The lanes are shut down first, so the sessions are closed after queued work has been dealt
    // with.
    s_->ops.shutdown();
    std::map<std::string, sessionRecordPtr> open;
    {
      std::lock_guard lock(s_->mu);
      // The map is emptied under the lock, but the sessions are closed after it is released, so
      // shutdownSessionRuntime does not run with mu held.
      open.swap(s_->sessions);
    }
    for (auto& [id, rec] : open) s_->shutdownSessionRuntime(rec);
    s_.reset();
    // Notifications of the old server must not count towards those of the next one.
    notes_.clear();
  }

  // Reads one byte at a time, so nothing after the newline is taken and poll can still tell Drain
  // whether more is waiting. Gives "" when no byte arrives for 20 seconds or the pipe ends.
  std::string NextLine() {
    std::string line;
    char c;
    pollfd p{out_[0], POLLIN, 0};
    while (::poll(&p, 1, 20000) == 1 && ::read(out_[0], &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return "";
  }
  // Sends one request and returns its answer; the notifications before it go to notes_.
  ordered_json Call(std::string_view method, const ordered_json& params, std::string id = "") {
    // The id is put into the request as raw JSON, so "7" is sent as the number 7; a string id
    // would have to bring its own quotes.
    if (id.empty()) id = std::to_string(++next_id_);
    const std::string line = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" +
                             std::string(method) + R"(","params":)" + WriteJSON(params) + "}";
    auto req = rpc::decodeRequest(rpc::Line::Copy(line));
    EXPECT_TRUE(req);
    s_->handleLine(*req);
    for (;;) {
      std::string out = NextLine();
      // A missing answer becomes an error object, so the caller's check for "result" fails with a
      // readable message and the loop ends.
      if (out.empty()) return {{"error", "no answer"}};
      auto msg = *ParseJSON(out);
      // Ids are compared in their JSON form, the same form in which the id was sent. Lines with no
      // id or another id are kept as notifications.
      if (msg.contains("id") && WriteJSON(msg["id"]) == id) return msg;
      notes_.push_back(msg);
    }
  }
  // The notifications after the last answer (those a handler sends after answering).
  std::vector<ordered_json> Drain() {
    // These go to the caller and not into notes_. The end is taken to be 200 ms without output, so
    // a call takes at least that long.
    std::vector<ordered_json> got;
    pollfd p{out_[0], POLLIN, 0};
    while (::poll(&p, 1, 200) == 1) got.push_back(*ParseJSON(NextLine()));
    return got;
  }
  // The project folder replaces any "cwd" in extra. A refusal is recorded as a test failure and
  // gives "", so a caller can stop on an empty id.
  std::string NewSession(ordered_json extra = ordered_json::object()) {
    extra["cwd"] = project().string();
    auto r = Call("session/new", extra);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.contains("result") ? r["result"]["sessionId"].get<std::string>() : "";
  }
  // Serves both "session/load" and "session/resume", which take the same members here.
  ordered_json Open(std::string_view method, const std::string& id,
                    ordered_json extra = ordered_json::object()) {
    extra["sessionId"] = id;
    extra["cwd"] = project().string();
    return Call(method, extra);
  }
  std::string SessionDir() { return settings_->GetSessionDir(); }
  // Opens the stored session anew, apart from the server's own manager, so the tests see what has
  // reached the log. Null after a recorded failure.
  std::unique_ptr<session::Manager> Log(const std::string& id) {
    auto m = session::OpenByIDExact(SessionDir(), id);
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }
  // Counts of model-, mode-, thinking-level- and directory entries.
  std::string EntryCounts(const std::string& id) {
    // The four counts are returned as one text, so a single comparison covers them and a mismatch
    // prints them all.
    int model = 0, mode = 0, thinking = 0, dirs = 0;
    for (const auto& e : Log(id)->GetEntries()) {
      if (std::holds_alternative<session::ModelChangeEntry>(e)) ++model;
      if (std::holds_alternative<session::ModeChangeEntry>(e)) ++mode;
      if (std::holds_alternative<session::ThinkingLevelChangeEntry>(e)) ++thinking;
      if (std::holds_alternative<session::AdditionalDirectoriesEntry>(e)) ++dirs;
    }
    return Sprintf("model=%d mode=%d thinking=%d dirs=%d", model, mode, thinking, dirs);
  }
  size_t StoredSessions() {
    // Counts the sessions stored for the project folder. Tests compare the number before and after
    // a refused request to show that it left nothing behind.
    auto list = session::ListForDir(project().string(), SessionDir());
    EXPECT_TRUE(list) << list.error().message();
    return list ? list->size() : 0;
  }
  static std::string Option(const ordered_json& options, std::string_view id) {
    for (const auto& o : options) {
      if (o["id"] == id) return o["currentValue"].get<std::string>();
    }
    // Tells a missing option from one whose value is empty, such as "expert" with no expert
    // chosen.
    return "<absent>";
  }

  // The tests read from the first end; the server writes to the second.
  int out_[2];
  // Not reset by Stop, so generated ids keep rising across restarts within a test.
  int next_id_ = 0;
  // Outlives the server, so SessionDir still works between Stop and Start. Start replaces it with
  // freshly loaded settings.
  std::shared_ptr<config::Settings> settings_;
  std::unique_ptr<server> s_;
  std::vector<ordered_json> notes_;
};

// Follows one session from creation through two changes and a restart, then opens it twice to show
// that opening reads the log without adding to it.
TEST_F(SessionServerTest, NewRecordsItsBindingsOnceAndReopeningRestoresThem) {
  const std::string id = NewSession();
  ASSERT_FALSE(id.empty());
  // Creation records the model, mode and thinking level once each; no directories were asked for,
  // so none are recorded.
  EXPECT_EQ(EntryCounts(id), "model=1 mode=1 thinking=1 dirs=0");
  // After the answer: the commands, "/systeminit" first, then the enabled skills.
  auto after = Drain();
  ASSERT_EQ(after.size(), 1u);
  const auto& update = after[0]["params"]["update"];
  EXPECT_EQ(update["sessionUpdate"], "available_commands_update");
  EXPECT_EQ(update["availableCommands"][0]["name"], "/systeminit");
  EXPECT_EQ(update["availableCommands"][0]["_meta"]["quarn.dev"]["kind"], "command");
  // Searches for the skill rather than expecting it at a fixed place, as other skills may be
  // listed too.
  bool review = false;
  for (const auto& c : update["availableCommands"]) {
    if (c["name"] == "/review") {
      review = true;
      EXPECT_EQ(c["description"], "Review the change");
      EXPECT_EQ(c["_meta"]["quarn.dev"]["kind"], "skill");
    }
  }
  EXPECT_TRUE(review) << update.dump();

  // Choosing "other/o1" moves the session to another provider as well, which the check of
  // "provider" after the restart relies on.
  auto set = Call("session/set_config_option",
                  {{"sessionId", id}, {"configId", "model"}, {"value", "other/o1"}});
  ASSERT_TRUE(set.contains("result")) << set.dump();
  EXPECT_EQ(Option(set["result"]["configOptions"], "model"), "other/o1");
  // Sends "mode" without "modeId", so this takes the fallback in handleSetMode.
  auto mode = Call("session/set_mode", {{"sessionId", id}, {"mode", "plan"}});
  ASSERT_TRUE(mode.contains("result")) << mode.dump();

  // Another process opens it: every binding comes back from the log, nothing is written.
  Stop();
  Start();
  // Counted after the restart and before the session is opened, so the comparison at the end
  // covers just the two opens.
  const std::string before = EntryCounts(id);
  // The load registers the session, so the resume that follows meets one that is already open.
  // Both must give the same bindings.
  for (std::string_view method : {"session/load", "session/resume"}) {
    auto r = Open(method, id);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["sessionId"], id);
    EXPECT_EQ(r["result"]["modes"]["currentModeId"], "plan");
    EXPECT_EQ(Option(r["result"]["configOptions"], "provider"), "other");
    EXPECT_EQ(Option(r["result"]["configOptions"], "model"), "other/o1");
    EXPECT_FALSE(r["result"].contains("history"));
    EXPECT_FALSE(r["result"].contains("execution")) << "an idle session has none";
    EXPECT_EQ(Drain().size(), 1u) << "only the commands follow";
  }
  EXPECT_EQ(EntryCounts(id), before);

  // A registered session asked for under another directory is refused.
  std::filesystem::create_directories(project() / "sub");
  // The folder exists and the path is absolute, so what is refused is the mismatch with the
  // session's own directory.
  auto other = Call("session/load", {{"sessionId", id}, {"cwd", (project() / "sub").string()}});
  EXPECT_EQ(other["error"]["code"], -32000);
  EXPECT_EQ(other["error"]["message"], "session is not available for cwd");
}

TEST_F(SessionServerTest, SetConfigOptionValuesAliasesAndRefusals) {
  const std::string id = NewSession();
  Drain();
  // "Thinking" shows that aliases are case-sensitive: it reaches the runtime unchanged and is
  // named so in the error. For flags the text "0" is accepted but the JSON number 1 is not, and
  // the value read back is the text "true" or "false". Null behaves like "": refused for "mode",
  // accepted for "expert".
  struct Case {
    std::string config_id;
    ordered_json value;
    std::string want_option;  // id of the option to read back
    std::string want_value;   // or the error text
    int want_code = 0;
  } cases[] = {
      {"thought_level", "high", "thinking_level", "high"},
      {"thinking", " low ", "thinking_level", "low"},
      {"Thinking", "high", "", "unsupported config option \"Thinking\"", -32602},
      {"browser", true, "browser", "true"},
      {"browser", "0", "browser", "false"},
      {"web-search", "T", "web_search", "true"},
      {"websearch", "False", "web_search", "false"},
      {"browser", "yes", "", "boolean config value is required", -32602},
      {"browser", 1, "", "config value must be a string or boolean", -32602},
      {"mode", "  ", "", "config value must not be empty", -32602},
      {"mode", "Plan", "", "invalid mode \"Plan\"", -32602},
      {"mode", nullptr, "", "config value must not be empty", -32602},
      {"expert", "", "expert", ""},
      {"expert", nullptr, "expert", ""},
      {"provider", "ghost", "", "provider \"ghost\" is not available", -32602},
  };
  // The cases share one session and run in order, so an accepted value is still set when the next
  // case starts.
  for (const auto& c : cases) {
    auto r = Call("session/set_config_option",
                  {{"sessionId", id}, {"configId", c.config_id}, {"value", c.value}});
    // Taken out and cleared on each pass, so the counts below concern this case alone.
    auto notes = std::move(notes_);
    notes_.clear();
    if (c.want_code != 0) {
      EXPECT_EQ(r["error"]["code"], c.want_code) << c.config_id << " " << r.dump();
      EXPECT_EQ(r["error"]["message"], c.want_value) << c.config_id;
      EXPECT_TRUE(notes.empty()) << "no notification after a refusal";
      continue;
    }
    ASSERT_TRUE(r.contains("result")) << c.config_id << " " << r.dump();
    EXPECT_EQ(Option(r["result"]["configOptions"], c.want_option), c.want_value) << c.config_id;
    // An accepted change sends the option list and then the session info, both before the answer.
    ASSERT_EQ(notes.size(), 2u) << c.config_id;
    EXPECT_EQ(notes[0]["params"]["update"]["sessionUpdate"], "config_option_update");
    EXPECT_EQ(notes[0]["params"]["update"]["configOptions"], r["result"]["configOptions"]);
    EXPECT_EQ(notes[1]["params"]["update"]["sessionUpdate"], "session_info_update");
  }

  // A model without reasoning has no thinking level to set.
  auto m2 = Call("session/set_config_option",
                 {{"sessionId", id}, {"configId", "model"}, {"value", "loop/m2"}});
  ASSERT_TRUE(m2.contains("result")) << m2.dump();
  // The option leaves the list altogether instead of staying with an empty value.
  EXPECT_EQ(Option(m2["result"]["configOptions"], "thinking_level"), "<absent>");
  auto refused = Call("session/set_config_option",
                      {{"sessionId", id}, {"configId", "thinking_level"}, {"value", "high"}});
  // The id is known but does not fit the model, so the message differs from the "unsupported
  // config option" one for an unknown id.
  EXPECT_EQ(refused["error"]["message"],
            "config option \"thinking_level\" is unavailable for model \"loop/m2\"");

  // The first request lacks the value, the second the session id; both get the same text.
  for (auto params : {ordered_json{{"sessionId", id}, {"configId", "mode"}},
                      ordered_json{{"configId", "mode"}, {"value", "plan"}}}) {
    auto missing = Call("session/set_config_option", params);
    EXPECT_EQ(missing["error"]["message"], "sessionId, configId, and value are required");
  }
  auto unknown = Call("session/set_config_option",
                      {{"sessionId", "nope"}, {"configId", "mode"}, {"value", "plan"}});
  // An unknown session is a server error, -32000, whereas bad params and refused values give
  // -32602.
  EXPECT_EQ(unknown["error"]["code"], -32000);
  EXPECT_EQ(unknown["error"]["message"], "unknown session");
}

TEST_F(SessionServerTest, SetModeSendsModeThenOptionsThenInfo) {
  const std::string id = NewSession();
  Drain();
  auto r = Call("session/set_mode", {{"sessionId", id}, {"mode", " plan "}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"], ordered_json::object());
  // Drain returned the earlier command list without storing it in notes_, so the three counted
  // here belong to this request.
  ASSERT_EQ(notes_.size(), 3u);
  EXPECT_EQ(notes_[0]["params"]["update"]["sessionUpdate"], "current_mode_update");
  EXPECT_EQ(notes_[0]["params"]["update"]["currentModeId"], "plan");
  EXPECT_EQ(notes_[1]["params"]["update"]["sessionUpdate"], "config_option_update");
  EXPECT_EQ(Option(notes_[1]["params"]["update"]["configOptions"], "mode"), "plan");
  EXPECT_EQ(notes_[2]["params"]["update"]["sessionUpdate"], "session_info_update");
  EXPECT_TRUE(notes_[2]["params"]["update"].contains("updatedAt"));

  // The first two cases differ in what is missing, the session or the mode, and so in their
  // message. "Plan" fails because mode ids are case-sensitive. The id with a leading space is
  // unknown because session ids are matched untrimmed, although " plan " above was accepted as a
  // mode.
  struct Case {
    ordered_json params;
    int code;
    std::string message;
  } cases[] = {
      {{{"modeId", "plan"}}, -32602, "sessionId and mode are required"},
      {{{"sessionId", id}, {"modeId", " "}}, -32602, "sessionId and modeId are required"},
      {{{"sessionId", id}, {"modeId", "Plan"}}, -32602, "invalid mode \"Plan\""},
      {{{"sessionId", " " + id}, {"modeId", "agent"}}, -32000, "unknown session"},
  };
  for (const auto& c : cases) {
    notes_.clear();
    auto e = Call("session/set_mode", c.params);
    EXPECT_EQ(e["error"]["code"], c.code) << c.params.dump();
    EXPECT_EQ(e["error"]["message"], c.message) << c.params.dump();
    EXPECT_TRUE(notes_.empty());
  }
}

TEST_F(SessionServerTest,
       AnotherProcessHoldingTheLeaseBlocksChangesAndEqualDirectoriesWriteNothing) {
  std::filesystem::create_directories(project() / "a");
  std::filesystem::create_directories(project() / "b");
  const std::string a = (project() / "a").string(), b = (project() / "b").string();
  // The directories are given as b, then a, so that the later request with a first really has a
  // different order.
  const std::string id = NewSession({{"additionalDirectories", {b, a}}});
  Drain();
  EXPECT_EQ(EntryCounts(id), "model=1 mode=1 thinking=1 dirs=1");

  // The lease is held by a separate process, as it would be if another front end had the session
  // in use.
  auto child = testsupport::SelfChild::Start("hold-session-lease", {SessionDir(), id});
  ASSERT_TRUE(child) << child.error().message();
  // Without this wait the request below could run before the child has the lease, and would then
  // succeed.
  ASSERT_TRUE((*child)->WaitForLine("held")) << (*child)->Output();

  // The refused lease comes back through the setter's general failure path, hence -32602 and not
  // the -32000 that the load below gets.
  auto r = Call("session/set_mode", {{"sessionId", id}, {"modeId", "plan"}});
  EXPECT_EQ(r["error"]["code"], -32602);
  EXPECT_TRUE(
      r["error"]["message"].get<std::string>().starts_with("session already has an active run: "))
      << r.dump();
  EXPECT_TRUE(notes_.empty());
  // The error matches both the general "active run" kind and the lease's own kind, so callers can
  // test for either.
  Status refused = s_->withSessionMutationLease(id, [] { return Ok(); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsError(refused.error(), kSessionActiveRun));
  EXPECT_TRUE(IsError(refused.error(), session::lease::ErrRuntimeLeaseHeld));

  // The same directories in another order, with a repeat, need no lease and write nothing.
  auto again = Open("session/load", id, {{"additionalDirectories", {a, b, a + "/"}}});
  EXPECT_TRUE(again.contains("result")) << again.dump();
  EXPECT_EQ(EntryCounts(id), "model=1 mode=1 thinking=1 dirs=1");
  // A different list does need it.
  auto other = Open("session/load", id, {{"additionalDirectories", {a}}});
  EXPECT_EQ(other["error"]["code"], -32000) << other.dump();

  (*child)->CloseStdin();
  // Waiting for the exit makes sure the lease has been given back before the same change is tried
  // again.
  ASSERT_EQ((*child)->Wait().value_or(-1), 0);
  auto mode = Call("session/set_mode", {{"sessionId", id}, {"modeId", "plan"}});
  EXPECT_TRUE(mode.contains("result")) << mode.dump();
  auto rec = s_->sessionRuntime(id);
  ASSERT_TRUE(rec);
  // The list comes out as a, b although the session was created with b first, and the refused load
  // naming a alone has not dropped b.
  EXPECT_EQ(rec->registry->GetAdditionalDirectories(), (std::vector<std::string>{a, b}));
}

TEST_F(SessionServerTest, StoredSessionWhoseProviderWentAway) {
  // A session bound to "other", then settings without it.
  const std::string id = NewSession();
  ASSERT_TRUE(Call("session/set_config_option",
                   {{"sessionId", id}, {"configId", "provider"}, {"value", "other"}})
                  .contains("result"));
  // The settings file is changed while no server runs, because Start is what reads it.
  Stop();
  auto doc = *ParseJSON(std::string(kSettings));
  doc["providers"].erase("other");
  Write(global_file(), doc.dump());
  Start();
  auto r = Open("session/load", id);
  // The error data names the session's provider and model beside the current provider, so a client
  // can tell what no longer fits.
  EXPECT_EQ(r["error"]["code"], -32002) << r.dump();
  EXPECT_EQ(r["error"]["message"], "session provider mismatch");
  EXPECT_EQ(r["error"]["data"], (ordered_json{{"sessionProvider", "other"},
                                              {"sessionModel", "o1"},
                                              {"currentProvider", "loop"}}));
  EXPECT_FALSE(s_->sessionRuntime(id)) << "a failed open registers nothing";

  // Bound to the default provider, which is now unusable: opened unbound.
  const std::string second = [&] {
    Stop();
    Write(global_file(), kSettings);
    Start();
    return NewSession();
  }();
  Stop();
  doc = *ParseJSON(std::string(kSettings));
  // The key is taken out of the settings here and out of the environment below, which leaves
  // "loop" without one.
  doc["providers"]["loop"].erase("apiKey");
  Write(global_file(), doc.dump());
  env_.Unset("LOOP_API_KEY");
  Start(nullptr, "loop");
  // Checks the precondition: the rest of the test means nothing if the provider still counts as
  // usable.
  ASSERT_TRUE(s_->providerUnavailable());
  auto unbound = Open("session/resume", second);
  ASSERT_TRUE(unbound.contains("result")) << unbound.dump();
  // An unbound session still reports its modes, but has no option list to offer.
  EXPECT_FALSE(unbound["result"].contains("configOptions"));
  EXPECT_TRUE(unbound["result"].contains("modes"));
  // While the gate is closed no new session is made.
  const size_t stored = StoredSessions();
  auto gated = Call("session/new", {{"cwd", project().string()}});
  EXPECT_EQ(gated["error"]["code"], -32000);
  // The data carries a code of its own, so a client need not read the message to learn the reason.
  EXPECT_EQ(gated["error"]["data"]["code"], "provider_unusable");
  EXPECT_EQ(StoredSessions(), stored);
}

TEST_F(SessionServerTest, ForkIsIdempotentPerKeyAndKeepsARegisteredChildRunning) {
  std::vector<hub::ForkOptions> seen;
  // SetUp has already started a server with the usual services, so it is replaced by one whose
  // forker is wrapped.
  Stop();
  Start([&seen](hub::RuntimeServices& services) {
    auto real = services.Forker;
    // Notes the options and then calls the real forker, so the sessions below are truly forked.
    services.Forker = [&seen, real](const Context& ctx, const std::string& dir,
                                    const hub::ForkOptions& options) {
      seen.push_back(options);
      return real(ctx, dir, options);
    };
  });
  std::filesystem::create_directories(project() / "a");
  const std::string a = (project() / "a").string();
  const std::string parent = NewSession({{"additionalDirectories", {a}}});
  Drain();
  // One finished turn to fork from, written as a prompt would write it.
  {
    // The turn goes straight into the log through a second manager, so no prompt runs and no model
    // is called.
    auto log = Log(parent);
    ASSERT_TRUE(log->StartConversationTurn(parent + "-t1", "intent-t1", "run-t1"));
    ASSERT_TRUE(log->AppendMessage(provider::NewUserMessage("hello")));
    ASSERT_TRUE(log->AppendMessage(
        provider::NewAssistantMessage({provider::ContentBlock{.Type = "text", .Text = "hi"}})));
    ASSERT_TRUE(log->EndConversationTurn(parent + "-t1", "completed", "stop"));
  }

  // Sent with the explicit id 7 and no "requestId", to show which key is then used.
  auto first = Call("session/fork", {{"sessionId", parent}}, "7");
  ASSERT_TRUE(first.contains("result")) << first.dump();
  const std::string child = first["result"]["sessionId"];
  EXPECT_NE(child, parent);
  EXPECT_EQ(first["result"]["parentSessionId"], parent);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].RequestID, "7") << "the raw request id is the key";
  EXPECT_FALSE(seen[0].ExpertID) << "no expertId keeps the parent's expert";
  auto rec = s_->sessionRuntime(child);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->runtime->AdditionalDirectoriesSnapshot(), std::vector<std::string>{a})
      << "the child keeps the parent's directories";

  // The same key with the same params must find the first child again instead of making another.
  auto repeat = Call("session/fork", {{"sessionId", parent}}, "7");
  ASSERT_TRUE(repeat.contains("result")) << repeat.dump();
  EXPECT_EQ(repeat["result"]["sessionId"], child);
  // Compares the record pointers, so a record closed and made anew would fail even with the same
  // session id.
  EXPECT_EQ(s_->sessionRuntime(child), rec) << "the registered child is kept as it is";
  EXPECT_FALSE(rec->runtime->IsClosed());

  // "requestId" 7 meets the key taken from the raw id 7 above. The params now differ by
  // "titleMode", so this is a conflict and not a repeat.
  auto conflict =
      Call("session/fork", {{"sessionId", parent}, {"requestId", "7"}, {"titleMode", "copy"}});
  EXPECT_EQ(conflict["error"]["code"], -32000) << conflict.dump();

  // Empty members are not the same as absent ones: "" and [] clear the expert and the directories
  // that a fork would otherwise take from the parent.
  auto cleared = Call("session/fork", {{"sessionId", parent},
                                       {"requestId", "k2"},
                                       {"expertId", ""},
                                       {"additionalDirectories", ordered_json::array()}});
  ASSERT_TRUE(cleared.contains("result")) << cleared.dump();
  ASSERT_TRUE(seen.back().ExpertID);
  EXPECT_EQ(*seen.back().ExpertID, "");
  auto cleared_rec = s_->sessionRuntime(cleared["result"]["sessionId"].get<std::string>());
  ASSERT_TRUE(cleared_rec);
  EXPECT_TRUE(cleared_rec->runtime->AdditionalDirectoriesSnapshot().empty());
  EXPECT_TRUE(cleared_rec->registry->GetAdditionalDirectories().empty());

  // Each case has an id not used before in this test, so no earlier fork can answer for it.
  struct Case {
    ordered_json params;
    std::string id;
    int code;
    std::string message;
  } cases[] = {
      {{{"cwd", project().string()}}, "20", -32602, "sessionId is required"},
      {{{"sessionId", parent}, {"_meta", {{"quarn", {{"parentSessionId", "x"}}}}}},
       "21",
       -32602,
       "fork parentSessionId must match sessionId"},
      {{{"sessionId", parent}, {"cwd", a}},
       "22",
       -32602,
       "fork cwd must match the parent session cwd"},
  };
  for (const auto& c : cases) {
    auto e = Call("session/fork", c.params, c.id);
    EXPECT_EQ(e["error"]["code"], c.code) << c.params.dump();
    EXPECT_EQ(e["error"]["message"], c.message) << c.params.dump();
  }
}

TEST_F(SessionServerTest, FailedMCPConnectionLeavesNoSession) {
  Stop();
  // The hook replaces the real connection, so the server named in the request is not started; the
  // failure carries its name, "files".
  Start([](hub::RuntimeServices& services) {
    services.MCP =
        [](const Context&, const std::vector<config::MCPServer>& servers,
           const std::shared_ptr<tools::Registry>&,
           const hub::MCPCallbacks&) -> Result<std::vector<std::shared_ptr<hub::MCPClient>>> {
      return Fail("connect " + servers.at(0).Name + ": refused");
    };
  });
  // Counted before the request, because a session stored and then left behind would raise the
  // number.
  const size_t before = StoredSessions();
  auto r = Call("session/new", {{"cwd", project().string()},
                                {"mcpServers", {{{"name", "files"}, {"command", "true"}}}}});
  EXPECT_EQ(r["error"]["code"], -32000) << r.dump();
  EXPECT_EQ(r["error"]["message"], "connect files: refused");
  EXPECT_EQ(StoredSessions(), before);
  // The server's map is guarded by mu, so the test takes the lock as well. An empty map shows that
  // nothing was registered either.
  std::lock_guard lock(s_->mu);
  EXPECT_TRUE(s_->sessions.empty());
}

TEST_F(SessionServerTest, NewAndDraftRequestErrors) {
  // The params are raw text so that wrong shapes, such as an array or a number as "cwd", reach the
  // decoder as they are.
  struct Case {
    std::string method;
    std::string params;
    std::string message;
  } cases[] = {
      {"session/new", "[1]", "invalid params"},
      {"session/new", R"({"cwd":7})", "invalid params"},
      {"session/new", R"({"cwd":"rel"})", "cwd must be an absolute path"},
      {"session/new", R"({"additionalDirectories":["rel"]})",
       "additional directory must be an absolute path: \"rel\""},
      {"session/load", R"({"historyLimit":"x"})", "invalid params"},
      {"quarn/session/draft-config-options", R"({"cwd":"rel"})", "cwd must be an absolute path"},
  };
  for (const auto& c : cases) {
    const std::string line =
        R"({"jsonrpc":"2.0","id":"e","method":")" + c.method + R"(","params":)" + c.params + "}";
    s_->handleLine(*rpc::decodeRequest(rpc::Line::Copy(line)));
    // The answer is expected as the very next line, so a notification sent ahead of it would fail
    // the checks below.
    auto msg = *ParseJSON(NextLine());
    EXPECT_EQ(msg["error"]["code"], -32602) << c.method << " " << c.params;
    EXPECT_EQ(msg["error"]["message"], c.message) << c.method << " " << c.params;
  }
  // Without a cwd the server's directory serves.
  auto r = Call("session/new", ordered_json::object());
  ASSERT_TRUE(r.contains("result")) << r.dump();
  // Read from the stored session, which shows that the fallback directory was recorded and not
  // merely used.
  EXPECT_EQ(Log(r["result"]["sessionId"])->GetCwd(), project().string());

  // Asks for the options of a session that does not exist yet, so no session id is passed.
  auto draft = Call("quarn/session/draft-config-options", {{"cwd", project().string()}});
  ASSERT_TRUE(draft.contains("result")) << draft.dump();
  const auto& options = draft["result"]["configOptions"];
  std::vector<std::string> ids;
  for (const auto& o : options) ids.push_back(o["id"]);
  // Compares the whole list, so an added, missing or reordered option fails here.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"provider", "model", "mode", "thinking_level", "expert"}));
  EXPECT_EQ(Option(options, "model"), "loop/m1");
  EXPECT_EQ(Option(options, "expert"), "");
}

TEST_F(SessionServerTest, SkillPromptForms) {
  const std::string id = NewSession();
  Drain();
  auto rec = s_->sessionRuntime(id);
  ASSERT_TRUE(rec);
  // "/skill:" and "/skill" fall through to the short form, which finds no skill called "skill:" or
  // "skill". "/review now" and "/skill review more" have a word too many, and "review" lacks the
  // slash.
  struct Case {
    std::string text;
    bool activates;
  } cases[] = {
      {"/skill:review", true}, {" /skill  review ", true}, {"/review", true},
      {"/review now", false},  {"/skill:", false},         {"/skill", false},
      {"/nothing", false},     {"review", false},          {"/skill review more", false},
  };
  for (const auto& c : cases) {
    // Without the reset, an earlier case's activation would still be in the set and a refused form
    // would look as if it had activated the skill.
    rec->activeSkills.reset();
    auto got = s_->activateSkillPrompt(rec, c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.activates) << c.text;
    // The record must agree with the returned flag, so neither can be right by itself.
    EXPECT_EQ(rec->activeSkills.has_value() && rec->activeSkills->contains("review"), c.activates)
        << c.text;
  }
  // No record gives false, not an error.
  EXPECT_FALSE(*s_->activateSkillPrompt(nullptr, "/review"));
}

TEST(ACPConfigValue, StringsAndBooleansOnly) {
  // "True" is neither JSON nor one of the two accepted literals, so it is refused, while " false "
  // passes because the raw text is trimmed first. Spaces inside the quotes of " high " are kept.
  struct Case {
    std::string raw;
    bool allow_empty;
    std::string want;  // or "error: ..."
  } cases[] = {
      {R"("high")", false, "high"},
      {R"( " high " )", false, " high "},
      {"true", false, "true"},
      {" false ", false, "false"},
      {R"("")", true, ""},
      {"null", true, ""},
      {R"("  ")", false, "error: config value must not be empty"},
      {"1", false, "error: config value must be a string or boolean"},
      {"True", false, "error: config value must be a string or boolean"},
      {R"({"a":1})", true, "error: config value must be a string or boolean"},
  };
  for (const auto& c : cases) {
    auto got = acpConfigValue(c.raw, c.allow_empty);
    // Value and error share one text, so a single comparison also catches a success where an error
    // is due.
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want) << c.raw;
  }
}

TEST(RequestMeta, QuarnFirstThenTheDomainKey) {
  // Both members under "quarn" are blank, so the domain key's are used: the parent id keeps its
  // spaces as " p ", the surface is trimmed to "desk".
  auto params = *ParseJSON(R"({"_meta":{"quarn":{"parentSessionId":"  ","surface":" "},
      "quarn.dev":{"parentSessionId":" p ","surface":" desk "}}})");
  // The result points into params, so params is a named variable that outlives it.
  auto meta = MetaOf(params);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->parentSessionID(), " p ");
  EXPECT_EQ(meta->surface(), "desk");
  // Here "quarn" has text and wins for both members, and its parent id is again returned with its
  // spaces.
  auto own = *ParseJSON(R"({"_meta":{"quarn":{"parentSessionId":" q ","surface":"ide"},
      "quarn.dev":{"parentSessionId":"p","surface":"desk"}}})");
  EXPECT_EQ(MetaOf(own)->parentSessionID(), " q ");
  EXPECT_EQ(MetaOf(own)->surface(), "ide");
  EXPECT_EQ(MetaOf(*ParseJSON("{}"))->parentSessionID(), "");
  // A member that is not an object is refused, whereas a missing "_meta" above just reads as
  // blank.
  EXPECT_FALSE(MetaOf(*ParseJSON(R"({"_meta":{"quarn":1}})")));
}

}  // namespace
}  // namespace quarn::acp::server
