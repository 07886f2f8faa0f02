// The pictures built into the executable, and the computed glass gradient.
// Decoded once per run on the GUI thread, before the first frame.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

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

// The window icon, 256 x 256. Aborts start-up with
// "embedded icon.png is not a valid image" on a broken build.
RgbaImage window_icon();

// The logo with its black keyed to transparent ("logo", 1000 x 286).
TextureImage key_logo();
// The backdrop as decoded, every pixel opaque ("backdrop", 900 x 520).
TextureImage backdrop_image();
// The 2 x 256 warm veil behind the panel ("glass").
TextureImage make_glass_image();

// The keying of one logo pixel: (r, g, b) -> premultiplied (r, g, b, a).
void key_logo_pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t out[4]);

// The built-in fonts (TTF bytes).
std::string_view font_sans();
std::string_view font_mono();
