# Product settings compiled into both programs, the agent and the desktop app,
# so they always agree: the product version (the project's VERSION, printed by
# `halvex-vpn version` and compared by the app with the installed service) and
# the web-site address.
add_library(halvex_build_settings INTERFACE)
target_compile_definitions(halvex_build_settings INTERFACE
  HALVEX_VERSION="${PROJECT_VERSION}"
  HALVEX_WEBSITE_URL="${HALVEX_WEBSITE_URL}")
