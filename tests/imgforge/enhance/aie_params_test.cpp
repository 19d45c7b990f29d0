// The enhancement parameter sets: getters typed from the key table, override files and the
// resampling of override curves.
#include "enhance/aie_params.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "qeng_io.h"
#include "qeng_locale.h"
#include "qeng_memory.h"
#include "testsupport.h"

namespace imgforge::enhance {
namespace {

// Tests the parameter sets from configuration text to typed values. parse reads a text into one
// set, Sets stacks several in a ParamSets, and the getters are then asked with defaults that
// appear wherever the text gives no usable number. Later tests take the same path through real
// files, including override curves that are resampled to the table size. Sets are searched with
// the last one added first, so the order of texts and file names decides the result.
QEngUserCMData* parse(const std::string& text) {
    // The reader wants writable memory, so it gets a copy, which has to live until io is closed.
    std::string copy = text;
    QEngIO* io = QEngIO_Str(copy.data(), intptr_t(copy.size()));
    QEngUserCMData* set = nullptr;
    EXPECT_EQ(QEngReadUserCMData(io, &set, 0), 1) << text;
    io->close(io);
    return set;
}

// Adds the texts in the order given, so a later text overrides an earlier one.
struct Sets {
    ParamSets sets;
    explicit Sets(std::initializer_list<const char*> texts) {
        for (const char* t : texts) sets.add(parse(t));
    }
};

TEST(AieParams, TypedGettersFollowTheKeyTable) {
    Sets s{"contrast_power: 0.5\nsharp_mode: only\ngamma_range_90: 9 9\n",
           "contrast_power: 0.7\ngamma_range_90: 7\nsaturate_white: 250\nsharp_min_define: 300\n"
           "sharp_lut_offset: -5\nlocalcontrast_dm_settings: a b  # the rest\n"
           "gamma_90: 0.25 x 3\nsaturate_black: 1 2 3 4\n"};
    const ParamSets& p = s.sets;
    EXPECT_EQ(p.real("contrast_power", 0.2), 0.7);                    // last set wins
    EXPECT_EQ(p.word("sharp_mode", "asymmetric"), "only");             // only the first set has it
    // The last set holds only 7, so the second place takes the default 230. It is not filled from
    // the 9 of the first set.
    EXPECT_EQ(p.ints("gamma_range_90", {25, 230}), (std::vector<int>{7, 230}));
    EXPECT_EQ(p.ints("saturate_white", 255, 3), (std::vector<int>{250, 255, 255}));
    EXPECT_EQ(p.ints("saturate_black", 0, 3), (std::vector<int>{1, 2, 3}));  // extra tokens dropped
    // Out of range numbers move to the nearest limit and do not fall back to the default: 300
    // becomes 255, and -5 below becomes 0.
    EXPECT_EQ(p.integer("sharp_min_define", 100, 0, 255), 255);
    EXPECT_EQ(p.integer("sharp_lut_offset", 0, 0, 2147483647), 0);
    // The rest of the line is returned without the comment and the spaces before it.
    EXPECT_EQ(p.line("localcontrast_dm_settings", nullptr), "a b");
    EXPECT_EQ(p.reals("gamma_90", {0.5, 2.0}), (std::vector<double>{0.25, 0.25}));  // x repeats 0.25
    EXPECT_EQ(p.integer("table_size", 256, 0, 2147483647), 256);      // absent: default
    // With a null default the C++ getter gives an empty string, while the C getter below returns
    // null.
    EXPECT_EQ(p.word("sharp_table", nullptr), "");
    EXPECT_EQ(aieGetParamString(p.list(), "sharp_table", nullptr), nullptr);
    EXPECT_EQ(p.reals("gamma_confidence_90", 0.5, 3), (std::vector<double>{0.5, 0.5, 0.5}));
}

TEST(AieParams, RealArrayReadsUpToCountFromTheLastSet) {
    Sets s{"w: 9 9 9 9 9\n", "w: 1 2 3 4 5\nbad: x 2\nnan: nan inf 3\n"};
    QEngUserCMData* const* l = s.sets.list();
    // A count of 0 or less gives null, so there is nothing to free here.
    EXPECT_EQ(aieGetParamRealArray(l, "w", 0.0, 0), nullptr);
    EXPECT_EQ(aieGetParamRealArray(l, "w", 0.0, -3), nullptr);
    EXPECT_EQ(s.sets.reals("w", -1.0, 4), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(s.sets.reals("w", -1.0, 7), (std::vector<double>{1, 2, 3, 4, 5, -1, -1}));
    // The unreadable first word and the missing third number both take the default.
    EXPECT_EQ(s.sets.reals("bad", 0.5, 3), (std::vector<double>{0.5, 2, 0.5}));
    // Infinities and NaNs read as no number.
    EXPECT_EQ(s.sets.reals("nan", 1.5, 3), (std::vector<double>{1.5, 1.5, 3}));
    // Without a list the caller still gets an array full of defaults, and has to free it.
    double* none = aieGetParamRealArray(nullptr, "w", 2.0, 2);
    EXPECT_EQ(none[0], 2.0);
    EXPECT_EQ(none[1], 2.0);
    qeng_internal_free(none);
}

TEST(AieParams, NumbersIgnoreTheUsersLocale) {
    Sets s{"r: 1.25 2.5\nx: 0.75\n"};
    // Here the comma is the decimal sign and the dot groups digits, so a reader that followed the
    // locale would misread 1.25.
    char comma[] = ",", dot[] = ".", grouping[] = "3;0";
    const QEngLocale german{comma, dot, grouping};
    QEngSetUserLocale(&german);
    EXPECT_EQ(s.sets.reals("r", 0.0, 2), (std::vector<double>{1.25, 2.5}));
    EXPECT_EQ(s.sets.real("x", 0.0), 0.75);
    // The locale is shared by the process and built from local arrays, so it must be reset before
    // they go. The checks above use EXPECT, which lets a failure reach this line.
    QEngSetUserLocale(nullptr);
}

TEST(AieParams, ResamplingToTheTableSize) {
    std::vector<int> half(128), twice(512), odd(100), same(256);
    for (int i = 0; i < 128; ++i) half[std::size_t(i)] = i;
    for (int i = 0; i < 512; ++i) twice[std::size_t(i)] = i;
    for (int i = 0; i < 100; ++i) odd[std::size_t(i)] = i;
    for (int i = 0; i < 256; ++i) same[std::size_t(i)] = 255 - i;
    const auto h = aieResampleTable(half, 256);
    // Each entry is used twice and its value doubled, as the range grows too: entry 255 takes 127
    // and gives 254.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(h[std::size_t(i)], (i / 2) * 2) << i;
    const auto t = aieResampleTable(twice, 256);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(t[std::size_t(i)], i) << i;  // entry 2i halved
    const auto o = aieResampleTable(odd, 256);  // k = 2, scale 2.56; 200..255 repeat the last
    // Entry 199 takes 99 * 2.56 = 253.44, cut to 253, and the entries from 200 on repeat it.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(o[std::size_t(i)], int((i / 2) * 2.56)) << i;
    for (int i = 200; i < 256; ++i) EXPECT_EQ(o[std::size_t(i)], int(99 * 2.56)) << i;
    EXPECT_EQ(aieResampleTable(same, 256), same);
    EXPECT_EQ(aieResampleTable({300, -4, 7}, 3), (std::vector<int>{2, 0, 2}));  // clamped to 0..N-1
    EXPECT_TRUE(aieResampleTable({}, 256).empty());
}

TEST(AieParams, OverrideFiles) {
    testsupport::TempDir dir;
    const std::string curve = dir.path().string() + "/curve.txt", rgb = dir.path().string() + "/rgb.txt",
                      empty = dir.path().string() + "/empty.txt", value = dir.path().string() + "/v.txt";
    {
        std::ofstream f(curve);
        // Eight numbers a line, to show that line breaks do not matter in a single curve. The word
        // end stops the reading, so the two fives after it are not counted among the 128 entries.
        for (int i = 0; i < 128; ++i) f << i << (i % 8 == 7 ? "\n" : " ");
        f << "end 5 5\n";
    }
    {
        std::ofstream f(rgb);
        for (int i = 0; i < 256; ++i) f << i << ' ' << 255 - i << ' ' << 300 << '\n';
        f << "1 2\n";  // an incomplete line ends the entries
    }
    { std::ofstream f(empty); f << "none\n"; }
    { std::ofstream f(value); f << "  2.5 7\n"; }
    std::vector<std::vector<int>> c;
    ASSERT_EQ(read_override_curves(curve.c_str(), 1, 256, c), 1);
    ASSERT_EQ(c.size(), 1u);
    // 128 entries resampled to 256: entry 255 is 127 * 2 and entry 3 is 1 * 2.
    EXPECT_EQ(c[0][255], 254);
    EXPECT_EQ(c[0][3], 2);
    ASSERT_EQ(read_override_curves(rgb.c_str(), 3, 256, c), 1);
    // c held one curve from the call before, so a size of 3 shows that the result is replaced and
    // not appended.
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[1][0], 255);
    // The column holds 300 throughout, which is limited to 255.
    EXPECT_EQ(c[2][9], 255);
    EXPECT_EQ(read_override_curves(empty.c_str(), 1, 256, c), -1);
    EXPECT_EQ(read_override_curves((dir.path().string() + "/absent").c_str(), 1, 256, c), -1);
    // The argument may name a file, whose first number counts, or be the number itself. Text that
    // is neither gives 0.
    EXPECT_EQ(read_override_value(value.c_str()), 2.5);
    EXPECT_EQ(read_override_value("1.75"), 1.75);
    EXPECT_EQ(read_override_value("nothing"), 0.0);
}

TEST(AieParams, ConfigFilesSkipWhatDoesNotRead) {
    testsupport::TempDir dir;
    const std::string a = dir.path().string() + "/a.dat", b = dir.path().string() + "/b.dat";
    { std::ofstream f(a); f << "contrast_power: 0.3\nconfidence: 5\n"; }
    { std::ofstream f(b); f << "contrast_power: 0.9\n"; }
    // The missing file stands between two good ones, to show that reading goes on after it.
    std::vector<std::string> names{a, dir.path().string() + "/missing.dat", b};
    for (int i = 0; i < 200; ++i) names.push_back(b);  // more than the old 127
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* mem = open_memstream(&buf, &len);
    ParamSets p;
    {
        AieLog log;
        log.caller = mem;
        p.read(names, log);
    }
    // The log is gone by now, so the stream can be closed, and this completes buf and len.
    std::fclose(mem);
    const std::string text(buf, len);
    std::free(buf);
    // b comes after a and wins for contrast_power, while confidence is in a alone and still found.
    EXPECT_EQ(p.real("contrast_power", 0.2), 0.9);
    EXPECT_EQ(p.integer("confidence", 3, 0, 2147483647), 5);
    EXPECT_EQ(text.find("Using config file " + a + "\nReading config data\n"), 0u);
    int sets = 0;
    for (QEngUserCMData* const* l = p.list(); *l != nullptr; ++l) ++sets;
    // 203 names less the missing one. The list ends with a null pointer, which stops the count.
    EXPECT_EQ(sets, 202);
}

}  // namespace
}  // namespace imgforge::enhance
