# vandrel: what `cmake --install` puts where, and the packages CPack makes of it.
#
# Linux: bin/vandrel, share/man/man1/vandrel.1 and share/doc/vandrel/LICENSE. With
# VANDREL_DEBIAN_PACKAGE the layout is Debian's instead (compressed manual page, copyright
# and changelog) and `cpack -G DEB` makes vandrel_<version>_<architecture>.deb (amd64, or
# arm64 from the arm64 cross build). With VANDREL_RPM_PACKAGE the licence goes to
# share/licenses/vandrel and `cpack -G RPM` makes vandrel-<version>-1.<processor>.rpm.
# Windows: vandrel.exe, readme.txt and LICENSE.txt side by side, and `cpack -G ZIP` makes
# vandrel-<version>-win64.zip (win32 from the 32-bit build).

option(VANDREL_DEBIAN_PACKAGE "Install in the layout of the Debian package" OFF)
option(VANDREL_RPM_PACKAGE "Install in the layout of the RPM package" OFF)
# The project maintains the packages, not a person.
set(VANDREL_MAINTAINER "The vandrel project <maintainers@users.noreply.c-seed-b93eaca1.example>"
    CACHE STRING "The packages' maintainer, as \"Name <address>\"")

set(CPACK_PACKAGE_NAME vandrel)
set(CPACK_PACKAGE_VENDOR "The vandrel project")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "${VANDREL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "convert UTF-8 XML to Windows-1251 with CR LF line ends")
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX "${PROJECT_BINARY_DIR}/packages")

if(WIN32)
  # The text the user opens first: UTF-8 with a byte-order mark and CR LF, so that every
  # Notepad shows its Cyrillic messages.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/readme-windows.txt.in
                 ${PROJECT_BINARY_DIR}/readme.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/readme.txt DESTINATION .)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt @ONLY
                 NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_PACKAGE_FILE_NAME "vandrel-${PROJECT_VERSION}-win32")
  else()
    set(CPACK_PACKAGE_FILE_NAME "vandrel-${PROJECT_VERSION}-win64")
  endif()
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  include(GNUInstallDirs)
  configure_file(${PROJECT_SOURCE_DIR}/man/vandrel.1.in ${PROJECT_BINARY_DIR}/vandrel.1 @ONLY)

  if(NOT VANDREL_DEBIAN_PACKAGE)
    install(FILES ${PROJECT_BINARY_DIR}/vandrel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    if(NOT VANDREL_RPM_PACKAGE)  # the RPM keeps it with the other licences
      install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
    endif()
  else()
    # The licence is in copyright, in Debian's machine-readable form.
    # Debian wants the manual page and the changelog compressed, reproducibly (-n: no
    # name or time stamp in the .gz).
    file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog top_entry LIMIT_COUNT 1)
    if(NOT top_entry MATCHES "^vandrel \\(${PROJECT_VERSION}\\) ")
      message(FATAL_ERROR "packaging/changelog: the top entry must be for version ${PROJECT_VERSION}")
    endif()
    find_program(VANDREL_GZIP gzip REQUIRED)
    set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/vandrel)
    add_custom_command(
      OUTPUT vandrel.1.gz changelog.gz
      COMMAND ${VANDREL_GZIP} -9nc ${PROJECT_BINARY_DIR}/vandrel.1 > vandrel.1.gz
      COMMAND ${VANDREL_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > changelog.gz
      DEPENDS ${PROJECT_BINARY_DIR}/vandrel.1 ${PROJECT_SOURCE_DIR}/packaging/changelog
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      VERBATIM)
    add_custom_target(vandrel_debian_docs ALL
                      DEPENDS ${PROJECT_BINARY_DIR}/vandrel.1.gz ${PROJECT_BINARY_DIR}/changelog.gz)
    install(FILES ${PROJECT_BINARY_DIR}/vandrel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
            DESTINATION ${doc_dir})
    # As Debian's own packages are stripped: the compiler's .comment goes too.
    install(CODE "execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vandrel\"
                  COMMAND_ERROR_IS_FATAL ANY)")
  endif()

  if(VANDREL_RPM_PACKAGE)
    # Where RPM-based distributions keep licences. The file list marks it %license.
    set(license ${PROJECT_SOURCE_DIR}/LICENSE)
    if(EXISTS ${license})
      install(FILES ${license} DESTINATION ${CMAKE_INSTALL_DATADIR}/licenses/vandrel)
      set(CPACK_RPM_USER_FILELIST "%license /usr/${CMAKE_INSTALL_DATADIR}/licenses/vandrel/LICENSE")
    endif()
  endif()

  # Only the Debian and RPM layouts make proper packages; elsewhere `cpack` makes a plain
  # tarball.
  if(VANDREL_DEBIAN_PACKAGE)
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  elseif(VANDREL_RPM_PACKAGE)
    set(CPACK_GENERATOR RPM)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  else()
    set(CPACK_GENERATOR TGZ)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # CPack would name the build machine's architecture; a cross build names its target's.
  if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
    execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANDREL_MAINTAINER}")
  # dpkg-shlibdeps reads the binary and names the libc6 it was built against (the C++ runtime
  # is linked in).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # The summary above is the synopsis line; this is the text below it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "vandrel rewrites a UTF-8 XML file as Windows-1251 text with CR LF line ends,
for the systems (tax, banking and accounting exchange) that accept nothing
else. On the first line it drops a byte-order mark and makes the XML
declaration name windows-1251. Characters that Windows-1251 cannot hold
become the look-alikes Windows gives them, or '?'. It takes two paths (or
one of --help and --version) and fits shell scripts: one line on standard
error and exit status 1 on failure, status 2 when a line was not UTF-8 and
came out empty.")

  set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
  set(CPACK_RPM_PACKAGE_LICENSE MIT)
  set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
  # The binary only: no /usr/lib/.build-id links, which belong with separate debug packages.
  set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none")
  # Folders that the system's own packages own; the package owns only its licence folder.
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
       /usr/share/man /usr/share/man/man1 /usr/share/licenses)
endif()

include(CPack)
