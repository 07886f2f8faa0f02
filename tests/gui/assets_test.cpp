// The built-in pictures: the committed files, the decoding, the logo keying,
// the backdrop conversion, the glass gradient and the fonts.
//
// Pixels are checked against ImageMagick's own decoding of the committed
// PNGs, run at test time, so a fault in our decoder set-up (wrong channel
// count, alpha handling, row order) shows as a mismatch.
#include "gui/assets.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb/stb_truetype.h>

namespace launcher {

// Declared in launcher itself, above the unnamed namespace, so that the names link to the
// program's own definitions. Inside the unnamed namespace they would be separate internal
// functions with no body.
std::string_view embedded_icon_png();
std::string_view embedded_logo_png();
std::string_view embedded_launcher_bg_png();

namespace {

const std::filesystem::path assets_dir = std::filesystem::path(TEST_SOURCE_DIR) / "assets";

// A file that cannot be opened gives an empty string, not an error, so callers notice it through
// their size or content checks. Binary mode keeps every byte as stored.
std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ImageMagick's decoding of a picture as 8-bit "rgb" or "rgba" bytes, made
// at build time (tests/gui/CMakeLists.txt).
std::vector<std::uint8_t> magick_pixels(const char* file, const char* format) {
    // The format is appended to the full file name: "icon.png" with "rgba" reads "icon.png.rgba".
    // The bytes are bare samples without a header, so the vector's size has to be checked before
    // it is indexed by pixel.
    const std::string bytes =
        read_bytes(std::filesystem::path(ASSETS_EXPECTED_DIR) / (std::string(file) + "." + format));
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Runs key_logo_pixel, which writes through a pointer, and returns the four bytes by value so that
// whole pixels can be compared at once.
std::array<std::uint8_t, 4> key(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::array<std::uint8_t, 4> out{};
    key_logo_pixel(r, g, b, out.data());
    return out;
}

std::array<std::uint8_t, 4> pixel_at(const std::vector<std::uint8_t>& pixels, int width, int x, int y) {
    // Rows are stored top to bottom without padding, four bytes a pixel: (128, 128) in a 256 wide
    // picture starts at (128 * 256 + 128) * 4 = 131584. Nothing checks the range here, so callers
    // compare the buffer's size first.
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

using Rgba = std::array<std::uint8_t, 4>;

}  // namespace

// --- The committed files ------------------------------------------------------

struct PngHeaderCase {
    const char* file;
    std::uint32_t width;
    std::uint32_t height;
    int colour_type;  // 2: RGB, 6: RGBA
};

// GoogleTest finds this overload through the argument's namespace, so it must stay in launcher
// beside the struct. Without it a failing case would be shown as raw bytes.
void PrintTo(const PngHeaderCase& c, std::ostream* os) { *os << c.file; }

// Carries no state; it only ties the parameter type to the suite name that TEST_P and
// INSTANTIATE_TEST_SUITE_P share.
class PngHeader : public testing::TestWithParam<PngHeaderCase> {};

TEST_P(PngHeader, HasTheExpectedSizeAndEightBitColourType) {
    const auto& c = GetParam();
    const std::string bytes = read_bytes(assets_dir / c.file);
    // 33 bytes are the 8 byte signature plus the whole IHDR chunk: 4 of length, 4 of type, 13 of
    // data and 4 of checksum. It is an ASSERT because the fixed offsets below would otherwise read
    // past the end of a short or absent file.
    ASSERT_GE(bytes.size(), 33u) << c.file;
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(bytes.substr(12, 4), "IHDR");
    auto be32 = [&](std::size_t at) {
        // PNG stores numbers with the high byte first: a width of 1000 is 00 00 03 E8, that is 3 *
        // 256 + 232. Each char passes through uint8_t first, because where char is signed E8 would
        // widen to a negative number and fill the upper bits with ones.
        return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
    };
    // IHDR's data begins at offset 16: width, height, then one byte each for bit depth (24) and
    // colour type (25).
    EXPECT_EQ(be32(16), c.width);
    EXPECT_EQ(be32(20), c.height);
    EXPECT_EQ(int(std::uint8_t(bytes[24])), 8) << "bit depth";
    EXPECT_EQ(int(std::uint8_t(bytes[25])), c.colour_type) << "colour type";
}

INSTANTIATE_TEST_SUITE_P(Assets, PngHeader,
                         testing::Values(PngHeaderCase{"icon.png", 256, 256, 6},
                                         PngHeaderCase{"logo.png", 1000, 286, 2},
                                         PngHeaderCase{"launcher-bg.png", 900, 520, 2}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "launcher-bg.png" becomes "launcher_bg_png".
                             std::string name = info.param.file;
                             for (auto& ch : name) if (ch == '.' || ch == '-') ch = '_';
                             return name;
                         });

TEST(Embedded, BytesAreTheCommittedFiles) {
    EXPECT_EQ(embedded_icon_png(), read_bytes(assets_dir / "icon.png"));
    EXPECT_EQ(embedded_logo_png(), read_bytes(assets_dir / "logo.png"));
    EXPECT_EQ(embedded_launcher_bg_png(), read_bytes(assets_dir / "launcher-bg.png"));
    // The accessor must hand out the same encoded bytes, not decoded pixels.
    EXPECT_EQ(icon_png(), read_bytes(assets_dir / "icon.png"));
}

// The list is compared as one string, trailing space included, so a lacking, extra or reordered
// size fails.
TEST(Embedded, WindowsIconHoldsEverySizeFrom16To256) {
    // As ImageMagick lists the images in the .ico, largest first.
    EXPECT_EQ(read_bytes(std::filesystem::path(ASSETS_EXPECTED_DIR) / "launcher.ico.sizes"),
              "256x256 128x128 64x64 48x48 32x32 24x24 16x16 ");
}

// --- Decoding ------------------------------------------------------------------

TEST(WindowIcon, IsTheStraightRgbaOfIconPng) {
    const RgbaImage icon = window_icon();
    EXPECT_EQ(icon.width, 256);
    EXPECT_EQ(icon.height, 256);
    const auto expected = magick_pixels("icon.png", "rgba");
    ASSERT_EQ(icon.pixels.size(), expected.size());
    // Compared as a single bool: a failure says that some of the 262144 bytes differ, not which.
    EXPECT_TRUE(icon.pixels == expected);
    // Transparent outside the rounded square, opaque in the middle.
    EXPECT_EQ(pixel_at(icon.pixels, 256, 0, 0)[3], 0);
    EXPECT_EQ(pixel_at(icon.pixels, 256, 128, 128)[3], 255);
}

TEST(Decode, DropsOrAddsAlphaOnRequest) {
    // The file holds RGBA, so asking for 3 channels has to drop the alpha and leave the colours as
    // they are.
    const DecodedImage rgb = decode_embedded(embedded_icon_png(), "icon.png", 3);
    EXPECT_EQ(rgb.channels, 3);
    EXPECT_EQ(rgb.pixels.size(), 256u * 256u * 3u);
    EXPECT_TRUE(rgb.pixels == magick_pixels("icon.png", "rgb"));

    // The opposite direction: the file holds RGB, so the fourth channel has to be made up, as
    // fully opaque.
    const DecodedImage rgba = decode_embedded(embedded_logo_png(), "logo.png", 4);
    EXPECT_EQ(rgba.channels, 4);
    ASSERT_EQ(rgba.pixels.size(), 1000u * 286u * 4u);
    // Starts at the first alpha byte and steps over whole pixels. ASSERT stops at the first bad
    // one instead of printing up to 286000 failures.
    for (std::size_t i = 3; i < rgba.pixels.size(); i += 4) ASSERT_EQ(rgba.pixels[i], 255) << "pixel " << i / 4;
}

struct BrokenCase {
    const char* what;
    // An owning string, so the case keeps its bytes alive for the whole test.
    std::string bytes;
    // Only the name the error must mention; the bytes need not come from that file.
    const char* file_name;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.what; }

class BrokenPicture : public testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenPicture, NamesTheFile) {
    const auto& c = GetParam();
    try {
        decode_embedded(c.bytes, c.file_name, 4);
        // Reached only if nothing was thrown. An exception of another type passes the handler
        // below and GoogleTest reports it as a failure.
        FAIL() << c.what << " decoded";
    } catch (const AssetError& e) {
        EXPECT_EQ(std::string(e.what()), std::string("embedded ") + c.file_name + " is not a valid image");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Assets, BrokenPicture,
    testing::Values(BrokenCase{"empty", "", "icon.png"},
                    BrokenCase{"not a PNG", "GIF89a not a png at all", "logo.png"},
                    BrokenCase{"truncated", std::string(embedded_icon_png().substr(0, 200)), "launcher-bg.png"},
                    BrokenCase{"signature only", std::string("\x89PNG\r\n\x1a\n", 8), "icon.png"}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (auto& ch : name) if (ch == ' ') ch = '_';
        return name;
    });

// --- The logo ---------------------------------------------------------------------

struct KeyCase {
    std::array<std::uint8_t, 3> in;
    Rgba out;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << "(" << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]) << ")";
}

class LogoKey : public testing::TestWithParam<KeyCase> {};

TEST_P(LogoKey, KeysByTheBrightestChannel) {
    const auto& c = GetParam();
    EXPECT_EQ(key(c.in[0], c.in[1], c.in[2]), c.out)
        << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]);
}

INSTANTIATE_TEST_SUITE_P(
    Assets, LogoKey,
    testing::Values(
        KeyCase{{34, 20, 10}, {0, 0, 0, 0}},           // at the threshold: gone
        KeyCase{{0, 0, 0}, {0, 0, 0, 0}},
        KeyCase{{35, 0, 0}, {0, 0, 0, 2}},             // first visible step, 2.55 rounded down
        KeyCase{{84, 84, 84}, {41, 41, 41, 127}},      // half way
        KeyCase{{10, 70, 20}, {3, 24, 7, 91}},         // the brightest channel decides, not red
        KeyCase{{133, 60, 0}, {131, 59, 0, 252}},      // one below opaque
        KeyCase{{134, 0, 0}, {134, 0, 0, 255}},        // opaque from 134
        KeyCase{{0, 200, 100}, {0, 200, 100, 255}},    // capped at 255, colour kept
        KeyCase{{255, 255, 255}, {255, 255, 255, 255}}));

TEST(Logo, TextureIsTheKeyedDecodingOfLogoPng) {
    const TextureImage logo = key_logo();
    EXPECT_EQ(logo.width, 1000);
    EXPECT_EQ(logo.height, 286);
    EXPECT_EQ(logo.source_width, 1000.0f);
    EXPECT_EQ(logo.source_height, 286.0f);
    const auto rgb = magick_pixels("logo.png", "rgb");
    ASSERT_EQ(rgb.size(), 1000u * 286u * 3u);
    // Both sizes are asserted because the loop indexes the two buffers without further checks.
    ASSERT_EQ(logo.pixels.size(), 1000u * 286u * 4u);
    std::size_t transparent = 0, opaque = 0, mismatches = 0;
    for (std::size_t i = 0; i < 1000u * 286u; ++i) {
        // The expected pixel comes from the same key_logo_pixel, fed with ImageMagick's colours.
        // This therefore checks the decoding and that each pixel is keyed in its place; the
        // arithmetic is left to the LogoKey cases.
        const Rgba want = key(rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]);
        const Rgba got{logo.pixels[i * 4], logo.pixels[i * 4 + 1], logo.pixels[i * 4 + 2], logo.pixels[i * 4 + 3]};
        // Counted rather than expected one by one, so a wrong decoding gives one failure and not
        // thousands.
        if (got != want) ++mismatches;
        if (got[3] == 0) ++transparent;
        if (got[3] == 255) ++opaque;
    }
    EXPECT_EQ(mismatches, 0u);
    // The wordmark stands on a black ground that vanishes entirely.
    EXPECT_EQ(pixel_at(logo.pixels, 1000, 0, 0), (Rgba{0, 0, 0, 0}));
    // More than 95333 pixels must be clear and more than 14300 opaque. The mismatch count alone
    // would not notice a keying that blanks or keeps everything, since both sides share it.
    EXPECT_GT(transparent, 1000u * 286u / 3);
    EXPECT_GT(opaque, 1000u * 286u / 20);
}

// --- The backdrop -----------------------------------------------------------------

TEST(Backdrop, IsThePngWithAlpha255) {
    const TextureImage backdrop = backdrop_image();
    EXPECT_EQ(backdrop.width, 900);
    EXPECT_EQ(backdrop.height, 520);
    EXPECT_EQ(backdrop.source_width, 900.0f);
    EXPECT_EQ(backdrop.source_height, 520.0f);
    const auto rgb = magick_pixels("launcher-bg.png", "rgb");
    ASSERT_EQ(rgb.size(), 900u * 520u * 3u);
    ASSERT_EQ(backdrop.pixels.size(), 900u * 520u * 4u);
    std::vector<std::uint8_t> expected(900u * 520u * 4u);
    for (std::size_t i = 0; i < 900u * 520u; ++i) {
        // Three source bytes become four: pixel 2 is read from bytes 6 to 8 and written to bytes 8
        // to 11.
        expected[i * 4] = rgb[i * 3];
        expected[i * 4 + 1] = rgb[i * 3 + 1];
        expected[i * 4 + 2] = rgb[i * 3 + 2];
        // At alpha 255 premultiplied and straight colours are the same, so the file's colours are
        // expected unchanged.
        expected[i * 4 + 3] = 255;
    }
    EXPECT_TRUE(backdrop.pixels == expected);
}

// --- The glass ----------------------------------------------------------------------

TEST(Glass, IsTwoIdenticalColumnsOf256Rows) {
    const TextureImage glass = make_glass_image();
    EXPECT_EQ(glass.width, 2);
    EXPECT_EQ(glass.height, 256);
    EXPECT_EQ(glass.source_width, 2.0f);
    EXPECT_EQ(glass.source_height, 256.0f);
    ASSERT_EQ(glass.pixels.size(), 2u * 256u * 4u);
    // The other glass tests read column 0 only; this equality lets their results stand for both
    // columns.
    for (int y = 0; y < 256; ++y) EXPECT_EQ(pixel_at(glass.pixels, 2, 0, y), pixel_at(glass.pixels, 2, 1, y)) << "row " << y;
}

struct GlassRow {
    int y;
    Rgba pixel;
};

void PrintTo(const GlassRow& c, std::ostream* os) { *os << "row " << c.y; }

class GlassRows : public testing::TestWithParam<GlassRow> {};

TEST_P(GlassRows, MatchTheWorkedValues) {
    const TextureImage glass = make_glass_image();
    EXPECT_EQ(pixel_at(glass.pixels, 2, 0, GetParam().y), GetParam().pixel) << "row " << GetParam().y;
}

// Rows 45 and 46 pin the end of the gradient: 45 still has a red of 1 and alpha 17, while 46 is
// already the plain {0, 0, 0, 16} of the rows below.
INSTANTIATE_TEST_SUITE_P(Assets, GlassRows,
                         testing::Values(GlassRow{0, {6, 5, 4, 42}}, GlassRow{1, {5, 5, 4, 41}},
                                         GlassRow{10, {4, 4, 3, 36}}, GlassRow{20, {3, 3, 2, 31}},
                                         GlassRow{45, {1, 0, 0, 17}}, GlassRow{46, {0, 0, 0, 16}}),
                         [](const auto& info) { return "row_" + std::to_string(info.param.y); });

TEST(Glass, AlphaFallsOverTheTopRowsThenStaysAt16) {
    // Rows 15 and 45 lie just above a half (33.503, 16.510): truncating
    // instead of rounding shows there.
    const int top[47] = {42, 41, 41, 40, 40, 39, 39, 38, 37, 37, 36, 36, 35, 35, 34, 34,
                         33, 32, 32, 31, 31, 30, 30, 29, 28, 28, 27, 27, 26, 26, 25, 24,
                         24, 23, 23, 22, 22, 21, 20, 20, 19, 19, 18, 18, 17, 17, 16};
    const TextureImage glass = make_glass_image();
    for (int y = 0; y < 256; ++y) {
        const Rgba p = pixel_at(glass.pixels, 2, 0, y);
        // The table covers only the alpha of rows 0 to 46; the remaining 209 rows are compared as
        // whole pixels.
        if (y < 47) {
            EXPECT_EQ(p[3], top[y]) << "row " << y;
        } else {
            EXPECT_EQ(p, (Rgba{0, 0, 0, 16})) << "row " << y;
        }
    }
}

// --- The fonts ------------------------------------------------------------------------

struct FontCase {
    // Also used as the test's name suffix without any replacing, so it must hold only letters,
    // digits and underscores.
    const char* name;
    // A function rather than the bytes, so the font is fetched when the test runs.
    std::string_view (*bytes)();
    const char* file;
};

void PrintTo(const FontCase& c, std::ostream* os) { *os << c.name; }

class Font : public testing::TestWithParam<FontCase> {};

TEST_P(Font, IsTheDejaVuFileWithTheGlyphsTheScreenUses) {
    const auto& c = GetParam();
    const std::string_view bytes = c.bytes();
    EXPECT_EQ(bytes, read_bytes(std::filesystem::path(DEJAVU_FONT_DIR) / c.file));
    stbtt_fontinfo font;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // stbtt_InitFont returns 0 for data it cannot use. The font info keeps pointing into the data
    // instead of copying it, so the bytes must outlive the glyph lookups below.
    ASSERT_TRUE(stbtt_InitFont(&font, data, stbtt_GetFontOffsetForIndex(data, 0)));
    // The title buttons' "—" and "×", the folder button's "…", and text.
    for (int codepoint : {0x2014, 0x00D7, 0x2026, int('A'), int('z'), int('0'), int('/')}) {
        // Index 0 is what a font answers for a character it does not have.
        EXPECT_NE(stbtt_FindGlyphIndex(&font, codepoint), 0) << c.name << " lacks U+" << std::hex << codepoint;
    }
}

INSTANTIATE_TEST_SUITE_P(Assets, Font,
                         testing::Values(FontCase{"sans", font_sans, "DejaVuSans.ttf"},
                                         FontCase{"mono", font_mono, "DejaVuSansMono.ttf"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace launcher
