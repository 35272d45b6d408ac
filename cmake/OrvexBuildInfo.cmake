# Build data of the product identity: version from the project, build number,
# branch and time from git, SOURCE_DATE_EPOCH overriding the time, so that two
# builds of one commit agree.

find_package(Git QUIET)

function(_orvex_git out)
  set(${out} "" PARENT_SCOPE)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" ${ARGN}
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                    OUTPUT_VARIABLE v ERROR_QUIET RESULT_VARIABLE rc
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0)
      set(${out} "${v}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

_orvex_git(ORVEX_GIT_COUNT rev-list --count HEAD)
_orvex_git(ORVEX_GIT_TIME log -1 --format=%ct)
_orvex_git(ORVEX_GIT_BRANCH rev-parse --abbrev-ref HEAD)

set(ORVEX_BUILD_ID "${ORVEX_GIT_COUNT}")
if(NOT ORVEX_BUILD_ID MATCHES "^[0-9]+$")
  set(ORVEX_BUILD_ID 0)
endif()
set(ORVEX_BUILD_TAG_ID 1 CACHE STRING "Build tag number of the product identity")
set(ORVEX_BUILD_TARGET "ovinst" CACHE STRING "Build target name within the build tag")

set(ORVEX_BRANCH "${ORVEX_GIT_BRANCH}")
if(ORVEX_BRANCH STREQUAL "" OR ORVEX_BRANCH STREQUAL "HEAD")
  set(ORVEX_BRANCH "unknown")
endif()

# string(TIMESTAMP) honours SOURCE_DATE_EPOCH; without it the commit time
# stands in, and without git a fixed time, so no build depends on the clock.
set(_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(_saved_epoch STREQUAL "")
  if(ORVEX_GIT_TIME MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${ORVEX_GIT_TIME}")
  else()
    set(ENV{SOURCE_DATE_EPOCH} "1700000000")
  endif()
endif()
string(TIMESTAMP ORVEX_BUILD_TIMESTAMP "%Y/%m/%d %H:%M:%S" UTC)
string(TIMESTAMP ORVEX_BUILD_DATE6 "%m%d%y" UTC)
string(TIMESTAMP ORVEX_SOURCE_EPOCH "%s" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_saved_epoch}")

# Distribution and release for the platform tag, e.g. "debian12".
set(ORVEX_DISTRO "unknown")
if(EXISTS "/etc/os-release")
  file(STRINGS "/etc/os-release" _os_id REGEX "^ID=")
  file(STRINGS "/etc/os-release" _os_ver REGEX "^VERSION_ID=")
  string(REGEX REPLACE "^ID=\"?([^\"]*)\"?$" "\\1" _os_id "${_os_id}")
  string(REGEX REPLACE "^VERSION_ID=\"?([^\"]*)\"?$" "\\1" _os_ver "${_os_ver}")
  if(_os_id)
    set(ORVEX_DISTRO "${_os_id}${_os_ver}")
  endif()
endif()

configure_file("${PROJECT_SOURCE_DIR}/version/BuildInfo.h.in"
               "${PROJECT_BINARY_DIR}/generated/version/BuildInfo.h" @ONLY)
