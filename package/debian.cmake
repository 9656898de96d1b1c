# The Debian packages of the linux build, made by CPack's DEB generator
# (package/release-check.sh deb):
#
#   libvelmora0      the library and its SONAME link in /usr/lib/<multiarch>
#   libvelmora-dev   the headers, the .so link, the CMake package, the .pc
#                    files and the decoder's source file
#
# Their files are the install components deb_runtime and deb_dev, laid out for
# the prefix /usr and left out of a plain `cmake --install`, which keeps the
# release archive's layout. The library is stripped as Debian's own are; its
# debug information stays in the archive's libvelmora.so.X.Y.Z.debug.
set(_deb_libdir lib/${CMAKE_LIBRARY_ARCHITECTURE})
if(NOT CMAKE_LIBRARY_ARCHITECTURE)
  set(_deb_libdir lib)
endif()
set(_deb_cmakedir ${_deb_libdir}/cmake/velmora)
set(_deb_build ${CMAKE_BINARY_DIR}/package/debian)
set(VELMORA_DEB_MAINTAINER "Velmora maintainers <maintainers@velmora.example>" CACHE STRING
  "Maintainer field of the Debian packages")

install(TARGETS velmora EXPORT velmoraDebianTargets
  LIBRARY DESTINATION ${_deb_libdir} COMPONENT deb_runtime NAMELINK_COMPONENT deb_dev
    EXCLUDE_FROM_ALL)
install(CODE "
  set(_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_deb_libdir}/$<TARGET_FILE_NAME:velmora>\")
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-unneeded --remove-section=.comment
    --remove-section=.note \"\${_file}\" COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD \"\${_file}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)"
  COMPONENT deb_runtime EXCLUDE_FROM_ALL)

install(FILES
    ${CMAKE_SOURCE_DIR}/include/velmora/velmora.h
    ${CMAKE_SOURCE_DIR}/include/velmora/proxy_list_reply.h
    ${CMAKE_BINARY_DIR}/include/velmora/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velmora COMPONENT deb_dev EXCLUDE_FROM_ALL)
install(FILES ${VELMORA_PROTOCOL_SOURCE} DESTINATION ${VELMORA_PROTOCOL_SOURCE_DIR}
  COMPONENT deb_dev EXCLUDE_FROM_ALL)
install(EXPORT velmoraDebianTargets NAMESPACE velmora:: FILE velmoraTargets.cmake
  DESTINATION ${_deb_cmakedir} COMPONENT deb_dev EXCLUDE_FROM_ALL)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/velmoraConfig.cmake.in
  ${_deb_build}/velmoraConfig.cmake
  INSTALL_DESTINATION ${_deb_cmakedir}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR VELMORA_PROTOCOL_SOURCE_DIR)
install(FILES ${_deb_build}/velmoraConfig.cmake ${CMAKE_BINARY_DIR}/package/velmoraConfigVersion.cmake
  DESTINATION ${_deb_cmakedir} COMPONENT deb_dev EXCLUDE_FROM_ALL)
# Debian's own .pc files name /usr, which pkg-config then leaves out of the
# flags as a system directory.
set(VELMORA_PC_PREFIX /usr)
set(VELMORA_PC_LIBDIR ${_deb_libdir})
foreach(_pc velmora velmora-protocol)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${_pc}.pc.in ${_deb_build}/${_pc}.pc @ONLY)
  install(FILES ${_deb_build}/${_pc}.pc DESTINATION ${_deb_libdir}/pkgconfig
    COMPONENT deb_dev EXCLUDE_FROM_ALL)
endforeach()

# Every package carries its copyright file and its changelog, compressed as
# Debian policy asks (gzip -9n: no name or time stamp in the header).
string(TIMESTAMP _deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${_deb_build}/changelog @ONLY)
foreach(_component deb_runtime deb_dev)
  if(_component STREQUAL "deb_runtime")
    set(_package libvelmora${PROJECT_VERSION_MAJOR})
  else()
    set(_package libvelmora-dev)
  endif()
  set(_doc ${CMAKE_INSTALL_DATADIR}/doc/${_package})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION ${_doc}
    COMPONENT ${_component} EXCLUDE_FROM_ALL)
  install(CODE "
    set(_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_doc}\")
    file(MAKE_DIRECTORY \"\${_dir}\")
    execute_process(COMMAND gzip -9nc \"${_deb_build}/changelog\" OUTPUT_FILE \"\${_dir}/changelog.gz\"
      COMMAND_ERROR_IS_FATAL ANY)
    file(CHMOD \"\${_dir}/changelog.gz\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)"
    COMPONENT ${_component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VELMORA_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL deb_runtime deb_dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEB_RUNTIME_PACKAGE_NAME libvelmora${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_DEB_RUNTIME_PACKAGE_SECTION libs)
# Depends, from the library's own NEEDED entries: libcurl, OpenSSL, the C and
# C++ runtimes.
set(CPACK_DEBIAN_DEB_RUNTIME_PACKAGE_SHLIBDEPS ON)
# The shlibs file, "libvelmora N libvelmoraN (>= X.Y.Z)", for the packages
# of hosts that link the library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The library is in the multiarch folder: the ldconfig trigger, which Debian
# asks of every package with a shared library there. (CPack's postinst and
# postrm call ldconfig as well, which lintian only warns about.)
file(WRITE ${_deb_build}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_DEB_RUNTIME_PACKAGE_CONTROL_EXTRA ${_deb_build}/triggers)
set(CPACK_COMPONENT_DEB_RUNTIME_DESCRIPTION
  "client library for the live-streaming platform's request gateway
Velmora asks the live-streaming platform's request gateway for a launch,
the video proxy lists of a stream, the P2P CDN proxy list and metric
reports, over HTTP or HTTPS with libcurl, from a worker thread of its own.

This package holds the shared library.")

set(CPACK_DEBIAN_DEB_DEV_PACKAGE_NAME libvelmora-dev)
set(CPACK_DEBIAN_DEB_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEB_DEV_PACKAGE_DEPENDS
  "libvelmora${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEB_DEV_DESCRIPTION
  "client library for the live-streaming platform's gateway (development files)
Velmora asks the live-streaming platform's request gateway for a launch,
the video proxy lists of a stream, the P2P CDN proxy list and metric
reports, over HTTP or HTTPS with libcurl, from a worker thread of its own.

This package holds the headers, the CMake package (find_package(velmora)),
the pkg-config files and the source file of the reply decoder, which a
host compiles into its own program.")

include(CPack)
