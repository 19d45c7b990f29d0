// The JPEG toolkit judged by libjpeg (its coefficient reader and the command-line tools
// djpeg, cjpeg, jpegtran, rdjpgcom), Pillow, and NumPy models of its rules
// (jpegtk_model.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t before it.
#include <jpeglib.h>

#include "codecs/jpegtk.h"
#include "qeng_env.h"
#include "qeng_jpegtk.h"
#include "optest.h"
#include "qeng_memory.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using namespace imgforge::jpegtk;
using testsupport::run;
using Bytes = std::vector<std::uint8_t>;

// The deleter closes the stream when a FilePtr goes out of scope. A unique_ptr skips its deleter
// when it holds null, so a failed open leads to no fclose call.
struct Closer {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, Closer>;
// A failed fopen gives an empty pointer, not an exception. Writers rely on the scope's end to
// flush and close, so a test must let the FilePtr go before another program reads the file.
FilePtr open(const fs::path& p, const char* mode) { return FilePtr(std::fopen(p.c_str(), mode)); }

// The model's judgement of one case: the case with the model's "verdict" and what it made.
optest::Case judged(const optest::Case& c) {
    // The exchange goes through two files in a temporary directory that lives as long as this
    // call. If the model cannot run, an empty case comes back, which the callers notice by its
    // missing keys.
    testsupport::TempDir dir;
    optest::write_cases(dir / "cases", {c});
    if (!optest::run_model(optest::model_path("tests/imgforge/codecs/jpegtk_model.py"),
                           (dir / "cases").string() + " " + (dir / "judged").string()))
        return {};
    std::vector<optest::Case> out = optest::read_cases(dir / "judged");
    // A function that returns a value cannot use ASSERT_EQ, so the size is checked with EXPECT_EQ
    // and the empty vector is handled again in the return.
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? optest::Case{} : out[0];
}

// Builds the input of one model run. The kind serves as the name too, and t, the rule's threshold
// as text, is left out when empty. The map is taken by value so that its blocks can be moved into
// the case.
optest::Case rule(const std::string& kind, std::map<std::string, Bytes> blocks, const std::string& t = "") {
    optest::Case c;
    c.set("name", kind);
    c.set("kind", kind);
    if (!t.empty()) c.set("t", t);
    for (auto& [key, block] : blocks) c.put(key, std::move(block));
    return c;
}

// A model that failed to run gives "no verdict", which differs from the "agrees" the tests compare
// with, so a broken model fails the test instead of passing unnoticed.
std::string verdict(const optest::Case& c) {
    const optest::Case j = judged(c);
    return j.has("verdict") ? j.at("verdict") : "no verdict";
}

// ASSERT_TRUE needs a void function and returns from this helper alone; the calling test is marked
// as failed but is not left by it.
void need_tools() {
    for (const char* t : {"cjpeg", "djpeg", "jpegtran", "rdjpgcom"}) ASSERT_TRUE(testsupport::have_tool(t)) << t << " is missing";
}

// A deterministic picture with smooth parts and detail, grey or RGB, as PNM.
fs::path write_pnm(const fs::path& dir, const std::string& name, int w, int h, int comps, int seed = 0) {
    // A single component gives a binary PGM (P5), otherwise a binary PPM (P6), so that cjpeg sees
    // one or three samples per pixel.
    fs::path p = dir / (name + (comps == 1 ? ".pgm" : ".ppm"));
    FilePtr f = open(p, "wb");
    std::fprintf(f.get(), "P%d\n%d %d\n255\n", comps == 1 ? 5 : 6, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < comps; ++c) {
                // The waves add at most 105 either way to 128 and the texture runs from -22 to 22
                // in steps of 2, so values lie in 1..255 and the clamp below is a guard for
                // changes to these numbers. The seed shifts both parts, giving different pictures
                // of equal size.
                int v = 128 + int(60 * std::sin(x * 0.31 + seed + c) + 45 * std::cos(y * 0.23 - c)) +
                        ((x * 7 + y * 13 + seed * 5 + c * 3) % 23) * 2 - 22;
                std::fputc(std::max(0, std::min(255, v)), f.get());
            }
    // The stream is closed as the function returns, so the whole picture is on disk before the
    // caller hands the path to cjpeg.
    return p;
}

// Both files are named after name, so a second call with the same name and directory replaces the
// earlier JPEG. Loops use this to reuse one file, while inputs needed side by side must have
// different names.
fs::path make_jpeg(const fs::path& dir, const std::string& name, int w, int h, int comps, const std::string& opts,
                   int seed = 0) {
    fs::path src = write_pnm(dir, name, w, h, comps, seed);
    fs::path out = dir / (name + ".jpg");
    EXPECT_EQ(run("cjpeg " + opts + " -outfile " + out.string() + " " + src.string()), 0) << opts;
    return out;
}

// djpeg's decode of a file; a warning on its error stream fails the test.
std::string decode(const fs::path& jpg, const std::string& opts = "") {
    // Both outputs are named after the JPEG, so decoding ours.jpg and peer.jpg does not mix them
    // up. Some tests drop the returned pixels and call this just for the exit status and the empty
    // error stream.
    fs::path out = jpg.string() + ".pnm", err = jpg.string() + ".err";
    EXPECT_EQ(run("djpeg -pnm " + opts + " -outfile " + out.string() + " " + jpg.string() + " 2>" + err.string()), 0);
    auto e = testsupport::read_file(err);
    EXPECT_TRUE(e.empty()) << jpg << ": " << std::string(e.begin(), e.end());
    auto b = testsupport::read_file(out);
    return std::string(b.begin(), b.end());
}

// Empty when two decodes are equal, else a short account of how they differ.
std::string pixel_diff(const std::string& a, const std::string& b) {
    if (a == b) return "";
    // Bytes are counted over the common length; a difference in length shows in the two sizes. The
    // heads stop at the first newline from index 3 on, after the "P5\n" line, so they show the
    // type and the dimensions, such as "P5\n37 21".
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += a[i] != b[i];
    return "sizes " + std::to_string(a.size()) + "/" + std::to_string(b.size()) + ", " + std::to_string(n) +
           " bytes differ; heads " + a.substr(0, a.find('\n', 3)) + " / " + b.substr(0, b.find('\n', 3));
}

// Image.open reads little more than the header, so load() is what forces the full decode. With -W
// error a Python warning becomes an exception and thus a nonzero exit status.
void pillow_opens(const fs::path& jpg) {
    EXPECT_EQ(run(testsupport::python() + " -W error -c \"import sys; from PIL import Image; Image.open(sys.argv[1]).load()\" " +
                  jpg.string()),
              0)
        << jpg;
}

// Coefficients as libjpeg reads them, laid out MCU by MCU as the toolkit walks them.
struct Coefs {
    // nb is the number of blocks in an MCU, and comp and q have one entry for each of them. With
    // 2x2 sampling nb is 6, comp is 0 0 0 0 1 2, and the first table appears four times.
    int mcus = 0, nb = 0;
    std::vector<int> comp;
    std::vector<std::array<int, 64>> q;  // per block, natural order
    std::vector<std::int16_t> c;         // mcus x nb x 64, natural order
};

// pub must stay the first member: libjpeg keeps a pointer to it, and on_error casts that pointer
// back to the whole struct to reach the jump buffer.
struct ErrMgr {
    jpeg_error_mgr pub;
    std::jmp_buf jb;
};
// libjpeg requires that error_exit does not return to it. The jump makes setjmp in read_coefs_raw
// return 1, and the standard message is not printed.
void on_error(j_common_ptr ci) { std::longjmp(reinterpret_cast<ErrMgr*>(ci->err)->jb, 1); }

// Holds no objects with destructors: the error manager jumps back here.
bool read_coefs_raw(FILE* f, Coefs* out, jpeg_decompress_struct* ci, ErrMgr* err) {
    ci->err = jpeg_std_error(&err->pub);
    err->pub.error_exit = on_error;
    // The jump target is set before the decompressor is created, so an error during creation lands
    // here too. The caller zeroes ci, so its memory manager is null until creation sets it and the
    // destroy call then has nothing to free.
    if (setjmp(err->jb)) {
        jpeg_destroy_decompress(ci);
        return false;
    }
    jpeg_create_decompress(ci);
    jpeg_stdio_src(ci, f);
    jpeg_read_header(ci, TRUE);
    // These are the quantised coefficients as coded in the scan, with DC prediction already undone
    // and no dequantisation or inverse DCT. The call must come before the quant_table pointers are
    // read below, since libjpeg sets them when the scan starts.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(ci);
    const int nc = ci->num_components;
    int hmax = ci->max_h_samp_factor, vmax = ci->max_v_samp_factor;
    int rows, cols;
    // A scan with one component is not interleaved: its MCU is a single block whatever the
    // sampling factors say. A 37x21 grey image thus has 5 columns and 3 rows, 15 MCUs.
    if (nc == 1) {
        rows = int(ci->comp_info[0].height_in_blocks), cols = int(ci->comp_info[0].width_in_blocks);
        hmax = vmax = 1;
    } else {
        // An MCU covers 8 times the largest sampling factor in each direction, and a partial one
        // at the edge counts as whole. For 35x29 with 2x2 sampling, rows = (29 + 15) / 16 = 2 and
        // cols = (35 + 15) / 16 = 3.
        rows = int((ci->image_height + 8 * vmax - 1) / (8 * vmax));
        cols = int((ci->image_width + 8 * hmax - 1) / (8 * hmax));
    }
    out->mcus = rows * cols;
    out->nb = 0;
    for (int i = 0; i < nc; ++i) {
        int hv = nc == 1 ? 1 : ci->comp_info[i].h_samp_factor * ci->comp_info[i].v_samp_factor;
        for (int k = 0; k < hv; ++k) {
            out->comp.push_back(i);
            std::array<int, 64> q{};
            for (int p = 0; p < 64; ++p) q[std::size_t(p)] = ci->comp_info[i].quant_table->quantval[p];
            out->q.push_back(q);
            ++out->nb;
        }
    }
    out->c.resize(std::size_t(out->mcus) * std::size_t(out->nb) * 64);
    std::size_t at = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            for (int i = 0; i < nc; ++i) {
                // The loops follow the order of an interleaved scan: MCUs by row, then components,
                // then the blocks of each component from left to right and top to bottom.
                // our_coefs produces the same order, so the two vectors can be compared directly.
                int h = nc == 1 ? 1 : ci->comp_info[i].h_samp_factor, v = nc == 1 ? 1 : ci->comp_info[i].v_samp_factor;
                for (int y = 0; y < v; ++y)
                    for (int x = 0; x < h; ++x) {
                        // The virtual arrays are rounded up to whole MCUs, so the padding blocks
                        // beyond the image's right and bottom edges can be read as well. FALSE
                        // asks for read access, which leaves the array unmodified.
                        JBLOCKARRAY row = ci->mem->access_virt_barray(reinterpret_cast<j_common_ptr>(ci), arrays[i],
                                                                      JDIMENSION(r * v + y), 1, FALSE);
                        const JCOEF* blk = row[0][c * h + x];
                        for (int p = 0; p < 64; ++p) out->c[at++] = blk[p];
                    }
            }
    jpeg_finish_decompress(ci);
    jpeg_destroy_decompress(ci);
    return true;
}

// The stream, the vectors and both libjpeg structs live in this frame, which the error jump does
// not leave, so their destructors still run. After a failure the test is marked as failed and the
// result may be empty or partial.
Coefs libjpeg_coefs(const fs::path& p) {
    Coefs out;
    FilePtr f = open(p, "rb");
    jpeg_decompress_struct ci{};
    ErrMgr err{};
    EXPECT_TRUE(f && read_coefs_raw(f.get(), &out, &ci, &err)) << p;
    return out;
}

// This layout is the contract with the Python model: mcus and nb, nb component numbers, nb tables
// of 64 values, all as 4-byte integers, then the coefficients as 2-byte integers, in the machine's
// byte order. Grey 37x21 gives 8 + 4 + 256 + 15 * 128 = 2188 bytes.
Bytes dump(const Coefs& c) {
    Bytes out;
    auto put = [&](const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        out.insert(out.end(), b, b + n);
    };
    auto put32 = [&](int v) { put(&v, 4); };
    put32(c.mcus), put32(c.nb);
    for (int v : c.comp) put32(v);
    for (const auto& q : c.q)
        for (int v : q) put32(v);
    put(c.c.data(), 2 * c.c.size());
    return out;
}

// Our decode of every block (absolute DC, natural order).
std::vector<std::int16_t> our_coefs(const fs::path& file, JPState* keep = nullptr) {
    StatePtr s = new_state();
    FilePtr f = open(file, "rb");
    std::vector<std::int16_t> all;
    EXPECT_EQ(open_input(*s, f.get()), 0) << s->message;
    // The reader gets the interval found in the header, so that it can deal with restart markers
    // while MCUs are read in order from 0.
    ScanReader r(*s, s->restart_interval);
    std::vector<std::int16_t> blocks(std::size_t(s->mcu_blocks) * 64);
    for (int m = 0; m < s->mcus; ++m) {
        EXPECT_EQ(r.read_mcu(m, blocks.data()), 0) << s->message;
        // read_mcu leaves each block in zigzag order, while libjpeg's are in natural order, so
        // each natural position p is looked up at its zigzag index before the two can be compared.
        for (int b = 0; b < s->mcu_blocks; ++b)
            for (int p = 0; p < 64; ++p) all.push_back(blocks[std::size_t(b) * 64 + natural_to_zigzag[p]]);
    }
    if (keep) std::memcpy(keep, s.get(), sizeof(JPState)), keep->com_markers = keep->app_markers = nullptr;
    return all;
}

// Re-codes a file with a configured state: header, re-coding, EOI.
int recompress_file(const fs::path& in, const fs::path& out, void (*setup)(JPState&)) {
    StatePtr s = new_state();
    FilePtr fi = open(in, "rb"), fo = open(out, "wb");
    if (open_input(*s, fi.get()) < 0) return -1;
    s->outfile = fo.get();
    // The setup comes after open_input, since it alters tables read from the input, and before
    // JP_writeheader, so that the changed tables reach the output's header and the re-coded scan
    // alike.
    if (setup) setup(*s);
    complete_tables(*s);
    if (JP_writeheader(s.get()) < 0 || JP_recompress(s.get()) < 0) return -1;
    // JP_recompress ends with the scan, so the end-of-image marker FF D9 is added here to make a
    // complete file.
    IO_outbyte(0xFF, &s->out);
    IO_outbyte(0xD9, &s->out);
    return 0;
}

// ---------------------------------------------------------------------------------------

struct CoefCase {
    const char* what;
    int w, h, comps;
    const char* opts;
};
// Later tests pick entries 1, 3 and 4 by index, so new cases belong at the end. In cjpeg's
// -restart option the suffix B counts MCUs instead of MCU rows, so 1B puts a marker after each
// MCU.
const CoefCase coef_cases[] = {
    {"grey", 64, 48, 1, "-grayscale -quality 80"},
    {"grey odd size", 37, 21, 1, "-grayscale -quality 50"},
    {"4:4:4", 40, 24, 3, "-sample 1x1 -quality 90"},
    {"4:2:0 odd size", 35, 29, 3, "-sample 2x2 -quality 75"},
    {"4:2:0 restart", 70, 50, 3, "-sample 2x2 -restart 1B -quality 60"},
    {"grey restart every 3", 61, 40, 1, "-grayscale -restart 3B -quality 95"},
    {"1x1", 1, 1, 1, "-grayscale"},
};

TEST(JpegtkDecode, EveryBlockEqualsLibjpeg) {
    need_tools();
    testsupport::TempDir dir;
    for (const auto& c : coef_cases) {
        SCOPED_TRACE(c.what);
        fs::path jpg = make_jpeg(dir.path(), "c", c.w, c.h, c.comps, c.opts);
        // The comparison takes in the padding blocks of the odd sizes and the absolute DC values.
        // A predictor not reset at a restart marker would therefore show up in the restart cases.
        Coefs ref = libjpeg_coefs(jpg);
        EXPECT_EQ(our_coefs(jpg), ref.c);
    }
}

// --- headers ------------------------------------------------------------------------

struct HeaderShape {
    int nf = 1;
    int hv[4] = {0x11, 0x11, 0x11, 0x11};
    int tq[4] = {0, 0, 0, 0};
    int scan_id_shift = 0;
    int sof = 0xC0;
    int dri = 0;
    bool dqt1 = true;
    bool bad_kraft = false, dc12 = false, truncate = false, no_soi = false;
};

// JPEG stores 16-bit numbers with the high byte first.
void put16(Bytes& b, int v) { b.push_back(std::uint8_t(v >> 8)), b.push_back(std::uint8_t(v)); }

// Segments follow the usual order of a baseline file: SOI, DQT, SOF, four DHT, an optional DRI and
// SOS. Two zero data bytes and EOI close it.
Bytes header_bytes(const HeaderShape& h) {
    Bytes b = {0xFF, 0xD8};
    if (h.no_soi) b = {0x00, 0xD8};
    for (int t = 0; t < (h.dqt1 ? 2 : 1); ++t) {
        // The length 0x43 is 67: two bytes for itself, one for the table number and 64 values.
        // Table 0 holds 10..73 and table 1 holds 11..74, so the two can be told apart.
        b.insert(b.end(), {0xFF, 0xDB, 0x00, 0x43, std::uint8_t(t)});
        for (int k = 0; k < 64; ++k) b.push_back(std::uint8_t(10 + t + k));
    }
    b.insert(b.end(), {0xFF, std::uint8_t(h.sof)});
    // The frame length counts itself, precision, height, width, component count and three bytes
    // per component: 11 for grey, 17 for three components.
    put16(b, 8 + 3 * h.nf);
    b.push_back(8), put16(b, 16), put16(b, 16), b.push_back(std::uint8_t(h.nf));
    // The index is taken modulo 4 because the case with five components goes beyond the four
    // entries of hv and tq.
    for (int i = 0; i < h.nf; ++i) b.insert(b.end(), {std::uint8_t(i + 1), std::uint8_t(h.hv[i % 4]), std::uint8_t(h.tq[i % 4])});
    auto dht = [&](int tc, const std::uint8_t* bits, const std::uint8_t* vals) {
        int n = 0;
        for (int i = 0; i < 16; ++i) n += bits[i];
        b.insert(b.end(), {0xFF, 0xC4});
        // The length is 2 for itself, 1 for class and number, 16 for the counts, plus n symbols; a
        // DC table with 12 symbols gives 31.
        put16(b, 19 + n);
        b.push_back(std::uint8_t(tc));
        b.insert(b.end(), bits, bits + 16);
        b.insert(b.end(), vals, vals + n);
    };
    // Three codes of one bit cannot exist, since one bit allows two. The second array is a full DC
    // table whose last symbol is 12, while baseline DC categories end at 11.
    std::uint8_t kraft[16] = {3};
    std::uint8_t dcval[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12};
    dht(0x00, h.bad_kraft ? kraft : std_dc_lum_bits, h.dc12 ? dcval : std_dc_lum_val);
    dht(0x10, std_ac_lum_bits, std_ac_lum_val);
    dht(0x01, std_dc_chr_bits, std_dc_chr_val);
    dht(0x11, std_ac_chr_bits, std_ac_chr_val);
    if (h.dri) b.insert(b.end(), {0xFF, 0xDD, 0x00, 0x04, 0x00, std::uint8_t(h.dri)});
    if (h.truncate) return b;
    b.insert(b.end(), {0xFF, 0xDA});
    put16(b, 6 + 2 * h.nf);
    b.push_back(std::uint8_t(h.nf));
    // The first component uses DC and AC table 0 and the others use table 1. With a shift of 7 the
    // grey scan asks for component 8 although the frame defines component 1.
    for (int i = 0; i < h.nf; ++i) b.insert(b.end(), {std::uint8_t(i + 1 + h.scan_id_shift), std::uint8_t(i ? 0x11 : 0x00)});
    b.insert(b.end(), {0, 63, 0});
    // RunPastCoefficient63FailsDecoding cuts off exactly these four bytes to put in its own scan
    // data, so a change here must be made there too.
    b.insert(b.end(), {0x00, 0x00, 0xFF, 0xD9});
    return b;
}

struct HeaderCase {
    const char* what;
    HeaderShape shape;
    int expect;
    // An empty string is found in any message, so the valid case passes this check whatever the
    // state's message holds.
    const char* message;  // part of the failure message
};

// Lets an entry of the table below start from the valid header and state what it changes, in the
// middle of an initialiser.
HeaderShape with(void (*f)(HeaderShape&)) {
    HeaderShape h;
    f(h);
    return h;
}

// Apart from the first entry, each case departs from the valid header in one respect, so the
// expected text shows which check refused it. The sampling case sets 0x20, a vertical factor of 0;
// the table case refers to number 2 when 0 and 1 are defined.
const HeaderCase header_cases[] = {
    {"plain grey", HeaderShape{}, 0, ""},
    {"no SOI", with([](HeaderShape& h) { h.no_soi = true; }), -1, "cannot recognize SOI"},
    {"progressive", with([](HeaderShape& h) { h.sof = 0xC2; }), -1, "X'FFC2'"},
    {"five components", with([](HeaderShape& h) { h.nf = 5; }), -1, "at most 4"},
    {"sampling factor 0", with([](HeaderShape& h) { h.nf = 3, h.hv[0] = 0x20; }), -1, "sampling factors"},
    {"scan component not in frame", with([](HeaderShape& h) { h.scan_id_shift = 7; }), -1, "not in the frame"},
    {"Q table never defined", with([](HeaderShape& h) { h.nf = 3, h.tq[2] = 2; }), -1, "never defined"},
    {"BITS break Kraft", with([](HeaderShape& h) { h.bad_kraft = true; }), -1, "more codes"},
    {"DC symbol 12", with([](HeaderShape& h) { h.dc12 = true; }), -1, "non-baseline symbol"},
    {"end before scan", with([](HeaderShape& h) { h.truncate = true; }), -1, "end of file before the scan header"},
};

int read_header_bytes(const Bytes& b, JPState& s) {
    // fmemopen takes a non-const pointer, but in mode "rb" the bytes are merely read, which is why
    // the cast is acceptable. The stream is closed here, so this helper suits tests that need the
    // header and no scan data.
    FILE* f = fmemopen(const_cast<std::uint8_t*>(b.data()), b.size(), "rb");
    s.infile = f;
    int rc = JP_readheader(&s);
    std::fclose(f);
    // The stream is closed by now, so the state must not keep pointing to it.
    s.infile = nullptr;
    return rc;
}

TEST(JpegtkHeader, CaseTableReturns) {
    for (const auto& c : header_cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new state, because the failure flag and message are kept in it and
        // would carry over to the next case.
        StatePtr s = new_state();
        EXPECT_EQ(read_header_bytes(header_bytes(c.shape), *s), c.expect);
        EXPECT_NE(std::string(s->message).find(c.message), std::string::npos) << s->message;
        EXPECT_EQ(s->failed, c.expect < 0 ? 1 : 0);
    }
}

TEST(JpegtkHeader, RestartIntervalAndTableNumbers) {
    StatePtr s = new_state();
    HeaderShape h;
    h.nf = 3;
    // The first two components share table 0 and the third uses table 1. The state is expected to
    // number the third one's table 2, and the same number must come out in comp_qt and in the
    // written DQT.
    h.tq[0] = 0, h.tq[1] = 0, h.tq[2] = 1;
    h.dri = 4;
    ASSERT_EQ(read_header_bytes(header_bytes(h), *s), 0) << s->message;
    EXPECT_EQ(s->restart_interval, 4);
    EXPECT_EQ(s->comp_qt[0], 0);
    EXPECT_EQ(s->comp_qt[1], 0);
    EXPECT_EQ(s->comp_qt[2], 2);
    EXPECT_EQ(s->qtable_count, 2);
    // The writer emits DQT 0 and 2 and keeps the interval in a DRI segment.
    char* buf = nullptr;
    std::size_t len = 0;
    FILE* mem = open_memstream(&buf, &len);
    s->outfile = mem;
    ASSERT_EQ(JP_writeheader(s.get()), 0);
    // open_memstream sets buf and len when the stream is flushed or closed, so the bytes are
    // copied after this call. The buffer then belongs to the test and is freed with free.
    std::fclose(mem);
    Bytes out(buf, buf + len);
    std::free(buf);
    std::vector<int> dqt;
    int dri = -1;
    // After the two marker bytes and the two length bytes, index i + 4 holds the DQT table number,
    // or the high byte of the DRI interval. This counts one table per DQT segment.
    for (std::size_t i = 0; i + 5 < out.size(); ++i) {
        if (out[i] == 0xFF && out[i + 1] == 0xDB) dqt.push_back(out[i + 4]);
        if (out[i] == 0xFF && out[i + 1] == 0xDD) dri = (out[i + 4] << 8) | out[i + 5];
    }
    EXPECT_EQ(dqt, (std::vector<int>{0, 2}));
    EXPECT_EQ(dri, 4);
}

TEST(JpegtkQtable, TextReadAndWrite) {
    std::uint8_t t[64];
    // Text up to the asterisk is skipped, including its 99. Ten numbers are given for 64 places,
    // and the last one, 10, is expected to fill the rest.
    std::string ten = "preamble 99 *\n1 2 3 4 5 6 7 8 9 10";
    QEngIO* io = QEngIO_Str(ten.data(), intptr_t(ten.size()));
    ASSERT_EQ(JPLIB_read_qtable(io, t), 0);
    io->close(io);
    // The text lists entries in natural order, while t holds them in zigzag order.
    for (int p = 0; p < 64; ++p) EXPECT_EQ(t[natural_to_zigzag[p]], p < 10 ? p + 1 : 10) << p;
    // One byte is held back from the stream so that the zeroed buffer stays a terminated string.
    char out[400] = {};
    io = QEngIO_Str(out, sizeof out - 1);
    ASSERT_EQ(JPLIB_write_qtable(io, t), 0);
    io->close(io);
    // The 22 characters end with the first digit of the eleventh value, which shows that the
    // filled-in values are written out too.
    EXPECT_EQ(std::string(out).substr(0, 22), "1 2 3 4 5 6 7 8 9 10 1");
    // The refused inputs are a value above 255, a value below 1, a run of 31 digits and a text
    // without numbers.
    for (std::string bad : {std::string("1 256"), std::string("0"), std::string(31, '1'), std::string("no digits")}) {
        io = QEngIO_Str(bad.data(), intptr_t(bad.size()));
        EXPECT_EQ(JPLIB_read_qtable(io, t), -1) << bad;
        io->close(io);
    }
}

// --- block coding -------------------------------------------------------------------

// Writes one grey 8 x 8n image of the given blocks (DC as difference) with the standard
// tables, and gives each block's bit count.
fs::path write_blocks(const fs::path& dir, const std::vector<std::array<std::int16_t, 64>>& blocks, std::vector<int>& bits) {
    StatePtr s = new_state();
    // The state is filled by hand, not from a file: one row of 8x8 MCUs, each a single block.
    // Quantisers of 1 keep them out of the way, since the test compares coefficients.
    s->components = 1, s->lines = 8, s->samples = 8 * int(blocks.size());
    s->hsamp[0] = s->vsamp[0] = 1;
    s->mcu_blocks = 1, s->mcus = int(blocks.size());
    for (int k = 0; k < 64; ++k) s->qtables[0][k] = 1;
    use_standard_tables(*s);
    fs::path p = dir / "blocks.jpg";
    FilePtr f = open(p, "wb");
    s->outfile = f.get();
    EXPECT_EQ(JP_set_huff_tbls(1, s.get(), 1), 0);
    EXPECT_EQ(JP_writeheader(s.get()), 0);
    // Each block is in zigzag order, and element 0 is the difference from the block before. A
    // block that cannot be coded adds -1 to bits instead of a length.
    for (const auto& b : blocks) bits.push_back(JP_encode_block(b.data(), 0, 0, s.get()));
    // A marker must start on a byte boundary, so the last partial byte of the scan is completed
    // before EOI is written.
    pad_scan_bits(s->out);
    IO_outbyte(0xFF, &s->out), IO_outbyte(0xD9, &s->out);
    return p;
}

TEST(JpegtkCoding, BlocksReadBackByLibjpeg) {
    testsupport::TempDir dir;
    std::vector<std::array<std::int16_t, 64>> blocks(5);
    blocks[0][0] = 5;                               // DC only: category 3 (3+3 bits), EOB (4)
    blocks[1][0] = -3, blocks[1][63] = 1;           // coefficient 63: no end-of-block
    blocks[2][18] = 1;                              // 17 zeros: ZRL, run 1
    blocks[3][0] = 2047, blocks[3][1] = -1023, blocks[3][40] = 700;  // range limits
    blocks[4][0] = -2047;
    std::vector<int> bits;
    fs::path p = write_blocks(dir.path(), blocks, bits);
    EXPECT_EQ(bits[0], 10);
    // The DC difference 0 takes 2 bits. The 17 zeros before index 18 take one ZRL of 11 bits for
    // 16 of them, then run 1 with size 1 takes 4 bits and a sign bit, and end-of-block takes 4: 22
    // in total.
    EXPECT_EQ(bits[2], 2 + 11 + 4 + 1 + 4);
    Coefs ref = libjpeg_coefs(p);
    int pred = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        // The blocks hold DC differences and libjpeg returns absolute values, so the running sum
        // is compared: 5, 2, 2, 2049, 2.
        pred += blocks[b][0];
        for (int k = 0; k < 64; ++k)
            EXPECT_EQ(ref.c[b * 64 + zigzag_to_natural[k]], k ? blocks[b][std::size_t(k)] : pred) << b << " " << k;
    }
    // Our decoder counts the same bits.
    StatePtr s = new_state();
    FilePtr f = open(p, "rb");
    ASSERT_EQ(open_input(*s, f.get()), 0);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        std::int16_t got[64];
        // Blocks are decoded in scan order, because each call starts at the bit where the one
        // before stopped. The returned count must equal the encoder's, which covers Huffman codes
        // and value bits alike.
        EXPECT_EQ(JP_decode_block(got, 0, 0, s.get()), bits[b]);
    }
    // Out of baseline range is refused.
    std::array<std::int16_t, 64> big{};
    // The value 1024 needs 11 bits, while baseline AC coefficients have at most 10, that is up to
    // 1023.
    big[5] = 1024;
    std::vector<int> nb;
    write_blocks(dir.path(), {big}, nb);
    EXPECT_EQ(nb[0], -1);
}

TEST(JpegtkCoding, RunPastCoefficient63FailsDecoding) {
    // DC category 0 ("00"), then 0xF0 four times (ZRL past 63) with the standard tables.
    StatePtr s = new_state();
    HeaderShape h;
    Bytes b = header_bytes(h);
    // The two data bytes and EOI make way for a scan of 48 bits: 00 for the DC, four codes of 11
    // bits and two 1 bits of padding. The 00 after the first FF is byte stuffing and carries no
    // bits. Three ZRLs move from index 1 to 49, and the fourth would reach 65.
    b.resize(b.size() - 4);
    // ZRL is 11111111001 in the luminance AC table; four of them, padded with 1 bits.
    b.insert(b.end(), {0x3F, 0xCF, 0xF9, 0xFF, 0x00, 0x3F, 0xE7, 0xFF, 0xD9});
    // The stream stays open past the header, since the block is decoded from it; read_header_bytes
    // would have closed it.
    FILE* f = fmemopen(b.data(), b.size(), "rb");
    s->infile = f;
    ASSERT_EQ(JP_readheader(s.get()), 0);
    ASSERT_EQ(JP_set_huff_tbls(0, s.get(), 1), 0);
    std::int16_t blk[64];
    EXPECT_EQ(JP_decode_block(blk, 0, 0, s.get()), -1);
    EXPECT_NE(std::string(s->message).find("past coefficient 63"), std::string::npos) << s->message;
    std::fclose(f);
}

TEST(JpegtkCoding, OptimalTables) {
    need_tools();
    testsupport::TempDir dir;
    for (const auto& c : {coef_cases[1], coef_cases[3], coef_cases[4]}) {
        SCOPED_TRACE(c.what);
        // Large enough that the table segments (every symbol gets a code) weigh little.
        fs::path in = make_jpeg(dir.path(), "o", c.w * 12, c.h * 12, c.comps, c.opts);
        // jpegtran does not carry over the input's restart interval, so it is asked for here.
        // Otherwise the peer file would be smaller by its missing markers and the size comparison
        // would be unfair.
        std::string restart = std::strstr(c.opts, "-restart") ? " -restart 1B" : "";
        fs::path ours = dir / "ours.jpg", peer = dir / "peer.jpg";
        ASSERT_EQ(recompress_file(in, ours, [](JPState& s) {
                      ASSERT_EQ(JP_design_opt_huff_tables(&s), 0) << s.message;
                  }),
                  0);
        ASSERT_EQ(run("jpegtran -optimize" + restart + " -outfile " + peer.string() + " " + in.string()), 0);
        // New Huffman tables change how coefficients are coded and not their values, so the pixels
        // must be identical.
        EXPECT_EQ(pixel_diff(decode(ours), decode(in)), "");
        auto size = [](const fs::path& p) { return double(fs::file_size(p)); };
        EXPECT_LE(size(ours), size(in));
        // The peer also builds tables from symbol counts; 1% leaves room for the toolkit's extra
        // codes and for differences in headers.
        EXPECT_LE(size(ours), size(peer) * 1.01) << size(ours) << " vs " << size(peer);
        pillow_opens(ours);
    }
}

// --- table design ---------------------------------------------------------------------

TEST(JpegtkHvs, EqualsModelEveryQuality) {
    const optest::Case made = judged(rule("hvs", {}));
    ASSERT_TRUE(made.data.count("table"));
    const Bytes& table = made.bytes("table");
    // The model's table is text holding 2 * 101 * 64 = 12,928 numbers: luminance first, then
    // chrominance, each by quality from 0 to 100. The loops must read in that same order.
    std::istringstream in(std::string(table.begin(), table.end()));
    for (int chroma = 0; chroma < 2; ++chroma)
        for (int q = 0; q <= 100; ++q) {
            int ours[64];
            JP_HVSqtable(ours, q, 1.0f, chroma, nullptr);
            for (int i = 0; i < 64; ++i) {
                double v;
                ASSERT_TRUE(in >> v);
                int expect = int(std::floor(v + 0.5));
                double frac = v - std::floor(v);
                // The model gives unrounded values, and a tiny difference in arithmetic can tip
                // one near a half either way. For 16.4996 the expected entry is 16, but 17 passes
                // as well.
                bool near_half = std::fabs(frac - 0.5) < 1e-3;
                EXPECT_TRUE(ours[i] == expect || (near_half && std::abs(ours[i] - expect) == 1))
                    << "quality " << q << " chroma " << chroma << " entry " << i << ": " << ours[i] << " vs " << v;
                EXPECT_GE(ours[i], 1);
                EXPECT_LE(ours[i], 255);
            }
        }
}

// --- requantisation, thresholds -----------------------------------------------------------

TEST(JpegtkRecompress, RequantiseAndThresholdFollowModels) {
    need_tools();
    testsupport::TempDir dir;
    fs::path in = make_jpeg(dir.path(), "r", 75, 45, 3, "-sample 2x2 -quality 92 -restart 2B");
    fs::path rq = dir / "rq.jpg", th = dir / "th.jpg", plain = dir / "plain.jpg", high = dir / "high.jpg";
    // qscale is set before JP_change_qtables so that the call works with the new factor.
    ASSERT_EQ(recompress_file(in, rq, [](JPState& s) {
                  s.qscale = 2.5f;
                  s.requantize = 1;
                  ASSERT_EQ(JP_change_qtables(&s), 0);
              }),
              0);
    ASSERT_EQ(recompress_file(in, th, [](JPState& s) { s.threshold = 0.3f; }), 0);
    ASSERT_EQ(recompress_file(in, plain, nullptr), 0);
    // No coefficient is expected to be affected by so large a threshold, so the output must equal
    // the plain re-coding byte for byte, as checked below.
    ASSERT_EQ(recompress_file(in, high, [](JPState& s) { s.threshold = 1e9f; }), 0);
    for (const auto& p : {rq, th}) {
        decode(p);
        pillow_opens(p);
    }
    const Bytes in_coefs = dump(libjpeg_coefs(in));
    // Each dump carries its own quantiser tables, so the model can work out the expected
    // coefficients from the two files without being told the factor 2.5.
    EXPECT_EQ(verdict(rule("requant", {{"in", in_coefs}, {"out", dump(libjpeg_coefs(rq))}})), "agrees");
    EXPECT_EQ(verdict(rule("threshold", {{"in", in_coefs}, {"out", dump(libjpeg_coefs(th))}}, "0.3")), "agrees");
    EXPECT_EQ(testsupport::read_file(high), testsupport::read_file(plain));
    EXPECT_EQ(pixel_diff(decode(plain), decode(in)), "");
}

// --- restart re-coding and markers ----------------------------------------------------------

TEST(JpegtkMarkers, RestartRecodingAndComments) {
    need_tools();
    testsupport::TempDir dir;
    fs::path in = make_jpeg(dir.path(), "m", 90, 70, 3, "-sample 2x2 -restart 2B");
    fs::path com = dir / "note.txt";
    testsupport::write_file(com, Bytes{'h', 'e', 'l', 'l', 'o'});
    // files holds a pointer into this string, so the string must outlive the loop that uses it.
    std::string coms = com.string();
    const char* files[] = {coms.c_str()};
    for (int interval : {5, 0, -1}) {
        SCOPED_TRACE(interval);
        fs::path out = dir / "out.jpg";
        {
            // The inner block closes the output before djpeg, rdjpgcom and Pillow open it.
            FilePtr fi = open(in, "rb"), fo = open(out, "wb");
            ASSERT_EQ(modify_jpeg_header(0, 0, 0, 0, 1, files, 0, nullptr, nullptr, interval, fi.get(), fo.get()), 0);
        }
        EXPECT_EQ(pixel_diff(decode(out), decode(in)), "");
        std::string text;
        EXPECT_EQ(run("rdjpgcom " + out.string(), &text), 0);
        EXPECT_NE(text.find("hello"), std::string::npos) << text;
        pillow_opens(out);
        StatePtr s = new_state();
        FilePtr f = open(out, "rb");
        ASSERT_EQ(open_input(*s, f.get()), 0);
        // The three intervals stand for three behaviours: 5 sets a new interval, 0 removes
        // restarts, and -1 keeps the input's 2. The picture must stay the same in each case.
        EXPECT_EQ(s->restart_interval, interval < 0 ? 2 : interval);
    }
}

// --- rotation and crop -----------------------------------------------------------------

struct RotCase {
    const char* jpegtran;
    int flip_v, flip_h, transpose;
};
// The flags describe flips made first, in the input's own directions, followed by the transpose.
// For -rotate 90 the vertical flip moves the top left corner to the bottom left and the transpose
// takes it to the top right. The 1x1 check uses entry 2, the plain transpose, by index.
const RotCase rot_cases[] = {
    {"-flip horizontal", 0, 1, 0}, {"-flip vertical", 1, 0, 0}, {"-transpose", 0, 0, 1},
    {"-rotate 90", 1, 0, 1},       {"-rotate 180", 1, 1, 0},    {"-rotate 270", 0, 1, 1},
    {"-transverse", 1, 1, 1},
};

int rotate_file(const fs::path& in, const fs::path& out, const RotCase& r, bool drop) {
    StatePtr s = new_state();
    FilePtr fi = open(in, "rb"), fo = open(out, "wb");
    if (open_input(*s, fi.get()) < 0) return -1;
    s->flip_v = r.flip_v, s->flip_h = r.flip_h, s->transpose = r.transpose;
    // A partial MCU at the right or bottom cannot become the first one after a flip, so it is
    // dropped on the flipped axis alone, as jpegtran's -trim does. Grey 37x21 flipped horizontally
    // becomes 32x21 and keeps its partial bottom row.
    s->drop_row = drop && r.flip_v, s->drop_col = drop && r.flip_h;
    s->outfile = fo.get();
    // Unlike in recompress_file, nothing is written after this call; JP_rotate is expected to
    // produce the complete file.
    return JP_rotate(s.get());
}

TEST(JpegtkRotate, EqualsJpegtran) {
    need_tools();
    testsupport::TempDir dir;
    struct Img {
        const char* what;
        int w, h, comps;
        const char* opts;
        bool perfect;
    } imgs[] = {
        {"grey odd", 37, 21, 1, "-grayscale", false},
        {"4:4:4 odd", 43, 19, 3, "-sample 1x1", false},
        {"4:2:0 odd", 35, 29, 3, "-sample 2x2 -restart 1B", false},
        {"4:2:0 whole MCUs", 48, 32, 3, "-sample 2x2", true},
    };
    for (const auto& img : imgs) {
        fs::path in = make_jpeg(dir.path(), "i", img.w, img.h, img.comps, img.opts);
        for (const auto& r : rot_cases) {
            SCOPED_TRACE(std::string(img.what) + " " + r.jpegtran);
            fs::path ours = dir / "ours.jpg", peer = dir / "peer.jpg";
            ASSERT_EQ(rotate_file(in, ours, r, !img.perfect), 0);
            // With -perfect, jpegtran fails if an edge MCU cannot be transformed. That suits the
            // 48x32 image, which is exactly 3x2 MCUs of 16x16, and there nothing is dropped on our
            // side either.
            ASSERT_EQ(run(std::string("jpegtran ") + (img.perfect ? "-perfect " : "-trim ") + r.jpegtran + " -outfile " +
                          peer.string() + " " + in.string()),
                      0);
            // With -nosmooth djpeg repeats chroma samples instead of blending neighbours, so a
            // difference stays within the block that caused it.
            EXPECT_EQ(pixel_diff(decode(ours, "-nosmooth"), decode(peer, "-nosmooth")), "");
        }
    }
    // A 1x1 image transposes perfectly; no temporary file is left in /tmp by name.
    fs::path one = make_jpeg(dir.path(), "one", 1, 1, 1, "-grayscale");
    ASSERT_EQ(rotate_file(one, dir / "ours.jpg", rot_cases[2], false), 0);
    ASSERT_EQ(run("jpegtran -perfect -transpose -outfile " + (dir / "peer.jpg").string() + " " + one.string()), 0);
    EXPECT_EQ(pixel_diff(decode(dir / "ours.jpg"), decode(dir / "peer.jpg")), "");
    pillow_opens(dir / "ours.jpg");
}

TEST(JpegtkCrop, EqualsJpegtranAtMcuOffsets) {
    need_tools();
    testsupport::TempDir dir;
    // The edges are fractions of the image's height and width, not pixels.
    struct Crop {
        double top, bottom, left, right;
    } crops[] = {{0, 1, 0, 1}, {0.25, 0.75, 0.2, 0.6}, {0.5, 1, 0.4, 1}, {0, 0.2, 0.8, 1}};
    for (const auto& img : {coef_cases[1], coef_cases[3], coef_cases[4]}) {
        fs::path in = make_jpeg(dir.path(), "k", img.w * 2, img.h * 2, img.comps, img.opts);
        // This state is opened just for the image's MCU geometry, from which the peer's crop
        // rectangle is worked out; crop_jpeg_data reads the file through its own stream.
        StatePtr s = new_state();
        FilePtr f = open(in, "rb");
        ASSERT_EQ(open_input(*s, f.get()), 0);
        for (const auto& c : crops) {
            SCOPED_TRACE(std::string(img.what) + " crop " + std::to_string(c.top) + " " + std::to_string(c.left));
            fs::path ours = dir / "ours.jpg", peer = dir / "peer.jpg";
            {
                FilePtr fi = open(in, "rb"), fo = open(ours, "wb");
                ASSERT_EQ(crop_jpeg_data(c.top, c.bottom, c.left, c.right, fi.get(), fo.get()), 0);
            }
            // Fractions are rounded to the nearest MCU edge. The grey 74x42 image has 6 rows and
            // 10 columns, so 0.25..0.75 gives rows 2 to 5 and 0.2..0.6 gives columns 2 to 6: a
            // 32x24 crop at x = 16, y = 16.
            int r0 = int(std::lround(c.top * s->mcu_rows)), r1 = int(std::lround(c.bottom * s->mcu_rows));
            int c0 = int(std::lround(c.left * s->mcu_cols)), c1 = int(std::lround(c.right * s->mcu_cols));
            int y = r0 * s->mcu_height, x = c0 * s->mcu_width;
            // A crop that reaches the last MCU ends at the true image edge instead of a whole MCU.
            // From row 3 of that 42-line image, 42 - 24 = 18 lines remain.
            int h = r1 == s->mcu_rows ? s->lines - y : (r1 - r0) * s->mcu_height;
            int w = c1 == s->mcu_cols ? s->samples - x : (c1 - c0) * s->mcu_width;
            ASSERT_EQ(run("jpegtran -crop " + std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                          std::to_string(y) + " -outfile " + peer.string() + " " + in.string()),
                      0);
            EXPECT_EQ(pixel_diff(decode(ours, "-nosmooth"), decode(peer, "-nosmooth")), "");
        }
        pillow_opens(dir / "ours.jpg");
    }
    fs::path in = make_jpeg(dir.path(), "k", 40, 40, 1, "-grayscale");
    // The four refusals are a negative edge, an edge above 1, equal edges, and a strip that
    // vanishes in rounding: with 5 columns, 0.9 and 0.95 both round to column 5.
    for (const auto& c : std::vector<Crop>{{-0.1, 1, 0, 1}, {0, 1.5, 0, 1}, {0.5, 0.5, 0, 1}, {0, 1, 0.9, 0.95}}) {
        FilePtr fi = open(in, "rb"), fo = open(dir / "bad.jpg", "wb");
        EXPECT_EQ(crop_jpeg_data(c.top, c.bottom, c.left, c.right, fi.get(), fo.get()), -1);
    }
}

// --- merge ---------------------------------------------------------------------------------

TEST(JpegtkMerge, PasteAndRequantisedOverlay) {
    need_tools();
    testsupport::TempDir dir, temp;
    ::setenv("QENG_TEMP", temp.path().c_str(), 1);
    {
        // The premise of the no-file-left checks: the merge's temporary files go there.
        char* name = QEngMktemp("JPMerge");
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(fs::path(name).parent_path(), temp.path());
        // The probe's name must not stay behind, since the test later requires the directory to be
        // empty.
        std::remove(name);
        qeng_internal_free(name);
    }
    // The base is 8x6 blocks. The overlays are 37x21, which makes 5x3 blocks but just 4x2 whole
    // ones. One has the base's quality and hence its tables; the other has quality 30 and must be
    // requantised.
    fs::path base = make_jpeg(dir.path(), "base", 64, 48, 1, "-grayscale -quality 75", 1);
    fs::path same = make_jpeg(dir.path(), "same", 37, 21, 1, "-grayscale -quality 75", 2);
    fs::path other = make_jpeg(dir.path(), "other", 37, 21, 1, "-grayscale -quality 30", 3);
    fs::path out = dir / "merged.jpg";
    for (const auto& over : {same, other}) {
        SCOPED_TRACE(over.string());
        {
            FilePtr fb = open(base, "rb"), fov = open(over, "rb"), fo = open(out, "wb");
            // The first fraction is vertical: 0.5 of 6 rows is row 3 and 0.25 of 8 columns is
            // column 2.
            ASSERT_EQ(merge_jpeg_data(0.5, 0.25, fb.get(), fov.get(), fo.get()), 0);
        }
        EXPECT_TRUE(fs::is_empty(temp.path()));
        decode(out);
        pillow_opens(out);
        // rows 3-4 and columns 2-5 of the 8x6 grid take the overlay's whole blocks
        if (over == same) {
            auto pixels = [](const fs::path& p) {
                const std::string px = decode(p, "-nosmooth");
                return Bytes(px.begin(), px.end());
            };
            optest::Case c = rule("paste", {{"base", pixels(base)}, {"over", pixels(over)}, {"out", pixels(out)}});
            // The rectangle is that block region in pixels: rows 3-4 give y = 24 and h = 16,
            // columns 2-5 give x = 16 and w = 32.
            c.set("y", 24L), c.set("x", 16L), c.set("h", 16L), c.set("w", 32L);
            EXPECT_EQ(verdict(c), "agrees");
        } else {
            // The pasted area is cut out as two small coefficient sets of 8 blocks each. Copying m
            // and o first keeps their quantiser tables, which the model needs to get from the
            // overlay's scale to the base's.
            Coefs o = libjpeg_coefs(over), m = libjpeg_coefs(out), region = m, src = o;
            region.mcus = src.mcus = 8;
            region.c.clear(), src.c.clear();
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 4; ++c) {
                    // The iterator points to the start of block idx, so the positions for c and c
                    // + 1 enclose one block of 64. Rows are 8 blocks wide in the merged image and
                    // 5 in the overlay, hence the two strides.
                    auto at = [](const Coefs& k, int idx) { return k.c.begin() + std::ptrdiff_t(idx) * 64; };
                    region.c.insert(region.c.end(), at(m, (3 + r) * 8 + 2 + c), at(m, (3 + r) * 8 + 3 + c));
                    src.c.insert(src.c.end(), at(o, r * 5 + c), at(o, r * 5 + c + 1));
                }
            EXPECT_EQ(verdict(rule("requant", {{"in", dump(src)}, {"out", dump(region)}})), "agrees");
        }
    }
    {
        FilePtr fb = open(base, "rb"), fov = open(same, "rb"), fo = open(out, "wb");
        EXPECT_EQ(merge_jpeg_data(1.5, 0, fb.get(), fov.get(), fo.get()), -1);
    }
    // A three-component overlay does not fit a grey base, so the merge must refuse it.
    fs::path colour = make_jpeg(dir.path(), "col", 20, 20, 3, "-sample 2x2");
    FilePtr fb = open(base, "rb"), fov = open(colour, "rb"), fo = open(out, "wb");
    EXPECT_EQ(merge_jpeg_data(0, 0, fb.get(), fov.get(), fo.get()), -1);
    ::unsetenv("QENG_TEMP");
}

// --- embedding -------------------------------------------------------------------------------

int embed(int kind, int threshold, const fs::path& payload, const fs::path& result, const fs::path& in, const fs::path& out) {
    // Kind 1 embeds and needs the payload and an output image; kinds 2 (extract) and 3 (capacity)
    // write to the result file instead. Streams that a kind does not use are passed as null, and
    // the paths for them may be empty.
    FilePtr fp = kind == 1 ? open(payload, "rb") : nullptr, fr = kind != 1 ? open(result, "wb") : nullptr;
    FilePtr fi = open(in, "rb"), fo = kind == 1 ? open(out, "wb") : nullptr;
    return process_embedding(kind, threshold, fp.get(), fr.get(), fi.get(), fo.get());
}

TEST(JpegtkEmbed, EmbedExtractCapacityAgainstModel) {
    need_tools();
    testsupport::TempDir dir;
    fs::path in = make_jpeg(dir.path(), "e", 240, 160, 3, "-sample 2x2 -quality 90");
    fs::path out = dir / "out.jpg", res = dir / "res.bin";
    const Bytes in_coefs = dump(libjpeg_coefs(in));
    // An empty payload must also survive the round trip, as distinct from an image with nothing
    // embedded, which the last check refuses.
    for (std::size_t len : {std::size_t(0), std::size_t(1), std::size_t(37)}) {
        SCOPED_TRACE(len);
        Bytes payload;
        // Since 37 is odd, no two of these bytes are equal, so bytes that were swapped or repeated
        // would be noticed.
        for (std::size_t i = 0; i < len; ++i) payload.push_back(std::uint8_t(i * 37 + 11));
        testsupport::write_file(dir / "payload", payload);
        ASSERT_EQ(embed(1, 2, dir / "payload", {}, in, out), 0);
        decode(out);
        pillow_opens(out);
        EXPECT_EQ(verdict(rule("embed", {{"in", in_coefs}, {"out", dump(libjpeg_coefs(out))}, {"payload", payload}}, "2")),
                  "agrees");
        // Extraction reads the image just written and is given the same threshold as the
        // embedding.
        ASSERT_EQ(embed(2, 2, {}, res, out, {}), 0);
        EXPECT_EQ(testsupport::read_file(res), payload);
    }
    ASSERT_EQ(embed(3, 2, {}, res, in, {}), 0);
    const optest::Case capacity = judged(rule("capacity", {{"in", in_coefs}}, "2"));
    ASSERT_TRUE(capacity.data.count("text"));
    const std::string expect(capacity.bytes("text").begin(), capacity.bytes("text").end());
    auto got = testsupport::read_file(res);
    EXPECT_EQ(std::string(got.begin(), got.end()), expect);
    // Refusals: threshold below 1, payload over 65,535 bytes, too few eligible blocks.
    testsupport::write_file(dir / "big", Bytes(65536, 1));
    EXPECT_EQ(embed(1, 0, dir / "payload", {}, in, out), -1);
    EXPECT_EQ(embed(1, 2, dir / "big", {}, in, out), -1);
    // 4,000 bytes is below the length limit, but the image has 150 MCUs of 6 blocks, so 900 blocks
    // would have to carry 32,000 bits.
    testsupport::write_file(dir / "mid", Bytes(4000, 1));
    EXPECT_EQ(embed(1, 2, dir / "mid", {}, in, out), -1);
    // Extracting from an image without embedded data finds no signature.
    EXPECT_EQ(embed(2, 2, {}, res, in, {}), -1);
}

// --- coding-cost map ---------------------------------------------------------------------

TEST(JpegtkEcm, CostsAddUpToScanBits) {
    need_tools();
    testsupport::TempDir dir;
    // The image is 32x25 blocks of 8x8. The low quality keeps the cost of a block small enough for
    // one byte of the map.
    fs::path in = make_jpeg(dir.path(), "page", 256, 200, 1, "-grayscale -quality 10 -baseline");
    fs::path ecm = dir / "ecm.raw";
    StatePtr s = new_state();
    {
        FilePtr fi = open(in, "rb"), fo = open(ecm, "wb");
        ASSERT_EQ(open_input(*s, fi.get()), 0);
        s->outfile = fo.get();
        ASSERT_EQ(JP_write_ecm(s.get(), 0), 0);
    }
    Bytes e = testsupport::read_file(ecm);
    // The text header ends with a form feed (12) and one more byte, so the map starts at ff + 2
    // with one byte per block, 800 in total.
    std::size_t ff = std::find(e.begin(), e.end(), std::uint8_t(12)) - e.begin();
    ASSERT_LT(ff + 2, e.size());
    std::string head(e.begin(), e.begin() + std::ptrdiff_t(ff));
    EXPECT_NE(head.find("pixels: 32\nscanlines: 25"), std::string::npos) << head;
    ASSERT_EQ(e.size() - ff - 2, std::size_t(32 * 25));
    long sum = 0;
    for (std::size_t i = ff + 2; i < e.size(); ++i) {
        // A cost at the top of the byte's range might have lost part of its value, and the sum
        // would then prove nothing.
        EXPECT_LT(e[i], 255);
        sum += e[i];
    }
    // The scan's bits from the file: bytes after SOS up to EOI, without stuffed zeros.
    Bytes j = testsupport::read_file(in);
    // The walk starts after SOI and skips one segment at a time: two marker bytes plus the length,
    // which counts its own two bytes. A DQT of length 67 is passed by moving 69 bytes.
    std::size_t p = 2;
    while (!(j[p] == 0xFF && j[p + 1] == 0xDA)) p += 2 + std::size_t((j[p + 2] << 8) | j[p + 3]);
    p += 2 + std::size_t((j[p + 2] << 8) | j[p + 3]);
    long scan_bits = 0;
    // A 00 after FF is stuffing and holds no code bits. The file was made without restarts, so no
    // other markers lie within the scan.
    for (; !(j[p] == 0xFF && j[p + 1] == 0xD9); ++p)
        if (!(j[p] == 0x00 && j[p - 1] == 0xFF)) scan_bits += 8;
    EXPECT_LE(sum, scan_bits);
    // The one allowed gap is the padding of the last byte, 0 to 7 bits, so the costs must account
    // for every other bit of the scan.
    EXPECT_GT(sum, scan_bits - 8);
}

}  // namespace
