# The built-in pictures and fonts (included from tests/CMakeLists.txt).
include("${PROJECT_SOURCE_DIR}/cmake/assets.cmake")

# stb_truetype lets the test look into the built-in fonts for the glyphs the
# screen's texts need; copied like stb_image so no host include path is added.
find_file(STB_TRUETYPE_HEADER stb/stb_truetype.h
    PATHS /usr/include /usr/local/include
    NO_CMAKE_FIND_ROOT_PATH)
if(NOT STB_TRUETYPE_HEADER)
    message(FATAL_ERROR "stb/stb_truetype.h not found: install libstb-dev")
endif()
configure_file("${STB_TRUETYPE_HEADER}" "${CMAKE_BINARY_DIR}/stb-include/stb/stb_truetype.h" COPYONLY)

launcher_test(assets_test "${CMAKE_CURRENT_LIST_DIR}/assets_test.cpp")
target_link_libraries(assets_test PRIVATE launcher_assets)
target_include_directories(assets_test SYSTEM PRIVATE "${CMAKE_BINARY_DIR}/stb-include")
target_compile_definitions(assets_test PRIVATE DEJAVU_FONT_DIR="${DEJAVU_FONT_DIR}")
