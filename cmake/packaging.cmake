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
Copyright: ${TORVIK_RELEASE_YEAR} the torvik developers
License: Expat
 ${licence}
")
file(STRINGS NEWS.md news)
set(entry "")
set(in_release OFF)
string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}")
foreach(line IN LISTS news)
  if(line MATCHES "^## ")
    if(in_release)
      break()
    endif()
    # This version's entry, not the notes gathered for the next above it.
    if(line MATCHES "^## ${version_pattern}( |$)")
      set(in_release ON)
    endif()
  elseif(in_release)
    if(line STREQUAL "")
      string(APPEND entry "\n")
    else()
      string(APPEND entry "  ${line}\n")
    endif()
  endif()
endforeach()
string(STRIP "${entry}" entry)
execute_process(COMMAND date -u -R -d "${TORVIK_RELEASE_DATE}" OUTPUT_VARIABLE release_time
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(changelog_text "torvik (${PROJECT_VERSION}) unstable; urgency=medium

  ${entry}

 -- ${TORVIK_MAINTAINER}  ${release_time}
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
