/*
 * Checks, mostly through tables of cases, when a config change makes a cached channel session
 * stale, which values the config derives, and what the channel policy decides about senders, work
 * directories, tool calls and run modes. The policy tests edit a copy of the default config first
 * and then hand it to Security as a pointer to const, so the policy cannot change halfway through
 * a test. Tool calls go through DecideChannelApproval with a callback that collects notices, so
 * the verdict and the text shown in the chat are compared together. Refusal and notice texts are
 * matched in full, so rewording one in the implementation means changing it here too.
 */
#include "internal/serve/channels/security.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/temp_dir.hpp"

namespace quarn::serve::channels {
namespace {

// Apart from SmartApprovals the config stays at its defaults, so two policies built here can
// differ in their verdicts only because of that flag.
std::shared_ptr<const Config> withSecurity(bool smart) {
  Config cfg = DefaultConfig();
  cfg.Security.SmartApprovals = smart;
  return std::make_shared<const Config>(cfg);
}

// Applies one edit per row to a default config and asks, for a session key of three platforms,
// whether the cached session must go. A setting inside one platform's section touches that
// platform's sessions but not the other's, while shared settings such as hooks, sandbox or the
// agent limits touch both.
TEST(ChannelConfigTest, InvalidationFollowsWhatASessionWasBuiltFrom) {
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    bool wechat;
    bool feishu;
    // Expected for a platform that is neither wechat nor feishu; it is true in all rows, even the
    // one that changes nothing.
    bool other;
  };
  // The last row puts an empty list where the default has none. It must count as a change, so the
  // comparison has to tell an absent list from a present but empty one.
  const std::vector<Case> cases = {
      {"nothing", [](Config&) {}, false, false, true},
      {"provider and model only",
       [](Config& c) {
         // These three may change without dropping the wechat or feishu session, so a chat keeps
         // its conversation when the model is switched.
         c.DefaultProvider = "p2";
         c.DefaultModel = "m2";
         c.WebSearch = true;
       },
       false, false, true},
      {"feishu work dir", [](Config& c) { c.Feishu.WorkDir = "/srv/f"; }, false, true, true},
      {"feishu allowed chats", [](Config& c) { c.Feishu.AllowedChats = {"oc_1"}; }, false, true,
       true},
      {"wechat allowed users", [](Config& c) { c.Wechat.AllowedUsers = {"w1"}; }, true, false,
       true},
      {"wechat ilink url", [](Config& c) { c.Wechat.IlinkBaseURL = "http://127.0.0.1:1"; }, true,
       false, true},
      {"hooks", [](Config& c) { c.Hooks.PreToolCall = "/bin/true"; }, true, true, true},
      {"work dir", [](Config& c) { c.WorkDir = "/tmp"; }, true, true, true},
      {"sandbox", [](Config& c) { c.Sandbox = true; }, true, true, true},
      {"agent limit", [](Config& c) { c.Agent.MaxTurns = 5; }, true, true, true},
      {"allowed dirs absent to empty",
       [](Config& c) { c.Security.AllowedWorkDirs = std::vector<std::string>{}; }, true, true,
       true},
  };
  const Config base = DefaultConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh copy; otherwise the edits would add up and later rows would
    // pass because of earlier ones.
    Config next = base;
    c.edit(next);
    EXPECT_EQ(shouldInvalidateSession(&base, &next, "channels/wechat/u1"), c.wechat);
    EXPECT_EQ(shouldInvalidateSession(&base, &next, "channels/feishu/u1"), c.feishu);
    EXPECT_EQ(shouldInvalidateSession(&base, &next, "channels/matrix/u1"), c.other);
  }
  // With no previous config there is nothing to compare against, so the session is treated as
  // stale.
  EXPECT_TRUE(shouldInvalidateSession(nullptr, &base, "channels/wechat/u1"));
}

TEST(ChannelConfigTest, DerivedValuesFallBackToDefaults) {
  Config cfg = DefaultConfig();
  EXPECT_TRUE(cfg.Wechat.AutoTyping);
  EXPECT_EQ(cfg.WorkDir, ".");
  // The stored value stays "." while the getter resolves it to the absolute current directory.
  EXPECT_EQ(cfg.GetWorkDir(), std::filesystem::current_path().string());
  EXPECT_EQ(cfg.GetPlatformWorkDir("wechat"), cfg.GetWorkDir());
  cfg.Feishu.WorkDir = "/srv/feishu";
  EXPECT_EQ(cfg.GetPlatformWorkDir("feishu"), "/srv/feishu");
  // The platform lookup is case-sensitive: "Feishu" misses the feishu section and falls back to
  // the general work directory, although "feishu" has just returned "/srv/feishu".
  EXPECT_EQ(cfg.GetPlatformWorkDir("Feishu"), cfg.GetWorkDir());
  cfg.Agent.RunStaleTimeoutSecs = -1;
  cfg.Agent.RunMaxDurationSecs = 0;
  // Both -1 and 0 mean "use the default" rather than "no limit": 600 seconds is 10 minutes, and
  // 57600 seconds is 16 hours.
  EXPECT_EQ(cfg.Agent.GetRunStaleTimeout(), std::chrono::seconds(600));
  EXPECT_EQ(cfg.Agent.GetRunMaxDuration(), std::chrono::seconds(57600));
}

TEST(ChannelSecurityTest, OnlyOwnerListedUsersAndListedGroupsMayDrive) {
  Config cfg = DefaultConfig();
  cfg.Wechat.AllowedUsers = {"wx_friend"};
  cfg.Feishu.AllowedUsers = {"ou_alice"};
  cfg.Feishu.AllowedChats = {"oc_team"};
  Security security(std::make_shared<const Config>(cfg));
  struct Case {
    std::string name;
    messaging::InboundMessage msg;
    bool allowed;
  };
  // Owner defaults to false, so a row has to ask for the owner's privilege explicitly.
  auto msg = [](std::string platform, std::string chat, std::string user, bool owner = false,
                std::string text = "hi") {
    messaging::InboundMessage m;
    m.Platform = std::move(platform);
    m.ChatID = std::move(chat);
    m.UserID = std::move(user);
    m.FromOwner = owner;
    m.Text = std::move(text);
    return m;
  };
  // For feishu either a listed user or a listed chat is enough, which is why ou_bob passes in
  // oc_team but not in oc_other. A command such as "/new" gets no exception. The matrix row
  // carries both the owner flag and an ID listed for wechat, yet is refused: neither counts on a
  // platform the policy does not know.
  const std::vector<Case> cases = {
      {"wechat owner", msg("wechat", "wx_me", "wx_me", true), true},
      {"wechat listed", msg("wechat", "wx_friend", "wx_friend"), true},
      {"wechat unlisted", msg("wechat", "wx_stranger", "wx_stranger"), false},
      {"wechat unlisted command", msg("wechat", "wx_stranger", "wx_stranger", false, "/new"),
       false},
      {"feishu listed user in private chat", msg("feishu", "oc_dm", "ou_alice"), true},
      {"feishu unlisted member of listed group", msg("feishu", "oc_team", "ou_bob"), true},
      {"feishu unlisted group", msg("feishu", "oc_other", "ou_bob"), false},
      {"feishu listed user in unlisted group", msg("feishu", "oc_other", "ou_alice"), true},
      {"feishu empty ids", msg("feishu", "", ""), false},
      {"unknown platform", msg("matrix", "wx_friend", "wx_friend", true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = security.CheckSender(c.msg);
    EXPECT_EQ(st.has_value(), c.allowed);
    if (!st) {
      EXPECT_TRUE(IsError(st.error(), kSenderNotAllowed));
      // The reply quotes UserID, not ChatID, so the row with empty IDs expects "(sender )".
      EXPECT_EQ(st.error().message(),
                "⛔ This chat is not allowed to use this assistant (sender " + c.msg.UserID + ").");
    }
  }
  // Lists start empty: only the logged-in WeChat account is let in.
  Security fresh(std::make_shared<const Config>(DefaultConfig()));
  EXPECT_TRUE(fresh.CheckSender(msg("wechat", "wx_me", "wx_me", true)));
  EXPECT_FALSE(fresh.CheckSender(msg("wechat", "wx_friend", "wx_friend")));
  EXPECT_FALSE(fresh.CheckSender(msg("feishu", "oc_team", "ou_alice")));
}

TEST(ChannelSecurityTest, WorkDirMustLieWithinAnAllowedDirectory) {
  testsupport::TempDir tmp;
  auto root = tmp.path();
  std::filesystem::create_directories(root / "work/a");
  std::filesystem::create_directories(root / "workshop");
  std::filesystem::create_directories(root / "elsewhere");
  // The link's path lies under the allowed directory but its target does not, so a check on the
  // path text alone would let it through; links must be resolved first.
  std::filesystem::create_symlink(root / "elsewhere", root / "work/escape");
  Config cfg = DefaultConfig();
  cfg.Security.AllowedWorkDirs = std::vector<std::string>{(root / "work").string()};
  Security security(std::make_shared<const Config>(cfg));
  EXPECT_TRUE(security.CheckWorkDirAllowed((root / "work").string()));
  EXPECT_TRUE(security.CheckWorkDirAllowed((root / "work/a").string()));
  // "workshop" begins with the same letters as "work", which catches a plain prefix comparison
  // without a separator, and "." is the parent of the allowed directory.
  for (const char* bad : {"workshop", "work/escape", "."}) {
    std::string dir = (root / bad).string();
    Status st = security.CheckWorkDirAllowed(dir);
    ASSERT_FALSE(st) << bad;
    // The message repeats the directory as the caller wrote it, not the resolved path, so the link
    // shows up as "work/escape".
    EXPECT_EQ(st.error().message(), "working directory " + dir + " not in allowed_work_dirs");
  }
  Security open(std::make_shared<const Config>(DefaultConfig()));
  EXPECT_TRUE(open.CheckWorkDirAllowed("/anywhere"));
}

TEST(ChannelSecurityTest, ApprovalTable) {
  const ordered_json low = {{"command", "ls -la"}};
  const ordered_json medium = {{"command", "pip install x"}};
  const ordered_json high = {{"command", "rm -rf /"}};
  // The table below relies on these three ratings. Asserting them first makes a changed classifier
  // fail here instead of in many puzzling rows.
  ASSERT_EQ(CommandRiskLevel("ls -la"), "low");
  ASSERT_EQ(CommandRiskLevel("pip install x"), "medium");
  ASSERT_EQ(CommandRiskLevel("rm -rf /"), "high");
  const ordered_json write_args = {{"path", "a.txt"}};
  struct Case {
    bool smart;
    std::string mode;
    std::string tool;
    ordered_json args;
    bool approved;
    std::string notice;  // empty: none
  };
  // An approved call may be silent or announced, but each refused row expects a notice. High-risk
  // bash is refused with smart approvals on or off, even in yolo. Tools other than bash are
  // announced as medium risk, and a call without arguments leaves out the subject, as in "[read]
  // auto-approved".
  const std::vector<Case> cases = {
      // Smart approvals on.
      {true, "yolo", "read", write_args, true, ""},
      {true, "yolo", "write", write_args, true, ""},
      {true, "yolo", "mcp__fs__list", {}, true, ""},
      {true, "yolo", "bash", medium, true, ""},
      {true, "yolo", "bash", high, false, "🚫 [bash] rm -rf / blocked (high risk)"},
      {true, "os", "bash", high, false, "🚫 [bash] rm -rf / blocked (high risk)"},
      {true, "agent", "write", write_args, true, ""},
      {true, "agent", "bash", low, true, ""},
      {true, "agent", "bash", medium, true,
       "⚠️ [bash] pip install x auto-approved (medium risk)"},
      {true, "agent", "bash", high, false, "🚫 [bash] rm -rf / blocked (high risk)"},
      {true, "plan", "read", write_args, true, ""},
      {true, "plan", "write", write_args, true, "⚠️ [write] a.txt auto-approved (medium risk)"},
      {true, "plan", "bash", low, false, "🚫 [bash] ls -la blocked (low risk)"},
      // Smart approvals off: unattended modes run everything but a high-risk command.
      {false, "yolo", "bash", low, true, ""},
      {false, "yolo", "write", write_args, true, ""},
      {false, "yolo", "bash", high, false, "🚫 [bash] rm -rf / blocked (high risk)"},
      {false, "os", "bash", high, false, "🚫 [bash] rm -rf / blocked (high risk)"},
      {false, "agent", "write", write_args, true,
       "⚠️ [write] a.txt auto-approved (medium risk)"},
      {false, "agent", "bash", high, false, "🚫 [bash] rm -rf / blocked (high risk)"},
      {false, "plan", "read", {}, true, "⚠️ [read] auto-approved (medium risk)"},
      {false, "plan", "bash", low, false, "🚫 [bash] ls -la blocked (low risk)"},
      {false, "plan", "bash", medium, true,
       "⚠️ [bash] pip install x auto-approved (medium risk)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.smart ? "smart " : "plain ") + c.mode + " " + c.tool + " " + c.args.dump());
    Security security(withSecurity(c.smart));
    std::vector<std::string> notices;
    bool approved = DecideChannelApproval(&security, c.tool, c.args, c.mode,
                                          [&](const std::string& n) { notices.push_back(n); });
    EXPECT_EQ(approved, c.approved);
    if (c.notice.empty()) {
      // The streamed text is evaluated only when the expectation fails, so front() is not called
      // on an empty vector.
      EXPECT_TRUE(notices.empty()) << notices.front();
    } else {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0], c.notice);
    }
  }
  // git_access is refused in all four modes under both settings, even for a harmless "git status",
  // and with a text of its own instead of the usual risk notice.
  for (bool smart : {true, false}) {
    for (const char* mode : {"plan", "agent", "yolo", "os"}) {
      Security security(withSecurity(smart));
      std::vector<std::string> notices;
      EXPECT_FALSE(DecideChannelApproval(&security, "git_access", {{"command", "git status"}}, mode,
                                         [&](const std::string& n) { notices.push_back(n); }));
      EXPECT_EQ(notices, std::vector<std::string>{
                             "⛔ Git metadata access is not available in unattended channel "
                             "sessions"});
    }
  }
  // Without a progress callback the decision is the same.
  Security security(withSecurity(true));
  // The null callback becomes an empty std::function, and calling one throws
  // std::bad_function_call, so the code has to test it before reporting the refusal.
  EXPECT_FALSE(DecideChannelApproval(&security, "bash", high, "yolo", nullptr));
}

TEST(ChannelSecurityTest, NoticeCutsLongCommandsAtACharacterBoundary) {
  std::string ascii = "echo " + std::string(95, 'x');  // 100 bytes
  // The 80 bytes kept are "echo " and 75 of the 95 x's; the dots come on top of the limit.
  EXPECT_EQ(FormatApprovalNotification("bash", {{"command", ascii}}, "medium", true),
            "⚠️ [bash] " + ascii.substr(0, 80) + "... auto-approved (medium risk)");
  // 79 ASCII bytes then a three-byte character straddling byte 80.
  std::string wide = std::string(79, 'a') + "漢字";
  std::string notice = FormatApprovalNotification("bash", {{"command", wide}}, "high", false);
  // Keeping 80 bytes would leave the first byte of a split character and so invalid UTF-8; the cut
  // therefore moves back to 79.
  EXPECT_EQ(notice, "🚫 [bash] " + std::string(79, 'a') + "... blocked (high risk)");
  // Exactly 80 bytes still fit, so no dots are added.
  EXPECT_EQ(FormatApprovalNotification("bash", {{"command", std::string(80, 'b')}}, "low", false),
            "🚫 [bash] " + std::string(80, 'b') + " blocked (low risk)");
  // A path that is not a string is shown as its JSON text instead of making the notice fail.
  EXPECT_EQ(FormatApprovalNotification("write", {{"path", 7}}, "medium", true),
            "⚠️ [write] 7 auto-approved (medium risk)");
}

TEST(ChannelSecurityTest, ImChannelsAlwaysRunUnattended) {
  EXPECT_EQ(effectiveChannelMode("wechat", "plan"), "yolo");
  // The platform name is trimmed and matched without regard to case here, unlike in
  // GetPlatformWorkDir.
  EXPECT_EQ(effectiveChannelMode(" Feishu ", "agent"), "yolo");
  EXPECT_EQ(effectiveChannelMode("matrix", "plan"), "plan");
  // An unknown mode and an empty one both end up as yolo, while the valid "plan" above is kept for
  // this platform.
  EXPECT_EQ(effectiveChannelMode("matrix", "bogus"), "yolo");
  EXPECT_EQ(effectiveChannelMode("matrix", ""), "yolo");
}

}  // namespace
}  // namespace quarn::serve::channels
