// The one-sided shapes against one case table: where images start and end, and where a
// stream ends, for marks alone, marks on empty chunks and both marks on one chunk, with
// the lines fed (or the room offered) whole, in 1-line and in 3-line chunks. What a row
// expects of one shape it expects whatever the chunking: the log and the emitted stream
// are written without the chunk boundaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shape_harness.h"

namespace {

using namespace shapetest;

constexpr unsigned bpl = 2;
constexpr unsigned steps[] = {0, 1, 3};  // 0: each piece of the script in one chunk

std::string joined(const std::vector<std::string>& log) {
    std::string s;
    for (const auto& e : log) s += (s.empty() ? "" : " ") + e;
    return s;
}

QEngGenericHeader stream_header(unsigned lines_per_image = 0, unsigned images = 0,
                                unsigned chunk_lines = 0) {
    QEngGenericHeader h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, bpl, lines_per_image);
    h.dimCount = images != 0 ? 3 : lines_per_image != 0 ? 2 : 1;
    h.dims[2] = images;
    h.preferredChunk = chunk_lines * bpl;
    return h;
}

QEBaseStream& stream_of(QEBase* b) { return *static_cast<QEBaseStream*>(b->shapeData); }

// ---- input side: SI, SVI, SCI

int si_take(QEBase* b, unsigned char* line) {
    rec_of(b).log.push_back(line_name(line));
    return 1;
}
int svi_take(QEBase* b, unsigned char** lines, unsigned count, unsigned*, unsigned* consumed) {
    for (unsigned k = 0; k < count; ++k) rec_of(b).log.push_back(line_name(lines[k]));
    *consumed = count;
    return 1;
}
int sci_take(QEBase* b, QEBaseChunkView* views, unsigned count) {
    for (unsigned k = 0; k < count; ++k) {
        QEBaseChunkView& v = views[k];
        for (unsigned l = v.consumed; l < v.total; ++l) rec_of(b).log.push_back(line_name(v.data + l * bpl));
        v.consumed = v.total;
    }
    return 1;
}

enum class InShape { si, svi, sci };
const InShape inputs[] = {InShape::si, InShape::svi, InShape::sci};
const char* name_of(InShape s) { return s == InShape::si ? "SI" : s == InShape::svi ? "SVI" : "SCI"; }

struct Piece {
    unsigned lines;
    int flags;
};
struct InCase {
    const char* what;
    std::vector<Piece> script;
    const char* line_shape;  // SI: an image is its lines, hooks only around lines
    const char* others;      // SVI and SCI: an end-of-image mark alone is an empty image
};

constexpr int eoi = QENG_CHUNK_END_IMAGE;
constexpr int last = QENG_CHUNK_LAST;

const InCase in_cases[] = {
    {"both marks on the chunk with the lines", {{5, eoi | last}},
     "begin L0 L1 L2 L3 L4 end 1", "begin L0 L1 L2 L3 L4 end 1"},
    {"last alone on the chunk with the lines", {{5, last}},
     "begin L0 L1 L2 L3 L4 end 1", "begin L0 L1 L2 L3 L4 end 1"},
    {"both marks on an empty chunk", {{5, 0}, {0, eoi | last}},
     "begin L0 L1 L2 L3 L4 end 1", "begin L0 L1 L2 L3 L4 end 1"},
    {"end-of-image alone, then an image", {{0, eoi}, {3, eoi | last}},
     "begin L0 L1 L2 end 1", "begin end 0 begin L0 L1 L2 end 1"},
    {"last on an empty chunk after an image", {{5, eoi}, {0, last}},
     "begin L0 L1 L2 L3 L4 end 0", "begin L0 L1 L2 L3 L4 end 0"},
    {"last alone", {{0, last}}, "", ""},
    {"two images", {{4, eoi}, {3, eoi | last}},
     "begin L0 L1 L2 L3 end 0 begin L4 L5 L6 end 1", "begin L0 L1 L2 L3 end 0 begin L4 L5 L6 end 1"},
};

void set_up_input(Driver& d, InShape shape, QEngGenericHeader& h) {
    QEBase* b = d.base();
    switch (shape) {
        case InShape::si:
            b->workCallback.si = si_take;
            ASSERT_EQ(QEBase_SI(b, hs(h)), 1);
            break;
        case InShape::svi:
            b->workCallback.svi = svi_take;
            ASSERT_EQ(QEBase_SVI(b, hs(h)), 1);
            break;
        case InShape::sci:
            b->workCallback.sci = sci_take;
            ASSERT_EQ(QEBase_SCI(b, hs(h)), 1);
            break;
    }
}

TEST(ShapeOneSided, InputCaseTable) {
    for (const InCase& c : in_cases)
        for (InShape shape : inputs)
            for (unsigned step : steps) {
                SCOPED_TRACE(std::string(name_of(shape)) + ": " + c.what + ", step " + std::to_string(step));
                Driver d;
                auto h = stream_header();
                set_up_input(d, shape, h);
                for (const Piece& p : c.script) {
                    unsigned left = p.lines;
                    do {  // the marks go with the piece's last chunk
                        const unsigned n = step == 0 ? left : std::min(left, step);
                        left -= n;
                        ASSERT_EQ(d.feed(n, left == 0 ? p.flags : 0, bpl), 1);
                    } while (left > 0);
                }
                EXPECT_EQ(joined(d.rec.log), shape == InShape::si ? c.line_shape : c.others);
                // Every script ends its stream: it stays ended, and later lines are not taken.
                EXPECT_EQ(stream_of(d.base()).status, QEBASE_STATUS_STREAM_ENDED);
                d.rec.log.clear();
                ASSERT_EQ(d.feed(2, 0, bpl), 1);
                ASSERT_EQ(d.feed(0, eoi | last, bpl), 1);
                EXPECT_EQ(joined(d.rec.log), "");
                void* kept = nullptr;
                QEngLQueueSafeTail(stream_of(d.base()).claims, &kept);
                EXPECT_EQ(kept, nullptr);
            }
}

// ---- output side: SO, SVO, SCO

// What the operation makes: images of so many lines, each ended by a command or by the
// header's line count; after the script it makes nothing and asks for nothing.
enum class Ends { image, stream, by_count };
struct Image {
    unsigned lines;
    Ends ends;
};
struct Maker {
    std::vector<Image> script;
    std::size_t image = 0;
    unsigned made = 0;  // lines of the current image
    unsigned next = 100;

    // Fills up to room lines; ends the image once it is whole (one image per call at most).
    unsigned fill(QEBase* b, unsigned room, const std::function<unsigned char*(unsigned)>& line) {
        if (image >= script.size()) return 0;
        const Image& im = script[image];
        unsigned n = 0;
        for (; n < room && made < im.lines; ++n, ++made) line(n)[0] = static_cast<unsigned char>(next++);
        if (made == im.lines) {
            if (im.ends == Ends::image) b->finishOutputImage(b, 0);
            if (im.ends == Ends::stream) b->finishOutputStream(b, 0);
            ++image;
            made = 0;
        }
        return n;
    }
};
Maker& maker() {
    static Maker m;
    return m;
}

int so_make(QEBase* b, unsigned char* line) {
    maker().fill(b, 1, [&](unsigned) { return line; });
    return 1;
}
int svo_make(QEBase* b, unsigned char** lines, unsigned count, unsigned*, unsigned* produced) {
    *produced = maker().fill(b, count, [&](unsigned k) { return lines[k]; });
    return 1;
}
int sco_make(QEBase* b, QEBaseChunkView* views, unsigned count) {
    for (unsigned k = 0; k < count; ++k) {
        QEBaseChunkView& v = views[k];
        const unsigned at = v.consumed;
        v.consumed += maker().fill(b, v.total - at, [&](unsigned l) { return v.data + (at + l) * bpl; });
        if (v.consumed < v.total) break;  // the image ended in this view
    }
    return 1;
}

enum class OutShape { so, svo, sco };
const OutShape outputs[] = {OutShape::so, OutShape::svo, OutShape::sco};
const char* name_of(OutShape s) { return s == OutShape::so ? "SO" : s == OutShape::svo ? "SVO" : "SCO"; }

// An expectation: the emitted stream and the hooks; null where the row does not apply.
struct Expect {
    const char* stream;
    const char* hooks;
};
struct OutCase {
    const char* what;
    std::vector<Image> script;
    unsigned lines_per_image, images;  // of the header
    Expect so, svo, sco;
};

const OutCase out_cases[] = {
    {"both marks on the chunk with the lines", {{3, Ends::stream}}, 0, 0,
     {"L100 L101 L102 EOI LAST", "begin end 1"},
     {"L100 L101 L102 EOI LAST", "begin end 1"},
     {"L100 L101 L102 EOI LAST", "begin end 1"}},
    // The line shape fills a line before it can end anything.
    {"end-of-image alone, then an image", {{0, Ends::image}, {2, Ends::stream}}, 0, 0,
     {nullptr, nullptr},
     {"EOI L100 L101 EOI LAST", "begin end 0 begin end 1"},
     {"EOI L100 L101 EOI LAST", "begin end 0 begin end 1"}},
    {"last on an empty chunk after an image", {{2, Ends::image}, {0, Ends::stream}}, 0, 0,
     {nullptr, nullptr},
     {"L100 L101 EOI EOI LAST", "begin end 0 begin end 1"},
     {"L100 L101 EOI EOI LAST", "begin end 0 begin end 1"}},
    // SO ends its stream after the first image when the header gives no image count.
    {"two images", {{2, Ends::image}, {3, Ends::stream}}, 0, 0,
     {"L100 L101 EOI LAST", "begin end 1"},
     {"L100 L101 EOI L102 L103 L104 EOI LAST", "begin end 0 begin end 1"},
     {"L100 L101 EOI L102 L103 L104 EOI LAST", "begin end 0 begin end 1"}},
    // The line and vector shapes end after the header's image count; the chunk shape does
    // not count images and goes on to a third.
    {"images counted by the header", {{2, Ends::by_count}, {2, Ends::by_count}}, 2, 2,
     {"L100 L101 EOI L102 L103 EOI LAST", "begin end 0 begin end 1"},
     {"L100 L101 EOI L102 L103 EOI LAST", "begin end 0 begin end 1"},
     {"L100 L101 EOI L102 L103 EOI", "begin end 0 begin end 0 begin"}},
};

void set_up_output(Driver& d, OutShape shape, QEngGenericHeader& h) {
    QEBase* b = d.base();
    switch (shape) {
        case OutShape::so:
            b->workCallback.so = so_make;
            ASSERT_EQ(QEBase_SO(b, hs(h)), 1);
            break;
        case OutShape::svo:
            b->workCallback.svo = svo_make;
            ASSERT_EQ(QEBase_SVO(b, hs(h)), 1);
            break;
        case OutShape::sco:
            b->workCallback.sco = sco_make;
            ASSERT_EQ(QEBase_SCO(b, hs(h)), 1);
            break;
    }
}

// The chunk just emitted, as its line names and marks.
void note_output(Driver& d, std::vector<std::string>& stream) {
    const Out o = d.out(0, bpl);
    if (!o.first_bytes.empty()) stream.push_back(o.first_bytes);
    if (o.flags & eoi) stream.push_back("EOI");
    if (o.flags & last) stream.push_back("LAST");
}

TEST(ShapeOneSided, OutputCaseTable) {
    for (const OutCase& c : out_cases)
        for (OutShape shape : outputs)
            for (unsigned step : steps) {
                const Expect& e = shape == OutShape::so ? c.so : shape == OutShape::svo ? c.svo : c.sco;
                if (e.stream == nullptr) continue;
                SCOPED_TRACE(std::string(name_of(shape)) + ": " + c.what + ", step " + std::to_string(step));
                maker() = Maker{c.script};
                Driver d;
                auto h = stream_header(c.lines_per_image, c.images, step);
                set_up_output(d, shape, h);
                std::vector<std::string> stream;
                for (int call = 0; call < 20; ++call) {
                    ASSERT_EQ(d.call(), 1);
                    note_output(d, stream);
                }
                EXPECT_EQ(joined(stream), e.stream);
                EXPECT_EQ(joined(d.rec.log), e.hooks);
            }
}

// An image that ends in a claim still waiting to leave (an older claim leaves first): the
// next image starts in a claim of its own, so that no chunk holds lines of two images.
struct Turn {
    unsigned produced, held;
    Ends ends;
};
std::vector<Turn>& turns() {
    static std::vector<Turn> t;
    return t;
}
void finish(QEBase* b, Ends ends) {
    if (ends == Ends::image) b->finishOutputImage(b, 0);
    if (ends == Ends::stream) b->finishOutputStream(b, 0);
}
int svo_turn(QEBase* b, unsigned char** lines, unsigned count, unsigned* held, unsigned* produced) {
    const Turn t = turns()[static_cast<std::size_t>(rec_of(b).works++)];
    for (unsigned k = 0; k < t.produced && k < count; ++k) lines[k][0] = 1;
    *produced = t.produced;
    *held = t.held;
    finish(b, t.ends);
    return 1;
}
int sco_turn(QEBase* b, QEBaseChunkView* views, unsigned count) {
    const Turn t = turns()[static_cast<std::size_t>(rec_of(b).works++)];
    unsigned left = t.produced;
    for (unsigned k = 0; k < count && left > 0; ++k) {
        QEBaseChunkView& v = views[k];
        const unsigned n = std::min(left, v.total - v.consumed);
        v.consumed += n;
        left -= n;
        if (left == 0) v.held = t.held;
    }
    finish(b, t.ends);
    return 1;
}

TEST(ShapeOneSided, NextImageStartsAfterTheClaimThatEndedTheLast) {
    for (OutShape shape : {OutShape::svo, OutShape::sco}) {
        SCOPED_TRACE(name_of(shape));
        turns() = {{2, 1, Ends::by_count}, {31, 0, Ends::image}, {2, 0, Ends::stream}, {0, 0, Ends::by_count}};
        Driver d;
        auto h = stream_header();
        if (shape == OutShape::svo) {
            d.base()->workCallback.svo = svo_turn;
            ASSERT_EQ(QEBase_SVO(d.base(), hs(h)), 1);
        } else {
            d.base()->workCallback.sco = sco_turn;
            ASSERT_EQ(QEBase_SCO(d.base(), hs(h)), 1);
        }
        std::vector<std::string> chunks;
        for (int call = 0; call < 4; ++call) {
            ASSERT_EQ(d.call(), 1);
            const Out o = d.out();
            if (o.lines == 0 && o.flags == 0) continue;
            chunks.push_back(std::to_string(o.lines) + (o.flags & eoi ? " EOI" : "") + (o.flags & last ? " LAST" : ""));
        }
        EXPECT_EQ(joined(chunks), "32 1 EOI 2 EOI LAST");
    }
}

}  // namespace
