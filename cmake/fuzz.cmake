# The fuzzing tree (KORVEL_FUZZ): every library built for libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer; tests/fuzz links the
# targets. scripts/fuzz.sh configures it with clang.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "KORVEL_FUZZ needs clang 16 or later (CXX=clang++-16); this is "
                      "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
endif()
if(KORVEL_SANITIZE OR KORVEL_TSAN)
  message(FATAL_ERROR "KORVEL_FUZZ brings its own sanitizers: leave KORVEL_SANITIZE and KORVEL_TSAN off")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -gline-tables-only -O1)
add_link_options(-fsanitize=address,undefined)
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  # libstdc++ 12 declares std::expected only when __cpp_concepts is at least
  # 202002L. Clang 16 to 18 implement what its <expected> uses (conditionally
  # trivial special members) but still announce 201907L.
  add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
endif()
