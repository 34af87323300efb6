# Compiler launcher, linker and warning flags shared by every target.

find_program(QUARN_CCACHE ccache)
if(QUARN_CCACHE)
  # The base directory makes a fresh clone in another folder hit the same cache entries.
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      ${QUARN_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

find_program(QUARN_MOLD mold)
if(QUARN_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# -pthread everywhere: some pkg-config flags add it, and the shared PCH must see the same macros.
add_compile_options(-Wall -Wextra -pthread -fdiagnostics-color=always)
if(QUARN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
