/*
 * Checks how a Server binds an expert to a session and how it replaces a session's active skills.
 * The first test walks one session through bind, rebind, refused switch, busy refusal and unbind,
 * so its steps rely on the state left by the ones before. The second writes skill files into the
 * project, sets them active, and then checks that a refused change leaves the set in place.
 */
#include "internal/serve/openaiapi/session_experts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/serve/openaiapi/session_test_env.hpp"
#include "internal/serve/openaiapi/skillhub_session.hpp"

namespace quarn::serve::openaiapi {
namespace {

using testing::ServeSessionTest;

class SessionExpertsTest : public ServeSessionTest {
 protected:
  // A skill is a directory holding a SKILL.md whose front matter names it. It goes under the
  // project directory, where the server finds the names the test passes.
  void writeSkill(const std::string& name) {
    auto dir = std::filesystem::path(project) / ".quarn" / "skills" / name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "SKILL.md") << "---\nname: " << name << "\ndescription: the " << name
                                    << " skill\n---\n# " << name << "\n";
  }
};

TEST_F(SessionExpertsTest, BindingIsRefusedWhileARunIsActiveAndSwitchingTakesAFork) {
  Server& srv = server();
  auto listed = srv.ListExperts("");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_GE(listed->size(), 2u) << "the built-in experts";
  EXPECT_TRUE(IsError(srv.ListExperts("no-such-session").error(), ErrSessionNotFound));
  const std::string first = (*listed)[0].ID, second = (*listed)[1].ID;

  auto s = srv.getOrCreateSession("exp", project);
  ASSERT_TRUE(s) << s.error().message();
  auto bound = srv.SetSessionExpert(Context::Background(), "exp", first);
  ASSERT_TRUE(bound) << bound.error().message();
  ASSERT_TRUE(bound->Expert.has_value());
  EXPECT_EQ(bound->Expert->ID, first);
  auto same = srv.SetSessionExpert(Context::Background(), "exp", first);
  EXPECT_TRUE(same) << "binding the bound expert again is accepted";
  auto other = srv.SetSessionExpert(Context::Background(), "exp", second);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message().find("switching an expert requires a session fork"),
            std::string::npos)
      << other.error().message();
  // A refused switch must not count as busy: waiting for a run to end would not change the answer,
  // as it does for the refusal below.
  EXPECT_FALSE(IsSessionExpertMutationBusy(other.error()));

  // A run holds the session: the change is busy.
  (*s)->beginRunBookkeeping("run-x");
  // An empty expert id asks to unbind; the same call succeeds once the run is finished.
  auto busy = srv.SetSessionExpert(Context::Background(), "exp", "");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(IsSessionExpertMutationBusy(busy.error())) << busy.error().message();
  (*s)->finishRun("run-x");
  auto unbound = srv.SetSessionExpert(Context::Background(), "exp", "");
  ASSERT_TRUE(unbound) << unbound.error().message();
  EXPECT_FALSE(ordered_json(*unbound).contains("expert"));
}

TEST_F(SessionExpertsTest, TheActiveSkillSetIsReplacedOnlyByKnownSkills) {
  writeSkill("alpha");
  writeSkill("beta");
  Server& srv = server();
  // Names are trimmed here, so " beta " is stored as "beta"; the refresh call further down takes
  // its names as written.
  auto set = srv.SetActiveSkillsForSession("sk", "", {"alpha", " beta "});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->ActiveSkills, (std::vector<std::string>{"alpha", "beta"}));
  auto bad = srv.SetActiveSkillsForSession("sk", "", {"gamma"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "skill not found: gamma");
  auto state = srv.InspectSkillHubSession("sk", "");
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->ActiveSkills, (std::vector<std::string>{"alpha", "beta"}))
      << "the previous set stays";
  auto padded = srv.RefreshSkillHubSessionMany("sk", "", {" beta "});
  ASSERT_FALSE(padded);
  // The two spaces after the colon show that the name was looked up untrimmed.
  EXPECT_EQ(padded.error().message(), "skill not found:  beta ");

  auto wrong_dir = srv.ResolveSkillHubWorkDir("sk", other);
  ASSERT_FALSE(wrong_dir);
  EXPECT_NE(wrong_dir.error().message().find("does not match session"), std::string::npos);
  auto unknown = srv.InspectSkillHubSession("nobody-yet", "");
  // An id without a session is no error, and its skill list is null rather than an empty array.
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(ordered_json(*unknown)["activeSkills"].is_null());

  SkillHubRuntimeInfo info = srv.SkillHubRuntime();
  EXPECT_EQ(info.DefaultScope, "project");
  EXPECT_EQ(info.DefaultMarket, quarn::config::kDefaultSkillMarket);
  EXPECT_EQ(info.OfficialHandles, (std::vector<std::string>{"quarn"}));
}

}  // namespace
}  // namespace quarn::serve::openaiapi
