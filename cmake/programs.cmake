# The Windows programs' identity, in one table: file name, version, the execution level that
# their application manifest requests, and the description of their version resource. The
# version resources, the manifests and the version texts that the programs print are all made
# from this table, so that they cannot disagree.
#
# The sender and the shutdown utility carry their own version numbers; the others carry the
# project's.
set(VOSTREL_PROGRAM_TABLE
  # target          | file name      | version            | execution level      | description
  "vostrel_agent    | Vostrel.exe    | ${PROJECT_VERSION} | asInvoker            | Vostrel shutdown agent"
  "vostrel_sender   | Vostrelcmd.exe | 2.0.0.3            | asInvoker            | Vostrel command sender"
  "vostrel_tools    | tools.exe      | ${PROJECT_VERSION} | requireAdministrator | Vostrel service installer"
  "vostrel_stopper  | Skarvel.exe    | ${PROJECT_VERSION} | requireAdministrator | Vostrel service remover"
  "vostrel_uninstall| uninstall.exe  | ${PROJECT_VERSION} | requireAdministrator | Vostrel service stopper and remover"
  "vostrel_shutdown | shutdown.exe   | 1.0.0.3            | asInvoker            | Vostrel shutdown utility"
)

# Sets <prefix>_FILE, _VERSION, _LEVEL and _DESCRIPTION from the table's row for a target.
function(vostrel_program_row target prefix)
  foreach(row ${VOSTREL_PROGRAM_TABLE})
    string(REPLACE "|" ";" fields "${row}")
    list(TRANSFORM fields STRIP)
    list(GET fields 0 row_target)
    if(row_target STREQUAL target)
      list(GET fields 1 file_name)
      list(GET fields 2 version)
      list(GET fields 3 level)
      list(GET fields 4 description)
      set(${prefix}_FILE "${file_name}" PARENT_SCOPE)
      set(${prefix}_VERSION "${version}" PARENT_SCOPE)
      set(${prefix}_LEVEL "${level}" PARENT_SCOPE)
      set(${prefix}_DESCRIPTION "${description}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${target} is not in VOSTREL_PROGRAM_TABLE (cmake/programs.cmake)")
endfunction()

# The version texts that the sender and the shutdown utility print, on every host.
vostrel_program_row(vostrel_sender VOSTREL_SENDER)
vostrel_program_row(vostrel_shutdown VOSTREL_SHUTDOWN)
set(VOSTREL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/program_versions.h.in
               ${VOSTREL_GENERATED_DIR}/program_versions.h @ONLY)

# Registers one of the programs that ship. On Windows it also gets its version resource and
# application manifest, and after each link its debug information moves into
# debug/<file name>.debug under the build tree, linked from the stripped program by
# .gnu_debuglink so that gdb finds it by name and checks it by CRC.
function(vostrel_program target)
  set_property(GLOBAL APPEND PROPERTY VOSTREL_PROGRAMS ${target})
  if(NOT WIN32)
    return()
  endif()
  vostrel_program_row(${target} program)
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT "${output_name}.exe" STREQUAL program_FILE)
    message(FATAL_ERROR "${target} builds ${output_name}.exe, but the table names ${program_FILE}")
  endif()

  # windres wants the four numbers separated by commas.
  string(REPLACE "." ", " program_VERSION_NUMBERS "${program_VERSION}")
  string(REGEX REPLACE "\\.exe$" "" program_INTERNAL_NAME "${program_FILE}")
  set(resource_dir ${CMAKE_BINARY_DIR}/resources/${program_INTERNAL_NAME})
  set(program_MANIFEST ${resource_dir}/${program_FILE}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/program.manifest.in ${program_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/program.rc.in ${resource_dir}/program.rc @ONLY)
  target_sources(${target} PRIVATE ${resource_dir}/program.rc)
  # The resource compiler does not see the manifest as an input of the .rc file.
  set_property(SOURCE ${resource_dir}/program.rc APPEND PROPERTY OBJECT_DEPENDS
               ${program_MANIFEST})

  if(NOT CMAKE_OBJCOPY OR NOT CMAKE_STRIP)
    message(FATAL_ERROR "the toolchain's objcopy and strip are needed to strip ${program_FILE}")
  endif()
  set(debug_file ${CMAKE_BINARY_DIR}/debug/${program_FILE}.debug)
  # The link's debug information goes first into the separate file; the program then loses
  # its symbols and DWARF sections and gets the link, whose CRC is that of the file as written.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debug
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
    COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${debug_file} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
