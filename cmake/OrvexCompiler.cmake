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

# A native x86-64 build also builds the 32-bit x86 variants of the launcher
# template and of the sample installer, so one build makes both packages.
set(ORVEX_BUILD_I386_VARIANTS OFF)
if(ORVEX_NATIVE_CPU STREQUAL "x86_64" AND NOT ORVEX_SANITIZE AND NOT ORVEX_BUILD_FUZZ)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-m32")
  set(CMAKE_REQUIRED_LINK_OPTIONS "-m32")
  check_cxx_source_compiles("#include <cstdio>\nint main(){std::puts(\"\");}"
                            ORVEX_HAVE_M32)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(ORVEX_HAVE_M32)
    set(ORVEX_BUILD_I386_VARIANTS ON)
  else()
    message(WARNING "No 32-bit x86 toolchain (g++-multilib): building no i386 variants")
  endif()
endif()
