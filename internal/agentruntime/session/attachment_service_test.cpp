/*
 * Exercises the attachment service against a temporary sessions folder and database supplied by
 * InputEnv. Content goes in through in-memory openers, and the tests then check the returned
 * record, the folders on disk and the exact error text. Some cases change the stored files or let
 * the retention run out between accepting and opening, to show that Open checks again what was
 * recorded. The provider case goes through the session runtime instead, with a fake resolver that
 * notes which reference it was asked for.
 */
#include "internal/agentruntime/session/attachment_service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/agentruntime/session/input_test_env.hpp"
#include "internal/agentruntime/session/maintenance.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/imageproc/test_images.hpp"
#include "internal/provider/provider.hpp"

namespace quarn::agentruntime::session {
namespace {

namespace fs = std::filesystem;
using testing::InputEnv;

// The opener reports no name, no type and size 0, so what a test sees in the record comes from the
// source fields or from the content itself. With declared left at 0 the size counts as unknown.
artifactSource Source(std::string kind, std::string data, std::string name = "out.bin",
                      std::int64_t declared = 0, std::string media_type = "") {
  artifactSource source;
  source.Origin = "tool:publish_artifact";
  source.Kind = std::move(kind);
  source.Filename = std::move(name);
  source.MediaType = std::move(media_type);
  source.Size = declared;
  source.Opener = [data = std::move(data)](const Context&) -> Result<OpenedSource> {
    return OpenedSource{NewStringReader(data), "", "", 0};
  };
  return source;
}

// One limit serves both images and other files, and retention is an hour, so nothing expires
// during a test that uses this helper.
std::shared_ptr<AttachmentService> Service(const InputEnv& env, std::int64_t limit = 16) {
  auto service = NewAttachmentService(env.session_dir, limit, limit, std::chrono::hours(1));
  return service ? *service : nullptr;
}

// Counts the entries directly below artifacts, one per storage folder, including folders that hold
// no content. A missing root counts as 0.
int StorageDirs(const InputEnv& env) {
  const fs::path root = fs::path(env.session_dir) / "artifacts";
  if (!fs::exists(root)) return 0;
  return static_cast<int>(std::distance(fs::directory_iterator(root), fs::directory_iterator()));
}

TEST(AttachmentService, Construction) {
  struct Case {
    std::string dir;
    std::int64_t image, file;
    std::chrono::nanoseconds retention;
    std::string error;
  } cases[] = {
      {" ", 1, 1, std::chrono::hours(1), "attachment session directory is required"},
      {"/s", 0, 1, std::chrono::hours(1), "attachment size limits must be positive"},
      {"/s", 1, -1, std::chrono::hours(1), "attachment size limits must be positive"},
      {"/s", 1, 1, std::chrono::nanoseconds(0), "attachment retention must be positive"},
  };
  // Each row breaks a single argument and keeps the others valid, so the message can only come
  // from that check. A directory of one blank counts as missing, and both 0 and -1 are refused as
  // limits.
  for (const auto& c : cases) {
    auto made = NewAttachmentService(c.dir, c.image, c.file, c.retention);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.error);
  }
}

TEST(AttachmentService, AcceptsWithinTheLimitAndVerifiesOnOpen) {
  InputEnv env;
  auto service = Service(env);
  resetOpportunisticReconcileStamp();
  // 16 bytes is exactly the limit and must pass. The name loses its outer blanks and the folder
  // part, and its tab becomes an underscore; the media type is detected because none was given.
  auto exact = service->acceptArtifact(Context(), "sess-1", "run-1",
                                       Source("file", std::string(16, 'a'), "  dir/report\t1.txt "));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->Status, "accepted");
  EXPECT_EQ(exact->Filename, "report_1.txt");
  EXPECT_EQ(exact->MediaType, "text/plain; charset=utf-8");
  EXPECT_EQ(exact->StorageKey, "artifacts/" + exact->ID + "/content");
  EXPECT_EQ(exact->ExpiresAt - exact->CreatedAt, std::chrono::hours(1));

  auto opened = service->Open(Context(), "sess-1", exact->ID);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened->File->ReadAll(), std::string(16, 'a'));

  // No size is declared, so the 17th byte is noticed only while copying, after the folder was
  // made. That folder and the one of the first attachment give the count of 2.
  auto over = service->acceptArtifact(Context(), "sess-1", "run-1", Source("file", std::string(17, 'a')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "attachment exceeds 16 bytes");
  EXPECT_EQ(StorageDirs(env), 2) << "the failed stream leaves only an empty folder";

  // The content is a single byte, so only the declared 17 can cause this refusal.
  auto declared = service->acceptArtifact(Context(), "sess-1", "run-1", Source("file", "a", "x", 17));
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().message(), "attachment exceeds 16 bytes");
  EXPECT_EQ(StorageDirs(env), 2) << "a declared size is refused before anything is made";

  // The detected type decides whether an image is accepted. The same two bytes pass below as a
  // plain file, where the empty name also falls back to "attachment".
  auto image = service->acceptArtifact(Context(), "sess-1", "run-1", Source("image", "\x01\x02"));
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message(),
            R"(image attachment has detected media type "application/octet-stream")");
  auto binary = service->acceptArtifact(Context(), "sess-1", "run-1", Source("file", "\x01\x02", ""));
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->MediaType, "application/octet-stream");
  EXPECT_EQ(binary->Filename, "attachment");

  auto bad_session = service->acceptArtifact(Context(), "a/b", "run-1", Source("file", "a"));
  ASSERT_FALSE(bad_session);
  EXPECT_EQ(bad_session.error().message(), "invalid attachment path component");
}

TEST(AttachmentService, OpenDetectsTampering) {
  InputEnv env;
  auto service = Service(env, 1024);
  auto accept = [&] {
    auto record = service->acceptArtifact(Context(), "sess-1", "", Source("file", "original"));
    EXPECT_TRUE(record);
    return *record;
  };
  // Three separate records, so each kind of damage is tested on its own content file.
  const auto resized = accept();
  const auto rewritten = accept();
  const auto linked = accept();
  auto content = [&](const SessionAttachment& a) { return env.session_dir + "/" + a.StorageKey; };
  // "original" has 8 bytes. The 14 bytes written here fail on size, while "ORIGINAL" keeps the
  // length of 8 and can be caught only by its hash.
  env.tmp.Write("sessions/" + resized.StorageKey, "longer content");
  env.tmp.Write("sessions/" + rewritten.StorageKey, "ORIGINAL");
  // The link target holds the same bytes as the accepted file, so size and hash would both match
  // and only the file type check can refuse it.
  env.tmp.Write("outside", "original");
  fs::remove(content(linked));
  fs::create_symlink(env.tmp / "outside", content(linked));

  const std::pair<SessionAttachment, std::string> cases[] = {
      {resized, "attachment " + resized.ID + " failed integrity check: size mismatch"},
      {rewritten, "attachment " + rewritten.ID + " failed integrity check: hash mismatch"},
      {linked, "attachment " + linked.ID + " is not a regular file"},
  };
  for (const auto& [record, error] : cases) {
    SessionAttachment seen;
    auto opened = service->Open(Context(), "sess-1", record.ID, &seen);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), error);
    EXPECT_EQ(seen.ID, record.ID) << "the record comes back with the failure";
  }
  // An unknown id must stay recognisable as the store's not-found error, so the error kind is
  // tested rather than its text.
  auto missing = service->Open(Context(), "sess-1", "0123456789abcdef");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), db::ErrNoRows));
}

TEST(AttachmentService, StatusAndExpiry) {
  InputEnv env;
  auto short_lived = NewAttachmentService(env.session_dir, 1024, 1024, std::chrono::milliseconds(1));
  ASSERT_TRUE(short_lived);
  auto service = *short_lived;
  auto record = service->acceptArtifact(Context(), "sess-1", "", Source("file", "data"));
  ASSERT_TRUE(record);

  // Status values are matched exactly, so a capital letter is enough for refusal.
  auto capital = service->SetStatus(Context(), "sess-1", record->ID, "Generated");
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().message(), R"(invalid attachment status "Generated")");
  auto unknown = service->SetStatus(Context(), "sess-1", "0000000000000000", "generated");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "attachment 0000000000000000 not found for session");
  ASSERT_TRUE(service->SetStatus(Context(), "sess-1", record->ID, "generated"));

  ::usleep(5000);
  // The pause of 5 ms outlasts the 1 ms retention. Open refuses by the expiry time alone, as the
  // row still says "generated" until the sweep below.
  auto expired = service->Open(Context(), "sess-1", record->ID);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "attachment " + record->ID + " has expired");

  auto swept = service->CleanupExpired(Context());
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 1);
  // The row outlives its file, so the record can still be read after the sweep.
  EXPECT_EQ(service->Get(Context(), "sess-1", record->ID)->Status, "expired");
  EXPECT_FALSE(fs::exists(env.session_dir + "/artifacts/" + record->ID)) << "file and folder go";
  auto again = service->CleanupExpired(Context());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0) << "rows expired earlier are not listed again";
}

// Implements only the plain resolver, which sends the runtime down its second branch. The media
// type is left empty, so the runtime falls back to the one on the attachment, while the file name
// comes from the content.
class FakeResolver : public provider::Provider, public provider::AttachmentResolver {
 public:
  std::string API() const override { return "fake"; }
  provider::StreamChannel Chat(const Context&, const provider::ChatParams&) override { return {}; }
  provider::ModelPtr GetModel(std::string_view) const override { return {}; }
  std::vector<provider::ModelPtr> Models() const override { return {}; }
  std::string Name() const override { return "fakeprov"; }
  Result<provider::AttachmentContent> ResolveAttachment(const Context&,
                                                        std::string_view reference) override {
    asked = std::string(reference);
    return provider::AttachmentContent{"%PDF-1.7 body", "", "report.pdf"};
  }
  std::string asked;
};

TEST(AttachmentService, AcceptsProviderAttachments) {
  InputEnv env;
  auto runtime = env.Runtime();
  FakeResolver resolver;
  provider::Attachment attachment;
  attachment.Kind = "file";
  attachment.MediaType = "application/pdf";
  attachment.ProviderRef = "file-abc";
  auto stored = runtime->AcceptProviderAttachment(Context(), "run-1", &resolver, attachment);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(resolver.asked, "file-abc");
  EXPECT_EQ(stored->Status, "generated");
  EXPECT_EQ(stored->Origin, "provider:fakeprov");
  EXPECT_EQ(stored->Filename, "report.pdf");
  EXPECT_EQ(stored->MediaType, "application/pdf");
  // Reads the row back, because the runtime sets the status on its returned record separately from
  // the stored one.
  EXPECT_EQ(runtime->Attachments()->Get(Context(), "sess-1", stored->ID)->Status, "generated");

  // One reference is too long and the other contains a dot. The note from the earlier successful
  // call is cleared each time, otherwise the check that the provider was not asked would fail.
  for (const auto& ref : {std::string(129, 'a'), std::string("a.b")}) {
    attachment.ProviderRef = ref;
    resolver.asked.clear();
    auto refused = runtime->AcceptProviderAttachment(Context(), "run-1", &resolver, attachment);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid attachment reference");
    EXPECT_TRUE(resolver.asked.empty()) << "refused before the provider is asked";
  }
  // A valid reference is restored first, because the reference is checked before the kind and
  // would hide the error wanted here.
  attachment.ProviderRef = "file-abc";
  attachment.Kind = "artifact";
  auto kind = runtime->AcceptProviderAttachment(Context(), "run-1", &resolver, attachment);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message(), R"(provider attachment kind "artifact" is not deliverable)");
}

TEST(AttachmentService, SanitizesFilenames) {
  // A trailing slash does not empty the name, and 0x7f counts as a control character. In the last
  // case the two-byte character starts at byte 255 and is kept whole, giving 256 bytes, and only
  // the "z" after it is dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"  /tmp/a/report.txt  ", "report.txt"},
      {"dir/", "dir"},
      {"", "attachment"},
      {"..", "attachment"},
      {"a\tb", "a_b"},
      {"a\x7f" "b", "a_b"},
      {std::string(300, 'x'), std::string(255, 'x')},
      {std::string(254, 'x') + "\xC3\xA9z", std::string(254, 'x') + "\xC3\xA9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeAttachmentFilename(in), want) << in;
}

}  // namespace
}  // namespace quarn::agentruntime::session
