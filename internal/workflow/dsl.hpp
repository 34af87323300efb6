// What an agent node's options become when its task is built: deferred values resolved
// against the run's results, and the options applied to the task.
#pragma once

#include <optional>
#include <string>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/workflow/records.hpp"
#include "internal/workflow/value.hpp"

namespace quarn::workflow {

/// The run state that deferred values read. Each operation takes the run's lock itself.
class resultSource {
 public:
  virtual ~resultSource() = default;
  virtual std::optional<AgentResult> lookupResult(const std::string& name,
                                                  const std::string& key) = 0;
  virtual std::optional<AgentResult> latestResultForBase(const std::string& base) = 0;
  virtual std::string resultsText(const std::string& filter) = 0;
  virtual void appendLog(const std::string& message) = 0;
};

/// `value` with every deferred value in it (also inside lists and maps) resolved.
Result<Value> resolveJSValue(resultSource& run, const Context& ctx, const Value& value);

/// Applies one resolved option to `task`; "unknown agent option %s" for a name the
/// language does not have.
Status applyJSAgentOption(AgentTask& task, const std::string& name, const Value& value);

/// Empty passes; surrounding white space, brackets, line feeds, carriage returns and tabs
/// fail.
Status validateInstanceKey(const std::string& key);

}  // namespace quarn::workflow
