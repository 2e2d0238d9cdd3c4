# Build speed: a compiler cache shared by every tree and every clone, a fast linker, and no more
# debug info or optimisation than someone reads or runs.

# The compiler cache. It lives in the user's cache folder, outside the clone: paths under the
# source root are hashed relative to it and the working folder is left out of the hash, so a fresh
# clone in another folder (as CI makes one) hits what an earlier build compiled. A build without
# ccache installed, or with -DTOLVO_CCACHE=OFF, compiles directly.
option(TOLVO_CCACHE "Compile through ccache when it is installed" ON)
set(TOLVO_CCACHE_SIZE "8G" CACHE STRING "Size bound of the compiler cache")
find_program(TOLVO_CCACHE_PROGRAM ccache)
if(TOLVO_CCACHE AND TOLVO_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  if(DEFINED ENV{CCACHE_DIR})
    set(_cache_dir "$ENV{CCACHE_DIR}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_cache_dir "$ENV{XDG_CACHE_HOME}/tolvo/ccache")
  else()
    set(_cache_dir "$ENV{HOME}/.cache/tolvo/ccache")
  endif()
  # No file uses __DATE__ or __TIME__; the include_file_* checks would refuse to cache a file
  # whose generated header (the embedded pages) was written in the same second.
  set(_launcher env
    "CCACHE_DIR=${_cache_dir}"
    "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}"
    CCACHE_NOHASHDIR=1
    "CCACHE_MAXSIZE=${TOLVO_CCACHE_SIZE}"
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    "${TOLVO_CCACHE_PROGRAM}")
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
  message(STATUS "Compiler cache: ${_cache_dir}")
endif()

# The linker: mold, else lld, else the default. Unlike the default linker, both merge the
# compiler's .text.startup and .text.unlikely pieces into the code around them unless told to
# keep them apart; kept apart, the program's 400-odd static initialisers sit together rather
# than each paging in 64 KB of unrelated code at start (2 MB less resident for an idle serve).
option(TOLVO_FAST_LINKER "Link with mold or lld when one is installed" ON)
if(TOLVO_FAST_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=mold TOLVO_HAVE_MOLD)
  if(TOLVO_HAVE_MOLD)
    add_link_options(-fuse-ld=mold -Wl,-z,keep-text-section-prefix)
  else()
    check_linker_flag(CXX -fuse-ld=lld TOLVO_HAVE_LLD)
    if(TOLVO_HAVE_LLD)
      add_link_options(-fuse-ld=lld -Wl,-z,keep-text-section-prefix)
    endif()
  endif()
endif()

# The sanitizer trees are read only through their reports' stack traces, for which line tables
# are enough; with UndefinedBehaviorSanitizer -O2 compiles two to three times slower than -O1,
# the level AddressSanitizer's own documentation suggests.
if(TOLVO_SANITIZE OR TOLVO_TSAN)
  add_compile_options(-O1 -g1)
endif()
# The sanitizers' data makes a position-independent program carry some ten million relocations,
# which its every start spends two seconds on; the tests start the bridge hundreds of times.
if(TOLVO_SANITIZE)
  add_link_options(-no-pie)
endif()

# Test code is compiled for the compiler's sake, not for speed, and is read in a debugger only
# now and then (configure with -DTOLVO_TEST_OPTIMIZE="-O0;-g" for that): the code under test
# keeps the build type's flags, tolvo_test adds these to the test sources only.
set(TOLVO_TEST_OPTIMIZE "-O1;-g1" CACHE STRING "Optimisation and debug info of test sources")
