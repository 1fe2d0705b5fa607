# Freestanding 32-bit modules of the plug-in: no C or C++ runtime, no mingw runtime, no TLS,
# no static constructors, no C++ exceptions. Memory comes from the host runtime's memory
# manager; the imports are exactly the modules linked here.
#
# The built file is the shipped file: after the link its COFF symbol table moves to a debug
# file beside it (FILE.debug), and the module keeps no symbols and no compiler identification.
#
# lm_plugin_module(TARGET VERSION FILE
#                  ENTRY <exported entry symbol>
#                  [IMAGE_BASE <address>] [DEF <file.def>] [RESOURCES <file.rc>...]
#                  SOURCES <sources...> LIBS <import targets...>)
# The portable core and the Windows seams (memory, file attributes, unwind guard, pin, SSE2
# probe, the block routines GCC may emit) are always compiled in.

set(LM_MODULE_CXX_FLAGS -ffreestanding -fno-builtin -nostdinc -nostdinc++ -fno-exceptions
    -fno-rtti -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-threadsafe-statics
    -fno-stack-protector -fno-use-cxa-atexit -mno-stack-arg-probe -fno-ident)

# GCC marks every object it compiles with its version text (sections .rdata$zzz). -fno-ident
# keeps it out of ours; this script drops it from any prebuilt object the link pulls in
# (libgcc's helpers are built with it).
set(LM_MODULE_NO_IDENT_SCRIPT ${CMAKE_BINARY_DIR}/lm_module_no_ident.ld)
file(CONFIGURE OUTPUT ${LM_MODULE_NO_IDENT_SCRIPT} @ONLY CONTENT [=[
SECTIONS
{
  /DISCARD/ : { *(.rdata$zzz) }
}
INSERT BEFORE .text;
]=])

set(LM_MODULE_SEAM_SOURCES
  ${PROJECT_SOURCE_DIR}/platform/win32/memory.cpp
  ${PROJECT_SOURCE_DIR}/platform/win32/fileattr.cpp
  ${PROJECT_SOURCE_DIR}/platform/win32/guard.cpp
  ${PROJECT_SOURCE_DIR}/platform/win32/pin.cpp
  ${PROJECT_SOURCE_DIR}/platform/win32/sse2_probe.cpp
  ${PROJECT_SOURCE_DIR}/platform/win32/crt.c)

function(lm_plugin_module target version file)
  cmake_parse_arguments(M "" "ENTRY;IMAGE_BASE;DEF;OUTPUT_DIRECTORY" "SOURCES;LIBS;RESOURCES" ${ARGN})
  add_library(${target} SHARED ${LM_CORE_SOURCES} ${LM_MODULE_SEAM_SOURCES} ${M_SOURCES}
              ${M_RESOURCES} ${M_DEF})
  get_filename_component(stem ${file} NAME_WE)
  get_filename_component(ext ${file} LAST_EXT)
  if(NOT M_OUTPUT_DIRECTORY)
    set(M_OUTPUT_DIRECTORY ${LM_HOSTENV_DIR}/v${version})
  endif()
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${stem} PREFIX "" SUFFIX ${ext}
    RUNTIME_OUTPUT_DIRECTORY ${M_OUTPUT_DIRECTORY}
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/implib/plugin-${target})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE LM_HOST_VERSION=${version} LM_PLUGIN_MODULE=1)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${LM_MODULE_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:-ffreestanding -fno-builtin -fno-asynchronous-unwind-tables -fno-stack-protector -fno-ident>
    -O2 -Wall -Wextra)
  # The entry symbol is given through a response file: host-encoded names hold '$', which
  # the generated build files would otherwise mangle.
  set(rsp ${CMAKE_CURRENT_BINARY_DIR}/${target}.link.rsp)
  file(WRITE ${rsp} "--entry=${M_ENTRY}\n")
  set(link -nostdlib -nostartfiles -Wl,@${rsp}
      -Wl,--enable-stdcall-fixup -Wl,--disable-auto-import -Wl,--disable-runtime-pseudo-reloc
      -Wl,--no-insert-timestamp -Wl,-T,${LM_MODULE_NO_IDENT_SCRIPT})
  if(M_IMAGE_BASE)
    list(APPEND link -Wl,--image-base,${M_IMAGE_BASE})
  endif()
  target_link_options(${target} PRIVATE ${link})
  # Import libraries only: the named stand-in modules, then the OS, then libgcc's helpers.
  target_link_libraries(${target} PRIVATE ${M_LIBS} kernel32 user32 gcc)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX
    LINK_DEPENDS ${LM_MODULE_NO_IDENT_SCRIPT})
  # Symbols out: the debug file keeps the symbol table and the section layout, then the module
  # is stripped in place, which leaves exactly what a link without symbols writes. Both tools
  # would stamp the header with the current time; SOURCE_DATE_EPOCH=0 keeps the link's zero.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
            ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
            ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${target}>
    COMMENT "Symbols of ${file} to ${file}.debug; ${file} stripped"
    VERBATIM)
endfunction()
