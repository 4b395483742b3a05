# Build-time settings: values the program carries as defaults and that
# users override through KORVEL_* environment variables.
set(KORVEL_VERSION "${PROJECT_VERSION}")
# Fixed with the wording and skill texts of this release.
set(KORVEL_CLIENT_WORDING_ID "c22262250f941994")
set(KORVEL_SKILL_HASH "e69acafa5138b7d7")

# Deployment values: a cache entry a deployment sets (or the KORVEL_*
# variable at run time). The entry is empty until then and the build takes
# the default given here, so that a tree follows a changed default and an
# entry that holds a value is one a deployment gave (scripts/setup.sh keeps
# those). The effective value is a normal variable of the same name. The
# placeholders lie on the reserved .invalid domain so that a build without
# real values cannot reach anything.
function(korvel_deployment_setting name default doc)
  set(${name} "" CACHE STRING "${doc}; empty for the default in cmake/settings.cmake")
  if("$CACHE{${name}}" STREQUAL "")
    set(${name} "${default}" PARENT_SCOPE)
  else()
    set(${name} "$CACHE{${name}}" PARENT_SCOPE)
  endif()
endfunction()
korvel_deployment_setting(KORVEL_DEFAULT_BACKEND_URL "https://placeholder-project.korvel-placeholder.invalid"
                          "Built-in backend URL (KORVEL_SUPABASE_URL overrides)")
korvel_deployment_setting(KORVEL_DEFAULT_ANON_KEY "placeholder-anon-key-set-KORVEL_ANON_KEY"
                          "Built-in anonymous key (KORVEL_ANON_KEY overrides)")
korvel_deployment_setting(KORVEL_DEFAULT_ACCEPT_BASE "https://korvel-placeholder.invalid/accept/"
                          "Built-in invitation accept page (KORVEL_ACCEPT_BASE overrides)")
korvel_deployment_setting(KORVEL_PLATFORM_DOMAIN_SUFFIX ".supabase.co" "Domain suffix of hosted backend projects")

configure_file(${CMAKE_SOURCE_DIR}/src/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.hpp @ONLY)
