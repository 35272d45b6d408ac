# The installed interface: ovpack in bin/, the launcher templates under
# lib/orvex/ and the decompressor images under lib/orvex/decompressors/<cpu>/
# (both installed where they are built: launcher/, tools/decompressors/; a
# native x86-64 build also installs those of i386 that it took from an i386
# build, cmake/OrvexI386Artefacts.cmake), the headers an installer writer
# includes under include/orvex/<folder>/ (ORVEX_PUBLIC_HEADERS), static
# libraries and the CMake package OrvexInstaller (targets Orvex::<name>) in
# the multiarch library directory lib/<triplet>/ where the compiler names one
# (Debian's CMake searches lib/<triplet>/cmake/ of /usr with no prefix path),
# the man page of ovpack, the README, and the toolchain file
# share/orvex/toolchain-i386.cmake that finds an i386 build's libraries.
#
# An i386 build (preset i386) installs its libraries and CMake package in
# lib/i386-linux-gnu/ as the component i386, which its CPack makes the
# package orvex-installer-kit-dev:i386 of (cmake/OrvexPackage.cmake); the
# version file there accepts 32-bit projects only, as the native one accepts
# 64-bit ones only. Everything else is the component kit.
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

# The component of the libraries and their CMake package.
if(ORVEX_NATIVE_CPU STREQUAL "i386")
  set(_libcomponent i386)
else()
  set(_libcomponent kit)
endif()

# The headers an installer writer includes, and those they include: nothing
# of the toolkit (sys/) or of the launcher's, ovpack's and the framework's
# insides. scripts/test-consumer.sh checks that each compiles alone against
# the installed ones.
set(ORVEX_PUBLIC_HEADERS
    common/IUnknown.h
    common/InterfaceIds.h
    common/QIFind.h
    console/ConsoleUI.h
    credentials/PasswordTool.h
    credentials/md5.h
    installer/ServerInstaller.h
    installer/StagedInstall.h
    installer/InstallSignals.h
    installer/InstallManifest.h
    version/ServerVersion.h
    version/PackageInfo.h
    launcher/Stage1.h
    package/PackageFormat.h
    package/ProductTexts.h
    package/LauncherRecord.h
    package/sha256.h)
foreach(h IN LISTS ORVEX_PUBLIC_HEADERS)
  get_filename_component(_dir "${h}" DIRECTORY)
  install(FILES "${PROJECT_SOURCE_DIR}/${h}" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/orvex/${_dir}")
endforeach()

# orvex_sys goes as the archive the libraries' links need ($<LINK_ONLY:>),
# without headers.
get_property(_exported GLOBAL PROPERTY ORVEX_EXPORTED_TARGETS)
install(TARGETS ${_exported}
        EXPORT OrvexInstallerTargets
        ARCHIVE DESTINATION "${ORVEX_INSTALL_ARCHLIBDIR}" COMPONENT ${_libcomponent}
        INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/orvex")
# The targets file finds the prefix by going up from its own directory, so an
# installed tree may be moved as a whole.
install(EXPORT OrvexInstallerTargets
        NAMESPACE Orvex::
        DESTINATION "${ORVEX_INSTALL_CMAKEDIR}"
        COMPONENT ${_libcomponent})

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
        DESTINATION "${ORVEX_INSTALL_CMAKEDIR}"
        COMPONENT ${_libcomponent})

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

# The toolchain file with which a project on an amd64 machine finds the
# libraries of orvex-installer-kit-dev:i386.
install(FILES "${PROJECT_SOURCE_DIR}/cmake/toolchain-i386.cmake"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/orvex")

# The Ansible collection orvex.installer, where Ansible finds collections
# without configuration (/usr/share/ansible/collections from the .deb).
install(DIRECTORY "${PROJECT_SOURCE_DIR}/ansible/ansible_collections/orvex/installer/"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/ansible/collections/ansible_collections/orvex/installer"
        PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE)
