# What `cmake --install` puts into a prefix, and so what the release archives
# hold: the public headers, the library (libvelmora.so.X.Y.Z, or velmora.dll
# with its import library and .def), velmora::protocol as one source file for
# the host to compile, the tools, a CMake package and pkg-config files. Shipped binaries are stripped; their debug
# information goes into NAME.debug beside them, named by a debug link.
include(CMakePackageConfigHelpers)

set(VELMORA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velmora)

install(FILES
    ${CMAKE_SOURCE_DIR}/include/velmora/velmora.h
    ${CMAKE_SOURCE_DIR}/include/velmora/proxy_list_reply.h
    ${CMAKE_BINARY_DIR}/include/velmora/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velmora)

install(TARGETS velmora EXPORT velmoraTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The reply decoder as source, not as a library: a static library's results
# (std::string, std::vector) are readable only by a host built with the same
# compiler and C++ library, while a source file serves them all.
set(VELMORA_PROTOCOL_SOURCE_DIR ${CMAKE_INSTALL_DATADIR}/velmora)
install(FILES ${VELMORA_PROTOCOL_SOURCE} DESTINATION ${VELMORA_PROTOCOL_SOURCE_DIR})
set(_tools velmora-host velmora-decode)
if(TARGET velmora-gateway)
  list(APPEND _tools velmora-gateway)
endif()
install(TARGETS ${_tools} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(WIN32)
  install(FILES ${CMAKE_BINARY_DIR}/bin/velmora.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# velmora_install_split_debug(<target> <install dir>): after the target's
# install, moves its debug information into <file>.debug beside it, strips the
# file and links the two by a .gnu_debuglink section (which gdb and the
# platforms' crash tools follow).
function(velmora_install_split_debug target dir)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "SHARED_LIBRARY" AND NOT WIN32)
    set(_strip --strip-unneeded)  # keeps the dynamic symbols
  else()
    set(_strip --strip-all)
  endif()
  install(CODE "
    set(_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/$<TARGET_FILE_NAME:${target}>\")
    message(STATUS \"Splitting debug information: \${_file}.debug\")
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"\${_file}\" \"\${_file}.debug\"
      COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" ${_strip} \"\${_file}\" COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" \"--add-gnu-debuglink=\${_file}.debug\" \"\${_file}\"
      COMMAND_ERROR_IS_FATAL ANY)
    file(CHMOD \"\${_file}\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    file(CHMOD \"\${_file}.debug\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)")
endfunction()
if(WIN32)
  velmora_install_split_debug(velmora ${CMAKE_INSTALL_BINDIR})
else()
  velmora_install_split_debug(velmora ${CMAKE_INSTALL_LIBDIR})
endif()
foreach(_tool IN LISTS _tools)
  velmora_install_split_debug(${_tool} ${CMAKE_INSTALL_BINDIR})
endforeach()

# find_package(velmora CONFIG): velmora::velmora, and velmora::protocol built
# from its source file in the host's build.
install(EXPORT velmoraTargets NAMESPACE velmora:: DESTINATION ${VELMORA_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/velmoraConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/velmoraConfig.cmake
  INSTALL_DESTINATION ${VELMORA_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR VELMORA_PROTOCOL_SOURCE_DIR)
# The binary interface may change with the major version (the SONAME's number).
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/velmoraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_BINARY_DIR}/package/velmoraConfig.cmake
    ${CMAKE_BINARY_DIR}/package/velmoraConfigVersion.cmake
  DESTINATION ${VELMORA_CMAKE_DIR})

# pkg-config: velmora and velmora-protocol, relocatable (paths from the .pc
# file's own place), so that an unpacked archive works wherever it lies.
file(RELATIVE_PATH VELMORA_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
set(VELMORA_PC_PREFIX "\${pcfiledir}/${VELMORA_PC_PREFIX}")
set(VELMORA_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
foreach(_pc velmora velmora-protocol)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${_pc}.pc.in ${CMAKE_BINARY_DIR}/package/${_pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/${_pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

install(FILES ${CMAKE_CURRENT_LIST_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The API reference, once the target velmora_api_reference has made it
# (package/api_reference.cmake).
install(DIRECTORY ${VELMORA_API_REFERENCE_DIR}/html DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)

if(NOT WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
endif()
