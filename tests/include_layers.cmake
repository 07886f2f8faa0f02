# Checks that no source file includes a header of a layer above its own.
#   cmake -DSOURCE_DIR=<repository>/src -DLAYERS=base,sevenz,...,gui+cli -P tests/include_layers.cmake
#
# The folders of src/ are the layers; LAYERS gives their order, lowest first
# (the top CMakeLists.txt's LAUNCHER_LAYERS), with peers joined by "+". A file
# in src/<layer>/ may include "<layer>/..." and the headers of the folders
# before its own; peers include neither of each other. Files directly in src/
# (the launcher's main.cpp) stand above every layer. Every project include
# names its folder ("unpack/unpack.h"), so the folder is the layer.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT LAYERS)
    message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<src> -DLAYERS=<a,b,c+d> -P include_layers.cmake")
endif()

# Rank of each layer folder: peers share one.
string(REPLACE "," ";" _ranks "${LAYERS}")
set(_rank 0)
set(_known)
foreach(_group IN LISTS _ranks)
    string(REPLACE "+" ";" _peers "${_group}")
    foreach(_layer IN LISTS _peers)
        set(_rank_of_${_layer} ${_rank})
        list(APPEND _known ${_layer})
    endforeach()
    math(EXPR _rank "${_rank} + 1")
endforeach()
set(_top_rank ${_rank})

set(_problems)

# Every folder of src/ is a layer the order knows.
file(GLOB _entries LIST_DIRECTORIES true "${SOURCE_DIR}/*")
foreach(_entry IN LISTS _entries)
    get_filename_component(_name "${_entry}" NAME)
    if(IS_DIRECTORY "${_entry}" AND NOT _name IN_LIST _known)
        list(APPEND _problems "src/${_name}/ is a folder of no layer (add it to LAUNCHER_LAYERS)")
    endif()
endforeach()

file(GLOB_RECURSE _files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.h.in")
foreach(_file IN LISTS _files)
    if(_file MATCHES "^([^/]+)/[^/]+$")
        set(_own "${CMAKE_MATCH_1}")
        set(_own_rank ${_rank_of_${_own}})
    elseif(_file MATCHES "/")
        list(APPEND _problems "src/${_file} sits below a layer's folder; layers are one folder deep")
        continue()
    else()
        set(_own "the top")
        set(_own_rank ${_top_rank})
    endif()
    if("${_own_rank}" STREQUAL "")
        continue()  # reported above as a folder of no layer
    endif()
    file(STRINGS "${SOURCE_DIR}/${_file}" _includes REGEX "^#include \"[^\"]+\"")
    foreach(_line IN LISTS _includes)
        string(REGEX REPLACE "^#include \"([^\"]+)\".*$" "\\1" _included "${_line}")
        if(NOT _included MATCHES "^([^/]+)/[^/]+\\.h$")
            list(APPEND _problems "src/${_file} includes \"${_included}\", which names no layer's folder")
            continue()
        endif()
        set(_layer "${CMAKE_MATCH_1}")
        if(NOT _layer IN_LIST _known)
            list(APPEND _problems "src/${_file} includes \"${_included}\" from ${_layer}/, which is no layer")
        elseif(_layer STREQUAL _own)
            # its own layer
        elseif(NOT _rank_of_${_layer} LESS _own_rank)
            list(APPEND _problems "src/${_file} (${_own}) includes ${_included} (${_layer}), which is not below it")
        endif()
    endforeach()
endforeach()

if(_problems)
    list(JOIN _problems "\n  " _text)
    message(FATAL_ERROR "include layers broken:\n  ${_text}")
endif()
list(LENGTH _files _count)
message(STATUS "${_count} files checked, every include is of its own layer or below")
