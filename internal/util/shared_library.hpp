// Shared libraries opened on first use. Libraries that only some commands need (the HTTP
// client's, the zip reader's) are loaded through this when they are first called, so that
// the one-shot commands start without mapping and relocating their dependency trees.
#pragma once

namespace quarn {

/// Opens `soname` (RTLD_LAZY | RTLD_LOCAL: the functions of its dependency tree are bound
/// when first called, not all at the load) and returns its handle, which stays open for the
/// life of the process. A library that cannot be opened is an installation fault nothing can
/// recover from: the process writes "Error: load <soname>: <reason>" on stderr and exits
/// with status 1. Safe from any thread.
void* OpenSharedLibrary(const char* soname);

/// The address of `name` in `library` (a handle from OpenSharedLibrary). A missing symbol
/// ends the process like a missing library does.
void* SharedLibrarySymbol(void* library, const char* soname, const char* name);

/// A library opened on construction, for a table of forwarded entry points:
///   struct Zip : SharedLibrary { Zip() : SharedLibrary("libzip.so.4") {}
///                                QUARN_LIBRARY_SYMBOL(zip_open); };
class SharedLibrary {
 public:
  explicit SharedLibrary(const char* soname)
      : soname_(soname), handle_(OpenSharedLibrary(soname)) {}

  template <class Fn>
  Fn* Get(const char* name) const {
    return reinterpret_cast<Fn*>(SharedLibrarySymbol(handle_, soname_, name));
  }

 private:
  const char* soname_;
  void* handle_;
};

}  // namespace quarn

/// A member pointing at the library's own `name`, typed as the header declares it.
#define QUARN_LIBRARY_SYMBOL(name) decltype(&::name) name = Get<decltype(::name)>(#name)
