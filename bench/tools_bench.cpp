// The agent's hands: shell command latency with and without the sandbox, the memory of a
// command that prints without end, and the file tools on files far larger than their caps.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "internal/sandbox/manager.hpp"
#include "internal/tools/registry.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::tools {
namespace {

namespace fs = std::filesystem;

double MaxRSSMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

struct Bench {
  testsupport::TempDir tmp;
  std::string dir = [this] {
    fs::create_directories(tmp / "w");
    return fs::canonical(tmp / "w").string();
  }();
  std::shared_ptr<Registry> registry =
      NewRegistryWithConfig(RegistryConfig{.WorkDir = dir, .EnvVars = EnvMap{}});

  Result<ToolResult> Run(std::string_view tool, std::string_view args) {
    return registry->Get(tool)->Execute(Context::Background(), *ParseJSON(args));
  }
};

void RunCommand(benchmark::State& state, Bench& b, std::string_view args) {
  for (auto _ : state) {
    auto result = b.Run("bash", args);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(result->Text);
  }
}

void BM_BashEchoDirect(benchmark::State& state) {
  Bench b;
  RunCommand(state, b, R"({"command":"echo hi"})");
}
BENCHMARK(BM_BashEchoDirect)->Unit(benchmark::kMillisecond);

void BM_BashEchoSandboxed(benchmark::State& state) {
  Bench b;
  auto manager = sandbox::NewManagerWithOptions(b.dir, sandbox::Options{});
  auto standard = manager->GetForLevel(sandbox::Level::kStandard);
  if (!standard) {
    state.SkipWithError(standard.error().message().c_str());
    return;
  }
  b.registry->SetSandbox(*standard);
  RunCommand(state, b, R"({"command":"echo hi"})");
}
BENCHMARK(BM_BashEchoSandboxed)->Unit(benchmark::kMillisecond);

// 200 MB of output: memory stays at the stream caps.
void BM_BashEndlessOutput(benchmark::State& state) {
  Bench b;
  const double before = MaxRSSMiB();
  RunCommand(state, b, R"({"command":"yes | head -c 200000000"})");
  state.counters["maxrss_growth_MiB"] = MaxRSSMiB() - before;
}
BENCHMARK(BM_BashEndlessOutput)->Unit(benchmark::kMillisecond)->Iterations(3);

std::string WriteLines(const Bench& b, std::string_view name, size_t megabytes) {
  const std::string path = b.dir + "/" + std::string(name);
  std::ofstream out(path, std::ios::binary);
  std::string block;
  for (int i = 0; i < 16384; ++i) block += std::string(63, 'q') + "\n";  // 1 MiB
  for (size_t i = 0; i < megabytes; ++i) out << block;
  return path;
}

// The read cap over a 1 GiB file: the whole file is streamed for its line count.
void BM_ReadHugeFile(benchmark::State& state) {
  Bench b;
  WriteLines(b, "huge.txt", 1024);
  const double before = MaxRSSMiB();
  for (auto _ : state) {
    auto result = b.Run("read", R"({"path":"huge.txt"})");
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(result->Text);
  }
  state.counters["maxrss_growth_MiB"] = MaxRSSMiB() - before;
  state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(1) << 30));
}
BENCHMARK(BM_ReadHugeFile)->Unit(benchmark::kMillisecond)->Iterations(3);

// A line at the head of a 1 GiB file: validated, scanned and copied as streams.
void BM_InsertHeadOfHugeFile(benchmark::State& state) {
  Bench b;
  WriteLines(b, "huge.txt", 1024);
  const double before = MaxRSSMiB();
  for (auto _ : state) {
    auto result = b.Run("insert", R"({"path":"huge.txt","content":"x","position":{"type":"head"}})");
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
  }
  state.counters["maxrss_growth_MiB"] = MaxRSSMiB() - before;
  state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(1) << 30));
}
BENCHMARK(BM_InsertHeadOfHugeFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quarn::tools
