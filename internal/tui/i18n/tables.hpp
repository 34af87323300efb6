// The compiled-in message tables behind the catalogue.
#pragma once

#include <cstddef>

namespace quarn::tui::i18n::detail {

/// One message: its id and its English and Chinese texts.
struct Entry {
  const char* id;
  const char* en;
  const char* zh;
};

extern const Entry kGeneralMessages[];
extern const std::size_t kGeneralMessagesCount;
extern const Entry kProviderSettingsLabels[];
extern const std::size_t kProviderSettingsLabelsCount;
extern const Entry kSupervisorPanelLabels[];
extern const std::size_t kSupervisorPanelLabelsCount;
extern const Entry kSettingsDialogLabels[];
extern const std::size_t kSettingsDialogLabelsCount;
extern const Entry kExtraMessages[];
extern const std::size_t kExtraMessagesCount;

}  // namespace quarn::tui::i18n::detail
