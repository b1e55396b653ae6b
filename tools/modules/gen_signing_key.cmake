# Generates a GOST R 34.10-2012 (256-bit, parameter set B) key and a
# self-signed certificate for module signing.  Run with
#   cmake -DKEY=... -DCERT=... -DCONFIG=... -P gen_signing_key.cmake
# The serial is 20 bytes with the top bit clear, so its DER integer keeps
# exactly 20 bytes.
foreach(v KEY CERT CONFIG)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "gen_signing_key: ${v} not set")
  endif()
endforeach()
find_program(OPENSSL openssl REQUIRED)
get_filename_component(dir "${KEY}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
execute_process(COMMAND ${OPENSSL} rand -hex 19 OUTPUT_VARIABLE tail
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gen_signing_key: openssl rand failed")
endif()
string(RANDOM LENGTH 1 ALPHABET 4567 head)
string(RANDOM LENGTH 1 ALPHABET 0123456789abcdef head2)
set(serial "0x${head}${head2}${tail}")
execute_process(COMMAND ${OPENSSL} genpkey -engine gost -algorithm gost2012_256
                        -pkeyopt paramset:TCB -out "${KEY}.tmp"
                RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gen_signing_key: key generation failed: ${err}")
endif()
execute_process(COMMAND ${OPENSSL} req -engine gost -new -x509 -nodes -days 36500
                        -config "${CONFIG}" -key "${KEY}.tmp" -md_gost12_256
                        -set_serial ${serial} -out "${CERT}"
                RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gen_signing_key: certificate failed: ${err}")
endif()
file(RENAME "${KEY}.tmp" "${KEY}")
