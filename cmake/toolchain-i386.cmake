# Genuine 32-bit x86 build on an x86-64 Debian machine with g++-multilib.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config describes the i386 libraries (libcrypto, libmicrohttpd), not
# the machine's own: the only place the 32-bit build says so.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig")
# The _INIT values above only fill empty cache entries: flags given on the
# command line (-DCMAKE_CXX_FLAGS=-O2) replace them, and without -m32 the
# objects would be 64-bit while the link is 32-bit. Such flags keep -m32.
foreach(szFlags C_FLAGS CXX_FLAGS EXE_LINKER_FLAGS SHARED_LINKER_FLAGS MODULE_LINKER_FLAGS)
  if(DEFINED CACHE{CMAKE_${szFlags}} AND NOT " ${CMAKE_${szFlags}} " MATCHES " -m32 ")
    get_property(szHelp CACHE CMAKE_${szFlags} PROPERTY HELPSTRING)
    set(CMAKE_${szFlags} "-m32 ${CMAKE_${szFlags}}" CACHE STRING "${szHelp}" FORCE)
  endif()
endforeach()
