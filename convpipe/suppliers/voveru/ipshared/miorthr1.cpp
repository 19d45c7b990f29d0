// Row reversal of the 180 degree rotation: destination row H - 1 - y receives source row
// y with its pixel order reversed, a word at a time through byte-mirror tables, into a
// second buffer or within one buffer.
//
// A row whose pixels do not fill its last word (tail t bits) is reversed word by word and
// shifted: destination word n - 1 - k joins the mirrors of source words k - 1 and k. In
// place, both rows of a pair are read into the context's two row buffers before either is
// written, so no word is overwritten before it is read.
#include "iporthrot.h"

#include "ipshared/i_utils.h"

#include <array>
#include <cstring>

struct OrthRot180Context {
    uintptr_t srcRow, dstRow;
    int32_t srcStride, dstStride;
    int32_t shift, tail;
    int32_t words;
    int32_t rowsLeft;
    int32_t height;
    const uint8_t* mirror;
    uint32_t* rowA;  // in place with a tail: word -1 and the row's words, for each row of a pair
    uint32_t* rowB;
};

namespace {

using convpipe::ip::AllocSet;

constexpr std::array<uint8_t, 256> make_mirror(int depth) {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = 0;
        for (unsigned p = 0; p < 8u / static_cast<unsigned>(depth); ++p) {
            const unsigned field = (i >> (p * static_cast<unsigned>(depth))) & ((1u << depth) - 1u);
            r = (r << depth) | field;
        }
        t[i] = static_cast<uint8_t>(r);
    }
    return t;
}

constexpr std::array<uint8_t, 256> mirror1 = make_mirror(1);
constexpr std::array<uint8_t, 256> mirror2 = make_mirror(2);
constexpr std::array<uint8_t, 256> mirror4 = make_mirror(4);
constexpr std::array<uint8_t, 256> mirror8 = make_mirror(8);

inline uint32_t mirror(const uint8_t* m, uint32_t w) {
    if (w == 0 || w == 0xFFFFFFFFu) return w;  // its own mirror at every depth
    return uint32_t{m[w & 0xFFu]} << 24 | uint32_t{m[(w >> 8) & 0xFFu]} << 16 |
           uint32_t{m[(w >> 16) & 0xFFu]} << 8 | uint32_t{m[w >> 24]};
}

inline uint32_t* row_words(uintptr_t address) { return reinterpret_cast<uint32_t*>(address); }

// Writes the reversal of the row whose words are src[0 .. n-1] (src[-1] the word before
// them, taken as `before`) into dst.
void reverse_shifted(const OrthRot180Context& c, const uint32_t* src, uint32_t before,
                     uint32_t* dst) {
    const int32_t n = c.words;
    const auto t = static_cast<unsigned>(c.tail), s = static_cast<unsigned>(c.shift);
    uint32_t prev = mirror(c.mirror, before);
    for (int32_t k = 0; k < n; ++k) {
        const uint32_t cur = mirror(c.mirror, src[k]);
        dst[n - 1 - k] = (prev >> t) | (cur << s);
        prev = cur;
    }
}

IPErrorCode rows_copy(IPWState*, OrthRot180Context* c) {
    const int32_t n = c->words;
    for (int32_t y = 0; y < c->rowsLeft; ++y) {
        const uint32_t* s = row_words(c->srcRow);
        uint32_t* d = row_words(c->dstRow);
        for (int32_t k = 0; k < n; ++k) d[n - 1 - k] = mirror(c->mirror, s[k]);
        c->srcRow += static_cast<uintptr_t>(intptr_t{c->srcStride});
        c->dstRow -= static_cast<uintptr_t>(intptr_t{c->dstStride});
    }
    c->rowsLeft = 0;
    return IPS_OK;
}

IPErrorCode rows_copy_shift(IPWState*, OrthRot180Context* c) {
    for (int32_t y = 0; y < c->rowsLeft; ++y) {
        reverse_shifted(*c, row_words(c->srcRow), 0, row_words(c->dstRow));
        c->srcRow += static_cast<uintptr_t>(intptr_t{c->srcStride});
        c->dstRow -= static_cast<uintptr_t>(intptr_t{c->dstStride});
    }
    c->rowsLeft = 0;
    return IPS_OK;
}

IPErrorCode rows_swap(IPWState*, OrthRot180Context* c) {
    const int32_t n = c->words;
    for (int32_t y = 0; y < c->height / 2; ++y) {
        uint32_t* a = row_words(c->srcRow);
        uint32_t* b = row_words(c->dstRow);
        for (int32_t k = 0; k < n; ++k) {
            const uint32_t x = a[k];
            a[k] = mirror(c->mirror, b[n - 1 - k]);
            b[n - 1 - k] = mirror(c->mirror, x);
        }
        c->srcRow += static_cast<uintptr_t>(intptr_t{c->srcStride});
        c->dstRow -= static_cast<uintptr_t>(intptr_t{c->dstStride});
    }
    if (c->height % 2) {
        uint32_t* a = row_words(c->srcRow);
        for (int32_t k = 0; k < n / 2; ++k) {
            const uint32_t x = a[k];
            a[k] = mirror(c->mirror, a[n - 1 - k]);
            a[n - 1 - k] = mirror(c->mirror, x);
        }
        if (n % 2) a[n / 2] = mirror(c->mirror, a[n / 2]);
    }
    c->rowsLeft = 0;
    return IPS_OK;
}

IPErrorCode rows_swap_shift(IPWState*, OrthRot180Context* c) {
    const auto copy_in = [c](uint32_t* buf, uintptr_t row) {
        std::memcpy(buf, row_words(row) - 1, (static_cast<std::size_t>(c->words) + 1) * 4);
    };
    for (int32_t y = 0; y < c->height / 2; ++y) {
        copy_in(c->rowA, c->srcRow);
        copy_in(c->rowB, c->dstRow);
        reverse_shifted(*c, c->rowB + 1, c->rowB[0], row_words(c->srcRow));
        reverse_shifted(*c, c->rowA + 1, c->rowA[0], row_words(c->dstRow));
        c->srcRow += static_cast<uintptr_t>(intptr_t{c->srcStride});
        c->dstRow -= static_cast<uintptr_t>(intptr_t{c->dstStride});
    }
    if (c->height % 2) {
        copy_in(c->rowA, c->srcRow);
        reverse_shifted(*c, c->rowA + 1, c->rowA[0], row_words(c->srcRow));
    }
    c->rowsLeft = 0;
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode ipOrthRot180Create(IPWState* st, const void* src_first, int32_t w, int32_t h,
                               int32_t depth, int32_t src_stride, void* dst_first,
                               int32_t dst_stride, OrthRot180Context** context,
                               OrthRot180RowFn* row_function) {
    if (!st) return IP_FAIL(st, IPS_NO_MEMORY);
    if (!context || !row_function || !src_first || !dst_first || w < 0 || h < 0)
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    const int32_t d = (depth == 1 || depth == 2 || depth == 4) ? depth : 8;
    const int64_t words = (int64_t{w} * d + 31) / 32;
    const bool in_place = src_first == dst_first;
    const int32_t tail = static_cast<int32_t>((w % (32 / d)) * d);
    // In place with a tail needs two row buffers of word -1 plus the row.
    const std::size_t extra = in_place && tail ? 2 * (static_cast<std::size_t>(words) + 1) : 0;
    auto block = convpipe::ip::state_ptr<unsigned char>(
        static_cast<unsigned char*>(convpipe::ip::state_calloc(
            st, AllocSet::general, 1, sizeof(OrthRot180Context) + extra * 4)),
        convpipe::ip::StateFree{st, AllocSet::general});
    if (!block) return IP_FAIL(st, IPS_NO_MEMORY);
    auto* c = reinterpret_cast<OrthRot180Context*>(block.get());
    c->srcRow = reinterpret_cast<uintptr_t>(src_first);
    c->dstRow = reinterpret_cast<uintptr_t>(dst_first) +
                static_cast<uintptr_t>((int64_t{h} - 1) * dst_stride);
    c->srcStride = src_stride;
    c->dstStride = dst_stride;
    c->tail = tail;
    c->shift = (32 - tail) % 32;
    c->words = static_cast<int32_t>(words);
    c->rowsLeft = h;
    c->height = h;
    c->mirror = d == 1 ? mirror1.data() : d == 2 ? mirror2.data() : d == 4 ? mirror4.data()
                                                                           : mirror8.data();
    if (extra) {
        c->rowA = reinterpret_cast<uint32_t*>(block.get() + sizeof(OrthRot180Context));
        c->rowB = c->rowA + words + 1;
    }
    *row_function = in_place ? (tail ? rows_swap_shift : rows_swap)
                             : (tail ? rows_copy_shift : rows_copy);
    *context = reinterpret_cast<OrthRot180Context*>(block.release());
    return IPS_OK;
}

IPErrorCode ipOrthRot180NoHook(IPWState*, OrthRot180Context*) { return IPS_OK; }

IPErrorCode ipOrthRot180RowsLeft(IPWState* st, OrthRot180Context* context, int32_t* count) {
    if (!context || !count) return IP_FAIL(st, IPS_BAD_PARAMETER);
    *count = context->rowsLeft;
    return IPS_OK;
}

IPErrorCode ipOrthRot180Free(IPWState* st, OrthRot180Context** context) {
    if (!context || !*context) return IPS_OK;
    convpipe::ip::state_free(st, AllocSet::general, *context);
    *context = nullptr;
    return IPS_OK;
}

}  // extern "C"
