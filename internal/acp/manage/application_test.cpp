/*
 * Drives the application settings and environment handlers with whole JSON-RPC requests, then
 * compares both the answer and the file left on disk. A test writes a stored file first where its
 * starting content matters, sends the request through the fixture's own host, and reads the file
 * back, because the answer shows a cleaned-up view while the file must keep what was sent. That
 * host also collects the artifact switch values that successful patches push out, which shows
 * whether a patch took effect beyond the file. Rejected requests must leave the file byte for byte
 * as it was. The tables of cases run against one file per test, so an accepted case stays in place
 * for the cases after it.
 */
#include "internal/acp/manage/application.hpp"

#include <gtest/gtest.h>

#include "internal/acp/manage/manage_test_fixture.hpp"

namespace quarn::acp::manage {
namespace {

// Records the artifact switch the patches re-apply.
class ArtifactHost : public testing::RecordingHost {
 public:
  // Records the value instead of acting on it, so a test can check both how often the switch was
  // applied and with what value.
  void applyACPArtifactSetting(bool enabled) override { applied.push_back(enabled); }
  std::vector<bool> applied;
};

// Shared by the settings tests and, through the EnvManage alias, by the environment tests. Call
// returns the whole response, so a test picks out "result" or "error" itself.
class ApplicationManage : public testing::ManageTest {
 protected:
  ordered_json Patch(const std::string& patch) {
    // Emptied before each patch, so that applied holds what this one patch caused. Without it, a
    // second patch would be compared with the values of the first as well.
    host_.applied.clear();
    return Call("quarn/manage/application/patch", R"({"patch": )" + patch + "}");
  }
  // As the fixture's Call, answered through the host of this fixture.
  ordered_json Call(std::string method, std::string params) {
    // The params text is spliced in unparsed, which lets the tables send arrays or odd values as
    // they are. An empty string leaves the params member out of the request altogether, which is a
    // different input from "{}".
    const std::string text = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"" +
                             (params.empty() ? "" : ",\"params\":" + params) + "}";
    auto req = rpc::decodeRequest(rpc::Line::Copy(text));
    EXPECT_TRUE(req) << text;
    // Counted before the call so that the check after it proves exactly one reply per request;
    // with none or two, back() would not be a dependable answer.
    const std::size_t before = host_.lines.size();
    HandleManageRequest(host_, *req);
    EXPECT_EQ(host_.lines.size(), before + 1) << method;
    // A handler that sent nothing has already failed the count check, which does not stop the
    // test, so back() must not be reached on an empty list.
    return host_.lines.empty() ? ordered_json() : host_.lines.back();
  }
  ArtifactHost host_;
};

// Each member sets up one edge: a blank mode, a token that refers to a variable expected to be
// unset, an empty list, a mode in the wrong case with spaces, and a concurrency below the minimum.
// The members "later" and "future" are there to survive a patch untouched, and 1.50 and 2.50 would
// lose their last zero if they were rewritten as plain numbers.
constexpr std::string_view kStoredSettings = R"({
  "defaultMode": "  ",
  "imageGeneration": {"token": "${QUARN_TEST_UNSET_TOKEN}"},
  "approval": {"bashWhitelist": []},
  "later": {"n": 1.50},
  "sandbox": {"level": "standard", "passEnv": ["PATH", "LANG"], "future": 2.50},
  "toolExecution": {"mode": " SEQUENTIAL ", "maxConcurrency": 0}
})";

// The view repairs stored values that a patch would refuse: " SEQUENTIAL " is shown as
// "sequential", although the same text sent in a patch is an error.
TEST_F(ApplicationManage, ViewFillsDefaultsAndHidesTheToken) {
  WriteGlobal(kStoredSettings);
  ordered_json view = Call("quarn/manage/application/get", "")["result"];
  EXPECT_EQ(view.size(), 10u);
  // The stored mode is two spaces, which counts as not set and gives way to the default.
  EXPECT_EQ(view["defaults"]["defaultMode"], "yolo");
  EXPECT_EQ(view["defaults"]["updateCheck"], true);
  EXPECT_EQ(view["toolExecution"]["mode"], "sequential");
  // The stored 0 is below the minimum of 1, so the view shows the default of 10 instead.
  EXPECT_EQ(view["toolExecution"]["maxConcurrency"], 10);
  EXPECT_TRUE(view["approval"]["bashWhitelist"].is_null()) << "an empty list";
  EXPECT_TRUE(view["approval"]["bashBlacklist"].is_null());
  EXPECT_EQ(view["imageGeneration"]["tokenConfigured"], false) << "an unset reference";
  EXPECT_FALSE(view["imageGeneration"].contains("token"));

  // Replaces the unset reference with a literal token, which turns the flag to true.
  ordered_json patched = Patch(R"({"imageGeneration": {"token": "img-secret-123456"}})");
  EXPECT_EQ(patched["result"]["imageGeneration"]["tokenConfigured"], true);
  // Searches the whole response rather than the one section, so a token echoed in another place
  // would fail too.
  EXPECT_EQ(WriteJSON(patched).find("img-secret"), std::string::npos);
}

// A patch merges key by key inside a section: members it does not name, known or not, stay in the
// file.
TEST_F(ApplicationManage, PatchMergesSectionsAndKeepsStoredText) {
  WriteGlobal(kStoredSettings);
  // The members of "defaults" sit at the top level of the file, while "sandbox" and "retry" are
  // objects of their own. The stored file has no "retry", so that section is created by the patch.
  ordered_json answer = Patch(R"({"sandbox": {"level": "strict"}, "retry": {"maxRetries": 3},
      "defaults": {"defaultMode": " plan ", "enableACPArtifact": true}})");
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  // The answer shows the trimmed mode, while the file checked below keeps the spaces around it.
  EXPECT_EQ(answer["result"]["defaults"]["defaultMode"], "plan");
  EXPECT_EQ(answer["result"]["sandbox"]["level"], "strict");
  EXPECT_EQ(answer["result"]["retry"]["maxRetries"], 3);
  EXPECT_EQ(host_.applied, std::vector<bool>{true});

  // Keeping the number text is what lets the checks below tell 2.50 from 2.5.
  auto doc = ParseJSON(Read(global_file()), {.keep_number_text = true});
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["defaultMode"], " plan ") << "stored as sent";
  // The level changed from standard to strict, and the other two members were carried over. The
  // expected keys are in byte order, although the stored text began with "level".
  EXPECT_EQ(WriteJSON((*doc)["sandbox"]),
            R"({"future":2.50,"level":"strict","passEnv":["PATH","LANG"]})");
  EXPECT_EQ(WriteJSON((*doc)["later"]), R"({"n":1.50})");
  EXPECT_EQ(WriteJSON((*doc)["retry"]), R"({"maxRetries":3})");

  // Every successful patch re-applies the switch, whatever it changed.
  Patch(R"({"statusLine": {"padding": 2}})");
  // This patch did not name the switch. The value true comes from the file written by the patch
  // before, and there is one entry because Patch emptied the list first.
  EXPECT_EQ(host_.applied, std::vector<bool>{true});
  // A section given as {} or null is written as an object and changes nothing else.
  ASSERT_TRUE(Patch(R"({"compaction": {}, "webSearch": null})").contains("result"));
  doc = ParseJSON(Read(global_file()));
  EXPECT_EQ((*doc)["compaction"], ordered_json::object());
  // The null was not stored as null: it has the same effect as {}.
  EXPECT_EQ((*doc)["webSearch"], ordered_json::object());
}

// One stored file serves all the cases, because none of them may change it. Several cases put a
// valid field beside the bad one, to show that the valid part is not written either.
TEST_F(ApplicationManage, RejectedPatchesWriteNothing) {
  WriteGlobal(kStoredSettings);
  struct Case {
    std::string params;
    std::string code;
    std::string message;
  };
  // With both "zeta" and "alpha" unknown, the message names "alpha", the first in byte order and
  // not the first sent. The "PATCH" case gets as far as the check of the mode, which shows that
  // the member name is matched without regard to case. A patch that is an array has another
  // message than one that is null or empty.
  const Case cases[] = {
      {"", "invalid_params",
       "patch object with at least one supported application section is required"},
      {R"({"patch": {}})", "invalid_params",
       "patch object with at least one supported application section is required"},
      {R"({"patch": null})", "invalid_params",
       "patch object with at least one supported application section is required"},
      {R"({"patch": []})", "invalid_params", "params must be a JSON object"},
      {R"({"patch": {"retry": []}})", "invalid_params", "params must be a JSON object"},
      {R"({"patch": {"retry": {"enabled": true}, "zeta": {}, "alpha": {}}})",
       "application_section_not_allowed", "field \"alpha\" is not allowed"},
      {R"({"patch": {"retry": {"enabled": true, "jitter": 1}}})", "application_field_not_allowed",
       "field \"jitter\" is not allowed"},
      {R"({"patch": {"compaction": {"enabled": true}, "approval": {"bashWhitelist": "ls"}}})",
       "application_field_invalid",
       "field approval.bashWhitelist: an array of strings is required"},
      {R"({"PATCH": {"toolExecution": {"mode": "Sequential"}}})", "application_field_invalid",
       "field toolExecution.mode: must be parallel or sequential"},
  };
  for (const Case& c : cases) {
    ordered_json answer = Call("quarn/manage/application/patch", c.params);
    EXPECT_EQ(Code(answer), c.code) << c.params;
    EXPECT_EQ(Message(answer), c.message) << c.params;
    EXPECT_EQ(answer["error"]["code"], -32602) << c.params;
    // Compared as raw text, so even a rewrite with equal content would fail.
    EXPECT_EQ(Read(global_file()), kStoredSettings) << c.params;
  }
  // An unknown section also returns the sorted list of the sections that may be patched, which a
  // client can use to correct itself.
  ordered_json sections =
      Call("quarn/manage/application/patch", R"({"patch": {"x": {}}})")["error"]["data"];
  EXPECT_EQ(WriteJSON(sections["allowed"]),
            R"(["approval","compaction","contextFiles","defaults","imageGeneration","retry",)"
            R"("sandbox","statusLine","toolExecution","webSearch"])");
  // An unknown key inside a known section gives the section and the key as separate members of the
  // data.
  ordered_json field = Call("quarn/manage/application/patch",
                            R"({"patch": {"defaults": {"authored": 1}}})")["error"]["data"];
  EXPECT_EQ(field["section"], "defaults");
  EXPECT_EQ(field["field"], "authored");
  // These cases go through Call, which does not empty the list, so this one check covers the whole
  // test.
  EXPECT_TRUE(host_.applied.empty());
}

// Checks are made on the JSON text and not on a converted number: 1e3 is a whole number, yet it is
// refused for its exponent.
TEST_F(ApplicationManage, EachKindOnTheRawText) {
  struct Case {
    std::string section, key, value;
    std::string problem;  // empty: accepted
  };
  // Null depends on the field: reserveTokens, extraFiles and model accept it, while
  // maxConcurrency, the two modes and enabled do not. In a list, a null entry is reported like a
  // blank one, but a number makes the whole value "not an array of strings". The default mode may
  // have spaces around it but must be in lower case; the execution mode may have neither spaces
  // nor capitals.
  const Case cases[] = {
      // integer >= 0
      {"compaction", "reserveTokens", "2.5", "an integer >= 0 is required"},
      {"compaction", "reserveTokens", "1e3", "an integer >= 0 is required"},
      {"compaction", "reserveTokens", "\"5\"", "an integer >= 0 is required"},
      {"compaction", "reserveTokens", "-1", "an integer >= 0 is required"},
      {"compaction", "reserveTokens", "true", "an integer >= 0 is required"},
      {"compaction", "reserveTokens", "99999999999999999999", "an integer >= 0 is required"},
      {"compaction", "reserveTokens", "null", ""},
      {"compaction", "reserveTokens", "0", ""},
      // integer >= 1
      {"toolExecution", "maxConcurrency", "null", "an integer >= 1 is required"},
      {"toolExecution", "maxConcurrency", "0", "an integer >= 1 is required"},
      {"toolExecution", "maxConcurrency", "4", ""},
      // string list
      {"contextFiles", "extraFiles", R"(["a", "  "])", "array entries must be non-empty strings"},
      {"contextFiles", "extraFiles", R"(["a", null])", "array entries must be non-empty strings"},
      {"contextFiles", "extraFiles", R"(["a", 1])", "an array of strings is required"},
      {"contextFiles", "extraFiles", R"({"a": 1})", "an array of strings is required"},
      {"contextFiles", "extraFiles", "null", ""},
      {"contextFiles", "extraFiles", R"(["AGENTS.md"])", ""},
      // mode and execution mode
      {"defaults", "defaultMode", "\"PLAN\"", "must be one of agent, plan, yolo, os"},
      {"defaults", "defaultMode", "null", "must be one of agent, plan, yolo, os"},
      {"defaults", "defaultMode", "\" os \"", ""},
      {"toolExecution", "mode", "\" parallel\"", "must be parallel or sequential"},
      {"toolExecution", "mode", "\"sequential\"", ""},
      // boolean and string
      {"retry", "enabled", "\"true\"", "a boolean value is required"},
      {"retry", "enabled", "null", "a boolean value is required"},
      {"webSearch", "model", "3", "a string value is required"},
      {"webSearch", "model", "null", ""},
      {"webSearch", "model", "\"\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section + "." + c.key + " = " + c.value);
    ordered_json answer =
        Patch(R"({")" + c.section + R"(": {")" + c.key + R"(": )" + c.value + "}}");
    if (c.problem.empty()) {
      ASSERT_TRUE(answer.contains("result")) << answer.dump();
      auto doc = ParseJSON(Read(global_file()), {.keep_number_text = true});
      ASSERT_TRUE(doc);
      // A "defaults" key is looked up at the top level of the file and the others inside their
      // section. The expected text is the sent value parsed and written again, so " os " must
      // still have its spaces.
      EXPECT_EQ(RawText((*(c.section == "defaults" ? &*doc : &(*doc)[c.section]))[c.key]),
                WriteJSON(*ParseJSON(c.value)))
          << "stored as sent";
    } else {
      // The message names the field by section and key even for "defaults", which has no object of
      // that name in the file.
      EXPECT_EQ(Message(answer), "field " + c.section + "." + c.key + ": " + c.problem);
      EXPECT_EQ(Code(answer), "application_field_invalid");
    }
  }
}

// The request is valid and the stored file is at fault, so the code is -32000 and not -32602. The
// patch must not replace the odd value with an object of its own.
TEST_F(ApplicationManage, StoredSectionThatIsNotAnObject) {
  WriteGlobal(R"({"retry": [1]})");
  ordered_json answer = Patch(R"({"retry": {"enabled": true}})");
  EXPECT_EQ(Code(answer), "settings_unavailable");
  EXPECT_EQ(answer["error"]["code"], -32000);
  EXPECT_TRUE(Message(answer).starts_with("parse settings key retry: ")) << Message(answer);
  EXPECT_EQ(Read(global_file()), R"({"retry": [1]})");
}

// ---- environment ----

using EnvManage = ApplicationManage;

// Values never reach the client, and the names come back sorted although the file has ZED first.
TEST_F(EnvManage, ListsNamesOnlyAndPatches) {
  Write(config_dir() / "env.json", R"({"vars": {"ZED": "z-secret", "ALPHA": ""}})");
  ordered_json view = Call("quarn/manage/env/get", "")["result"];
  // ALPHA holds an empty string and still counts as configured: the flag tells that the variable
  // is present, not that it has text.
  EXPECT_EQ(WriteJSON(view), R"({"variables":[{"name":"ALPHA","valueConfigured":true},)"
                             R"({"name":"ZED","valueConfigured":true}]})");

  // The name is trimmed at its ends but keeps its inner space, and the value is stored untouched.
  // Unsetting ABSENT, which does not exist, is no error.
  ordered_json answer = Call("quarn/manage/env/patch",
                             R"({"set": [{"name": " NEW VAR ", "value": " v "}], "unset": ["ZED",
                                 "ABSENT"]})");
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(WriteJSON(answer["result"]), R"({"variables":[{"name":"ALPHA","valueConfigured":true},)"
                                         R"({"name":"NEW VAR","valueConfigured":true}]})");
  auto doc = ParseJSON(Read(config_dir() / "env.json"));
  EXPECT_EQ((*doc)["vars"]["NEW VAR"], " v ");
  EXPECT_FALSE((*doc)["vars"].contains("ZED"));
}

// Entries are reported by their position in the array, counted from 0, and one bad entry stops the
// whole patch.
TEST_F(EnvManage, RejectedPatchesNameTheEntryAndWriteNothing) {
  constexpr std::string_view kStored = R"({"vars": {"KEEP": "1"}})";
  Write(config_dir() / "env.json", kStored);
  struct Case {
    std::string params, code, message;
    ordered_json data;  // further members expected in the data
  };
  // Names are compared after trimming: "A" and " A " are duplicates, reported at the later index
  // 1, and "KEEP" conflicts with " KEEP". Unknown members are listed in byte order, so "drop"
  // comes before "remove" although it was sent last. A null entry is said to lack its strings,
  // while a plain string such as "A=1" is said to hold more than name and value.
  const std::vector<Case> cases = {
      {"[]", "invalid_params", "params must be a JSON object", {}},
      {"{}", "invalid_params", "set or unset must contain at least one variable", {}},
      {R"({"set": [], "unset": []})",
       "invalid_params",
       "set or unset must contain at least one variable",
       {}},
      {R"({"set": [], "remove": [], "drop": 1})",
       "env_field_not_allowed",
       "field \"drop\" is not allowed",
       {{"rejected", ordered_json::array({"drop", "remove"})}}},
      {R"({"set": null})",
       "env_field_invalid",
       "set must be an array of {name, value} objects",
       {{"field", "set"}}},
      {R"({"set": [{"name": "A"}]})",
       "env_field_invalid",
       "each set entry requires name and value strings",
       {{"field", "set"}, {"index", 0}}},
      {R"({"set": [{"name": "A", "value": "1"}, null]})",
       "env_field_invalid",
       "each set entry requires name and value strings",
       {{"index", 1}}},
      {R"({"set": [{"name": "A", "value": 1}]})",
       "env_field_invalid",
       "each set entry requires name and value strings",
       {{"index", 0}}},
      {R"({"set": [{"name": "A", "value": "1", "x": 1}]})",
       "env_field_invalid",
       "each set entry may contain only name and value",
       {{"index", 0}}},
      {R"({"set": ["A=1"]})",
       "env_field_invalid",
       "each set entry may contain only name and value",
       {{"index", 0}}},
      {R"({"set": [{"name": "A=B", "value": ""}]})",
       "env_name_invalid",
       "set[0]: invalid environment variable name",
       {{"field", "set"}, {"index", 0}}},
      {R"({"set": [{"name": "A", "value": ""}, {"name": " A ", "value": ""}]})",
       "env_name_duplicate",
       "set[1]: duplicate name \"A\"",
       {{"index", 1}}},
      {R"({"unset": "A"})",
       "env_field_invalid",
       "unset must be an array of variable names",
       {{"field", "unset"}}},
      {R"({"unset": ["A", null]})",
       "env_field_invalid",
       "unset must contain only names",
       {{"field", "unset"}, {"index", 1}}},
      {R"({"unset": ["  "]})",
       "env_name_invalid",
       "unset[0]: invalid environment variable name",
       {{"index", 0}}},
      {R"({"unset": ["A", "A "]})",
       "env_name_duplicate",
       "unset[1]: duplicate name \"A\"",
       {{"field", "unset"}, {"index", 1}}},
      {R"({"set": [{"name": "KEEP", "value": "2"}], "unset": [" KEEP"]})",
       "env_name_conflict",
       "name \"KEEP\" cannot appear in both set and unset",
       {{"name", "KEEP"}}},
  };
  for (const Case& c : cases) {
    ordered_json answer = Call("quarn/manage/env/patch", c.params);
    EXPECT_EQ(Code(answer), c.code) << c.params;
    EXPECT_EQ(Message(answer), c.message) << c.params;
    EXPECT_EQ(answer["error"]["code"], -32602) << c.params;
    // Only the listed members are compared, so the data may hold more than a case names.
    for (const auto& [key, value] : c.data.items()) {
      EXPECT_EQ(answer["error"]["data"][key], value) << c.params << " " << key;
    }
    EXPECT_EQ(Read(config_dir() / "env.json"), kStored) << c.params;
  }
}

// Reading tolerates a file that cannot be parsed and shows no variables, but patching refuses it,
// since saving over it would lose the text a user could still repair.
TEST_F(EnvManage, BrokenFileIsRefusedAndKept) {
  constexpr std::string_view kBroken = R"({"vars": {"A": "1",)";
  Write(config_dir() / "env.json", kBroken);
  EXPECT_EQ(WriteJSON(Call("quarn/manage/env/get", "")["result"]), R"({"variables":[]})");
  ordered_json answer = Call("quarn/manage/env/patch", R"({"unset": ["A"]})");
  EXPECT_EQ(answer["error"]["code"], -32000);
  EXPECT_EQ(Code(answer), "env_save_failed");
  EXPECT_TRUE(Message(answer).starts_with("parse env.json: ")) << Message(answer);
  // The ending tells the user that the file was kept; the check after it proves this on the bytes.
  EXPECT_TRUE(Message(answer).ends_with(" (the file was left unchanged)")) << Message(answer);
  EXPECT_EQ(Read(config_dir() / "env.json"), kBroken);
}

}  // namespace
}  // namespace quarn::acp::manage
