/*
 * Exercises the lookups that lay user or project settings over the built-in catalogue and the
 * process environment. Most tests put the environment into a known state, parse a small JSON text
 * over default or empty settings, then check what the resolve functions return. The steps within a
 * test build on each other: a later parse or edit changes the same settings object, and keys are
 * looked up again after each change. Expected model names, counts and limits come from the
 * catalogue, so a change to its rows can require new numbers here.
 */
#include "internal/config/resolve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/catalogue.hpp"
#include "internal/config/settings_json.hpp"
#include "internal/config/test_fixture.hpp"

namespace quarn::config {
namespace {

using ::testing::ElementsAre;

using Resolve = testing::ConfigTest;

// Keeps the list order, so the ElementsAre checks below test the merge order as well as which
// models are present.
std::vector<std::string> Ids(const std::vector<ModelConfig>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

TEST_F(Resolve, ValueForms) {
  env_.Set("QUARN_TEST_SECRET", "s3cret");
  env_.Unset("QUARN_TEST_UNSET");
  struct Case {
    const char* value;
    ValueSource source;
    bool shell;
    const char* want;
  };
  // With the switch on, "!echo  out " prints "out" and a newline, and trimming leaves "out". The
  // row ending in "exit 1" prints the same text but expects an empty result, because a failed
  // command's output is discarded. An unset variable leaves the braces in place, which lets
  // ResolveKey recognise the value as unresolved.
  const Case cases[] = {
      {"${QUARN_TEST_SECRET}", ValueSource::kGlobal, false, "s3cret"},
      {"${QUARN_TEST_SECRET}", ValueSource::kProject, false, "s3cret"},
      {"${QUARN_TEST_UNSET}", ValueSource::kGlobal, false, "${QUARN_TEST_UNSET}"},
      {"${}", ValueSource::kGlobal, false, "${}"},
      {"QUARN_TEST_SECRET", ValueSource::kGlobal, false, "s3cret"},
      // The bare-word form reads the environment only for the user's own settings.
      {"QUARN_TEST_SECRET", ValueSource::kProject, false, "QUARN_TEST_SECRET"},
      {"sk-literal", ValueSource::kGlobal, false, "sk-literal"},
      {"has space", ValueSource::kGlobal, false, "has space"},
      {"${QUARN_TEST_SECRET}", ValueSource::kLiteral, false, "${QUARN_TEST_SECRET}"},
      // Commands run only when switched on, and only from the user's own settings.
      {"!echo  out ", ValueSource::kGlobal, false, "!echo  out "},
      {"!echo  out ", ValueSource::kGlobal, true, "out"},
      {"!echo out", ValueSource::kProject, true, "!echo out"},
      {"!echo out; exit 1", ValueSource::kGlobal, true, ""},
      {"!", ValueSource::kGlobal, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.shell) {
      env_.Set("LOOMCRAFTS_ALLOW_SHELL_CONFIG", "1");
    } else {
      // Uses "true" instead of removing the variable, which also proves that no value but exactly
      // "1" turns commands on.
      env_.Set("LOOMCRAFTS_ALLOW_SHELL_CONFIG", "true");
    }
    EXPECT_EQ(ResolveValue(c.value, c.source), c.want);
  }
}

TEST_F(Resolve, KeyFallbacks) {
  // Both variables are cleared first, since a key in the developer's own environment would break
  // the empty result expected below.
  env_.Unset("DEEPSEEK_API_KEY");
  env_.Unset("DEEPSEEK_OPENAI_API_KEY");
  Settings defaults = DefaultSettings();
  EXPECT_EQ(ResolveKey(defaults, "deepseek-openai"), "");
  env_.Set("DEEPSEEK_OPENAI_API_KEY", "own");
  EXPECT_EQ(ResolveKey(defaults, "deepseek-openai"), "own");
  env_.Set("DEEPSEEK_API_KEY", "vendor");
  // Both variables are set by now, so this fixes their order: the catalogue row's key reference is
  // tried before the variable derived from the provider id, and "vendor" displaces "own".
  EXPECT_EQ(ResolveKey(defaults, "deepseek-openai"), "vendor");

  // A user key in the braced form whose variable is unset is passed over.
  Settings s = defaults;
  ASSERT_TRUE(UnmarshalSettings(R"({"providers": {"deepseek-openai":
      {"apiKey": "${QUARN_TEST_UNSET}"}}})",
                                s));
  // Has to happen before the next lookup, which reads the environment at that moment; an inherited
  // value would resolve the user's reference and win over the catalogue.
  env_.Unset("QUARN_TEST_UNSET");
  EXPECT_EQ(ResolveKey(s, "deepseek-openai"), "vendor");
  // A command form while the switch is off is passed over too.
  s.providers.Edit("deepseek-openai")->apiKey = "!echo nope";
  EXPECT_EQ(ResolveKey(s, "deepseek-openai"), "vendor");
  s.providers.Edit("deepseek-openai")->apiKey = "sk-mine";
  // Plain text resolves to itself and has neither unresolved form, so the search ends at the
  // user's entry although both variables are still set.
  EXPECT_EQ(ResolveKey(s, "deepseek-openai"), "sk-mine");
}

TEST_F(Resolve, VendorKeysStayOnTheVendorsHost) {
  env_.Set("DEEPSEEK_API_KEY", "vendor");
  // With both fallback variables set, an empty key further down can come only from the host check
  // and not from a missing variable.
  env_.Set("DEEPSEEK_OPENAI_API_KEY", "own");
  Settings s = DefaultSettings();
  ASSERT_TRUE(UnmarshalSettings(R"({"providers": {"deepseek-openai":
      {"baseUrl": "https://proxy.example.invalid/v1"}}})",
                                s));
  EXPECT_EQ(ResolveKey(s, "deepseek-openai"), "");
  // Another path on the vendor's own host keeps the fallback.
  s.providers.Edit("deepseek-openai")->baseUrl = "https://API.deepseek.com/beta";
  // Hosts are compared, not whole URLs, so the /beta path does not matter, and neither may the
  // capital letters in the host name.
  EXPECT_EQ(ResolveKey(s, "deepseek-openai"), "vendor");
  // A key the user wrote, even as a reference, goes wherever they point the provider.
  ASSERT_TRUE(UnmarshalSettings(R"({"providers": {"deepseek-openai":
      {"baseUrl": "https://proxy.example.invalid/v1", "apiKey": "${DEEPSEEK_API_KEY}"}}})",
                                s));
  // The reference sits in the settings' own entry, the first step of the search, and that step has
  // no host condition. It therefore yields "vendor" even though the parse above moved the base URL
  // back to the proxy.
  EXPECT_EQ(ResolveKey(s, "deepseek-openai"), "vendor");

  // An id of our own may use its own variable, unless that names a vendor's key.
  env_.Set("MY_LLM_API_KEY", "mine");
  ASSERT_TRUE(UnmarshalSettings(R"({"providers": {"my-llm": {"baseUrl": "https://x.invalid"},
      "deepseek_openai": {"baseUrl": "https://x.invalid"}}})",
                                s));
  EXPECT_EQ(ResolveKey(s, "my-llm"), "mine");
  // Both "deepseek_openai" and the catalogue's "deepseek-openai" turn into
  // DEEPSEEK_OPENAI_API_KEY. Without this rule, a lookalike id pointing at another host would pick
  // up the vendor's key.
  EXPECT_EQ(ResolveKey(s, "deepseek_openai"), "");
}

TEST_F(Resolve, ProjectValuesUseOnlyTheBracedForm) {
  env_.Set("QUARN_TEST_SECRET", "s3cret");
  // The switch is on for the whole test, so a command that stays as text in the first half does so
  // because of where it came from, not because commands are off.
  env_.Set("LOOMCRAFTS_ALLOW_SHELL_CONFIG", "1");
  Settings s = DefaultSettings();
  ASSERT_TRUE(UnmarshalSettings(R"({"providers": {"p": {"apiKey": "QUARN_TEST_SECRET",
      "headers": {"X-A": "QUARN_TEST_SECRET", "X-B": "${QUARN_TEST_SECRET}",
                  "X-C": "!echo ran"}}}})",
                                s, {.from_project = true}));
  // The bare name comes back as the key itself. It is not skipped as unresolved, because that
  // applies just to the "${...}" and "!..." forms.
  EXPECT_EQ(ResolveKey(s, "p"), "QUARN_TEST_SECRET");
  auto headers = ResolveProviderHeaders(s, "p");
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->at("X-A"), "QUARN_TEST_SECRET");
  EXPECT_EQ(headers->at("X-B"), "s3cret");
  EXPECT_EQ(headers->at("X-C"), "!echo ran");

  // The same values from the global file use every form.
  Settings g = DefaultSettings();
  // The same parse without from_project: now the bare name is looked up and the command runs,
  // which shows that the origin is remembered with the entry until its values are resolved.
  ASSERT_TRUE(UnmarshalSettings(R"({"providers": {"p": {"apiKey": "QUARN_TEST_SECRET",
      "headers": {"X-C": "!echo ran"}}}})",
                                g));
  EXPECT_EQ(ResolveKey(g, "p"), "s3cret");
  EXPECT_EQ(ResolveProviderHeaders(g, "p")->at("X-C"), "ran");
}

TEST_F(Resolve, Headers) {
  env_.Set("QUARN_TEST_SECRET", "s3cret");
  Settings s = DefaultSettings();
  // The name "   " trims to nothing, so that header is dropped. Values are not trimmed: " v "
  // contains spaces, hence is no bare variable name, and keeps them.
  ASSERT_TRUE(UnmarshalSettings(R"({"providers": {"p": {"headers":
      {"  X-Trim  ": "${QUARN_TEST_SECRET}", "   ": "dropped", "X-Plain": " v "}}}})",
                                s));
  auto headers = ResolveProviderHeaders(s, "p");
  ASSERT_TRUE(headers);
  EXPECT_EQ(*headers, (std::map<std::string, std::string, std::less<>>{{"X-Trim", "s3cret"},
                                                                       {"X-Plain", " v "}}));
  // An entry without headers gives no map at all, as opposed to an empty one, so callers have to
  // test the result before using it.
  EXPECT_FALSE(ResolveProviderHeaders(s, "anthropic"));
  EXPECT_EQ(ResolveProviderHeaders(s, "openai")->at("User-Agent"), "codex_cli_rs/0.144.4");
}

// Covers the two ways the merge decides what the user gave: by the keys recorded when a file was
// parsed, or by non-empty values when the entry was built in memory.
TEST_F(Resolve, ProviderMerge) {
  ProviderConfig unknown = ResolveProviderConfig("nobody", nullptr);
  EXPECT_EQ(unknown.api, "openai-chat");
  EXPECT_TRUE(unknown.baseUrl.empty() && unknown.headers.empty() && unknown.models.empty());

  // Keys a file gave are taken as written, empty or not; keys it lacks keep the row's.
  Settings s;  // the user's entries alone, as the sparse loaders read them
  ASSERT_TRUE(UnmarshalSettings(R"({"providers": {"openai": {"api": "", "headers": {}},
      "anthropic": {"models": []}}})",
                                s));
  ProviderConfig openai = ResolveProviderConfig("openai", &s);
  const ProviderConfig& row = BuiltinProviders().at("openai");
  EXPECT_EQ(openai.api, "");
  EXPECT_TRUE(openai.headers.empty());
  EXPECT_EQ(openai.baseUrl, row.baseUrl);
  // An empty list does not remove the row's models, unlike the empty headers above: models are
  // merged by id, so with no user models all 25 remain.
  EXPECT_EQ(ResolveProviderConfig("anthropic", &s).models.size(), 25u);

  // An entry built in memory gives only what is set.
  ProviderConfig base = row;
  ProviderConfig user;
  user.baseUrl = "";
  user.api = "openai-chat";
  ProviderConfig merged = mergeProviderConfig(base, user);
  // The empty text set above counts as not given, because this entry has no record of parsed keys.
  // The same empty text read from a file would have replaced the row's value.
  EXPECT_EQ(merged.baseUrl, row.baseUrl);
  EXPECT_EQ(merged.api, "openai-chat");
  user.responses.truncation = "auto";
  EXPECT_EQ(mergeProviderConfig(base, user).responses.truncation, "auto");
}

TEST_F(Resolve, ModelListMergeByID) {
  auto model = [](const char* id, const char* name) {
    ModelConfig m;
    m.id = id;
    m.name = name;
    return m;
  };
  auto merged = mergeModelConfigs({model("A", "catalogue A"), model("C", "C")},
                                  {model("B", "B"), model("A", "user A"), model("", "nameless")});
  // The user's models come first in their own order, B then A, followed by the catalogue models
  // they did not mention, here C. A appears once, merged, and the model with an empty id is
  // dropped.
  EXPECT_THAT(Ids(merged), ElementsAre("B", "A", "C"));
  EXPECT_EQ(merged[1].name, "user A");
  EXPECT_THAT(Ids(mergeModelConfigs({model("A", "a")}, {})), ElementsAre("A"));
}

TEST_F(Resolve, ModelMergeFollowsTheKeysGiven) {
  Settings s = DefaultSettings();
  // The values 0, 0 and false look the same as fields left out. They override the catalogue
  // because the parser records which keys were present, and the merge follows that record.
  ASSERT_TRUE(UnmarshalSettings(R"({"providers": {"deepseek-openai": {"models": [
      {"id": "deepseek-v4-flash", "maxTokens": 0, "temperature": 0, "reasoning": false},
      {"id": "mine", "name": "Mine"}]}}})",
                                s));
  auto flash = ResolveModelConfig("deepseek-openai", "deepseek-v4-flash", &s);
  ASSERT_TRUE(flash);
  EXPECT_EQ(flash->name, "DeepSeek V4 Flash");  // not given: the catalogue's
  EXPECT_EQ(flash->contextWindow, 1000000);
  EXPECT_FALSE(flash->reasoning);
  EXPECT_EQ(flash->maxTokens, 0);
  EXPECT_TRUE(flash->MaxTokensWasSet());
  EXPECT_EQ(flash->temperature, 0.0);
  // The user's entry has no cost, so the catalogue's must survive the merge.
  ASSERT_TRUE(flash->cost);

  auto mine = ResolveModelConfig("deepseek-openai", "mine", &s);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->name, "Mine");
  EXPECT_FALSE(ResolveModelConfig("deepseek-openai", "none", &s));
  // The order matches the list merge: the two models from the file lead, then the remaining
  // catalogue models.
  EXPECT_THAT(
      Ids(ResolveProviderConfig("deepseek-openai", &s).models),
      ElementsAre("deepseek-v4-flash", "mine", "deepseek-v4-pro", "deepseek-v4-flash-vision-exp"));
}

TEST_F(Resolve, Presets) {
  ModelConfig unknown = PresetModelConfig("", "  no-such-model ", nullptr);
  EXPECT_EQ(unknown.id, "no-such-model");
  EXPECT_EQ(unknown.name, "no-such-model");
  EXPECT_TRUE(unknown.reasoning);
  EXPECT_EQ(unknown.contextWindow, 256000);
  EXPECT_EQ(unknown.maxTokens, 0);
  EXPECT_THAT(unknown.input, ElementsAre("text"));

  // By id alone the rows are searched in id order: alibaba-standard's record wins.
  ModelConfig flash = PresetModelConfig("", "deepseek-v4-flash", nullptr);
  EXPECT_FALSE(flash.reasoning);
  // The same id has different records under different providers, so naming the provider changes
  // the answer from false to true.
  EXPECT_TRUE(PresetModelConfig("deepseek-openai", "deepseek-v4-flash", nullptr).reasoning);

  // A second pass ignores letter case and keeps the caller's spelling.
  ModelConfig upper = PresetModelConfig("", "GPT-5.5", nullptr);
  EXPECT_EQ(upper.id, "GPT-5.5");
  EXPECT_EQ(upper.name, "GPT-5.5");
  // The window comes from the catalogue record found without regard to case; an unknown id would
  // have given 256000.
  EXPECT_EQ(upper.contextWindow, 272000);

  ModelConfig sol = PresetModelConfig("openai", "gpt-5.6-sol", nullptr);
  EXPECT_EQ(sol.contextWindow, 256000);
  EXPECT_EQ(sol.maxTokens, 0);

  Settings s = DefaultSettings();
  ASSERT_TRUE(UnmarshalSettings(R"({"providers": {"p": {"models": [{"id": "only-here"}]}}})", s));
  ModelConfig only = PresetModelConfig("p", "only-here", &s);
  // Found in the settings, so this is not an unknown id: reasoning keeps its parsed default of
  // false, where "no-such-model" got true, and just the missing window is filled in.
  EXPECT_FALSE(only.reasoning);
  EXPECT_EQ(only.contextWindow, 256000);
}

TEST_F(Resolve, ImageGeneration) {
  env_.Set("OPENAI_API_KEY", "img-key");
  // The member is an optional, so this checks that it holds no value, not that it holds false.
  EXPECT_FALSE(EffectiveImageGeneration(nullptr).enabled);
  EXPECT_EQ(EffectiveImageGeneration(nullptr).provider, "");

  Settings s = DefaultSettings();
  ImageGenerationSettings image = EffectiveImageGeneration(&s);
  EXPECT_EQ(image.provider, "openai");
  EXPECT_EQ(image.apiType, "openai-images");
  EXPECT_EQ(image.model, "gpt-image-1");
  EXPECT_EQ(image.baseUrl, kDefaultImageBaseURL);
  // The default settings name no token; it is found through the openai provider's key, here
  // OPENAI_API_KEY.
  EXPECT_EQ(image.token, "img-key");
  EXPECT_EQ(ResolveImageGenerationToken(&s), "img-key");

  // Gaps are filled from the provider's entry.
  s.imageGeneration = {};
  // Clearing the section first matters, since the default URL, type and model would otherwise
  // count as given. The URL and type then come from the xai row, while the model falls back to the
  // general default.
  s.imageGeneration.provider = "xai";
  image = EffectiveImageGeneration(&s);
  EXPECT_EQ(image.baseUrl, BuiltinProviders().at("xai").baseUrl);
  EXPECT_EQ(image.apiType, "openai-chat");
  EXPECT_EQ(image.model, "gpt-image-1");
}

}  // namespace
}  // namespace quarn::config
