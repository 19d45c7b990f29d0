// Text-headed image files (JbtImage_pbmGetToken, _pbmGetPBMToken, _pSaveF,
// _pSaveHeaderF, _save, _pLoadF, _load): the portable bitmap, greymap and pixmap forms
// "P1" to "P6" and the library's own "Q1" to "Q5" for float, double and integer planes,
// whose elements are stored most significant byte first.
//
// Everything in a header is untrusted: numbers past 31 bits, a maxval of 0 and sizes
// whose pixels pass the allocation cap are refused before anything is allocated.
#include <cctype>
#include <cstring>
#include <string>

#include "imfile.h"

namespace imgforge::jbt {
namespace {

// Characters of header comment kept per file; HeaderReader's buffer has one more for the
// terminating zero that JbtImage_pLoadF adds.
constexpr int32_t comment_limit = 8191;
// Longest output line, counting the "#" that write_comment puts in front.
constexpr size_t comment_line_max = 70;

struct Reader {
    const char* magic;
    uint32_t type;
};

// Text and binary forms of the same pixels share a type: "P1" and "P4" both give 5, "P2" and "P5"
// both give 1. The magic alone therefore picks the decoding in read_body.
constexpr Reader readers[] = {{"P1", 5}, {"P2", 1}, {"P3", 3}, {"P4", 5}, {"P5", 1}, {"P6", 3},
                              {"Q1", 2}, {"Q2", 4}, {"Q3", 6}, {"Q4", 8}, {"Q5", 9}};

// Chooses the form used for saving. Types 1, 3 and 5 go out in the binary forms, so a file read as
// "P2" is saved as "P5". Null means the type has no text-headed form, and the save functions
// refuse it on that.
const char* magic_of(uint32_t type) {
    switch (type) {
        case 1: return "P5";
        case 2: return "Q1";
        case 3: return "P6";
        case 4: return "Q2";
        case 5: case JBT_IMAGE_PACKED: return "P4";
        case 6: return "Q3";
        case 8: return "Q4";
        case 9: return "Q5";
        default: return nullptr;
    }
}

// Skips white space and comments; false at the end of the file (also inside a comment).
bool skip_to_token(FILE* f, char* comment, int32_t* length) {
    for (;;) {
        int c = std::fgetc(f);
        while (c != EOF && std::isspace(c)) c = std::fgetc(f);
        if (c == EOF) return false;
        if (c != '#') {
            // The first character of the token goes back, so the caller reads the token from its
            // start.
            std::ungetc(c, f);
            return true;
        }
        do {
            c = std::fgetc(f);
            if (c == EOF) return false;
            // The "#" is dropped but the newline is kept: "#ab" and its line end are stored as
            // "ab\n", length 3. Several comment lines thus join into one text that write_comment
            // can split again. Past the limit, characters are still read, since the end of the
            // line must be found, but no longer stored. With a null comment and a non-null length
            // they are only counted.
            if (length && *length < comment_limit) {
                if (comment) comment[*length] = static_cast<char>(c);
                ++*length;
            }
        } while (c != '\n');
    }
}

// The reading state of one text-headed file: the comment collected on the way.
struct HeaderReader {
    FILE* f;
    JbtState* st;
    char comment[comment_limit + 1];
    int32_t length = 0;
    // Sticky: once a token fails this stays true, so a caller may read several numbers and check
    // once. The value returned with a failure is 0 and must not be used before that check.
    bool failed = false;

    int32_t number() {
        uint8_t err = 0;
        int32_t v = JbtImage_pbmGetToken(f, &err, comment, &length, st);
        failed = failed || err;
        return v;
    }
    int32_t pixel() {
        uint8_t err = 0;
        int32_t v = JbtImage_pbmGetPBMToken(f, &err, comment, &length, st);
        failed = failed || err;
        return v;
    }
};

// Maps 0..maxval onto 0..255, rounding down: with maxval 15, a sample of 7 becomes 7 * 255 / 15 =
// 119. The product is taken in 64 bits because a text form may state a maxval near the 31-bit
// limit. The caller has to rule out a maxval of 0 first.
inline uint8_t rescale(int64_t v, int64_t maxval) {
    return static_cast<uint8_t>(maxval == 255 ? v : v * 255 / maxval);
}

// Runs the reader of one table entry; null on any failure.
JbtImage* read_body(HeaderReader& r, const char* magic, uint32_t type) {
    int32_t w = r.number();
    int32_t h = r.number();
    const bool has_max = std::strcmp(magic, "P2") == 0 || std::strcmp(magic, "P3") == 0 ||
                         std::strcmp(magic, "P5") == 0 || std::strcmp(magic, "P6") == 0;
    // Forms without a maxval get 255, which passes the check below and makes rescaling a plain
    // copy. Reading the last header number also consumes the one white space after it, so the
    // stream now stands on the first data byte.
    int32_t maxval = has_max ? r.number() : 255;
    if (r.failed || maxval <= 0) return nullptr;
    const bool binary_bytes = magic[1] == '5' || magic[1] == '6';
    // A byte a sample: wider samples would be misread.
    if (magic[0] == 'P' && binary_bytes && maxval > 255) return nullptr;
    const int elem = element_size(type);
    auto bytes = file_pixels_bytes(w, h, elem);
    if (!bytes) return nullptr;
    // The least the data can take: its bytes, a packed row's bytes, a character a token.
    const uint64_t pixels64 = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    // A lower bound, so that it refuses only files that are certainly too short. For "P4" of 10 x
    // 3 it is (10 + 7) / 8 = 2 bytes a row, 6 in all. For "P1" it is a character a pixel, as its
    // digits need no space between them. For "P3" it is three characters a pixel.
    uint64_t least = magic[0] == 'Q' || binary_bytes ? *bytes
                     : magic[1] == '4' ? static_cast<uint64_t>((w + 7) / 8) * static_cast<uint64_t>(h)
                     : magic[1] == '3' ? 3 * pixels64
                                       : pixels64;
    if (!stream_holds(r.f, least)) return nullptr;
    // The "P4" loop below skips zero bytes and relies on their pixels being 0 already. The other
    // forms write each element, so they can start from uninitialised memory.
    const bool zeroed = std::strcmp(magic, "P4") == 0;
    JbtImage* raw = nullptr;
    if (make_image(r.st, type | (zeroed ? 0 : JBT_IMAGE_UNINIT), w, h, 0, 0, false, &raw) !=
        JBT_OK)
        return nullptr;
    // From here on raw is owned by this function, and each failing path has to go through this to
    // release it.
    auto fail = [raw]() -> JbtImage* {
        JbtImage_free(raw);
        return nullptr;
    };
    // An image of width or height 0 has no rows. data is then null, and pixels is 0, so nothing
    // below touches it.
    unsigned char* data = raw->rows ? row_of_index(raw, 0) : nullptr;
    const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
    if (magic[0] == 'Q') {
        if (pixels && std::fread(data, 1, *bytes, r.f) != *bytes) return fail();
        // Size of one number, not of one element: 8 bytes for type 4, 2 for type 8, otherwise 4.
        // An element made of several floats must have each float turned round by itself.
        int unit = type == 4 ? 8 : type == 8 ? 2 : 4;
        swap_elements(data, *bytes / static_cast<size_t>(unit), unit);
    } else if (binary_bytes) {
        if (pixels && std::fread(data, 1, *bytes, r.f) != *bytes) return fail();
        if (maxval != 255)
            for (size_t i = 0; i < *bytes; ++i) data[i] = rescale(data[i], maxval);
    } else if (magic[1] == '4') {
        const size_t row_bytes = (static_cast<size_t>(w) + 7) / 8;
        for (int32_t y = 0; data && y < h; ++y) {
            unsigned char* row = row_of_index(raw, y);
            for (size_t b = 0; b < row_bytes; ++b) {
                int c = std::fgetc(r.f);
                if (c == EOF) return fail();
                if (c == 0) continue;
                // Bit 7 is the leftmost pixel. The second condition drops the padding bits of the
                // last byte: at width 10, byte 1 supplies only pixels 8 and 9.
                for (size_t k = 0; k < 8 && b * 8 + k < static_cast<size_t>(w); ++k)
                    row[b * 8 + k] = static_cast<unsigned char>((c >> (7 - k)) & 1);
            }
        }
    } else if (magic[1] == '1') {
        for (size_t i = 0; i < pixels; ++i) {
            data[i] = static_cast<unsigned char>(r.pixel());
            if (r.failed) return fail();
        }
    } else {
        // A "P3" pixel is three separate numbers, each rescaled and stored as its own byte.
        const size_t samples = pixels * (magic[1] == '3' ? 3 : 1);
        for (size_t i = 0; i < samples; ++i) {
            int32_t v = r.number();
            if (r.failed) return fail();
            data[i] = rescale(v, maxval);
        }
    }
    return raw;
}

// Packed reading of "P4" and "P1" straight into type 100; no comment is kept.
JbtImage* read_packed(HeaderReader& r, const char* magic) {
    // Builds the packed image directly, without a byte-per-pixel image in between. Only the two
    // bilevel forms are accepted; for the others the result is null, even though read_body knows
    // them. Both numbers are read before the magic is tested, which does no harm as a refusal ends
    // the load.
    int32_t w = r.number();
    int32_t h = r.number();
    if (r.failed) return nullptr;
    if (std::strcmp(magic, "P4") == 0) {
        JbtImage* im = nullptr;
        return read_packed_rows(r.st, r.f, w, h, &im) ? im : nullptr;
    }
    // The memory limit is checked on whole 32-bit words a row, the stream on one character a
    // pixel.
    if (std::strcmp(magic, "P1") != 0 || !file_pixels_bytes(packed_words(w) * 4, h, 1) ||
        !stream_holds(r.f, static_cast<uint64_t>(w) * static_cast<uint64_t>(h)))
        return nullptr;
    JbtImage* im = nullptr;
    // Made without the uninitialised flag, because the loop sets only the 1 bits.
    if (make_image(r.st, JBT_IMAGE_PACKED, w, h, 0, 0, false, &im) != JBT_OK) return nullptr;
    for (int32_t y = 0; im->rows && y < h; ++y) {
        auto* row = packed_row(im, y);
        for (int32_t x = 0; x < w; ++x) {
            // Pixel 37 lands in word 1 (37 >> 5) at 0x80000000 >> 5, so the leftmost pixel is the
            // top bit. A failed read returns 0 and sets no bit before the check that follows.
            if (r.pixel()) row[x >> 5] |= 0x80000000u >> (x & 31);
            if (r.failed) {
                JbtImage_free(im);
                return nullptr;
            }
        }
    }
    return im;
}

// Writes the comment as "#" lines of at most 70 characters, broken at the last white
// space within them (dropped) or after 69 characters when there is none.
bool write_comment(FILE* f, const char* text) {
    // Each round moves p on by at least one character, which is what ends the loop: an empty line
    // is passed by the newline step, and a broken line has skip of 1 or more. A text that ends in
    // a newline gets no extra empty line, so a comment that was read from a file is written back
    // with the same lines.
    if (!text) return true;
    const char* p = text;
    while (*p) {
        size_t n = 0;
        while (n < comment_line_max && p[n] && p[n] != '\n') ++n;
        size_t cut = n, skip = n;
        if (n == comment_line_max) {
            size_t k = comment_line_max;
            while (k > 0 && !std::isspace(static_cast<unsigned char>(p[k - 1]))) --k;
            if (k > 0) {
                // The white space at k - 1 is neither written nor seen again: with a space at
                // index 65, k is 66, 65 characters are written and 66 are passed.
                cut = k - 1;
                skip = k;
            } else {
                // No white space to break at: 69 characters go out, with the "#" making 70, and
                // the rest starts the next line without loss.
                cut = skip = comment_line_max - 1;
            }
        }
        if (std::fprintf(f, "#%.*s\n", static_cast<int>(cut), p) < 0) return false;
        p += skip;
        if (*p == '\n') ++p;
    }
    return true;
}

JbtResult write_header(JbtImage* im, FILE* f, bool header_only) {
    const JbtImageHeader& h = im->h;
    const JbtState* st = h.state;
    const char* magic = magic_of(h.type);
    if (!magic) return report(st, JBT_ERR_BAD_ARGUMENT);
    // Packed images are written without their comment, matching the packed reader, which keeps
    // none.
    if (h.type == JBT_IMAGE_PACKED) {
        if (std::fprintf(f, "%s\n%d %d\n", magic, h.width, h.height) < 0)
            return report(st, JBT_ERR_FILE);
        return JBT_OK;
    }
    if (std::fprintf(f, "%s\n", magic) < 0 || !write_comment(f, h.comment))
        return report(st, JBT_ERR_FILE);
    const bool bytes = h.type == 1 || h.type == 3;
    int n;
    // The maxval is 255 because samples are stored as full bytes. A header on its own puts all
    // three numbers on one line; both layouts read back alike, since any white space separates
    // tokens. In either case exactly one newline may follow the last number, as the binary data
    // starts right after it.
    if (bytes)
        n = header_only ? std::fprintf(f, "%d %d %d\n", h.width, h.height, 255)
                        : std::fprintf(f, "%d %d\n%d\n", h.width, h.height, 255);
    else
        n = std::fprintf(f, "%d %d\n", h.width, h.height);
    return n < 0 ? report(st, JBT_ERR_FILE) : JBT_OK;
}

}  // namespace
}  // namespace imgforge::jbt

using namespace imgforge::jbt;

extern "C" {

// Reads an unsigned decimal number, after white space and comments, and also consumes the single
// character that ends it. That must be white space or the end of the file, so "12x" and "-3" fail.
// The error flag is set first and cleared only on success, which covers each early return.
int32_t JbtImage_pbmGetToken(FILE* stream, uint8_t* error, char* comment, int32_t* commentLength,
                             JbtState*) {
    if (!error) return JBT_ERR_ASSERT;
    *error = 1;
    if (!stream || !skip_to_token(stream, comment, commentLength)) return 0;
    int c = std::fgetc(stream);
    if (c == EOF || !std::isdigit(c)) return 0;
    int64_t v = 0;
    while (c != EOF && std::isdigit(c)) {
        v = v * 10 + (c - '0');
        // Tested after each digit, so v stays far below the 64-bit limit however many digits
        // follow.
        if (v > INT32_MAX) return 0;
        c = std::fgetc(stream);
    }
    if (c != EOF && !std::isspace(c)) return 0;
    *error = 0;
    return static_cast<int32_t>(v);
}

// Takes exactly one digit and leaves what follows in the stream, so "0110" yields four pixels over
// four calls.
int32_t JbtImage_pbmGetPBMToken(FILE* stream, uint8_t* error, char* comment,
                                int32_t* commentLength, JbtState*) {
    if (!error) return JBT_ERR_ASSERT;
    *error = 1;
    if (!stream || !skip_to_token(stream, comment, commentLength)) return 0;
    int c = std::fgetc(stream);
    if (c != '0' && c != '1') return 0;
    *error = 0;
    return c - '0';
}

JbtResult JbtImage_pSaveF(JbtImage* image, FILE* stream) {
    if (!image || !stream) return JBT_ERR_ASSERT;
    const JbtState* st = image->h.state;
    if (image->h.type == JBT_IMAGE_PACKED) {
        JbtResult r = write_header(image, stream, false);
        if (r != JBT_OK) return r;
        return write_packed_rows(image, stream) ? JBT_OK : report(st, JBT_ERR_FILE);
    }
    // Tested before the header is written, so a type without a form leaves the stream untouched.
    if (!magic_of(image->h.type)) return report(st, JBT_ERR_BAD_ARGUMENT);
    JbtResult r = write_header(image, stream, false);
    if (r != JBT_OK) return r;
    // Mode 0x100 stores numbers most significant byte first, the order read_body undoes for the
    // "Q" forms.
    return JbtImage_saveRawF_(image, image->h.type, stream, 0x100, image->h.state);
}

JbtResult JbtImage_pSaveHeaderF(JbtImage* image, FILE* stream) {
    if (!image || !stream) return JBT_ERR_ASSERT;
    return write_header(image, stream, true);
}

JbtResult JbtImage_save(JbtImage* image, const char* fileName) {
    if (!image || !fileName) return JBT_ERR_ASSERT;
    const JbtState* st = image->h.state;
    FILE* f = std::fopen(fileName, "wb");
    if (!f) return report(st, JBT_ERR_NULL_POINTER);
    JbtResult r = JbtImage_pSaveF(image, f);
    // Buffered data may reach the disk only at the close, so a failed close counts as a failed
    // save. An earlier error is kept in preference.
    if (std::fclose(f) != 0 && r == JBT_OK) r = report(st, JBT_ERR_FILE);
    return r;
}

JbtResult JbtImage_pLoadF(JbtState* state, uint32_t type, FILE* stream, JbtImage** out) {
    if (!stream || !state || !out) return JBT_ERR_ASSERT;
    // The magic runs to the first white space; three characters tell every known one
    // from anything longer.
    char magic[4] = {};
    size_t n = 0;
    int c = std::fgetc(stream);
    if (c == EOF) return report(state, JBT_ERR_FILE);
    while (c != EOF && !std::isspace(c)) {
        // Longer words are counted but not stored, which keeps the last element as the terminator.
        if (n < 3) magic[n] = static_cast<char>(c);
        ++n;
        c = std::fgetc(stream);
    }
    // Blanks a word that is too long, so it matches no entry. An empty word, from a stream
    // starting with white space, matches none either.
    if (n > 2) magic[0] = '\0';
    // On the heap because of the 8 KB comment buffer inside.
    auto r = std::make_unique<HeaderReader>();
    r->f = stream;
    r->st = state;
    if (type == JBT_IMAGE_PACKED) {
        JbtImage* im = read_packed(*r, magic);
        if (!im) return report(state, JBT_ERR_FILE);
        *out = im;
        return JBT_OK;
    }
    const Reader* reader = nullptr;
    for (const Reader& e : readers)
        if (std::strcmp(e.magic, magic) == 0) reader = &e;
    if (!reader) return report(state, JBT_ERR_FILE);
    JbtImage* im = read_body(*r, reader->magic, reader->type);
    if (!im) return report(state, JBT_ERR_FILE);
    if (r->length > 0) {
        // length stops at comment_limit, so this index is at most the buffer's last.
        r->comment[r->length] = '\0';
        JbtResult cr = JbtImage_setComment(im, r->comment);
        if (cr != JBT_OK) {
            JbtImage_free(im);
            return cr;
        }
    }
    if (im->h.type == type) {
        *out = im;
        return JBT_OK;
    }
    // A file may be widened to the requested type but not narrowed. On refusal or failure the
    // loaded image is freed and *out stays as it was.
    if (!is_promotion(im->h.type, type)) {
        JbtImage_free(im);
        return report(state, JBT_ERR_BAD_ARGUMENT);
    }
    JbtImage* converted = nullptr;
    JbtResult cr = JbtImage_convert(im, type, &converted);
    JbtImage_free(im);
    if (cr != JBT_OK) return report(state, cr);
    *out = converted;
    return JBT_OK;
}

JbtResult JbtImage_load(JbtState* state, uint32_t type, const char* fileName, JbtImage** out) {
    if (!fileName || !state || !out) return JBT_ERR_ASSERT;
    FILE* f = std::fopen(fileName, "rb");
    if (!f) return report(state, JBT_ERR_NULL_POINTER);
    JbtImage* im = nullptr;
    JbtResult r = JbtImage_pLoadF(state, type, f, &im);
    // The image is held locally until the close has succeeded, so the caller gets either a
    // finished image or none.
    if (std::fclose(f) != 0 && r == JBT_OK) {
        JbtImage_free(im);
        return report(state, JBT_ERR_FILE);
    }
    if (r == JBT_OK) *out = im;
    return r;
}

}  // extern "C"
