// The User-Agent text of outgoing HTTP requests.
#pragma once

#include <string>

namespace quarn::ua {

/// LOOMCRAFTS_USER_AGENT when it is not empty (as it is, blanks included), else
/// "Loomcrafts Client/<stamped version> (<os>; <arch>; <toolchain>)". Read at every call.
std::string UserAgent();

/// Makes UserAgent the User-Agent of every HTTP request that sets none. Call once at
/// start-up.
void Install();

}  // namespace quarn::ua
