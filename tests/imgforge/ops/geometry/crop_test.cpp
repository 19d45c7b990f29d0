// crop through the operation test kit: windows on 1-, 8-, 16-bit and three-sample images
// against pamcut, the pass-through of a whole-image window, the clipping and fractional
// cases, zero tail bits of a shifted 1-bit run, the refusals, and the Info mode with its
// field texts, records and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "graph_testing.h"
#include "optest.h"
#include "pnm_testing.h"
#include "qeng_infofield.h"
#include "qeng_argv.h"
#include "qeng_state.h"
#include "qeng_memory.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;

// The returned words hold only the address of the four values, so these must outlive the call. The
// static deque keeps them, and its push_back leaves the elements already held where they are; a
// vector could move them and break the words returned earlier.
Words int_window(const char* spec, std::array<int, 4> v) {
    static std::deque<std::array<int, 4>> held;
    held.push_back(v);
    return {reinterpret_cast<QEngWord>(spec), reinterpret_cast<QEngWord>(held.back().data()), 0};
}
// Works as int_window does, with a deque of its own for doubles.
Words real_window(const char* spec, std::array<double, 4> v) {
    static std::deque<std::array<double, 4>> held;
    held.push_back(v);
    return {reinterpret_cast<QEngWord>(spec), reinterpret_cast<QEngWord>(held.back().data()), 0};
}

Op crop_win(std::array<int, 4> w) { return Op("crop", Args(int_window("window:wi", w))); }
Op crop_fwin(std::array<double, 4> w) { return Op("crop", Args(real_window("fwindow:wf", w))); }

using pnmtest::Depth;
using pnmtest::pnm_of;
using pnmtest::raster_of;
using pnmtest::header_of;

// Each entry gives the bits per sample, the samples per pixel and the magic number of the matching
// PNM file.
const Depth depths[] = {{1, 1, "P4"}, {8, 1, "P5"}, {8, 3, "P6"}, {16, 1, "P5"}};

// Clears the bits past width in every 1-bit row, as netpbm writes them.
void clear_tails(Bytes& rows, std::size_t line, unsigned width) {
    // A width that is a multiple of 8 fills its last byte. Otherwise the mask keeps the leading
    // width % 8 bits: for 77 pixels that is 5, and 0xff << 3 cut to a byte is 0xf8. The line must
    // end at the byte with the last pixel, as the loop touches just that byte of each row.
    if (width % 8 == 0) return;
    for (std::size_t at = line - 1; at < rows.size(); at += line)
        rows[at] = static_cast<unsigned char>(rows[at] & (0xff << (8 - width % 8)));
}

class Crop : public EngineTest {};

TEST_F(Crop, WindowsAgreeWithPamcut) {
    IMGF_REQUIRE_JUDGE("pamcut");
    testsupport::TempDir dir;
    const unsigned w = 77, h = 41;
    struct Win {
        const char* what;
        std::array<int, 4> win;
        std::array<int, 4> judged;  // the clipped window pamcut is given
    };
    // The judged window is worked out by hand: {-10, -10, 50, 30} ends at column 40 and row 20, so
    // {0, 0, 40, 20} is left, and {60, 30, 100, 100} on the 77 x 41 image is cut to 17 x 11.
    const Win wins[] = {
        {"inside", {3, 5, 40, 20}, {3, 5, 40, 20}},
        {"byte aligned", {8, 0, 33, 41}, {8, 0, 33, 41}},
        {"to the right edge", {45, 9, 32, 31}, {45, 9, 32, 31}},
        {"one pixel", {76, 40, 1, 1}, {76, 40, 1, 1}},
        {"partly outside top left", {-10, -10, 50, 30}, {0, 0, 40, 20}},
        {"partly outside bottom right", {60, 30, 100, 100}, {60, 30, 17, 11}},
        {"rows only", {0, 12, 77, 3}, {0, 12, 77, 3}},
    };
    unsigned seed = 0;
    for (const Depth& d : depths) {
        QEngGenericHeader hd = header_of(d, w, h);
        const std::size_t line = line_bytes(hd);
        Bytes in = scaletest::random_bytes(line * h, ++seed);
        // A 1-bit row of 77 pixels takes 10 bytes and leaves 3 spare bits, which the random bytes
        // also set; they are cleared so that the file and the operation start from the same rows.
        if (d.bits == 1) clear_tails(in, line, w);
        testsupport::write_file(dir / "in.pnm", pnm_of(d, w, h, in));
        for (const Win& c : wins) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(d.bits) + " x " + std::to_string(d.samples));
            const auto& j = c.judged;
            ASSERT_EQ(testsupport::run("pamcut -left " + std::to_string(j[0]) + " -top " + std::to_string(j[1]) +
                                       " -width " + std::to_string(j[2]) + " -height " + std::to_string(j[3]) + " " +
                                       (dir / "in.pnm").string() + " > " + (dir / "out.pnm").string()),
                      0);
            // Bits are rounded up to whole bytes: 33 pixels of 1 bit take 5 bytes, 17 pixels of
            // three 8-bit samples take 51.
            const std::size_t out_line = (std::size_t(j[2]) * d.bits * d.samples + 7) / 8;
            const Bytes want = raster_of(d, testsupport::read_file(dir / "out.pnm"), out_line * std::size_t(j[3]));
            expect_feeds(crop_win(c.win), {Input{hs(hd), in}}, [&](const Outcome& o) {
                EXPECT_EQ(long(o.header().dims[0]), j[2]);
                EXPECT_EQ(long(o.header().dims[1]), j[3]);
                EXPECT_EQ(o.header().bytesPerLine[0], out_line);
                EXPECT_EQ(o.header().minimumChunk, out_line);
                Bytes got = o.rows();
                // A byte-aligned window keeps source pixels in its spare bits, where pamcut writes
                // zeros: 33 pixels leave 7 such bits. They lie outside the image, so they are
                // cleared before the comparison.
                if (d.bits == 1) clear_tails(got, out_line, unsigned(j[2]));
                EXPECT_EQ(first_difference(got, want), "");
                EXPECT_TRUE(o.outputs[0].ended);
            });
        }
    }
}

// A run shifted by 3 bits leaves the bits past it 0; a byte-aligned one keeps the source's.
TEST_F(Crop, ShiftedOneBitRunHasZeroTail) {
    QEngGenericHeader hd = raster(1, 1, 16, 2);
    // With every source bit set, a bit that leaked in from beyond the window would show as a 1
    // among the low three bits of 0xf8.
    const Bytes in(4, 0xff);
    const Outcome o = run(crop_win({3, 0, 5, 2}), Input{hs(hd), in}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.rows(), (Bytes{0xf8, 0xf8}));
}

TEST_F(Crop, WholeImageWindowPassesTheChunks) {
    for (const Depth& d : depths) {
        SCOPED_TRACE(std::to_string(d.bits) + " x " + std::to_string(d.samples));
        QEngGenericHeader hd = header_of(d, 33, 9);
        // Three lines is a value of the caller's own, so the check on preferredChunk below can
        // tell a header handed through from one whose chunk size crop worked out itself.
        hd.preferredChunk = static_cast<std::uint32_t>(3 * line_bytes(hd));
        const Bytes in = scaletest::random_bytes(line_bytes(hd) * 9, d.bits);
        // Three ways to ask for the whole image: no window, the exact one, and one that reaches
        // past every side and is clipped back to 33 x 9.
        for (const Op& op : {Op("crop"), crop_win({0, 0, 33, 9}), crop_win({-5, -5, 100, 100})}) {
            const Outcome o = expect_feeds(op, {Input{hs(hd), in}}, in);
            EXPECT_EQ(o.header().preferredChunk, hd.preferredChunk);
            EXPECT_EQ(o.header().dims[0], 33u);
        }
    }
}

// As a node of a graph, in every run mode: windows as wide as the image travel as views of
// the producer's buffers (one ending before the image does), narrower ones as copies; each
// gives the bytes crop gives alone.
TEST_F(Crop, InACallersGraph) {
    flowtest::Registration ops;
    ASSERT_TRUE(ops.ok());
    for (const std::array<int, 4> w : {std::array<int, 4>{0, 7, 70, 20}, std::array<int, 4>{0, 0, 70, 33},
                                       std::array<int, 4>{5, 3, 40, 30}}) {
        // The graph node takes its window as text and the run alone takes it as integers, so the
        // same four numbers are needed in both forms.
        const std::string text = std::to_string(w[0]) + " " + std::to_string(w[1]) + " " + std::to_string(w[2]) +
                                 " " + std::to_string(w[3]);
        SCOPED_TRACE(text);
        graphtest::expect_same_in_a_graph("crop", Args(int_window("window:wi", w)), {{"window", text}}, 70, 40);
    }
}

TEST_F(Crop, FractionalWindowAndPreferredChunk) {
    QEngGenericHeader hd = raster(8, 1, 512, 512);
    // With no preference from the input, crop has to choose a chunk size itself; the check below
    // expects 32 output lines of 154 bytes.
    hd.preferredChunk = 0;
    const Bytes in = scaletest::random_bytes(512 * 512, 9);
    // On 512 pixels 0.2 is 102.4 and 0.3 is 153.6, which must come out as the whole-pixel window
    // 102, 102, 154, 154 of the next run.
    const Outcome f = run(crop_fwin({0.2, 0.2, 0.3, 0.3}), Input{hs(hd), in}, 100);
    const Outcome p = run(crop_win({102, 102, 154, 154}), Input{hs(hd), in}, 100);
    ASSERT_TRUE(f.ok()) << f.message;
    ASSERT_TRUE(p.ok()) << p.message;
    EXPECT_EQ(f.header().dims[0], 154u);
    EXPECT_EQ(f.header().dims[1], 154u);
    EXPECT_EQ(f.header().preferredChunk, 32u * 154u);
    EXPECT_EQ(first_difference(f.rows(), p.rows()), "");
    // Two runs of crop that agree could both be off by the same amount, so the first pixel is also
    // tied to the input itself.
    EXPECT_EQ(f.rows()[0], in[102 * 512 + 102]);
}

TEST_F(Crop, Refusals) {
    QEngGenericHeader hd = raster(8, 1, 512, 512), other = raster(8, 1, 512, 512), flat = raster(8, 1, 512, 512);
    // Only the number of dimensions is wrong here; the sizes stay those of a good image.
    flat.dimCount = 3;
    struct Refusal {
        const char* what;
        Op op;
        std::vector<QEngHeaderStruct*> inputs;
        const char* message;
    };
    const Refusal cases[] = {
        {"window outside", crop_win({600, 0, 10, 10}), {hs(hd)}, "QE-02: The resulting image has a zero dimension."},
        {"width 0", crop_win({0, 0, 0, 10}), {hs(hd)}, "QE-02: The resulting image has a zero dimension."},
        {"negative fractional width", crop_fwin({0, 0, -0.5, 0.5}), {hs(hd)}, "QE-02: Bad fwindow given."},
        {"both windows", Op("crop", Args(join({int_window("window:wi", {0, 0, 5, 5}),
                                              real_window("fwindow:wf", {0, 0, .5, .5})}))),
         {hs(hd)}, "QE-02: Can't specify both window and fwindow"},
        {"three inputs", Op("crop"), {hs(hd), hs(other), hs(other)},
         "QE-120: Requires one input header, or two with info object."},
        {"two rasters", Op("crop"), {hs(hd), hs(other)}, "QE-04: One of the inputs must be an INFO type"},
        {"three dimensions", Op("crop"), {hs(flat)}, "QE-04: Expected a two-dimensional image"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Input> inputs;
        // No rows are fed, since every one of these cases must be refused in init from the header
        // and the arguments alone.
        for (QEngHeaderStruct* h : c.inputs) inputs.push_back(Input{h, {}});
        const Outcome o = run(c.op, inputs, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
}

// ---- Info mode

struct InfoHeader {
    // Owns the Info header for as long as the test uses it. The specs describe the fields of a
    // record, and record_bytes is given apart from them, so a test can declare a record too short
    // for its fields.
    HeaderPtr h;
    InfoHeader(std::vector<const char*> specs, std::size_t record_bytes) {
        QEngGenericHeader g{};
        QEngInitGenericHeader(hs(g));
        g.type = QENG_HDR_TYPE_INFO;
        g.dimCount = 2;
        // The header declares one record; the run may still feed more.
        g.dims[1] = 1;
        g.bytesPerLine[0] = static_cast<std::uint32_t>(record_bytes);
        // The local g ends with the constructor, so the header that receives the fields is a copy
        // held by h.
        h.reset(QEngGenericHeaderCopy(hs(g)));
        // The parser finds the end of the list by its null entry. The vector is taken by value, so
        // the caller's list is not changed.
        specs.push_back(nullptr);
        QEngInfoField** fields = nullptr;
        EXPECT_EQ(QEngParseInfoFields(specs.data(), &fields), 1);
        EXPECT_EQ(QEngWriteInfoFieldsToHdr(h.get(), fields), 1);
        // The parsed fields are needed only until they are written to the header, and are freed
        // here.
        QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(fields));
    }
};

// Builds a record of total bytes, zero but for the four window values at offset lead. T must have
// the size of the field's type, and lead plus four values must fit in total: four int32 at offset
// 4 fill bytes 4 to 19 of 24.
template <class T>
Bytes record(std::size_t lead, std::array<T, 4> v, std::size_t total) {
    Bytes r(total, 0);
    // The offset need not suit the alignment of T, so the values are copied as bytes.
    std::memcpy(r.data() + lead, v.data(), sizeof v);
    return r;
}

// A two-input run: the image fed feed lines a call (0: whole), the Info records all in
// call info_call, the inputs in either order. The output header is known only once the
// record is read, so it is taken after the run.
struct InfoRun {
    // A process of 1 means no call has failed so far; any other value ends the feeding loop and is
    // kept for the test.
    int init = 0, process = 1;
    std::string message;
    Bytes rows;
    std::uint32_t width = 0, height = 0;
    bool ended = false;
};

// Drives the engine call by call, because the two inputs must be fed on different schedules. A run
// refused in init returns early with init and message set; otherwise rows gathers the output of
// all calls.
InfoRun run_info(const Args& args, QEngHeaderStruct* image, const Bytes& rows, QEngHeaderStruct* info,
                 const Bytes& records, bool info_first, std::size_t feed, std::size_t info_call) {
    InfoRun r;
    // The input slots follow info_first: ii is the Info input and im the image, always the other
    // of 0 and 1.
    const unsigned ii = info_first ? 0 : 1, im = 1 - ii;
    // The third entry stays null and ends the header list.
    QEngHeaderStruct* headers[3] = {};
    headers[ii] = info;
    headers[im] = image;
    Words argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers), 0};
    const Words entries = args.words();
    argv.insert(argv.end(), entries.begin(), entries.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    r.init = QEngCallInitByName("crop", argv.data(), &st);
    if (st == nullptr) return r;
    if (r.init != 1) {
        // The text is copied into r before QEngCallEnd, since it belongs to the state that call
        // ends.
        r.message = QEngGetErrorMsg(st) != nullptr ? QEngGetErrorMsg(st) : "";
        QEngCallEnd(st);
        return r;
    }
    const std::size_t line = line_bytes(*image), lines = rows.size() / line;
    // A feed of 0 gives all lines in one call; the lower bound of 1 prevents a division by zero
    // when there are no rows.
    const std::size_t per = feed == 0 ? std::max<std::size_t>(lines, 1) : feed;
    // There must be calls enough for all image chunks and for the record: 40 lines by 7 with the
    // record in call 3 need max(6, 4) = 6, the whole image at once max(1, 4) = 4.
    const std::size_t calls = std::max((lines + per - 1) / per, info_call + 1);
    // Up to 200 further calls with empty chunks let crop hand out lines it still holds. The limit
    // turns a run that never marks its end into a failed check instead of an endless loop.
    for (std::size_t k = 0; k < calls + 200 && r.process == 1 && !r.ended; ++k) {
        Bytes image_chunk, info_chunk;
        // The test of at comes before the subtraction, as lines - at is unsigned and would wrap
        // once the image is used up.
        const std::size_t at = k * per, n = at < lines ? std::min(per, lines - at) : 0;
        if (n != 0) image_chunk.assign(rows.begin() + long(at * line), rows.begin() + long((at + n) * line));
        if (k == info_call) info_chunk = records;
        QEngChunk& ci = *st->inChunks[im];
        ci = QEngChunk{};
        ci.data = image_chunk.empty() ? nullptr : image_chunk.data();
        ci.bytes = int(image_chunk.size());
        ci.lines = int(n);
        ci.flags = (n != 0 && at + n >= lines) ? QENG_CHUNK_LAST : 0;
        QEngChunk& cf = *st->inChunks[ii];
        cf = QEngChunk{};
        cf.data = info_chunk.empty() ? nullptr : info_chunk.data();
        cf.bytes = int(info_chunk.size());
        // For the Info input a line is one record, so 48 bytes with 24 to a record count as 2.
        cf.lines = int(info_chunk.size() / info->bytesPerLine[0]);
        cf.flags = k == info_call ? QENG_CHUNK_LAST : 0;
        const int p = QEngCallProcess(st);
        // Both 1 and 2 let the run go on; anything else is a failure whose text is taken at once.
        if (p != 1 && p != 2) {
            r.process = p;
            r.message = QEngGetErrorMsg(st) != nullptr ? QEngGetErrorMsg(st) : "";
            break;
        }
        const QEngChunk* o = st->outChunks[0];
        // The output is copied before the input buffers are overwritten below, because it may
        // point straight into them.
        if (o != nullptr && o->bytes > 0 && o->data != nullptr) r.rows.insert(r.rows.end(), o->data, o->data + o->bytes);
        if (o != nullptr && (o->flags & QENG_CHUNK_LAST) != 0) r.ended = true;
        // The buffers are spoiled after each call. Had crop kept a pointer to earlier lines or to
        // the record instead of a copy, 0xA5 bytes would turn up in its later output.
        std::fill(image_chunk.begin(), image_chunk.end(), 0xA5);
        std::fill(info_chunk.begin(), info_chunk.end(), 0xA5);
        // The vectors end with this pass of the loop, so the chunks must not go on pointing at
        // them.
        ci = QEngChunk{};
        cf = QEngChunk{};
    }
    // The header belongs to the state, so its size has to be read before QEngCallEnd.
    if (st->outHeaders != nullptr && st->outHeaders[0] != nullptr) {
        r.width = st->outHeaders[0]->dims[0];
        r.height = st->outHeaders[0]->dims[1];
    }
    QEngCallEnd(st);
    return r;
}

TEST_F(Crop, InfoWindowInEitherOrder) {
    QEngGenericHeader hd = raster(8, 3, 61, 40, QENG_INTERLEAVE_PIXEL);
    const Bytes in = scaletest::random_bytes(line_bytes(hd) * 40, 4);
    const Outcome want = run(crop_win({7, 3, 30, 20}), Input{hs(hd), in}, 0);
    ASSERT_TRUE(want.ok()) << want.message;
    InfoHeader ints({"id:i", "window:4i", "score:f"}, 24);
    // The capital W checks that the field is found in any case. The 3 characters before it put the
    // doubles at offset 3, so crop cannot rely on aligned values in the record.
    InfoHeader reals({"name:3c", "Window:4f"}, 35);
    const Bytes int_record = record<std::int32_t>(4, {7, 3, 30, 20}, 24);
    // The fractions are the integer window divided by 61 and 40, so both records must give the
    // window 7, 3, 30, 20.
    const Bytes real_record = record<double>(3, {7.0 / 61, 3.0 / 40, 30.0 / 61, 20.0 / 40}, 35);
    for (bool info_first : {false, true})
        for (bool fractional : {false, true})
            for (std::size_t feed : {0, 1, 7})
                for (std::size_t info_call : {0, 3}) {
                    SCOPED_TRACE(std::string(info_first ? "info first" : "image first") +
                                 (fractional ? ", doubles, " : ", integers, ") + feed_name(feed) + ", record in call " +
                                 std::to_string(info_call));
                    const InfoRun o = run_info({}, hs(hd), in, fractional ? reals.h.get() : ints.h.get(),
                                               fractional ? real_record : int_record, info_first, feed, info_call);
                    ASSERT_EQ(o.init, 1) << o.message;
                    ASSERT_EQ(o.process, 1) << o.message;
                    EXPECT_EQ(o.width, 30u);
                    EXPECT_EQ(o.height, 20u);
                    EXPECT_EQ(first_difference(o.rows, want.rows()), "");
                    EXPECT_TRUE(o.ended);
                }
    // The whole image from the record still copies every line.
    const InfoRun whole =
        run_info({}, hs(hd), in, ints.h.get(), record<std::int32_t>(4, {0, 0, 61, 40}, 24), false, 7, 0);
    EXPECT_EQ(first_difference(whole.rows, in), "");
    // Only the first record counts.
    Bytes two = int_record;
    // The second record asks for 5 x 5 pixels at the origin, so the rows could not match if it
    // replaced the first.
    const Bytes second = record<std::int32_t>(4, {0, 0, 5, 5}, 24);
    two.insert(two.end(), second.begin(), second.end());
    const InfoRun first = run_info({}, hs(hd), in, ints.h.get(), two, true, 5, 1);
    EXPECT_EQ(first_difference(first.rows, want.rows()), "");
}

TEST_F(Crop, InfoRefusals) {
    QEngGenericHeader hd = raster(8, 1, 64, 64);
    const Bytes in(64 * 64, 1);
    // In short_record the window starts at byte 4 and needs 16 bytes, so it would end at byte 20
    // of a record declared with 12.
    InfoHeader two({"window:2i"}, 8), chars({"window:4c"}, 4), none({"box:4i"}, 16), fine({"window:4i"}, 16),
        reals({"window:4f"}, 32), short_record({"id:i", "window:4i"}, 12);
    struct Refusal {
        const char* what;
        QEngHeaderStruct* info;
        Args args;
        const char* message;
    };
    const Refusal cases[] = {
        {"two values", two.h.get(), {}, "QE-04: The crop window field should have four values."},
        {"characters", chars.h.get(), {}, "QE-04: The crop window field should be integers or doubles."},
        {"no field", none.h.get(), {}, "QE-04: No crop window field found in Info object."},
        {"fwindow beside an integer field", fine.h.get(), Args(real_window("fwindow:wf", {0, 0, .5, .5})),
         "QE-02: Can't specify both window and fwindow"},
        {"window beside a double field", reals.h.get(), Args(int_window("window:wi", {0, 0, 5, 5})),
         "QE-02: Can't specify both window and fwindow"},
        {"record shorter than the field", short_record.h.get(), {},
         "QE-04: The Info record is shorter than its crop window field."},
        {"raster beside the info input", hs(hd), {}, "QE-04: One of the inputs must be an INFO type"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // The record bytes are left empty because init must refuse from the header's fields and
        // the arguments, before it sees a record.
        const InfoRun o = run_info(c.args, hs(hd), in, c.info, {}, false, 0, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
    // The field is found by the name given, in any case.
    const InfoRun named = run_info(Args().text("fieldname:s", "BOX"), hs(hd), in, none.h.get(),
                                   record<std::int32_t>(0, {1, 1, 5, 5}, 16), true, 0, 0);
    // This is the header refused above for having no window field; naming its box field is what
    // makes it usable.
    EXPECT_EQ(named.process, 1) << named.message;
    EXPECT_EQ(named.width, 5u);
    // A record window wholly outside fails the run, not the init, and gives no output.
    const InfoRun o = run_info({}, hs(hd), in, fine.h.get(), record<std::int32_t>(0, {100, 0, 5, 5}, 16), false, 7, 1);
    // The header and its field are good, so init succeeds. The window is known only when the
    // record arrives in call 1, and its left edge of 100 lies past the 64 columns.
    EXPECT_EQ(o.init, 1);
    EXPECT_EQ(o.process, 0);
    EXPECT_EQ(o.message, "QE-02: The resulting image has a zero dimension.");
    // The lines fed before the record were held back, so none may have come out when the run
    // fails.
    EXPECT_TRUE(o.rows.empty());
}

TEST_F(Crop, EveryAllocationFailureIsReported) {
    QEngGenericHeader hd = raster(8, 1, 40, 30);
    const Bytes in = scaletest::random_bytes(40 * 30, 2);
    // The window is smaller than the image on both axes, so the walk goes through the copying of
    // rows and not the pass-through of a whole image.
    const Walk w = walk_allocations(crop_win({1, 2, 20, 10}), {Input{hs(hd), in}}, 7);
    EXPECT_GT(w.failed, 0);
    EXPECT_TRUE(w.completed);
}

}  // namespace
