// /alloweditpath and /allowautoedit: the auto-edit rules of agent mode. Every change is made
// to the UI's allow configuration first, so it holds for the session even when the file
// cannot be written.
#include "internal/tui/commands/handlers.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::commands {

namespace {

// Prefers the configuration the host already holds. When there is none, the loaded one is handed
// to the host before use, so the next command finds and edits that same object.
std::shared_ptr<config::AllowConfig> sessionAllowConfig(Host& host) {
  if (auto allow = host.allowConfig()) return allow;
  std::shared_ptr<config::AllowConfig> loaded(config::LoadAllow());
  host.setAllowConfig(loaded);
  return loaded;
}

std::string joinAllowWords(const words& args, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < args.size(); ++i) {
    if (!out.empty()) out += " ";
    out += args[i];
  }
  return out;
}

const char* onOff(bool on) { return on ? "ON" : "OFF"; }

// Prints one line for either result. On a failed save the success text is dropped for the error's
// message, and nothing is rolled back.
void reportAllowSave(Host& host, const Status& saved, const std::string& success) {
  if (!saved) {
    host.addCommandOutput(
        true, host.translator().Text("alloweditpath.save_failed", saved.error().message()));
    return;
  }
  host.addCommandOutput(false, success);
}

}  // namespace

term::Cmd handleAllowEditPathCommand(Host& host, const words& args) {
  const auto& tr = host.translator();
  auto allow = sessionAllowConfig(host);
  if (args.size() < 2) {
    const std::vector<std::string> paths = allow->EditPathList();
    if (paths.empty()) {
      host.addCommandOutput(false,
                            tr.Text("commands.usage", "/alloweditpath add|remove <glob>|clear"));
      return nullptr;
    }
    std::string out = tr.Text("alloweditpath.title");
    for (const auto& p : paths) out += "\n  " + p;
    host.addCommandOutput(false, out);
    return nullptr;
  }
  const std::string& sub = args[1];
  const std::string glob = joinAllowWords(args, 2);
  if (sub == "add") {
    if (glob.empty()) {
      host.addCommandOutput(false, tr.Text("commands.usage", "/alloweditpath add <glob>"));
      return nullptr;
    }
    // A false result is reported as a rule that is already there, and the return comes before
    // SaveProject, so a repeated add does not write the file.
    if (!allow->AddEditPath(glob)) {
      host.addCommandOutput(false, tr.Text("alloweditpath.already", glob));
      return nullptr;
    }
    reportAllowSave(host, allow->SaveProject(),
                    tr.Text("alloweditpath.saved", tr.Text("alloweditpath.added"), glob));
  } else if (sub == "remove" || sub == "rm") {
    if (glob.empty()) {
      host.addCommandOutput(false, tr.Text("commands.usage", "/alloweditpath remove <glob>"));
      return nullptr;
    }
    // As with add, a glob that matches no rule returns before the save.
    if (!allow->RemoveEditPath(glob)) {
      host.addCommandOutput(false, tr.Text("alloweditpath.not_found", glob));
      return nullptr;
    }
    reportAllowSave(host, allow->SaveProject(),
                    tr.Text("alloweditpath.saved", tr.Text("alloweditpath.removed"), glob));
  } else if (sub == "clear") {
    allow->ClearEditPaths();
    reportAllowSave(host, allow->SaveProject(), tr.Text("alloweditpath.cleared"));
  } else {
    host.addCommandOutput(
        true, tr.Text("commands.usage", "/alloweditpath [add <glob>|remove <glob>|clear]"));
  }
  return nullptr;
}

term::Cmd handleAllowAutoEditCommand(Host& host, const words& args) {
  const auto& tr = host.translator();
  constexpr std::string_view kUsage = "/allowautoedit [on|off] [global]";
  auto allow = sessionAllowConfig(host);
  if (args.size() < 2) {
    host.addCommandOutput(false, tr.Text("allowautoedit.status", onOff(allow->GetAutoEdit())) +
                                     "\n" + tr.Text("commands.usage", kUsage));
    return nullptr;
  }
  bool global = false;
  // Starts after the on/off word and accepts "global" at a later position too: "/allowautoedit on
  // x global" is global, and the unknown "x" is ignored.
  for (std::size_t i = 2; i < args.size(); ++i) global = global || args[i] == "global";
  // The comparison is exact, so "ON" gets the usage as an error and changes nothing.
  if (args[1] != "on" && args[1] != "off") {
    host.addCommandOutput(true, tr.Text("commands.usage", kUsage));
    return nullptr;
  }
  const bool on = args[1] == "on";
  if (!global) {
    allow->SetProjectAutoEdit(on);
    reportAllowSave(host, allow->SaveProject(),
                    Sprintf("✅ Auto-edit (agent mode): %s [%s]", onOff(on), "project"));
    return nullptr;
  }
  // The result is the value in effect here, which can differ from the one asked for. With "off
  // global" under a project that says on, effective is true and on is false, so the success text
  // gains "(effective here: ON due to project override)".
  const bool effective = allow->SetGlobalAutoEdit(on);
  std::string success = Sprintf("✅ Auto-edit (agent mode): %s [%s]", onOff(on), "global");
  if (effective != on) {
    success += Sprintf(" (effective here: %s due to project override)", onOff(effective));
  }
  // Writes the requested value, not the effective one, since the project override does not belong
  // in the global setting.
  reportAllowSave(host, allow->SaveGlobalAutoEditValue(on), success);
  return nullptr;
}

}  // namespace quarn::tui::commands
