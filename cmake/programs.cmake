# The programs' identity, in one table: Windows file name, version, the execution level that
# their application manifest requests, and the description of their version resource. The
# programs' file names, the version resources, the manifests and the version texts that the
# programs print are all made from this table, so that they cannot disagree. The programs that
# also build for Linux (the agent and the sender) take the lower-case name without ".exe" there,
# as Linux programs are named.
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

# Sets <prefix>_FILE, _VERSION, _LEVEL and _DESCRIPTION from the table's row for a target, and
# <prefix>_OUTPUT_NAME, the name it builds under on this host.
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
      string(REGEX REPLACE "\\.exe$" "" output_name "${file_name}")
      if(NOT WIN32)
        string(TOLOWER "${output_name}" output_name)
      endif()
      set(${prefix}_FILE "${file_name}" PARENT_SCOPE)
      set(${prefix}_OUTPUT_NAME "${output_name}" PARENT_SCOPE)
      set(${prefix}_VERSION "${version}" PARENT_SCOPE)
      set(${prefix}_LEVEL "${level}" PARENT_SCOPE)
      set(${prefix}_DESCRIPTION "${description}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${target} is not in VOSTREL_PROGRAM_TABLE (cmake/programs.cmake)")
endfunction()

# The agent's event source: the System log files its events under this name on Windows.
set(VOSTREL_EVENT_SOURCE Vostrel)

# The options that the service managers start the agent with, on both hosts (the Windows
# service's command line, the systemd unit's ExecStart): the node-watch period in seconds (-t:)
# and the port probed on the watched node (-p:).
set(VOSTREL_SERVICE_NODE_INTERVAL 10)
set(VOSTREL_SERVICE_NODE_PORT 5769)
set(VOSTREL_SERVICE_OPTIONS "-t:${VOSTREL_SERVICE_NODE_INTERVAL} -p:${VOSTREL_SERVICE_NODE_PORT}")

# The headers made from the table and the settings above, for the code that needs the names:
# the version texts that the sender and the shutdown utility print, and the programs' file
# names, the event source and the service options. The code includes them from this folder
# through the vostrel_generated target.
vostrel_program_row(vostrel_agent VOSTREL_AGENT)
vostrel_program_row(vostrel_sender VOSTREL_SENDER)
vostrel_program_row(vostrel_tools VOSTREL_TOOLS)
vostrel_program_row(vostrel_shutdown VOSTREL_SHUTDOWN)
# The agent starts the sender beside it by the lower-case spelling of the sender's file name
# ("vostrelcmd.exe"); Windows finds the file whatever its case, and on Linux the name is
# lower-case anyway.
string(TOLOWER "${VOSTREL_SENDER_OUTPUT_NAME}${CMAKE_EXECUTABLE_SUFFIX}" VOSTREL_SENDER_START_NAME)
set(VOSTREL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
foreach(header program_versions program_names service_options)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${header}.h.in ${VOSTREL_GENERATED_DIR}/${header}.h @ONLY)
endforeach()
add_library(vostrel_generated INTERFACE)
target_include_directories(vostrel_generated INTERFACE ${VOSTREL_GENERATED_DIR})
# The shipped Windows programs' file names, one a line, for scripts/package.sh.
set(windows_files)
foreach(row ${VOSTREL_PROGRAM_TABLE})
  string(REGEX REPLACE "^[^|]*\\|[ ]*([^ |]+).*$" "\\1" file_name "${row}")
  string(APPEND windows_files "${file_name}\n")
endforeach()
file(WRITE ${VOSTREL_GENERATED_DIR}/windows_programs.txt.new "${windows_files}")
configure_file(${VOSTREL_GENERATED_DIR}/windows_programs.txt.new
               ${VOSTREL_GENERATED_DIR}/windows_programs.txt COPYONLY)

# Registers one of the programs that ship and names its file after the table. On Windows it
# also gets its version resource and application manifest, and after each link its debug
# information moves into debug/<file name>.debug under the build tree, linked from the stripped
# program by .gnu_debuglink so that gdb finds it by name and checks it by CRC.
function(vostrel_program target)
  set_property(GLOBAL APPEND PROPERTY VOSTREL_PROGRAMS ${target})
  vostrel_program_row(${target} program)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${program_OUTPUT_NAME})
  if(NOT WIN32)
    return()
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
