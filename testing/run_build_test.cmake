# Configures the build scripts/run makes (release, no tests, stand-in peers) twice in scratch
# folders: without a release key it must compile in the test key, honour test settings and lay out
# the stand-in payload; given a real key it must compile that in, keep test settings off and lay
# out no test payload. Neither compiles the bridge's test hooks in.
#   cmake -DSOURCE=<checkout> -DWORK=<scratch folder> -DGENERATOR=<generator> -P run_build_test.cmake
foreach(var SOURCE WORK GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

# A well-formed minisign key line that is not the test key.
set(real_key "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3")

function(configure_run_build name)
  set(dir "${WORK}/${name}")
  file(REMOVE_RECURSE "${dir}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${dir}" -G "${GENERATOR}" -DCMAKE_BUILD_TYPE=Release
            -DZELK_BUILD_TESTS=OFF -DZELK_STANDIN_PEERS=ON ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring ${name} failed:\n${out}\n${err}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${dir}" --target help
                  RESULT_VARIABLE rc OUTPUT_VARIABLE targets ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "listing the targets of ${name} failed:\n${err}")
  endif()
  file(READ "${dir}/generated/include/zelk/release_settings.hpp" release)
  file(READ "${dir}/apps/desktop/shell/web-ui/include/config/build_settings.hpp" build)
  set(targets "${targets}" PARENT_SCOPE)
  set(release "${release}" PARENT_SCOPE)
  file(READ "${dir}/compile_commands.json" commands)
  set(build "${build}" PARENT_SCOPE)
  set(commands "${commands}" PARENT_SCOPE)
  file(REMOVE_RECURSE "${dir}")
endfunction()

function(expect what text pattern)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: no match for '${pattern}' in:\n${text}")
  endif()
endfunction()
function(expect_not what text pattern)
  if(text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: unexpected match for '${pattern}' in:\n${text}")
  endif()
endfunction()

configure_run_build(standin)
expect("no key: the test key" "${release}" "kReleaseKeyIsTestKey = true")
expect("no key: the test host" "${release}" "kReleaseBaseUrl = \"https://releases.zelk.test/zelk-releases\"")
expect("no key: test settings honoured" "${build}" "test_hooks = true")
expect("no key: the payload is laid out" "${targets}" "zelk_standin_payload")
expect("no key: the stand-in is built" "${targets}" "zelkd_standin")
expect_not("no key: no test hooks in the bridge" "${commands}" "ZELK_BRIDGE_TEST_HOOKS")
expect_not("no key: no test program" "${targets}" "zelk_payload_probe|zelk_desktop_peer|zelk_engine_folder|zelk_sdk_client|_tests")

configure_run_build(real "-DZELK_RELEASE_PUBLIC_KEY=${real_key}")
expect("real key: compiled in" "${release}" "kReleasePublicKey = \"${real_key}\"")
expect("real key: no test host" "${release}" "kReleaseBaseUrl = \"\"")
expect("real key: test settings off" "${build}" "test_hooks = false")
expect_not("real key: no test hooks in the bridge" "${commands}" "ZELK_BRIDGE_TEST_HOOKS")
expect_not("real key: no test payload" "${targets}" "zelk_standin_payload|zelkd_standin|zelk_daemon_payload")
