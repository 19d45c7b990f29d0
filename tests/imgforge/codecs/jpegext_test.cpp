// The engine's JPEG library extensions, by their calls: CIELAB streams with the G3FAX
// marker, ICC profiles cut into APP2 markers and joined again, the first Exif block kept,
// and the reduced forward transforms against a NumPy model; Pillow judges what it can.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qeng_jpeg.h"
#include "qeng_memory.h"
#include "testsupport.h"

namespace {

using testsupport::run;
using Bytes = std::vector<unsigned char>;

// Settings for one encode call. The defaults give a plain one-component grey stream, so each test
// changes just the fields it is about.
struct Options {
    int in_space = QENG_JCS_GRAYSCALE;
    int components = 1;
    int dct = QENG_JDCT_ISLOW;
    int quality = 75;
    // Borrowed, so the vector must outlive the encode call. Null writes no profile at all, while a
    // pointer to an empty vector still asks for one, of length 0.
    const Bytes* icc = nullptr;
    bool jfif = true;
};

// Compresses interleaved samples, w * components bytes a row without padding, into memory and
// returns a copy of the finished stream.
Bytes encode(const Bytes& samples, unsigned w, unsigned h, const Options& o) {
    QEngJpegCompress c{};
    jpeg_error_mgr err;
    c.lib.err = QEngJpegStdError(&err);
    QEngJpegCreateCompress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    // With a null pointer and size 0 libjpeg allocates the output buffer itself and grows it as
    // needed. mem and size hold the result only once the compression has been finished.
    jpeg_mem_dest(&c.lib, &mem, &size);
    c.lib.image_width = w;
    c.lib.image_height = h;
    c.lib.input_components = o.components;
    // The input space goes in before the defaults, which in libjpeg are chosen from it. Quality,
    // DCT method and header switches follow the defaults, which would otherwise overwrite them.
    c.in_color_space = o.in_space;
    QEngJpegSetDefaults(&c);
    jpeg_set_quality(&c.lib, o.quality, TRUE);
    QEngJpegSetDCT(&c, o.dct);
    if (!o.jfif) c.lib.write_JFIF_header = FALSE;
    if (o.icc != nullptr) {
        c.write_ICC_marker = TRUE;
        // The codec gets a bare pointer and length here, not ownership of the profile.
        c.icc_profile_data = o.icc->data();
        c.icc_profile_length = static_cast<int32_t>(o.icc->size());
    }
    QEngJpegStartCompress(&c, TRUE);
    const std::size_t row = std::size_t{w} * static_cast<unsigned>(o.components);
    // The library advances next_scanline as it accepts rows, so it serves both as loop counter and
    // as row index. The const_cast is there because JSAMPROW is not const, though the compressor
    // only reads the samples.
    while (c.lib.next_scanline < h) {
        JSAMPROW r = const_cast<JSAMPROW>(samples.data() + row * c.lib.next_scanline);
        jpeg_write_scanlines(&c.lib, &r, 1);
    }
    jpeg_finish_compress(&c.lib);
    jpeg_destroy_compress(&c.lib);
    // Destroying the codec does not free a buffer made by jpeg_mem_dest; it belongs to the caller,
    // hence the copy followed by free.
    Bytes out(mem, mem + size);
    std::free(mem);
    return out;
}

// One marker segment: the marker's second byte, such as 0xE1 for APP1, and the bytes it carries.
struct Segment {
    int marker;
    Bytes payload;  // after the length field
};

// The marker segments from SOI up to SOS.
std::vector<Segment> segments(const Bytes& s) {
    std::vector<Segment> out;
    // Starts behind the two bytes of SOI, which has no length field.
    std::size_t at = 2;
    while (at + 4 <= s.size() && s[at] == 0xFF) {
        const int m = s[at + 1];
        // The big-endian length counts its own two bytes but not the marker. A length of 0x000C
        // thus means 10 payload bytes, from at + 4 up to at + 14, where the next marker begins.
        const std::size_t len = std::size_t{s[at + 2]} << 8 | s[at + 3];
        out.push_back({m, Bytes(s.begin() + static_cast<long>(at + 4), s.begin() + static_cast<long>(at + 2 + len))});
        // SOS is itself kept as the last entry. Entropy-coded data follows it, which cannot be
        // walked by length fields.
        if (m == 0xDA) break;
        at += 2 + len;
    }
    return out;
}

// The standard fixes mt19937's output, so a given seed yields the same bytes on every platform and
// a failure can be repeated.
Bytes noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<unsigned char>(rng());
    return b;
}

// A gradient, steeper in x for each further part, plus noise of 0 to 15. At x = 10, y = 2, p = 1
// the value is 30 + 6 plus noise, so 36 to 51. The largest image used here, 40 by 24 with three
// parts, peaks at 225 + 15 = 240, so the mask does not wrap its gradient into sharp edges.
Bytes smooth_image(unsigned w, unsigned h, unsigned parts, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(std::size_t{w} * h * parts);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned p = 0; p < parts; ++p)
                b[(std::size_t{y} * w + x) * parts + p] =
                    static_cast<unsigned char>((x * (2 + p) + y * 3 + rng() % 16) & 0xFF);
    return b;
}

// The codec keeps a pointer to err in the same object, so a Decoded must not be copied or moved
// once decode has run. The caller destroys d; samples is separate storage and stays valid after
// that.
struct Decoded {
    QEngJpegDecompress d{};
    jpeg_error_mgr err;
    Bytes samples;
};

// Reads the header (and the samples when fancy >= 0) through the engine's decompressor.
void decode(const Bytes& s, Decoded& out, int fancy) {
    out.d.lib.err = QEngJpegStdError(&out.err);
    QEngJpegCreateDecompress(&out.d);
    jpeg_mem_src(&out.d.lib, s.data(), s.size());
    ASSERT_EQ(jpeg_read_header(&out.d.lib, TRUE), JPEG_HEADER_OK);
    // Runs after the header has been read, because the choice of colour space depends on the
    // markers found there.
    QEngJpegDefaultColorspace(&out.d);
    // A negative value stops here, with the codec still alive, for tests that only look at what
    // the markers left in it.
    if (fancy < 0) return;
    out.d.lib.do_fancy_upsampling = fancy ? TRUE : FALSE;
    // Asking for the stream's own space as output keeps the samples unconverted. Like the
    // upsampling switch, it has to be set between reading the header and starting.
    if (out.d.jpeg_color_space == QENG_JCS_CIELAB) out.d.out_color_space = QENG_JCS_CIELAB;
    ASSERT_TRUE(QEngJpegStartDecompress(&out.d));
    // The output dimensions are settled by the start call, so the buffer is sized only now.
    const std::size_t row = std::size_t{out.d.lib.output_width} * static_cast<unsigned>(out.d.lib.output_components);
    out.samples.resize(row * out.d.lib.output_height);
    while (out.d.lib.output_scanline < out.d.lib.output_height) {
        JSAMPROW r = out.samples.data() + row * out.d.lib.output_scanline;
        jpeg_read_scanlines(&out.d.lib, &r, 1);
    }
}

// Runs the script from a temporary file and returns what it printed. Arguments are joined with
// spaces and not quoted, so none may contain a space. A failing script is reported with its text,
// but the calling test goes on.
std::string python_run(const std::string& script, const std::vector<std::string>& args) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.path() / "s.py", Bytes(script.begin(), script.end()));
    std::string cmd = testsupport::python() + " " + (dir.path() / "s.py").string();
    for (const auto& a : args) cmd += " " + a;
    std::string out;
    EXPECT_EQ(run(cmd, &out), 0) << script;
    return out;
}

TEST(JpegExtensions, CielabStreamsCarryTheG3faxMarkerAndPassSamplesUnconverted) {
    const unsigned w = 40, h = 24;
    const Bytes lab = smooth_image(w, h, 3, 1);
    Options o;
    o.in_space = QENG_JCS_CIELAB;
    o.components = 3;
    const Bytes s = encode(lab, w, h, o);
    const auto segs = segments(s);
    ASSERT_GE(segs.size(), 2u);
    // The first marker is the G3FAX APP1, 72 dpi from the library's default density.
    EXPECT_EQ(segs[0].marker, 0xE1);
    const Bytes app1 = {'G', '3', 'F', 'A', 'X', 0, 0x07, 0xCA, 0x00, 0x01};
    EXPECT_EQ(segs[0].payload, app1);
    // The marker follows SOI directly, and its length is 0x0C: 2 bytes for the length field and 10
    // of payload.
    EXPECT_EQ(Bytes(s.begin(), s.begin() + 6), (Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x0C}));
    for (const auto& g : segs) EXPECT_NE(g.marker, 0xE0) << "no JFIF";
    for (const auto& g : segs) EXPECT_NE(g.marker, 0xEE) << "no Adobe";
    for (const auto& g : segs) {
        if (g.marker != 0xC0) continue;
        ASSERT_EQ(g.payload[5], 3);
        // A frame header holds precision, height and width in 5 bytes, then the component count,
        // then three bytes per component: id, sampling factors, quantisation table. The first
        // component is sampled 2 by 2 with table 0, the others 1 by 1 with table 1, so those two
        // are stored at half size each way.
        EXPECT_EQ((Bytes(g.payload.begin() + 6, g.payload.end())),
                  (Bytes{1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
    }
    Decoded dd;
    decode(s, dd, 1);
    EXPECT_TRUE(dd.d.saw_G3FAX_marker);
    EXPECT_EQ(dd.d.jpeg_color_space, QENG_JCS_CIELAB);
    EXPECT_EQ(dd.d.lib.density_unit, 1);
    EXPECT_EQ(dd.d.lib.X_density, 1);
    jpeg_destroy_decompress(&dd.d.lib);

    // Pillow takes the stream for YCbCr; its draft samples are the raw ones, as ours.
    testsupport::TempDir dir;
    testsupport::write_file(dir.path() / "lab.jpg", s);
    python_run("import sys\nfrom PIL import Image\n"
               "im = Image.open(sys.argv[1]); im.draft('YCbCr', im.size)\n"
               "assert im.mode == 'YCbCr', im.mode\n"
               "open(sys.argv[2], 'wb').write(im.tobytes())\n",
               {(dir.path() / "lab.jpg").string(), (dir.path() / "pil.raw").string()});
    // The second and third components are subsampled, so both decoders must also upsample alike.
    // That is why decode was called with fancy upsampling on, which is libjpeg's default.
    EXPECT_EQ(testsupport::read_file(dir.path() / "pil.raw"), dd.samples);
}

TEST(JpegExtensions, IccProfilesAreCutIntoAppTwoMarkersAndJoinedAgain) {
    IMGF_REQUIRE_JUDGE("cjpeg");
    const unsigned w = 16, h = 16;
    const Bytes grey = smooth_image(w, h, 1, 2);
    // The sizes sit around the chunk limit: no marker, one exactly full, one full plus a single
    // byte, and several.
    for (std::size_t n : {std::size_t{0}, std::size_t{65519}, std::size_t{65520}, std::size_t{200000}}) {
        const Bytes icc = noise(n, static_cast<unsigned>(n));
        Options o;
        o.icc = &icc;
        const Bytes s = encode(grey, w, h, o);
        std::vector<Segment> app2;
        for (auto& g : segments(s))
            if (g.marker == 0xE2) app2.push_back(g);
        // Rounds up: 0 bytes give 0 markers, 65519 give 1, 65520 give 2 and 200000 give 4. The
        // limit is the 65533 bytes a segment can carry less the 14 of identifier, sequence number
        // and count.
        const std::size_t chunks = (n + 65518) / 65519;
        ASSERT_EQ(app2.size(), chunks) << n;
        Bytes joined;
        for (std::size_t k = 0; k < app2.size(); ++k) {
            const Bytes& p = app2[k].payload;
            ASSERT_EQ(std::memcmp(p.data(), "ICC_PROFILE\0", 12), 0);
            // Sequence numbers start at 1, while k starts at 0.
            EXPECT_EQ(p[12], k + 1);
            EXPECT_EQ(p[13], chunks);
            // All chunks but the last are full. For 200000 bytes the fourth holds 200000 - 3 *
            // 65519 = 3443.
            EXPECT_EQ(p.size() - 14, std::min<std::size_t>(65519, n - k * 65519));
            joined.insert(joined.end(), p.begin() + 14, p.end());
        }
        EXPECT_EQ(joined, icc);
        Decoded dd;
        decode(s, dd, -1);
        int32_t len = 0;
        // The joined profile comes back in a buffer the caller owns and releases with
        // qeng_internal_free, separately from the codec.
        JOCTET* back = QEngJpegICCProfile(&dd.d, &len);
        if (n == 0) {
            EXPECT_EQ(back, nullptr);
        } else {
            ASSERT_NE(back, nullptr) << n;
            EXPECT_EQ(Bytes(back, back + len), icc);
        }
        qeng_internal_free(back);
        jpeg_destroy_decompress(&dd.d.lib);
        // Without a profile Pillow has no icc_profile entry, and the script's lookup would raise.
        if (n == 0) continue;
        testsupport::TempDir dir;
        testsupport::write_file(dir.path() / "icc.jpg", s);
        python_run("import sys\nfrom PIL import Image\n"
                   "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).info['icc_profile'])\n",
                   {(dir.path() / "icc.jpg").string(), (dir.path() / "pil.icc").string()});
        EXPECT_EQ(testsupport::read_file(dir.path() / "pil.icc"), icc) << n;
    }
    // A profile Pillow writes is rebuilt, and of two Exif blocks the first is kept.
    testsupport::TempDir dir;
    // Too long for two markers, so the join is also tried on a split made by another writer.
    const Bytes icc = noise(150000, 9);
    testsupport::write_file(dir.path() / "p.icc", icc);
    python_run("import sys\nfrom PIL import Image\n"
               "im = Image.new('RGB', (24, 16), (10, 200, 30))\n"
               "icc = open(sys.argv[1], 'rb').read()\n"
               "exif = Image.Exif(); exif[0x010F] = 'first'\n"
               "im.save(sys.argv[2], icc_profile=icc, exif=exif.tobytes())\n",
               {(dir.path() / "p.icc").string(), (dir.path() / "pil.jpg").string()});
    Bytes s = testsupport::read_file(dir.path() / "pil.jpg");
    const Bytes second = {0xFF, 0xE1, 0x00, 0x0C, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42};
    // A second Exif block behind Pillow's.
    const auto segs = segments(s);
    // Walks the segments by size, 4 bytes of marker and length plus the payload, and ends at the
    // offset just behind the first APP1.
    std::size_t at = 2;
    for (const auto& g : segs) {
        at += 4 + g.payload.size();
        if (g.marker == 0xE1) break;
    }
    s.insert(s.begin() + static_cast<long>(at), second.begin(), second.end());
    Decoded dd;
    decode(s, dd, -1);
    int32_t len = 0;
    JOCTET* back = QEngJpegICCProfile(&dd.d, &len);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Bytes(back, back + len), icc);
    qeng_internal_free(back);
    ASSERT_TRUE(dd.d.saw_Exif_marker);
    ASSERT_GT(dd.d.exif_length, 8);
    const std::string exif(reinterpret_cast<const char*>(dd.d.exif_data), static_cast<std::size_t>(dd.d.exif_length));
    // Only Pillow's block contains this text, so finding it shows that the inserted block did not
    // replace the first.
    EXPECT_NE(exif.find("first"), std::string::npos);
    jpeg_destroy_decompress(&dd.d.lib);
}

TEST(JpegExtensions, ShortAndForeignAppMarkersAreSkipped) {
    const unsigned w = 16, h = 8;
    Options o;
    const Bytes plain = encode(smooth_image(w, h, 1, 3), w, h, o);
    // A G3FAX identifier in a segment of length 10, an APP2 of length 4, an unknown APP1,
    // a G3FAX of another version: all read past, the image still decodes.
    const Bytes odd = {0xFF, 0xE1, 0x00, 0x0A, 'G', '3', 'F', 'A', 'X', 0, 0x07, 0xCA,
                       0xFF, 0xE2, 0x00, 0x04, 1, 2,
                       0xFF, 0xE1, 0x00, 0x09, 'H', 'e', 'l', 'l', 'o', 0, 7,
                       0xFF, 0xE1, 0x00, 0x0C, 'G', '3', 'F', 'A', 'X', 0, 0x07, 0xCB, 0, 200};
    Bytes s = plain;
    // Placed straight after SOI, so the decoder meets all four before the frame header.
    s.insert(s.begin() + 2, odd.begin(), odd.end());
    Decoded dd;
    decode(s, dd, 0);
    EXPECT_FALSE(dd.d.saw_G3FAX_marker);
    EXPECT_FALSE(dd.d.saw_ICC_marker);
    Decoded ref;
    decode(plain, ref, 0);
    // The same picture without the extra markers is the reference, so a marker read too far or too
    // short would show up as differing samples.
    EXPECT_EQ(dd.samples, ref.samples);
    jpeg_destroy_decompress(&dd.d.lib);
    jpeg_destroy_decompress(&ref.d.lib);
}

// The coefficients of a stream, per block in natural order, for component 0.
std::vector<int> coefficients(const Bytes& s, unsigned& bw, unsigned& bh, std::vector<int>& qtable) {
    // Uses libjpeg's own structure and calls, not the engine's, so the coefficients are read
    // independently of the code under test.
    jpeg_decompress_struct d{};
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, s.data(), s.size());
    jpeg_read_header(&d, TRUE);
    // Delivers the quantised values as stored, with no dequantisation or inverse transform that
    // could blur a difference of one.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
    const jpeg_component_info& comp = d.comp_info[0];
    bw = comp.width_in_blocks;
    bh = comp.height_in_blocks;
    // libjpeg keeps the table in natural order, like the coefficients, so the model can divide
    // element by element. It is copied because the codec's memory goes away below.
    qtable.assign(comp.quant_table->quantval, comp.quant_table->quantval + 64);
    std::vector<int> out;
    for (unsigned by = 0; by < bh; ++by) {
        JBLOCKARRAY row = (*d.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d), arrays[0], by, 1, FALSE);
        for (unsigned bx = 0; bx < bw; ++bx)
            for (int k = 0; k < 64; ++k) out.push_back(row[0][bx][k]);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// The reduced transforms and the library's quantisation, in NumPy.
const char* const reduced_model = R"PY(
import sys, numpy as np
method, w, h = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
img = np.fromfile(sys.argv[4], dtype=np.uint8).reshape(h, w).astype(np.int64)
q = np.fromfile(sys.argv[5], dtype=np.int32).astype(np.int64).reshape(64)
def fourpt(s):
    c1, c2 = 4433, 10703
    d03, d12 = s[0] - s[3], s[1] - s[2]
    return [s[0] + s[1] + s[2] + s[3], (d03 * c2 + d12 * c1 + 4096) >> 13,
            s[0] + s[3] - s[1] - s[2], (d03 * c1 - d12 * c2 + 4096) >> 13]
def block(b):
    c = np.zeros(64, dtype=np.int64)
    if method == 3:
        c[0] = b.sum() - 8192
    elif method == 2:
        tl, tr, bl, br = b[:4, :4].sum(), b[:4, 4:].sum(), b[4:, :4].sum(), b[4:, 4:].sum()
        c[0] = tl + tr + bl + br - 8192; c[1] = tl + bl - tr - br
        c[8] = tl + tr - bl - br; c[9] = tl + br - tr - bl
    else:
        s = b.reshape(4, 2, 4, 2).sum(axis=(1, 3))
        t = np.array([fourpt(s[:, col]) for col in range(4)]).T
        for r in range(4):
            c[r * 8:r * 8 + 4] = fourpt(t[r])
        c[0] -= 8192
    d = q * 8
    mag = (np.abs(c) + (d >> 1)) // d
    return np.where(c < 0, -mag, mag)
pw, ph = -(-w // 8) * 8, -(-h // 8) * 8
pad = np.pad(img, ((0, ph - h), (0, pw - w)), mode='edge')
out = [block(pad[y:y + 8, x:x + 8]) for y in range(0, ph, 8) for x in range(0, pw, 8)]
np.concatenate(out).astype(np.int32).tofile(sys.argv[6])
)PY";

// Neither side is a multiple of 8, so 37 by 21 is coded as 40 by 24, or 5 by 3 blocks, and the
// edge padding is compared too.
TEST(JpegExtensions, ReducedForwardTransformsEqualTheModel) {
    const unsigned w = 37, h = 21;
    Bytes grey = smooth_image(w, h, 1, 4);
    // All 64 samples at 128 sum to 8192, exactly the level shift the model subtracts, so each
    // coefficient of this block must be 0.
    for (unsigned y = 0; y < 8; ++y)
        for (unsigned x = 0; x < 8; ++x) grey[y * w + x] = 128;  // a block of 128s
    for (int method : {QENG_JDCT_INT1, QENG_JDCT_INT2, QENG_JDCT_INT4}) {
        Options o;
        o.dct = method;
        o.quality = 90;
        const Bytes s = encode(grey, w, h, o);
        unsigned bw = 0, bh = 0;
        std::vector<int> q;
        const std::vector<int> got = coefficients(s, bw, bh, q);
        testsupport::TempDir dir;
        testsupport::write_file(dir.path() / "img.raw", grey);
        Bytes qb(64 * 4);
        // The table goes out as native 32-bit integers, which the script reads back as int32.
        std::memcpy(qb.data(), q.data(), qb.size());
        testsupport::write_file(dir.path() / "q.raw", qb);
        python_run(reduced_model, {std::to_string(method), std::to_string(w), std::to_string(h),
                                   (dir.path() / "img.raw").string(), (dir.path() / "q.raw").string(),
                                   (dir.path() / "want.raw").string()});
        const Bytes wb = testsupport::read_file(dir.path() / "want.raw");
        std::vector<int> want(wb.size() / 4);
        std::memcpy(want.data(), wb.data(), wb.size());
        EXPECT_EQ(got, want) << "method " << method;
        // Checked apart from the model, so an error common to both sides would still show in this
        // block.
        for (int k = 0; k < 64; ++k) EXPECT_EQ(got[static_cast<std::size_t>(k)], 0) << "128s, method " << method;
    }
}

TEST(JpegExtensions, InverseTransformRefusesReducedMethods) {
    const unsigned w = 16, h = 8;
    Options o;
    const Bytes s = encode(smooth_image(w, h, 1, 5), w, h, o);
    struct Trap {
        // Must stay the first member: the handler gets only the codec's err pointer and casts it
        // back to Trap.
        jpeg_error_mgr pub;
        std::jmp_buf jump;
        char text[JMSG_LENGTH_MAX];
    } trap;
    QEngJpegDecompress d{};
    d.lib.err = QEngJpegStdError(&trap.pub);
    // error_exit may not return to the library, so the handler saves the message and jumps out.
    // The lambda captures nothing, as it has to convert to a plain function pointer.
    trap.pub.error_exit = [](j_common_ptr c) {
        Trap* t = reinterpret_cast<Trap*>(c->err);
        (*c->err->format_message)(c, t->text);
        std::longjmp(t->jump, 1);
    };
    QEngJpegCreateDecompress(&d);
    jpeg_mem_src(&d.lib, s.data(), s.size());
    jpeg_read_header(&d.lib, TRUE);
    QEngJpegDefaultColorspace(&d);
    // Set after the header, because libjpeg resets the decompression parameters to defaults while
    // reading it.
    d.dct_method = QENG_JDCT_INT2;
    if (setjmp(trap.jump) == 0) {
        QEngJpegStartDecompress(&d);
        ADD_FAILURE() << "started";
    } else {
        EXPECT_STREQ(trap.text, "Requested feature was omitted at compile time");
    }
    // Reached on both paths. The handler above leaves the codec alive, so its memory is released
    // here after the jump as well.
    jpeg_destroy_decompress(&d.lib);
}

}  // namespace
