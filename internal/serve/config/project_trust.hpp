// A project's `.quarn/serve.json` comes with its work tree, like its settings.json: a cloned
// repository could otherwise bind serve to every interface with its own token, turn the
// sandbox off, run its hooks or bring its own chat bot. The keys that widen access or lower
// safety against what the user's own serve.json gives ("gated" keys) count only while the
// project's trust record vouches for them (internal/config/trust.hpp); the loader puts the
// user's values back for the others, with the one warning line every project file gives.
//
// Gated: "listen" beyond loopback; "auth.enabled" turned off and "auth.tokens" the user's
// file does not hold; "cors" on or widened; "webUI.dir"; "mode" and "autopilotMode" above the
// user's; "sandbox" and "channels.sandbox" turned off or loosened; the hooks; a channel turned
// on, its credentials, service addresses and allowed senders; work folders, allowed work
// folders and the memory file outside the project.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/trust.hpp"
#include "internal/serve/config/config.hpp"

namespace quarn::serve::config {

/// The gated keys of `layered` (the user's file with the project's laid over it, normalised)
/// against `below` (the user's file alone), for the project at `root` (its real path).
std::vector<quarn::config::GatedKey> GatedServeKeys(const Config& below, const Config& layered,
                                                    std::string_view root);
/// Puts the values of `below` back into `layered` for each of `gated`, then normalises.
void KeepUserValues(Config& layered, const Config& below,
                    const std::vector<quarn::config::GatedKey>& gated);

/// The gated keys of `project_dir`'s .quarn/serve.json (the current folder when empty), for the
/// trust dialog and the trust record; none when the file is missing or does not parse.
std::vector<quarn::config::GatedKey> ProjectServeGates(std::string_view project_dir);

}  // namespace quarn::serve::config
