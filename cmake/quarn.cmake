# quarn_area(): declares the library of the folder it is called from.
#
#   quarn_area([DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...])
#
# The library is named after the folder: internal/provider/openai becomes quarn_provider_openai,
# pkg/filefinder quarn_filefinder, agent/ quarn_sdk. It holds every .cpp of the folder except
# *_test.cpp, which form one test executable registered with ctest. DEPS are public (a header
# needs them), PRIVATE_DEPS only the .cpp files.
function(quarn_area_name out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  # The public embedding API (agent/) is quarn_sdk, apart from the loop's quarn_agent.
  string(REGEX REPLACE "^agent(/|$)" "sdk\\1" rel "${rel}")
  string(REGEX REPLACE "^(internal|pkg)/" "" rel "${rel}")
  string(REPLACE "/" "_" rel "${rel}")
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

function(quarn_area)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  quarn_area_name(name)
  set(target quarn_${name})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_precompile_headers(${target} REUSE_FROM quarn_pch)
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} ${scope} nlohmann_json::nlohmann_json fmt::fmt Threads::Threads ${ARG_DEPS})
  if(sources AND ARG_PRIVATE_DEPS)
    target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
  set(QUARN_AREA_TARGET ${target} PARENT_SCOPE)
  set_property(GLOBAL APPEND PROPERTY QUARN_AREA_TARGETS ${target})

  if(tests AND QUARN_TESTS)
    add_executable(${name}_test ${tests})
    target_precompile_headers(${name}_test REUSE_FROM quarn_pch)
    target_link_libraries(${name}_test PRIVATE ${target} quarn_testsupport ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name}_test WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "QUARN_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR};ASAN_OPTIONS=detect_leaks=1")
  endif()
endfunction()

# quarn_embed(<target> <symbol> <file> [DEPENDS <files>...]): links the bytes of <file> into
# <target>, starting on a 64-byte boundary. Code reads them with QUARN_EMBEDDED(<symbol>)
# from internal/util/embed.hpp. DEPENDS names further files (such as the stamp of a check)
# that must be up to date before the bytes are taken.
function(quarn_embed target symbol file)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  get_filename_component(file ${file} ABSOLUTE)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.S)
  file(CONFIGURE OUTPUT ${asm} CONTENT
"  .section .rodata
  .balign 64
  .global quarn_embed_${symbol}_begin
quarn_embed_${symbol}_begin:
  .incbin \"${file}\"
  .global quarn_embed_${symbol}_end
quarn_embed_${symbol}_end:
  .byte 0
  .section .note.GNU-stack,\"\",@progbits
")
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS "${file};${ARG_DEPENDS}")
  target_sources(${target} PRIVATE ${asm})
endfunction()
