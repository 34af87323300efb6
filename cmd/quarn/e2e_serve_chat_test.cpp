// Chat completions against the built `quarn serve`: the official OpenAI SDK and curl as the
// clients, a scripted provider on loopback, and the sessions database read back afterwards.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "internal/util/sprintf.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/fixture_paths.hpp"

namespace quarn::cli::e2e_serve {
namespace {

using namespace std::chrono_literals;

// Fixture that checks a completion from both ends: SDK() runs the OpenAI client in a node process
// and returns what that client saw, and RunStatuses() reads what serve stored. Tests script the
// provider's replies first, then start serve, then call these two.
class ServeChatE2E : public ServeE2E {
 protected:
  void SetUp() override {
    ServeE2E::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before it writes any files.
    if (IsSkipped()) return;
    peers_ = testsupport::AreaSourceDir() / "../../testsupport/serve";
    // The scripted read call in the first test names this file, and its answer speaks of the alpha
    // found in it.
    tmp_.Write("work/a.txt", "alpha\n");
    WriteTokenConfig();
  }

  // One SDK call (chat_completion.mjs), sent `times` times back to back; its JSON line.
  ordered_json SDK(const std::string& mode, const std::string& message, int times = 1) {
    ProcessOptions o;
    o.argv = {"node", (peers_ / "chat_completion.mjs").string(), URL("/v1"), std::string(kToken)};
    o.argv.insert(o.argv.end(), {mode, message, std::to_string(times)});
    // Both spellings are set because programs differ in which one they read; without them a proxy
    // in the environment could take the loopback requests.
    o.extra_env = {"NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"};
    o.timeout = 90s;
    auto r = RunProcess(Context::Background(), o);
    // A gtest ASSERT cannot be used in a function that returns a value, so failures are recorded
    // with EXPECT and the caller gets a null document, whose "ok" is not true.
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_data : r.error().message());
    auto doc = r ? ParseJSON(r->stdout_data) : Result<ordered_json>(Fail("no run"));
    EXPECT_TRUE(doc) << (r ? r->stdout_data + r->stderr_data : "");
    return doc ? *doc : ordered_json();
  }

  // The stored runs' statuses, oldest first (the sqlite3 shell reads the live database).
  std::vector<std::string> RunStatuses() {
    std::string db = dao::rootDBPath((tmp_ / "config/sessions").string());
    ProcessOptions o;
    // ORDER BY started_at matters because callers compare the whole list by position. In LIKE the
    // underscore stands for any one character, so the pattern needs "run" and at least one
    // character more.
    o.argv = {"sqlite3", "-readonly", db,
              "SELECT status FROM session_runs WHERE id LIKE 'run_%' ORDER BY started_at"};
    o.timeout = 30s;
    auto r = RunProcess(Context::Background(), o);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_data : r.error().message());
    std::vector<std::string> out;
    if (!r) return out;
    std::string line;
    for (char c : r->stdout_data) {
      if (c != '\n') {
        line += c;
      } else if (!line.empty()) {
        // The exchange hands over the finished line and leaves an empty one for the next row. Only
        // a newline completes a row, and blank lines are skipped.
        out.push_back(std::exchange(line, ""));
      }
    }
    return out;
  }

  std::filesystem::path peers_;
};

// Seven queued replies serve six completions, since the first completion uses two of them: the
// tool call and the text after it. The seventh completion finds the queue empty and gets the
// standing 400. The calls below must therefore keep the order of the queue.
TEST_F(ServeChatE2E, TheSDKAndCurlChatWithToolLinesAndEveryCompletionIsARun) {
  ASSERT_TRUE(std::filesystem::exists(peers_ / "node_modules/openai"))
      << "the test peers are missing: run bash scripts/setup (npm ci in " << peers_ << ")";
  provider_.Enqueue("POST", "/v1/chat/completions",
                    testsupport::CallTool("read", {{"path", "a.txt"}}));
  provider_.Enqueue("POST", "/v1/chat/completions", testsupport::Answer("alpha seen"));
  provider_.Enqueue("POST", "/v1/chat/completions", testsupport::Answer("plain answer"));
  provider_.Enqueue("POST", "/v1/chat/completions", testsupport::Answer("from curl"));
  // One reply for each of the three back-to-back requests sent further down.
  for (int i = 0; i < 3; ++i) {
    provider_.Enqueue("POST", "/v1/chat/completions", testsupport::Answer("again"));
  }
  // This standing reply answers once the queued ones are used up, which makes the "explode" call
  // fail.
  provider_.On("POST", "/v1/chat/completions",
               testsupport::Json(400, R"({"error":{"message":"model exploded"}})"));
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  ordered_json streamed = SDK("stream", "what is in a.txt?");
  ASSERT_EQ(streamed["ok"], true) << streamed.dump();
  EXPECT_EQ(streamed["role"], "assistant");
  // Tool activity reaches the client as ordinary assistant text: a line when the read starts, a
  // line when it has succeeded, then the model's own words, with a blank line between them.
  EXPECT_EQ(streamed["content"], "⏳ read: a.txt\n\n🔧 read: a.txt ✅\n\nalpha seen");
  EXPECT_EQ(streamed["finish"], "stop");
  EXPECT_EQ(streamed["usage"]["total_tokens"], 30);

  ordered_json single = SDK("single", "and now?");
  ASSERT_EQ(single["ok"], true) << single.dump();
  EXPECT_EQ(single["completion"]["object"], "chat.completion");
  EXPECT_EQ(single["completion"]["choices"][0]["message"]["content"], "plain answer");
  EXPECT_EQ(single["completion"]["choices"][0]["finish_reason"], "stop");

  ProcessOptions curl;
  // The -N option turns off curl's output buffering, and --noproxy keeps the loopback request away
  // from a configured proxy.
  curl.argv = {"curl",
               "-sN",
               "--noproxy",
               "127.0.0.1",
               "-H",
               "Authorization: Bearer " + std::string(kToken),
               "-H",
               "Content-Type: application/json",
               "-d",
               R"({"stream":true,"messages":[{"role":"user","content":"curl here"}]})",
               URL("/v1/chat/completions")};
  curl.timeout = 60s;
  auto curled = RunProcess(Context::Background(), curl);
  ASSERT_TRUE(curled && curled->exit_code == 0) << (curled ? curled->stderr_data : "");
  EXPECT_NE(curled->stdout_data.find(R"("delta":{"content":"from curl"})"), std::string::npos)
      << curled->stdout_data;
  // The terminator is 14 characters long, 12 for "data: [DONE]" and 2 for the newlines, so this
  // checks that nothing follows it.
  EXPECT_EQ(curled->stdout_data.substr(curled->stdout_data.size() - 14), "data: [DONE]\n\n");

  // A client that sends its next request the moment a stream has ended finds the session free.
  ordered_json back_to_back = SDK("stream", "once more", 3);
  EXPECT_EQ(back_to_back["ok"], true) << back_to_back.dump();
  EXPECT_EQ(back_to_back["content"], "again");

  ordered_json failed = SDK("stream", "explode");
  EXPECT_EQ(failed["ok"], false) << failed.dump();
  // The provider's error must not turn up as assistant text in the stream.
  EXPECT_EQ(failed["content"], "");

  // Six completed runs and one failed: the tool call and its follow-up count as one run, and the
  // three back-to-back requests as three.
  EXPECT_EQ(RunStatuses(),
            (std::vector<std::string>{"completed", "completed", "completed", "completed",
                                      "completed", "completed", "failed"}));
  serve.Signal(SIGINT);
  auto status = serve.Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << serve.Output();
}

// The client leaves after the first delta while the provider still has text to send. The run
// belongs to serve and not to the connection, so it must still be stored as completed.
TEST_F(ServeChatE2E, AClientThatHangsUpMidStreamStopsNothing) {
  ASSERT_TRUE(std::filesystem::exists(peers_ / "node_modules/openai"));
  provider_.Enqueue(
      "POST", "/v1/chat/completions",
      testsupport::SseChunks({testsupport::TextChunk("first"), testsupport::TextChunk(" second"),
                              testsupport::TextChunk(" third"), testsupport::Finish("stop"),
                              testsupport::kUsage, testsupport::kDoneFrame},
                             700ms));
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  ordered_json gone = SDK("abort", "talk slowly");
  ASSERT_EQ(gone["ok"], true) << gone.dump();
  EXPECT_EQ(gone["content"], "first");
  std::vector<std::string> statuses;
  // The run goes on after the client has left, so its end is polled for up to 30 seconds. On a
  // timeout the last list read is kept and fails the comparison below.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
    statuses = RunStatuses();
    // "terminalizing" is the last step on the way to the stored end.
    if (!statuses.empty() && statuses.back() != "running" && statuses.back() != "terminalizing")
      break;
  }
  // Comparing the whole list also proves that the hang-up left exactly one run behind.
  EXPECT_EQ(statuses, std::vector<std::string>{"completed"}) << serve.Output();
  serve.Signal(SIGINT);
  ASSERT_TRUE(serve.Wait(15s));
}

// A client that waits before it reads a long, fast answer gets every delta of it, then the
// stop: the stream waits for its reader (within the request's time limit) and never ends
// cleanly after content it dropped.
TEST_F(ServeChatE2E, AStreamReadAfterAPauseCarriesTheWholeAnswer) {
  constexpr size_t kPiece = 32, kPieces = 65536;  // 2 MiB
  std::vector<std::string> frames;
  std::string want;
  for (size_t i = 0; i < kPieces; ++i) {
    // Each piece is 24 equal letters behind an 8-character prefix, 32 in all: piece 27 is
    // "0000027:" followed by 24 times "b". The number makes a lost, repeated or swapped piece
    // change the text.
    std::string piece(kPiece - 8, static_cast<char>('a' + i % 26));
    piece = Sprintf("%07d:", static_cast<int>(i)) + piece;
    want += piece;
    frames.push_back(testsupport::TextChunk(piece));
  }
  frames.push_back(testsupport::Finish("stop"));
  frames.push_back(testsupport::kUsage);
  frames.push_back(testsupport::kDoneFrame);
  provider_.On("POST", "/v1/chat/completions", [&](const testsupport::RecordedRequest& req,
                                                     testsupport::ResponseWriter& w) {
    // A request that offers no tools gets a short title, so the long answer goes only to requests
    // that do offer them.
    if (req.body.find("\"tools\"") == std::string::npos) {
      return testsupport::Answer("Chat title")(req, w);
    }
    testsupport::SseChunks(frames)(req, w);
  });
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  // A small receive window, so that the pause backs up into the server at once.
  int fd = ConnectLoopback(port_, {.receive_buffer = 16 * 1024});
  ASSERT_GE(fd, 0);
  const std::string body = WriteJSON(
      {{"model", "m1"},
       {"stream", true},
       {"messages", ordered_json::array({{{"role", "user"}, {"content", "a long answer"}}})}});
  // The request is written by hand on a raw socket because the test itself must decide when the
  // reply is read.
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Authorization: Bearer " + std::string(kToken) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // The pause must start only after the provider has been asked, or it could pass before there is
  // any answer to back up.
  ASSERT_TRUE(provider_.WaitForRequests(1, 30s));
  std::this_thread::sleep_for(3s);
  std::string got;
  char buf[65536];
  // The limit holds for each recv and not for the whole answer, so the loop below ends when the
  // server closes, on an error, or after 60 seconds of silence.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);

  std::string content;
  bool stopped = false, failed = false, done = false;
  // Searching the raw bytes for the "data: " prefix steps over the response headers and whatever
  // lies between events. The pieces cannot contain that prefix themselves, as they hold only
  // digits, a colon and one repeated letter.
  for (size_t at = got.find("data: "); at != std::string::npos; at = got.find("data: ", at)) {
    at += 6;
    std::string line = got.substr(at, got.find('\n', at) - at);
    if (line == "[DONE]") {
      done = true;
      continue;
    }
    auto doc = ParseJSON(line);
    if (!doc) continue;
    if (doc->contains("error")) failed = true;
    if (!doc->contains("choices")) continue;
    const auto& choice = (*doc)["choices"][0];
    if (choice["delta"].contains("content")) content += choice["delta"]["content"].get<std::string>();
    if (choice["finish_reason"] == "stop") stopped = true;
  }
  EXPECT_FALSE(failed) << got.substr(0, 2000);
  EXPECT_TRUE(stopped && done) << got.size() << " bytes";
  // The sizes are compared first so that a failure shows how much is missing; the next check uses
  // EXPECT_TRUE so that gtest does not print two texts of 2 MiB.
  EXPECT_EQ(content.size(), want.size());
  EXPECT_TRUE(content == want) << "the deltas differ from the answer";
  Stop(serve);
}

// Web runs and chat completions draw on the same limit, even across sessions. With the only slot
// held by a stalled web run, a completion is refused at once, and it succeeds after that run has
// ended.
TEST_F(ServeChatE2E, ACompletionFindsNoRunSlotWhileAWebRunOfAnotherSessionStalls) {
  ASSERT_TRUE(std::filesystem::exists(peers_ / "node_modules/openai"));
  WriteServeConfig(
      {{"auth", {{"enabled", true}, {"tokens", {kToken}}}}, {"maxConcurrentRequests", 1}});
  // The web run's answer starts and then waits until the test lets it go on.
  auto go_on = std::make_shared<std::atomic<bool>>(false);
  // The handler holds its own share of the flag, so the flag lives as long as the handler does.
  provider_.Enqueue(
      "POST", "/v1/chat/completions",
      [go_on](const testsupport::RecordedRequest&, testsupport::ResponseWriter& w) {
        if (!w.WriteHead(200, {{"Content-Type", "text/event-stream"}})) return;
        w.Write(testsupport::TextChunk("held"));
        // The stall ends when the test sets the flag or when Sleep returns false.
        while (!go_on->load() && w.Sleep(20ms)) {
        }
        for (const auto& f : {testsupport::TextChunk(" back"), testsupport::Finish("stop"),
                              testsupport::kUsage, testsupport::kDoneFrame}) {
          w.Write(f);
        }
      });
  provider_.On("POST", "/v1/chat/completions", testsupport::Answer("after the stall"));
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  // The 202 comes back while the run is still going, so its id is kept to follow the run later.
  HttpResponse web = Send("POST", "/api/sessions/web-stall/runs", R"({"message":"wait here"})");
  ASSERT_EQ(web.status, 202) << web.body;
  const std::string web_run = JSON(web).value("runId", "");
  // Once the provider has been asked, the web run surely holds the slot. Without this wait the SDK
  // call could get there first and be accepted.
  ASSERT_TRUE(provider_.WaitForRequests(1, 60s)) << serve.Output();

  ordered_json refused = SDK("single", "my turn?");
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused["status"], 429) << refused.dump();
  EXPECT_NE(refused.value("message", "").find("maximum concurrent requests reached"),
            std::string::npos)
      << refused.dump();
  // The one stored run is the stalled web run.
  EXPECT_EQ(RunStatuses().size(), 1u) << "the refused completion stored no run";

  go_on->store(true);
  std::string web_status;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until && web_status != "completed";
       std::this_thread::sleep_for(100ms)) {
    for (const auto& run : JSON(Get("/api/sessions/web-stall/runs", std::string(kToken)))
                               .value("runs", ordered_json::array())) {
      // Matching the id keeps another run of the session from being taken for this one.
      if (const auto* id = FindKeyFold(run, "id"); id && *id == web_run) {
        web_status = FindKeyFold(run, "status")->get<std::string>();
      }
    }
  }
  ASSERT_EQ(web_status, "completed") << serve.Output();
  // The web run's slot comes back as its last step, after its status is stored.
  ordered_json answered;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    answered = SDK("single", "my turn now");
    // Only a 429 is tried again. A reply without a status counts as 0 and ends the loop, as does
    // any other failure, which the check below then reports.
    if (answered.value("status", 0) != 429) break;
  }
  ASSERT_EQ(answered["ok"], true) << answered.dump();
  EXPECT_EQ(answered["completion"]["choices"][0]["message"]["content"], "after the stall");
  serve.Signal(SIGINT);
  ASSERT_TRUE(serve.Wait(15s));
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
