#include "gui/assets.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

// Only PNG is ever decoded, and only from memory. The decoder's functions are
// kept private to this file so that no other copy of stb_image in the link
// (a library may carry its own) can clash with ours.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb/stb_image.h>

namespace launcher {

// Defined by src/gui/CMakeLists.txt from the files in assets/ and the DejaVu fonts.
std::string_view embedded_icon_png();
std::string_view embedded_logo_png();
std::string_view embedded_launcher_bg_png();
std::string_view embedded_font_sans();
std::string_view embedded_font_mono();

namespace {

// The glass veil's tint: pale sand.
constexpr std::uint8_t GLASS_TINT[3] = {232, 208, 184};
constexpr int GLASS_HEIGHT = 256;

TextureImage texture_of(int width, int height, std::vector<std::uint8_t> pixels) {
    TextureImage texture;
    texture.width = width;
    texture.height = height;
    texture.source_width = static_cast<float>(width);
    texture.source_height = static_cast<float>(height);
    texture.pixels = std::move(pixels);
    return texture;
}

}  // namespace

DecodedImage decode_embedded(std::string_view png, std::string_view file_name, int channels) {
    int width = 0, height = 0, in_file = 0;
    std::unique_ptr<stbi_uc, void (*)(void*)> data(nullptr, stbi_image_free);
    if (!png.empty() && png.size() <= static_cast<std::size_t>(INT32_MAX)) {
        data.reset(stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                                         static_cast<int>(png.size()), &width, &height,
                                         &in_file, channels));
    }
    if (!data || width <= 0 || height <= 0) {
        throw AssetError("embedded " + std::string(file_name) + " is not a valid image");
    }
    DecodedImage image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    const auto size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                      static_cast<std::size_t>(channels);
    image.pixels.assign(data.get(), data.get() + size);
    return image;
}

std::string_view icon_png() { return embedded_icon_png(); }

RgbaImage window_icon() {
    DecodedImage decoded = decode_embedded(embedded_icon_png(), "icon.png", 4);
    return RgbaImage{decoded.width, decoded.height, std::move(decoded.pixels)};
}

void key_logo_pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t out[4]) {
    // Integer arithmetic throughout, so the texture is the same on every
    // compiler and platform.
    const unsigned m = std::max({r, g, b});
    const unsigned a = m <= 34 ? 0u : std::min(255u, (m - 34u) * 255u / 100u);
    out[0] = static_cast<std::uint8_t>(r * a / 255u);
    out[1] = static_cast<std::uint8_t>(g * a / 255u);
    out[2] = static_cast<std::uint8_t>(b * a / 255u);
    out[3] = static_cast<std::uint8_t>(a);
}

TextureImage key_logo() {
    // Any alpha in the file is ignored: the logo is keyed on brightness alone.
    const DecodedImage rgb = decode_embedded(embedded_logo_png(), "logo.png", 3);
    const std::size_t count = static_cast<std::size_t>(rgb.width) * rgb.height;
    std::vector<std::uint8_t> pixels(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* in = &rgb.pixels[i * 3];
        key_logo_pixel(in[0], in[1], in[2], &pixels[i * 4]);
    }
    return texture_of(rgb.width, rgb.height, std::move(pixels));
}

TextureImage backdrop_image() {
    // Decoded as RGB and given alpha 255, so the backdrop is opaque even if a
    // future file carried transparency; premultiplying by 255 changes nothing.
    const DecodedImage rgb = decode_embedded(embedded_launcher_bg_png(), "launcher-bg.png", 3);
    const std::size_t count = static_cast<std::size_t>(rgb.width) * rgb.height;
    std::vector<std::uint8_t> pixels(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        pixels[i * 4 + 0] = rgb.pixels[i * 3 + 0];
        pixels[i * 4 + 1] = rgb.pixels[i * 3 + 1];
        pixels[i * 4 + 2] = rgb.pixels[i * 3 + 2];
        pixels[i * 4 + 3] = 255;
    }
    return texture_of(rgb.width, rgb.height, std::move(pixels));
}

TextureImage make_glass_image() {
    // Two identical columns: the texture is stretched sideways over the panel,
    // and two texels keep linear filtering from sampling past the edge.
    std::vector<std::uint8_t> pixels(2 * GLASS_HEIGHT * 4);
    for (int y = 0; y < GLASS_HEIGHT; ++y) {
        // Denser over the top 18 % of the panel, uniform below. Computed in
        // single precision in exactly this order, so the rows come out the
        // same wherever the launcher is built.
        float t = static_cast<float>(y) / -255.0f / 0.18f + 1.0f;
        t = std::max(0.0f, t);
        const float scaled = t * 26.0f + 16.0f;
        const long rounded = std::lround(scaled);  // halves away from zero
        const unsigned a = static_cast<unsigned>(std::clamp(rounded, 0L, 255L));

        std::uint8_t pixel[4];
        for (int c = 0; c < 3; ++c) {
            // Premultiply the tint with rounding: floor(tint * a / 255 + 0.5).
            const unsigned premultiplied = (2u * GLASS_TINT[c] * a + 255u) / 510u;
            // The colour is weighted by alpha a second time, truncating: the
            // veil darkens more than it tints.
            pixel[c] = static_cast<std::uint8_t>(premultiplied * a / 255u);
        }
        pixel[3] = static_cast<std::uint8_t>(a);
        std::copy(pixel, pixel + 4, &pixels[(y * 2 + 0) * 4]);
        std::copy(pixel, pixel + 4, &pixels[(y * 2 + 1) * 4]);
    }
    return texture_of(2, GLASS_HEIGHT, std::move(pixels));
}

std::string_view font_sans() { return embedded_font_sans(); }
std::string_view font_mono() { return embedded_font_mono(); }

}  // namespace launcher
