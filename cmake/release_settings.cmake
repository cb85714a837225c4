# Release settings compiled into the programs: the minisign public key that checks every signed
# release file (runtime manifests, desktop release checksum lists, engine proofs, update data) and
# the release download base that desktop release records must name.
#
# Production builds pass both; no production value is known here, so an unset setting compiles in
# an empty text, which refuses every signature and every release record. Test builds (the default
# whenever the tests are built) compile in the test key of testing/keys and a test host, so that
# the fixture builders can sign what the tests verify. A build with ZELK_STANDIN_PEERS (the one
# scripts/run makes) does the same, so that it trusts the stand-in payload it lays out.

set(ZELK_RELEASE_PUBLIC_KEY "" CACHE STRING
    "Release minisign public key, the 56-character base64 key line; empty refuses every signature")
set(ZELK_RELEASE_BASE_URL "" CACHE STRING
    "Release download base, https://<host>/zelk-releases; empty refuses every desktop release record")
option(ZELK_RELEASE_TEST_SETTINGS
       "Compile in the test release key and test release host where the settings are empty"
       ${ZELK_BUILD_TESTS})
# scripts/run sets this: a build to try on one machine, whose peers are the stand-ins of testing/.
option(ZELK_STANDIN_PEERS
       "Run against the stand-in daemon: the test release key and host where the settings are empty, test settings honoured, and the signed zelkd stand-in payload laid out beside Zelk"
       OFF)

set(ZELK_TEST_RELEASE_KEY_FILE "${CMAKE_SOURCE_DIR}/testing/keys/release-test.pub")
set(ZELK_TEST_RELEASE_BASE_URL "https://releases.zelk.test/zelk-releases")

file(STRINGS "${ZELK_TEST_RELEASE_KEY_FILE}" zelk_test_key_lines)
list(GET zelk_test_key_lines 1 zelk_test_key)

set(zelk_release_key "${ZELK_RELEASE_PUBLIC_KEY}")
set(zelk_release_base_url "${ZELK_RELEASE_BASE_URL}")
if(ZELK_RELEASE_TEST_SETTINGS OR (ZELK_STANDIN_PEERS AND zelk_release_key STREQUAL ""))
  if(zelk_release_key STREQUAL "")
    set(zelk_release_key "${zelk_test_key}")
  endif()
  if(zelk_release_base_url STREQUAL "")
    set(zelk_release_base_url "${ZELK_TEST_RELEASE_BASE_URL}")
  endif()
endif()
if(zelk_release_key STREQUAL zelk_test_key)
  set(zelk_release_test_key ON)
else()
  set(zelk_release_test_key OFF)
endif()

if(NOT zelk_release_key STREQUAL "" AND NOT zelk_release_key MATCHES "^RW[QRST][A-Za-z0-9+/]+$")
  message(FATAL_ERROR "ZELK_RELEASE_PUBLIC_KEY must be a minisign key line (RW…, 56 characters)")
endif()
string(LENGTH "${zelk_release_key}" zelk_release_key_length)
if(NOT zelk_release_key STREQUAL "" AND NOT zelk_release_key_length EQUAL 56)
  message(FATAL_ERROR "ZELK_RELEASE_PUBLIC_KEY must be 56 characters long")
endif()
if(NOT zelk_release_base_url STREQUAL "" AND NOT zelk_release_base_url MATCHES "^https://[^/?#@]+/zelk-releases$")
  message(FATAL_ERROR "ZELK_RELEASE_BASE_URL must be https://<host>/zelk-releases")
endif()

if(zelk_release_key STREQUAL "")
  message(STATUS "Release key: not set; every signed release file will be refused")
elseif(zelk_release_test_key AND (ZELK_RELEASE_TEST_SETTINGS OR ZELK_STANDIN_PEERS))
  message(STATUS "Release key: the TEST key of testing/keys (never ship this build)")
elseif(zelk_release_test_key)
  message(WARNING "ZELK_RELEASE_PUBLIC_KEY is the test key of testing/keys, whose secret half is public")
endif()
if(ZELK_BUILD_TESTS AND NOT zelk_release_test_key)
  message(WARNING "The tests sign with the test release key, but another release key is compiled in; the signed-fixture tests will fail")
endif()

# The stand-ins are the peers only while the test key is compiled in: a build given a real key
# talks to the real daemon and cloud, and gets no test payload.
if(ZELK_STANDIN_PEERS AND zelk_release_test_key)
  set(ZELK_STANDIN_PEERS_IN_EFFECT ON)
  message(STATUS "Peers: the daemon stand-in of testing/zelkd-standin, signed with the test key")
else()
  set(ZELK_STANDIN_PEERS_IN_EFFECT OFF)
endif()

set(ZELK_RELEASE_KEY_TEXT "${zelk_release_key}")
set(ZELK_RELEASE_BASE_URL_TEXT "${zelk_release_base_url}")
if(zelk_release_test_key)
  set(ZELK_RELEASE_IS_TEST_KEY "true")
else()
  set(ZELK_RELEASE_IS_TEST_KEY "false")
endif()
configure_file("${CMAKE_SOURCE_DIR}/cmake/release_settings.hpp.in"
               "${CMAKE_BINARY_DIR}/generated/include/zelk/release_settings.hpp" @ONLY)

add_library(zelk_release_settings INTERFACE)
target_include_directories(zelk_release_settings INTERFACE "${CMAKE_BINARY_DIR}/generated/include")
