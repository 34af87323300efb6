# Compiler launcher, linker and warning flags shared by every target.

find_program(QUARN_CCACHE ccache)
if(QUARN_CCACHE)
  # The base directory makes a fresh clone in another folder hit the same cache entries;
  # with debug info ccache would also hash the build folder unless told not to.
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_PCH_EXTERNAL_CHECKSUM=1
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      ${QUARN_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

# Release executables are linked by lld, which can place the functions a start runs side by
# side (cmd/quarn/CMakeLists.txt); they stay position-independent, for address randomisation,
# at the price of about 0.4 MB of relocated tables. Their relative relocations are packed
# (DT_RELR): a table of a few kilobytes to read at each start instead of one of 900 KB. lld 14
# and mold 1.x pack them without naming the glibc version the loader insists on, so lld links
# name it through cmake/relr_tag.c, kept only when a binary so linked runs here; without lld,
# release links use GNU ld, which names it itself.
include(CheckLinkerFlag)
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  # The check sets the link options itself: the whole set goes in as the flag.
  check_linker_flag(CXX "-fuse-ld=lld;-Wl,--no-warn-symbol-ordering" QUARN_LINK_LLD)
  if(QUARN_LINK_LLD)
    try_run(relr_ran relr_built ${CMAKE_BINARY_DIR}/CMakeFiles/relr-check
            SOURCES ${CMAKE_SOURCE_DIR}/cmake/relr_check.c ${CMAKE_SOURCE_DIR}/cmake/relr_tag.c
            LINK_OPTIONS -fuse-ld=lld -Wl,--pack-dyn-relocs=relr)
    if(relr_built AND relr_ran EQUAL 0)
      set(QUARN_LINK_LLD_RELR ON)
    endif()
  else()
    check_linker_flag(CXX "-fuse-ld=bfd;-Wl,--fatal-warnings;-Wl,-z,pack-relative-relocs"
                      QUARN_LINK_RELR)
  endif()
endif()
find_program(QUARN_MOLD mold)
if(QUARN_LINK_LLD)
  add_link_options(-fuse-ld=lld -Wl,-O1)
elseif(QUARN_LINK_RELR)
  add_link_options(-fuse-ld=bfd -Wl,-z,pack-relative-relocs -Wl,-O1)
elseif(QUARN_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# -pthread everywhere: some pkg-config flags add it, and the shared PCH must see the same macros.
add_compile_options(-Wall -Wextra -pthread -fdiagnostics-color=always)
# A unity batch takes one to three gigabytes to compile; GCC's collector, which by default runs
# from 128 MB on, then took a tenth of the time. It waits for 1 GB.
if(QUARN_UNITY)
  add_compile_options(--param=ggc-min-heapsize=1048576)
endif()
# The ci preset fails on any warning, so that none creeps back in; system headers are not ours.
option(QUARN_WERROR "Treat compiler warnings as errors" OFF)
if(QUARN_WERROR)
  add_compile_options(-Werror)
endif()
if(QUARN_SANITIZE)
  # The null and alignment checks sit on every member access and doubled the size of
  # every object file; AddressSanitizer still reports a null dereference.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=null,alignment
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The sanitizer build is several gigabytes: compressed debug sections and thin archives
# (which point at the objects instead of copying them) keep it within a small disk.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  check_linker_flag(CXX "-Wl,--compress-debug-sections=zlib" QUARN_LINK_COMPRESS_DEBUG)
  if(QUARN_LINK_COMPRESS_DEBUG)
    add_compile_options(-gz)
    add_link_options(-Wl,--compress-debug-sections=zlib)
  endif()
endif()
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
