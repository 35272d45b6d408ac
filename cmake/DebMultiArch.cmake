# Run by CPack after it wrote the Debian packages (CPACK_POST_BUILD_SCRIPTS):
# adds "Multi-Arch: same" to the control file of the i386 development
# package, which CPack has no variable for. The package is unpacked and
# built again with dpkg-deb, its files, modes and owners unchanged.
find_program(_dpkg_deb dpkg-deb REQUIRED)
foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(_name "${_deb}" NAME)
  if(NOT _name MATCHES "^orvex-installer-kit-dev_.*_i386\\.deb$")
    continue()
  endif()
  set(_tree "${_deb}.tree")
  file(REMOVE_RECURSE "${_tree}")
  execute_process(COMMAND "${_dpkg_deb}" -R "${_deb}" "${_tree}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb cannot unpack ${_deb}")
  endif()
  file(READ "${_tree}/DEBIAN/control" _control)
  if(NOT _control MATCHES "\nMulti-Arch:")
    string(REPLACE "\nDescription:" "\nMulti-Arch: same\nDescription:" _control "${_control}")
    file(WRITE "${_tree}/DEBIAN/control" "${_control}")
  endif()
  execute_process(COMMAND "${_dpkg_deb}" --root-owner-group -Zgzip --build "${_tree}" "${_deb}"
                  OUTPUT_QUIET RESULT_VARIABLE _rc)
  file(REMOVE_RECURSE "${_tree}")
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb cannot build ${_deb} again")
  endif()
endforeach()
