// Bitmap resources (include/bpdesk.h): a module's RT_BITMAP entry is a packed
// device-independent bitmap, the BMP file's content after its 14-byte file header.
#include <cstring>
#include <vector>

#include "bpdesk.h"
#include "fileinfo.h"

namespace {

// Turns a packed bitmap resource into a bitmap handle, checking header, colour table and pixel
// rows against the resource's size before CreateDIBitmap sees them. The three parts follow one
// another, so each offset is derived from the one before.
uint32_t le32(const uint8_t* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }
uint16_t le16(const uint8_t* b) { return uint16_t(b[0] | b[1] << 8); }

}  // namespace

extern "C" HBITMAP LoadBitmapW(HMODULE module, const WCHAR* name) {
    HRSRC found = FindResourceW(module, name, RT_BITMAP);
    if (found == nullptr) return briskplat::fail(ERROR_RESOURCE_NAME_NOT_FOUND), nullptr;
    const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(module, found)));
    const size_t size = SizeofResource(module, found);
    constexpr size_t header_bytes = 40;
    // A longer header is accepted: its own size field says where the colour table starts, and the
    // fields beyond the first 40 bytes are not used.
    if (bytes == nullptr || size < header_bytes || le32(bytes) < header_bytes || le32(bytes) > size)
        return briskplat::fail(ERROR_INVALID_DATA), nullptr;
    try {
        // The header is read field by field: the resource's bytes need not be aligned.
        BITMAPINFOHEADER h{};
        h.biSize = DWORD(header_bytes);
        h.biWidth = LONG(int32_t(le32(bytes + 4)));
        h.biHeight = LONG(int32_t(le32(bytes + 8)));
        h.biPlanes = le16(bytes + 12);
        h.biBitCount = le16(bytes + 14);
        h.biCompression = le32(bytes + 16);
        h.biClrUsed = le32(bytes + 32);
        // A negative height, which marks rows stored top-down, is refused along with zero.
        if (h.biWidth <= 0 || h.biHeight <= 0 || h.biPlanes != 1) return briskplat::fail(ERROR_INVALID_DATA), nullptr;
        // A count of zero means the full table: 4 bits per pixel give 16 entries. Above 8 bits no
        // table is expected.
        const uint64_t colours =
            h.biBitCount <= 8 ? (h.biClrUsed != 0 ? uint64_t(h.biClrUsed) : uint64_t(1) << h.biBitCount) : 0;
        const uint64_t table_at = le32(bytes), bits_at = table_at + colours * 4;
        // Rows are padded to 32 bits: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 * 4 = 12
        // bytes.
        const uint64_t stride = (uint64_t(h.biWidth) * h.biBitCount + 31) / 32 * 4;
        // bits_at is tested before the subtraction, which would otherwise wrap.
        if (colours > 256 || bits_at > size || stride * uint64_t(h.biHeight) > size - bits_at)
            return briskplat::fail(ERROR_INVALID_DATA), nullptr;
        // Sized for 256 entries and zeroed, so entries the resource lacks are black.
        std::vector<uint8_t> info(sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD));
        std::memcpy(info.data(), &h, sizeof h);
        std::memcpy(info.data() + sizeof h, bytes + table_at, size_t(colours) * 4);
        HBITMAP bitmap = CreateDIBitmap(nullptr, &h, CBM_INIT, bytes + bits_at,
                                        reinterpret_cast<const BITMAPINFO*>(info.data()), DIB_RGB_COLORS);
        if (bitmap == nullptr) briskplat::fail(ERROR_INVALID_DATA);
        return bitmap;
    } catch (...) {
        return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    }
}
