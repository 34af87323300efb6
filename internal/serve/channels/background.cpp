/*
 * Turns attachments into text lines, falling back from a blank name to the kind and then to
 * "attachment", and from a blank URL to the provider's reference.
 */
#include "internal/serve/channels/background.hpp"

#include <set>
#include <utility>

#include "internal/util/strings.hpp"

namespace quarn::serve::channels {

std::string FormatAttachmentSummary(const std::vector<provider::Attachment>& attachments) {
  std::string out = "Attachments:";
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& a : attachments) {
    std::string label(TrimSpace(a.Name));
    if (label.empty()) label = TrimSpace(a.Kind);
    if (label.empty()) label = "attachment";
    std::string ref(TrimSpace(a.URL));
    if (ref.empty()) ref = TrimSpace(a.ProviderRef);
    // Duplicates are judged by label and reference together, so one label with two references
    // gives two lines.
    if (ref.empty() || !listed.emplace(label, ref).second) continue;
    out += "\n- " + label + ": " + ref;
  }
  return listed.empty() ? std::string() : out;
}

}  // namespace quarn::serve::channels
