# 68000 test images built with the Debian cross tools at build time and
# translated by sarvo_m68k_image: the catalog edge cases and the test programs
# (C and assembly) that double as the speed benchmark.
find_program(M68K_GCC m68k-linux-gnu-gcc REQUIRED)
find_program(M68K_AS m68k-linux-gnu-as REQUIRED)
find_program(M68K_LD m68k-linux-gnu-ld REQUIRED)
find_program(M68K_OBJCOPY m68k-linux-gnu-objcopy REQUIRED)

set(m68k_src ${CMAKE_CURRENT_SOURCE_DIR}/tests/programs)
set(m68k_bin ${CMAKE_CURRENT_BINARY_DIR}/test_programs)

add_custom_command(
  OUTPUT ${m68k_bin}/edge.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${m68k_bin}
  COMMAND ${M68K_AS} -m68000 --register-prefix-optional ${m68k_src}/edge.s -o ${m68k_bin}/edge.o
  COMMAND ${M68K_OBJCOPY} -O binary -j .text ${m68k_bin}/edge.o ${m68k_bin}/edge.bin
  DEPENDS ${m68k_src}/edge.s
  COMMENT "Assembling the 68000 edge-case image"
  VERBATIM)

add_custom_command(
  OUTPUT ${m68k_bin}/faults.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${m68k_bin}
  COMMAND ${M68K_AS} -m68000 --register-prefix-optional ${m68k_src}/faults.s -o ${m68k_bin}/faults.o
  COMMAND ${M68K_OBJCOPY} -O binary -j .text ${m68k_bin}/faults.o ${m68k_bin}/faults.bin
  DEPENDS ${m68k_src}/faults.s
  COMMENT "Assembling the 68000 fault image"
  VERBATIM)

add_custom_command(
  OUTPUT ${m68k_bin}/programs.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${m68k_bin}
  COMMAND ${M68K_GCC} -m68000 -O2 -ffreestanding -fno-builtin -nostdlib -fno-pic -Wall
          -c ${m68k_src}/workloads.c -o ${m68k_bin}/workloads.o
  COMMAND ${M68K_AS} -m68000 --register-prefix-optional ${m68k_src}/crt0.s -o ${m68k_bin}/crt0.o
  COMMAND ${M68K_LD} -z noexecstack -T ${m68k_src}/programs.ld ${m68k_bin}/crt0.o ${m68k_bin}/workloads.o
          -o ${m68k_bin}/programs.elf
  COMMAND ${M68K_OBJCOPY} -O binary ${m68k_bin}/programs.elf ${m68k_bin}/programs.bin
  DEPENDS ${m68k_src}/workloads.c ${m68k_src}/crt0.s ${m68k_src}/programs.ld
  COMMENT "Building the 68000 test programs"
  VERBATIM)

sarvo_m68k_image(m68k_edge_image CPU main KIND full BASE 0x1000 BYTES ${m68k_bin}/edge.bin)
sarvo_m68k_image(m68k_fault_image CPU main KIND full BASE 0x2000 BYTES ${m68k_bin}/faults.bin)
sarvo_m68k_image(m68k_test_programs CPU main KIND full BASE 0 BYTES ${m68k_bin}/programs.bin)
target_compile_definitions(m68k_test_programs INTERFACE M68K_TEST_PROGRAMS_BIN="${m68k_bin}/programs.bin"
  M68K_EDGE_BIN="${m68k_bin}/edge.bin" M68K_FAULT_BIN="${m68k_bin}/faults.bin")
sarvo_m68k_registry(m68k_test_registry MAIN m68k_test_programs m68k_edge_image SUB m68k_fault_image)
