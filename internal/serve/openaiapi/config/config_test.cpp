/*
 * Checks how a serve configuration is put together and what it permits, without starting a server.
 * The listen cases carry a port override through loadRunConfig to the stored address, the loopback
 * test and the security check, then go on to the token rules, the unsafe rebinding and the banner
 * warning. The configuration case sends parsed JSON through ConfigFromJSON and then loadRunConfig,
 * so its values are those left after defaults and overrides. The work directory case builds real
 * directories and a symlink, because a path is judged by where it leads and not by its text.
 */
#include "internal/serve/openaiapi/config/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/temp_dir.hpp"

namespace quarn::serve::openaiapi::config {
namespace {

// One boolean per row serves both the loopback test and the security check: with no token and no
// unsafe flag, the address alone decides whether the configuration is accepted.
TEST(ListenTest, PortOverridesAndLoopbackAddresses) {
  struct Case {
    std::string port, listen;
    bool loopback;
  } cases[] = {
      {"9000", "127.0.0.1:9000", true},  // a bare port stays on loopback
      {":9000", ":9000", false},         // an empty host is every interface
      {"127.0.0.1:9000", "127.0.0.1:9000", true},
      {"  ", "", true},  // blank: the default address applies
      {"localhost:1", "localhost:1", true},
      {"LOCALHOST:1", "LOCALHOST:1", true},
      {"[::1]:7872", "[::1]:7872", true},
      {"[::]:7872", "[::]:7872", false},
      {"127.9.9.9:80", "127.9.9.9:80", true},
      {"10.0.0.1:80", "10.0.0.1:80", false},
      {"example.com:80", "example.com:80", false},
  };
  for (const auto& c : cases) {
    RunOverrides o;
    o.Port = c.port;
    Config cfg = loadRunConfig(nullptr, o);
    EXPECT_EQ(cfg.listen, c.listen) << c.port;
    EXPECT_EQ(isLoopbackListen(cfg.GetListenAddr()), c.loopback) << c.port;
    EXPECT_EQ(validateListenSecurity(&cfg, false).has_value(), c.loopback) << c.port;
  }
  EXPECT_FALSE(isLoopbackListen("127.0.0.1"));  // no port
  // The IPv6 form needs brackets and a port, as in [::1]:7872 above, before it counts as loopback.
  EXPECT_FALSE(isLoopbackListen("::1"));

  // One configuration moves through four states, each built on the last: public without a token,
  // authentication on but still no token, one token of 21 characters, and no token again but with
  // unsafe.
  Config pub = DefaultConfig();
  pub.listen = ":8080";
  Status refused = validateListenSecurity(&pub, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "public listen address \":8080\" requires at least one configured API token; use "
            "--unsafe to override");
  pub.auth.enabled = true;
  EXPECT_FALSE(validateListenSecurity(&pub, false)) << "enabled without tokens is not enough";
  pub.auth.tokens = {"sixteen-or-more-chars"};
  EXPECT_TRUE(validateListenSecurity(&pub, false));
  // Clearing auth shows that the unsafe argument opens the public address by itself, without help
  // from the token of the step before.
  pub.auth = {};
  EXPECT_TRUE(validateListenSecurity(&pub, true));
}

// Tokens a server cannot be guarded by: an empty one (nothing can reach the server), a short
// or public one beyond loopback (anyone who reaches it can guess or knows it).
TEST(ListenTest, WeakTokensAreRefusedBeyondLoopbackAndEmptyOnesEverywhere) {
  // This sits exactly at the minimum length, so substr(1) gives 15 characters, the longest token
  // that is still refused for its length.
  const std::string strong = "0123456789abcdef";  // 16 characters
  struct Case {
    std::string name, listen;
    bool enabled;
    std::vector<std::string> tokens;
    std::string error;  // empty: accepted
  } cases[] = {
      {"one character on loopback", "127.0.0.1:7872", true, {"x"}, ""},
      {"one character beyond", "0.0.0.0:7872", true, {"x"},
       "an API token of 1 characters cannot guard public listen address \"0.0.0.0:7872\": use "
       "at least 16"},
      {"fifteen characters beyond", ":7872", true, {strong.substr(1)},
       "an API token of 15 characters cannot guard public listen address \":7872\": use at "
       "least 16"},
      {"sixteen characters beyond", "0.0.0.0:7872", true, {strong}, ""},
      {"a weak one beside a strong one", "0.0.0.0:7872", true, {strong, "short"},
       "an API token of 5 characters cannot guard public listen address \"0.0.0.0:7872\": use "
       "at least 16"},
      {"the placeholder beyond", "0.0.0.0:7872", true, {std::string(kPlaceholderAuthToken)},
       "the placeholder API token cannot guard public listen address \"0.0.0.0:7872\""},
      {"the placeholder on loopback", "127.0.0.1:7872", true,
       {std::string(kPlaceholderAuthToken)}, ""},
      {"empty on loopback", "127.0.0.1:7872", true, {""}, "auth.tokens holds an empty token"},
      {"blank beside a strong one", "127.0.0.1:7872", true, {strong, "  "},
       "auth.tokens holds an empty token"},
      {"empty with auth off", "127.0.0.1:7872", false, {""}, "auth.tokens holds an empty token"},
      {"auth on without tokens", "127.0.0.1:7872", true, {},
       "authentication is enabled but auth.tokens is empty"},
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    cfg.listen = c.listen;
    // Tokens and the enabled flag are set apart from each other, so a row can hold an empty token
    // while authentication is off and must still be refused.
    cfg.auth = {c.enabled, c.tokens};
    Status st = validateListenSecurity(&cfg, false);
    // An accepted row compares empty text with its empty expectation. A refused row must match in
    // full, which also checks the reported token length and the address.
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.name;
  }
}

TEST(ListenTest, UnsafeRebindsLoopbackAndDropsTokens) {
  struct Case {
    std::string listen, want;
  } cases[] = {
      {"127.0.0.1:9000", "0.0.0.0:9000"},
      {"localhost:9000", "0.0.0.0:9000"},
      {":9000", "0.0.0.0:9000"},
      {"9000", "0.0.0.0:9000"},
      {"192.168.1.5:9000", "192.168.1.5:9000"},
      {"", "0.0.0.0:7872"},
      {"[::1]:9000", "0.0.0.0:9000"},
      {"example.com:9000", "example.com:9000"},
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    cfg.listen = c.listen;
    // Authentication starts enabled with two tokens, so the checks below see it removed on every
    // row, also where the address does not change.
    cfg.auth = {true, {"a", "b"}};
    cfg.ApplyUnsafeAccess();
    EXPECT_EQ(cfg.listen, c.want) << c.listen;
    EXPECT_FALSE(cfg.auth.enabled);
    EXPECT_TRUE(cfg.auth.tokens.empty());
  }
  RunOverrides o;
  o.Port = "9000";
  o.Unsafe = true;
  EXPECT_EQ(loadRunConfig(nullptr, o).listen, "0.0.0.0:9000");

  // The warning needs a public address, no token and yolo mode together. The default mode is yolo,
  // so the address alone brings the warning up, and switching to "auto" silences it.
  Config warn = DefaultConfig();
  warn.listen = "[::]:7872";
  EXPECT_EQ(apiSecurityWarning(warn),
            "API is listening beyond loopback in yolo mode without authentication");
  warn.defaultMode = "auto";
  EXPECT_EQ(apiSecurityWarning(warn), "");
  EXPECT_EQ(apiSecurityWarning(DefaultConfig()), "");
}

TEST(ConfigTest, APISectionDefaultsOverridesAndErrors) {
  // One document covers three rules: a key in other letter case, a number below the valid range,
  // and a list that is present but empty.
  auto api = ParseJSON(R"({"Listen": "127.0.0.1:1", "requestTimeoutSeconds": -5,
                           "auth": {"enabled": true, "tokens": ["t1"]}, "allowedWorkDirs": []})");
  ASSERT_TRUE(api);
  auto parsed = ConfigFromJSON(*api);
  ASSERT_TRUE(parsed) << parsed.error().message();
  RunOverrides o;
  o.WorkDir = "/w";
  o.Sandbox = true;
  o.WebSearch = true;
  // No port is overridden, so the listen address from the JSON survives, while the timeout of -5
  // is replaced by the default of 1800 and the missing modes are filled in.
  Config cfg = loadRunConfig(&*parsed, o);
  EXPECT_EQ(cfg.listen, "127.0.0.1:1");
  EXPECT_EQ(cfg.requestTimeoutSeconds, 1800);
  EXPECT_EQ(cfg.defaultMode, "yolo");
  EXPECT_EQ(cfg.systemPromptMode, "append");
  EXPECT_EQ(cfg.GetToolDetail(), "collapsed");
  EXPECT_EQ(cfg.GetWorkDir(), "/w");
  EXPECT_TRUE(cfg.sandbox.enabled && cfg.enableWebSearch);
  // An absent list allows any directory, so losing the empty list while defaults are filled in
  // would lift the restriction altogether.
  ASSERT_TRUE(cfg.allowedWorkDirs.has_value());
  EXPECT_TRUE(cfg.allowedWorkDirs->empty()) << "a present empty list stays present";

  auto wrong_type = ConfigFromJSON(*ParseJSON(R"({"auth": {"tokens": "t"}})"));
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().message(), "api.auth.tokens: expected array, got string");
}

TEST(ConfigTest, WorkDirsAllowedThroughLinksAndNotBeside) {
  testsupport::TempDir tmp;
  std::filesystem::create_directories(tmp / "srv/a/x");
  // srv/ab begins with the same text as srv/a but does not lie inside it, so comparing plain
  // string prefixes would let it through.
  std::filesystem::create_directories(tmp / "srv/ab");
  std::filesystem::create_symlink(tmp / "srv/a", tmp / "link");
  auto p = [&](std::string_view rel) { return (tmp / rel).string(); };

  Config cfg = DefaultConfig();
  EXPECT_TRUE(cfg.ValidateWorkDir("/anything")) << "absent list accepts every directory";
  // An empty list means the opposite of an absent one: it refuses even a directory that exists.
  cfg.allowedWorkDirs = std::vector<std::string>{};
  EXPECT_EQ(cfg.ValidateWorkDir(p("srv/a")).error().message(),
            "x_working_dir overrides are disabled");

  // Entry and candidate must both be resolved: the link stands for srv/a, so the real name and the
  // linked name both pass. The parent srv does not, and srv/a/new/deeper passes although it was
  // never created.
  cfg.allowedWorkDirs = std::vector<std::string>{p("link")};  // the entry is a link
  struct Case {
    std::string dir;
    bool ok;
  } cases[] = {{p("srv/a"), true},   {p("srv/a/x"), true}, {p("link/x"), true},
               {p("srv/ab"), false}, {p("srv"), false},    {p("srv/a/new/deeper"), true}};
  for (const auto& c : cases) {
    Status st = cfg.ValidateWorkDir(c.dir);
    EXPECT_EQ(st.has_value(), c.ok) << c.dir;
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().message(), "directory \"" + c.dir + "\" is not in allowedWorkDirs");
    }
  }

  // The home directory differs between machines, so only the ending and the replaced tilde are
  // checked.
  Config home = DefaultConfig();
  home.defaultWorkDir = "~/proj";
  EXPECT_TRUE(home.GetWorkDir().ends_with("/proj"));
  EXPECT_FALSE(home.GetWorkDir().starts_with("~"));
  EXPECT_EQ(DefaultConfig().GetWorkDir(), std::filesystem::current_path().string());
}

}  // namespace
}  // namespace quarn::serve::openaiapi::config
