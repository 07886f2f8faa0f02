# launcher_assets: the built-in pictures and fonts (src/assets.cpp).
#
# A static library with no GUI dependency: the PNGs from assets/ and the
# DejaVu fonts are embedded with embed_file (cmake/Embed.cmake), and PNG
# decoding is stb_image, header-only.
#
# Both the native and the MinGW build look for the header and the fonts on the
# build machine (Debian's libstb-dev and fonts-dejavu-core), outside any
# cross-compiling root. The header is copied into the build tree so that a
# cross build never puts the host's /usr/include on its include path.
include_guard(GLOBAL)

find_file(STB_IMAGE_HEADER stb/stb_image.h
    PATHS /usr/include /usr/local/include
    NO_CMAKE_FIND_ROOT_PATH
    DOC "stb_image.h (Debian package libstb-dev)")
if(NOT STB_IMAGE_HEADER)
    message(FATAL_ERROR "stb/stb_image.h not found: install libstb-dev or set STB_IMAGE_HEADER")
endif()
configure_file("${STB_IMAGE_HEADER}" "${CMAKE_BINARY_DIR}/stb-include/stb/stb_image.h" COPYONLY)

find_path(DEJAVU_FONT_DIR DejaVuSans.ttf
    PATHS /usr/share/fonts/truetype/dejavu
    NO_CMAKE_FIND_ROOT_PATH
    DOC "folder with DejaVuSans.ttf and DejaVuSansMono.ttf (Debian package fonts-dejavu-core)")
if(NOT DEJAVU_FONT_DIR OR NOT EXISTS "${DEJAVU_FONT_DIR}/DejaVuSansMono.ttf")
    message(FATAL_ERROR "DejaVu fonts not found: install fonts-dejavu-core or set DEJAVU_FONT_DIR")
endif()

add_library(launcher_assets STATIC "${CMAKE_CURRENT_LIST_DIR}/../src/assets.cpp")
target_include_directories(launcher_assets PUBLIC "${CMAKE_CURRENT_LIST_DIR}/../src")
target_include_directories(launcher_assets SYSTEM PRIVATE "${CMAKE_BINARY_DIR}/stb-include")

set(_assets_dir "${CMAKE_CURRENT_LIST_DIR}/../assets")
embed_file(launcher_assets icon_png "${_assets_dir}/icon.png")
embed_file(launcher_assets logo_png "${_assets_dir}/logo.png")
embed_file(launcher_assets launcher_bg_png "${_assets_dir}/launcher-bg.png")
embed_file(launcher_assets font_sans "${DEJAVU_FONT_DIR}/DejaVuSans.ttf")
embed_file(launcher_assets font_mono "${DEJAVU_FONT_DIR}/DejaVuSansMono.ttf")
