// The raster JPEG decoder: every row layout against a NumPy model of the layout table
// (layout_model.py) over djpeg's decoding, whole images into rasters against djpeg, and
// the refusals, among them a raster too small for the image; the thin layer (create,
// queries, output passes, MCU rows) over the sample scans and progressive and multi-scan
// files made from them, against what djpeg says of them and decodes, and its error records
// on streams cut short.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "iolib/jpeg/iw_djpeg.h"
#include "jpeg_facts.h"
#include "ipw_state.h"
#include "rasterjpeg.h"
// After jpeglib.h: the library's own colour converter is the judge of the direct planes.
#include <jpegint.h>
#include "testsupport.h"
#include "tifffx.h"

namespace fs = std::filesystem;

namespace {

// An in-memory byte source with a cursor. The decoder gets its address as the `user` pointer, so
// it has to stay in place for as long as the decoder reads. Reading moves `pos` forward and
// nothing rewinds it, which is why each decode in these tests starts from a fresh Memory over the
// same bytes.
struct Memory {
    std::vector<std::uint8_t> bytes;
    std::size_t pos = 0;
    // Hands over the smaller of the room offered and the bytes left. `pos` never passes the size,
    // so the unsigned subtraction cannot wrap, and once the bytes are used up each further call
    // returns 0, which is how the end of the stream is told.
    static std::size_t read(IPWState*, void* user, std::uint8_t* buffer, std::size_t room) {
        auto* m = static_cast<Memory*>(user);
        const std::size_t n = std::min(room, m->bytes.size() - m->pos);
        // An empty vector may give a null data pointer, and memcpy must not be passed one even for
        // zero bytes.
        if (n) std::memcpy(buffer, m->bytes.data() + m->pos, n);
        m->pos += n;
        return n;
    }
};

// Writes a binary PNM (P6 for three components, P5 otherwise) and has cjpeg compress it to
// `name`.jpg. The pixels are a ramp that wraps at 256 and is shifted per component: x 10, y 5,
// component 2 gives 70 + 15 + 120 = 205. The components differ so that swapped channels show up in
// a comparison. A name used twice in one directory overwrites the earlier files.
fs::path make_jpeg(const testsupport::TempDir& dir, int w, int h, int comps, const std::string& name) {
    const auto src = dir / (name + (comps == 3 ? ".ppm" : ".pgm"));
    std::string head = (comps == 3 ? "P6\n" : "P5\n") + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    std::vector<unsigned char> bytes(head.begin(), head.end());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < comps; ++c) bytes.push_back(std::uint8_t((x * 7 + y * 3 + c * 60) % 256));
    testsupport::write_file(src, bytes);
    const auto out = dir / (name + ".jpg");
    EXPECT_EQ(testsupport::run("cjpeg -quality 85 -outfile " + out.string() + " " + src.string()), 0);
    return out;
}

// Returns djpeg's whole PNM, header included, so callers that want pixels count back from the end.
// The output file has one fixed name per directory and each call overwrites it; the bytes are read
// back before returning, so earlier results stay valid.
std::vector<unsigned char> djpeg_pnm(const fs::path& jpg, const std::string& options, const testsupport::TempDir& dir) {
    const auto out = dir / "d.pnm";
    EXPECT_EQ(testsupport::run("djpeg -pnm " + options + " -outfile " + out.string() + " " + jpg.string()), 0);
    return testsupport::read_file(out);
}

// Decodes the same picture in layouts 1 to 7 and compares each row, byte by byte in hex, with what
// the Python model makes of djpeg's pixels. Layouts from 4 up are decoded to grey, and layouts 2
// and 3 fill three separate channels while the others fill one.
TEST(RasterJpegDecoder, EveryLayoutMatchesTheModel) {
    IMGF_REQUIRE_JUDGE("djpeg");
    IMGF_REQUIRE_JUDGE("cjpeg");
    testsupport::IpwState st;
    testsupport::TempDir dir;
    for (int w : {37, 40, 101})
        for (int layout = 1; layout <= 7; ++layout) {
            SCOPED_TRACE("width " + std::to_string(w) + ", layout " + std::to_string(layout));
            const auto jpg = make_jpeg(dir, w, 19, 3, "l");
            const bool grey = layout >= 4;
            Memory m{testsupport::read_file(jpg)};
            RasterJpegDecoder d{};
            std::uint32_t ow = 0, oh = 0;
            std::int32_t comps = 0;
            ASSERT_EQ(djpegOpen(st.st, &d, Memory::read, &m, layout, 1.0, grey ? JDX_OUT_GREY : JDX_OUT_RGB, &ow, &oh,
                                &comps),
                      0);
            // The count is that of the components in the file, so it stays 3 even when the layout
            // asks for grey output.
            EXPECT_EQ(comps, 3);
            std::uint32_t batch = 0;
            ASSERT_EQ(djpegRowsPerBatch(st.st, &d, &batch), 0);
            // Three bytes per pixel, rounded up to a multiple of four: width 37 gives 111, padded
            // to 112, while width 40 gives exactly 120. The single-byte layouts get the same room,
            // and the 0xAA fill makes bytes that were left alone recognisable in the comparison.
            const std::size_t row_bytes = (std::size_t(ow) * 3 + 3) / 4 * 4;
            const int channels = layout == 2 || layout == 3 ? 3 : 1;
            std::vector<std::vector<std::uint8_t>> rows(std::size_t(oh) * channels, std::vector<std::uint8_t>(row_bytes, 0xAA));
            // Each call gets a full batch of row pointers for each channel, although fewer rows
            // may remain. Indexes past the bottom are clamped to the last row: with 19 rows and a
            // batch of 16, the second call would point at rows 16, 17, 18 and then 18 again, so
            // each entry is a real buffer.
            for (std::uint32_t y = 0; y < oh;) {
                std::vector<std::uint8_t*> ptrs[3];
                for (int c = 0; c < channels; ++c)
                    for (std::uint32_t i = 0; i < batch; ++i)
                        ptrs[c].push_back(rows[std::min<std::size_t>(y + i, oh - 1) * channels + c].data());
                // The decoder takes three arrays of row pointers, one per channel; a layout with
                // one channel uses the first and the other two are null.
                std::uint8_t** arrays[3] = {ptrs[0].data(), channels == 3 ? ptrs[1].data() : nullptr,
                                            channels == 3 ? ptrs[2].data() : nullptr};
                std::uint32_t got = 0;
                ASSERT_EQ(djpegReadRows(st.st, &d, arrays, &got), 0);
                // A call that succeeds but delivers no rows would leave `y` where it is and the
                // loop would never end.
                ASSERT_GT(got, 0u);
                y += got;
            }
            ASSERT_EQ(djpegClose(st.st, &d), 0);
            const auto pnm = dir / "l.pnm";
            // The model works from djpeg's decoding and not from the original PPM, so the loss
            // from JPEG compression is the same on both sides and the bytes can be compared
            // exactly.
            testsupport::write_file(pnm, djpeg_pnm(jpg, grey ? "-grayscale" : "", dir));
            std::string out;
            const std::string model = (testsupport::source_dir() / "tests/convpipe/iolib/jpeg/layout_model.py").string();
            ASSERT_EQ(testsupport::run(testsupport::python() + " " + model + " " + pnm.string() + " " +
                                           std::to_string(layout) + " " + std::to_string(row_bytes),
                                       &out),
                      0);
            std::istringstream in(out);
            std::size_t y, c;
            std::string hex;
            int lines = 0;
            // The model prints one line per row and channel: the row number, the channel number
            // and the row's bytes in lower-case hex. Rows are stored channel after channel within
            // each image row, hence the index y * channels + c.
            while (in >> y >> c >> hex) {
                std::string ours;
                static const char digits[] = "0123456789abcdef";
                for (std::uint8_t b : rows[y * channels + c]) ours += {digits[b >> 4], digits[b & 15]};
                EXPECT_EQ(ours, hex) << "row " << y << " channel " << c;
                ++lines;
            }
            // Without this count a model that printed nothing, or stopped early, would pass with
            // too few comparisons made.
            EXPECT_EQ(lines, int(oh) * channels);
        }
}

// Every row of a stream through the stepwise decoder: one buffer per channel and row, each
// row at `offset` bytes into its buffer of `room` bytes filled with 0xAA.
std::vector<std::vector<std::uint8_t>> decode_rows(IPWState* st, const std::vector<std::uint8_t>& jpeg, int layout,
                                                   std::size_t offset, std::size_t room, std::uint32_t* height) {
    Memory m{jpeg};
    RasterJpegDecoder d{};
    std::uint32_t w = 0, h = 0;
    std::int32_t comps = 0;
    EXPECT_EQ(djpegOpen(st, &d, Memory::read, &m, layout, 1.0, JDX_OUT_RGB, &w, &h, &comps), 0);
    // Only layout 3 is treated as planar here, so this helper fits layouts such as 1 and 3 that
    // its caller uses; layout 2 would need three channels as well.
    const int channels = layout == 3 ? 3 : 1;
    std::vector<std::vector<std::uint8_t>> bufs(std::size_t(h) * channels, std::vector<std::uint8_t>(room, 0xAA));
    for (std::uint32_t y = 0; y < h;) {
        std::vector<std::uint8_t*> ptrs[3];
        for (int c = 0; c < channels; ++c)
            for (std::uint32_t i = 0; i < d.rowsPerBatch; ++i)
                ptrs[c].push_back(bufs[std::min(y + i, h - 1) * std::size_t(channels) + std::size_t(c)].data() + offset);
        std::uint8_t** arrays[3] = {ptrs[0].data(), channels == 3 ? ptrs[1].data() : nullptr,
                                    channels == 3 ? ptrs[2].data() : nullptr};
        std::uint32_t got = 0;
        EXPECT_EQ(djpegReadRows(st, &d, arrays, &got), 0);
        // The ASSERT macros return without a value and cannot be used in a function that returns a
        // vector, so a failed or empty read has to leave the loop by hand or it would spin for
        // ever.
        if (got == 0) break;
        y += got;
    }
    EXPECT_EQ(djpegClose(st, &d), 0);
    *height = h;
    return bufs;
}

// The raster-order planes are what the raster core's split makes of the library's rows,
// byte for byte up to the end of each buffer, wherever the rows start against the vector
// blocks and cache lines.
TEST(RasterJpegDecoder, RasterPlanesEqualTheCoreSplitAtEveryStart) {
    IMGF_REQUIRE_JUDGE("cjpeg");
    testsupport::IpwState st;
    testsupport::TempDir dir;
    for (int w : {63, 130, 299}) {
        const auto jpeg = testsupport::read_file(make_jpeg(dir, w, 18, 3, "a"));
        // The room covers an interleaved row of three bytes per pixel, and equally a plane of one
        // byte per pixel starting at the largest offset, 60, with guard bytes left over behind it.
        const std::size_t room = std::size_t(w) * 3 + 128;
        std::uint32_t h = 0;
        // Layout 1 supplies the library's interleaved rows. They are decoded once per width and
        // serve as the input of the split for all sixteen offsets.
        const auto lib = decode_rows(st.st, jpeg, 1, 0, room, &h);
        // Starts move in steps of four because pixels are stored in swapped order within four-byte
        // words, so a row begins on a word. Sixteen steps, 0 to 60, take the start through a span
        // of 64 bytes.
        for (std::size_t offset = 0; offset < 64; offset += 4) {
            SCOPED_TRACE("width " + std::to_string(w) + ", offset " + std::to_string(offset));
            std::uint32_t h3 = 0;
            const auto planes = decode_rows(st.st, jpeg, 3, offset, room, &h3);
            ASSERT_EQ(h3, h);
            for (std::uint32_t y = 0; y < h; ++y) {
                std::vector<std::uint8_t> want[3];
                // The expected buffers get the same 0xAA fill as the decoded ones, so the
                // comparison below also catches a write before the offset or behind the row.
                for (auto& p : want) p.assign(room, 0xAA);
                std::vector<std::uint8_t> row = lib[y];
                // The destinations are passed in reverse: the split's first output is compared
                // with the decoder's channel 2 and its third with channel 0.
                ipDeinterleave3Row(st.st, row.data(), want[2].data() + offset, want[1].data() + offset,
                                   want[0].data() + offset, intptr_t(w));
                for (int c = 0; c < 3; ++c) ASSERT_EQ(planes[y * 3 + std::size_t(c)], want[c]) << "row " << y << " channel " << c;
            }
        }
    }
}

// Layout 3 converts YCbCr straight into the planes: every (Y, Cb, Cr) through each unit
// equals the library's own conversion (its method called on the same component rows), and
// short rows leave the bytes past the width as they were.
TEST(RasterJpegDecoder, DirectPlanesEqualTheLibrarysConversion) {
    testsupport::IpwState st;
    // 4096 columns by 4096 rows make 2^24 pixels, exactly the number of different (Y, Cb, Cr)
    // triples of eight bits each.
    constexpr JDIMENSION width = 4096;
    // A one-row YCbCr stream, decoded to RGB only for its converter.
    jpeg_compress_struct c{};
    jpeg_error_mgr cerr;
    c.err = jpeg_std_error(&cerr);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // With `buf` null and `size` zero the library allocates the output itself with malloc. The
    // buffer outlives the compressor and belongs to this test, which frees it at the end.
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = width, c.image_height = 1, c.input_components = 3, c.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space, so that has to be set first; for RGB input
    // they choose YCbCr as the stored colour space, which the check after the header read
    // confirms.
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    // The pixel values do not matter. The stream exists only to give the decompressor a width, a
    // colour space and a converter.
    std::vector<JSAMPLE> row(width * 3, 128);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    jpeg_decompress_struct d{};
    jpeg_error_mgr derr;
    d.err = jpeg_std_error(&derr);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, buf, size);
    ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
    ASSERT_EQ(d.jpeg_color_space, JCS_YCbCr);
    // Reading the header sets a default output colour space, and starting the decompression picks
    // the converter from it, so the choice has to be made between the two calls.
    d.out_color_space = JCS_RGB;
    ASSERT_TRUE(jpeg_start_decompress(&d));
    // The library can merge upsampling and colour conversion into one step, and then there is no
    // separate converter to call.
    ASSERT_TRUE(d.cconvert);
    std::vector<convpipe::ip::VectorUnit> units{convpipe::ip::VectorUnit::scalar};
    // AVX2 instructions would fault on a processor without them, so that unit joins the scalar one
    // only where it can run.
    if (convpipe::ip::avx2_usable()) units.push_back(convpipe::ip::VectorUnit::avx2);
    std::vector<JSAMPLE> comp[3], lib(width * 3);
    for (auto& v : comp) v.resize(width);
    std::vector<std::uint8_t> planes[3];
    // Runs the library's converter on the three component rows, reading from input row 0 and
    // writing one row of RGB triples to `lib`. The converter takes its width from the
    // decompressor, so it converts 4096 pixels each time and the buffers must be that long.
    auto convert = [&] {
        JSAMPROW in_rows[3] = {comp[0].data(), comp[1].data(), comp[2].data()};
        JSAMPARRAY in[3] = {&in_rows[0], &in_rows[1], &in_rows[2]};
        JSAMPROW out = lib.data();
        (*d.cconvert->color_convert)(&d, in, 0, &out, 1);
    };
    // Rows r = 0..4095: Y is x mod 256, Cb and Cr take the rest of x and r between them.
    for (JDIMENSION rr = 0; rr < 4096; ++rr) {
        for (JDIMENSION x = 0; x < width; ++x) {
            // Y runs through 0 to 255 sixteen times along the row. Cb takes its low four bits from
            // x and its high four from the row, and Cr is the row divided by 16. For x 1000 in row
            // 300: Y is 232, Cb is 3 | (12 << 4) = 195, Cr is 18. Each triple therefore occurs
            // exactly once.
            comp[0][x] = JSAMPLE(x & 255);
            comp[1][x] = JSAMPLE((x >> 8) | ((rr & 15) << 4));
            comp[2][x] = JSAMPLE(rr >> 4);
        }
        convert();
        for (const auto unit : units) {
            // Clearing the planes before each unit keeps correct results of the unit before it
            // from hiding pixels that this one failed to write.
            for (auto& p : planes) p.assign(width, 0);
            std::uint8_t* const out[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
            convpipe::jpeg::ycc_to_raster_planes(st.st, comp[0].data(), comp[1].data(), comp[2].data(), out, width,
                                                 unit);
            for (JDIMENSION x = 0; x < width; ++x)
                for (int ch = 0; ch < 3; ++ch)
                    if (planes[ch][x ^ 3] != lib[3 * x + JDIMENSION(ch)]) {
                        ADD_FAILURE() << "unit " << int(unit) << ": Y " << int(comp[0][x]) << " Cb " << int(comp[1][x])
                                      << " Cr " << int(comp[2][x]) << " channel " << ch;
                        // Stops at the first difference, since a systematic error would otherwise
                        // report millions of failures.
                        return;
                    }
        }
    }
    // Short rows: the pixels in place, every other byte of the guarded rows untouched.
    for (JDIMENSION x = 0; x < width; ++x)
        for (int ch = 0; ch < 3; ++ch) comp[ch][x] = JSAMPLE((x * 37 + JDIMENSION(ch) * 91) % 256);
    // One full-width conversion serves all the widths below, because each pixel is converted on
    // its own and the first w triples are the same whatever the row length.
    convert();
    for (const auto unit : units)
        for (std::uint32_t w = 1; w <= 99; ++w) {
            SCOPED_TRACE("unit " + std::to_string(int(unit)) + ", width " + std::to_string(w));
            std::vector<std::uint8_t> want[3];
            for (int ch = 0; ch < 3; ++ch) {
                planes[ch].assign(128, 0xA5);
                want[ch] = planes[ch];
                // Pixel x is stored at byte x ^ 3, so a short last word is filled from its far
                // end. With width 5, pixel 4 lands at byte 7 and bytes 4 to 6 must still hold
                // 0xA5. A row thus reaches past its width, up to the next multiple of four.
                for (std::uint32_t x = 0; x < w; ++x) want[ch][x ^ 3] = lib[3 * x + std::uint32_t(ch)];
            }
            std::uint8_t* const out[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
            convpipe::jpeg::ycc_to_raster_planes(st.st, comp[0].data(), comp[1].data(), comp[2].data(), out, w, unit);
            for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(planes[ch], want[ch]) << "channel " << ch;
        }
    jpeg_destroy_decompress(&d);
    // Freed only after the decompressor is destroyed, as that was reading from this buffer.
    std::free(buf);
}

// The image pixels of one channel of a raster, in plain order.
std::vector<std::uint8_t> channel_pixels(const Pixr* r, int c) {
    // A raster with several channels keeps each as a raster of its own; with a single channel the
    // raster itself holds the body and `c` is ignored.
    const PixrBody& b = (r->channelCount > 1 ? r->u.channels[c] : r)->u.body;
    // The framed origin is the corner of the frame, so the image starts `frame` rows down and
    // `frame` pixels in. With a frame of 32 at 8 bits per pixel that is 32 rows and 32 bytes.
    const std::uint8_t* origin = b.framedOrigin + std::ptrdiff_t(b.stride) * b.frame + b.frame * b.depth / 8;
    std::vector<std::uint8_t> px;
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) px.push_back(origin[std::ptrdiff_t(y) * b.stride + (x ^ 3)]);
    return px;
}

TEST(RasterJpegDecoder, WholeImagesEqualDjpeg) {
    IMGF_REQUIRE_JUDGE("djpeg");
    testsupport::IpwState st;
    testsupport::TempDir dir;
    const auto jpg = make_jpeg(dir, 1000, 700, 3, "big");
    const auto bytes = testsupport::read_file(jpg);
    {
        Memory m{bytes};
        Pixr* r = nullptr;
        // The raster pointer starts out null, so the call makes the raster and the test has to
        // destroy it. At one eighth, 1000 x 700 becomes 125 x 88, as 87.5 rows are rounded up.
        ASSERT_EQ(djpegStreamToRGB(st.st, Memory::read, &m, 0.125, &r), 0);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->channelCount, 3);
        EXPECT_EQ(r->u.channels[0]->u.body.width, 125);
        EXPECT_EQ(r->u.channels[0]->u.body.height, 88);
        const auto pnm = djpeg_pnm(jpg, "-scale 1/8", dir);
        // Counts back from the end, 125 * 88 * 3 = 33000 bytes, so the length of the PNM header
        // need not be known.
        const std::vector<std::uint8_t> want(pnm.end() - 125 * 88 * 3, pnm.end());
        for (int c = 0; c < 3; ++c) {
            const auto px = channel_pixels(r, c);
            std::vector<std::uint8_t> plane;
            for (std::size_t i = std::size_t(c); i < want.size(); i += 3) plane.push_back(want[i]);
            EXPECT_EQ(px, plane) << "channel " << c;
        }
        pixrDestroy(st.st, &r);
    }
    {
        Memory m{bytes};
        Pixr* r = nullptr;
        ASSERT_EQ(djpegStreamToGrey8(st.st, Memory::read, &m, 1, &r), 0);
        const auto pnm = djpeg_pnm(jpg, "-grayscale", dir);
        EXPECT_EQ(channel_pixels(r, 0), std::vector<std::uint8_t>(pnm.end() - 1000 * 700, pnm.end()));
        // The same raster again, and then a raster too small for the image: refused,
        // nothing written.
        Memory again{bytes};
        // Here `r` already points to a raster of the right size and is passed in again, which must
        // be accepted.
        EXPECT_EQ(djpegStreamToGrey8(st.st, Memory::read, &again, 1, &r), 0);
        Pixr* small = nullptr;
        // One pixel narrower than the 1000 x 700 image, so it is the tightest case that must still
        // be refused.
        ASSERT_EQ(pixrCreateClearFrame(st.st, 999, 700, 8, 300 << 16, 300 << 16, 32, 1, 2, nullptr, &small), 0);
        const auto before = channel_pixels(small, 0);
        Memory third{bytes};
        EXPECT_EQ(djpegStreamToGrey8(st.st, Memory::read, &third, 1, &small), IPS_BAD_PARAMETER);
        EXPECT_EQ(channel_pixels(small, 0), before);
        pixrDestroy(st.st, &small);
        pixrDestroy(st.st, &r);
    }
}

TEST(RasterJpegDecoder, ProgressivePassesAndFiles) {
    IMGF_REQUIRE_JUDGE("djpeg");
    IMGF_REQUIRE_JUDGE("cjpeg");
    testsupport::IpwState st;
    testsupport::TempDir dir;
    const auto src = make_jpeg(dir, 45, 30, 3, "p");
    const auto prog = dir / "prog.jpg";
    // The JPEG is decoded and compressed anew as progressive, which loses some quality again. That
    // does not matter, because djpeg's decoding of the progressive file, not of the source, is the
    // reference.
    ASSERT_EQ(testsupport::run("djpeg -pnm " + src.string() + " | cjpeg -progressive -outfile " + prog.string()), 0);
    const auto pnm = djpeg_pnm(prog, "", dir);
    const std::vector<std::uint8_t> want(pnm.end() - 45 * 30 * 3, pnm.end());
    Memory m{testsupport::read_file(prog)};
    Pixr* r = nullptr;
    // The same progressive file is decoded by two routes, pass by pass from memory and straight
    // from a FILE, and both must end at djpeg's pixels.
    ASSERT_EQ(djpegStreamProgressive(st.st, Memory::read, &m, 1, &r), 0);
    FILE* f = std::fopen(prog.string().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    Pixr* from_file = nullptr;
    EXPECT_EQ(djpegFileToRGB(st.st, f, 1, &from_file), 0);
    // The stream is still the caller's to close after the decode.
    std::fclose(f);
    for (int c = 0; c < 3; ++c) {
        std::vector<std::uint8_t> plane;
        for (std::size_t i = std::size_t(c); i < want.size(); i += 3) plane.push_back(want[i]);
        EXPECT_EQ(channel_pixels(r, c), plane) << "channel " << c;
        EXPECT_EQ(channel_pixels(from_file, c), plane) << "channel " << c;
    }
    pixrDestroy(st.st, &r);
    pixrDestroy(st.st, &from_file);
}

TEST(RasterJpegDecoder, Refusals) {
    IMGF_REQUIRE_JUDGE("cjpeg");
    testsupport::IpwState st;
    testsupport::TempDir dir;
    const auto grey = testsupport::read_file(make_jpeg(dir, 30, 20, 1, "g"));
    const auto colour = testsupport::read_file(make_jpeg(dir, 30, 20, 3, "c"));
    {
        SCOPED_TRACE("a grey file as RGB");
        Memory m{grey};
        Pixr* r = nullptr;
        // The refusal must leave the pointer null, so there is no raster for the caller to
        // destroy.
        EXPECT_EQ(djpegStreamToRGB(st.st, Memory::read, &m, 1, &r), 9);
        EXPECT_EQ(r, nullptr);
    }
    {
        SCOPED_TRACE("a grey layout with RGB output");
        Memory m{colour};
        RasterJpegDecoder d{};
        std::uint32_t w, h;
        std::int32_t comps;
        // Layout 6 belongs to the grey layouts, so asking for RGB output with it contradicts the
        // layout and is refused when the decoder is opened.
        EXPECT_EQ(djpegOpen(st.st, &d, Memory::read, &m, 6, 1, JDX_OUT_RGB, &w, &h, &comps), TFX_JPEG_LAYOUT_COLOUR);
    }
    {
        SCOPED_TRACE("four components");
        const auto cmyk = dir / "cmyk.jpg";
        ASSERT_EQ(testsupport::run(testsupport::python() + " -c \"from PIL import Image; Image.new('CMYK', (16, 16), (1, 2, 3, 4)).save('" +
                                   cmyk.string() + "')\""),
                  0);
        Memory m{testsupport::read_file(cmyk)};
        Pixr* r = nullptr;
        EXPECT_EQ(djpegStreamToGrey8(st.st, Memory::read, &m, 1, &r), IPS_BAD_PARAMETER);
    }
    {
        SCOPED_TRACE("a colour file to grey");
        Memory m{colour};
        Pixr* r = nullptr;
        // The counterpart of the refusals: three components to grey is a valid request, unlike the
        // four just above.
        EXPECT_EQ(djpegStreamToGrey8(st.st, Memory::read, &m, 1, &r), 0);
        pixrDestroy(st.st, &r);
    }
}

// ---- The thin layer: create, queries, output passes ----

// The last `bytes` bytes of djpeg's PNM of the file: its rows, after the header. Read
// from the pipe, as a page's PNM runs to megabytes.
std::vector<std::uint8_t> djpeg_rows(const fs::path& jpg, std::size_t bytes) {
    std::string pnm;
    EXPECT_EQ(testsupport::run("djpeg -pnm " + jpg.string(), &pnm), 0);
    // Output that is too short gives an empty vector, so the caller's comparison fails cleanly
    // instead of an iterator being formed before the start of the string.
    return pnm.size() >= bytes ? std::vector<std::uint8_t>(pnm.end() - std::ptrdiff_t(bytes), pnm.end())
                               : std::vector<std::uint8_t>{};
}

struct ThinCase {
    std::string what;
    fs::path file;
    bool from_file;  // djpegCreateFromFile, else djpegCreateFromStream
};

// The sample JPEGs, and made from them: progressive colour and grey (cjpeg -progressive),
// a sequential file of one scan per component (its first scan is not interleaved, so its
// MCU rows are the luma block rows), and a small 2x2-sampled image of 150 x 75 dpi.
std::vector<ThinCase> thin_cases(const testsupport::TempDir& dir) {
    std::vector<ThinCase> cases;
    const fs::path corpus = testsupport::corpus_dir();
    // Samples that are absent are skipped. Those present alternate between the two ways of
    // creating a decoder: the first is read from a file, the second from a stream, the third from
    // a file again.
    for (const char* name : {"1555.007.jpg", "lucasta.047.jpg", "w91frag.jpg"})
        if (fs::exists(corpus / name)) cases.push_back({name, corpus / name, cases.size() % 2 == 0});
    const auto colour = corpus / "1555.007.jpg", grey = corpus / "w91frag.jpg";
    // Recompresses an existing JPEG with the given cjpeg options and adds it as a case. Spaces in
    // the case name become underscores in the file name, because the path goes unquoted into a
    // shell command.
    const auto made = [&](const std::string& name, const fs::path& from, const std::string& options, bool file) {
        std::string file_name = name + ".jpg";
        std::replace(file_name.begin(), file_name.end(), ' ', '_');
        const auto out = dir / file_name;
        EXPECT_EQ(testsupport::run("djpeg -pnm " + from.string() + " | cjpeg " + options + " -outfile " + out.string()),
                  0)
            << name;
        cases.push_back({name, out, file});
    };
    if (fs::exists(colour)) {
        made("progressive colour", colour, "-progressive", false);
        // The cjpeg scan script lists one component per scan, each entry closed by a semicolon, so
        // the file gets three scans and stays sequential.
        testsupport::write_file(dir / "seq.txt", {'0', ';', '1', ';', '2', ';', '\n'});
        made("one scan per component", colour, "-scans " + (dir / "seq.txt").string(), true);
    }
    if (fs::exists(grey)) made("progressive grey", grey, "-progressive -quality 60", true);
    const auto small = dir / "small.jpg";
    // Neither side is a multiple of the 16-pixel MCU that 2x2 sampling gives: 37 x 21 needs 3 MCUs
    // across and 2 MCU rows. The unequal densities would reveal x and y being swapped.
    EXPECT_EQ(testsupport::run("convert -size 37x21 gradient:red-blue -density 150x75 -units PixelsPerInch "
                               "-sampling-factor 2x2 -quality 80 " + small.string()),
              0);
    cases.push_back({"37 x 21, 2x2 sampled, 150 x 75 dpi", small, false});
    return cases;
}

TEST(RasterJpegThinLayer, FactsAndRowsEqualDjpeg) {
    IMGF_REQUIRE_JUDGE("djpeg");
    IMGF_REQUIRE_JUDGE("cjpeg");
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_CORPUS();
    testsupport::IpwState st;
    testsupport::TempDir dir;
    for (const ThinCase& c : thin_cases(dir)) {
        SCOPED_TRACE(c.what);
        const jpegfacts::Facts want = jpegfacts::of(c.file);
        ASSERT_TRUE(want.read);
        RasterJpegDecoder d{};
        Memory m{testsupport::read_file(c.file)};
        FILE* f = nullptr;
        if (c.from_file) {
            f = std::fopen(c.file.string().c_str(), "rb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(djpegCreateFromFile(st.st, &d, f), 0);
        } else {
            ASSERT_EQ(djpegCreateFromStream(st.st, &d, Memory::read, &m), 0);
        }
        std::uint32_t w = 0, h = 0, mcu_rows = 0;
        // The starting values -1 here and 9 for the unit below are not answers the queries should
        // give, so a query that succeeds without setting its output is noticed.
        std::int32_t comps = 0, multi = -1;
        std::uint16_t xd = 0, yd = 0;
        std::uint8_t unit = 9;
        ASSERT_EQ(djpegGetWidth(st.st, &d, &w), 0);
        ASSERT_EQ(djpegGetHeight(st.st, &d, &h), 0);
        ASSERT_EQ(djpegGetComponents(st.st, &d, &comps), 0);
        ASSERT_EQ(djpegGetDensity(st.st, &d, &xd, &yd, &unit), 0);
        ASSERT_EQ(djpegIsMultiScan(st.st, &d, &multi), 0);
        ASSERT_EQ(djpegGetMcuRows(st.st, &d, &mcu_rows), 0);
        EXPECT_EQ(w, want.width);
        EXPECT_EQ(h, want.height);
        EXPECT_EQ(comps, want.components);
        EXPECT_EQ(xd, want.x_density);
        EXPECT_EQ(yd, want.y_density);
        EXPECT_EQ(unit, want.density_unit);
        // The expected answer follows the file's progressive fact and not its number of scans.
        EXPECT_EQ(multi, want.progressive ? 1 : 0);
        EXPECT_EQ(mcu_rows, want.first_scan_mcu_rows());
        EXPECT_EQ(d.jpeg.buffered_image, FALSE);  // the query never asks for buffered output

        // The library's rows, read straight into the caller's.
        ASSERT_EQ(jdxBeginDecompress(st.st, &d.jpeg), 0);
        const std::size_t row_bytes = std::size_t(w) * std::size_t(comps);
        // One byte more than the image, as a target for row pointers past the bottom; it is
        // removed again before the comparison.
        std::vector<std::uint8_t> image(row_bytes * h + 1, 0xA5);
        // 32 pointers are enough for the tallest MCU row JPEG allows, eight lines per block times
        // a vertical sampling factor of four.
        std::vector<std::uint8_t*> ptrs(8 * 4);
        for (std::uint32_t y = 0; y < h;) {
            std::int32_t scan = -1;
            std::uint32_t at = 0;
            ASSERT_EQ(djpegGetOutputPosition(st.st, &d, &scan, &at), 0);
            ASSERT_EQ(at, y);
            // Unlike the other read loops, rows past the bottom point at the spare byte and not at
            // the last row, so a decoder writing a row there would run off the end of the vector
            // instead of quietly overwriting good pixels.
            for (std::size_t i = 0; i < ptrs.size(); ++i) ptrs[i] = image.data() + std::min<std::size_t>(y + i, h) * row_bytes;
            std::uint8_t** arrays[3] = {ptrs.data(), nullptr, nullptr};
            std::uint32_t got = 0;
            ASSERT_EQ(djpegReadRows(st.st, &d, arrays, &got), 0);
            ASSERT_GT(got, 0u);
            y += got;
        }
        std::int32_t done = 0;
        EXPECT_EQ(djpegIsOutputDone(st.st, &d, &done), 0);
        EXPECT_EQ(done, 1);  // always, outside buffered-image output
        EXPECT_EQ(d.jpeg.err->num_warnings, 0);
        ASSERT_EQ(djpegClose(st.st, &d), 0);
        // The decoder reads from the FILE until it is closed, so the file is closed after it.
        if (f) std::fclose(f);
        image.pop_back();
        // Compared as a plain bool, because EXPECT_EQ would try to print the contents of two large
        // vectors on a mismatch.
        EXPECT_TRUE(image == djpeg_rows(c.file, image.size())) << "rows differ from djpeg's";
    }
}

// Buffered-image output of a progressive file: pass after pass shows the scan asked for,
// its rows count up, and the last pass is djpeg's image.
TEST(RasterJpegThinLayer, ProgressivePassesEndOnDjpegsImage) {
    IMGF_REQUIRE_JUDGE("djpeg");
    IMGF_REQUIRE_JUDGE("cjpeg");
    testsupport::IpwState st;
    testsupport::TempDir dir;
    const auto src = make_jpeg(dir, 101, 45, 3, "p");
    const auto prog = dir / "prog.jpg";
    ASSERT_EQ(testsupport::run("djpeg -pnm " + src.string() + " | cjpeg -progressive -outfile " + prog.string()), 0);
    const jpegfacts::Facts facts = jpegfacts::of(prog);
    ASSERT_TRUE(facts.progressive);
    Memory m{testsupport::read_file(prog)};
    RasterJpegDecoder d{};
    // Buffered output has to be chosen before the decoder is opened, since opening it starts the
    // decompression and the library fixes the mode at that point.
    ASSERT_EQ(djpegSetBuffered(st.st, &d, 1), 0);
    std::uint32_t w = 0, h = 0;
    std::int32_t comps = 0;
    ASSERT_EQ(djpegOpen(st.st, &d, Memory::read, &m, 1, 1, JDX_OUT_UNCHANGED, &w, &h, &comps), 0);
    ASSERT_EQ(d.jpeg.buffered_image, TRUE);
    std::vector<std::uint8_t> image(std::size_t(w) * 3 * h);
    std::uint32_t batch = 0;
    ASSERT_EQ(djpegRowsPerBatch(st.st, &d, &batch), 0);
    std::vector<std::uint8_t*> ptrs(batch);
    std::int32_t done = 0, pass = 0;
    while (!done) {
        ++pass;
        // Bounds the loop by the number of scans in the file, so a decoder that never reports
        // being done fails here instead of running on.
        ASSERT_LE(pass, facts.scans);
        // Scans are numbered from 1, and each pass asks for the scan of its own number. The passes
        // all write into the same image, each one covering the last, so only the final pass is
        // left for the comparison with djpeg.
        ASSERT_EQ(djpegBeginOutputPass(st.st, &d, pass), 0);
        for (std::uint32_t y = 0; y < h;) {
            std::int32_t scan = 0;
            std::uint32_t at = 0;
            ASSERT_EQ(djpegGetOutputPosition(st.st, &d, &scan, &at), 0);
            EXPECT_EQ(scan, pass);
            ASSERT_EQ(at, y);
            for (std::uint32_t i = 0; i < batch; ++i)
                ptrs[i] = image.data() + std::size_t(std::min(y + i, h - 1)) * w * 3;
            std::uint8_t** arrays[3] = {ptrs.data(), nullptr, nullptr};
            std::uint32_t got = 0;
            ASSERT_EQ(djpegReadRows(st.st, &d, arrays, &got), 0);
            ASSERT_GT(got, 0u);
            y += got;
        }
        ASSERT_EQ(djpegFinishOutputPass(st.st, &d), 0);
        // Asked once the pass is finished, and its answer ends the loop; in buffered output it is
        // a real answer and not the constant 1 of ordinary decoding.
        ASSERT_EQ(djpegIsOutputDone(st.st, &d, &done), 0);
    }
    // A single pass would mean the file was decoded in one go and the stepping had not been
    // exercised.
    EXPECT_GT(pass, 1);
    ASSERT_EQ(djpegClose(st.st, &d), 0);
    EXPECT_TRUE(image == djpeg_rows(prog, image.size())) << "the last pass differs from djpeg's";
}

// Streams cut short and calls out of turn: the code, the record's message until
// djpegFreeErrorRecord frees it (the leak checker holds it to that), and refusals once the
// decompressor is gone.
TEST(RasterJpegThinLayer, ErrorRecordsAndMessages) {
    IMGF_REQUIRE_JUDGE("cjpeg");
    testsupport::IpwState st;
    testsupport::TempDir dir;
    const auto jpg = make_jpeg(dir, 61, 40, 3, "t");
    const auto whole = testsupport::read_file(jpg);
    // Copies the text into a string, so the result can still be compared after the record that
    // owns the message has been freed.
    const auto message = [&](RasterJpegDecoder& d) {
        const char* text = nullptr;
        EXPECT_EQ(djpegGetMessageBuffer(st.st, &d, &text), 0);
        return std::string(text ? text : "(none)");
    };
    struct Cut {
        const char* what;
        std::size_t bytes;
        int code;
        const char* text;
    };
    // 20 bytes end inside the JFIF marker; the inserted end-of-image then comes where a
    // marker's body was due, before any scan.
    const Cut cuts[] = {{"empty", 0, 41, "Empty input file"},
                        {"inside the header", 20, 51, "JPEG datastream contains no image"}};
    // Both cuts go through both ways of creating a decoder, which must fail with the same code and
    // the same text.
    for (const Cut& c : cuts)
        for (bool file : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (file ? ", from a file" : ", from a stream"));
            const auto cut = dir / "cut.jpg";
            testsupport::write_file(cut, std::vector<unsigned char>(whole.begin(), whole.begin() + std::ptrdiff_t(c.bytes)));
            RasterJpegDecoder d{};
            Memory m{testsupport::read_file(cut)};
            FILE* f = file ? std::fopen(cut.string().c_str(), "rb") : nullptr;
            EXPECT_EQ(file ? djpegCreateFromFile(st.st, &d, f) : djpegCreateFromStream(st.st, &d, Memory::read, &m),
                      c.code);
            if (f) std::fclose(f);
            EXPECT_EQ(d.jpeg.global_state, 0);  // the decompressor is gone, its record kept
            EXPECT_EQ(message(d), c.text);
            // Starts at 7 so that the check for 0 below proves the failing query cleared its
            // output rather than left it alone.
            std::uint32_t w = 7;
            EXPECT_EQ(djpegGetWidth(st.st, &d, &w), 5);
            EXPECT_EQ(w, 0u);
            EXPECT_EQ(djpegFreeErrorRecord(st.st, &d), 0);
            const char* text = "stale";
            // With the record freed there is no message to return: the call gives the same code 5
            // as the query above and replaces the stale pointer with null.
            EXPECT_EQ(djpegGetMessageBuffer(st.st, &d, &text), 5);
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(djpegFreeErrorRecord(st.st, &d), 0);  // a second time: nothing left
        }
    {
        SCOPED_TRACE("cut inside the scan");
        RasterJpegDecoder d{};
        // Half the file keeps the header whole, so creating and starting the decoder must succeed,
        // and the data runs out only while rows are being read.
        Memory m{std::vector<std::uint8_t>(whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() / 2))};
        ASSERT_EQ(djpegCreateFromStream(st.st, &d, Memory::read, &m), 0);
        ASSERT_EQ(jdxBeginDecompress(st.st, &d.jpeg), 0);
        std::vector<std::uint8_t> image(61 * 3 * 40);
        for (std::uint32_t y = 0; y < 40;) {
            std::vector<std::uint8_t*> ptrs;
            // Sixteen rows are offered per call, and those past the bottom are clamped to row 39:
            // at y 32, rows 32 to 39 are followed by row 39 eight more times.
            for (std::uint32_t i = 0; i < 16; ++i) ptrs.push_back(image.data() + std::min(y + i, 39u) * 61 * 3);
            std::uint8_t** arrays[3] = {ptrs.data(), nullptr, nullptr};
            std::uint32_t got = 0;
            ASSERT_EQ(djpegReadRows(st.st, &d, arrays, &got), 0);
            y += got;
        }
        // The stream ended early: warnings, counted (the entropy decoder's own follows the
        // source's), the first one's text kept, and the image completed.
        EXPECT_GE(d.jpeg.err->num_warnings, 1);
        EXPECT_EQ(message(d), "Premature end of JPEG file");
        EXPECT_EQ(djpegClose(st.st, &d), 0);
    }
    {
        SCOPED_TRACE("a header query while rows are read");
        RasterJpegDecoder d{};
        Memory m{whole};
        ASSERT_EQ(djpegCreateFromStream(st.st, &d, Memory::read, &m), 0);
        ASSERT_EQ(jdxBeginDecompress(st.st, &d.jpeg), 0);
        std::int32_t comps = 3;
        // The library is already scanning rows, its state 205, where this query is not allowed.
        // The call fails with 19 and sets the output to 0.
        EXPECT_EQ(djpegGetComponents(st.st, &d, &comps), 19);
        EXPECT_EQ(comps, 0);
        EXPECT_EQ(message(d), "Improper call to JPEG library in state 205");
        std::uint32_t rows = 0;
        // The failed query before this one has taken the decompressor down, so the answer is now 5
        // and not 19: an error ends the decoder, and only its record is left to read and free.
        EXPECT_EQ(djpegGetMcuRows(st.st, &d, &rows), 5);
        EXPECT_EQ(djpegFreeErrorRecord(st.st, &d), 0);
    }
    {
        SCOPED_TRACE("an open decoder destroyed halfway, an output position before the start, a query on an open decoder");
        RasterJpegDecoder d{};
        Memory m{whole};
        std::uint32_t w = 0, h = 0;
        std::int32_t comps = 0;
        ASSERT_EQ(djpegOpen(st.st, &d, Memory::read, &m, 3, 1, JDX_OUT_RGB, &w, &h, &comps), 0);
        EXPECT_EQ(djpegDestroy(st.st, &d), 0);  // with its own rows
        // A null error manager shows that the record went together with the decompressor, so no
        // separate freeing is needed.
        EXPECT_EQ(d.jpeg.err, nullptr);
        RasterJpegDecoder e{};
        Memory again{whole};
        ASSERT_EQ(djpegCreateFromStream(st.st, &e, Memory::read, &again), 0);
        std::int32_t scan = 0;
        std::uint32_t row = 0;
        // The header has been read but output has not begun, the library's state 202, so there is
        // no position to report yet.
        EXPECT_EQ(djpegGetOutputPosition(st.st, &e, &scan, &row), 19);
        EXPECT_EQ(message(e), "Improper call to JPEG library in state 202");
        EXPECT_EQ(djpegDestroy(st.st, &e), 0);
        // An open decoder whose query fails: its own rows go with the record.
        RasterJpegDecoder o{};
        Memory third{whole};
        ASSERT_EQ(djpegOpen(st.st, &o, Memory::read, &third, 5, 1, JDX_OUT_GREY, &w, &h, &comps), 0);
        // Opening has already started the decompression, so a header query is out of turn even
        // before the first row is read.
        EXPECT_EQ(djpegGetWidth(st.st, &o, &w), 19);
        EXPECT_EQ(djpegFreeErrorRecord(st.st, &o), 0);
        EXPECT_EQ(o.rows[0], nullptr);
    }
    {
        SCOPED_TRACE("null arguments");
        RasterJpegDecoder d{};
        Memory m{whole};
        // A missing reader or FILE is refused before anything is created, which the null error
        // manager below confirms; the same decoder can then be created normally.
        EXPECT_EQ(djpegCreateFromStream(st.st, &d, nullptr, &m), IPW_NULL_POINTER);
        EXPECT_EQ(djpegCreateFromFile(st.st, &d, nullptr), IPW_NULL_POINTER);
        EXPECT_EQ(d.jpeg.err, nullptr);
        ASSERT_EQ(djpegCreateFromStream(st.st, &d, Memory::read, &m), 0);
        // A null output is caught before the library is called, so unlike an out-of-turn query it
        // leaves the decoder alive, as the width query further down shows.
        EXPECT_EQ(djpegGetWidth(st.st, &d, nullptr), IPW_NULL_POINTER);
        EXPECT_EQ(djpegGetDensity(st.st, &d, nullptr, nullptr, nullptr), IPW_NULL_POINTER);
        EXPECT_EQ(djpegGetMcuRows(st.st, nullptr, nullptr), IPW_NULL_POINTER);
        // Nothing was done to the decoder: it still answers.
        std::uint32_t w = 0;
        EXPECT_EQ(djpegGetWidth(st.st, &d, &w), 0);
        EXPECT_EQ(w, 61u);
        std::uint8_t** arrays[3] = {};
        EXPECT_EQ(djpegAllocRows(st.st, &d, 1, arrays), IPS_BAD_PARAMETER);  // not opened: no batch size
        EXPECT_EQ(djpegDestroy(st.st, &d), 0);
    }
}

}  // namespace
