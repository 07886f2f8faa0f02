# The built-in pictures and fonts (launcher_assets, cmake/assets.cmake);
# included from tests/CMakeLists.txt.

# stb_truetype lets the test look into the built-in fonts for the glyphs the
# screen's texts need; copied like stb_image so no host include path is added.
find_file(STB_TRUETYPE_HEADER stb/stb_truetype.h
    PATHS /usr/include /usr/local/include
    NO_CMAKE_FIND_ROOT_PATH)
if(NOT STB_TRUETYPE_HEADER)
    message(FATAL_ERROR "stb/stb_truetype.h not found: install libstb-dev")
endif()
configure_file("${STB_TRUETYPE_HEADER}" "${CMAKE_BINARY_DIR}/stb-include/stb/stb_truetype.h" COPYONLY)

# ImageMagick decodes the committed pictures independently of our decoder; it
# runs on the build machine, so the test needs no ImageMagick where it runs
# (the Windows build's tests run under Wine).
find_program(IMAGEMAGICK_CONVERT convert NO_CMAKE_FIND_ROOT_PATH)
if(NOT IMAGEMAGICK_CONVERT)
    message(FATAL_ERROR "ImageMagick's convert is needed: install imagemagick")
endif()
set(_expected "${CMAKE_BINARY_DIR}/assets-expected")
set(_pictures "${PROJECT_SOURCE_DIR}/assets")
set(_expected_files)
foreach(_decode "icon.png;rgba" "icon.png;rgb" "logo.png;rgb" "launcher-bg.png;rgb")
    list(GET _decode 0 _file)
    list(GET _decode 1 _format)
    set(_out "${_expected}/${_file}.${_format}")
    add_custom_command(OUTPUT "${_out}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${_expected}"
        COMMAND "${IMAGEMAGICK_CONVERT}" "${_pictures}/${_file}" -depth 8 "${_format}:${_out}"
        DEPENDS "${_pictures}/${_file}"
        COMMENT "ImageMagick decodes ${_file} as ${_format}"
        VERBATIM)
    list(APPEND _expected_files "${_out}")
endforeach()
set(_out "${_expected}/launcher.ico.sizes")
add_custom_command(OUTPUT "${_out}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${_expected}"
    COMMAND "${IMAGEMAGICK_CONVERT}" "${_pictures}/launcher.ico" -format "%wx%h " "info:${_out}"
    DEPENDS "${_pictures}/launcher.ico"
    COMMENT "ImageMagick lists the sizes in launcher.ico"
    VERBATIM)
list(APPEND _expected_files "${_out}")
add_custom_target(assets_expected DEPENDS ${_expected_files})

launcher_test(assets_test "${CMAKE_CURRENT_LIST_DIR}/assets_test.cpp")
add_dependencies(assets_test assets_expected)
target_link_libraries(assets_test PRIVATE launcher_assets)
target_include_directories(assets_test SYSTEM PRIVATE "${CMAKE_BINARY_DIR}/stb-include")
target_compile_definitions(assets_test PRIVATE
    DEJAVU_FONT_DIR="${DEJAVU_FONT_DIR}"
    ASSETS_EXPECTED_DIR="${_expected}")
