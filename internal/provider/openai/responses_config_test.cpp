/*
 * Checks the settings validation, the building of hosted tools and their limits, the tool choice,
 * the text of a tool result and the private address ranges, all on fixed inputs. Validation runs
 * as a table: each row edits a fresh default config, and the error text is compared in full, so a
 * change of wording breaks a row. Host names are answered by fixed lookups, or not looked up at
 * all, which keeps the results independent of the network.
 */
#include "internal/provider/openai/responses_config.hpp"

#include "internal/provider/openai/responses.hpp"

#include <gtest/gtest.h>

namespace quarn::provider::openai {
namespace {

// Every name resolves to a public address; no test asks the system resolver.
const HostLookup kPublicLookup = [](const Context&,
                                    std::string_view) -> Result<std::vector<std::string>> {
  // The address has to be a public one: a private answer would make the row with an accepted https
  // server URL fail.
  return std::vector<std::string>{"93.184.216.34"};
};

// A row with an empty error must be accepted; any other row must fail with exactly that message,
// including the key path and list index in it.
TEST(ValidateResponsesConfig, FirstBrokenRuleNamesItsKey) {
  using Edit = std::function<void(config::ResponsesConfig&)>;
  struct Case {
    Edit edit;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {[](auto&) {}, ""},
      {[](auto& c) { c.hostedTools.computerUse = ordered_json::object(); },
       "responses.hostedTools.computerUse is not supported"},
      {[](auto& c) {
         // The empty entry at index 0 passes, so the error names index 1: the number is the place
         // in the settings list, with empty entries counted.
         c.hostedTools.remoteMCP = {ordered_json::object(), {{"require_approval", "never"}}};
       },
       "responses.hostedTools.remoteMCP[1] requires server_url or connector_id"},
      {[](auto& c) {
         c.hostedTools.remoteMCP = {{{"server_url", "http://mcp.example.com"}}};
       },
       "responses.hostedTools.remoteMCP[0].server_url must be a public https URL"},
      {[](auto& c) {
         c.hostedTools.remoteMCP = {{{"server_url", "https://localhost/x"}}};
       },
       "responses.hostedTools.remoteMCP[0].server_url must not target localhost"},
      {[](auto& c) {
         // A private address written in the URL has its own message, apart from the one for a name
         // that resolves to such an address.
         c.hostedTools.remoteMCP = {{{"server_url", "https://10.1.2.3/x"}}};
       },
       "responses.hostedTools.remoteMCP[0].server_url must not target a private IP address"},
      {[](auto& c) {
         // Either key is enough by itself: the first entry has only a connector id, the second
         // only a URL whose host goes through the lookup.
         c.hostedTools.remoteMCP = {{{"connector_id", "conn"}},
                                    {{"server_url", "https://mcp.example.com"}}};
       },
       ""},
      {[](auto& c) {
         // A number with a fraction is refused, not rounded to 2 or 3.
         c.hostedTools.codeInterpreter = {{"quarn", {{"maxCalls", 2.5}}}};
       },
       "responses.hostedTools.codeInterpreter.quarn.maxCalls must be an integer from 0 to 10000"},
      {[](auto& c) {
         // Digits in a string are not converted: "60" fails although 60 lies in the range.
         c.hostedTools.codeInterpreter = {{"quarn", {{"timeoutSecs", "60"}}}};
       },
       "responses.hostedTools.codeInterpreter.quarn.timeoutSecs must be an integer from 0 to "
       "86400"},
      {[](auto& c) { c.stateMode = "Replay"; },
       R"(responses.stateMode "Replay" is invalid; use replay, previous_response_id, or conversation)"},
      {[](auto& c) {
         c.stateMode = "conversation";
         // Two spaces count as no conversation, so a blank value cannot satisfy the mode.
         c.conversation = "  ";
       },
       "responses.conversation is required when stateMode is conversation"},
      {[](auto& c) {
         // The conflict needs a state mode set to something else; the next row sets the same
         // conversation with the default mode and passes.
         c.stateMode = "replay";
         c.conversation = "conv_1";
       },
       "responses.conversation requires stateMode conversation"},
      {[](auto& c) { c.conversation = "conv_1"; }, ""},
      {[](auto& c) { c.truncation = "some"; },
       R"(responses.truncation "some" is invalid; use auto or disabled)"},
      {[](auto& c) { c.reasoningSummary = "long"; },
       R"(responses.reasoningSummary "long" is invalid; use auto, concise, detailed, none, or off)"},
      {[](auto& c) { c.reasoningContext = "x"; },
       R"(responses.reasoningContext "x" is invalid; use auto, current_turn, or all_turns)"},
      {[](auto& c) { c.reasoningMode = "max"; },
       R"(responses.reasoningMode "max" is invalid; use standard or pro)"},
      {[](auto& c) { c.promptCacheMode = "x"; },
       R"(responses.promptCacheMode "x" is invalid; use implicit or explicit)"},
      {[](auto& c) { c.promptCacheTTL = " 1h"; },
       "responses.promptCacheTTL must not contain leading or trailing whitespace"},
      {[](auto& c) {
         // Keys k0 to k16 make 17 entries, one above the limit.
         for (int i = 0; i < 17; ++i) c.metadata["k" + std::to_string(i)] = "v";
       },
       "responses.metadata cannot contain more than 16 entries"},
      {[](auto& c) { c.metadata["k"] = std::string(513, 'v'); },
       R"(responses.metadata entry "k" exceeds key/value limits)"},
      {[](auto& c) { c.metadata["My_Api_Key"] = "v"; },
       R"(responses.metadata key "My_Api_Key" is reserved for sensitive data)"},
      {[](auto& c) {
         // A value of one space counts as empty.
         c.include = {"a", " "};
       },
       "responses.include cannot contain empty values"},
      {[](auto& c) {
         // Values are compared after trimming, so "a" and " a " collide and the message shows the
         // trimmed form.
         c.include = {"a", " a "};
       },
       R"(responses.include contains duplicate value "a")"},
      {[](auto& c) { c.serviceTier = "flex "; },
       "responses.serviceTier must not contain leading or trailing whitespace"},
      {[](auto& c) { c.structuredOutput.schema = "{bad"; },
       "responses.structuredOutput.schema must be valid JSON"},
      {[](auto& c) { c.structuredOutput.name = "n"; },
       "responses.structuredOutput.schema is required when structured output is configured"},
      {[](auto& c) {
         c.structuredOutput.strict = true;
         c.structuredOutput.schema =
             R"({"type":"object","properties":{"a":{"type":"string"}},"required":[],"additionalProperties":false})";
       },
       "responses.structuredOutput.schema: $.properties.a must appear in required when "
       "strict=true"},
      {[](auto& c) {
         // The outer object keeps every strict rule, so the check has to descend through the array
         // into its items to find the missing additionalProperties; the path in the message shows
         // that descent.
         c.structuredOutput.strict = true;
         c.structuredOutput.schema =
             R"({"type":"object","properties":{"a":{"type":"array","items":{"type":"object","properties":{}}}},"required":["a"],"additionalProperties":false})";
       },
       "responses.structuredOutput.schema: $.properties.a.items object requires "
       "additionalProperties=false when strict=true"},
      {[](auto& c) { c.toolControl.maxCalls = -1; },
       "responses.toolControl.maxCalls cannot be negative"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    config::ResponsesConfig cfg;
    cases[i].edit(cfg);
    // The lookup is passed explicitly because null would mean the system resolver here.
    auto st = validateResponsesConfig(cfg, &kPublicLookup);
    if (cases[i].error.empty()) {
      EXPECT_TRUE(st) << "case " << i << ": " << st.error().message();
    } else {
      // Stops the whole test when a row is wrongly accepted, since there is then no error to read
      // on the next line.
      ASSERT_FALSE(st) << "case " << i;
      EXPECT_EQ(st.error().message(), cases[i].error) << "case " << i;
    }
  }
}

TEST(ResponsesHostedTools, BuiltFromTheSettingsObjects) {
  config::ResponsesHostedToolsConfig tools;
  tools.webSearch = {{"type", " web_search_preview "}, {"search_context_size", "low"}};
  tools.fileSearch = ordered_json::object();               // empty: no tool
  tools.codeInterpreter = {{"quarn", {{"maxCalls", 3}}}};  // only the extension: no tool
  // Validation refuses this key; the builder yields no tool for it, as the count below shows.
  tools.computerUse = {{"x", 1}};
  tools.remoteMCP = {{{"server_url", "https://mcp.example.com"}},
                     {{"connector_id", "c"}, {"require_approval", "never"}}};
  auto built = responsesConfigHostedTools(tools);
  // One web search and two MCP tools; the other three settings add nothing. The indexes below
  // depend on this size.
  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(built[0].Type, "web_search_preview");
  EXPECT_EQ(built[0].Extra.at("search_context_size"), "low");
  EXPECT_EQ(built[1].Type, "mcp");
  // An MCP entry that does not mention approval gets "always"; the second entry keeps its own
  // "never".
  EXPECT_EQ(built[1].Extra.at("require_approval"), "always");
  EXPECT_EQ(built[2].Extra.at("require_approval"), "never");

  // The limits are read even though the code interpreter settings gave no tool above.
  auto policies = responsesHostedPoliciesWithError(tools);
  ASSERT_FALSE(policies.err);
  auto& ci = policies.policies.at("code_interpreter");
  EXPECT_EQ(ci.MaxCalls, 3);
  EXPECT_TRUE(ci.MaxCallsSet);
  EXPECT_TRUE(ci.Configured);

  tools.codeInterpreter = {{"container", "auto"}, {"quarn", {{"other", 1}}}};
  built = responsesConfigHostedTools(tools);
  // With a key besides the extension the tool is built, and it stands between web search and the
  // MCP entries.
  EXPECT_EQ(built[1].Type, "code_interpreter");
  EXPECT_FALSE(built[1].Extra.contains("quarn"));  // never sent
  // Copied by value, because the map belongs to a temporary that is gone after this statement. The
  // entry exists although neither limit is given, and MaxCallsSet tells an absent maxCalls from
  // one set to 0.
  auto zero = responsesHostedPoliciesWithError(tools).policies.at("code_interpreter");
  EXPECT_FALSE(zero.MaxCallsSet);
  EXPECT_EQ(zero.Timeout.count(), 0);
}

TEST(ResponsesToolChoice, WordsOrAFunction) {
  EXPECT_TRUE(responsesConfigToolChoice("  ").is_null());
  EXPECT_EQ(responsesConfigToolChoice(" required "), "required");
  EXPECT_EQ(responsesConfigToolChoice(" read "),
            (ordered_json{{"type", "function"}, {"name", "read"}}));
}

TEST(ResponseToolOutput, ContentElseTextBlocks) {
  Message m;
  ContentBlock a, b, img;
  a.Type = b.Type = "text";
  a.Text = "one";
  img.Type = "image";
  b.Text = "two";
  // The image and the text block without text are skipped, so they leave no blank line: the result
  // is "one\ntwo", not "one\n\ntwo".
  m.Contents = {a, img, ContentBlock{.Type = "text"}, b};
  EXPECT_EQ(responseToolOutput(m), "one\ntwo");
  // Once Content is filled, the blocks are ignored.
  m.Content = "given";
  EXPECT_EQ(responseToolOutput(m), "given");
  EXPECT_EQ(responseToolOutput(Message{}), "");
}

TEST(IsPrivateNetworkIP, Ranges) {
  for (auto addr : {"127.0.0.1", "10.0.0.1", "172.16.5.4", "172.31.255.255", "192.168.1.1",
                    "0.0.0.0", "169.254.1.1", "224.0.0.251", "::1", "::", "fd00::1", "fe80::1",
                    "ff02::1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(isPrivateNetworkIP(addr)) << addr;
  }
  // Text that is no address also gives false, so false does not mean a valid public address.
  for (auto addr : {"", "8.8.8.8", "172.32.0.1", "224.0.1.1", "2001:db8::1", "not an ip"}) {
    EXPECT_FALSE(isPrivateNetworkIP(addr)) << addr;
  }
  HostLookup lookup = [](const Context&, std::string_view) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"192.168.0.7"};
  };
  auto st = validateRemoteMCPServerURLWithLookup("https://internal.example.com/mcp", &lookup);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "server_url resolves to a private IP address");
  // A user name in the URL is refused from the text alone; a null lookup here means that no name
  // is resolved.
  EXPECT_FALSE(validateRemoteMCPServerURLWithLookup("https://user@mcp.example.com", nullptr));
  // The dot at the end of a fully qualified host name is accepted.
  EXPECT_TRUE(validateRemoteMCPServerURLWithLookup("https://mcp.example.com.", nullptr));
}

}  // namespace
}  // namespace quarn::provider::openai
