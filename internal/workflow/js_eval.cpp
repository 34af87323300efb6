/*
 * Runs a workflow script in an embedded SpiderMonkey context and turns its calls into C++ records.
 * evalJSWorkflowWithin makes a context for each evaluation and hangs an EvalState on it, which the
 * native functions reach through the context's private pointer. Those functions run no agents:
 * they append nodes and expressions to the state, and script objects carry just an index into it.
 * A watchdog thread interrupts the script on cancellation, timeout or memory growth, and must be
 * joined before the context is destroyed. Library loading, initialisation and shutdown are
 * process-wide and guarded by one mutex.
 */
#include "internal/workflow/js_eval.hpp"

#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/friend/StackLimits.h>
#include <jsapi.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "internal/util/shared_library.hpp"

namespace quarn::workflow {
namespace {

// ----- The interpreter's library, opened on first use -----

// The jump stubs and their table, generated from js_symbols.txt: each stub jumps through its
// slot, which stays null until the library is open.
extern "C" void* quarn_js_slots[];
extern "C" const char quarn_js_names[];  // NUL-terminated names, in slot order, then a NUL

constexpr const char* kInterpreterSoname = "libmozjs-102.so.0";

// The global class's hooks are the library's own; they are copied in when it is opened.
JSClassOps g_global_class_ops{};

// Fills the stubs' slots; called once, before the interpreter's first call.
void openInterpreterLibrary() {
  void* library = OpenSharedLibrary(kInterpreterSoname);
  size_t slot = 0;
  // Walks names packed back to back until it meets an empty one: "a\0b\0\0" fills slot 0 with a
  // and slot 1 with b. Names and slots must keep the same order, or a stub would jump to another
  // function.
  for (const char* name = quarn_js_names; *name; name += std::strlen(name) + 1) {
    quarn_js_slots[slot++] = SharedLibrarySymbol(library, kInterpreterSoname, name);
  }
  const void* ops =
      SharedLibrarySymbol(library, kInterpreterSoname, "_ZN2JS21DefaultGlobalClassOpsE");
  std::memcpy(&g_global_class_ops, ops, sizeof g_global_class_ops);
}

// ----- Process-wide interpreter state -----

std::mutex& interpreterMutex() {
  // Built on first use, which comes before ShutdownInterpreter is registered with atexit. Exit
  // work runs in reverse order, so the mutex is still alive when that handler locks it.
  static std::mutex mu;
  return mu;
}
bool g_initialised = false;  // guarded by interpreterMutex()
bool g_shut_down = false;    // guarded by interpreterMutex()
int g_live_contexts = 0;     // guarded by interpreterMutex()

// Contexts are made one at a time: the interpreter asks that its first context be created
// single-threaded, and the self-hosted code set-up is the costly part either way.
JSContext* newInterpreterContext(const EvalLimits& limits, std::string& err) {
  std::lock_guard lock(interpreterMutex());
  // Checked under the same lock that shutdown takes, so no context can be created once shutdown
  // has begun.
  if (g_shut_down) {
    err = "workflow interpreter is shut down";
    return nullptr;
  }
  if (!g_initialised) {
    openInterpreterLibrary();
    if (!JS_Init()) {
      err = "initialise workflow interpreter";
      return nullptr;
    }
    g_initialised = true;
    // The interpreter's helper threads must stop before its library is unloaded at exit.
    std::atexit(ShutdownInterpreter);
  }
  JSContext* cx = JS_NewContext(static_cast<uint32_t>(limits.HeapBytes));
  if (!cx) {
    err = "create workflow interpreter";
    return nullptr;
  }
  JS_SetGCParameter(cx, JSGC_MAX_BYTES, static_cast<uint32_t>(limits.HeapBytes));
  // The recursion checks in exportValue and bodyNodes measure against this quota, so a deeply
  // nested or cyclic value ends in a script exception and not in a native stack overflow.
  JS_SetNativeStackQuota(cx, limits.StackBytes);
  if (!JS::InitSelfHostedCode(cx)) {
    // This context hasn't been counted yet, so it is destroyed directly. Going through
    // destroyInterpreterContext would take one off g_live_contexts for a context that was never
    // added.
    JS_DestroyContext(cx);
    err = "initialise workflow interpreter";
    return nullptr;
  }
  ++g_live_contexts;
  return cx;
}

void destroyInterpreterContext(JSContext* cx) {
  // The count drops only after the context is gone. In the other order, ShutdownInterpreter could
  // see zero and shut the engine down while a context is still being destroyed.
  JS_DestroyContext(cx);
  std::lock_guard lock(interpreterMutex());
  --g_live_contexts;
}

// Resident bytes of the process. Arrays and typed buffers live outside the interpreter's
// capped heap, so the watchdog also bounds how far an evaluation may grow the process.
size_t residentBytes() {
  // The first two fields of statm are total and resident size in pages, so 1000 resident pages of
  // 4096 bytes give 4096000. Any failure returns 0, which the watchdog takes as "unknown" when it
  // is the starting value and then skips the memory check.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int read = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (read != 2) return 0;
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Sets how often memory is sampled. Cancellation and the end of the evaluation wake the watchdog
// through the condition variable, and a nearer deadline shortens the wait.
constexpr auto kMemoryCheckPeriod = std::chrono::milliseconds(50);

// ----- One evaluation -----

struct EvalState {
  // Records made by the script; host objects hold their index.
  std::vector<std::shared_ptr<jsNode>> nodes;
  std::vector<std::shared_ptr<jsExpr>> exprs;
  std::optional<jsWorkflow> workflow;
  std::atomic<bool> interrupt{false};
};

EvalState& stateOf(JSContext* cx) { return *static_cast<EvalState*>(JS_GetContextPrivate(cx)); }

// Returning false ends the script without a pending exception, so a catch block in the script
// can't hold it up. The flag is never cleared during an evaluation, so any later interrupt check
// stops the script too.
bool onInterrupt(JSContext* cx) { return !stateOf(cx).interrupt.load(); }

// Holds the address of g_global_class_ops, whose contents arrive only when the library is opened.
// A global object may therefore be created only after newInterpreterContext has succeeded.
constexpr JSClass kGlobalClass = {
    "global", JSCLASS_GLOBAL_FLAGS, &g_global_class_ops, nullptr, nullptr, nullptr};
constexpr JSClass kNodeClass = {
    "WorkflowNode", JSCLASS_HAS_RESERVED_SLOTS(1), nullptr, nullptr, nullptr, nullptr};
constexpr JSClass kExprClass = {
    "WorkflowExpression", JSCLASS_HAS_RESERVED_SLOTS(1), nullptr, nullptr, nullptr, nullptr};

// Returns false in every case, so a native function can write "return throwText(...)" to fail with
// the exception set. The script sees a plain string, not an Error object.
bool throwText(JSContext* cx, std::string_view text) {
  JS::RootedString str(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size())));
  if (!str) return false;
  JS::RootedValue value(cx, JS::StringValue(str));
  JS_SetPendingException(cx, value);
  return false;
}

// Converting an object can run the script's own toString, so this can fail with whatever exception
// that code throws.
bool toText(JSContext* cx, JS::HandleValue value, std::string& out) {
  JS::RootedString str(cx, JS::ToString(cx, value));
  if (!str) return false;
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, str);
  if (!chars) return false;
  out = chars.get();
  return true;
}

// The slot stores the position the record is about to take, so the first record gets index 0.
// Arenas are only appended to during an evaluation, which keeps earlier indexes valid. The arena
// owns the record; the script object can be collected without affecting it.
template <class Record>
bool wrapRecord(JSContext* cx, const JSClass* cls, std::vector<std::shared_ptr<Record>>& arena,
                std::shared_ptr<Record> record, JS::MutableHandleValue out) {
  JS::RootedObject obj(cx, JS_NewObject(cx, cls));
  if (!obj) return false;
  JS::SetReservedSlot(obj, 0, JS::Int32Value(static_cast<int32_t>(arena.size())));
  arena.push_back(std::move(record));
  out.setObject(*obj);
  return true;
}

// Gives null without raising an exception, so callers can use it to probe a value. The class is
// compared before the slot is read, since objects of other classes may have no such slot, and it
// also tells which arena the index belongs to.
template <class Record>
std::shared_ptr<Record> unwrapRecord(JS::HandleValue value, const JSClass* cls,
                                     const std::vector<std::shared_ptr<Record>>& arena) {
  if (!value.isObject()) return nullptr;
  JSObject* obj = &value.toObject();
  if (JS::GetClass(obj) != cls) return nullptr;
  const int32_t index = JS::GetReservedSlot(obj, 0).toInt32();
  if (index < 0 || static_cast<size_t>(index) >= arena.size()) return nullptr;
  return arena[static_cast<size_t>(index)];
}

std::shared_ptr<jsNode> unwrapNode(JSContext* cx, JS::HandleValue value) {
  return unwrapRecord(value, &kNodeClass, stateOf(cx).nodes);
}

// Script numbers are all doubles, so whole values up to 2^53 in size become integers: 3.0 gives 3.
// Fractions, larger values, NaN and the infinities stay doubles, and so does negative zero, whose
// sign an integer would lose.
Value exportNumber(double d) {
  constexpr double kMaxExact = 9007199254740992.0;  // 2^53
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kMaxExact &&
      !(d == 0 && std::signbit(d))) {
    return Value(static_cast<int64_t>(d));
  }
  return Value(d);
}

bool exportValue(JSContext* cx, JS::HandleValue value, Value& out);

// Takes the object's own enumerable properties and keeps their order, which is why the output is a
// vector of pairs. Reading a property may run a getter. On failure the output may already hold
// some entries.
bool exportOwnProperties(JSContext* cx, JS::HandleObject obj,
                         std::vector<std::pair<std::string, Value>>& out) {
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  if (!JS_Enumerate(cx, obj, &ids)) return false;
  for (size_t i = 0; i < ids.length(); ++i) {
    JS::RootedId id(cx, ids[i]);
    JS::RootedValue key(cx);
    if (!JS_IdToValue(cx, id, &key)) return false;
    std::string name;
    if (!toText(cx, key, name)) return false;
    JS::RootedValue item(cx);
    if (!JS_GetPropertyById(cx, obj, id, &item)) return false;
    Value exported;
    if (!exportValue(cx, item, exported)) return false;
    out.emplace_back(std::move(name), std::move(exported));
  }
  return true;
}

// Copies a script value into a Value that no longer depends on the context. Host records are
// tested before the general object cases, otherwise a node would be exported as a plain map of its
// properties. A function leaves just a Callable marker, and undefined and null both become the
// empty Value.
bool exportValue(JSContext* cx, JS::HandleValue value, Value& out) {
  js::AutoCheckRecursionLimit recursion(cx);
  if (!recursion.check(cx)) return false;
  if (value.isUndefined() || value.isNull()) {
    out = Value();
    return true;
  }
  if (value.isBoolean()) {
    out = Value(value.toBoolean());
    return true;
  }
  if (value.isNumber()) {
    out = exportNumber(value.toNumber());
    return true;
  }
  if (value.isString()) {
    std::string text;
    if (!toText(cx, value, text)) return false;
    out = Value(std::move(text));
    return true;
  }
  if (!value.isObject()) {  // symbols and big integers: their text form
    std::string text;
    if (!toText(cx, value, text)) return false;
    out = Value(std::move(text));
    return true;
  }
  EvalState& st = stateOf(cx);
  if (auto node = unwrapRecord(value, &kNodeClass, st.nodes)) {
    out = Value(std::shared_ptr<const jsNode>(std::move(node)));
    return true;
  }
  if (auto expr = unwrapRecord(value, &kExprClass, st.exprs)) {
    out = Value(std::shared_ptr<const jsExpr>(std::move(expr)));
    return true;
  }
  JS::RootedObject obj(cx, &value.toObject());
  if (JS::IsCallable(obj)) {
    out.v = Callable{};
    return true;
  }
  bool is_array = false;
  if (!JS::IsArrayObject(cx, obj, &is_array)) return false;
  if (is_array) {
    uint32_t length = 0;
    if (!JS::GetArrayLength(cx, obj, &length)) return false;
    ValueList list;
    list.reserve(length);
    // Reads by index up to the length, so a hole comes back as undefined and is stored as an empty
    // Value, which keeps later items at their positions.
    for (uint32_t i = 0; i < length; ++i) {
      JS::RootedValue item(cx);
      if (!JS_GetElement(cx, obj, i, &item)) return false;
      Value exported;
      if (!exportValue(cx, item, exported)) return false;
      list.push_back(std::move(exported));
    }
    out = Value(std::move(list));
    return true;
  }
  std::vector<std::pair<std::string, Value>> props;
  if (!exportOwnProperties(cx, obj, props)) return false;
  ValueMap map;
  for (auto& [key, item] : props) map.insert_or_assign(key, std::move(item));
  out = Value(std::move(map));
  return true;
}

// The body of `workflow` and `phase`: false with an exception pending, or false with
// `text_error` set for a body of the wrong shape (the caller throws that text).
bool bodyNodes(JSContext* cx, JS::HandleValue body, std::vector<std::shared_ptr<const jsNode>>& out,
               std::string& text_error) {
  js::AutoCheckRecursionLimit recursion(cx);
  if (!recursion.check(cx)) return false;
  // A function body is called with no arguments and its result is treated as a body in turn, so a
  // function may return a node, an array or another function. One that keeps returning itself is
  // stopped by the recursion check above.
  if (body.isObject() && JS::IsCallable(&body.toObject())) {
    JS::RootedValue result(cx);
    JS::RootedValue this_value(cx);  // undefined
    if (!JS::Call(cx, this_value, body, JS::HandleValueArray::empty(), &result)) {
      return false;
    }
    return bodyNodes(cx, result, out, text_error);
  }
  if (auto node = unwrapNode(cx, body)) {
    out.push_back(std::move(node));
    return true;
  }
  // Null and undefined throw here. Other primitives become wrapper objects and normally end at the
  // wrong-shape text below.
  JS::RootedObject obj(cx, JS::ToObject(cx, body));
  if (!obj) return false;
  JS::RootedValue phases(cx);
  if (!JS_GetProperty(cx, obj, "phases", &phases)) return false;
  // An options object stands for its phases, so {phases: [a, b]} yields a and b. This is tried
  // before the array case.
  if (!phases.isUndefined()) return bodyNodes(cx, phases, out, text_error);
  bool is_array = false;
  if (!JS::IsArrayObject(cx, obj, &is_array)) return false;
  if (is_array) {
    uint32_t length = 0;
    if (!JS::GetArrayLength(cx, obj, &length)) return false;
    // Nested arrays are flattened in order: [a, [b, c]] gives a, b, c. An empty array is accepted
    // and adds nothing.
    for (uint32_t i = 0; i < length; ++i) {
      JS::RootedValue item(cx);
      if (!JS_GetElement(cx, obj, i, &item)) return false;
      if (!bodyNodes(cx, item, out, text_error)) return false;
    }
    return true;
  }
  text_error = "workflow body must be a node, array, function, or options object";
  return false;
}

bool convertBody(JSContext* cx, JS::HandleValue body,
                 std::vector<std::shared_ptr<const jsNode>>& out) {
  std::string text_error;
  if (bodyNodes(cx, body, out, text_error)) return true;
  // An exception the script has already raised wins over the wrong-shape text.
  if (!text_error.empty() && !JS_IsExceptionPending(cx)) return throwText(cx, text_error);
  return false;
}

bool returnNode(JSContext* cx, JS::CallArgs& args, std::shared_ptr<jsNode> node) {
  EvalState& st = stateOf(cx);
  return wrapRecord(cx, &kNodeClass, st.nodes, std::move(node), args.rval());
}

bool nativeAgent(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() < 1) return throwText(cx, "agent expects a name");
  auto node = std::make_shared<jsNode>();
  node->kind = "agent";
  if (!toText(cx, args[0], node->name)) return false;
  // A missing or undefined second argument leaves the options empty, while null makes ToObject
  // throw.
  if (args.length() >= 2 && !args[1].isUndefined()) {
    JS::RootedObject opts(cx, JS::ToObject(cx, args[1]));
    if (!opts) return false;
    if (!exportOwnProperties(cx, opts, node->opts)) return false;
  }
  return returnNode(cx, args, std::move(node));
}

// Records the call's kind and its exported arguments without working anything out, because no task
// has a result while the script is being evaluated.
template <const char* Kind>
bool nativeDeferred(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto expr = std::make_shared<jsExpr>();
  expr->kind = Kind;
  for (unsigned i = 0; i < args.length(); ++i) {
    Value exported;
    if (!exportValue(cx, args[i], exported)) return false;
    expr->args.push_back(std::move(exported));
  }
  EvalState& st = stateOf(cx);
  return wrapRecord(cx, &kExprClass, st.exprs, std::move(expr), args.rval());
}

// These are named arrays because a string literal can't be a template argument; each instantiation
// takes its kind from one of them.
constexpr char kResult[] = "result";
constexpr char kResultKey[] = "resultKey";
constexpr char kResultLatest[] = "resultLatest";
constexpr char kResults[] = "results";
constexpr char kLog[] = "log";
constexpr char kConcurrency[] = "concurrency";

bool nativeConcurrency(JSContext* cx, unsigned argc, JS::Value* vp) {
  if (argc != 1) return throwText(cx, "concurrency expects 1 argument");
  return nativeDeferred<kConcurrency>(cx, argc, vp);
}

// Stricter than a phase or workflow body: each argument must itself be a node, so an array or
// function is rejected. With no arguments it makes a group without children.
template <const char* Kind>
bool nativeGroup(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto node = std::make_shared<jsNode>();
  node->kind = Kind;
  for (unsigned i = 0; i < args.length(); ++i) {
    auto child = unwrapNode(cx, args[i]);
    if (!child) return throwText(cx, "expected workflow node");
    node->children.push_back(std::move(child));
  }
  return returnNode(cx, args, std::move(node));
}

constexpr char kSeries[] = "series";
constexpr char kParallel[] = "parallel";

bool nativePhase(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() < 2) return throwText(cx, "phase expects a name and body");
  auto node = std::make_shared<jsNode>();
  node->kind = "phase";
  // The body is converted before the name, so child nodes are recorded ahead of their phase, and a
  // body error is the one reported if both would fail.
  if (!convertBody(cx, args[1], node->children)) return false;
  if (!toText(cx, args[0], node->name)) return false;
  return returnNode(cx, args, std::move(node));
}

bool nativeWorkflow(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() < 2) return throwText(cx, "workflow expects a name and body");
  jsWorkflow wf;
  if (!convertBody(cx, args[1], wf.children)) return false;
  JS::RootedString name(cx, JS::ToString(cx, args[0]));
  if (!name) return false;
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, name);
  if (!chars) return false;
  wf.name = chars.get();
  EvalState& st = stateOf(cx);
  // Replaces any earlier workflow, so the last call in a script decides the outcome. It is stored
  // before concurrency is read, so the limit below is written to the stored copy and not to wf.
  st.workflow = wf;
  JS::RootedObject body(cx, JS::ToObject(cx, args[1]));
  if (!body) return false;
  JS::RootedValue concurrency(cx);
  if (!JS_GetProperty(cx, body, "concurrency", &concurrency)) return false;
  if (!concurrency.isUndefined()) {
    double n = 0;
    if (!JS::ToNumber(cx, concurrency, &n)) return false;
    // Casting NaN or an out-of-range double to an integer is undefined, so NaN becomes 0 and the
    // rest is clamped first. For example 2.9 gives 2, and Infinity gives 10^15.
    if (std::isnan(n)) n = 0;
    n = std::trunc(std::clamp(n, -1e15, 1e15));
    st.workflow->concurrency = static_cast<int64_t>(n);
  }
  args.rval().setString(name);
  return true;
}

bool defineGlobals(JSContext* cx, JS::HandleObject global) {
  // The order the language lists them in.
  return JS_DefineFunction(cx, global, "agent", nativeAgent, 2, 0) &&
         JS_DefineFunction(cx, global, "result", nativeDeferred<kResult>, 1, 0) &&
         JS_DefineFunction(cx, global, "resultKey", nativeDeferred<kResultKey>, 2, 0) &&
         JS_DefineFunction(cx, global, "resultLatest", nativeDeferred<kResultLatest>, 1, 0) &&
         JS_DefineFunction(cx, global, "results", nativeDeferred<kResults>, 1, 0) &&
         JS_DefineFunction(cx, global, "log", nativeDeferred<kLog>, 0, 0) &&
         JS_DefineFunction(cx, global, "concurrency", nativeConcurrency, 1, 0) &&
         JS_DefineFunction(cx, global, "parallel", nativeGroup<kParallel>, 0, 0) &&
         JS_DefineFunction(cx, global, "series", nativeGroup<kSeries>, 0, 0) &&
         JS_DefineFunction(cx, global, "phase", nativePhase, 2, 0) &&
         JS_DefineFunction(cx, global, "workflow", nativeWorkflow, 2, 0);
}

// The text of the pending exception: a thrown text as it is, an error object with its name
// and where it was raised.
std::string pendingExceptionText(JSContext* cx) {
  JS::ExceptionStack stack(cx);
  // Takes the exception off the context, so the conversions below start with none pending.
  if (!JS::StealPendingExceptionStack(cx, &stack)) return "workflow source failed";
  JS::RootedValue exception(cx, stack.exception());
  if (exception.isString()) {
    std::string text;
    if (toText(cx, exception, text)) return text;
    JS_ClearPendingException(cx);
  }
  JS::ErrorReportBuilder report(cx);
  // NoSideEffects keeps the report from running script code, such as a toString defined on the
  // thrown object.
  if (!report.init(cx, stack, JS::ErrorReportBuilder::NoSideEffects)) {
    JS_ClearPendingException(cx);
    return "workflow source failed with an exception";
  }
  std::string text = report.toStringResult() ? report.toStringResult().c_str() : "";
  constexpr std::string_view kUncaught = "uncaught exception: ";
  if (text.starts_with(kUncaught)) text.erase(0, kUncaught.size());
  if (const JSErrorReport* r = report.report(); r && r->lineno > 0) {
    text += " (line " + std::to_string(r->lineno) + ")";
  }
  return text;
}

}  // namespace

Result<jsWorkflow> evalJSWorkflowWithin(const Context& ctx, std::string_view source,
                                        std::chrono::nanoseconds limit, const EvalLimits& limits) {
  // A context that is already done is answered before the cost of creating an interpreter.
  if (ctx.IsDone()) return Fail(ContextError(ctx));
  std::string create_error;
  JSContext* cx = newInterpreterContext(limits, create_error);
  if (!cx) return Fail(create_error);
  // Lives on this stack frame and must be attached before any script runs, since the native
  // functions and the interrupt callback all reach it through the context.
  EvalState state;
  JS_SetContextPrivate(cx, &state);
  JS_AddInterruptCallback(cx, onInterrupt);

  std::atomic<bool> timed_out{false};
  std::optional<Error> interrupt_reason;  // written by the watchdog before it interrupts
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // guarded by mu

  std::jthread watchdog([&] {
    // A zero or negative limit means no deadline.
    const auto deadline = limit > std::chrono::nanoseconds::zero()
                              ? std::optional(std::chrono::steady_clock::now() + limit)
                              : std::nullopt;
    auto wake = ctx.OnCancel([&] {
      // The watchdog holds mu from its check of the context until it waits. Taking mu here means
      // the notification can't fall between the two and be lost.
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    const size_t start_resident = residentBytes();
    // Growth is measured over the whole process from this starting point. With a 64 MiB heap
    // limit, the script is stopped once resident memory has risen by more than 256 MiB.
    const size_t growth_limit = 4 * limits.HeapBytes;
    std::unique_lock lock(mu);
    while (!finished) {
      if (ctx.IsDone()) {
        // In each branch the reason is written before the flag and the request. The evaluating
        // thread reads it only after joining the watchdog, so it needs no lock.
        interrupt_reason = ContextError(ctx);
        state.interrupt.store(true);
        JS_RequestInterruptCallback(cx);
        return;
      }
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        timed_out.store(true);
        interrupt_reason = Error(kEvalTimedOut);
        state.interrupt.store(true);
        JS_RequestInterruptCallback(cx);
        return;
      }
      if (const size_t now_resident = residentBytes();
          start_resident > 0 && now_resident > start_resident + growth_limit) {
        interrupt_reason = Error("workflow source evaluation ran out of memory");
        state.interrupt.store(true);
        JS_RequestInterruptCallback(cx);
        return;
      }
      auto wake_at = std::chrono::steady_clock::now() + kMemoryCheckPeriod;
      if (deadline && *deadline < wake_at) wake_at = *deadline;
      cv.wait_until(lock, wake_at);
    }
  });

  bool ran = false;
  std::string failure;
  bool has_failure_text = false;
  {
    // This inner scope makes the rooted values and the realm go away before the context is
    // destroyed, as the engine requires.
    JS::RealmOptions realm_options;
    JS::RootedObject global(
        cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, realm_options));
    if (global) {
      JSAutoRealm realm(cx, global);
      if (JS::InitRealmStandardClasses(cx) && defineGlobals(cx, global)) {
        JS::CompileOptions options(cx);
        options.setFileAndLine("workflow.js", 1);
        JS::SourceText<mozilla::Utf8Unit> text;
        JS::RootedValue result(cx);
        // Borrowed means the engine doesn't take ownership of the text, so source has to stay
        // valid for the whole evaluation.
        ran = text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed) &&
              JS::Evaluate(cx, options, text, &result);
      }
      // Read while the realm is still entered. A script stopped by the interrupt callback leaves
      // nothing pending, and the reason then comes from the watchdog.
      if (!ran && JS_IsExceptionPending(cx)) {
        failure = pendingExceptionText(cx);
        has_failure_text = true;
      }
    }
  }
  {
    std::lock_guard lock(mu);
    // Set under mu so the watchdog either sees it at its next check or is already waiting and gets
    // the notification.
    finished = true;
    cv.notify_all();
  }
  // The join has to come before the context is destroyed, since the watchdog may still be calling
  // JS_RequestInterruptCallback on it.
  watchdog.join();
  // The nodes are shared pointers, so the workflow keeps its tree alive after the state's arenas
  // are gone.
  std::optional<jsWorkflow> workflow = std::move(state.workflow);
  JS_SetContextPrivate(cx, nullptr);
  destroyInterpreterContext(cx);

  // A script that reached its end counts even if the deadline passed at that moment; only a
  // cancelled context still turns it into a failure.
  if (ran) {
    if (ctx.IsDone()) return Fail(ContextError(ctx));
    if (workflow) return std::move(*workflow);
    return Fail("source must call workflow(name, body)");
  }
  // The order decides which cause is reported: a timeout comes before a cancellation that followed
  // it, and both come before the watchdog's memory error and the script's own exception.
  if (timed_out.load()) return Fail(kEvalTimedOut);
  if (ctx.IsDone()) return Fail(ContextError(ctx));
  if (interrupt_reason) return Fail(*interrupt_reason);
  if (has_failure_text) return Fail(failure);
  // An error the script cannot catch: the interpreter ran out of memory.
  return Fail("workflow source evaluation failed: out of memory");
}

void ShutdownInterpreter() {
  std::lock_guard lock(interpreterMutex());
  // Only the first call does anything, so an explicit call and the atexit handler can both happen.
  // If a context is still live then, JS_ShutDown is skipped for good, but new contexts are refused
  // from that point on.
  if (g_shut_down) return;
  g_shut_down = true;
  if (g_initialised && g_live_contexts == 0) JS_ShutDown();
}

}  // namespace quarn::workflow
