# Checks that no source file includes a header of a layer above its own.
#   cmake -DSOURCE_DIR=<repository>/src -P tests/include_layers.cmake
#
# The layers, lowest first. A module is its .h and .cpp; a file may include
# headers of its own layer and of the layers below. The installer's modules
# must also not reach into the settings side of the core (config, locations,
# game lookup): they print paths through paths.h only.

cmake_minimum_required(VERSION 3.25)

set(_layers base core assets shell theme frame app entry)
set(_base error build_config log platform)
set(_core paths locations config game_lookup instance relocate shortcuts launch bytes progress progress_pace
    output_file entry_name disk_space install_marker download sevenz_format sevenz_decode lzma2_scan sevenz_archive
    parallel_unpack unpack_libarchive unpack install transfer_rate cli_install cli_progress cli_check)
set(_assets assets)
set(_shell shell message_box_posix)
set(_theme theme)
set(_frame frame)
set(_app app)
set(_entry main cli)
set(_installer progress progress_pace output_file entry_name disk_space install_marker download sevenz_format
    sevenz_decode lzma2_scan sevenz_archive parallel_unpack unpack_libarchive unpack install)
set(_settings_side config locations game_lookup)

function(_layer_of module out)
    string(REGEX REPLACE "^platform_(posix|win32|common)$" "platform" module "${module}")
    set(rank 0)
    foreach(layer IN LISTS _layers)
        if(module IN_LIST _${layer})
            set(${out} ${rank} PARENT_SCOPE)
            return()
        endif()
        math(EXPR rank "${rank} + 1")
    endforeach()
    set(${out} -1 PARENT_SCOPE)
endfunction()

file(GLOB _files "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.h.in")
set(_problems)
foreach(_file IN LISTS _files)
    get_filename_component(_name "${_file}" NAME)
    string(REGEX REPLACE "\\..*$" "" _module "${_name}")
    _layer_of(${_module} _rank)
    if(_rank LESS 0)
        list(APPEND _problems "${_name} belongs to no layer (add its module to tests/include_layers.cmake)")
        continue()
    endif()
    file(STRINGS "${_file}" _includes REGEX "^#include \"[^\"]+\"")
    foreach(_line IN LISTS _includes)
        string(REGEX REPLACE "^#include \"([^\"]+)\.h\".*$" "\\1" _included "${_line}")
        _layer_of(${_included} _included_rank)
        if(_included_rank LESS 0)
            list(APPEND _problems "${_name} includes ${_included}.h, which belongs to no layer")
        elseif(_included_rank GREATER _rank)
            list(GET _layers ${_rank} _own)
            list(GET _layers ${_included_rank} _higher)
            list(APPEND _problems "${_name} (${_own}) includes ${_included}.h (${_higher}), a layer above")
        endif()
        if(_module IN_LIST _installer AND _included IN_LIST _settings_side)
            list(APPEND _problems "${_name} is part of the installer but includes ${_included}.h")
        endif()
    endforeach()
endforeach()

if(_problems)
    list(JOIN _problems "\n  " _text)
    message(FATAL_ERROR "include layers broken:\n  ${_text}")
endif()
list(LENGTH _files _count)
message(STATUS "${_count} files checked, every include is of its own layer or below")
