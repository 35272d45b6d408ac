# The sample installer packages: the payload tree of example/payload (without
# its .keep placeholders) with the built Bin/setup and Bin/medserver of one
# architecture, packed by ovpack behind the launcher template of the same
# architecture, with the kit's bzip2 decompressor image of that architecture.
#
#   orvex-sample-x86_64.run  native build on x86-64 (release and asan presets)
#   orvex-sample-i386.run    the i386 preset, and a native x86-64 build that
#                            takes the i386 build's programs, launcher template
#                            and images (cmake/OrvexI386Artefacts.cmake): it
#                            packs them with its own ovpack and signing key
#
# Bin/medserver finds the libraries of Lib/ through its RUNPATH
# "$ORIGIN/../Lib"; beside each library lies its Debian copyright file.
#
# A sanitizer build makes its package from sanitizer-built programs, for the
# tests only.
#
# Both are signed ("ovpack build --sign") by a key pair that the build makes
# once, unencrypted: orvex-sample-signing.key and .pub in this directory of
# the build tree. It shows the whole path and is no release key: a real one
# is its writer's own, kept off the build machine. Each package gets its
# detached signature <package>.minisig beside it.
#
# Both are installed under <prefix>/share/orvex/, and the tree of the build's
# own architecture under <prefix>/share/orvex/sample-payload/, ready for
# "ovpack build --payload", with the public key as orvex-sample-signing.pub
# and the .minisig files. The global property ORVEX_SAMPLE_PACKAGES lists
# "<cpu>=<path>" for each package made, ORVEX_SAMPLE_PACKAGE_TARGETS their
# targets (for the end-to-end tests).

# The shared libraries that a minimal Debian system lacks and the server
# needs, one folder per Debian architecture holding lib/ and the package's
# copyright file; scripts/deps.sh unpacks them from Debian's packages into
# ORVEX_DEPS_DIR. Without them the build makes no sample packages and says so.
if(NOT DEFINED ORVEX_PAYLOAD_LIBS_DIR)
  set(ORVEX_PAYLOAD_LIBS_DIR "${ORVEX_DEPS_DIR}")
endif()

set_property(GLOBAL PROPERTY ORVEX_SAMPLE_PACKAGES "")
set_property(GLOBAL PROPERTY ORVEX_SAMPLE_PACKAGE_TARGETS "")

if(NOT TARGET ovpack OR NOT TARGET medserver)
  message(STATUS "Sample packages: ovpack or medserver not built; no packages")
  return()
endif()

include("${CMAKE_CURRENT_LIST_DIR}/payload.cmake")

# The sample signing key, made once: ovpack refuses to overwrite a key, so a
# half-made pair from an interrupted build goes first. ovpack is needed as a
# program only, so a new ovpack makes no new key. The packages depend on the
# key's target, not its files: a rule for the files in each package's target
# could run twice at once in a parallel build.
set(ORVEX_SAMPLE_SIGNING_KEY "${CMAKE_CURRENT_BINARY_DIR}/orvex-sample-signing")
add_custom_command(
  OUTPUT "${ORVEX_SAMPLE_SIGNING_KEY}.key" "${ORVEX_SAMPLE_SIGNING_KEY}.pub"
  COMMAND "${CMAKE_COMMAND}" -E rm -f "${ORVEX_SAMPLE_SIGNING_KEY}.key"
          "${ORVEX_SAMPLE_SIGNING_KEY}.pub"
  COMMAND $<TARGET_FILE:ovpack> keygen -o "${ORVEX_SAMPLE_SIGNING_KEY}" --unencrypted
  COMMENT "Making the sample packages' signing key"
  VERBATIM)
add_custom_target(orvex-sample-signing-key ALL
                  DEPENDS "${ORVEX_SAMPLE_SIGNING_KEY}.key" "${ORVEX_SAMPLE_SIGNING_KEY}.pub")
if(ORVEX_INSTALL)
  install(FILES "${ORVEX_SAMPLE_SIGNING_KEY}.pub" DESTINATION "${CMAKE_INSTALL_DATADIR}/orvex")
endif()
set(_sample_payload "${ORVEX_SAMPLE_PAYLOAD_DIR}")
set(_sample_payload_files ${ORVEX_SAMPLE_PAYLOAD_FILES})

# orvex_sample_package(<cpu> SETUP <program> SERVER <program> LAUNCHER <template>
#                      DEPENDS <target>...)
# The DEPENDS targets make the programs, the template and the decompressor
# image of <cpu>.
function(orvex_sample_package cpu)
  cmake_parse_arguments(A "" "SETUP;SERVER;LAUNCHER" "DEPENDS" ${ARGN})
  set(decompressor "${ORVEX_DECOMPRESSOR_DIR}/${cpu}/bzip2")
  # Debian names x86-64 "amd64".
  set(debian_arch ${cpu})
  if(cpu STREQUAL "x86_64")
    set(debian_arch amd64)
  endif()
  set(mhd "${ORVEX_PAYLOAD_LIBS_DIR}/libmicrohttpd12-${debian_arch}")
  if(NOT ORVEX_PAYLOAD_LIBS_DIR OR NOT EXISTS "${mhd}/lib/libmicrohttpd.so.12"
     OR NOT EXISTS "${mhd}/copyright")
    orvex_leave_out("the sample package orvex-sample-${cpu}.run (no Debian "
                    "libmicrohttpd12:${debian_arch} in \"${mhd}\", which scripts/deps.sh fills in "
                    "ORVEX_DEPS_DIR)")
    return()
  endif()
  set(libs "${mhd}/lib/libmicrohttpd.so.12")
  set(licences "${mhd}/copyright=libmicrohttpd12.copyright")
  set(tree "${CMAKE_CURRENT_BINARY_DIR}/sample-tree-${cpu}")
  set(pkg "${CMAKE_CURRENT_BINARY_DIR}/orvex-sample-${cpu}.run")
  add_custom_command(
    OUTPUT "${pkg}" "${pkg}.minisig"
    COMMAND "${CMAKE_COMMAND}" -DPAYLOAD=${_sample_payload} -DTREE=${tree}
            -DSETUP=${A_SETUP} -DSERVER=${A_SERVER}
            "-DLIBS=${libs}" "-DLICENCES=${licences}"
            -P "${CMAKE_CURRENT_SOURCE_DIR}/AssembleSampleTree.cmake"
    COMMAND $<TARGET_FILE:ovpack> build --payload "${tree}" --tag bz2
            --launcher "${A_LAUNCHER}" --decompressor "${decompressor}"
            --sign "${ORVEX_SAMPLE_SIGNING_KEY}.key" -o "${pkg}"
    DEPENDS ${_sample_payload_files} "${CMAKE_CURRENT_SOURCE_DIR}/AssembleSampleTree.cmake"
            ${libs} "${mhd}/copyright" ${A_DEPENDS} "${A_SETUP}" "${A_SERVER}" "${A_LAUNCHER}"
            "${decompressor}" ovpack orvex-sample-signing-key
    COMMENT "Packing the sample installer package orvex-sample-${cpu}.run"
    VERBATIM)
  add_custom_target(orvex-sample-${cpu} ALL DEPENDS "${pkg}")
  set_property(GLOBAL APPEND PROPERTY ORVEX_SAMPLE_PACKAGES "${cpu}=${pkg}")
  set_property(GLOBAL APPEND PROPERTY ORVEX_SAMPLE_PACKAGE_TARGETS orvex-sample-${cpu})

  if(ORVEX_INSTALL)
    install(PROGRAMS "${pkg}" DESTINATION "${CMAKE_INSTALL_DATADIR}/orvex")
    install(FILES "${pkg}.minisig" DESTINATION "${CMAKE_INSTALL_DATADIR}/orvex")
    if(cpu STREQUAL ORVEX_NATIVE_CPU)
      install(DIRECTORY "${tree}/" DESTINATION "${CMAKE_INSTALL_DATADIR}/orvex/sample-payload"
              USE_SOURCE_PERMISSIONS)
    endif()
  endif()
endfunction()

orvex_sample_package(${ORVEX_NATIVE_CPU}
  SETUP $<TARGET_FILE:setup> SERVER $<TARGET_FILE:medserver>
  LAUNCHER $<TARGET_FILE:ovlauncher-${ORVEX_NATIVE_CPU}>
  DEPENDS setup medserver ovlauncher-${ORVEX_NATIVE_CPU} orvex-decompressors-${ORVEX_NATIVE_CPU})
if(ORVEX_I386_SETUP AND NOT ORVEX_NATIVE_CPU STREQUAL "i386")
  orvex_sample_package(i386
    SETUP "${ORVEX_I386_SETUP}" SERVER "${ORVEX_I386_MEDSERVER}" LAUNCHER "${ORVEX_I386_LAUNCHER}"
    DEPENDS orvex-i386-artefacts)
endif()
