# The subsystem directories under src/, from the bottom up (README.md,
# "Source layout", says why each sits where it does). Each directory with
# sources builds as the static library korvel_<dir>, which links the one
# below it and so all lower ones. Headers are included as "<dir>/x.hpp", and
# a library's include path holds only its own directory and those below:
# including a higher layer's header fails to build.
set(KORVEL_LAYERS
  util platform foundation clients command backend facts store metrics
  sync session hooks doorway admin integrations reports cli)

# Every directory under src/ must have its place in the order.
file(GLOB korvel_src_entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*)
foreach(entry ${korvel_src_entries})
  get_filename_component(name ${entry} NAME)
  if(IS_DIRECTORY ${entry} AND NOT name IN_LIST KORVEL_LAYERS)
    message(FATAL_ERROR "src/${name} has no place in KORVEL_LAYERS (cmake/layers.cmake): add it where it "
                        "belongs in the order and say why in README.md")
  endif()
endforeach()

# What every layer may use: the third-party libraries and the generated
# headers (build_settings.hpp, assets.hpp).
add_library(korvel_deps INTERFACE)
target_include_directories(korvel_deps INTERFACE ${CMAKE_BINARY_DIR}/generated)
target_compile_definitions(korvel_deps INTERFACE PCRE2_CODE_UNIT_WIDTH=8)
target_link_libraries(korvel_deps INTERFACE
  OpenSSL::Crypto nlohmann_json::nlohmann_json pugixml::pugixml
  PkgConfig::PCRE2 PkgConfig::TOMLPP Threads::Threads ${CMAKE_DL_LIBS})
# libcurl is opened at its first use (src/util/curl_library.cpp), not
# linked: its dependencies would otherwise load in every process.
target_include_directories(korvel_deps INTERFACE ${CURL_INCLUDE_DIRS})
if(APPLE)
  set(KORVEL_LIBCURL_NAME "/usr/lib/libcurl.4.dylib")
else()
  set(KORVEL_LIBCURL_NAME "libcurl.so.4")
endif()
set_source_files_properties(src/util/curl_library.cpp PROPERTIES
  COMPILE_DEFINITIONS "KORVEL_LIBCURL_NAME=\"${KORVEL_LIBCURL_NAME}\""
  SKIP_UNITY_BUILD_INCLUSION ON)
if(APPLE)
  # The browser opener talks to NSWorkspace through the Objective-C runtime.
  target_link_libraries(korvel_deps INTERFACE objc "-framework AppKit")
endif()

# A layer's include directory holds one link, <dir> -> src/<dir>, so that
# adding it exposes that directory's headers and nothing else. A directory
# without sources yet gets no library; one with headers only an interface one.
set(korvel_below korvel_deps)
foreach(layer ${KORVEL_LAYERS})
  file(GLOB layer_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${layer}/*.cpp)
  file(GLOB layer_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${layer}/*.hpp)
  if(NOT layer_sources AND NOT layer_headers)
    continue()
  endif()
  set(layer_root ${CMAKE_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${layer_root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${layer} ${layer_root}/${layer} SYMBOLIC)
  if(layer_sources)
    add_library(korvel_${layer} STATIC ${layer_sources})
    if(KORVEL_UNITY)
      set_target_properties(korvel_${layer} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KORVEL_UNITY_BATCH})
    endif()
    target_include_directories(korvel_${layer} PUBLIC ${layer_root})
    target_link_libraries(korvel_${layer} PUBLIC ${korvel_below})
  else()
    add_library(korvel_${layer} INTERFACE)
    target_include_directories(korvel_${layer} INTERFACE ${layer_root})
    target_link_libraries(korvel_${layer} INTERFACE ${korvel_below})
  endif()
  set(korvel_below korvel_${layer})
endforeach()

# The whole program's libraries, for main, the benchmarks and any test that
# has no layer of its own.
add_library(korvel_core INTERFACE)
target_link_libraries(korvel_core INTERFACE ${korvel_below})
