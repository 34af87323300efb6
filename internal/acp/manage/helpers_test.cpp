#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "internal/acp/manage/manage.hpp"
#include "internal/acp/manage/manage_test_fixture.hpp"
#include "internal/config/settings_files.hpp"

namespace quarn::acp::manage {
namespace {

using testing::ManageTest;

TEST(ManageDecoders, OptionalValuesAcceptOnlyTheirOwnLiterals) {
  struct Case {
    std::string raw;
    bool ok;
    bool present;
    bool value;
  };
  for (const Case& c : std::vector<Case>{{"", true, false, false},
                                         {"  ", true, false, false},
                                         {"true", true, true, true},
                                         {" false ", true, true, false},
                                         {"TRUE", false, true, false},
                                         {"1", false, true, false},
                                         {"\"true\"", false, true, false},
                                         {"null", false, true, false}}) {
    auto got = manageDecodeOptionalBool(c.raw);
    ASSERT_EQ(got.has_value(), c.ok) << c.raw;
    if (!got) {
      EXPECT_EQ(got.error().message(), "value must be a boolean");
      continue;
    }
    EXPECT_EQ(got->present, c.present) << c.raw;
    EXPECT_EQ(got->value, c.value) << c.raw;
  }

  auto null_string = manageDecodeOptionalString("null");
  ASSERT_TRUE(null_string);
  EXPECT_TRUE(null_string->present);
  EXPECT_EQ(null_string->value, "");
  auto escaped = manageDecodeOptionalString(R"("a\"b")");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->value, "a\"b");
  EXPECT_FALSE(manageDecodeOptionalString("")->present);
  EXPECT_EQ(manageDecodeOptionalString("5").error().message(), "value must be a string");
}

TEST(ManageDecoders, WhitelistNamesTheFirstRejectedMemberAndSortsBothLists) {
  auto got = manageDecodeWhitelist(R"({"b": 1, "a": 2, "ok": 3})", {"ok"}, "x_not_allowed");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, -32602);
  EXPECT_EQ(got.error().message, "field \"a\" is not allowed");
  EXPECT_EQ(WriteJSON(got.error().data),
            R"({"code":"x_not_allowed","field":"a","rejected":["a","b"],"allowed":["ok"]})");

  for (const std::string raw : {"", "  ", "null"}) {
    auto empty = manageDecodeWhitelist(raw, {"ok"}, "x");
    ASSERT_TRUE(empty) << raw;
    EXPECT_TRUE(empty->empty());
  }
  for (const std::string raw : {"[]", "\"s\"", "{bad"}) {
    auto bad = manageDecodeWhitelist(raw, {"ok"}, "x");
    ASSERT_FALSE(bad) << raw;
    EXPECT_EQ(bad.error().message, "params must be a JSON object");
    EXPECT_EQ(bad.error().data["code"], "invalid_params");
  }
}

TEST(ManageRawObjects, UntouchedMembersKeepTheirStoredText) {
  RawObject raw = *DecodeRawObject(R"({"z": 1.50, "providers": {"p": {"k": "\u00e9", "n": 1e3}}})");
  ASSERT_TRUE(manageMergeRawObject(raw, "providers", [](RawObject& providers) -> Status {
    providers.insert_or_assign("new", ordered_json("v"));
    return Ok();
  }));
  // Members come out in name order; stored values byte for byte.
  EXPECT_EQ(WriteJSON(EncodeRawObject(raw)),
            R"({"providers":{"new":"v","p":{"k": "\u00e9", "n": 1e3}},"z":1.50})");

  RawObject before = raw;
  auto failed = manageMergeRawObject(raw, "providers", [](RawObject& providers) -> Status {
    providers.clear();
    return Fail("refused");
  });
  EXPECT_EQ(failed.error().message(), "refused");
  EXPECT_EQ(WriteJSON(EncodeRawObject(raw)), WriteJSON(EncodeRawObject(before)));

  RawObject scalar = *DecodeRawObject(R"({"sandbox": 3})");
  EXPECT_FALSE(manageMergeRawObject(scalar, "sandbox", [](RawObject&) -> Status { return Ok(); }));
}

class ManageSecrets : public ManageTest {};

TEST_F(ManageSecrets, KeysAreMaskedByLengthAndReferencesShowAsAbsent) {
  env_.Unset("QUARN_TEST_UNSET_KEY");
  config::Settings settings;
  struct Case {
    std::string key;
    std::optional<std::string> masked;
  };
  const std::vector<Case> cases = {
      {"abcdef", "***"},
      {"abcdefghijklmno", "***"},  // 15 bytes
      {"abcdefghijklmnop", "abc***nop"},
      {"${QUARN_TEST_UNSET_KEY}", std::nullopt},
      {"!cat /etc/hostname", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const Case& c : cases) {
    settings.providers["p"].apiKey = c.key;
    EXPECT_EQ(manageMaskedKey(settings, "p"), c.masked) << c.key;
  }
}

TEST_F(ManageSecrets, RedactionReplacesKeysLongerThanThreeBytes) {
  config::Settings settings;
  settings.providers["three"].apiKey = "abc";
  settings.providers["four"].apiKey = "wxyz";
  settings.skillHub.markets.push_back({.id = "m", .apiToken = "market-token"});
  EXPECT_EQ(manageRedactSecrets("abc wxyz wxyz market-token", &settings), "abc *** *** ***");
  EXPECT_EQ(manageRedactSecrets("wxyz", nullptr), "wxyz");
}

TEST(ManageURLs, PasswordsOfUserInfoAreMasked) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"http://u:secret@proxy:8080/x", "http://u:***@proxy:8080/x"},
           {"https://u@host/v1", "https://u@host/v1"},
           {"https://u:@host", "https://u:@host"},
           {"https://host/v1?a=b@c", "https://host/v1?a=b@c"},
           {"not a url", "not a url"}}) {
    EXPECT_EQ(MaskURLPassword(in), out) << in;
  }
}

class ManageFiles : public ManageTest {};

TEST_F(ManageFiles, GlobalSettingsThatAreNoObjectFailAndStayInPlace) {
  WriteGlobal("[1, 2]");
  auto raw = manageRawGlobalSettings();
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message(), "parse global settings: expected an object, got array");
  auto loaded = manageSettings();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with("load settings: parse global settings"));
  EXPECT_EQ(Read(global_file()), "[1, 2]");

  WriteGlobal(" null ");
  EXPECT_TRUE(manageRawGlobalSettings()->empty());

  // A file that was fine when last looked at, and old enough to be remembered so, is looked
  // at again once it changes.
  auto age = [this] {
    struct timespec old[2];
    ::clock_gettime(CLOCK_REALTIME, &old[0]);
    old[0].tv_sec -= 3600;
    old[1] = old[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, global_file().c_str(), old, 0), 0);
  };
  WriteGlobal(R"({"theme": "light"})");
  age();
  ASSERT_TRUE(manageSettings());
  ASSERT_TRUE(manageSettings());
  WriteGlobal(R"(["theme", "light"])");
  age();
  auto changed = manageSettings();
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().message().starts_with("load settings: parse global settings"));
  EXPECT_EQ(Read(global_file()), R"(["theme", "light"])");
}

TEST_F(ManageFiles, MemorySwitchReadsBothShapesProjectLast) {
  const auto serve = config_dir() / "serve.json";
  const auto project_serve = project() / ".quarn" / "serve.json";
  EXPECT_TRUE(manageServeMemoryEnabled());
  Write(serve, R"({"memory": {"enabled": false}})");
  EXPECT_FALSE(manageServeMemoryEnabled());
  // The feature flag wins over the section's own switch.
  Write(serve, R"({"Memory": {"enabled": false}, "features": {"memory": true}})");
  EXPECT_TRUE(manageServeMemoryEnabled());
  Write(project_serve, R"({"features": {"MEMORY": false}})");
  EXPECT_FALSE(manageServeMemoryEnabled());
  Write(project_serve, R"({"memory": {"enabled": "no"}})");
  EXPECT_TRUE(manageServeMemoryEnabled());
  Write(project_serve, "{");
  EXPECT_TRUE(manageServeMemoryEnabled());
}

class ManageDispatch : public ManageTest {};

TEST_F(ManageDispatch, UnknownAndUnbuiltNamesAreAnsweredOnceNotificationsNever) {
  for (const std::string method : {"quarn/manage/nope", "quarn/manage/Settings/get",
                                   "quarn/manage/cron", "quarn/manage/settings/get/"}) {
    ordered_json answer = Call(method, "");
    EXPECT_EQ(answer["error"]["code"], -32601) << method;
    EXPECT_EQ(Message(answer), "unknown management method \"" + method + "\"");
    EXPECT_EQ(WriteJSON(answer["error"]["data"]), R"({"code":"manage_method_not_found"})");
  }
  auto req = rpc::decodeRequest(
      rpc::Line::Copy(R"({"jsonrpc":"2.0","method":"quarn/manage/settings/get"})"));
  ASSERT_TRUE(req);
  HandleManageRequest(host_, *req);
  EXPECT_EQ(host_.lines.size(), 4u);
  // The global file was still written by the notification's handler: it ran.
  EXPECT_TRUE(std::filesystem::exists(global_file()));

  EXPECT_TRUE(IsConcurrentManageMethod("quarn/manage/providers/test"));
  EXPECT_TRUE(IsConcurrentManageMethod("quarn/manage/skillhub/detail"));
  EXPECT_FALSE(IsConcurrentManageMethod("quarn/manage/providers/list"));
}

}  // namespace
}  // namespace quarn::acp::manage
