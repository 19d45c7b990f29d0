// Fuzz target of the fax row codec's decoders. Input: a 4-byte header (byte 0: bits 0-1
// the coding, 0 modified Huffman, 1 T.4 one-dimensional, 2 T.4 two-dimensional, 3 T.6;
// bits 2-3 the row alignment (3 counts as 2); bit 4 K of the re-encoding, 2 or 4; bits
// 5-7 the piece size, 0 the whole input in one call, else 2^(n-1) bytes a call; then the
// width - 1 low byte first (12 bits) and the height - 1), then the coded strip. A strip
// that decodes is encoded again with the same coding and must decode to the same rows.
// Seeds: tests/fuzz/make_faxdec_seeds.py.
#include <cstdint>
#include <cstring>
#include <vector>

#include "faxcodec.h"

#include "fuzz_reach.h"

namespace {

struct Strip {
    int coding, alignment, two_d, k, width, height;
};

struct Framed {
    int stride;
    std::vector<std::uint32_t> words;
    Framed(int width, int height) : stride((width + 64 + 31) / 32 * 4), words(std::size_t(stride / 4) * (height + 64)) {}
};

int decode(const Strip& s, const std::uint8_t* in, std::size_t size, std::size_t piece, Framed& f) {
    std::size_t block = 0;
    if (faxDecoderSize(nullptr, s.width + 64, &block)) return -1;
    std::vector<std::uint64_t> state(block / 8 + 1);
    auto* d = reinterpret_cast<FaxDecoder*>(state.data());
    if (faxDecoderInit(nullptr, d, s.width + 64, s.two_d, s.alignment, block)) return -1;
    static const std::uint8_t none = 0;
    std::size_t pos = 0;
    // Every call consumes its piece or ends the strip, so the calls are bounded.
    for (int first = 1;; first = 0) {
        const std::size_t n = piece && size - pos > piece ? piece : size - pos;
        const int final = pos + n == size;
        int complete = 0, used_up = 0, pct = 0;
        std::size_t used = 0;
        const std::uint8_t* at = n ? in + pos : &none;
        int r;
        if (s.coding == 0)
            r = faxDecodeMH(nullptr, d, f.words.data(), 32, s.height, f.stride, 0, at, n, !first, !first, final,
                            &complete, &used_up, &pct, &used);
        else if (s.coding == 3)
            r = faxDecodeT6(nullptr, d, f.words.data(), 32, s.height, f.stride, 0, at, n, !first, !first, final,
                            &complete, &used_up, &pct, &used);
        else
            r = faxDecodeT4(nullptr, d, f.words.data(), 32, s.height, f.stride, 0, at, n, !first, !first, final,
                            &complete, &used_up, &pct, &used);
        if (r) return r;
        if (complete) return 0;
        if (used > n) __builtin_trap();
        pos += used;
        if (final) return -1;
    }
}

std::vector<std::uint8_t> encode(const Strip& s, Framed& f) {
    std::size_t block = 0;
    std::vector<std::uint8_t> out;
    if (faxEncoderSize(nullptr, s.width + 64, &block)) return out;
    std::vector<std::uint64_t> state(block / 8 + 1);
    auto* e = reinterpret_cast<FaxEncoder*>(state.data());
    const int align = s.coding == 0 && s.alignment == FAX_ALIGN_NONE ? FAX_ALIGN_BYTE : s.alignment;
    if (faxEncoderInit(nullptr, e, s.width + 64, s.two_d, s.k, align, block)) return out;
    std::vector<std::uint8_t> buf(97);  // odd pieces, so output fills mid-row
    int complete = 0, full = 0, pct = 0;
    for (int first = 1; !complete; first = 0) {
        std::size_t n = 0;
        int r;
        if (s.coding == 0)
            r = faxEncodeMH(nullptr, e, f.words.data(), s.width + 64, 32, s.height, f.stride, buf.data(), buf.size(),
                            !first, !first, 0, &complete, &full, &pct, &n);
        else if (s.coding == 3)
            r = faxEncodeT6(nullptr, e, f.words.data(), s.width + 64, 32, s.height, f.stride, buf.data(), buf.size(),
                            !first, !first, &complete, &full, &pct, &n);
        else
            r = faxEncodeT4(nullptr, e, f.words.data(), s.width + 64, 32, s.height, f.stride, buf.data(), buf.size(),
                            !first, !first, &complete, &full, &pct, &n);
        if (r || (!complete && !full)) __builtin_trap();
        out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n));
    }
    for (;;) {
        std::size_t n = 0;
        const int r = faxEncodeFlush(nullptr, e, buf.data(), buf.size(), &n);
        out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n));
        if (r == 0) break;
        if (r != IPS_BUFFER_OVERFLOW) __builtin_trap();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    Strip s{};
    s.coding = data[0] & 3;
    s.alignment = (data[0] >> 2) & 3;
    if (s.alignment == 3) s.alignment = FAX_ALIGN_NONE;
    if (s.coding == 0 && s.alignment == FAX_ALIGN_NONE) s.alignment = FAX_ALIGN_BYTE;
    s.two_d = s.coding == 2;
    s.k = data[0] & 16 ? 4 : 2;
    const int piece_code = data[0] >> 5;
    const std::size_t piece = piece_code ? std::size_t(1) << (piece_code - 1) : 0;
    // Sizes are limited before anything is decoded: at most 4096 x 256 pixels.
    s.width = ((data[1] | data[2] << 8) & 0xFFF) + 1;
    s.height = data[3] + 1;
    Framed f(s.width, s.height);
    if (decode(s, data + 4, size - 4, piece, f) != 0) return 0;
    fuzzreach::mark();
    const std::vector<std::uint8_t> again = encode(s, f);
    Framed g(s.width, s.height);
    if (decode(s, again.data(), again.size(), 0, g) != 0 || g.words != f.words) __builtin_trap();
    return 0;
}
