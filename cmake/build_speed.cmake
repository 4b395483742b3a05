# How the trees are built quickly; none of this changes what korvel does.

# lld links the large test binaries in a fraction of the time of GNU ld;
# a shipped build keeps the system's linker.
if(NOT APPLE AND NOT KORVEL_FUZZ AND CMAKE_BUILD_TYPE STREQUAL "Debug")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld KORVEL_HAVE_LLD)
  if(KORVEL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# The sanitizer trees are built for compiling quickly rather than for a
# debugger: line tables are all a sanitizer's report needs, and -O1 costs
# a third more compile time than -O0 for little gain in the unit tests.
set(KORVEL_SANITIZE_OPT "-O0" CACHE STRING "Optimisation level of the sanitizer trees")
if(KORVEL_SANITIZE OR KORVEL_TSAN)
  add_compile_options(${KORVEL_SANITIZE_OPT} -g1)
endif()
if(KORVEL_SANITIZE)
  # Without PIE the loader applies no relocations for the sanitizers' own
  # tables (millions of them), which every start of korvel would pay for.
  add_compile_options(-fno-pie)
  add_link_options(-no-pie)
endif()

# The sources of a library compiled a few at a time as one unit: the heavy
# headers (the JSON library above all) are read and instantiated once per
# batch instead of once per file.
# With KORVEL_UNITY_BATCH 0 a library is one batch: a file-local name that
# two of its sources define fails to build there, wherever the boundaries
# of the batches fall (the test command's e2e tree is built so).
option(KORVEL_UNITY "Compile each library's sources in batches (unity build)" OFF)
set(KORVEL_UNITY_BATCH 8 CACHE STRING "Sources a batch in a unity build (0: a library is one batch)")
if(KORVEL_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC's subobject-linkage warning is meant for headers; in a batch every
  # source is an included file, so a file-local type held by a class that the
  # file defines would trip it.
  add_compile_options(-Wno-subobject-linkage)
endif()
