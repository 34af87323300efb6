/*
 * Runs the input materializer and the session runtime above it against a real sessions database
 * and work directory in a temporary folder. The InputMaterializer and InputLifecycle tests drive
 * one resource from preparation through key lookup, limits and media checks to discard, deletion
 * and clean-up. The SessionInput tests then check that a runtime treats a whole prompt as one
 * unit. Results are read back three ways: from the returned value, from the folders on disk, and
 * from the event rows. Helpers are fixed to session "sess-1", so tests that use them must prepare
 * under that id.
 */
#include "internal/agentruntime/session/input_resources.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/agentruntime/session/input_test_env.hpp"
#include "internal/dao/input_resource_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/imageproc/test_images.hpp"
#include "internal/util/files.hpp"

namespace quarn::agentruntime::session {
namespace {

namespace fs = std::filesystem;
using testing::InputEnv;
using testing::Item;

// Encodes a real solid-colour picture, so the bytes pass sniffing as well as header decoding;
// tests that only need some valid image take the 4 by 3 default.
std::string Png(int w = 4, int h = 3) {
  return imageproc::testing::WritePNG(imageproc::Image::Filled(w, h, 10, 20, 30));
}

// A PNG whose header claims other dimensions (only the header is ever decoded).
std::string PngClaiming(uint32_t w, uint32_t h) {
  // A PNG starts with an 8-byte signature, then the IHDR length and name (4 bytes each), which
  // puts the width at offset 16 and the height at offset 20.
  std::string png = Png();
  // PNG integers are big-endian, so the highest byte goes first: 8000 is 0x1F40 and is written as
  // 00 00 1F 40. The chunk checksum is not recomputed, so the result suits header readers that do
  // not verify it.
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = char((w >> (24 - 8 * i)) & 0xFF);
    png[20 + i] = char((h >> (24 - 8 * i)) & 0xFF);
  }
  return png;
}

// Reads the rows straight from the sessions database instead of through the materializer. A failed
// query comes back as an empty list, so it shows up as a wrong event count in the caller.
std::vector<dao::InputResourceEventRecord> Events(const InputEnv& env, const std::string& id) {
  auto events = dao::QueryRootDatabase(env.session_dir, [&](db::Database& db) {
    return dao::InputResourceDAO::ListEvents(Context(), db, "sess-1", id);
  });
  return events ? *events : std::vector<dao::InputResourceEventRecord>{};
}

// Binds a resource to a run directly in the database, since Prepare leaves the run empty. An
// ASSERT in a helper returns from the helper alone: the calling test carries on after a failure
// here.
void AttachToRun(const InputEnv& env, const std::string& id, const std::string& run) {
  ASSERT_TRUE(dao::WriteRootDatabase(Context(), env.session_dir, [&](db::Tx& tx) {
    return dao::InputResourceDAO::UpdateAttachment(Context(), tx, "sess-1", id, run);
  }));
}

TEST(InputMaterializer, StoresAnItemWithDigestRowAndEvent) {
  InputEnv env;
  auto m = env.Materializer();
  auto stored = m->Prepare(Context(), "sess-1", "run-1", Item("file", "hello world\n", "notes.txt"));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Kind, "file");
  EXPECT_EQ(stored->MediaType, "text/plain; charset=utf-8");
  // Eleven letters and spaces plus the newline; the digest below covers the same 12 bytes, so a
  // changed line ending would break both.
  EXPECT_EQ(stored->Bytes, 12);
  EXPECT_EQ(stored->SHA256, "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447");
  EXPECT_EQ(stored->RelativePath, ".quarn/tmp/inputs/" + stored->ID + "/notes.txt");
  EXPECT_EQ(stored->Status, "prepared");
  EXPECT_TRUE(stored->RunID.empty()) << "a new resource is a draft";
  EXPECT_EQ(env.tmp.Read("work/" + stored->RelativePath), "hello world\n");
  // The pattern "*" makes git ignore whatever is stored below this folder, which matters because
  // the work directory may be a repository.
  EXPECT_EQ(env.tmp.Read("work/.quarn/tmp/.gitignore"), "*\n");

  struct stat st{};
  ASSERT_EQ(::stat((env.work_dir + "/.quarn/tmp/inputs/" + stored->ID).c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and leaves the permissions: the owner alone may
  // enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto events = Events(env, stored->ID);
  ASSERT_EQ(events.size(), 1u);
  // The event id is built from the resource id and the change, so it can be predicted without
  // reading the row first.
  EXPECT_EQ(events[0].ID, "input-resource-" + stored->ID + "-prepared");
  EXPECT_EQ(events[0].EventType, "input_resource_prepared");
  auto data = ParseJSON(events[0].Data);
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["bytes"], 12);
  EXPECT_EQ((*data)["relativePath"], stored->RelativePath);

  auto read = m->Get(Context(), "sess-1", stored->ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->SHA256, stored->SHA256);
  // The time must survive the database round trip exactly; the expiry test below depends on
  // differences of one nanosecond.
  EXPECT_EQ(read->CreatedAt, stored->CreatedAt);
}

TEST(InputMaterializer, ItemKeyFindsTheEarlierResource) {
  InputEnv env;
  auto m = env.Materializer();
  std::atomic<int> opens = 0;
  auto first = m->Prepare(Context(), "sess-1", "", Item("file", "a", "a.txt", "evt-1", &opens));
  // Data and name differ from the first call, yet origin, event id and index agree, and these
  // decide the key. The earlier resource wins and the new bytes are never read.
  auto again = m->Prepare(Context(), "sess-1", "", Item("file", "b", "b.txt", "evt-1", &opens));
  ASSERT_TRUE(first && again);
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->RelativePath, first->RelativePath);
  EXPECT_EQ(opens.load(), 1) << "a known item is not opened again";
  // 64 characters is the length of a 32-byte digest written in hex.
  EXPECT_EQ(first->ItemKey.size(), 64u);

  auto other_origin = Item("file", "a", "a.txt", "evt-1");
  other_origin.Origin = "acp";
  auto other_index = Item("file", "a", "a.txt", "evt-1");
  other_index.ItemIndex = 1;
  // Changing the origin or the index alone gives a new key. The last two items have no event id,
  // hence no key, and are stored separately although they are identical.
  for (const auto& item : {other_origin, other_index, Item("file", "a"), Item("file", "a")}) {
    auto stored = m->Prepare(Context(), "sess-1", "", item);
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->ID, first->ID);
  }
  // One folder for the first item and one for each of the four in the loop; the repeated "evt-1"
  // added none.
  EXPECT_EQ(env.ResourceDirs(), 5);

  // The key is shared by every materializer of the sessions folder.
  auto second = env.Materializer();
  // This instance starts with an empty key cache, so it can reach the same item key only through
  // the key kept in the sessions folder.
  auto via_other = second->Prepare(Context(), "sess-1", "", Item("file", "c", "", "evt-1"));
  ASSERT_TRUE(via_other);
  EXPECT_EQ(via_other->ID, first->ID);
}

TEST(InputMaterializer, SizeLimitIsExact) {
  InputEnv env;
  InputPolicy policy = defaultInputPolicy();
  policy.MaxFileBytes = 16;
  auto m = env.Materializer(policy);

  auto hinted = Item("file", "x");
  // The body is a single byte, so the refusal can come only from the declared size of 17 against
  // the limit of 16.
  hinted.SizeHint = 17;
  auto refused = m->Prepare(Context(), "sess-1", "", hinted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "input exceeds 16 bytes");
  EXPECT_FALSE(fs::exists(env.work_dir + "/.quarn")) << "refused before anything is created";

  EXPECT_TRUE(m->Prepare(Context(), "sess-1", "", Item("file", std::string(16, 'a'))));
  // Item leaves SizeHint at 0, so this one gets past the early check and is caught while its 17
  // bytes are streamed, after its folder exists.
  auto over = m->Prepare(Context(), "sess-1", "", Item("file", std::string(17, 'a')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "input exceeds 16 bytes");
  // The remaining folder belongs to the 16-byte item, which sits exactly on the limit and is
  // accepted.
  EXPECT_EQ(env.ResourceDirs(), 1) << "the failed item leaves no folder";
}

TEST(InputMaterializer, ChecksMediaByTheBytes) {
  InputEnv env;
  InputPolicy policy = defaultInputPolicy();
  // Exactly 40,000,000 pixels: a header of 8000 by 5000 still fits, and one more row makes
  // 40,008,000 and is refused.
  policy.MaxImagePixels = 8000 * 5000;
  auto m = env.Materializer(policy);
  struct Case {
    std::string name;
    InputIngress item;
    std::string error;  // empty: stored
    std::string kind = "", media_type = "", filename = "";
  };
  // Forty bytes of 0x01 match no known signature, so the hint has to supply the type. Its
  // surrounding blanks check that it is trimmed before use.
  auto audio_hinted = Item("audio", std::string(40, '\x01'), "clip");
  audio_hinted.MediaTypeHint = " audio/ogg ";
  // The declared kind is tested against the sniffed bytes. The BMP passes as an image type but
  // fails at the header decoder, hence its different message. A PNG sent as "file" keeps its kind
  // and gets a matching extension, while an MP3 sent as "file" becomes "audio". Kinds are
  // case-sensitive, so "Image" is unknown.
  const std::vector<Case> cases = {
      {"text as image", Item("image", "not an image"),
       R"(image input has detected media type "text/plain; charset=utf-8")"},
      {"bmp has no decoder", Item("image", "BM" + std::string(60, '\0')),
       "inspect image input: unknown image format"},
      {"pixel limit exactly", Item("image", PngClaiming(8000, 5000), "p.png"), "", "image",
       "image/png", "p.png"},
      {"one row over", Item("image", PngClaiming(8000, 5001)),
       "image input has 40008000 pixels (max 40000000)"},
      {"png sent as file", Item("file", Png(), "Photo.JPG"), "", "file", "image/png", "Photo.png"},
      {"mp3 sent as file", Item("file", testing::Mp3Bytes(), "song.mp3"), "", "audio",
       "audio/mpeg", "song.mp3"},
      {"audio by hint", audio_hinted, "", "audio", "audio/ogg", "clip"},
      {"audio without hint", Item("audio", std::string(40, '\x01')),
       R"(audio input has detected media type "application/octet-stream")"},
      {"unknown kind", Item("Image", Png()), R"(unsupported input kind "Image")"},
  };
  for (const auto& c : cases) {
    auto stored = m->Prepare(Context(), "sess-1", "", c.item);
    if (!c.error.empty()) {
      ASSERT_FALSE(stored) << c.name;
      EXPECT_EQ(stored.error().message(), c.error) << c.name;
      // Refused cases carry no expected kind, type or name, so the checks below would compare
      // against nothing.
      continue;
    }
    ASSERT_TRUE(stored) << c.name << ": " << stored.error().message();
    EXPECT_EQ(stored->Kind, c.kind) << c.name;
    EXPECT_EQ(stored->MediaType, c.media_type) << c.name;
    EXPECT_EQ(stored->Filename, c.filename) << c.name;
  }
  // The four stored cases are the one at the pixel limit, the PNG and the MP3 sent as files, and
  // the audio accepted by its hint.
  EXPECT_EQ(env.ResourceDirs(), 4) << "failed items leave no folder";
}

TEST(InputMaterializer, CanonicalFilenames) {
  // An extension that already fits the type stays as written, so "shot.JPG" is kept for JPEG even
  // with a parameter after the type. A name that is nothing but a wrong extension falls back to
  // "image", an empty one to "attachment". Folders are cut off and control characters become
  // underscores.
  struct Case {
    std::string name, media_type, want;
  } cases[] = {
      {"Photo.JPG", "image/png", "Photo.png"},
      {"shot.jpeg", "image/jpeg", "shot.jpeg"},
      {"shot.JPG", "image/jpeg; q=1", "shot.JPG"},
      {".gif", "image/png", "image.png"},
      {"", "image/webp", "attachment.webp"},
      {"report.pdf", "application/pdf", "report.pdf"},
      {"../../etc/passwd", "text/plain", "passwd"},
      {"a\tb.txt", "text/plain", "a_b.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalInputFilename(c.name, c.media_type), c.want) << c.name;
  }
}

TEST(InputMaterializer, BadInstallationKeyFailsOnlyKeyedItems) {
  InputEnv env;
  // One byte short of the 32 a key has, and written before the materializer first needs it.
  ASSERT_TRUE(WritePrivateFile(env.session_dir + "/.runtime-input-key", std::string(31, 'k')));
  auto m = env.Materializer();
  auto keyed = m->Prepare(Context(), "sess-1", "", Item("file", "a", "", "evt-1"));
  ASSERT_FALSE(keyed);
  EXPECT_EQ(keyed.error().message(), "Runtime input key has invalid length 31");
  // An item without an event id needs no key, so the bad file does not stop it.
  EXPECT_TRUE(m->Prepare(Context(), "sess-1", "", Item("file", "a")));
  // A replacement key would change the item key of everything stored so far, and repeated items
  // would no longer find their earlier resource.
  EXPECT_EQ(env.tmp.Read("sessions/.runtime-input-key").size(), 31u) << "left untouched";
}

TEST(InputMaterializer, InstallationKeyIsWrittenWhole) {
  InputEnv env;
  auto m = env.Materializer();
  // The event id is essential here: an item without one would not need the key, and no file could
  // be expected.
  ASSERT_TRUE(m->Prepare(Context(), "sess-1", "", Item("file", "a", "", "evt-1")));
  const std::string key = env.tmp.Read("sessions/.runtime-input-key");
  EXPECT_EQ(key.size(), 32u);
  struct stat st{};
  ASSERT_EQ(::stat((env.session_dir + "/.runtime-input-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int others = 0;
  for (const auto& entry : fs::directory_iterator(env.session_dir)) {
    // Looks for leftovers by name prefix, because the folder also holds the database and the key
    // itself.
    if (entry.path().filename().string().starts_with(".incoming-")) ++others;
  }
  EXPECT_EQ(others, 0) << "no temporary key file stays behind";
}

TEST(InputMaterializer, RefusesPathsThatLeaveTheWorkDirectory) {
  InputEnv env;
  auto m = env.Materializer();
  // The last path begins inside the work directory and leaves it only once resolved: "a/../../x"
  // is "../x". Checking just the first component would let it through.
  for (const std::string rel : {"", " ", "/etc/passwd", "../x", "a/../../x"}) {
    auto path = m->resourcePath(rel);
    ASSERT_FALSE(path) << rel;
    EXPECT_EQ(path.error().message(), "invalid input relative path");
  }
  // A session id must be a single plain folder name; "a/b" would be two levels, and "." or ".."
  // would point at another folder.
  for (const std::string id : {"", ".", "..", "a/b"}) {
    auto got = m->Get(Context(), id, "r");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid attachment path component");
  }
}

TEST(InputLifecycle, DiscardDeleteAndCleanup) {
  InputEnv env;
  InputPolicy policy = defaultInputPolicy();
  policy.DraftMaxAge = std::chrono::hours(1);
  auto m = env.Materializer(policy);
  // None of the three has an event id, so they stay separate resources. They stand for the fates
  // that follow: bound to a run, left as a draft, and losing its file.
  auto attached = m->Prepare(Context(), "sess-1", "", Item("file", "a"));
  auto draft = m->Prepare(Context(), "sess-1", "", Item("file", "b"));
  auto vanished = m->Prepare(Context(), "sess-1", "", Item("file", "c"));
  ASSERT_TRUE(attached && draft && vanished);
  AttachToRun(env, attached->ID, "run-7");

  auto refused = m->Discard(Context(), "sess-1", attached->ID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "input resource " + attached->ID + " is attached to Run run-7");

  // Removes the file but leaves its folder and row, so clean-up has to notice the loss by looking
  // at the disk.
  fs::remove(env.work_dir + "/" + vanished->RelativePath);
  const Time created = draft->CreatedAt;
  // Just younger than the age: nothing expires; the vanished file is marked once.
  auto first = m->Cleanup(Context(), "sess-1", created + std::chrono::hours(1) - std::chrono::nanoseconds(1));
  ASSERT_TRUE(first);
  // The draft is one nanosecond short of the hour, and the vanished resource is marked but not
  // counted, because the result counts expired drafts.
  EXPECT_EQ(*first, 0);
  EXPECT_EQ(m->Get(Context(), "sess-1", vanished->ID)->Status, "missing");
  EXPECT_EQ(Events(env, vanished->ID).size(), 2u);

  // A draft of exactly the age expires; the attached one never does.
  auto second = m->Cleanup(Context(), "sess-1", draft->CreatedAt + std::chrono::hours(1));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 1);
  // Expiry keeps the row with a new status and removes just the folder, so the id can still be
  // looked up afterwards.
  EXPECT_EQ(m->Get(Context(), "sess-1", draft->ID)->Status, "deleted");
  EXPECT_FALSE(fs::exists(env.work_dir + "/.quarn/tmp/inputs/" + draft->ID));
  EXPECT_EQ(m->Get(Context(), "sess-1", attached->ID)->Status, "attached");
  EXPECT_EQ(Events(env, vanished->ID).size(), 2u) << "missing is recorded once";
  auto expired_events = Events(env, draft->ID);
  ASSERT_EQ(expired_events.size(), 2u);
  // The reason separates expiry by age from an explicit removal, which records "runtime_discard"
  // for Discard and Delete alike.
  EXPECT_EQ(expired_events[1].Data, R"({"reason":"draft_expired"})");

  ASSERT_TRUE(m->Delete(Context(), "sess-1", attached->ID)) << "Delete ignores the run";
  EXPECT_EQ(Events(env, attached->ID).back().Data, R"({"reason":"runtime_discard"})");
  EXPECT_EQ(Events(env, attached->ID).back().RunID, "run-7");

  // A folder that came back after its delete is removed by discarding again and by clean-up.
  fs::create_directories(env.work_dir + "/.quarn/tmp/inputs/" + attached->ID);
  // The run made Discard refuse earlier, but the resource is now deleted, so the call succeeds and
  // just clears the folder again.
  ASSERT_TRUE(m->Discard(Context(), "sess-1", attached->ID));
  EXPECT_FALSE(fs::exists(env.work_dir + "/.quarn/tmp/inputs/" + attached->ID));
  // The two events are prepared and deleted; binding to the run through the database helper wrote
  // none.
  EXPECT_EQ(Events(env, attached->ID).size(), 2u) << "deleting again records nothing";
  fs::create_directories(env.work_dir + "/.quarn/tmp/inputs/" + draft->ID);
  // A zero time stands for the current time, which is how clean-up is called when no fixed clock
  // is needed.
  ASSERT_TRUE(m->Cleanup(Context(), "sess-1", Time()));
  EXPECT_FALSE(fs::exists(env.work_dir + "/.quarn/tmp/inputs/" + draft->ID));

  auto unknown = m->Discard(Context(), "sess-1", "nope");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(IsError(unknown.error(), db::ErrNoRows));
}

TEST(SessionInput, AcceptInputStoresOrDiscardsTheWholePrompt) {
  InputEnv env;
  // A runtime without input services still takes plain text, unchanged down to its blanks; it
  // needs a materializer only once the prompt has items.
  auto bare = std::make_shared<SessionRuntime>("", "tui", env.work_dir, nullptr, nullptr);
  auto text_only = bare->AcceptInput(Context(), "run-1", "  hi  ", {});
  ASSERT_TRUE(text_only);
  EXPECT_EQ(text_only->Text, "  hi  ");
  auto unbound = bare->AcceptInput(Context(), "run-1", "hi", {Item("file", "a")});
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().message(), "input materializer is not bound to a session");

  auto runtime = env.Runtime();
  auto ok = runtime->AcceptInput(Context(), "run-1", "look", {Item("file", "a"), Item("file", "b")});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->Resources.size(), 2u);
  EXPECT_EQ(ok->ResourceIDs().size(), 2u);

  // The first two items are stored before the third is refused, so the runtime has to take them
  // back for the prompt to fail as a whole.
  auto failing = runtime->AcceptInput(
      Context(), "run-2", "look",
      {Item("file", "a", "", "evt-a"), Item("file", "b", "", "evt-b"), Item("image", "no")});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(),
            R"(image input has detected media type "text/plain; charset=utf-8")");
  auto inputs = runtime->Inputs();
  for (const std::string event : {"evt-a", "evt-b"}) {
    auto key_item = Item("file", "x", "", event);
    // Both items were built with index 0, so finding "evt-b" under index 1 shows that AcceptInput
    // numbers items by their place in the prompt. With a wrong index the key would miss, and
    // Prepare would store a fresh resource with status "prepared".
    key_item.ItemIndex = event == "evt-a" ? 0 : 1;
    auto again = inputs->Prepare(Context(), "sess-1", "", key_item);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Status, "deleted") << "drafts of the failed prompt were discarded";
    EXPECT_EQ(Events(env, again->ID).back().Data, R"({"reason":"runtime_discard"})");
  }

  // After Close even a prompt of plain text is refused, though it would need no storage.
  runtime->Close();
  auto closed = runtime->AcceptInput(Context(), "run-3", "hi", {});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "agent runtime is closed");
}

TEST(SessionInput, PreparedInputIsAttachedUnlessGone) {
  InputEnv env;
  auto runtime = env.Runtime();
  auto pasted = runtime->PrepareInput(Context(), Item("image", Png(), "paste"));
  ASSERT_TRUE(pasted) << pasted.error().message();
  // The pasted name had no extension; the one added follows from the detected PNG type.
  EXPECT_EQ(pasted->Filename, "paste.png");
  auto submission = runtime->AttachPreparedInput(Context(), "see", {*pasted});
  ASSERT_TRUE(submission);
  // The comparison covers each field of PreparedInput, so attaching must hand back the stored
  // resource unchanged.
  EXPECT_EQ(submission->Resources, std::vector<PreparedInput>{*pasted});

  runtime->DiscardInput(Context(), *submission);
  // The caller's copy is the same as before, so the refusal shows that the status is read from the
  // store again when attaching.
  auto gone = runtime->AttachPreparedInput(Context(), "see", {*pasted});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "prepared input " + pasted->ResourceID + " is unavailable (status deleted)");
  auto unknown = runtime->AttachPreparedInput(Context(), "see", {PreparedInput{"nope", "", "", "", "", 0}});
  ASSERT_FALSE(unknown);
  // The message gains a prefix naming the resource, yet the cause stays recognisable, so callers
  // can still test for a missing row.
  EXPECT_TRUE(IsError(unknown.error(), db::ErrNoRows));
  EXPECT_TRUE(unknown.error().message().starts_with("resolve prepared input nope: "));
  // A blank id gets its own message instead of the not-found error that a lookup would give.
  auto blank = runtime->AttachPreparedInput(Context(), "see", {PreparedInput{"", "", "", "", "", 0}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "prepared input resource ID is required");
}

}  // namespace
}  // namespace quarn::agentruntime::session
