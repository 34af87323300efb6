/*
 * Answers requests for two skill markets and a storage host out of two in-memory maps that can be
 * filled while the servers run. The constructor registers the routes whose paths hold no slug;
 * adding a skill stores it first and then registers the paths that contain its slug. Handlers run
 * on the servers' connection threads and look skills up at request time, so a replaced skill or a
 * changed failure flag shows in the next answer without new routes. One mutex guards both maps and
 * the flag across the three servers.
 */
#include "testsupport/market_server.hpp"

#include <optional>

#include "internal/util/crypto.hpp"
#include "internal/util/json.hpp"

namespace quarn::testsupport {
namespace {

// Returns 0 to 15, or -1 for a character that is no hex digit, which Unescape uses to tell a real
// escape from a stray percent sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-style text: "a%2Fb+c" becomes "a/b c", since 2 * 16 + 15 is 47, the code of "/". An
// escape that is cut short or has a non-hex digit is kept as it stands, so "5%" and "%zz" come
// back unchanged.
std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

ordered_json HubItem(const FakeSkill& s) {
  return ordered_json{
      {"slug", s.slug},       {"name", s.slug},       {"description", "The " + s.slug + " skill"},
      {"version", s.version}, {"ownerName", s.owner}, {"downloads", s.downloads}};
}

ordered_json ClawItem(const FakeSkill& s) {
  return ordered_json{{"slug", s.slug},
                      {"displayName", s.slug},
                      {"summary", "The " + s.slug + " skill"},
                      {"version", s.version},
                      {"owner", s.owner},
                      {"downloads", s.downloads},
                      {"suspicious", s.suspicious}};
}

// Hashes and sizes are worked out from the stored contents on each call, so they follow `files`
// and not what the zip archive holds. The paths keep the order of `files`.
ordered_json FileList(const FakeSkill& s) {
  ordered_json files = ordered_json::array();
  for (const auto& [path, content] : s.files) {
    files.push_back({{"path", path}, {"sha256", Sha256Hex(content)}, {"size", content.size()}});
  }
  return files;
}

void Zip(ResponseWriter& w, const std::string& archive) {
  w.Respond(200, archive, {{"Content-Type", "application/zip"}});
}

}  // namespace

// Splits at "&" and the first "=" before unescaping, so an encoded "%26" or "%3D" stays inside its
// value. "a=1&&b&a=2" gives a = "2" and b = "": empty pairs are skipped, a key without "=" gets an
// empty value, and the last of a repeated key wins.
std::map<std::string, std::string> ParseQuery(const std::string& query) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // After a trailing "&", `start` equals the size; substr still accepts that and yields an empty
  // pair, which is skipped before the loop ends.
  while (start <= query.size() && !query.empty()) {
    size_t amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? amp : amp - start);
    size_t eq = pair.find('=');
    if (!pair.empty()) {
      out[Unescape(pair.substr(0, eq))] =
          eq == std::string::npos ? "" : Unescape(pair.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

FakeMarkets::FakeMarkets() {
  hub.On("GET", "/api/v1/download", [this](const RecordedRequest& r, ResponseWriter& w) {
    auto q = ParseQuery(r.query);
    // Held until the answer is written, because the archive is read straight from the map entry
    // and not from a copy.
    std::lock_guard lock(mu_);
    auto it = hub_skills_.find(q["slug"]);
    // A missing or empty version accepts whichever one is stored; any other must match exactly.
    // With "1.0.0" stored, "version=2.0.0" gets the 404.
    if (hub_api_download_fails_ || it == hub_skills_.end() ||
        (!q["version"].empty() && q["version"] != it->second.version)) {
      w.Respond(404, "not found");
      return;
    }
    Zip(w, it->second.archive);
  });
  // The search text is ignored: all stored skills come back in slug order, and clients must cope
  // with results that don't match their query.
  hub.On("GET", "/api/v1/search", [this](const RecordedRequest&, ResponseWriter& w) {
    ordered_json results = ordered_json::array();
    std::lock_guard lock(mu_);
    for (const auto& [slug, s] : hub_skills_) results.push_back(HubItem(s));
    w.Respond(200, WriteJSON(ordered_json{{"results", results}}),
              {{"Content-Type", "application/json"}});
  });
  claw.On("GET", "/api/v1/search", [this](const RecordedRequest&, ResponseWriter& w) {
    ordered_json results = ordered_json::array();
    std::lock_guard lock(mu_);
    // A slug held by two owners gives two results, told apart by "ownerHandle".
    for (const auto& [slug, list] : claw_skills_) {
      for (const auto& s : list) {
        results.push_back({{"slug", s.slug},
                           {"displayName", s.slug},
                           {"version", s.version},
                           {"ownerHandle", s.owner},
                           {"downloads", s.downloads}});
      }
    }
    w.Respond(200, WriteJSON(ordered_json{{"results", results}}),
              {{"Content-Type", "application/json"}});
  });
}

std::string FakeMarkets::storage_url() const {
  return "http://localhost:" + std::to_string(storage.port());
}

void FakeMarkets::FailHubApiDownloads(bool fail) {
  std::lock_guard lock(mu_);
  hub_api_download_fails_ = fail;
}

void FakeMarkets::AddHubSkill(const FakeSkill& skill) {
  {
    std::lock_guard lock(mu_);
    hub_skills_[skill.slug] = skill;
  }
  // Called after the lock is released, and after the skill is stored, so a request that reaches a
  // new route finds its skill. Adding the same slug again replaces both the skill and its
  // handlers.
  RouteHubSkill(skill.slug);
}

void FakeMarkets::RouteHubSkill(const std::string& slug) {
  // Returns a copy, so the answer is built and sent without the lock and a concurrent AddHubSkill
  // can't change it midway. The slug is captured by value because the handlers outlive this call.
  auto find = [this, slug]() -> std::optional<FakeSkill> {
    std::lock_guard lock(mu_);
    auto it = hub_skills_.find(slug);
    if (it == hub_skills_.end()) return std::nullopt;
    return it->second;
  };
  hub.On("GET", "/api/v1/skills/" + slug, [find](const RecordedRequest&, ResponseWriter& w) {
    auto s = find();
    if (!s) return void(w.Respond(404, "not found"));
    ordered_json body{{"skill", HubItem(*s)},
                      {"owner", {{"handle", s->owner}, {"displayName", ""}}},
                      {"latestVersion", {{"version", s->version}}}};
    // The key is present only for a suspicious skill; otherwise it is left out altogether.
    if (s->suspicious) body["securityReports"] = ordered_json{{"status", "suspicious"}};
    w.Respond(200, WriteJSON(body), {{"Content-Type", "application/json"}});
  });
  hub.On("GET", "/api/v1/skills/" + slug + "/files",
         [find](const RecordedRequest&, ResponseWriter& w) {
           auto s = find();
           if (!s || s->files.empty()) return void(w.Respond(500, "no file list"));
           w.Respond(200, WriteJSON(ordered_json{{"files", FileList(*s)}}),
                     {{"Content-Type", "application/json"}});
         });
  // Answers a JSON null whatever the skill, even when it is marked suspicious.
  hub.On("GET", "/api/v1/skills/" + slug + "/evaluation",
         [](const RecordedRequest&, ResponseWriter& w) { w.Respond(200, "null"); });
  // Looks at neither the version nor the download failure flag, so this path keeps serving the
  // current archive while the API refuses.
  storage.On("GET", "/skills/" + slug + ".zip", [find](const RecordedRequest&, ResponseWriter& w) {
    auto s = find();
    if (!s) return void(w.Respond(404, "not found"));
    Zip(w, s->archive);
  });
}

// Keeps one entry per owner under a slug. The same owner again is replaced in place, while a new
// owner is appended, which makes the slug ambiguous once there are two.
void FakeMarkets::AddClawSkill(const FakeSkill& skill) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    auto& list = claw_skills_[skill.slug];
    first = list.empty();
    bool replaced = false;
    for (auto& s : list) {
      if (s.owner == skill.owner) {
        s = skill;
        replaced = true;
      }
    }
    if (!replaced) list.push_back(skill);
  }
  // Routes depend on the slug alone and read the list at request time, so a second owner needs
  // none of its own.
  if (first) RouteClawSkill(skill.slug);
}

void FakeMarkets::RouteClawSkill(const std::string& slug) {
  // The skill for the request's owner, the 409 answer when the slug is ambiguous, or 404.
  auto pick = [this, slug](const RecordedRequest& r,
                           ResponseWriter& w) -> std::optional<FakeSkill> {
    auto q = ParseQuery(r.query);
    std::lock_guard lock(mu_);
    const auto& list = claw_skills_[slug];
    if (q.count("owner") == 0 && list.size() > 1) {
      ordered_json matches = ordered_json::array();
      for (const auto& s : list) matches.push_back({{"ownerHandle", s.owner}, {"slug", s.slug}});
      w.Respond(
          409,
          WriteJSON(ordered_json{
              {"code", "AMBIGUOUS_SKILL_SLUG"}, {"message", "ambiguous"}, {"matches", matches}}),
          {{"Content-Type", "application/json"}});
      return std::nullopt;
    }
    for (const auto& s : list) {
      // Without "owner" the list has a single entry here, and that one is taken. With alice and
      // bob stored, "owner=bob" picks bob's skill and "owner=carol" falls through to the 404.
      if (q.count("owner") == 0 || q["owner"] == s.owner) return s;
    }
    w.Respond(404, "not found");
    return std::nullopt;
  };
  // Here "latestVersion" is a plain string, whereas the hub's detail answer wraps it in an object.
  claw.On("GET", "/api/v1/skills/" + slug, [pick](const RecordedRequest& r, ResponseWriter& w) {
    auto s = pick(r, w);
    if (!s) return;
    w.Respond(200,
              WriteJSON(ordered_json{{"skill", ClawItem(*s)},
                                     {"latestVersion", s->version},
                                     {"owner", {{"handle", s->owner}, {"displayName", ""}}}}),
              {{"Content-Type", "application/json"}});
  });
  claw.On("GET", "/api/v1/skills/" + slug + "/files",
          [pick](const RecordedRequest& r, ResponseWriter& w) {
            auto s = pick(r, w);
            if (!s) return;
            if (s->files.empty()) return void(w.Respond(500, "no file list"));
            w.Respond(200, WriteJSON(ordered_json{{"files", FileList(*s)}}),
                      {{"Content-Type", "application/json"}});
          });
  // Only "owner" is read from the query; a requested version has no effect on which archive is
  // sent.
  claw.On("GET", "/api/v1/skills/" + slug + "/download",
          [pick](const RecordedRequest& r, ResponseWriter& w) {
            auto s = pick(r, w);
            if (!s) return;
            Zip(w, s->archive);
          });
}

}  // namespace quarn::testsupport
