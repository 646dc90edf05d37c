# The licence, the release notes and the Debian package, included by the top
# CMakeLists.txt: paths are relative to the top of the source and build trees.

# Who answers for the Debian package (and signs its changelog entry); set it
# to a real address when publishing a package.
set(TORVIK_MAINTAINER "The torvik developers <torvik@example.org>"
    CACHE STRING "Maintainer named in the Debian package and its changelog")

# The licence and the release notes, beside the program: share/doc/torvik
# holds copyright (the licence in Debian's machine-readable form) and
# changelog.gz (this release's notes from NEWS.md, as a Debian changelog
# entry), which are what the package must carry too.
file(READ LICENSE licence)
string(REGEX REPLACE "\n+$" "" licence "${licence}")
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence "${licence}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: torvik

Files: *
Copyright: ${TORVIK_YEAR} the torvik developers
License: Expat
 ${licence}
")
# The changelog entry: a release's own notes ("## VERSION"); a snapshot's
# (or an unknown build's) the notes gathered since the last release
# ("## Since VERSION"), under a line naming its commit.
file(STRINGS NEWS.md news)
string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}")
if(torvik_version_kind STREQUAL "release")
  set(heading "^## ${version_pattern}( |$)")
  set(entry "")
else()
  set(heading "^## Since ${version_pattern}$")
  if(torvik_version_kind STREQUAL "snapshot")
    set(entry "A snapshot of commit ${torvik_version_commit}, after ${PROJECT_VERSION}.\n\n")
  else()
    set(entry "A build of no known commit, after ${PROJECT_VERSION}.\n\n")
  endif()
endif()
set(in_release OFF)
set(noted OFF)
foreach(line IN LISTS news)
  if(line MATCHES "^## ")
    if(in_release)
      break()
    endif()
    if(line MATCHES "${heading}")
      set(in_release ON)
    endif()
  elseif(in_release)
    if(line STREQUAL "")
      string(APPEND entry "\n")
    else()
      string(APPEND entry "  ${line}\n")
      set(noted ON)
    endif()
  endif()
endforeach()
if(NOT noted)
  if(torvik_version_kind STREQUAL "release")
    message(WARNING "NEWS.md has no entry \"## ${PROJECT_VERSION}\" for the release")
  endif()
  string(APPEND entry "Nothing is noted in NEWS.md since ${PROJECT_VERSION}.")
endif()
string(STRIP "${entry}" entry)
set(changelog_text "torvik (${TORVIK_VERSION}) unstable; urgency=medium

  ${entry}

 -- ${TORVIK_MAINTAINER}  ${torvik_version_time}
")
file(WRITE ${PROJECT_BINARY_DIR}/changelog "${changelog_text}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS NEWS.md LICENSE)
add_custom_command(OUTPUT changelog.gz
                   COMMAND gzip -9n -c changelog > changelog.gz
                   DEPENDS ${PROJECT_BINARY_DIR}/changelog
                   COMMENT "Compressing the release notes")
add_custom_target(release_notes ALL DEPENDS changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README and its pages, with the recipes, which the manual page points
# to (the pages as text: the README's picture stays in the source).
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/installing.md ${PROJECT_SOURCE_DIR}/docs/inputs.md
              ${PROJECT_SOURCE_DIR}/docs/many-tiles.md ${PROJECT_SOURCE_DIR}/docs/windows.md
              ${PROJECT_SOURCE_DIR}/docs/releasing.md
              ${PROJECT_SOURCE_DIR}/docs/working-on-the-code.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# A Debian package of what "cmake --install" installs: cpack -G DEB in the
# build folder. dpkg-shlibdeps (from dpkg-dev) works out the dependencies on
# libpng and the C and C++ runtimes from the binary itself.
set(CPACK_PACKAGE_NAME torvik)
set(CPACK_PACKAGE_VERSION "${TORVIK_VERSION}")
set(CPACK_PACKAGE_VENDOR "The torvik developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert raw 32-bit float height maps to 16-bit grayscale PNG")
# The synopsis above is the Description's first line; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "torvik reads a headerless file of little-endian 32-bit floats in [0, 1],
 one per pixel, row by row, and writes the same grid as a standard 16-bit
 grayscale PNG. It is made for terrain work (GIS, games, simulation and
 procedural generation) from a console or a script: exact messages, values
 outside [0, 1] reported with their position, an existing output never
 damaged by a failed write, and an exit status for every failed check.")
set(CPACK_PACKAGE_CONTACT "${TORVIK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The folders it makes are 0755 whatever the umask of whoever packs it (002
# for a Debian user with a group of their own), as Debian wants them.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_GENERATOR DEB)
include(CPack)
