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

# quarn_embed(<target> <symbol> <file>): links the bytes of <file> into <target>. Code reads
# them with QUARN_EMBEDDED(<symbol>) from internal/util/embed.hpp.
function(quarn_embed target symbol file)
  get_filename_component(file ${file} ABSOLUTE)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.S)
  file(CONFIGURE OUTPUT ${asm} CONTENT
"  .section .rodata
  .balign 16
  .global quarn_embed_${symbol}_begin
quarn_embed_${symbol}_begin:
  .incbin \"${file}\"
  .global quarn_embed_${symbol}_end
quarn_embed_${symbol}_end:
  .byte 0
  .section .note.GNU-stack,\"\",@progbits
")
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${file})
  target_sources(${target} PRIVATE ${asm})
endfunction()

# quarn_unity_all(): with QUARN_UNITY on, compiles every target's C++ sources in batches of
# eight. CMake's own unity files include each source by its absolute path, so the compiler cache
# missed in every other clone; these name them from the source root instead.
function(quarn_unity_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    quarn_unity_targets(sub_targets ${sub})
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(quarn_unity_all)
  quarn_unity_targets(targets ${CMAKE_SOURCE_DIR})
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(kept)
    set(batch)
    set(index 0)
    foreach(src IN LISTS sources)
      get_filename_component(path ${src} ABSOLUTE BASE_DIR ${dir})
      get_source_file_property(skip ${path} DIRECTORY ${dir} SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(generated ${path} DIRECTORY ${dir} GENERATED)
      string(FIND "${path}" "${CMAKE_BINARY_DIR}/" in_build)
      if(NOT path MATCHES "\\.cpp$" OR skip OR generated OR in_build EQUAL 0
         OR NOT path MATCHES "^${CMAKE_SOURCE_DIR}/")
        list(APPEND kept ${path})
        continue()
      endif()
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
      list(APPEND batch ${rel})
      list(LENGTH batch count)
      if(count EQUAL 8)
        quarn_unity_write(${target} ${index} unity "${batch}")
        list(APPEND kept ${unity})
        math(EXPR index "${index} + 1")
        set(batch)
      endif()
    endforeach()
    if(batch)
      quarn_unity_write(${target} ${index} unity "${batch}")
      list(APPEND kept ${unity})
    endif()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  endforeach()
endfunction()

function(quarn_unity_write target index out files)
  set(text "/* Generated: a batch of ${target}'s sources. */\n")
  foreach(file IN LISTS files)
    string(APPEND text "#include \"${file}\"\n")
  endforeach()
  set(path ${CMAKE_BINARY_DIR}/unity/${target}/unity_${index}.cpp)
  file(CONFIGURE OUTPUT ${path} CONTENT "${text}")
  set(${out} ${path} PARENT_SCOPE)
endfunction()
