// Tiled tone curves: tile access and its bounds, comparison, the three grey forms and the
// tiled colour form with their refusals and loader failures, composition of colour tiles,
// and the drawing against a NumPy model.
#include <cstring>
#include <random>

#include "qicurves.h"

using namespace qicurves;

namespace {


// Exercises the tiled curve grids through their C interface, where a grid keeps n entries for each
// of sx × sy tiles, one tile after the other and row by row. The round trips save a grid into a
// temporary directory, load it into a grid of other counts so that the loader has to resize it,
// and compare the two, 1 meaning equal and 0 different. Refused calls are judged by their status
// code, and where it matters by the recorded message or the text on standard error. Drawings are
// compared with the output of a model that gets the same plane and grid.
class TileTRCTest : public Started {};

// Non-decreasing curves of small random steps, one per tile.
Grid random_grid(uint32_t n, uint32_t sx, uint32_t sy, unsigned seed) {
    Grid g(QiTileTRCNew(n, sx, sy));
    std::mt19937 rng(seed);
    for (std::size_t t = 0; t < std::size_t(sx) * sy; ++t) {
        // The first entry is at most 4 + 2 and later steps are 0 to 2, so a 1024-entry tile ends
        // no higher than 4 + 1024 · 2 = 2052. Such curves suit both the binary form, which needs
        // small steps, and the encoded form, which needs steps that do not fall.
        int32_t v = int32_t(rng() % 5);
        for (uint32_t i = 0; i < n; ++i) {
            v += int32_t(rng() % 3);
            g->values[t * n + i] = v;
        }
    }
    return g;
}

TEST_F(TileTRCTest, TilesAndTheirBounds) {
    Grid g(QiTileTRCNew(256, 3, 2));
    EXPECT_EQ(QiTileTRCGetBits(g.get()), 8);
    // Tile (2, 1) in a grid three tiles wide is number 1 · 3 + 2 = 5, so its curve starts 5 · 256
    // entries into the array.
    EXPECT_EQ(QiTileTRCGetTRC(g.get(), 2, 1), g->values + 5 * 256);
    // Columns run from 0 to 2, so 3 is the first one refused. The range in the message ends with
    // the tile count, not with the last valid index.
    EXPECT_EQ(QiTileTRCGetTRC(g.get(), 3, 0), nullptr);
    EXPECT_EQ(QiErrorGetLastError(), QI_ERR_INDEX_OUT_OF_BOUNDS);
    // Recorded, not reported: the chain carries no level tag.
    EXPECT_EQ(std::string(QiErrorGetLastErrorMessage()), "Index out of bounds: 3 (0-3)");
    EXPECT_EQ(QiTileTRCGetTRC(g.get(), 0, 2), nullptr);
    EXPECT_NE(std::string(QiErrorGetLastErrorMessage()).find("Index out of bounds: 2 (0-2)"), std::string::npos);
    TRC id = identity(256);
    ASSERT_EQ(QiTileTRCSetTileFromTRC(g.get(), 1, 1, id.get()), 0);
    // Tile (1, 1) is number 1 · 3 + 1 = 4. Entry 77 of an identity curve is 77, so this shows both
    // the place and the order of the copy.
    EXPECT_EQ(g->values[4 * 256 + 77], 77);
    TRC small = identity(16);
    // A tile takes only a curve of the grid's own entry count: 16 entries do not fill 256.
    EXPECT_EQ(QiTileTRCSetTileFromTRC(g.get(), 1, 1, small.get()), QI_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(QiTileTRCSetTileFromArray(g.get(), 0, 5, id->values), QI_ERR_INDEX_OUT_OF_BOUNDS);

    // A zero strip count is accepted and gives a grid without a value array. Two such grids still
    // compare as equal.
    Grid none(QiTileTRCNew(256, 0, 4)), none2(QiTileTRCNew(256, 0, 4));
    EXPECT_EQ(none->values, nullptr);
    EXPECT_EQ(QiTileTRCCompare(none.get(), none2.get()), 1);
    Grid other(QiTileTRCNew(256, 3, 2));
    // Only g has the identity in tile (1, 1). Once other gets the same tile the grids match, which
    // also shows that two new grids start with the same contents.
    EXPECT_EQ(QiTileTRCCompare(g.get(), other.get()), 0);
    QiTileTRCSetTileFromTRC(other.get(), 1, 1, id.get());
    EXPECT_EQ(QiTileTRCCompare(g.get(), other.get()), 1);
    QiFree(other->values);
    // The pointer is cleared so that the comparison sees a grid with counts but no array, rather
    // than reading freed memory. Equal counts alone do not make grids equal.
    other->values = nullptr;
    EXPECT_EQ(QiTileTRCCompare(g.get(), other.get()), 0);
    // Counts whose product overflows are refused.
    EXPECT_EQ(QiTileTRCNew(65536, 1u << 24, 1u << 24), nullptr);
    EXPECT_EQ(QiErrorGetLastError(), QI_ERR_CREATE_OBJECT);
}

TEST_F(TileTRCTest, GreyFormsRoundTrip) {
    testsupport::TempDir dir;
    for (uint32_t n : {256u, 1024u}) {
        Grid g = random_grid(n, 3, 2, n);
        // Form 0 writes the same header as the text form. The %d is filled with the bit count, 8
        // for 256 entries and 10 for 1024.
        const struct {
            int form;
            const char* head;
        } forms[] = {{QI_TILETRC_TEXT, "GrayLinear\nbits %d 3 2\n"},
                     {0, "GrayLinear\nbits %d 3 2\n"},
                     {QI_TILETRC_BINARY, "GrayLinearBinary\nbits %d 3 2\n"},
                     {QI_TILETRC_ENCODED, "GrayLinearEncoded\nbits %d 3 2\n"}};
        for (const auto& f : forms) {
            const auto file = dir / ("g" + std::to_string(f.form));
            // The overwrite flag has to be 1 because the second pass of the outer loop reuses the
            // file names of the first.
            ASSERT_EQ(QiTileTRCSave(g.get(), file.c_str(), f.form, 1), 0);
            char head[64];
            std::snprintf(head, sizeof head, f.head, n == 256 ? 8 : 10);
            EXPECT_EQ(file_text(file).substr(0, std::strlen(head)), head);
            // The target starts with 16 entries and one tile, so the load must replace the counts
            // and the array before the values can fit.
            Grid back(QiTileTRCNew(16, 1, 1));
            ASSERT_EQ(QiTileTRCLoad(back.get(), file.c_str()), 0) << f.form;
            EXPECT_EQ(QiTileTRCCompare(g.get(), back.get()), 1) << f.form;
            // A grid of the same counts is loaded in place.
            int32_t* kept = back->values;
            ASSERT_EQ(QiTileTRCLoad(back.get(), file.c_str()), 0);
            EXPECT_EQ(back->values, kept);
        }
        // The binary body of a 256-entry grid is one byte a value.
        const std::string head = std::string("GrayLinearBinary\nbits ") + (n == 256 ? "8" : "10") + " 3 2\n";
        // The file named g2 is the binary one. With 256 entries its header is 28 bytes and the
        // body 6 · 256 = 1536, so 1564 in all. The 1024-entry grid also takes one byte a value,
        // since steps are stored and not levels.
        EXPECT_EQ(std::filesystem::file_size(dir / "g2"), head.size() + 6 * n);
    }
    // A grid without values has only its header.
    Grid none(QiTileTRCNew(256, 0, 2));
    ASSERT_EQ(QiTileTRCSave(none.get(), (dir / "none").c_str(), QI_TILETRC_ENCODED, 0), 0);
    EXPECT_EQ(file_text(dir / "none"), "GrayLinearEncoded\nbits 8 0 2\n");
    // Loading a grid without values must drop the nine tiles the target already has, or the
    // comparison below would fail.
    Grid back(QiTileTRCNew(256, 3, 3));
    ASSERT_EQ(QiTileTRCLoad(back.get(), (dir / "none").c_str()), 0);
    EXPECT_EQ(QiTileTRCCompare(none.get(), back.get()), 1);
}

TEST_F(TileTRCTest, SavesRefuseWhatTheirFormCannotCarry) {
    testsupport::TempDir dir;
    Grid g(QiTileTRCNew(8, 1, 1));
    // The step from 2 to 200 is 198, more than a signed byte holds, so the binary form refuses the
    // curve. The encoded form takes it because the curve does not fall.
    const int32_t jump[8] = {0, 1, 2, 200, 201, 201, 202, 203};
    QiTileTRCSetTileFromArray(g.get(), 0, 0, jump);
    const auto file = dir / "g";
    EXPECT_EQ(QiTileTRCSave(g.get(), file.c_str(), QI_TILETRC_BINARY, 0), QI_ERR_INVALID_ARGUMENT);
    // The refusal comes before the file is created, so no partial file is left behind.
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_EQ(QiTileTRCSave(g.get(), file.c_str(), QI_TILETRC_ENCODED, 0), 0);
    EXPECT_EQ(QiTileTRCSave(g.get(), file.c_str(), QI_TILETRC_ENCODED, 0), QI_ERR_FILE_EXISTS);
    // The fourth entry falls from 2 to 1. The encoded form has no record for a negative step.
    const int32_t down[8] = {0, 1, 2, 1, 2, 3, 4, 5};
    QiTileTRCSetTileFromArray(g.get(), 0, 0, down);
    EXPECT_EQ(QiTileTRCSave(g.get(), (dir / "h").c_str(), QI_TILETRC_ENCODED, 0), QI_ERR_INVALID_ARGUMENT);
    // Steps of -128..127 survive the binary form.
    const int32_t swing[8] = {0, 127, -1, 0, -128, -100, 27, 27};
    QiTileTRCSetTileFromArray(g.get(), 0, 0, swing);
    ASSERT_EQ(QiTileTRCSave(g.get(), (dir / "b").c_str(), QI_TILETRC_BINARY, 0), 0);
    Grid back(QiTileTRCNew(8, 1, 1));
    ASSERT_EQ(QiTileTRCLoad(back.get(), (dir / "b").c_str()), 0);
    EXPECT_EQ(QiTileTRCCompare(g.get(), back.get()), 1);
    // The header states the entry count as a number of bits, and 100 is not a power of two.
    Grid odd(QiTileTRCNew(100, 1, 1));
    EXPECT_EQ(QiTileTRCSave(odd.get(), (dir / "o").c_str(), 0, 0), QI_ERR_INVALID_ARGUMENT);
    if (std::filesystem::exists("/dev/full")) {
        Grid r = random_grid(256, 4, 4, 3);
        // Writes to /dev/full fail for lack of space. Short output may sit in a buffer until it is
        // flushed, so a save has to report failures of the flush or close as well. The overwrite
        // flag is needed because the device already exists.
        for (int form : {1, 2, 3}) EXPECT_EQ(QiTileTRCSave(r.get(), "/dev/full", form, 1), QI_ERR_WRITE) << form;
        ColourGrid c(QiTileColorTRCNew(256, 2, 2));
        EXPECT_EQ(QiTileColorTRCSave(c.get(), "/dev/full", 1), QI_ERR_WRITE);
    }
}

// One broken file and what its load must give. In the table status 36 goes with one line on
// standard error and status 34 with none.
struct GridLoaderCase {
    bool colour;
    std::string text;
    int status;
    const char* err;  // the standard-error line, FILE for the name; null for none
};

class GridLoaderTest : public Started, public ::testing::WithParamInterface<GridLoaderCase> {};

TEST_P(GridLoaderTest, Fails) {
    const auto& c = GetParam();
    testsupport::TempDir dir;
    const auto file = dir / "f";
    write_text(file, c.text);
    // Both grids are made before the capture starts, so that only output of the load itself is
    // compared.
    Grid g(QiTileTRCNew(4, 1, 1));
    ColourGrid cg(QiTileColorTRCNew(4, 1, 1));
    ::testing::internal::CaptureStderr();
    const int r = c.colour ? QiTileColorTRCLoad(cg.get(), file.c_str()) : QiTileTRCLoad(g.get(), file.c_str());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.status);
    std::string expected = c.err != nullptr ? c.err : "";
    if (const auto at = expected.find("FILE"); at != std::string::npos) expected.replace(at, 4, file.string());
    // A case without a message demands that standard error stays empty, not merely that it is
    // ignored.
    EXPECT_EQ(err, c.err != nullptr ? expected + "\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, GridLoaderTest,
    ::testing::Values(
        GridLoaderCase{false, "GreyLinear\n", 36, "[ERROR] \"FILE\", line 1: \"GreyLinear\": Invalid value, must be GrayLinear or GrayLinearEncoded"},
        GridLoaderCase{false, "GrayLinear\nbits 2 1\n", 36, "[ERROR] \"FILE\", line 2: \"bits 2 1\": Invalid value, must be bits <bit per pixel> <num strips X> <num strips Y>"},
        GridLoaderCase{false, "GrayLinear\nbits 17 1 1\n", 36, "[ERROR] \"FILE\", line 2: \"bits 17 1 1\": Invalid value, must be bits <bit per pixel> <num strips X> <num strips Y>"},
        GridLoaderCase{false, "GrayLinearBinary\nbits 16 4096 4096\n", 36, "[ERROR] \"FILE\", line 2: \"bits 16 4096 4096\": Invalid value, must be bits <bit per pixel> <num strips X> <num strips Y>"},
        GridLoaderCase{false, "GrayLinear\nbits 2 5000 1\n", 36, "[ERROR] \"FILE\", line 2: \"bits 2 5000 1\": Invalid value, must be bits <bit per pixel> <num strips X> <num strips Y>"},
        GridLoaderCase{false, "GrayLinear\nbits 1 1 1\n5\nfive\n", 36, "[ERROR] \"FILE\", line 4: \"five\": Invalid value, <GRAY>"},
        GridLoaderCase{false, "GrayLinear\nbits 1 1 1\n5\n", 36, "[ERROR] \"FILE\", line 4: can't read file"},
        GridLoaderCase{false, "GrayLinearBinary\nbits 2 1 1\n\x01\x01", 34, nullptr},
        GridLoaderCase{false, "GrayLinearEncoded\nbits 2 1 1\n\x18", 34, nullptr},
        GridLoaderCase{false, "GrayLinearEncoded\nbits 2 1 1\n\x18\x18\x87", 34, nullptr},
        GridLoaderCase{true, "RGB\n", 36, "[ERROR] \"FILE\", line 1: Invalid value, must be RGBLinear"},
        GridLoaderCase{true, "RGBLinear\nbits 2 x 1\n", 36, "[ERROR] \"FILE\", line 2: Invalid value, must be bits <bit per pixel> <num strips X> <num strips Y>"},
        GridLoaderCase{true, "RGBLinear\nbits 1 1 1\n1 2 3\n4 5\n", 36, "[ERROR] \"FILE\", line 4: Invalid value, <RED> <GREEN> <BLUE>"},
        GridLoaderCase{true, "RGBLinear\nbits 1 1 1\n1 2 3\n", 36, "[ERROR] \"FILE\", line 4: can't read file"}));

TEST_F(TileTRCTest, ColourFormRoundTripsItsCounts) {
    testsupport::TempDir dir;
    ColourGrid c(QiTileColorTRCNew(256, 3, 2));
    std::mt19937 rng(5);
    for (std::size_t i = 0; i < 6 * 256; ++i) {
        c->red[i] = int32_t(rng() % 256);
        c->green[i] = int32_t(rng() % 256);
        c->blue[i] = int32_t(rng() % 256);
    }
    const auto file = dir / "c";
    ASSERT_EQ(QiTileColorTRCSave(c.get(), file.c_str(), 0), 0);
    // The header is 10 + 11 = 21 characters, so 22 of them reach the first digit of the first red
    // value. This pins down that values follow the header directly.
    EXPECT_EQ(file_text(file).substr(0, 22), "RGBLinear\nbits 8 3 2\n" + std::to_string(c->red[0]).substr(0, 1));
    ColourGrid back(QiTileColorTRCNew(16, 1, 1));
    ASSERT_EQ(QiTileColorTRCLoad(back.get(), file.c_str()), 0);
    EXPECT_EQ(back->size, 256u);
    EXPECT_EQ(back->stripsX, 3u);
    EXPECT_EQ(back->stripsY, 2u);
    EXPECT_EQ(QiTileColorTRCCompare(c.get(), back.get()), 1);
    // One flipped bit in the blue channel alone must be enough to make the grids differ.
    back->blue[100] ^= 1;
    EXPECT_EQ(QiTileColorTRCCompare(c.get(), back.get()), 0);
    EXPECT_EQ(QiTileColorTRCSave(c.get(), file.c_str(), 0), QI_ERR_FILE_EXISTS);
}

TEST_F(TileTRCTest, ComposeTile) {
    ColourGrid c(QiTileColorTRCNew(4, 2, 1));
    const int32_t r[4] = {0, 1, 2, 3}, g[4] = {3, 2, 1, 0}, b[4] = {1, 1, 2, 2};
    ASSERT_EQ(QiTileColorTRCSetTileFromArray(c.get(), 1, 0, r, g, b), 0);
    const int32_t up[4] = {10, 11, 12, 13};
    // With one curve missing the call still returns 0 but changes nothing: red entry 3 stays 3,
    // where up would have made it 13.
    EXPECT_EQ(QiTileColorTRCComposeTile(c.get(), 1, 0, up, up, nullptr), 0);
    EXPECT_EQ(QiTileColorTRCGetRedTRC(c.get(), 1, 0)[3], 3);
    EXPECT_EQ(QiTileColorTRCComposeTile(c.get(), 2, 0, up, up, up), QI_ERR_INDEX_OUT_OF_BOUNDS);
    ASSERT_EQ(QiTileColorTRCComposeTile(c.get(), 1, 0, up, up, up), 0);
    const int32_t* red = QiTileColorTRCGetRedTRC(c.get(), 1, 0);
    const int32_t* green = QiTileColorTRCGetGreenTRC(c.get(), 1, 0);
    const int32_t* blue = QiTileColorTRCGetBlueTRC(c.get(), 1, 0);
    // Each old value is an index into the given curve. Green {3, 2, 1, 0} picks up[3] to up[0],
    // hence 13 down to 10, and blue {1, 1, 2, 2} gives {11, 11, 12, 12}.
    EXPECT_EQ((std::vector<int32_t>(red, red + 4)), (std::vector<int32_t>{10, 11, 12, 13}));
    EXPECT_EQ((std::vector<int32_t>(green, green + 4)), (std::vector<int32_t>{13, 12, 11, 10}));
    EXPECT_EQ((std::vector<int32_t>(blue, blue + 4)), (std::vector<int32_t>{11, 11, 12, 12}));
    // Values that no longer index the arrays: refused, nothing changes.
    EXPECT_EQ(QiTileColorTRCComposeTile(c.get(), 1, 0, up, up, up), QI_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(red[0], 10);
    EXPECT_EQ(QiTileColorTRCGetGreenTRC(c.get(), 0, 0)[0], 0);
}

TEST_F(TileTRCTest, DrawingEqualsTheModel) {
    struct Case {
        uint32_t w, h, sx, sy, n;
    };
    // 100 / 3, 157 / 4 and 91 / 2 each leave a remainder of 1, so the first two planes have edge
    // samples beyond the tiles. The third is a single tile with no remainder.
    for (const Case& c : {Case{100, 100, 3, 3, 256}, Case{157, 91, 4, 2, 1024}, Case{40, 30, 1, 1, 256}}) {
        Grid g = random_grid(c.n, c.sx, c.sy, c.w);
        // The remainder folds higher levels back to 0, so the long curves fall in places, and
        // values above 255 remain to be drawn.
        for (std::size_t i = 0; i < std::size_t(c.n) * c.sx * c.sy; ++i) g->values[i] %= 300;
        // Samples run from -60.5 to 338.5, below the first entry of each curve and, for 256
        // entries, past the last.
        auto p = qitest::make_plane(c.w, c.h, [](uint32_t x, uint32_t y) { return float((x * 13 + y * 7) % 400) - 60.5f; });
        QiRealImage* out = nullptr;
        ASSERT_EQ(QiTileTRCDraw(g.get(), p.get(), &out), 0);
        qitest::Plane owned(out);
        optest::Case q = qitest::question("draw", {{"w", std::to_string(c.w)}, {"h", std::to_string(c.h)},
                                                   {"n", std::to_string(c.n)}, {"sx", std::to_string(c.sx)},
                                                   {"sy", std::to_string(c.sy)}});
        q.put("in", qitest::bytes_of(qitest::samples(*p)));
        q.put("grid", ints_of(g->values, std::size_t(c.n) * c.sx * c.sy));
        EXPECT_EQ(qitest::values_of<float>(qitest::block(model(q), "out")), qitest::samples(*out)) << c.w << "x" << c.h;
    }
    // 100 × 100 in 3 × 3 tiles of 33: the last row and column are no tile's.
    Grid g(QiTileTRCNew(256, 3, 3));
    for (int t = 0; t < 9; ++t)
        for (int i = 0; i < 256; ++i) g->values[t * 256 + i] = i;
    auto p = qitest::make_plane(100, 100, [](uint32_t, uint32_t) { return 10.0f; });
    QiRealImage* out = nullptr;
    ASSERT_EQ(QiTileTRCDraw(g.get(), p.get(), &out), 0);
    qitest::Plane owned(out);
    EXPECT_EQ(out->rows[32][0], 255.0f);  // the diagonal's foot in the first tile
    // Three tiles of 33 cover 0 to 98, so row 99 and column 99 must keep the input level 10.
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(out->rows[99][i], 10.0f);
        EXPECT_EQ(out->rows[i][99], 10.0f);
    }
    Grid small(QiTileTRCNew(128, 3, 3));
    EXPECT_EQ(QiTileTRCDraw(small.get(), p.get(), &out), QI_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(QiTileTRCDraw(nullptr, p.get(), &out), QI_ERR_INVALID_ARGUMENT);
}

}  // namespace
