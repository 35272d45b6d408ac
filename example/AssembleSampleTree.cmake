# cmake -DPAYLOAD=<dir> -DTREE=<dir> -DSETUP=<file> -DSERVER=<file> -P AssembleSampleTree.cmake
# Makes TREE anew: a copy of the payload tree without its .keep placeholders
# (the directories stay, empty), with SETUP as Bin/setup and SERVER as
# Bin/medserver.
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
