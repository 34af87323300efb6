/*
 * Pins down the naming and projection helpers without any live server. The naming tests feed raw
 * and overlong names through the sanitizer and the uniqueness step, handing over the set of taken
 * names by hand since the helper does not update it. The projection tests build content blocks in
 * memory, pass them with a null client so the base image policy applies, and compare the whole
 * output text, so a changed separator or note wording fails here.
 */
#include "internal/mcp/agent_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarn::mcp {
namespace {

// The projection test expects this payload to be reported as 1x1 and 70B, so another image means
// new expected strings there.
constexpr const char* kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

TEST(ToolNames, Sanitize) {
  const std::pair<std::string, std::string> cases[] = {
      {"two words!", "two_words"},
      {"my-tool.v2", "my_tool_v2"},
      {"__a__b__", "a__b"},
      {"日本語", "tool"},
      {"é1", "1"},  // one multi-byte character is one "_", and the edges are trimmed
      {"aéb", "a_b"},
      {std::string("a\xff") + "b", "a_b"},
      {"", "tool"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeToolName(in), want) << in;
}

TEST(ToolNames, UniqueAndWithinTheLimit) {
  // Both the plain name and its "_2" form are taken, so the search for a free suffix has to go on
  // to "_3".
  std::set<std::string> used = {"mcp_docs_search", "mcp_docs_search_2"};
  EXPECT_EQ(uniqueToolName("mcp_docs_search", used), "mcp_docs_search_3");
  EXPECT_EQ(uniqueToolName("mcp_docs_other", used), "mcp_docs_other");

  // 11 characters of prefix plus 80 make 91, well over the limit; the result is 55 kept
  // characters, "_" and 8 hash digits, 64 in all.
  const std::string long_name = "mcp_server_" + std::string(80, 'x');
  std::string capped = uniqueToolName(long_name, {});
  ASSERT_EQ(capped.size(), 64u);
  EXPECT_EQ(capped.substr(0, 55), long_name.substr(0, 55));
  EXPECT_EQ(capped[55], '_');
  // Two long names sharing their first 55 characters still differ.
  EXPECT_NE(capped, uniqueToolName(long_name + "y", {}));

  std::set<std::string> taken = {capped};
  // The capped name already fills all 64 characters, so the stem has to give up two of them to
  // make room for "_2".
  std::string second = uniqueToolName(long_name, taken);
  EXPECT_EQ(second.size(), 64u);
  EXPECT_TRUE(second.ends_with("_2"));
  taken.insert(second);
  EXPECT_NE(uniqueToolName(long_name, taken), second);
  EXPECT_LE(uniqueToolName(long_name, taken).size(), 64u);
}

ContentBlock Block(std::string type, std::string text = {}) {
  ContentBlock block;
  block.Type = std::move(type);
  block.Text = std::move(text);
  return block;
}

TEST(Projection, TextsNotesAndImages) {
  std::vector<ContentBlock> five;
  // One image more than the limit of four, so the last must become a note in the text instead of a
  // content block.
  for (int i = 0; i < 5; ++i) {
    ContentBlock image = Block("image");
    image.Data = kPNG;
    image.MimeType = "image/png";
    five.push_back(image);
  }
  ProjectedContent images = projectMCPContent(nullptr, five);
  ASSERT_EQ(images.Contents.size(), 5u);  // the text block, then four images
  EXPECT_EQ(images.Contents[0].Type, "text");
  EXPECT_EQ(images.Contents[1].Image->MimeType, "image/png");
  EXPECT_EQ(images.Contents[1].Image->Width, 1);
  EXPECT_EQ(
      images.Text,
      "[Image: image/png 1x1, 70B]\n[Image: image/png 1x1, 70B]\n[Image: image/png 1x1, 70B]\n"
      "[Image: image/png 1x1, 70B]\n"
      "[Image image/png omitted: at most 4 images per tool result]");

  ContentBlock blank = Block("image");
  ContentBlock garbled = Block("image");
  garbled.Data = "!!!";
  garbled.MimeType = "image/png";
  ContentBlock text_only;  // resource contents carry no type
  text_only.Text = "readme";
  ContentBlock pdf;
  pdf.Blob = "JVBERg==";
  pdf.MimeType = "application/pdf";
  ContentBlock link = Block("resource_link");
  link.URI = "file:///a";
  ContentBlock json = Block("json");
  json.JSON = R"({"a":1})";
  ContentBlock audio = Block("audio");
  audio.MimeType = "audio/wav";
  // The trailing empty text block adds neither a line nor a separator, which is why the expected
  // text ends with the audio note.
  ProjectedContent mixed = projectMCPContent(
      nullptr, {blank, garbled, text_only, pdf, link, json, audio, Block("text")});
  EXPECT_TRUE(mixed.Contents.empty());
  EXPECT_EQ(mixed.Text,
            "[Image unknown omitted: empty payload]\n"
            "[Image image/png omitted: invalid base64 payload]\n"
            "readme\n[binary content: application/pdf]\n"
            R"({"type":"resource_link","uri":"file:///a"})"
            "\n"
            R"({"a":1})"
            "\n[audio content: audio/wav]");
}

TEST(Projection, TextFormAndSizes) {
  ContentBlock image = Block("image");
  image.MimeType = "image/png";
  // A json block without a payload falls back to the block's own JSON form, and the empty text
  // block again leaves no trace.
  EXPECT_EQ(mcpContentToText({Block("text", "boom"), image, Block("json"), Block("text")}),
            "boom\n[image content: image/png]\n{\"type\":\"json\"}");
  EXPECT_EQ(mcpFormatBytes(1023), "1023B");
  // Units step at 1024: 1023 stays in bytes, and 1536 / 1024 gives 1.5.
  EXPECT_EQ(mcpFormatBytes(1536), "1.5KB");
  EXPECT_EQ(mcpFormatBytes(3 * 1048576), "3.0MB");
}

}  // namespace
}  // namespace quarn::mcp
