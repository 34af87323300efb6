/*
 * Exercises the knowledge search handler end to end against a real indexed base in a temporary
 * session store. The fixture writes documents of exact sizes, indexes them and parses replies back
 * into JSON. One test covers refusals and their messages, the other the byte budget, limit
 * clamping and citations. The expected counts depend on the fixture's document sizes, so the two
 * must change together.
 */
#include "internal/agentruntime/knowledge/mcp_handler.hpp"

#include <gtest/gtest.h>

#include "internal/agentruntime/knowledge/errors.hpp"
#include "internal/agentruntime/knowledge/knowledge_test_support.hpp"

namespace quarn::agentruntime::knowledge {
namespace {

class KnowledgeMCPTest : public KnowledgeTest {
 protected:
  // Six files of one 1000-byte paragraph each, all matching "needle".
  store::KnowledgeBase indexedBase() {
    // The body grows to 1002 bytes and is cut to 1000, ending in "wor". With no space at the end,
    // trimming removes nothing and the budget sums stay exact.
    for (int i = 0; i < 6; ++i) {
      std::string body = "needle ";
      while (body.size() < 1000) body += "word ";
      body.resize(1000);
      root_.Write("doc" + std::to_string(i) + ".md", body + "\n");
    }
    // 9 + 1491 = 1500 bytes, more than the 1200 allowed per chunk, and without "needle" so it
    // stays out of the other searches.
    root_.Write("big.txt", "haystack " + std::string(1491, 'h') + "\n");
    const store::KnowledgeBase base =
        CreateTestKnowledgeBase(sessions_.path(), root_.path(), "notes");
    // This service ends with the method. The handler under test opens its own over the same
    // session directory, so the index reaches it through the store.
    auto service = NewTestKnowledgeService(sessions_.path());
    auto indexed = service->IndexDurable(Context::Background(), base.ID, "");
    EXPECT_TRUE(indexed) << indexed.error().message();
    return base;
  }
  // Hands a refusal back as a failed Result, so the caller decides whether that is expected; a
  // success must carry exactly one content item.
  Result<ordered_json> call(KnowledgeMCPHandler& h, std::string_view name, std::string_view args) {
    Result<mcp::ServerToolResult> r = h.CallTool(Context::Background(), name, args);
    if (!r) return Fail(r.error());
    EXPECT_FALSE(r->IsError);
    EXPECT_EQ(r->Content.size(), 1u);
    return ParseJSON(r->Content.at(0).Text);
  }
};

// The table runs while the base is enabled; disabling it comes last because that changes the store
// for every later call.
TEST_F(KnowledgeMCPTest, RefusesBadCallsWithTheirMessages) {
  const store::KnowledgeBase base = indexedBase();
  // A real base in the same store that is not given to the handler, so its refusal comes from the
  // permitted set and not from a failed lookup.
  const store::KnowledgeBase other =
      CreateTestKnowledgeBase(sessions_.path(), root_.path(), "notes");
  // The blank ID must be dropped and the padded one trimmed for the handler to accept base.ID
  // later.
  auto handler = NewKnowledgeMCPHandler(sessions_.path().string(), {" ", " " + base.ID + " "});
  ASSERT_TRUE(handler) << handler.error().message();
  const std::string id = base.ID;
  struct Case {
    std::string name;
    std::string tool;
    std::string args;
    std::string error;
  };
  // Cases using the ID "x", which is not permitted, also pin the order of checks: argument errors
  // must win over the "not enabled" message.
  const std::vector<Case> cases = {
      {"tool case", "Search_Knowledge_Base", "{}",
       "unknown knowledge MCP tool \"Search_Knowledge_Base\""},
      {"missing arguments", "search_knowledge_base", "{}",
       "knowledgeBaseId and query are required"},
      {"blank query", "search_knowledge_base", R"({"knowledgeBaseId":"x","query":"  "})",
       "knowledgeBaseId and query are required"},
      {"extra member", "search_knowledge_base", R"({"knowledgeBaseId":"x","query":"q","k":1})",
       "invalid knowledge search arguments: unknown field \"k\""},
      {"fractional limit", "search_knowledge_base",
       R"({"knowledgeBaseId":"x","query":"q","limit":2.5})",
       "invalid knowledge search arguments: field limit: expected an integer, got 2.5"},
      {"wrong type", "search_knowledge_base", R"({"knowledgeBaseId":7,"query":"q"})",
       "invalid knowledge search arguments: field knowledgeBaseId: expected a string, got number"},
      {"not an object", "search_knowledge_base", "[1]",
       "invalid knowledge search arguments: expected a JSON object, got array"},
      {"two objects", "search_knowledge_base", R"({"knowledgeBaseId":"x","query":"q"} {})",
       "invalid knowledge search arguments: expected one JSON object"},
      {"not allowed", "search_knowledge_base",
       R"({"knowledgeBaseId":")" + other.ID + R"(","query":"q"})",
       "knowledge base \"" + other.ID + "\" is not enabled for this MCP server"},
  };
  for (const Case& c : cases) {
    auto r = (*handler)->CallTool(Context::Background(), c.tool, c.args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // Each call has one bad input, the ID list here and the session directory next, so each message
  // is tied to its own cause.
  EXPECT_EQ(NewKnowledgeMCPHandler(sessions_.path().string(), {" "}).error().message(),
            "at least one knowledge base ID is required");
  EXPECT_EQ(NewKnowledgeMCPHandler(" ", {"a"}).error().message(),
            "knowledge base session directory is required");

  // The handler already exists at this point, so the refusal below shows that it rereads the
  // base's state on each call.
  store::KnowledgeBaseSpec spec = base.Spec;
  spec.Enabled = false;
  ASSERT_TRUE(
      store::UpdateKnowledgeBase(Context::Background(), sessions_.path().string(), id, spec));
  // The padded ID passes the permitted set only because CallTool trims it first.
  auto disabled = (*handler)->CallTool(Context::Background(), "search_knowledge_base",
                                       R"({"knowledgeBaseId":" )" + id + R"( ","query":"needle"})");
  ASSERT_FALSE(disabled);
  // Matches the wrapped error kind, not the text, since the message also carries the base's name.
  EXPECT_TRUE(IsError(disabled.error(), kKnowledgeBaseDisabled));
}

TEST_F(KnowledgeMCPTest, EvidenceStaysWithinItsBudgetAndCitesEachChunk) {
  const store::KnowledgeBase base = indexedBase();
  auto handler = NewKnowledgeMCPHandler(sessions_.path().string(), {base.ID});
  ASSERT_TRUE(handler);
  // The member is spelled "KnowledgeBaseID" on purpose: argument names match regardless of case,
  // while the tool name does not.
  auto six = call(**handler, "search_knowledge_base",
                  R"({"KnowledgeBaseID":")" + base.ID + R"(","query":"needle","limit":6})");
  ASSERT_TRUE(six) << six.error().message();
  EXPECT_EQ((*six)["knowledgeBaseId"], base.ID);
  EXPECT_FALSE((*six)["snapshotId"].get<std::string>().empty());
  EXPECT_FALSE(six->contains("uncertainties"));
  const ordered_json& evidence = (*six)["evidence"];
  // Four chunks use 4000 of 4800 bytes, the fifth gets the remaining 800, and the sixth finds the
  // budget spent.
  ASSERT_EQ(evidence.size(), 5u) << "4 whole chunks and the start of the fifth";
  std::size_t total = 0;
  for (const ordered_json& item : evidence) {
    total += item["text"].get<std::string>().size();
    ASSERT_EQ(item["citations"].size(), 1u);
    EXPECT_TRUE(item["citations"][0]["path"].get<std::string>().starts_with("doc"));
    EXPECT_GE(item["citations"][0]["startLine"].get<int>(), 1);
  }
  EXPECT_EQ(evidence[4]["text"].get<std::string>().size(), 800u);
  EXPECT_EQ(total, 4800u);
  EXPECT_EQ((*six)["truncated"], true);

  // The limit is pasted in as raw JSON, and an empty string leaves the member out altogether.
  auto limits = [&](std::string limit) {
    std::string args = R"({"knowledgeBaseId":")" + base.ID + R"(","query":"needle")";
    if (!limit.empty()) args += R"(,"limit":)" + limit;
    auto r = call(**handler, "search_knowledge_base", args + "}");
    EXPECT_TRUE(r) << r.error().message();
    return r ? (*r)["evidence"].size() : 0;
  };
  EXPECT_EQ(limits(""), 4u);
  EXPECT_EQ(limits("0"), 4u);
  EXPECT_EQ(limits("-3"), 4u);
  EXPECT_EQ(limits("2"), 2u);
  // The limit is clamped to 8 and all six documents match, so here the byte budget decides the
  // count, not the limit.
  EXPECT_EQ(limits("50"), 5u) << "8 asked for, the budget ends after five";

  // The 1500-byte document is cut to 1200, which is still well inside the shared budget.
  auto big = call(**handler, "search_knowledge_base",
                  R"({"knowledgeBaseId":")" + base.ID + R"(","query":"haystack","limit":1})");
  ASSERT_TRUE(big);
  ASSERT_EQ((*big)["evidence"].size(), 1u);
  EXPECT_EQ((*big)["evidence"][0]["text"].get<std::string>().size(), 1200u);
  EXPECT_EQ((*big)["truncated"], false) << "the per-chunk cut alone does not mark truncation";

  // A search without hits is a success with an empty array, not an error or a missing key.
  auto none = call(**handler, "search_knowledge_base",
                   R"({"knowledgeBaseId":")" + base.ID + R"(","query":"zzzqqq"})");
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)["evidence"].is_array());
  EXPECT_TRUE((*none)["evidence"].empty());
}

}  // namespace
}  // namespace quarn::agentruntime::knowledge
