/*
 * Exercises the evaluator end to end: sources go in as text, and the tests check the resulting
 * tree, the exported option values and the failures. Table cases go through eval, which supplies a
 * background context and a wide time limit, while the tests of time, cancellation and memory call
 * evalJSWorkflowWithin with bounds of their own. shape folds a node tree into one string, so that
 * a table row can state the whole expected structure.
 */
#include "internal/workflow/js_eval.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quarn::workflow {
namespace {

using std::chrono::seconds;

// Twenty seconds is only a ceiling for a hung interpreter; no test that uses this helper expects
// to reach it.
Result<jsWorkflow> eval(std::string_view source) {
  return evalJSWorkflowWithin(Context::Background(), source, seconds(20));
}

// The top-level nodes as "kind:name" with their children in brackets.
std::string shape(const std::vector<std::shared_ptr<const jsNode>>& nodes) {
  // The colon is written even for a nameless node and brackets only around children, so an empty
  // series gives "series:" and a phase p holding agent a gives "phase:p[agent:a]".
  std::string out;
  for (const auto& node : nodes) {
    if (!out.empty()) out += " ";
    out += node->kind + ":" + node->name;
    if (!node->children.empty()) out += "[" + shape(node->children) + "]";
  }
  return out;
}

TEST(EvalJSWorkflow, BuildsTheTreeOrFailsWithTheLanguagesMessages) {
  struct Case {
    const char* source;
    const char* name;   // expected workflow name, when it evaluates
    const char* shape;  // expected node shape
    int64_t concurrency;
    const char* error;  // expected error prefix, when it fails
  };
  // The rows also pin conversions: the last workflow call wins, nested arrays and functions are
  // flattened into the parent's children, the name 42 becomes "42", and the concurrency '3'
  // becomes 3.
  const Case cases[] = {
      {"let x = 1;", "", "", 0, "source must call workflow(name, body)"},
      {"workflow('one', [agent('a')]); workflow('two', [agent('b')]);", "two", "agent:b", 0, ""},
      {"workflow('empty', [])", "empty", "", 0, ""},
      {"workflow('w', {concurrency: 2, phases: [phase('p', [agent('a', {prompt: 'x'})])]})", "w",
       "phase:p[agent:a]", 2, ""},
      {"workflow('w', {concurrency: 2})", "", "", 0,
       "workflow body must be a node, array, function, or options object"},
      {"workflow('w', [[agent('a')], () => [agent('b'), agent('c')]])", "w",
       "agent:a agent:b agent:c", 0, ""},
      {"workflow('w', agent('solo'))", "w", "agent:solo", 0, ""},
      {"workflow('w', [series(), parallel(agent('a'), series(agent('b')))])", "w",
       "series: parallel:[agent:a series:[agent:b]]", 0, ""},
      {"workflow(42, {concurrency: '3', phases: []})", "42", "", 3, ""},
      {"workflow('w', [series(agent('a'), 'text')])", "", "", 0, "expected workflow node"},
      {"workflow('w', [parallel(null)])", "", "", 0, "expected workflow node"},
      {"workflow('w')", "", "", 0, "workflow expects a name and body"},
      {"workflow('w', [phase('p')])", "", "", 0, "phase expects a name and body"},
      {"workflow('w', [agent()])", "", "", 0, "agent expects a name"},
      {"workflow('w', [agent('a', {key: concurrency()})])", "", "", 0,
       "concurrency expects 1 argument"},
      {"workflow('w', [agent('a', null)])", "", "", 0, "TypeError"},
      {"workflow('w', () => { throw 'my own failure'; })", "", "", 0, "my own failure"},
      {"try { agent(); } catch (e) { workflow('caught:' + e, []); }", "caught:agent expects a name",
       "", 0, ""},
      {"workflow('w', [agent('a', {prompt: 'x'}) ", "", "", 0, "SyntaxError"},
      {"console.log('x'); workflow('w', [])", "", "", 0, "ReferenceError"},
  };
  for (const Case& c : cases) {
    // All rows share the same assertion lines, so the trace is what tells which source failed.
    SCOPED_TRACE(c.source);
    auto wf = eval(c.source);
    // An empty literal starts with the terminating zero, so a row with "" as its error expects
    // success.
    if (*c.error) {
      ASSERT_FALSE(wf);
      // Only the prefix is compared, because the words after "SyntaxError" or "TypeError" are the
      // interpreter's own.
      EXPECT_TRUE(wf.error().message().starts_with(c.error)) << wf.error().message();
      continue;
    }
    ASSERT_TRUE(wf) << wf.error().message();
    EXPECT_EQ(wf->name, c.name);
    EXPECT_EQ(shape(wf->children), c.shape);
    EXPECT_EQ(wf->concurrency, c.concurrency);
  }
}

// Whole numbers such as 3 arrive as int64_t and 1.5 as double. 2 ** 60 and -0 must stay double as
// well: the first lies beyond 2^53, and an integer cannot hold the sign of the second.
TEST(EvalJSWorkflow, ExportsOptionValuesByTheExportRule) {
  auto wf = eval(R"(
    const r = result('scan.api');
    workflow('w', [agent('a', {
      prompt: 'see ' + r, ref: r, n: 3, f: 1.5, big: 2 ** 60, negzero: -0, ok: true,
      none: null, undef: undefined, list: [1, 'two', [3]], obj: {z: 1, a: log('x', 2)},
      fn: () => 1, tools: 'read'
    })]))");
  ASSERT_TRUE(wf) << wf.error().message();
  ASSERT_EQ(wf->children.size(), 1u);
  const auto& opts = wf->children[0]->opts;
  // The map is for lookup by name only; it sorts its keys, so the check of the script's order has
  // to read opts itself.
  std::map<std::string, Value> by_name(opts.begin(), opts.end());
  EXPECT_EQ(opts.front().first, "prompt");  // the script's order
  // Adding r to a string happens inside the script and leaves plain text, whereas passing r by
  // itself, as ref does, keeps the expression.
  EXPECT_EQ(ValueText(by_name["prompt"]), "see [object Object]");
  ASSERT_NE(by_name["ref"].Expr(), nullptr);
  EXPECT_EQ(by_name["ref"].Expr()->kind, "result");
  EXPECT_EQ(std::get<int64_t>(by_name["n"].v), 3);
  EXPECT_EQ(std::get<double>(by_name["f"].v), 1.5);
  EXPECT_TRUE(std::holds_alternative<double>(by_name["big"].v));
  EXPECT_TRUE(std::holds_alternative<double>(by_name["negzero"].v));
  EXPECT_EQ(std::get<bool>(by_name["ok"].v), true);
  EXPECT_TRUE(by_name["none"].IsNone());
  // Presence is checked first because operator[] inserts an empty value for a missing key, which
  // would make the next line pass without the option.
  ASSERT_TRUE(by_name.contains("undef"));
  EXPECT_TRUE(by_name["undef"].IsNone());
  EXPECT_EQ(ValueText(by_name["list"]), "[1 two [3]]");
  ASSERT_NE(by_name["obj"].Map(), nullptr);
  EXPECT_EQ(by_name["obj"].Map()->at("a").Expr()->kind, "log");
  EXPECT_TRUE(std::holds_alternative<Callable>(by_name["fn"].v));
  EXPECT_EQ(ValueText(by_name["tools"]), "read");
}

// Exponent form starts below 0.0001 and for large round values, with at least two exponent digits:
// 1e-5 gives "1e-05", while 0.0001 and 123456.5 stay plain. Map entries print in key order,
// whatever the order they were given in.
TEST(EvalJSWorkflow, TextRuleFormsNumbersAsTheLanguageDoes) {
  const std::pair<Value, const char*> cases[] = {
      {Value(1.5e6), "1.5e+06"},
      {Value(1e-5), "1e-05"},
      {Value(0.25), "0.25"},
      {Value(123456.5), "123456.5"},
      {Value(1e21), "1e+21"},
      {Value(0.0001), "0.0001"},
      {Value(-2.5), "-2.5"},
      {Value(int64_t{-7}), "-7"},
      {Value(), "<nil>"},
      {Value(false), "false"},
      {Value(ValueMap{{"b", 1}, {"a", "x"}}), "map[a:x b:1]"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(ValueText(value), text);
}

TEST(EvalJSWorkflow, EndlessLoopIsCutOffAtTheTimeLimit) {
  const auto started = std::chrono::steady_clock::now();
  auto wf =
      evalJSWorkflowWithin(Context::Background(), "for (;;) {}", std::chrono::milliseconds(300));
  ASSERT_FALSE(wf);
  EXPECT_EQ(wf.error().message(), "workflow source evaluation timed out");
  // The kind is checked besides the text, since callers can tell a timeout from other failures
  // through IsError.
  EXPECT_TRUE(IsError(wf.error(), kEvalTimedOut));
  // The slack over 300 ms is for slow machines; the point is that the loop ends at all.
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(15));
}

TEST(EvalJSWorkflow, CancellingTheCallerInterruptsWithTheContextsError) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The thread holds its own copy of cancel, and the jthread joins in its destructor, before ctx
  // and cancel go away.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  // The limit is far beyond the 200 ms of the canceller, so the run can only pass by ending
  // through the context.
  auto wf = evalJSWorkflowWithin(ctx, "while (true) {}", seconds(60));
  ASSERT_FALSE(wf);
  EXPECT_EQ(wf.error().message(), "context canceled");
  EXPECT_TRUE(IsError(wf.error(), kCanceled));
}

TEST(EvalJSWorkflow, MemoryAndRecursionLimitsFailTheEvaluationOnly) {
  // The sources use up memory through many distinct strings, memory through one growing array, and
  // the stack. The "+ 1" after the recursive call keeps it from being a tail call, so each level
  // needs its frame.
  const char* sources[] = {
      "let parts = []; for (;;) parts.push('x'.repeat(4096) + parts.length);",
      "let a = []; for (let i = 0; ; i++) a[i] = i + 0.5;",
      "function down(n) { return down(n + 1) + 1; } down(0);",
  };
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    auto wf = evalJSWorkflowWithin(Context::Background(), source, seconds(60));
    ASSERT_FALSE(wf);
    // The exact text is left open; ruling out the timeout shows that a resource limit ended the
    // run and not the clock.
    EXPECT_NE(wf.error().message(), "workflow source evaluation timed out");
  }
  // The process carries on: the next evaluation works.
  EXPECT_TRUE(eval("workflow('after', [])"));
}

TEST(EvalJSWorkflow, EightEvaluationsOnEightThreadsAtOnce) {
  // All slots exist before the threads start and each thread writes only its own, so the vector
  // needs no lock.
  std::vector<std::string> names(8);
  {
    // The inner scope joins the threads at its closing brace, so names is read only after the last
    // write.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < names.size(); ++i) {
      threads.emplace_back([i, &names] {
        // The counting loop gives each interpreter some work, so that the evaluations are likely
        // to overlap.
        std::string source =
            "let n = 0; for (let k = 0; k < 200000; k++) n += k;"
            "workflow('w" +
            std::to_string(i) + "', [parallel(agent('a', {prompt: 'p'}), agent('b'))])";
        auto wf = evalJSWorkflowWithin(Context::Background(), source, seconds(60));
        // A failed evaluation leaves its error text in the slot, where the comparison below prints
        // it. Success gives "w3:1" for i = 3: the parallel node is the one top-level child, and
        // its two agents are not counted.
        names[i] = wf ? wf->name + ":" + std::to_string(wf->children.size()) : wf.error().message();
      });
    }
  }
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], "w" + std::to_string(i) + ":1");
}

}  // namespace
}  // namespace quarn::workflow
