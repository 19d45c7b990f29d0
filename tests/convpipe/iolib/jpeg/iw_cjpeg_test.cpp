// The raster JPEG encoder: rasters of every kind encode to streams that djpeg decodes to
// the pixels of cjpeg -baseline's file of the same image at the same quality; memory,
// density and size limits; three 4-bit channels refused.
#include <gtest/gtest.h>

#include <cstring>

#include "ipw_state.h"
#include "rasterjpeg.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

std::size_t append(IPWState*, void* user, const std::uint8_t* buffer, std::size_t count) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(user);
    out->insert(out->end(), buffer, buffer + count);
    return count;
}

std::uint8_t* origin_of(Pixr* r, int c) {
    PixrBody& b = (r->channelCount > 1 ? r->u.channels[c] : r)->u.body;
    return b.framedOrigin + std::ptrdiff_t(b.stride) * b.frame + b.frame * b.depth / 8;
}

std::uint8_t sample(int x, int y, int c) { return std::uint8_t((x * 5 + y * 9 + c * 70 + (x * y) % 23) % 256); }

// A raster and the PNM of the same pixels (4-bit samples widened by 17).
struct Made {
    Pixr* raster = nullptr;
    std::vector<unsigned char> pnm;
};
Made make(IPWState* st, int w, int h, int channels, int depth, int res = 300) {
    Made m;
    EXPECT_EQ(pixrCreateClearFrame(st, w, h, depth, res << 16, res << 16, 32, channels, channels == 3 ? 1 : 2, nullptr,
                                   &m.raster),
              0);
    std::string head = (channels == 3 ? "P6\n" : "P5\n") + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    m.pnm.assign(head.begin(), head.end());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                const PixrBody& b = (channels == 3 ? m.raster->u.channels[c] : m.raster)->u.body;
                std::uint8_t* row = origin_of(m.raster, c) + std::ptrdiff_t(y) * b.stride;
                std::uint8_t v = sample(x, y, c);
                if (depth == 4) {
                    v = std::uint8_t(v >> 4);
                    std::uint8_t& byte = row[(x / 2) ^ 3];
                    byte = std::uint8_t(x % 2 ? (byte & 0xF0) | v : (byte & 0x0F) | (v << 4));
                    v = std::uint8_t(v * 17);
                } else {
                    row[x ^ 3] = v;
                }
                m.pnm.push_back(v);
            }
    return m;
}

std::vector<unsigned char> djpeg(const fs::path& jpg, const testsupport::TempDir& dir) {
    const auto out = dir / "d.pnm";
    EXPECT_EQ(testsupport::run("djpeg -pnm -outfile " + out.string() + " " + jpg.string()), 0);
    return testsupport::read_file(out);
}

TEST(RasterJpegEncoder, DecodesLikeCjpegBaseline) {
    IMGF_REQUIRE_JUDGE("cjpeg");
    IMGF_REQUIRE_JUDGE("djpeg");
    testsupport::IpwState st;
    testsupport::TempDir dir;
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
            EXPECT_EQ(djpeg(dir / "ours.jpg", dir), djpeg(theirs, dir));
            const auto file = dir / "file.jpg";
            FILE* f = std::fopen(file.string().c_str(), "wb");
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(cjpegPixrToFile(st.st, m.raster, f, q, 0), 0);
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
    for (const auto& [res, want_unit, want_x] : {std::tuple{300, 1, 300}, {6, 0, 1}, {0, 0, 1}}) {
        SCOPED_TRACE(res);
        Made m = make(st.st, 16, 8, 1, 8, res);
        std::vector<std::uint8_t> out;
        ASSERT_EQ(cjpegPixrToStream(st.st, m.raster, append, &out, 75, 0), 0);
        jpeg_decompress_struct d{};
        jpeg_error_mgr err;
        d.err = jpeg_std_error(&err);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, out.data(), out.size());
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
        EXPECT_EQ(cjpegOpen(st.st, &e, 32769, 1, -1, 1, 75, nullptr, nullptr, 0, 0, 0, 0, append, &out, nullptr, 4), 2);
        ASSERT_EQ(cjpegOpen(st.st, &e, 32768, 1, -1, 1, 75, nullptr, nullptr, 0, 0, 0, 0, append, &out, nullptr, 4), 0);
        std::vector<std::uint8_t> row(32768, 128);
        std::uint8_t* rows[1] = {row.data()};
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
        ASSERT_EQ(pixrCreateClearFrame(st.st, 8, 8, 4, 300 << 16, 300 << 16, 32, 3, 1, nullptr, &r), 0);
        std::vector<std::uint8_t> out;
        EXPECT_EQ(cjpegPixrToStream(st.st, r, append, &out, 75, 0), IPS_BAD_PARAMETER);
        EXPECT_TRUE(out.empty());
        pixrDestroy(st.st, &r);
    }
}

}  // namespace
