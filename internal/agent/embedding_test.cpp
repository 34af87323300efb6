// The embedding API over the real loop: a public provider and tool, built by the system's
// build function, read through the public event queue.
#include <gtest/gtest.h>

#include "agent/builder.hpp"
#include "internal/agent/agent_adapter.hpp"
#include "internal/agent/event_consumer.hpp"
#include "internal/agent/external_tool.hpp"
#include "internal/agent/factory.hpp"
#include "internal/platform/platform.hpp"
#include "internal/session/lease/bus.hpp"
#include "internal/session/lease/heartbeat.hpp"
#include "internal/session/lease/identity.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/manager.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::agent {
namespace {

sdk::StreamEvent Ev(sdk::StreamEventType type) {
  sdk::StreamEvent ev;
  ev.Type = type;
  return ev;
}

// Asks for `tool` with `args` on the first request, then repeats the tool result's text.
class ToolThenEcho : public sdk::Provider {
 public:
  ToolThenEcho(std::string tool, std::string args) : tool_(std::move(tool)), args_(std::move(args)) {}
  std::string Name() const override { return "echo"; }
  std::vector<sdk::ModelInfo> Models() const override {
    sdk::ModelInfo m;
    m.ID = "echo-1";
    m.Input = {"text", "image", "audio"};
    m.ContextWindow = 100000;
    m.MaxTokens = 0;
    return {m};
  }
  // Whatever id is asked for, the answer is the same single model.
  std::optional<sdk::ModelInfo> GetModel(const std::string&) const override { return Models()[0]; }
  // Stateless apart from the recorded requests: the role of the last message alone decides the
  // answer, so params.Messages must not be empty. A user prompt gives a tool call, and a tool
  // result gives a text answer that ends the run.
  sdk::StreamEventQueue Chat(const sdk::Context&, const sdk::ChatParams& params) override {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(params);
    }
    // Two events are sent before the queue is returned, when nobody can be reading yet. The
    // capacity of 8 holds both, so Send cannot block here.
    auto q = MakeChannel<sdk::StreamEvent>(8);
    const sdk::Message& last = params.Messages.back();
    if (last.Role == "toolResult") {
      std::string text = last.Content;
      // The result's text may arrive in Content, in the blocks or in both, and the two are joined.
      // A text carried twice would show up doubled in the echoed answer and fail the exact
      // comparisons below.
      for (const auto& b : last.Contents) text += b.Text;
      auto reply = Ev(sdk::StreamEventType::kTextDelta);
      reply.TextDelta = (last.IsError ? "failed: " : "got: ") + text;
      q->Send(reply);
      auto done = Ev(sdk::StreamEventType::kDone);
      done.StopReason = "stop";
      q->Send(done);
    } else {
      auto call = Ev(sdk::StreamEventType::kToolCall);
      call.ToolCall = sdk::ToolCallBlock{};
      call.ToolCall->ID = "c1";
      call.ToolCall->Name = tool_;
      call.ToolCall->Arguments = args_;
      q->Send(call);
      auto done = Ev(sdk::StreamEventType::kDone);
      done.StopReason = "toolUse";
      q->Send(done);
    }
    q->Close();
    return q;
  }
  // Returns a copy taken under the lock, so a test can inspect the requests without sharing the
  // vector with a thread that is still inside Chat.
  std::vector<sdk::ChatParams> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::string tool_, args_;
  mutable std::mutex mu_;
  std::vector<sdk::ChatParams> requests_;
};

// A tool whose outcome is chosen by the argument "who": "nobody" fails without a text, "ghost"
// fails with one, and any other name succeeds with a greeting, an image and an audio block. The
// schema is empty by default, which makes the adapter supply its own.
class Greeter : public sdk::ExternalTool {
 public:
  explicit Greeter(std::string schema = "") : schema_(std::move(schema)) {}
  std::string Name() const override { return "greet"; }
  std::string Description() const override { return "Greets someone."; }
  std::string Parameters() const override { return schema_; }
  Result<sdk::ExternalToolResult> Execute(const Context&, const sdk::ToolArgs& args) override {
    sdk::ExternalToolResult r;
    std::string who = args.value("who", "");
    // An error with no text at all, which forces the adapter to find a message of its own.
    if (who == "nobody") {
      r.IsError = true;
      return r;
    }
    if (who == "ghost") {
      r.IsError = true;
      r.Text = "ghosts cannot be greeted";
      return r;
    }
    r.Text = "hello " + who;
    sdk::ContentBlock image;
    image.Type = "image";
    image.Image = sdk::ImageContent{};
    image.Image->MimeType = "image/png";
    image.Image->Data = "AAAA";
    sdk::ContentBlock audio;
    audio.Type = "audio";
    audio.Audio = sdk::AudioContent{};
    audio.Audio->Data = "BBBB";
    r.Contents = {image, audio};
    return r;
  }

 private:
  std::string schema_;
};

// The same tool with prompt information added through a second interface. The snippet is a
// parameter so that a test can pass an empty one and see the fallback to the description.
class Snippeted : public Greeter, public sdk::ExternalToolPromptInfo {
 public:
  explicit Snippeted(std::string snippet) : snippet_(std::move(snippet)) {}
  std::vector<std::string> PromptGuidelines() const override { return {"greet politely"}; }
  std::string PromptSnippet() const override { return snippet_; }

 private:
  std::string snippet_;
};

// Drives the adapter directly, without an agent: first what it tells the model about the tool,
// with and without prompt information, then how it turns a public result into a success or an
// error.
TEST(ExternalToolAdapterTest, OffersAndRunsAnEmbeddersTool) {
  auto plain = NewExternalToolAdapter(std::make_shared<Greeter>());
  // Greeter returned an empty schema, and the adapter offers an object without properties in its
  // place.
  EXPECT_EQ(plain->Parameters(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(plain->PromptSnippet(), "Greets someone.");
  EXPECT_TRUE(plain->PromptGuidelines().empty());
  EXPECT_EQ(NewExternalToolAdapter(std::make_shared<Snippeted>(""))->PromptSnippet(),
            "Greets someone.");
  auto with_info = NewExternalToolAdapter(std::make_shared<Snippeted>("say hi"));
  EXPECT_EQ(with_info->PromptSnippet(), "say hi");
  EXPECT_EQ(with_info->PromptGuidelines(), std::vector<std::string>{"greet politely"});

  auto ok = plain->Execute(Context::Background(), ordered_json{{"who", "ann"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Text, "hello ann");
  ASSERT_EQ(ok->Contents.size(), 2u);
  ASSERT_TRUE(ok->Contents[0].Image);
  EXPECT_EQ(ok->Contents[0].Image->Data, "AAAA");
  EXPECT_EQ(ok->Contents[1].Type, "audio");
  // The audio block keeps its place and type after the image, but its data is gone.
  EXPECT_FALSE(ok->Contents[1].Audio) << "audio data does not reach the model";

  // A failed tool result comes back as an error, not as a result with a flag. The tool's own text
  // becomes the message, and a fixed sentence stands in when there is none.
  EXPECT_EQ(plain->Execute(Context::Background(), ordered_json{{"who", "ghost"}}).error().message(),
            "ghosts cannot be greeted");
  EXPECT_EQ(plain->Execute(Context::Background(), ordered_json{{"who", "nobody"}}).error().message(),
            "tool reported an error");
}

// Takes the ways of ending one by one. The counter is shared by both handlers and never reset, so
// the expected values run 0, 1, 2 across the whole test.
TEST(ConsumeEventsTest, EndsWithTheQueueTheContextOrTheHandler) {
  auto closed = MakeChannel<Event>(4);
  closed->Close();
  int calls = 0;
  EventHandlerFunc count([&](const Context&, const Event&) -> Status {
    ++calls;
    return Ok();
  });
  EXPECT_TRUE(ConsumeEvents(Context::Background(), closed, count));

  // The queue is left open and empty, so the canceled context is the one thing that can end this
  // call. If the context were ignored, the test would hang here.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto open = MakeChannel<Event>(4);
  auto canceled = ConsumeEvents(ctx, open, count);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "context canceled");
  EXPECT_EQ(calls, 0);

  auto two = MakeChannel<Event>(4);
  two->Send(Event{});
  two->Send(Event{});
  two->Close();
  EventHandlerFunc stop([&](const Context&, const Event&) -> Status {
    ++calls;
    return Fail("enough");
  });
  EXPECT_EQ(ConsumeEvents(Context::Background(), two, stop).error().message(), "enough");
  EXPECT_EQ(calls, 1);
  // The failing handler had already taken the first of the two events, so one is left for this
  // call. The count therefore goes from 1 to 2; a redelivered event would make it 3.
  EXPECT_TRUE(ConsumeEvents(Context::Background(), two, count)) << "a second call continues";
  EXPECT_EQ(calls, 2);
}

// Installs the system's build function for the public builder and removes it after each test, so
// no test depends on a hook left by another. Home and configuration point into a temporary
// directory.
class PublicBuildTest : public ::testing::Test {
 protected:
  void SetUp() override { sdk::RegisterBuildHook(buildFromPublicBuilder); }
  void TearDown() override { sdk::RegisterBuildHook(nullptr); }
  // Must stay the first member: the two environment overrides below take their values from its
  // path, and members are initialized in order of declaration. Destruction runs the other way, so
  // the directory outlives the overrides.
  testsupport::TempDir dir_;
  testsupport::ScopedEnv home_{"HOME", dir_.path().c_str()};
  testsupport::ScopedEnv config_dir_{"QUARN_DIR", (dir_ / "cfg").c_str()};
};

// Follows one prompt through the whole loop. The first request gets a call of greet, the tool
// runs, the second request ends with its result, and the provider echoes that result as the final
// text.
TEST_F(PublicBuildTest, BuilderMakesAWorkingAgentWithAnExternalTool) {
  auto provider = std::make_shared<ToolThenEcho>("greet", R"({"who":"ann"})");
  auto built = sdk::NewBuilder()
                   .WithProvider(provider)
                   .WithWorkDir(dir_.path().string())
                   .WithMode("yolo")
                   .WithoutBuiltinTools()
                   .WithExternalTools({std::make_shared<Greeter>()})
                   .Build();
  ASSERT_TRUE(built) << built.error().message();
  std::shared_ptr<sdk::Agent> agent = *built;
  // Build returns a plain sdk::Agent, so an embedder reaches the question interface by a cast like
  // this one.
  EXPECT_NE(dynamic_cast<sdk::QuestionHandler*>(agent.get()), nullptr);

  std::vector<sdk::Event> events;
  // The loop below reads until the queue closes. It has to read to the end, because the relay
  // behind a public queue waits while that queue is full.
  sdk::EventQueue q = agent->Run(Context::Background(), "greet ann");
  while (auto ev = q->Recv()) events.push_back(*ev);
  std::string text;
  std::optional<sdk::TaskStatus> status;
  for (const auto& e : events) {
    // The first turn sends just a tool call, so the collected text comes from the second answer
    // alone.
    if (e.Type == sdk::EventType::kTextDelta) text += e.TextDelta;
    if (e.Type == sdk::EventType::kRunFinished) status = e.Status;
  }
  EXPECT_EQ(text, "got: hello ann");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->IsSuccessful());

  auto requests = provider->Requests();
  // One request for the prompt and one after the tool result; a third would mean that the loop
  // went on after the final answer.
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(requests[0].Tools.size(), 1u) << "only the external tool is offered";
  EXPECT_EQ(requests[0].Tools[0].Name, "greet");
  EXPECT_EQ(requests[0].ModelID, "echo-1") << "the provider's first model is taken";

  // The conversation reads back in public form, and a context round trip keeps it.
  std::vector<sdk::Message> messages = agent->GetMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().Role, "assistant");
  auto context = agent->GetContext();
  ASSERT_TRUE(context);
  EXPECT_TRUE(context->SystemPrompt.starts_with("You are Quarn, an AI coding assistant"));
  // The heading is followed directly by greet, so the embedder's tool opens the list in the
  // prompt.
  EXPECT_NE(context->SystemPrompt.find("## Available Tools\n- greet"), std::string::npos);
  agent->SetContext(*context);
  auto again = agent->GetContext();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->SystemPrompt, context->SystemPrompt);
  EXPECT_EQ(again->Messages.size(), context->Messages.size());
  // The agent behind the public one lists no tools in its context after the round trip, although
  // the model was offered greet during the run.
  EXPECT_TRUE(InnerAgent(agent.get())->GetContext()->Tools.empty());
}

// The tool's error does not end the run. It goes back to the model as a tool result marked as an
// error, which the provider shows by the prefix "failed: " before the tool's own message.
TEST_F(PublicBuildTest, ToolErrorsReachTheModelAsFailedResults) {
  auto provider = std::make_shared<ToolThenEcho>("greet", R"({"who":"ghost"})");
  auto built = sdk::NewBuilder()
                   .WithProvider(provider)
                   .WithWorkDir(dir_.path().string())
                   .WithoutBuiltinTools()
                   .WithExternalTools({std::make_shared<Greeter>()})
                   .Build();
  ASSERT_TRUE(built);
  std::string text;
  sdk::EventQueue q = (*built)->Run(Context::Background(), "greet the ghost");
  while (auto ev = q->Recv()) {
    if (ev->Type == sdk::EventType::kTextDelta) text += ev->TextDelta;
  }
  EXPECT_EQ(text, "failed: ghosts cannot be greeted");
}

// An embedder's agent with a session folder: one prompt through the greeting tool, then
// the agent goes away.
Status EmbedOnce(const std::string& work_dir, const std::string& session_dir) {
  auto builder = sdk::NewBuilder()
                     .WithProvider(std::make_shared<ToolThenEcho>("greet", R"({"who":"ann"})"))
                     .WithWorkDir(work_dir)
                     .WithoutBuiltinTools()
                     .WithExternalTools({std::make_shared<Greeter>()});
  // An empty folder means that the option is not set at all, which leaves the choice of the
  // default folder to the build.
  if (!session_dir.empty()) builder.WithSessionDir(session_dir);
  auto built = builder.Build();
  if (!built) return Fail(built.error());
  sdk::EventQueue q = (*built)->Run(Context::Background(), "greet ann");
  std::optional<sdk::TaskStatus> status;
  while (auto ev = q->Recv()) {
    if (ev->Type == sdk::EventType::kRunFinished) status = ev->Status;
  }
  // A queue that closes without a run-finished event leaves the status empty, and that counts as a
  // failure as well. The agent is a local of this function, so it is destroyed before the caller
  // looks at the session or the threads.
  if (!status || !status->IsSuccessful()) return Fail("the run did not succeed");
  return Ok();
}

TEST_F(PublicBuildTest, TheRunIsRecordedInTheSessionFolderAndLeavesNoThreadsBehind) {
  const std::string work = dir_.path().string();
  struct Case {
    std::string option;  // WithSessionDir's value; empty: not called
    std::string folder;  // where the session must be
  };
  // Built inside the test body, when the fixture has already redirected home and configuration, so
  // the default folder is looked up under those values.
  const Case cases[] = {{(dir_ / "own-sessions").string(), (dir_ / "own-sessions").string()},
                        {"", platform::SessionDir()}};
  for (const Case& c : cases) {
    ASSERT_TRUE(EmbedOnce(work, c.option)) << c.option;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(c.folder) / "sessions.db"));
    auto listed = session::ListForDir(work, c.folder);
    ASSERT_TRUE(listed) << listed.error().message();
    // Each case writes to a folder of its own, so the session of the first case must not appear in
    // the listing of the second.
    ASSERT_EQ(listed->size(), 1u) << c.folder;
    auto opened = session::Open(listed->front().Path);
    ASSERT_TRUE(opened) << opened.error().message();
    std::vector<provider::Message> messages = (*opened)->GetMessages();
    ASSERT_EQ(messages.size(), 4u) << "user, tool call, tool result, answer";
    EXPECT_EQ(messages.front().Role, "user");
    EXPECT_EQ(messages.back().Role, "assistant");

    // Plain appends take no lease, so nothing keeps a heartbeat or the lease bus running.
    EXPECT_FALSE(session::lease::detail::HasLeaseHeartbeatScheduler(
        session::lease::leaseDirKey(c.folder)));
    // The reopened session is still in scope at this point, so these checks also show that opening
    // and reading a session starts none of this machinery.
    EXPECT_FALSE(session::lease::detail::RuntimeLeaseBusListening());
    EXPECT_TRUE(session::lease::snapshotAllRuntimeLeases().empty());
  }
}

// The embedder's process ends through exit(): static objects are destroyed and no thread of
// the agent or its session may still be joinable or running.
const bool kEmbedRole = testsupport::RegisterChildRole(
    "embed-then-exit", [](const std::vector<std::string>& args) -> int {
      // The child process does not go through the fixture, so it has to install the build hook
      // itself.
      sdk::RegisterBuildHook(buildFromPublicBuilder);
      Status st = EmbedOnce(args.at(0), args.at(1));
      if (!st) {
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        // A code other than 0 tells a failed run apart from a clean exit, and the message on
        // stderr gives the reason.
        return 3;
      }
      std::fflush(nullptr);
      // Unlike a return from this function, exit() makes sure that static destructors run from
      // here. A std::thread still joinable when destroyed would call std::terminate, and the
      // parent would then see a code other than 0.
      std::exit(0);
    });

// Runs the role above in a separate process, because the end of a process cannot be observed from
// inside it. The exit code covers the shutdown.
TEST_F(PublicBuildTest, AnEmbeddersProcessExitsCleanlyAfterARecordedRun) {
  const std::string sessions = (dir_ / "sessions").string();
  auto child = testsupport::SelfChild::Start("embed-then-exit", {dir_.path().string(), sessions});
  ASSERT_TRUE(child) << child.error().message();
  auto code = (*child)->Wait();
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0) << (*child)->Output();
  // Read by the parent after the child has gone, so the session must have reached the disk before
  // the exit.
  auto listed = session::ListForDir(dir_.path().string(), sessions);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

}  // namespace
}  // namespace quarn::agent
