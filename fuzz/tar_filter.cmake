# ovpack's safe-extract filter on arbitrary tar streams, whole and in pieces.
orvex_add_fuzzer(tar_filter
  SOURCES TarFilterFuzzer.cpp
          "${PROJECT_SOURCE_DIR}/tools/ovpack/TarFilter.cpp"
          "${PROJECT_SOURCE_DIR}/tools/ovpack/OvpackStatus.cpp"
          "${PROJECT_SOURCE_DIR}/tools/ovpack/Progress.cpp"
          "${PROJECT_SOURCE_DIR}/tools/ovpack/Interruption.cpp")
target_include_directories(tar_filter_fuzzer PRIVATE "${PROJECT_SOURCE_DIR}")
