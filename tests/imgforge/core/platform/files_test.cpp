// The small-file reader against the bytes written, on both sides of its stack buffer and
// of the cap, and the tokenizer against a table of texts.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "core/platform/files.h"
#include "testsupport.h"

namespace {

TEST(SmallFile, ReadsWhatWasWrittenUpToTheCap) {
    testsupport::TempDir dir;
    const std::string path = (dir / "f").string();
    // 4096 is the reader's stack buffer; past it the bytes move to the heap.
    for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 70000u}) {
        std::string bytes(size, '\0');
        for (std::size_t k = 0; k < size; ++k) bytes[k] = char(k * 7 + 3);
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(size));
        for (std::size_t cap : {std::size_t(SIZE_MAX), std::size_t(1024), size, size + 1}) {
            SCOPED_TRACE("size " + std::to_string(size) + ", cap " + std::to_string(cap));
            const auto got = imgforge::read_small_file(path.c_str(), cap);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, bytes.substr(0, std::min(size, cap)));
        }
    }
    EXPECT_FALSE(imgforge::read_small_file((dir / "missing").string().c_str()).has_value());
    EXPECT_FALSE(imgforge::read_small_file(dir.path().string().c_str()).has_value()) << "a folder reads as no file";
    EXPECT_FALSE(imgforge::read_small_file(nullptr).has_value());
}

struct TokenCase {
    const char* what;
    const char* text;
    std::vector<long long> integers;  // read until the first failure
    bool at_end;                      // after them
};
const TokenCase token_cases[] = {
    {"blanks of every kind", " 1\t-2\n+3\r\v\f4 ", {1, -2, 3, 4}, true},
    {"empty", "", {}, true},
    {"a word stops the integers", "5 6x 7", {5}, false},
    {"a lone sign is no integer", "8 - 9", {8}, false},
    {"past 64 bits", "99999999999999999999", {}, false},
    {"no locale grouping", "1,000", {}, false},
};

TEST(TextTokens, IntegersAndWords) {
    for (const TokenCase& c : token_cases) {
        SCOPED_TRACE(c.what);
        imgforge::TextTokens t(c.text);
        std::vector<long long> got;
        for (long long v = 0; t.integer(v);) got.push_back(v);
        EXPECT_EQ(got, c.integers);
        EXPECT_EQ(t.at_end(), c.at_end);
    }
    imgforge::TextTokens words("  sharp.dat\tx  ");
    EXPECT_EQ(words.next(), "sharp.dat");
    EXPECT_EQ(words.next(), "x");
    EXPECT_EQ(words.next(), "");
    EXPECT_TRUE(words.at_end());
}

}  // namespace
