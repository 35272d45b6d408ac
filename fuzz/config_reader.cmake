# The installer config file reader: arbitrary bytes as a config file.
orvex_add_fuzzer(config_reader SOURCES ConfigReaderFuzzer.cpp LIBS orvex_framework)
