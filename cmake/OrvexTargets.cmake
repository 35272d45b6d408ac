# Helpers that declare the project's libraries and programs.
#
# orvex_add_library(<name> SOURCES <src>... [DEPS <orvex lib>...] [LIBS <other>...])
#   Makes the static library orvex_<name> (alias Orvex::<name>, exported as
#   Orvex::<name>) whose headers are included as "<folder>/<Class>.h". In a
#   native x86-64 build it also makes orvex_<name>_i386 from the same sources,
#   built with -m32 into i386/liborvex_<name>.a of the folder's build
#   directory and exported as Orvex::<name> of the i386 CMake package (global
#   property ORVEX_EXPORTED_I386_TARGETS).
#
# orvex_add_executable(<name> SOURCES <src>... [DEPS ...] [LIBS ...]
#                      [OUTPUT_DIR <dir>] [I386_NAME <name>])
#   Makes the program <name>; with I386_NAME also its 32-bit x86 variant when
#   the build makes i386 variants.

set(ORVEX_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")

function(_orvex_common_target_setup target)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/orvex>)
endfunction()

function(_orvex_make_i386 target)
  target_compile_options(${target} PRIVATE -m32)
  target_link_options(${target} PUBLIC -m32)
  target_compile_definitions(${target} PRIVATE ORVEX_TARGET_CPU="i386")
endfunction()

function(orvex_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  set(t orvex_${name})
  add_library(${t} STATIC ${A_SOURCES})
  set_target_properties(${t} PROPERTIES EXPORT_NAME ${name})
  _orvex_common_target_setup(${t})
  target_compile_definitions(${t} PRIVATE ORVEX_TARGET_CPU="${ORVEX_NATIVE_CPU}")
  foreach(d IN LISTS A_DEPS)
    target_link_libraries(${t} PUBLIC orvex_${d})
  endforeach()
  if(A_LIBS)
    target_link_libraries(${t} PUBLIC ${A_LIBS})
  endif()
  add_library(Orvex::${name} ALIAS ${t})
  set_property(GLOBAL APPEND PROPERTY ORVEX_EXPORTED_TARGETS ${t})

  if(ORVEX_BUILD_I386_VARIANTS)
    set(t32 orvex_${name}_i386)
    add_library(${t32} STATIC ${A_SOURCES})
    set_target_properties(${t32} PROPERTIES
      EXPORT_NAME ${name}
      OUTPUT_NAME orvex_${name}
      ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/i386")
    _orvex_common_target_setup(${t32})
    _orvex_make_i386(${t32})
    foreach(d IN LISTS A_DEPS)
      target_link_libraries(${t32} PUBLIC orvex_${d}_i386)
    endforeach()
    if(A_LIBS)
      target_link_libraries(${t32} PUBLIC ${A_LIBS})
    endif()
    set_property(GLOBAL APPEND PROPERTY ORVEX_EXPORTED_I386_TARGETS ${t32})
  endif()
endfunction()

function(orvex_add_executable name)
  cmake_parse_arguments(A "" "OUTPUT_DIR;I386_NAME" "SOURCES;DEPS;LIBS" ${ARGN})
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
  if(ORVEX_BUILD_I386_VARIANTS AND A_I386_NAME)
    add_executable(${A_I386_NAME} ${A_SOURCES})
    _orvex_make_i386(${A_I386_NAME})
    foreach(d IN LISTS A_DEPS)
      target_link_libraries(${A_I386_NAME} PRIVATE orvex_${d}_i386)
    endforeach()
    if(A_LIBS)
      target_link_libraries(${A_I386_NAME} PRIVATE ${A_LIBS})
    endif()
    if(A_OUTPUT_DIR)
      set_target_properties(${A_I386_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${A_OUTPUT_DIR}")
    endif()
  endif()
endfunction()
