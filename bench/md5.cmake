# OV_MD5Data against OpenSSL's MD5: bytes per second of both and their ratio.
find_package(benchmark REQUIRED)
find_package(OpenSSL REQUIRED)
add_executable(md5_bench Md5Bench.cpp)
target_link_libraries(md5_bench PRIVATE orvex_credentials OpenSSL::Crypto benchmark::benchmark)
