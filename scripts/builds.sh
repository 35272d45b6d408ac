# The release build with the i386 artefacts it carries, for the suites that
# use both machines' packages. Source it from bash:
#
#   source scripts/builds.sh
#   build_i386_programs     configures the i386 preset (build/i386) and builds
#                           the programs the release build takes from it (the
#                           launcher template, the images, the sample
#                           installer and server, the staged test installer),
#                           not its tests
#   build_release           build_i386_programs, then configures the release
#                           preset again (so that it finds them) and builds it
#
# Both print nothing but errors and the configure's note of what it leaves
# out, honour ORVEX_JOBS (default: every core), and return non-zero on
# failure.

build_i386_programs() {
  cmake --preset i386 >/dev/null &&
    cmake --build --preset i386 -j "${ORVEX_JOBS:-$(nproc)}" --target ovlauncher-i386 \
      orvex-decompressors-i386 orvex-uninstall-images setup medserver staged-setup >/dev/null
}

build_release() {
  build_i386_programs &&
    cmake --preset release >/dev/null &&
    cmake --build --preset release -j "${ORVEX_JOBS:-$(nproc)}" >/dev/null
}
