// writetifop against libtiff's own tools: every file passes tiffinfo, tiffcp -c none of it
// gives the samples that went in (CIELab a* and b* stored signed), and its coded strips or
// tiles equal those tiffcp codes from the same samples with the same options; every feed
// writes the same file; tags, the directories of appended files, the failures of init and
// process, and every allocation failure.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdio>
#include <string>

#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "writer_runner.h"

namespace {

using namespace wtest;
namespace fs = std::filesystem;

class WriteTif : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        for (const char* tool : {"tiffinfo", "tiffcp", "tiffdump"})
            ASSERT_TRUE(testsupport::have_tool(tool)) << testsupport::missing_judge(tool);
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    // The judge's key=value report on a written file.
    std::string judge(const std::string& file, Raster& r, const QEngWin& win, bool lossy, const std::string& source,
                      const std::string& tiffcp) {
        const std::string raw = file + ".raw";
        testsupport::write_file(raw, r.data);
        const unsigned spp = r.h.imageParts + r.h.maskParts;
        char nums[256];
        std::snprintf(nums, sizeof nums, " %u %u %u %u %d %d %d %d %d %d %d ", r.h.dims[0], r.h.dims[1], spp,
                      r.h.bitsPerSample[0], r.h.interleave == QENG_INTERLEAVE_SCANLINE && spp > 1 ? 1 : 0,
                      r.h.photometry == QENG_COLOR_CIELAB ? 1 : 0, win.x, win.y, win.width, win.height, lossy ? 1 : 0);
        std::string out;
        testsupport::run(testsupport::python() + " " +
                             (testsupport::source_dir() / "tests/imgforge/io/tiff_judge.py").string() + " " + file + " " +
                             raw + nums + source + " " + (tiffcp.empty() ? "-" : tiffcp),
                         &out);
        return out;
    }
    std::string tiffinfo(const std::string& file) {
        std::string out;
        testsupport::run("tiffinfo " + file + " 2>&1", &out);
        return out;
    }
    testsupport::TempDir dir_;
};

// The window a case's arguments name, else the whole image.
QEngWin window_of(const std::string& args, unsigned width, unsigned height) {
    QEngWin win{0, 0, int(width), int(height)};
    if (const auto p = args.find("window:wi"); p != std::string::npos)
        std::sscanf(args.c_str() + p + 9, "%d %d %d %d", &win.x, &win.y, &win.width, &win.height);
    return win;
}

// The judge's verdict on the samples: equal, or for a lossy coding near enough.
void expect_samples(const std::string& out, bool lossy) {
    const std::string s = value_of(out, "samples");
    if (!lossy) {
        EXPECT_EQ(s, "equal") << out;
        return;
    }
    ASSERT_EQ(s.rfind("psnr ", 0), 0u) << out;
    EXPECT_GT(std::stod(s.substr(5)), 28.0) << out;
}

struct TifCase {
    const char* what;
    unsigned bits, parts, masks;
    int photometry;
    bool planar;
    const char* args;
    int photometric, compression;
    const char* tiffcp;  // tiffcp's options for the same coding, "" for none
    bool lossy;
};

const TifCase tif_cases[] = {
    {"grey 8", 8, 1, 0, QENG_COLOR_GRAY_LINEAR, false, "", 1, 1, "-c none", false},
    {"grey 8 lzw", 8, 1, 0, QENG_COLOR_SLUM, false, "lzw: predictor:i 2", 1, 5, "-c lzw:2", false},
    {"grey 8 adobe deflate", 8, 1, 0, QENG_COLOR_DEVICE_GRAY, false, "adobedeflate:", 1, 8, "-c zip", false},
    {"grey 8 deflate", 8, 1, 0, QENG_COLOR_DEVICE_GRAY, false, "deflate:", 1, 32946, "-c zip", false},
    // this tiffcp cannot set a zip level; the samples still come back
    {"grey 8 deflate level", 8, 1, 0, QENG_COLOR_DEVICE_GRAY, false, "deflate: zipquality:i 9", 1, 32946, "", false},
    {"grey 8 packbits", 8, 1, 0, QENG_COLOR_GRAY_LINEAR, false, "packbits: rowps:i 5", 1, 32773, "-c packbits", false},
    {"grey 8 tiles", 8, 1, 0, QENG_COLOR_GRAY_LINEAR, false, "tiled: tilewidth:i 32 tilelength:i 16", 1, 1, "-c none", false},
    {"grey 8 window", 8, 1, 0, QENG_COLOR_GRAY_LINEAR, false, "window:wi 5 3 41 30 lzw:", 1, 5, "-c lzw", false},
    {"grey 1 g3", 1, 1, 0, QENG_COLOR_GRAY_LINEAR, false, "ccitt:i 3", 1, 3, "-c g3", false},
    {"grey 1 g3 2d fill", 1, 1, 0, QENG_COLOR_GRAY_LINEAR, false, "ccitt:i 3 twod: fill:", 1, 3, "-c g3:2d:fill", false},
    {"grey 1 g4 miniswhite", 1, 1, 0, QENG_COLOR_GRAY_LINEAR, false, "ccitt:i 4 miniswhite:", 0, 4, "-c g4", false},
    {"grey 1 g4 window", 1, 1, 0, QENG_COLOR_DEVICE_GRAY, false, "ccitt:i 4 window:wi 3 1 60 40", 1, 4, "-c g4", false},
    {"grey 1 tiles packbits", 1, 1, 0, QENG_COLOR_GRAY_LINEAR, false, "tiled: tilewidth:i 32 tilelength:i 16 packbits:", 1, 32773, "-c packbits", false},
    {"grey 4 lzw", 4, 1, 0, QENG_COLOR_GRAY_LINEAR, false, "lzw: window:wi 3 0 50 45", 1, 5, "-c lzw", false},
    {"grey 16 lzw", 16, 1, 0, QENG_COLOR_GRAY_LINEAR, false, "lzw: predictor:i 2", 1, 5, "-c lzw:2", false},
    {"grey 16 tiles deflate", 16, 1, 0, QENG_COLOR_GRAY_LINEAR, false, "tiled: tilewidth:i 32 tilelength:i 16 deflate:", 1, 32946, "-c zip", false},
    {"grey 8 alpha", 8, 1, 1, QENG_COLOR_GRAY_LINEAR, false, "lzw:", 1, 5, "-c lzw", false},
    {"rgb 8", 8, 3, 0, QENG_COLOR_SRGB, false, "", 2, 1, "-c none", false},
    {"rgb 8 lzw planes", 8, 3, 0, QENG_COLOR_RGB_LINEAR, true, "lzw: predictor:i 2", 2, 5, "-c lzw:2", false},
    {"rgb 8 planes tiles window", 8, 3, 0, QENG_COLOR_SRGB, true, "tiled: tilewidth:i 16 tilelength:i 16 window:wi 7 2 48 32 packbits:", 2, 32773,
     "-c packbits", false},
    {"rgb 8 jpeg", 8, 3, 0, QENG_COLOR_SRGB, false, "jpeg:", 6, 7, "-c jpeg", true},
    {"rgb 8 jpeg quality", 8, 3, 0, QENG_COLOR_DEVICE_RGB, false, "jpeg: quality:i 90 sample:ii 2 1", 6, 7, "", true},
    {"rgb 8 jpeg raw colour", 8, 3, 0, QENG_COLOR_SRGB, false, "jpeg: rawcolor:", 2, 7, "-c jpeg:r", true},
    {"rgb 8 jpeg tiles", 8, 3, 0, QENG_COLOR_SRGB, false, "jpeg: tiled: tilewidth:i 32 tilelength:i 16", 6, 7, "-c jpeg", true},
    {"rgb 8 jpeg visual", 8, 3, 0, QENG_COLOR_SRGB, false, "jpeg: visual:i 60", 6, 7, "", true},
    {"rgb 8 jpeg smoothing tiles", 8, 3, 0, QENG_COLOR_SRGB, false, "jpeg: smoothing:i 30 tiled: tilewidth:i 32 tilelength:i 16", 6, 7, "", true},
    {"rgb 16 packbits", 16, 3, 0, QENG_COLOR_RGB_LINEAR, false, "packbits:", 2, 32773, "-c packbits", false},
    {"cmyk 8 lzw", 8, 4, 0, QENG_COLOR_CMYK_LINEAR, false, "lzw:", 5, 5, "-c lzw", false},
    {"cmyk 8 jpeg", 8, 4, 0, QENG_COLOR_DEVICE_CMYK, false, "jpeg: quality:i 85", 5, 7, "-c jpeg:85", true},
    {"cielab 8", 8, 3, 0, QENG_COLOR_CIELAB, false, "", 8, 1, "-c none", false},
    {"cielab 8 tiles", 8, 3, 0, QENG_COLOR_CIELAB, false, "tiled: tilewidth:i 32 tilelength:i 16 lzw:", 8, 5, "-c lzw", false},
    // (tiffcp writes separate planes line by line, which libtiff deflates otherwise than
    // whole strips: LZW codes the same either way)
    {"cielab 16 planes", 16, 3, 0, QENG_COLOR_CIELAB, true, "lzw:", 8, 5, "-c lzw", false},
    {"cielab 4 window", 4, 3, 0, QENG_COLOR_CIELAB, false, "window:wi 1 1 33 20", 8, 1, "-c none", false},
    {"palette 1", 1, 1, 0, QENG_COLOR_BUILD_MAP, false, "", 3, 1, "-c none", false},
    {"palette 4 packbits", 4, 1, 0, QENG_COLOR_BUILD_MAP, false, "packbits:", 3, 32773, "-c packbits", false},
    {"palette 8 lzw", 8, 1, 0, QENG_COLOR_BUILD_MAP, false, "lzw:", 3, 5, "-c lzw", false},
};

TEST_F(WriteTif, JudgedByLibtiffTools) {
    int n = 0;
    for (const TifCase& c : tif_cases) {
        SCOPED_TRACE(c.what);
        // tiffcp pads partial tiles with what its buffer held before: tiled cases use whole tiles
        const bool tiled = std::string(c.args).find("tiled:") != std::string::npos;
        const unsigned width = tiled ? 64 : 70, height = tiled ? 48 : 45;
        Raster r(c.bits, c.parts, width, height, c.photometry, c.planar, c.masks, unsigned(n) + 3);
        if (c.photometry == QENG_COLOR_BUILD_MAP) {
            // fewer entries than the depth holds: the rest of the ColorMap is zero
            const int entries = c.bits == 1 ? 2 : 10;
            std::vector<std::int32_t> rgb;
            for (int i = 0; i < entries; ++i) rgb.insert(rgb.end(), {i * 20, 255 - i * 7, (i * 91) % 256});
            r.colormap(entries, rgb);
        }
        const std::string f = at("t" + std::to_string(n++) + ".tif");
        const Args a(std::string(c.args) + " filename:s " + f);
        const WriteResult w = write("writetifop", a.words(), r);
        ASSERT_EQ(w.init, 1) << w.message;
        ASSERT_EQ(w.process, 1) << w.message;
        EXPECT_EQ(w.end, 1);
        const QEngWin win = window_of(c.args, width, height);
        // A lossy coding is compared with tiffcp's coding of the samples themselves.
        std::string source = "-";
        if (c.lossy && *c.tiffcp) {
            source = f + ".src.tif";
            const Args plain(std::string(tiled ? "tiled: tilewidth:i 32 tilelength:i 16 " : "") + "filename:s " + source);
            ASSERT_EQ(write("writetifop", plain.words(), r).process, 1);
        }
        const std::string out = judge(f, r, win, c.lossy, source, c.tiffcp);
        EXPECT_EQ(value_of(out, "tiffinfo"), "ok") << out;
        EXPECT_EQ(value_of(out, "photometric"), std::to_string(c.photometric)) << out;
        EXPECT_EQ(value_of(out, "compression"), std::to_string(c.compression)) << out;
        expect_samples(out, c.lossy);
        EXPECT_EQ(value_of(out, "coded"), *c.tiffcp ? "equal" : "-") << out;
        if (c.photometry == QENG_COLOR_BUILD_MAP) {
            // ColorMap: the entries times 257, the unused ones zero
            const std::string info = tiffinfo(f + " -c");
            EXPECT_NE(info.find("Color Map:"), std::string::npos) << info;
            EXPECT_NE(info.find("       1:  5140 63736 23387"), std::string::npos) << info;
            if (c.bits > 1) {
                EXPECT_NE(info.find("      12:     0     0     0"), std::string::npos) << info;
            }
        }
    }
}

struct FeedCase {
    const char* what;
    unsigned bits, parts;
    int photometry;
    bool planar;
    const char* args;
    bool lossy;
};
// Strips and tiles cut from the lines as they come, in every layout the writer gathers.
const FeedCase feed_cases[] = {
    {"grey 8 lzw strips of 5", 8, 1, QENG_COLOR_GRAY_LINEAR, false, "lzw: rowps:i 5", false},
    {"grey 1 g4 window", 1, 1, QENG_COLOR_GRAY_LINEAR, false, "ccitt:i 4 window:wi 3 1 60 40", false},
    {"rgb 8 planes tiles window", 8, 3, QENG_COLOR_SRGB, true,
     "tiled: tilewidth:i 16 tilelength:i 16 window:wi 7 2 48 32 packbits:", false},
    {"cielab 16 planes strips", 16, 3, QENG_COLOR_CIELAB, true, "lzw: rowps:i 3", false},
    {"rgb 8 jpeg visual tiles", 8, 3, QENG_COLOR_SRGB, false, "jpeg: visual:i 60 tiled: tilewidth:i 32 tilelength:i 16",
     true},
};

// Fed whole, by 1, 7 and odd line counts, the writer writes the same bytes, and libtiff's
// tools judge the file.
TEST_F(WriteTif, EveryFeedWritesTheSameFile) {
    int n = 0;
    for (const FeedCase& c : feed_cases) {
        SCOPED_TRACE(c.what);
        Raster r(c.bits, c.parts, 70, 45, c.photometry, c.planar, 0, unsigned(n) + 11);
        const std::string f = at("feed" + std::to_string(n++) + ".tif");
        const Args a(std::string(c.args) + " filename:s " + f);
        ASSERT_FALSE(expect_same_file_per_feed("writetifop", a, r, f).empty());
        const std::string out = judge(f, r, window_of(c.args, 70, 45), c.lossy, "-", "");
        EXPECT_EQ(value_of(out, "tiffinfo"), "ok") << out;
        expect_samples(out, c.lossy);
    }
}

// Every engine allocation of a run fails in turn: each failure gives the out-of-memory
// result and leaks nothing, and past the last one the file is written. RGB carries a profile, white point and
// primaries; visual-model JPEG codes its strips here, in engine memory.
TEST_F(WriteTif, EveryAllocationFailureIsReportedAndLeaksNothing) {
    struct WalkCase {
        const char* what;
        unsigned bits, parts;
        int photometry;
        const char* args;
    };
    const WalkCase walks[] = {
        {"rgb 8 lzw", 8, 3, QENG_COLOR_SRGB, "lzw: asciitags:#s ARTIST someone"},
        {"cielab 8 tiles", 8, 3, QENG_COLOR_CIELAB, "tiled: tilewidth:i 16 tilelength:i 16"},
        {"rgb 8 jpeg visual", 8, 3, QENG_COLOR_SRGB, "jpeg: visual:i 60"},
    };
    for (const WalkCase& c : walks) {
        SCOPED_TRACE(c.what);
        Raster r(c.bits, c.parts, 37, 19, c.photometry);
        const Args a(std::string(c.args) + " filename:s " + at("walk.tif"));
        const optest::Walk w = optest::walk_allocations(optest::Op("writetifop", optest::Args(a.words())),
                                                        {optest::Input{r.get(), r.data}}, optest::odd_feed(19));
        EXPECT_GE(w.failed, 2);  // the walk went through the run's allocations
        EXPECT_EQ(testsupport::run("tiffinfo " + at("walk.tif") + " >/dev/null 2>&1"), 0);
    }

    // A palette's colormap and a pre-compressed stream's compression stack: memory running
    // out while they load is reported as memory, not as a colormap or stream the input lacks.
    Raster map(8, 1, 37, 19, QENG_COLOR_BUILD_MAP);
    std::vector<std::int32_t> rgb;
    for (int i = 0; i < 10; ++i) rgb.insert(rgb.end(), {i * 20, 255 - i * 7, (i * 91) % 256});
    map.colormap(10, rgb);
    const Args ma("lzw: filename:s " + at("walk_map.tif"));
    optest::Walk w = optest::walk_allocations(optest::Op("writetifop", optest::Args(ma.words())),
                                              {optest::Input{map.get(), map.data}}, optest::odd_feed(19));
    EXPECT_GT(w.failed, 2);
    std::string info;
    testsupport::run("tiffinfo " + at("walk_map.tif") + " 2>&1", &info);
    EXPECT_NE(info.find("Color Map:"), std::string::npos) << info;

    Raster grey(8, 1, 37, 19, QENG_COLOR_GRAY_LINEAR);
    optest::RunOptions keep;
    keep.copy_headers = true;
    const optest::Outcome coded = optest::run(optest::Op("deflate"), {optest::Input{grey.get(), grey.data}}, 0, keep);
    ASSERT_TRUE(coded.ok()) << coded.message;
    ASSERT_EQ(coded.outputs.size(), 1u);
    const Args da("filename:s " + at("walk_deflate.tif"));
    w = optest::walk_allocations(optest::Op("writetifop", optest::Args(da.words())),
                                 {optest::Input{coded.outputs[0].copy.get(), coded.rows(), 1}}, 97);
    EXPECT_GT(w.failed, 2);
    ASSERT_EQ(testsupport::run("tiffcp -c none " + at("walk_deflate.tif") + " " + at("walk_plain.tif") + " 2>&1", &info),
              0)
        << info;
    EXPECT_EQ(value_of(judge(at("walk_plain.tif"), grey, {0, 0, 37, 19}, false, "-", ""), "samples"), "equal");
}

TEST_F(WriteTif, TagsOfTheDirectory) {
    Raster r(8, 3, 40, 20, QENG_COLOR_SRGB);
    r.set("Origin", "resolution", 200.0);
    r.set("Origin", "aspect", 2.0);
    r.set("Origin", "date", "2026:12:15 10:11:12");
    r.set("Raster", "scanDir", "rltb");
    const std::string f = at("tags.tif");
    const Args a("asciitags:#s ARTIST x MAKE pagenum:i 3 filename:s " + f);
    ASSERT_EQ(write("writetifop", a.words(), r).process, 1);
    const std::string info = tiffinfo(f);
    for (const char* want :
         {"Resolution: 200, 100 pixels/inch", "Artist: x", "Software: OrvelQEngV4.1nov07C111", "Page Number: 3-0",
          "DateTime: 2026:12:15 10:11:12", "Orientation: row 0 top, col 0 rhs", "ICC Profile: <present>",
          "White Point:", "PrimaryChromaticities:"})
        EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;
    EXPECT_EQ(info.find("Make:"), std::string::npos) << info;

    // An explicit resolution wins over the header's; SOFTWARE among the ASCII tags replaces
    // the default text; "unknown" dates are not written; raw colour embeds no profile.
    Raster g(8, 1, 40, 20, QENG_COLOR_GRAY_LINEAR);
    g.set("Origin", "resolution", 200.0);
    g.set("Origin", "date", "Unknown");
    const std::string f2 = at("tags2.tif");
    const Args b("resolution:ff 150 75 cm: asciitags:#s SOFTWARE mine rawcolor: filename:s " + f2);
    ASSERT_EQ(write("writetifop", b.words(), g).process, 1);
    const std::string info2 = tiffinfo(f2);
    EXPECT_NE(info2.find("Resolution: 150, 75 pixels/cm"), std::string::npos) << info2;
    EXPECT_NE(info2.find("Software: mine"), std::string::npos) << info2;
    EXPECT_EQ(info2.find("DateTime"), std::string::npos) << info2;
    EXPECT_EQ(info2.find("ICC Profile"), std::string::npos) << info2;

    // YCbCr samples under JPEG keep every sample: libtiff would want subsampled ones packed.
    Raster ycc(8, 3, 40, 20, QENG_COLOR_YCBCR);
    const std::string f3 = at("ycc.tif");
    ASSERT_EQ(write("writetifop", Args("jpeg: filename:s " + f3).words(), ycc).process, 1);
    const std::string info3 = tiffinfo(f3);
    EXPECT_NE(info3.find("YCbCr Subsampling: 1, 1"), std::string::npos) << info3;
    EXPECT_EQ(testsupport::run("tiffcp -c none " + f3 + " " + at("ycc_plain.tif") + " 2>&1"), 0);

    // The built-in profile is the engine's own for the colour space.
    const unsigned char* profile = nullptr;
    int length = 0;
    ASSERT_EQ(QEngColorGetICCProfile(QENG_COLOR_SRGB, &profile, &length), 1);
    EXPECT_NE(info.find("ICC Profile: <present>, " + std::to_string(length) + " bytes"), std::string::npos) << info;
}

TEST_F(WriteTif, AppendedDirectoriesAndSubfileType) {
    const std::string f = at("two.tif");
    for (int page = 0; page < 2; ++page) {
        Raster r(1, 1, 64, 30, QENG_COLOR_GRAY_LINEAR, false, 0, unsigned(page) + 1);
        const Args a(std::string(page ? "append: " : "") + "ccitt:i 4 subfiletype:ii 1 1 filename:s " + f);
        const WriteResult w = write("writetifop", a.words(), r);
        ASSERT_EQ(w.process, 1) << w.message;
    }
    std::string out;
    ASSERT_EQ(testsupport::run("tiffdump " + f + " 2>&1", &out), 0);
    // Two directories; only the second carries NewSubfileType (254) = 1.
    std::size_t dirs = 0;
    for (std::size_t p = out.find("Directory "); p != std::string::npos; p = out.find("Directory ", p + 1)) ++dirs;
    EXPECT_EQ(dirs, 2u) << out;
    const std::size_t second = out.find("Directory 1");
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, second).find("SubFileType (254)"), std::string::npos) << out;
    EXPECT_NE(out.substr(second).find("SubFileType (254) LONG (4) 1<1>"), std::string::npos) << out;
}

TEST_F(WriteTif, ShortInputsAndFailedWritesFail) {
    Raster r(8, 1, 30, 20, QENG_COLOR_GRAY_LINEAR);
    // The input ends before the window's last line: the last chunk fails, and so does the end.
    const std::string f = at("short.tif");
    HandRun h = run_by_hand("writetifop", Args("filename:s " + f).words(), r.get(), r.data.data(),
                            int(10 * r.line_bytes), 10, QENG_CHUNK_LAST);
    ASSERT_EQ(h.init, 1) << h.message;
    EXPECT_EQ(h.process, 0);
    EXPECT_EQ(h.message, "QE-08: QEngWriteTifOp: The input ended after 10 of 20 lines.");
    EXPECT_EQ(h.end, 0);
    // Without the last mark the end alone finds the file short.
    h = run_by_hand("writetifop", Args("filename:s " + f).words(), r.get(), r.data.data(), int(10 * r.line_bytes), 10, 0);
    EXPECT_EQ(h.process, 1);
    EXPECT_EQ(h.end, 0);
    // A file that cannot be written: libtiff's failure reaches the process call.
    h = run_by_hand("writetifop", Args("filename:s /dev/full").words(), r.get(), r.data.data(), int(r.data.size()), 20,
                    QENG_CHUNK_LAST);
    if (h.init == 1) {
        EXPECT_EQ(h.process, 0);
        EXPECT_NE(h.message.find("QE-08: QEngWriteTifOp: Error writing TIFF"), std::string::npos) << h.message;
        EXPECT_EQ(h.end, 0);
    }
}

}  // namespace
