// The build identity and the version text the command line, ACP, diagnostics and the IM
// channels show.
#pragma once

#include <string>

namespace quarn::version {

/// What the build recorded about itself.
struct BuildInfo {
  /// The version text stamped into the executable (a release tag, maybe with "-dirty").
  std::string Stamped;
  /// The module version the build recorded; "(devel)" for local builds.
  std::string ModuleVersion;
  /// The version-control revision of the built tree and whether it had changes ("true",
  /// "false", or empty when unknown).
  std::string VCSRevision;
  std::string VCSModified;
};

/// The identity of this executable.
const BuildInfo& Build();

/// The version text: the stamped version, else the module version unless it is "(devel)",
/// else the revision (with "-dirty" when the tree had changes), else "unknown".
std::string Current();
/// Current for a given build identity.
std::string CurrentFrom(const BuildInfo& info);

/// The compiler that built the program ("gcc 12.2.0"), the target system ("linux") and the
/// processor architecture ("amd64", "arm64", ...).
std::string Toolchain();
std::string OS();
std::string Arch();

}  // namespace quarn::version
