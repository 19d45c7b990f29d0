// The raster JPEG encoder: rasters of every kind encode to streams that djpeg decodes to
// the pixels of cjpeg -baseline's file of the same image at the same quality; memory,
// density and size limits; three 4-bit channels refused. Grey, RGB and nibble rows written
// whole, stepwise in every row layout and band by band give one stream, which djpeg and
// jpeginfo accept; the built-in tables as djpeg reads them from a file; the banded mode's
// failures, out of memory at every allocation among them; the nibble unpackers.
#include <gtest/gtest.h>

#include <cstring>

#include "ipw_state.h"
#include "jpeg_facts.h"
#include "rasterjpeg.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// The sink handed to the stream calls. It takes every byte into the vector passed as user and
// returns the full count, so the caller sees a complete write. It keeps no state of its own; tests
// compare the vector after the encoder has finished.
std::size_t append(IPWState*, void* user, const std::uint8_t* buffer, std::size_t count) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(user);
    out->insert(out->end(), buffer, buffer + count);
    return count;
}

// Finds the first pixel inside the frame: skip as many rows as the frame is wide, then the frame's
// bytes on the left. A frame of 32 is 32 bytes at depth 8 and 16 bytes at depth 4. With a single
// channel the raster is its own channel and c is ignored.
std::uint8_t* origin_of(Pixr* r, int c) {
    PixrBody& b = (r->channelCount > 1 ? r->u.channels[c] : r)->u.body;
    return b.framedOrigin + std::ptrdiff_t(b.stride) * b.frame + b.frame * b.depth / 8;
}

// Depends on position and channel alone, so any helper can recompute a pixel without keeping the
// image. The product term stops rows from being shifted copies of each other. For x 3, y 2, c 1:
// 15 + 18 + 70 + 6 = 109.
std::uint8_t sample(int x, int y, int c) { return std::uint8_t((x * 5 + y * 9 + c * 70 + (x * y) % 23) % 256); }

// A raster and the PNM of the same pixels (4-bit samples widened by 17).
struct Made {
    // Owned by the test that called make, which has to give it back with pixrDestroy.
    Pixr* raster = nullptr;
    std::vector<unsigned char> pnm;
};
Made make(IPWState* st, int w, int h, int channels, int depth, int res = 300) {
    Made m;
    // Resolutions go in as 16.16 fixed point, hence the shift by 16. The frame of 32 pixels is
    // what origin_of later steps over.
    EXPECT_EQ(pixrCreateClearFrame(st, w, h, depth, res << 16, res << 16, 32, channels, channels == 3 ? 1 : 2, nullptr,
                                   &m.raster),
              0);
    // The maximum stays 255 for 4-bit images too, because their samples are widened before they
    // reach the PNM.
    std::string head = (channels == 3 ? "P6\n" : "P5\n") + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    m.pnm.assign(head.begin(), head.end());
    // Rows, then columns, then channels: the order in which PNM stores interleaved samples, so
    // push_back alone builds the file.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                const PixrBody& b = (channels == 3 ? m.raster->u.channels[c] : m.raster)->u.body;
                std::uint8_t* row = origin_of(m.raster, c) + std::ptrdiff_t(y) * b.stride;
                std::uint8_t v = sample(x, y, c);
                if (depth == 4) {
                    v = std::uint8_t(v >> 4);
                    // The raster keeps the bytes of each 32-bit word in reverse order, so the byte
                    // index is flipped with ^ 3. Pixels 0 and 1 share byte 3, pixels 2 and 3 share
                    // byte 2, pixels 8 and 9 share byte 7.
                    std::uint8_t& byte = row[(x / 2) ^ 3];
                    // Even pixels take the high nibble and odd ones the low. The mask keeps the
                    // neighbour already stored in the same byte.
                    byte = std::uint8_t(x % 2 ? (byte & 0xF0) | v : (byte & 0x0F) | (v << 4));
                    // 17 stretches 0..15 evenly over 0..255: 15 becomes 255 and 8 becomes 136.
                    v = std::uint8_t(v * 17);
                } else {
                    // The same word reversal with one byte per pixel: x 0 lands at byte 3, x 5 at
                    // byte 6.
                    row[x ^ 3] = v;
                }
                m.pnm.push_back(v);
            }
    return m;
}

std::vector<unsigned char> djpeg(const fs::path& jpg, const testsupport::TempDir& dir) {
    // Every call overwrites the same output file. That works because the contents are returned by
    // value, so two results can be compared in one expression.
    const auto out = dir / "d.pnm";
    EXPECT_EQ(testsupport::run("djpeg -pnm -outfile " + out.string() + " " + jpg.string()), 0);
    return testsupport::read_file(out);
}

TEST(RasterJpegEncoder, DecodesLikeCjpegBaseline) {
    IMGF_REQUIRE_JUDGE("cjpeg");
    IMGF_REQUIRE_JUDGE("djpeg");
    testsupport::IpwState st;
    testsupport::TempDir dir;
    // Sizes that leave partial blocks at the right and bottom edges (101 = 12 x 8 + 5), an odd
    // width whose last 4-bit pixel fills half a byte, and 64 x 16, which divides evenly.
    const struct {
        int w, h, channels, depth;
    } cases[] = {{101, 43, 3, 8}, {37, 21, 1, 8}, {37, 21, 1, 4}, {64, 16, 1, 4}};
    for (const auto& c : cases)
        for (int q : {25, 75, 100}) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + ", " + std::to_string(c.channels) +
                         " channels of " + std::to_string(c.depth) + " bits, quality " + std::to_string(q));
            Made m = make(st.st, c.w, c.h, c.channels, c.depth);
            std::vector<std::uint8_t> ours;
            ASSERT_EQ(cjpegPixrToStream(st.st, m.raster, append, &ours, q, 0), 0);
            testsupport::write_file(dir / "ours.jpg", ours);
            const auto src = dir / "src.pnm";
            testsupport::write_file(src, m.pnm);
            const auto theirs = dir / "theirs.jpg";
            ASSERT_EQ(testsupport::run("cjpeg -baseline -quality " + std::to_string(q) + " -outfile " +
                                       theirs.string() + " " + src.string()),
                      0);
            // Compares decoded pixels and not the JPEG files, since two encoders may write
            // different headers or codes for the same coefficients.
            EXPECT_EQ(djpeg(dir / "ours.jpg", dir), djpeg(theirs, dir));
            const auto file = dir / "file.jpg";
            FILE* f = std::fopen(file.string().c_str(), "wb");
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(cjpegPixrToFile(st.st, m.raster, f, q, 0), 0);
            // Closing flushes what stdio still buffers; reading the file back before this could
            // miss its tail.
            std::fclose(f);
            EXPECT_EQ(testsupport::read_file(file), std::vector<unsigned char>(ours.begin(), ours.end()));
            // Memory: exactly the stream's bytes, or 36 when the buffer is short.
            std::vector<std::uint8_t> buffer(ours.size() + 100);
            std::size_t written = 0;
            EXPECT_EQ(cjpegPixrToMemory(st.st, m.raster, buffer.data(), buffer.size(), q, 0, 0, &written), 0);
            EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + std::ptrdiff_t(written)), ours);
            EXPECT_EQ(cjpegPixrToMemory(st.st, m.raster, buffer.data(), ours.size() / 2, q, 0, 0, &written), 36);
            pixrDestroy(st.st, &m.raster);
        }
}

TEST(RasterJpegEncoder, DensitiesAndLimits) {
    testsupport::IpwState st;
    // Unit 1 in a JFIF header means dots per inch; unit 0 means no unit, with the densities giving
    // only the pixel aspect ratio. 300 is carried through, while 6 and 0 are both expected as unit
    // 0 with density 1.
    for (const auto& [res, want_unit, want_x] : {std::tuple{300, 1, 300}, {6, 0, 1}, {0, 0, 1}}) {
        SCOPED_TRACE(res);
        Made m = make(st.st, 16, 8, 1, 8, res);
        std::vector<std::uint8_t> out;
        ASSERT_EQ(cjpegPixrToStream(st.st, m.raster, append, &out, 75, 0), 0);
        jpeg_decompress_struct d{};
        jpeg_error_mgr err;
        // The error manager must be in place before the decompressor is created, because libjpeg
        // reports failures of the creation through it.
        d.err = jpeg_std_error(&err);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, out.data(), out.size());
        // Reading the header is enough to fill in the density fields. No decompression is started,
        // so the object can be destroyed straight away.
        jpeg_read_header(&d, TRUE);
        EXPECT_EQ(d.density_unit, want_unit);
        EXPECT_EQ(d.X_density, want_x);
        jpeg_destroy_decompress(&d);
        pixrDestroy(st.st, &m.raster);
    }
    {
        SCOPED_TRACE("widths 32768 and 32769");
        RasterJpegEncoder e{};
        std::vector<std::uint8_t> out;
        // One column over the limit is refused with 2. The same record is then opened again at
        // exactly 32768, so a refused open must leave it usable.
        EXPECT_EQ(cjpegOpen(st.st, &e, 32769, 1, -1, 1, 75, nullptr, nullptr, 0, 0, 0, 0, append, &out, nullptr, 4), 2);
        ASSERT_EQ(cjpegOpen(st.st, &e, 32768, 1, -1, 1, 75, nullptr, nullptr, 0, 0, 0, 0, append, &out, nullptr, 4), 0);
        std::vector<std::uint8_t> row(32768, 128);
        std::uint8_t* rows[1] = {row.data()};
        // Layout 4 takes one array of row pointers for the single grey channel, so the other two
        // stay null. One row pointer suffices because the image is one row high.
        std::uint8_t** arrays[3] = {rows, nullptr, nullptr};
        std::uint32_t went = 0;
        ASSERT_EQ(cjpegWriteRows(st.st, &e, arrays, &went), 0);
        EXPECT_EQ(went, 1u);
        EXPECT_EQ(cjpegClose(st.st, &e), 0);
        EXPECT_GT(out.size(), 100u);
    }
    {
        SCOPED_TRACE("three channels of 4 bits");
        Pixr* r = nullptr;
        // The raster itself can be created, so the refusal below comes from the encoder and not
        // from the raster library.
        ASSERT_EQ(pixrCreateClearFrame(st.st, 8, 8, 4, 300 << 16, 300 << 16, 32, 3, 1, nullptr, &r), 0);
        std::vector<std::uint8_t> out;
        EXPECT_EQ(cjpegPixrToStream(st.st, r, append, &out, 75, 0), IPS_BAD_PARAMETER);
        // The refusal has to come before the first header byte reaches the sink.
        EXPECT_TRUE(out.empty());
        pixrDestroy(st.st, &r);
    }
}

// ---- Stepwise, banded, tables ----

// The image's sample at (x, y) of channel c as the library takes it: 4-bit samples of the
// raster widened by 17.
std::uint8_t library_sample(int x, int y, int c, int depth) {
    const std::uint8_t v = sample(x, y, c);
    // Dropping the low four bits and widening again: 183 (0xB7) becomes 11 x 17 = 187, the value
    // make puts into the PNM.
    return depth == 4 ? std::uint8_t((v >> 4) * 17) : v;
}

// Row y of the image in row layout `layout`, into the row buffers rows[c].
void fill_layout_row(int layout, int x_count, int y, int channels, int depth, std::uint8_t* const rows[3]) {
    // Layout 1 interleaves the channels in one buffer; 2 to 5 use a buffer for each channel; 6 and
    // 7 pack two grey samples into a byte. The tests use 2 and 3 for RGB, 4 and 5 for grey.
    for (int x = 0; x < x_count; ++x)
        for (int c = 0; c < channels; ++c) {
            const std::uint8_t v = library_sample(x, y, c, depth);
            switch (layout) {
            case 1: rows[0][x * channels + c] = v; break;
            case 2: case 4: rows[c][x] = v; break;
            // In raster byte order the last sample can lie beyond the width: at width 37, x 36
            // goes to index 39. The row buffer must therefore reach the end of its last 32-bit
            // word.
            case 3: case 5: rows[c][x ^ 3] = v; break;
            case 6: case 7: {
                const int at = layout == 6 ? x / 2 : (x / 2) ^ 3;
                // Packed layouts carry the raw 4-bit value; widening it to 8 bits is left to the
                // encoder.
                const std::uint8_t nibble = std::uint8_t(sample(x, y, c) >> 4);
                // Only half of the byte is replaced. After an odd width the low nibble of the last
                // byte keeps whatever the buffer held, and that must not show in the stream.
                rows[0][at] = std::uint8_t(x % 2 ? (rows[0][at] & 0xF0) | nibble : (rows[0][at] & 0x0F) | nibble << 4);
                break;
            }
            default: break;
            }
        }
}

// The image written stepwise in one layout: cjpegOpen as the whole-image calls open it,
// batches of the encoder's own row buffers, cjpegWriteRows. *mcu_rows gets the encoder's
// count of the first scan's MCU rows.
std::vector<std::uint8_t> write_stepwise(IPWState* st, int layout, int w, int h, int channels, int depth, int quality,
                                         int progressive, std::uint32_t* mcu_rows) {
    std::vector<std::uint8_t> out;
    RasterJpegEncoder e{};
    // The densities of 300 match the default resolution of make. Any other value would change the
    // header, and the stream would no longer equal the whole-image one.
    EXPECT_EQ(cjpegOpen(st, &e, std::uint32_t(w), std::uint32_t(h), -1, channels, quality, nullptr, nullptr,
                        progressive, 300, 300, 0, append, &out, nullptr, layout),
              0);
    EXPECT_EQ(cjpegGetMcuRows(st, &e, mcu_rows), 0);
    std::uint8_t** arrays[3] = {};
    EXPECT_EQ(cjpegAllocRows(st, &e, 1, arrays), 0);
    // A copy of the pointer, so the refused second allocation below is tried on a slot already in
    // use without putting the real arrays at risk.
    std::uint8_t** again[3] = {arrays[0], nullptr, nullptr};
    EXPECT_EQ(cjpegAllocRows(st, &e, 1, again), IPW_EXPECTED_NULL);
    std::uint32_t batch = 0;
    EXPECT_EQ(cjpegRowsPerBatch(st, &e, &batch), 0);
    for (int y = 0; y < h;) {
        // The last batch may be short. With batches of 16, 43 rows would go as 16, 16 and 11.
        const int n = std::min(int(batch), h - y);
        for (int i = 0; i < n; ++i) {
            // Arrays for channels the layout does not use stay null, so they must be tested before
            // being indexed.
            std::uint8_t* const rows[3] = {arrays[0][i], arrays[1] ? arrays[1][i] : nullptr,
                                           arrays[2] ? arrays[2][i] : nullptr};
            fill_layout_row(layout, w, y + i, channels, depth, rows);
        }
        std::uint32_t went = 0;
        // The call is not told how many rows were filled. The encoder has to work out from the
        // image height how many are left, which is why went is compared with n.
        EXPECT_EQ(cjpegWriteRows(st, &e, arrays, &went), 0);
        EXPECT_EQ(went, std::uint32_t(n));
        // EXPECT does not leave the function, so a failed write would otherwise repeat this loop
        // for ever.
        if (went == 0) break;
        y += int(went);
    }
    // The row arrays belong to the encoder, so they go back while it is still open; the call also
    // clears the caller's pointers.
    EXPECT_EQ(cjpegFreeRows(st, &e, 1, arrays), 0);
    EXPECT_EQ(arrays[0], nullptr);
    // Closing completes the stream in out, so the vector may be returned only after it.
    EXPECT_EQ(cjpegClose(st, &e), 0);
    return out;
}

// A raster holding rows first..first+count-1 of a made image (the same pixels).
Pixr* band_of(IPWState* st, const Made& m, int first, int count) {
    const PixrBody& b = (m.raster->channelCount > 1 ? m.raster->u.channels[0] : m.raster)->u.body;
    const int channels = m.raster->channelCount > 1 ? 3 : 1;
    Pixr* band = nullptr;
    EXPECT_EQ(pixrCreateClearFrame(st, b.width, count, b.depth, b.xResolution, b.yResolution, 32, channels,
                                   channels == 3 ? 1 : 2, nullptr, &band),
              0);
    for (int c = 0; c < channels; ++c) {
        // Whole strides are copied, which relies on both rasters having the same stride. They do,
        // being created with equal width, depth and frame.
        const PixrBody& to = (channels == 3 ? band->u.channels[c] : band)->u.body;
        for (int y = 0; y < count; ++y)
            std::memcpy(origin_of(band, c) + std::ptrdiff_t(y) * to.stride,
                        origin_of(m.raster, c) + std::ptrdiff_t(first + y) * b.stride, std::size_t(to.stride));
    }
    return band;
}

// The image band by band into a buffer: a band raster of its own for the first row, then
// bands of 7, 13 and the rest taken from the whole raster at their rows.
std::vector<std::uint8_t> write_banded(IPWState* st, const Made& m, int quality, int progressive) {
    const PixrBody& b = (m.raster->channelCount > 1 ? m.raster->u.channels[0] : m.raster)->u.body;
    // Four bytes a pixel plus 4096 for the headers, which outweigh the pixels in small images: 33
    // x 1 gives 132 + 4096.
    std::vector<std::uint8_t> buffer(std::size_t(b.width) * std::size_t(b.height) * 4 + 4096);
    Pixr* first = band_of(st, m, 0, 1);
    RasterJpegEncoder* e = nullptr;
    // The first band describes width, depth, channels and resolution, while the height of the
    // whole image is passed separately, since the band has only one row.
    EXPECT_EQ(cjpegBeginBands(st, first, std::uint32_t(b.height), buffer.data(), buffer.size(), quality, nullptr,
                              nullptr, progressive, -1, 0, &e),
              0);
    EXPECT_EQ(cjpegWriteBand(st, first, 0, 1, &e), 0);
    // Gone before the remaining bands are written, so the encoder has to carry on without the
    // raster it was begun with.
    pixrDestroy(st, &first);
    // A failed band sets e to null, which ends the loop instead of passing a dead encoder on.
    for (int y = 1; e && y < b.height;) {
        // Starting after row 0, 43 rows are split as 1, 7, 13 and 22, and 21 rows as 1, 7 and 13.
        // The cuts at rows 1 and 21 fall inside 8-row blocks, so the encoder must hold rows over
        // between calls. A one-row image never enters the loop.
        const int n = std::min(y == 1 ? 7 : y == 8 ? 13 : b.height, b.height - y);
        EXPECT_EQ(cjpegWriteBand(st, m.raster, y, n, &e), 0);
        y += n;
    }
    std::size_t written = 0;
    EXPECT_EQ(cjpegEndBands(st, &e, &written), 0);
    EXPECT_EQ(e, nullptr);
    // Cut to the bytes written, so the caller can compare whole vectors.
    buffer.resize(written);
    return buffer;
}

TEST(RasterJpegEncoder, WholeStepwiseAndBandedWritesGiveOneStream) {
    IMGF_REQUIRE_JUDGE("djpeg");
    IMGF_REQUIRE_JUDGE("jpeginfo");
    testsupport::IpwState st;
    testsupport::TempDir dir;
    const struct {
        const char* what;
        int w, h, channels, depth;
        std::vector<int> layouts;  // every layout the image's rows can come in
    } cases[] = {
        {"RGB", 101, 43, 3, 8, {1, 2, 3}},
        {"grey", 37, 21, 1, 8, {1, 4, 5}},
        {"nibbles, odd width", 37, 21, 1, 4, {1, 4, 5, 6, 7}},
        {"nibbles, one row", 33, 1, 1, 4, {6, 7}},
    };
    // Numbers the files across all cases, so that no stream overwrites an earlier one in the
    // directory.
    int files = 0;
    for (const auto& c : cases)
        for (int progressive : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + (progressive ? ", progressive" : ""));
            Made m = make(st.st, c.w, c.h, c.channels, c.depth);
            std::vector<std::uint8_t> whole(std::size_t(c.w) * std::size_t(c.h) * 4 + 4096);
            std::size_t written = 0;
            ASSERT_EQ(cjpegPixrToMemory(st.st, m.raster, whole.data(), whole.size(), 75, progressive, 0, &written), 0);
            whole.resize(written);
            // Puts one stream before both tools: jpeginfo has to report OK and djpeg has to decode
            // it without an error status. The path is returned so that the whole-image file can
            // also be parsed for its facts.
            const auto judge = [&](const std::vector<std::uint8_t>& bytes, const std::string& how) {
                const auto file = dir / ("f" + std::to_string(++files) + ".jpg");
                testsupport::write_file(file, bytes);
                std::string verdict;
                EXPECT_EQ(testsupport::run("jpeginfo -c " + file.string(), &verdict), 0) << how;
                EXPECT_NE(verdict.find(" OK"), std::string::npos) << how << ": " << verdict;
                EXPECT_EQ(testsupport::run("djpeg -outfile /dev/null " + file.string()), 0) << how;
                return file;
            };
            const jpegfacts::Facts facts = jpegfacts::of(judge(whole, "whole"));
            EXPECT_EQ(facts.progressive, progressive != 0);
            for (int layout : c.layouts) {
                SCOPED_TRACE("layout " + std::to_string(layout));
                std::uint32_t mcu_rows = 0;
                const auto stepwise = write_stepwise(st.st, layout, c.w, c.h, c.channels, c.depth, 75, progressive,
                                                     &mcu_rows);
                judge(stepwise, "stepwise");
                // A plain truth check on the comparison, so a mismatch prints this message and not
                // two complete streams.
                EXPECT_TRUE(stepwise == whole) << "the stepwise stream differs from the whole image's";
                // The encoder's own count has to agree with what the headers of the finished file
                // imply, for baseline and progressive alike.
                EXPECT_EQ(mcu_rows, facts.first_scan_mcu_rows());
            }
            const auto banded = write_banded(st.st, m, 75, progressive);
            judge(banded, "banded");
            EXPECT_TRUE(banded == whole) << "the banded stream differs from the whole image's";
            pixrDestroy(st.st, &m.raster);
        }
}

// The built-in tables as printed (row-major, row = vertical frequency).
constexpr int part_luma[64] = {
    16, 24, 28, 32, 36, 40, 52, 72,
    24, 24, 28, 32, 36, 40, 60, 68,
    28, 28, 32, 36, 40, 58, 68, 56,
    32, 36, 40, 48, 52, 68, 80, 62,
    36, 46, 52, 56, 68, 110, 104, 78,
    40, 52, 56, 68, 82, 104, 114, 92,
    52, 64, 68, 88, 104, 122, 120, 102,
    72, 68, 96, 98, 112, 100, 104, 100};
std::vector<int> part_chroma() {
    // Everything outside the 4 x 4 corner of lowest frequencies is 100, so only that corner is
    // spelled out.
    std::vector<int> t(64, 100);
    const int low[4][4] = {{36, 38, 40, 48}, {38, 38, 40, 66}, {40, 38, 56, 100}, {48, 66, 100, 100}};
    for (int v = 0; v < 4; ++v)
        for (int u = 0; u < 4; ++u) t[std::size_t(v * 8 + u)] = low[v][u];
    return t;
}

// The library's quality rule: 50 to 100 scales by (100 - q) x 2 %, rounded, at least 1.
std::vector<int> scaled(const std::vector<int>& t, int quality) {
    std::vector<int> out;
    // Below 50 the scale is 5000 / quality. Quality 20 gives 250 %, 50 gives 100 % and 75 gives 50
    // %.
    const int percent = quality < 50 ? 5000 / quality : 200 - quality * 2;
    // Adding 50 before dividing rounds to nearest: 16 becomes 40 at quality 20 and 8 at quality
    // 75. At quality 20 the luma entry 122 becomes 305, more than a byte holds, so the upper bound
    // is that of 16-bit tables and not 255.
    for (int v : t) out.push_back(std::clamp((v * percent + 50) / 100, 1, 32767));
    return out;
}

// A compressor of the wrapper in set-up: jcxCreate starts compression, so the test takes
// it back to set-up (the library's abort returns a compressor to its start state).
void compressor_in_setup(IPWState* st, jpeg_compress_struct* c, std::vector<std::uint8_t>* out) {
    // ASSERT needs a function returning void and leaves only this helper, which is why the results
    // go out through pointers.
    ASSERT_EQ(jcxCreate(st, c, 24, 16, -1, 3, 75, nullptr, nullptr, 0, 0, 0, 0, append, out, nullptr), 0);
    jpeg_abort_compress(c);
    // 100 is libjpeg's start state, in which tables may still be changed.
    ASSERT_EQ(c->global_state, 100);
}

std::vector<int> natural_table(const jpeg_compress_struct& c, int which) {
    std::vector<int> t;
    // libjpeg holds quantval in natural row-major order, not zigzag, so entry k compares directly
    // with the printed tables.
    for (int k = 0; k < 64; ++k) t.push_back(c.quant_tbl_ptrs[which]->quantval[k]);
    return t;
}

TEST(RasterJpegEncoder, SetTablesInstallsTheBuiltInTables) {
    IMGF_REQUIRE_JUDGE("djpeg");
    testsupport::IpwState st;
    testsupport::TempDir dir;
    const std::vector<int> luma(part_luma, part_luma + 64), chroma = part_chroma();
    // 50 leaves the tables unscaled, 75 takes the branch for 50 and above, and 20 the branch below
    // 50.
    for (int quality : {50, 75, 20}) {
        SCOPED_TRACE("quality " + std::to_string(quality));
        jpeg_compress_struct c{};
        std::vector<std::uint8_t> out;
        compressor_in_setup(st.st, &c, &out);
        ASSERT_EQ(cjpegSetTables(st.st, &c, quality, 1, nullptr, nullptr), 0);
        const std::vector<int> want_luma = scaled(luma, quality), want_chroma = scaled(chroma, quality);
        EXPECT_EQ(natural_table(c, 0), want_luma);
        EXPECT_EQ(natural_table(c, 1), want_chroma);
        if (quality == 50) {
            EXPECT_EQ(want_luma, luma);  // quality 50 leaves them as printed
        }
        // The file carries them, as djpeg reads it.
        jpeg_start_compress(&c, TRUE);
        std::vector<std::uint8_t> row(24 * 3, 99);
        // All 16 row pointers share one row, since the test looks at the tables and not at the
        // pixels. 16 is the image's full height, so a single write completes it.
        std::vector<std::uint8_t*> rows(16, row.data());
        ASSERT_EQ(jcxWriteRows(st.st, &c, rows.data(), 16), 0);
        ASSERT_EQ(jcxFinish(st.st, &c), 0);
        const auto file = dir / "tables.jpg";
        testsupport::write_file(file, out);
        const auto tables = jpegfacts::quant_tables(file);
        ASSERT_EQ(tables.size(), 2u);
        EXPECT_EQ(tables[0], want_luma);
        EXPECT_EQ(tables[1], want_chroma);
    }
    {
        SCOPED_TRACE("the caller's tables, another kind, missing tables");
        jpeg_compress_struct c{};
        std::vector<std::uint8_t> out;
        compressor_in_setup(st.st, &c, &out);
        std::uint16_t mine[2][64];
        // One table rises from 1 to 64 and the other falls from 200 to 137. No value repeats
        // within a table, so swapped or misplaced entries would show.
        for (int k = 0; k < 64; ++k) mine[0][k] = std::uint16_t(k + 1), mine[1][k] = std::uint16_t(200 - k);
        ASSERT_EQ(cjpegSetTables(st.st, &c, 50, 2, mine[0], mine[1]), 0);
        for (int k = 0; k < 64; ++k) {
            EXPECT_EQ(c.quant_tbl_ptrs[0]->quantval[k], k + 1);
            EXPECT_EQ(c.quant_tbl_ptrs[1]->quantval[k], 200 - k);
        }
        // A kind other than 1 and 2 is accepted and leaves the tables as they are, while kind 2
        // with a table missing is an error.
        EXPECT_EQ(cjpegSetTables(st.st, &c, 50, 3, nullptr, nullptr), 0);
        EXPECT_EQ(cjpegSetTables(st.st, &c, 50, 2, mine[0], nullptr), IPW_NULL_POINTER);
        EXPECT_EQ(c.quant_tbl_ptrs[0]->quantval[5], 6);  // neither changed anything
        EXPECT_EQ(cjpegSetTables(st.st, nullptr, 50, 1, nullptr, nullptr), IPW_NULL_POINTER);
        // This compressor is never finished, so the test takes it down itself: first libjpeg's
        // memory, then the wrapper's error record, which is released by a separate call.
        jpeg_destroy_compress(&c);
        EXPECT_EQ(jcxFreeErrorRecord(st.st, &c), 0);
    }
    {
        SCOPED_TRACE("a compressor already compressing");
        jpeg_compress_struct c{};
        std::vector<std::uint8_t> out;
        ASSERT_EQ(jcxCreate(st.st, &c, 24, 16, -1, 3, 75, nullptr, nullptr, 0, 0, 0, 0, append, &out, nullptr), 0);
        EXPECT_EQ(cjpegSetTables(st.st, &c, 50, 1, nullptr, nullptr), 19);
        // libjpeg sets the state to 0 when it destroys a compressor, so the refused call has
        // already torn this one down. Only the error record is left to free.
        EXPECT_EQ(c.global_state, 0);
        EXPECT_EQ(jcxFreeErrorRecord(st.st, &c), 0);
    }
}

// Calloc of allocator set 0 that refuses its nth request from now on (0: never).
struct RefuseAt {
    // Static, because the allocator slot takes a plain function pointer that cannot carry an
    // object.
    static inline long countdown = 0;
    static inline IPCallocFn inner = nullptr;
    static void* calloc(std::size_t n, std::size_t size, void* user) {
        // The request that brings the count to 0 is refused and later ones are granted again. With
        // 2, the first request passes and the second fails.
        if (countdown > 0 && --countdown == 0) return nullptr;
        return inner(n, size, user);
    }
};

TEST(RasterJpegEncoder, BandedFailuresEndTheEncoder) {
    testsupport::IpwState st;
    Made m = make(st.st, 40, 30, 3, 8);
    std::vector<std::uint8_t> buffer(40 * 30 * 3 * 2 + 4096);
    // The size is passed apart from the buffer, so a case can claim less room than there is.
    const auto begin = [&](RasterJpegEncoder** e, std::size_t size) {
        return cjpegBeginBands(st.st, m.raster, 30, buffer.data(), size, 75, nullptr, nullptr, 0, -1, 0, e);
    };
    {
        SCOPED_TRACE("a buffer too small");
        RasterJpegEncoder* e = nullptr;
        ASSERT_EQ(begin(&e, 200), 0);
        // The headers fit; the rows do not, whether the band or the end runs out of room.
        int r = cjpegWriteBand(st.st, m.raster, 0, 30, &e);
        std::size_t written = 0;
        // A band that failed has already ended the encoder, so the end is called only after a
        // success. Either way r holds the code of the step that ran out of room.
        if (r == 0) r = cjpegEndBands(st.st, &e, &written);
        EXPECT_EQ(r, 36);
        EXPECT_EQ(e, nullptr);
    }
    {
        SCOPED_TRACE("rows of the image missing at the end");
        RasterJpegEncoder* e = nullptr;
        ASSERT_EQ(begin(&e, buffer.size()), 0);
        ASSERT_EQ(cjpegWriteBand(st.st, m.raster, 0, 29, &e), 0);
        // Starts at 5 so that the reset to 0 on failure can be seen.
        std::size_t written = 5;
        EXPECT_EQ(cjpegEndBands(st.st, &e, &written), 67);
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(written, 0u);
    }
    // Ten rows are written before each of these. 21 more would make 31 of 30. Rows 25 to 30 would
    // still fit the image, but run past the 30 rows the raster has.
    const struct {
        const char* what;
        int first, count;
        int width;  // of the band raster
    } bad_bands[] = {
        {"past the image's rows", 10, 21, 40},
        {"past the band's rows", 25, 6, 40},
        {"a negative first row", -1, 2, 40},
        {"another width", 0, 8, 41},
    };
    for (const auto& b : bad_bands) {
        SCOPED_TRACE(b.what);
        RasterJpegEncoder* e = nullptr;
        ASSERT_EQ(begin(&e, buffer.size()), 0);
        ASSERT_EQ(cjpegWriteBand(st.st, m.raster, 0, 10, &e), 0);
        Pixr* other = m.raster;
        if (b.width != 40) {
            ASSERT_EQ(pixrCreateClearFrame(st.st, b.width, 30, 8, 300 << 16, 300 << 16, 32, 3, 1, nullptr, &other), 0);
        }
        // A refused band ends the encoder and clears the handle, so nothing is left to close here.
        EXPECT_EQ(cjpegWriteBand(st.st, other, b.first, b.count, &e), IPS_BAD_PARAMETER);
        EXPECT_EQ(e, nullptr);
        if (other != m.raster) pixrDestroy(st.st, &other);
    }
    {
        SCOPED_TRACE("arguments");
        RasterJpegEncoder* e = nullptr;
        EXPECT_EQ(cjpegBeginBands(st.st, nullptr, 30, buffer.data(), buffer.size(), 75, nullptr, nullptr, 0, -1, 0, &e),
                  IPW_NULL_POINTER);
        EXPECT_EQ(begin(&e, buffer.size()), 0);
        // A second copy of the handle, to show that the refused begin neither replaces nor clears
        // the first.
        RasterJpegEncoder* held = e;
        EXPECT_EQ(begin(&e, buffer.size()), IPW_EXPECTED_NULL);
        EXPECT_EQ(e, held);
        // The height is out of range as well, but the handle already in use is reported first. The
        // same height with a null handle is tried at the end of this block.
        EXPECT_EQ(cjpegBeginBands(st.st, m.raster, 32769, buffer.data(), buffer.size(), 75, nullptr, nullptr, 0, -1, 0,
                                  &held),
                  IPW_EXPECTED_NULL);
        std::size_t written = 0;
        EXPECT_EQ(cjpegEndBands(st.st, &e, nullptr), IPW_NULL_POINTER);
        EXPECT_EQ(cjpegWriteBand(st.st, nullptr, 0, 1, &e), IPW_NULL_POINTER);  // ends it
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(cjpegEndBands(st.st, &e, &written), IPW_NULL_POINTER);
        RasterJpegEncoder* tall = nullptr;
        EXPECT_EQ(cjpegBeginBands(st.st, m.raster, 32769, buffer.data(), buffer.size(), 75, nullptr, nullptr, 0, -1, 0,
                                  &tall),
                  IPS_BAD_PARAMETER);
        EXPECT_EQ(tall, nullptr);
    }
    {
        SCOPED_TRACE("memory refused at each allocation of the start");
        RefuseAt::inner = st.st->allocCalloc[0];
        // Hooked in after the raster exists, so the count covers only what the encoder asks for.
        st.st->allocCalloc[0] = RefuseAt::calloc;
        int refusals = 0;
        // Each round refuses one request later than the last. If the start makes k requests,
        // rounds 1 to k fail and round k + 1 ends with the countdown still above 0.
        for (long n = 1;; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            RefuseAt::countdown = n;
            RasterJpegEncoder* e = nullptr;
            const int r = begin(&e, buffer.size());
            if (RefuseAt::countdown > 0) {  // every allocation granted: the walk is over
                ASSERT_EQ(r, 0);
                // Disarmed before going on; the leftover count would otherwise refuse a later
                // request while the band is written.
                RefuseAt::countdown = 0;
                ASSERT_EQ(cjpegWriteBand(st.st, m.raster, 0, 30, &e), 0);
                std::size_t written = 0;
                EXPECT_EQ(cjpegEndBands(st.st, &e, &written), 0);
                break;
            }
            // 43: the compressor's error record; 1: everything else.
            EXPECT_TRUE(r == IPS_NO_MEMORY || r == 43) << r;
            // A failed start must leave no handle behind, as the test has nothing else with which
            // to release a half-built encoder.
            EXPECT_EQ(e, nullptr);
            ++refusals;
        }
        // The original function goes back before the raster and the library state are released.
        st.st->allocCalloc[0] = RefuseAt::inner;
        EXPECT_GE(refusals, 4);  // the record, the error record, own rows, caller rows
    }
    pixrDestroy(st.st, &m.raster);
}

TEST(RasterJpegEncoder, NibbleRowsAndTheRecordCalls) {
    testsupport::IpwState st;
    std::vector<std::uint8_t> out;
    RasterJpegEncoder e{};
    ASSERT_EQ(cjpegOpen(st.st, &e, 33, 8, -1, 1, 75, nullptr, nullptr, 0, 0, 0, 0, append, &out, nullptr, 6), 0);
    ASSERT_NE(e.nibbleTable, nullptr);
    // The table turns a packed byte into its two widened samples, high nibble first: 0x3A gives 51
    // and 170. Opening with a packed layout builds it.
    for (unsigned b = 0; b < 256; ++b) {
        ASSERT_EQ(e.nibbleTable[b][0], (b >> 4) * 17) << b;
        ASSERT_EQ(e.nibbleTable[b][1], (b & 15) * 17) << b;
    }
    // Rows of 1, 2, 7, 8 and 33 samples, 0..15 cycling, packed plain and in the raster's
    // order (whole words, so the last word's stray nibbles are seen to stay out).
    for (std::uint32_t count : {1u, 2u, 7u, 8u, 33u}) {
        SCOPED_TRACE("count " + std::to_string(count));
        // Bytes holding the samples, then rounded up to whole words: 33 samples need 17 bytes and
        // so 20, one sample needs 1 and so 4.
        const std::size_t bytes = (count + 1) / 2, words = (bytes + 3) / 4 * 4;
        // Unused nibbles stay at 15, so a sample unpacked too far would come out as 255.
        std::vector<std::uint8_t> plain(words, 0xFF), raster(words, 0xFF), want(count);
        for (std::uint32_t x = 0; x < count; ++x) {
            // Steps of 7 modulo 16 pass through every nibble value before repeating: 3, 10, 1, 8,
            // 15 and so on.
            const std::uint8_t v = std::uint8_t((x * 7 + 3) % 16);
            want[x] = std::uint8_t(v * 17);
            std::uint8_t& p = plain[x / 2];
            std::uint8_t& r = raster[(x / 2) ^ 3];
            p = std::uint8_t(x % 2 ? (p & 0xF0) | v : (p & 0x0F) | v << 4);
            r = std::uint8_t(x % 2 ? (r & 0xF0) | v : (r & 0x0F) | v << 4);
        }
        // Four spare bytes hold 0xAA, which differs from the 255 a stray nibble would leave there.
        std::vector<std::uint8_t> got(count + 4, 0xAA), got_raster(count + 4, 0xAA);
        ASSERT_EQ(cjpegUnpackNibbleRow(st.st, count, plain.data(), got.data(), e.nibbleTable), 0);
        ASSERT_EQ(cjpegUnpackRasterNibbleRow(st.st, count, raster.data(), got_raster.data(), e.nibbleTable), 0);
        EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + count), want);
        EXPECT_EQ(std::vector<std::uint8_t>(got_raster.begin(), got_raster.begin() + count), want);
        EXPECT_EQ(got[count], 0xAA);  // nothing past the count
        EXPECT_EQ(got_raster[count], 0xAA);
    }
    std::uint8_t row[2];
    // The table and the source are each required; the two calls leave out one each.
    EXPECT_EQ(cjpegUnpackNibbleRow(st.st, 2, row, row, nullptr), IPW_NULL_POINTER);
    EXPECT_EQ(cjpegUnpackRasterNibbleRow(st.st, 2, nullptr, row, e.nibbleTable), IPW_NULL_POINTER);
    // An open encoder's record: no message yet; ended by cjpegFreeErrorRecord with its rows
    // and table (the leak checker holds it to that), after which there is no record.
    const char* text = nullptr;
    ASSERT_EQ(cjpegGetMessageBuffer(st.st, &e, &text), 0);
    EXPECT_STREQ(text, "");
    // Ends an encoder that was opened but never given a row or closed.
    EXPECT_EQ(cjpegFreeErrorRecord(st.st, &e), 0);
    EXPECT_EQ(e.nibbleTable, nullptr);
    // Without a record the call returns 5 and clears the text pointer, so the old message cannot
    // be read through it.
    EXPECT_EQ(cjpegGetMessageBuffer(st.st, &e, &text), 5);
    EXPECT_EQ(text, nullptr);
    std::uint32_t rows = 0;
    EXPECT_EQ(cjpegGetMcuRows(st.st, &e, &rows), 5);
    // Freeing again succeeds, so clean-up code may call it without tracking whether the record is
    // still there.
    EXPECT_EQ(cjpegFreeErrorRecord(st.st, &e), 0);
    std::uint8_t** arrays[3] = {};
    RasterJpegEncoder never{};
    // Zero batches on an encoder that was never opened: refused as a bad parameter.
    EXPECT_EQ(cjpegAllocRows(st.st, &never, 0, arrays), IPS_BAD_PARAMETER);
}

}  // namespace
