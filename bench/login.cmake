# The sample server under load from HTTP clients that log in as browsers do:
# Digest logins per second, their latency, connections and stale answers
# with 1, 8 and 32 kept-alive clients, and 401s per second.
if(TARGET medserver)
  find_package(Threads REQUIRED)
  add_executable(login_bench LoginBench.cpp ${PROJECT_SOURCE_DIR}/tests/support/DigestClient.cpp)
  target_include_directories(login_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(login_bench PRIVATE orvex_credentials Threads::Threads)
  target_compile_definitions(login_bench PRIVATE ORVEX_MEDSERVER="$<TARGET_FILE:medserver>")
  add_dependencies(login_bench medserver)
endif()
