#include "internal/tui/config/dialog.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/config/settings_files.hpp"
#include "internal/config/settings_json.hpp"
#include "internal/config/test_fixture.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/util/json.hpp"
#include "internal/util/utf8.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::tui::configdlg {
namespace {

using namespace std::chrono_literals;

class recordingAuthHost : public AuthHost {
 public:
  const i18n::Translator& translator() const override { return tr; }
  std::shared_ptr<const cfg::Settings> runningSettings() const override { return settings; }
  int terminalWidth() const override { return width; }
  void scheduleRender() override {}
  void addCommandOutput(bool is_error, const std::string& text) override {
    outputs.push_back((is_error ? "!" : "") + text);
  }
  void setMainInputFocus(bool focused) override { mainFocused = focused; }
  void applySavedProvider(std::shared_ptr<const cfg::Settings> s,
                          std::shared_ptr<provider::Provider> p, const std::string& id,
                          provider::ModelPtr m) override {
    settings = std::move(s);
    appliedProvider = id;
    appliedModel = m ? m->ID : "";
    appliedProviderObject = std::move(p);
  }

  i18n::Translator tr;
  std::shared_ptr<const cfg::Settings> settings = std::make_shared<cfg::Settings>();
  int width = 100;
  std::vector<std::string> outputs;
  bool mainFocused = true;
  std::string appliedProvider, appliedModel;
  std::shared_ptr<provider::Provider> appliedProviderObject;
};

term::Key key(term::KeyType type) {
  term::Key k;
  k.type = type;
  if (type == term::KeyType::kSpace) k.runes = U" ";
  return k;
}

term::Key runes(std::string_view text) {
  term::Key k;
  k.type = term::KeyType::kRunes;
  k.runes = ToRunes(text);
  return k;
}

// Keys by name: "up", "down", "enter", "esc", "space", "bs", "del", "ctrl+c"; "=text" sets
// the input's text; anything else is typed.
void press(AuthDialog& d, const std::vector<std::string>& keys) {
  using term::KeyType;
  for (const auto& name : keys) {
    term::Key k;
    if (name == "up")
      k = key(KeyType::kUp);
    else if (name == "down")
      k = key(KeyType::kDown);
    else if (name == "enter")
      k = key(KeyType::kEnter);
    else if (name == "esc")
      k = key(KeyType::kEsc);
    else if (name == "space")
      k = key(KeyType::kSpace);
    else if (name == "bs")
      k = key(KeyType::kBackspace);
    else if (name == "del")
      k = key(KeyType::kDelete);
    else if (name == "ctrl+c")
      k = key(KeyType::kCtrlC);
    else if (name.starts_with("=")) {
      // Sets the open input's text at once (characters a terminal would not type).
      d.authInput = d.authInput.SetValue(name.substr(1));
      continue;
    } else
      k = runes(name);
    auto [handled, cmd] = d.handleAuthKey(k);
    EXPECT_TRUE(handled) << name;
  }
}

std::shared_ptr<cfg::Settings> catalogueSettings() {
  auto s = std::make_shared<cfg::Settings>(cfg::DefaultSettings());
  return s;
}

TEST(AuthDialogKeys, SequencesLeaveTheDialogInTheExpectedView) {
  struct testCase {
    std::string name;
    std::vector<std::string> keys;
    bool open;
    authView view;
    std::size_t depth;
    std::string error;
    std::string input;  // the input line's text, when one is open
  };
  const std::vector<testCase> cases = {
      {"esc on the root closes", {"esc"}, false, authViewRoot, 0, "", ""},
      {"ctrl+c closes from deep inside",
       {"down", "enter", "acme", "enter", "down", "enter", "ctrl+c"},
       false,
       authViewRoot,
       0,
       "",
       ""},
      {"up wraps to the last row", {"up", "enter"}, true, authViewCustomProviderID, 1, "", ""},
      {"down wraps to the first row",
       {"down", "down", "enter"},
       true,
       authViewExistingProviders,
       1,
       "",
       ""},
      {"a provider id with a space is refused and kept",
       {"down", "enter", "my", "space", "id", "enter"},
       true,
       authViewCustomProviderID,
       1,
       "Provider ID must be non-empty and contain no spaces or slashes.",
       "my id"},
      {"a slash is refused",
       {"down", "enter", "a/b", "enter"},
       true,
       authViewCustomProviderID,
       1,
       "Provider ID must be non-empty and contain no spaces or slashes.",
       "a/b"},
      {"non-ASCII letters and hyphens pass",
       {"down", "enter", "mö-prov", "enter"},
       true,
       authViewProviderGroups,
       2,
       "",
       ""},
      {"esc in a field leaves the whole view",
       {"down", "enter", "acme", "enter", "down", "enter", "enter", "sk-new", "esc"},
       true,
       authViewProviderGroups,
       2,
       "",
       ""},
      {"esc clears a search first",
       {"enter", "open", "esc"},
       true,
       authViewExistingProviders,
       1,
       "",
       ""},
      {"a second esc leaves the list",
       {"enter", "open", "esc", "esc"},
       true,
       authViewRoot,
       0,
       "",
       ""},
      {"space selects instead of searching",
       {"enter", "openai", "space"},
       true,
       authViewProviderGroups,
       2,
       "",
       ""},
      {"a model id with a tab is refused",
       {"down", "enter", "acme", "enter", "up", "up", "enter", "enter", "=a\tb", "enter"},
       true,
       authViewAddModelID,
       4,
       "Model ID must be non-empty and contain no whitespace.",
       "a\tb"},
      {"an ideographic space is refused",
       {"down", "enter", "acme", "enter", "up", "up", "enter", "enter", "a　b", "enter"},
       true,
       authViewAddModelID,
       4,
       "Model ID must be non-empty and contain no whitespace.",
       "a　b"},
      {"adding a model returns to the model list",
       {"down", "enter", "acme", "enter", "up", "up", "enter", "enter", "m1", "enter", "enter"},
       true,
       authViewModelList,
       3,
       "",
       ""},
      {"a repeated model id is refused",
       {"down", "enter", "acme", "enter", "up", "up", "enter", "enter", "m1", "enter", "enter",
        "enter", "m1", "enter"},
       true,
       authViewAddModelID,
       4,
       "Model ID already exists.",
       "m1"},
      {"an empty base URL is refused and the input stays",
       {"down", "enter", "acme", "enter", "down", "down", "enter", "enter", "enter"},
       true,
       authViewProviderProtocol,
       3,
       "base URL is required",
       ""},
  };
  for (const auto& c : cases) {
    recordingAuthHost host;
    host.settings = catalogueSettings();
    AuthDialog d(host);
    d.openAuthDialog();
    EXPECT_FALSE(host.mainFocused);
    press(d, c.keys);
    EXPECT_EQ(d.auth.Open, c.open) << c.name;
    EXPECT_EQ(host.mainFocused, !c.open) << c.name;
    if (!c.open) continue;
    EXPECT_EQ(d.auth.View, c.view) << c.name;
    EXPECT_EQ(d.auth.Stack.size(), c.depth) << c.name;
    EXPECT_EQ(d.auth.Error, c.error) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(d.authInput.Value(), c.input) << c.name;
    }
  }
}

TEST(AuthDialogKeys, EscInAFieldDropsTheTypedTextAndSpaceNeverSearches) {
  recordingAuthHost host;
  host.settings = catalogueSettings();
  AuthDialog d(host);
  d.openAuthDialog();
  press(d, {"down", "enter", "acme", "enter", "down", "enter", "enter", "sk-typed", "esc"});
  EXPECT_EQ(d.auth.Provider.APIKey, "");
  EXPECT_TRUE(d.auth.ParamField.empty());

  d.openAuthDialog();
  press(d, {"enter", "open", "space"});
  EXPECT_EQ(d.auth.ProviderID,
            filterAuthProviderIDs(sortedAuthProviderIDs(host.settings.get()), "open").front());
  EXPECT_EQ(d.auth.Search, "open");
}

TEST(AuthDialogRender, BoxWindowAndSearchLine) {
  EXPECT_EQ(authDialogWidth(40), 50);
  EXPECT_EQ(authDialogWidth(200), 100);

  EXPECT_EQ(authVisibleRange(5, 4), std::make_pair(0, 5));
  EXPECT_EQ(authVisibleRange(20, 19), std::make_pair(15, 20));
  EXPECT_EQ(authVisibleRange(20, 0), std::make_pair(0, 5));
  EXPECT_EQ(term::Strip(authScrollMarker(0, 5, 0, 5)), "");
  EXPECT_EQ(term::Strip(authScrollMarker(4, 6, 0, 5)), "  ↓");
  EXPECT_EQ(term::Strip(authScrollMarker(15, 20, 15, 20)), "  ↑");
  EXPECT_EQ(term::Strip(authScrollMarker(19, 20, 15, 20)), "  │");

  recordingAuthHost host;
  host.settings = catalogueSettings();
  AuthDialog d(host);
  d.openAuthDialog();
  press(d, {"enter"});
  std::string view = term::Strip(d.renderAuthDialog());
  EXPECT_NE(view.find("Search: type to search"), std::string::npos) << view;
  EXPECT_NE(view.find("Showing 1-5 of"), std::string::npos) << view;
  press(d, {"zzz-nothing"});
  view = term::Strip(d.renderAuthDialog());
  EXPECT_NE(view.find("← Back"), std::string::npos) << view;
  EXPECT_EQ(view.find("Showing"), std::string::npos) << view;

  // With an input open, the options give way to the prompt and the submit hint.
  d.openAuthDialog();
  press(d, {"down", "enter"});
  view = term::Strip(d.renderAuthDialog());
  EXPECT_NE(view.find("Enter provider ID:"), std::string::npos) << view;
  EXPECT_NE(view.find("Enter to submit, Esc to go back"), std::string::npos) << view;
  EXPECT_EQ(view.find("Existing Providers"), std::string::npos) << view;
}

TEST(AuthDialogRender, ProviderOrderAndRankedSearch) {
  cfg::Settings s;
  for (const char* id : {"zeta", "openx", "my-open", "open", "anthropic", "deepseek", "Opener"}) {
    s.providers[id] = {};
  }
  EXPECT_EQ(sortedAuthProviderIDs(&s),
            (std::vector<std::string>{"deepseek", "anthropic", "Opener", "my-open", "open", "openx",
                                      "zeta"}));
  EXPECT_EQ(filterAuthProviderIDs(sortedAuthProviderIDs(&s), " OPEN "),
            (std::vector<std::string>{"open", "Opener", "openx", "my-open"}));
  EXPECT_EQ(filterAuthProviderIDs({"b", "a"}, "  "), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(sortedAuthProviderIDs(nullptr).empty());
}

TEST(AuthMasks, SecretsAndURLsAreCutAtCharacters) {
  struct maskCase {
    std::string in, masked;
  };
  const std::vector<maskCase> masks = {
      {"", "****"},
      {"abcdefgh", "****"},                         // 8
      {"abcdefghijklmno", "****"},                  // 15
      {"abcdefghijklmnop", "****mnop"},             // 16
      {std::string(36, 'x') + "wxyz", "****wxyz"},  // 40
      {"ключ-ключ-ключ-ключ", "****ключ"},          // multibyte: last 4 letters
      {"${X}", "${X}"},
      {"${OPENAI_API_KEY}", "${OPENAI_API_KEY}"},
  };
  for (const auto& c : masks) EXPECT_EQ(maskAuthSecret(c.in), c.masked) << c.in;

  struct urlCase {
    std::string in, out;
  };
  const std::vector<urlCase> urls = {
      {"https://api.example.com:8443/v1/chat", "api.example.com:8443"},
      {"http://127.0.0.1:9/v1", "127.0.0.1:9"},
      {"host:80", "host:80"},
      {"/local/path", "/local/path"},
      {std::string(40, 'h'), std::string(27, 'h') + "..."},
      // A cut never splits a character: 26 bytes and a 2-byte letter at 27..28.
      {std::string(26, 'a') + "éééééé", std::string(26, 'a') + "..."},
  };
  for (const auto& c : urls) EXPECT_EQ(shortURL(c.in), c.out) << c.in;

  for (const char* name : {"Authorization", "proxy-authorization", "Cookie", "X-Api-Key",
                           "x-auth-token", "Client-Secret"}) {
    EXPECT_TRUE(isSensitiveHeaderName(name)) << name;
  }
  for (const char* name : {"X-Team", "Accept", "User-Agent"}) {
    EXPECT_FALSE(isSensitiveHeaderName(name)) << name;
  }
  EXPECT_EQ(maskHeaderValue("Authorization", "Bearer sk-abcdefghijklmnop"), "****mnop");
  EXPECT_EQ(maskHeaderValue("X-Team", "a"), "a");
}

TEST(AuthPreview, FoldedGolden) {
  cfg::Settings s;
  s.defaultProvider = "acme";
  s.defaultModel = "m1";
  cfg::ProviderConfig p;
  p.apiKey = "sk-0123456789abcdef";
  p.baseUrl = "https://api.acme.test/v1";
  p.api = "openai-chat";
  p.headers = {{"Authorization", "Bearer secret-token-value-1234"}, {"X-Team", "core"}};
  cfg::ModelConfig m;
  m.id = "m1";
  m.name = "M One";
  m.contextWindow = 1000;
  m.input = {"text"};
  m.cost = cfg::CostConfig{1, 2, 0, 0};
  m.compat = cfg::ModelCompat{};
  m.compat->supportsStore = true;
  p.models = {m};
  s.providers["acme"] = p;
  const std::string preview = previewBuildFoldedJSON(s, "acme", true);
  EXPECT_EQ(preview.find("sk-0123456789abcdef"), std::string::npos);
  EXPECT_EQ(preview.find("secret-token"), std::string::npos);
  EXPECT_EQ(renderFoldedPreview(preview, false, false),
            "{\n"
            "  \"defaultProvider\": \"acme\",\n"
            "  \"defaultModel\": \"m1\",\n"
            "  \"providers\": {\n"
            "    \"acme\": {\n"
            "      \"apiKey\": \"****cdef\",\n"
            "      \"baseUrl\": \"https://api.acme.test/v1\",\n"
            "      \"headers\": {\n"
            "        \"Authorization\": \"****1234\",\n"
            "        \"X-Team\": \"core\"\n"
            "      },\n"
            "      \"api\": \"openai-chat\",\n"
            "      \"responses\": {\n"
            "        \"structuredOutput\": {},\n"
            "        \"toolControl\": {},\n"
            "        \"hostedTools\": {}\n"
            "      },\n"
            "      \"models\": [\n"
            "… 14 more lines hidden");

  // Without defaults and headers the model's blocks come into view; a key without a value
  // still shows, masked.
  s.defaultProvider.clear();
  s.defaultModel.clear();
  s.providers["acme"].apiKey.clear();
  s.providers["acme"].baseUrl.clear();
  s.providers["acme"].headers.clear();
  EXPECT_EQ(renderFoldedPreview(previewBuildFoldedJSON(s, "acme", true), false, false),
            "{\n"
            "  \"providers\": {\n"
            "    \"acme\": {\n"
            "      \"apiKey\": \"****\",\n"
            "      \"api\": \"openai-chat\",\n"
            "      \"responses\": {\n"
            "        \"structuredOutput\": {},\n"
            "        \"toolControl\": {},\n"
            "        \"hostedTools\": {}\n"
            "      },\n"
            "      \"models\": [\n"
            "        {\n"
            "          \"id\": \"m1\",\n"
            "          \"name\": \"M One\",\n"
            "          \"contextWindow\": 1000,\n"
            "  ▶ cost: { … }\n"
            "          \"input\": [\n"
            "            \"text\"\n"
            "… 7 more lines hidden");

  // An empty object on its key's line folds alone; an unfolded block keeps its lines.
  const std::string marked =
      insertFoldMarkers("{\n  \"compat\": {},\n  \"cost\": {\n    \"input\": 1\n  }\n}");
  EXPECT_EQ(renderFoldedPreview(marked, false, false), "{\n  ▶ compat: { … }\n  ▶ cost: { … }\n}");
  EXPECT_EQ(renderFoldedPreview(marked, true, false),
            "{\n  ▶ compat: { … }\n  \"◸fold:cost\": {\n    \"input\": 1\n  }\n}");
}

TEST(AuthEditState, ConversionsKeepWhatTheDialogDoesNotEdit) {
  cfg::ProviderConfig entry;
  entry.api = "";
  entry.responses.reasoningContext = "keep";
  entry.responses.metadata = {{"team", "core"}};
  entry.responses.safetyIdentifier = "sid";
  entry.responses.reasoningSummary = "auto";
  cfg::ModelConfig model;
  model.id = "m";
  model.compat = cfg::ModelCompat{};
  model.compat->supportsResponses = true;
  model.compat->supportedInclude = {"reasoning"};
  model.compat->supportsStore = false;
  model.SetMaxTokens(0);
  entry.models = {model};

  providerEditState p = providerEditStateFrom(&entry);
  EXPECT_EQ(p.API, "openai-chat");
  p.Responses.ReasoningSummary = "detailed";
  const cfg::ResponsesConfig r = p.Responses.toConfig();
  EXPECT_EQ(r.reasoningSummary, "detailed");
  EXPECT_EQ(r.reasoningContext, "keep");
  EXPECT_EQ(r.safetyIdentifier, "sid");
  EXPECT_EQ(r.metadata.at("team"), "core");

  modelEditState m = *modelEditStateFromMC(&entry.models[0]);
  EXPECT_EQ(m.Name, "m");
  EXPECT_EQ(m.Input, std::vector<std::string>{"text"});
  m.Compat.SupportsStore = true;
  const cfg::ModelConfig back = m.toConfig();
  ASSERT_TRUE(back.compat);
  EXPECT_EQ(back.compat->supportsResponses, true);
  EXPECT_EQ(back.compat->supportedInclude, std::vector<std::string>{"reasoning"});
  EXPECT_EQ(back.compat->supportsStore, true);
  EXPECT_EQ(cfg::ModelConfigToJSON(back).value("maxTokens", -1), 0) << "an explicit 0 stays";

  // Reset drops the whole object, the stored extras too.
  m.Compat = compatEditState{};
  EXPECT_FALSE(m.toConfig().compat);

  modelEditState fresh;
  fresh.ID = "x";
  fresh.MaxTokens = 4096;  // from a catalogue: shown, not written
  fresh.Temperature = 0.7;
  fresh.CostEnabled = true;
  EXPECT_FALSE(cfg::ModelConfigToJSON(fresh.toConfig()).contains("maxTokens"));
  EXPECT_EQ(fresh.summaryShort(), "ctx=auto  max=4096  in=  t=0.7");
  EXPECT_EQ(f64s(3), "3");
  EXPECT_EQ(f64s(0.1 + 0.2), "0.30000000000000004");
}

// Drives an editor's input: opens the field, types, submits.
void submitField(AuthDialog& d, const std::string& field, const std::string& value) {
  d.auth.ParamField = field;
  d.authInput = d.newAuthInput("").SetValue(value);
  d.submitAuthInput();
}

TEST(AuthEditors, FieldValidationKeepsTheStateOnErrors) {
  recordingAuthHost host;
  host.settings = catalogueSettings();
  AuthDialog d(host);
  d.openAuthDialog();
  d.initAuthForCustom("acme");
  d.pushAuthView(authViewProviderAdvanced);
  struct fieldCase {
    authView view;
    std::string field, value, error;
  };
  const std::vector<fieldCase> cases = {
      {authViewProviderAdvanced, "maxImagesPerRequest", "-2",
       "max images per request must be an integer >= -1"},
      {authViewProviderAdvanced, "maxImagesPerRequest", "1.5",
       "max images per request must be an integer >= -1"},
      {authViewProviderAdvanced, "maxImagesPerRequest", "99999999999999999999",
       "max images per request must be an integer >= -1"},
      {authViewProviderAdvanced, "maxImagesPerRequest", "-1", ""},
      {authViewProviderResponses, "toolMaxCalls", "-1", "max tool calls must be an integer >= 0"},
      {authViewProviderResponses, "toolChoice", "my tool",
       "tool choice cannot contain whitespace or quotes"},
      {authViewProviderResponses, "toolChoice", "'auto'",
       "tool choice cannot contain whitespace or quotes"},
      {authViewProviderResponses, "toolChoice", "required", ""},
  };
  for (const auto& c : cases) {
    d.auth.View = c.view;
    const providerEditState before = d.auth.Provider;
    submitField(d, c.field, c.value);
    EXPECT_EQ(d.auth.Error, c.error) << c.field << "=" << c.value;
    if (!c.error.empty()) {
      EXPECT_EQ(d.auth.ParamField, c.field) << "the input stays open";
      EXPECT_EQ(d.authInput.Value(), c.value);
      EXPECT_EQ(d.auth.Provider.MaxImagesPerRequest, before.MaxImagesPerRequest);
    }
  }
  EXPECT_EQ(d.auth.Provider.MaxImagesPerRequest, -1);
  EXPECT_EQ(d.imageLimitSummary(-1), "unlimited");
  EXPECT_EQ(d.auth.Provider.Responses.ToolControl.choice, "required");

  // Models: non-finite numbers are refused like any other bad number.
  d.auth.Models["m"] = d.initModelFromDefault("m");
  d.auth.ModelOrder = {"m"};
  d.auth.CurrentModelID = "m";
  d.auth.Models["m"].CostEnabled = true;
  const std::vector<fieldCase> model_cases = {
      {authViewModelSampling, "temperature", "2", ""},
      {authViewModelSampling, "temperature", "2.01", "temperature must be between 0 and 2"},
      {authViewModelSampling, "temperature", "nan", "temperature must be between 0 and 2"},
      {authViewModelSampling, "topP", "inf", "top_p must be between 0 and 1"},
      {authViewModelCost, "costInput", "-1", ""},
      {authViewModelCost, "costOutput", "", "invalid number"},
      {authViewModelCost, "costOutput", "Infinity", "invalid number"},
      {authViewModelBasics, "contextWindow", "-5", "context window must be a positive integer"},
      {authViewModelBasics, "contextWindow", "1.5", "context window must be a positive integer"},
      {authViewModelBasics, "contextWindow", "", ""},
      {authViewModelCapabilities, "input", "image, text, image", ""},
  };
  for (const auto& c : model_cases) {
    d.auth.View = c.view;
    submitField(d, c.field, c.value);
    EXPECT_EQ(d.auth.Error, c.error) << c.field << "=" << c.value;
  }
  const modelEditState& m = d.auth.Models["m"];
  EXPECT_EQ(m.Temperature, 2.0);
  EXPECT_FALSE(m.TopP);
  EXPECT_EQ(m.CostInput, -1);
  EXPECT_EQ(m.ContextWindow, 256000) << "an empty input keeps the value";
  EXPECT_EQ(m.Input, (std::vector<std::string>{"image", "text"}));
}

TEST(AuthEditors, HeadersAPITypeAndCycles) {
  recordingAuthHost host;
  AuthDialog d(host);
  d.openAuthDialog();
  d.initAuthForCustom("acme");
  d.pushAuthView(authViewProviderGroups);
  d.pushAuthView(authViewProviderHeaders);
  // Add X-Team=a, then add it again: the value is pre-filled and replaced.
  d.selectHeaderValue("add");
  d.authInput = d.authInput.SetValue("");
  d.submitAuthInput();
  EXPECT_EQ(d.auth.Error, "header name is required");
  EXPECT_EQ(d.auth.ParamField, "headerKey");
  d.authInput = d.authInput.SetValue("X-Team");
  d.submitAuthInput();
  EXPECT_EQ(d.auth.Error, "");
  EXPECT_EQ(d.auth.ParamField, "headerValue");
  d.authInput = d.authInput.SetValue("a");
  d.submitAuthInput();
  d.selectHeaderValue("add");
  d.authInput = d.authInput.SetValue("X-Team");
  d.submitAuthInput();
  EXPECT_EQ(d.authInput.Value(), "a");
  d.authInput = d.authInput.SetValue("b");
  d.submitAuthInput();
  d.selectHeaderValue("add");
  d.authInput = d.authInput.SetValue("Authorization");
  d.submitAuthInput();
  EXPECT_EQ(d.authInput.Mask(), U'*') << "a credential is typed masked";
  press(d, {"${TOK"});
  EXPECT_EQ(d.authInput.Mask(), 0) << "a reference shows as typed";
  press(d, {"}", "enter"});
  std::vector<authOption> rows = d.authHeadersOptions();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Title, "Authorization");
  EXPECT_EQ(rows[0].Description, "${TOK}");
  EXPECT_EQ(rows[1].Title, "X-Team");
  EXPECT_EQ(rows[1].Description, "b");
  // Backspace removes the header under the cursor; the last one makes the map absent.
  press(d, {"bs", "bs"});
  EXPECT_FALSE(d.auth.Provider.Headers);

  // A new API type replaces only a blank or default base URL.
  d.auth.Provider.BaseURL = defaultBaseURLForAPI("openai-chat");
  d.pushAuthView(authViewAPIChoice);
  d.selectAPIChoice("anthropic-messages");
  EXPECT_EQ(d.auth.Provider.BaseURL, defaultBaseURLForAPI("anthropic-messages"));
  d.auth.Provider.BaseURL = "http://127.0.0.1:1/custom";
  d.pushAuthView(authViewAPIChoice);
  d.selectAPIChoice("google-gemini");
  EXPECT_EQ(d.auth.Provider.BaseURL, "http://127.0.0.1:1/custom");
  d.auth.Provider.BaseURL = "  ";
  d.pushAuthView(authViewAPIChoice);
  d.selectAPIChoice("openai-responses");
  EXPECT_EQ(d.auth.Provider.BaseURL, defaultBaseURLForAPI("openai-responses"));

  // Cache Control cycles (auto), enabled, disabled, (auto).
  d.pushAuthView(authViewProviderAdvanced);
  std::vector<std::string> shown;
  for (int i = 0; i < 4; ++i) {
    shown.push_back(d.authProviderAdvancedOptions()[2].Description);
    d.selectProviderFieldValue("cacheControl");
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"(auto)", "enabled", "disabled", "(auto)"}));
  EXPECT_EQ(d.authProviderResponsesSummary(responsesEditState{}), "prompt-cache=(auto)");
  EXPECT_EQ(d.toolParallelState(std::nullopt), "auto (enabled)");

  // The API key input shows its value masked, a reference in full.
  d.auth.Provider.APIKey = "sk-live-secret";
  d.pushAuthView(authViewProviderCredentials);
  d.selectProviderFieldValue("apiKey");
  EXPECT_EQ(d.authInput.Value(), "sk-live-secret");
  EXPECT_EQ(d.authInput.Mask(), U'*');
  EXPECT_EQ(term::Strip(d.renderAuthDialog()).find("sk-live"), std::string::npos);
}

TEST(AuthEditors, CompatCyclesResetAndModelDeletion) {
  recordingAuthHost host;
  AuthDialog d(host);
  d.openAuthDialog();
  d.initAuthForCustom("acme");
  for (const char* id : {"a", "b"}) {
    d.auth.Models[id] = d.initModelFromDefault(id);
    d.auth.ModelOrder.push_back(id);
  }
  d.auth.CurrentModelID = "a";
  d.pushAuthView(authViewModelCompat);
  for (int i = 0; i < 3; ++i) d.selectModelFieldValue("supportsStore");
  EXPECT_FALSE(d.auth.Models["a"].Compat.SupportsStore);
  EXPECT_TRUE(d.auth.Models["a"].toConfig().compat) << "an empty compat object stays";
  EXPECT_EQ(d.authModelSamplingSummary(d.auth.Models["a"]), "t=auto  p=auto  sampling=off");
  d.selectModelFieldValue("disableSamplingParams");
  d.selectModelFieldValue("disableSamplingParams");
  EXPECT_EQ(d.authModelSamplingSummary(d.auth.Models["a"]), "t=auto  p=auto");
  d.selectModelFieldValue("resetAll");
  EXPECT_FALSE(d.auth.Models["a"].toConfig().compat);

  // Deleting the current model makes the first remaining one current.
  d.auth.View = authViewModelList;
  d.auth.Stack = {authViewRoot};
  d.auth.Cursor = 2;  // add, fetch, a
  press(d, {"del"});
  EXPECT_EQ(d.auth.ModelOrder, std::vector<std::string>{"b"});
  EXPECT_EQ(d.auth.CurrentModelID, "b");
  press(d, {"del"});
  EXPECT_TRUE(d.auth.ModelOrder.empty());
  EXPECT_EQ(d.auth.CurrentModelID, "");
  EXPECT_EQ(d.authModelListOptions().size(), 3u);
  press(d, {"up", "del"});  // on "Done": nothing
  EXPECT_EQ(d.authModelListOptions().size(), 3u);
}

class AuthSaveTest : public cfg::testing::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    Write(global_file(), R"({
  "futureKey": {"nested": [1, 2]},
  "defaultProvider": "other",
  "defaultModel": "o1",
  "providers": {
    "other": {"api": "openai-chat", "baseUrl": "http://127.0.0.1:1/v1", "apiKey": "k",
              "models": [{"id": "o1"}]},
    "loop": {
      "apiKey": "sk-loop-0123456789",
      "baseUrl": "http://127.0.0.1:2/v1",
      "api": "openai-responses",
      "region": "eu-west",
      "responses": {"reasoningContext": "all_turns", "reasoningMode": "pro",
                    "promptCacheMode": "explicit", "promptCacheTTL": "1h",
                    "safetyIdentifier": "sid", "metadata": {"team": "core"},
                    "reasoningSummary": "auto"},
      "models": [{"id": "m1", "name": "M1", "tier": "gold",
                  "compat": {"supportsResponses": true, "supportsPreviousResponseId": false,
                             "supportsConversation": true, "supportsBackground": true,
                             "supportsStructuredOutput": true, "supportsServiceTier": false,
                             "supportsHostedTools": {"web_search": true},
                             "supportedInclude": ["reasoning.encrypted_content"],
                             "supportsStore": true}}]
    }
  }
})");
    auto loaded = cfg::LoadSettingsWithMeta();
    ASSERT_TRUE(loaded) << loaded.error().message();
    host_.settings = std::make_shared<cfg::Settings>(loaded->settings);
  }

  ordered_json ReadGlobal() {
    auto parsed = cfg::ParseSettingsJSON(Read(global_file()));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : ordered_json();
  }

  recordingAuthHost host_;
};

TEST_F(AuthSaveTest, SavingAnExistingProviderKeepsEverythingItDoesNotShow) {
  AuthDialog d(host_);
  d.openAuthDialog();
  press(d, {"enter", "loop", "enter"});
  ASSERT_EQ(d.auth.View, authViewProviderGroups);
  ASSERT_EQ(d.auth.ProviderID, "loop");
  // Protocol, Base URL: a new endpoint.
  press(d, {"down", "down", "enter", "enter"});
  d.authInput = d.authInput.SetValue("http://127.0.0.1:3/v1");
  press(d, {"enter", "up", "enter"});  // the "done" row of the protocol view
  ASSERT_EQ(d.auth.View, authViewProviderGroups);
  press(d, {"up", "enter"});  // "done" saves at once
  ASSERT_FALSE(d.auth.Open) << d.auth.Error;

  const ordered_json doc = ReadGlobal();
  EXPECT_EQ(doc["futureKey"], ordered_json::parse(R"({"nested": [1, 2]})"));
  EXPECT_EQ(doc["providers"]["other"]["models"][0]["id"], "o1");
  EXPECT_EQ(doc["defaultProvider"], "loop");
  EXPECT_EQ(doc["defaultModel"], "m1");
  const ordered_json& loop = doc["providers"]["loop"];
  EXPECT_EQ(loop["baseUrl"], "http://127.0.0.1:3/v1");
  EXPECT_EQ(loop["apiKey"], "sk-loop-0123456789");
  EXPECT_EQ(loop["region"], "eu-west");
  const ordered_json& responses = loop["responses"];
  for (const char* k : {"reasoningContext", "reasoningMode", "promptCacheMode", "promptCacheTTL",
                        "safetyIdentifier", "metadata", "reasoningSummary"}) {
    EXPECT_TRUE(responses.contains(k)) << k;
  }
  const ordered_json& model = loop["models"][0];
  EXPECT_EQ(model["tier"], "gold");
  const ordered_json& compat = model["compat"];
  for (const char* k : {"supportsResponses", "supportsPreviousResponseId", "supportsConversation",
                        "supportsBackground", "supportsStructuredOutput", "supportsServiceTier",
                        "supportsHostedTools", "supportedInclude", "supportsStore"}) {
    EXPECT_TRUE(compat.contains(k)) << k;
  }

  EXPECT_EQ(host_.appliedProvider, "loop");
  EXPECT_EQ(host_.appliedModel, "m1");
  ASSERT_TRUE(host_.settings->GetProviderConfig("loop"));
  EXPECT_EQ(host_.settings->GetProviderConfig("loop")->baseUrl, "http://127.0.0.1:3/v1");
  EXPECT_EQ(host_.outputs,
            (std::vector<std::string>{"✅ Provider saved: loop / m1\nNext message will use the new "
                                      "provider/model."}));
  EXPECT_TRUE(host_.mainFocused);
}

TEST_F(AuthSaveTest, ACustomProviderWithoutModelsFailsBeforeAnythingIsWritten) {
  const std::string before = Read(global_file());
  AuthDialog d(host_);
  d.openAuthDialog();
  press(d, {"down", "enter", "fresh", "enter"});
  d.auth.Provider.BaseURL = "http://127.0.0.1:4/v1";
  d.auth.Provider.APIKey = "k";
  press(d, {"up", "enter"});
  EXPECT_TRUE(d.auth.Open);
  EXPECT_EQ(d.auth.View, authViewProviderGroups);
  EXPECT_EQ(d.auth.Error, "Provider validation failed: no models available for provider fresh");
  EXPECT_EQ(Read(global_file()), before);
  EXPECT_TRUE(host_.appliedProvider.empty());
}

TEST_F(AuthSaveTest, WithoutSetDefaultTheDefaultsStayYetTheSessionSwitches) {
  env_.Set("FRESH_KEY", "sk-from-env");
  AuthDialog d(host_);
  d.openAuthDialog();
  press(d, {"down", "enter", "fresh", "enter"});
  d.auth.Provider.BaseURL = "http://127.0.0.1:4/v1";
  d.auth.Provider.APIKey = "${FRESH_KEY}";
  press(d, {"up", "up", "enter"});  // Models
  ASSERT_EQ(d.auth.View, authViewModelList);
  press(d, {"enter", "f1", "enter", "enter", "up", "enter"});  // add f1, then Done
  ASSERT_EQ(d.auth.View, authViewSetupDefault);
  press(d, {"down", "enter"});  // No
  ASSERT_EQ(d.auth.View, authViewReview);
  EXPECT_NE(d.auth.Preview.find("${FRESH_KEY}"), std::string::npos) << d.auth.Preview;
  press(d, {"enter"});  // Save
  ASSERT_FALSE(d.auth.Open) << d.auth.Error;
  const ordered_json doc = ReadGlobal();
  EXPECT_EQ(doc["defaultProvider"], "other");
  EXPECT_EQ(doc["defaultModel"], "o1");
  EXPECT_EQ(doc["providers"]["fresh"]["models"][0]["id"], "f1");
  EXPECT_EQ(host_.appliedProvider, "fresh");
  EXPECT_EQ(host_.appliedModel, "f1");
}

TEST_F(AuthSaveTest, TheReviewEditListComesBackToTheReviewAndAFailedWriteChangesNothing) {
  AuthDialog d(host_);
  d.openAuthDialog();
  press(d, {"down", "enter", "fresh", "enter"});
  d.auth.Provider.BaseURL = "http://127.0.0.1:4/v1";
  d.auth.Provider.APIKey = "k";
  press(d, {"up", "up", "enter", "enter", "f1", "enter", "enter", "up", "enter", "enter"});
  ASSERT_EQ(d.auth.View, authViewReview);
  // Edit, then the default question: back on the review, now the bottom view.
  press(d, {"down", "enter"});
  ASSERT_EQ(d.auth.View, authViewSetupEdit);
  const std::vector<authOption> rows = d.authOptions();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].Value, "providerID");
  EXPECT_EQ(rows[3].Description, "set default: true");
  EXPECT_EQ(rows[4].Title, "  └ f1");
  press(d, {"down", "down", "down", "enter", "down", "enter"});
  ASSERT_EQ(d.auth.View, authViewReview);
  EXPECT_TRUE(d.auth.Stack.empty());
  EXPECT_FALSE(d.auth.SetDefault);
  // Renaming the provider keeps its fields and models.
  press(d, {"down", "enter", "enter", "=renamed", "enter"});
  ASSERT_EQ(d.auth.View, authViewReview);
  EXPECT_EQ(d.auth.ProviderID, "renamed");
  EXPECT_EQ(d.auth.ModelOrder, std::vector<std::string>{"f1"});

  // The lock file cannot be made: the write fails, the file and the session stay.
  const std::string before = Read(global_file());
  std::filesystem::create_directories(global_file().string() + ".lock");
  press(d, {"enter"});
  EXPECT_TRUE(d.auth.Open);
  EXPECT_TRUE(d.auth.Error.starts_with("Save failed: lock settings")) << d.auth.Error;
  EXPECT_EQ(Read(global_file()), before);
  EXPECT_TRUE(host_.appliedProvider.empty());
  std::filesystem::remove(global_file().string() + ".lock");
  press(d, {"enter"});
  EXPECT_FALSE(d.auth.Open) << d.auth.Error;
  EXPECT_EQ(host_.appliedProvider, "renamed");

  // Esc on a review that is the bottom view closes the dialog.
  d.openAuthDialog();
  d.auth.View = authViewReview;
  press(d, {"esc"});
  EXPECT_FALSE(d.auth.Open);
}

TEST_F(AuthSaveTest, ACorruptGlobalFileIsReportedAndLeftAlone) {
  Write(global_file(), "{ not json");
  AuthDialog d(host_);
  d.openAuthDialog();
  press(d, {"enter", "loop", "enter", "up", "enter"});
  EXPECT_TRUE(d.auth.Open);
  EXPECT_TRUE(d.auth.Error.starts_with("Load global settings failed: parse global settings"))
      << d.auth.Error;
  EXPECT_EQ(Read(global_file()), "{ not json");
}

TEST_F(AuthSaveTest, OnlineModelsFromTheLoopbackEndpoint) {
  testsupport::HttpTestServer server;
  server.On("GET", "/v1/models", testsupport::Json(200, R"({"data": [
              {"id": "m1", "name": "Endpoint M1", "context_length": 4000},
              {"id": "zz-unknown", "name": "Zed\u001b[31m", "context_length": 4000},
              {"id": "zz-other"}]})"));
  server.Enqueue("GET", "/bad/models", testsupport::Json(401, R"({"error": "no"})"));
  AuthDialog d(host_);
  d.openAuthDialog();
  d.initAuthForProvider("loop");
  ASSERT_TRUE(d.removeAuthModel("m1"));
  d.auth.Provider.API = "openai-chat";
  d.pushAuthView(authViewModelList);

  // No base URL: no request.
  d.auth.Provider.BaseURL = " ";
  EXPECT_FALSE(d.startFetchOnlineModels());
  EXPECT_EQ(d.auth.Error, "Enter a Base URL and API type first.");

  d.auth.Provider.BaseURL = server.url("/bad");
  term::Cmd cmd = d.startFetchOnlineModels();
  ASSERT_TRUE(cmd);
  EXPECT_FALSE(d.startFetchOnlineModels()) << "a second press while loading starts nothing";
  term::Msg msg = cmd();
  d.handleOnlineModelsLoaded(*term::MsgAs<onlineModelsLoadedMsg>(msg));
  EXPECT_EQ(d.auth.Error, "Fetch online models failed: models endpoint returned HTTP 401");
  EXPECT_EQ(d.auth.View, authViewModelList);
  EXPECT_FALSE(d.auth.OnlineLoading);

  d.auth.Provider.BaseURL = server.url("/v1");
  cmd = d.startFetchOnlineModels();
  msg = cmd();
  d.handleOnlineModelsLoaded(*term::MsgAs<onlineModelsLoadedMsg>(msg));
  ASSERT_EQ(d.auth.View, authViewOnlineModels) << d.auth.Error;
  ASSERT_EQ(d.auth.OnlineModels.size(), 3u);
  // The endpoint's text reaches the screen without its escape sequences.
  EXPECT_EQ(d.renderAuthDialog().find("\x1b[31m"), std::string::npos);

  press(d, {"zz"});
  EXPECT_EQ(d.authOnlineModelOptions().size(), 3u);  // two hits and Done
  press(d, {"esc", "enter"});                        // clear the search, choose m1
  press(d, {"down", "enter"});                       // zz-unknown
  ASSERT_EQ(d.auth.ModelOrder, (std::vector<std::string>{"m1", "zz-unknown"}));
  // A model the settings know keeps their values; an unknown one takes the endpoint's.
  EXPECT_EQ(d.auth.Models["m1"].Name, "M1");
  EXPECT_NE(d.auth.Models["m1"].ContextWindow, 4000);
  EXPECT_EQ(d.auth.Models["zz-unknown"].ContextWindow, 4000);
  EXPECT_EQ(d.authOnlineModelOptions()[0].Title, "✓ m1");
  EXPECT_EQ(d.authOnlineModelOptions()[2].Title, "  zz-other");
  press(d, {"up", "enter"});  // choosing an added model removes it
  EXPECT_EQ(d.auth.ModelOrder, std::vector<std::string>{"zz-unknown"});
  press(d, {"down", "down", "del"});  // Delete on a model that is not added: nothing
  EXPECT_EQ(d.auth.ModelOrder, std::vector<std::string>{"zz-unknown"});

  // A late answer for a closed dialog, or for another provider, changes nothing.
  d.auth.OnlineLoading = false;
  cmd = d.startFetchOnlineModels();
  msg = cmd();
  d.closeAuthDialog();
  d.handleOnlineModelsLoaded(*term::MsgAs<onlineModelsLoadedMsg>(msg));
  EXPECT_FALSE(d.auth.Open);
  EXPECT_TRUE(d.auth.OnlineModels.empty());
  d.openAuthDialog();
  d.initAuthForCustom("another");
  d.handleOnlineModelsLoaded(*term::MsgAs<onlineModelsLoadedMsg>(msg));
  EXPECT_EQ(d.auth.View, authViewRoot);
  EXPECT_TRUE(d.auth.Error.empty());
}

TEST(AuthOnlineSearch, ScoresAndSummaries) {
  std::vector<provider::DiscoveredModel> models = {
      {"x-foo", "", 0, 0, {}, false},
      {"foo-bar", "", 0, 0, {}, false},
      {"bar", "Foo", 0, 0, {}, false},
      {"foo", "", 0, 0, {}, false},
      {"baz", "", 8000, 100, {"text", "image"}, true},
  };
  EXPECT_EQ(filterOnlineModels(models, "  FOO "), (std::vector<std::size_t>{2, 3, 1, 0}));
  EXPECT_EQ(filterOnlineModels(models, "nothing"), std::vector<std::size_t>{});
  EXPECT_EQ(filterOnlineModels(models, "").size(), 5u);
  EXPECT_EQ(onlineModelSummary(models[0]), "ctx=auto  max=auto");
  EXPECT_EQ(onlineModelSummary(models[2]), "Foo  ctx=auto  max=auto");
  EXPECT_EQ(onlineModelSummary(models[4]), "ctx=8000  max=100  reasoning  in=text,image");
}

}  // namespace
}  // namespace quarn::tui::configdlg
