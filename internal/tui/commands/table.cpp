/*
 * Two constant tables hold all the data here, one row per slash command and one per keyboard
 * shortcut. The accessors hand out spans laid directly over those tables, and the help text walks
 * the same rows, so an added or moved row shows up in both, in the same order. Descriptions are
 * stored as catalogue ids and become text only while help is being built, through a translator
 * made for that call. The tables have static storage and never change, so a span stays valid for
 * the whole run.
 */
#include "internal/tui/commands/table.hpp"

#include "internal/tui/i18n/i18n.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::tui::commands {

namespace {

// Fields are filled by position (name, insert, usage, descriptionKey), so two swapped strings
// would still compile. Rows whose insert text ends in a space take arguments, and typing can go on
// at once. "/skillhub", "/sessions" and "/rule" take optional ones but insert no space, which
// leaves the bare command ready to send.
constexpr slashCommand kSlashCommands[] = {
    {"/auth", "/auth", "/auth", "commands.auth.description"},
    {"/settings", "/settings", "/settings", "commands.settings.description"},
    {"/tuilang", "/tuilang ", "/tuilang [global|project] [auto|zh|en]",
     "commands.tuilang.description"},
    {"/mode", "/mode ", "/mode [plan|agent|yolo|os]", "commands.mode.description"},
    {"/esm", "/esm ", "/esm [objective|edit|pause|resume|clear|guide]", "commands.esm.description"},
    {"/model", "/model ", "/model [model_id]", "commands.model.description"},
    {"/defaultModel", "/defaultModel ", "/defaultModel [project|global]",
     "commands.default_model.description"},
    {"/env", "/env ", "/env [list|set KEY VALUE|unset KEY|clear]", "commands.env.description"},
    {"/skillhub", "/skillhub", "/skillhub [search <q>]", "commands.skillhub.description"},
    {"/skillmgr", "/skillmgr", "/skillmgr", "commands.skillmgr.description"},
    {"/skill", "/skill ", "/skill <name>", "commands.skill.description"},
    {"/paste-image", "/paste-image", "/paste-image", "commands.paste_image.description"},
    {"/clear", "/clear", "/clear", "commands.clear.description"},
    {"/compact", "/compact", "/compact", "commands.compact.description"},
    {"/sessions", "/sessions", "/sessions [ls|set <id>|clear|del <id>]",
     "commands.sessions.description"},
    {"/expert", "/expert ", "/expert [list|show <id>|bind <id>|unbind|switch <id>]",
     "commands.expert.description"},
    {"/init_mcp", "/init_mcp ", "/init_mcp [project|global] [basic|full] [--force]",
     "commands.init_mcp.description"},
    {"/mcps", "/mcps", "/mcps", "commands.mcps.description"},
    {"/delegate", "/delegate ", "/delegate [on|off|status]", "commands.delegate.description"},
    {"/browser", "/browser ", "/browser [on|off|status]", "commands.browser.description"},
    {"/stats", "/stats ", "/stats server|stop-server|tui", "commands.stats.description"},
    {"/statusline", "/statusline ", "/statusline [status|on|off|command|refresh] ...",
     "commands.statusline.description"},
    {"/alloweditpath", "/alloweditpath ", "/alloweditpath [add <glob>|remove <glob>|clear]",
     "commands.alloweditpath.description"},
    {"/allowautoedit", "/allowautoedit ", "/allowautoedit [on|off] [global]",
     "commands.allowautoedit.description"},
    {"/btw", "/btw ", "/btw <question>", "commands.btw.description"},
    {"/systeminit", "/systeminit ", "/systeminit [guidance]", "commands.systeminit.description"},
    {"/rule", "/rule", "/rule [force|--force]", "commands.rule.description"},
    {"/reload", "/reload", "/reload", "commands.reload.description"},
    {"/workflows", "/workflows ", "/workflows [list|show <id>|cancel <id>]",
     "commands.workflows.description"},
    {"/agent", "/agent ", "/agent list|switch <id>|destroy <id>", "commands.agent.description"},
    {"/cron", "/cron ", "/cron add|list|enable|disable|remove|run", "commands.cron.description"},
    {"/help", "/help", "/help", "commands.help.description"},
    {"/quit", "/quit", "/quit", "commands.quit.description"},
};

// The labels are plain text for the help output and bind nothing, so changing one here does not
// change which key works.
constexpr keyboardShortcut kShortcuts[] = {
    {"Enter", "commands.shortcut.submit_input"},
    {"Alt+Enter/Ctrl+J", "commands.shortcut.insert_newline"},
    {"Tab", "commands.shortcut.cycle_mode"},
    {"Esc", "commands.shortcut.abort"},
    {"Ctrl+O", "commands.shortcut.tool_details"},
    {"Ctrl+E", "commands.shortcut.esm_progress"},
    {"Ctrl+R", "commands.shortcut.preview_image"},
    {"Ctrl+G", "commands.shortcut.compact_tools"},
    {"Up/Down", "commands.shortcut.move_history"},
    {"Left/Right", "commands.shortcut.switch_detail_target"},
    {"PgUp/PgDn", "commands.shortcut.page_panel"},
};

}  // namespace

// The length comes from the array type, so no count has to be kept in step with the rows.
std::span<const slashCommand> slashCommands() { return kSlashCommands; }

std::span<const keyboardShortcut> keyboardShortcuts() { return kShortcuts; }

std::string commandHelpText(std::string_view language) {
  // Only an empty language is replaced by English; an unknown one goes to the translator as it is.
  const i18n::Translator tr(language.empty() ? std::string(i18n::kEnglish) : std::string(language));
  // The title has no line break of its own. Each later piece brings a leading "\n", which is why
  // the text ends without one.
  std::string out = tr.Text("commands.title");
  for (const auto& c : kSlashCommands) {
    // 50 is a least width, not a limit: the 53 characters of the "/expert" usage are printed whole
    // and push that row's dash three columns to the right.
    out += "\n" + Sprintf("  %-50s - %s", c.usage, tr.Text(c.descriptionKey));
  }
  // The first "\n" ends the last command line and the second leaves the empty line between the two
  // lists.
  out += "\n\n" + tr.Text("commands.keyboard_shortcuts");
  for (const auto& s : kShortcuts) {
    // The longest label, "Alt+Enter/Ctrl+J", has 16 characters, so the dashes line up at 18.
    out += "\n" + Sprintf("  %-18s - %s", s.key, tr.Text(s.descriptionKey));
  }
  return out;
}

}  // namespace quarn::tui::commands
