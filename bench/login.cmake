# The sample server under load from libcurl clients: Digest logins per second
# and their latency with 1, 8 and 32 keep-alive clients, and 401s per second.
if(TARGET medserver)
  find_package(CURL REQUIRED)
  find_package(Threads REQUIRED)
  add_executable(login_bench LoginBench.cpp)
  target_link_libraries(login_bench PRIVATE orvex_credentials CURL::libcurl Threads::Threads)
  target_compile_definitions(login_bench PRIVATE ORVEX_MEDSERVER="$<TARGET_FILE:medserver>")
  add_dependencies(login_bench medserver)
endif()
