# velmora_delay_load(TARGET DLL...): TARGET imports the given system DLLs by delay-loading,
# mingw-w64 only. Windows looks for an imported DLL that is not on its list of known DLLs in the
# program's own folder first, so a DLL of the same name planted beside the program (a Downloads
# folder) would be loaded in place of the system's. Delay-loaded, each DLL is loaded at its
# first call instead, after the program has restricted the search to System32
# (SetDefaultDllDirectories, platform/port_windows.cpp). The linker of Debian 12's mingw-w64
# cannot set the PE dependent-load flag, which would do the same for ordinary imports.
#
# For each DLL a delay-import library lib<dll>.a is made from the exports of mingw-w64's import
# library, in a folder searched before the system's, so that every -l<dll> of TARGET and of the
# libraries it links (libcurl, libssh) finds it.
function(velmora_delay_load target)
  set(dir ${CMAKE_BINARY_DIR}/delay-load)
  set(outputs)
  foreach(dll ${ARGN})
    find_file(import_lib_${dll} lib${dll}.a PATHS ${CMAKE_FIND_ROOT_PATH} PATH_SUFFIXES lib
      NO_DEFAULT_PATH REQUIRED)
    set(out ${dir}/lib${dll}.a)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DDLLTOOL=${CMAKE_DLLTOOL}
        -DIMPORT_LIB=${import_lib_${dll}} -DDLL=${dll}.dll -DOUT=${out}
        -P ${CMAKE_SOURCE_DIR}/cmake/windows-delay-import-lib.cmake
      DEPENDS ${import_lib_${dll}} ${CMAKE_SOURCE_DIR}/cmake/windows-delay-import-lib.cmake
      COMMENT "Delay-import library for ${dll}.dll"
      VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(${target}_delay_import_libs DEPENDS ${outputs})
  add_dependencies(${target} ${target}_delay_import_libs)
  # The folder goes in as a path relative to the build folder, where Ninja runs every link: the
  # linker orders the import tables by the path of each import library, and the relink kit
  # names the folder so too, so that its link gives back the very same program.
  file(RELATIVE_PATH relative_dir ${CMAKE_BINARY_DIR} ${dir})
  target_link_options(${target} BEFORE PRIVATE -L${relative_dir})
  target_link_libraries(${target} PRIVATE delayimp)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${outputs})
endfunction()
