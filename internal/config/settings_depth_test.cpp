// Settings documents built to exhaust the stack or the disk: refused on read, naming the
// file, and what is accepted writes back at a size close to what was read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/settings_files.hpp"
#include "internal/config/settings_json.hpp"
#include "internal/config/test_fixture.hpp"
#include "internal/util/log.hpp"
#include "testsupport/heap_peak.hpp"

namespace quarn::config {
namespace {

using ::testing::HasSubstr;

using SettingsDepth = testing::ConfigTest;

// A provider whose free-form hosted-tool value nests `depth` lists, the innermost holding 1.
std::string DeepDocument(int depth) {
  std::string value = std::string(depth, '[') + "1" + std::string(depth, ']');
  return R"({"providers": {"mine": {"responses": {"hostedTools": {"webSearch": {"v": )" + value +
         "}}}}}}";
}

TEST_F(SettingsDepth, DeepDocumentsAreRefusedWithinAMemoryBound) {
  // Six levels of the document's own records come before the value.
  struct Case {
    int depth;
    bool accepted;
  };
  const Case cases[] = {
      {9990, false}, {kMaxSettingsDepth - 6, true}, {kMaxSettingsDepth - 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string doc = DeepDocument(c.depth);
    size_t peak = testsupport::PeakHeapDuring([&] {
      Settings s = DefaultSettings();
      auto st = UnmarshalSettings(doc, s);
      if (!c.accepted) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "settings nest values deeper than 64 levels");
        return;
      }
      ASSERT_TRUE(st) << st.error().message();
      // The indentation grows with depth, so the bound is per level as well as per byte.
      std::string written = MarshalSettings(s);
      EXPECT_NE(written.find("\"webSearch\""), std::string::npos);
      const std::string defaults = MarshalSettings(DefaultSettings());
      EXPECT_LE(written.size() - defaults.size(), doc.size() * 2 * kMaxSettingsDepth);
    });
    // The parser's tree of a 20 KB document and one copy of it.
    EXPECT_LE(peak, 64u << 20) << "peak heap " << peak;
  }
}

TEST_F(SettingsDepth, RefusalNamesTheFile) {
  Write(project_file(), DeepDocument(9990));
  auto loaded = LoadSettingsFor("");
  ASSERT_FALSE(loaded);
  // The project file is named as the loader found it, from the working folder.
  EXPECT_THAT(loaded.error().message(),
              HasSubstr("settings file .quarn/settings.json nests values deeper than 64 levels"));

  // At start-up a refused file is set aside like any invalid one, and the warning says why.
  log::CaptureForTest capture;
  auto meta = LoadSettingsWithMeta();
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_THAT(capture.Text(),
              HasSubstr("ignored: settings file .quarn/settings.json nests values deeper"));
}

}  // namespace
}  // namespace quarn::config
