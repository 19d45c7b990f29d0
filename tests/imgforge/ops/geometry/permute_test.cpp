// permute against a NumPy model of its block mapping (permute_model.py) with equal and
// changed block sizes, windows and every feed; subsampling against a slice and
// replication against netpbm's pamenlarge; the refusals of the table file and every
// allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "localops_testing.h"
#include "ops/geometry/permute.h"
#include "optest.h"
#include "pnm_testing.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;
using localtest::reals;
using localtest::window_entry;

// Gives each test a directory for table files, which the operation reads by path. The directory is
// a member, so the files stay until the test is over.
class Permute : public EngineTest {
protected:
    // Writes the text to a new file and returns its path. The counter gives each call its own
    // name, so one test can hold several tables without overwriting an earlier one.
    std::string table(const std::string& text) {
        const auto path = dir_ / ("table" + std::to_string(++tables_));
        testsupport::write_file(path, Bytes(text.begin(), text.end()));
        return path.string();
    }
    testsupport::TempDir dir_;
    int tables_ = 0;
};

// The table file is plain numbers parted by white space, so the space left after the last one does
// no harm.
std::string numbers(const std::vector<long>& v) {
    std::string s;
    for (long x : v) s += std::to_string(x) + " ";
    return s;
}

// One mapping for both sides: the operation gets table as a file and window as an argument, the
// model gets table and win.
struct PermuteCase {
    const char* what;
    unsigned w, h, parts;
    // An entry numbers the pixels of the input block row by row from 0. In a block 2 wide, entry 3
    // is row 1, column 1, the bottom right pixel of a 2 x 2 block. There are owidth times oheight
    // entries.
    std::vector<long> table;   // iwidth iheight owidth oheight entries...
    std::array<int, 4> window; // x y w h; w 0: none
    // The far corner lies just outside the window: x 5 and w 9 give x1 = 14, y 3 and h 8 give y1 =
    // 11. It is empty where the model is to apply no window, even if the operation is given one.
    std::vector<long> win;     // the model's window: x0 y0 x1 y1
};

// Many sizes are no multiple of their block: 23 x 17 in blocks of 3 x 2 leaves 2 columns and 1
// line over. The last case has the greatest output block height that is accepted; TableRefusals
// has 33 refused.
const PermuteCase permute_cases[] = {
    {"identity 3 x 2", 23, 17, 1, {3, 2, 3, 2, 0, 1, 2, 3, 4, 5}, {}, {}},
    {"mirror in 2 x 2 blocks, RGB", 20, 12, 3, {2, 2, 2, 2, 3, 2, 1, 0}, {}, {}},
    {"keep the bottom right", 20, 14, 1, {2, 2, 1, 1, 3}, {}, {}},
    {"replicate 2 x 2", 9, 7, 3, {1, 1, 2, 2, 0, 0, 0, 0}, {}, {}},
    {"101 wide, 2 across", 101, 6, 1, {2, 1, 1, 1, 1}, {}, {}},
    {"3 x 3 to 2 x 4", 31, 13, 3, {3, 3, 2, 4, 8, 0, 4, 4, 2, 6, 1, 7}, {}, {}},
    {"window with equal sizes", 24, 16, 3, {2, 2, 2, 2, 3, 2, 1, 0}, {5, 3, 9, 8}, {5, 3, 14, 11}},
    // Lines of 32 bytes and more go to the one-line shuffle, a separation's after its offset.
    {"mirror in 2 x 2 blocks, 69 wide RGB", 69, 6, 3, {2, 2, 2, 2, 3, 2, 1, 0}, {}, {}},
    // Separations of whole blocks lie end to end and are shuffled as one run of the line.
    {"mirror in 2 x 2 blocks, 70 wide RGB", 70, 6, 3, {2, 2, 2, 2, 3, 2, 1, 0}, {}, {}},
    {"4 x 1 reversed, 36 wide RGB", 36, 5, 3, {4, 1, 4, 1, 3, 2, 1, 0}, {}, {}},
    {"window with equal sizes, 90 wide", 90, 8, 1, {2, 2, 2, 2, 3, 2, 1, 0}, {7, 1, 75, 5}, {7, 1, 82, 6}},
    {"2 x 2 to 2 x 1, 70 wide, odd height", 70, 9, 1, {2, 2, 2, 1, 3, 2}, {}, {}},
    {"window ignored with other sizes", 20, 14, 1, {2, 2, 1, 1, 3}, {2, 2, 4, 4}, {}},
    {"oheight 32", 8, 9, 1, {1, 1, 1, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             0, 0, 0, 0, 0, 0, 0}, {}, {}},
};

TEST_F(Permute, AgreesWithTheBlockModel) {
    std::vector<Case> cases;
    std::vector<QEngGenericHeader> headers;
    unsigned seed = 0;
    for (const PermuteCase& t : permute_cases) {
        headers.push_back(raster(8, t.parts, t.w, t.h));
        Case c;
        c.set("name", t.what);
        c.set("w", long(t.w));
        c.set("h", long(t.h));
        c.set("parts", long(t.parts));
        c.set("table", t.table);
        // The model is told win and not the operation's window, so in the case whose window is to
        // be ignored it works on the whole image.
        c.set("win", t.win);
        c.put("in", scaletest::random_bytes(line_bytes(headers.back()) * t.h, ++seed));
        cases.push_back(c);
    }
    testsupport::TempDir dir;
    write_cases(dir / "cases", cases);
    ASSERT_TRUE(run_model(model_path("tests/imgforge/ops/geometry/permute_model.py"),
                          (dir / "cases").string() + " " + (dir / "out").string()));
    const std::vector<Case> judged = read_cases(dir / "out");
    ASSERT_EQ(judged.size(), cases.size());
    for (std::size_t k = 0; k < judged.size(); ++k) {
        // Cases are matched by position, so the model has to keep the order of permute_cases.
        const PermuteCase& t = permute_cases[k];
        SCOPED_TRACE(t.what);
        Args a;
        a.text("file:s", table(numbers(t.table)));
        // A width of 0 means that the argument is left out altogether, not that an empty window is
        // passed.
        if (t.window[2] != 0) a.raw(window_entry<int>("window:wi", t.window));
        // The check is handed over as a function, so that the output's sides are judged together
        // with its rows. It refers to judged and k, which both outlast the call.
        expect_feeds(Op("permute", a), {Input{hs(headers[k]), judged[k].bytes("in")}}, [&](const Outcome& o) {
            EXPECT_EQ(long(o.header().dims[0]), judged[k].number("out_w"));
            EXPECT_EQ(long(o.header().dims[1]), judged[k].number("out_h"));
            EXPECT_EQ(first_difference(o.rows(), judged[k].bytes("out")), "");
            EXPECT_TRUE(o.outputs[0].ended);
        });
    }
}

TEST_F(Permute, SubsamplesAsASliceAndEnlargesAsPamenlarge) {
    IMGF_REQUIRE_JUDGE("pamenlarge");
    // Both sides are odd, so the last column and the last line belong to no whole 2 x 2 block and
    // must not reach the output, which is 10 x 7 pixels.
    const unsigned w = 21, h = 15;
    QEngGenericHeader hd = raster(8, 1, w, h);
    const Bytes in = scaletest::random_bytes(w * h, 77);
    const Outcome half = run(Op("permute", Args().text("file:s", table("2 2\n1 1\n3\n"))), Input{hs(hd), in}, 0);
    ASSERT_TRUE(half.ok()) << half.message;
    Bytes slice;  // a[1::2, 1::2] of the whole blocks
    // The bounds round down to whole blocks: rows run 1, 3 to 13 and columns 1, 3 to 19, which
    // makes 70 bytes.
    for (unsigned r = 1; r < h - h % 2; r += 2)
        for (unsigned c = 1; c < w - w % 2; c += 2) slice.push_back(in[r * w + c]);
    EXPECT_EQ(first_difference(half.rows(), slice), "");

    // Each pixel is a block of its own, and all four output entries name it. Fed 3 lines at a
    // time, unlike the run above.
    const Outcome twice = run(Op("permute", Args().text("file:s", table("1 1 2 2 0 0 0 0"))), Input{hs(hd), in}, 3);
    ASSERT_TRUE(twice.ok()) << twice.message;
    const pnmtest::Depth grey{8, 1, "P5"};
    testsupport::TempDir dir;
    testsupport::write_file(dir / "in.pgm", pnmtest::pnm_of(grey, w, h, in));
    ASSERT_EQ(testsupport::run("pamenlarge 2 " + (dir / "in.pgm").string() + " > " + (dir / "big.pgm").string()), 0);
    // Twice 21 by twice 15 is 42 x 30 pixels, four times the input's bytes.
    const Bytes judged = pnmtest::raster_of(grey, testsupport::read_file(dir / "big.pgm"), 4 * w * h);
    EXPECT_EQ(first_difference(twice.rows(), judged), "");
}

TEST_F(Permute, TableRefusals) {
    QEngGenericHeader hd = raster(8, 1, 20, 10), deep = raster(16, 1, 20, 10);
    struct Refusal {
        const char* what;
        const char* text;  // null: no file
        QEngHeaderStruct* h;
        const char* message;
    };
    // The table is read front to back, input block, output block, entries, and each text stops at
    // the item its message names. "oheight 33" has no entries at all, yet is refused for its
    // height, so the sizes are judged before the entries are read. A number too large for an int
    // shows up in the message as 2147483647.
    const Refusal cases[] = {
        {"no file", nullptr, hs(hd), "QE-05: Can't open permutation file."},
        {"empty", "", hs(hd), "QE-05: Can't read iwidth and iheight for permutation."},
        {"one size", "2", hs(hd), "QE-05: Can't read iwidth and iheight for permutation."},
        {"zero iwidth", "0 2 1 1 0", hs(hd), "QE-02: iwidth and iheight are not both positive numbers."},
        {"negative iheight", "2 -2 1 1 0", hs(hd), "QE-02: iwidth and iheight are not both positive numbers."},
        {"iwidth past the image", "21 1 1 1 0", hs(hd), "QE-02: iwidth 21 and iheight 1 pass the image's 20 x 10 pixels."},
        {"huge iheight", "1 99999999999 1 1 0", hs(hd),
         "QE-02: iwidth 1 and iheight 2147483647 pass the image's 20 x 10 pixels."},
        {"no output sizes", "2 2 x", hs(hd), "QE-05: Can't read owidth and oheight for permutation."},
        {"negative owidth", "2 2 -1 1 0", hs(hd), "QE-02: owidth and oheight are not both positive numbers."},
        {"oheight 33", "1 1 1 33", hs(hd),
         "QE-02: Resulting output image height is too large for the program to handle.  Output height must be <= "
         "32."},
        {"huge owidth", "1 1 2147483647 1 0", hs(hd), "QE-02: Permutation sizes 1 x 1 to 2147483647 x 1 pass 2^31 pixels."},
        {"short table", "2 2 2 2 0 1 2", hs(hd), "QE-05: Unable to read in all of the permutation block."},
        {"entry equal to the block", "2 2 1 1 4", hs(hd), "QE-02: Permutation entry 0 is 4, outside 0 .. 3."},
        {"negative entry", "2 2 2 1 0 -1", hs(hd), "QE-02: Permutation entry 1 is -1, outside 0 .. 3."},
        {"16 bits", "1 1 1 1 0", hs(deep), "QE-04: All image parts must be of the same bit depth and must be 8bpp."},
        {"no header", "1 1 1 1 0", nullptr, "QE-120: Requires only one input header."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        Args a;
        // Without a text the argument itself is missing. The run after the loop names a file that
        // does not exist and must get the same message.
        if (c.text != nullptr) a.text("file:s", table(c.text));
        // No image data is given, because each of these has to be refused at init.
        const Outcome o = run(Op("permute", a), Input{c.h, {}}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
    const Outcome missing = run(Op("permute", Args().text("file:s", (dir_ / "absent").string())), Input{hs(hd), {}}, 0);
    EXPECT_EQ(missing.init, -1);
    EXPECT_EQ(missing.message, "QE-05: Can't open permutation file.");
}

TEST_F(Permute, EveryAllocationFailureIsReported) {
    QEngGenericHeader hd = raster(8, 3, 21, 13);
    // Lines are 63 bytes, three separations of 21. Chunks of 5 lines end inside the 3-line blocks,
    // and 13 lines leave one line over, so the walk also passes through blocks that are split
    // between chunks.
    const Walk w = walk_allocations(Op("permute", Args().text("file:s", table("3 3 2 4 8 0 4 4 2 6 1 7"))),
                                    {Input{hs(hd), scaletest::random_bytes(63 * 13, 8)}}, 5);
    EXPECT_GT(w.failed, 0);
    EXPECT_TRUE(w.completed);
}

// Every row kernel the processor runs against the portable loop: block widths in and out
// below, at and past a shuffle's 16 and 64 bytes, tables drawing on one or many lines,
// odd block counts that end inside a vector step, output at odd and even offsets; the
// lines are exactly as long as the kernel may read and the output is guarded at both ends.
TEST(PermuteKernels, EveryPathEqualsThePortableLoop) {
    using namespace imgforge::permute;
    // Holds the kernels this processor can run. The one that line_kernel picks must be the last of
    // them, so the kernel used in earnest is among those compared.
    const auto kernels = usable_line_kernels();
    EXPECT_EQ(kernels.back(), line_kernel());
    // There is no output height, because a kernel makes one output line at a time and a plan
    // covers just the ow entries of that line.
    struct Shape {
        std::uint32_t iw, ih, ow;
    };
    const Shape shapes[] = {{1, 1, 1}, {2, 2, 2}, {2, 1, 1}, {1, 1, 2}, {3, 3, 2}, {5, 2, 7},
                            {2, 6, 8}, {16, 1, 16}, {4, 5, 4}, {17, 3, 4}, {4, 4, 17}, {64, 2, 3}, {3, 5, 64}, {65, 1, 2}};
    // A fixed seed, so a failing table and its line bytes come out the same on the next run.
    std::mt19937 random(103);
    for (const Shape& sh : shapes) {
        for (int table = 0; table < 3; ++table) {
            std::vector<std::uint32_t> entries(sh.ow);
            // An output block can be wider than the input block has pixels, so entries are kept in
            // range: in order they stay at the last pixel, reversed they start over. With 3 x 5 to
            // 64, entry 15 is 14 in both tables.
            for (std::uint32_t t = 0; t < sh.ow; ++t)
                entries[t] = table == 0 ? std::min(t, sh.iw * sh.ih - 1)   // in order
                                        : table == 1 ? (sh.iw * sh.ih - 1 - t % (sh.iw * sh.ih))  // reversed
                                                     : std::uint32_t(random() % (sh.iw * sh.ih));
            const LinePlan plan = make_plan(sh.iw, sh.ow, entries.data());
            // No blocks at all is a case too: a kernel must then leave the whole buffer as it was.
            for (std::size_t blocks : {0u, 1u, 7u, 31u, 33u, 101u, 257u}) {
                SCOPED_TRACE(testing::Message() << sh.iw << "x" << sh.ih << " to " << sh.ow << ", table " << table
                                                << ", " << blocks << " blocks");
                // Input starts 3 bytes into each line, as a separation's does after others, so
                // kernels cannot count on aligned reads.
                const std::size_t offset = 3;
                std::vector<Bytes> lines(sh.ih);
                std::vector<const unsigned char*> at(sh.ih);
                for (std::uint32_t r = 0; r < sh.ih; ++r) {
                    lines[r].resize(offset + blocks * sh.iw);
                    for (auto& b : lines[r]) b = static_cast<unsigned char>(random());
                    at[r] = lines[r].data();
                }
                // The guard is longer than a 64-byte store, so a whole vector written past the end
                // still lands inside the buffer and is seen.
                const std::size_t n = blocks * sh.ow, guard = 80;
                Bytes want(n + guard, 0xa5);
                plain_line_kernel()(plan, at.data(), offset, want.data(), blocks);
                for (std::size_t b = 0; b < blocks && b < 3; ++b)
                    for (std::uint32_t t = 0; t < sh.ow; ++t)
                        ASSERT_EQ(want[b * sh.ow + t], lines[entries[t] / sh.iw][offset + b * sh.iw + entries[t] % sh.iw]);
                // Output lines lie at any offset; the shuffles' stores align to 32 bytes
                // only where a block starts there.
                for (std::size_t k = 1; k < kernels.size(); ++k)
                    for (std::size_t shift : {0, 1, 2, 8, 24}) {
                        // Filled with the same byte as want, so the comparison up to the end of
                        // the buffer covers the guard as well as the output.
                        Bytes got(shift + n + guard, 0xa5);
                        kernels[k](plan, at.data(), offset, got.data() + shift, blocks);
                        const auto start = got.begin() + std::ptrdiff_t(shift);
                        EXPECT_EQ(first_difference(Bytes(start, got.end()), want), "")
                            << "kernel " << k << ", output at " << shift;
                        // The bytes before the output must all still hold the fill value.
                        EXPECT_EQ(std::count(got.begin(), start, 0xa5), std::ptrdiff_t(shift))
                            << "kernel " << k << " wrote before its output";
                    }
            }
        }
    }
}

}  // namespace
