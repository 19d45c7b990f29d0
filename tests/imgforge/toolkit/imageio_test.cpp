// Load and save: format names, the function tables, and the text format, judged by
// numpy.loadtxt.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qitest.h"

namespace {

using qitest::Image;
using qitest::make_plane;
using qitest::Plane;
using qitest::samples;

// Keeps the bytes exactly as stored, line ends included, so tests can compare a whole file with a
// literal.
std::string read_text(const std::filesystem::path& p) {
    const auto bytes = testsupport::read_file(p);
    return std::string(bytes.begin(), bytes.end());
}

// Adds no line end of its own. The load tests depend on this, since a missing final line end is
// itself one of the errors they check.
void write_text(const std::filesystem::path& p, const std::string& text) {
    testsupport::write_file(p, std::vector<unsigned char>(text.begin(), text.end()));
}

// The toolkit is started for every test, so slot 1 holds the text functions.
class ImageIo : public ::testing::Test {
protected:
    // The status is cleared after the start, so a test that expects code 0 does not see anything
    // left over from it.
    void SetUp() override {
        QiInit(0, 0);
        QiStatusClear();
    }
    // Clearing last keeps errors of this test, or of the release itself, from reaching the next
    // test in the same process.
    void TearDown() override {
        QiRelease();
        QiStatusClear();
    }
    testsupport::TempDir dir_;
};

TEST_F(ImageIo, FormatNamesAndSuffixes) {
    struct Case {
        const char* name;
        int type;
        bool message;
    };
    // Only the part after the last dot counts, in either case, so "page.final.TXT" is text. No
    // dot, or a null name, gives 0 silently, while an unknown or empty suffix gives 0 and leaves
    // error 50.
    const Case cases[] = {
        {"page.final.TXT", 1, false}, {"page", 0, false},    {"page.bmp", 0, true},
        {"a.png", 2, false},          {"b.JPEG", 3, false},  {"c.jpg", 3, false},
        {"d.", 0, true},              {nullptr, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "null");
        // An error stays set until cleared, so without this the silent cases would see the 50 of
        // an earlier one.
        QiStatusClear();
        EXPECT_EQ(QiImageFormatFromFilename(c.name), c.type);
        EXPECT_EQ(QiErrorGetLastError(), c.message ? 50 : 0);
    }
    QiStatusClear();
    QiImageFormatFromFilename("page.bmp");
    EXPECT_STREQ(QiErrorGetLastErrorMessage(), "[ERROR] File format \"bmp\" is not supported");
    EXPECT_STREQ(QiImageFormatTypeToName(2), "PNG");
    EXPECT_STREQ(QiImageFormatTypeToName(9), "Unknown");
    EXPECT_EQ(QiImageFormatNameToType(nullptr), 0);
}

TEST_F(ImageIo, SavedTextReadsBackInNumpy) {
    const float values[] = {1, 2, 3, 4};
    Plane p(QiRealImageNewFromFloatArray(2, 2, values));
    const auto one = dir_ / "one.txt", two = dir_ / "two.txt";
    // With a null format the type comes from the file name; the later call names it outright. The
    // factor multiplies each sample on its way out, so 2.0 turns 1,2,3,4 into 2,4,6,8.
    ASSERT_EQ(QiRealImageSave(p.get(), one.c_str(), nullptr, 1.0f, nullptr), 0);
    EXPECT_EQ(read_text(one), "1.000000,2.000000\n3.000000,4.000000\n");
    ASSERT_EQ(QiRealImageSave(p.get(), two.c_str(), "txt", 2.0f, nullptr), 0);
    EXPECT_EQ(read_text(two), "2.000000,4.000000\n6.000000,8.000000\n");

    // An odd plane through NumPy's reader, and back through ours.
    Plane odd = make_plane(7, 3, [](uint32_t x, uint32_t y) { return (x - 3.25) * (y + 1) / 3.0; });
    const auto text = dir_ / "odd.txt";
    ASSERT_EQ(QiRealImageSaveTXT(odd.get(), text.c_str(), 1.0f, nullptr), 0);
    optest::Case q = qitest::question("loadtxt");
    q.put("text", testsupport::read_file(text));
    const optest::Case loaded = qitest::ask("qimodels.py", q);
    // The test for "w" turns a reply without a size into a plain mismatch with "7 3" instead of a
    // lookup of an absent key.
    EXPECT_EQ(loaded.has("w") ? loaded.at("w") + " " + loaded.at("h") : "", "7 3");
    const auto model = qitest::values_of<float>(qitest::block(loaded, "out"));
    const auto ours = samples(*odd);
    ASSERT_EQ(model.size(), ours.size());
    // The text has six decimals, so a value can move by up to half of the last one, 0.0000005.
    for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(model[i], ours[i], 5e-7) << i;

    // Starts zeroed, as an image with no samples. It lives on the stack with no owning wrapper, so
    // the samples the load gives it are released by hand at the end.
    QiRealImage back{};
    ASSERT_EQ(QiRealImageLoad(&back, one.c_str(), nullptr), 0);
    EXPECT_EQ(back.width, 2u);
    EXPECT_EQ(back.height, 2u);
    EXPECT_EQ(samples(back), (std::vector<float>{1, 2, 3, 4}));
    QiRealImageFree(&back);
}

TEST_F(ImageIo, TextLoadErrors) {
    struct Case {
        const char* what;
        const char* text;
        int expect;
        const char* message;  // after the file name, or null
    };
    // Code 34 stands for text that cannot be read as complete lines of numbers, 36 for a row whose
    // length differs from the first. A final row without a line end gives 34 even when its length
    // is right, and of several wrong rows the first is reported.
    const Case cases[] = {
        {"no line end", "1,2,3", 34, nullptr},
        {"rows of 2, 3 and 1", "1,2\n3,4,5\n6\n", 36, "\", line 2"},
        {"short third row", "1,2\n3,4\n5\n", 36, "\", line 3"},
        {"trailing values", "1,2\n3,4\n5,6", 34, nullptr},
        {"not a number", "1,x\n", 34, nullptr},
    };
    // One plane serves all the cases, so its single 9 must survive each failed load.
    Plane kept = make_plane(1, 1, [](uint32_t, uint32_t) { return 9; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir_ / "bad.txt";
        write_text(file, c.text);
        QiStatusClear();
        EXPECT_EQ(QiRealImageLoad(kept.get(), file.c_str(), nullptr), c.expect);
        EXPECT_EQ(kept->width, 1u) << "a failed load leaves the plane";
        EXPECT_EQ(kept->rows[0][0], 9.0f);
        if (c.message != nullptr) {
            EXPECT_EQ(std::string(QiErrorGetLastErrorMessage()),
                      "[ERROR] Read error in file \"" + file.string() + c.message);
        }
    }
    const auto empty = dir_ / "empty.txt";
    write_text(empty, "");
    // An empty file is a valid image of 0 by 0, not an error, and this time the old contents are
    // replaced.
    ASSERT_EQ(QiRealImageLoad(kept.get(), empty.c_str(), nullptr), 0);
    EXPECT_EQ(kept->width, 0u);
    EXPECT_EQ(kept->height, 0u);
    EXPECT_EQ(QiRealImageLoad(kept.get(), (dir_ / "absent.txt").c_str(), nullptr), 30);
    Plane p(QiRealImageNew(1, 1));
    // A file that cannot be created gives 31, whereas one that cannot be opened for reading gives
    // 30.
    EXPECT_EQ(QiRealImageSave(p.get(), (dir_ / "no/such/dir.txt").c_str(), nullptr, 1, nullptr), 31);
    // Blanks before numbers are skipped as "%f" does; negatives, exponents and infinities.
    const auto loose = dir_ / "loose.txt";
    write_text(loose, " -1.5, 2e1,+3\n inf,-0.25,1e-50\n");
    ASSERT_EQ(QiRealImageLoadTXT(kept.get(), loose.c_str()), 0);
    // 1e-50 is below the smallest float, about 1.4e-45, so it reads as 0 and is not an error.
    EXPECT_EQ(samples(*kept), (std::vector<float>{-1.5f, 20.0f, 3.0f, INFINITY, -0.25f, 0.0f}));
}

TEST_F(ImageIo, ColourTextUsesThreeFiles) {
    Image rgb(QiColorImageNew(3, 2, QI_COLORSPACE_RGB));
    for (int c = 0; c < 3; ++c)
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 3; ++x) rgb->planes[c].rows[y][x] = float(c * 10 + y * 3 + x);
    const auto name = dir_ / "out.txt";
    ASSERT_EQ(QiColorImageSave(rgb.get(), name.c_str(), nullptr, 1.0f, nullptr), 0);
    // Three planes go to the name plus ".R", ".G" and ".B"; the bare name is never created.
    EXPECT_FALSE(std::filesystem::exists(name));
    EXPECT_EQ(read_text(dir_ / "out.txt.G"), "10.000000,11.000000,12.000000\n13.000000,14.000000,15.000000\n");
    for (const char* suffix : {".R", ".B"}) EXPECT_TRUE(std::filesystem::exists(name.string() + suffix));

    // Into a grey image: it becomes RGB before planes 1 and 2 are written.
    Image into(QiColorImageNew(1, 1, QI_COLORSPACE_GRAY));
    ASSERT_EQ(QiColorImageLoad(into.get(), name.c_str(), nullptr), 0);
    EXPECT_EQ(into->depth, 3);
    EXPECT_EQ(into->colorSpace, QI_COLORSPACE_RGB);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(samples(into->planes[c]), samples(rgb->planes[c])) << c;

    // A grey image is one file under the name itself, and loads back as grey.
    Image gray(QiColorImageNew(2, 1, QI_COLORSPACE_GRAY));
    gray->planes[0].rows[0][0] = 5;
    gray->planes[0].rows[0][1] = 6;
    const auto gname = dir_ / "grey.txt";
    ASSERT_EQ(QiColorImageSave(gray.get(), gname.c_str(), nullptr, 1.0f, nullptr), 0);
    EXPECT_EQ(read_text(gname), "5.000000,6.000000\n");
    // Size and colour space both differ from the file, so the load has to replace both. The
    // samples still come back as 5 and 6, unaffected by the gamma arguments.
    Image loaded(QiColorImageNew(4, 4, QI_COLORSPACE_YIQ));
    ASSERT_EQ(QiColorImageLoadSetGamma(loaded.get(), gname.c_str(), "TXT", 2.2, 1.0), 0);
    EXPECT_EQ(loaded->colorSpace, QI_COLORSPACE_GRAY);
    EXPECT_EQ(samples(loaded->planes[0]), (std::vector<float>{5, 6}));

    // A missing ".B" stops after two planes.
    std::filesystem::remove(name.string() + ".B");
    // A missing plane file gives the same code 30 as a missing single file.
    EXPECT_EQ(QiColorImageLoad(into.get(), name.c_str(), nullptr), 30);
}

TEST_F(ImageIo, TablesAndUnsupportedFormats) {
    Plane p(QiRealImageNew(1, 1));
    const auto png = dir_ / "a.png";
    // PNG is a known name with an empty slot, hence 50. The ".bmp" name below yields no type at
    // all, hence 52, with the suffix error chained as a second line of the message.
    EXPECT_EQ(QiRealImageLoad(p.get(), png.c_str(), nullptr), 50);
    EXPECT_STREQ(QiErrorGetLastErrorMessage(), "[ERROR] File format \"PNG\" is not supported");
    QiStatusClear();
    EXPECT_EQ(QiRealImageLoad(p.get(), (dir_ / "a.bmp").c_str(), nullptr), 52);
    EXPECT_EQ(std::string(QiErrorGetLastErrorMessage()),
              "[ERROR] Cannot determine the format of \"" + (dir_ / "a.bmp").string() +
                  "\"\n-> [ERROR] File format \"bmp\" is not supported");
    QiStatusClear();
    // The unknown format is reported even though the image is null.
    EXPECT_EQ(QiColorImageSave(nullptr, "x", "gif", 1, nullptr), 52);

    // A type outside the table changes nothing and leaves code 11.
    QiStatusClear();
    // The out-of-range calls print an internal error, which is captured and dropped to keep the
    // test output readable.
    testing::internal::CaptureStderr();
    // The setter returns 0 even for a bad type, so only the last error reveals the failure.
    EXPECT_EQ(QiRealImageSetLoadFunction(7, QiRealImageLoadTXT), 0);
    EXPECT_EQ(QiColorImageGetSaveFunction(-1), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(QiErrorGetLastError(), 11);
    // Searches for a part of the message because the second bad call, with -1, may add its own
    // text.
    EXPECT_NE(std::string(QiErrorGetLastErrorMessage()).find("[INTERNAL ERROR] Index out of bounds: 7 (1-3)"),
              std::string::npos);

    // A function put in a slot is called; null empties it again.
    ASSERT_EQ(QiRealImageSetLoadFunction(QI_FORMAT_PNG,
                                         [](QiRealImage*, const char*) { return 42; }),
              0);
    EXPECT_EQ(QiRealImageLoad(p.get(), png.c_str(), nullptr), 42);
    QiRealImageSetLoadFunction(QI_FORMAT_PNG, nullptr);
    EXPECT_EQ(QiRealImageGetLoadFunction(QI_FORMAT_PNG), nullptr);
}

}  // namespace
