// Settings on the start-up road: the defaults (a copy of the whole catalogue), a full load of
// the global and project files, a save, model presets and the command matcher.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/config/command_rules.hpp"
#include "internal/config/resolve.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/config/settings_json.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::config {
namespace {

void BM_DefaultSettings(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DefaultSettings());
}
BENCHMARK(BM_DefaultSettings)->Unit(benchmark::kMicrosecond);

// A global file with a provider entry and a few keys, and a project file, as a user has them.
void BM_LoadSettingsWithMeta(benchmark::State& state) {
  testsupport::TempDir tmp;
  auto old_cwd = std::filesystem::current_path();
  ::setenv("QUARN_DIR", (tmp.path() / "cfg").c_str(), 1);
  tmp.Write("cfg/settings.json", R"({"defaultModel": "gpt-5.5", "defaultProvider": "openai",
      "providers": {"openai": {"apiKey": "${OPENAI_API_KEY}"},
                    "mine": {"baseUrl": "http://127.0.0.1:1", "models": [{"id": "m"}]}},
      "sandbox": {"enabled": true}, "theme": "light"})");
  tmp.Write("project/.quarn/settings.json", R"({"defaultMode": "plan"})");
  std::filesystem::current_path(tmp.path() / "project");
  for (auto _ : state) {
    auto loaded = LoadSettingsWithMeta();
    if (!loaded) state.SkipWithError(loaded.error().message().c_str());
    benchmark::DoNotOptimize(loaded);
  }
  std::filesystem::current_path(old_cwd);
  ::unsetenv("QUARN_DIR");
}
BENCHMARK(BM_LoadSettingsWithMeta)->Unit(benchmark::kMicrosecond);

void BM_MarshalDefaults(benchmark::State& state) {
  Settings defaults = DefaultSettings();
  for (auto _ : state) benchmark::DoNotOptimize(MarshalSettings(defaults));
}
BENCHMARK(BM_MarshalDefaults)->Unit(benchmark::kMicrosecond);

// An id only the case-insensitive second pass finds: the slowest preset lookup.
void BM_PresetByIDIgnoringCase(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PresetModelConfig("", "GEMINI-3.8-FLASH", nullptr));
}
BENCHMARK(BM_PresetByIDIgnoringCase)->Unit(benchmark::kMicrosecond);

void BM_MatchCommandRules(benchmark::State& state) {
  const std::vector<std::string> exact = {"make test", "npm ci"};
  const std::vector<std::string> prefixes = {"go ", "make ", "git ", "npm ", "yarn ", "node "};
  for (auto _ : state) {
    benchmark::DoNotOptimize(MatchCommandRules(
        "git status && git diff --stat | cat; go test ./... && make build", exact, prefixes));
  }
}
BENCHMARK(BM_MatchCommandRules);

}  // namespace
}  // namespace quarn::config
