# The installed interface: ovpack in bin/, the launcher templates under
# lib/orvex/ and the decompressor images under lib/orvex/decompressors/<cpu>/
# (both installed where they are built: launcher/, tools/decompressors/), headers under include/orvex/<folder>/, static libraries and the
# CMake package OrvexInstaller (targets Orvex::<name>) in the multiarch
# library directory lib/<triplet>/ where the compiler names one (Debian's
# CMake searches lib/<triplet>/cmake/ of /usr with no prefix path), the man
# page of ovpack, and the README under share/doc/orvex-installer-kit/.
# A native x86-64 build also installs the 32-bit x86 libraries with a CMake
# package of their own in lib/i386-linux-gnu/ (component i386), and the
# toolchain file share/orvex/toolchain-i386.cmake that finds them.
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

foreach(dir package launcher version installer console credentials common sys)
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

install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/doc/writing-an-installer.md"
        DESTINATION "${ORVEX_INSTALL_DOCDIR}")

# The example installers' sources, with a CMakeLists.txt that builds both
# against the installed kit.
install(FILES "${PROJECT_SOURCE_DIR}/example/ExamplesCMakeLists.txt"
        DESTINATION "${ORVEX_INSTALL_DOCDIR}/examples" RENAME CMakeLists.txt)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/example/consumer"
        DESTINATION "${ORVEX_INSTALL_DOCDIR}/examples")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/example/setup"
        DESTINATION "${ORVEX_INSTALL_DOCDIR}/examples"
        FILES_MATCHING PATTERN "*.h" PATTERN "*.cpp")

# --- The 32-bit x86 libraries and their CMake package -----------------------
# The same package as the native one (OrvexInstaller, targets Orvex::<name>)
# in Debian's i386 multiarch directory, which CMake searches when the
# toolchain file names that architecture; its version file accepts 32-bit
# projects only, as the native one accepts 64-bit ones only.
install(FILES "${PROJECT_SOURCE_DIR}/cmake/toolchain-i386.cmake"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/orvex")
if(ORVEX_BUILD_I386_VARIANTS)
  set(ORVEX_INSTALL_I386_LIBDIR "lib/i386-linux-gnu")
  set(_cmake32 "${ORVEX_INSTALL_I386_LIBDIR}/cmake/OrvexInstaller")
  set(_gen32 "${PROJECT_BINARY_DIR}/i386-package")
  get_property(_exported32 GLOBAL PROPERTY ORVEX_EXPORTED_I386_TARGETS)
  install(TARGETS ${_exported32}
          EXPORT OrvexInstallerTargetsI386
          ARCHIVE DESTINATION "${ORVEX_INSTALL_I386_LIBDIR}" COMPONENT i386
          INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/orvex")
  install(EXPORT OrvexInstallerTargetsI386
          FILE OrvexInstallerTargets.cmake
          NAMESPACE Orvex::
          DESTINATION "${_cmake32}"
          COMPONENT i386)
  configure_package_config_file(
    "${PROJECT_SOURCE_DIR}/cmake/OrvexInstallerConfig.cmake.in"
    "${_gen32}/OrvexInstallerConfig.cmake"
    INSTALL_DESTINATION "${_cmake32}"
    PATH_VARS ORVEX_INSTALL_LAUNCHERDIR)
  # The version file takes the pointer size of the project that writes it.
  function(_orvex_write_i386_version_file)
    set(CMAKE_SIZEOF_VOID_P 4)
    write_basic_package_version_file(
      "${_gen32}/OrvexInstallerConfigVersion.cmake"
      VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
  endfunction()
  _orvex_write_i386_version_file()
  install(FILES "${_gen32}/OrvexInstallerConfig.cmake"
                "${_gen32}/OrvexInstallerConfigVersion.cmake"
          DESTINATION "${_cmake32}"
          COMPONENT i386)
endif()

# The Ansible collection orvex.installer, where Ansible finds collections
# without configuration (/usr/share/ansible/collections from the .deb).
install(DIRECTORY "${PROJECT_SOURCE_DIR}/ansible/ansible_collections/orvex/installer/"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/ansible/collections/ansible_collections/orvex/installer"
        PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE)
