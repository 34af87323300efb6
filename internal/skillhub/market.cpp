/*
 * Writes the market records as JSON, builds the market clients from the settings and filters skill
 * lists by text. The larger records have one member list each, a template that runs against either
 * DocumentMembers (to_json) or TextMembers (AppendJSON). A member added to a list therefore shows
 * up in both outputs, in the same place. Nested records come back through the to_json or
 * AppendJSON of their own type.
 */
#include "internal/skillhub/market.hpp"

#include "internal/skillhub/clients.hpp"
#include "internal/util/append_text.hpp"
#include "internal/util/strings.hpp"

namespace quarn::skillhub {

// These keys are capitalised, unlike those of the other records here. Every flag is written, false
// ones included.
void to_json(ordered_json& j, const MarketCapabilities& v) {
  j = ordered_json::object();
  j["Search"] = v.Search;
  j["List"] = v.List;
  j["CursorPagination"] = v.CursorPagination;
  j["PagePagination"] = v.PagePagination;
  j["Categories"] = v.Categories;
  j["Showcase"] = v.Showcase;
  j["AuthorFilter"] = v.AuthorFilter;
  j["UserSkills"] = v.UserSkills;
  j["FileList"] = v.FileList;
  j["FileContent"] = v.FileContent;
  j["Evaluation"] = v.Evaluation;
}

void to_json(ordered_json& j, const MarketInfo& v) {
  j = ordered_json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["siteUrl"] = v.SiteURL;
  j["capabilities"] = v.Capabilities;
}

void to_json(ordered_json& j, const SkillID& v) {
  j = ordered_json{{"market", v.Market}, {"id", v.ID}};
}

namespace {

// The member lists of the records below, written either into a document (to_json) or
// straight as text (AppendJSON); one list keeps the two byte for byte alike.

// Members of a document.
class DocumentMembers {
 public:
  // Replaces whatever `j` held with an empty object, so a record that adds no members still gives
  // {} and not null.
  explicit DocumentMembers(ordered_json& j) : j_(j) { j_ = ordered_json::object(); }
  template <class T>
  void Add(std::string_view key, const T& value) {
    j_[std::string(key)] = value;
  }
  template <class T>
  void AddUnlessEmpty(std::string_view key, const T& value) {
    SetUnlessEmpty(j_, key, value);
  }

 private:
  ordered_json& j_;
};

// Members appended as compact text with WriteJSON's default options.
class TextMembers {
 public:
  explicit TextMembers(std::string& out) : out_(out) {}
  // The closing brace is written here, so the text is complete only once the object goes out of
  // scope. If Add never ran, no opening brace exists yet and both are written.
  ~TextMembers() { out_ += first_ ? "{}" : "}"; }
  // A copy would write a second closing brace when destroyed.
  TextMembers(const TextMembers&) = delete;
  TextMembers& operator=(const TextMembers&) = delete;

  template <class T>
  void Add(std::string_view key, const T& value) {
    // Member names are plain ASCII words: nothing to escape. Written in one append, as an
    // answer has over a thousand of them.
    AppendPieces(out_, first_ ? '{' : ',', '"', key, "\":");
    first_ = false;
    Value(value);
  }
  // The values SetUnlessEmpty drops: empty text, false and 0.
  void AddUnlessEmpty(std::string_view key, const std::string& value) {
    // The parameter is a std::string, so a string literal would choose the bool overload: pointer
    // to bool is a built-in conversion and wins over building a string.
    if (!value.empty()) Add(key, value);
  }
  void AddUnlessEmpty(std::string_view key, bool value) {
    if (value) Add(key, value);
  }
  void AddUnlessEmpty(std::string_view key, std::int64_t value) {
    if (value != 0) Add(key, value);
  }

 private:
  void Value(const std::string& v) { AppendQuotedJSON(out_, v); }
  void Value(bool v) { out_ += v ? "true" : "false"; }
  void Value(std::int64_t v) { out_ += std::to_string(v); }
  void Value(double v) { out_ += FormatJSONNumber(v); }
  // The time's text needs no escaping.
  void Value(const Time& v) {
    out_ += '"';
    AppendRFC3339Nano(out_, v);
    out_ += '"';
  }
  // The qualified name reaches the general writer one namespace up; the AppendJSON functions of
  // this namespace take the market records.
  void Value(const ordered_json& v) { quarn::AppendJSON(out_, v); }
  template <class Item>
  void Value(const std::vector<Item>& v) {
    out_ += '[';
    // Elements go through Value again, so strings are quoted and records become objects: tags a
    // and b give ["a","b"], and an empty vector gives [].
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out_ += ',';
      Value(v[i]);
    }
    out_ += ']';
  }
  template <class Record>
  void Value(const Record& v) {
    // Reached by types without a closer Value overload. The AppendJSON of the record opens its own
    // TextMembers on the same string, so the nested object is closed before this one goes on.
    AppendJSON(out_, v);
  }

  std::string& out_;
  bool first_ = true;
};

template <class Members>
void InstalledMembers(Members& m, const InstalledState& v) {
  // The order of the calls is the order of the members in the output. These three are written even
  // when false or empty.
  m.Add("installed", v.Installed);
  m.Add("scope", v.Scope);
  m.Add("dir", v.Dir);
  m.AddUnlessEmpty("market", v.Market);
  m.AddUnlessEmpty("id", v.ID);
  m.AddUnlessEmpty("name", v.Name);
  m.AddUnlessEmpty("local", v.Local);
  m.AddUnlessEmpty("version", v.Version);
  m.AddUnlessEmpty("active", v.Active);
  m.AddUnlessEmpty("updateAvailable", v.UpdateAvailable);
}

template <class Members>
void SummaryMembers(Members& m, const SkillSummary& v) {
  m.Add("market", v.Market);
  m.Add("id", v.ID);
  m.Add("slug", v.Slug);
  m.Add("name", v.Name);
  m.Add("displayName", v.DisplayName);
  m.Add("description", v.Description);
  m.Add("version", v.Version);
  m.Add("author", v.Author);
  m.Add("category", v.Category);
  // TextMembers has no AddUnlessEmpty for vectors, so the test is made here.
  if (!v.Tags.empty()) m.Add("tags", v.Tags);
  m.AddUnlessEmpty("iconUrl", v.IconURL);
  m.AddUnlessEmpty("homepage", v.Homepage);
  m.AddUnlessEmpty("sourceUrl", v.SourceURL);
  m.AddUnlessEmpty("source", v.Source);
  m.AddUnlessEmpty("publisherName", v.PublisherName);
  m.AddUnlessEmpty("certifiedName", v.CertifiedName);
  m.AddUnlessEmpty("publisherVerified", v.PublisherVerified);
  m.AddUnlessEmpty("downloads", v.Downloads);
  m.AddUnlessEmpty("installs", v.Installs);
  m.AddUnlessEmpty("stars", v.Stars);
  // Tested by hand because a double converts equally well to bool and to std::int64_t, which would
  // make AddUnlessEmpty ambiguous in TextMembers.
  if (v.Score != 0) m.Add("score", v.Score);
  m.AddUnlessEmpty("verified", v.Verified);
  m.AddUnlessEmpty("suspicious", v.Suspicious);
  m.Add("updatedAt", v.UpdatedAt);
  if (v.Installed) m.Add("installed", *v.Installed);
}

template <class Members>
void FileMembers(Members& m, const SkillFile& v) {
  m.Add("path", v.Path);
  m.AddUnlessEmpty("sha256", v.SHA256);
  m.AddUnlessEmpty("size", v.Size);
}

template <class Members>
void SourceMembers(Members& m, const DownloadSource& v) {
  m.Add("url", v.URL);
  m.Add("kind", v.Kind);
  m.AddUnlessEmpty("fallback", v.Fallback);
}

template <class Members>
void DetailMembers(Members& m, const SkillDetail& v) {
  // Adds the summary's members to the same object, so a detail reads as a summary with more
  // members after it.
  SummaryMembers(m, v);
  if (!v.Files.empty()) m.Add("files", v.Files);
  if (!v.DownloadSources.empty()) m.Add("downloadSources", v.DownloadSources);
  m.AddUnlessEmpty("readme", v.Readme);
  if (v.SecurityReports) m.Add("securityReports", *v.SecurityReports);
  if (v.Evaluation) m.Add("evaluation", *v.Evaluation);
}

template <class Members>
void PageMembers(Members& m, const SearchPage& v) {
  // Written even when empty, so a page without hits still has "items": [].
  m.Add("items", v.Items);
  m.AddUnlessEmpty("total", v.Total);
  // Widened explicitly: a plain int would fit the bool and std::int64_t overloads of TextMembers
  // equally well and not compile.
  m.AddUnlessEmpty("page", std::int64_t{v.Page});
  m.AddUnlessEmpty("pageSize", std::int64_t{v.PageSize});
  m.AddUnlessEmpty("nextCursor", v.NextCursor);
}

}  // namespace

void to_json(ordered_json& j, const InstalledState& v) {
  DocumentMembers m(j);
  InstalledMembers(m, v);
}

void to_json(ordered_json& j, const SkillSummary& v) {
  DocumentMembers m(j);
  SummaryMembers(m, v);
}

void to_json(ordered_json& j, const SkillFile& v) {
  DocumentMembers m(j);
  FileMembers(m, v);
}

void to_json(ordered_json& j, const DownloadSource& v) {
  DocumentMembers m(j);
  SourceMembers(m, v);
}

void to_json(ordered_json& j, const SkillDetail& v) {
  DocumentMembers m(j);
  DetailMembers(m, v);
}

void to_json(ordered_json& j, const SearchPage& v) {
  DocumentMembers m(j);
  PageMembers(m, v);
}

void AppendJSON(std::string& out, const InstalledState& v) {
  // `m` is destroyed on return, which writes the closing brace; the caller may append to `out`
  // straight afterwards.
  TextMembers m(out);
  InstalledMembers(m, v);
}

void AppendJSON(std::string& out, const SkillSummary& v) {
  TextMembers m(out);
  SummaryMembers(m, v);
}

void AppendJSON(std::string& out, const SkillFile& v) {
  TextMembers m(out);
  FileMembers(m, v);
}

void AppendJSON(std::string& out, const DownloadSource& v) {
  TextMembers m(out);
  SourceMembers(m, v);
}

void AppendJSON(std::string& out, const SkillDetail& v) {
  TextMembers m(out);
  DetailMembers(m, v);
}

void AppendJSON(std::string& out, const SearchPage& v) {
  TextMembers m(out);
  PageMembers(m, v);
}

void to_json(ordered_json& j, const DownloadMeta& v) {
  j = ordered_json::object();
  j["sourceUrl"] = v.SourceURL;
  SetUnlessEmpty(j, "filename", v.Filename);
}

void to_json(ordered_json& j, const Category& v) {
  j = ordered_json::object();
  j["key"] = v.Key;
  j["name"] = v.Name;
  SetUnlessEmpty(j, "nameEn", v.NameEn);
  // Each child is a Category too, so this recurses down the tree and leaves the key out at the
  // leaves.
  if (!v.Children.empty()) j["children"] = v.Children;
}

ClientList ClientsForSettings(const config::SkillHubSettings& settings) {
  ClientList clients;
  // Only an empty list brings in the two default clients. A list whose entries are all disabled
  // gives no clients at all.
  if (settings.markets.empty()) {
    clients.push_back(NewSkillHubClient());
    clients.push_back(NewClawHubClient());
    return clients;
  }
  for (const auto& entry : settings.markets) {
    if (!entry.enabled) continue;
    std::string base(TrimSpace(entry.apiURL));
    MarketHttpOptions http;
    // A token of nothing but white space counts as none, and the default options stay.
    if (!TrimSpace(entry.apiToken).empty()) http.token = entry.apiToken;
    // The id picks the client type; an entry with any other id is skipped without an error.
    // Clients keep the order of the settings.
    if (entry.id == kClawHubMarket) {
      clients.push_back(NewClawHubClient(base, http));
    } else if (entry.id == kSkillHubMarket) {
      clients.push_back(NewSkillHubClient(base, http));
    }
  }
  return clients;
}

// Keeps the items whose name, display name or description contains the query, in their old order:
// " PDF " is trimmed and lowered to "pdf" and finds "Pdf-Tools". A blank query returns the list
// unchanged. Case is folded for ASCII only, so other letters must match exactly.
std::vector<SkillSummary> filterSkills(std::vector<SkillSummary> items, std::string_view query) {
  std::string needle = ToLowerASCII(TrimSpace(query));
  if (needle.empty()) return items;
  std::vector<SkillSummary> kept;
  for (auto& item : items) {
    bool match = ToLowerASCII(item.Name).find(needle) != std::string::npos ||
                 ToLowerASCII(item.DisplayName).find(needle) != std::string::npos ||
                 ToLowerASCII(item.Description).find(needle) != std::string::npos;
    // `items` is the function's own copy, so kept elements can be moved out of it.
    if (match) kept.push_back(std::move(item));
  }
  return kept;
}

}  // namespace quarn::skillhub
