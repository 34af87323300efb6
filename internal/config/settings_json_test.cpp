/*
 * Tests that pin how settings documents are read over a record and written back. They hand short
 * JSON texts to the Unmarshal functions, then check the members, the recorded keys, the error text
 * or the rewritten document. Tests that start from DefaultSettings show what a document leaves in
 * place, while tests that start from an empty record show what reading or writing adds by itself.
 * Several tests read more than one document into the same record, and there the order matters,
 * because later checks rely on what earlier reads left.
 */
#include "internal/config/settings_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/catalogue.hpp"
#include "internal/config/test_fixture.hpp"

namespace quarn::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using SettingsJSON = testing::ConfigTest;  // DefaultSettings reads the platform folders

std::set<std::string, std::less<>> Keys(std::initializer_list<const char*> keys) {
  return {keys.begin(), keys.end()};
}

// The built-in catalogue row serves as the yardstick: members the document leaves out must still
// equal it after the read.
TEST_F(SettingsJSON, ProviderEntryIsReadOverTheHeldEntry) {
  Settings s = DefaultSettings();
  ASSERT_TRUE(UnmarshalSettings(R"({"providers": {"anthropic": {"apiKey": "sk-1"}}})", s));
  const ProviderConfig& anthropic = s.providers.at("anthropic");
  const ProviderConfig& row = BuiltinProviders().at("anthropic");
  EXPECT_EQ(anthropic.apiKey, "sk-1");
  EXPECT_EQ(anthropic.baseUrl, row.baseUrl);
  EXPECT_EQ(anthropic.api, row.api);
  EXPECT_EQ(anthropic.models.size(), row.models.size());
  // Only keys written in a document count, so baseUrl and api are missing here although both hold
  // catalogue values.
  EXPECT_EQ(anthropic.fieldSet, Keys({"apiKey"}));
  // An entry no document has named has no key record at all, which tells untouched defaults from
  // entries the user wrote.
  EXPECT_FALSE(s.providers.at("openai").fieldSet);

  // A provider no layer has yet is created; its keys and its model's keys are recorded as
  // written, known or not.
  ASSERT_TRUE(UnmarshalSettings(
      R"({"providers": {"mine": {"baseUrl": "http://127.0.0.1:1", "Extra": 1,
                                 "models": [{"id": "m1"}]}}})",
      s));
  const ProviderConfig& mine = s.providers.at("mine");
  EXPECT_EQ(mine.baseUrl, "http://127.0.0.1:1");
  EXPECT_EQ(mine.fieldSet, Keys({"baseUrl", "Extra", "models"}));
  ASSERT_EQ(mine.models.size(), 1u);
  // Key records don't mix between levels: "id" belongs to the model's record, while the provider's
  // record holds just "models".
  EXPECT_EQ(mine.models[0].fieldSet, Keys({"id"}));

  // A second document adds its keys to the record.
  ASSERT_TRUE(UnmarshalSettings(R"({"providers": {"anthropic": {"api": ""}}})", s));
  // The entry is looked up afresh, so the check doesn't depend on the earlier reference staying
  // valid across another read.
  EXPECT_EQ(s.providers.at("anthropic").fieldSet, Keys({"apiKey", "api"}));
  // An explicit empty string is a value like any other and replaces the catalogue's api; only an
  // absent key would have kept it.
  EXPECT_EQ(s.providers.at("anthropic").api, "");
}

TEST_F(SettingsJSON, ListInADocumentReplacesTheHeldList) {
  Settings s = DefaultSettings();
  ASSERT_TRUE(
      UnmarshalSettings(R"({"providers": {"deepseek-openai": {"models": [{"id": "mine"}]}}})", s));
  const auto& models = s.providers.at("deepseek-openai").models;
  ASSERT_EQ(models.size(), 1u);
  // Nothing of the catalogue model that stood at index 0 leaks into the user's model.
  EXPECT_EQ(models[0].id, "mine");
  EXPECT_EQ(models[0].name, "");
  EXPECT_EQ(models[0].contextWindow, 0);
  EXPECT_FALSE(models[0].cost);
  EXPECT_TRUE(models[0].input.empty());

  ASSERT_TRUE(UnmarshalSettings(R"({"sandbox": {"passEnv": ["A"]}, "skillHub":
      {"markets": [{"id": "m"}]}})",
                                s));
  EXPECT_THAT(s.sandbox.passEnv, ElementsAre("A"));
  EXPECT_EQ(s.sandbox.level, "none");  // other members of the record stay
  ASSERT_EQ(s.skillHub.markets.size(), 1u);
  // Replacing the markets list must not reset its sibling members in the same record.
  EXPECT_EQ(s.skillHub.defaultInstallScope, "project");
}

TEST_F(SettingsJSON, ReadingRules) {
  Settings s = DefaultSettings();
  // Keys match in any letter case; null empties optionals and lists, keeps scalars.
  ASSERT_TRUE(UnmarshalSettings(R"({"DEFAULTMODEL": "m", "enablePlanTool": null,
      "theme": null, "approval": {"bashWhitelist": null}, "skills": {"disabled": ["x"]},
      "maintenance": null, "compaction": null})",
                                s));
  EXPECT_EQ(s.defaultModel, "m");
  EXPECT_FALSE(s.enablePlanTool.has_value());
  // With the optional empty, the accessor falls back to enabled, so null means "use the default"
  // and not "off".
  EXPECT_TRUE(s.IsPlanToolEnabled());
  // theme is a plain member, so null leaves the default in place.
  EXPECT_EQ(s.theme, "dark");
  EXPECT_TRUE(s.approval.bashWhitelist.empty());
  EXPECT_THAT(s.SkillsDisabled(), ElementsAre("x"));
  // null for a whole record is passed over too; otherwise compaction would lose its enabled
  // default.
  EXPECT_TRUE(s.compaction.enabled);

  // A map gains and replaces the entries a document names.
  ASSERT_TRUE(UnmarshalSettings(R"({"providers": {"openai": {"headers": {"X-A": "1"}}}})", s));
  const auto& headers = s.providers.at("openai").headers;
  // One header comes with the default entry and the document adds X-A, which makes two; replacing
  // the whole map would give one.
  EXPECT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers.at("X-A"), "1");
}

TEST_F(SettingsJSON, BadDocumentsNameTheKeyAndChangeNothing) {
  struct Case {
    const char* document;
    const char* error;
  };
  // Each level puts its own name in front of the inner message, so the text reads as a path to the
  // bad value. Elements count from 0: in the second case {"id": "a"} is element 0 and 7 is element
  // 1. That case also fails after a good element, so a half-read list must not reach the record.
  const Case cases[] = {
      {R"({"sandbox": {"level": 3}})", R"(field "sandbox": field "level": expected a string)"},
      {R"({"providers": {"openai": {"models": [{"id": "a"}, 7]}}})",
       R"(provider "openai": field "models": element 1: expected an object)"},
      {R"({"providers": {"openai": "key"}})", R"(provider "openai": expected an object)"},
      {R"({"retry": {"maxRetries": 2.5}})", "maxRetries"},
      {"[1]", "expected an object"},
      {"{", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    Settings s = DefaultSettings();
    // The openai entry has to stay, because two of the cases read over it.
    erase_if(s.providers, [](const auto& entry) { return entry.first != "openai"; });
    s.defaultModel = "before";
    // The written text stands in for the whole record, so the comparison covers what
    // MarshalSettings writes; fieldSet is not part of it.
    std::string before = MarshalSettings(s);
    auto st = UnmarshalSettings(std::string(c.document), s);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    EXPECT_EQ(MarshalSettings(s), before);
  }
}

TEST_F(SettingsJSON, UnknownKeysAreReportedWithTheirPath) {
  Settings s;
  std::vector<std::string> unknown;
  ASSERT_TRUE(UnmarshalSettings(R"({"themee": 1, "sandbox": {"levle": "x"},
      "providers": {"p": {"apikee": "k", "models": [{"nmae": "n"}]}}})",
                                s, {.unknown_keys = &unknown}));
  // Map keys join the path as plain parts and list positions as [n]. The order of the reports is
  // left open.
  EXPECT_THAT(unknown, UnorderedElementsAre("themee", "sandbox.levle", "providers.p.apikee",
                                            "providers.p.models[0].nmae"));
}

TEST_F(SettingsJSON, ProjectDocumentsMarkTheirSecretValues) {
  Settings s = DefaultSettings();
  // This read runs without from_project, so X-G must stay unmarked when the project document later
  // adds X-P to the same map.
  ASSERT_TRUE(UnmarshalSettings(R"({"providers": {"openai": {"headers": {"X-G": "g"}}}})", s));
  ASSERT_TRUE(UnmarshalSettings(R"({"providers": {"openai": {"apiKey": "k",
      "headers": {"X-P": "p"}}}, "imageGeneration": {"token": "t"}})",
                                s, {.from_project = true}));
  const auto& openai = s.providers.at("openai");
  EXPECT_TRUE(openai.fromProject.apiKey);
  EXPECT_EQ(openai.fromProject.headers, Keys({"X-P"}));
  EXPECT_TRUE(s.imageGeneration.tokenFromProject);
  EXPECT_FALSE(s.providers.at("anthropic").fromProject.apiKey);
}

TEST_F(SettingsJSON, WritingOrderAndEmptyKeys) {
  // An empty record has no toolExecution and writes its top-level keys sorted; records keep
  // their own order.
  Settings empty;
  // Sorting applies to the top level alone: compaction still writes reserveTokens before
  // keepRecentTokens.
  EXPECT_EQ(WriteJSON(SettingsToJSON(empty)),
            R"({"approval":{},"compaction":{"enabled":false,"reserveTokens":0,)"
            R"("keepRecentTokens":0},"contextFiles":{"enabled":false},"imageGeneration":{},)"
            R"("retry":{"enabled":false,"maxRetries":0,"baseDelayMs":0},"sandbox":{"enabled":)"
            R"(false,"level":"","allowNetwork":false},"skillHub":{},"statusLine":{},)"
            R"("webSearch":{},"worktree":{}})");

  Settings s;
  // A non-empty toolExecution is what switches the writer from sorted keys to record order.
  s.toolExecution.mode = "parallel";
  s.theme = "light";
  s.enableArtifact = false;  // a present optional is written even when false
  ordered_json j = SettingsToJSON(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("toolExecution", "statusLine", "enableArtifact", "webSearch",
                                "imageGeneration", "contextFiles", "skillHub", "compaction",
                                "sandbox", "theme", "retry", "approval", "worktree"));
  EXPECT_EQ(j["toolExecution"], ordered_json::parse(R"({"mode":"parallel"})"));
}

TEST_F(SettingsJSON, ModelWriting) {
  ModelConfig m;
  m.id = "m";
  m.name = "M";
  m.contextWindow = 5;
  m.temperature = 0;  // an explicit 0 is kept
  m.cost = CostConfig{.input = 1, .output = 2};
  EXPECT_EQ(WriteJSON(ModelConfigToJSON(m)),
            R"({"id":"m","name":"M","contextWindow":5,"temperature":0,)"
            R"("cost":{"input":1,"output":2}})");
  EXPECT_FALSE(m.MaxTokensWasSet());

  m.SetMaxTokens(0);
  EXPECT_TRUE(m.MaxTokensWasSet());
  // Now maxTokens appears and the keys are sorted, so contextWindow and cost move ahead of id.
  EXPECT_EQ(WriteJSON(ModelConfigToJSON(m)),
            R"({"contextWindow":5,"cost":{"input":1,"output":2},"id":"m","maxTokens":0,)"
            R"("name":"M","temperature":0})");

  // The explicit 0 survives a save and a reload.
  ModelConfig back;
  ASSERT_TRUE(UnmarshalModelConfig(WriteJSON(ModelConfigToJSON(m)), back));
  EXPECT_TRUE(back.MaxTokensWasSet());
  EXPECT_EQ(back.temperature, 0.0);
}

TEST_F(SettingsJSON, ProviderWithoutModelsAndEscapes) {
  ProviderConfig p;
  p.apiKey = "<&>\u2028";
  // The keys are out of order at both levels on purpose: the writer must turn z, a into a, z and
  // y, b into b, y.
  p.responses.hostedTools.webSearch = ordered_json::parse(R"({"z": 1, "a": {"y": 2, "b": 3}})");
  p.responses.structuredOutput.schema = R"({"type":"object"})";
  std::string text = WriteJSON(ProviderConfigToJSON(p));
  // The schema is held as JSON text but written as an object, not as a quoted string. A provider
  // without models writes "models":null, which reads back as an absent list.
  EXPECT_EQ(text,
            R"({"apiKey":"\u003c\u0026\u003e\u2028","responses":{"structuredOutput":{"schema":)"
            R"({"type":"object"}},"toolControl":{},"hostedTools":{"webSearch":{"a":{"b":3,"y":2},)"
            R"("z":1}}},"models":null})");
  ProviderConfig back;
  ASSERT_TRUE(UnmarshalProviderConfig(text, back));
  EXPECT_EQ(back.apiKey, p.apiKey);
  EXPECT_EQ(back.responses.structuredOutput.schema, R"({"type":"object"})");
  EXPECT_EQ(back.responses.hostedTools.webSearch["a"]["y"], 2);
}

TEST_F(SettingsJSON, DefaultsRoundTrip) {
  Settings defaults = DefaultSettings();
  std::string text = MarshalSettings(defaults);
  // Having providers first proves record order, and so a non-empty toolExecution in the defaults;
  // sorted keys would start with approval.
  EXPECT_TRUE(text.starts_with("{\n  \"providers\": {\n"));
  EXPECT_FALSE(text.ends_with("\n"));
  Settings back;
  ASSERT_TRUE(UnmarshalSettings(text, back));
  // The text is read into an empty record, so whatever the writer dropped or the reader missed
  // would show up as a difference here.
  EXPECT_EQ(MarshalSettings(back), text);
  // These counts follow the built-in catalogue and must change along with it.
  EXPECT_EQ(back.providers.size(), 63u);
  EXPECT_DOUBLE_EQ(back.providers.at("openrouter").models.size(), 18u);
}

}  // namespace
}  // namespace quarn::config
