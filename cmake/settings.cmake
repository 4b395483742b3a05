# Build-time settings: values the program carries as defaults and that
# users override through KORVEL_* environment variables.
set(KORVEL_VERSION "${PROJECT_VERSION}")

configure_file(${CMAKE_SOURCE_DIR}/src/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.hpp @ONLY)
