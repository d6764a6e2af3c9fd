# The packages: .tar.gz and .deb on Linux, .zip on Windows, each with the
# program, its documents and (on Linux) the man page, as installed.
#
#   cmake --preset package && cmake --build --preset package
#   cmake --preset windows && cmake --build --preset windows --target package

set(CPACK_PACKAGE_NAME decls)
set(CPACK_PACKAGE_VENDOR "the decls authors")
set(CPACK_PACKAGE_CONTACT "the decls authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Unpacks packed decls files into trees of text files and packs them back")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "decls converts between a game's packed declarations file and a tree "
       "of plain directories and text files that can be read and edited, and "
       "back again, byte for byte.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x64)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The dependencies of a dynamically linked program come from
  # dpkg-shlibdeps; a static one (DECLS_STATIC) has none.
  if(NOT DECLS_STATIC)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
endif()

include(CPack)
