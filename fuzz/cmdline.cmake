# The installer command line: arbitrary bytes split into an argument vector.
orvex_add_fuzzer(cmdline SOURCES CmdLineFuzzer.cpp LIBS orvex_framework)
