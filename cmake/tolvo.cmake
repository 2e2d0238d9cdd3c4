# tolvo_library(name SOURCES ... DEPS ...): one package, headers included from the tree's root.
function(tolvo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# tolvo_test(name SOURCES ... DEPS ... [LABEL unit|integration]): a GoogleTest binary under CTest.
function(tolvo_test name)
  if(NOT TOLVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Sanitizer builds run several times slower.
  if(TOLVO_SANITIZE OR TOLVO_TSAN)
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 3")
  endif()
  add_executable(${name} ${A_SOURCES})
  # Every test gets the shared fixtures (lib/testing/testing.hpp).
  target_link_libraries(${name} PRIVATE ${A_DEPS} tolvo_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE TOLVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TOLVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT})
endfunction()

# tolvo_embed(target file symbol namespace): compiles the bytes of file into target as
# `extern const std::string_view symbol` in the namespace, made again when the file changes.
function(tolvo_embed target file symbol ns)
  get_filename_component(base ${file} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${base}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DNAME=${symbol} -DNS=${ns} -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
