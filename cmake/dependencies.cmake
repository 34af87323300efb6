# Libraries from Debian 12 packages (installed by scripts/setup).

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)

find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# re2.pc asks for -pthread, which defines _REENTRANT and so disables the precompiled header
# in every user; Threads::Threads links the thread library already.
set_property(TARGET PkgConfig::RE2 PROPERTY INTERFACE_COMPILE_OPTIONS "")
# libzip's CMake package names tools Debian ships apart; pkg-config has the library alone.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(MOZJS REQUIRED IMPORTED_TARGET mozjs-102)
if(QUARN_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUARN_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Libraries opened on first use (internal/util/curl_library.cpp, pkg/contentsearch/
# zip_library.cpp): their users compile against the headers and link only the loader, so
# that a start which makes no request and reads no archive never maps their dependency trees.
add_library(quarn_lazy_curl INTERFACE)
target_include_directories(quarn_lazy_curl INTERFACE ${CURL_INCLUDE_DIRS})
target_link_libraries(quarn_lazy_curl INTERFACE ${CMAKE_DL_LIBS})
# GnuTLS, opened with libcurl, finds the loader's switch only among the executable's exports.
target_link_options(quarn_lazy_curl INTERFACE "LINKER:--export-dynamic-symbol=_gnutls_global_init_skip")
add_library(quarn_lazy_zip INTERFACE)
target_include_directories(quarn_lazy_zip INTERFACE ${LIBZIP_INCLUDE_DIRS})
target_link_libraries(quarn_lazy_zip INTERFACE ${CMAKE_DL_LIBS})

# Link statically what Debian ships as a position-independent archive and no shared library
# we load needs: each shared library costs the loader a map, a symbol search and relocated
# pages at every start.
option(QUARN_STATIC_DEPS "Link the small C libraries statically where an archive exists" ON)
if(QUARN_STATIC_DEPS)
  # quarn_static_archive(<imported target> <library name> [extra link items...]): points the
  # target at lib<name>.a when it exists, else leaves the shared library.
  function(quarn_static_archive target name)
    find_library(QUARN_STATIC_${name} NAMES lib${name}.a)
    if(NOT QUARN_STATIC_${name})
      return()
    endif()
    set(archive ${QUARN_STATIC_${name}})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      # pkg-config targets list the library by path among their link items.
      get_target_property(items ${target} INTERFACE_LINK_LIBRARIES)
      list(TRANSFORM items REPLACE "^.*/lib${name}\\.so[.0-9]*$" "${archive}")
      set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${items} ${ARGN})
    else()
      foreach(prop IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_DEBUG)
        get_target_property(location ${target} ${prop})
        if(location)
          set_property(TARGET ${target} PROPERTY ${prop} ${archive})
        endif()
      endforeach()
      set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
    endif()
  endfunction()

  quarn_static_archive(SQLite::SQLite3 sqlite3 m ${CMAKE_DL_LIBS} Threads::Threads)
  quarn_static_archive(PkgConfig::RE2 re2 Threads::Threads)
  quarn_static_archive(PkgConfig::WEBP webp m)
  quarn_static_archive(PkgConfig::UTF8PROC utf8proc)
  quarn_static_archive(PkgConfig::GUMBO gumbo)
  quarn_static_archive(ZLIB::ZLIB z)
  quarn_static_archive(BZip2::BZip2 bz2)
  # libcrypto's only other user at start was libzip, now opened on first use; libcurl brings
  # its own copy of the shared library when a request loads it.
  quarn_static_archive(OpenSSL::Crypto crypto ${CMAKE_DL_LIBS} Threads::Threads)
  # The WebSocket client's TLS must use that same static libcrypto.
  quarn_static_archive(OpenSSL::SSL ssl)
  find_library(QUARN_STATIC_stb NAMES libstb.a)
  if(QUARN_STATIC_stb)
    add_library(stb STATIC IMPORTED)
    set_property(TARGET stb PROPERTY IMPORTED_LOCATION ${QUARN_STATIC_stb})
  endif()
endif()
