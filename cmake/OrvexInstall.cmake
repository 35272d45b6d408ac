# The installed interface: ovpack in bin/, the launcher templates under
# lib/orvex/ and the decompressor images under lib/orvex/decompressors/<cpu>/
# (both installed where they are built: launcher/, tools/decompressors/), headers under include/orvex/<folder>/, static libraries and the
# CMake package OrvexInstaller (targets Orvex::<name>) in the multiarch
# library directory lib/<triplet>/ where the compiler names one (Debian's
# CMake searches lib/<triplet>/cmake/ of /usr with no prefix path), the man
# page of ovpack, and the README under share/doc/orvex-installer-kit/.
include(CMakePackageConfigHelpers)

if(CMAKE_LIBRARY_ARCHITECTURE)
  set(_archlib "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
else()
  set(_archlib "${CMAKE_INSTALL_LIBDIR}")
endif()
set(ORVEX_INSTALL_ARCHLIBDIR "${_archlib}" CACHE PATH
    "Where the static libraries and the CMake package OrvexInstaller are installed")
set(ORVEX_INSTALL_CMAKEDIR "${ORVEX_INSTALL_ARCHLIBDIR}/cmake/OrvexInstaller")
set(ORVEX_INSTALL_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/orvex-installer-kit")

foreach(dir package launcher version installer console credentials common)
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/${dir}/"
          DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/orvex/${dir}"
          FILES_MATCHING PATTERN "*.h")
endforeach()

get_property(_exported GLOBAL PROPERTY ORVEX_EXPORTED_TARGETS)
install(TARGETS ${_exported}
        EXPORT OrvexInstallerTargets
        ARCHIVE DESTINATION "${ORVEX_INSTALL_ARCHLIBDIR}"
        INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/orvex")
# The targets file finds the prefix by going up from its own directory, so an
# installed tree may be moved as a whole.
install(EXPORT OrvexInstallerTargets
        NAMESPACE Orvex::
        DESTINATION "${ORVEX_INSTALL_CMAKEDIR}")

set(ORVEX_INSTALL_LAUNCHERDIR "lib/orvex")
configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/OrvexInstallerConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/OrvexInstallerConfig.cmake"
  INSTALL_DESTINATION "${ORVEX_INSTALL_CMAKEDIR}"
  PATH_VARS ORVEX_INSTALL_LAUNCHERDIR)
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/OrvexInstallerConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/OrvexInstallerConfig.cmake"
              "${PROJECT_BINARY_DIR}/OrvexInstallerConfigVersion.cmake"
        DESTINATION "${ORVEX_INSTALL_CMAKEDIR}")

# The man page is written by hand (tools/ovpack/ovpack.1) and installed
# compressed as man-db expects: gzip -9 -n, so that the bytes do not depend on
# the time of the build.
find_program(ORVEX_GZIP gzip REQUIRED)
set(_man_src "${PROJECT_SOURCE_DIR}/tools/ovpack/ovpack.1")
set(_man_gz "${PROJECT_BINARY_DIR}/man/ovpack.1.gz")
add_custom_command(
  OUTPUT "${_man_gz}"
  COMMAND "${CMAKE_COMMAND}" -E copy "${_man_src}" "${PROJECT_BINARY_DIR}/man/ovpack.1"
  COMMAND "${ORVEX_GZIP}" -9nf "${PROJECT_BINARY_DIR}/man/ovpack.1"
  DEPENDS "${_man_src}"
  COMMENT "Compressing the man page ovpack.1"
  VERBATIM)
add_custom_target(orvex-manpage ALL DEPENDS "${_man_gz}")
install(FILES "${_man_gz}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${ORVEX_INSTALL_DOCDIR}")
