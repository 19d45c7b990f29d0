// writetifql's hints planes and base colours in the shared engine, where the test library
// stands in for the changespace operation of a subsystem still to come (without it that
// path fails with the message of the binding) and hints is the engine's own: tiffdump shows
// the hints IFDs, the planes' strips are decoded by zlib or libtiff, and readtifql reads
// each page back as a NumPy model composes the job's inputs.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../writer_runner.h"
#include "bilevel_pages.h"
#include "qeng_color.h"
#include "qeng_library.h"

namespace {

using namespace wtest;
using testsupport::run;

const std::string testops = QENG_TESTOPS_PATH;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

void put(const std::string& path, const std::string& text) {
    testsupport::write_file(path, std::vector<unsigned char>(text.begin(), text.end()));
}

std::string job_text(const std::string& src, const std::string& out, const std::string& pages) {
    return "<Document>\nSource: " + src + "\nOutput: " + out + "\nFaxProfile: QLM\nByteOrder: B\n<Page1>\n" + pages;
}

// An image with an 8-bit omega part and a hints dictionary in its header: a bilevel image
// scanline-interleaved, an 8-bit colour image pixel-interleaved. values[k] are the hints
// values the plane cycles through in blocks.
struct HintsRaster {
    Raster r;
    Bytes image, omega;  // the parts by themselves
    HintsRaster(unsigned bits, unsigned parts, unsigned w, unsigned h, int photometry, const char* dictionary,
                std::vector<unsigned char> values, unsigned seed = 1)
        : r(bits, bits == 8 ? parts + 1 : parts, w, h, photometry, bits != 8, 0, seed) {
        const bool pixel = bits == 8;
        const Bytes plain = r.data;
        const std::size_t plain_line = r.line_bytes;
        auto value = [&](unsigned x, unsigned y) { return values[((x / 16) + (y / 4) + seed) % values.size()]; };
        if (pixel) {
            r.h.imageParts = parts;
            r.h.extraParts = 1;
            for (unsigned y = 0; y < h; ++y)
                for (unsigned x = 0; x < w; ++x) {
                    unsigned char* px = r.data.data() + y * plain_line + x * (parts + 1);
                    px[parts] = value(x, y);
                    omega.push_back(px[parts]);
                    image.insert(image.end(), px, px + parts);
                }
        } else {
            r.h.extraParts = 1;
            r.h.bitsPerSample[parts] = 8;
            EXPECT_GE(QEngHeaderFillInBytes(r.get()), 0);
            r.line_bytes = plain_line + w;
            r.data.clear();
            for (unsigned y = 0; y < h; ++y) {
                r.data.insert(r.data.end(), plain.begin() + long(y * plain_line), plain.begin() + long((y + 1) * plain_line));
                for (unsigned x = 0; x < w; ++x) {
                    omega.push_back(value(x, y));
                    r.data.push_back(omega.back());
                }
            }
            image = plain;
        }
        if (dictionary != nullptr) r.set("QLBHints", "dictionary", dictionary);
    }
};

// The bits of a plane where its values are not 0, most significant first, rows padded.
Bytes two_level(const Bytes& plane, unsigned w) {
    const unsigned line = (w + 7) / 8;
    Bytes bits(plane.size() / w * line, 0);
    for (std::size_t i = 0; i < plane.size(); ++i)
        if (plane[i]) bits[i / w * line + (i % w) / 8] |= static_cast<unsigned char>(0x80 >> (i % w % 8));
    return bits;
}

// A raster written as an internal image file by the engine's writeint.
void write_int(const std::string& path, Raster& r) {
    const WriteResult w = write("writeint", Args("filename:s " + path).words(), r, 64);
    ASSERT_EQ(w.init, 1) << w.message;
    ASSERT_EQ(w.process, 1) << w.message;
}

class TifqlShared : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        for (const char* tool : {"tiffinfo", "tiffcp", "tiffdump"}) IMGF_REQUIRE_JUDGE(tool);
        unsetenv("QE_VERS");
    }
    void TearDown() override {
        if (standins_) call("QEngTestUnregisterStandins");
        optest::EngineTest::TearDown();
    }
    int call(const char* name) {
        QEngFunc f = nullptr;
        if (QEngRetrieveFunc((testops + "!" + name).c_str(), nullptr, &f) != 1 || f == nullptr) return -99;
        return reinterpret_cast<int (*)()>(f)();
    }
    // Loads the test library and registers its stand-ins of hints and changespace.
    void standins() {
        QEngLibrary* lib = nullptr;
        ASSERT_EQ(QEngRegisterLibrary(testops.c_str(), &lib), 1);
        ASSERT_EQ(call("QEngTestRegisterStandins"), 1);
        standins_ = true;
    }
    std::string standin_calls() {
        QEngFunc f = nullptr;
        if (QEngRetrieveFunc((testops + "!QEngTestStandinCalls").c_str(), nullptr, &f) != 1) return "?";
        return reinterpret_cast<const char* (*)()>(f)();
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    std::string dump(const std::string& file, const std::string& offset = "") {
        std::string out;
        run("tiffdump " + (offset.empty() ? "" : "-o " + offset + " ") + "'" + file + "' 2>&1", &out);
        return out;
    }
    // The offset an IFD-valued tag of the dump d points to, or "".
    static std::string link(const std::string& d, const std::string& tag) {
        const std::size_t p = d.find(tag);
        if (p == std::string::npos) return "";
        const std::size_t open = d.find('<', p);
        return d.substr(open + 1, d.find_first_of(" >", open) - open - 1);
    }
    // The bytes of the strips a dump lists (StripOffsets, StripByteCounts), joined.
    std::vector<std::vector<unsigned char>> strips(const std::string& file, const std::string& d) {
        auto values = [&](const std::string& key) {
            std::vector<std::size_t> v;
            const std::size_t p = d.find(key);
            if (p == std::string::npos) return v;
            std::string list = d.substr(d.find('<', p) + 1);
            list = list.substr(0, list.find('>'));
            for (std::size_t at = 0; at < list.size();) {
                v.push_back(std::stoull(list.substr(at)));
                at = list.find(' ', at);
                if (at == std::string::npos) break;
                ++at;
            }
            return v;
        };
        const auto offsets = values("StripOffsets (273)"), counts = values("StripByteCounts (279)");
        const auto bytes = testsupport::read_file(file);
        std::vector<std::vector<unsigned char>> out;
        for (std::size_t i = 0; i < offsets.size() && i < counts.size(); ++i) {
            if (offsets[i] + counts[i] > bytes.size()) break;
            out.emplace_back(bytes.begin() + long(offsets[i]), bytes.begin() + long(offsets[i] + counts[i]));
        }
        return out;
    }
    // zlib's reading of deflate strips, joined.
    std::vector<unsigned char> inflate(const std::vector<std::vector<unsigned char>>& parts) {
        std::vector<unsigned char> all;
        int i = 0;
        for (const auto& p : parts) {
            const std::string in = at("z" + std::to_string(i) + ".bin"), out = at("z" + std::to_string(i++) + ".raw");
            testsupport::write_file(in, p);
            EXPECT_EQ(run(testsupport::python() + " -c \"import sys,zlib; open(sys.argv[2],'wb').write(zlib.decompress("
                          "open(sys.argv[1],'rb').read()))\" '" + in + "' '" + out + "'"), 0);
            const auto raw = testsupport::read_file(out);
            all.insert(all.end(), raw.begin(), raw.end());
        }
        return all;
    }
    // libtiff's reading of G4 strips (each as a one-strip file of rows rows), joined.
    std::vector<unsigned char> g4(const std::vector<std::vector<unsigned char>>& parts, std::uint32_t width,
                                  const std::vector<std::uint32_t>& rows, bool min_is_white) {
        std::vector<unsigned char> all;
        for (std::size_t i = 0; i < parts.size() && i < rows.size(); ++i) {
            const std::string one = at("one.tif");
            TIFF* o = TIFFOpen(one.c_str(), "w");
            TIFFSetField(o, TIFFTAG_IMAGEWIDTH, width);
            TIFFSetField(o, TIFFTAG_IMAGELENGTH, rows[i]);
            TIFFSetField(o, TIFFTAG_BITSPERSAMPLE, 1);
            TIFFSetField(o, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
            TIFFSetField(o, TIFFTAG_PHOTOMETRIC, min_is_white ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
            TIFFSetField(o, TIFFTAG_ROWSPERSTRIP, rows[i]);
            TIFFWriteRawStrip(o, 0, const_cast<unsigned char*>(parts[i].data()), tmsize_t(parts[i].size()));
            TIFFClose(o);
            TIFF* t = TIFFOpen(one.c_str(), "r");
            std::vector<unsigned char> row(std::size_t(TIFFScanlineSize(t)));
            for (std::uint32_t y = 0; y < rows[i]; ++y) {
                if (TIFFReadScanline(t, row.data(), y) != 1) break;
                all.insert(all.end(), row.begin(), row.end());
            }
            TIFFClose(t);
        }
        return all;
    }
    testsupport::TempDir dir_;
    bool standins_ = false;
};

// The page writer splits the input's omega part off into a hints IFD (deflate, or with
// binaryhints two-level and MMR) whose strips follow the image's.
TEST_F(TifqlShared, HintsPlaneOfTheInput) {
    struct Case { const char* what; const char* args; const char* dictionary; const char* hints_tags[4]; };
    const Case cases[] = {
        {"deflate", "", "1=text;2=photo",
         {"SubFileType (254) LONG (4) 1<34>", "Compression (259) SHORT (3) 1<34714>", "BitsPerSample (258) SHORT (3) 1<8>",
          "34693 (0x8785) ASCII (2) 15<1=text;2=photo\\0>"}},
        // Page numbers 1 and 2 stay hints when the plane is made two-level.
        {"binary", " binaryhints:", "1=text;2=photo",
         {"Compression (259) SHORT (3) 1<4>", "Group4Options (293) LONG (4) 1<0>", "BitsPerSample (258) SHORT (3) 1<1>",
          "RowsPerStrip (278) LONG (4) 1<8>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HintsRaster hr(1, 1, 1728, 20, QENG_COLOR_GRAY_LINEAR, c.dictionary, {0, 1, 2}, 3);
        const std::string file = at("h.tif");
        const WriteResult w =
            write("writetifql", Args("filename:s " + file + " profile:i 2 mmr: resolution:ff 200 200" + c.args).words(),
                  hr.r, 8);
        ASSERT_EQ(w.init, 1) << w.message;
        ASSERT_EQ(w.process, 1) << w.message;
        const std::string d = dump(file);
        const std::string hints = link(d, "34694 (0x8786)");
        ASSERT_FALSE(hints.empty()) << d;
        const std::string hd = dump(file, hints);
        for (const char* t : c.hints_tags) EXPECT_TRUE(has(hd, t)) << t << "\n" << hd;
        EXPECT_TRUE(has(hd, "ImageWidth (256) LONG (4) 1<1728>")) << hd;
        EXPECT_TRUE(has(hd, "ImageLength (257) LONG (4) 1<20>")) << hd;
        // The image without its omega part, as libtiff copies it.
        EXPECT_EQ(run("tiffinfo -D '" + file + "' >/dev/null 2>&1"), 0);
        const std::string plain = at("plain.tif");
        ASSERT_EQ(run("tiffcp -c none '" + file + "' '" + plain + "'"), 0);
        TIFF* t = TIFFOpen(plain.c_str(), "r");
        ASSERT_NE(t, nullptr);
        Bytes got;
        std::vector<unsigned char> row(std::size_t(TIFFScanlineSize(t)));
        for (std::uint32_t y = 0; y < 20; ++y) {
            ASSERT_EQ(TIFFReadScanline(t, row.data(), y), 1);
            got.insert(got.end(), row.begin(), row.end());
        }
        TIFFClose(t);
        EXPECT_EQ(got, hr.image);
        // The hints plane: three strips of 8, 8 and 4 rows, as the image's.
        const auto parts = strips(file, hd);
        ASSERT_EQ(parts.size(), 3u) << hd;
        if (std::string(c.what) == "deflate") {
            EXPECT_EQ(inflate(parts), hr.omega);
        } else {
            EXPECT_EQ(g4(parts, 1728, {8, 8, 4}, false), two_level(hr.omega, 1728));
        }
        // readtifql joins the plane to the rows again as their omega part (a two-level
        // plane at 0 and 255).
        const iotest::ReadResult r = iotest::read_all("readtifql", iotest::entry("filename:s", {file.c_str()}));
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.process, 1) << r.message;
        EXPECT_EQ(r.header.extraParts, 1u);
        Bytes want = hr.r.data;
        if (*c.args)
            for (std::size_t y = 0; y < 20; ++y)
                for (std::size_t x = 0; x < 1728; ++x) {
                    unsigned char& v = want[y * hr.r.line_bytes + 216 + x];
                    v = v ? 255 : 0;
                }
        EXPECT_EQ(r.bytes, want);
    }
}

TEST_F(TifqlShared, OmegaPartWithoutDictionary) {
    HintsRaster hr(1, 1, 1728, 4, QENG_COLOR_GRAY_LINEAR, nullptr, {0, 1});
    const WriteResult w =
        write("writetifql", Args("filename:s " + at("n.tif") + " profile:i 2 mmr: resolution:ff 200 200").words(), hr.r, 4);
    ASSERT_EQ(w.init, 1) << w.message;
    EXPECT_EQ(w.process, -1);
    EXPECT_EQ(w.message, "QE-04: QEngWriteTifQL: Omega channel present with no dictionary.");
}

// QLTIFF M job images with an omega part: with the binary hint the plane goes through
// hints -compact, which renumbers the dictionary's pages 5 and 9 to 1 and 2 and the plane's
// values with them.
TEST_F(TifqlShared, BinaryHintsOfAJobAreCompacted) {
    const std::string src = at("src"), page = src + "/page1";
    std::filesystem::create_directories(page);
    Raster mask(1, 1, 64, 16, QENG_COLOR_GRAY_LINEAR);
    HintsRaster upper(8, 3, 64, 16, QENG_COLOR_FAXLAB, "[5; Function.Text][9; Function.Picture]", {0, 9, 0, 0});
    write_int(page + "/mask.int", mask);
    write_int(page + "/upper.int", upper.r);
    const std::string out = at("q.tif");
    put(at("job.txt"), job_text(src, out,
                                "[Mask]\nCompression: MMR\nResolution: 300 300\n[Upper]\nCompression: JPEG\n"
                                "Resolution: 300 300\nBinaryHint: true\n"));
    const WriteResult w = write("writetifql", Args("job:s " + at("job.txt")).words(), mask, 64);
    ASSERT_EQ(w.init, 1) << w.message;
    ASSERT_EQ(w.process, 1) << w.message;
    const std::string d = dump(out);
    const std::string sub = link(d, "SubIFD (330)");
    ASSERT_FALSE(sub.empty()) << d;
    const std::string ud = dump(out, sub);
    const std::string hints = link(ud, "34694 (0x8786)");
    ASSERT_FALSE(hints.empty()) << ud;
    const std::string hd = dump(out, hints);
    for (const char* t : {"SubFileType (254) LONG (4) 1<48>", "Compression (259) SHORT (3) 1<4>",
                          "BitsPerSample (258) SHORT (3) 1<1>",
                          "34693 (0x8785) ASCII (2) 40<[1; Function.Text][2; Fu",  // tiffdump cuts the text
                          "XPosition (286)", "YPosition (287)"})
        EXPECT_TRUE(has(hd, t)) << t << "\n" << hd;
    EXPECT_EQ(g4(strips(out, hd), 64, {16}, false), two_level(upper.omega, 64));
}

// Sets the first parts samples of every pixel (spp samples) to base plus a little noise,
// so that the layers of a page are told apart after JPEG.
void paint(Raster& r, unsigned spp, unsigned parts, const int* base) {
    const unsigned w = r.h.dims[0];
    for (std::size_t i = 0; i < r.data.size() / spp; ++i)
        for (unsigned c = 0; c < parts; ++c)
            r.data[i * spp + c] = static_cast<unsigned char>(base[c] + int((i % w + i / w + c) % 5));
}

// An N-layer page definition (mask, lower, upper, a second mask and its upper layer) whose
// upper layer has a hints plane: tiffdump shows the layers, and readtifql delivers the page
// as the NumPy model composes the inputs.
TEST_F(TifqlShared, NLayerPageDefinitionReadsBackAsItsComposition) {
    const std::string src = at("src"), page = src + "/page1";
    std::filesystem::create_directories(page);
    const unsigned w = 64, h = 16;
    Raster mask(1, 1, w, h, QENG_COLOR_GRAY_LINEAR, false, 0, 2), mask2(1, 1, w, h, QENG_COLOR_GRAY_LINEAR, false, 0, 5);
    Raster lower(8, 3, w, h, QENG_COLOR_FAXLAB), upper2(8, 3, w, h, QENG_COLOR_FAXLAB);
    HintsRaster upper(8, 3, w, h, QENG_COLOR_FAXLAB, "[1; Function.Text][2; Function.Picture]", {0, 1, 2, 2});
    const int lab_lower[3] = {200, 120, 140}, lab_upper[3] = {100, 150, 110}, lab_upper2[3] = {30, 128, 128};
    paint(lower, 3, 3, lab_lower);
    paint(upper.r, 4, 3, lab_upper);
    paint(upper2, 3, 3, lab_upper2);
    struct File { const char* name; Raster* r; unsigned samples; };
    const File files[] = {{"m", &mask, 1}, {"l", &lower, 3}, {"u", &upper.r, 4}, {"m2", &mask2, 1}, {"u2", &upper2, 3}};
    optest::Case model_case;
    model_case.set("name", "mask, lower, upper, mask 2, upper 2");
    model_case.set("width", long(w));
    model_case.set("height", long(h));
    std::string layers;
    for (const File& f : files) {
        write_int(page + "/" + f.name + ".int", *f.r);
        model_case.put(f.name, f.r->data);
        model_case.set(std::string("samples_") + f.name, long(f.samples));
        layers += (layers.empty() ? "" : ",") + std::string(f.name);
    }
    model_case.set("layers", layers);
    put(page + "/definition", "[band 0]\nscanlines: 16\nmask: m.int 0 0\nlower: l.int 0 0\nupper: u.int 0 0\n"
                              "layer3: m2.int 0 0\nlayer4: u2.int 0 0\n");
    const std::string out = at("n.tif");
    const std::string jpeg = "Compression: JPEG\nResolution: 300 300\nJPEGQuality: 95\n";
    put(at("job.txt"), job_text(src, out,
                                "[Mask]\nCompression: MMR\nResolution: 300 300\n[Lower]\n" + jpeg + "[Upper]\n" + jpeg +
                                    "[Layer 3]\nCompression: MMR\nResolution: 300 300\n[Layer 4]\n" + jpeg));
    const WriteResult wr = write("writetifql", Args("job:s " + at("job.txt")).words(), mask, 64);
    ASSERT_EQ(wr.init, 1) << wr.message;
    ASSERT_EQ(wr.process, 1) << wr.message;
    const std::string d = dump(out);
    for (const char* t : {"SubIFD (330) LONG (4) 4<", "34732 (0x87ac) LONG (4) 2<2 1>", "Photometric (262) SHORT (3) 1<0>",
                          "SubFileType (254) LONG (4) 1<18>"})
        EXPECT_TRUE(has(d, t)) << t << "\n" << d;
    std::string subs;
    run("for o in $(tiffdump '" + out + "' | sed -n 's/.*SubIFD (330) LONG (4) 4<\\(.*\\)>/\\1/p'); "
        "do tiffdump -o $o '" + out + "'; done 2>&1", &subs);
    for (const char* layer : {"2<1 1>", "2<3 1>", "2<4 1>", "2<5 1>"})
        EXPECT_TRUE(has(subs, std::string("34732 (0x87ac) LONG (4) ") + layer)) << layer << "\n" << subs;
    EXPECT_TRUE(has(subs, "34694 (0x8786)")) << "the upper layer's hints IFD\n" << subs;
    // The reader merges the hints planes with hints and brings faxlab layers with Decode
    // values through changespace, the test library's stand-in.
    standins();
    const iotest::ReadResult r = iotest::read_all("readtifql", iotest::entry("filename:s", {out.c_str()}));
    ASSERT_EQ(r.init, 1) << r.message;
    ASSERT_EQ(r.process, 1) << r.message;
    EXPECT_EQ(r.header.imageParts, 3u);
    EXPECT_EQ(r.header.extraParts, 1u);
    optest::write_cases(at("page.cases"), {model_case});
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/io/shared/tifql_compose.py"),
                                  "'" + at("page.cases") + "' '" + at("composed.cases") + "'"));
    const std::vector<optest::Case> composed = optest::read_cases(at("composed.cases"));
    ASSERT_EQ(composed.size(), 1u);
    const std::vector<long> shown = composed[0].numbers("shown");  // lower, upper, upper 2
    ASSERT_EQ(shown.size(), 3u);
    for (long n : shown) EXPECT_GT(n, 0) << "every layer shows somewhere";
    // JPEG coded the colour layers: colour within the coding loss, hints exact.
    const Bytes& want = composed[0].bytes("out");
    ASSERT_EQ(r.bytes.size(), want.size());
    double total = 0;
    int worst = 0;
    std::size_t wrong_hints = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
        if (i % 4 == 3) {
            wrong_hints += r.bytes[i] != want[i];
        } else {
            const int diff = std::abs(int(r.bytes[i]) - int(want[i]));
            total += diff;
            worst = std::max(worst, diff);
        }
    EXPECT_LT(total / double(want.size() / 4 * 3), 4.0);
    EXPECT_LT(worst, 40);
    EXPECT_EQ(wrong_hints, 0u);
}

// Mask bands of a page definition collapse into one mask of one strip per band: their hints
// planes become one hints IFD of the same strips, 0 where a band has none.
TEST_F(TifqlShared, MaskBandsShareOneHintsPlane) {
    const std::string src = at("src"), page = src + "/page1";
    std::filesystem::create_directories(page);
    HintsRaster m0(1, 1, 64, 8, QENG_COLOR_GRAY_LINEAR, "1=text;2=photo", {1, 2, 0});
    Raster m1(1, 1, 64, 4, QENG_COLOR_GRAY_LINEAR);
    write_int(page + "/m0.int", m0.r);
    write_int(page + "/m1.int", m1);
    put(page + "/definition", "[band 0]\nscanlines: 8\nmask: m0.int 0 0\n[band 1]\nscanlines: 4\nmask: m1.int 0 0\n");
    const std::string out = at("m.tif");
    put(at("job.txt"), job_text(src, out, "[Mask]\nCompression: MMR\nResolution: 300 300\n"));
    const WriteResult w = write("writetifql", Args("job:s " + at("job.txt")).words(), m1, 64);
    ASSERT_EQ(w.init, 1) << w.message;
    ASSERT_EQ(w.process, 1) << w.message;
    const std::string d = dump(out);
    EXPECT_TRUE(has(d, "ImageLength (257) LONG (4) 1<12>")) << d;
    const std::string hd = dump(out, link(d, "34694 (0x8786)"));
    for (const char* t : {"SubFileType (254) LONG (4) 1<50>", "RowsPerStrip (278) LONG (4) 1<8>", "StripByteCounts (279) LONG (4) 2<",
                          "Compression (259) SHORT (3) 1<34714>", "ImageLength (257) LONG (4) 1<12>"})
        EXPECT_TRUE(has(hd, t)) << t << "\n" << hd;
    Bytes plane = m0.omega;
    plane.resize(plane.size() + 64 * 4, 0);
    EXPECT_EQ(inflate(strips(out, hd)), plane);
}

// A base colour given in RGB goes to ITU L*a*b* through changespace: the engine's own, then
// the stand-in, whose calls show the arguments.
TEST_F(TifqlShared, BaseColoursOfOtherSpacesGoThroughChangespace) {
    const std::string src = at("src"), page = src + "/page1";
    std::filesystem::create_directories(page);
    Raster mask(1, 1, 64, 16, QENG_COLOR_GRAY_LINEAR);
    write_int(page + "/m.int", mask);
    put(page + "/definition", "[band 0]\nscanlines: 16\nmask: m.int 0 0\nlower: none 0 0 RGB 250 128 7 end\n");
    const std::string out = at("b.tif");
    put(at("job.txt"), job_text(src, out, "[Mask]\nCompression: MMR\nResolution: 300 300\n[Lower]\nResolution: 300 300\n"));
    {
        const WriteResult w = write("writetifql", Args("job:s " + at("job.txt")).words(), mask, 64);
        ASSERT_EQ(w.init, 1) << w.message;
        ASSERT_EQ(w.process, 1) << w.message;
        const std::string ld = dump(out, link(dump(out), "SubIFD (330)"));
        EXPECT_TRUE(has(ld, "Photometric (262) SHORT (3) 1<10>")) << ld;
        EXPECT_FALSE(has(ld, "434 (0x1b2) SHORT (3) 3<250 128 7>")) << ld;
    }
    standins();
    const WriteResult w = write("writetifql", Args("job:s " + at("job.txt")).words(), mask, 64);
    ASSERT_EQ(w.init, 1) << w.message;
    ASSERT_EQ(w.process, 1) << w.message;
    EXPECT_EQ(standin_calls(), "changespace rgbLinear to faxlab precise\n");
    const std::string sub = link(dump(out), "SubIFD (330)");
    const std::string ld = dump(out, sub);
    EXPECT_TRUE(has(ld, "434 (0x1b2) SHORT (3) 3<250 128 7>")) << ld;
    EXPECT_TRUE(has(ld, "Photometric (262) SHORT (3) 1<10>")) << ld;
}

}  // namespace
