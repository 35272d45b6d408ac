# Compiler rules of the whole project, set in one place.

set(ORVEX_WARNING_FLAGS -Wall -Wextra)
if(ORVEX_WERROR)
  list(APPEND ORVEX_WARNING_FLAGS -Werror)
endif()
add_compile_options(${ORVEX_WARNING_FLAGS})

if(ORVEX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  # GCC's flow analysis under the sanitizers reports uninitialised values in
  # the standard library's own templates (std::function inside std::regex).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()

# A fuzzing build instruments everything the fuzzers link, for coverage and
# for the sanitizers, not the fuzzer sources alone.
if(ORVEX_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The processor the code is built for, as the platform tag names it.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(ORVEX_NATIVE_CPU "i386")
else()
  set(ORVEX_NATIVE_CPU "x86_64")
endif()
