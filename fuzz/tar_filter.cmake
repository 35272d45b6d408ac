# ovpack's safe-extract filter on arbitrary tar streams, whole and in pieces.
orvex_add_fuzzer(tar_filter SOURCES TarFilterFuzzer.cpp LIBS orvex_ovpack)
