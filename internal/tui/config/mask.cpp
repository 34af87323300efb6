/*
 * Turns secrets into text fit for display: header values pass through the name check first, other
 * secrets go straight to the masking function, and every function is stateless and returns a fresh
 * result.
 */
#include "internal/tui/config/mask.hpp"

#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::tui::configdlg {

bool isSecretReference(std::string_view text) {
  return text.size() >= 2 && text.starts_with("${") && text.ends_with("}");
}

std::string maskAuthSecret(std::string_view secret) {
  if (isSecretReference(secret)) return std::string(secret);
  // Decoding first makes the length and the cut count characters, not bytes, so the last 4 never
  // split a multi-byte character.
  const std::u32string runes = ToRunes(secret);
  if (runes.size() < 16) return "****";
  return "****" + FromRunes(std::u32string_view(runes).substr(runes.size() - 4));
}

bool isSensitiveHeaderName(std::string_view name) {
  const std::string lower = ToLowerASCII(TrimSpace(name));
  if (lower == "authorization" || lower == "proxy-authorization" || lower == "cookie") return true;
  for (std::string_view word : {"key", "token", "secret", "auth"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string maskHeaderValue(std::string_view name, std::string_view value) {
  if (!isSensitiveHeaderName(name)) return std::string(value);
  return maskAuthSecret(value);
}

}  // namespace quarn::tui::configdlg
