# MD5 against OpenSSL's on arbitrary input.
find_package(OpenSSL REQUIRED)
orvex_add_fuzzer(md5 SOURCES Md5Fuzzer.cpp LIBS orvex_credentials OpenSSL::Crypto)
