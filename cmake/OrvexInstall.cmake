# The installed interface: ovpack in bin/, the launcher templates under
# lib/orvex/, headers under include/orvex/<folder>/, static libraries and the
# CMake package OrvexInstaller with the targets Orvex::<name>.
include(CMakePackageConfigHelpers)

foreach(dir launcher version installer console credentials common)
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/${dir}/"
          DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/orvex/${dir}"
          FILES_MATCHING PATTERN "*.h")
endforeach()

get_property(_exported GLOBAL PROPERTY ORVEX_EXPORTED_TARGETS)
install(TARGETS ${_exported}
        EXPORT OrvexInstallerTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/orvex")
install(EXPORT OrvexInstallerTargets
        NAMESPACE Orvex::
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/OrvexInstaller")

configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/OrvexInstallerConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/OrvexInstallerConfig.cmake"
  INSTALL_DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/OrvexInstaller"
  PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/OrvexInstallerConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/OrvexInstallerConfig.cmake"
              "${PROJECT_BINARY_DIR}/OrvexInstallerConfigVersion.cmake"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/OrvexInstaller")
