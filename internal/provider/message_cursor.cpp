// Messages read straight from their text: opening a long session reads thousands of them,
// and a document per message costs several times the reading itself.
#include "internal/provider/message_cursor.hpp"

namespace quarn::provider {

// The field number is a position in kKeys and also picks the target from `text`, so both arrays
// must keep the same order: "thinking" is 2 in each.
bool ReadFromCursor(JSONCursor& cursor, ContentBlock& out) {
  static constexpr std::string_view kKeys[] = {"type", "text", "thinking", "signature"};
  return ReadRecordFromCursor(cursor, out, kKeys, [&](int field) {
    std::string* text[] = {&out.Type, &out.Text, &out.Thinking, &out.Signature};
    return ReadTextField(cursor, *text[field]);
  });
}

// The case numbers are positions in kKeys: "contents" stands at 5 and is read by case 5. Inserting
// a key in the middle shifts the later ones, so the cases must move with it.
bool ReadFromCursor(JSONCursor& cursor, Message& out) {
  static constexpr std::string_view kKeys[] = {"role",     "content",  "toolCallId",
                                               "toolName", "toolKind", "contents",
                                               "isError",  "systemInjected", "timestamp"};
  return ReadRecordFromCursor(cursor, out, kKeys, [&](int field) {
    switch (field) {
      case 0:
        return ReadTextField(cursor, out.Role);
      case 1:
        return ReadTextField(cursor, out.Content);
      case 2:
        return ReadTextField(cursor, out.ToolCallID);
      case 3:
        return ReadTextField(cursor, out.ToolName);
      case 4:
        return ReadTextField(cursor, out.ToolKind);
      case 5:
        return ReadListField(cursor, out.Contents);
      case 6:
        return ReadFlagField(cursor, out.IsError);
      case 7:
        return ReadFlagField(cursor, out.SystemInjected);
      // Serves index 8, "timestamp", and gives the callback a return value on every path. A key
      // appended to kKeys without its own case would also land here and be read as a time.
      default:
        return ReadTimeField(cursor, out.Timestamp);
    }
  });
}

}  // namespace quarn::provider
