/*
 * Opens shared libraries and looks up their symbols with dlopen and dlsym, ending the process when
 * either fails, so callers get pointers they need not check for null.
 */
#include "internal/util/shared_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace quarn {
namespace {

[[noreturn]] void failLoad(const char* what) {
  // dlerror clears the message as it returns it, so it is called once and the result kept.
  const char* reason = dlerror();
  std::fprintf(stderr, "Error: load %s: %s\n", what, reason ? reason : "unknown error");
  std::fflush(stderr);
  // Other threads may be running; static destructors must not race them.
  std::_Exit(1);
}

}  // namespace

void* OpenSharedLibrary(const char* soname) {
  void* library = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) failLoad(soname);
  return library;
}

void* SharedLibrarySymbol(void* library, const char* soname, const char* name) {
  dlerror();
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "Error: load %s: symbol %s missing\n", soname, name);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return symbol;
}

}  // namespace quarn
