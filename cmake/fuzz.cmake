# tavik_fuzzer(<name> DRIVER <src> [PRODUCT <srcs>] [PLAIN <srcs>] [INCLUDES <dirs>]
#              [CORPUS <dirs>] [SEED_DEPENDS <targets>] [LIBS <files>])
# A libFuzzer target built with clang from the same sources as the host
# tests, with ASan and UBSan: PRODUCT sources get the host build's renaming
# of C-library names.  ctest replays the corpus folders once and runs the
# target for a few seconds (new inputs go to a scratch folder);
# `ninja fuzz_<name>_long` runs it for TAVIK_FUZZ_SECONDS.
find_program(TAVIK_FUZZ_CXX NAMES clang++-14 clang++)
set(TAVIK_FUZZ_SECONDS 300 CACHE STRING "Seconds per target for the long fuzz runs")

function(tavik_fuzzer name)
  if(NOT TAVIK_FUZZ_CXX)
    return()
  endif()
  cmake_parse_arguments(F "" "DRIVER" "PRODUCT;PLAIN;INCLUDES;CORPUS;SEED_DEPENDS;LIBS" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name})
  file(MAKE_DIRECTORY ${dir}/obj ${dir}/scratch)
  set(flags -std=gnu++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -DTAVIK_HOSTED=1 -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/bootimage
    -I${CMAKE_SOURCE_DIR}/testing -I${CMAKE_SOURCE_DIR}/tools)
  foreach(inc ${F_INCLUDES})
    list(APPEND flags -I${inc})
  endforeach()
  set(objs)
  foreach(kind PRODUCT PLAIN DRIVER)
    foreach(src ${F_${kind}})
      get_filename_component(base ${src} NAME_WE)
      set(obj ${dir}/obj/${kind}_${base}.o)
      set(extra)
      if(kind STREQUAL "PRODUCT")
        set(extra -include ${CMAKE_SOURCE_DIR}/testing/host/host_names.h)
      endif()
      add_custom_command(OUTPUT ${obj}
        COMMAND ${TAVIK_FUZZ_CXX} ${flags} ${extra} -MD -MF ${obj}.d -c ${src} -o ${obj}
        DEPENDS ${src} DEPFILE ${obj}.d VERBATIM)
      list(APPEND objs ${obj})
    endforeach()
  endforeach()
  set(exe ${dir}/fuzz_${name})
  add_custom_command(OUTPUT ${exe}
    COMMAND ${TAVIK_FUZZ_CXX} -fsanitize=fuzzer,address,undefined ${objs} ${F_LIBS} -o ${exe}
    DEPENDS ${objs} ${F_LIBS} VERBATIM)
  add_custom_target(fuzz_${name} ALL DEPENDS ${exe})
  if(F_SEED_DEPENDS)
    add_dependencies(fuzz_${name} ${F_SEED_DEPENDS})
  endif()
  add_test(NAME fuzz_${name}_corpus COMMAND ${exe} -runs=0 ${F_CORPUS})
  add_test(NAME fuzz_${name}_smoke
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 ${exe} -max_total_time=5 -timeout=10 -rss_limit_mb=2048 -artifact_prefix=${dir}/
            ${dir}/scratch ${F_CORPUS})
  set_tests_properties(fuzz_${name}_corpus fuzz_${name}_smoke PROPERTIES LABELS fuzz)
  add_custom_target(fuzz_${name}_long
    COMMAND ${exe} -max_total_time=${TAVIK_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
            -artifact_prefix=${dir}/ ${dir}/scratch ${F_CORPUS}
    DEPENDS ${exe} USES_TERMINAL)
endfunction()
