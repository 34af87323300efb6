/*
 * Converts tool definitions, tool choices and structured-output options to and from JSON. Writing
 * starts from a fresh object and leaves optional fields out when empty. Reading lays the JSON over
 * a value that already exists, so that value may hold defaults. Schemas and formats stay raw JSON
 * text in both directions.
 */
#include "internal/provider/tool_definition.hpp"

#include "internal/provider/message.hpp"

namespace quarn::provider {

void to_json(ordered_json& j, const ToolDefinition& v) {
  j = ordered_json::object();
  j["name"] = v.Name;
  j["description"] = v.Description;
  // Written even when empty, unlike format below, so the key is present for a tool without
  // arguments.
  j["parameters"] = RawMember(v.Parameters);
  SetUnlessEmpty(j, "kind", v.Kind);
  if (!v.Format.empty()) j["format"] = RawMember(v.Format);
  SetUnlessEmpty(j, "provider", v.Provider);
  SetUnlessEmpty(j, "providerType", v.ProviderType);
  SetUnlessEmpty(j, "model", v.Model);
}

// Stops at the first field that fails; fields read before it keep their new values.
Status ReadOver(const ordered_json& j, ToolDefinition& v) {
  QUARN_TRY(ReadField(j, "name", v.Name));
  QUARN_TRY(ReadField(j, "description", v.Description));
  // A null clears the text and a missing key keeps it: over an old `{}`, `{"parameters":null}`
  // gives "", while an object without the key leaves `{}`.
  if (const ordered_json* p = FindKeyFold(j, "parameters")) {
    v.Parameters = p->is_null() ? "" : RawMemberText(*p);
  }
  QUARN_TRY(ReadField(j, "kind", v.Kind));
  if (const ordered_json* f = FindKeyFold(j, "format")) {
    v.Format = f->is_null() ? "" : RawMemberText(*f);
  }
  QUARN_TRY(ReadField(j, "provider", v.Provider));
  QUARN_TRY(ReadField(j, "providerType", v.ProviderType));
  QUARN_TRY(ReadField(j, "model", v.Model));
  return Ok();
}

void to_json(ordered_json& j, const ToolChoice& v) {
  j = ordered_json::object();
  SetUnlessEmpty(j, "type", v.Type);
  SetUnlessEmpty(j, "name", v.Name);
}

Status ReadOver(const ordered_json& j, ToolChoice& v) {
  QUARN_TRY(ReadField(j, "type", v.Type));
  QUARN_TRY(ReadField(j, "name", v.Name));
  return Ok();
}

void to_json(ordered_json& j, const StructuredOutputOptions& v) {
  j = ordered_json::object();
  SetUnlessEmpty(j, "name", v.Name);
  SetUnlessEmpty(j, "description", v.Description);
  SetUnlessEmpty(j, "strict", v.Strict);
  if (!v.Schema.empty()) j["schema"] = RawMember(v.Schema);
  SetUnlessEmpty(j, "format", v.Format);
}

Status ReadOver(const ordered_json& j, StructuredOutputOptions& v) {
  QUARN_TRY(ReadField(j, "name", v.Name));
  QUARN_TRY(ReadField(j, "description", v.Description));
  QUARN_TRY(ReadField(j, "strict", v.Strict));
  if (const ordered_json* s = FindKeyFold(j, "schema")) {
    v.Schema = s->is_null() ? "" : RawMemberText(*s);
  }
  QUARN_TRY(ReadField(j, "format", v.Format));
  return Ok();
}

}  // namespace quarn::provider
