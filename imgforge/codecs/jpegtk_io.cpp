// The JPEG toolkit's byte and bit I/O over C files, its messages, its state helpers and
// the quantisation-table text format.
//
// Exports IO_*, JPLIB_message, JPLIB_error, JPLIB_alloc, JPLIB_init_variables,
// JPLIB_free_state, JPLIB_read_qtable and JPLIB_write_qtable.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "codecs/jpegtk.h"
#include "qeng_memory.h"

namespace imgforge::jpegtk {

// Indexed by zigzag position, gives the row-major one: entry 2 is 8, so the third coefficient in a
// scan sits at row 1, column 0.
const std::uint8_t zigzag_to_natural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The inverse of zigzag_to_natural: entry 8 is 2. The two tables must change together.
const std::uint8_t natural_to_zigzag[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42, 3,  8,  12, 17, 25, 30,
    41, 43, 9,  11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38,
    46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

// The marker buffers go first because their pointers live in the struct. The files a state refers
// to are not closed here.
void StateFree::operator()(JPState* s) const noexcept {
    JPLIB_free_state(s);
    std::free(s);
}

// The zeroed memory gives null marker pointers and zero lengths, so even an unfilled state can be
// freed by StateFree. The result is null when memory runs out.
StatePtr new_state() { return StatePtr(static_cast<JPState*>(std::calloc(1, sizeof(JPState)))); }

StatePtr copy_state(const JPState& from) {
    StatePtr s = new_state();
    if (!s) return s;
    std::memcpy(s.get(), &from, sizeof(JPState));
    // The copied pointers still belong to the source. They are cleared before any allocation,
    // since an early return destroys s and would otherwise free the source's buffers.
    s->com_markers = nullptr;
    s->app_markers = nullptr;
    if (from.com_length > 0) {
        s->com_markers = static_cast<std::uint8_t*>(std::malloc(std::size_t(from.com_length)));
        if (!s->com_markers) return nullptr;
        std::memcpy(s->com_markers, from.com_markers, std::size_t(from.com_length));
    }
    if (from.app_length > 0) {
        s->app_markers = static_cast<std::uint8_t*>(std::malloc(std::size_t(from.app_length)));
        if (!s->app_markers) return nullptr;
        std::memcpy(s->app_markers, from.app_markers, std::size_t(from.app_length));
    }
    return s;
}

}  // namespace imgforge::jpegtk

using namespace imgforge::jpegtk;

namespace {

// Appends the n (0-24) low bits of value and writes each whole byte with put.
void append_bits(std::uint32_t value, int n, JPBitStream* stream, void (*put)(int, JPBitStream*)) {
    n = n < 0 ? 0 : n > 24 ? 24 : n;
    // With 101 held and the six bits 110011 added, the nine bits 101110011 give the byte 0xB9 and
    // leave a single 1 held.
    stream->bits = (stream->bits << n) | (value & ((1u << n) - 1u));
    stream->nbits += n;
    while (stream->nbits >= 8) {
        stream->nbits -= 8;
        put(int((stream->bits >> stream->nbits) & 0xFF), stream);
    }
    // Drops the bits already written, so fewer than eight stay held between calls.
    stream->bits &= (1u << stream->nbits) - 1u;
}

}  // namespace

extern "C" {

void IO_outbyte(int byte, JPBitStream* stream) { putc_unlocked(byte & 0xFF, stream->file); }

int IO_inbyte(JPBitStream* stream) {
    int c = getc_unlocked(stream->file);
    return c == EOF ? -1 : c;
}

// A zero is stuffed after each 0xFF so that coded data cannot be taken for a marker.
void IO_outbyte_jpeg(int byte, JPBitStream* stream) {
    putc_unlocked(byte & 0xFF, stream->file);
    if ((byte & 0xFF) == 0xFF) putc_unlocked(0, stream->file);
}

// The byte after an 0xFF is consumed and kept in lookahead, where a nonzero value tells a marker
// from a stuffed zero. The end of the file reads as a zero byte.
int IO_inbyte_jpeg(JPBitStream* stream) {
    int c = getc_unlocked(stream->file);
    if (c == EOF) return 0;
    if (c == 0xFF) {
        int n = getc_unlocked(stream->file);
        stream->lookahead = n == EOF ? 0 : n;
    }
    return c;
}

void IO_initoutbits(JPBitStream* stream) {
    stream->nbits = 0;
    stream->bits = 0;
}
void IO_initinbits(JPBitStream* stream) { IO_initoutbits(stream); }
// Drops the rest of the current byte, so the next read starts on a byte boundary.
void IO_flushinbitbuffer(JPBitStream* stream) { IO_initoutbits(stream); }

void IO_outbits_jpeg(std::uint32_t value, int n, JPBitStream* stream) { append_bits(value, n, stream, IO_outbyte_jpeg); }
void IO_outbits(std::uint32_t value, int n, JPBitStream* stream) { append_bits(value, n, stream, IO_outbyte); }

void IO_outbit_jpeg(int bit, JPBitStream* stream) { IO_outbits_jpeg(std::uint32_t(bit & 1), 1, stream); }
void IO_outbit(int bit, JPBitStream* stream) { IO_outbits(std::uint32_t(bit & 1), 1, stream); }

// Takes 24 bits at most per call; past the end of the file the missing bits read as zeros.
std::uint32_t IO_inbits_jpeg(int n, JPBitStream* stream) {
    if (n <= 0) return 0;
    if (n > 24) n = 24;
    while (stream->nbits < n) {
        int c = IO_inbyte_jpeg(stream);
        // A stuffed zero or a marker code follows an 0xFF; neither is data.
        stream->bits = (stream->bits << 8) | std::uint32_t(c);
        stream->nbits += 8;
    }
    stream->nbits -= n;
    std::uint32_t v = std::uint32_t(stream->bits >> stream->nbits) & ((1u << n) - 1u);
    stream->bits &= (1u << stream->nbits) - 1u;
    return v;
}

std::uint32_t IO_inbits(int n, JPBitStream* stream) {
    if (n <= 0) return 0;
    if (n > 24) n = 24;
    while (stream->nbits < n) {
        int c = IO_inbyte(stream);
        // At the end of the file this reader supplies ones, unlike IO_inbits_jpeg, which supplies
        // zeros.
        stream->bits = (stream->bits << 8) | std::uint32_t(c < 0 ? 0xFF : c);
        stream->nbits += 8;
    }
    stream->nbits -= n;
    std::uint32_t v = std::uint32_t(stream->bits >> stream->nbits) & ((1u << n) - 1u);
    stream->bits &= (1u << stream->nbits) - 1u;
    return v;
}

int IO_inbit_jpeg(JPBitStream* stream) { return int(IO_inbits_jpeg(1, stream)); }
int IO_inbit(JPBitStream* stream) { return int(IO_inbits(1, stream)); }

void IO_flushoutbitbuffer(JPBitStream* stream) {
    IO_outbits_jpeg(0, 0, stream);  // whole bytes the block coders left held, stuffed
    // The one to seven bits left are moved to the top of the byte and padded with zeros: 101
    // becomes 0xA0. Such a byte cannot be 0xFF, so it needs no stuffing.
    if (stream->nbits > 0)
        IO_outbyte(int(std::uint32_t(stream->bits << (8 - stream->nbits)) & 0xFF), stream);
    IO_initoutbits(stream);
}

void JPLIB_message(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

// Returns -1 so that callers can report and fail in one statement. Text past 255 characters is
// cut. Without a state the message goes to stderr alone.
int JPLIB_error(JPState* state, const char* format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::fputs(text, stderr);
    if (state) {
        std::memcpy(state->message, text, sizeof text);
        state->failed = 1;
    }
    return -1;
}

void* JPLIB_alloc(size_t count, size_t size) {
    // Checks the product by division, because the multiplication itself could wrap round.
    if (size != 0 && count > SIZE_MAX / size) {
        JPLIB_message("Not enough memory\n");
        return nullptr;
    }
    // A zero count or size still asks for one byte, so a null result means failure and not an
    // empty request.
    void* p = qeng_internal_calloc(count ? count : 1, size ? size : 1);
    if (!p) JPLIB_message("Not enough memory\n");
    return p;
}

void JPLIB_init_variables(JPState* state) {
    state->have_dc_lum = state->have_dc_chr = state->have_ac_lum = state->have_ac_chr = 0;
}

// Frees the marker buffers but not the struct, which StateFree releases. Clearing pointers and
// lengths makes a second call free nothing.
void JPLIB_free_state(JPState* state) {
    if (!state) return;
    std::free(state->com_markers);
    std::free(state->app_markers);
    state->com_markers = state->app_markers = nullptr;
    state->com_length = state->app_length = 0;
}

int JPLIB_write_qtable(QEngIO* stream, const std::uint8_t* table) {
    if (!stream) return JPLIB_error(nullptr, "Error: QEngIO struct passed to JPLIB_write_qtable is invalid\n");
    if (!table) return JPLIB_error(nullptr, "Error: qtable passed to JPLIB_write_qtable is invalid\n");
    std::string text;
    // The table is held in zigzag order and written in row-major order, the order
    // JPLIB_read_qtable expects.
    for (int p = 0; p < 64; ++p) text += std::to_string(table[natural_to_zigzag[p]]) + " ";
    return QEngIOWriteBytes(stream, text.data(), int(text.size())) == int(text.size()) ? 0 : -1;
}

int JPLIB_read_qtable(QEngIO* stream, std::uint8_t* table) {
    static const char explanation[] =
        "Program is exiting because of a problem in the quantizer table file.\n"
        "The file holds 64 numbers from 1 to 255 in natural (row-major) order,\n"
        "after an optional preamble ended by '*'.\n";
    if (!stream) return JPLIB_error(nullptr, "Error: invalid QEngIO struct in JPLIB_read_qtable\n");
    if (!table) return JPLIB_error(nullptr, "Error: invalid qtable in JPLIB_read_qtable\n");
    std::string text;
    char buf[512];
    try {
        // A read error ends the loop just as the end of the stream does; what has arrived by then
        // is parsed.
        for (int n; (n = stream->read(stream, buf, int(sizeof buf))) > 0;) {
            text.append(buf, std::size_t(n));
            if (text.size() > (1u << 20)) break;  // a table text is small; stop at 1 MiB
        }
    } catch (const std::bad_alloc&) {
        return JPLIB_error(nullptr, "Not enough memory\n");
    }
    // Digits in the preamble do not count, as parsing starts after the first '*', or at the
    // beginning when there is none.
    std::size_t pos = text.find('*');
    pos = pos == std::string::npos ? 0 : pos + 1;
    int values[64];
    int count = 0;
    while (pos < text.size() && count < 64) {
        // Whatever is not a digit separates numbers, signs and points included: 1.5 reads as 1 and
        // 5.
        if (text[pos] < '0' || text[pos] > '9') {
            ++pos;
            continue;
        }
        std::size_t end = pos;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end - pos > 30) {
            JPLIB_message("%s", explanation);
            return JPLIB_error(nullptr, "Oops, numbers in Q table file seem to be too long\n");
        }
        long v = 0;
        for (std::size_t i = pos; i < end; ++i)
            if (v < 1000000) v = v * 10 + (text[i] - '0');  // past 255 the figure only shows
        if (v < 1 || v > 255) {
            JPLIB_message("%s", explanation);
            return JPLIB_error(nullptr, "Q table has a number (%d) out of 1-255 range\n", int(v));
        }
        values[count++] = int(v);
        pos = end;
    }
    if (count == 0) return JPLIB_error(nullptr, "Error: no numbers in the Q table text\n");
    if (count < 64) {
        JPLIB_message("Empty spaces in qtable...filling with last entry: %d\n", values[count - 1]);
        for (int i = count; i < 64; ++i) values[i] = values[count - 1];
    }
    // The caller's table is written after all values have passed, so a failed read leaves it
    // unchanged.
    for (int p = 0; p < 64; ++p) table[natural_to_zigzag[p]] = std::uint8_t(values[p]);
    return 0;
}

}  // extern "C"
