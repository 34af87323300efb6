// Content search and file finding on a generated tree of 20,000 files (about 200 MB) with
// nested ignore files, each timed beside the command-line searchers rg and fdfind run on the
// same tree. Compare the times of a pair (BM_Grep*/BM_Rg*, BM_Find*/BM_Fd*) for the ratio.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/util/process.hpp"
#include "pkg/contentsearch/grep.hpp"
#include "pkg/filefinder/finder.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// Times content searches and file finding over one shared directory tree, in process and as child
// processes. TreeRoot builds the tree on its first call and returns the same path afterwards.
// Grep, FindGlob and RunOutside all call it before their timing loop, so building the tree is not
// part of the measured time. Each loop turns a failed call into SkipWithError and returns, and
// otherwise stores the size of the result in a counter that the next iteration overwrites. The BM_
// functions only choose the pattern, the limit or the command line.
constexpr int kFiles = 20000;
// File sizes are drawn from half of this to one and a half times it, 5,250 to 15,749 bytes, and
// the last line may run a little over.
constexpr size_t kMeanFileBytes = 10500;

const char* const kWords[] = {
    "int", "return", "struct", "class", "const", "static", "void", "if", "else", "for", "while",
    "value", "buffer", "count", "index", "result", "error", "node", "list", "map", "string",
    "size_t", "auto", "template", "namespace", "public", "private", "=", "==", "+", "->", "(",
    ")", "{", "}", ";", "//", "handle", "request", "response", "parse", "write", "read",
    "config", "options", "context", "stream", "thread", "mutex", "lock", "data", "path"};

// A deterministic tree: nested directories, a .gitignore at the top and in some directories,
// ignored build output and logs, a rare token in a handful of files.
std::string TreeRoot() {
  static const std::string root = [] {
    std::string dir = (fs::temp_directory_path() / "quarn-search-bench-v1").string();
    // The tree is kept between runs. A directory without the marker comes from an interrupted
    // build and is rebuilt from nothing. A change to the generator below shows only after the
    // directory name changes or the old tree is deleted.
    if (fs::exists(dir + "/.complete")) return dir;
    fs::remove_all(dir);
    // rg and fdfind apply .gitignore rules by default only inside a git repository, so the root
    // has to look like one.
    fs::create_directories(dir + "/.git");
    std::ofstream(dir + "/.git/HEAD") << "ref: refs/heads/main\n";
    std::ofstream(dir + "/.gitignore") << "*.log\nbuild/\n/dist\n*.tmp\n!keep.tmp\n";
    // The standard fixes this engine's output for a given seed, and the code reduces it with %
    // because library distributions may differ between implementations.
    std::mt19937_64 rng(42);
    std::vector<std::string> dirs;
    for (int a = 0; a < 20; ++a) {
      for (int b = 0; b < 10; ++b) {
        for (int c = 0; c < 5; ++c) {
          dirs.push_back("pkg" + std::to_string(a) + "/mod" + std::to_string(b) + "/part" +
                         std::to_string(c));
        }
      }
    }
    for (size_t i = 0; i < dirs.size(); ++i) {
      fs::create_directories(dir + "/" + dirs[i]);
      if (i % 10 == 0) {
        std::ofstream(dir + "/" + dirs[i] + "/.gitignore") << "generated/\n*.bak\n!important.bak\n";
      }
    }
    std::string text;
    for (int f = 0; f < kFiles; ++f) {
      // There are 20 * 10 * 5 = 1,000 directories, a multiple of the 20 name cases, so each gets
      // 20 files of one kind: files 5, 1005, 2005 and so on are all headers in dirs[5].
      const std::string& d = dirs[static_cast<size_t>(f) % dirs.size()];
      std::string name;
      switch (f % 20) {
        case 0: name = "debug" + std::to_string(f) + ".log"; break;
        case 1: name = "build/out" + std::to_string(f) + ".o.txt"; break;
        case 2: name = "notes" + std::to_string(f) + ".bak"; break;
        case 3: name = "generated/gen" + std::to_string(f) + ".c"; break;
        case 4: name = "script" + std::to_string(f) + ".py"; break;
        case 5: name = "header" + std::to_string(f) + ".h"; break;
        default: name = "file" + std::to_string(f) + ".c"; break;
      }
      std::string path = dir + "/" + d + "/" + name;
      fs::create_directories(fs::path(path).parent_path());
      text.clear();
      size_t want = kMeanFileBytes / 2 + rng() % kMeanFileBytes;
      while (text.size() < want) {
        int words = 3 + static_cast<int>(rng() % 12);
        for (int w = 0; w < words; ++w) {
          text += kWords[rng() % std::size(kWords)];
          if (rng() % 7 == 0) text += std::to_string(rng() % 1000);
          text += ' ';
        }
        if (rng() % 400 == 0) text += "TODO fix this ";
        if (rng() % 900 == 0) text += "FIXME later ";
        // Picks files 7, 1507, up to 19507: 14 files, all plain .c names that no ignore rule
        // covers. The second draw happens only in those files, so changing the condition shifts
        // all random content after it.
        if (f % 1500 == 7 && rng() % 50 == 0) text += "zqxjk_rare_token_" + std::to_string(f) + " ";
        text += '\n';
      }
      std::ofstream(path, std::ios::binary) << text;
    }
    // Must stay the last write, since its presence means that everything before it was finished.
    std::ofstream(dir + "/.complete") << "ok\n";
    return dir;
  }();
  return root;
}

// The root goes last because both tools take the pattern first and the path after it. Starting the
// process is part of each timed iteration.
void RunOutside(benchmark::State& state, std::vector<std::string> argv) {
  const std::string root = TreeRoot();
  ProcessOptions options;
  options.argv = std::move(argv);
  options.argv.push_back(root);
  for (auto _ : state) {
    auto run = RunProcess(Context::Background(), options);
    if (!run) {
      state.SkipWithError(run.error().message().c_str());
      return;
    }
    state.counters["bytes_out"] = static_cast<double>(run->stdout_data.size());
  }
}

void Grep(benchmark::State& state, const std::string& pattern, int64_t max_results) {
  contentsearch::GrepRequest req;
  req.root = TreeRoot();
  req.pattern = pattern;
  req.max_results = max_results;
  for (auto _ : state) {
    auto out = contentsearch::RunGrep(Context::Background(), req);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    state.counters["bytes_out"] = static_cast<double>(out->size());
  }
}

void FindGlob(benchmark::State& state, const std::string& glob, int max_results) {
  filefinder::Options options;
  options.Glob = true;
  options.Pattern = glob;
  options.SearchPaths = {TreeRoot()};
  options.MaxResults = max_results;
  for (auto _ : state) {
    auto paths = filefinder::Find(Context::Background(), options);
    if (!paths) {
      state.SkipWithError(paths.error().message().c_str());
      return;
    }
    state.counters["results"] = static_cast<double>(paths->size());
  }
}

// Every match is collected (no count limit), as the outside searchers print every match.
void BM_GrepLiteral(benchmark::State& s) { Grep(s, "TODO", 0); }
void BM_RgLiteral(benchmark::State& s) { RunOutside(s, {"rg", "-n", "--no-heading", "TODO"}); }
void BM_GrepAlternation(benchmark::State& s) { Grep(s, "TODO|FIXME", 0); }
void BM_RgAlternation(benchmark::State& s) { RunOutside(s, {"rg", "-n", "--no-heading", "TODO|FIXME"}); }
void BM_GrepRare(benchmark::State& s) { Grep(s, "zqxjk_rare_token_\\d+", 0); }
void BM_RgRare(benchmark::State& s) { RunOutside(s, {"rg", "-n", "--no-heading", "zqxjk_rare_token_\\d+"}); }
// The grep tool's default limit of 100 lines: the search stops early.
void BM_GrepLiteralLimited(benchmark::State& s) { Grep(s, "TODO", 100); }
void BM_FindGlob(benchmark::State& s) { FindGlob(s, "*.h", 0); }
void BM_FdGlob(benchmark::State& s) { RunOutside(s, {"fdfind", "-g", "*.h"}); }
void BM_FindGlobLimited(benchmark::State& s) { FindGlob(s, "*.h", 100); }

// Wall time is needed because the CPU time of a child process is not counted in this process's own
// CPU time.
BENCHMARK(BM_GrepLiteral)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RgLiteral)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepAlternation)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RgAlternation)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepRare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RgRare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepLiteralLimited)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindGlob)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FdGlob)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindGlobLimited)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarn
