// The ASCII85Decode filter (ISO 32000-1, 7.4.3) in both directions.
//
// Exports PDFInitAscii85Codec.
#include "pdf/codec.h"
#include "pdf/errors.h"

namespace imgforge::pdf {
namespace {

// Converts between bytes and base-85 text, four bytes to five characters, one step at a time. Both
// directions keep an unfinished group in A85Codec between calls, so chunk borders may fall
// anywhere. Output that does not fit waits in pending, and each step flushes that before it takes
// more input. The encoder closes with the end marker after the last chunk; the decoder stops at
// that marker and keeps refusing work once it has failed.
constexpr int line_chars = 80;

struct A85Codec {
    // Must stay the first member: the step functions cast the PDFCodec pointer they receive to
    // A85Codec.
    PDFCodec head;
    Pending pending;
    // Five digits reach 85^5 - 1 = 4437053124, more than 32 bits hold, so the wider type lets
    // put_bytes notice an overflow.
    std::uint64_t value;  // decoder: the digits of the group so far
    int digits;           // decoder: digits in the group; encoder: bytes in group
    std::uint8_t group[4];
    int column;           // encoder: characters on the current line
    int tilde;            // decoder: "~" seen, ">" must follow
    int failed;
};

bool white(std::uint8_t c) {
    return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32;
}

// Appends c to a unit, breaking the line first when it is full.
void add_char(A85Codec& a, std::uint8_t* unit, std::size_t& n, std::uint8_t c) {
    if (a.column == line_chars) {
        unit[n++] = '\n';
        a.column = 0;
    }
    unit[n++] = c;
    ++a.column;
}

// A group of n bytes (1 to 4) as n + 1 characters; a whole zero group as "z".
void put_group(A85Codec& a, Step& s, int n) {
    // At most five characters and one line break go in.
    std::uint8_t unit[12];
    std::size_t len = 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | (i < n ? a.group[i] : 0);
    // A short group of zeros is written out in full, because "z" stands for four bytes: two zero
    // bytes become "!!!".
    if (n == 4 && v == 0) {
        add_char(a, unit, len, 'z');
    } else {
        std::uint8_t chars[5];
        // Division yields the lowest digit first, so the array is filled from the back. The single
        // byte 1 gives v = 16777216 with leading digits 0 and 27, written as "!<".
        for (int i = 4; i >= 0; --i) {
            chars[i] = std::uint8_t('!' + v % 85);
            v /= 85;
        }
        for (int i = 0; i <= n; ++i) add_char(a, unit, len, chars[i]);
    }
    a.pending.put(s, unit, len);
}

int encode_step(PDFDocument*, PDFCodec* codec) {
    auto& a = *reinterpret_cast<A85Codec*>(codec);
    Step s(*codec);
    if (a.pending.flush(s)) {
        while (s.in < s.in_end && a.pending.empty()) {
            a.group[a.digits++] = *s.in++;
            if (a.digits == 4) {
                put_group(a, s, 4);
                a.digits = 0;
            }
        }
        // endOfData keeps the marker from being written again when the step is called once more to
        // flush.
        if (s.input_done() && s.last() && a.pending.empty() && !codec->endOfData) {
            if (a.digits > 0) put_group(a, s, a.digits);
            a.digits = 0;
            std::uint8_t end[3];
            std::size_t n = 0;
            // Keeps "~>" on one line: at column 78 it still fits, at column 79 a break goes first.
            if (a.column + 2 > line_chars) end[n++] = '\n';
            end[n++] = '~';
            end[n++] = '>';
            a.pending.put(s, end, n);
            codec->endOfData = 1;
        }
    }
    s.commit();
    return 1;
}

// Commits first, so the codec's positions include the input read up to the bad character.
int fail(PDFDocument* doc, A85Codec& a, Step& s, Msg what, int line) {
    s.commit();
    a.failed = 1;
    return report(doc, what, line);
}

// The bytes of a group of a.digits digits completed with "u": a.digits - 1 of them.
bool put_bytes(A85Codec& a, Step& s) {
    std::uint64_t v = a.value;
    // Filling with the highest digit makes up for the bytes cut off by the encoder. "!<" has
    // digits 0 and 27 and becomes 17195499, whose top byte is 1 again; filling with zeros would
    // give 16581375 and a top byte of 0.
    for (int i = a.digits; i < 5; ++i) v = v * 85 + 84;
    if (v > 0xFFFFFFFFu) return false;
    const std::uint8_t bytes[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16),
                                   std::uint8_t(v >> 8), std::uint8_t(v)};
    a.pending.put(s, bytes, std::size_t(a.digits - 1));
    a.value = 0;
    a.digits = 0;
    return true;
}

int decode_step(PDFDocument* doc, PDFCodec* codec) {
    auto& a = *reinterpret_cast<A85Codec*>(codec);
    if (a.failed) return 0;
    Step s(*codec);
    if (!a.pending.flush(s)) {
        s.commit();
        return 1;
    }
    while (!codec->endOfData && s.in < s.in_end && a.pending.empty()) {
        const std::uint8_t c = *s.in++;
        if (a.tilde) {
            if (c != '>') return fail(doc, a, s, Msg::a85_tilde, __LINE__);
            // One digit alone cannot carry a whole byte, so it is an error; two digits are the
            // shortest valid group.
            if (a.digits == 1) return fail(doc, a, s, Msg::a85_single, __LINE__);
            if (a.digits > 1 && !put_bytes(a, s))
                return fail(doc, a, s, Msg::a85_overflow, __LINE__);
            codec->endOfData = 1;
        } else if (c >= '!' && c <= 'u') {
            a.value = a.value * 85 + (c - '!');
            if (++a.digits == 5 && !put_bytes(a, s))
                return fail(doc, a, s, Msg::a85_overflow, __LINE__);
        } else if (c == 'z' && a.digits == 0) {
            static constexpr std::uint8_t zeros[4] = {};
            a.pending.put(s, zeros, 4);
        } else if (c == '~') {
            a.tilde = 1;
        } else if (!white(c)) {
            return fail(doc, a, s, Msg::a85_invalid, __LINE__);
        }
    }
    // A "~" may be the last character of one chunk and ">" the first of the next, so a missing end
    // is an error only after the last chunk.
    if (!codec->endOfData && s.input_done() && s.last() && a.pending.empty())
        return fail(doc, a, s, a.tilde ? Msg::a85_tilde : Msg::a85_premature, __LINE__);
    s.commit();
    return 1;
}

}  // namespace
}  // namespace imgforge::pdf

using namespace imgforge::pdf;

extern "C" PDFCodec* PDFInitAscii85Codec(PDFDocument* doc, PDFObject* stream, PDFObject*,
                                         int encode) {
    auto* a = new_codec<A85Codec>(stream, encode, encode ? encode_step : decode_step);
    if (a == nullptr) {
        PDF_NO_MEMORY(doc, "pdf_ascii85");
        return nullptr;
    }
    // Makes PDFProcessCodecSB feed the codec in chunks instead of calling process once for the
    // whole stream.
    a->head.chunkwise = 1;
    return &a->head;
}
