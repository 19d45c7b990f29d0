// The program's resources, computed at build time. Bitmap 105, the banner across the top of
// both dialogs (200 by 37 pixels, 24 bits), a packed device-independent bitmap: a blue band
// darkening upwards, an orange rule along its foot and a white page with grey text lines at
// its left. Icon 105, the program's icon, 16 and 32 pixels square in 32 bits with alpha: a
// white page with grey text lines and a red badge with a white bar, the removal mark.
#include <array>
#include <cstdint>

#include "bpcom.h"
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

template <size_t N>
constexpr void put_le32(std::array<uint8_t, N>& b, int at, uint32_t v) {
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

struct Argb {
    uint8_t a, r, g, b;
};

// The icon's colour at x, y counted from the top, on a 16-unit grid of size / 16 pixels.
constexpr Argb icon_pixel(int x, int y, int size) {
    const int u = size / 16;
    // The badge: a disc of radius 3.5 units about 11.5, 11.5, in doubled pixel-centre units.
    const int dx = 2 * x + 1 - 23 * u, dy = 2 * y + 1 - 23 * u;
    if (dx * dx + dy * dy <= 49 * u * u) {
        const bool bar = y >= 11 * u && y < 12 * u && x >= 9 * u && x < 14 * u;
        return bar ? Argb{0xFF, 0xFF, 0xFF, 0xFF} : Argb{0xFF, 0xD0, 0x20, 0x20};
    }
    if (x < 3 * u || x >= 13 * u || y < u || y >= 15 * u) return Argb{0, 0, 0, 0};
    if (x == 3 * u || x == 13 * u - 1 || y == u || y == 15 * u - 1) return Argb{0xFF, 0x40, 0x40, 0x40};
    const int line = y / u;
    if (x >= 5 * u && x < 11 * u && line >= 4 && line <= 10 && line % 2 == 0) return Argb{0xFF, 0x80, 0x80, 0x80};
    return Argb{0xFF, 0xFF, 0xFF, 0xFF};
}

// An RT_ICON image: the 40-byte header with twice the height, the BGRA rows bottom-up, then
// the AND mask (one bit a pixel, rows padded to 32 bits) set where the alpha is 0.
constexpr int mask_stride_bytes(int size) { return (size + 31) / 32 * 4; }
constexpr int icon_bytes(int size) { return header_bytes + size * size * 4 + mask_stride_bytes(size) * size; }

template <int Size>
constexpr std::array<uint8_t, icon_bytes(Size)> make_icon() {
    std::array<uint8_t, icon_bytes(Size)> b{};
    put_le32(b, 0, header_bytes);
    put_le32(b, 4, Size);
    put_le32(b, 8, 2 * Size);
    b[12] = 1;
    b[14] = 32;
    put_le32(b, 20, uint32_t(icon_bytes(Size) - header_bytes));
    const int mask_at = header_bytes + Size * Size * 4;
    for (int row = 0; row < Size; ++row)
        for (int x = 0; x < Size; ++x) {
            const Argb c = icon_pixel(x, Size - 1 - row, Size);
            const int at = header_bytes + (row * Size + x) * 4;
            b[size_t(at)] = c.b;
            b[size_t(at + 1)] = c.g;
            b[size_t(at + 2)] = c.r;
            b[size_t(at + 3)] = c.a;
            if (c.a == 0) b[size_t(mask_at + row * mask_stride_bytes(Size) + x / 8)] |= uint8_t(0x80 >> (x % 8));
        }
    return b;
}

constexpr std::array<uint8_t, icon_bytes(16)> icon_16 = make_icon<16>();
constexpr std::array<uint8_t, icon_bytes(32)> icon_32 = make_icon<32>();
constexpr uint16_t icon_16_id = 1, icon_32_id = 2;

// The group: an ICO file's directory whose entries name their RT_ICON resource.
constexpr std::array<uint8_t, 6 + 2 * 14> make_icon_group() {
    std::array<uint8_t, 6 + 2 * 14> g{};
    g[2] = 1;  // type: icon
    g[4] = 2;  // images
    const int sizes[] = {16, 32};
    const uint16_t ids[] = {icon_16_id, icon_32_id};
    for (int i = 0; i < 2; ++i) {
        const int at = 6 + 14 * i;
        g[size_t(at)] = uint8_t(sizes[i]);
        g[size_t(at + 1)] = uint8_t(sizes[i]);
        g[size_t(at + 4)] = 1;   // planes
        g[size_t(at + 6)] = 32;  // bits a pixel
        put_le32(g, at + 8, uint32_t(icon_bytes(sizes[i])));
        g[size_t(at + 12)] = uint8_t(ids[i]);
        g[size_t(at + 13)] = uint8_t(ids[i] >> 8);
    }
    return g;
}

constexpr std::array<uint8_t, 6 + 2 * 14> icon_group = make_icon_group();

}  // namespace

// Found by the layer as the executable's own table (LoadBitmapW of the null module).
extern "C" __attribute__((visibility("default"))) const BP_RESOURCE_ENTRY BpProgramResourceTable[] = {
    {RT_BITMAP, MAKEINTRESOURCEW(105), banner.data(), uint32_t(banner.size())},
    {RT_GROUP_ICON, MAKEINTRESOURCEW(105), icon_group.data(), uint32_t(icon_group.size())},
    {RT_ICON, MAKEINTRESOURCEW(icon_16_id), icon_16.data(), uint32_t(icon_16.size())},
    {RT_ICON, MAKEINTRESOURCEW(icon_32_id), icon_32.data(), uint32_t(icon_32.size())},
    {nullptr, nullptr, nullptr, 0},
};
