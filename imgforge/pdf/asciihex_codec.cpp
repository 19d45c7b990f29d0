// The ASCIIHexDecode filter (ISO 32000-1, 7.4.2) in both directions.
//
// Exports PDFInitAsciiHexCodec.
#include "pdf/codec.h"
#include "pdf/errors.h"

namespace imgforge::pdf {
namespace {

// Converts between bytes and pairs of hexadecimal digits, one step at a time. The encoder may have
// room for only one character of a pair, so it parks the rest in pending and flushes that first on
// the next call. The decoder carries a lone first digit over in high, which lets a pair span two
// chunks, and it returns 0 on every call after a failure. Each direction handles the end marker
// and then sets endOfData.
struct HexCodec {
    PDFCodec head;
    Pending pending;  // encoder: the low digit of a byte that did not fit, or ">"
    int high;         // decoder: the pending high digit, -1 for none
    int failed;
};

constexpr char hex_digits[] = "0123456789ABCDEF";

// PDF white space (ISO 32000-1, 7.2.2): NUL, TAB, LF, FF, CR and space.
bool white(std::uint8_t c) {
    return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32;
}

// Accepts both letter cases, though the encoder writes capitals only. The result -1 covers white
// space and ">" too, which decode_step sorts out.
int digit_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int encode_step(PDFDocument*, PDFCodec* codec) {
    auto& h = *reinterpret_cast<HexCodec*>(codec);
    Step s(*codec);
    if (h.pending.flush(s)) {
        while (s.in < s.in_end && h.pending.empty()) {
            const std::uint8_t b = *s.in++;
            // The high half comes first: 0x4F becomes "4F".
            const std::uint8_t pair[2] = {std::uint8_t(hex_digits[b >> 4]),
                                          std::uint8_t(hex_digits[b & 15])};
            h.pending.put(s, pair, 2);
        }
        // The marker waits until the last chunk is used up and the pending digit is out; endOfData
        // keeps it from being added twice.
        if (s.input_done() && s.last() && h.pending.empty() && !codec->endOfData) {
            const std::uint8_t end = '>';
            h.pending.put(s, &end, 1);
            codec->endOfData = 1;
        }
    }
    s.commit();
    return 1;
}

int fail(PDFDocument* doc, HexCodec& h, Step& s, Msg what, int line) {
    s.commit();
    h.failed = 1;
    return report(doc, what, line);
}

int decode_step(PDFDocument* doc, PDFCodec* codec) {
    auto& h = *reinterpret_cast<HexCodec*>(codec);
    if (h.failed) return 0;
    Step s(*codec);
    // A character yields at most one byte, so checking for one free output byte is enough and the
    // decoder needs no pending output.
    while (!codec->endOfData && s.in < s.in_end && s.out < s.out_end) {
        const std::uint8_t c = *s.in++;
        const int v = digit_value(c);
        if (v >= 0) {
            // With "4" ending one chunk and "F" starting the next, high holds 4 between the calls
            // and the byte becomes 0x4F.
            if (h.high < 0) {
                h.high = v;
            } else {
                *s.out++ = std::uint8_t(h.high << 4 | v);
                h.high = -1;
            }
        } else if (c == '>') {
            // An odd digit count is legal: the last digit counts as if a 0 followed, so "7>" gives
            // 0x70.
            if (h.high >= 0) *s.out++ = std::uint8_t(h.high << 4);
            h.high = -1;
            codec->endOfData = 1;
        } else if (!white(c)) {
            return fail(doc, h, s, Msg::hex_invalid, __LINE__);
        }
    }
    // Input that runs out without ">" is an error, but only once the last chunk has been consumed.
    if (!codec->endOfData && s.input_done() && s.last())
        return fail(doc, h, s, Msg::hex_premature, __LINE__);
    s.commit();
    return 1;
}

}  // namespace
}  // namespace imgforge::pdf

using namespace imgforge::pdf;

extern "C" PDFCodec* PDFInitAsciiHexCodec(PDFDocument* doc, PDFObject* stream, PDFObject*,
                                          int encode) {
    auto* h = new_codec<HexCodec>(stream, encode, encode ? encode_step : decode_step);
    if (h == nullptr) {
        PDF_NO_MEMORY(doc, "pdf_asciihex");
        return nullptr;
    }
    h->head.chunkwise = 1;
    // Zero is a valid digit, so "none" needs its own value; with 0 here the first digit would be
    // taken as the second of a pair.
    h->high = -1;
    return &h->head;
}
