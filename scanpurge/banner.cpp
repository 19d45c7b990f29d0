// The program's resources: bitmap 105, the banner across the top of both dialogs (200 by
// 37 pixels, 24 bits), as a packed device-independent bitmap computed at build time. A
// blue band darkening upwards, an orange rule along its foot and a white page with grey
// text lines at its left.
#include <array>
#include <cstdint>

#include "bpdesk.h"

namespace {

constexpr int width_px = 200, height_px = 37;
constexpr int stride_bytes = width_px * 3;  // 600, already a multiple of 4
constexpr int header_bytes = 40;
constexpr int total_bytes = header_bytes + stride_bytes * height_px;

struct Rgb {
    uint8_t r, g, b;
};

// The colour at x, y counted from the top.
constexpr Rgb banner_pixel(int x, int y) {
    if (y >= height_px - 3) return Rgb{0xF0, 0x90, 0x20};
    if (x >= 8 && x < 28 && y >= 5 && y < 31) {
        const bool text_line = x >= 11 && x < 25 && (y - 10) % 4 == 0 && y >= 10 && y <= 26;
        return text_line ? Rgb{0x80, 0x80, 0x80} : Rgb{0xFF, 0xFF, 0xFF};
    }
    return Rgb{uint8_t(0x10 + 0x20 * y / 33), uint8_t(0x3A + 0x36 * y / 33), uint8_t(0x80 + 0x40 * y / 33)};
}

constexpr void put_le32(std::array<uint8_t, total_bytes>& b, int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[size_t(at + i)] = uint8_t(v >> (8 * i));
}

constexpr std::array<uint8_t, total_bytes> make_banner() {
    std::array<uint8_t, total_bytes> b{};
    put_le32(b, 0, header_bytes);
    put_le32(b, 4, width_px);
    put_le32(b, 8, height_px);
    b[12] = 1;   // planes
    b[14] = 24;  // bits a pixel
    put_le32(b, 20, uint32_t(stride_bytes * height_px));
    // Rows bottom-up, each pixel blue, green, red.
    for (int row = 0; row < height_px; ++row)
        for (int x = 0; x < width_px; ++x) {
            const Rgb c = banner_pixel(x, height_px - 1 - row);
            const int at = header_bytes + row * stride_bytes + x * 3;
            b[size_t(at)] = c.b;
            b[size_t(at + 1)] = c.g;
            b[size_t(at + 2)] = c.r;
        }
    return b;
}

constexpr std::array<uint8_t, total_bytes> banner = make_banner();

}  // namespace

// Found by the layer as the executable's own table (LoadBitmapW of the null module).
extern "C" __attribute__((visibility("default"))) const BP_RESOURCE_ENTRY BpProgramResourceTable[] = {
    {RT_BITMAP, MAKEINTRESOURCEW(105), banner.data(), uint32_t(banner.size())},
    {nullptr, nullptr, nullptr, 0},
};
