/*
 * Builds a health report by probing the environment, settings, provider, sandbox, MCP servers,
 * sessions, skills and context files in a fixed order. RunDiagnostics drives it: probes append a
 * Check with status "ok", "warn", "error" or "skip", and a failed probe becomes an entry instead
 * of ending the run. Settings are loaded once, early, and when that fails the checks that need
 * them report so or are left out. The first error, or else the first warning, supplies the
 * summary, so the order of the appends decides what the user reads first. ToJSON turns the
 * finished response into its output form.
 */
#include "internal/doctor/diagnostics.hpp"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "internal/config/resolve.hpp"
#include "internal/db/integrity.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/mcp/servers.hpp"
#include "internal/platform/platform.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/skills/manager.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/process.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/version/version.hpp"

namespace quarn::doctor {
namespace fs = std::filesystem;
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, so bytes above 127 go through
  // unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Check Make(std::string id, std::string status, std::string title, std::string detail = {},
           std::string fix = {}) {
  return Check{std::move(id), std::move(status), std::move(title), std::move(detail),
               std::move(fix)};
}

// The status of a path: exists (with its type) or the error that stopped the look.
struct PathStat {
  bool exists = false;
  bool missing = false;  // the path does not exist
  bool directory = false;
  std::string error;  // another failure
};

// Exactly one of exists, missing and a non-empty error is set on return, and callers rely on that
// to branch. Symbolic links are followed, so a link whose target is gone counts as missing.
PathStat Stat(const std::string& path) {
  PathStat out;
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec) {
    // not_a_directory arises when a parent in the path is a plain file, as in
    // "notes.txt/serve.json"; nothing can exist there, so it counts as missing too. Other
    // failures, such as a denied permission, are kept as errors.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      out.missing = true;
    } else {
      out.error = Sprintf("stat %s: %s", path, ErrnoText(ec.value()));
    }
    return out;
  }
  // A path may also be reported as not found through the file type alone, without an error code.
  if (!fs::exists(st)) {
    out.missing = true;
    return out;
  }
  out.exists = true;
  out.directory = fs::is_directory(st);
  return out;
}

// Judges the form of the key only. A value that still begins with "${" or "!" is a reference or
// command that was not replaced, so "${MY_KEY}", "!cmd" and blanks give false while "abc" gives
// true.
bool KeyResolved(std::string_view key) {
  std::string_view k = TrimSpace(key);
  return !k.empty() && !k.starts_with("${") && !k.starts_with("!");
}

// A project-file key that is a command: the resolver leaves it as written and never runs it.
bool ProjectCommandKey(const config::Settings& settings, std::string_view provider) {
  const config::ProviderConfig* entry = settings.GetProviderConfig(provider);
  // Both conditions are needed: a "!" key that did not come from the project file is not described
  // as one that is never run. An unknown provider gives false.
  return entry != nullptr && entry->fromProject.apiKey &&
         TrimSpace(entry->apiKey).starts_with("!");
}

// Looks at the path only and does not read the file. A missing file is a "skip" rather than an
// error, so these files are optional; a directory in its place is an error.
Check ConfigFileCheck(std::string id, std::string title, const std::string& path) {
  PathStat st = Stat(path);
  if (st.missing) return Make(std::move(id), "skip", std::move(title), path + " (not found)");
  if (!st.error.empty()) return Make(std::move(id), "error", std::move(title), st.error);
  if (st.directory) return Make(std::move(id), "error", std::move(title), path + " is a directory");
  return Make(std::move(id), "ok", std::move(title), path);
}

// The global file decides the result, and the project file is consulted only when the global one
// is missing and loading succeeded. "skip" therefore means that neither exists and the defaults
// apply.
Check SettingsFilesCheck(const std::string& work_dir, const std::optional<Error>& load_err) {
  const std::string global = config::GlobalSettingsPath();
  const std::string project = config::ProjectPathFor(work_dir, {"settings.json"});
  PathStat st = Stat(global);
  if (st.exists && st.directory) {
    return Make("config", "error", "settings", global + " is a directory",
                "Replace settings.json with a file");
  }
  if (st.exists) {
    if (load_err) {
      return Make("config", "error", "settings", global + ": " + load_err->message(),
                  "Fix settings.json syntax");
    }
    return Make("config", "ok", "settings", global);
  }
  if (st.missing) {
    if (load_err) {
      return Make("config", "error", "settings", load_err->message(),
                  "Create or fix settings.json");
    }
    if (Stat(project).exists) return Make("config", "ok", "settings", project);
    return Make("config", "skip", "settings", global + " (not found; defaults in use)");
  }
  // Reached only when the look itself failed, since the existing and missing cases have both
  // returned.
  return Make("config", "error", "settings", st.error);
}

// Gives local time to the minute, such as "2024-03-05 09:07": 16 characters and a terminator, well
// within buf. A zero time is caught first, as it would otherwise print as a real-looking date.
std::string CheckTimeText(const Time& t) {
  if (t.IsZero()) return "never";
  const std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Runs the sessions database's integrity check now and says when the one before it ran.
Check DatabaseIntegrityCheck(const std::string& sessions_dir) {
  const std::string path = JoinPath(sessions_dir, "sessions.db");
  const char* title = "Sessions database integrity";
  PathStat st = Stat(path);
  // Leaves before the check is run, so a setup without a database is a "skip" and not a failure.
  if (st.missing) return Make("sessions.integrity", "skip", title, "no sessions database yet");
  if (!st.error.empty()) return Make("sessions.integrity", "error", title, st.error);
  Result<db::IntegrityCheckReport> report = db::CheckDatabaseNow(path);
  // This is a check that could not be carried out; a check that ran and found damage is handled
  // further down through Now.Result.
  if (!report) return Make("sessions.integrity", "error", title, report.error().message());
  std::string before = "no earlier check recorded";
  if (report->Previous) {
    before = "last check before this one: " + CheckTimeText(report->Previous->At) + ", " +
             report->Previous->Result;
  }
  // Any text other than exactly "ok" is treated as a finding and shown as it stands, followed by
  // the earlier result in brackets.
  if (report->Now.Result != "ok") {
    return Make("sessions.integrity", "error", title, report->Now.Result + " (" + before + ")",
                "Restore " + path + " from a backup, or move it aside to start afresh");
  }
  return Make("sessions.integrity", "ok", title, "ok, checked now (" + before + ")");
}

}  // namespace

ordered_json ToJSON(const Response& response) {
  ordered_json out = ordered_json::object();
  out["ok"] = response.OK;
  out["version"] = response.Version;
  out["summary"] = response.Summary;
  // Starts as an array so that a response without checks still gives [] and not null.
  ordered_json checks = ordered_json::array();
  for (const Check& c : response.Checks) {
    ordered_json item = ordered_json::object();
    item["id"] = c.ID;
    item["status"] = c.Status;
    item["title"] = c.Title;
    SetUnlessEmpty(item, "detail", c.Detail);
    SetUnlessEmpty(item, "fix", c.Fix);
    checks.push_back(std::move(item));
  }
  out["checks"] = std::move(checks);
  return out;
}

// Turns a name into the last part of a check id. Each run of other characters becomes one dash,
// and dashes at either end are dropped: " My_Provider 2! " gives "my-provider-2". A name without
// ASCII letters or digits gives an empty string.
std::string stableID(std::string_view name) {
  std::string lower = Lower(TrimSpace(name));
  std::string out;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string apiKeyEnv(std::string_view provider, const config::ProviderConfig* config) {
  return provider::factory::APIKeyVariable(provider, config);
}

std::string summaryFor(const Check& check) {
  // Relies on the wording set in ValidateProvider. "acme: missing API key" is cut at its first
  // colon and becomes "Default provider acme has no API key"; the command-key variant gives the
  // same sentence. If that wording changes, the summary falls back to the general "title: detail"
  // form.
  if (check.ID == "provider.default" && check.Detail.find("missing API key") != std::string::npos) {
    std::string name(TrimSpace(std::string_view(check.Detail).substr(0, check.Detail.find(':'))));
    return "Default provider " + name + " has no API key";
  }
  if (!check.Detail.empty()) return check.Title + ": " + check.Detail;
  return check.Title + " check failed";
}

// Stops at the first problem, going from settings to name, known provider, base URL, key and
// finally the creation of the provider. Later steps can thus assume the earlier ones hold. The
// result has one entry, or two when the model is reported as well.
std::vector<Check> ValidateProvider(const config::Settings* settings, std::string_view provider_in,
                                    std::string_view model_in) {
  const std::string provider(TrimSpace(provider_in));
  const std::string model(TrimSpace(model_in));
  const char* kTitle = "Default provider";
  if (settings == nullptr) {
    return {Make("provider.default", "error", kTitle, "settings unavailable",
                 "Fix settings.json syntax")};
  }
  if (provider.empty()) {
    return {Make("provider.default", "error", kTitle, "no default provider configured",
                 "Set defaultProvider in settings.json")};
  }
  const config::ProviderConfig* own = settings->GetProviderConfig(provider);
  // Must stay a named local, because builtin points into it. A provider absent from the user's
  // settings is still known when the defaults list it.
  config::Settings catalogue = config::DefaultSettings();
  const config::ProviderConfig* builtin = catalogue.GetProviderConfig(provider);
  if (own == nullptr && builtin == nullptr) {
    return {Make("provider.default", "error", kTitle, provider + ": unknown provider",
                 "Add the provider to settings.json")};
  }
  // From here on the merged entry is used, not own, which may be null for a built-in provider.
  config::ProviderConfig resolved = config::ResolveProviderConfig(provider, settings);
  if (TrimSpace(resolved.baseUrl).empty()) {
    return {Make("provider.default", "error", kTitle, provider + ": missing base URL",
                 "Set " + provider + ".baseUrl")};
  }
  if (!KeyResolved(config::ResolveKey(*settings, provider))) {
    // A command key of the project's settings file is never run; say so rather than
    // leaving the user to guess why the key is missing.
    std::string detail = ProjectCommandKey(*settings, provider)
                             ? provider + ": command key (not run): missing API key"
                             : provider + ": missing API key";
    return {Make("provider.default", "error", kTitle, detail,
                 "Set " + provider + ".apiKey or " + apiKeyEnv(provider, &resolved))};
  }
  // Creation serves as the test here: the result is only checked for failure and is dropped on
  // return.
  auto created = provider::factory::CreateWithOptions(*settings, provider, model, std::nullopt,
                                                      /*strictModel=*/true);
  if (!created) {
    std::string text = Lower(created.error().message());
    // The error is classified by its text: with both "model" and "available" in it, in any case,
    // the provider passes and the model is blamed. Any other failure is put down to the provider
    // under a general text that leaves out the original message.
    if (text.find("model") != std::string::npos && text.find("available") != std::string::npos) {
      return {Make("provider.default", "ok", kTitle, provider),
              Make("model.default", "error", "Default model",
                   model.empty() ? provider + ": no usable model"
                                 : provider + "/" + model + ": model is not available",
                   "Choose a model listed for this provider")};
    }
    return {Make("provider.default", "error", kTitle, provider + ": configuration is unusable",
                 "Check the provider base URL and configuration")};
  }
  std::vector<Check> out{Make("provider.default", "ok", kTitle, provider)};
  // With no default model set, a successful result has the provider entry alone.
  if (!model.empty()) out.push_back(Make("model.default", "ok", "Default model", model));
  return out;
}

Response RunDiagnostics(std::string_view work_dir_in, std::string_view version_in,
                        bool check_database) {
  Response r;
  // A blank version falls back to the built-in one; any other is kept as given, surrounding spaces
  // included.
  r.Version = TrimSpace(version_in).empty() ? version::Current() : std::string(version_in);
  std::string work_dir(work_dir_in);
  if (work_dir.empty()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // If the current directory cannot be read, work_dir stays empty and the working directory
    // check below probes "." instead.
    if (!ec) work_dir = cwd.string();
  }
  // An absolute path keeps the joined paths and reported details independent of the current
  // directory. An empty work_dir is left empty, and one that cannot be made absolute is used as
  // given.
  if (auto abs = Abs(work_dir); abs && !work_dir.empty()) work_dir = *abs;
  auto& checks = r.Checks;

  checks.push_back(Make("cli", "ok", "quarn CLI", r.Version));
  checks.push_back(Make("environment.os", "ok", "OS / Arch", version::OS() + "/" + version::Arch()));
  checks.push_back(Make("environment.gcc", "ok", "GCC version", version::Toolchain()));

  const std::string shell = platform::DefaultShell();
  // A shell that is not found is a warning, while an absent home directory further down is an
  // error and makes the whole report fail.
  checks.push_back(Stat(shell).exists ? Make("environment.shell", "ok", "Shell", shell)
                                      : Make("environment.shell", "warn", "Shell",
                                             shell + " (not found)"));
  const std::string home = platform::HomeDir();
  checks.push_back(Stat(home).exists ? Make("environment.home", "ok", "Home directory", home)
                                     : Make("environment.home", "error", "Home directory",
                                            home + " (not accessible)"));
  {
    PathStat st = Stat(work_dir.empty() ? std::string(".") : work_dir);
    const char* fix = "Start quarn from an existing directory";
    if (!st.exists) {
      // An empty error here means the path is missing, for which Stat writes no text, so one is
      // made in the same "stat path: cause" shape.
      checks.push_back(Make("cwd", "error", "Working directory",
                            st.error.empty() ? Sprintf("stat %s: no such file or directory",
                                                       work_dir)
                                             : st.error,
                            fix));
    } else if (!st.directory) {
      checks.push_back(
          Make("cwd", "error", "Working directory", "working directory is unavailable", fix));
    } else {
      checks.push_back(Make("cwd", "ok", "Working directory", work_dir));
    }
  }

  std::optional<config::Settings> settings;
  std::optional<Error> load_err;
  // Exactly one of settings and load_err is set after this. Later steps test settings before using
  // it.
  if (auto loaded = config::LoadSettingsFor(work_dir); loaded) {
    settings = std::move(*loaded);
  } else {
    load_err = loaded.error();
  }
  checks.push_back(SettingsFilesCheck(work_dir, load_err));
  checks.push_back(ConfigFileCheck("config.project", "Project settings",
                                   config::ProjectPathFor(work_dir, {"settings.json"})));
  checks.push_back(ConfigFileCheck("serve.global", "Serve config (global)",
                                   JoinPath(platform::ConfigDir(), "serve.json")));
  checks.push_back(ConfigFileCheck("serve.project", "Serve config (project)",
                                   config::ProjectPathFor(work_dir, {"serve.json"})));
  checks.push_back(ConfigFileCheck("mcp.global", "MCP config (global)", config::GlobalMCPPath()));
  checks.push_back(ConfigFileCheck("mcp.project", "MCP config (project)",
                                   config::ProjectPathFor(work_dir, {"mcp.json"})));
  checks.push_back(settings ? Make("config.parse", "ok", "Settings parse", "loaded successfully")
                            : Make("config.parse", "error", "Settings parse",
                                   "failed to parse settings"));

  if (!settings) {
    checks.push_back(Make("provider.default", "error", "Default provider", "settings unavailable",
                          "Fix settings.json syntax"));
  } else {
    // The default provider goes first, so its problems come ahead of the other providers in the
    // report.
    for (Check& c : ValidateProvider(&*settings, settings->defaultProvider,
                                     settings->defaultModel)) {
      checks.push_back(std::move(c));
    }
    std::vector<std::string> names;
    for (const auto& [name, entry] : settings->providers) names.push_back(name);
    // Sorting fixes the order of the entries whatever order the provider table yields.
    std::sort(names.begin(), names.end());
    bool any = false;
    for (const std::string& name : names) {
      // Already covered by ValidateProvider above; the comparison ignores case so that "Acme" and
      // "acme" do not appear twice.
      if (Lower(name) == Lower(settings->defaultProvider)) continue;
      // Other providers without a usable key are passed over without an entry, since only the
      // default one has to work.
      if (!KeyResolved(config::ResolveKey(*settings, name))) continue;
      checks.push_back(Make("provider." + stableID(name), "ok", "Provider", name));
      any = true;
    }
    // The warning needs an empty provider table. Providers that are listed but have no key do not
    // raise it.
    if (!any && names.empty()) {
      checks.push_back(Make("providers", "warn", "Providers", "no providers configured"));
    }
    const std::pair<const char*, const char*> overrides[] = {
        {"LOOMCRAFTS_PROVIDER", "defaultProvider"},
        {"LOOMCRAFTS_MODEL", "defaultModel"},
        {"LOOMCRAFTS_MODE", "defaultMode"},
        {"LOOMCRAFTS_THINKING", "defaultThinkingLevel"}};
    for (const auto& [var, key] : overrides) {
      const char* value = std::getenv(var);
      // A variable that is set but empty counts as not set.
      if (value == nullptr || *value == '\0') continue;
      // The id comes from the variable name: LOOMCRAFTS_MODEL gives
      // "environment.loomcrafts-model". It is a warning because the value in effect may differ
      // from the one in settings.json.
      checks.push_back(Make("environment." + stableID(var), "warn", "Environment override",
                            std::string(var) + " overrides " + key));
    }
  }

  const char* path_env = std::getenv("PATH");
  // getenv returns null when PATH is unset, and a null pointer must not be turned into a string,
  // hence the empty fallback.
  if (auto bwrap = LookPath("bwrap", path_env ? path_env : ""); bwrap) {
    checks.push_back(Make("sandbox", "ok", "Sandbox", *bwrap));
  } else {
    checks.push_back(Make("sandbox", "warn", "Sandbox", "bwrap not found"));
  }
  if (settings) {
    std::string level = settings->sandbox.level.empty() ? "none" : settings->sandbox.level;
    checks.push_back(Make("sandbox.config", "ok", "Sandbox config",
                          Sprintf("enabled=%v, level=%s", settings->sandbox.enabled, level)));
  }

  // Does not depend on settings, so it runs even when they failed to load.
  if (auto servers = mcp::LoadConfiguredServers(work_dir); !servers) {
    checks.push_back(Make("mcp", "error", "MCP", "MCP configuration could not be loaded",
                          "Fix mcp.json syntax"));
  } else if (servers->empty()) {
    checks.push_back(Make("mcp", "skip", "MCP", "none configured"));
  } else {
    for (const auto& server : *servers) {
      // "ok" says only that the server is listed in the configuration; this loop neither starts
      // nor contacts it.
      checks.push_back(Make("mcp." + stableID(server.Name), "ok", "MCP server", server.Name));
    }
  }

  if (!settings) {
    // Sessions and skills keep an entry without settings, whereas "sandbox.config" and
    // "context.files" are then left out.
    checks.push_back(Make("sessions", "skip", "Sessions", "settings unavailable"));
    checks.push_back(Make("skills", "skip", "Skills", "settings unavailable"));
  } else {
    const std::string sessions = settings->GetSessionDir();
    PathStat st = Stat(sessions);
    if (st.missing) {
      // Missing is no fault here: the text treats the directory as one that has yet to be created.
      checks.push_back(Make("sessions", "skip", "Sessions", sessions + " (not created yet)"));
    } else if (!st.error.empty()) {
      checks.push_back(Make("sessions", "error", "Sessions", st.error));
    } else if (!st.directory) {
      checks.push_back(Make("sessions", "error", "Sessions", sessions + " is not a directory"));
    } else {
      checks.push_back(Make("sessions", "ok", "Sessions", sessions));
      // Runs only when the caller asked for it and the directory is usable; the other branches
      // leave no "sessions.integrity" entry.
      if (check_database) checks.push_back(DatabaseIntegrityCheck(sessions));
    }

    const std::string skills_dir = settings->GetGlobalSkillsDir();
    PathStat sk = Stat(skills_dir);
    if (sk.exists) {
      checks.push_back(Make("skills", "ok", "Skills", skills_dir));
    } else if (sk.missing) {
      std::string found;
      // Project directories are tried only when the global one is missing, and the first that
      // exists is reported, so the order of the list sets the preference.
      for (const std::string& dir : skills::ProjectSkillDirs(work_dir)) {
        if (Stat(dir).exists) {
          found = dir;
          break;
        }
      }
      checks.push_back(found.empty()
                           ? Make("skills", "skip", "Skills", skills_dir + " (not created)")
                           : Make("skills", "ok", "Skills", found));
    } else {
      checks.push_back(Make("skills", "error", "Skills", sk.error));
    }
    checks.push_back(Make("context.files", settings->contextFiles.enabled ? "ok" : "skip",
                          "Context files",
                          Sprintf("enabled=%v", settings->contextFiles.enabled)));
  }
  {
    std::string found;
    // The order is the preference: with both AGENTS.md and CLAUDE.md present only AGENTS.md is
    // named. A directory bearing one of these names is passed over.
    for (const char* name : {"AGENTS.md", "CLAUDE.md", "CURSOR.md", ".cursorrules",
                             "CONVENTIONS.md"}) {
      PathStat st = Stat(JoinPath(work_dir, name));
      if (st.exists && !st.directory) {
        found = name;
        break;
      }
    }
    checks.push_back(found.empty() ? Make("context.project", "skip", "Project context", "none found")
                                   : Make("context.project", "ok", "Project context", found));
    // The variable is used again, and without clearing it a project file found above would be
    // reported as global context.
    found.clear();
    for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
      if (Stat(JoinPath(platform::ConfigDir(), name)).exists) {
        found = name;
        break;
      }
    }
    checks.push_back(found.empty() ? Make("context.global", "skip", "Global context", "none found")
                                   : Make("context.global", "ok", "Global context", found));
  }

  // These point into checks, so nothing may be appended after this: a push_back could move the
  // elements and leave the pointers dangling.
  const Check* first_error = nullptr;
  const Check* first_warn = nullptr;
  for (const Check& c : checks) {
    if (c.Status == "error" && first_error == nullptr) first_error = &c;
    if (c.Status == "warn" && first_warn == nullptr) first_warn = &c;
  }
  // Warnings do not affect OK. If a missing bwrap is the only finding, OK is true and the summary
  // reads "Sandbox: bwrap not found".
  r.OK = first_error == nullptr;
  if (first_error) {
    r.Summary = summaryFor(*first_error);
  } else if (first_warn) {
    r.Summary = summaryFor(*first_warn);
  } else {
    r.Summary = "All checks passed";
  }
  return r;
}

}  // namespace quarn::doctor
