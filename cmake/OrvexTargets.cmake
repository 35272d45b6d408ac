# Helpers that declare the project's libraries and programs. A configure
# builds for one machine: the native one, or 32-bit x86 through the toolchain
# file cmake/toolchain-i386.cmake (preset i386).
#
# orvex_add_library(<name> SOURCES <src>... [DEPS <orvex lib>...]
#                   [PRIVATE_DEPS <orvex lib>...] [LIBS <other>...])
#   Makes the static library orvex_<name> (alias Orvex::<name>, exported as
#   Orvex::<name>) whose headers are included as "<folder>/<Class>.h". DEPS
#   are part of its interface (their headers reach its users); PRIVATE_DEPS
#   are used inside it only: its users link their archives, never see their
#   headers.
#
# orvex_add_executable(<name> SOURCES <src>... [DEPS ...] [LIBS ...]
#                      [OUTPUT_DIR <dir>])
#   Makes the program <name>.

set(ORVEX_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")

function(_orvex_common_target_setup target)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/orvex>)
endfunction()

function(orvex_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS;LIBS" ${ARGN})
  set(t orvex_${name})
  add_library(${t} STATIC ${A_SOURCES})
  set_target_properties(${t} PROPERTIES EXPORT_NAME ${name})
  _orvex_common_target_setup(${t})
  target_compile_definitions(${t} PRIVATE ORVEX_TARGET_CPU="${ORVEX_NATIVE_CPU}")
  foreach(d IN LISTS A_DEPS)
    target_link_libraries(${t} PUBLIC orvex_${d})
  endforeach()
  foreach(d IN LISTS A_PRIVATE_DEPS)
    # A static library's private dependency still reaches the final link:
    # CMake exports it as $<LINK_ONLY:...>, the archive without its headers.
    target_link_libraries(${t} PRIVATE orvex_${d})
  endforeach()
  if(A_LIBS)
    target_link_libraries(${t} PUBLIC ${A_LIBS})
  endif()
  add_library(Orvex::${name} ALIAS ${t})
  set_property(GLOBAL APPEND PROPERTY ORVEX_EXPORTED_TARGETS ${t})
endfunction()

function(orvex_add_executable name)
  cmake_parse_arguments(A "" "OUTPUT_DIR" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  foreach(d IN LISTS A_DEPS)
    target_link_libraries(${name} PRIVATE orvex_${d})
  endforeach()
  if(A_LIBS)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
  endif()
  if(A_OUTPUT_DIR)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${A_OUTPUT_DIR}")
  endif()
endfunction()

# orvex_leave_out(<text>...)
#   Notes a part the configure leaves out and why (a text without ";", which
#   CMake takes for a list separator); the top-level
#   CMakeLists.txt says them all in one message at its end.
function(orvex_leave_out)
  string(CONCAT text ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ORVEX_LEFT_OUT "${text}")
endfunction()
