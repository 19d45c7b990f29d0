// The JPEG wrapper against libjpeg's own tools: decoding cjpeg files equals djpeg -pnm at
// every scale and in grey; encoding at a quality decodes like cjpeg -baseline at that
// quality; the numbered codes come back from crafted calls with the texts of the message
// list; block smoothing equals a NumPy model of it (jdsdct_model.py) and stays within the
// stored coefficients' cells, and switched off changes nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include <jpeglib.h>

#include "iolib/jpeg/jpeg_record.h"
#include "ipw_state.h"
#include "jpegwrap.h"
#include "rasterjpeg.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// Samples lie interleaved by component, row after row without padding, so row y starts at y * w *
// comps. Equality takes in the size and the component count, so two pictures with the same bytes
// but another shape differ.
struct Image {
    int w = 0, h = 0, comps = 0;
    std::vector<std::uint8_t> px;
    bool operator==(const Image& o) const { return w == o.w && h == o.h && comps == o.comps && px == o.px; }
};

// Takes the four header fields as blank-separated words and the rest of the file as samples. A
// header comment is not handled, and any magic but P6 counts as one component.
Image read_pnm(const std::vector<unsigned char>& data) {
    Image im;
    std::size_t pos = 0;
    // Skips leading blanks, then collects up to the next blank and stops on it, without consuming
    // it; at the end of the data it returns an empty string.
    auto token = [&] {
        while (pos < data.size() && std::isspace(data[pos])) ++pos;
        std::string t;
        while (pos < data.size() && !std::isspace(data[pos])) t += char(data[pos++]);
        return t;
    };
    const std::string magic = token();
    im.comps = magic == "P6" ? 3 : 1;
    im.w = std::stoi(token());
    im.h = std::stoi(token());
    // The maximum value is read only to move past it; samples are taken as single bytes.
    token();
    // Exactly one blank parts the header from the samples. Skipping a whole run here would eat
    // leading samples whose values happen to be blanks, such as 10 or 32.
    ++pos;
    im.px.assign(data.begin() + std::ptrdiff_t(pos), data.end());
    return im;
}

// Writes the header read_pnm expects, for instance P5, then 101 99, then 255, each on its own
// line, and the samples straight after the last newline.
void write_pnm(const fs::path& file, const Image& im) {
    std::string head = (im.comps == 3 ? "P6\n" : "P5\n") + std::to_string(im.w) + " " + std::to_string(im.h) + "\n255\n";
    std::vector<unsigned char> bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), im.px.begin(), im.px.end());
    testsupport::write_file(file, bytes);
}

// A smooth picture with edges and text-like specks, deterministic.
Image picture(int w, int h, int comps) {
    Image im{w, h, comps, {}};
    // A fixed seed, so equal arguments give equal bytes and a picture can be built again instead
    // of being kept.
    std::uint32_t s = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < comps; ++c) {
                // A linear congruential step that relies on unsigned arithmetic wrapping at 32
                // bits. It advances once per sample, so the specks fall differently in the
                // components.
                s = s * 1664525u + 1013904223u;
                // A ramp that climbs 3 a pixel and c + 1 a row; the wrap at 256 makes the sharp
                // edges. At x = 100, y = 0 it gives 300 % 256 = 44.
                int v = (x * 3 + y * (c + 1)) % 256;
                // One tile in three of a grid of 13 by 11 pixels is flat. The tile at the top left
                // is one of them, with 40, 70 and 100 in its three components.
                if ((x / 13 + y / 11) % 3 == 0) v = 40 + c * 30;
                // The top byte is used because the low bits of such a generator repeat quickly.
                // About 6 samples in 256 are inverted.
                if ((s >> 24) < 6) v = 255 - v;
                im.px.push_back(std::uint8_t(v));
            }
    return im;
}

// The source and the JPEG file are both named after name, so a second call with the same name in
// one directory replaces the first result; read or compare it before then.
fs::path cjpeg(const testsupport::TempDir& dir, const Image& im, const std::string& options, const std::string& name) {
    const auto src = dir / (name + (im.comps == 3 ? ".ppm" : ".pgm"));
    const auto out = dir / (name + ".jpg");
    write_pnm(src, im);
    EXPECT_EQ(testsupport::run("cjpeg " + options + " -outfile " + out.string() + " " + src.string()), 0);
    return out;
}

// The output name is fixed, but the picture is read back before returning, so later calls in the
// same directory cannot disturb a result already held.
Image djpeg(const fs::path& jpg, const std::string& options, const testsupport::TempDir& dir) {
    const auto out = dir / "djpeg.pnm";
    EXPECT_EQ(testsupport::run("djpeg -pnm " + options + " -outfile " + out.string() + " " + jpg.string()), 0);
    return read_pnm(testsupport::read_file(out));
}

// The user object behind the wrapper's callbacks. Reading moves pos through bytes, writing appends
// to bytes and leaves pos alone, so one object can serve either direction.
struct Memory {
    std::vector<std::uint8_t> bytes;
    std::size_t pos = 0;
    static std::size_t read(IPWState*, void* user, std::uint8_t* buffer, std::size_t room) {
        auto* m = static_cast<Memory*>(user);
        // Once all is handed out this is 0, which is how the end of the stream is told to the
        // caller.
        const std::size_t n = std::min(room, m->bytes.size() - m->pos);
        // An empty vector may have a null data pointer, which memcpy must not be given even for a
        // length of 0.
        if (n) std::memcpy(buffer, m->bytes.data() + m->pos, n);
        m->pos += n;
        return n;
    }
    static std::size_t write(IPWState*, void* user, const std::uint8_t* buffer, std::size_t count) {
        auto* m = static_cast<Memory*>(user);
        m->bytes.insert(m->bytes.end(), buffer, buffer + count);
        return count;
    }
};

// Returns a copy, so the text can still be compared after the error record is freed. It is empty
// when the wrapper has no message to give.
std::string text_of(jpeg_decompress_struct& d) {
    const char* t = nullptr;
    return jdxGetMessageBuffer(&d, &t) == 0 ? t : "";
}

// Decodes a whole stream through the wrapper; smoothing is switched before the start, or
// after it with late set.
Image decode(IPWState* st, const std::vector<std::uint8_t>& bytes, double scale, int out_code, int smoothing = 0,
             JpegReadCallback read = Memory::read, bool late = false) {
    // The decompressor is handed the address of this object and reads through it until it
    // finishes, so it must live as long as d.
    Memory m{bytes};
    jpeg_decompress_struct d{};
    Image im;
    EXPECT_EQ(jdxCreate(st, &d, read, &m), 0) << text_of(d);
    std::uint32_t w = 0, h = 0;
    // Scale, colour and component count are settled before the start, because the pixel buffer
    // below is sized from what these calls return.
    EXPECT_EQ(jdxSetScale(st, &d, scale, &w, &h), 0);
    EXPECT_EQ(jdxSetOutColorSpace(st, &d, out_code), 0);
    if (!late) {
        EXPECT_EQ(jdxSetSmoothing(st, &d, smoothing), 0);
    }
    std::int32_t comps = 0;
    EXPECT_EQ(jdxGetComponents(st, &d, &comps), 0);
    EXPECT_EQ(jdxBeginDecompress(st, &d), 0);
    if (late) {
        EXPECT_EQ(jdxSetSmoothing(st, &d, smoothing), 0);
    }
    im.w = int(w), im.h = int(h), im.comps = comps;
    im.px.resize(std::size_t(w) * h * std::size_t(comps));
    // The step is the number of rows the wrapper asks for, which is queried anew on each pass
    // rather than assumed to stay the same.
    for (std::uint32_t y = 0; y < h;) {
        std::uint32_t n = 0;
        EXPECT_EQ(jdxGetRowsPerRead(st, &d, &n), 0);
        std::vector<std::uint8_t*> rows;
        // The row pointers lead straight into the result, so the decoder fills it in place and no
        // copying follows.
        for (std::uint32_t i = 0; i < n; ++i) rows.push_back(im.px.data() + std::size_t(y + i) * w * std::size_t(comps));
        EXPECT_EQ(jdxReadRows(st, &d, rows.data(), n), 0);
        // Without this a row count of 0 would leave y where it is and the loop would never end.
        if (n == 0) break;
        y += n;
    }
    EXPECT_EQ(jdxFinish(st, &d), 0);
    return im;
}

// Compresses a whole picture into memory. The bytes are complete only after jcxFinish, which is
// why they are returned last; densities of 0 leave the default in place.
std::vector<std::uint8_t> encode(IPWState* st, const Image& im, int quality, int xd = 0, int yd = 0) {
    Memory m;
    jpeg_compress_struct c{};
    EXPECT_EQ(jcxCreate(st, &c, std::uint32_t(im.w), std::uint32_t(im.h), -1, im.comps, quality, nullptr, nullptr, 0,
                        xd, yd, 0, Memory::write, &m, nullptr),
              0);
    for (int y = 0; y < im.h;) {
        std::uint32_t n = 0;
        EXPECT_EQ(jcxGetRowsPerWrite(st, &c, &n), 0);
        // The picture is const while the row table holds pointers to writable bytes, so the
        // wrapper gets copies of the rows.
        std::vector<std::vector<std::uint8_t>> copies;
        std::vector<std::uint8_t*> rows;
        for (std::uint32_t i = 0; i < n; ++i) {
            const auto* row = im.px.data() + std::size_t(y + int(i)) * std::size_t(im.w * im.comps);
            copies.emplace_back(row, row + im.w * im.comps);
        }
        for (auto& r : copies) rows.push_back(r.data());
        EXPECT_EQ(jcxWriteRows(st, &c, rows.data(), n), 0);
        y += int(n);
    }
    EXPECT_EQ(jcxFinish(st, &c), 0);
    return m.bytes;
}

// Three generated files cover interleaved colour, a single component and progressive scans. Their
// odd sizes, such as 101 by 99, leave partly filled blocks at the right and bottom edges.
std::vector<fs::path> sample_files(const testsupport::TempDir& dir) {
    std::vector<fs::path> files = {cjpeg(dir, picture(101, 99, 3), "-quality 75", "colour"),
                                   cjpeg(dir, picture(37, 21, 1), "-quality 90", "grey"),
                                   cjpeg(dir, picture(64, 48, 3), "-quality 60 -progressive", "progressive")};
    for (const char* name : {"1555.007.jpg", "w91frag.jpg"}) {
        const auto f = testsupport::corpus_dir() / name;
        // With a corpus directory set, a missing sample is a failure; without one the samples are
        // simply left out and the generated files carry the test.
        if (!testsupport::corpus_dir().empty()) {
            EXPECT_TRUE(fs::exists(f)) << "corpus sample missing: " << f;
        }
        if (fs::exists(f)) files.push_back(f);
    }
    return files;
}

TEST(JpegWrapper, DecodingEqualsDjpegAtEveryScale) {
    IMGF_REQUIRE_JUDGE("djpeg");
    IMGF_REQUIRE_JUDGE("cjpeg");
    testsupport::IpwState st;
    testsupport::TempDir dir;
    // The same factor twice: as the number the wrapper takes and as the fraction djpeg takes on
    // its command line.
    const std::pair<double, const char*> scales[] = {{1, "1/1"}, {0.5, "1/2"}, {0.25, "1/4"}, {0.125, "1/8"}};
    for (const auto& file : sample_files(dir)) {
        const auto bytes = testsupport::read_file(file);
        for (const auto& [scale, text] : scales) {
            SCOPED_TRACE(file.filename().string() + " at " + text);
            EXPECT_TRUE(decode(st.st, bytes, scale, JDX_OUT_UNCHANGED) ==
                        djpeg(file, std::string("-scale ") + text, dir));
            EXPECT_TRUE(decode(st.st, bytes, scale, JDX_OUT_GREY) ==
                        djpeg(file, std::string("-grayscale -scale ") + text, dir));
        }
    }
}

// A callback handing out a few bytes a call: the source tops each fill up to its whole
// buffer, so the library's fast entropy path is not lost to short reads.
TEST(JpegWrapper, ShortReadsFillTheWholeBuffer) {
    testsupport::IpwState st;
    // Gives at most 5 bytes a call, and fewer when less room is offered.
    const auto trickle = [](IPWState* s, void* user, std::uint8_t* buffer, std::size_t room) {
        return Memory::read(s, user, buffer, std::min<std::size_t>(room, 5));
    };
    const Image im = picture(256, 192, 3);
    const auto bytes = encode(st.st, im, 95);
    // Makes sure the stream outlasts several buffers of 4096 bytes, so that the decoding below has
    // to refill and not only make the first fill.
    ASSERT_GT(bytes.size(), 3u * 4096);
    Memory m{bytes};
    jpeg_decompress_struct d{};
    ASSERT_EQ(jdxCreate(st.st, &d, trickle, &m), 0) << text_of(d);
    // Creating the decompressor takes exactly one buffer. 819 calls of 5 bytes give 4095, so the
    // last call must have been offered a smaller room to end on 4096 and not run past it.
    EXPECT_EQ(m.pos, 4096u);
    jdxDestroy(st.st, &d);
    const Image whole = decode(st.st, bytes, 1, JDX_OUT_RGB), trickled = decode(st.st, bytes, 1, JDX_OUT_RGB, 0, trickle);
    EXPECT_EQ(trickled.px, whole.px);
}

TEST(JpegWrapper, ScaleTable) {
    IMGF_REQUIRE_JUDGE("cjpeg");
    testsupport::IpwState st;
    testsupport::TempDir dir;
    const auto bytes = testsupport::read_file(cjpeg(dir, picture(101, 99, 1), "", "scale"));
    // The expected sizes follow the smallest of 1, 1/2, 1/4 and 1/8 that is not below the request,
    // capped at full size, with fractions of a pixel rounded up. So 0.3 becomes 1/2 and 101 by 99
    // gives 51 by 50; 0.2 becomes 1/4 and gives 26 by 25.
    const struct {
        double scale;
        std::uint32_t w, h;
    } cases[] = {{0.3, 51, 50}, {2, 101, 99}, {1, 101, 99}, {0.1, 13, 13}, {0.125, 13, 13}, {0.2, 26, 25}, {0.5, 51, 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        // A new decompressor for each case, so no scale is set on top of an earlier one.
        Memory m{bytes};
        jpeg_decompress_struct d{};
        ASSERT_EQ(jdxCreate(st.st, &d, Memory::read, &m), 0);
        std::uint32_t w = 0, h = 0;
        EXPECT_EQ(jdxSetScale(st.st, &d, c.scale, &w, &h), 0);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(jdxDestroy(st.st, &d), 0);
    }
}

TEST(JpegWrapper, EncodingMatchesCjpegBaseline) {
    IMGF_REQUIRE_JUDGE("cjpeg");
    testsupport::IpwState st;
    testsupport::TempDir dir;
    for (const Image& im : {picture(101, 99, 3), picture(33, 17, 1)})
        for (int q : {10, 50, 75, 95}) {
            SCOPED_TRACE("quality " + std::to_string(q) + ", components " + std::to_string(im.comps));
            const auto ours = dir / "ours.jpg";
            testsupport::write_file(ours, encode(st.st, im, q));
            const auto theirs = cjpeg(dir, im, "-baseline -quality " + std::to_string(q), "theirs");
            // The decoded pixels are compared and not the files, so the two encoders may differ in
            // markers without failing the test.
            EXPECT_TRUE(djpeg(ours, "", dir) == djpeg(theirs, "", dir));
        }
    // Quality 100 gives tables of all ones; densities of 6 or less leave the default.
    Memory m;
    jpeg_compress_struct c{};
    // Only the horizontal density is at the limit of 6, the vertical one is 300: one low value is
    // enough to keep the unit at 0.
    ASSERT_EQ(jcxCreate(st.st, &c, 8, 8, -1, 1, 100, nullptr, nullptr, 0, 6, 300, 0, Memory::write, &m, nullptr), 0);
    for (int k = 0; k < 64; ++k) EXPECT_EQ(c.quant_tbl_ptrs[0]->quantval[k], 1);
    EXPECT_EQ(c.density_unit, 0);
    EXPECT_EQ(c.X_density, 1);
    jcxFreeErrorRecord(st.st, &c);
    jpeg_destroy_compress(&c);
}

// An allocator set 0 that refuses every block.
void* refuse(std::size_t, std::size_t, void*) { return nullptr; }

TEST(JpegWrapper, NumberedCodesWithTheirTexts) {
    IMGF_REQUIRE_JUDGE("cjpeg");
    testsupport::IpwState st;
    testsupport::TempDir dir;
    const auto grey = testsupport::read_file(cjpeg(dir, picture(40, 24, 1), "", "g"));
    struct Outcome {
        int code;
        std::string text;
    };
    // The caller supplies m and d because the decompressor goes on reading through the address of
    // m after this returns.
    auto created = [&](const std::vector<std::uint8_t>& bytes, Memory& m, jpeg_decompress_struct& d) {
        m.bytes = bytes;
        return jdxCreate(st.st, &d, Memory::read, &m);
    };
    // Checks a failing call and then ends the case. The text is read before the record that holds
    // it is freed, and a state of 0 shows that the failure also closed the object.
    auto check = [&](const char* what, int code, int want, const std::string& text, jpeg_decompress_struct& d) {
        SCOPED_TRACE(what);
        EXPECT_EQ(code, want);
        EXPECT_EQ(text_of(d), text);
        EXPECT_EQ(d.global_state, 0) << "the object lives on after a failure";
        jdxFreeErrorRecord(st.st, &d);
    };
    {
        // Never created, so there is no error record to carry a text; only the returned code can
        // be checked.
        jpeg_decompress_struct d{};
        std::uint32_t w;
        EXPECT_EQ(jdxGetWidth(st.st, &d, &w), 5);
    }
    {
        Memory m;
        jpeg_decompress_struct d{};
        ASSERT_EQ(created(grey, m, d), 0);
        check("unknown output colour", jdxSetOutColorSpace(st.st, &d, 7), 8, "Bogus input colorspace", d);
    }
    {
        Memory m;
        jpeg_decompress_struct d{};
        ASSERT_EQ(created(grey, m, d), 0);
        check("RGB from a grey file", jdxSetOutColorSpace(st.st, &d, JDX_OUT_RGB), 9, "Bogus JPEG colorspace", d);
    }
    {
        Memory m;
        jpeg_decompress_struct d{};
        ASSERT_EQ(created(grey, m, d), 0);
        // After the start the header calls are refused, and the text names the state the object
        // was found in.
        ASSERT_EQ(jdxBeginDecompress(st.st, &d), 0);
        std::uint32_t w;
        check("a header call while decompressing", jdxGetWidth(st.st, &d, &w), 19,
              "Improper call to JPEG library in state 205", d);
    }
    {
        Memory m;
        jpeg_decompress_struct d{};
        check("empty input", created({}, m, d), 41, "Empty input file", d);
    }
    {
        Memory m;
        jpeg_decompress_struct d{};
        // A start-of-image marker followed directly by an end-of-image marker: well-formed, but
        // without a frame.
        check("no image", created({0xFF, 0xD8, 0xFF, 0xD9}, m, d), 51, "JPEG datastream contains no image", d);
    }
    {
        Memory m;
        jpeg_decompress_struct d{};
        ASSERT_EQ(created(grey, m, d), 0);
        ASSERT_EQ(jdxBeginDecompress(st.st, &d), 0);
        // No row has been read yet, so finishing now is an error and not a silent stop.
        check("finished early", jdxFinish(st.st, &d), 67, "Application transferred too few scanlines", d);
    }
    {
        SCOPED_TRACE("a stream cut short");
        Memory m;
        jpeg_decompress_struct d{};
        // Two thirds of the file keeps the header whole, so creating and starting succeed and the
        // loss shows only in the entropy-coded data.
        std::vector<std::uint8_t> cut(grey.begin(), grey.begin() + std::ptrdiff_t(grey.size() * 2 / 3));
        ASSERT_EQ(created(cut, m, d), 0);
        ASSERT_EQ(jdxBeginDecompress(st.st, &d), 0);
        std::vector<std::uint8_t> row(40);
        std::uint8_t* rows[1] = {row.data()};
        // Missing data is a warning and not an error: all 24 rows are still delivered, and because
        // of that the finish below succeeds too.
        for (int y = 0; y < 24; ++y) ASSERT_EQ(jdxReadRows(st.st, &d, rows, 1), 0);
        EXPECT_GE(d.err->num_warnings, 1);
        EXPECT_EQ(text_of(d), "Premature end of JPEG file");
        EXPECT_EQ(jdxFinish(st.st, &d), 0);
    }
    {
        SCOPED_TRACE("no memory for the error record");
        IPWState* s = st.st;
        // The state is shared with the blocks that follow, so the allocator must be put back. The
        // checks in between are EXPECTs, which do not leave the test, so the restoring line is
        // reached even when one fails.
        IPCallocFn keep = s->allocCalloc[0];
        s->allocCalloc[0] = refuse;
        jpeg_decompress_struct d{};
        Memory m{grey};
        EXPECT_EQ(jdxCreate(s, &d, Memory::read, &m), 43);
        // With the record refused nothing is left hanging on the object, and so nothing has to be
        // freed here.
        EXPECT_EQ(d.err, nullptr);
        jpeg_compress_struct c{};
        EXPECT_EQ(jcxCreate(s, &c, 8, 8, -1, 1, 50, nullptr, nullptr, 0, 0, 0, 0, Memory::write, &m, nullptr), 43);
        s->allocCalloc[0] = keep;
    }
    // The compressor's counterpart of check. The ASSERT leaves only this lambda, and it keeps a
    // null text from reaching the string constructor.
    auto check_c = [&](const char* what, int code, int want, const std::string& text, jpeg_compress_struct& c) {
        SCOPED_TRACE(what);
        EXPECT_EQ(code, want);
        const char* t = nullptr;
        ASSERT_EQ(jcxGetMessageBuffer(&c, &t), 0);
        EXPECT_EQ(std::string(t), text);
        EXPECT_EQ(c.global_state, 0);
        jcxFreeErrorRecord(st.st, &c);
    };
    {
        Memory m;
        jpeg_compress_struct c{};
        check_c("quality 101",
                jcxCreate(st.st, &c, 8, 8, -1, 1, 101, nullptr, nullptr, 0, 0, 0, 0, Memory::write, &m, nullptr), 14,
                "Invalid quality setting specified", c);
    }
    {
        Memory m;
        jpeg_compress_struct c{};
        check_c("two components",
                jcxCreate(st.st, &c, 8, 8, -1, 2, 50, nullptr, nullptr, 0, 0, 0, 0, Memory::write, &m, nullptr), 8,
                "Bogus input colorspace", c);
    }
    {
        jpeg_compress_struct c{};
        // Half of any count above 0 is less than the count, so every real write is reported as
        // short.
        auto short_write = [](IPWState*, void*, const std::uint8_t*, std::size_t count) { return count / 2; };
        ASSERT_EQ(jcxCreate(st.st, &c, 8, 8, -1, 1, 50, nullptr, nullptr, 0, 0, 0, 0, short_write, nullptr, nullptr), 0);
        std::vector<std::uint8_t> row(8, 77);
        // All eight rows of the 8 by 8 image point at the same eight samples.
        std::uint8_t* rows[8];
        for (auto& r : rows) r = row.data();
        ASSERT_EQ(jcxWriteRows(st.st, &c, rows, 8), 0);
        // Output is buffered, so creating and writing rows pass and the short write comes to light
        // only when finishing flushes the buffer.
        check_c("a short write", jcxFinish(st.st, &c), 36, "Output file write error --- out of disk space?", c);
    }
}

// The size setters: stored as given in set-up; in any other state refused with 5 through
// the record's exit path, which leaves the size alone and returns instead of jumping.
TEST(JpegCompressorSize, StoredInSetUpOnly) {
    testsupport::IpwState st;
    const auto text_of_c = [](jpeg_compress_struct& c) {
        const char* t = nullptr;
        return jcxGetMessageBuffer(&c, &t) == 0 ? std::string(t) : std::string();
    };
    // A compressor in set-up: the wrapper's error record, then the library's create.
    const auto in_set_up = [&](jpeg_compress_struct& c) {
        // The record has to be in place first: the library's create keeps the err pointer it finds
        // and reports its own failures through it.
        c.err = &convpipe::jpeg::new_record(st.st)->mgr;
        jpeg_create_compress(&c);
        ASSERT_EQ(c.global_state, 100);
    };
    {
        jpeg_compress_struct c{};
        in_set_up(c);
        EXPECT_EQ(jcxSetImageHeight(st.st, &c, 3508), 0);
        EXPECT_EQ(jcxSetImageWidth(st.st, &c, 2480), 0);
        EXPECT_EQ(c.image_width, 2480u);
        EXPECT_EQ(c.image_height, 3508u);
        EXPECT_EQ(jcxSetImageWidth(st.st, &c, 100), 0);
        EXPECT_EQ(c.image_width, 100u);
        // The setter only stores; a height of 0 is not refused at this point.
        EXPECT_EQ(jcxSetImageHeight(st.st, &c, 0), 0);
        EXPECT_EQ(c.image_height, 0u);
        EXPECT_EQ(c.global_state, 100);
        // Destroying sets the state to 0 but leaves the size fields and the err pointer, so the
        // refusals below can still be recorded and read.
        jpeg_destroy_compress(&c);
        // Destroyed: state 0.
        for (const bool width : {true, false}) {
            SCOPED_TRACE(width ? "width after destroy" : "height after destroy");
            // Cleared on each pass, so that the code found afterwards comes from this call and not
            // from the one before.
            c.err->msg_code = 0;
            EXPECT_EQ(width ? jcxSetImageWidth(st.st, &c, 640) : jcxSetImageHeight(st.st, &c, 480), 5);
            EXPECT_EQ(c.image_width, 100u);
            EXPECT_EQ(c.image_height, 0u);
            EXPECT_EQ(c.err->msg_code, 5);
            EXPECT_EQ(text_of_c(c), "Invalid cinfo - probable abort");
        }
        jcxFreeErrorRecord(st.st, &c);
    }
    {
        // Ended by an error through the exit: quality 101 is refused by create.
        Memory m;
        jpeg_compress_struct c{};
        // Width and height differ so that a mix-up would show. They are still 8 and 9 after the
        // refusal, which means create stores the size before it rejects the quality.
        ASSERT_EQ(jcxCreate(st.st, &c, 8, 9, -1, 1, 101, nullptr, nullptr, 0, 0, 0, 0, Memory::write, &m, nullptr), 14);
        EXPECT_EQ(jcxSetImageWidth(st.st, &c, 64), 5);
        EXPECT_EQ(jcxSetImageHeight(st.st, &c, 64), 5);
        EXPECT_EQ(c.image_width, 8u);
        EXPECT_EQ(c.image_height, 9u);
        EXPECT_EQ(text_of_c(c), "Invalid cinfo - probable abort");
        jcxFreeErrorRecord(st.st, &c);
    }
    for (const int compressing : {101, 102, 103}) {
        SCOPED_TRACE("state " + std::to_string(compressing));
        jpeg_compress_struct c{};
        in_set_up(c);
        ASSERT_EQ(jcxSetImageWidth(st.st, &c, 16), 0);
        // The state is forced by hand and no compression is running, so this exercises the
        // setter's state check alone. The width of 16 set before it is the value that must
        // survive.
        c.global_state = compressing;
        EXPECT_EQ(jcxSetImageWidth(st.st, &c, 32), 5);
        EXPECT_EQ(c.image_width, 16u);
        EXPECT_EQ(c.err->msg_code, 5);
        EXPECT_EQ(text_of_c(c), "Invalid cinfo - probable abort");
        EXPECT_EQ(c.global_state, 0);  // ended, as any refusal through the exit ends it
        jcxFreeErrorRecord(st.st, &c);
    }
    {
        // Started for real by create: the first row buffers exist.
        Memory m;
        jpeg_compress_struct c{};
        ASSERT_EQ(jcxCreate(st.st, &c, 8, 8, -1, 1, 50, nullptr, nullptr, 0, 0, 0, 0, Memory::write, &m, nullptr), 0);
        EXPECT_EQ(jcxSetImageHeight(st.st, &c, 16), 5);
        EXPECT_EQ(c.image_height, 8u);
        jcxFreeErrorRecord(st.st, &c);
    }
    {
        jpeg_compress_struct c{};
        // A zeroed object without a record. The marker value 7 shows that nothing is written, and
        // the null err afterwards that no record is made on the way; a null object gets the same
        // code.
        c.image_width = 7;
        EXPECT_EQ(jcxSetImageWidth(st.st, &c, 9), 5);
        EXPECT_EQ(jcxSetImageHeight(st.st, &c, 9), 5);
        EXPECT_EQ(jcxSetImageWidth(st.st, nullptr, 9), 5);
        EXPECT_EQ(c.image_width, 7u);
        EXPECT_EQ(c.err, nullptr);
    }
}

// Create sizes the compressor through the setters: an A4 page at 300 dpi as djpeg and
// jpeginfo see it.
TEST(JpegCompressorSize, A4PageJudgedByDjpegAndJpeginfo) {
    IMGF_REQUIRE_JUDGE("djpeg");
    IMGF_REQUIRE_JUDGE("jpeginfo");
    testsupport::IpwState st;
    testsupport::TempDir dir;
    // A4 is 210 by 297 mm; at 300 dots per 25.4 mm that is 2480.3 by 3507.9, rounded to 2480 by
    // 3508.
    const Image page = picture(2480, 3508, 1);
    const auto file = dir / "a4.jpg";
    testsupport::write_file(file, encode(st.st, page, 75));
    std::string info;
    ASSERT_EQ(testsupport::run("jpeginfo " + file.string(), &info), 0) << info;
    EXPECT_NE(info.find("2480 x 3508"), std::string::npos) << info;
    const Image back = djpeg(file, "", dir);
    EXPECT_EQ(back.w, 2480);
    EXPECT_EQ(back.h, 3508);
    EXPECT_EQ(back.comps, 1);
}

// The stored coefficients of a one-component file, as the model reads them.
std::vector<std::uint8_t> coefficients(const std::vector<std::uint8_t>& jpeg) {
    // Uses the library directly, so the model's input does not depend on the wrapper under test.
    // The layout is two 4-byte block counts, 64 2-byte quantisers, then 64 2-byte values per block
    // in row order. A 96 by 64 picture has 12 by 8 blocks and gives 8 + 128 + 96 * 128 = 12424
    // bytes.
    jpeg_decompress_struct d{};
    jpeg_error_mgr err;
    // The library's standard handler ends the process on a fatal error, so only valid JPEG data
    // may be passed in.
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, TRUE);
    // Stops after entropy decoding: the values are the stored quantised ones, before any inverse
    // transform or smoothing.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
    const jpeg_component_info& comp = d.comp_info[0];
    std::vector<std::uint8_t> out;
    auto put = [&](const void* p, std::size_t n) {
        out.insert(out.end(), static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
    };
    // Copied into types of fixed width because put writes raw memory; the sizes in the file must
    // not hang on the library's own types. The byte order is the machine's.
    const std::int32_t bw = std::int32_t(comp.width_in_blocks), bh = std::int32_t(comp.height_in_blocks);
    put(&bw, 4);
    put(&bh, 4);
    for (int k = 0; k < 64; ++k) {
        const std::uint16_t q = comp.quant_table->quantval[k];
        put(&q, 2);
    }
    for (JDIMENSION y = 0; y < comp.height_in_blocks; ++y) {
        // Fetches one block row for reading only. The pointer holds only until the next access to
        // the array, so it is asked for again on each row.
        JBLOCKARRAY row = (*d.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d), arrays[0], y, 1, FALSE);
        for (JDIMENSION x = 0; x < comp.width_in_blocks; ++x)
            for (int k = 0; k < 64; ++k) {
                const std::int16_t v = row[0][x][k];
                put(&v, 2);
            }
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// The smoothed calls switch smoothing on after the start: the whole image is smoothed as
// when it is on from the header on (grey and colour, the raster calls too).
TEST(JpegSmoothing, SwitchedOnAfterTheStartSmoothsTheWholeImage) {
    IMGF_REQUIRE_JUDGE("cjpeg");
    testsupport::IpwState st;
    testsupport::TempDir dir;
    for (const int comps : {1, 3}) {
        SCOPED_TRACE(std::to_string(comps) + " components");
        // Quality 20 quantises coarsely, which leaves smoothing enough to change for the
        // comparisons to mean something.
        const auto bytes = testsupport::read_file(
            cjpeg(dir, picture(96, 64, comps), comps == 1 ? "-quality 20 -grayscale" : "-quality 20", "late"));
        const Image early = decode(st.st, bytes, 1, JDX_OUT_UNCHANGED, 1);
        // Guards the next check: if smoothing had no effect at all, the late and the early result
        // would agree for the wrong reason.
        EXPECT_FALSE(early == decode(st.st, bytes, 1, JDX_OUT_UNCHANGED, 0)) << "smoothing did nothing";
        EXPECT_TRUE(decode(st.st, bytes, 1, JDX_OUT_UNCHANGED, 1, Memory::read, true) == early);
        EXPECT_TRUE(decode(st.st, bytes, 1, JDX_OUT_UNCHANGED, 0, Memory::read, true) ==
                    decode(st.st, bytes, 1, JDX_OUT_UNCHANGED, 0));
        Memory m{bytes};
        Pixr* raster = nullptr;
        const auto smoothed = comps == 1 ? djpegStreamToGrey8Smoothed : djpegStreamToRGBSmoothed;
        ASSERT_EQ(smoothed(st.st, Memory::read, &m, 1, &raster), 0);
        for (int c = 0; c < comps; ++c) {
            // A raster of one channel holds its pixels itself; with more, each channel is a raster
            // of its own with its own body.
            const PixrBody& b = (raster->channelCount > 1 ? raster->u.channels[c] : raster)->u.body;
            // Steps over the frame, first its rows and then its bytes at the left. With a stride
            // of 104 and a frame of 4 that is 4 * 104 + 4 = 420 bytes.
            const std::uint8_t* origin = b.framedOrigin + std::ptrdiff_t(b.stride) * b.frame + b.frame;
            for (int y = 0; y < early.h; ++y)
                for (int x = 0; x < early.w; ++x) {
                    const std::size_t at = std::size_t(y) * std::size_t(early.w) + std::size_t(x);
                    // The raster keeps the bytes of each group of four in reverse, which x ^ 3
                    // undoes: pixel 0 is at byte 3 and pixel 5 at byte 6. The decoded picture is
                    // interleaved, so for width 96 and three components, x = 10, y = 2, channel 1
                    // is at 202 * 3 + 1 = 607.
                    ASSERT_EQ(origin[std::ptrdiff_t(y) * b.stride + (x ^ 3)],
                              early.px[at * std::size_t(comps) + std::size_t(c)])
                        << "channel " << c << " at " << x << ", " << y;
                }
        }
        pixrDestroy(st.st, &raster);
    }
}

TEST(JpegSmoothing, EqualsTheModelAndKeepsTheCoefficientCells) {
    IMGF_REQUIRE_JUDGE("cjpeg");
    IMGF_REQUIRE_JUDGE("djpeg");
    testsupport::IpwState st;
    testsupport::TempDir dir;
    std::vector<std::pair<std::string, Image>> sources = {{"generated", picture(96, 64, 1)}};
    IMGF_REQUIRE_CORPUS();
    const auto sample = testsupport::corpus_dir() / "w91frag.jpg";
    ASSERT_TRUE(fs::exists(sample)) << "corpus sample missing: " << sample;
    Image frag = djpeg(sample, "-grayscale", dir);
    // Cut from column 200 and row 100, so the sample must be at least 456 by 300. Both sides of
    // the crop are multiples of 8, giving 32 by 25 whole blocks with no padding in them.
    Image crop{256, 200, 1, {}};
    for (int y = 0; y < crop.h; ++y)
        crop.px.insert(crop.px.end(), frag.px.begin() + std::ptrdiff_t(y + 100) * frag.w + 200,
                       frag.px.begin() + std::ptrdiff_t(y + 100) * frag.w + 200 + crop.w);
    sources.emplace_back("typewritten", crop);
    for (const auto& [name, im] : sources) {
        SCOPED_TRACE(name);
        const auto file = cjpeg(dir, im, "-quality 20 -grayscale", "q20");
        const auto bytes = testsupport::read_file(file);
        // The unsmoothed reference, decoded by djpeg, serves twice: it must equal the wrapper's
        // output with smoothing off, and it is the model's starting picture.
        const Image plain = djpeg(file, "", dir);
        EXPECT_TRUE(decode(st.st, bytes, 1, JDX_OUT_UNCHANGED, 0) == plain) << "smoothing off changed the output";
        const Image ours = decode(st.st, bytes, 1, JDX_OUT_UNCHANGED, 1);
        EXPECT_FALSE(ours == plain) << "smoothing did nothing";
        write_pnm(dir / "plain.pgm", plain);
        write_pnm(dir / "ours.pgm", ours);
        // The model gets three files: the unsmoothed picture, the wrapper's smoothed one and the
        // stored coefficients, all written before it is run.
        testsupport::write_file(dir / "coefs.bin", coefficients(bytes));
        const std::string model = (testsupport::source_dir() / "tests/convpipe/iolib/jpeg/jdsdct_model.py").string();
        std::string out;
        EXPECT_EQ(testsupport::run(testsupport::python() + " " + model + " " + (dir / "plain.pgm").string() + " " +
                                       (dir / "ours.pgm").string() + " " + (dir / "coefs.bin").string(),
                                   &out),
                  0)
            << out;
        // The exact output is required besides the exit code, so a script that ends quietly
        // without comparing does not pass.
        EXPECT_EQ(out, "match\n");
    }
}

}  // namespace
