// Where a test finds its fixtures: folders fixed by the build, so a test binary passes from
// whatever folder it is started in.
#pragma once

#include <filesystem>

namespace quarn::testsupport {

/// The source folder of the area whose tests are running (its testdata/ sits there).
std::filesystem::path AreaSourceDir();
/// The build folder of that area (helper programs built beside the test binary).
std::filesystem::path AreaBinaryDir();

}  // namespace quarn::testsupport
