// The web UI's files: the built-in bundle linked into the program, or a folder on disk named
// by the serve configuration, so that a freshly built front end runs without a rebuild.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/serve/config/config.hpp"
#include "internal/util/httpserver/server.hpp"

namespace quarn::serve::webui {

inline constexpr std::string_view kEmbeddedMissing = "embedded Web UI assets not found";
inline constexpr std::string_view kDiskMissing =
    "Web UI assets not found. Build ui/dist or set webUI.dir to a built frontend directory.";
inline constexpr std::string_view kIndexMissing = "Web UI index not found";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

using ConfigSnapshot = std::function<std::shared_ptr<const config::Config>()>;

/// The "/" handler: 404 unless a configuration enables the web UI; otherwise the files of
/// `webUI.dir`, chosen anew for every request.
httpserver::Handler handleWebUI(ConfigSnapshot snapshot);

/// The handler of one source: the built-in bundle for an empty `dir` or one that cleans to
/// "ui/dist", else the folder `resolveWebUIDir` finds.
httpserver::Handler uiHandler(const std::string& dir);

/// The folder for `dir`: an absolute one as given, else the first of the current folder, the
/// executable's folder and its ../share/quarn that holds an index.html.
std::string resolveWebUIDir(const std::string& dir);

/// True when `dir`/index.html exists and is no folder.
bool hasUIIndex(const std::string& dir);

/// The built-in files: a name ("index.html", "assets/app.js") to its bytes; empty when the
/// program was built without them.
struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};
const std::vector<EmbeddedFile>& EmbeddedFiles();

/// Parses a pack (written by pack.cmake beside this file): a header line "QUARNUI1 <count>", one
/// line
/// "<size> <name>" per file, then the files' bytes in that order. Empty when malformed.
std::vector<EmbeddedFile> ParsePack(std::string_view pack);

}  // namespace quarn::serve::webui
