// The libcurl entry points the HTTP client uses, forwarded to libcurl opened on first call.
// libcurl's dependency tree (TLS, SSH, LDAP, Kerberos: some thirty libraries) would otherwise
// be mapped and relocated at every start, which is most of the start-up time of commands that
// never make a request. A call of a function missing here fails to link: add it below.
#define CURL_DISABLE_TYPECHECK  // the type-checking macros would rename the definitions
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cstdarg>

#include "internal/util/shared_library.hpp"

namespace {

constexpr const char* kSoname = "libcurl.so.4";

// libcurl's TLS runs on the shared libcrypto, a copy apart from the one linked in. Its set-up
// would register an exit-time clean-up; an exit while a preloader still sets libcurl up would
// then free locks under it. Told before libcurl first runs to skip it: the process is ending.
// Nor does it fill the by-name tables of every cipher and digest (some 300 KB of the library
// touched at each start): TLS fetches its algorithms from the providers, and nothing else
// here looks them up by name.
struct SharedCrypto : quarn::SharedLibrary {
  SharedCrypto() : SharedLibrary("libcrypto.so.3") {}
  QUARN_LIBRARY_SYMBOL(OPENSSL_init_crypto);
};

struct CurlLibrary : quarn::SharedLibrary {
  CurlLibrary() : SharedLibrary(kSoname) {
    (void)SharedCrypto().OPENSSL_init_crypto(
        OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
        nullptr);
  }

  QUARN_LIBRARY_SYMBOL(curl_global_init);
  QUARN_LIBRARY_SYMBOL(curl_free);
  QUARN_LIBRARY_SYMBOL(curl_slist_append);
  QUARN_LIBRARY_SYMBOL(curl_slist_free_all);
  QUARN_LIBRARY_SYMBOL(curl_easy_init);
  QUARN_LIBRARY_SYMBOL(curl_easy_cleanup);
  QUARN_LIBRARY_SYMBOL(curl_easy_reset);
  QUARN_LIBRARY_SYMBOL(curl_easy_setopt);
  QUARN_LIBRARY_SYMBOL(curl_easy_getinfo);
  QUARN_LIBRARY_SYMBOL(curl_easy_pause);
  QUARN_LIBRARY_SYMBOL(curl_easy_strerror);
  QUARN_LIBRARY_SYMBOL(curl_multi_init);
  QUARN_LIBRARY_SYMBOL(curl_multi_cleanup);
  QUARN_LIBRARY_SYMBOL(curl_multi_add_handle);
  QUARN_LIBRARY_SYMBOL(curl_multi_remove_handle);
  QUARN_LIBRARY_SYMBOL(curl_multi_perform);
  QUARN_LIBRARY_SYMBOL(curl_multi_poll);
  QUARN_LIBRARY_SYMBOL(curl_multi_wakeup);
  QUARN_LIBRARY_SYMBOL(curl_multi_info_read);
  QUARN_LIBRARY_SYMBOL(curl_multi_strerror);
  QUARN_LIBRARY_SYMBOL(curl_url);
  QUARN_LIBRARY_SYMBOL(curl_url_cleanup);
  QUARN_LIBRARY_SYMBOL(curl_url_set);
  QUARN_LIBRARY_SYMBOL(curl_url_get);
  QUARN_LIBRARY_SYMBOL(curl_mime_init);
  QUARN_LIBRARY_SYMBOL(curl_mime_free);
  QUARN_LIBRARY_SYMBOL(curl_mime_addpart);
  QUARN_LIBRARY_SYMBOL(curl_mime_name);
  QUARN_LIBRARY_SYMBOL(curl_mime_filename);
  QUARN_LIBRARY_SYMBOL(curl_mime_type);
  QUARN_LIBRARY_SYMBOL(curl_mime_data);
  QUARN_LIBRARY_SYMBOL(curl_mime_data_cb);
  QUARN_LIBRARY_SYMBOL(curl_share_init);
  QUARN_LIBRARY_SYMBOL(curl_share_setopt);
  QUARN_LIBRARY_SYMBOL(curl_share_cleanup);
};

const CurlLibrary& lib() {
  static const CurlLibrary library;
  return library;
}

}  // namespace

// libcurl's LDAP and RTMP support bring GnuTLS, whose load would set it up (its random source
// and algorithm tables, most of a megabyte) although no request here uses it; both set it up
// themselves before they do. GnuTLS looks for this switch in the executable, which exports it.
extern "C" int _gnutls_global_init_skip(void) { return 1; }

extern "C" {

CURLcode curl_global_init(long flags) { return lib().curl_global_init(flags); }
void curl_free(void* p) { lib().curl_free(p); }
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  return lib().curl_slist_append(list, data);
}
void curl_slist_free_all(struct curl_slist* list) { lib().curl_slist_free_all(list); }
curl_mime* curl_mime_init(CURL* easy) { return lib().curl_mime_init(easy); }
void curl_mime_free(curl_mime* mime) { lib().curl_mime_free(mime); }
curl_mimepart* curl_mime_addpart(curl_mime* mime) { return lib().curl_mime_addpart(mime); }
CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
  return lib().curl_mime_name(part, name);
}
CURLcode curl_mime_filename(curl_mimepart* part, const char* filename) {
  return lib().curl_mime_filename(part, filename);
}
CURLcode curl_mime_type(curl_mimepart* part, const char* mimetype) {
  return lib().curl_mime_type(part, mimetype);
}
CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t datasize) {
  return lib().curl_mime_data(part, data, datasize);
}
CURLcode curl_mime_data_cb(curl_mimepart* part, curl_off_t datasize, curl_read_callback readfunc,
                           curl_seek_callback seekfunc, curl_free_callback freefunc, void* arg) {
  return lib().curl_mime_data_cb(part, datasize, readfunc, seekfunc, freefunc, arg);
}

CURLSH* curl_share_init(void) { return lib().curl_share_init(); }
CURLSHcode curl_share_cleanup(CURLSH* share) { return lib().curl_share_cleanup(share); }
// The lock and unlock functions and the user pointer are pointers; the rest are longs.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC ||
      option == CURLSHOPT_USERDATA) {
    rc = lib().curl_share_setopt(share, option, va_arg(ap, void*));
  } else {
    rc = lib().curl_share_setopt(share, option, va_arg(ap, long));
  }
  va_end(ap);
  return rc;
}

CURL* curl_easy_init(void) { return lib().curl_easy_init(); }
void curl_easy_cleanup(CURL* curl) { lib().curl_easy_cleanup(curl); }
void curl_easy_reset(CURL* curl) { lib().curl_easy_reset(curl); }

// The option number says the type of the one argument, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = lib().curl_easy_setopt(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // Object and function pointers; both are passed as one pointer-sized word.
    rc = lib().curl_easy_setopt(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = lib().curl_easy_setopt(curl, option, va_arg(ap, curl_off_t));
  } else {
    rc = lib().curl_easy_setopt(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every information item is written through one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  CURLcode rc = lib().curl_easy_getinfo(curl, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CURLcode curl_easy_pause(CURL* curl, int bitmask) { return lib().curl_easy_pause(curl, bitmask); }
const char* curl_easy_strerror(CURLcode code) { return lib().curl_easy_strerror(code); }

CURLM* curl_multi_init(void) { return lib().curl_multi_init(); }
CURLMcode curl_multi_cleanup(CURLM* multi) { return lib().curl_multi_cleanup(multi); }
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  return lib().curl_multi_add_handle(multi, curl);
}
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  return lib().curl_multi_remove_handle(multi, curl);
}
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return lib().curl_multi_perform(multi, running);
}
CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* numfds) {
  return lib().curl_multi_poll(multi, extra_fds, extra_nfds, timeout_ms, numfds);
}
CURLMcode curl_multi_wakeup(CURLM* multi) { return lib().curl_multi_wakeup(multi); }
CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  return lib().curl_multi_info_read(multi, queued);
}
const char* curl_multi_strerror(CURLMcode code) { return lib().curl_multi_strerror(code); }

CURLU* curl_url(void) { return lib().curl_url(); }
void curl_url_cleanup(CURLU* url) { lib().curl_url_cleanup(url); }
CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  return lib().curl_url_set(url, part, content, flags);
}
CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  return lib().curl_url_get(url, part, content, flags);
}

}  // extern "C"
