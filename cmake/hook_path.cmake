# Places the functions the installed hooks run together at the front of the
# program's code (cmake/hook_path.ld, written by scripts/hook_path_order.py).
# A hook is a whole process once per tool call and per turn end, and the
# first touch of each page of code costs it a page fault: spread over the
# 7 MiB of code, its few hundred functions touch about forty pages; placed
# together, a handful. Every function gets its own section so that the
# linker can move it; the order changes no code. Where the GNU linker
# builds the installed program (the builds KORVEL_STATIC_DEPS links), on by
# default.
if(KORVEL_STATIC_DEPS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT APPLE)
  set(KORVEL_HOOK_PATH_DEFAULT ON)
else()
  set(KORVEL_HOOK_PATH_DEFAULT OFF)
endif()
option(KORVEL_HOOK_PATH "Place the hooks' functions together at the front of the code" ${KORVEL_HOOK_PATH_DEFAULT})
if(NOT KORVEL_HOOK_PATH)
  return()
endif()
add_compile_options(-ffunction-sections)
# The installed program's link adds it (CMakeLists.txt), relinking when it changes.
set(KORVEL_HOOK_PATH_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/hook_path.ld)
