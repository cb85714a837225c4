# The web UI: npm packages from the lock, the Vite build, and the generated embed source that
# compiles the build output (Brotli-compressed, with its CSP script hashes) and the shell
# configuration text into the desktop library. Each step re-runs only when its inputs change:
# `npm ci` when the manifest or the lock does, the Vite build when a web file does.

find_program(ZELK_NPM npm REQUIRED)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

set(ZELK_APP_IDENTIFIER "app.zelk.desktop" CACHE STRING "Reverse-domain application identifier")
set(ZELK_RELEASE_HOST "https://releases.zelk.app" CACHE STRING
    "Origin of the release server that the updater endpoint names")
set(ZELK_CRASH_REPORT_ORIGIN "https://crash-reports.zelk.app" CACHE STRING
    "https origin of the crash-report endpoint, allowed by the web UI's connect-src")
set(ZELK_CLOUD_API_ORIGIN "https://api.zelk.app" CACHE STRING
    "https origin of the cloud API that the account session store talks to")
set(ZELK_PRODUCTION_CLOUD_ORIGIN "https://api.zelk.app/" CACHE STRING
    "Base URL of the production cloud API; a sync key reset is confirmed only against exactly this")
set(ZELK_ACCOUNT_WEB_ORIGIN "https://zelk.app" CACHE STRING
    "https origin of the cloud's account web page, where a browser sign-in is confirmed")
set(ZELK_UPDATER_PUBKEY "" CACHE STRING
    "Base64 of the updater's minisign public-key file (comment line and key line)")
# Test builds (and the stand-in build of scripts/run) check installer signatures with the test
# updater key of testing/keys when no key is given; its secret half is public.
if(ZELK_UPDATER_PUBKEY STREQUAL "" AND (ZELK_RELEASE_TEST_SETTINGS OR ZELK_STANDIN_PEERS))
  execute_process(COMMAND base64 -w0 "${CMAKE_SOURCE_DIR}/testing/keys/updater-test.pub"
                  OUTPUT_VARIABLE ZELK_UPDATER_PUBKEY OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  message(STATUS "Updater key: the TEST key of testing/keys (never ship this build)")
endif()
option(ZELK_TEST_HOOKS "Honour test settings (ZELK_TEST_AUTOMATION) in the desktop program"
       ${ZELK_BUILD_TESTS})

set(zelk_web_dir "${CMAKE_CURRENT_SOURCE_DIR}/web")
set(zelk_web_out "${CMAKE_CURRENT_BINARY_DIR}/web-ui")
file(MAKE_DIRECTORY "${zelk_web_out}")

file(GLOB_RECURSE zelk_web_sources CONFIGURE_DEPENDS
  "${zelk_web_dir}/src/*" "${zelk_web_dir}/public/*")
list(APPEND zelk_web_sources
  "${zelk_web_dir}/index.html" "${zelk_web_dir}/vite.config.ts" "${zelk_web_dir}/tsconfig.json")

# npm records what it installed in node_modules/.package-lock.json: a missing or stale file means
# the packages must be installed again.
set(zelk_npm_installed "${zelk_web_dir}/node_modules/.package-lock.json")
add_custom_command(
  OUTPUT "${zelk_npm_installed}"
  COMMAND "${ZELK_NPM}" ci --no-audit --no-fund --loglevel=error
  COMMAND "${CMAKE_COMMAND}" -E touch "${zelk_npm_installed}"
  DEPENDS "${zelk_web_dir}/package.json" "${zelk_web_dir}/package-lock.json"
  WORKING_DIRECTORY "${zelk_web_dir}"
  COMMENT "Installing the web UI's npm packages from the lock"
  VERBATIM)

add_custom_command(
  OUTPUT "${zelk_web_out}/dist.stamp"
  COMMAND "${ZELK_NPM}" run --silent build -- --outDir "${zelk_web_out}/dist" --emptyOutDir --logLevel warn
  COMMAND "${CMAKE_COMMAND}" -E touch "${zelk_web_out}/dist.stamp"
  DEPENDS "${zelk_npm_installed}" ${zelk_web_sources}
  WORKING_DIRECTORY "${zelk_web_dir}"
  COMMENT "Building the web UI"
  VERBATIM)

configure_file("${CMAKE_CURRENT_SOURCE_DIR}/src/config/shell.conf.json.in"
               "${zelk_web_out}/shell.conf.json" @ONLY NEWLINE_STYLE UNIX)

add_executable(zelk_embed_web_ui "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_web_ui.cpp")
target_link_libraries(zelk_embed_web_ui PRIVATE zelk_common PkgConfig::BROTLIENC)

set(zelk_web_embed "${zelk_web_out}/web_ui_embed.cpp")
set(zelk_web_blob "${zelk_web_out}/web_ui.blob")
add_custom_command(
  OUTPUT "${zelk_web_embed}" "${zelk_web_blob}"
  COMMAND zelk_embed_web_ui --dist "${zelk_web_out}/dist" --config "${zelk_web_out}/shell.conf.json"
          --out-cpp "${zelk_web_embed}" --out-blob "${zelk_web_blob}"
  DEPENDS "${zelk_web_out}/dist.stamp" "${zelk_web_out}/shell.conf.json" zelk_embed_web_ui
  COMMENT "Compressing and hashing the web UI for embedding"
  VERBATIM)
set_source_files_properties("${zelk_web_embed}" PROPERTIES GENERATED TRUE OBJECT_DEPENDS "${zelk_web_blob}")
# The generated source is a library of its own. A target's sources all wait for the custom
# commands that make any of its sources, so inside the desktop library every file would wait for
# npm and the Vite build; this way only what links the program waits, and the rest compiles beside
# the web UI build. Whatever links the desktop library links this too.
add_library(zelk_web_ui STATIC "${zelk_web_embed}")
target_include_directories(zelk_web_ui PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
target_link_libraries(zelk_web_ui PRIVATE zelk_common)
if(TARGET zelk_webshell)
  target_link_libraries(zelk_web_ui PRIVATE zelk_webshell)
endif()
target_link_libraries(zelk_desktop_lib INTERFACE zelk_web_ui)

# A build run against the stand-ins honours the test settings that point the program at them
# (the cloud stand-in's CA in ZELK_TEST_CLOUD_CA, for one).
if(ZELK_TEST_HOOKS OR ZELK_STANDIN_PEERS_IN_EFFECT)
  set(ZELK_TEST_HOOKS_BOOL true)
else()
  set(ZELK_TEST_HOOKS_BOOL false)
endif()
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/src/config/build_settings.hpp.in"
               "${zelk_web_out}/include/config/build_settings.hpp" @ONLY)
target_include_directories(zelk_desktop_lib PUBLIC "${zelk_web_out}/include")

# The build graph itself: no source of the desktop library waits for npm, Vite or the embedding.
if(ZELK_BUILD_TESTS AND CMAKE_GENERATOR MATCHES "Ninja")
  add_test(NAME build.desktop_library_compiles_beside_the_web_ui
           COMMAND "${CMAKE_MAKE_PROGRAM}" -C "${CMAKE_BINARY_DIR}" -t query
                   cmake_object_order_depends_target_zelk_desktop_lib)
  set_tests_properties(build.desktop_library_compiles_beside_the_web_ui PROPERTIES
    FAIL_REGULAR_EXPRESSION "web_ui_embed|web_ui\\.blob|dist\\.stamp|node_modules")
endif()
