// The small-file reader against the bytes written, on both sides of its stack buffer and
// of the cap, and the tokenizer against a table of texts.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "core/platform/files.h"
#include "qeng_io.h"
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

// Readers whose messages differ for a file that does not open and one that does not read.
TEST(SmallFile, CheckedTellsOpenFromRead) {
    testsupport::TempDir dir;
    const std::string path = (dir / "f").string();
    std::ofstream(path, std::ios::binary) << "GrayLinear\n";
    using Fault = imgforge::SmallFile::Fault;
    const struct {
        const char* what;
        std::string path;
        Fault fault;
        const char* bytes;
    } cases[] = {
        {"a file", path, Fault::none, "GrayLinear\n"},
        {"a missing file", (dir / "missing").string(), Fault::open, ""},
        {"a folder opens and does not read", dir.path().string(), Fault::read, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const imgforge::SmallFile got = imgforge::read_small_file_checked(c.path.c_str());
        EXPECT_EQ(int(got.fault), int(c.fault));
        EXPECT_EQ(got.bytes, c.bytes);
    }
    EXPECT_EQ(int(imgforge::read_small_file_checked(nullptr).fault), int(Fault::open));
    EXPECT_EQ(imgforge::read_small_file_checked(path.c_str(), 4).bytes, "Gray");
}

// A text read whole must give the pieces the engine's line reader gives from the file:
// the reader itself is the judge.
TEST(TextLines, PiecesAsTheEngineLineReaderGivesThem) {
    testsupport::TempDir dir;
    const std::string path = (dir / "lines").string();
    const std::string texts[] = {
        "",
        "\n",
        "one\ntwo\n",
        "no line feed at the end",
        "crlf\r\nends\r\n\r\n",
        "\r\r",                         // a last line of nothing but carriage returns
        "abcd\nabcde\nabcdef\nabcdefghijk\n",  // below, at and past the limit of 5
        "abcd\r\nab\rcdefg",
        std::string("ze\0ro\nab\0cdefgh\n", 17),  // a zero byte ends what the line holds
        std::string("\0\0\0\0\0\0\n", 7),
    };
    for (const std::string& text : texts)
        for (std::size_t limit : {std::size_t(1), std::size_t(5), std::size_t(256)}) {
            SCOPED_TRACE("text \"" + text + "\", limit " + std::to_string(limit));
            std::ofstream(path, std::ios::binary).write(text.data(), std::streamsize(text.size()));
            std::vector<std::pair<std::string, bool>> want, got;
            QEngIO* io = QEngIO_FileName(path.c_str(), "r");
            ASSERT_NE(io, nullptr);
            std::vector<char> buf(limit + 2);
            while (QEngIOGets(io, buf.data(), int(limit)) == 1) {
                std::string piece(buf.data());
                const bool ended = !piece.empty() && piece.back() == '\n';
                if (ended) piece.pop_back();
                want.emplace_back(piece, ended);
            }
            io->close(io);
            imgforge::TextLines lines(text, limit);
            std::string piece;
            for (bool ended = false; lines.next(piece, ended);) got.emplace_back(piece, ended);
            EXPECT_EQ(got, want);
        }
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
