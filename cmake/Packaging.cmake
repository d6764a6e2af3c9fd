# The packages: .tar.gz and .deb on Linux, .zip on Windows, each with the
# program, its documents and (on Linux) the man page, as installed.
#
#   cmake --preset package && cmake --build --preset package
#   cmake --preset windows && cmake --build --preset windows --target package
#
# The .deb follows Debian's rules (lintian finds nothing but the static
# program, which its override explains): a copyright file in Debian's
# machine-readable form instead of LICENSE, CHANGELOG.md as a Debian
# changelog (changelog.gz), the man page gzipped, a maintainer with an
# address.

set(CPACK_PACKAGE_NAME decls)
set(CPACK_PACKAGE_VENDOR "the decls authors")
set(CPACK_PACKAGE_CONTACT "decls maintainers <decls@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Unpacks packed decls files into trees of text files and packs them back")
# Lines of at most 80 columns, as a package description wants them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "decls converts between a game's packed declarations file (such as\n"
       "global.decls) and a tree of plain directories and text files that\n"
       "can be read and edited, and back again, byte for byte.\n"
       "Unpacking writes the float table to _floats.txt and every entry to\n"
       "a file of its own, in directories named after the trunks and\n"
       "blocks; packing reads such a tree back into a packed file. A failed\n"
       "run leaves the old tree or packed file as it was.")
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

  # The copyright file: LICENSE's copyright line and text, in Debian's
  # machine-readable form (blank lines of the text become " .").
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE licence)
  set(DECLS_COPYRIGHT "")
  set(DECLS_LICENCE_TEXT "")
  foreach(line IN LISTS licence)
    if(NOT DECLS_COPYRIGHT)
      if(line MATCHES "^Copyright \\(c\\) (.+)$")
        set(DECLS_COPYRIGHT ${CMAKE_MATCH_1})
      endif()
    elseif(line STREQUAL "")
      string(APPEND DECLS_LICENCE_TEXT "\n .")
    else()
      string(APPEND DECLS_LICENCE_TEXT "\n ${line}")
    endif()
  endforeach()
  if(NOT DECLS_COPYRIGHT)
    message(FATAL_ERROR "LICENSE holds no line \"Copyright (c) ...\"")
  endif()
  string(REGEX REPLACE "^\n \\.\n" "\n" DECLS_LICENCE_TEXT
         "${DECLS_LICENCE_TEXT}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/deb/copyright.in
                 ${CMAKE_CURRENT_BINARY_DIR}/deb/copyright @ONLY)

  # Installed only into the .deb: cmake --install leaves them out.
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/deb/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/deb/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME decls COMPONENT deb EXCLUDE_FROM_ALL)
  if(DECLS_GZIP)
    # CHANGELOG.md as a Debian changelog, made when the .deb is put
    # together, so that no other build depends on its form.
    set(changelog ${CMAKE_CURRENT_BINARY_DIR}/deb/changelog)
    install(CODE "
      execute_process(COMMAND \"${CMAKE_COMMAND}\"
          \"-DIN=${PROJECT_SOURCE_DIR}/CHANGELOG.md\" \"-DOUT=${changelog}\"
          -DPACKAGE=${CPACK_PACKAGE_NAME}
          \"-DMAINTAINER=${CPACK_PACKAGE_CONTACT}\"
          -P \"${PROJECT_SOURCE_DIR}/cmake/DebianChangelog.cmake\"
        COMMAND_ERROR_IS_FATAL ANY)
      execute_process(COMMAND \"${CMAKE_COMMAND}\" \"-DGZIP=${DECLS_GZIP}\"
          \"-DIN=${changelog}\" \"-DOUT=${changelog}.gz\"
          -P \"${PROJECT_SOURCE_DIR}/cmake/Gzip.cmake\"
        COMMAND_ERROR_IS_FATAL ANY)" COMPONENT deb EXCLUDE_FROM_ALL)
    install(FILES ${changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
            COMPONENT deb EXCLUDE_FROM_ALL)
  endif()
  # Each generator's components (cmake/PackagingGenerator.cmake): the .deb
  # takes program and deb, the others everything but deb.
  set(CPACK_DECLS_DEB_PROJECTS
      ${CMAKE_BINARY_DIR} ${PROJECT_NAME} program /
      ${CMAKE_BINARY_DIR} ${PROJECT_NAME} deb /)
  set(CPACK_PROJECT_CONFIG_FILE
      ${PROJECT_SOURCE_DIR}/cmake/PackagingGenerator.cmake)
endif()

include(CPack)
