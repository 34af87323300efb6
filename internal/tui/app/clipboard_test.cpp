#include "internal/tui/app/clipboard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/util/process.hpp"
#include "internal/util/strings.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::tui::app {
namespace {

using namespace std::chrono_literals;

// Stand-in clipboard programs on PATH: each test writes the script it needs.
class ClipboardTest : public ::testing::Test {
 protected:
  ClipboardTest() : path_("PATH", (tmp_ / "bin").c_str()), wayland_("WAYLAND_DISPLAY", nullptr) {}
  void Program(const std::string& name, const std::string& body) {
    tmp_.Write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    ::chmod((tmp_ / "bin" / name).c_str(), 0755);
  }
  testsupport::TempDir tmp_;
  testsupport::ScopedEnv path_;
  testsupport::ScopedEnv wayland_;
};

TEST_F(ClipboardTest, ReadsTheImageAndTellsMissingFromFailing) {
  systemClipboardImageSource source;
  auto none = source.OpenImage(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "xclip not found; install xclip or enter an image path manually");
  {
    testsupport::ScopedEnv wl("WAYLAND_DISPLAY", "wayland-0");
    auto missing = source.OpenImage(Context::Background());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "wl-paste or xclip not found; install wl-clipboard or xclip, or enter an image "
              "path manually");
  }

  const std::string args = (tmp_ / "args").string();
  Program("xclip", "echo \"$@\" > '" + args + "'; printf '\\211PNG\\r\\n'");
  auto got = source.OpenImage(Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->data, "\x89PNG\r\n");
  EXPECT_EQ((*got)->mediaType, "image/png");
  EXPECT_EQ(tmp_.Read("args"), "-selection clipboard -t image/png -o\n");

  // Under Wayland, wl-paste goes first; when it fails, xclip is asked.
  testsupport::ScopedEnv wl("WAYLAND_DISPLAY", "wayland-0");
  Program("wl-paste", "printf WAYLAND");
  got = source.OpenImage(Context::Background());
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->data, "WAYLAND");
  Program("wl-paste", "exit 1");
  got = source.OpenImage(Context::Background());
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->data, "\x89PNG\r\n");

  // No PNG on the clipboard (a failing exit or nothing written): no image, no error.
  Program("xclip", "echo 'Error: target image/png not available' >&2; exit 1");
  got = source.OpenImage(Context::Background());
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  Program("xclip", "exit 0");
  got = source.OpenImage(Context::Background());
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST_F(ClipboardTest, TheSizeBoundAndTheTimeLimit) {
  // 20 MiB through a pipe takes a while on a loaded machine: the size cases get room.
  systemClipboardImageSource roomy(30s);
  Program("xclip", "/usr/bin/head -c 20971520 /dev/zero");
  auto at_bound = roomy.OpenImage(Context::Background());
  ASSERT_TRUE(at_bound && at_bound->has_value());
  EXPECT_EQ((*at_bound)->data.size(), kMaxClipboardImageBytes);
  Program("xclip", "/usr/bin/head -c 20971521 /dev/zero");
  auto over = roomy.OpenImage(Context::Background());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "pasted image too large: 20971521 bytes (max 20971520)");

  // A program that hangs (and a child of it holding the pipe) is killed at the limit.
  systemClipboardImageSource source(1500ms);
  Program("xclip", "/usr/bin/sleep 30 & /usr/bin/sleep 30");
  const auto start = std::chrono::steady_clock::now();
  auto hung = source.OpenImage(Context::Background());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "clipboard program did not answer within 1s");
}

TEST(PastedImageDisplayPath, RelativeInsideTheWorkDirectoryElseAsGiven) {
  EXPECT_EQ(pastedImageDisplayPath("/w", "/w/.quarn/in/a.png"), ".quarn/in/a.png");
  EXPECT_EQ(pastedImageDisplayPath("/w", "/w"), "/w");
  EXPECT_EQ(pastedImageDisplayPath("/w/sub", "/w/a.png"), "../a.png");
}

// The real programs: an image copied with xclip on a virtual X display comes back byte for
// byte (NULs and all) through the system source.
TEST(ClipboardRoundTrip, AnImageCopiedWithXclipComesBackWhole) {
  const char* path = std::getenv("PATH");
  if (!LookPath("Xvfb", path ? path : "") || !LookPath("xclip", path ? path : "")) {
    GTEST_SKIP() << "needs Xvfb and xclip (scripts/setup installs them)";
  }
  testsupport::TempDir tmp;
  std::string image = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 200000; ++i) image.push_back(static_cast<char>(i * 131 % 256));
  tmp.Write("copied.png", image);

  // Xvfb picks a free display and writes its number to the pipe. Without -noreset it resets
  // whenever its last client leaves and drops a client connecting meanwhile: a paste probe
  // ending just as xclip connects would leave the clipboard without an owner.
  std::mutex mu;
  std::condition_variable cv;
  std::string announced;
  ProcessOptions xvfb_opts;
  xvfb_opts.argv = {"Xvfb",     "-displayfd", "1", "-nolisten", "tcp",
                    "-noreset", "-screen",    "0", "64x64x24"};
  ProcessStreams streams;
  streams.stderr_mode = Stdio::kNull;
  streams.on_stdout = [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    announced.append(chunk);
    cv.notify_all();
  };
  auto xvfb = Process::Start(Context::Background(), xvfb_opts, streams);
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  std::string display;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return announced.find('\n') != std::string::npos; }))
        << "Xvfb announced no display";
    display = ":" + std::string(TrimSpace(announced));
  }
  testsupport::ScopedEnv x("DISPLAY", display.c_str());
  testsupport::ScopedEnv wl("WAYLAND_DISPLAY", nullptr);

  ProcessOptions copy_opts;
  copy_opts.argv = {"xclip", "-quiet",    "-selection", "clipboard",
                    "-t",    "image/png", "-i",         (tmp / "copied.png").string()};
  ProcessStreams quiet{.stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull};
  auto owner = Process::Start(Context::Background(), copy_opts, quiet);
  ASSERT_TRUE(owner) << owner.error().message();

  systemClipboardImageSource source;
  std::optional<clipboardImage> got;
  // xclip owns the selection a moment after it starts.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !got && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    auto read = source.OpenImage(Context::Background());
    ASSERT_TRUE(read) << read.error().message();
    got = std::move(*read);
  }
  ASSERT_TRUE(got) << "the clipboard never held the image";
  EXPECT_EQ(got->data.size(), image.size());
  EXPECT_TRUE(got->data == image);
  EXPECT_EQ(got->mediaType, "image/png");
  (*owner)->Kill();
  (*xvfb)->Kill();
  (void)(*owner)->Wait();
  (void)(*xvfb)->Wait();
}

}  // namespace
}  // namespace quarn::tui::app
