# The launcher record's and the product texts' parsers on arbitrary bytes.
orvex_add_fuzzer(record SOURCES RecordFuzzer.cpp LIBS orvex_package)
