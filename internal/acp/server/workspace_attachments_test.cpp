// Widening the workspace and reading session files through a real server record, real
// directories and the real attachment store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/acp/server/prompt_server_fixture.hpp"
#include "internal/agentruntime/session/attachment_service.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/crypto.hpp"

namespace quarn::acp::server {
namespace {

// Checks by comparing the server's reply, its notifications and its stored state after each
// request. The workspace tests write directories straight into the server record under its lock,
// then check that an extend request replies with exactly what it stored. The attachment tests
// publish artifacts through a service opened on the settings' session directory, then ask the
// server for them by session and attachment id. Messages that are not the awaited reply collect in
// notes_, so a test clears it before the request whose notifications it counts.
class WorkspaceExtendTest : public ServerFixture {
 protected:
  // Creates the directory and returns its canonical path, because the handler stores resolved
  // paths. Where the test home is itself reached through a link, the plain path would never
  // compare equal.
  std::string Dir(const std::string& name) {
    auto p = home() / "roots" / name;
    std::filesystem::create_directories(p);
    return std::filesystem::canonical(p).string();
  }
  // Sets the state directly, so mu must not be held by the caller. Numbering from 100 keeps three
  // digits, so text order equals creation order: 15 gives n100 to n114.
  void Negotiate(int extra) {
    std::lock_guard lock(s_->mu);
    s_->workspaceCwd = project().string();
    s_->workspaceAdditionalDirectories.clear();
    for (int i = 0; i < extra; ++i) {
      s_->workspaceAdditionalDirectories.push_back(Dir("n" + std::to_string(100 + i)));
    }
  }
  std::vector<std::string> Stored() {
    std::lock_guard lock(s_->mu);
    return s_->workspaceAdditionalDirectories;
  }
};

TEST_F(WorkspaceExtendTest, TheLimitCountsEveryDirectoryAndAFailureChangesNothing) {
  const std::string sid = NewSession();
  // 15 stored plus 2 new make 17, one over the limit; further down 15 plus 1 lands exactly on 16
  // and passes.
  Negotiate(15);
  const auto before = Stored();
  ordered_json over =
      Call("quarn/workspace/extend", {{"additionalDirectories", {Dir("x1"), Dir("x2")}}});
  EXPECT_EQ(over["error"]["code"], -32602) << over.dump();
  EXPECT_EQ(over["error"]["message"],
            "the workspace window accepts at most 16 additional directories");
  EXPECT_EQ(over["error"]["data"],
            (ordered_json{{"code", "workspace_limit_exceeded"}, {"max", 16}, {"merged", 17}}));
  EXPECT_EQ(Stored(), before);

  const std::string added = Dir("a-new");
  // Given twice and through a link: one entry, sorted in.
  std::filesystem::create_directory_symlink(added, home() / "link");
  // Drops what session setup sent, so the count below covers this one call.
  notes_.clear();
  ordered_json ok = Call("quarn/workspace/extend",
                         {{"additionalDirectories", {(home() / "link").string(), added + "/"}}});
  ASSERT_TRUE(ok.contains("result")) << ok.dump();
  EXPECT_EQ(ok["result"]["cwd"], project().string());
  auto dirs = ok["result"]["additionalDirectories"].get<std::vector<std::string>>();
  // The link and the path with a trailing slash resolve to one directory; counted separately they
  // would make 17 and be refused.
  EXPECT_EQ(dirs.size(), 16u);
  // "a-new" sorts before "n100", so simply appending it would fail here.
  EXPECT_TRUE(std::is_sorted(dirs.begin(), dirs.end()));
  EXPECT_EQ(Stored(), dirs);
  ASSERT_EQ(notes_.size(), 1u) << "the event, then the reply";
  EXPECT_EQ(notes_[0]["params"]["event"], "workspace");
  // The event describes the workspace as a whole, so it names no session.
  EXPECT_FALSE(notes_[0]["params"].contains("sessionId"));

  // The open session's tools may work there now.
  auto rec = s_->sessionRuntime(sid);
  ASSERT_NE(rec, nullptr);
  // file.txt is never created: a path resolves by where it lies, not by whether it exists.
  auto in_added = rec->registry->ResolvePath(added + "/file.txt");
  EXPECT_TRUE(in_added) << in_added.error().message();
  // Dir creates "not-added", so the refusal comes from its lying outside the workspace and not
  // from a missing directory.
  EXPECT_FALSE(rec->registry->ResolvePath(Dir("not-added") + "/file.txt"));
}

TEST_F(WorkspaceExtendTest, EntriesAreCheckedInOrder) {
  // The unnamed stream closes at the end of the statement, so the file is on disk before the first
  // request.
  std::ofstream(home() / "plain.txt") << "x";
  struct Case {
    std::vector<std::string> dirs;
    std::string message;
    std::string code;
  };
  // In the first case the second path does not exist either; reaching it would give another
  // message, so this shows that checking stops at the first bad entry. That message quotes the
  // entry as sent, spaces included.
  const std::vector<Case> cases = {
      {{" rel/dir ", "/also/never/checked"},
       "additional directory must be an absolute path: \" rel/dir \"",
       "workspace_directory_invalid"},
      {{"  "},
       "additional directory must be an absolute path: \"  \"",
       "workspace_directory_invalid"},
      {{(home() / "plain.txt").string()},
       "additional directory \"" + (home() / "plain.txt").string() +
           "\" is not an existing directory",
       "workspace_directory_unavailable"},
      {{(home() / "missing").string()},
       "additional directory \"" + (home() / "missing").string() + "\" cannot be resolved",
       "workspace_directory_unavailable"},
      {{}, "additionalDirectories is required", "invalid_params"},
  };
  for (const auto& c : cases) {
    ordered_json r = Call("quarn/workspace/extend", {{"additionalDirectories", c.dirs}});
    EXPECT_EQ(r["error"]["message"], c.message) << r.dump();
    EXPECT_EQ(r["error"]["data"]["code"], c.code) << r.dump();
  }
  // Negotiate is not called here, so the list starts empty and stays so only if none of the
  // refused requests stored anything.
  EXPECT_TRUE(Stored().empty());
}

class AttachmentTest : public ServerFixture {
 protected:
  // Each call opens a new service, so what one call stores reaches the next through the session
  // directory.
  std::shared_ptr<hub::AttachmentService> Service() {
    auto s = hub::NewAttachmentService(settings_->GetSessionDir(), hub::kMaxImageBytes,
                                       hub::kMaxFileBytes, hub::kAttachmentRetention);
    EXPECT_TRUE(s);
    return *s;
  }
  // Publishes `data` as an artifact of run "run-1". The returned value was taken at acceptance,
  // before any change to "generated", so use its ID and StorageKey but not its status.
  hub::SessionAttachment Store(const std::string& sid, const std::string& name, std::string data,
                               bool generated) {
    hub::artifactSource source;
    source.Origin = std::string(hub::kPublishArtifactOrigin);
    source.Kind = "file";
    source.Filename = name;
    source.MediaType = "application/octet-stream";
    source.Size = static_cast<int64_t>(data.size());
    // The lambda owns a copy of the bytes, so each opening starts a new reader at the beginning.
    source.Opener = [data](const Context&) -> Result<hub::OpenedSource> {
      hub::OpenedSource out;
      out.Reader = hub::NewStringReader(data);
      out.Size = static_cast<int64_t>(data.size());
      return out;
    };
    auto svc = Service();
    auto a = svc->acceptArtifact(Context::Background(), sid, "run-1", source);
    EXPECT_TRUE(a) << a.error().message();
    if (generated) {
      EXPECT_TRUE(svc->SetStatus(Context::Background(), sid, a->ID, "generated"));
    }
    return *a;
  }
  // The answer read in large chunks: a reply of megabytes read a byte at a time would take
  // minutes under the sanitizers. Nothing else is written while a fetch is answered.
  ordered_json Fetch(const std::string& sid, const std::string& id) {
    const std::string rpc_id = std::to_string(++next_id_);
    Send("quarn/attachment/fetch", {{"sessionId", sid}, {"attachmentId", id}}, rpc_id);
    // Local to the call: bytes read past the reply would be lost, which is why nothing else may be
    // written meanwhile.
    std::string buf;
    std::vector<char> chunk(1 << 20);
    pollfd p{out_[0], POLLIN, 0};
    for (;;) {
      // Handles every complete line already buffered before polling again; otherwise a reply that
      // had arrived together with a notification would wait for input that never comes. A partial
      // last line stays for the next read.
      for (size_t nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
        auto msg = ParseJSON(std::string_view(buf).substr(0, nl));
        buf.erase(0, nl + 1);
        if (!msg) continue;
        // An id together with a method is a request from the server, not a reply, and goes to
        // notes_ like a notification.
        if (msg->contains("id") && !msg->contains("method") && WriteJSON((*msg)["id"]) == rpc_id) {
          return *msg;
        }
        notes_.push_back(std::move(*msg));
      }
      // The 20 seconds apply to each wait, not to the whole reply. A timeout or closed pipe gives
      // a null value, so the test fails on its expectations instead of hanging.
      if (::poll(&p, 1, 20000) != 1) return ordered_json();
      const ssize_t n = ::read(out_[0], chunk.data(), chunk.size());
      if (n <= 0) return ordered_json();
      buf.append(chunk.data(), static_cast<size_t>(n));
    }
  }
};

TEST_F(AttachmentTest, FetchReturnsTheWholeVerifiedFileOrNothing) {
  const std::string sid = NewSession();
  const std::string other = NewSession();
  // 10 * 1024 * 1024 bytes, exactly the most a fetch returns; the reply carries them as 13981016
  // Base64 characters.
  const std::string exact(10485760, 'a');
  const auto fits = Store(sid, "fits.bin", exact, false);
  const auto over = Store(sid, "over.bin", exact + "b", false);
  const auto empty = Store(sid, "empty.txt", "", false);
  const auto tampered = Store(sid, "t.txt", "original", false);

  ordered_json got = Fetch(sid, fits.ID);
  ASSERT_TRUE(got.contains("result")) << got["error"].dump();
  EXPECT_EQ(got["result"]["size"], 10485760);
  EXPECT_EQ(got["result"]["filename"], "fits.bin");
  EXPECT_EQ(*Base64Decode(got["result"]["contentBase64"].get<std::string>()), exact);
  // An empty file is a successful fetch with empty content, not an error.
  EXPECT_EQ(Fetch(sid, empty.ID)["result"]["contentBase64"], "");

  // The store accepted this file, so the fetch limit is tighter than the storing one.
  ordered_json too_large = Fetch(sid, over.ID);
  EXPECT_EQ(
      too_large["error"]["data"],
      (ordered_json{{"code", "attachment_too_large"}, {"size", 10485761}, {"maxBytes", 10485760}}));

  // Same size, other bytes: the digest no longer matches.
  auto path = Service()->storagePath(tampered.StorageKey);
  ASSERT_TRUE(path);
  std::ofstream(*path, std::ios::trunc) << "ORIGINAL";
  ordered_json bad = Fetch(sid, tampered.ID);
  EXPECT_EQ(bad["error"]["data"]["code"], "attachment_unavailable") << bad.dump();
  EXPECT_TRUE(bad["error"]["message"].get<std::string>().starts_with("open attachment "));

  // Both the session and the attachment exist; the fetch fails because they do not belong
  // together.
  ordered_json foreign = Fetch(other, fits.ID);
  EXPECT_EQ(foreign["error"]["data"]["code"], "attachment_not_found");
  EXPECT_EQ(foreign["error"]["message"],
            "attachment " + fits.ID + " is not available for session " + other);
  // A blank id counts as missing, so it is refused before any lookup.
  EXPECT_EQ(Fetch(sid, " ")["error"]["message"], "sessionId and attachmentId are required");
}

TEST_F(AttachmentTest, ListFiltersByStoredStatusAndLoadReplaysArtifacts) {
  const std::string sid = NewSession();
  const auto input = Store(sid, "in.txt", "in", false);
  const auto first = Store(sid, "first.txt", "1", true);
  const auto second = Store(sid, "second.txt", "22", true);

  ordered_json inputs = Call("quarn/attachment/list", {{"sessionId", sid}, {"status", "input"}});
  // The filter word "input" selects attachments whose stored status is "accepted".
  ASSERT_EQ(inputs["result"]["attachments"].size(), 1u) << inputs.dump();
  EXPECT_EQ(inputs["result"]["attachments"][0]["status"], "accepted");
  EXPECT_EQ(inputs["result"]["attachments"][0]["runId"], "run-1");
  EXPECT_EQ(Call("quarn/attachment/list", {{"sessionId", sid}})["result"]["attachments"].size(),
            3u);
  // Status words are case sensitive, and an unknown one is an error rather than an empty list.
  ordered_json caps = Call("quarn/attachment/list", {{"sessionId", sid}, {"status", "Generated"}});
  EXPECT_EQ(caps["error"]["data"]["code"], "attachment_list_invalid_status") << caps.dump();
  EXPECT_TRUE(
      Call("quarn/attachment/list", {{"sessionId", "nobody"}})["result"]["attachments"].empty());

  // Closed first, so that the load has to bring the session back and replay its artifacts.
  ASSERT_TRUE(Call("session/close", {{"sessionId", sid}}).contains("result"));
  notes_.clear();
  ordered_json loaded = Call(
      "session/load",
      {{"sessionId", sid}, {"cwd", project().string()}, {"mcpServers", ordered_json::array()}});
  ASSERT_TRUE(loaded.contains("result")) << loaded.dump();
  std::vector<std::string> replayed;
  for (const auto& n : notes_) {
    if (n["params"]["update"].value("sessionUpdate", "") != "artifact") continue;
    replayed.push_back(n["params"]["update"]["artifactId"]);
    EXPECT_EQ(n["params"]["update"]["status"], "generated");
  }
  // Generated artifacts come back in the order they were published; the accepted input in.txt is
  // not replayed.
  EXPECT_EQ(replayed, (std::vector<std::string>{first.ID, second.ID}));
}

}  // namespace
}  // namespace quarn::acp::server
