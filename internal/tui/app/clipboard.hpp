// Reading a PNG image from the system clipboard through the desktop's clipboard programs.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::tui::app {

/// The largest clipboard image taken.
inline constexpr std::size_t kMaxClipboardImageBytes = 20971520;
/// A clipboard program that does not answer within this is killed with its process group.
inline constexpr std::chrono::seconds kClipboardTimeout{5};

struct clipboardImage {
  std::string data;
  std::string filename = "clipboard.png";
  std::string mediaType = "image/png";
};

/// Where pasted images come from; the system one runs the clipboard programs.
class ClipboardImageSource {
 public:
  virtual ~ClipboardImageSource() = default;
  /// The image, nothing when the clipboard holds no PNG, or an error (no clipboard program,
  /// an image above the bound, a program past the time limit).
  virtual Result<std::optional<clipboardImage>> OpenImage(const Context& ctx) = 0;
};

/// "wl-paste --type image/png" under a Wayland display, else "xclip -selection clipboard -t
/// image/png -o", found on PATH.
class systemClipboardImageSource : public ClipboardImageSource {
 public:
  explicit systemClipboardImageSource(std::chrono::milliseconds timeout = kClipboardTimeout)
      : timeout_(timeout) {}
  Result<std::optional<clipboardImage>> OpenImage(const Context& ctx) override;

 private:
  std::chrono::milliseconds timeout_;
};

/// What a clipboard read brought back to the update loop.
struct clipboardPasteMsg {
  std::optional<clipboardImage> image;
  std::optional<Error> err;
};

/// Opens a file with the desktop's opener; the system one does not wait for it.
class FileOpener {
 public:
  virtual ~FileOpener() = default;
  virtual Status Open(const std::string& path) = 0;
};

class systemFileOpener : public FileOpener {
 public:
  Status Open(const std::string& path) override;
};

/// `path` relative to `work_dir` when that is a proper relative path, else `path` itself.
std::string pastedImageDisplayPath(const std::string& work_dir, const std::string& path);

}  // namespace quarn::tui::app
