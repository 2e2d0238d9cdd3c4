# Where the tree's private Docker engine for tests keeps its socket and client folder.
set(TOLVO_DOCKER_RUN ${CMAKE_BINARY_DIR}/docker-run)

# tolvo_library(name SOURCES ... DEPS ...): one package, headers included from the tree's root.
function(tolvo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# The bridge's packages that start threads of their own. Their tests carry the label "threads"
# and their programs are built by the target threads_tests: the ThreadSanitizer run CI makes
# (scripts/test-sanitizers tsan-threads) builds and runs only these.
set(TOLVO_THREADED_PACKAGES
  lib/base lib/log lib/proc lib/net
  internal/relay internal/acp internal/pane internal/term internal/screen internal/remote
  internal/search internal/accounts internal/pair internal/awake internal/moxel internal/httpapi
  tolvo-screen)
if(TOLVO_TESTS AND NOT TARGET threads_tests)
  add_custom_target(threads_tests)
endif()

# tolvo_test(name SOURCES ... DEPS ... [LABEL unit|integration] [TIMEOUT s] [IN binary] [DOCKER]
# [SANDBOX_IMAGE] [GUI]): a ctest entry running the GoogleTest cases of SOURCES. Without IN the binary is `name`. With IN the
# sources join `binary`, which a package's tests share, and the entry runs only their cases: one
# link per package, and still one entry per group of files for ctest to run in parallel.
# DOCKER runs the entry against the tree's private Docker engine (tests/docker: DOCKER_HOST and
# TOLVO_TEST_DOCKER_BIN, a folder whose `docker` is that engine's client), one such entry at a
# time; SANDBOX_IMAGE also waits for the stand-in sandbox image in it.
# GUI runs the entry on a private X server (xvfb-run -a) with trayer as the tray host and only
# the DejaVu fonts, label gui, screenshots in <build>/screenshots/<name>/ (cmake/gui-run.sh).
function(tolvo_test name)
  if(NOT TOLVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "DOCKER;SANDBOX_IMAGE;GUI" "LABEL;TIMEOUT;IN" "SOURCES;DEPS" ${ARGN})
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
  set(bin ${name})
  if(A_IN)
    set(bin ${A_IN})
  endif()
  if(NOT TARGET ${bin})
    add_executable(${bin})
    # Every test gets the shared fixtures (lib/testing/testing.hpp) and their entry (main.cpp).
    target_link_libraries(${bin} PRIVATE tolvo_testing tolvo_testing_main GTest::gtest GTest::gmock)
    target_compile_options(${bin} PRIVATE ${TOLVO_TEST_OPTIMIZE})
  endif()
  target_sources(${bin} PRIVATE ${A_SOURCES})
  target_link_libraries(${bin} PRIVATE ${A_DEPS})
  set(run ${bin})
  if(A_GUI)
    set(run ${PROJECT_SOURCE_DIR}/cmake/gui-run.sh $<TARGET_FILE:${bin}>)
    set(A_LABEL gui)
  endif()
  if(A_IN)
    set(files)
    foreach(s ${A_SOURCES})
      get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
      list(APPEND files ${rel})
    endforeach()
    list(JOIN files "," files)
    add_test(NAME ${name} COMMAND ${run} --tolvo_sources=${files})
  else()
    add_test(NAME ${name} COMMAND ${run})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT})
  if(A_GUI)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 ENVIRONMENT
      "TOLVO_SCREENSHOTS=${CMAKE_BINARY_DIR}/screenshots/${name};FONTCONFIG_FILE=${PROJECT_SOURCE_DIR}/cmake/gui-fonts.conf;QT_QPA_PLATFORM=xcb;QT_QPA_PLATFORMTHEME=;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/gui-lsan.supp")
  endif()
  if(A_DOCKER OR A_SANDBOX_IMAGE)
    set(fixtures docker)
    if(A_SANDBOX_IMAGE)
      list(APPEND fixtures sandbox_image)
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABEL};docker" RESOURCE_LOCK docker
      FIXTURES_REQUIRED "${fixtures}")
    # Added to a GUI entry's environment, not in its place.
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "DOCKER_HOST=unix://${TOLVO_DOCKER_RUN}/docker.sock" "TOLVO_TEST_DOCKER_BIN=${TOLVO_DOCKER_RUN}/bin")
  endif()
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(package ${TOLVO_THREADED_PACKAGES})
    if(here STREQUAL package OR here MATCHES "^${package}/")
      set_property(TEST ${name} APPEND PROPERTY LABELS threads)
      add_dependencies(threads_tests ${bin})
      break()
    endif()
  endforeach()
  # A fresh tree has no timings for ctest to order by: the integration tests, the long ones,
  # start first so that none is left running alone at the end.
  if(A_LABEL STREQUAL "integration")
    set_tests_properties(${name} PROPERTIES COST 10)
  endif()
endfunction()

# tolvo_embed(target file symbol namespace): compiles the bytes of file into target as
# `extern const std::string_view symbol` in the namespace, made again when the file changes.
# The source is named by the symbol: two files of one stem (app.js, app.css) may be embedded.
function(tolvo_embed target file symbol ns)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DNAME=${symbol} -DNS=${ns} -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
