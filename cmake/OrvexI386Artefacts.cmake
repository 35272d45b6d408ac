# The 32-bit x86 artefacts that the native x86-64 kit carries, taken by path
# from an i386 build of the same tree (preset i386, cache path
# ORVEX_I386_BUILD_DIR; the release preset names build/i386):
#
#   lib/orvex/ovlauncher-i386                  the launcher template
#   lib/orvex/decompressors/i386/{bzip2,zstd,unzip}  the decompressor images
#   lib/orvex/uninstall/i386/uninstall         the uninstaller image
#
# They are copied to the same paths of this build tree, where they lie
# installed, so that ovpack finds them relative to itself in both, and are
# installed from there. The i386 build's sample programs (example/setup/setup,
# example/bin/medserver) and its test installer (tests/installer/staged-setup,
# where it built its tests) are used where they lie.
#
# Sets, when the i386 tree holds them (otherwise leaves them unset and says
# what the build leaves out):
#   ORVEX_I386_LAUNCHER       the copied launcher template
#   ORVEX_I386_SETUP          the i386 sample installer
#   ORVEX_I386_MEDSERVER      the i386 sample server
#   ORVEX_I386_STAGED_SETUP   the i386 test installer
# and adds i386 to ORVEX_DECOMPRESSOR_CPUS, the copying target
# orvex-i386-artefacts to ORVEX_DECOMPRESSOR_TARGETS and to the targets
# ovpack depends on.

set(ORVEX_I386_BUILD_DIR "" CACHE PATH
    "An i386 build of this tree (preset i386) whose launcher template and images the native kit carries")
unset(ORVEX_I386_LAUNCHER)
unset(ORVEX_I386_SETUP)
unset(ORVEX_I386_MEDSERVER)
unset(ORVEX_I386_STAGED_SETUP)
if(NOT ORVEX_NATIVE_CPU STREQUAL "x86_64")
  return()
endif()

set(_from "${ORVEX_I386_BUILD_DIR}")
set(_needed lib/orvex/ovlauncher-i386 lib/orvex/decompressors/i386/bzip2
            lib/orvex/decompressors/i386/zstd lib/orvex/uninstall/i386/uninstall)
set(_missing "")
if(NOT _from)
  set(_missing "no ORVEX_I386_BUILD_DIR given")
else()
  foreach(f IN LISTS _needed)
    if(NOT EXISTS "${_from}/${f}")
      list(APPEND _missing "${_from}/${f}")
    endif()
  endforeach()
endif()
if(_missing)
  list(JOIN _missing ", " _missing)
  orvex_leave_out("the i386 launcher template, decompressor and uninstaller images, the sample "
                  "package orvex-sample-i386.run and the tests of i386 packages (${_missing}: "
                  "build the i386 preset first)")
  return()
endif()

set(_copies "")
set(_files ${_needed})
if(EXISTS "${_from}/lib/orvex/decompressors/i386/unzip")
  list(APPEND _files lib/orvex/decompressors/i386/unzip)
else()
  orvex_leave_out("the i386 zip decompressor image (the i386 build in ${_from} has none)")
endif()
foreach(f IN LISTS _files)
  add_custom_command(
    OUTPUT "${PROJECT_BINARY_DIR}/${f}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${_from}/${f}" "${PROJECT_BINARY_DIR}/${f}"
    DEPENDS "${_from}/${f}"
    COMMENT "Copying the i386 build's ${f}"
    VERBATIM)
  list(APPEND _copies "${PROJECT_BINARY_DIR}/${f}")
  if(ORVEX_INSTALL)
    get_filename_component(_dest "${f}" DIRECTORY)
    install(PROGRAMS "${PROJECT_BINARY_DIR}/${f}" DESTINATION "${_dest}")
  endif()
endforeach()
add_custom_target(orvex-i386-artefacts ALL DEPENDS ${_copies})
add_dependencies(ovpack orvex-i386-artefacts)
add_dependencies(orvex-uninstall-images orvex-i386-artefacts)
set_property(GLOBAL APPEND PROPERTY ORVEX_DECOMPRESSOR_TARGETS orvex-i386-artefacts)
set(ORVEX_DECOMPRESSOR_CPUS ${ORVEX_NATIVE_CPU} i386 CACHE INTERNAL
    "The machines the build has images for")
if(ORVEX_INSTALL)
  # The copied programs are stripped like the targets the kit installs (the
  # launcher template is linked unstripped; the images already are).
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      set(p \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/orvex/ovlauncher-i386\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${p}\" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"cannot strip \${p}\")
      endif()
    endif()")
endif()

set(ORVEX_I386_LAUNCHER "${PROJECT_BINARY_DIR}/lib/orvex/ovlauncher-i386")
if(EXISTS "${_from}/example/setup/setup" AND EXISTS "${_from}/example/bin/medserver")
  set(ORVEX_I386_SETUP "${_from}/example/setup/setup")
  set(ORVEX_I386_MEDSERVER "${_from}/example/bin/medserver")
else()
  orvex_leave_out("the sample package orvex-sample-i386.run and the i386 sample server's "
                  "tests (the i386 build in ${_from} has no example/setup/setup and "
                  "example/bin/medserver)")
endif()
if(EXISTS "${_from}/tests/installer/staged-setup")
  set(ORVEX_I386_STAGED_SETUP "${_from}/tests/installer/staged-setup")
elseif(ORVEX_BUILD_TESTS)
  orvex_leave_out("the staged install tests of an i386 installer (the i386 build in ${_from} "
                  "built no tests/installer/staged-setup)")
endif()
