# Code models are flag sets, not toolchains: one compiler builds host tools and
# tests, the freestanding boot code in its 64/32/16-bit forms, and modules.

set(TAVIK_FREESTANDING_FLAGS
  -ffreestanding -fno-stack-protector -fno-asynchronous-unwind-tables
  -fcf-protection=none -fno-common -fno-tree-loop-distribute-patterns
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)

# Position-independent, no red zone (exceptions push onto the interrupted
# stack), general registers only (SSE is off during the boot).
set(TAVIK_BOOT64_FLAGS -m64 -fPIE -fvisibility=hidden -mno-red-zone -mgeneral-regs-only
  "SHELL:-include ${CMAKE_SOURCE_DIR}/cmake/boot_hidden.h" ${TAVIK_FREESTANDING_FLAGS})
set(TAVIK_BOOT32_FLAGS -m32 -march=i686 -fno-pic -mgeneral-regs-only
  ${TAVIK_FREESTANDING_FLAGS})
# Real-mode code: register arguments and a 4-byte stack alignment keep the
# program small and its stack shallow.
set(TAVIK_BOOT16_FLAGS -m16 -march=i386 -fno-pic -Oz -fomit-frame-pointer -mgeneral-regs-only -mregparm=3
  -mpreferred-stack-boundary=2 ${TAVIK_FREESTANDING_FLAGS})
set(TAVIK_MODULE_FLAGS -m64 -mcmodel=kernel -fno-pic -mno-red-zone -mgeneral-regs-only
  -fno-toplevel-reorder ${TAVIK_FREESTANDING_FLAGS})

set(TAVIK_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)

# tavik_code_model(<target> boot64|boot32|boot16|module|host)
function(tavik_code_model target model)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/bootimage)
  if(model STREQUAL "boot64")
    target_compile_options(${target} PRIVATE ${TAVIK_BOOT64_FLAGS})
  elseif(model STREQUAL "boot32")
    target_compile_options(${target} PRIVATE ${TAVIK_BOOT32_FLAGS})
  elseif(model STREQUAL "boot16")
    target_compile_options(${target} PRIVATE ${TAVIK_BOOT16_FLAGS})
  elseif(model STREQUAL "module")
    target_compile_options(${target} PRIVATE ${TAVIK_MODULE_FLAGS})
  elseif(model STREQUAL "host")
    # Product sources built for the host: the hardware seam is the fake one,
    # and names the C library also uses are renamed.
    target_compile_definitions(${target} PRIVATE TAVIK_HOSTED=1)
    target_compile_options(${target} PRIVATE "SHELL:-include ${CMAKE_SOURCE_DIR}/testing/host/host_names.h")
    tavik_sanitize(${target})
  else()
    message(FATAL_ERROR "unknown code model ${model}")
  endif()
endfunction()

function(tavik_sanitize target)
  if(TAVIK_SANITIZE)
    target_compile_options(${target} PRIVATE ${TAVIK_SANITIZER_FLAGS})
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# tavik_boot_link(<name> SCRIPT <ld script> OBJECTS <object libs...> [NO_SSE_CHECK]
#                 [COPIED_DATA <symbols...>])
# Links 64-bit boot code into <name>.elf and checks the result: no run-time
# relocation, no GOT, no absolute relocation outside the listed sites, no SSE.
# The link is static at address 0: nothing applies relocations to the boot
# image, so the check (on the relocations kept with --emit-relocs) is what
# proves the result runs wherever it is loaded.  Absolute operands against
# absolute symbols (sizes and offsets the linker script defines) are fine.
function(tavik_boot_link name)
  cmake_parse_arguments(L "NO_SSE_CHECK" "SCRIPT" "OBJECTS;COPIED_DATA" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
  set(objs)
  foreach(lib ${L_OBJECTS})
    list(APPEND objs $<TARGET_OBJECTS:${lib}>)
  endforeach()
  set(sse_objects --objects ${objs})
  if(L_NO_SSE_CHECK)
    set(sse_objects)
  endif()
  set(copied)
  if(L_COPIED_DATA)
    set(copied --copied-data ${L_COPIED_DATA})
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ld -m elf_x86_64 -static -z noexecstack -z norelro --no-warn-rwx-segments --emit-relocs
            --no-undefined -T ${L_SCRIPT} -o ${out} ${objs}
    COMMAND check_boot_link --elf ${out} ${copied} ${sse_objects}
    DEPENDS ${L_OBJECTS} ${objs} ${L_SCRIPT} check_boot_link
    COMMAND_EXPAND_LISTS
    COMMENT "Linking and checking boot code ${name}.elf")
  add_custom_target(${name} ALL DEPENDS ${out})
endfunction()
