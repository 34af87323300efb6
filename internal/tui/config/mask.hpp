// How the configuration dialogs show secrets: API keys, tokens and the values of headers
// that carry credentials.
#pragma once

#include <string>
#include <string_view>

namespace quarn::tui::configdlg {

/// A key or token as shown: an environment reference ("${" ... "}") whole, a value of fewer
/// than 16 characters (the empty one too) as "****", a longer one as "****" and its last 4
/// characters.
std::string maskAuthSecret(std::string_view secret);

/// Whether the values of header `name` are credentials: Authorization, Proxy-Authorization,
/// Cookie, and any name holding "key", "token", "secret" or "auth", in any letter case.
bool isSensitiveHeaderName(std::string_view name);

/// `value` as shown for header `name`: masked when the name is sensitive.
std::string maskHeaderValue(std::string_view name, std::string_view value);

/// Whether an input holding `text` shows it in the clear: only environment references.
bool isSecretReference(std::string_view text);

}  // namespace quarn::tui::configdlg
