# cmake -DPAYLOAD=<dir> -DTREE=<dir> -DSETUP=<file> -DSERVER=<file>
#       [-DLIBS=<file>;...] [-DLICENCES=<file>=<name>;...] -P AssembleSampleTree.cmake
# Makes TREE anew: a copy of the payload tree without its .keep placeholders
# (the directories stay, empty), with SETUP as Bin/setup and SERVER as
# Bin/medserver, each of LIBS copied into Lib/ (links followed) and each
# licence file copied into Lib/ under its name.
foreach(v PAYLOAD TREE SETUP SERVER)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "AssembleSampleTree: ${v} not given")
  endif()
endforeach()
file(REMOVE_RECURSE "${TREE}")
file(MAKE_DIRECTORY "${TREE}")
file(COPY "${PAYLOAD}/" DESTINATION "${TREE}" USE_SOURCE_PERMISSIONS
     PATTERN ".keep" EXCLUDE)
file(MAKE_DIRECTORY "${TREE}/Bin")
set(_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(COPY_FILE "${SETUP}" "${TREE}/Bin/setup")
file(CHMOD "${TREE}/Bin/setup" PERMISSIONS ${_perms})
file(COPY_FILE "${SERVER}" "${TREE}/Bin/medserver")
file(CHMOD "${TREE}/Bin/medserver" PERMISSIONS ${_perms})
set(_libperms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
foreach(lib IN LISTS LIBS)
  get_filename_component(_name "${lib}" NAME)
  file(COPY_FILE "${lib}" "${TREE}/Lib/${_name}")
  file(CHMOD "${TREE}/Lib/${_name}" PERMISSIONS ${_libperms})
endforeach()
foreach(item IN LISTS LICENCES)
  string(FIND "${item}" "=" _eq REVERSE)
  string(SUBSTRING "${item}" 0 ${_eq} _from)
  math(EXPR _eq "${_eq} + 1")
  string(SUBSTRING "${item}" ${_eq} -1 _name)
  file(COPY_FILE "${_from}" "${TREE}/Lib/${_name}")
  file(CHMOD "${TREE}/Lib/${_name}" PERMISSIONS ${_libperms})
endforeach()
