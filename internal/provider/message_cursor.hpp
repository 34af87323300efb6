// Messages read straight from their stored text, for readers of many of them.
#pragma once

#include "internal/provider/message.hpp"
#include "internal/util/json_cursor.hpp"

namespace quarn::provider {

/// Read a content block or a message from `cursor` into a fresh record, with the result
/// ReadJSONValue gives from the parsed document, without building all of it: the members
/// every message has are read straight from the text, the rest through their ReadOver.
/// False when the cursor fails or a key comes twice in any letter case; the caller then
/// reads the text through ParseJSON and ReadJSONValue, which also name what is wrong.
bool ReadFromCursor(JSONCursor& cursor, ContentBlock& out);
bool ReadFromCursor(JSONCursor& cursor, Message& out);

}  // namespace quarn::provider
