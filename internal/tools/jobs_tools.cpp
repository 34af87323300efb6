// The jobs and kill tools: list, inspect, clean up and stop the bash tool's background jobs.
#include <algorithm>
#include <cmath>

#include "internal/tools/bash.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/tools/jobs.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::tools {
namespace {

constexpr std::string_view kJobsParameters = R"json({
	"type": "object",
	"properties": {
		"jobId": {
			"type": "integer",
			"description": "Optional: get detailed status of a specific job by ID"
		},
		"cleanup": {
			"type": "boolean",
			"description": "Remove finished jobs from the list"
		}
	}
})json";

constexpr std::string_view kKillParameters = R"json({
	"type": "object",
	"properties": {
		"jobId": {
			"type": "integer",
			"description": "The job ID to kill"
		}
	},
	"required": ["jobId"]
})json";

// The job number of a JSON number argument, truncated towards zero.
std::optional<int64_t> JobID(const ToolArgs& args) {
  auto it = args.find("jobId");
  // A missing jobId and one of another type give the same empty result. The jobs tool then lists
  // everything, while the kill tool reports an error.
  if (it == args.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  // Fractions are dropped, not rounded: 2.7 gives 2 and -0.5 gives 0.
  return static_cast<int64_t>(std::trunc(it->get<double>()));
}

// Keeps the bash tool alive and asks it for the job manager on each call, as that is where the
// jobs are registered.
class JobsTool final : public Tool {
 public:
  explicit JobsTool(std::shared_ptr<BashTool> bash) : bash_(std::move(bash)) {}
  std::string Description() const override {
    return "List and check status of background jobs started with bash async=true. Shows running "
           "and finished jobs.";
  }
  std::string Name() const override { return "jobs"; }
  std::string Parameters() const override { return std::string(kJobsParameters); }
  std::vector<std::string> PromptGuidelines() const override { return {}; }
  std::string PromptSnippet() const override { return "List and manage background jobs"; }

  // The arguments are tried in a fixed order: cleanup first, then jobId, then the full list. A
  // cleanup that is false or not a boolean is ignored, so jobId still counts.
  Result<ToolResult> Execute(const Context&, const ToolArgs& args) override {
    auto jobs = bash_->GetJobManager();
    ToolResult result;
    if (auto it = args.find("cleanup"); it != args.end() && it->is_boolean() && it->get<bool>()) {
      for (const auto& job : jobs->ListJobs()) {
        // Running jobs are skipped, so cleanup never drops one that could still need the kill
        // tool. The reply is the same when nothing was removed.
        if (job->IsDone()) jobs->RemoveJob(job->ID);
      }
      result.Text = "Cleaned up finished jobs.";
      return result;
    }
    if (auto id = JobID(args)) {
      auto job = jobs->GetJob(*id);
      // An unknown number is an error, unlike an empty list, which is a normal reply.
      if (!job) return Fail(Sprintf("job %d not found", *id));
      result.Text = job->Detail(jobs->Now());
      return result;
    }
    auto list = jobs->ListJobs();
    if (list.empty()) {
      result.Text = "No background jobs.";
      return result;
    }
    // Sorting by ID shows the jobs in the order they were numbered, whatever order ListJobs
    // returns.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->ID < b->ID; });
    // Read once, so that the elapsed times on all lines refer to the same moment.
    const Time now = jobs->Now();
    for (const auto& job : list) result.Text += job->Status(now) + "\n";
    return result;
  }

 private:
  std::shared_ptr<BashTool> bash_;
};

// Finds jobs through the bash tool as JobsTool does, so numbers from the jobs list work here when
// both were given the same one.
class KillTool final : public Tool {
 public:
  explicit KillTool(std::shared_ptr<BashTool> bash) : bash_(std::move(bash)) {}
  std::string Description() const override {
    return "Stop a running background job started with bash async=true.";
  }
  std::string Name() const override { return "kill"; }
  std::string Parameters() const override { return std::string(kKillParameters); }
  std::vector<std::string> PromptGuidelines() const override { return {}; }
  std::string PromptSnippet() const override { return "Stop a running background job"; }

  // Checks the argument, then that the job exists, then whether it has ended, and only then sends
  // the signal. It does not wait for the process to exit, so a listing right afterwards may still
  // show the job as running.
  Result<ToolResult> Execute(const Context&, const ToolArgs& args) override {
    auto id = JobID(args);
    if (!id) return Fail("jobId is required");
    auto jobs = bash_->GetJobManager();
    auto job = jobs->GetJob(*id);
    if (!job) return Fail(Sprintf("job %d not found", *id));
    ToolResult result;
    // A job that has already ended is no error for the caller: there is nothing left to stop, so
    // the reply is ordinary text.
    if (job->IsDone()) {
      result.Text = Sprintf("Job %d already finished.", *id);
      return result;
    }
    if (auto st = jobs->KillJob(*id); !st) {
      return Fail(Errorf("failed to kill job %d: %w", *id, st.error()));
    }
    result.Text = Sprintf("Sent kill signal to job %d (PID: %d).", *id, job->PID);
    return result;
  }

 private:
  std::shared_ptr<BashTool> bash_;
};

}  // namespace

std::shared_ptr<Tool> NewJobsTool(std::shared_ptr<BashTool> bash) {
  return std::make_shared<JobsTool>(std::move(bash));
}

std::shared_ptr<Tool> NewKillTool(std::shared_ptr<BashTool> bash) {
  return std::make_shared<KillTool>(std::move(bash));
}

}  // namespace quarn::tools
