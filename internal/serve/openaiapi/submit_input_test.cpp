/*
 * Pins down the side-effect-free steps a run submission goes through. Requests are parsed from
 * JSON, their inline data URLs become ingresses, and the normalized form is written out and read
 * back the way a retry does it. The remaining cases check how tool names turn into switches, how a
 * stored policy is compared with a new one, and how the session ID is cut out of the request path.
 * The tests share no state; each builds its own request and checks exact values or error texts.
 */
#include "internal/serve/openaiapi/submit_input.hpp"

#include <gtest/gtest.h>

#include "internal/agentruntime/session/attachment_service.hpp"
#include "internal/serve/openaiapi/submit_run.hpp"

namespace quarn::serve::openaiapi {
namespace {

// Drains a stream in pieces of up to 64 bytes; a read of zero bytes marks the end. A failed read
// is recorded as a test failure and ends the loop, so the caller compares whatever arrived before
// it.
std::string readAll(agentruntime::session::InputStream& s) {
  std::string out;
  char buf[64];
  for (;;) {
    auto n = s.Reader->Read(buf, sizeof buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(SubmitInputTest, DataURLs) {
  struct Case {
    std::string url;
    std::string bytes, media, error;
  };
  // AAAA decodes to three zero bytes, which is why the expected value is built by length: a plain
  // literal would end at its first zero. Blanks around the URL and the case of the scheme and of
  // the base64 marker do not matter, while the media type keeps its spelling and may be empty.
  const Case cases[] = {
      {"data:image/png;base64,AAAA", std::string(3, '\0'), "image/png", ""},
      {"  DATA:Image/PNG;BASE64,AAAA  ", std::string(3, '\0'), "Image/PNG", ""},
      {"data:;base64,aGk=", "hi", "", ""},
      {"data:text/plain,aGk=", "", "", "attachment must be a base64 data URL"},
      {"data:text/plain;base64", "", "", "attachment must be a base64 data URL"},
      {"image/png;base64,AAAA", "", "", "attachment must be a base64 data URL"},
      {"data:image/png;base64,", "", "", "decode attachment data URL: attachment is empty"},
      {"data:image/png;base64,A", "", "",
       "decode attachment data URL: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto got = decodeSubmitRunDataURL(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.url;
      // Only the start of the message is compared, so a decoder may append further text after the
      // expected part.
      EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error) << c.url;
      continue;
    }
    ASSERT_TRUE(got) << c.url << ": " << got.error().message();
    EXPECT_EQ(got->first, c.bytes) << c.url;
    EXPECT_EQ(got->second, c.media) << c.url;
  }
}

TEST(SubmitInputTest, IngressesKeepTheOrderAndRefuseTheWholeListOnOneBadItem) {
  submitRunRequest req;
  req.Images =
      std::vector<std::string>{"data:image/png;base64,aW1nMQ==", "data:image/jpeg;base64,aW1nMg=="};
  req.Attachments = std::vector<submitRunAttachmentRequest>{
      {.Kind = " Video ", .Filename = "clip.mp4", .DataURL = "data:video/mp4;base64,dmlk"}};
  auto got = submitRunAttachmentIngresses(req);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  // The attachment comes first although the images were set first. Its kind " Video " arrives
  // trimmed and in lower case, and images, which carry no filename, are named by their own count
  // from 1, not by their position in the whole list.
  const auto& v = *got;
  EXPECT_EQ(v[0].Kind, "video");
  EXPECT_EQ(v[0].FilenameHint, "clip.mp4");
  EXPECT_EQ(v[0].MediaTypeHint, "video/mp4");
  EXPECT_EQ(v[1].FilenameHint, "image-1");
  EXPECT_EQ(v[2].FilenameHint, "image-2");
  EXPECT_EQ(v[2].MediaTypeHint, "image/jpeg");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(v[i].ItemIndex, i);
    EXPECT_EQ(v[i].Origin, "webui");
    EXPECT_EQ(v[i].Reference, "webui-upload");
    EXPECT_EQ(v[i].EventID, "");
  }
  // Sizes count decoded bytes: aW1nMQ== is eight characters long but stands for the four bytes of
  // img1.
  EXPECT_EQ(v[1].SizeHint, 4);
  auto opened = v[1].Open(Context::Background());
  ASSERT_TRUE(opened);
  EXPECT_EQ(readAll(*opened), "img1");
  EXPECT_EQ(opened->ContentSize, 4);

  // Copies are taken so that the blank key below starts from ingresses without an event ID. Items
  // of one submission share the event ID, so the position is what tells them apart.
  auto keyed = *got;
  setSubmitIngressEventID(keyed, "  key-1 ");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(keyed[i].EventID, "webui-submit:key-1");
    EXPECT_EQ(keyed[i].ItemIndex, i);
  }
  auto unkeyed = *got;
  setSubmitIngressEventID(unkeyed, "   ");
  EXPECT_EQ(unkeyed[0].EventID, "");

  // The data URL of this item is well formed, so the kind alone causes the refusal, and the three
  // items that were accepted before are not returned either.
  req.Attachments->push_back({.Kind = "document", .DataURL = "data:text/plain;base64,eA=="});
  auto bad = submitRunAttachmentIngresses(req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported attachment kind \"document\"");
}

TEST(SubmitInputTest, ToolNames) {
  using Names = std::optional<std::vector<std::string>>;
  auto none = sessionToolOptionsFromNames(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "an absent list changes no switch";

  // A present but empty list is a choice: it switches the named tools off explicitly. Web search
  // stays unset, so this list does not decide it.
  auto empty = sessionToolOptionsFromNames(Names(std::vector<std::string>{}));
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ((*empty)->Browser, false);
  EXPECT_EQ((*empty)->Delegate, false);
  EXPECT_EQ((*empty)->MultiAgent, false);
  EXPECT_EQ((*empty)->Workflows, false);
  EXPECT_EQ((*empty)->A2AMaster, false);
  EXPECT_FALSE((*empty)->WebSearch.has_value());

  // Blanks around a name are trimmed and an empty name is skipped. The name webSearch is accepted
  // without setting its switch.
  auto some =
      sessionToolOptionsFromNames(Names(std::vector<std::string>{" browser", "webSearch", ""}));
  ASSERT_TRUE(some && some->has_value());
  EXPECT_EQ((*some)->Browser, true);
  EXPECT_EQ((*some)->Delegate, false);
  EXPECT_FALSE((*some)->WebSearch.has_value());

  // Names are matched with their case, unlike the keys of the request body.
  auto bad = sessionToolOptionsFromNames(Names(std::vector<std::string>{"Browser"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown tool option \"Browser\"");
}

TEST(SubmitInputTest, TheRequestKeepsNullAndEmptyListsApartAndNormalizesToStoredReferences) {
  auto req = parseSubmitRunRequest(
      R"({"Message":"hi","tools":null,"skills":[],"images":["data:image/png;base64,AAAA"],"unknown":1})");
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->Message, "hi");
  EXPECT_FALSE(req->Tools.has_value());
  ASSERT_TRUE(req->Skills.has_value());
  EXPECT_TRUE(req->Skills->empty());
  // Provider and expert are missing from the output because they are empty, while an empty model,
  // mode or work directory is still written.
  EXPECT_EQ(WriteJSON(ordered_json(*req)),
            R"({"message":"hi","model":"","mode":"","tools":null,"skills":[],)"
            R"("images":["data:image/png;base64,AAAA"],"attachments":null,"transcript":false,)"
            R"("workDir":""})");
  EXPECT_FALSE(parseSubmitRunRequest(R"({"message": 5})"));
  EXPECT_FALSE(parseSubmitRunRequest("{"));
  EXPECT_FALSE(parseSubmitRunRequest("[]"));

  agentruntime::session::InputSubmission submission;
  submission.Resources = {{.ResourceID = "res-1",
                           .Kind = "image",
                           .RelativePath = "",
                           .Filename = "image-1",
                           .MediaType = "image/png",
                           .Bytes = 3}};
  auto normalized = marshalNormalizedSubmitRunRequest(*req, submission);
  ASSERT_TRUE(normalized);
  auto doc = ParseJSON(*normalized);
  ASSERT_TRUE(doc);
  // The inline image has moved to the attachment list as a reference, so no image data remains in
  // the stored request.
  EXPECT_TRUE((*doc)["images"].is_null());
  ASSERT_EQ((*doc)["attachments"].size(), 1u);
  EXPECT_EQ(
      (*doc)["attachments"][0].dump(),
      R"({"attachmentId":"res-1","kind":"image","filename":"image-1","mediaType":"image/png","size":3})");

  // A retry sends the normalized form back: its stored references are the input again.
  auto back = parseSubmitRunRequest(*normalized);
  ASSERT_TRUE(back);
  back->Attachments->push_back({.Kind = "file"});  // no stored id: skipped
  auto stored = storedSubmitRunInput(*back);
  EXPECT_EQ(stored.Text, "hi");
  ASSERT_EQ(stored.Resources.size(), 1u);
  EXPECT_EQ(stored.Resources[0], submission.Resources[0]);
}

TEST(SubmitInputTest, PolicySnapshotsOnRetry) {
  struct Case {
    std::string stored, next;
    bool same;
  };
  // The short stored objects show the lenient rule: an extra key in the new policy is ignored, and
  // a stored null equals a missing key. With three keys the whole object must match: key order and
  // 2 against 2.0 do not matter, but an added key or a changed array order does. Text that does
  // not parse never matches here.
  const Case cases[] = {
      {"{}", R"({"mode":"agent"})", true},
      {R"({"mode":"plan"})", R"({"mode":"plan","source":"webui"})", true},
      {R"({"mode":"plan"})", R"({"mode":"agent"})", false},
      {R"({"mode":"plan","x":null})", R"({"mode":"plan"})", true},
      {R"({"a":1,"b":2,"c":3})", R"({"c":3,"b":2.0,"a":1})", true},
      {R"({"a":1,"b":2,"c":3})", R"({"a":1,"b":2,"c":3,"d":4})", false},
      {R"({"a":[1,2],"b":2,"c":3})", R"({"a":[2,1],"b":2,"c":3})", false},
      {"", "{}", false},
      {"{", "{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameRunPolicySnapshot(c.stored, c.next), c.same) << c.stored << " vs " << c.next;
  }
}

TEST(SubmitInputTest, SessionIDFromPath) {
  EXPECT_EQ(extractSessionIDFromPath("/api/sessions/abc/runs", "/runs"), "abc");
  // A slash inside the ID is kept, since only the fixed prefix and suffix are cut off.
  EXPECT_EQ(extractSessionIDFromPath("/api/sessions/a/b/runs", "/runs"), "a/b");
  EXPECT_EQ(extractSessionIDFromPath("/api/sessions/", "/runs"), "");
  EXPECT_EQ(extractSessionIDFromPath("/api/sessions//runs", "/runs"), "");
  EXPECT_EQ(extractSessionIDFromPath("/api/other/abc/runs", "/runs"), "");
  EXPECT_EQ(extractSessionIDFromPath("/api/sessions/abc", "/runs"), "");
}

}  // namespace
}  // namespace quarn::serve::openaiapi
