// What an agent reads before it speaks: the context files of a deep project, a large skills
// catalogue, the assembled system prompt, and one memory edit. The "bytes" counters give the
// size of the text that goes into every request.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/contextfiles/context_files.hpp"
#include "internal/memory/store.hpp"
#include "internal/prompt/system_prompt.hpp"
#include "internal/skills/manager.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn {
namespace {

using testsupport::TempDir;

constexpr int kDepth = 12;
constexpr int kSkills = 200;

std::string Paragraphs(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "- Keep functions short and name them after what they do; rule " + std::to_string(i) +
            ".\n";
  }
  return text;
}

// A work directory twelve levels down, an AGENTS.md of about 7 KB at every level.
std::string DeepProject(TempDir& tmp) {
  std::string rel;
  for (int i = 0; i < kDepth; ++i) {
    rel += (i ? "/" : "") + std::string("level") + std::to_string(i);
    tmp.Write(rel + "/AGENTS.md", Paragraphs(100));
  }
  return (tmp / rel).string();
}

void BM_ContextFilesDeepProject(benchmark::State& state) {
  TempDir tmp;
  const std::string project = DeepProject(tmp);
  size_t bytes = 0;
  for (auto _ : state) {
    auto found = contextfiles::LoadContextFiles(project, (tmp / "config").string(), {"NOTES.md"});
    std::string text = contextfiles::BuildContextString(found);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ContextFilesDeepProject)->Unit(benchmark::kMicrosecond);

// 200 project skills with three references each, loaded and listed as a session does.
void BM_SkillsCatalogueLoad(benchmark::State& state) {
  TempDir tmp;
  testsupport::ScopedEnv config_dir("QUARN_DIR", (tmp / "config").c_str());
  for (int i = 0; i < kSkills; ++i) {
    const std::string dir = "work/.skills/skill-" + std::to_string(i);
    tmp.Write(dir + "/SKILL.md", "---\ndescription: Skill number " + std::to_string(i) +
                                     "\n---\n# Skill\n### 1. Guide (references/guide.md) [已加载]\n"
                                     "- [API](references/api.md)\n- [Checklist](check.txt)\n" +
                                     Paragraphs(40));
    tmp.Write(dir + "/references/guide.md", Paragraphs(20));
  }
  const std::string work = (tmp / "work").string();
  size_t bytes = 0;
  for (auto _ : state) {
    skills::Manager catalogue("", skills::ProjectSkillDirs(work));
    if (!catalogue.Load()) state.SkipWithError("load failed");
    std::string text = catalogue.BuildAllSkillsContext();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SkillsCatalogueLoad)->Unit(benchmark::kMillisecond);

// The whole prompt of an agent with every section and a 90 KB context text.
void BM_SystemPromptAllSections(benchmark::State& state) {
  TempDir tmp;
  const std::string project = DeepProject(tmp);
  prompt::SystemPromptOptions options;
  options.ExtraContext =
      contextfiles::BuildContextString(contextfiles::LoadContextFiles(project, "", {}));
  options.MultiAgent = options.DelegateMode = options.Workflows = options.Authored = true;
  const std::vector<std::string> tools = {"read", "ls",     "grep", "find", "plan", "write",
                                          "edit", "insert", "bash", "jobs", "kill", "skill_ref"};
  for (const auto& name : tools) options.ToolSnippets[name] = "Does what " + name + " says";
  const prompt::Environment env{.os = "linux", .arch = "amd64", .shell = "/bin/bash"};
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text =
        prompt::BuildSystemPromptFor(env, "agent", tools, project, Paragraphs(30), options);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SystemPromptAllSections)->Unit(benchmark::kMicrosecond);

// One entry added to a memory file of 1000 entries: read, edit, write under the file lock.
void BM_MemoryAdd(benchmark::State& state) {
  TempDir tmp;
  memory::Store store("", (tmp / "work").string());
  std::string content = "# Agent Memory\n\n## User Profile\n";
  for (int i = 0; i < 1000; ++i) content += "- fact " + std::to_string(i) + "\n";
  content += "\n## Working Memory\n\n## Lessons Learned\n";
  if (!store.WriteAll(content)) state.SkipWithError("write failed");
  for (auto _ : state) {
    if (!store.Add("Working Memory", "step")) state.SkipWithError("add failed");
    state.PauseTiming();
    if (!store.WriteAll(content)) state.SkipWithError("write failed");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MemoryAdd)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarn
