// Shared by the lossy tokenizer's tests: a tokenizer over the counting allocator, tokens
// made from text pictures ("oXo/XXX", rows top to bottom, X black) and pictures read back.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "jbt_test_support.h"
#include "jbt_tok.h"
#include "lib/jbig2/jbt/libtok-lossy/tok_internal.h"

namespace toktest {

namespace jbt = imgforge::jbt;

struct Picture {
    int w = 0, h = 0;
    std::vector<std::string> rows;
};

inline Picture parse(const std::string& text) {
    Picture p;
    std::string row;
    for (char ch : text + "/") {
        if (ch == '/') {
            p.rows.push_back(row);
            row.clear();
        } else {
            row += ch;
        }
    }
    p.h = int(p.rows.size());
    p.w = int(p.rows[0].size());
    return p;
}

// Words of a picture, from the state's allocator, rows of wpr words.
inline uint32_t* words_of(JbtState* st, const Picture& p, int skip, int wpr) {
    auto* w = static_cast<uint32_t*>(st->calloc(size_t(wpr) * p.h + 1, 4));
    for (int y = 0; y < p.h; ++y)
        for (int x = skip; x < p.w; ++x)
            if (p.rows[size_t(y)][size_t(x)] == 'X')
                w[y * wpr + (x - skip) / 32] |= 0x80000000u >> ((x - skip) % 32);
    return w;
}

inline std::string text_of(const uint32_t* words, int wpr, int w, int h, bool inverted) {
    std::string out;
    for (int y = 0; y < h; ++y) {
        if (y) out += '/';
        for (int x = 0; x < w; ++x) {
            bool bit = (words[y * wpr + x / 32] >> (31 - x % 32)) & 1;
            out += (bit != inverted) ? 'X' : 'o';
        }
    }
    return out;
}

struct TokFixture {
    jbttest::StateFixture f;
    JbtMatchOptions opt{};
    JbtTokTokenizer* tok = nullptr;
    TokFixture() { jbt::tok_default_options(&opt, f.st); }
    // (Re)makes the tokenizer from opt.
    JbtTokTokenizer* make() {
        if (tok) JbtTokClose(tok);
        tok = nullptr;
        EXPECT_EQ(JbtTokInit(&opt, &tok), 0);
        return tok;
    }
    ~TokFixture() { JbtTokClose(tok); }

    // A token from a picture that includes the left margin (its first s columns).
    jbt::JbtTokToken* token(const std::string& text, int32_t datum = 0) {
        Picture p = parse(text);
        int s = tok->steps;
        int w = p.w - s;
        int wpr = (w + 31) / 32;
        jbt::JbtTokToken* t = nullptr;
        EXPECT_EQ(jbt::tok_make_token(tok, uint16_t(w), uint16_t(p.h), words_of(f.st, p, s, wpr),
                                      uint16_t(wpr), datum, false, &t),
                  0);
        return t;
    }
    // A token from a picture without margin.
    jbt::JbtTokToken* glyph(const std::string& text, int32_t datum = 0) {
        return token(std::string(size_t(tok->steps), 'o') + pad_rows(text, tok->steps), datum);
    }
    static std::string pad_rows(const std::string& text, int s) {
        std::string out;
        for (char ch : text) {
            out += ch;
            if (ch == '/') out += std::string(size_t(s), 'o');
        }
        return out;
    }
};

inline std::string dilation_text(const jbt::JbtTokDilation* d) {
    return text_of(d->words, d->wordsPerRow, d->width, d->height, true);
}
inline std::string bitmap_text(const jbt::JbtTokBitmap* b) {
    return text_of(b->words, b->wordsPerRow, b->width, b->height, false);
}

}  // namespace toktest
