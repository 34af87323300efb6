/*
 * Exercises the ACP server at three levels: free functions that choose a provider and classify
 * startup errors, server objects built on descriptors of -1 whose workspace and catalog methods
 * are called directly, and servers that write to real pipes. The transport tests pass decoded
 * lines to handleLine and read the answers back, while the read loop test runs readLoop over a
 * complete prepared input. The catalog tests build a view from a settings file and publish it
 * before they query it, because providerFor and the provider gate work on the published view. Many
 * expectations are whole strings, so wording, member order and escaping are pinned too.
 */
#include "internal/acp/server/server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>

#include "internal/acp/server/catalog.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/config/test_fixture.hpp"
#include "internal/util/json.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::acp::server {
namespace {

// The settings defaults carry spaces on purpose: the first row expects "dp" and "dm", so the
// fallback values must be trimmed as well as the requested ones.
TEST(Selection, RequestedModelAgainstTheCommandLine) {
  config::Settings s;
  s.defaultProvider = " dp ";
  s.defaultModel = " dm ";
  // The third row shows that the provider check ignores case and that the requested spelling wins:
  // " P / M " against "p" gives "P" and "M". A provider given alone (" x ") leaves the model empty
  // instead of borrowing the default "dm", whereas a model given alone ("y") is paired with the
  // default provider.
  struct Case {
    const char* requested;  // null: the variable is unset
    std::string provider, model;
    std::string want_provider, want_model, want_error;
  } cases[] = {
      {nullptr, "", "", "dp", "dm", ""},
      {"p/m", "", "", "p", "m", ""},
      {" P / M ", "p", "", "P", "M", ""},
      {"p/m", "q", "", "", "",
       R"(ROVUDE_ACP_REQUESTED_MODEL provider "p" conflicts with configured provider "q")"},
      {"p/m", "", "n", "", "",
       R"(ROVUDE_ACP_REQUESTED_MODEL model "m" conflicts with configured model "n")"},
      {"", "", "", "", "", "parse ROVUDE_ACP_REQUESTED_MODEL: requested model is empty"},
      {"pm", "", "", "", "",
       R"(parse ROVUDE_ACP_REQUESTED_MODEL: requested model "pm" must use provider/model format)"},
      {nullptr, " x ", "", "x", "", ""},
      {nullptr, "", "y", "dp", "y", ""},
  };
  for (const auto& c : cases) {
    RunOptions opts;
    opts.Provider = c.provider;
    opts.Model = c.model;
    // Unset and empty both arrive as an empty string, so the boolean is what separates them: unset
    // falls back to the defaults, while set but empty is a parse error.
    auto got = resolveACPProviderSelection(&s, c.requested ? c.requested : "",
                                           c.requested != nullptr, opts);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.want_error;
      EXPECT_EQ(got.error().message(), c.want_error);
      // Conflicts and parse errors alike must be classified as config_invalid, so the code is
      // checked for each failing row.
      auto rec = classifyACPStartupError(got.error());
      EXPECT_EQ(rec->Code, "config_invalid");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->first, c.want_provider) << (c.requested ? c.requested : "-");
    EXPECT_EQ(got->second, c.want_model) << (c.requested ? c.requested : "-");
  }
}

TEST(StartupErrors, ClassificationAndDoctorMapping) {
  struct Case {
    std::string text, code, message;
  } cases[] = {
      {"unknown provider: x (add it)", "provider_unknown", "selected provider is not configured"},
      {"model \"m\" is not available for provider p", "model_unknown",
       "selected model is not available for the provider"},
      {"missing API key for p", "provider_unusable", "selected provider is unusable"},
      {"recover orphaned runs: disk full", "config_invalid", "ACP configuration is invalid"},
  };
  for (const auto& c : cases) {
    // These errors are built from plain text with no record attached, so the text alone decides
    // the code. The last row has no more specific code and ends as config_invalid.
    auto rec = classifyACPStartupError(Error(c.text));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Code, c.code) << c.text;
    EXPECT_EQ(rec->Message, c.message) << c.text;
    // Message is a fixed phrase for the code, while Text() keeps the original wording, so details
    // such as the provider name are not lost.
    EXPECT_EQ(rec->Text(), c.text);
  }
  // No error gives no record, so an optional error can be passed in without a check.
  EXPECT_FALSE(classifyACPStartupError(std::nullopt));
  // A record passes through unchanged, also when wrapped.
  auto wrapped = Wrap(StartupFailure({"cwd_invalid", "m", "f", std::nullopt}), "outer");
  EXPECT_EQ(classifyACPStartupError(wrapped)->Code, "cwd_invalid");

  // The input has the form "name: reason". A missing key is rewritten into a full sentence, the
  // unknown provider text is only lowercased, and blank text is replaced by a general phrase.
  EXPECT_EQ(doctorStartupMessage(" loop : Missing API key "),
            "default provider loop has no API key");
  EXPECT_EQ(doctorStartupMessage("Loop: Unknown Provider"), "loop: unknown provider");
  EXPECT_EQ(doctorStartupMessage("  "), "configuration is unusable");

  // The ok entry is passed over. Of the two failures, the provider's, which stands ahead of the
  // model's, supplies the code, message and fix.
  auto rec = startupErrorFromDoctor({{"cli", "ok", "CLI", "", ""},
                                     {"provider.default", "error", "Default provider",
                                      "x: unknown provider", "Add the provider to settings.json"},
                                     {"model.default", "error", "Model", "x/m: nope", ""}});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Code, "provider_unknown");
  EXPECT_EQ(rec->Message, "x: unknown provider");
  EXPECT_EQ(rec->Fix, "Add the provider to settings.json");
  // The record comes from report text and not from an error value, so there is no cause to carry.
  EXPECT_FALSE(rec->Cause);
  EXPECT_EQ(startupErrorFromDoctor(
                {{"model.default", "error", "Model", "p/m: model is not available", "f"}})
                ->Code,
            "model_unknown");
  // A blank detail falls back to the check's title in lower case: "Settings File" becomes
  // "settings file check failed".
  EXPECT_EQ(startupErrorFromDoctor({{"settings", "error", "Settings File", " ", ""}})->Message,
            "settings file check failed");
  // A warning does not count as a startup failure, so a report without an error entry gives no
  // record.
  EXPECT_FALSE(startupErrorFromDoctor({{"a", "warn", "A", "", ""}}));
}

// The server has no usable descriptors, so these tests stay with resolveWorkspace and the fields
// it reads.
class WorkspaceTest : public ::testing::Test {
 protected:
  server s_{-1, -1};
  void SetUp() override { s_.cwd = "/srv"; }
  // Sets the negotiated fields directly instead of sending an initialize request. From then on /w
  // and /d are the paths the tests expect to be accepted.
  void Negotiate() {
    s_.workspaceCwd = "/w";
    s_.workspaceAdditionalDirectories = {"/d"};
  }
  // Flattens the result so one comparison covers it: the cwd, then " +dir" for each directory in
  // returned order, or "error: " and the message. A null meta_json passes a null pointer rather
  // than an empty object, and null dirs means the caller gave no list, which differs from an empty
  // one.
  std::string Resolve(const char* meta_json, std::string_view cwd,
                      const std::vector<std::string>* dirs = nullptr) {
    ordered_json meta = meta_json ? *ParseJSON(meta_json) : ordered_json();
    auto got = s_.resolveWorkspace(meta_json ? &meta : nullptr, nullptr, cwd, dirs);
    if (!got) return "error: " + got.error().message();
    std::string out = got->first;
    for (const auto& d : got->second) out += " +" + d;
    return out;
  }
};

TEST_F(WorkspaceTest, WithoutANegotiatedWorkspace) {
  EXPECT_EQ(Resolve(nullptr, ""), "/srv");
  // The path is trimmed and cleaned by its text: the doubled slash and "." vanish and "x/.."
  // cancels out, leaving /any/where.
  EXPECT_EQ(Resolve(nullptr, " /any//where/./x/../ "), "/any/where");
  EXPECT_EQ(Resolve(nullptr, "rel"), "error: cwd must be an absolute path");
  EXPECT_EQ(Resolve(R"({"workspace":{"cwd":"/w/"}})", ""), "/w");
  EXPECT_EQ(Resolve(R"({"workspace":{"cwd":"w"}})", ""),
            "error: workspace cwd must be an absolute path");
  // When the request and its workspace both name a cwd they have to agree; neither silently
  // overrides the other.
  EXPECT_EQ(Resolve(R"({"workspace":{"cwd":"/w"}})", "/other"),
            "error: cwd does not match workspace cwd");
  // The list comes back cleaned, sorted and without duplicates: " /b/ " and "/b" are both /b,
  // which then follows /a.
  EXPECT_EQ(
      Resolve(R"({"workspace":{"cwd":"/w","additionalDirectories":[" /b/ ","/a","/b"]}})", ""),
      "/w +/a +/b");
  EXPECT_EQ(Resolve(R"({"workspace":{"additionalDirectories":["rel"]}})", ""),
            "error: additional directory must be an absolute path: \"rel\"");
  // The caller's own list wins over the workspace's, also when empty.
  std::vector<std::string> none;
  EXPECT_EQ(Resolve(R"({"workspace":{"additionalDirectories":["/a"]}})", "", &none), "/srv");
}

TEST_F(WorkspaceTest, WithANegotiatedWorkspace) {
  Negotiate();
  EXPECT_EQ(Resolve(nullptr, ""), "/w");
  EXPECT_EQ(Resolve(nullptr, "/w/"), "/w");
  EXPECT_EQ(Resolve(nullptr, "/d"), "/d");
  // Membership is by exact path and not by prefix, so a folder below /w is refused, while "/w/"
  // above passes because it cleans to /w.
  EXPECT_EQ(Resolve(nullptr, "/w/sub"), "error: cwd is outside the negotiated workspace");
  std::vector<std::string> dirs{"/d", "/e"};
  // One entry outside the negotiated set fails the whole list, and the message names that entry:
  // /d is allowed, /e is not.
  EXPECT_EQ(Resolve(nullptr, "/w", &dirs),
            "error: additional directory is outside the negotiated workspace: /e");
}

// Loopback providers that construct without any network traffic.
constexpr std::string_view kProviders = R"({
    "defaultProvider": "loop", "defaultModel": "m1",
    "providers": {
      "loop": {"api": "openai-chat", "baseUrl": "http://127.0.0.1:9/v1", "apiKey": "sk-a",
               "models": [{"id": "m1"}, {"id": "m2"}]},
      "other": {"api": "openai-chat", "baseUrl": "http://127.0.0.1:9/v1", "apiKey": "sk-b",
                "models": [{"id": "o1"}]},
      "nokey": {"api": "openai-chat", "baseUrl": "http://127.0.0.1:9/v1",
                "models": [{"id": "k1"}]}}})";

class CatalogTest : public config::testing::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // A key for "nokey" in the environment of whoever runs the tests would make that provider
    // usable and break the test that needs it broken.
    env_.Unset("NOKEY_API_KEY");
  }
  // Loads the sample through the ordinary settings loader. It holds three providers: loop and
  // other have a key, nokey does not.
  std::shared_ptr<config::Settings> TwoProviders() {
    Write(global_file(), kProviders);
    auto loaded = config::LoadSettingsFor("");
    EXPECT_TRUE(loaded) << loaded.error().message();
    return std::make_shared<config::Settings>(*loaded);
  }
  server s_{-1, -1};
};

TEST_F(CatalogTest, ProviderForFindsConstructsAndCaches) {
  auto settings = TwoProviders();
  catalogView view = s_.buildCatalog(settings, "loop", "m1", true);
  ASSERT_TRUE(view.p);
  EXPECT_FALSE(view.providerStartup);
  EXPECT_EQ(view.m->ID, "m1");
  EXPECT_TRUE(view.providers->contains("other"));
  // Start from a map without "other", as after a refresh that dropped it.
  auto trimmed = std::make_shared<ProviderMap>(*view.providers);
  // The erase works on a copy of the map. The settings still list "other", which is what allows
  // providerFor to construct it later.
  trimmed->erase("other");
  view.providers = trimmed;
  s_.publishCatalog(view);

  struct Case {
    std::string provider, model, want_model, want_error;
  } cases[] = {
      {"", "", "m1", ""},
      {"LOOP", "m2", "m2", ""},
      {"loop", "loop/m2", "m2", ""},
      {"loop", "nope", "", R"(model "nope" is not available for provider "loop")"},
      {"loop", "other/o1", "",
       R"(model "other/o1" belongs to provider "other", current provider is "loop")"},
      {"ghost", "", "", "unknown provider: ghost (add it to settings.json providers section)"},
  };
  // Empty names select the published defaults, provider names ignore case, and a "loop/" prefix on
  // the model is stripped. A prefix that names a different provider is reported as such and does
  // not switch to it.
  for (const auto& c : cases) {
    auto got = s_.providerFor(c.provider, c.model);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.provider << "/" << c.model;
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // Pointer equality shows that a provider already in the view is reused and not built again.
    EXPECT_EQ(got->provider, view.p);
    EXPECT_EQ(got->model->ID, c.want_model);
  }

  // "other" is absent from the published map, so this call has to construct it. An empty model
  // name then yields o1, the one model it has.
  auto first = s_.providerFor("other", "");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->model->ID, "o1");
  // The different spelling must reach the same cache entry as the first call.
  auto second = s_.providerFor("Other", "");
  ASSERT_TRUE(second);
  EXPECT_EQ(first->provider, second->provider) << "the constructed provider is cached";
  EXPECT_FALSE(s_.providerUnavailable());
}

TEST_F(CatalogTest, UnusableDefaultKeepsItsRecordForTheGate) {
  auto settings = TwoProviders();
  // The view is still built when its provider has no key: it carries a startup record in place of
  // the provider.
  catalogView view = s_.buildCatalog(settings, "nokey", "", true);
  EXPECT_FALSE(view.p);
  ASSERT_TRUE(view.providerStartup);
  EXPECT_EQ(view.providerStartup->Code, "provider_unusable");
  EXPECT_EQ(view.providerStartup->Message, "default provider nokey has no API key");
  s_.publishCatalog(view);
  EXPECT_TRUE(s_.providerUnavailable());
  // The gate turns the stored record into an RPC error: its message becomes the error message, and
  // its code and fix travel in data. The code -32000 lies in the range JSON-RPC leaves to server
  // implementations.
  rpc::RPCError gate = s_.providerGateError();
  EXPECT_EQ(gate.code, -32000);
  EXPECT_EQ(gate.message, "default provider nokey has no API key");
  EXPECT_EQ(gate.data["code"], "provider_unusable");
  EXPECT_EQ(gate.data["fix"], "Set nokey.apiKey or NOKEY_API_KEY");
  // Asking for the broken default gives its record; another provider still works.
  auto broken = s_.providerFor("", "");
  ASSERT_FALSE(broken);
  // The record travels as a typed payload of the error, so callers can read its code without
  // parsing text.
  EXPECT_EQ(broken.error().As<startupError>()->Code, "provider_unusable");
  EXPECT_TRUE(s_.providerFor("loop", ""));

  // With no catalog published there is no startup record, so the provider does not count as
  // unavailable, yet the gate error still has a general text and fix.
  server empty{-1, -1};
  EXPECT_FALSE(empty.providerUnavailable());
  EXPECT_EQ(empty.providerGateError().message, "no usable provider is configured");
  EXPECT_EQ(empty.providerGateError().data["fix"],
            "Configure a provider and its API key through settings");
}

}  // namespace
}  // namespace quarn::acp::server

namespace quarn::acp::server {
namespace {

// A server whose output is a pipe the test reads; the reader thread is the test's own.
class TransportTest : public ::testing::Test {
 protected:
  // Input stays at -1 because Line hands requests to the server directly; only output goes through
  // the pipe.
  void SetUp() override {
    ASSERT_EQ(::pipe(out_), 0);
    s_ = std::make_unique<server>(-1, out_[1]);
  }
  void TearDown() override {
    // The server goes before the descriptors. In the other order, late output could reach a closed
    // or reused descriptor number.
    s_.reset();
    ::close(out_[0]);
    ::close(out_[1]);
  }
  void Line(std::string_view text) {
    auto req = rpc::decodeRequest(rpc::Line::Copy(text));
    ASSERT_TRUE(req) << text;
    s_->handleLine(*req);
  }
  // The next output line, waiting at most a few seconds.
  std::string Next() {
    std::string line;
    char c;
    pollfd p{out_[0], POLLIN, 0};
    while (::poll(&p, 1, 5000) == 1 && ::read(out_[0], &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return "<none>";
  }
  // Shows only that nothing arrived within 100 ms. Unread earlier answers also make it false, so
  // read those first.
  bool Quiet() {
    pollfd p{out_[0], POLLIN, 0};
    return ::poll(&p, 1, 100) == 0;
  }
  int out_[2];
  std::unique_ptr<server> s_;
};

TEST_F(TransportTest, LaneWhenBusyWaitsBehindQueuedWorkElseRunsAtOnce) {
  Line(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})");
  EXPECT_NE(Next().find(R"("id":0,"result")"), std::string::npos);
  // Idle lane: answered before the next line is read.
  Line(R"({"jsonrpc":"2.0","id":1,"method":"quarn/session/setTitle","params":{"sessionId":"s1"}})");
  EXPECT_EQ(
      Next(),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"sessionId and title are required"}})");
  // Busy lane: the change waits for the queued work of the same session.
  std::promise<void> release;
  auto released = release.get_future().share();
  // This job occupies the lane of s1 until the promise is set.
  ASSERT_TRUE(s_->ops.dispatch("s1", [released] { released.wait(); }));
  // The spaces around s1 matter: the id has to be trimmed before a lane is chosen, or this request
  // would miss the busy lane and be answered at once. The missing title gives a fixed error, so no
  // real session is needed.
  Line(
      R"({"jsonrpc":"2.0","id":2,"method":"quarn/session/setTitle","params":{"sessionId":" s1 "}})");
  Line(R"({"jsonrpc":"2.0","id":3,"method":"quarn/session/setTitle","params":{"sessionId":"s2"}})");
  // Request 3 overtakes request 2 because s2 has a lane of its own.
  EXPECT_EQ(
      Next(),
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"sessionId and title are required"}})");
  EXPECT_TRUE(Quiet());
  release.set_value();
  EXPECT_EQ(
      Next(),
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"sessionId and title are required"}})");
}

TEST_F(TransportTest, AfterDrainingLaneRequestsAreRefused) {
  Line(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})");
  // Drops the initialize answer so that the next read sees the reply under test.
  Next();
  s_->ops.shutdown();
  Line(R"({"jsonrpc":"2.0","id":"n","method":"session/new","params":{}})");
  EXPECT_EQ(
      Next(),
      R"({"jsonrpc":"2.0","id":"n","error":{"code":-32000,"message":"server is shutting down"}})");
  Line(R"({"jsonrpc":"2.0","id":"p","method":"session/prompt","params":{"sessionId":"s"}})");
  EXPECT_EQ(
      Next(),
      R"({"jsonrpc":"2.0","id":"p","error":{"code":-32000,"message":"server is shutting down"}})");
  EXPECT_EQ(s_->inflight.size(), 0u) << "a refused prompt leaves no in-flight entry";
  // Notifications are never answered.
  Line(R"({"jsonrpc":"2.0","method":"session/new","params":{}})");
  EXPECT_TRUE(Quiet());
}

TEST_F(TransportTest, AnswersAreWrittenAsOneCompactLine) {
  // The id is raw JSON text and is trimmed, so " 7 " is written as 7. The raw result is copied as
  // it is, which is why the space in [1, 2] survives.
  ASSERT_TRUE(s_->writeResponse(" 7 ", RawJSON(R"({"a":[1, 2]})"), std::nullopt));
  EXPECT_EQ(Next(), R"({"jsonrpc":"2.0","id":7,"result":{"a":[1, 2]}})");
  ASSERT_TRUE(
      s_->writeResponse(R"("x<y")", ordered_json{{"b", "<&>"}, {"n", nullptr}}, std::nullopt));
  EXPECT_EQ(Next(), R"({"jsonrpc":"2.0","id":"x<y","result":{"b":"\u003c\u0026\u003e","n":null}})");
  // A null result is still written out, since a JSON-RPC success answer must have a result member.
  ASSERT_TRUE(s_->writeResponse("3", nullptr, std::nullopt));
  EXPECT_EQ(Next(), R"({"jsonrpc":"2.0","id":3,"result":null})");
  ASSERT_TRUE(s_->writeError("4", -32602, "bad", {{"code", "c"}}));
  EXPECT_EQ(
      Next(),
      R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"bad","data":{"code":"c"}}})");
  // A notification's answer goes nowhere.
  ASSERT_TRUE(s_->writeResponse("  ", ordered_json{{"c", 1}}, std::nullopt));
  EXPECT_TRUE(Quiet());
}

// The read loop over real pipes, in a configuration folder of its own.
using ReadLoopTest = config::testing::ConfigTest;

// Requests that run on a thread of their own take the thread that read them and hand reading
// on: every later line is still read and answered, and the loop ends with the input even when
// a pool thread read its end.
TEST_F(ReadLoopTest, ThreadRequestsHandReadingOnAndTheInputStillEndsTheLoop) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::string input = R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"
                      "\n";
  // Rounds use ids 1 to 20 and 101 to 120, which cannot collide with each other or with the 0 of
  // initialize.
  constexpr int kRounds = 20;
  for (int i = 1; i <= kRounds; ++i) {
    input += Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"quarn/manage/skillhub/detail"})"
                     "\n",
                     i);
    input += Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"quarn/manage/none"})"
                     "\n",
                     100 + i);
  }
  // The whole input is under 4 KB and fits the pipe's buffer, so this write can finish before
  // anyone reads. Closing the write end afterwards supplies the end of input that stops the loop.
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  std::string got;
  // Drains the output while the server runs, so a full pipe cannot block its writers.
  std::thread collector([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    server s(in[0], out[1]);
    EXPECT_TRUE(readLoop(s));
    // Request threads may still be writing when the loop returns. They have to finish before the
    // server is destroyed and out[1] is closed.
    s.joinThreads();
  }
  ::close(out[1]);
  // Closing the write end above is what ends the collector's read; joining earlier would hang.
  // Only after the join may this thread read got.
  collector.join();
  ::close(in[0]);
  ::close(out[0]);

  // Answers are keyed by id because their order across threads is not fixed.
  std::map<int, std::string> answers;
  for (std::size_t start = 0; start < got.size();) {
    const std::size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    auto line = ParseJSON(std::string_view(got).substr(start, end - start));
    ASSERT_TRUE(line);
    const int id = (*line)["id"].get<int>();
    EXPECT_FALSE(answers.contains(id)) << "answered twice: " << id;
    // An empty string stands for success, which here is only expected of initialize.
    answers[id] = line->contains("error") ? (*line)["error"]["message"].get<std::string>() : "";
    start = end + 1;
  }
  // One initialize answer plus two for each of the 20 rounds makes 41.
  ASSERT_EQ(answers.size(), 1u + 2 * kRounds);
  for (int i = 1; i <= kRounds; ++i) {
    EXPECT_EQ(answers[i], "sessionId is required") << i;
    EXPECT_EQ(answers[100 + i], "unknown management method \"quarn/manage/none\"") << i;
  }
}

TEST_F(TransportTest, RepliesReachTheirWaiterAlsoBeforeInitialize) {
  const std::string id = s_->pending.nextRequestID();
  EXPECT_EQ(id, "acp-1");
  // The waiter is registered under the id before the reply is handled, so the reply has somewhere
  // to go.
  auto slot = s_->pending.Register(id);
  Line(R"({"jsonrpc":"2.0","id":"acp-1","result":{"outcome":{"outcome":"selected"}}})");
  // TryRecv does not wait, so this also shows that the reply was delivered before handleLine
  // returned.
  EXPECT_EQ(slot->TryRecv(), std::optional<std::string>(R"({"outcome":{"outcome":"selected"}})"));
  EXPECT_TRUE(Quiet());
}

}  // namespace
}  // namespace quarn::acp::server
