/*
 * Exercises artifact collection from the registry's side: most publishing goes through the
 * registered tool, as a model call would, and the results are read back from the collector. The
 * cases cover when a collection may begin, what is stored for accepted files, which error each
 * refusal gives, and how two collectors share one tool name. They pin exact error texts, so
 * rewording a message in the collector means changing it here too.
 */
#include "internal/agentruntime/session/artifact_collector.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/agentruntime/session/input_test_env.hpp"
#include "internal/imageproc/test_images.hpp"
#include "internal/sandbox/sandbox.hpp"
#include "internal/tools/registry.hpp"

namespace quarn::agentruntime::session {
namespace {

namespace fs = std::filesystem;
using testing::InputEnv;

// The base is constructed before these members, so Runtime() and work_dir are ready for their
// initializers. Setting the registry and the enabled flag completes what BeginArtifactCollection
// asks for.
struct ArtifactEnv : InputEnv {
  std::shared_ptr<SessionRuntime> runtime = Runtime();
  std::shared_ptr<tools::Registry> registry =
      std::make_shared<tools::Registry>(work_dir, sandbox::NewNoneSandbox());
  ArtifactEnv() {
    runtime->SetRegistry(registry);
    runtime->SetArtifactEnabled(true);
  }
};

// Looks the tool up by its literal name on each call, so a tool that was removed shows up as an
// error.
Result<tools::ToolResult> Publish(tools::Registry& registry, ordered_json args) {
  auto tool = registry.Get("publish_artifact");
  if (!tool) return Fail("no publish tool");
  return tool->Execute(Context(), args);
}

TEST(ArtifactCollection, BeginsOnlyWhenEnabledAndBound) {
  InputEnv env;
  auto runtime = env.Runtime();
  auto off = runtime->BeginArtifactCollection("run-1");
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, nullptr) << "artifacts off: no collector, no error";

  runtime->SetArtifactEnabled(true);
  // Enabled now, but no registry was set, which is the part ArtifactEnv adds.
  auto unbound = runtime->BeginArtifactCollection("run-1");
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().message(), "artifact runtime is not bound to a session and registry");
  // The runtime is still unbound; the run ID error shows that the ID is checked first.
  auto blank = runtime->BeginArtifactCollection("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "artifact run ID is required");
}

TEST(ArtifactCollection, PublishesWorkDirectoryFiles) {
  ArtifactEnv env;
  auto collector = env.runtime->BeginArtifactCollection("run-1");
  ASSERT_TRUE(collector && *collector);
  std::vector<SessionAttachment> observed;
  (*collector)->SetObserver([&](const SessionAttachment& a) {
    observed.push_back(a);
    // Thrown after the record is noted, so the test can see both that the observer ran and that
    // its exception was swallowed.
    throw std::runtime_error("observer fault");
  });
  env.tmp.Write("work/out/chart.png",
                imageproc::testing::WritePNG(imageproc::Image::Filled(3, 3, 9, 9, 9)));
  env.tmp.Write("work/notes.txt", "plain text");
  // The explicit length 6 keeps the embedded zero byte; without it the string would end after
  // OggS.
  env.tmp.Write("work/clip.ogg", std::string("OggS\0\2", 6) + std::string(40, '\0'));

  // The spaces and capitals check that the kind is trimmed and lowercased before it is compared.
  auto published = Publish(*env.registry, {{"path", "out/chart.png"}, {"kind", " AUTO "}});
  ASSERT_TRUE(published) << published.error().message();
  auto items = (*collector)->Artifacts();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(published->Text, "Published generated image \"chart.png\" as attachment " + items[0].ID + ".");
  EXPECT_EQ(items[0].Kind, "image");
  EXPECT_EQ(items[0].MediaType, "image/png");
  EXPECT_EQ(items[0].Status, "generated");
  EXPECT_EQ(items[0].Origin, "tool:publish_artifact");
  EXPECT_EQ(items[0].RunID, "run-1");
  EXPECT_EQ(observed.size(), 1u) << "a faulting observer does not fail the call";

  auto absolute = Publish(*env.registry, {{"path", env.work_dir + "/notes.txt"}, {"filename", "Notes"}});
  ASSERT_TRUE(absolute) << absolute.error().message();
  EXPECT_EQ((*collector)->Artifacts()[1].Filename, "Notes");
  EXPECT_EQ((*collector)->Artifacts()[1].Kind, "file");

  // The link sits in the work directory but its target lies beside it. The target must exist by
  // the time of the call, or resolving would fail before the containment check.
  fs::create_symlink(env.tmp / "secret", fs::path(env.work_dir) / "escape");
  env.tmp.Write("secret", "outside");
  // The pairs stop at different checks: containment, file type, a path that is not a string, a
  // kind that does not fit the bytes, and an unknown kind.
  const std::pair<ordered_json, std::string> refusals[] = {
      {{{"path", "escape"}}, "artifact path must stay within the Runtime work directory"},
      {{{"path", "out"}}, "artifact path must be a regular file"},
      {{{"path", 42}}, "artifact path is required"},
      {{{"path", "notes.txt"}, {"kind", "image"}},
       R"(artifact requested as image but detected "text/plain; charset=utf-8")"},
      {{{"path", "clip.ogg"}, {"kind", "audio"}},
       R"(artifact requested as audio but detected "application/ogg")"},
      {{{"path", "notes.txt"}, {"kind", "zip"}}, R"(unsupported artifact kind "zip")"},
  };
  for (const auto& [args, error] : refusals) {
    auto refused = Publish(*env.registry, args);
    ASSERT_FALSE(refused) << args.dump();
    EXPECT_EQ(refused.error().message(), error);
  }
  // Only the prefix is compared, since the rest comes from the failed path resolution.
  auto missing = Publish(*env.registry, {{"path", "nope.txt"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("resolve artifact path: "));
  // Still the two accepted files: the refusals collected nothing.
  EXPECT_EQ((*collector)->Artifacts().size(), 2u);
}

TEST(ArtifactCollection, CloseRemovesOnlyItsOwnTool) {
  ArtifactEnv env;
  auto first = *env.runtime->BeginArtifactCollection("run-1");
  // Registers under the same name as the first tool, so the first Close finds a tool that is not
  // its own.
  auto second = *env.runtime->BeginArtifactCollection("run-2");
  first->Close();
  EXPECT_NE(env.registry->Get("publish_artifact"), nullptr) << "the newer collector's tool stays";
  env.tmp.Write("work/a.txt", "a");
  auto closed = first->Register(Context(), "a.txt", "", "");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "artifact collector is closed");
  second->Close();
  // Repeated on purpose: a second Close must do nothing.
  second->Close();
  EXPECT_EQ(env.registry->Get("publish_artifact"), nullptr);
}

TEST(ArtifactCollection, ToolTexts) {
  // An empty weak pointer stands for a collector that is already gone.
  PublishArtifactTool tool{std::weak_ptr<ArtifactCollector>()};
  EXPECT_EQ(tool.Name(), "publish_artifact");
  auto schema = ParseJSON(tool.Parameters());
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)["required"], ordered_json::array({"path"}));
  EXPECT_EQ((*schema)["properties"]["kind"]["enum"].size(), 5u);
  // Finds no space from the required key to the end, which pins the compact form of the schema's
  // tail.
  EXPECT_EQ(tool.Parameters().find(' ', tool.Parameters().find("\"required\"")), std::string::npos);
  auto orphan = tool.Execute(Context(), ordered_json::object());
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "artifact publisher is unavailable");
}

}  // namespace
}  // namespace quarn::agentruntime::session
