# Time limits of the boot tests.  A boot under QEMU (TCG) takes 1-4 s behind
# the BIOS and 5-20 s under UEFI firmware on a quiet machine, and several
# times that on a loaded one, so each boot gets a limit far above its quiet
# time (run_boot.py's --timeout), and ctest's limit for the test covers all
# its boots plus QEMU's start-up.
#
# TAVIK_TIME_SCALE, a whole number (1 when unset), multiplies every limit for
# slow or busy machines.  CMake reads it when the build is configured and
# run_boot.py when a test runs; `make test` does both.  ctest cannot scale
# its own limits at run time, so each boot test hands the configured scale
# to the runner (TAVIK_CONFIGURED_TIME_SCALE), which takes it when the
# variable is unset and refuses another one.
set(TAVIK_TIME_SCALE "$ENV{TAVIK_TIME_SCALE}")
if(TAVIK_TIME_SCALE STREQUAL "")
  set(TAVIK_TIME_SCALE 1)
elseif(NOT TAVIK_TIME_SCALE MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "TAVIK_TIME_SCALE is \"${TAVIK_TIME_SCALE}\", not a whole number of at least 1")
endif()

# Seconds a boot may take, before scaling.
set(BOOT_LIMIT_BIOS 60)
set(BOOT_LIMIT_UEFI 180)

# boot_time_limit(<test> <seconds per boot> <boots one after another>)
function(boot_time_limit test per_boot boots)
  math(EXPR limit "(${per_boot} * ${boots} + 60) * ${TAVIK_TIME_SCALE}")
  set_tests_properties(${test} PROPERTIES TIMEOUT ${limit})
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT TAVIK_CONFIGURED_TIME_SCALE=${TAVIK_TIME_SCALE})
endfunction()
