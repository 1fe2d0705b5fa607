# Writes OUT with one line, `#define MACRO <offset>`: where SYMBOL lies in the module whose
# symbol table is FILE (the module's debug file), as an offset from the image's base.
#   cmake -DNM=... -DFILE=... -DSYMBOL=... -DMACRO=... -DOUT=... -P symbol_rva.cmake
execute_process(COMMAND ${NM} ${FILE} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed OR NOT symbols MATCHES "([0-9a-fA-F]+) A __image_base__\n")
  message(FATAL_ERROR "no image base in ${FILE}")
endif()
set(base ${CMAKE_MATCH_1})
if(NOT symbols MATCHES "([0-9a-fA-F]+) [bBdD] ${SYMBOL}\n")
  message(FATAL_ERROR "no ${SYMBOL} in ${FILE}")
endif()
math(EXPR offset "0x${CMAKE_MATCH_1} - 0x${base}" OUTPUT_FORMAT HEXADECIMAL)
file(WRITE ${OUT} "#define ${MACRO} ${offset}\n")
