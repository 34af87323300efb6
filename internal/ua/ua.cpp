/*
 * Builds the User-Agent text from an environment variable or the build's version data, and
 * registers that function as the default for HTTP requests.
 */
#include "internal/ua/ua.hpp"

#include <cstdlib>

#include "internal/util/http.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/version/version.hpp"

namespace quarn::ua {

std::string UserAgent() {
  if (const char* env = std::getenv("LOOMCRAFTS_USER_AGENT"); env && *env) return env;
  return Sprintf("%s/%s (%s; %s; %s)", "Loomcrafts Client", version::Build().Stamped, version::OS(),
                 version::Arch(), version::Toolchain());
}

void Install() { SetDefaultUserAgent(UserAgent); }

}  // namespace quarn::ua
