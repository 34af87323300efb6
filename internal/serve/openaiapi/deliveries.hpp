// The reply headers of an attachment download, chosen so that a browser neither runs nor
// renders what a provider hands back.
#pragma once

#include <string>
#include <string_view>

namespace quarn::serve::openaiapi {

/// The provider's type up to ";" when it names a type and holds no line break; else the type
/// sniffed from the first 512 bytes.
std::string attachmentMediaType(std::string_view provided, std::string_view data);
/// The provider's name without path separators, line breaks, quotes and NULs, at most 180
/// bytes; the reference when nothing usable is left.
std::string attachmentFilename(std::string_view provided, std::string_view reference);

}  // namespace quarn::serve::openaiapi
