// The libzip entry points the program uses (archive search, skill installs), forwarded to
// libzip opened on first call: libzip pulls in a second copy of the crypto library, which every
// start would otherwise map and relocate although few commands read zip files. A call of a
// function missing here fails to link: add it below.
#include <zip.h>

#include "internal/util/shared_library.hpp"

namespace {

constexpr const char* kSoname = "libzip.so.4";

struct ZipLibrary : quarn::SharedLibrary {
  ZipLibrary() : SharedLibrary(kSoname) {}

  QUARN_LIBRARY_SYMBOL(zip_open);
  QUARN_LIBRARY_SYMBOL(zip_discard);
  QUARN_LIBRARY_SYMBOL(zip_get_num_entries);
  QUARN_LIBRARY_SYMBOL(zip_get_name);
  QUARN_LIBRARY_SYMBOL(zip_stat_index);
  QUARN_LIBRARY_SYMBOL(zip_stat_init);
  QUARN_LIBRARY_SYMBOL(zip_file_get_external_attributes);
  QUARN_LIBRARY_SYMBOL(zip_fopen_index);
  QUARN_LIBRARY_SYMBOL(zip_fread);
  QUARN_LIBRARY_SYMBOL(zip_fclose);
  QUARN_LIBRARY_SYMBOL(zip_get_error);
  QUARN_LIBRARY_SYMBOL(zip_file_get_error);
  QUARN_LIBRARY_SYMBOL(zip_error_init_with_code);
  QUARN_LIBRARY_SYMBOL(zip_error_fini);
  QUARN_LIBRARY_SYMBOL(zip_error_strerror);
};

const ZipLibrary& lib() {
  static const ZipLibrary library;
  return library;
}

}  // namespace

extern "C" {

zip_t* zip_open(const char* path, int flags, int* errorp) {
  return lib().zip_open(path, flags, errorp);
}
void zip_discard(zip_t* archive) { lib().zip_discard(archive); }
zip_int64_t zip_get_num_entries(zip_t* archive, zip_flags_t flags) {
  return lib().zip_get_num_entries(archive, flags);
}
const char* zip_get_name(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  return lib().zip_get_name(archive, index, flags);
}
int zip_stat_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* st) {
  return lib().zip_stat_index(archive, index, flags, st);
}
void zip_stat_init(zip_stat_t* st) { lib().zip_stat_init(st); }
int zip_file_get_external_attributes(zip_t* archive, zip_uint64_t index, zip_flags_t flags,
                                     zip_uint8_t* opsys, zip_uint32_t* attributes) {
  return lib().zip_file_get_external_attributes(archive, index, flags, opsys, attributes);
}
zip_file_t* zip_fopen_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  return lib().zip_fopen_index(archive, index, flags);
}
zip_int64_t zip_fread(zip_file_t* file, void* buffer, zip_uint64_t size) {
  return lib().zip_fread(file, buffer, size);
}
int zip_fclose(zip_file_t* file) { return lib().zip_fclose(file); }
zip_error_t* zip_get_error(zip_t* archive) { return lib().zip_get_error(archive); }
zip_error_t* zip_file_get_error(zip_file_t* file) { return lib().zip_file_get_error(file); }
void zip_error_init_with_code(zip_error_t* error, int code) {
  lib().zip_error_init_with_code(error, code);
}
void zip_error_fini(zip_error_t* error) { lib().zip_error_fini(error); }
const char* zip_error_strerror(zip_error_t* error) { return lib().zip_error_strerror(error); }

}  // extern "C"
