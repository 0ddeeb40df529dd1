# The Debian package, built by cpack from the install rules of the component
# "deb", which `cmake --install` leaves out (EXCLUDE_FROM_ALL):
#
#   cd build && cpack -G DEB        # build/quorvel_<version>_<arch>.deb
#     /usr/lib/quorvel/quorvel                      the executable
#     /var/lib/quorvel/                             the program directory, holding
#     /var/lib/quorvel/quorvel -> /usr/lib/quorvel/quorvel
#     /usr/share/man/man1/quorvel.1.gz
#     /usr/share/doc/quorvel/{copyright,changelog.gz,README.md.gz,CHANGELOG.md.gz}
#     /usr/share/doc/quorvel/examples/{door-wrapper.sh,web/doors.html,templates/...}
#
# quorvel takes the directory of the path it is started by as its program
# directory, so the BBS calls /var/lib/quorvel/quorvel and the tally and the
# bulletins land in /var/lib/quorvel beside the link, while the executable
# stays in /usr/lib. The package is native: its Debian changelog
# (packaging/changelog) is installed as changelog.gz. Compressed files are
# written with gzip -n, which stores no file name and no time stamp.

set(QUORVEL_PACKAGE_MAINTAINER "quorvel maintainers <maintainers@quorvel.example.org>"
    CACHE STRING "Maintainer field of the Debian package: a name and a mail address")

set(deb_stage ${PROJECT_BINARY_DIR}/deb)
file(MAKE_DIRECTORY ${deb_stage})
file(CREATE_LINK /usr/lib/quorvel/quorvel ${deb_stage}/quorvel SYMBOLIC)

# The door wrapper as the package has it: the executable, and the wrapper
# itself, where the package puts them.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/examples/door-wrapper.sh)
file(READ ${PROJECT_SOURCE_DIR}/examples/door-wrapper.sh wrapper)
string(REPLACE "/opt/quorvel/share/doc/quorvel/" "/usr/share/doc/quorvel/" wrapper "${wrapper}")
string(REPLACE "/opt/quorvel/quorvel" "/var/lib/quorvel/quorvel" wrapper "${wrapper}")
file(WRITE ${deb_stage}/door-wrapper.sh "${wrapper}")

set(deb_gzipped "")
foreach(pair "man/quorvel.1;quorvel.1" "packaging/changelog;changelog"
        "README.md;README.md" "CHANGELOG.md;CHANGELOG.md")
    list(GET pair 0 source)
    list(GET pair 1 name)
    add_custom_command(OUTPUT ${deb_stage}/${name}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${deb_stage}/${name}
        COMMAND gzip -9nf ${deb_stage}/${name}
        DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
    list(APPEND deb_gzipped ${deb_stage}/${name}.gz)
endforeach()
add_custom_target(deb_files ALL DEPENDS ${deb_gzipped})

install(TARGETS quorvel RUNTIME DESTINATION usr/lib/quorvel COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${deb_stage}/quorvel DESTINATION var/lib/quorvel COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${deb_stage}/quorvel.1.gz DESTINATION usr/share/man/man1
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${deb_stage}/changelog.gz
        ${deb_stage}/README.md.gz ${deb_stage}/CHANGELOG.md.gz
        DESTINATION usr/share/doc/quorvel COMPONENT deb EXCLUDE_FROM_ALL)
install(PROGRAMS ${deb_stage}/door-wrapper.sh DESTINATION usr/share/doc/quorvel/examples
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/examples/web/doors.html
        DESTINATION usr/share/doc/quorvel/examples/web COMPONENT deb EXCLUDE_FROM_ALL)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/templates
        DESTINATION usr/share/doc/quorvel/examples COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "door game usage tally and ranking bulletins for a BBS")
set(CPACK_PACKAGE_DESCRIPTION
    "quorvel counts how often each door of a bulletin-board system is used and\n\
writes two bulletins that rank the doors: one in ANSI colour with code page\n\
437 box characters, and a text one with code page 437 bars. It can also\n\
write the tally as JSON for a web page.\n\
.\n\
The BBS runs /var/lib/quorvel/quorvel, a link to the executable; the tally\n\
and the bulletins live beside it in /var/lib/quorvel, which the user the\n\
BBS runs doors as must be able to write.")
set(CPACK_PACKAGE_CONTACT "${QUORVEL_PACKAGE_MAINTAINER}")
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};quorvel;deb;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg-shlibdeps (package dpkg-dev) works out the library dependencies;
# without it the package names the shared libraries the program links.
find_program(QUORVEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUORVEL_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    if(QUORVEL_STATIC_RUNTIME)
        set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
    else()
        set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
    endif()
endif()
set(CPACK_STRIP_FILES ON)
include(CPack)
