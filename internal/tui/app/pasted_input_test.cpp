// Pasted clipboard images held for the next prompt, their preview, and prompts handed to a
// background submitter, over a real session runtime and sessions database.
#include <gtest/gtest.h>

#include "internal/agentruntime/session/builder.hpp"
#include "internal/agentruntime/session/hub_test_support.hpp"
#include "internal/db/cache.hpp"
#include "internal/session/run_create.hpp"
#include "internal/session/run_finish.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/term/ansi.hpp"

namespace quarn::tui::app {

// Gives the tests direct access to an App's state and steps, without a running program loop. It
// holds a reference, so the App must outlive it.
class PastedInputTestPeer {
 public:
  explicit PastedInputTestPeer(App& app) : app_(app) {}
  // A command's work off the update thread is run here and its message handed back.
  void Command(const std::string& line) {
    term::Cmd cmd = app_.processInput(line);
    // Stands in for the program loop: the clipboard read happens in cmd(), and finishing the paste
    // happens in Update. A command returned by that Update is not run.
    if (cmd) app_.Update(cmd());
  }
  term::Cmd Key(const std::string& name) {
    term::Key key;
    // Other names leave the key at its default type.
    if (name == "ctrl+r") key.type = term::KeyType::kCtrlR;
    return app_.handleKey(key);
  }
  std::size_t Pending() const { return app_.pendingInputResources_.size(); }
  std::string Editor() const { return app_.input_.Value(); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    // Styling is stripped so that tests can compare plain text.
    for (const auto& m : app_.messages_) out.push_back(term::Strip(m));
    return out;
  }
  std::string Last() const { return Lines().empty() ? "" : Lines().back(); }
  void SetThinking() { app_.isThinking_ = true; }
  const std::vector<queuedPrompt>& Queue() const { return app_.queuedPrompts_; }
  term::Cmd SubmitBackground(const std::string& text) { return app_.submitBackgroundInput(text); }
  term::Cmd Update(const term::Msg& msg) { return app_.Update(msg); }
  // The index is what a poll falls back on to find the answer of a run that has no assistant entry
  // of its own.
  void Track(const std::string& id, int index) { app_.backgroundRuns_[id] = index; }
  std::map<std::string, int> Tracked() const { return app_.backgroundRuns_; }
  void Poll() { app_.pollBackgroundRuns(); }
  void FollowSession() { app_.followBackgroundRunsOfSession(); }
  std::string SessionID() { return app_.getCurrentSessionID(); }
  Status EnsureSession() { return app_.ensureSession(); }
  std::shared_ptr<session::Manager> Session() { return app_.session_; }

 private:
  App& app_;
};

namespace {

namespace hub = agentruntime::session;

// A real 1x1 PNG: the runtime sniffs the bytes and refuses anything that is not an image.
const std::string kPNG(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx"
    "\x9c\x63\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae\x42\x60\x82",
    67);

class fakeClipboard : public ClipboardImageSource {
 public:
  // The error wins over the data. With neither set the result is a success without an image, which
  // the App reports as no PNG.
  Result<std::optional<clipboardImage>> OpenImage(const Context&) override {
    if (error) return Fail(Error(*error));
    if (!data) return std::optional<clipboardImage>();
    clipboardImage image;
    image.data = *data;
    return std::optional<clipboardImage>(std::move(image));
  }
  std::optional<std::string> error;
  std::optional<std::string> data;
};

class fakeOpener : public FileOpener {
 public:
  Status Open(const std::string& path) override {
    // Recorded before the error is returned, so a failed attempt still shows which path was asked
    // for.
    opened.push_back(path);
    if (error) return Fail(Error(*error));
    return Ok();
  }
  std::optional<std::string> error;
  std::vector<std::string> opened;
};

class PastedInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The App works out image paths from the current directory, so the whole process moves into
    // the test's work directory.
    std::filesystem::current_path(env_.work);
    hub::Builder builder;
    builder.Services = env_.Services();
    builder.WorkDir = env_.work;
    builder.RequestedSource = "tui";
    auto built = builder.Build(env_.Settings(), sandbox::Level::kNone);
    ASSERT_TRUE(built) << built.error().message();
    AppOptions opts;
    opts.settings = env_.Settings();
    opts.mode = "agent";
    app_ = std::make_unique<App>(std::move(opts));
    // With the runtime already in place, pasted images go through real checks and land on disk.
    app_->SetRuntime(*built);
    app_->SetClipboardImageSource(clipboard_);
    app_->SetFileOpener(opener_);
  }
  void TearDown() override {
    (void)db::CloseAll();
    // Leaves the work directory before env_ is destroyed, and gives the next test the directory it
    // expects.
    std::filesystem::current_path(cwd_);
  }

  // Read when the fixture is constructed, before SetUp changes the directory.
  std::filesystem::path cwd_ = std::filesystem::current_path();
  hub::testing::HubEnv env_;
  std::shared_ptr<fakeClipboard> clipboard_ = std::make_shared<fakeClipboard>();
  std::shared_ptr<fakeOpener> opener_ = std::make_shared<fakeOpener>();
  // Declared last, so the App is destroyed before the environment and the fakes it uses.
  std::unique_ptr<App> app_;
};

TEST_F(PastedInputTest, EachPasteIsOnePendingImageAndOneEditorLine) {
  PastedInputTestPeer peer(*app_);
  clipboard_->error = "xclip not found; install xclip or enter an image path manually";
  peer.Command("/paste-image");
  EXPECT_EQ(peer.Last(), "Paste image failed: " + *clipboard_->error);

  // No error and no data: an empty clipboard gets its own hint and not a failure message.
  clipboard_->error.reset();
  peer.Command("/paste-image");
  EXPECT_EQ(peer.Last(),
            "Clipboard does not contain a PNG image. Copy an image, then run /paste-image again.");

  // The clipboard read succeeds here and the runtime refuses the bytes, so neither a pending image
  // nor an editor line may remain.
  clipboard_->data = "just some text, not an image";
  peer.Command("/paste-image");
  EXPECT_TRUE(peer.Last().starts_with("Paste image failed: ")) << peer.Last();
  EXPECT_EQ(peer.Pending(), 0u);
  EXPECT_EQ(peer.Editor(), "");

  clipboard_->data = kPNG;
  peer.Command("/paste-image");
  // The same bytes again: two pastes must stay two inputs and not merge into one.
  peer.Command("/paste-image");
  ASSERT_EQ(peer.Pending(), 2u);
  const auto lines = peer.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "Press Ctrl+R to preview.");
  // A paste ends with two status lines, the image and then the preview hint, so the image is the
  // last but one.
  const std::string pasted = lines[lines.size() - 2];
  ASSERT_TRUE(pasted.starts_with("Image pasted: ")) << pasted;
  const std::string shown = pasted.substr(std::string("Image pasted: ").size());
  EXPECT_FALSE(shown.starts_with("/")) << "shown relative to the work directory: " << shown;
  // Joining the shown path to the work directory must lead to the stored file.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(env_.work) / shown)) << shown;
  EXPECT_EQ(peer.Editor().find("Image Path : "), 0u);
  // The search from the end finds the second paste's line, whose path is the one reported last.
  EXPECT_NE(peer.Editor().rfind("Image Path : " + shown), std::string::npos);

  // While a run is busy the prompt waits in the queue and takes its images with it.
  peer.SetThinking();
  peer.Command("look at these");
  ASSERT_EQ(peer.Queue().size(), 1u);
  // The images move with the queued prompt; if they stayed pending, the next prompt would send
  // them again.
  EXPECT_EQ(peer.Queue()[0].resources.size(), 2u);
  EXPECT_EQ(peer.Pending(), 0u);
}

TEST_F(PastedInputTest, PreviewOpensTheLastPastedImage) {
  PastedInputTestPeer peer(*app_);
  // With nothing pasted the opener must not be called at all.
  peer.Key("ctrl+r");
  EXPECT_EQ(peer.Last(), "No pasted image to preview. Run /paste-image first.");
  EXPECT_TRUE(opener_->opened.empty());

  clipboard_->data = kPNG;
  peer.Command("/paste-image");
  opener_->error = "exec: \"xdg-open\": executable file not found in $PATH";
  peer.Key("ctrl+r");
  ASSERT_EQ(opener_->opened.size(), 1u);
  const std::string path = opener_->opened[0];
  // The opener gets the full path, although the editor shows a relative one.
  EXPECT_TRUE(path.starts_with("/")) << path;
  EXPECT_EQ(peer.Last(), "Could not open pasted image: " + *opener_->error + ". Path: " + path);
  opener_->error.reset();
  // The failed attempt did not forget the image, so the same key opens it once the opener works.
  peer.Key("ctrl+r");
  EXPECT_EQ(peer.Last(), "Opened preview: " + path);
}

TEST_F(PastedInputTest, ASubmittedPromptIsTrackedAndReportedOnce) {
  PastedInputTestPeer peer(*app_);
  ASSERT_TRUE(peer.EnsureSession());
  std::vector<serve::channels::BackgroundRequest> seen;
  // One answer per submission, in order: accepted with an empty ID, accepted as bg_1, refused.
  std::vector<Result<std::string>> answers = {Result<std::string>(""), Result<std::string>("bg_1"),
                                              Result<std::string>(Fail(Error("no slot")))};
  std::size_t call = 0;
  app_->SetBackgroundSubmitter([&](serve::channels::BackgroundRequest r) {
    seen.push_back(std::move(r));
    return answers[call++];
  });

  // Runs the submission and feeds its message back. The result is whatever command Update returns,
  // here the next poll or nothing.
  auto run = [&](const std::string& text) {
    term::Cmd cmd = peer.SubmitBackground(text);
    EXPECT_TRUE(cmd);
    return cmd ? peer.Update(cmd()) : term::Cmd();
  };
  // The first submission arms the poll even though there is no ID to track.
  EXPECT_TRUE(run("first")) << "an empty id is not tracked, but the poll still runs once";
  EXPECT_EQ(peer.Last(), "Background run submitted: ");
  EXPECT_TRUE(peer.Tracked().empty());

  // A second poll command would leave two timers running side by side, so none may come back while
  // one is armed.
  EXPECT_FALSE(run("second")) << "the poll already armed is the only one";
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].RunID.starts_with("tui_"));
  // The request must name the session the App is in, so that the run belongs to the same
  // conversation.
  EXPECT_EQ(seen[1].SessionID, peer.SessionID());
  EXPECT_EQ(seen[1].Mode, "agent");
  EXPECT_EQ(seen[1].Input.Text, "second");
  EXPECT_TRUE(seen[1].Platform.empty() && seen[1].IdempotencyKey.empty());
  EXPECT_EQ(peer.Last(), "Background run submitted: bg_1");
  EXPECT_EQ(peer.Tracked().count("bg_1"), 1u);

  // A refused submission reports its reason and arms no poll.
  EXPECT_FALSE(run("third"));
  EXPECT_EQ(peer.Last(), "Background run failed to start: no slot");
}

TEST_F(PastedInputTest, APollReportsEveryTerminalRunAndKeepsTheOthers) {
  PastedInputTestPeer peer(*app_);
  ASSERT_TRUE(peer.EnsureSession());
  const std::string sid = peer.SessionID();
  // A failed assertion in here leaves just the lambda, not the test, and needs it to return void.
  auto add_run = [&](std::string id, std::string status, std::string error = {}) {
    session::SessionRun r;
    r.ID = std::move(id);
    r.SessionID = sid;
    r.Source = "responses_background";
    r.Status = std::move(status);
    r.Error = std::move(error);
    Status st = session::CreateSessionRun(env_.sessions, r);
    ASSERT_TRUE(st) << st.error().message();
  };
  provider::Message older;
  older.Role = "assistant";
  older.Content = "older answer";
  // Stored first, so index 0 leads to this answer when a run has none of its own.
  ASSERT_TRUE(peer.Session()->AppendMessage(older));
  provider::Message reply;
  reply.Role = "assistant";
  // The answer is split into two blocks to check that their texts are joined into one line.
  reply.Contents = {provider::ContentBlock{.Type = "text", .Text = "part one, "},
                    provider::ContentBlock{.Type = "text", .Text = "part two"}};
  // The run's finish writes its answer under the run's own assistant entry.
  add_run("done", "running");
  session::SessionRun done;
  done.ID = "done";
  done.SessionID = sid;
  done.Status = "completed";
  done.AssistantMessage = reply;
  session::SessionRunEvent finished;
  finished.EventType = "completed";
  // The run was added as running above and is finished here with its reply, unlike the runs added
  // as completed below, which have no answer stored.
  auto finish =
      session::FinishSessionRunAndConversationTurn(env_.sessions, "", "", "", done, finished);
  ASSERT_TRUE(finish) << finish.error().message();
  add_run("byindex", "completed");
  // The blanks around the error must be trimmed in the report; the next run has no error and gets
  // no colon either.
  add_run("quota", "failed", " quota ");
  add_run("blank", "failed");
  // The capital letter still ends the run, but it is reported with a plain line and not with an
  // answer.
  add_run("capital", "Completed");
  add_run("going", "running");
  // "unlisted" has no stored run, so the poll can't tell how it ended and has to keep it.
  for (const char* id : {"done", "byindex", "quota", "blank", "capital", "going", "unlisted"}) {
    peer.Track(id, 0);
  }
  peer.Poll();
  auto lines = peer.Lines();
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("part one, part two")) << "found by the run's own assistant entry";
  EXPECT_TRUE(has("older answer")) << "found by the index without one";
  EXPECT_TRUE(has("Background run quota failed: quota"));
  EXPECT_TRUE(has("Background run blank failed"));
  EXPECT_TRUE(has("Background run capital completed"));
  // Five runs reached an end and are dropped; the running one and the unknown one stay for later
  // polls.
  EXPECT_EQ(peer.Tracked(), (std::map<std::string, int>{{"going", 0}, {"unlisted", 0}}));
  const std::size_t before = peer.Lines().size();
  // Nothing changed in the database, so a second poll must add no line.
  peer.Poll();
  EXPECT_EQ(peer.Lines().size(), before) << "each run is reported once";

  // Following the session again tracks only its unfinished runs.
  app_->SetBackgroundSubmitter(
      [](serve::channels::BackgroundRequest) { return Result<std::string>(""); });
  peer.FollowSession();
  // The list is rebuilt from the session's stored runs: "unlisted" disappears, and "going" gets a
  // new index in place of 0.
  EXPECT_EQ(peer.Tracked(), (std::map<std::string, int>{{"going", 2}}));
}

}  // namespace
}  // namespace quarn::tui::app
