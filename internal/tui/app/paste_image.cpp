// /paste-image: a PNG from the clipboard becomes a prepared input of the next prompt, and
// Ctrl+R previews the last one.
#include "internal/agentruntime/session/attachment_service.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/util/id.hpp"
#include "internal/util/paths.hpp"

namespace quarn::tui::app {

namespace hub = agentruntime::session;

// The session and runtime are set up before the clipboard is read, because finishPasteImage needs
// the runtime to store the image. The returned command does the reading and its message brings the
// result back.
term::Cmd App::handlePasteImageCommand() {
  Status ready = ensureSession();
  if (ready) ready = ensureRuntime();
  if (!ready) {
    addCommandError(textf("clipboard.paste_failed", ready.error().message()));
    return nullptr;
  }
  // A source that was set beforehand, such as a test's, is kept.
  if (!clipboardImageSource_) {
    clipboardImageSource_ = std::make_shared<systemClipboardImageSource>();
  }
  if (!fileOpener_) fileOpener_ = std::make_shared<systemFileOpener>();
  // The clipboard program runs off the update thread: keys keep echoing while it works, and
  // its time limit ends a hung one.
  return [source = clipboardImageSource_]() -> term::Msg {
    clipboardPasteMsg out;
    // Three outcomes travel in the message: an error, an image, or neither when the clipboard
    // holds no PNG. The command shares ownership of the source, so the source lives as long as the
    // command.
    auto image = source->OpenImage(Context::Background());
    if (image) {
      out.image = std::move(*image);
    } else {
      out.err = image.error();
    }
    return out;
  };
}

// The pending list and the editor change only after the runtime has accepted the image, so a
// failure at any earlier step leaves both as they were.
void App::finishPasteImage(const clipboardPasteMsg& msg) {
  if (msg.err) {
    addCommandError(textf("clipboard.paste_failed", msg.err->message()));
    return;
  }
  if (!msg.image) {
    addCommandStatus(text("clipboard.no_png"));
    return;
  }
  if (!runtime_) {
    addCommandError(textf("clipboard.paste_failed", "tui session runtime is unavailable"));
    return;
  }
  // Open gets its own shared copy of the bytes, so it does not depend on msg, and calling it again
  // yields a fresh reader.
  auto data = std::make_shared<clipboardImage>(*msg.image);
  hub::InputIngress ingress;
  ingress.Origin = "tui";
  // A new ID for each paste, so pasting the same picture twice gives two inputs.
  ingress.EventID = "tui-paste-" + GenerateID();
  ingress.Kind = "image";
  ingress.FilenameHint = "clipboard.png";
  ingress.MediaTypeHint = "image/png";
  ingress.Open = [data](const Context&) -> Result<hub::InputStream> {
    hub::InputStream stream;
    stream.ContentSize = static_cast<std::int64_t>(data->data.size());
    stream.Filename = data->filename;
    stream.MediaType = data->mediaType;
    stream.Reader = hub::NewStringReader(data->data);
    return stream;
  };
  auto prepared = runtime_->PrepareInput(Context::Background(), ingress);
  if (!prepared) {
    addCommandError(textf("clipboard.paste_failed", prepared.error().message()));
    return;
  }
  // Built before prepared is moved from on the next line.
  const std::string path = JoinPath(currentCwd(), prepared->RelativePath);
  pendingInputResources_.push_back(std::move(*prepared));
  insertPastedImage(path);
}

void App::insertPastedImage(const std::string& path) {
  const std::string shown = pastedImageDisplayPath(currentCwd(), path);
  input_ = input_.InsertString(textf("clipboard.image_path", shown));
  // The full path is kept for opening; the editor and the status line get the display form.
  lastPastedImagePath_ = path;
  updateCommandSuggestions();
  scheduleRender();
  addCommandStatus(textf("clipboard.image_pasted", shown));
  addCommandStatus(text("clipboard.preview_hint"));
}

term::Cmd App::previewLastPastedImage() {
  if (lastPastedImagePath_.empty()) {
    addCommandStatus(text("clipboard.no_image"));
    return nullptr;
  }
  if (!fileOpener_) fileOpener_ = std::make_shared<systemFileOpener>();
  if (Status opened = fileOpener_->Open(lastPastedImagePath_); !opened) {
    addCommandError(textf("clipboard.open_failed", opened.error().message(), lastPastedImagePath_));
  } else {
    addCommandStatus(textf("clipboard.opened", lastPastedImagePath_));
  }
  return nullptr;
}

// Without a runtime the images stay pending, as there is nothing to hand them to.
void App::discardPendingInput() {
  if (pendingInputResources_.empty() || !runtime_) return;
  hub::InputSubmission drafts;
  drafts.Resources = std::move(pendingInputResources_);
  // The list was moved from; clearing it makes sure no later prompt submits a discarded image.
  pendingInputResources_.clear();
  runtime_->DiscardInput(Context::Background(), drafts);
}

}  // namespace quarn::tui::app
