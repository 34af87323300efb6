// Evaluation of a workflow source in the embedded ECMAScript interpreter. The interpreter's
// headers stay inside js_eval.cpp; nothing else in the program includes them.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/workflow/value.hpp"

namespace quarn::workflow {

inline const ErrorKind kEvalTimedOut{"workflow source evaluation timed out"};

/// What one evaluation may use besides its time: the interpreter's heap and the native stack
/// of its recursion. Running out of either fails the evaluation, never the process.
struct EvalLimits {
  size_t HeapBytes = size_t{64} << 20;
  size_t StackBytes = size_t{1} << 20;
};

/// Runs `source` in a fresh interpreter on the calling thread and returns its last
/// `workflow` call. A positive `limit` bounds the run ("workflow source evaluation timed
/// out"); `ctx` ending interrupts it with the context's error. Other failures carry the
/// interpreter's text (syntax errors, uncaught exceptions, "source must call
/// workflow(name, body)"). Safe from several threads at once, each with its own interpreter.
Result<jsWorkflow> evalJSWorkflowWithin(const Context& ctx, std::string_view source,
                                        std::chrono::nanoseconds limit,
                                        const EvalLimits& limits = {});

/// Releases the interpreter's process-wide state. Call once at program end, after the last
/// evaluation; evaluations afterwards fail with "workflow interpreter is shut down".
void ShutdownInterpreter();

}  // namespace quarn::workflow
