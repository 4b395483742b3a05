# Links the third-party libraries from their static archives, so that the
# installed korvel needs no shared library beyond the C library's (libc,
# libm, libdl, libpthread and the loader). A hook runs once per tool call and
# per turn end; resolving eight shared libraries and their thousands of
# symbols at every start cost more than the hook's own work. libcurl stays
# opened at its first use (src/util/curl_library.cpp): it brings its own
# libssl and libcrypto, which stay apart from the copy linked in here since
# the executable exports none of its symbols. The C library stays shared, as
# static glibc cannot reliably dlopen. Only the link changes: every file
# compiles as in a build without this.
#
# Included after the find_package calls: it points their imported targets at
# the archives. On by default for the builds that are installed (every
# build type but Debug) and never with the sanitizers.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR KORVEL_SANITIZE OR KORVEL_TSAN OR KORVEL_FUZZ OR APPLE)
  set(KORVEL_STATIC_DEPS_DEFAULT OFF)
else()
  set(KORVEL_STATIC_DEPS_DEFAULT ON)
endif()
option(KORVEL_STATIC_DEPS "Link libcrypto, pugixml, PCRE2, libstdc++ and libgcc statically, and toml++ compiled in"
       ${KORVEL_STATIC_DEPS_DEFAULT})
if(NOT KORVEL_STATIC_DEPS)
  return()
endif()

find_library(KORVEL_CRYPTO_ARCHIVE NAMES libcrypto.a REQUIRED)
find_library(KORVEL_PCRE2_ARCHIVE NAMES libpcre2-8.a REQUIRED)
set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${KORVEL_CRYPTO_ARCHIVE})
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads ${CMAKE_DL_LIBS})
set_target_properties(pugixml::pugixml PROPERTIES INTERFACE_LINK_LIBRARIES pugixml::static)
set_target_properties(PkgConfig::PCRE2 PROPERTIES INTERFACE_LINK_LIBRARIES ${KORVEL_PCRE2_ARCHIVE})
# toml++ ships no archive: its compiled half is built here, with the same
# flags as the headers are used with everywhere else.
add_library(korvel_tomlplusplus STATIC ${CMAKE_CURRENT_LIST_DIR}/tomlplusplus.cpp)
target_include_directories(korvel_tomlplusplus PRIVATE ${TOMLPP_INCLUDE_DIRS})
target_compile_options(korvel_tomlplusplus PRIVATE ${TOMLPP_CFLAGS_OTHER} -w)
set_target_properties(PkgConfig::TOMLPP PROPERTIES INTERFACE_LINK_LIBRARIES korvel_tomlplusplus)
add_link_options(-static-libstdc++ -static-libgcc)
