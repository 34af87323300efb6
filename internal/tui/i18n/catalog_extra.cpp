// Messages other parts of the terminal UI look up besides the four tables; an empty
// Chinese text falls back to English.
#include "internal/tui/i18n/tables.hpp"

namespace quarn::tui::i18n::detail {

extern const Entry kExtraMessages[] = {
    {"alloweditpath.added", "Added to", "已添加到"},
    {"alloweditpath.removed", "Removed from", "已移出"},
    {"commands.browser.unavailable", "Browser automation is not available in this build.",
     "当前版本不支持浏览器自动化。"},
    {"cron.run_disabled", "Cron task %s is disabled; use /cron enable %s first.",
     "定时任务 %s 已停用；请先使用 /cron enable %s。"},
    {"stats.start_failed", "Failed to start stats server: %v", "启动统计服务失败：%v"},
    {"rule.not_overwritten",
     "Not overwritten. Use /rule force to replace it with the default template.", ""},
    {"rule.loaded_existing", "Loaded existing rule into the current session.", ""},
};
extern const std::size_t kExtraMessagesCount = sizeof(kExtraMessages) / sizeof(kExtraMessages[0]);

}  // namespace quarn::tui::i18n::detail
