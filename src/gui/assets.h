// The pictures and fonts built into the executable, and the computed glass
// gradient.
//
// The launcher ships as a single file, so its icon, logo, backdrop and fonts
// are compiled in (src/gui/CMakeLists.txt). The pictures are decoded once per run
// on the GUI thread, before the first frame: the icon for the window options,
// the three textures while the launcher state is built. Nothing is cached.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace launcher {

// Straight (not premultiplied) RGBA, row-major from the top-left pixel.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// A texture to upload: premultiplied RGBA plus its size as floats.
struct TextureImage {
    int width = 0;
    int height = 0;
    float source_width = 0;
    float source_height = 0;
    std::vector<std::uint8_t> pixels;
};

// A built-in picture that does not decode. That is a defect of the build, not
// something a player can cause, so start-up stops: the process entry prints
// what() ("embedded icon.png is not a valid image") and exits.
class AssetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The window icon (icon.png, 256 x 256). Throws AssetError.
RgbaImage window_icon();
// icon.png's own bytes, valid for the whole run: the picture the desktop
// entry of the launcher shows.
std::string_view icon_png();

// The logo with its black keyed to transparent (texture "logo", 1000 x 286).
// Throws AssetError.
TextureImage key_logo();
// The backdrop as decoded, every pixel opaque (texture "backdrop", 900 x 520).
// Throws AssetError.
TextureImage backdrop_image();
// The 2 x 256 warm veil behind the panel (texture "glass"). Cannot fail.
TextureImage make_glass_image();

// The keying of one logo pixel: (r, g, b) -> premultiplied (r, g, b, a).
// Black up to a channel maximum of 34 vanishes, 134 and above is opaque.
void key_logo_pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t out[4]);

// A decoded picture: 8-bit channels (3: RGB, 4: RGBA), row-major from the top left.
struct DecodedImage {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<std::uint8_t> pixels;
};

// Decodes PNG bytes to `channels` (3 or 4) per pixel, dropping or adding
// alpha as needed. Throws AssetError "embedded <file_name> is not a valid image".
DecodedImage decode_embedded(std::string_view png, std::string_view file_name, int channels);

// The built-in fonts, DejaVu Sans and DejaVu Sans Mono (TTF bytes, valid for
// the whole run). They live in read-only memory: a font atlas must be told
// not to own or free them (ImFontConfig::FontDataOwnedByAtlas = false).
std::string_view font_sans();
std::string_view font_mono();

}  // namespace launcher
