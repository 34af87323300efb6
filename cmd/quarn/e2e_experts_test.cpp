// The built executable bound to experts in print mode: the built-in team, a project bundle that
// hides it, and a bundle that does not validate.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cmd/quarn/e2e_fixture.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;

// Everything the model was told before the user's words, as one text.
std::string SystemText(const testsupport::RecordedRequest& request) {
  // A body that does not parse gives an empty text, and so does one without messages: indexing the
  // missing key yields null, which loops zero times. The positive searches in the tests then fail.
  auto body = ParseJSON(request.body);
  if (!body) return {};
  std::string out;
  for (const auto& m : (*body)["messages"]) {
    if (m["role"] != "system") continue;
    // Content may be a plain string or a structured value. The latter is searched in its JSON
    // form, where quotes and line breaks are escaped, so look for fragments that contain neither.
    out += m["content"].is_string() ? m["content"].get<std::string>() : WriteJSON(m["content"]);
  }
  return out;
}

class ExpertBinary : public e2e::PrintBinaryTest {
 protected:
  void SetUp() override {
    PrintBinaryTest::SetUp();
    // A skip raised in the base SetUp returns only from the base, so this write still happens and
    // gtest then leaves the test body out. Writing the file also creates `work`, the folder Run
    // starts in.
    tmp_.Write("work/README.md", "demo\n");
  }
};

TEST_F(ExpertBinary, BuiltInTeamBindsItsLeadAndRoster) {
  server_.On("POST", "/v1/chat/completions", testsupport::Answer("Team ready."));
  ProcessResult r = Run({"-P", "--expert", "software-company", "plan a todo app"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_NE(r.stdout_data.find("Team ready."), std::string::npos) << r.stdout_data;
  ASSERT_GE(server_.request_count(), 1u);
  // The ASSERT above has to come first: at(0) throws when no request was recorded.
  const std::string system = SystemText(server_.requests().at(0));
  EXPECT_NE(system.find("## Expert Identity (runtime-authoritative)"), std::string::npos) << system;
  EXPECT_NE(system.find("# 交付负责人"), std::string::npos) << "the lead's persona";
  EXPECT_NE(system.find("## Team Roster & Dispatch"), std::string::npos);
  for (const char* member :
       {"product-manager", "software-architect", "software-engineer", "qa-engineer"}) {
    EXPECT_NE(system.find(std::string("- ") + member), std::string::npos) << member;
  }
}

// The project's bundle reuses the built-in name but declares a single agent, so the model's system
// text shows which of the two was bound.
TEST_F(ExpertBinary, ProjectBundleHidesTheBuiltInAndInvalidBundlesAreRefused) {
  server_.On("POST", "/v1/chat/completions", testsupport::Answer("Solo here."));
  tmp_.Write("work/.quarn/experts/software-company/expert.json",
             R"({"schemaVersion":1,"name":"software-company","expertType":"agent",)"
             R"("agentName":"solo"})");
  tmp_.Write("work/.quarn/experts/software-company/agents/solo.md",
             "---\nname: solo\n---\nYou are the project's own solo reviewer.");
  ProcessResult solo = Run({"-P", "--expert", "software-company", "review"});
  ASSERT_EQ(solo.exit_code, 0) << solo.stderr_data;
  const std::string system = SystemText(server_.requests().at(0));
  EXPECT_NE(system.find("You are the project's own solo reviewer."), std::string::npos) << system;
  // This absence means something only because the persona was found in the same text just above;
  // an empty text would pass here too.
  EXPECT_EQ(system.find("## Team Roster & Dispatch"), std::string::npos);

  tmp_.Write("config/experts/broken/expert.json",
             R"({"schemaVersion":1,"name":"broken","expertType":"team"})");
  // The solo run has already added to the count. An unchanged figure after the next run shows that
  // the broken bundle was refused before a model request.
  const std::size_t before = server_.request_count();
  ProcessResult broken = Run({"-P", "--expert", "broken", "hi"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_NE(broken.stderr_data.find(
                "expert bundle \"broken\" is invalid: expertType team 必须提供 teamInfo"),
            std::string::npos)
      << broken.stderr_data;
  EXPECT_EQ(server_.request_count(), before);
}

}  // namespace
}  // namespace quarn::cli
