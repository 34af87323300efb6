/*
 * Checks the attachment summary against a table of inputs and exact texts, covering fallbacks,
 * trimming, duplicates and attachments without a reference.
 */
#include "internal/serve/channels/background.hpp"

#include <gtest/gtest.h>

namespace quarn::serve::channels {
namespace {

// Arguments follow the order of the fallbacks: name before kind, URL before reference.
provider::Attachment Att(std::string name, std::string kind, std::string url,
                         std::string ref = {}) {
  provider::Attachment a;
  a.Name = std::move(name);
  a.Kind = std::move(kind);
  a.URL = std::move(url);
  a.ProviderRef = std::move(ref);
  return a;
}

TEST(FormatAttachmentSummary, ListsEachLabelledReferenceOnce) {
  struct Case {
    std::vector<provider::Attachment> in;
    std::string want;
  };
  // In the last case "b" has no reference and is dropped, while "a" is listed twice because u1 and
  // u2 differ.
  const Case cases[] = {
      {{}, ""},
      {{Att("a.png", "image", "https://x/a"), Att("a.png", "image", "https://x/a")},
       "Attachments:\n- a.png: https://x/a"},
      {{Att("lost", "file", "")}, ""},
      {{Att("", "image", " https://x/i ")}, "Attachments:\n- image: https://x/i"},
      {{Att(" ", " ", "", "file-1")}, "Attachments:\n- attachment: file-1"},
      {{Att("a", "", "u1"), Att("b", "", ""), Att("a", "", "u2")},
       "Attachments:\n- a: u1\n- a: u2"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatAttachmentSummary(c.in), c.want);
}

}  // namespace
}  // namespace quarn::serve::channels
