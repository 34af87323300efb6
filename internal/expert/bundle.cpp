/*
 * Loads an expert bundle and checks it on the way. LoadBundle and LoadBundleFS each wrap their
 * input in a BundleSource and hand it to loadBundle, which checks the manifest, then the roster
 * against the files in agents/, then each persona, and only afterwards assigns roles and display
 * names. Content that breaks a rule yields a Bundle marked Invalid, while a read failure other
 * than a missing file travels up as an error. The JSON functions at the end define the manifest's
 * keys for writing and reading, and the two sides have to agree.
 */
#include "internal/expert/bundle.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>
#include <system_error>

#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::expert {
namespace {

// Where the loader reads a bundle from: a directory on disk, or a folder of a file tree.
class BundleSource {
 public:
  virtual ~BundleSource() = default;
  // Paths are relative to the bundle's root. A missing file must be reported as kNotExist, because
  // loadBundle turns that into an invalid bundle and other failures into errors.
  virtual Result<std::string> readFile(std::string_view rel) const = 0;
  virtual Result<std::vector<std::string>> listDir(std::string_view rel) const = 0;
  virtual bool statDir(std::string_view rel) const = 0;
  virtual std::string resolve(std::string_view rel) const = 0;
  // Null tells the user of the bundle that resolve() gives paths on disk; otherwise they are paths
  // inside the returned tree.
  virtual std::shared_ptr<const skills::FileSystem> fsHandle() const = 0;
};

class OSSource final : public BundleSource {
 public:
  explicit OSSource(std::string root) : root_(std::move(root)) {}
  Result<std::string> readFile(std::string_view rel) const override {
    return ReadFile(resolve(rel));
  }
  Result<std::vector<std::string>> listDir(std::string_view rel) const override {
    const std::string dir = resolve(rel);
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // Keeps the errno in the error, since loadBundle has to tell a missing agents folder from one
    // that cannot be read.
    if (ec) return Fail(ErrnoError("open", dir, ec.value()));
    std::vector<std::string> names;
    // increment(ec) reports a failure through ec instead of throwing. The iterator then becomes
    // the end iterator, so the loop stops and the check after it catches the error.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return Fail(ErrnoError("readdir", dir, ec.value()));
    // The order of directory_iterator is unspecified; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }
  bool statDir(std::string_view rel) const override {
    std::error_code ec;
    // With an error_code, a missing or unreadable path gives false instead of an exception.
    return std::filesystem::is_directory(resolve(rel), ec);
  }
  std::string resolve(std::string_view rel) const override { return JoinPath(root_, rel); }
  std::shared_ptr<const skills::FileSystem> fsHandle() const override { return nullptr; }

 private:
  std::string root_;
};

class TreeSource final : public BundleSource {
 public:
  TreeSource(std::shared_ptr<const skills::FileSystem> fsys, std::string root)
      : fsys_(std::move(fsys)), root_(std::move(root)) {}
  Result<std::string> readFile(std::string_view rel) const override {
    return fsys_->ReadFile(resolve(rel));
  }
  Result<std::vector<std::string>> listDir(std::string_view rel) const override {
    auto entries = QUARN_TRY(fsys_->ReadDir(resolve(rel)));
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    return names;
  }
  bool statDir(std::string_view rel) const override {
    // Whatever can be listed counts as a directory, so any failure to list reads as "no such
    // folder".
    return fsys_->ReadDir(resolve(rel)).has_value();
  }
  std::string resolve(std::string_view rel) const override {
    // With root "crew", "agents" becomes "crew/agents"; with an empty root it stays "agents". No
    // leading slash is added, which matches the form of the keys in BuiltinFS.
    return root_.empty() ? std::string(rel) : root_ + "/" + std::string(rel);
  }
  std::shared_ptr<const skills::FileSystem> fsHandle() const override { return fsys_; }

 private:
  std::shared_ptr<const skills::FileSystem> fsys_;
  std::string root_;
};

const std::set<std::string, std::less<>>& allowedPersonaModes() {
  // The empty string admits personas that declare no mode. The match is exact, so "Plan" is
  // refused.
  static const std::set<std::string, std::less<>> modes{"", "plan", "agent", "yolo", "os"};
  return modes;
}

// Builds the result for a broken bundle. A name read from the manifest wins over the folder name,
// and whatever was read of the manifest is kept, but Defs stays empty.
Bundle invalidBundle(std::string name, std::string reason, expert::Manifest manifest = {}) {
  Bundle bundle;
  // Has to come before the manifest is moved from on the next line.
  bundle.Name = TrimSpace(manifest.Name).empty() ? std::move(name) : manifest.Name;
  bundle.Manifest = std::move(manifest);
  bundle.Invalid = true;
  bundle.InvalidReason = std::move(reason);
  return bundle;
}

}  // namespace

std::string ManifestProblem(const expert::Manifest& m, std::string_view expected) {
  // The version is checked first, so a manifest of another version gets that reason whatever else
  // is wrong with it.
  if (m.SchemaVersion != kManifestSchemaVersion) {
    return Sprintf("schemaVersion 必须为 %d，实际为 %d", kManifestSchemaVersion, m.SchemaVersion);
  }
  if (TrimSpace(m.Name).empty()) return "manifest name 不能为空";
  // The comparison is exact and untrimmed: " crew" is not blank, yet it fails against "crew".
  if (!expected.empty() && m.Name != expected) {
    return Sprintf("manifest name %q 与包目录名 %q 不一致", m.Name, expected);
  }
  return {};
}

Result<Manifest> DecodeManifest(std::string_view bytes) {
  auto decoded = QUARN_TRY(ParseJSON(bytes));
  Manifest manifest;
  QUARN_TRY(ReadJSONValue(decoded, manifest));
  return manifest;
}

namespace {

// Returns the first broken rule, or an empty string. `ids` holds the names of the agents/ files
// without ".md". Agents that have a file but are not on the roster are allowed and not mentioned
// here.
std::string validateStructure(const expert::Manifest& m,
                              const std::set<std::string, std::less<>>& ids) {
  if (m.ExpertType == "team") {
    if (!m.TeamInfo) return "expertType team 必须提供 teamInfo";
    const std::string lead(TrimSpace(m.TeamInfo->LeadAgent));
    if (lead.empty()) return "teamInfo.leadAgent 不能为空";
    if (!ids.contains(lead))
      return Sprintf("teamInfo.leadAgent %q 缺少对应的 agents/%s.md", lead, lead);
    std::set<std::string, std::less<>> seen;
    for (const auto& member : m.TeamInfo->MemberAgents) {
      if (member == lead) return Sprintf("memberAgents 不能包含 leadAgent %q", lead);
      if (member.empty()) return "memberAgents 含空项";
      // insert() reports false in `second` for an id already seen: with dev, qa, dev the third
      // entry is refused.
      if (!seen.insert(member).second) return Sprintf("memberAgents 含重复项 %q", member);
      if (!ids.contains(member)) {
        return Sprintf("memberAgents %q 缺少对应的 agents/%s.md", member, member);
      }
    }
    return {};
  }
  if (m.ExpertType == "agent") {
    const std::string name(TrimSpace(m.AgentName));
    if (name.empty()) return "expertType agent 必须提供 agentName";
    if (!ids.contains(name)) return Sprintf("agentName %q 缺少对应的 agents/%s.md", name, name);
    return {};
  }
  // This type would be refused by the last line anyway; the branch exists to give a more specific
  // reason.
  if (m.ExpertType == "skill") {
    return "不支持 expertType \"skill\"：skill 型由 skills/skillhub 承载，请走技能机制分发";
  }
  return Sprintf("不支持的 expertType %q（仅支持 agent/team）", m.ExpertType);
}

// Either a reason (the agent is invalid) or the loaded agent.
struct AgentLoad {
  std::string reason;
  AgentDef def;
};

// Has three outcomes: an error when the file cannot be read, a reason when the persona breaks a
// rule, or a filled `def`. The checks run in order and the first failure decides the reason.
Result<AgentLoad> loadAgentDef(const BundleSource& src, const std::string& id) {
  const std::string file = id + ".md";
  auto text = src.readFile("agents/" + file);
  if (!text) {
    // The id came from a directory listing, so this happens when the file disappears between
    // listing and reading. It makes the bundle invalid instead of failing the load.
    if (IsError(text.error(), kNotExist)) return AgentLoad{Sprintf("agents/%s 不存在", file), {}};
    return Fail(Errorf("read agents/%s: %w", file, text.error()));
  }
  // Passing the id as default name means a persona with no header, or with a blank name, passes
  // the name check below. Only an explicit, different name fails it.
  auto parsed = ParseFrontmatter(*text, id);
  if (!parsed) {
    return AgentLoad{Sprintf("agents/%s: frontmatter 解析失败: %v", file, parsed.error()), {}};
  }
  const Frontmatter& fm = parsed->Meta;
  if (fm.Name != id) {
    return AgentLoad{Sprintf("agents/%s: frontmatter name %q 与文件名不一致", file, fm.Name), {}};
  }
  if (!allowedPersonaModes().contains(fm.Mode)) {
    return AgentLoad{
        Sprintf("agents/%s: mode %q 非法（允许：空、plan、agent、yolo、os）", file, fm.Mode), {}};
  }
  // Zero passes; it is also the value when the key is absent.
  if (fm.MaxIterations < 0) {
    return AgentLoad{Sprintf("agents/%s: max_iterations 不能为负数（%d）", file, fm.MaxIterations),
                     {}};
  }
  // Either setting may stand alone. A work_dir of nothing but spaces counts as not declared.
  if (fm.Worktree && !TrimSpace(fm.WorkDir).empty()) {
    return AgentLoad{Sprintf("agents/%s: work_dir 与 worktree 不能同时声明", file), {}};
  }
  AgentDef def;
  def.ID = id;
  def.Emoji = fm.Emoji;
  def.Description = fm.Description;
  // Moves only Body out of `parsed`; `fm` refers to its Meta, which is still intact for the copy
  // below.
  def.Prompt = std::move(parsed->Body);
  def.Meta = fm;
  return AgentLoad{{}, std::move(def)};
}

// Fills each agent's Role once Defs and Manifest are in place. The roster comes first and the
// persona's own role only fills gaps, so a listed member whose file says "reviewer" is still
// "member", while an unlisted agent keeps "reviewer".
void assignRoles(Bundle& bundle) {
  const expert::Manifest& m = bundle.Manifest;
  auto set_role = [&](const std::string& id, const char* role) {
    // Uses find() because operator[] would add an empty agent for an id that has no entry.
    if (auto it = bundle.Defs.find(id); it != bundle.Defs.end()) it->second.Role = role;
  };
  if (m.ExpertType == "team" && m.TeamInfo) {
    set_role(m.TeamInfo->LeadAgent, "lead");
    for (const auto& member : m.TeamInfo->MemberAgents) set_role(member, "member");
  } else if (m.ExpertType == "agent") {
    set_role(m.AgentName, "lead");
  }
  for (auto& [id, def] : bundle.Defs) {
    if (def.Role.empty()) def.Role = def.Meta.Role;
  }
}

// Picks the trimmed Chinese name, then the trimmed English one, then the id. With zh " " and en "
// QA " the result is "QA". Manifest members without a matching agent are skipped.
void applyDisplayNames(Bundle& bundle) {
  for (const auto& member : bundle.Manifest.Members) {
    auto it = bundle.Defs.find(member.ID);
    if (it == bundle.Defs.end()) continue;
    std::string name(TrimSpace(member.Name.zh));
    if (name.empty()) name = TrimSpace(member.Name.en);
    if (!name.empty()) it->second.DisplayName = std::move(name);
  }
  for (auto& [id, def] : bundle.Defs) {
    if (def.DisplayName.empty()) def.DisplayName = id;
  }
}

// The shared load path for both sources. `expected` is the folder name the manifest has to match;
// when empty, ManifestProblem skips that check.
Result<Bundle> loadBundle(const BundleSource& src, std::string expected) {
  // These stand for a root without a folder name of its own; LoadBundleFS passes "." for the
  // tree's root. Clearing comes before the copy below, so the fallback name is empty as well.
  if (expected == "." || expected == "/") expected.clear();
  const std::string fallback_name = expected;
  auto bytes = src.readFile("expert.json");
  if (!bytes) {
    if (IsError(bytes.error(), kNotExist))
      return invalidBundle(fallback_name, "expert.json 不存在");
    return Fail(Errorf("read %s: %w", "expert.json", bytes.error()));
  }
  auto decoded = DecodeManifest(*bytes);
  if (!decoded) {
    return invalidBundle(fallback_name, Sprintf("%s 解析失败: %v", "expert.json", decoded.error()));
  }
  expert::Manifest manifest = std::move(*decoded);
  if (auto reason = ManifestProblem(manifest, expected); !reason.empty()) {
    // The manifest goes along so that the invalid bundle still shows what was read.
    return invalidBundle(fallback_name, reason, std::move(manifest));
  }

  std::vector<std::string> ids;
  auto names = src.listDir("agents");
  // A missing agents folder is not an error here: `ids` stays empty and validateStructure then
  // names the first agent file that is lacking.
  if (!names && !IsError(names.error(), kNotExist)) {
    return Fail(Errorf("read %s/ directory: %w", "agents", names.error()));
  }
  if (names) {
    for (const auto& name : *names) {
      // "lead.md" gives the id "lead"; files with other endings, such as notes.txt, are ignored.
      if (name.size() >= 3 && name.ends_with(".md")) ids.push_back(name.substr(0, name.size() - 3));
    }
  }
  // Sorted again because removing the suffix can change the order: "a-b.md" sorts before "a.md",
  // but "a" sorts before "a-b". The order decides which of several broken personas is reported.
  std::sort(ids.begin(), ids.end());
  const std::set<std::string, std::less<>> id_set(ids.begin(), ids.end());
  if (auto reason = validateStructure(manifest, id_set); !reason.empty()) {
    return invalidBundle(fallback_name, reason, std::move(manifest));
  }

  Bundle bundle;
  for (const auto& id : ids) {
    auto loaded = QUARN_TRY(loadAgentDef(src, id));
    // The first broken persona ends the load. Agents already collected in `bundle` are dropped
    // with it, so an invalid bundle never holds a partial roster.
    if (!loaded.reason.empty())
      return invalidBundle(fallback_name, loaded.reason, std::move(manifest));
    bundle.Defs.emplace(id, std::move(loaded.def));
  }
  // Copied before the manifest is moved; the two calls after the move read bundle.Manifest and
  // bundle.Defs, so they have to follow both.
  bundle.Name = manifest.Name;
  bundle.Manifest = std::move(manifest);
  assignRoles(bundle);
  applyDisplayNames(bundle);
  // Skills are optional. SkillsDir is only meaningful together with SkillsFS: a path inside that
  // tree, or a path on disk when it is null.
  if (src.statDir("skills")) {
    bundle.SkillsDir = src.resolve("skills");
    // Shares ownership of the tree, so it stays alive after the source object is gone.
    bundle.SkillsFS = src.fsHandle();
  }
  return bundle;
}

// Splits at '\n' and drops one '\r' before it. There is always at least one line: "" gives one
// empty line, and "a\n" gives "a" and an empty one.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Rejoins with '\n', so CRLF text comes out with plain newlines. A `from` past the end gives an
// empty string, as when the closing --- is the last line.
std::string joinTrimmed(const std::vector<std::string>& lines, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return std::string(TrimSpace(out));
}

// Removes one pair of matching quotes and keeps spaces inside them. Escapes are not interpreted,
// and text whose first and last quotes differ is returned with them.
std::string unquote(std::string_view text) {
  text = TrimSpace(text);
  if (text.size() >= 2 && ((text.front() == '"' && text.back() == '"') ||
                           (text.front() == '\'' && text.back() == '\''))) {
    text = text.substr(1, text.size() - 2);
  }
  return std::string(text);
}

// Splits at commas outside quotes; the brackets are optional. In ['read', "a,b"] the first comma
// ends 'read', the one inside the double quotes is passed over, and the items are read and a,b.
std::vector<std::string> parseInlineList(std::string_view value) {
  value = TrimSpace(value);
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
    value = value.substr(1, value.size() - 2);
  }
  std::vector<std::string> items;
  auto add = [&](std::string_view item) {
    std::string unquoted = unquote(item);
    // Empty items are dropped, so "[]" and a trailing comma add nothing.
    if (!unquoted.empty()) items.push_back(std::move(unquoted));
  };
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote) {
      // Only the character that opened the quote closes it, so an apostrophe inside double quotes
      // is plain text.
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ',') {
      add(value.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last item has no comma after it, so it is added here.
  add(value.substr(start));
  return items;
}

// Accepts a whole decimal int64, quoted or not. Negative values pass and are refused later by
// loadAgentDef, which can give a clearer reason.
Result<int64_t> parseMaxIterations(std::string_view raw) {
  std::string text = unquote(raw);
  std::string_view digits = text;
  // from_chars does not accept a leading '+', so it is removed by hand: "+12" gives 12.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check refuses trailing text such as "12x", and ec covers overflow. The last condition
  // refuses "+-3", which would otherwise parse as -3 once the plus is gone.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (text.starts_with('+') && digits.starts_with('-'))) {
    return Fail(Errorf("invalid max_iterations %q", raw));
  }
  return value;
}

// Reads "key: value" lines, ignoring indentation and the case of keys. Comments, lines without a
// colon and unknown keys are skipped, so only a bad max_iterations makes it fail.
Status parseFrontmatterFields(const std::vector<std::string>& lines, Frontmatter& fm) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = TrimSpace(lines[i]);
    if (line.empty() || line.starts_with('#')) continue;
    // Only the first colon separates, so a value such as 'Ships: fast, safe' keeps its own.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = ToLowerASCII(TrimSpace(line.substr(0, colon)));
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (value.empty()) {
      // A block list: the following "- item" lines.
      while (i + 1 < lines.size()) {
        // Looks ahead and advances only past a dash line, so the next key is left for the outer
        // loop.
        const std::string_view next = TrimSpace(lines[i + 1]);
        if (!next.starts_with('-')) break;
        ++i;
        std::string item = unquote(next.substr(1));
        // Items under other keys are consumed but not kept. A block list appends, whereas the
        // inline form below replaces: "[read]" followed by a block with grep gives both.
        if (key == "tools" && !item.empty()) fm.Tools.push_back(std::move(item));
      }
      continue;
    }
    if (key == "tools") {
      fm.Tools = parseInlineList(value);
    } else if (key == "max_iterations") {
      fm.MaxIterations = QUARN_TRY(parseMaxIterations(value));
    } else if (key == "worktree") {
      // Anything but "true", in any case, means false and is not an error.
      fm.Worktree = ToLowerASCII(unquote(value)) == "true";
    } else if (key == "name") {
      fm.Name = unquote(value);
    } else if (key == "description") {
      fm.Description = unquote(value);
    } else if (key == "role") {
      fm.Role = unquote(value);
    } else if (key == "emoji") {
      fm.Emoji = unquote(value);
    } else if (key == "color") {
      fm.Color = unquote(value);
    } else if (key == "vibe") {
      fm.Vibe = unquote(value);
    } else if (key == "mode") {
      fm.Mode = unquote(value);
    } else if (key == "work_dir") {
      fm.WorkDir = unquote(value);
    }
  }
  return Ok();
}

}  // namespace

Result<ParsedPersona> ParseFrontmatter(std::string_view text, std::string_view default_name) {
  const std::vector<std::string> lines = splitLines(text);
  ParsedPersona out;
  out.Meta.Name = default_name;
  // Without an opening --- the whole text is the prompt, and Meta holds only the default name.
  if (lines.empty() || TrimSpace(lines[0]) != "---") {
    out.Body = joinTrimmed(lines, 0);
    return out;
  }
  // Takes the first --- after the opening one, so later ones belong to the body.
  std::size_t close = 1;
  while (close < lines.size() && TrimSpace(lines[close]) != "---") ++close;
  if (close >= lines.size()) return Fail("unclosed frontmatter: missing terminating --- line");
  const std::vector<std::string> fields(lines.begin() + 1, lines.begin() + close);
  QUARN_TRY(parseFrontmatterFields(fields, out.Meta));
  // A header may set the name to an empty string, which would overwrite the default given above.
  if (TrimSpace(out.Meta.Name).empty()) out.Meta.Name = default_name;
  out.Body = joinTrimmed(lines, close + 1);
  return out;
}

Result<Bundle> LoadBundle(std::string_view dir) {
  const std::string clean = CleanPath(dir);
  return loadBundle(OSSource(clean), Base(clean));
}

Result<Bundle> LoadBundleFS(std::shared_ptr<const skills::FileSystem> fsys, std::string_view dir) {
  if (!fsys) return Fail("load expert bundle: file tree is missing");
  // Brings the different spellings of a path to the tree's form: " /frontend-developer/ " becomes
  // "frontend-developer", and "" or "/" becomes empty.
  std::string root = CleanPath("/" + std::string(TrimSpace(dir)));
  while (root.starts_with('/')) root.erase(0, 1);
  while (root.ends_with('/')) root.pop_back();
  const std::string expected = root.empty() ? "." : Base(root);
  return loadBundle(TreeSource(std::move(fsys), root), expected);
}

// ---------------------------------------------------------------------------------------
// The manifest as JSON

namespace {
ordered_json localizedJSON(const LocalizedText& text) {
  return ordered_json{{"zh", text.zh}, {"en", text.en}};
}
}  // namespace

// ordered_json keeps insertion order, so the order of these statements is the order of the written
// keys.
ordered_json ToJSON(const Manifest& m) {
  ordered_json out = ordered_json::object();
  out["schemaVersion"] = m.SchemaVersion;
  out["name"] = m.Name;
  out["expertType"] = m.ExpertType;
  SetUnlessEmpty(out, "agentName", m.AgentName);
  out["displayName"] = localizedJSON(m.DisplayName);
  SetUnlessEmpty(out, "categoryId", m.CategoryID);
  if (!m.QuickPrompts.empty()) {
    ordered_json prompts = ordered_json::array();
    for (const auto& prompt : m.QuickPrompts) prompts.push_back(localizedJSON(prompt));
    out["quickPrompts"] = std::move(prompts);
  }
  out["defaultInitPrompt"] = localizedJSON(m.DefaultInitPrompt);
  if (m.TeamInfo) {
    ordered_json team = ordered_json::object();
    team["leadAgent"] = m.TeamInfo->LeadAgent;
    // An empty vector would be written as [], so null is set explicitly.
    team["memberAgents"] = m.TeamInfo->MemberAgents.empty()
                               ? ordered_json(nullptr)
                               : ordered_json(m.TeamInfo->MemberAgents);
    out["teamInfo"] = std::move(team);
  }
  if (!m.Members.empty()) {
    ordered_json members = ordered_json::array();
    for (const auto& member : m.Members) {
      ordered_json entry = ordered_json::object();
      entry["id"] = member.ID;
      entry["name"] = localizedJSON(member.Name);
      entry["profession"] = localizedJSON(member.Profession);
      SetUnlessEmpty(entry, "avatar", member.Avatar);
      entry["role"] = member.Role;
      members.push_back(std::move(entry));
    }
    out["members"] = std::move(members);
  }
  return out;
}

// The overloads from here on stop at the first field that fails, with earlier fields already
// written, so `out` should not be used after an error.
Status ReadOver(const ordered_json& object, LocalizedText& out) {
  QUARN_TRY(ReadField(object, "zh", out.zh));
  return ReadField(object, "en", out.en);
}

Status ReadOver(const ordered_json& object, TeamInfo& out) {
  QUARN_TRY(ReadField(object, "leadAgent", out.LeadAgent));
  return ReadField(object, "memberAgents", out.MemberAgents);
}

Status ReadOver(const ordered_json& object, MemberMeta& out) {
  QUARN_TRY(ReadField(object, "id", out.ID));
  QUARN_TRY(ReadField(object, "name", out.Name));
  QUARN_TRY(ReadField(object, "profession", out.Profession));
  QUARN_TRY(ReadField(object, "avatar", out.Avatar));
  return ReadField(object, "role", out.Role);
}

// These keys have to match those in ToJSON, or a written manifest loses fields when read back.
Status ReadOver(const ordered_json& object, Manifest& out) {
  QUARN_TRY(ReadField(object, "schemaVersion", out.SchemaVersion));
  QUARN_TRY(ReadField(object, "name", out.Name));
  QUARN_TRY(ReadField(object, "expertType", out.ExpertType));
  QUARN_TRY(ReadField(object, "agentName", out.AgentName));
  QUARN_TRY(ReadField(object, "displayName", out.DisplayName));
  QUARN_TRY(ReadField(object, "categoryId", out.CategoryID));
  QUARN_TRY(ReadField(object, "quickPrompts", out.QuickPrompts));
  QUARN_TRY(ReadField(object, "defaultInitPrompt", out.DefaultInitPrompt));
  // TeamInfo stays unset when the key is absent, which is how validateStructure recognises a team
  // without it.
  QUARN_TRY(ReadField(object, "teamInfo", out.TeamInfo));
  return ReadField(object, "members", out.Members);
}

}  // namespace quarn::expert
