# The media build in CMake: the image table's `image` lines become one
# sarvo_m68k_image each and one registry in list order.

# sarvo_media_table_images(TABLE out_var)
# The image lines of a table as a list of "name|cpu|position|kind|base|size",
# main images first, each CPU's images in list order, the extra image last.
function(sarvo_media_table_images table out_var)
  file(STRINGS ${table} lines REGEX "^image ")
  set(keyed)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    string(REGEX MATCHALL "[^ \t]+" f "${line}")
    list(LENGTH f n)
    if(NOT n EQUAL 9)
      message(FATAL_ERROR "${table}: image line with ${n} fields: ${line}")
    endif()
    list(GET f 1 name)
    list(GET f 2 cpu)
    list(GET f 3 pos)
    list(GET f 4 kind)
    list(GET f 6 base)
    list(GET f 8 size)
    if(pos STREQUAL "extra")
      set(key 99999)
    else()
      math(EXPR key "10000 + ${pos}")
    endif()
    if(cpu STREQUAL "main")
      set(key "0${key}")
    else()
      set(key "1${key}")
    endif()
    list(APPEND keyed "${key}|${name}|${cpu}|${pos}|${kind}|${base}|${size}")
  endforeach()
  list(SORT keyed COMPARE STRING)
  set(out)
  set(previous)
  foreach(entry IN LISTS keyed)
    string(REGEX REPLACE "^([0-9]+)\\|(.*)$" "\\1" key "${entry}")
    string(REGEX REPLACE "^([0-9]+)\\|(.*)$" "\\2" rest "${entry}")
    if(key STREQUAL previous)
      message(FATAL_ERROR "${table}: two images at one place of a CPU's list: ${rest}")
    endif()
    set(previous ${key})
    list(APPEND out "${rest}")
  endforeach()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# sarvo_media_table_z80(TABLE sources_var function_var step_sources_var marks_var)
# The names of the table's Z80 sources (z80source blocks) and its step
# function: the function's name (empty without a z80 block), its sources in
# order and its dynamic-operand marks as the generator takes them (ADDR:HEX).
function(sarvo_media_table_z80 table sources_var function_var step_sources_var marks_var)
  file(STRINGS ${table} lines REGEX "^[^ \t#]|^[ \t]+(sources|dynamic)[ \t]")
  set(sources)
  set(function)
  set(step_sources)
  set(marks)
  set(in_step FALSE)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    string(REGEX MATCHALL "[^ \t]+" f "${line}")
    list(LENGTH f n)
    if(n EQUAL 0)
      continue()
    endif()
    list(POP_FRONT f head)
    if(line MATCHES "^[^ \t]")
      set(in_step FALSE)
      if(head STREQUAL "z80source" AND n EQUAL 2)
        list(APPEND sources ${f})
      elseif(head STREQUAL "z80" AND n EQUAL 2)
        set(function ${f})
        set(in_step TRUE)
      endif()
    elseif(in_step AND head STREQUAL "sources")
      list(APPEND step_sources ${f})
    elseif(in_step AND head STREQUAL "dynamic" AND n GREATER 2)
      list(POP_FRONT f address)
      list(TRANSFORM f REPLACE "^0[xX]" "")
      string(JOIN "" opcode ${f})
      list(APPEND marks "${address}:${opcode}")
    endif()
  endforeach()
  set(${sources_var} "${sources}" PARENT_SCOPE)
  set(${function_var} "${function}" PARENT_SCOPE)
  set(${step_sources_var} "${step_sources}" PARENT_SCOPE)
  set(${marks_var} "${marks}" PARENT_SCOPE)
endfunction()

# sarvo_media_table_firmware_crc(TABLE out_var): the qualified firmware's
# CRC-32 as the table's firmware line states it.
function(sarvo_media_table_firmware_crc table out_var)
  file(STRINGS ${table} lines REGEX "^firmware ")
  if(NOT lines MATCHES "crc32 +(0x[0-9A-Fa-f]+)")
    message(FATAL_ERROR "${table}: no firmware line with a crc32")
  endif()
  set(${out_var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# sarvo_media_build(PREFIX TABLE table FIRMWARE file DISC file [VALUES file] [DEPENDS ...])
# Runs sarvo_media on the two files at build time (into ${PREFIX}_media in the
# current binary folder), translates every image of the table into the
# library ${PREFIX}_<image>, and builds:
#   ${PREFIX}_registry  the ImageRegistry ${PREFIX}_registry, lists in the
#                       table's order, extra images after the listed ones, and
#                       the Z80 step function of the table's z80 block, made by
#                       the Z80 generator from the Z80 sources that sarvo_media
#                       writes
#   ${PREFIX}_program   a library defining image_registry() for a program
#   ${PREFIX}_media     the custom target of the extraction step
# and sets in the caller's scope ${PREFIX}_MEDIA_DIR (the output folder, which
# holds sarvo_build_config.h), ${PREFIX}_CONFIG_HEADER, ${PREFIX}_IMAGES and,
# for a generated Z80 step function, ${PREFIX}_Z80_SOURCES (its files).
function(sarvo_media_build prefix)
  cmake_parse_arguments(M "" "TABLE;FIRMWARE;DISC;VALUES" "DEPENDS" ${ARGN})
  if(NOT M_TABLE OR NOT M_FIRMWARE OR NOT M_DISC)
    message(FATAL_ERROR "sarvo_media_build(${prefix}): TABLE, FIRMWARE and DISC are required")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${prefix}_media)
  sarvo_media_table_images(${M_TABLE} images)
  # The table is read again whenever it changes.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${M_TABLE})

  sarvo_media_table_z80(${M_TABLE} z80_sources z80_step z80_step_sources z80_marks)

  set(outputs ${dir}/sarvo_build_config.h ${dir}/media_report.txt ${dir}/media.stamp)
  foreach(name IN LISTS z80_sources)
    list(APPEND outputs ${dir}/${name}.z80)
  endforeach()
  if(z80_step)
    list(APPEND outputs ${dir}/${z80_step}.counts)
  endif()
  set(main_names)
  set(sub_names)
  set(libraries)
  set(names)
  foreach(entry IN LISTS images)
    string(REPLACE "|" ";" f "${entry}")
    list(GET f 0 name)
    list(GET f 3 kind)
    list(APPEND outputs ${dir}/${name}.bin ${dir}/${name}.check)
    if(kind STREQUAL "sparse")
      list(APPEND outputs ${dir}/${name}.addr)
    endif()
  endforeach()
  set(values)
  set(value_deps)
  if(M_VALUES)
    set(values --values ${M_VALUES})
    set(value_deps ${M_VALUES})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND sarvo_media --table ${M_TABLE} --firmware ${M_FIRMWARE} --disc ${M_DISC} --out ${dir} ${values} --quiet
    DEPENDS sarvo_media ${M_TABLE} ${M_FIRMWARE} ${M_DISC} ${value_deps} ${M_DEPENDS}
    COMMENT "Extracting and checking every code image from the firmware and the disc"
    VERBATIM)
  add_custom_target(${prefix}_media DEPENDS ${outputs})

  foreach(entry IN LISTS images)
    string(REPLACE "|" ";" f "${entry}")
    list(GET f 0 name)
    list(GET f 1 cpu)
    list(GET f 3 kind)
    list(GET f 4 base)
    set(addresses)
    if(kind STREQUAL "sparse")
      set(addresses ADDRESSES ${dir}/${name}.addr)
    endif()
    sarvo_m68k_image(${name} TARGET ${prefix}_${name} CPU ${cpu} KIND ${kind} BASE ${base}
                     BYTES ${dir}/${name}.bin ${addresses} CHECK @${dir}/${name}.check)
    list(APPEND libraries ${prefix}_${name})
    list(APPEND names ${name})
    if(cpu STREQUAL "main")
      list(APPEND main_names ${name})
    else()
      list(APPEND sub_names ${name})
    endif()
  endforeach()

  # The Z80 step function: the generator makes the table's from the Z80
  # sources and stops unless its counts are those the media tool checked.
  # Without a z80 block a program counter of the Z80 is a miss at its first
  # instruction.
  if(z80_step)
    set(z80_function ${z80_step})
    set(z80_dir ${CMAKE_CURRENT_BINARY_DIR}/${prefix}_z80)
    file(MAKE_DIRECTORY ${z80_dir})
    set(z80_images)
    foreach(name IN LISTS z80_step_sources)
      list(APPEND z80_images ${dir}/${name}.z80)
    endforeach()
    z80_generate_step(OUTPUT ${z80_dir}/${z80_step}.cpp NAME ${z80_step} IMAGES ${z80_images} DYNAMIC ${z80_marks}
                      EXPECT_COUNTS ${dir}/${z80_step}.counts SHARDS 8 z80_files
                      DEPENDS ${z80_images} ${dir}/${z80_step}.counts)
    set(${prefix}_Z80_SOURCES ${z80_files} PARENT_SCOPE)
  else()
    set(z80_function ${prefix}_z80_step)
    set(z80_files ${CMAKE_CURRENT_BINARY_DIR}/${prefix}_z80_step.cpp)
    file(CONFIGURE OUTPUT ${z80_files} CONTENT
"// Generated by sarvo_media_build: the Z80 step function of ${prefix}.
#include \"runtime/machine.h\"
#include \"runtime/z80.h\"

void ${prefix}_z80_step() { z80_miss(z80_live_pc()); }
" @ONLY)
  endif()
  add_library(${prefix}_z80 STATIC ${z80_files})
  target_link_libraries(${prefix}_z80 PUBLIC runtime)
  target_include_directories(${prefix}_z80 PRIVATE ${CMAKE_SOURCE_DIR})

  sarvo_m68k_registry(${prefix}_registry MAIN ${main_names} SUB ${sub_names} Z80 ${z80_function}
                      LINK ${libraries} ${prefix}_z80)

  set(program_source ${CMAKE_CURRENT_BINARY_DIR}/${prefix}_program.cpp)
  file(CONFIGURE OUTPUT ${program_source} CONTENT
"// Generated by sarvo_media_build: the code images of a program built from
// the user's firmware and disc.
#include \"${prefix}_registry.h\"
#include \"host/startup.h\"

const ImageRegistry* image_registry() { return &${prefix}_registry; }
" @ONLY)
  add_library(${prefix}_program STATIC ${program_source})
  target_link_libraries(${prefix}_program PUBLIC ${prefix}_registry)
  target_include_directories(${prefix}_program PRIVATE ${CMAKE_SOURCE_DIR})

  set(${prefix}_MEDIA_DIR ${dir} PARENT_SCOPE)
  set(${prefix}_CONFIG_HEADER ${dir}/sarvo_build_config.h PARENT_SCOPE)
  set(${prefix}_IMAGES ${names} PARENT_SCOPE)
endfunction()
