# Build-time settings: values the program carries as defaults and that
# users override through KORVEL_* environment variables.
set(KORVEL_VERSION "${PROJECT_VERSION}")
# Fixed with the wording and skill texts of this release.
set(KORVEL_CLIENT_WORDING_ID "c22262250f941994")
set(KORVEL_SKILL_HASH "e69acafa5138b7d7")

# Deployment values. The placeholders lie on the reserved .invalid domain so
# that a build without real values cannot reach anything; set these cache
# entries (or the KORVEL_* variables at run time) to a real deployment.
set(KORVEL_DEFAULT_BACKEND_URL "https://placeholder-project.korvel-placeholder.invalid"
    CACHE STRING "Built-in backend URL (KORVEL_SUPABASE_URL overrides)")
set(KORVEL_DEFAULT_ANON_KEY "placeholder-anon-key-set-KORVEL_ANON_KEY"
    CACHE STRING "Built-in anonymous key (KORVEL_ANON_KEY overrides)")
set(KORVEL_DEFAULT_ACCEPT_BASE "https://korvel-placeholder.invalid/accept/"
    CACHE STRING "Built-in invitation accept page (KORVEL_ACCEPT_BASE overrides)")
set(KORVEL_PLATFORM_DOMAIN_SUFFIX ".supabase.co"
    CACHE STRING "Domain suffix of hosted backend projects")

configure_file(${CMAKE_SOURCE_DIR}/src/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.hpp @ONLY)
