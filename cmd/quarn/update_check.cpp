/*
 * Looks up the latest published version in the background and tells the caller when it is newer
 * than the running one. CheckInBackground first applies the cheap refusals: the version text, the
 * environment switch and the cached time of the last check. If none applies, a thread fetches the
 * version, records the time, compares and calls the callback. The cache file is the only state
 * carried from one run to the next. Version texts go through one parser, which both the canonical
 * form and the comparison use.
 */
#include "cmd/quarn/update_check.hpp"

#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/platform/platform.hpp"
#include "internal/ua/ua.hpp"
#include "internal/util/files.hpp"
#include "internal/util/http.hpp"
#include "internal/util/json.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::cli {
namespace {

constexpr std::chrono::hours kCheckInterval{24};
constexpr std::chrono::seconds kFetchTimeout{5};

// Empty text is not a number, which is how "1..2" and "1." fail later on.
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part without leading zeros.
bool ValidNumber(std::string_view s) { return IsDigits(s) && (s.size() == 1 || s[0] != '0'); }

// Checks a dot-separated list such as "rc.1". A leading, trailing or doubled dot leaves an empty
// identifier and fails. With numeric_rule set, as for pre-releases, "01" is refused, while build
// metadata may contain it.
bool ValidIdentifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!IsIdentChar(c)) return false;
    }
    if (numeric_rule && IsDigits(id) && !ValidNumber(id)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The numbers stay digit strings, so a part of any length can be held and compared without
// overflow. Build metadata has no field because it takes no part in precedence.
struct Semver {
  std::string major, minor, patch, pre;
};

std::optional<Semver> ParseSemver(std::string_view v) {
  std::string n = normalizeVersion(v);
  if (n.empty()) return std::nullopt;
  std::string lower = n;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "dev") return std::nullopt;
  std::string_view rest = n;
  std::string_view build;
  // The build part is cut off before the dash is looked for, since it may contain dashes itself:
  // "1.2.3+a-b" has no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (!ValidIdentifiers(build, false)) return std::nullopt;
  }
  Semver out;
  // Only the first dash separates, so "1.2.3-rc-1" has the pre-release "rc-1".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    out.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (!ValidIdentifiers(out.pre, true)) return std::nullopt;
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = rest.find('.', start);
    parts.push_back(rest.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  for (auto p : parts) {
    if (!ValidNumber(p)) return std::nullopt;
  }
  out.major = std::string(parts[0]);
  out.minor = parts.size() > 1 ? std::string(parts[1]) : "0";
  out.patch = parts.size() > 2 ? std::string(parts[2]) : "0";
  return out;
}

// Needs digit strings without leading zeros, as the parser ensures. The longer one is then the
// larger, so "10" beats "9", and at equal length byte order is numeric order.
int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A version without a pre-release ranks above the same version with one, hence the reversed signs
// for empty text. Otherwise the first differing identifier decides: "beta.2" against "beta.11"
// compares 2 with 11 and gives -1, and a number ranks below a word.
int ComparePre(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  while (true) {
    std::size_t da = a.find('.'), db = b.find('.');
    std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    if (ia != ib) {
      bool na = IsDigits(ia), nb = IsDigits(ib);
      if (na && nb) return CompareNumbers(ia, ib);
      if (na) return -1;
      if (nb) return 1;
      return ia < ib ? -1 : 1;
    }
    // All identifiers so far were equal, so the text that ends first is lower: "alpha" comes
    // before "alpha.1".
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      return da == std::string_view::npos ? -1 : 1;
    }
    a = a.substr(da + 1);
    b = b.substr(db + 1);
  }
}

class UpdateCheckThread final : public BackgroundUpdateCheck {
 public:
  UpdateCheckThread(std::string version, std::function<void(const std::string&)> notify,
                    UpdateCheckHooks hooks) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    // The thread captures its own context, version and hooks and nothing of this object, so it
    // does not depend on the members being set up.
    thread_ = std::jthread([ctx, version = std::move(version), notify = std::move(notify),
                            hooks = std::move(hooks)] {
      Result<std::string> latest = hooks.fetch(ctx);
      if (ctx.IsDone()) return;  // the owner is going away: leave the check unfinished
      // The time is recorded before the result is examined, so a failed fetch also uses up the
      // 24-hour interval instead of being repeated at each start.
      writeUpdateCache(hooks.now());
      // An unparsable latest version ranks below the valid running one and therefore ends here
      // without a notice.
      if (!latest || compareVersions(*latest, version) <= 0 || !notify) return;
      notify(updateNotice(version, *latest));
    });
  }
  // Cancelling comes first, or the join could wait out the whole fetch. The join also waits for a
  // callback already running, so whatever notify refers to must live until this returns.
  ~UpdateCheckThread() override {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  void Wait() override {
    if (thread_.joinable()) thread_.join();
  }

 private:
  CancelFunc cancel_;
  std::jthread thread_;
};

}  // namespace

// Trimming comes first so that the "v" in " v1.3.104 " is at the front when it is tested. Only one
// lower-case "v" goes.
std::string normalizeVersion(std::string_view v) {
  std::string_view t = TrimSpace(v);
  if (t.starts_with('v')) t.remove_prefix(1);
  return std::string(t);
}

std::string semverVersion(std::string_view v) {
  auto parsed = ParseSemver(v);
  if (!parsed) return {};
  std::string out = "v" + parsed->major + "." + parsed->minor + "." + parsed->patch;
  if (!parsed->pre.empty()) out += "-" + parsed->pre;
  return out;
}

int compareVersions(std::string_view a, std::string_view b) {
  auto pa = ParseSemver(a), pb = ParseSemver(b);
  if (!pa && !pb) return 0;
  if (!pa) return -1;
  if (!pb) return 1;
  if (int c = CompareNumbers(pa->major, pb->major); c != 0) return c;
  if (int c = CompareNumbers(pa->minor, pb->minor); c != 0) return c;
  if (int c = CompareNumbers(pa->patch, pb->patch); c != 0) return c;
  return ComparePre(pa->pre, pb->pre);
}

// Shows the normalized texts, not the canonical ones, so a registry answer of "1.4" is not padded
// to 1.4.0.
std::string updateNotice(std::string_view current, std::string_view latest) {
  return Sprintf("✨ Update available: %s → %s\n   Run: npm install -g %s@latest",
                 normalizeVersion(current), normalizeVersion(latest), kUpdatePackage);
}

std::string registryURL() {
  const char* env = std::getenv("LOOMCRAFTS_NPM_REGISTRY");
  // A variable that is set but empty counts as unset.
  std::string base = env != nullptr && *env != '\0' ? env : std::string(kDefaultNpmRegistry);
  while (base.ends_with('/')) base.pop_back();
  return base + "/" + std::string(kUpdatePackage) + "/latest";
}

std::string updateCachePath() { return JoinPath(platform::ConfigDir(), "update-check.json"); }

// Any failure gives the zero time, which CheckInBackground takes as never checked, so a damaged
// cache leads to a new check.
Time readUpdateCache() {
  auto text = ReadFile(updateCachePath());
  if (!text) return {};
  auto doc = ParseJSON(*text);
  if (!doc || !doc->is_object()) return {};
  Time at;
  const ordered_json* field = FindKeyFold(*doc, "checked_at");
  if (field == nullptr || !ReadJSONValue(*field, at)) return {};
  return at;
}

void writeUpdateCache(const Time& at) {
  ordered_json doc = ordered_json::object();
  doc["checked_at"] = FormatRFC3339Nano(at);
  // The configuration folder also holds keys: private modes even for this small file.
  (void)WritePrivateFile(updateCachePath(), WriteJSON(doc, kIndentedJSON));
}

Result<std::string> fetchLatestVersion(const Context& parent) {
  auto [ctx, cancel] = Context::WithTimeout(parent, kFetchTimeout);
  HttpRequest req;
  req.url = registryURL();
  req.headers.Set("User-Agent", ua::UserAgent());
  req.headers.Set("Accept", "application/json");
  req.timeouts.total = kFetchTimeout;
  auto resp = HttpClient::Default().Do(ctx, req);
  // Called before the result is inspected, so the timeout context is released on each return path
  // below.
  cancel();
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(Sprintf("npm registry: status %d", resp->status));
  auto doc = ParseJSON(resp->body);
  if (!doc) return Fail(doc.error());
  // A document that is no object and a version that is missing, empty or not a string all leave
  // this empty and share one error.
  std::string version;
  if (doc->is_object()) {
    if (auto it = doc->find("version"); it != doc->end() && it->is_string()) {
      version = it->get<std::string>();
    }
  }
  if (version.empty()) return Fail("npm registry: empty version");
  return version;
}

std::unique_ptr<BackgroundUpdateCheck> CheckInBackground(
    std::string version, std::function<void(const std::string&)> notify, UpdateCheckHooks hooks) {
  if (semverVersion(version).empty()) return nullptr;
  // Any non-empty value switches the check off, even "0".
  if (const char* off = std::getenv("LOOMCRAFTS_NO_UPDATE_CHECK"); off != nullptr && *off) {
    return nullptr;
  }
  // The defaults must be in place before the clock is used below and before the hooks move to the
  // thread, as calling an empty std::function throws.
  if (!hooks.fetch) hooks.fetch = fetchLatestVersion;
  if (!hooks.now) hooks.now = [] { return Time::Now(); };
  Time last = readUpdateCache();
  // A time in the future also counts as recent.
  if (!last.IsZero() && hooks.now() - last < kCheckInterval) return nullptr;
  return std::make_unique<UpdateCheckThread>(std::move(version), std::move(notify),
                                             std::move(hooks));
}

}  // namespace quarn::cli
