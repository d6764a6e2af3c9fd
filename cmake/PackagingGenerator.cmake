# Read by CPack once per generator (CPACK_PROJECT_CONFIG_FILE): the .deb
# holds the program and Debian's forms of the licence and the changelog
# (components program and deb), every other package what cmake --install
# installs.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_DECLS_DEB_PROJECTS}")
endif()
