// The weight file reader against the parse of the file's bytes: small files, files that pass
// the reader's first buffer with an integer across its end, files past the 1 MiB cap with an
// integer cut by it, and the files that cannot be read.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ops/geometry/weightfile.h"
#include "testsupport.h"

namespace {

using imgforge::weightfile::read;
using imgforge::weightfile::Weights;

// bytes of text: "7 " repeated, then last, then spaces.
std::string filled(std::size_t bytes, const std::string& last) {
    std::string text;
    while (text.size() + 2 + last.size() <= bytes) text += "7 ";
    text += last;
    text.resize(bytes, ' ');
    return text;
}

TEST(WeightFile, ReadsWhatParseReadsUpToTheCap) {
    struct ReadCase {
        const char* what;
        std::string text;
        std::size_t keep;
        std::size_t count;   // integers the reader sees
        int last;            // the last one kept
    };
    constexpr std::size_t cap = std::size_t{1} << 20;
    const ReadCase cases[] = {
        {"a table", "2 2 2 2 3 2 1 0\n", SIZE_MAX, 8, 0},
        {"kept in part", "10 20 30 40", 2, 4, 20},
        {"no integer", "  \n", SIZE_MAX, 0, 0},
        {"exactly 4096 bytes", filled(4096, "1000"), SIZE_MAX, 2047, 1000},
        {"an integer across byte 4096", filled(4100, "123456"), SIZE_MAX, 2048, 123456},
        {"past 64 KiB", filled(70001, "99"), SIZE_MAX, 35000, 99},
        {"an integer cut by the cap", filled(cap + 2, "4321"), SIZE_MAX, cap / 2, 43},
        {"past the cap", filled(cap + 5000, "5"), SIZE_MAX, cap / 2, 7},
    };
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir / "weights";
        testsupport::write_file(path, std::vector<unsigned char>(c.text.begin(), c.text.end()));
        const auto got = read(path.string().c_str(), c.keep);
        ASSERT_TRUE(got.has_value());
        const Weights want = imgforge::weightfile::parse(std::string_view(c.text).substr(0, cap), c.keep);
        EXPECT_EQ(got->values, want.values);
        EXPECT_EQ(got->count, want.count);
        EXPECT_EQ(got->out_of_range, want.out_of_range);
        EXPECT_EQ(got->count, c.count);
        if (!got->values.empty()) {
            EXPECT_EQ(got->values.back(), c.last);
        }
    }
}

TEST(WeightFile, FilesThatCannotBeReadGiveNothing) {
    testsupport::TempDir dir;
    EXPECT_FALSE(read(nullptr, 4).has_value());
    EXPECT_FALSE(read((dir / "missing").string().c_str(), 4).has_value());
    EXPECT_FALSE(read(dir.path().string().c_str(), 4).has_value()) << "a folder";
}

// A pipe hands its bytes over in pieces: each short read is not the end of the text.
TEST(WeightFile, ReadsAPipeToItsEnd) {
    FILE* pipe = popen("printf '2 2 '; sleep 0.1; printf '2 2 3 2 1 0'", "r");
    ASSERT_NE(pipe, nullptr);
    const std::string path = "/dev/fd/" + std::to_string(fileno(pipe));
    const auto got = read(path.c_str(), SIZE_MAX);
    pclose(pipe);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->values, (std::vector<int>{2, 2, 2, 2, 3, 2, 1, 0}));
}

}  // namespace
