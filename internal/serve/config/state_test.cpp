/*
 * Runs the configuration state against real files in a temporary folder. A test prepares a file,
 * loads a state through the explicit path or the working directory, sends an update, and then
 * compares what reached the disk, the live record, the apply callback and the reply. The disk is
 * often checked through a fresh load, which shows what the next start would see. The fixture
 * changes the working directory and an environment variable of the whole process, so these tests
 * must not run side by side in threads of one process.
 */
#include "internal/serve/config/state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "internal/util/files.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::config {
namespace {

namespace fs = std::filesystem;

// Member order matters: dir_ is built from tmp_, and on destruction the environment is put back
// before the folder goes.
class ServeConfigStateTest : public ::testing::Test {
 protected:
  // The project file is looked up from the working directory, so moving into "project" makes
  // project/.quarn/serve.json the project layer.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::create_directories(tmp_ / "project");
    fs::current_path(tmp_ / "project");
  }
  // Leaves the temporary folder before tmp_ is destroyed, so the process is not left standing in a
  // removed directory.
  void TearDown() override { fs::current_path(old_cwd_); }

  // Builds a new state on each call, which is how the tests imitate a restart. A failed load is
  // recorded as a test failure and gives null.
  std::shared_ptr<ServeConfigState> Load(RunOptions o = {}) {
    auto state = loadServeConfigState(o);
    EXPECT_TRUE(state) << state.error().message();
    return state ? *state : nullptr;
  }
  // Only names the path. Neither the file nor the folder "etc" exists until a test or an update
  // creates it, so the first write also has to make the folder.
  std::string Explicit() const { return (tmp_ / "etc" / "serve.json").string(); }
  // The mask drops the file type bits, so the result compares directly with values such as 0600.
  // If stat fails, the zeroed struct gives 0.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  static timespec MTime(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
  }
  // The prefix is that of the atomic writer's temporary files; one left behind would mean that a
  // write did not finish or clean up. The folder has to exist, or the iterator throws.
  static bool NoTemporaries(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(".serve-")) return false;
    }
    return true;
  }

  testsupport::TempDir tmp_;
  // Keeps the global layer inside the temporary folder, so that the tests do not touch a real
  // configuration of the account running them.
  testsupport::ScopedEnv dir_{"QUARN_DIR", (tmp_ / "cfg").c_str()};
  fs::path old_cwd_;
};

TEST_F(ServeConfigStateTest, WritableLayerFollowsTheFiles) {
  // With no files at all the global path is chosen, although nothing exists there yet.
  EXPECT_EQ(Load()->WritableLayer(), "global");
  EXPECT_EQ(Load()->WritablePath(), (tmp_ / "cfg" / "serve.json").string());
  tmp_.Write("project/.quarn/serve.json", "{}");
  // The file's mere existence moves the choice to the project layer; its content is an empty
  // object.
  EXPECT_EQ(Load()->WritableLayer(), "project");
  RunOptions o;
  o.ConfigPath = Explicit();
  // The project file is still there, so this shows that an explicit path goes before it. The
  // explicit file does not exist, and the load succeeds all the same.
  auto state = Load(o);
  EXPECT_EQ(state->WritableLayer(), "explicit");
  EXPECT_EQ(state->WritablePath(), Explicit());
  tmp_.Write("project/.quarn/serve.json", "{");
  // A project file that exists but does not parse fails the load; there is no falling back to the
  // global file.
  auto broken = loadServeConfigState({});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("parse project serve config "));
}

TEST_F(ServeConfigStateTest, FullUpdateWritesPrivatelyAndKeepsOptionsOutOfTheFile) {
  RunOptions o;
  o.ConfigPath = Explicit();
  // The options set here govern listen, provider and authentication. The rest of the test checks
  // that they win in the live record and stay out of the file.
  o.Port = "9100";
  o.Unsafe = true;
  o.Provider = "cli-provider";
  auto state = Load(o);
  EXPECT_EQ(state->Effective()->API.listen, "0.0.0.0:9100") << "a bare port, then --unsafe";
  EXPECT_FALSE(state->Effective()->API.auth.enabled);

  int applied = 0;
  // The body names three settings the options govern, listen, provider and auth, and one they do
  // not, model. Of these only model may change anything.
  auto updated = state->UpdateFull(
      R"({"listen": "127.0.0.1:1", "provider": "body", "auth": {"enabled": true, "tokens": ["t"]},
          "model": "m2"})",
      [&](std::shared_ptr<const Config> c) {
        // The counter proves that the callback ran, since expectations inside a callback that was
        // skipped would pass unnoticed.
        ++applied;
        EXPECT_EQ(c->API.listen, "0.0.0.0:9100");
        EXPECT_EQ(c->API.provider, "cli-provider");
        return Ok();
      });
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(applied, 1);
  EXPECT_EQ((*updated)->API.model, "m2");
  std::string text = ReadFile(Explicit()).value();
  // Exactly one newline ends the file: the update appends it after the closing brace.
  EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
  auto file = LoadConfigFrom(Explicit());
  ASSERT_TRUE(file);
  // Neither the options nor the body's values for what the options govern: the file's own
  // (here the defaults, since there was no file).
  EXPECT_EQ(file->API.listen, "127.0.0.1:7872");
  EXPECT_EQ(file->API.provider, "");
  EXPECT_FALSE(file->API.auth.enabled);
  EXPECT_EQ(file->API.model, "m2");
  EXPECT_EQ(Mode(Explicit()), 0600u);
  // The folder did not exist before, so its mode comes from the writer's own creation of it.
  EXPECT_EQ(Mode((tmp_ / "etc").string()), 0700u);
  EXPECT_TRUE(NoTemporaries(tmp_ / "etc"));

  // An invalid file gives nothing to put back: the defaults go in, never the options.
  tmp_.Write("etc/serve.json", "{not json");
  // The null callback becomes an empty function, which the update skips. A channel patch on the
  // same broken file would be refused instead of starting from the defaults.
  ASSERT_TRUE(state->UpdateFull(R"({"model": "m3"})", nullptr));
  file = LoadConfigFrom(Explicit());
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->API.listen, "127.0.0.1:7872");
  EXPECT_EQ(file->API.model, "m3");
  EXPECT_EQ(file->API.provider, "");

  // The body fails to parse before the file is read, so the file written just above is not
  // involved.
  auto bad = state->UpdateFull("{", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("decode serve config: "));
}

TEST_F(ServeConfigStateTest, RefusedApplyPutsTheFileBack) {
  RunOptions o;
  o.ConfigPath = Explicit();
  auto state = Load(o);
  // Apply comes after the write, so refusing there is what forces the update to undo a file
  // already on disk.
  auto refuse = [](std::shared_ptr<const Config>) -> Status { return Fail("no thanks"); };

  // No file before: the one the update made is removed again.
  auto created = state->UpdateFull(R"({"model": "x"})", refuse);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "apply serve config: no thanks");
  EXPECT_FALSE(fs::exists(Explicit()));
  // The first refusal removed the file, so the channel update also starts without one and has to
  // remove its own.
  auto patch_created = state->UpdateChannel("wechat", R"({"enabled": true})", refuse);
  ASSERT_FALSE(patch_created);
  EXPECT_EQ(patch_created.error().message(), "apply channel config: no thanks");
  EXPECT_FALSE(fs::exists(Explicit()));

  // A file before: its bytes, mode and time come back.
  const std::string original = R"({"model": "keep", "odd": [1.0]})";
  tmp_.Write("etc/serve.json", original);
  ::chmod(Explicit().c_str(), 0640);
  // A time far in the past cannot be mistaken for that of a fresh write, and the mode 0640 set
  // before it differs from the writer's 0600.
  timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, Explicit().c_str(), old_times, 0);
  ASSERT_FALSE(state->UpdateFull(R"({"model": "new"})", refuse));
  EXPECT_EQ(ReadFile(Explicit()).value(), original);
  EXPECT_EQ(Mode(Explicit()), 0640u);
  EXPECT_EQ(MTime(Explicit()).tv_sec, 1000000000);
  ASSERT_FALSE(state->UpdateChannel("feishu", R"({"appId": "a"})", refuse));
  EXPECT_EQ(ReadFile(Explicit()).value(), original);
  EXPECT_EQ(MTime(Explicit()).tv_sec, 1000000000);
  // The state was loaded while no file existed and has not been reloaded, so its model is empty
  // and neither "keep" nor "new".
  EXPECT_EQ(state->Effective()->API.model, "") << "the effective configuration stays";
  EXPECT_TRUE(NoTemporaries(tmp_ / "etc"));

  // A write that fails before the rename leaves the file and the configuration alone.
  state->SetWriteAtomicForTest(
      [](const std::string&, std::string_view) -> Status { return Fail("disk full"); });
  auto failed = state->UpdateFull(R"({"model": "w"})", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full");
  EXPECT_EQ(ReadFile(Explicit()).value(), original);
}

TEST_F(ServeConfigStateTest, ChannelPatchRules) {
  RunOptions o;
  o.ConfigPath = Explicit();
  auto state = Load(o);
  // The messages are compared in full, so each row also fixes which check answers first:
  // "telegram" with an empty object is refused for the platform, and null for not being an object.
  struct Bad {
    const char* platform;
    const char* body;
    const char* message;
  } bad[] = {
      {"wechat", R"({"enabled": "yes"})", "enabled must be a boolean"},
      {"wechat", R"({"appId": "x"})", "unsupported wechat channel field \"appId\""},
      {"wechat", R"({} {})", "decode wechat channel config: multiple JSON values"},
      {"wechat", "null", "channel config must be an object"},
      {"wechat", R"({"credPath": null})", "credPath must be a string"},
      {"feishu", R"({"autoTyping": true})", "unsupported feishu channel field \"autoTyping\""},
      {"wechat", R"({"autoTyping": 1})", "autoTyping must be a boolean"},
      {"telegram", "{}", "unsupported channel \"telegram\""},
      {"wechat", R"({"allowedUsers": "u1"})", "allowedUsers must be a list of strings"},
      {"wechat", R"({"allowedUsers": ["u1", 2]})", "allowedUsers must be a list of strings"},
      {"feishu", R"({"allowedChats": null})", "allowedChats must be a list of strings"},
      {"feishu", R"({"allowedUsers": [["u"]]})", "allowedUsers must be a list of strings"},
      {"wechat", R"({"ilinkBaseUrl": 1})", "ilinkBaseUrl must be a string"},
      {"feishu", R"({"domain": false})", "domain must be a string"},
      {"feishu", R"({"cdnBaseUrl": "x"})", "unsupported feishu channel field \"cdnBaseUrl\""},
      {"wechat", R"({"allowedChats": []})", "unsupported wechat channel field \"allowedChats\""},
  };
  for (const auto& b : bad) {
    auto r = state->UpdateChannel(b.platform, b.body, nullptr);
    ASSERT_FALSE(r) << b.body;
    EXPECT_EQ(r.error().message(), b.message);
  }
  // An array is refused while decoding, with the prefix that null does not get.
  auto array = state->UpdateChannel("wechat", "[1]", nullptr);
  ASSERT_FALSE(array);
  EXPECT_TRUE(array.error().message().starts_with("decode wechat channel config: "));
  // The patch is checked before the file is read, so even the folder of the explicit path was not
  // needed.
  EXPECT_FALSE(fs::exists(Explicit())) << "nothing written for a refused patch";

  // The file keeps its other members (keys sorted, number text kept); a hand-written snake
  // key survives beside the patched camelCase one, which wins on the next load.
  tmp_.Write("etc/serve.json",
             R"({"zeta": 1.50, "channels": {"wechat": {"cred_path": "/hand"}, "other": 1},
                 "features": "broken"})");
  int calls = 0;
  // The start file has a number in "channels" beside the platform and a string where the
  // "features" object belongs; the first has to survive and the second has to give way to an
  // object.
  auto r = state->UpdateChannel("wechat", R"({"credPath": "/new", "enabled": true})",
                                [&](std::shared_ptr<const Config> c) {
                                  ++calls;
                                  EXPECT_TRUE(c->Channels.Wechat.Enabled);
                                  return Ok();
                                });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(calls, 1);
  // In byte order "P" comes before "_", which puts credPath ahead of cred_path.
  EXPECT_EQ(WriteJSON(r->Configured), R"({"credPath":"/new","cred_path":"/hand","enabled":true})");
  EXPECT_EQ(r->Effective["cred_path"], "/new");
  // The text is compared exactly: two spaces of indent, sorted keys at every level, 1.50 with its
  // trailing zero, and "features" turned from a string into an object that mirrors the enabled
  // switch.
  EXPECT_EQ(ReadFile(Explicit()).value(), R"({
  "channels": {
    "other": 1,
    "wechat": {
      "credPath": "/new",
      "cred_path": "/hand",
      "enabled": true
    }
  },
  "features": {
    "wechat": true
  },
  "zeta": 1.50
}
)");
  EXPECT_EQ(LoadConfigFrom(Explicit())->Channels.Wechat.CredPath, "/new");

  tmp_.Write("etc/serve.json", R"({"channels": "text"})");
  // Even an empty patch writes: "channels" becomes an object with an empty feishu entry.
  // "features" is created but stays empty, since neither the patch nor the file has an "enabled"
  // to mirror.
  ASSERT_TRUE(state->UpdateChannel("feishu", "{}", nullptr));
  EXPECT_EQ(WriteJSON(*ParseJSON(ReadFile(Explicit()).value())),
            R"({"channels":{"feishu":{}},"features":{}})");
  tmp_.Write("etc/serve.json", "null");
  // Null is valid JSON but has no members to merge into, so it is refused, unlike a blank or
  // nonexistent file, which starts from an empty object.
  auto null_file = state->UpdateChannel("feishu", "{}", nullptr);
  ASSERT_FALSE(null_file);
  EXPECT_EQ(null_file.error().message(),
            "parse writable serve config " + Explicit() + ": expected an object, got null");
}

// The reader matches serve.json's keys without regard to letter case (the last match wins):
// a patch writes into the member it reads and drops the twins nothing reads, so another
// channel's settings spelled in another case survive the next start.
TEST_F(ServeConfigStateTest, ChannelPatchWritesWhereTheReaderReads) {
  RunOptions o;
  o.ConfigPath = Explicit();
  auto state = Load(o);
  // `check` looks at the configuration a new load gives and `written` at the file's keys, because
  // a wrong spelling could still load correctly while leaving a dead twin behind.
  struct Case {
    std::string name, file, platform, patch;
    std::function<void(const Config&)> check;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"sections in another case",
       R"({"Channels": {"feishu": {"appId": "app", "appSecret": "s3", "allowedUsers": ["ou_x"]}},
           "Features": {"feishu": true}})",
       "wechat", R"({"enabled": true, "credPath": "/cred"})",
       [](const Config& c) {
         // The Feishu settings must survive a patch for the other channel. A second, lower-case
         // "channels" added at the end would be the one read and would hide them.
         EXPECT_EQ(c.Channels.Feishu.AppID, "app");
         EXPECT_EQ(c.Channels.Feishu.AppSecret, "s3");
         EXPECT_EQ(c.Channels.Feishu.AllowedUsers, std::vector<std::string>{"ou_x"});
         EXPECT_TRUE(c.Features.feishu);
         EXPECT_TRUE(c.Channels.Wechat.Enabled);
         EXPECT_EQ(c.Channels.Wechat.CredPath, "/cred");
       },
       R"({"Channels":{"feishu":{"allowedUsers":["ou_x"],"appId":"app","appSecret":"s3"},)"
       R"("wechat":{"credPath":"/cred","enabled":true}},"Features":{"feishu":true,"wechat":true}})"},
      {"the platform and its keys in another case",
       R"({"channels": {"Feishu": {"AppID": "old", "appsecret": "s", "Enabled": false}},
           "features": {"FEISHU": false}})",
       "feishu", R"({"appId": "new", "enabled": true})",
       [](const Config& c) {
         // The patch says appId, and the value lands in the existing "AppID". In the same way
         // "enabled" goes to "Enabled" and to "FEISHU" under features.
         EXPECT_EQ(c.Channels.Feishu.AppID, "new");
         EXPECT_EQ(c.Channels.Feishu.AppSecret, "s");
         EXPECT_TRUE(c.Channels.Feishu.Enabled);
         EXPECT_TRUE(c.Features.feishu);
       },
       R"({"channels":{"Feishu":{"AppID":"new","Enabled":true,"appsecret":"s"}},)"
       R"("features":{"FEISHU":true}})"},
      {"twins already in the file: the one read is kept",
       R"({"channels": {"wechat": {"credPath": "/dead"}}, "Channels": {"wechat": {"workDir": "/w"}}})",
       "wechat", R"({"autoTyping": true})",
       [](const Config& c) {
         // The capitalised "Channels" comes last and is the one read. Its twin holding "/dead" is
         // dropped, so CredPath is empty and does not come back to life.
         EXPECT_EQ(c.Channels.Wechat.WorkDir, "/w");
         EXPECT_TRUE(c.Channels.Wechat.AutoTyping);
         EXPECT_EQ(c.Channels.Wechat.CredPath, "");
       },
       R"({"Channels":{"wechat":{"autoTyping":true,"workDir":"/w"}},"features":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmp_.Write("etc/serve.json", c.file);
    // Only proves that the starting file is valid, so that a later failure points at the patch.
    auto before = LoadConfigFrom(Explicit());
    ASSERT_TRUE(before) << before.error().message();
    // The state is not reloaded between cases and its live record carries over from one to the
    // next, which is why the checks use a fresh load of the file.
    auto r = state->UpdateChannel(c.platform, c.patch, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    auto after = LoadConfigFrom(Explicit());
    ASSERT_TRUE(after) << after.error().message();
    c.check(*after);
    // Parsing and writing again removes the indentation but keeps the key order. Capitals sort
    // before small letters, hence "AppID", "Enabled", "appsecret".
    EXPECT_EQ(WriteJSON(*ParseJSON(ReadFile(Explicit()).value())), c.written);
  }
}

// The sender lists and service addresses are edited like the other channel keys: the patch
// reaches the apply function, the file and the reply, and a refused list leaves the file as
// it was.
TEST_F(ServeConfigStateTest, ChannelPatchCarriesSenderListsAndAddresses) {
  RunOptions o;
  o.ConfigPath = Explicit();
  auto state = Load(o);
  tmp_.Write("etc/serve.json", R"({"channels": {"feishu": {"allowedUsers": ["old"]}}})");
  const std::string before = ReadFile(Explicit()).value();
  // One number among the senders refuses the whole list; "ou_1" is not taken over alone.
  ASSERT_FALSE(state->UpdateChannel("feishu", R"({"allowedUsers": ["ou_1", 7]})", nullptr));
  EXPECT_EQ(ReadFile(Explicit()).value(), before);

  std::shared_ptr<const Config> applied;
  auto r = state->UpdateChannel(
      "feishu",
      R"({"allowedUsers": ["ou_1"], "allowedChats": ["oc_9"], "domain": "http://127.0.0.1:1"})",
      [&](std::shared_ptr<const Config> c) {
        // Keeps the record beyond the callback, which is allowed because updates replace the
        // shared record and do not alter it.
        applied = c;
        return Ok();
      });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(applied);
  // The old entry is gone: a list in a patch replaces the stored one and does not extend it.
  EXPECT_EQ(applied->Channels.Feishu.AllowedUsers, std::vector<std::string>{"ou_1"});
  EXPECT_EQ(applied->Channels.Feishu.AllowedChats, std::vector<std::string>{"oc_9"});
  EXPECT_EQ(applied->Channels.Feishu.Domain, "http://127.0.0.1:1");
  // The reply uses snake_case keys, so allowedUsers from the patch is looked up as allowed_users.
  EXPECT_EQ(WriteJSON(r->Effective["allowed_users"]), R"(["ou_1"])");
  auto loaded = LoadConfigFrom(Explicit());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Channels.Feishu.AllowedChats, std::vector<std::string>{"oc_9"});

  // Works on the file the Feishu patch left, and so also covers adding a platform entry that did
  // not exist.
  ASSERT_TRUE(state->UpdateChannel(
      "wechat", R"({"allowedUsers": ["wx_a", "wx_b"], "ilinkBaseUrl": "http://127.0.0.1:2"})",
      nullptr));
  loaded = LoadConfigFrom(Explicit());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Channels.Wechat.AllowedUsers, (std::vector<std::string>{"wx_a", "wx_b"}));
  EXPECT_EQ(loaded->Channels.Wechat.IlinkBaseURL, "http://127.0.0.1:2");
  // An empty list empties: nobody but the logged-in account may write again.
  ASSERT_TRUE(state->UpdateChannel("wechat", R"({"allowedUsers": []})", nullptr));
  // An empty list counts as a value given, not as a key left out, so it clears the two senders
  // stored before.
  EXPECT_TRUE(LoadConfigFrom(Explicit())->Channels.Wechat.AllowedUsers.empty());
}

// A whole-document update replaces only the keys it carries: authentication goes off only
// when the body says so, its tokens never go by omission, and a body that carries no setting
// changes nothing.
TEST_F(ServeConfigStateTest, AnUpdateReplacesOnlyTheKeysItCarries) {
  RunOptions o;
  o.ConfigPath = Explicit();
  const std::string token = "user-token-0123456789abcdef";
  const std::string original =
      R"({"auth": {"enabled": true, "tokens": [")" + token + R"("]}, "model": "m1", "odd": 1})";
  tmp_.Write("etc/serve.json", original);
  // Loaded after the file was written, so the live record starts with authentication on and the
  // token in place.
  auto state = Load(o);
  // An object with only unknown keys is reported as "none", just like an empty one. The last body
  // is refused for its combination: "short" has 5 characters, below the 16 that a public listen
  // address asks for.
  struct Refused {
    const char* body;
    const char* message;
  } refused[] = {
      {"{}", "decode serve config: expected an object with at least one setting, got none"},
      {"null", "decode serve config: expected an object with at least one setting, got null"},
      {R"({"message": "x"})",
       "decode serve config: expected an object with at least one setting, got none"},
      {"[]", "decode serve config: expected an object with at least one setting, got array"},
      {R"({"auth": {"tokens": [""]}})", "decode serve config: auth.tokens holds an empty token"},
      {R"({"listen": "0.0.0.0:9", "auth": {"tokens": ["short"]}})",
       "decode serve config: an API token of 5 characters cannot guard public listen address "
       "\"0.0.0.0:9\": use at least 16"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body);
    auto updated = state->UpdateFull(r.body, nullptr);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message(), r.message);
    // The file and the live record are checked after each refusal, since an update can be refused
    // before the write or after it, and the outcome has to be the same.
    EXPECT_EQ(ReadFile(Explicit()).value(), original);
    EXPECT_TRUE(state->Effective()->API.auth.enabled);
    EXPECT_EQ(state->Effective()->API.auth.tokens, std::vector<std::string>{token});
  }

  ASSERT_TRUE(state->UpdateFull(R"({"model": "m2"})", nullptr));
  auto file = LoadConfigFrom(Explicit());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->API.model, "m2");
  EXPECT_TRUE(file->API.auth.enabled);
  EXPECT_EQ(file->API.auth.tokens, std::vector<std::string>{token});
  // A member the configuration does not know is carried over from the old document. Reading the
  // raw text is needed because a loaded configuration would not show it.
  EXPECT_TRUE(ReadFile(Explicit()).value().find("\"odd\": 1") != std::string::npos);

  ASSERT_TRUE(state->UpdateFull(R"({"auth": {"enabled": false}})", nullptr));
  EXPECT_FALSE(state->Effective()->API.auth.enabled);
  file = LoadConfigFrom(Explicit());
  // The merge reaches into nested objects: a body with only auth.enabled changes that one member,
  // and the tokens beside it stay.
  EXPECT_FALSE(file->API.auth.enabled);
  EXPECT_EQ(file->API.auth.tokens, std::vector<std::string>{token}) << "kept for turning it on";
}

// The web UI writing the project's file: a file the trust record vouched for stays vouched for
// with what the user wrote; an untrusted one keeps its gated keys ignored.
TEST_F(ServeConfigStateTest, AWriteToATrustedProjectFileKeepsItTrusted) {
  tmp_.Write("project/.quarn/serve.json", R"({"model": "m"})");
  auto state = Load();
  ASSERT_EQ(state->WritableLayer(), "project");
  // The file so far sets only the model. The update adds gated values, so the trust has to be
  // recorded for values that were not there when it was inspected.
  ASSERT_TRUE(state->UpdateFull(R"({"listen": "0.0.0.0:7999", "auth": {"enabled": true,
      "tokens": ["user-token-0123456789abcdef"]}})",
                                nullptr));
  EXPECT_EQ(state->Effective()->API.listen, "0.0.0.0:7999");
  // A second state has to find the trust in the stored record, as nothing is shared with the first
  // one in memory.
  EXPECT_EQ(Load()->Effective()->API.listen, "0.0.0.0:7999") << "trusted after a restart too";

  // A hand edit of a gated value is the repository's, not the user's: untrusted again, and a
  // later write through the API does not vouch for it.
  tmp_.Write("project/.quarn/serve.json", R"({"listen": "0.0.0.0:7998", "model": "m"})");
  state = Load();
  // The changed value no longer matches the recorded hash, so the gated listen is ignored and the
  // default applies.
  EXPECT_EQ(state->Effective()->API.listen, "127.0.0.1:7872");
  // The file was untrusted before this write, so no hash is recorded afterwards and 7998 stays
  // without effect, although it is still in the file.
  ASSERT_TRUE(state->UpdateFull(R"({"model": "m3"})", nullptr));
  EXPECT_EQ(state->Effective()->API.listen, "127.0.0.1:7872");
  EXPECT_EQ(state->Effective()->API.model, "m3");
  // Reads describes the load and is not renewed by an update. The project file is the last entry,
  // and only listen is named as ignored: the model beside it is not gated.
  auto reads = state->Reads();
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back().Layer, "project");
  EXPECT_FALSE(reads.back().Trusted);
  EXPECT_EQ(reads.back().Ignored, std::vector<std::string>{"listen"});
}

}  // namespace
}  // namespace quarn::serve::config
