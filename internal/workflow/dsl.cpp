/*
 * Turns the raw option values of an agent node into fields of an AgentTask. resolveJSValue walks a
 * value and hands each deferred expression to resolveExpr, which resolves text arguments through
 * resolveJSValue again, so expressions can nest. applyJSAgentOption then stores one resolved value
 * at a time. The first failure ends the work and is returned to the caller.
 */
#include "internal/workflow/dsl.hpp"

#include <algorithm>
#include <cmath>

#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::workflow {

namespace {

// Resolves the argument first, so it may itself be an expression, such as a result whose text
// names another result. A missing argument and one that does not resolve to text give the same
// error.
Result<std::string> textArgument(resultSource& run, const Context& ctx, const jsExpr& expr,
                                 size_t index) {
  if (index >= expr.args.size()) return Fail(Sprintf("%s expects a string", expr.kind));
  Value resolved = QUARN_TRY(resolveJSValue(run, ctx, expr.args[index]));
  const std::string* text = resolved.Text();
  if (!text) return Fail(Sprintf("%s expects a string", expr.kind));
  return *text;
}

Result<Value> resolveExpr(resultSource& run, const Context& ctx, const jsExpr& expr) {
  if (expr.kind == "result") {
    std::string name = QUARN_TRY(textArgument(run, ctx, expr, 0));
    auto found = run.lookupResult(name, "");
    if (!found) return Fail(Sprintf("workflow result %q not found", name));
    return Value(found->Result);
  }
  if (expr.kind == "resultKey") {
    std::string name = QUARN_TRY(textArgument(run, ctx, expr, 0));
    std::string key = QUARN_TRY(textArgument(run, ctx, expr, 1));
    // An empty key passes this check, and the lookup then works as it does for "result".
    QUARN_TRY(validateInstanceKey(key));
    auto found = run.lookupResult(name, key);
    if (!found) return Fail(Sprintf("workflow result %q with key %q not found", name, key));
    return Value(found->Result);
  }
  if (expr.kind == "resultLatest") {
    std::string base = QUARN_TRY(textArgument(run, ctx, expr, 0));
    auto found = run.latestResultForBase(base);
    if (!found) return Fail(Sprintf("workflow result %q not found", base));
    return Value(found->Result);
  }
  if (expr.kind == "results") {
    std::string filter = QUARN_TRY(textArgument(run, ctx, expr, 0));
    return Value(run.resultsText(filter));
  }
  if (expr.kind == "log") {
    std::string line;
    for (size_t i = 0; i < expr.args.size(); ++i) {
      Value resolved = QUARN_TRY(resolveJSValue(run, ctx, expr.args[i]));
      if (i > 0) line += " ";
      line += ValueText(resolved);
    }
    // Logging is a side effect of resolving: each time the expression is resolved, another line is
    // added to the run.
    run.appendLog(line);
    return Value(line);
  }
  if (expr.kind == "concurrency") {
    return expr.args.empty() ? Value() : expr.args[0];
  }
  return Fail(Sprintf("unknown workflow expression %s", expr.kind));
}

}  // namespace

Result<Value> resolveJSValue(resultSource& run, const Context& ctx, const Value& value) {
  // Tested again at every nested item, so a cancelled run stops partway through a large list or
  // map.
  if (ctx.IsDone()) return Fail(ContextError(ctx));
  if (value.IsNone()) return value;
  // What an expression yields is returned as it is and not walked again.
  if (const jsExpr* expr = value.Expr()) return resolveExpr(run, ctx, *expr);
  if (const ValueMap* map = value.Map()) {
    ValueMap out;
    for (const auto& [key, item] : *map) out[key] = QUARN_TRY(resolveJSValue(run, ctx, item));
    return Value(std::move(out));
  }
  if (const ValueList* list = value.List()) {
    ValueList out;
    out.reserve(list->size());
    for (const auto& item : *list) out.push_back(QUARN_TRY(resolveJSValue(run, ctx, item)));
    return Value(std::move(out));
  }
  return value;
}

// Expects a value that resolveJSValue has already been through; it does not look for expressions
// itself.
Status applyJSAgentOption(AgentTask& task, const std::string& name, const Value& value) {
  if (name == "key") {
    task.InstanceKey = ValueText(value);
    return validateInstanceKey(task.InstanceKey);
  }
  if (name == "mode") {
    task.Mode = ValueText(value);
    return Ok();
  }
  if (name == "tools") {
    const ValueList* list = value.List();
    if (!list) return Fail("tools expects an array");
    for (const auto& item : *list) task.Tools.push_back(ValueText(item));
    return Ok();
  }
  if (name == "prompt") {
    task.Prompt = ValueText(value);
    return Ok();
  }
  if (name == "workDir") {
    task.WorkDir = ValueText(value);
    return Ok();
  }
  if (name == "maxIterations") {
    if (const auto* i = std::get_if<int64_t>(&value.v)) {
      task.MaxIterations = *i;
    } else if (const auto* d = std::get_if<double>(&value.v); d && std::isfinite(*d)) {
      // Clamped before the cast because converting a double outside the int64_t range is
      // undefined. The fraction is dropped toward zero: 2.7 gives 2, -2.7 gives -2, and 1e30 gives
      // 9000000000000000000. NaN, infinities and values that are not numbers end as 0 below.
      task.MaxIterations = static_cast<int64_t>(std::trunc(std::clamp(*d, -9e18, 9e18)));
    } else {
      task.MaxIterations = 0;
    }
    return Ok();
  }
  if (name == "systemPromptExtra") {
    task.SystemPromptExtra = ValueText(value);
    return Ok();
  }
  return Fail(Sprintf("unknown agent option %s", name));
}

Status validateInstanceKey(const std::string& key) {
  if (key.empty()) return Ok();
  if (TrimSpace(key) != key) return Fail("must not have leading or trailing whitespace");
  // Brackets are kept out because lookupResult finds a keyed result under name[key].
  if (key.find_first_of("[]\n\r\t") != std::string::npos) {
    return Fail("must not contain brackets or control whitespace");
  }
  return Ok();
}

}  // namespace quarn::workflow
