# Removes what `cmake --install` put in place, as listed in its manifest,
# then the directories that are left empty below the install prefix, the
# prefix itself included. The tally and the bulletins (quorvel.dat,
# quorvel.ans, quorvel.asc) are not in the manifest and stay, and with them
# the program directory.
#
#   cmake -DMANIFEST=build/install_manifest.txt -P cmake/uninstall.cmake
# or, from the build tree: cmake --build build --target uninstall
if(NOT DEFINED MANIFEST)
    message(FATAL_ERROR "usage: cmake -DMANIFEST=install_manifest.txt -P uninstall.cmake")
endif()
if(NOT EXISTS "${MANIFEST}")
    message(FATAL_ERROR "${MANIFEST} not found: nothing was installed from this build tree")
endif()
file(STRINGS "${MANIFEST}" installed)
if(NOT installed)
    return()
endif()

# The prefix is the deepest directory that holds every installed file.
list(GET installed 0 prefix)
get_filename_component(prefix "${prefix}" DIRECTORY)
foreach(path IN LISTS installed)
    string(FIND "${path}" "${prefix}/" at)
    while(NOT at EQUAL 0 AND NOT prefix STREQUAL "/" AND NOT prefix STREQUAL "")
        get_filename_component(prefix "${prefix}" DIRECTORY)
        string(FIND "${path}" "${prefix}/" at)
    endwhile()
endforeach()

set(directories "")
foreach(path IN LISTS installed)
    if(EXISTS "${path}" OR IS_SYMLINK "${path}")
        message(STATUS "Removing ${path}")
        file(REMOVE "${path}")
    endif()
    get_filename_component(dir "${path}" DIRECTORY)
    string(FIND "${dir}" "${prefix}/" at)
    while(at EQUAL 0)
        list(APPEND directories "${dir}")
        get_filename_component(dir "${dir}" DIRECTORY)
        string(FIND "${dir}" "${prefix}/" at)
    endwhile()
endforeach()
if(NOT prefix STREQUAL "/" AND NOT prefix STREQUAL "")
    list(APPEND directories "${prefix}")
endif()

# Deepest first, so that a parent is empty once its children are gone.
list(REMOVE_DUPLICATES directories)
list(SORT directories ORDER DESCENDING)
foreach(dir IN LISTS directories)
    file(GLOB left "${dir}/*" "${dir}/.*")
    if(IS_DIRECTORY "${dir}" AND NOT left)
        message(STATUS "Removing ${dir}/")
        file(REMOVE_RECURSE "${dir}")
    endif()
endforeach()
