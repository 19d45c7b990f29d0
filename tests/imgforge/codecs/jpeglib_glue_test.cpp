// The libjpeg glue driven directly: its destinations give cjpeg's bytes however little room
// each call has and past their first block, its sources give djpeg's pixels however the
// stream is cut up, and a stream damaged or cut at any byte fails with libjpeg's message,
// the codec destroyed (the leak checker sees nothing left behind).
#include <gtest/gtest.h>

#include <jerror.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codecs/jpeglib_glue.h"
#include "core/memory.h"
#include "testsupport.h"

namespace {

using namespace imgforge::jpegglue;
using Bytes8 = std::vector<std::uint8_t>;

struct Image {
    unsigned width, height, parts;
    Bytes8 samples;
};

// Noise: it codes to nearly a byte a sample, so sizes are easy to aim past a buffer.
Image test_image(unsigned width, unsigned height, unsigned parts, unsigned seed) {
    std::mt19937 rng(seed);
    Image im{width, height, parts, Bytes8(std::size_t(width) * height * parts)};
    for (auto& v : im.samples) v = std::uint8_t(rng());
    return im;
}

Bytes8 pnm(const Image& im) {
    const std::string head = (im.parts == 1 ? "P5\n" : "P6\n") + std::to_string(im.width) + " " +
                             std::to_string(im.height) + "\n255\n";
    Bytes8 out(head.begin(), head.end());
    out.insert(out.end(), im.samples.begin(), im.samples.end());
    return out;
}

Bytes8 cjpeg(const Image& im, int quality) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "in.pnm", pnm(im));
    EXPECT_EQ(testsupport::run("cjpeg -quality " + std::to_string(quality) + " -outfile " + (dir / "out.jpg").string() +
                               " " + (dir / "in.pnm").string()),
              0);
    return testsupport::read_file(dir / "out.jpg");
}

// djpeg's samples of a stream (PNM without its head).
Bytes8 djpeg(const Bytes8& jpg) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "in.jpg", jpg);
    EXPECT_EQ(testsupport::run("djpeg -pnm -outfile " + (dir / "out.pnm").string() + " " + (dir / "in.jpg").string()), 0);
    const Bytes8 file = testsupport::read_file(dir / "out.pnm");
    std::size_t at = 0;
    for (int fields = 0; fields < 4 && at < file.size(); ++fields) {
        while (at < file.size() && std::isspace(file[at])) ++at;
        while (at < file.size() && !std::isspace(file[at])) ++at;
    }
    return Bytes8(file.begin() + long(at + 1), file.end());
}

void set_up_coder(jpeg_compress_struct& c, const Image& im, int quality) {
    c.image_width = im.width;
    c.image_height = im.height;
    c.input_components = int(im.parts);
    c.in_color_space = im.parts == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
}

// Codes the rest of im's rows and ends the stream.
void write_rows(jpeg_compress_struct& c, const Image& im) {
    while (c.next_scanline < im.height) {
        JSAMPROW row = const_cast<JSAMPROW>(&im.samples[std::size_t(c.next_scanline) * im.width * im.parts]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
}

// Codes im a row per call into the memory destination, each call given room bytes of
// output, as the DCT filter's steps are: the spill is handed out first, and only once it
// is empty does coding go on into the rest of the area.
Bytes8 code_in_steps(const Image& im, int quality, std::size_t room) {
    jpeg_compress_struct c{};
    ErrorManager err{};
    MemoryDestination dest{};
    c.err = install(err, nullptr, nullptr, nullptr);
    Bytes8 out;
    Bytes8 area(room);
    bool ok = run(err, c, [&] {
        jpeg_create_compress(&c);
        install(dest, c);
        set_up_coder(c, im, quality);
    });
    int phase = 0;  // 0 start, 1 rows and finish, 3 done
    for (long calls = 0; ok && (phase < 3 || dest.spill.unread() > 0) && calls < 10000000; ++calls) {
        std::uint8_t* at = area.data();
        at += dest.spill.take(at, room);
        if (dest.spill.unread() == 0 && phase < 3) {
            EXPECT_TRUE(aim(dest, at, std::size_t(area.data() + room - at)));
            ok = run(err, c, [&] {
                if (phase == 0) {
                    jpeg_start_compress(&c, TRUE);
                    phase = 1;
                } else if (c.next_scanline < im.height) {
                    JSAMPROW row = const_cast<JSAMPROW>(&im.samples[std::size_t(c.next_scanline) * im.width * im.parts]);
                    jpeg_write_scanlines(&c, &row, 1);
                } else {
                    jpeg_finish_compress(&c);
                    phase = 3;
                }
            });
            at = collect(dest);
        }
        out.insert(out.end(), area.data(), at);
    }
    EXPECT_TRUE(ok) << err.text;
    jpeg_destroy_compress(&c);
    release(dest.spill);
    return out;
}

TEST(JpegGlueDestinations, MemoryDestinationGivesCjpegsBytesWhateverTheRoom) {
    IMGF_REQUIRE_JUDGE("cjpeg");
    const Image im = test_image(160, 120, 3, 1);
    const Bytes8 want = cjpeg(im, 95);
    ASSERT_GT(want.size(), 4 * 4096u) << "the spill must grow past its first block";
    for (std::size_t room : {std::size_t{1}, std::size_t{3}, std::size_t{100}, std::size_t{5000}, std::size_t{1} << 20}) {
        SCOPED_TRACE("room " + std::to_string(room));
        EXPECT_EQ(code_in_steps(im, 95, room), want);
    }
}

// Walks an engine allocation failure across the spill's growth: each one is libjpeg's
// out-of-memory error (or the aim's false before coding), the codec destroyed.
TEST(JpegGlueDestinations, SpillGrowthFailureIsLibjpegsOutOfMemory) {
    const Image im = test_image(160, 120, 3, 2);
    bool completed = false;
    for (long nth = 1; nth < 20 && !completed; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        jpeg_compress_struct c{};
        ErrorManager err{};
        MemoryDestination dest{};
        c.err = install(err, nullptr, nullptr, nullptr);
        imgforge::memory_testing::fail_allocation(nth);
        const bool aimed = aim(dest, nullptr, 0);
        const bool ok = aimed && run(err, c, [&] {
            jpeg_create_compress(&c);
            install(dest, c);
            set_up_coder(c, im, 95);
            jpeg_start_compress(&c, TRUE);
            write_rows(c, im);
        });
        imgforge::memory_testing::fail_allocation(0);
        if (aimed) collect(dest);
        if (ok) {
            completed = true;
        } else if (aimed) {
            EXPECT_STREQ(err.text, "Insufficient memory (case 10)");
            EXPECT_EQ(c.mem, nullptr) << "the codec is destroyed after the error";
        } else {
            EXPECT_EQ(nth, 1);
        }
        jpeg_destroy_compress(&c);
        release(dest.spill);
    }
    EXPECT_TRUE(completed);
}

struct Written {
    Bytes8 bytes;
    std::vector<std::size_t> writes;
    int fail_at = -1;  // the write that fails
    int ends = 0;
};

bool collect_write(void* context, const JOCTET* bytes, std::size_t n, bool end) {
    auto& w = *static_cast<Written*>(context);
    if (int(w.writes.size()) == w.fail_at) return false;
    w.writes.push_back(n);
    w.bytes.insert(w.bytes.end(), bytes, bytes + n);
    w.ends += end ? 1 : 0;
    return true;
}

TEST(JpegGlueDestinations, WritingDestinationEmptiesWholeBuffersAndFailsAsLibjpegsWriteError) {
    IMGF_REQUIRE_JUDGE("cjpeg");
    const Image im = test_image(480, 360, 3, 3);
    const Bytes8 want = cjpeg(im, 95);
    ASSERT_GT(want.size(), 65536u * 2);
    for (int fail_at : {-1, 0, 1}) {
        SCOPED_TRACE("failing write " + std::to_string(fail_at));
        jpeg_compress_struct c{};
        ErrorManager err{};
        auto dest = std::make_unique<WritingDestination>();
        Written w;
        w.fail_at = fail_at;
        c.err = install(err, nullptr, nullptr, nullptr);
        const bool ok = run(err, c, [&] {
            jpeg_create_compress(&c);
            install(*dest, c, &w, collect_write);
            set_up_coder(c, im, 95);
            jpeg_start_compress(&c, TRUE);
            write_rows(c, im);
        });
        if (fail_at < 0) {
            ASSERT_TRUE(ok) << err.text;
            EXPECT_EQ(w.bytes, want);
            EXPECT_EQ(w.ends, 1);
            for (std::size_t k = 0; k + 1 < w.writes.size(); ++k) EXPECT_EQ(w.writes[k], 65536u);
            // Bytes that bypass the coder follow in order, whole buffers again.
            const Bytes8 more(70000, 0x5A);
            ASSERT_TRUE(put(*dest, more.data(), more.size()));
            ASSERT_TRUE(flush(*dest));
            EXPECT_EQ(w.ends, 2);
            EXPECT_EQ(Bytes8(w.bytes.begin() + long(want.size()), w.bytes.end()), more);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_STREQ(err.text, "Output file write error --- out of disk space?");
            EXPECT_EQ(c.mem, nullptr);
        }
        jpeg_destroy_compress(&c);
    }
}

// ---- sources

struct Decoded {
    bool ok = false;
    Bytes8 samples;
    std::string text;
    std::vector<std::string> messages;
    long warnings = 0;
};

void keep_message(void* context, const char* text) {
    static_cast<Decoded*>(context)->messages.emplace_back(text);
}

// The decoding phases, resumable after a suspension: 0 header, 1 start, 2 rows, 3 finish,
// 4 done.
void decode_some(jpeg_decompress_struct& d, int& phase, Bytes8& samples) {
    if (phase == 0) {
        if (jpeg_read_header(&d, TRUE) == JPEG_SUSPENDED) return;
        phase = 1;
    }
    if (phase == 1) {
        if (!jpeg_start_decompress(&d)) return;
        samples.assign(std::size_t(d.output_width) * d.output_height * unsigned(d.output_components), 0);
        phase = 2;
    }
    while (phase == 2 && d.output_scanline < d.output_height) {
        JSAMPROW row = &samples[std::size_t(d.output_scanline) * d.output_width * unsigned(d.output_components)];
        if (jpeg_read_scanlines(&d, &row, 1) == 0) return;
    }
    if (phase == 2) phase = 3;
    if (phase == 3 && jpeg_finish_decompress(&d)) phase = 4;
}

// Takes the result and destroys the decoder: one that failed is destroyed already, one
// that did not has reached the end (neither source leaves it waiting at the stream's end).
void end_decoding(Decoded& r, jpeg_decompress_struct& d, const ErrorManager& err, bool ok, int phase) {
    r.ok = ok && phase == 4;
    if (!ok) {
        EXPECT_EQ(d.mem, nullptr) << "the codec is destroyed after the error";
    } else {
        EXPECT_EQ(phase, 4) << "no end";
    }
    r.text = err.text;
    r.warnings = err.pub.num_warnings;
    jpeg_destroy_decompress(&d);
}

// Decodes jpg presenting step more bytes a call (0: all at once) through the suspending
// source, what the decoder left unread presented again with them.
Decoded decode_suspending(const Bytes8& jpg, std::size_t step) {
    Decoded r;
    jpeg_decompress_struct d{};
    ErrorManager err{};
    SuspendingSource src{};
    d.err = install(err, &r, nullptr, keep_message);
    bool ok = run(err, d, [&] {
        jpeg_create_decompress(&d);
        install(src, d);
    });
    std::size_t pos = 0, end = 0;
    int phase = 0;
    for (long calls = 0; ok && phase < 4 && calls <= long(jpg.size()) + 1000; ++calls) {
        end = step == 0 ? jpg.size() : std::min(jpg.size(), end + step);
        present(src, jpg.data() + pos, end - pos, end == jpg.size());
        ok = run(err, d, [&] { decode_some(d, phase, r.samples); });
        pos = src.at_eoi ? jpg.size() : std::size_t(src.pub.next_input_byte - jpg.data());
    }
    end_decoding(r, d, err, ok, phase);
    return r;
}

struct Reader {
    const Bytes8* jpg;
    std::size_t at, chunk;
    long raise_at;  // the byte offset at which the reader raises a length error, or -1
};

std::size_t read_chunk(void* context, j_decompress_ptr codec, JOCTET* buffer, std::size_t room) {
    auto& r = *static_cast<Reader*>(context);
    const std::size_t n = std::min({room, r.chunk, r.jpg->size() - r.at});
    if (r.raise_at >= 0 && r.at + n > std::size_t(r.raise_at)) ERREXIT(codec, JERR_BAD_LENGTH);
    if (n > 0) std::memcpy(buffer, r.jpg->data() + r.at, n);
    r.at += n;
    return n;
}

Decoded decode_pulling(const Bytes8& jpg, std::size_t chunk, long raise_at = -1) {
    Decoded r;
    jpeg_decompress_struct d{};
    ErrorManager err{};
    PullSource src{};
    Reader reader{&jpg, 0, chunk, raise_at};
    d.err = install(err, &r, nullptr, keep_message);
    int phase = 0;
    const bool ok = run(err, d, [&] {
        jpeg_create_decompress(&d);
        install(src, d, &reader, read_chunk);
        decode_some(d, phase, r.samples);
    });
    end_decoding(r, d, err, ok, phase);
    return r;
}

// A coded image with an APP15 segment of app_bytes ahead of the frame, which the decoder
// skips (across presentations, and across the pulling source's refills).
Bytes8 coded_with_segment(const Image& im, int quality, unsigned app_bytes) {
    jpeg_compress_struct c{};
    ErrorManager err{};
    MemoryDestination dest{};
    c.err = install(err, nullptr, nullptr, nullptr);
    EXPECT_TRUE(aim(dest, nullptr, 0));
    const Bytes8 app(app_bytes, 0xA5);
    const bool ok = run(err, c, [&] {
        jpeg_create_compress(&c);
        install(dest, c);
        set_up_coder(c, im, quality);
        jpeg_start_compress(&c, TRUE);
        jpeg_write_marker(&c, JPEG_APP0 + 15, app.data(), app_bytes);
        write_rows(c, im);
    });
    EXPECT_TRUE(ok) << err.text;
    collect(dest);
    Bytes8 out(dest.spill.data + dest.spill.start, dest.spill.data + dest.spill.fill);
    jpeg_destroy_compress(&c);
    release(dest.spill);
    return out;
}

TEST(JpegGlueSources, BothSourcesGiveDjpegsSamplesWhateverTheCutting) {
    IMGF_REQUIRE_JUDGE("djpeg");
    const Bytes8 jpg = coded_with_segment(test_image(61, 45, 3, 4), 75, 3000);
    const Bytes8 want = djpeg(jpg);
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
        SCOPED_TRACE("step " + std::to_string(step));
        const Decoded s = decode_suspending(jpg, step);
        EXPECT_TRUE(s.ok) << s.text;
        EXPECT_EQ(s.samples, want);
        EXPECT_EQ(s.warnings, 0);
        if (step == 0) continue;
        const Decoded p = decode_pulling(jpg, step);
        EXPECT_TRUE(p.ok) << p.text;
        EXPECT_EQ(p.samples, want);
        EXPECT_EQ(p.warnings, 0);
    }
}

TEST(JpegGlueSources, EmptyShortAndRefusedStreams) {
    const Bytes8 jpg = coded_with_segment(test_image(16, 16, 1, 5), 50, 100);
    const Decoded empty = decode_pulling(Bytes8{}, 7);
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.text, "Empty input file");
    // Cut inside the scan: libjpeg's warning reaches the message sink, the rest is padded.
    const Bytes8 cut(jpg.begin(), jpg.end() - 40);
    const Decoded p = decode_pulling(cut, 7);
    EXPECT_TRUE(p.ok) << p.text;
    ASSERT_FALSE(p.messages.empty());
    EXPECT_EQ(p.messages[0], "Premature end of JPEG file");
    const Decoded s = decode_suspending(cut, 7);
    EXPECT_TRUE(s.ok) << s.text;
    EXPECT_EQ(s.samples.size(), 256u);
    // A reader's own error ends the decoding with libjpeg's text.
    const Decoded raised = decode_pulling(jpg, 7, 150);
    EXPECT_FALSE(raised.ok);
    EXPECT_EQ(raised.text, "Bogus marker length");
}

// Every byte damaged, and the stream cut after every byte: the decoder ends (decoded, or
// failed with a message), never reads past what it was given, and leaves nothing behind.
TEST(JpegGlueSources, DamageOrCutAtEveryByteEndsCleanly) {
    const Bytes8 jpg = coded_with_segment(test_image(16, 16, 1, 6), 50, 100);
    ASSERT_LT(jpg.size(), 1000u);
    for (std::size_t at = 0; at < jpg.size(); ++at) {
        SCOPED_TRACE("byte " + std::to_string(at));
        Bytes8 damaged = jpg;
        damaged[at] ^= 0xFF;
        const Bytes8& bad = damaged;
        const Bytes8 cut(jpg.begin(), jpg.begin() + long(at));
        for (const Bytes8* in : {&bad, &cut}) {
            // An exact-size copy, so that the sanitizer sees any read past the stream.
            const Bytes8 exact(*in);
            for (std::size_t step : {std::size_t{0}, std::size_t{7}}) {
                const Decoded s = decode_suspending(exact, step);
                EXPECT_TRUE(s.ok || !s.text.empty());
            }
            const Decoded p = decode_pulling(exact, 5);
            EXPECT_TRUE(p.ok || !p.text.empty());
            if (in == &cut && at == 0) {
                EXPECT_EQ(p.text, "Empty input file");
            }
        }
    }
}

}  // namespace
