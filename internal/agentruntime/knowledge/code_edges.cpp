// Relations found in code: test files, imports, manifest mentions and calls.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "internal/agentruntime/knowledge/chunks.hpp"
#include "internal/agentruntime/knowledge/edge_set.hpp"
#include "internal/agentruntime/knowledge/labels.hpp"
#include "internal/agentruntime/knowledge/relation_builders.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::knowledge {

namespace {

// Gates the four edge builders below: under any other profile each of them returns before it reads
// a chunk or adds an edge.
bool KnowledgeCodeProfile(std::string_view profile) {
  return profile == "code" || profile == "mixed";
}

// Entries must be lower case, because they are compared with lower-cased names and mentions. The
// same list feeds the exact test in KnowledgeManifestName and the search pattern, so a new entry
// takes effect in both; the array size has to grow with it.
constexpr std::array<std::string_view, 25> kKnowledgeManifestNames = {"package.json",
                                                                      "package-lock.json",
                                                                      "pnpm-lock.yaml",
                                                                      "yarn.lock",
                                                                      "tsconfig.json",
                                                                      "go.mod",
                                                                      "go.sum",
                                                                      "pyproject.toml",
                                                                      "requirements.txt",
                                                                      "setup.py",
                                                                      "setup.cfg",
                                                                      "pipfile",
                                                                      "cargo.toml",
                                                                      "cargo.lock",
                                                                      "pom.xml",
                                                                      "build.gradle",
                                                                      "dockerfile",
                                                                      "docker-compose.yml",
                                                                      "docker-compose.yaml",
                                                                      "makefile",
                                                                      ".editorconfig",
                                                                      "vite.config.ts",
                                                                      "vite.config.js",
                                                                      "webpack.config.js",
                                                                      "rollup.config.js"};

bool KnowledgeManifestName(std::string_view lower_name) {
  return std::find(kKnowledgeManifestNames.begin(), kKnowledgeManifestNames.end(), lower_name) !=
         kKnowledgeManifestNames.end();
}

// Builds one case-insensitive alternation of the manifest names, with the name itself as group 1.
// The groups around it demand a line edge or a byte that is not a letter, digit or underscore, so
// "go.mod" is found in "(go.mod)" but not in "cargo.mod". Sorting makes the pattern text
// independent of the order of the list.
std::string KnowledgeConfiguredByPatternText() {
  std::vector<std::string> names;
  for (std::string_view name : kKnowledgeManifestNames) {
    std::string escaped;
    for (char c : name) {
      // Only the dot is escaped, so that "go.mod" does not match "go-mod". A name with another
      // regular expression operator, such as "+", would need its own escape here.
      if (c == '.') escaped.push_back('\\');
      escaped.push_back(c);
    }
    names.push_back(std::move(escaped));
  }
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const std::string& n : names) {
    if (!joined.empty()) joined.push_back('|');
    joined.append(n);
  }
  return "(?i)(?:^|[^A-Za-z0-9_])(" + joined + ")(?:$|[^A-Za-z0-9_])";
}

// Each import pattern captures the imported path or module as group 1. The Go and Python patterns
// and jsBare are tied to the start of the line; jsFrom and jsRequire match anywhere, which also
// catches the closing line of an import spread over several lines, such as "} from './x'".
struct KnowledgeCodePatterns {
  RE2 goSingle{R"re(^\s*import\s+(?:[A-Za-z_.][A-Za-z0-9_.]*\s+|_\s+|\.\s+)?"([^"]+)")re"};
  RE2 goBlockLine{R"re(^\s*(?:[A-Za-z_.][A-Za-z0-9_.]*\s+|_\s+|\.\s+)?"([^"]+)")re"};
  RE2 pyFrom{R"re(^\s*from\s+([A-Za-z_][A-Za-z0-9_.]*)\s+import\b)re"};
  RE2 pyImport{R"re(^\s*import\s+(.+)$)re"};
  RE2 jsFrom{R"re(\bfrom\s+['"]([^'"]+)['"])re"};
  RE2 jsBare{R"re(^\s*import\s+['"]([^'"]+)['"])re"};
  RE2 jsRequire{R"re(\brequire\(\s*['"]([^'"]+)['"]\s*\))re"};
  RE2 configuredBy{KnowledgeConfiguredByPatternText()};
};

// The patterns are compiled once, on the first call, and shared from then on; compiling them for
// each chunk would repeat costly work.
const KnowledgeCodePatterns& CodePatterns() {
  static const KnowledgeCodePatterns patterns;
  return patterns;
}

// The lower-cased extension from the last "." after the last "/"; empty without one.
std::string ImportExtension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot in a directory name is not an extension: in "src.v2/main" the last dot is at 3 and the
  // last slash at 6, so the result is empty.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return ToLowerASCII(path.substr(dot));
}

// Walks the lines with one bit of state, whether an import block is open. The state starts closed
// on each call, so a block is followed only within the text passed in.
void GoImportHits(std::string_view text, std::vector<knowledgeImportHit>& hits) {
  const KnowledgeCodePatterns& p = CodePatterns();
  bool in_block = false;
  forEachKnowledgeLine(text, 1, [&](std::string_view line, int number) {
    const std::string_view t = TrimSpace(line);
    re2::StringPiece path;
    if (in_block) {
      if (t.starts_with(")")) {
        in_block = false;
      } else if (t.empty() || t.starts_with("//")) {
      } else if (RE2::PartialMatch(line, p.goBlockLine, &path)) {
        hits.push_back({std::string(path.data(), path.size()), number});
      }
      // Inside a block no line reaches the single-import branch, so only a line starting with ")"
      // can end the block.
      return;
    }
    // The one-line form is tried first; a line starting with "import" opens a block only if that
    // fails and the line holds a parenthesis.
    if (RE2::PartialMatch(line, p.goSingle, &path)) {
      hits.push_back({std::string(path.data(), path.size()), number});
    } else if (t.starts_with("import")) {
      if (t.find('(') != std::string_view::npos) in_block = true;
    }
  });
}

// Reports modules, not the names taken from them: "from a.b import c" gives "a.b". A relative form
// such as "from . import c" gives nothing, because the module has to start with a letter or
// underscore.
void PythonImportHits(std::string_view text, std::vector<knowledgeImportHit>& hits) {
  const KnowledgeCodePatterns& p = CodePatterns();
  forEachKnowledgeLine(text, 1, [&](std::string_view line, int number) {
    re2::StringPiece module;
    if (RE2::PartialMatch(line, p.pyFrom, &module)) {
      hits.push_back({std::string(module.data(), module.size()), number});
      return;
    }
    re2::StringPiece rest_piece;
    if (!RE2::PartialMatch(line, p.pyImport, &rest_piece)) return;
    const std::string_view rest(rest_piece.data(), rest_piece.size());
    std::size_t start = 0;
    // Splits the list at commas and keeps the first word of each piece, which drops an alias. For
    // "os, numpy as np" the first comma is at 2 and gives "os"; the second piece gives "numpy",
    // then start becomes 16, past the length of 15, and the loop ends.
    while (start <= rest.size()) {
      std::size_t comma = rest.find(',', start);
      if (comma == std::string_view::npos) comma = rest.size();
      const std::string_view piece = TrimSpace(rest.substr(start, comma - start));
      std::size_t word_end = 0;
      while (word_end < piece.size() && !IsSpaceRune(static_cast<unsigned char>(piece[word_end]))) {
        ++word_end;
      }
      // A piece can be empty, as after a trailing comma; it then yields no hit.
      if (word_end > 0) hits.push_back({std::string(piece.substr(0, word_end)), number});
      start = comma + 1;
    }
  });
}

void JSImportHits(std::string_view text, std::vector<knowledgeImportHit>& hits) {
  const KnowledgeCodePatterns& p = CodePatterns();
  forEachKnowledgeLine(text, 1, [&](std::string_view line, int number) {
    re2::StringPiece spec;
    // The patterns are tried independently, so one line can give a hit for each of them, but a
    // single pattern reports only its first match on the line.
    for (const RE2* re : {&p.jsFrom, &p.jsBare, &p.jsRequire}) {
      if (RE2::PartialMatch(line, *re, &spec)) {
        hits.push_back({std::string(spec.data(), spec.size()), number});
      }
    }
  });
}

bool KnowledgeWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// Lists the paths where a test for this file would lie, in the same directory; it does not check
// that they exist. "pkg/a.py" gives "pkg/test_a.py" and "pkg/a_test.py", and "ui/app.tsx" gives
// "ui/app.test.tsx" and "ui/app.spec.tsx". The extension is compared case-sensitively.
std::vector<std::string> knowledgeTestFilePaths(std::string_view relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  const std::string dir(slash == std::string_view::npos ? "" : relative_path.substr(0, slash + 1));
  const std::string_view name =
      slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = name.substr(dot);
  const std::string stem(name.substr(0, dot));
  // Turns away names such as ".go", which have no stem, and "main.", whose extension is a bare
  // dot.
  if (stem.empty() || ext.size() <= 1) return {};
  // A file that is already named like a test gets no candidates, so "a_test.go" does not lead to
  // "a_test_test.go".
  if (stem.ends_with("_test") || stem.ends_with(".test") || stem.ends_with(".spec") ||
      stem.starts_with("test_")) {
    return {};
  }
  if (ext == ".go") return {dir + stem + "_test.go"};
  if (ext == ".py") return {dir + "test_" + stem + ".py", dir + stem + "_test.py"};
  for (std::string_view js : {".js", ".ts", ".jsx", ".tsx"}) {
    if (ext == js) {
      return {dir + stem + ".test" + std::string(js), dir + stem + ".spec" + std::string(js)};
    }
  }
  return {};
}

// Expects the extension with its dot and in lower case, the form ImportExtension returns. Hit
// lines count from 1 at the start of the text, so a caller holding a chunk has to add the chunk's
// own offset.
std::vector<knowledgeImportHit> knowledgeImportHits(std::string_view extension,
                                                    std::string_view text) {
  std::vector<knowledgeImportHit> hits;
  if (extension == ".go") {
    GoImportHits(text, hits);
  } else if (extension == ".py") {
    PythonImportHits(text, hits);
  } else if (extension == ".js" || extension == ".ts" || extension == ".jsx" ||
             extension == ".tsx" || extension == ".mjs" || extension == ".cjs") {
    JSImportHits(text, hits);
  }
  return hits;
}

bool knowledgeLineCallsSymbol(std::string_view line, std::string_view name) {
  // An empty name would be found at every position and make any line that starts with a
  // parenthesis look like a call.
  if (name.empty()) return false;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = line.find(name, from);
    if (at == std::string_view::npos) return false;
    // Moves on before the boundary test, so the continue below cannot find the same place again.
    // Looking for "run" in "rerun(run (x))", the match at 2 follows a word byte and is passed
    // over; the one at 6 follows "(" and, after one space, meets the parenthesis at 10.
    from = at + 1;
    if (at > 0 && KnowledgeWordByte(static_cast<unsigned char>(line[at - 1]))) continue;
    std::size_t k = at + name.size();
    while (k < line.size() && line[k] == ' ') ++k;
    if (k < line.size() && line[k] == '(') return true;
  }
}

// Goes by the first characters alone, so the line must come in trimmed, and code with a comment
// after it does not count as a comment.
bool knowledgeLineIsComment(std::string_view trimmed_line) {
  return trimmed_line.starts_with("//") || trimmed_line.starts_with("#") ||
         trimmed_line.starts_with("*") || trimmed_line.starts_with("/*") ||
         trimmed_line.starts_with("*/");
}

void appendKnowledgeTestedByEdges(KnowledgeRelationInputs& in, std::string_view profile) {
  if (!KnowledgeCodeProfile(profile) || in.fileNodes.testedBy.empty()) return;
  // The chunk of each test file's first evidence row that lies in one.
  std::unordered_map<std::string_view, const store::KnowledgeChunk*> first_chunk;
  // Seeds the map with just the test nodes, so the evidence pass can ignore other nodes and the
  // at() lookup below always finds its key. The keys are views, so the ids must stay unchanged
  // while the map is in use.
  for (const KnowledgeFileNodeLookups::TestedFile& t : in.fileNodes.testedBy) {
    first_chunk.emplace(t.test, nullptr);
  }
  for (const store::KnowledgeEvidence& e : in.snapshot.Evidence) {
    if (e.NodeID.empty()) continue;
    const auto test = first_chunk.find(e.NodeID);
    // Takes the first row whose chunk is found; while the result is still null, a later row for
    // the same test can fill it.
    if (test != first_chunk.end() && test->second == nullptr) test->second = in.Chunk(e.ChunkID);
  }
  for (const KnowledgeFileNodeLookups::TestedFile& t : in.fileNodes.testedBy) {
    const store::KnowledgeChunk* chunk = first_chunk.at(t.test);
    // An edge has to cite a chunk, so a test without one gets none.
    if (chunk == nullptr) continue;
    in.edges.Append(t.file, t.test, "tested_by", chunk->ID, chunk->StartLine, chunk->EndLine);
  }
}

void appendKnowledgeImportEdges(KnowledgeRelationInputs& in, std::string_view profile) {
  if (!KnowledgeCodeProfile(profile) || in.fileNodes.byLabel.empty()) return;
  store::KnowledgeGraphSnapshot& snapshot = in.snapshot;
  // Holds copies of the ids rather than pointers to nodes, because adding a module can move the
  // elements of Nodes.
  std::unordered_map<std::string, std::string> module_by_label;  // normalised; the last wins
  for (const store::KnowledgeNode& n : snapshot.Nodes) {
    if (n.Kind == "module") module_by_label.insert_or_assign(n.NormalizedLabel, n.ID);
  }
  // Nodes and Evidence grow here, Chunks never.
  for (const store::KnowledgeChunk& chunk : snapshot.Chunks) {
    const store::KnowledgeFile* file = in.File(chunk.FileID);
    if (file == nullptr) continue;
    const auto source = in.fileNodes.byLabel.find(file->RelativePath);
    if (source == in.fileNodes.byLabel.end()) continue;
    const std::string ext = ImportExtension(file->RelativePath);
    for (const knowledgeImportHit& hit : knowledgeImportHits(ext, chunk.Text)) {
      const std::string target(TrimSpace(hit.text));
      std::string normalized = normalizeKnowledgeLabel(target);
      if (target.empty() || normalized.empty()) continue;
      const int line = chunk.StartLine + hit.line - 1;
      auto module = module_by_label.find(normalized);
      // A module is created at its first import and entered in the map, so later imports with the
      // same normalised label, from this or another file, point to the same node. The label is
      // moved into the map only after the node has been built from it.
      if (module == module_by_label.end()) {
        std::string id =
            appendKnowledgeFactNode(snapshot, "module", target, normalized, chunk.ID, line);
        module = module_by_label.emplace(std::move(normalized), std::move(id)).first;
      }
      in.edges.Append(source->second, module->second, "imports", chunk.ID, line, line);
    }
  }
}

void appendKnowledgeConfiguredByEdges(KnowledgeRelationInputs& in, std::string_view profile) {
  const KnowledgeFileNodeLookups& files = in.fileNodes;
  if (!KnowledgeCodeProfile(profile) || files.byLowerLabel.empty()) return;
  const RE2& pattern = CodePatterns().configuredBy;
  for (const store::KnowledgeChunk& chunk : in.snapshot.Chunks) {
    const store::KnowledgeFile* file = in.File(chunk.FileID);
    if (file == nullptr) continue;
    const std::string lower_path = ToLowerASCII(file->RelativePath);
    const auto source = files.byLowerLabel.find(lower_path);
    if (source == files.byLowerLabel.end()) continue;
    // Manifests are targets only; one that mentions another gives no edge.
    if (KnowledgeManifestName(knowledgeLastPathElement(lower_path))) continue;
    const std::size_t slash = lower_path.rfind('/');
    // Keeps the slash, so "web/app/main.ts" gives "web/app/", and a file at the root gives an
    // empty prefix that leaves the mention as the whole path.
    const std::string prefix =
        slash == std::string::npos ? std::string() : lower_path.substr(0, slash) + "/";
    forEachKnowledgeLine(chunk.Text, chunk.StartLine, [&](std::string_view line, int number) {
      std::size_t pos = 0;
      re2::StringPiece groups[2];
      while (pos <= line.size() &&
             pattern.Match(line, pos, line.size(), RE2::UNANCHORED, groups, 2)) {
        // The match points into the line, so the pointer difference is its offset; adding its
        // length gives where the next search starts. The step is at least one byte, which
        // guarantees that the loop ends.
        const std::size_t end =
            static_cast<std::size_t>(groups[0].data() - line.data()) + groups[0].size();
        pos = end > pos ? end : pos + 1;
        const std::string mention =
            ToLowerASCII(std::string_view(groups[1].data(), groups[1].size()));
        std::string_view target;
        // A manifest beside the file wins over the lookup by bare name. For "web/main.ts" a
        // mention of "package.json" is tried as "web/package.json" first.
        if (const auto same_dir = files.byLowerLabel.find(prefix + mention);
            same_dir != files.byLowerLabel.end()) {
          target = same_dir->second;
        } else if (const auto named = files.byOnlyLowerName.find(mention);
                   named != files.byOnlyLowerName.end()) {
          target = named->second;
        }
        if (target.empty() || target == source->second) continue;
        in.edges.Append(source->second, target, "configured_by", chunk.ID, number, number);
      }
    });
  }
}

// Links symbols declared in the same file. With no parsing of scopes, a call is credited to the
// nearest declaration above it, and the callee may be declared before or after that line.
void appendKnowledgeCallEdges(KnowledgeRelationInputs& in, std::string_view profile) {
  if (!KnowledgeCodeProfile(profile) || in.symbolsOfFile.empty()) return;
  using Citation = KnowledgeRelationInputs::Citation;
  const std::vector<store::KnowledgeNode>& nodes = in.snapshot.Nodes;  // not added to here
  for (const store::KnowledgeChunk& chunk : in.snapshot.Chunks) {
    const auto found = in.symbolsOfFile.find(chunk.FileID);
    if (found == in.symbolsOfFile.end()) continue;
    const KnowledgeRelationInputs::Citations& decls = found->second;
    // Both searches rely on the declarations being sorted by line. The zero is a filler, since the
    // comparison looks at the line only.
    auto declared_on = [&](int number) {
      return std::binary_search(
          decls.begin(), decls.end(), Citation{0, number},
          [](const Citation& a, const Citation& b) { return a.line < b.line; });
    };
    forEachKnowledgeLine(chunk.Text, chunk.StartLine, [&](std::string_view line, int number) {
      if (declared_on(number) || knowledgeLineIsComment(TrimSpace(line))) return;
      // A call needs an opening parenthesis; most lines have none.
      if (line.find('(') == std::string_view::npos) return;
      const auto after = std::upper_bound(decls.begin(), decls.end(), number,
                                          [](int n, const Citation& d) { return n < d.line; });
      if (after == decls.begin()) return;
      const Citation& caller = *(after - 1);
      for (const Citation& callee : decls) {
        // A symbol that calls itself gets no edge.
        if (callee.node == caller.node) continue;
        if (!knowledgeLineCallsSymbol(line, nodes[callee.node].Label)) continue;
        in.edges.Append(nodes[caller.node].ID, nodes[callee.node].ID, "calls", chunk.ID, number,
                        number);
      }
    });
  }
}

}  // namespace quarn::agentruntime::knowledge
