/*
 * Reads a PNG from the system clipboard by running wl-paste or xclip, opens files, and shortens
 * image paths for display. OpenImage looks the programs up on PATH, runs what it finds through
 * clipboardCommandOutput, and turns the resulting clipboardRun into an image, an empty optional or
 * an error. Its checks run in a fixed order: no program, time limit, nothing read, size.
 */
#include "internal/tui/app/clipboard.hpp"

#include <cstdlib>
#include <filesystem>

#include "internal/platform/platform.hpp"
#include "internal/util/process.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::tui::app {

namespace {

// ran and timedOut are never both true. Both false covers a failed start, a cancel, a signal and a
// non-zero exit alike.
struct clipboardRun {
  bool ran = false;  // started and exited 0
  bool timedOut = false;
  std::string out;
  std::size_t size = 0;  // all the bytes written, kept or not
};

// Start failures and non-zero exits only mean "no image": the clipboard programs exit
// non-zero when the clipboard holds another type.
clipboardRun clipboardCommandOutput(const Context& ctx, const std::string& program,
                                    std::vector<std::string> args,
                                    std::chrono::milliseconds timeout) {
  ProcessOptions o;
  o.argv.push_back(program);
  for (auto& a : args) o.argv.push_back(std::move(a));
  o.timeout = timeout;
  // One byte past the bound is enough to know the image is too large.
  o.max_stdout = kMaxClipboardImageBytes + 1;
  o.max_stderr = 4096;
  clipboardRun r;
  auto ran = RunProcess(ctx, o);
  if (!ran) return r;
  // Set before the early return, so the caller can tell a hang from a plain failure.
  r.timedOut = ran->timed_out;
  if (ran->timed_out || ran->canceled || ran->signaled || ran->exit_code != 0) return r;
  r.ran = true;
  r.size = ran->stdout_data.size() + ran->stdout_dropped;
  r.out = std::move(ran->stdout_data);
  return r;
}

}  // namespace

Result<std::optional<clipboardImage>> systemClipboardImageSource::OpenImage(const Context& ctx) {
  const char* path_env = std::getenv("PATH");
  const std::string path_list = path_env ? path_env : "";
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool has_wayland = wayland != nullptr && *wayland != '\0';
  bool found_program = false;
  clipboardRun run;
  if (has_wayland) {
    if (auto wl = LookPath("wl-paste", path_list)) {
      found_program = true;
      run = clipboardCommandOutput(ctx, *wl, {"--type", "image/png"}, timeout_);
    }
  }
  // A wl-paste that timed out is not followed by xclip, so the user waits for one time limit, not
  // two.
  if (!run.ran && !run.timedOut) {
    if (auto xclip = LookPath("xclip", path_list)) {
      found_program = true;
      run = clipboardCommandOutput(ctx, *xclip,
                                   {"-selection", "clipboard", "-t", "image/png", "-o"}, timeout_);
    }
  }
  if (!found_program) {
    return std::unexpected(Error(
        has_wayland ? "wl-paste or xclip not found; install wl-clipboard or xclip, or enter an "
                      "image path manually"
                    : "xclip not found; install xclip or enter an image path manually"));
  }
  if (run.timedOut) {
    return std::unexpected(Error(Sprintf("clipboard program did not answer within %ds",
                                         static_cast<long long>(timeout_.count() / 1000))));
  }
  if (!run.ran || run.out.empty()) return std::optional<clipboardImage>();
  // Exactly 20971520 bytes pass; 20971521 are refused.
  if (run.size > kMaxClipboardImageBytes) {
    return std::unexpected(Error(
        Sprintf("pasted image too large: %d bytes (max %d)", run.size, kMaxClipboardImageBytes)));
  }
  clipboardImage image;
  image.data = std::move(run.out);
  return std::optional<clipboardImage>(std::move(image));
}

Status systemFileOpener::Open(const std::string& path) { return platform::OpenFile(path); }

std::string pastedImageDisplayPath(const std::string& work_dir, const std::string& path) {
  std::filesystem::path rel =
      std::filesystem::path(path).lexically_relative(work_dir.empty() ? "." : work_dir);
  // The comparison is purely lexical and does not touch the disk. "/w" against "/w" gives ".", so
  // the full path is shown, while "/w/a.png" against "/w/sub" gives "../a.png".
  if (rel.empty() || rel == "." || rel.is_absolute()) return path;
  return rel.string();
}

}  // namespace quarn::tui::app
