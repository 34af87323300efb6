/*
 * Checks how chat messages are split, how media parts become items or errors, and what survives as
 * history. Messages come either straight from Msg or from JSON through WithParts, so the media
 * cases also exercise the decoding of the request format. The media cases form one table, run by a
 * single loop that separates refusals from accepted input.
 */
#include "internal/serve/openaiapi/completions/ingress.hpp"

#include <gtest/gtest.h>

#include "internal/util/crypto.hpp"

namespace quarn::serve::openaiapi::completions {
namespace {

// Leaves ContentParts empty, so requestRunInput takes its plain text path for these messages.
RequestMessage Msg(std::string role, std::string content) {
  return {.Role = std::move(role), .Content = std::move(content)};
}

RequestMessage WithParts(const std::string& json) {
  RequestMessage m;
  auto parsed = ParseJSON(json);
  EXPECT_TRUE(parsed);
  EXPECT_TRUE(UnmarshalJSON(*parsed, m));
  return m;
}

// The input is the last user message, not the last message: U2 is chosen although A2 follows. A2
// lands nowhere, while S2 is kept because system texts are collected from the whole list.
TEST(ChatIngressTest, SplitsSystemHistoryAndInput) {
  std::vector<RequestMessage> msgs = {Msg("system", "S1"),    Msg("user", "U1"),
                                      Msg("assistant", "A1"), Msg("user", "U2"),
                                      Msg("system", "S2"),    Msg("assistant", "A2")};
  ParsedMessages p = parseMessages(msgs);
  EXPECT_EQ(p.LastUser.Content, "U2");
  EXPECT_EQ(p.SystemTexts, (std::vector<std::string>{"S1", "S2"}));
  ASSERT_EQ(p.History.size(), 2u);
  EXPECT_EQ(p.History[0].Content, "U1");
  EXPECT_EQ(p.History[1].Content, "A1");

  // The capital letter in "User" makes the role unknown, so the list counts as having no user
  // message and the history stays empty.
  ParsedMessages none = parseMessages({Msg("User", "hi"), Msg("system", "S")});
  EXPECT_TRUE(none.LastUser.Role.empty());
  EXPECT_EQ(none.SystemTexts.size(), 1u);
  EXPECT_TRUE(none.History.empty());
}

// Each row gives the content JSON and either the expected start of the error or the expected item.
// An accepted row must produce exactly one item.
TEST(ChatIngressTest, MediaPartsBecomeInlineItemsOrAreRefused) {
  // The bytes need not be a real picture: only the declared type and the base64 form are checked,
  // which is why the same payload also serves as JPEG and as video below.
  const std::string png = Base64Encode("\x89PNG-bytes");
  const std::string audio = Base64Encode("ID3-audio");
  struct Case {
    const char* name;
    std::string content;  // the JSON of "content"
    std::string error{};  // empty: accepted
    std::string media_type{}, filename{};
    // Counts from 0 over all parts, text included, so a video after two texts has index 2 and the
    // file name "video-3.mp4".
    int64_t index = 0;
  };
  // The first row is used again after the loop to check the trimmed text, so it must stay first
  // and keep its " look " part.
  const Case cases[] = {
      {"png data URL after text",
       R"([{"type":"text","text":" look "},{"type":"image_url","image_url":{"url":"data:image/png;base64,)" +
           png + R"("}}])",
       "", "image/png", "image-2.png", 1},
      {"bare image data",
       R"([{"type":"image","image":{"data":")" + png + R"(","mimeType":"image/jpeg"}}])", "",
       "image/jpeg", "image-1.jpg", 0},
      {"remote image URL", R"([{"type":"image_url","image_url":{"url":"https://x/y.png"}}])",
       "image_url must be a data:image URL"},
      {"data URL without base64",
       R"([{"type":"image_url","image_url":{"url":"data:image/png,abc"}}])",
       "image_url must contain base64 image data"},
      {"svg image",
       R"([{"type":"image","image":{"data":")" + png + R"(","mimeType":"image/svg+xml"}}])",
       "unsupported image MIME type \"image/svg+xml\""},
      {"bad base64 image",
       R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,@@"}}])",
       "invalid base64 image data: "},
      {"image without mime type", R"([{"type":"image","image":{"data":"eA=="}}])",
       "image content part is missing data or mimeType"},
      {"image_url without url", R"([{"type":"image_url"}])",
       "image_url content part is missing url"},
      {"mp3 audio",
       R"([{"type":"input_audio","input_audio":{"data":")" + audio + R"(","format":"mp3"}}])", "",
       "audio/mpeg", "audio-1.mpeg", 0},
      {"m4a audio",
       R"([{"type":"input_audio","input_audio":{"data":")" + audio + R"(","format":"M4A"}}])", "",
       "audio/mp4", "audio-1.mp4", 0},
      {"audio data URL wins over format",
       R"([{"type":"input_audio","input_audio":{"data":"data:audio/wav;base64,)" + audio +
           R"(","format":"mp3"}}])",
       "", "audio/wav", "audio-1.wav", 0},
      {"audio without format",
       R"([{"type":"input_audio","input_audio":{"data":")" + audio + R"("}}])",
       "audio content part requires a audio/* media type, got \"\""},
      {"remote audio", R"([{"type":"input_audio","input_audio":{"data":"https://x/a.mp3"}}])",
       "audio content part must be inline base64 or a data URL"},
      {"audio data URL not base64",
       R"([{"type":"input_audio","input_audio":{"data":"data:audio/wav,xx"}}])",
       "audio content part must carry a base64 data URL"},
      {"bare base64 video", R"([{"type":"video_url","video_url":{"url":")" + png + R"("}}])",
       "video content part requires a video/* media type, got \"\""},
      {"video of image type",
       R"([{"type":"video_url","video_url":{"url":"data:image/png;base64,)" + png + R"("}}])",
       "video content part requires a video/* media type, got \"image/png\""},
      {"video data URL",
       R"([{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"video_url","video_url":{"url":"data:video/mp4;base64,)" +
           png + R"("}}])",
       "", "video/mp4", "video-3.mp4", 2},
      {"unknown part", R"([{"type":"Text","text":"a"}])", "unsupported content part type \"Text\""},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, as all rows share the same assertions.
    SCOPED_TRACE(c.name);
    RequestMessage m = WithParts(R"({"role":"user","content":)" + c.content + "}");
    auto in = requestRunInput(m);
    if (!c.error.empty()) {
      ASSERT_FALSE(in);
      // Finding the text at position 0 means a prefix match, so a row can leave out the decoder's
      // own words after "invalid base64 image data: ".
      EXPECT_EQ(in.error().message().rfind(c.error, 0), 0u) << in.error().message();
      continue;
    }
    ASSERT_TRUE(in) << in.error().message();
    // This has to stop the test on failure, because the next line reads the first item.
    ASSERT_EQ(in->Items.size(), 1u);
    const auto& item = in->Items[0];
    EXPECT_EQ(item.Origin, "api:chat-completions");
    EXPECT_EQ(item.ItemIndex, c.index);
    EXPECT_EQ(item.MediaTypeHint, c.media_type);
    EXPECT_EQ(item.FilenameHint, c.filename);
    EXPECT_EQ(item.Reference, "inline-" + item.Kind);
    // Opening the item proves that its bytes outlive requestRunInput's locals; the stream's size
    // must then agree with the hint given beforehand.
    auto opened = item.Open(Context::Background());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->ContentSize, item.SizeHint);
    EXPECT_GT(item.SizeHint, 0);
  }
  RequestMessage look = WithParts(R"({"role":"user","content":)" + cases[0].content + "}");
  // With parts the text loses its outer spaces; the plain message on the next line keeps them.
  EXPECT_EQ(requestRunInput(look)->Text, "look");
  EXPECT_EQ(requestRunInput(Msg("user", " as sent "))->Text, " as sent ");
}

// Three of the five messages survive: the tool result is dropped for its role, and the user
// message holding just an image is dropped because it has no text.
TEST(ChatIngressTest, HistoryKeepsUserTextAndEveryAssistantAnswer) {
  std::vector<RequestMessage> history = {
      Msg("user", "  first "), Msg("assistant", ""), Msg("tool", "result"),
      WithParts(
          R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,eA=="}}]})"),
      Msg("assistant", " kept ")};
  auto out = convertHistoryMessages(history);
  // Must stop on failure, since the checks below index up to the third message.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Role, "user");
  EXPECT_EQ(out[0].Content, "first");
  EXPECT_EQ(out[1].Role, "assistant");
  ASSERT_EQ(out[1].Contents.size(), 1u);
  EXPECT_EQ(out[1].Contents[0].Type, "text");
  // An empty answer still yields a message with one empty text block; an empty user text would
  // have been dropped.
  EXPECT_EQ(out[1].Contents[0].Text, "");
  // The outer spaces stay on assistant text, unlike the user text above, which went from "  first
  // " to "first".
  EXPECT_EQ(out[2].Contents[0].Text, " kept ");
  // The request carries no times, so a set timestamp shows that the conversion stamped the message
  // itself.
  EXPECT_FALSE(out[0].Timestamp.IsZero());
}

}  // namespace
}  // namespace quarn::serve::openaiapi::completions
