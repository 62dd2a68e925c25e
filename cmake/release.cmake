# What makes a build a release (scripts/release): the Windows program's version resource and
# manifest (in every Windows build), and with VELMORA_RELEASE output that is the same byte for
# byte from any build folder, a link map beside the program for the licence check, and the
# Debian package (CPack).

option(VELMORA_RELEASE "Reproducible build with a link map and the Debian package" OFF)

# vcpkg reads vcpkg.json before CMake runs, so the file cannot be generated; it must agree.
file(READ ${CMAKE_SOURCE_DIR}/vcpkg.json vcpkg_manifest)
string(JSON vcpkg_version GET "${vcpkg_manifest}" version-string)
if(NOT vcpkg_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "vcpkg.json has version ${vcpkg_version}; project() has ${PROJECT_VERSION}")
endif()

if(WIN32 AND NOT MSVC)
  enable_language(RC)
endif()

if(VELMORA_RELEASE)
  # No path of the checkout or of the build folder ends up in the output.
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
                      -ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/)
  if(WIN32)
    # The PE header's time stamp would differ from one link to the next. The symbol table only
    # makes the download bigger.
    add_link_options(LINKER:--no-insert-timestamp -s)
  endif()
endif()

find_program(VELMORA_DEBIAN_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)

# velmora_release_program(TARGET): the resource and manifest on Windows; with VELMORA_RELEASE the
# link map TARGET.map, the install rules and the package.
function(velmora_release_program target)
  if(WIN32 AND NOT MSVC)
    set(VELMORA_MANIFEST ${CMAKE_BINARY_DIR}/${target}.manifest)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/program.manifest.in ${VELMORA_MANIFEST}
                   @ONLY)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/program.rc.in
                   ${CMAKE_BINARY_DIR}/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/${target}.rc)
  endif()
  if(VELMORA_TESTS AND VELMORA_DEBIAN_PYTHON)
    add_test(NAME packaging_licenses_test
             COMMAND ${VELMORA_DEBIAN_PYTHON} ${CMAKE_SOURCE_DIR}/packaging/licenses_test.py)
    if(WIN32)
      add_test(NAME windows_resources_test
               COMMAND ${VELMORA_DEBIAN_PYTHON} ${CMAKE_SOURCE_DIR}/packaging/check_pe_resources.py
                       $<TARGET_FILE:${target}> ${PROJECT_VERSION})
      # Skipped where python3-pefile is not installed.
      set_tests_properties(windows_resources_test PROPERTIES SKIP_RETURN_CODE 77)
    endif()
  endif()
  if(NOT VELMORA_RELEASE)
    return()
  endif()
  target_link_options(${target} PRIVATE LINKER:-Map=${CMAKE_BINARY_DIR}/${target}.map)
  if(WIN32)
    # The texts that go into the zip and the relink kit, with CRLF for Notepad.
    foreach(text README RELINK)
      configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/${text}.txt.in
                     ${CMAKE_BINARY_DIR}/${text}.txt @ONLY NEWLINE_STYLE CRLF)
    endforeach()
    return()
  endif()

  include(GNUInstallDirs)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # scripts/release writes the copyright file (every library's licence) here before packing.
  install(FILES ${CMAKE_BINARY_DIR}/package-doc/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${target})

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME ${target})
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_VENDOR "Velmora")
  set(CPACK_PACKAGE_CONTACT "Velmora <support@velmora.example>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sets up a MikroTik router for the Velmora service")
  set(CPACK_PACKAGE_DESCRIPTION
      "A small console program for a PC in the router's network. It serves a one-page web\n\
interface on the loopback address, finds the MikroTik routers on the LAN by MNDP, downloads\n\
the one-time setup script that the Velmora dashboard's setup command points to, and runs it on\n\
the chosen router through the RouterOS API, or through its SSH shell when the API refuses.")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velmora.example")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_STRIP_FILES ON)
  include(CPack)
endfunction()
