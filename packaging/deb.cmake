# The Debian package: `cpack -G DEB` in the build directory writes
# cairn_VERSION-RELEASE_ARCH.deb, holding the stripped binary, the manual
# page, and the copyright and changelog files Debian asks for. The version
# is the project's (CMakeLists.txt, project()).

set(CAIRN_DEB_MAINTAINER "cairn developers <cairn@example.org>")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CAIRN_DEB_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

# A stripped install (the package's, or `cmake --install --strip`) also
# drops the sections naming the compiler, which the binary does not need,
# as Debian's dh_strip does.
if(CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(
        COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/cairn\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endif()

# Debian's own files (under /usr/share/doc/cairn) belong to the package
# alone: a component left out of a plain `cmake --install`.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CAIRN_DEB_MAINTAINER}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.Debian.in
               ${CMAKE_BINARY_DIR}/deb/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/deb/changelog.Debian.gz
  COMMAND ${CAIRN_GZIP} -9nkf ${CMAKE_BINARY_DIR}/deb/changelog.Debian
  DEPENDS ${CMAKE_BINARY_DIR}/deb/changelog.Debian
  VERBATIM)
add_custom_target(deb_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/deb/changelog.Debian.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_BINARY_DIR}/deb/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cairn)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${CAIRN_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small tar archiver for Linux")
set(CPACK_PACKAGE_DESCRIPTION
    "cairn writes a directory tree into a POSIX tar archive, or extracts\n\
an archive beneath the working directory. It has no options, prints\n\
nothing on success, and stops at the first failure with one dated line\n\
on standard error. Extraction never leaves the working directory and\n\
never writes through a link already in the tree.\n\
.\n\
cairn is released under the MIT (Expat) licence.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are what the binary links (libc: the C++ runtime is
# linked into it), found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Everything a plain install puts in, and the package's own files.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};deb;/")
include(CPack)
