/*
 * Turns settings JSON into Settings records and back. Reading parses the text, checks its nesting
 * depth, then runs a ReadRecord overload for each record; the overload drives an ObjectReader,
 * which finds keys, descends into nested records and, when destroyed, reports the keys that no
 * read call named. A document is laid over the values already held, so reading several documents
 * into one Settings merges them, while lists are replaced. The public read functions work on
 * copies and move them into place at the end, so a failed read leaves the caller's record as it
 * was. Writing builds an ordered_json, where the order of insertion is the order of the keys in
 * the text, and leaves out many empty or zero values.
 */
#include "internal/config/settings_json.hpp"

#include <algorithm>
#include <concepts>

#include "internal/config/text.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::config {

namespace {

// ---------------------------------------------------------------------------------------
// Reading

Error KeyError(std::string_view key, Error cause) {
  // Adds one key to the error. RecordOver, Any and List call this at their own level, so an error
  // from deep inside a document gathers the name of each enclosing field on its way up.
  return Wrap(std::move(cause), "field " + QuoteJSON(key));
}

Error NotAnObject(const ordered_json& value) {
  return Error("expected an object, got " + std::string(JSONTypeName(value)));
}

// Position of the read within the document, plus the options shared by the whole read. The path
// serves the report of unknown keys; error messages get their field names from KeyError instead.
struct ReadContext {
  std::string path;  // dotted path of the record being read; empty at the top
  // Not owned. Child and Element copy the pointer, so the options have to outlive the whole read.
  const SettingsReadOptions* options;

  // The test for an empty path keeps a leading dot off top-level names: Child("providers") at the
  // top gives "providers", and Child("acme") from there gives "providers.acme".
  ReadContext Child(std::string_view key) const {
    return ReadContext{path.empty() ? std::string(key) : path + "." + std::string(key), options};
  }
  // Zero-based index, without a dot: the third model of that provider has the path
  // "providers.acme.models[2]".
  ReadContext Element(std::size_t index) const {
    return ReadContext{path + "[" + std::to_string(index) + "]", options};
  }
};

// Reads the members of one JSON object, remembering which keys the record knows so that the
// rest can be reported.
class ObjectReader {
 public:
  // Keeps references to both arguments, so the JSON object and the context must outlive the
  // reader.
  ObjectReader(const ordered_json& object, const ReadContext& ctx) : object_(object), ctx_(ctx) {}
  // The report runs at scope end because only then has each read call had its chance to register a
  // key. An early return after a failed read passes through here too.
  ~ObjectReader() { ReportUnknown(); }
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  const ordered_json* Find(std::string_view key) {
    // Registered before the lookup, so a key counts as known whether or not the document holds it.
    known_.push_back(key);
    // The lookup ignores letter case, as does the comparison in ReportUnknown, so a key that is
    // found under another spelling is not reported as unknown.
    return FindKeyFold(object_, key);
  }

  /// A scalar, optional scalar, list of texts or map of scalars.
  template <class T>
  Status Leaf(std::string_view key, T& out) {
    // ReadField does its own lookup and Find is not called, so the key has to be registered by
    // hand. Without this line a scalar that was read would still be reported as unknown.
    known_.push_back(key);
    return ReadField(object_, key, out);
  }

  /// A nested record read key by key; null leaves it as it is.
  template <class T>
  Status Record(std::string_view key, T& out) {
    const ordered_json* value = Find(key);
    // A missing key and an explicit null are treated alike here, because a plain record has no
    // absent state that null could stand for.
    if (value == nullptr || value->is_null()) return Ok();
    return RecordOver(key, *value, out);
  }

  /// An optional record: null makes it absent; an absent one is created empty first.
  template <class T>
  Status OptionalRecord(std::string_view key, std::optional<T>& out) {
    const ordered_json* value = Find(key);
    if (value == nullptr) return Ok();
    if (value->is_null()) {
      out.reset();
      return Ok();
    }
    // Starts from the held record, so members the document omits are kept. With nothing held, an
    // empty object `{}` is enough to make the optional present with default members. `out` is
    // assigned after the read succeeded, so an error does not create it.
    T record = out.value_or(T{});
    QUARN_TRY(RecordOver(key, *value, record));
    out = std::move(record);
    return Ok();
  }

  /// A list of records: the document's list replaces the held one, each element read over a
  /// fresh record (an element never inherits the members of the one it replaces).
  template <class T>
  Status RecordList(std::string_view key, std::vector<T>& out) {
    ReadContext child = ctx_.Child(key);
    // Capturing `child` by reference is sound because List calls the lambda before it returns and
    // does not store it.
    return List(key, out, [&child](const ordered_json& element, std::size_t i, T& fresh) -> Status {
      // A null element is accepted and leaves the fresh record at its defaults, so `[null, {...}]`
      // still gives two entries and the second keeps index 1.
      if (!element.is_null()) {
        if (!element.is_object()) return Fail(NotAnObject(element));
        QUARN_TRY(ReadRecord(element, fresh, child.Element(i)));
      }
      // ReadRecord already creates the field set for an object element. This covers the null
      // element, so that each model read from a list has a field set, even if an empty one.
      if constexpr (std::same_as<T, ModelConfig>) {
        if (!fresh.fieldSet) fresh.fieldSet.emplace();
      }
      return Ok();
    });
  }

  /// A free-form object: its keys are merged into the held object; null makes it absent.
  Status Any(std::string_view key, AnyMap& out) {
    const ordered_json* value = Find(key);
    if (value == nullptr) return Ok();
    // The merge is one level deep, see ReadAnyMap. The key is added here because ReadAnyMap knows
    // only the value.
    if (auto st = ReadAnyMap(*value, out); !st) return Fail(KeyError(key, st.error()));
    return Ok();
  }

  /// A list of free-form objects, replaced whole.
  Status AnyList(std::string_view key, std::vector<AnyMap>& out) {
    // Each element is read into a fresh map, so no merging with the replaced list takes place; a
    // null element stays in the list as a null map.
    return List(key, out, [](const ordered_json& element, std::size_t, AnyMap& fresh) {
      return ReadAnyMap(element, fresh);
    });
  }

  /// Any JSON value, kept as its text.
  Status Raw(std::string_view key, std::string& out) {
    const ordered_json* value = Find(key);
    if (value == nullptr) return Ok();
    // Null becomes the empty text, which the writer treats as absent and leaves out. Other values,
    // scalars included, are kept as the JSON text that WriteJSON gives.
    out = value->is_null() ? std::string() : WriteJSON(*value);
    return Ok();
  }

  /// Marks a key as known without reading it (read elsewhere).
  void Known(std::string_view key) { known_.push_back(key); }

  const ReadContext& context() const { return ctx_; }

  // Static because it needs neither the object nor the context, which lets AnyList use it for
  // elements that have no key of their own.
  static Status ReadAnyMap(const ordered_json& value, AnyMap& out) {
    if (value.is_null()) {
      out = nullptr;
      return Ok();
    }
    if (!value.is_object()) return Fail(NotAnObject(value));
    // The held value may be null, from a default or from an earlier null in a document. It has to
    // become an object before keys can be stored in it.
    if (!out.is_object()) out = ordered_json::object();
    // Top-level keys are merged, nested values are replaced whole. A held `{"a":1,"b":{"x":1}}`
    // read with `{"b":{"y":2}}` becomes `{"a":1,"b":{"y":2}}`; "x" is gone.
    for (const auto& [k, v] : value.items()) out[k] = v;
    return Ok();
  }

 private:
  // Reads the object `value` of `key` over a copy of `out`, which takes the copy only once
  // all of it was read.
  template <class T>
  Status RecordOver(std::string_view key, const ordered_json& value, T& out) {
    // Checked here because ReadRecord expects an object and does not test for one itself. Null was
    // already dealt with by Record and OptionalRecord.
    if (!value.is_object()) return Fail(KeyError(key, NotAnObject(value)));
    T copy = out;
    ReadContext child = ctx_.Child(key);
    // The overloads are defined further down. They are still found when this template is
    // instantiated, because ReadContext lives in the same unnamed namespace and argument-dependent
    // lookup searches there.
    if (auto st = ReadRecord(value, copy, child); !st) return Fail(KeyError(key, st.error()));
    out = std::move(copy);
    return Ok();
  }

  // A list under `key` whose elements `read_element(element, index, fresh)` reads: null
  // empties the held list, an array replaces it whole, anything else is refused.
  template <class T, class ReadElement>
  Status List(std::string_view key, std::vector<T>& out, const ReadElement& read_element) {
    const ordered_json* value = Find(key);
    if (value == nullptr) return Ok();
    if (value->is_null()) {
      out.clear();
      return Ok();
    }
    if (!value->is_array()) {
      return Fail(
          KeyError(key, Error("expected an array, got " + std::string(JSONTypeName(*value)))));
    }
    // The new list is built aside and moved over the held one after the last element. If element 3
    // of 5 fails, the held list keeps its old contents, not the first three new ones.
    std::vector<T> list;
    list.reserve(value->size());
    for (std::size_t i = 0; i < value->size(); ++i) {
      T fresh{};
      if (auto st = read_element((*value)[i], i, fresh); !st) {
        // The message carries both the key and the zero-based index, since the element's own error
        // does not say which one failed.
        return Fail(KeyError(key, Wrap(st.error(), "element " + std::to_string(i))));
      }
      list.push_back(std::move(fresh));
    }
    out = std::move(list);
    return Ok();
  }

  // Appends the path of each key that no read call registered, such as "sandbox.colour". It does
  // nothing when the caller gave no list to fill. Nested readers are destroyed before the
  // enclosing one, so the unknown keys of inner records come first in the list.
  void ReportUnknown() {
    if (ctx_.options == nullptr || ctx_.options->unknown_keys == nullptr) return;
    for (const auto& [key, value] : object_.items()) {
      // A linear search for each key, which is fine for the few dozen names that a record knows.
      bool known = std::any_of(known_.begin(), known_.end(),
                               [&](std::string_view k) { return EqualFold(k, key); });
      if (!known) ctx_.options->unknown_keys->push_back(ctx_.Child(key).path);
    }
  }

  // A reference to the caller's JSON, not a copy; Find hands out pointers into it.
  const ordered_json& object_;
  const ReadContext& ctx_;
  // Views, not copies: the characters behind each key must outlive the reader. String literals, as
  // passed by the ReadRecord functions, do.
  std::vector<std::string_view> known_;
};

// Each ReadRecord reads one object (already checked to be an object) over its record.

Status ReadRecord(const ordered_json& j, ToolExecutionSettings& out, const ReadContext& ctx) {
  // Fields go straight into `out`, and a failing QUARN_TRY returns at once with the earlier fields
  // already changed. That does no harm because RecordOver passes a copy and List a fresh record,
  // both dropped on error. The other simple overloads below rely on the same rule; a new caller
  // has to keep to it.
  ObjectReader r(j, ctx);
  QUARN_TRY(r.Leaf("mode", out.mode));
  QUARN_TRY(r.Leaf("maxConcurrency", out.maxConcurrency));
  return Ok();
}

Status ReadRecord(const ordered_json& j, StatusLineSettings& out, const ReadContext& ctx) {
  ObjectReader r(j, ctx);
  QUARN_TRY(r.Leaf("enabled", out.enabled));
  QUARN_TRY(r.Leaf("type", out.type));
  QUARN_TRY(r.Leaf("command", out.command));
  QUARN_TRY(r.Leaf("padding", out.padding));
  QUARN_TRY(r.Leaf("refreshInterval", out.refreshInterval));
  QUARN_TRY(r.Leaf("timeoutMs", out.timeoutMs));
  QUARN_TRY(r.Leaf("fallback", out.fallback));
  return Ok();
}

Status ReadRecord(const ordered_json& j, WebSearchSettings& out, const ReadContext& ctx) {
  ObjectReader r(j, ctx);
  QUARN_TRY(r.Leaf("enabled", out.enabled));
  QUARN_TRY(r.Leaf("provider", out.provider));
  QUARN_TRY(r.Leaf("providerType", out.providerType));
  QUARN_TRY(r.Leaf("model", out.model));
  return Ok();
}

Status ReadRecord(const ordered_json& j, ImageGenerationSettings& out, const ReadContext& ctx) {
  ObjectReader r(j, ctx);
  QUARN_TRY(r.Leaf("enabled", out.enabled));
  QUARN_TRY(r.Leaf("provider", out.provider));
  QUARN_TRY(r.Leaf("apiType", out.apiType));
  QUARN_TRY(r.Leaf("baseUrl", out.baseUrl));
  QUARN_TRY(r.Leaf("token", out.token));
  QUARN_TRY(r.Leaf("model", out.model));
  // Asks whether this document has the key, not whether `out.token` is filled, since the token may
  // have come from a document read earlier. A null value counts as present as well. The flag is
  // set but not cleared here, so it stays once a project document named a token.
  if (ctx.options->from_project && FindKeyFold(j, "token") != nullptr) {
    out.tokenFromProject = true;
  }
  return Ok();
}

Status ReadRecord(const ordered_json& j, ContextFilesSettings& out, const ReadContext& ctx) {
  ObjectReader r(j, ctx);
  QUARN_TRY(r.Leaf("enabled", out.enabled));
  QUARN_TRY(r.Leaf("extraFiles", out.extraFiles));
  return Ok();
}

Status ReadRecord(const ordered_json& j, SkillsSettings& out, const ReadContext& ctx) {
  ObjectReader r(j, ctx);
  QUARN_TRY(r.Leaf("disabled", out.disabled));
  return Ok();
}

Status ReadRecord(const ordered_json& j, SkillHubMarketSettings& out, const ReadContext& ctx) {
  ObjectReader r(j, ctx);
  QUARN_TRY(r.Leaf("id", out.id));
  QUARN_TRY(r.Leaf("name", out.name));
  QUARN_TRY(r.Leaf("siteURL", out.siteURL));
  QUARN_TRY(r.Leaf("apiURL", out.apiURL));
  QUARN_TRY(r.Leaf("enabled", out.enabled));
  QUARN_TRY(r.Leaf("apiToken", out.apiToken));
  return Ok();
}

Status ReadRecord(const ordered_json& j, SkillHubSettings& out, const ReadContext& ctx) {
  ObjectReader r(j, ctx);
  QUARN_TRY(r.Leaf("defaultMarket", out.defaultMarket));
  QUARN_TRY(r.Leaf("defaultInstallScope", out.defaultInstallScope));
  QUARN_TRY(r.Leaf("officialHandles", out.officialHandles));
  // Markets are replaced as a whole list, with no matching by id: a document that lists one market
  // drops those held before.
  QUARN_TRY(r.RecordList("markets", out.markets));
  return Ok();
}

Status ReadRecord(const ordered_json& j, CompactionSettings& out, const ReadContext& ctx) {
  ObjectReader r(j, ctx);
  QUARN_TRY(r.Leaf("enabled", out.enabled));
  QUARN_TRY(r.Leaf("reserveTokens", out.reserveTokens));
  QUARN_TRY(r.Leaf("keepRecentTokens", out.keepRecentTokens));
  QUARN_TRY(r.Leaf("tokenizer", out.tokenizer));
  QUARN_TRY(r.Leaf("tokenizerModel", out.tokenizerModel));
  // The member has a trailing underscore because `template` is a C++ keyword; the JSON key has
  // none.
  QUARN_TRY(r.Leaf("template", out.template_));
  return Ok();
}

Status ReadRecord(const ordered_json& j, SandboxSettings& out, const ReadContext& ctx) {
  ObjectReader r(j, ctx);
  QUARN_TRY(r.Leaf("enabled", out.enabled));
  QUARN_TRY(r.Leaf("level", out.level));
  QUARN_TRY(r.Leaf("bwrapPath", out.bwrapPath));
  QUARN_TRY(r.Leaf("allowNetwork", out.allowNetwork));
  QUARN_TRY(r.Leaf("allowedRead", out.allowedRead));
  QUARN_TRY(r.Leaf("allowedWrite", out.allowedWrite));
  QUARN_TRY(r.Leaf("deniedPaths", out.deniedPaths));
  QUARN_TRY(r.Leaf("passEnv", out.passEnv));
  QUARN_TRY(r.Leaf("tmpSize", out.tmpSize));
  QUARN_TRY(r.Leaf("protectGit", out.protectGit));
  return Ok();
}

Status ReadRecord(const ordered_json& j, RetrySettings& out, const ReadContext& ctx) {
  ObjectReader r(j, ctx);
  QUARN_TRY(r.Leaf("enabled", out.enabled));
  QUARN_TRY(r.Leaf("maxRetries", out.maxRetries));
  QUARN_TRY(r.Leaf("baseDelayMs", out.baseDelayMs));
  return Ok();
}

Status ReadRecord(const ordered_json& j, ApprovalSettings& out, const ReadContext& ctx) {
  ObjectReader r(j, ctx);
  QUARN_TRY(r.Leaf("bashWhitelist", out.bashWhitelist));
  QUARN_TRY(r.Leaf("bashBlacklist", out.bashBlacklist));
  QUARN_TRY(r.Leaf("confirmBeforeWrite", out.confirmBeforeWrite));
  return Ok();
}

Status ReadRecord(const ordered_json& j, WorktreeSettings& out, const ReadContext& ctx) {
  ObjectReader r(j, ctx);
  QUARN_TRY(r.Leaf("enabled", out.enabled));
  QUARN_TRY(r.Leaf("branchPrefix", out.branchPrefix));
  QUARN_TRY(r.Leaf("startCommand", out.startCommand));
  QUARN_TRY(r.Leaf("perChildSubagents", out.perChildSubagents));
  QUARN_TRY(r.Leaf("esm", out.esm));
  return Ok();
}

Status ReadRecord(const ordered_json& j, MaintenanceSettings& out, const ReadContext& ctx) {
  ObjectReader r(j, ctx);
  QUARN_TRY(r.Leaf("reclaimAttachmentStorage", out.reclaimAttachmentStorage));
  QUARN_TRY(r.Leaf("storageReconcileSchedule", out.storageReconcileSchedule));
  return Ok();
}

Status ReadRecord(const ordered_json& j, CostConfig& out, const ReadContext& ctx) {
  ObjectReader r(j, ctx);
  QUARN_TRY(r.Leaf("input", out.input));
  QUARN_TRY(r.Leaf("output", out.output));
  QUARN_TRY(r.Leaf("cacheRead", out.cacheRead));
  QUARN_TRY(r.Leaf("cacheWrite", out.cacheWrite));
  return Ok();
}

Status ReadRecord(const ordered_json& j, ModelCompat& out, const ReadContext& ctx) {
  ObjectReader r(j, ctx);
  QUARN_TRY(r.Leaf("thinkingFormat", out.thinkingFormat));
  QUARN_TRY(r.Leaf("requiresReasoningContentOnAssistant", out.requiresReasoningContentOnAssistant));
  QUARN_TRY(r.Leaf("requiresReasoningContentOnAssistantMessages",
                   out.requiresReasoningContentOnAssistantMessages));
  QUARN_TRY(r.Leaf("forceAdaptiveThinking", out.forceAdaptiveThinking));
  QUARN_TRY(r.Leaf("parseReasoningInContent", out.parseReasoningInContent));
  QUARN_TRY(r.Leaf("supportsDeveloperRole", out.supportsDeveloperRole));
  QUARN_TRY(r.Leaf("supportsStore", out.supportsStore));
  QUARN_TRY(r.Leaf("supportsResponses", out.supportsResponses));
  QUARN_TRY(r.Leaf("supportsPreviousResponseId", out.supportsPreviousResponseId));
  QUARN_TRY(r.Leaf("supportsConversation", out.supportsConversation));
  QUARN_TRY(r.Leaf("supportsBackground", out.supportsBackground));
  QUARN_TRY(r.Leaf("supportsStructuredOutput", out.supportsStructuredOutput));
  QUARN_TRY(r.Leaf("supportsServiceTier", out.supportsServiceTier));
  QUARN_TRY(r.Leaf("supportsParallelToolCalls", out.supportsParallelToolCalls));
  QUARN_TRY(r.Leaf("supportsToolChoice", out.supportsToolChoice));
  QUARN_TRY(r.Leaf("supportsHostedTools", out.supportsHostedTools));
  QUARN_TRY(r.Leaf("supportedInclude", out.supportedInclude));
  QUARN_TRY(r.Leaf("supportsReasoningEffort", out.supportsReasoningEffort));
  QUARN_TRY(r.Leaf("supportsStrictMode", out.supportsStrictMode));
  QUARN_TRY(r.Leaf("maxTokensField", out.maxTokensField));
  QUARN_TRY(r.Leaf("disableSamplingParams", out.disableSamplingParams));
  QUARN_TRY(r.Leaf("supportsCacheControlOnTools", out.supportsCacheControlOnTools));
  QUARN_TRY(r.Leaf("supportsLongCacheRetention", out.supportsLongCacheRetention));
  QUARN_TRY(r.Leaf("supportsPromptCacheKey", out.supportsPromptCacheKey));
  QUARN_TRY(r.Leaf("supportsReasoningSummary", out.supportsReasoningSummary));
  QUARN_TRY(r.Leaf("sendSessionAffinityHeaders", out.sendSessionAffinityHeaders));
  QUARN_TRY(r.Leaf("supportsEagerToolInputStreaming", out.supportsEagerToolInputStreaming));
  return Ok();
}

Status ReadRecord(const ordered_json& j, ResponsesStructuredOutputConfig& out,
                  const ReadContext& ctx) {
  ObjectReader r(j, ctx);
  QUARN_TRY(r.Leaf("name", out.name));
  QUARN_TRY(r.Leaf("description", out.description));
  QUARN_TRY(r.Leaf("strict", out.strict));
  // The schema may have any shape, so it is held as JSON text and not broken down into fields. The
  // writer turns it back with RawJSON.
  QUARN_TRY(r.Raw("schema", out.schema));
  return Ok();
}

Status ReadRecord(const ordered_json& j, ResponsesToolControlConfig& out, const ReadContext& ctx) {
  ObjectReader r(j, ctx);
  QUARN_TRY(r.Leaf("choice", out.choice));
  QUARN_TRY(r.Leaf("parallel", out.parallel));
  QUARN_TRY(r.Leaf("maxCalls", out.maxCalls));
  return Ok();
}

Status ReadRecord(const ordered_json& j, ResponsesHostedToolsConfig& out, const ReadContext& ctx) {
  ObjectReader r(j, ctx);
  // These tool objects are merged key by key into the held ones, whereas the remoteMCP list below
  // is replaced whole.
  QUARN_TRY(r.Any("webSearch", out.webSearch));
  QUARN_TRY(r.Any("fileSearch", out.fileSearch));
  QUARN_TRY(r.Any("codeInterpreter", out.codeInterpreter));
  QUARN_TRY(r.Any("computerUse", out.computerUse));
  QUARN_TRY(r.Any("imageGeneration", out.imageGeneration));
  QUARN_TRY(r.AnyList("remoteMCP", out.remoteMCP));
  return Ok();
}

Status ReadRecord(const ordered_json& j, ResponsesConfig& out, const ReadContext& ctx) {
  ObjectReader r(j, ctx);
  QUARN_TRY(r.Leaf("reasoningSummary", out.reasoningSummary));
  QUARN_TRY(r.Leaf("reasoningContext", out.reasoningContext));
  QUARN_TRY(r.Leaf("reasoningMode", out.reasoningMode));
  QUARN_TRY(r.Leaf("promptCacheEnabled", out.promptCacheEnabled));
  QUARN_TRY(r.Leaf("promptCacheKey", out.promptCacheKey));
  QUARN_TRY(r.Leaf("promptCacheRetention", out.promptCacheRetention));
  QUARN_TRY(r.Leaf("promptCacheMode", out.promptCacheMode));
  QUARN_TRY(r.Leaf("promptCacheTTL", out.promptCacheTTL));
  QUARN_TRY(r.Leaf("safetyIdentifier", out.safetyIdentifier));
  QUARN_TRY(r.Leaf("metadata", out.metadata));
  QUARN_TRY(r.Leaf("stateMode", out.stateMode));
  QUARN_TRY(r.Leaf("store", out.store));
  QUARN_TRY(r.Leaf("conversation", out.conversation));
  QUARN_TRY(r.Leaf("truncation", out.truncation));
  QUARN_TRY(r.Leaf("background", out.background));
  QUARN_TRY(r.Leaf("include", out.include));
  QUARN_TRY(r.Leaf("serviceTier", out.serviceTier));
  // The nested records are read over the held ones, so a document that sets only
  // `toolControl.choice` keeps the held `parallel` and `maxCalls`.
  QUARN_TRY(r.Record("structuredOutput", out.structuredOutput));
  QUARN_TRY(r.Record("toolControl", out.toolControl));
  QUARN_TRY(r.Record("hostedTools", out.hostedTools));
  return Ok();
}

// The keys of `object` added to `field_set` (created when absent), as the document wrote them.
void AddKeys(const ordered_json& object, FieldSet& field_set) {
  // Created before the type check, so a field set that is present but empty means that a document
  // was read and named no keys, while an absent one means that none was read. Keys are added to
  // those already held, so the set grows over several documents.
  if (!field_set) field_set.emplace();
  if (!object.is_object()) return;
  for (const auto& [key, value] : object.items()) field_set->insert(key);
}

Status ReadRecord(const ordered_json& j, ModelConfig& out, const ReadContext& ctx) {
  // Unlike the simple overloads, this one makes its own copy, because UnmarshalModelConfig passes
  // the caller's record directly. All early returns leave that record and its field set unchanged.
  ModelConfig copy = out;
  {
    ObjectReader r(j, ctx);
    QUARN_TRY(r.Leaf("id", copy.id));
    QUARN_TRY(r.Leaf("name", copy.name));
    QUARN_TRY(r.Leaf("reasoning", copy.reasoning));
    QUARN_TRY(r.Leaf("contextWindow", copy.contextWindow));
    QUARN_TRY(r.Leaf("maxTokens", copy.maxTokens));
    QUARN_TRY(r.Leaf("temperature", copy.temperature));
    QUARN_TRY(r.Leaf("top_p", copy.top_p));
    QUARN_TRY(r.OptionalRecord("cost", copy.cost));
    QUARN_TRY(r.Leaf("input", copy.input));
    QUARN_TRY(r.OptionalRecord("compat", copy.compat));
  }
  // Comes after the fields, so keys are recorded only for an object that was read without error.
  // Unknown keys are recorded too, since the whole object is walked.
  AddKeys(j, copy.fieldSet);
  out = std::move(copy);
  return Ok();
}

Status ReadRecord(const ordered_json& j, ProviderConfig& out, const ReadContext& ctx) {
  // Copied for the same reason as in the ModelConfig overload: UnmarshalProviderConfig reaches
  // this function with the caller's own record.
  ProviderConfig copy = out;
  {
    ObjectReader r(j, ctx);
    QUARN_TRY(r.Leaf("vendor", copy.vendor));
    QUARN_TRY(r.Leaf("apiKey", copy.apiKey));
    QUARN_TRY(r.Leaf("baseUrl", copy.baseUrl));
    QUARN_TRY(r.Leaf("httpProxy", copy.httpProxy));
    QUARN_TRY(r.Leaf("forceHTTP11", copy.forceHTTP11));
    QUARN_TRY(r.Leaf("headers", copy.headers));
    QUARN_TRY(r.Leaf("api", copy.api));
    QUARN_TRY(r.Leaf("thinkingFormat", copy.thinkingFormat));
    QUARN_TRY(r.Leaf("cacheControl", copy.cacheControl));
    QUARN_TRY(r.Leaf("maxImagesPerRequest", copy.maxImagesPerRequest));
    // `responses` and `models` merge differently. Members of `responses` that are not mentioned
    // stay, but a `models` list replaces the held one, so a second document naming one model
    // leaves just that model.
    QUARN_TRY(r.Record("responses", copy.responses));
    QUARN_TRY(r.RecordList("models", copy.models));
  }
  // Records which values a project document supplied, as later code cannot tell this from the
  // merged values. Presence is what counts, so a null apiKey sets the flag too.
  if (ctx.options->from_project) {
    if (FindKeyFold(j, "apiKey") != nullptr) copy.fromProject.apiKey = true;
    // Header names are noted one by one, because headers from several documents can end up in the
    // same provider. A null `headers` has no names to note; the test for an object skips it.
    if (const ordered_json* headers = FindKeyFold(j, "headers");
        headers != nullptr && headers->is_object()) {
      for (const auto& [name, value] : headers->items()) copy.fromProject.headers.insert(name);
    }
  }
  AddKeys(j, copy.fieldSet);
  out = std::move(copy);
  return Ok();
}

// One provider entry given by a document: null leaves the entry as it is (but marks it as
// read from a document); anything else must be an object.
Status ReadProviderValue(const ordered_json& value, ProviderConfig& entry, const ReadContext& ctx) {
  // An id given as null still yields an entry: the caller has already created it, and the field
  // set marks it as coming from a document.
  if (value.is_null()) {
    if (!entry.fieldSet) entry.fieldSet.emplace();
    return Ok();
  }
  if (!value.is_object()) return Fail(NotAnObject(value));
  return ReadRecord(value, entry, ctx);
}

Status ReadProviders(const ordered_json& value, ProviderMap& providers, const ReadContext& ctx) {
  if (value.is_null()) return Ok();
  if (!value.is_object()) return Fail(KeyError("providers", NotAnObject(value)));
  ReadContext child = ctx.Child("providers");
  // Worked on as a copy, so a bad provider does not leave the ones before it half merged into the
  // held map.
  ProviderMap result = providers;
  for (const auto& [id, entry_json] : value.items()) {
    // Looks up or creates. A known id is read over its held entry, which is how a second document
    // can change one field of a provider; a new id starts from a default ProviderConfig.
    ProviderConfig& entry = result[id];
    if (auto st = ReadProviderValue(entry_json, entry, child.Child(id)); !st) {
      return Fail(KeyError("providers", Wrap(st.error(), "provider " + QuoteJSON(id))));
    }
  }
  providers = std::move(result);
  return Ok();
}

Status ReadSettingsRecord(const ordered_json& j, Settings& out, const ReadContext& ctx) {
  ObjectReader r(j, ctx);
  // ReadSettingsOver reads the providers after this function returns. Without this line the key
  // would be reported as unknown.
  r.Known("providers");
  QUARN_TRY(r.Leaf("defaultProvider", out.defaultProvider));
  QUARN_TRY(r.Leaf("defaultModel", out.defaultModel));
  QUARN_TRY(r.Leaf("defaultThinkingLevel", out.defaultThinkingLevel));
  QUARN_TRY(r.Leaf("defaultMode", out.defaultMode));
  QUARN_TRY(r.Leaf("authored", out.authored));
  QUARN_TRY(r.Leaf("tuilang", out.tuilang));
  QUARN_TRY(r.Record("toolExecution", out.toolExecution));
  QUARN_TRY(r.Record("statusLine", out.statusLine));
  QUARN_TRY(r.Leaf("enablePlanTool", out.enablePlanTool));
  QUARN_TRY(r.Leaf("enableArtifact", out.enableArtifact));
  QUARN_TRY(r.Leaf("enableACPArtifact", out.enableACPArtifact));
  QUARN_TRY(r.Record("webSearch", out.webSearch));
  QUARN_TRY(r.Record("imageGeneration", out.imageGeneration));
  QUARN_TRY(r.Leaf("maxContextTokens", out.maxContextTokens));
  QUARN_TRY(r.Record("contextFiles", out.contextFiles));
  QUARN_TRY(r.Leaf("skillsDir", out.skillsDir));
  QUARN_TRY(r.OptionalRecord("skills", out.skills));
  QUARN_TRY(r.Record("skillHub", out.skillHub));
  QUARN_TRY(r.Record("compaction", out.compaction));
  QUARN_TRY(r.Record("sandbox", out.sandbox));
  QUARN_TRY(r.Leaf("sessionDir", out.sessionDir));
  QUARN_TRY(r.Leaf("shellPath", out.shellPath));
  QUARN_TRY(r.Leaf("shellCommandPrefix", out.shellCommandPrefix));
  QUARN_TRY(r.Leaf("theme", out.theme));
  QUARN_TRY(r.Record("retry", out.retry));
  QUARN_TRY(r.Record("approval", out.approval));
  QUARN_TRY(r.Record("worktree", out.worktree));
  QUARN_TRY(r.OptionalRecord("maintenance", out.maintenance));
  QUARN_TRY(r.Leaf("updateCheck", out.updateCheck));
  // Read apart from the record, from the global file only (browser_settings.hpp).
  r.Known("browser");
  return Ok();
}

// ---------------------------------------------------------------------------------------
// Writing

// Go-style maps of any value are written with their keys sorted at every level. The walk
// keeps its own stack: a value built in memory may be deeper than any file is allowed.
ordered_json SortDeep(const ordered_json& value) {
  struct Frame {
    // Pointers into the source value, which must stay unchanged while the walk runs.
    const ordered_json* from;
    ordered_json* to;  // stays valid: only the top frame's container grows
    // The source object's keys in sorted order; left empty for an array, which is walked by index.
    std::vector<const std::string*> keys;
    // Index of the next child to copy, so a frame resumes where it stopped once a nested container
    // is finished.
    size_t next = 0;
  };
  // Gives an empty container of the same kind, or the whole value for a scalar. Children are
  // filled in later by the loop, which is what replaces recursion.
  auto shell = [](const ordered_json& v) {
    if (v.is_object()) return ordered_json::object();
    if (v.is_array()) return ordered_json::array();
    return v;
  };
  auto open = [](const ordered_json& from, ordered_json& to) {
    Frame frame{&from, &to, {}, 0};
    if (from.is_object()) {
      for (const auto& [k, v] : from.items()) frame.keys.push_back(&k);
      // Compares the strings and not the pointers; sorting the addresses would give an order that
      // changes from run to run.
      std::sort(frame.keys.begin(), frame.keys.end(),
                [](const std::string* a, const std::string* b) { return *a < *b; });
    }
    return frame;
  };
  // Traced for `{"b":[{"d":1,"c":2}],"a":3}`: the keys sort to a, b; 3 is copied, then an empty
  // array is placed under "b" and pushed; its element gets a frame with the keys c, d. The result
  // is `{"a":3,"b":[{"c":2,"d":1}]}`. Array order is kept.
  ordered_json out = shell(value);
  if (!value.is_structured()) return out;
  std::vector<Frame> stack;
  stack.push_back(open(value, out));
  while (!stack.empty()) {
    // Refers into `stack`, so it must not be used after the push_back that ends the loop body,
    // which may move the frames.
    Frame& top = stack.back();
    const size_t size = top.from->is_object() ? top.keys.size() : top.from->size();
    if (top.next == size) {
      stack.pop_back();
      continue;
    }
    // Advanced before the child is pushed; otherwise the parent would copy the same child again
    // when it comes back to the top.
    const size_t index = top.next++;
    const ordered_json& child =
        top.from->is_object() ? (*top.from)[*top.keys[index]] : (*top.from)[index];
    ordered_json* placed;
    // The child's empty shell is put in its place first and filled there, so no finished subtree
    // has to be copied upwards.
    if (top.from->is_object()) {
      placed = &((*top.to)[*top.keys[index]] = shell(child));
    } else {
      top.to->push_back(shell(child));
      placed = &top.to->back();
    }
    if (child.is_structured()) stack.push_back(open(child, *placed));
  }
  return out;
}

// The nesting depth of `value`, counted up to `limit + 1`, without recursion.
int NestingDepthUpTo(const ordered_json& value, int limit) {
  // Each entry pairs a node with the number of containers around it. A scalar document has depth
  // 0, `{}` has depth 1 and `{"a":[1]}` has depth 2.
  std::vector<std::pair<const ordered_json*, int>> pending{{&value, 0}};
  int deepest = 0;
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    // Stops at the first container beyond the limit: with a limit of 2, `[[[]]]` returns 3 and
    // anything deeper returns 3 as well. The result tells that the limit was passed, not by how
    // much.
    if (deepest > limit) return deepest;
    for (const auto& child : *node) pending.push_back({&child, depth + 1});
  }
  return deepest;
}

// The Put helpers decide what is left out of the text. This one drops an empty string, so the text
// does not distinguish it from a field that was not set.
void PutText(ordered_json& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[std::string(key)] = v;
}
// Writes true or nothing. Fields where an explicit false must show in the text are optionals or
// are assigned directly.
void PutBool(ordered_json& o, std::string_view key, bool v) {
  if (v) o[std::string(key)] = true;
}
// Zero is left out; a field where zero has a meaning of its own needs a direct assignment, as
// `maxTokens` gets in ModelConfigToJSON.
void PutInt(ordered_json& o, std::string_view key, std::int64_t v) {
  if (v != 0) o[std::string(key)] = v;
}
// Tests presence and not the value, so a set false or 0 is written, unlike with PutBool and
// PutInt.
template <class T>
void PutOptional(ordered_json& o, std::string_view key, const std::optional<T>& v) {
  if (v) o[std::string(key)] = *v;
}
void PutList(ordered_json& o, std::string_view key, const std::vector<std::string>& v) {
  if (!v.empty()) o[std::string(key)] = v;
}
template <class Map>
void PutMap(ordered_json& o, std::string_view key, const Map& m) {
  if (m.empty()) return;
  ordered_json out = ordered_json::object();
  for (const auto& [k, v] : m) out[k] = v;  // std::map iterates in byte order
  o[std::string(key)] = std::move(out);
}
void PutAny(ordered_json& o, std::string_view key, const AnyMap& v) {
  // A null map and an empty object are both left out. Keys are sorted at every level, so the text
  // does not depend on the order in which documents were merged.
  if (v.is_object() && !v.empty()) o[std::string(key)] = SortDeep(v);
}

// The order of these calls is the order of the keys in the output, so moving a line changes the
// text of written files. The choice of helper matters too: PutOptional keeps a set false, PutBool
// drops it.
ordered_json ToJSON(const ModelCompat& c) {
  ordered_json o = ordered_json::object();
  PutText(o, "thinkingFormat", c.thinkingFormat);
  PutBool(o, "requiresReasoningContentOnAssistant", c.requiresReasoningContentOnAssistant);
  PutBool(o, "requiresReasoningContentOnAssistantMessages",
          c.requiresReasoningContentOnAssistantMessages);
  PutBool(o, "forceAdaptiveThinking", c.forceAdaptiveThinking);
  PutBool(o, "parseReasoningInContent", c.parseReasoningInContent);
  PutOptional(o, "supportsDeveloperRole", c.supportsDeveloperRole);
  PutOptional(o, "supportsStore", c.supportsStore);
  PutOptional(o, "supportsResponses", c.supportsResponses);
  PutOptional(o, "supportsPreviousResponseId", c.supportsPreviousResponseId);
  PutOptional(o, "supportsConversation", c.supportsConversation);
  PutOptional(o, "supportsBackground", c.supportsBackground);
  PutOptional(o, "supportsStructuredOutput", c.supportsStructuredOutput);
  PutOptional(o, "supportsServiceTier", c.supportsServiceTier);
  PutOptional(o, "supportsParallelToolCalls", c.supportsParallelToolCalls);
  PutOptional(o, "supportsToolChoice", c.supportsToolChoice);
  PutMap(o, "supportsHostedTools", c.supportsHostedTools);
  PutList(o, "supportedInclude", c.supportedInclude);
  PutOptional(o, "supportsReasoningEffort", c.supportsReasoningEffort);
  PutOptional(o, "supportsStrictMode", c.supportsStrictMode);
  PutText(o, "maxTokensField", c.maxTokensField);
  PutOptional(o, "disableSamplingParams", c.disableSamplingParams);
  PutOptional(o, "supportsCacheControlOnTools", c.supportsCacheControlOnTools);
  PutOptional(o, "supportsLongCacheRetention", c.supportsLongCacheRetention);
  PutOptional(o, "supportsPromptCacheKey", c.supportsPromptCacheKey);
  PutOptional(o, "supportsReasoningSummary", c.supportsReasoningSummary);
  PutBool(o, "sendSessionAffinityHeaders", c.sendSessionAffinityHeaders);
  PutOptional(o, "supportsEagerToolInputStreaming", c.supportsEagerToolInputStreaming);
  return o;
}

// The scalar fields follow the usual rules of omission, but the three nested objects are written
// even when empty. A default config therefore gives
// `{"structuredOutput":{},"toolControl":{},"hostedTools":{}}`.
ordered_json ToJSON(const ResponsesConfig& c) {
  ordered_json o = ordered_json::object();
  PutText(o, "reasoningSummary", c.reasoningSummary);
  PutText(o, "reasoningContext", c.reasoningContext);
  PutText(o, "reasoningMode", c.reasoningMode);
  PutOptional(o, "promptCacheEnabled", c.promptCacheEnabled);
  PutText(o, "promptCacheKey", c.promptCacheKey);
  PutText(o, "promptCacheRetention", c.promptCacheRetention);
  PutText(o, "promptCacheMode", c.promptCacheMode);
  PutText(o, "promptCacheTTL", c.promptCacheTTL);
  PutText(o, "safetyIdentifier", c.safetyIdentifier);
  PutMap(o, "metadata", c.metadata);
  PutText(o, "stateMode", c.stateMode);
  PutOptional(o, "store", c.store);
  PutText(o, "conversation", c.conversation);
  PutText(o, "truncation", c.truncation);
  PutOptional(o, "background", c.background);
  PutList(o, "include", c.include);
  PutText(o, "serviceTier", c.serviceTier);

  ordered_json structured = ordered_json::object();
  PutText(structured, "name", c.structuredOutput.name);
  PutText(structured, "description", c.structuredOutput.description);
  PutOptional(structured, "strict", c.structuredOutput.strict);
  // The empty text stands for no schema and is skipped, as it is not a JSON value that RawJSON
  // could be given.
  if (!c.structuredOutput.schema.empty()) structured["schema"] = RawJSON(c.structuredOutput.schema);
  o["structuredOutput"] = std::move(structured);

  ordered_json control = ordered_json::object();
  PutText(control, "choice", c.toolControl.choice);
  PutOptional(control, "parallel", c.toolControl.parallel);
  PutInt(control, "maxCalls", c.toolControl.maxCalls);
  o["toolControl"] = std::move(control);

  ordered_json hosted = ordered_json::object();
  PutAny(hosted, "webSearch", c.hostedTools.webSearch);
  PutAny(hosted, "fileSearch", c.hostedTools.fileSearch);
  PutAny(hosted, "codeInterpreter", c.hostedTools.codeInterpreter);
  PutAny(hosted, "computerUse", c.hostedTools.computerUse);
  PutAny(hosted, "imageGeneration", c.hostedTools.imageGeneration);
  if (!c.hostedTools.remoteMCP.empty()) {
    ordered_json list = ordered_json::array();
    // Elements are written without the emptiness test of PutAny, so a null or empty server keeps
    // its place and the list keeps its length.
    for (const auto& server : c.hostedTools.remoteMCP) list.push_back(SortDeep(server));
    hosted["remoteMCP"] = std::move(list);
  }
  o["hostedTools"] = std::move(hosted);
  return o;
}

}  // namespace

Result<ordered_json> ParseSettingsJSON(std::string_view data, std::string_view path) {
  // Numbers keep their source text, so that values carried through as free-form JSON need not be
  // written in another notation.
  auto document = ParseJSON(data, JSONParseOptions{.keep_number_text = true});
  // The parser's own depth error is let through on purpose. The next test then gives it the same
  // message as a document that parsed but nests too deep, so the user sees one wording for both. A
  // depth of exactly kMaxSettingsDepth is accepted.
  if (!document && !IsError(document.error(), kJSONTooDeep)) return Fail(document.error());
  // Deep values cost stack and indentation on every later write; no setting needs them.
  if (!document || NestingDepthUpTo(*document, kMaxSettingsDepth) > kMaxSettingsDepth) {
    return Fail(Error(path.empty()
                          ? Sprintf("settings nest values deeper than %d levels", kMaxSettingsDepth)
                          : Sprintf("settings file %s nests values deeper than %d levels", path,
                                    kMaxSettingsDepth)));
  }
  return document;
}

Status ReadSettingsOver(const ordered_json& document, Settings& settings,
                        const SettingsReadOptions& options) {
  // A top-level null is refused here, whereas the provider and model functions below accept one.
  if (!document.is_object()) return Fail(NotAnObject(document));
  ReadContext ctx{"", &options};
  // Holds the partial result of both steps, the plain fields and the providers. An error in either
  // leaves `settings` as it was, though paths already added to the list of unknown keys stay
  // there.
  Settings copy = settings;
  QUARN_TRY(ReadSettingsRecord(document, copy, ctx));
  if (const ordered_json* providers = FindKeyFold(document, "providers")) {
    QUARN_TRY(ReadProviders(*providers, copy.providers, ctx));
  }
  settings = std::move(copy);
  return Ok();
}

Status UnmarshalSettings(std::string_view data, Settings& settings,
                         const SettingsReadOptions& options) {
  // No path is given, so a message about excessive depth does not name a file.
  auto document = QUARN_TRY(ParseSettingsJSON(data));
  return ReadSettingsOver(document, settings, options);
}

Status UnmarshalProviderConfig(std::string_view data, ProviderConfig& config) {
  auto document = QUARN_TRY(ParseSettingsJSON(data));
  // Default options, which must live until the read returns because the context keeps a pointer to
  // them.
  SettingsReadOptions options;
  return ReadProviderValue(document, config, ReadContext{"", &options});
}

Status UnmarshalModelConfig(std::string_view data, ModelConfig& model) {
  auto document = QUARN_TRY(ParseSettingsJSON(data));
  SettingsReadOptions options;
  // Null keeps the model as it is and only makes sure that a field set exists, matching what
  // ReadProviderValue does for a provider.
  if (document.is_null()) {
    if (!model.fieldSet) model.fieldSet.emplace();
    return Ok();
  }
  // ReadRecord does not check this itself, so it has to be done before the call.
  if (!document.is_object()) return Fail(NotAnObject(document));
  return ReadRecord(document, model, ReadContext{"", &options});
}

ordered_json ModelConfigToJSON(const ModelConfig& m) {
  ordered_json o = ordered_json::object();
  // `id` and `name` are assigned directly and so appear even when empty.
  o["id"] = m.id;
  o["name"] = m.name;
  PutBool(o, "reasoning", m.reasoning);
  PutInt(o, "contextWindow", m.contextWindow);
  // PutInt would drop a zero, so one that was explicitly set has to be told apart and written by
  // hand. Otherwise it would be lost when the text is read again.
  bool explicit_zero = m.maxTokens == 0 && m.MaxTokensWasSet();
  if (explicit_zero) {
    o["maxTokens"] = 0;
  } else {
    PutInt(o, "maxTokens", m.maxTokens);
  }
  PutOptional(o, "temperature", m.temperature);
  PutOptional(o, "top_p", m.top_p);
  if (m.cost) {
    ordered_json cost = ordered_json::object();
    // Once a cost exists, both basic prices are written, zero included, so a free model gives
    // `{"input":0,"output":0}`. The two cache prices appear only when they are not zero.
    cost["input"] = m.cost->input;
    cost["output"] = m.cost->output;
    if (m.cost->cacheRead != 0) cost["cacheRead"] = m.cost->cacheRead;
    if (m.cost->cacheWrite != 0) cost["cacheWrite"] = m.cost->cacheWrite;
    o["cost"] = std::move(cost);
  }
  PutList(o, "input", m.input);
  if (m.compat) o["compat"] = ToJSON(*m.compat);
  // A model with an explicit zero is written with its keys sorted, other models in the order
  // above. With id, name, contextWindow and a set maxTokens of 0 the order becomes contextWindow,
  // id, maxTokens, name. Models in one list can therefore differ in key order.
  return explicit_zero ? SortKeys(o) : o;
}

ordered_json ProviderConfigToJSON(const ProviderConfig& p) {
  ordered_json o = ordered_json::object();
  PutText(o, "vendor", p.vendor);
  PutText(o, "apiKey", p.apiKey);
  PutText(o, "baseUrl", p.baseUrl);
  PutText(o, "httpProxy", p.httpProxy);
  PutBool(o, "forceHTTP11", p.forceHTTP11);
  PutMap(o, "headers", p.headers);
  PutText(o, "api", p.api);
  PutText(o, "thinkingFormat", p.thinkingFormat);
  PutOptional(o, "cacheControl", p.cacheControl);
  PutInt(o, "maxImagesPerRequest", p.maxImagesPerRequest);
  // Written even for a default config, where it holds three empty objects.
  o["responses"] = ToJSON(p.responses);
  // An empty list is written as null, not `[]`. The reader clears the held list on null, so both
  // forms read back the same.
  if (p.models.empty()) {
    o["models"] = nullptr;
  } else {
    ordered_json models = ordered_json::array();
    for (const auto& m : p.models) models.push_back(ModelConfigToJSON(m));
    o["models"] = std::move(models);
  }
  return o;
}

// Builds the whole document from the merged settings. Field sets and the marks for values from a
// project are not written, so a later read builds them anew from the document it is given.
ordered_json SettingsToJSON(const Settings& s) {
  ordered_json o = ordered_json::object();
  if (!s.providers.empty()) {
    ordered_json providers = ordered_json::object();
    for (const auto& [id, config] : s.providers) providers[id] = ProviderConfigToJSON(config);
    o["providers"] = std::move(providers);
  }
  PutText(o, "defaultProvider", s.defaultProvider);
  PutText(o, "defaultModel", s.defaultModel);
  PutText(o, "defaultThinkingLevel", s.defaultThinkingLevel);
  PutText(o, "defaultMode", s.defaultMode);
  PutBool(o, "authored", s.authored);
  PutText(o, "tuilang", s.tuilang);
  // An empty toolExecution is left out altogether, unlike statusLine and webSearch, which are
  // written as `{}`. Its absence also changes the key order of the whole document, see the return
  // below.
  bool tool_execution_empty = s.toolExecution.mode.empty() && s.toolExecution.maxConcurrency == 0;
  if (!tool_execution_empty) {
    ordered_json te = ordered_json::object();
    PutText(te, "mode", s.toolExecution.mode);
    PutInt(te, "maxConcurrency", s.toolExecution.maxConcurrency);
    o["toolExecution"] = std::move(te);
  }
  {
    const auto& sl = s.statusLine;
    ordered_json j = ordered_json::object();
    PutBool(j, "enabled", sl.enabled);
    PutText(j, "type", sl.type);
    PutText(j, "command", sl.command);
    PutInt(j, "padding", sl.padding);
    PutInt(j, "refreshInterval", sl.refreshInterval);
    PutInt(j, "timeoutMs", sl.timeoutMs);
    PutText(j, "fallback", sl.fallback);
    o["statusLine"] = std::move(j);
  }
  PutOptional(o, "enablePlanTool", s.enablePlanTool);
  PutOptional(o, "enableArtifact", s.enableArtifact);
  PutOptional(o, "enableACPArtifact", s.enableACPArtifact);
  {
    const auto& ws = s.webSearch;
    ordered_json j = ordered_json::object();
    PutOptional(j, "enabled", ws.enabled);
    PutText(j, "provider", ws.provider);
    PutText(j, "providerType", ws.providerType);
    PutText(j, "model", ws.model);
    o["webSearch"] = std::move(j);
  }
  {
    const auto& ig = s.imageGeneration;
    ordered_json j = ordered_json::object();
    PutOptional(j, "enabled", ig.enabled);
    PutText(j, "provider", ig.provider);
    PutText(j, "apiType", ig.apiType);
    PutText(j, "baseUrl", ig.baseUrl);
    PutText(j, "token", ig.token);
    PutText(j, "model", ig.model);
    o["imageGeneration"] = std::move(j);
  }
  PutInt(o, "maxContextTokens", s.maxContextTokens);
  {
    ordered_json j = ordered_json::object();
    // Written even when false, so the text distinguishes a switch that is off from a missing key.
    // PutBool could not show that difference.
    j["enabled"] = s.contextFiles.enabled;
    PutList(j, "extraFiles", s.contextFiles.extraFiles);
    o["contextFiles"] = std::move(j);
  }
  PutText(o, "skillsDir", s.skillsDir);
  // Tests the optional itself and not its contents: skills that are present with nothing disabled
  // give `"skills":{}`, which OptionalRecord reads back as present.
  if (s.skills) {
    ordered_json j = ordered_json::object();
    PutList(j, "disabled", s.skills->disabled);
    o["skills"] = std::move(j);
  }
  {
    const auto& sh = s.skillHub;
    ordered_json j = ordered_json::object();
    PutText(j, "defaultMarket", sh.defaultMarket);
    PutText(j, "defaultInstallScope", sh.defaultInstallScope);
    PutList(j, "officialHandles", sh.officialHandles);
    if (!sh.markets.empty()) {
      ordered_json markets = ordered_json::array();
      for (const auto& m : sh.markets) {
        ordered_json mj = ordered_json::object();
        mj["id"] = m.id;
        PutText(mj, "name", m.name);
        PutText(mj, "siteURL", m.siteURL);
        PutText(mj, "apiURL", m.apiURL);
        // Markets are read over a fresh record, so a false that was left out would come back as
        // whatever the default is. Writing both states keeps a disabled market disabled.
        mj["enabled"] = m.enabled;
        PutText(mj, "apiToken", m.apiToken);
        markets.push_back(std::move(mj));
      }
      j["markets"] = std::move(markets);
    }
    o["skillHub"] = std::move(j);
  }
  {
    const auto& c = s.compaction;
    ordered_json j = ordered_json::object();
    // The switch and both token counts are written whatever their value, so a zero count stays
    // visible in the text.
    j["enabled"] = c.enabled;
    j["reserveTokens"] = c.reserveTokens;
    j["keepRecentTokens"] = c.keepRecentTokens;
    PutText(j, "tokenizer", c.tokenizer);
    PutText(j, "tokenizerModel", c.tokenizerModel);
    PutText(j, "template", c.template_);
    o["compaction"] = std::move(j);
  }
  {
    const auto& sb = s.sandbox;
    ordered_json j = ordered_json::object();
    // `enabled`, `level` and `allowNetwork` are written in every case, so the text states them
    // even when they are false or empty. `protectGit` below appears only when true.
    j["enabled"] = sb.enabled;
    j["level"] = sb.level;
    PutText(j, "bwrapPath", sb.bwrapPath);
    j["allowNetwork"] = sb.allowNetwork;
    PutList(j, "allowedRead", sb.allowedRead);
    PutList(j, "allowedWrite", sb.allowedWrite);
    PutList(j, "deniedPaths", sb.deniedPaths);
    PutList(j, "passEnv", sb.passEnv);
    PutText(j, "tmpSize", sb.tmpSize);
    PutBool(j, "protectGit", sb.protectGit);
    o["sandbox"] = std::move(j);
  }
  PutText(o, "sessionDir", s.sessionDir);
  PutText(o, "shellPath", s.shellPath);
  PutText(o, "shellCommandPrefix", s.shellCommandPrefix);
  PutText(o, "theme", s.theme);
  {
    ordered_json j = ordered_json::object();
    j["enabled"] = s.retry.enabled;
    // Assigned directly so that 0 retries or a delay of 0 is written and not taken for a missing
    // value.
    j["maxRetries"] = s.retry.maxRetries;
    j["baseDelayMs"] = s.retry.baseDelayMs;
    o["retry"] = std::move(j);
  }
  {
    ordered_json j = ordered_json::object();
    PutList(j, "bashWhitelist", s.approval.bashWhitelist);
    PutList(j, "bashBlacklist", s.approval.bashBlacklist);
    // Optional, so an explicit false is written and differs from an unset value.
    PutOptional(j, "confirmBeforeWrite", s.approval.confirmBeforeWrite);
    o["approval"] = std::move(j);
  }
  {
    const auto& w = s.worktree;
    ordered_json j = ordered_json::object();
    PutOptional(j, "enabled", w.enabled);
    PutText(j, "branchPrefix", w.branchPrefix);
    PutText(j, "startCommand", w.startCommand);
    PutBool(j, "perChildSubagents", w.perChildSubagents);
    PutBool(j, "esm", w.esm);
    o["worktree"] = std::move(j);
  }
  // An unset maintenance record gives no key at all, while one that is set but empty gives `{}`;
  // reading keeps the two apart.
  if (s.maintenance) {
    ordered_json j = ordered_json::object();
    PutOptional(j, "reclaimAttachmentStorage", s.maintenance->reclaimAttachmentStorage);
    PutText(j, "storageReconcileSchedule", s.maintenance->storageReconcileSchedule);
    o["maintenance"] = std::move(j);
  }
  PutOptional(o, "updateCheck", s.updateCheck);
  // The key order depends on toolExecution: when it is empty the keys are sorted, otherwise they
  // stay in the order of the insertions above. Setting `maxConcurrency` from 0 to 4 thus reorders
  // the text as well as adding a key.
  return tool_execution_empty ? SortKeys(o) : o;
}

std::string MarshalSettings(const Settings& settings) {
  return WriteJSON(SettingsToJSON(settings), kIndentedJSON);
}

}  // namespace quarn::config
