# The API reference: Doxygen's HTML of the public headers, in
# build/doc/html, made by the target velmora_api_reference (not part of the
# default build). Doxygen fails on any warning, an undocumented item among
# them. `cmake --install` puts the HTML under share/doc/velmora/html when it
# has been made.
find_program(VELMORA_DOXYGEN doxygen)
set(VELMORA_API_REFERENCE_DIR ${CMAKE_BINARY_DIR}/doc)
if(VELMORA_DOXYGEN)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/Doxyfile.in ${VELMORA_API_REFERENCE_DIR}/Doxyfile @ONLY)
  # The stamp is written only when Doxygen succeeds, so a failed run is
  # repeated by the next build.
  add_custom_command(OUTPUT ${VELMORA_API_REFERENCE_DIR}/html.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${VELMORA_API_REFERENCE_DIR}/html
    COMMAND ${VELMORA_DOXYGEN} ${VELMORA_API_REFERENCE_DIR}/Doxyfile
    COMMAND ${CMAKE_COMMAND} -E touch ${VELMORA_API_REFERENCE_DIR}/html.stamp
    DEPENDS ${VELMORA_API_REFERENCE_DIR}/Doxyfile
      ${CMAKE_SOURCE_DIR}/include/velmora/velmora.h
      ${CMAKE_SOURCE_DIR}/include/velmora/proxy_list_reply.h
      ${CMAKE_BINARY_DIR}/include/velmora/version.h
      ${CMAKE_CURRENT_LIST_DIR}/README.md
    WORKING_DIRECTORY ${VELMORA_API_REFERENCE_DIR}
    COMMENT "Writing the API reference (Doxygen)"
    VERBATIM)
  add_custom_target(velmora_api_reference DEPENDS ${VELMORA_API_REFERENCE_DIR}/html.stamp)
endif()
