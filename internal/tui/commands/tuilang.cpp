// /tuilang and the interface language scope: which settings file a language change goes to,
// the language then in effect, and switching the running UI to it.
#include "internal/config/settings_files.hpp"
#include "internal/tui/commands/handlers.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::tui::commands {

namespace {

// The same text stands in the usage field of the "/tuilang" row in the command table, so the two
// have to change together.
constexpr std::string_view kTUILangUsage = "/tuilang [global|project] [auto|zh|en]";

// The file's own `tuilang` when it loads and sets a non-blank one.
std::optional<std::string> sparseTUILang(const Result<config::Settings>& loaded) {
  // A file that cannot be loaded counts as one that sets no language, so callers fall through to
  // the next scope instead of failing.
  if (!loaded) return std::nullopt;
  std::string value(TrimSpace(loaded->tuilang));
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

// "global" is also the answer when neither file sets a language.
std::string configuredTUILangScope() {
  return sparseTUILang(config::LoadProjectSettingsSparse()) ? "project" : "global";
}

bool projectLanguageScopeAvailable(const Host& host) {
  return config::IsProjectDir(host.processCwd());
}

// Takes the scope the host holds, whereas languageSourceLabel reads the project file again on each
// call.
std::string languageScopeLabel(const Host& host) {
  return host.translator().Text(host.tuiLangScope() == "project"
                                    ? "settings.language.scope.project"
                                    : "settings.language.scope.global");
}

std::string languageSourceLabel(const Host& host) {
  return host.translator().Text(sparseTUILang(config::LoadProjectSettingsSparse())
                                    ? "settings.language.source.project"
                                    : "settings.language.source.global");
}

// Writes the setting, then works out which language really applies and hands that to the host. A
// failed write returns before applyTUILanguage, so the running UI keeps its language.
Status saveTUILangForScope(Host& host, const std::string& raw, const std::string& scope) {
  // " ZH " is saved as "zh", and a blank value as "auto".
  std::string value(TrimSpace(ToLowerASCII(raw)));
  if (value.empty()) value = "auto";
  const config::SettingsPatch patch{{"tuilang", ordered_json(value)}};
  std::string saved_scope = "global";
  Status written = Ok();
  if (scope != "project") {
    written = config::SaveGlobalSettingsPatch(patch);
  } else if (projectLanguageScopeAvailable(host)) {
    saved_scope = "project";
    written = config::SaveProjectSettingsPatch(patch);
  } else {
    // A project save outside a project directory is refused; it does not fall back to the global
    // file.
    written = Fail(Error(host.translator().Text("settings.language.project_unavailable")));
  }
  if (!written) return written;

  // A project value wins over one just saved globally.
  std::string effective = value;
  // With "zh" in the project file, saving "en" globally leaves effective at "zh" while saved_scope
  // stays "global". If neither file yields a value, the one just saved is used.
  if (auto project = sparseTUILang(config::LoadProjectSettingsSparse())) {
    effective = *project;
  } else if (auto global = sparseTUILang(config::LoadGlobalSettingsSparse())) {
    effective = *global;
  }
  const std::string configured = i18n::ParseConfigured(effective).first;
  const i18n::Zone zone = host.zone();
  const Time now = Time::Now();
  // Whatever Resolve returns besides "zh" becomes "en". The same now and zone also give the offset
  // below, so both describe one instant.
  const std::string language = i18n::Resolve(configured, now, &zone) == "zh" ? "zh" : "en";
  host.applyTUILanguage(saved_scope, effective, configured, language, i18n::UTCOffset(now, &zone));
  // The translator is fetched after the switch so that the message can appear in the new language.
  host.addCommandOutput(false, host.translator().Text("settings.language.saved",
                                                      languageScopeLabel(host), value, language));
  return Ok();
}

term::Cmd handleTUILangCommand(Host& host, const words& args) {
  const i18n::Translator& tr = host.translator();
  if (args.size() < 2) {
    host.addCommandOutput(false,
                          tr.Text("commands.tuilang.status", host.settingsTUILang(), tr.Language(),
                                  host.tuiLangOffset(), languageSourceLabel(host)));
    host.addCommandOutput(false, tr.Text("commands.usage", kTUILangUsage));
    return nullptr;
  }
  if (args.size() > 3) {
    host.addCommandOutput(true, tr.Text("commands.usage", kTUILangUsage));
    return nullptr;
  }
  // "/tuilang zh" saves globally; "/tuilang Project zh" has three words, so the scope is read
  // first and lowercased.
  std::string scope = "global";
  std::string value = args[1];
  if (args.size() == 3) {
    scope = ToLowerASCII(args[1]);
    value = args[2];
  }
  auto [parsed, valid] = i18n::ParseConfigured(value);
  (void)parsed;
  // Blank is tested separately because saveTUILangForScope would turn it into "auto".
  if ((scope != "global" && scope != "project") || !valid || TrimSpace(value).empty()) {
    host.addCommandOutput(true, tr.Text("commands.usage", kTUILangUsage));
    return nullptr;
  }
  // Success is reported by saveTUILangForScope itself, so only a failure needs output here.
  if (Status saved = saveTUILangForScope(host, value, scope); !saved) {
    host.addCommandOutput(true,
                          host.translator().Text("settings.language.save_failed", saved.error()));
  }
  return nullptr;
}

}  // namespace quarn::tui::commands
