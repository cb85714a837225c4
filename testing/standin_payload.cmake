# The daemon payload of a build run against the stand-ins: the zelkd stand-in and this build's
# bridge module, signed with the test key, at <folder of Zelk>/runtime/<app version>, where the
# supervisor looks for an installation's daemon. Laid out again whenever the stand-in, the module
# or the payload tool changes; the version is the one compiled into the program.
set(zelk_version_header "${CMAKE_SOURCE_DIR}/apps/desktop/shell/src/config/config.hpp")
file(STRINGS "${zelk_version_header}" zelk_version_line REGEX "VERSION = \"[^\"]+\"" LIMIT_COUNT 1)
if(NOT zelk_version_line MATCHES "VERSION = \"([^\"]+)\"")
  message(FATAL_ERROR "no VERSION in ${zelk_version_header}; the stand-in payload needs the program's version")
endif()
set(zelk_program_version "${CMAKE_MATCH_1}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${zelk_version_header}")

get_target_property(zelk_program_dir Zelk BINARY_DIR)
set(zelk_runtime_dir "${zelk_program_dir}/runtime")
set(zelk_standin_payload "${zelk_runtime_dir}/${zelk_program_version}")
# The tool wants a fresh root below a folder no one else may write to; an older version's
# payload goes with it.
add_custom_command(
  OUTPUT "${zelk_standin_payload}/runtime-manifest.json.minisig"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${zelk_runtime_dir}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${zelk_runtime_dir}"
  COMMAND chmod 0755 "${zelk_runtime_dir}"
  COMMAND zelk_daemon_payload "${zelk_standin_payload}" "${zelk_program_version}"
  DEPENDS zelk_daemon_payload zelk_runtime_bridge zelkd_standin "${ZELK_STANDIN_ZELKD}"
  COMMENT "Laying out the signed zelkd stand-in payload beside Zelk (test key)"
  VERBATIM)
add_custom_target(zelk_standin_payload ALL DEPENDS "${zelk_standin_payload}/runtime-manifest.json.minisig")

# The signed desktop release of this version for this very program, which the cloud stand-in serves
# as the release host (scripts/run): pairing with the daemon checks the program against it. Made
# again after every link of the program; the payload above stays as it is.
set(zelk_standin_releases "${zelk_program_dir}/releases")
add_custom_command(
  OUTPUT "${zelk_standin_releases}/${zelk_program_version}/SHA256SUMS.txt.minisig"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${zelk_standin_releases}"
  COMMAND zelk_daemon_payload --desktop-release-for "${zelk_standin_payload}" "${zelk_standin_releases}" "$<TARGET_FILE:Zelk>"
  DEPENDS zelk_daemon_payload Zelk "${zelk_standin_payload}/runtime-manifest.json.minisig"
  COMMENT "Signing the desktop release of Zelk for the stand-in release host (test key)"
  VERBATIM)
add_custom_target(zelk_standin_release ALL DEPENDS "${zelk_standin_releases}/${zelk_program_version}/SHA256SUMS.txt.minisig")
