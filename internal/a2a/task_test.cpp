// The task store's copies, cap and ids; the agent-event translation; the configuration.
#include "internal/a2a/task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "internal/a2a/config.hpp"
#include "internal/a2a/executor.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::a2a {
namespace {

using ::testing::ElementsAre;

// The name "response" matches the one the translator gives its own artifact, as the
// "response:Hello" case further down shows.
Artifact TextArtifact(std::string text) {
  Artifact a;
  a.Name = "response";
  a.Parts = {{"text", std::move(text)}};
  return a;
}

// Walks t1 through three ends in a row and t2 through a cancel followed by a late end. An already
// finished task still accepts another Finish; it is "canceled" that blocks one.
TEST(TaskStore, KeepsCopiesAndEndsRunsAsTheirStateAllows) {
  TaskStore store;
  Task created = store.Create("t1");
  EXPECT_EQ(created.State, "submitted");
  // A new task serialises without the optional members.
  ordered_json j = ToJSON(created);
  for (const char* key : {"metadata", "artifacts", "error", "message"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  EXPECT_EQ(TaskFromJSON(j)->CreatedAt, created.CreatedAt);  // nanoseconds survive

  // A change to a handed-out copy never reaches the store.
  Task copy = *store.Get("t1");
  copy.Message = Message{"user", {{"text", "x"}}, {}};
  EXPECT_FALSE(store.Get("t1")->Message);

  auto first = store.Finish("t1", kStateCompleted, TextArtifact("a"), std::nullopt);
  // The second end is applied on top of the first: the state moves from "completed" to "failed",
  // and artifact "b" is appended after "a", giving two.
  auto second = store.Finish("t1", kStateFailed, TextArtifact("b"), TaskError{-32000, "boom"});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->Artifacts.size(), 2u);
  EXPECT_EQ(second->State, "failed");
  EXPECT_EQ(second->Error->Message, "boom");
  // Neither artifact nor error: only the state moves.
  auto third = store.Finish("t1", kStateCompleted, std::nullopt, std::nullopt);
  EXPECT_EQ(third->Artifacts.size(), 2u);
  // The state is "completed" again, yet the error of the second call is still there: passing no
  // error leaves the stored one alone rather than clearing it.
  EXPECT_EQ(third->Error->Message, "boom");

  // A cancelled task keeps its state against a run's later end.
  store.Create("t2");
  auto canceled = store.Cancel("t2");
  ASSERT_TRUE(canceled);
  auto after = store.Finish("t2", kStateCompleted, TextArtifact("late"), std::nullopt);
  EXPECT_EQ(after->State, "canceled");
  EXPECT_TRUE(after->Artifacts.empty());
  // An equal timestamp shows that Finish returned the cancelled task without stamping it, not
  // merely that the state was put back.
  EXPECT_EQ(after->UpdatedAt, canceled->UpdatedAt);

  EXPECT_FALSE(store.Finish("nope", kStateCompleted, std::nullopt, std::nullopt));
  EXPECT_FALSE(store.Cancel("nope"));
  // SetState returns nothing, so the Get that follows is what proves an unknown id was not
  // inserted, which is what Update would do.
  store.SetState("nope", kStateWorking);
  EXPECT_FALSE(store.Get("nope"));
}

// With a cap of 2, the end of f3 makes three finished tasks, so f1, finished longest ago, is
// dropped. "running" was created before all of them but does not count towards the cap, which
// leaves 2 + 1 = 3 tasks.
TEST(TaskStore, DropsTheOldestFinishedTasksButNeverARunningOne) {
  TaskStore store(2);
  store.Create("running");
  store.SetState("running", kStateWorking);
  for (const char* id : {"f1", "f2", "f3"}) {
    store.Create(id);
    store.Finish(id, kStateCompleted, std::nullopt, std::nullopt);
  }
  EXPECT_FALSE(store.Get("f1"));
  EXPECT_TRUE(store.Get("f2") && store.Get("f3") && store.Get("running"));
  EXPECT_EQ(store.Size(), 3u);
}

TEST(TaskIDs, RandomAndFallbackForms) {
  EXPECT_TRUE(std::regex_match(NewTaskID(), std::regex("task_[0-9a-f]{32}")));
  EXPECT_NE(NewTaskID(), NewTaskID());
  // A match keeps iterators into the string it was run on, so both ids need named variables that
  // live until the groups are read.
  std::smatch m1, m2;
  std::string a = FallbackTaskID(), b = FallbackTaskID();
  ASSERT_TRUE(std::regex_match(a, m1, std::regex("task_([0-9]+)_([0-9]+)")));
  ASSERT_TRUE(std::regex_match(b, m2, std::regex("task_([0-9]+)_([0-9]+)")));
  // Compares the two counters with each other instead of with fixed numbers, so fallback ids drawn
  // earlier in the process do not matter.
  EXPECT_EQ(std::stoull(m2[2]), std::stoull(m1[2]) + 1);
}

agent::Event Ev(agent::EventType type) {
  agent::Event ev;
  ev.Type = type;
  return ev;
}
agent::Event Delta(std::string text) {
  auto ev = Ev(agent::EventType::kTextDelta);
  ev.TextDelta = std::move(text);
  return ev;
}
// Leaving out `err` gives a run that ended without an error object, which the "unknown error" case
// relies on.
agent::Event Finished(std::string status, std::optional<Error> err = std::nullopt) {
  auto ev = Ev(agent::EventType::kRunFinished);
  ev.Status = std::move(status);
  ev.Error = std::move(err);
  return ev;
}

// "<state>|<message text>|<artifact text>|<error>" per task event.
std::vector<std::string> Translate(std::vector<agent::Event> events) {
  // The whole input is queued before the translator starts reading, so the buffer must hold all of
  // it; the extra slot keeps the capacity above zero for an empty list.
  auto in = MakeChannel<agent::Event>(events.size() + 1);
  for (auto& ev : events) in->Send(std::move(ev));
  in->Close();
  // The translator runs to its end on this thread before anything is received, so its output has
  // to fit in this buffer.
  Channel<TaskEvent> out(200);
  TranslateAgentEvents("task_x", in, out);
  std::vector<std::string> seen;
  // Ends once the closed channel is drained, so the loop depends on the translator closing `out`.
  while (auto te = out.Recv()) {
    EXPECT_EQ(te->TaskID, "task_x");
    std::string line = te->State + "|";
    if (te->Message) line += te->Message->Parts.at(0).Text;
    line += "|";
    if (te->Artifact) line += te->Artifact->Name + ":" + te->Artifact->Parts.at(0).Text;
    line += "|";
    if (te->Error) line += std::to_string(te->Error->Code) + " " + te->Error->Message;
    seen.push_back(line);
  }
  EXPECT_TRUE(out.IsClosed());
  return seen;
}

TEST(TranslateAgentEvents, TurnsARunIntoTaskEvents) {
  using T = agent::EventType;
  // Sets the tool's name on the event itself, on the attached call block, or on neither, to cover
  // both places the translator may find it.
  auto tool_named = [](T type, std::string name, std::string call_name) {
    auto ev = Ev(type);
    ev.ToolName = std::move(name);
    if (!call_name.empty()) ev.ToolCall = provider::ToolCallBlock{.Name = call_name};
    return ev;
  };
  // An agent id marks the event as coming from a child; its text must show up neither as progress
  // nor in the artifact.
  auto sub = Delta("from a child");
  sub.AgentID = "child-1";
  auto error_event = Ev(T::kError);

  // The deltas pass through one by one and are also joined, "Hel" + "lo", into the final artifact
  // "Hello". The done event after the finish adds nothing.
  EXPECT_THAT(Translate({Delta("Hel"), Delta("lo"), Finished("success"), Ev(T::kDone)}),
              ElementsAre("working|Hel||", "working|lo||", "completed||response:Hello|"));
  // The nameless tool call yields no event, and the name "read" is taken from the call block
  // because ToolName is empty. With no text of its own, the run still gets an artifact, with empty
  // text.
  EXPECT_THAT(
      Translate({tool_named(T::kToolCall, "", ""), tool_named(T::kToolExecutionStart, "bash", ""),
                 tool_named(T::kToolExecutionEnd, "", "read"), sub, Finished("incomplete")}),
      ElementsAre("working|[tool: bash]||", "working|[tool: read]||", "incomplete||response:|"));
  // A cancelled run carries neither artifact nor error, and the error event after it does not
  // produce a second end.
  EXPECT_THAT(Translate({Finished("canceled"), error_event}), ElementsAre("canceled|||"));
  EXPECT_THAT(Translate({Finished("error", Error("provider down")), Ev(T::kError)}),
              ElementsAre("failed|||-32000 provider down"));
  EXPECT_THAT(Translate({Finished("error")}), ElementsAre("failed|||-32000 unknown error"));
  EXPECT_THAT(Translate({error_event}), ElementsAre("failed|||-32000 unknown error"));
  // An unknown status yields no event, and the stream's close is not reported as a failure either,
  // unlike the next case, where no finish event arrived.
  EXPECT_THAT(Translate({Finished("paused")}), ElementsAre());
  EXPECT_THAT(Translate({Delta("a"), Delta("b")}),
              ElementsAre("working|a||", "working|b||",
                          "failed|||-32000 event stream closed without terminal result"));
}

TEST(FirstText, SkipsEmptyAndOtherParts) {
  EXPECT_EQ(FirstText(Message{"user", {{"text", ""}, {"text", "hi"}, {"text", "later"}}, {}}),
            "hi");
  // A part with an empty type is not taken for text, even though it has some.
  EXPECT_FALSE(FirstText(Message{"user", {{"", "kind-only"}, {"file", "x"}}, {}}));
}

TEST(A2AConfig, DefaultsWorkDirAndFiles) {
  Config config = DefaultConfig();
  EXPECT_EQ(config.GetListenAddr(), "127.0.0.1:8093");
  // The exact text can be compared because the ordered JSON type writes members in insertion
  // order; the unset members are left out.
  EXPECT_EQ(WriteJSON(ToJSON(config)), R"({"enabled":false,"port":8093,"host":"127.0.0.1"})");
  config.WorkDir = ".";
  EXPECT_EQ(config.GetWorkDir(), std::filesystem::current_path().string());
  // Unlike ".", another relative path comes back as it was given, not made absolute.
  config.WorkDir = "sub";
  EXPECT_EQ(config.GetWorkDir(), "sub");

  testsupport::TempDir tmp;
  // The directory is not created here, so InitA2AConfig has to make it, and its mode can be
  // checked below.
  const auto dir = tmp / "cfg";
  testsupport::ScopedEnv env("QUARN_DIR", dir.c_str());
  EXPECT_EQ(ConfigPath(), (dir / "a2a.json").string());
  std::ostringstream out;
  auto path = InitA2AConfig(false, out);
  ASSERT_TRUE(path) << path.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto doc = ParseJSON(tmp.Read("cfg/a2a.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["agent_card"], *ParseJSON(R"({"name":"My A2A Agent",
      "description":"An AI coding agent accessible via A2A protocol"})"));
  EXPECT_FALSE(tmp.Read("cfg/a2a.json").ends_with("\n"));

  // An old file with a placeholder secret is kept, with a warning.
  tmp.Write("cfg/a2a.json", R"({"auth_token":"your-secret-token-here"})");
  std::ostringstream warn;
  EXPECT_FALSE(InitA2AConfig(false, warn));
  EXPECT_THAT(warn.str(), ::testing::StartsWith("Warning: "));
  EXPECT_TRUE(IsPlaceholderToken("fill-in-your-own-long-phrase"));
}

}  // namespace
}  // namespace quarn::a2a
