// Messages other parts of the terminal UI look up besides the four tables; an empty
// Chinese text falls back to English.
#include "internal/tui/i18n/tables.hpp"

namespace quarn::tui::i18n::detail {

extern const Entry kExtraMessages[] = {
    {"alloweditpath.added", "Added to", "已添加到"},
    {"alloweditpath.removed", "Removed from", "已移出"},
    {"stats.start_failed", "Failed to start stats server: %v", "启动统计服务失败：%v"},
    {"rule.not_overwritten",
     "Not overwritten. Use /rule force to replace it with the default template.", ""},
    {"rule.loaded_existing", "Loaded existing rule into the current session.", ""},
};
extern const std::size_t kExtraMessagesCount = sizeof(kExtraMessages) / sizeof(kExtraMessages[0]);

}  // namespace quarn::tui::i18n::detail
