// Skill markets: a cached search whose install marks rescan 1,000 skill folders, and a
// 20 MiB install from a loopback market, each beside a yardstick run from outside.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "internal/skillhub/clients.hpp"
#include "internal/skillhub/service.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "testsupport/market_server.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/zip_writer.hpp"

namespace quarn::skillhub {
namespace {

namespace fs = std::filesystem;

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double StatusMiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The size test guards the index after it, and the colon makes the match cover the whole field
    // name, not just a prefix of a longer one.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      // The kernel reports these fields in kB. stod skips the blanks after the colon and stops at
      // the unit, so "VmRSS:   20480 kB" gives 20480 / 1024 = 20.
      return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
  }
  // An absent field or an unreadable file reads as 0, not as an error.
  return 0;
}

// Starts a new peak: the fixture's own allocations would otherwise hide the install's.
void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

void RunShell(benchmark::State& state, const std::string& script) {
  ProcessOptions options;
  options.argv = {"sh", "-c", script};
  auto run = RunProcess(Context::Background(), options);
  if (!run) state.SkipWithError(run.error().message().c_str());
}

// 1,000 installed skills in a project folder and a market whose search lists 20 of them.
struct SearchFixture {
  // Declared first because the initializer of `project` uses it; members are destroyed in reverse
  // order, so the service and the markets go before the folder does.
  testsupport::TempDir tmp;
  testsupport::FakeMarkets markets;
  std::string project = (tmp / "work/.quarn/skills").string();
  std::shared_ptr<Service> service;

  SearchFixture() {
    ordered_json results = ordered_json::array();
    for (int i = 0; i < 1000; ++i) {
      std::string slug = "skill-" + std::to_string(i);
      fs::create_directories(project + "/" + slug);
      std::ofstream(project + "/" + slug + "/SKILL.md") << "# " << slug << "\n";
      // The stream is a temporary, so each file is flushed and closed at the end of its statement,
      // before the service is created.
      std::ofstream(project + "/" + slug + "/.quarn-skillhub.json")
          << R"({"market": ")" << kSkillHubMarket << R"(", "id": ")" << slug << R"(", "slug": ")"
          << slug << R"(", "version": "1.0.0"})"
          << "\n";
      // Picks i = 0, 50, ... 950, which makes 20 results, all of them installed. The market offers
      // 1.0.1 while the metadata on disk says 1.0.0.
      if (i % 50 == 0) results.push_back({{"slug", slug}, {"version", "1.0.1"}});
    }
    markets.hub.On("GET", "/api/v1/search",
                   testsupport::Json(200, WriteJSON(ordered_json{{"results", results}})));
    service = NewServiceForWorkDir((tmp / "global").string(), (tmp / "work").string(), {},
                                   {NewSkillHubClient(markets.hub_url())});
  }
};

SearchFixture& Search() {
  // Built on the first call and then shared by both search benchmarks, so the 1,000 folders are
  // written once and outside the timed loops.
  static SearchFixture fixture;
  return fixture;
}

void BM_CachedSearchMarks20Of1000(benchmark::State& state) {
  auto& f = Search();
  SearchQuery query;
  query.Query = "skill";
  // An untimed search with the same query comes first, so the loop measures repeats of it.
  if (!f.service->Search(Context::Background(), kSkillHubMarket, query)) {
    state.SkipWithError("first search failed");
    return;
  }
  for (auto _ : state) {
    auto page = f.service->Search(Context::Background(), kSkillHubMarket, query);
    // The count is checked before the first item is indexed; 20 is what the fixture's `i % 50`
    // yields.
    if (!page || page->Items.size() != 20 || !page->Items[0].Installed) {
      state.SkipWithError("search lost its marks");
      return;
    }
  }
  state.counters["market_requests"] = double(f.markets.hub.request_count());
}
BENCHMARK(BM_CachedSearchMarks20Of1000)->Unit(benchmark::kMillisecond);

void BM_YardstickFindMetadata(benchmark::State& state) {
  auto& f = Search();
  for (auto _ : state) {
    // Metadata sits at <project>/<slug>/.quarn-skillhub.json, hence depth 2. The fixture does not
    // create the global folder, so find may complain and fail; the redirect and the final `true`
    // keep that from counting as an error.
    RunShell(state, "find '" + f.project + "' '" + (f.tmp / "global").string() +
                        "' -maxdepth 2 -name .quarn-skillhub.json -exec cat {} + >/dev/null "
                        "2>&1; true");
  }
}
BENCHMARK(BM_YardstickFindMetadata)->Unit(benchmark::kMillisecond);

// A 20 MiB archive of 400 stored files of random bytes.
struct InstallFixture {
  testsupport::TempDir tmp;
  testsupport::FakeMarkets markets;
  std::shared_ptr<SkillHubClient> client;

  InstallFixture() {
    // A fixed seed gives the same archive contents on every run.
    std::mt19937_64 rng(7);
    std::vector<testsupport::ZipEntry> entries(400);
    entries[0].name = "SKILL.md";
    entries[0].data = "# big\n";
    for (int i = 1; i < 400; ++i) {
      entries[i].name = "files/f" + std::to_string(i);
      // Integer division gives 52,428 bytes a file; 399 such files make about 19.95 MiB, and
      // SKILL.md is the remaining entry.
      entries[i].data.resize(20 * 1024 * 1024 / 400);
      for (auto& c : entries[i].data) c = char(rng());
    }
    testsupport::FakeSkill skill;
    skill.slug = "big";
    skill.archive = MakeZip(entries);
    markets.AddHubSkill(skill);
    client = NewSkillHubClient(markets.hub_url());
  }
};

InstallFixture& Installs() {
  static InstallFixture fixture;
  return fixture;
}

void BM_Install20MiB400Files(benchmark::State& state) {
  auto& f = Installs();
  std::string target = (f.tmp / "skills").string();
  double growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The order matters: the peak is reset first, then the baseline is read, both off the clock,
    // so VmHWM afterwards covers only what follows.
    ResetPeakRSS();
    double before = StatusMiB("VmRSS");
    state.ResumeTiming();
    InstallRequest request;
    request.ID = "big";
    request.Scope = "global";
    request.TargetDir = target;
    auto result = Install(Context::Background(), f.client.get(), request);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    state.PauseTiming();
    // Keeps the largest growth of all iterations: a baseline of 60 MiB and a peak of 85 give 25.
    // It is read before the clean-up, so that work cannot raise the peak.
    growth = std::max(growth, StatusMiB("VmHWM") - before);
    // Every iteration installs into a folder that is not there yet.
    fs::remove_all(target);
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth_MiB"] = growth;
}
BENCHMARK(BM_Install20MiB400Files)->Unit(benchmark::kMillisecond);

void BM_YardstickCurlUnzip(benchmark::State& state) {
  auto& f = Installs();
  std::string dir = (f.tmp / "curl").string();
  std::string url = f.markets.hub_url() + "/api/v1/download?slug=big";
  for (auto _ : state) {
    // The steps are chained with &&, so a failed download is never unzipped. The quotes keep the
    // shell from treating the `?` in the URL as a pattern.
    RunShell(state, "mkdir -p '" + dir + "' && cd '" + dir + "' && curl -s -o x.zip '" + url +
                        "' && unzip -q x.zip -d d");
    state.PauseTiming();
    // Removed off the clock; leftover files would make the next unzip ask before overwriting.
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_YardstickCurlUnzip)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn::skillhub
