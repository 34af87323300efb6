// Messages read straight from their text: opening a long session reads thousands of them,
// and a document per message costs several times the reading itself.
#include "internal/provider/message_cursor.hpp"

namespace quarn::provider {

bool ReadFromCursor(JSONCursor& cursor, ContentBlock& out) {
  if (cursor.Peek() == JSONCursor::Kind::kNull) return cursor.ReadNull();
  if (!cursor.EnterObject()) return false;
  FieldSeen seen;
  ordered_json rest;
  std::string key;
  while (cursor.NextKey(key)) {
    const int field = FindKeyIndexFold(key, {"type", "text", "thinking", "signature"});
    if (field < 0) {
      if (!ReadMemberInto(cursor, std::move(key), rest)) return false;
      continue;
    }
    if (!seen.First(cursor, field)) return false;
    std::string* text[] = {&out.Type, &out.Text, &out.Thinking, &out.Signature};
    if (!ReadTextField(cursor, *text[field])) return false;
  }
  return FinishWithRest(cursor, rest, out);
}

bool ReadFromCursor(JSONCursor& cursor, Message& out) {
  if (cursor.Peek() == JSONCursor::Kind::kNull) return cursor.ReadNull();
  if (!cursor.EnterObject()) return false;
  enum : int {
    kRole,
    kContent,
    kToolCallID,
    kToolName,
    kToolKind,
    kContents,
    kIsError,
    kSystemInjected,
    kTimestamp
  };
  FieldSeen seen;
  ordered_json rest;
  std::string key;
  while (cursor.NextKey(key)) {
    const int field =
        FindKeyIndexFold(key, {"role", "content", "toolCallId", "toolName", "toolKind", "contents",
                               "isError", "systemInjected", "timestamp"});
    if (field < 0) {
      if (!ReadMemberInto(cursor, std::move(key), rest)) return false;
      continue;
    }
    if (!seen.First(cursor, field)) return false;
    bool ok = false;
    switch (field) {
      case kRole:
        ok = ReadTextField(cursor, out.Role);
        break;
      case kContent:
        ok = ReadTextField(cursor, out.Content);
        break;
      case kToolCallID:
        ok = ReadTextField(cursor, out.ToolCallID);
        break;
      case kToolName:
        ok = ReadTextField(cursor, out.ToolName);
        break;
      case kToolKind:
        ok = ReadTextField(cursor, out.ToolKind);
        break;
      case kContents:
        ok = ReadListField(cursor, out.Contents);
        break;
      case kIsError:
        ok = ReadFlagField(cursor, out.IsError);
        break;
      case kSystemInjected:
        ok = ReadFlagField(cursor, out.SystemInjected);
        break;
      case kTimestamp:
        ok = ReadTimeField(cursor, out.Timestamp);
        break;
    }
    if (!ok) return cursor.Fail();
  }
  return FinishWithRest(cursor, rest, out);
}

}  // namespace quarn::provider
