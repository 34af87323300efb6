// Settings documents: reading never fails other than with an error, and what is accepted
// writes a document that reads again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/config/settings.hpp"
#include "internal/config/settings_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quarn::config::Settings defaults = quarn::config::DefaultSettings();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quarn::config::Settings settings = defaults;
  if (!quarn::config::UnmarshalSettings(text, settings)) return 0;
  std::string written = quarn::config::MarshalSettings(settings);
  // Indentation grows with depth, which the reader bounds.
  if (written.size() > 200 * (size + 64) + quarn::config::MarshalSettings(defaults).size()) {
    std::abort();
  }
  quarn::config::Settings back = defaults;
  if (!quarn::config::UnmarshalSettings(written, back)) std::abort();
  return 0;
}
