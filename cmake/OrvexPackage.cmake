# The Debian packages of the kit, made by CPack from the install rules
# (scripts/debs.sh OUTDIR makes both):
#
#   cd build/release && cpack -G DEB
#     orvex-installer-kit_<version>_amd64.deb from the native build (the
#     component kit): ovpack in /usr/bin, the launcher templates in
#     /usr/lib/orvex and the decompressor images in
#     /usr/lib/orvex/decompressors (where ovpack looks, relative to itself),
#     those of i386 taken from the i386 build, the headers, and the amd64
#     libraries with their CMake package in the multiarch directory that
#     Debian's CMake searches with no prefix path.
#   cd build/i386 && cpack -G DEB
#     orvex-installer-kit-dev_<version>_i386.deb from the i386 build (the
#     component i386) and nothing else: the 32-bit x86 libraries and their
#     CMake package in /usr/lib/i386-linux-gnu. It is an i386 package,
#     "Multi-Arch: same", as Debian lays out a library's development files
#     for another architecture: its files lie in that architecture's own
#     directory, it installs beside the amd64 kit once
#     "dpkg --add-architecture i386" has been run, and it depends on the amd64
#     kit for the headers, ovpack and the launcher templates.

# Files of the package's doc directory: the changelog of this version (a
# native package: the project's version is the package's) and the copyright
# file, both as Debian wants them, the changelog compressed.
set(_deb_dir "${PROJECT_BINARY_DIR}/debian")
set(_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${ORVEX_SOURCE_EPOCH}")
string(TIMESTAMP ORVEX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_saved_epoch}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in" "${_deb_dir}/changelog" @ONLY)
add_custom_command(
  OUTPUT "${_deb_dir}/changelog.gz"
  COMMAND "${ORVEX_GZIP}" -9nkf "${_deb_dir}/changelog"
  DEPENDS "${_deb_dir}/changelog"
  VERBATIM)
add_custom_target(orvex-deb-changelog ALL DEPENDS "${_deb_dir}/changelog.gz")
install(FILES "${_deb_dir}/changelog.gz" "${PROJECT_SOURCE_DIR}/cmake/debian/copyright"
        DESTINATION "${ORVEX_INSTALL_DOCDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
        RENAME orvex-installer-kit)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "orvex-installer-kit")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Orvex")
set(CPACK_PACKAGE_CONTACT "Orvex installer kit team <installer-kit@orvex.example>")
# Each package's description begins with its summary line.
string(CONCAT CPACK_DEBIAN_KIT_DESCRIPTION
  "Orvex installer kit: build self-extracting server installers\n"
  "The kit that builds and runs the self-extracting installer package of the\n"
  "Orvex streaming media server for Linux on 32-bit x86 and x86-64.\n"
  "\n"
  "It holds ovpack, which packs a payload tree behind a launcher template\n"
  "into one runnable installer package and looks into such packages, the\n"
  "launcher templates and the decompressor images (bzip2, zstd, unzip) for\n"
  "i386 and x86-64, and the installer framework: a static C++ library\n"
  "with headers and the CMake package OrvexInstaller\n"
  "(find_package(OrvexInstaller), target Orvex::framework), on which a\n"
  "second-stage installer is built. A sample payload and two sample\n"
  "installer packages are in /usr/share/orvex. The framework for 32-bit x86\n"
  "is in orvex-installer-kit-dev:i386.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The programs of the sample payload are stripped like the kit's own (the
# sample packages cannot be: their archive follows the launcher's image).
set(_sample_bin "${CMAKE_INSTALL_DATADIR}/orvex/sample-payload/Bin")
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(f setup medserver)
      set(p \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_sample_bin}/\${f}\")
      if(EXISTS \"\${p}\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${p}\" RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
          message(FATAL_ERROR \"cannot strip \${p}\")
        endif()
      endif()
    endforeach()
  endif()")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_KIT_PACKAGE_NAME "orvex-installer-kit")
if(NOT ORVEX_NATIVE_CPU STREQUAL "i386")
  set(CPACK_COMPONENTS_ALL kit)
else()
  set(CPACK_COMPONENTS_ALL i386)
  # The doc directory of a Debian package holds its copyright file and
  # changelog, the same bytes in every architecture's instance.
  install(FILES "${_deb_dir}/changelog.gz" "${PROJECT_SOURCE_DIR}/cmake/debian/copyright"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/orvex-installer-kit-dev"
          COMPONENT i386)
  set(CPACK_DEBIAN_I386_PACKAGE_NAME "orvex-installer-kit-dev")
  set(CPACK_DEBIAN_I386_PACKAGE_ARCHITECTURE "i386")
  set(CPACK_DEBIAN_I386_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_I386_PACKAGE_DEPENDS "orvex-installer-kit:amd64 (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_I386_PACKAGE_SUGGESTS "g++-multilib:amd64, cmake")
  string(CONCAT CPACK_DEBIAN_I386_DESCRIPTION
    "Orvex installer kit: the installer framework for 32-bit x86\n"
    "The static libraries of the Orvex installer framework built for 32-bit\n"
    "x86, with their CMake package OrvexInstaller in /usr/lib/i386-linux-gnu.\n"
    "With the toolchain file /usr/share/orvex/toolchain-i386.cmake of the kit\n"
    "and g++-multilib, find_package(OrvexInstaller) builds a 32-bit x86\n"
    "second-stage installer on an amd64 machine.")
  # CPack writes no Multi-Arch field; this adds it to the packages it wrote.
  set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/DebMultiArch.cmake")
endif()

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries the programs link come from dpkg-shlibdeps (the library
# that the sample payload carries, libmicrohttpd, adds libgnutls); the tools
# ovpack starts to pack and unpack payload archives are named here. tar and
# gzip are essential packages, always installed: tar is named for the version
# that knows --sort=name and --verbatim-files-from, gzip not at all.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tar (>= 1.29), bzip2, lbzip2, ncompress, zip, unzip, pigz, zstd")
# Building a second-stage installer against the framework needs a compiler
# and CMake; making packages with ovpack does not.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cmake, g++")

include(CPack)
