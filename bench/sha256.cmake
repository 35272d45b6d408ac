# The package digest, portable and with the SHA extensions, against
# OpenSSL's SHA-256: bytes per second of each.
find_package(benchmark REQUIRED)
find_package(OpenSSL REQUIRED)
add_executable(sha256_bench Sha256Bench.cpp)
target_link_libraries(sha256_bench PRIVATE orvex_package OpenSSL::Crypto benchmark::benchmark)
