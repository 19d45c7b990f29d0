// The text operation: one line of UTF-8 text laid out and drawn anti-aliased with FreeType,
// handed out as an image of one flat colour whose single mask part is the text's coverage.
// Exports the init point QEngText; the FreeType layer it opens faces with is in text.h.
//
// Everything happens at init: the face is opened, the string measured (again and again
// while a box mode sizes it, at most six passes) and drawn into one coverage raster, and
// FreeType is closed again. The process call then copies coverage rows into a band whose
// image parts were filled once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_MODULE_H

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/render/text.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_env.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_io.h"
#include "qeng_layout.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "qeng_strings.h"

namespace imgforge::render {

// Turns a string and its options into a coverage raster once, then serves it in bands. init checks
// the options and resolves font paths, and render picks the sizing mode, lets size_text settle
// character size and borders, has draw fill the raster and describes the result in a header. The
// TextOp record carries everything from init to text_process: the raster, the prefilled band and
// the count of rows handed out. The order matters: draw reuses the glyph boxes of the last measure
// call and the size the face still holds, so nothing may resize the face between the two. Font
// files reach FreeType through StreamFile, whose callbacks read blocks with pread.
extern const unsigned char builtin_font[];
extern const std::size_t builtin_font_size;

// ---- the FreeType layer: the C run-time allocator, and file streams over open and pread

// A stream's file and the blocks of it read so far (a direct-mapped cache): FreeType reads
// each glyph in many small pieces, each of which would otherwise be a system call. The
// record comes first, so a stream is its file.
constexpr unsigned long block_bytes = 4096;
// A block's slot is its number modulo 64, so blocks 0 and 64 evict each other. The data array
// alone takes 64 x 4096 bytes, 256 KiB per open file, which is why Streams keeps these records on
// the heap.
constexpr unsigned long cached_blocks = 64;
// rec has to stay the first member: stream_read and stream_close get only the FT_Stream and cast
// it back to the whole record.
struct StreamFile {
    FT_StreamRec rec;
    int fd = -1;
    // Means something only while the same slot of filled is not 0.
    unsigned long tag[cached_blocks];    // the block number each slot holds
    unsigned long filled[cached_blocks];  // its bytes (short at the end of the file); 0 empty
    unsigned char data[cached_blocks][block_bytes];
};

namespace {

// A border worked out from the caller's factor: an infinite or huge factor must not reach
// the conversion to long (undefined behaviour); no page has a border of 2^40 pixels.
long to_long(double v) {
    // NaN is singled out because clamp cannot order it; it becomes 0.
    constexpr double limit = double(std::int64_t(1) << 40);
    return v != v ? 0 : long(std::clamp(v, -limit, limit));
}

void* ft_alloc(FT_Memory, long size) { return std::malloc(std::size_t(size)); }
void ft_free(FT_Memory, void* block) { std::free(block); }
// FreeType passes the old size before the new one; realloc needs only the new one.
void* ft_realloc(FT_Memory, long, long size, void* block) { return std::realloc(block, std::size_t(size)); }

// Reads until count bytes are in, since pread may deliver fewer than asked. The end of the file
// gives a short count, while an error gives 0 and drops what was already read, so callers cannot
// tell an error from an empty read. The offset goes with each call and the descriptor's own
// position is never used.
unsigned long read_at(int fd, unsigned long offset, unsigned char* buffer, unsigned long count) {
    unsigned long got = 0;
    while (got < count) {
        const ssize_t n = ::pread(fd, buffer + got, count - got, off_t(offset + got));
        if (n < 0) return 0;
        if (n == 0) break;
        got += static_cast<unsigned long>(n);
    }
    return got;
}

// Serves a request block by block from the cache. With offset 4090 and count 10, the first turn
// copies 6 bytes from the end of block 0 and the second copies 4 from the start of block 1. The
// return value is the number of bytes copied, short at the end of the file or after a failed read.
unsigned long stream_read(FT_Stream s, unsigned long offset, unsigned char* buffer, unsigned long count) {
    if (count == 0) return 0;  // FreeType's seek: the offset is taken with each read
    auto& f = *reinterpret_cast<StreamFile*>(s);
    // Above 16384 bytes the request goes straight to the file: passing it through the cache would
    // copy it twice and push out many slots.
    if (count > 4 * block_bytes) return read_at(f.fd, offset, buffer, count);
    unsigned long done = 0;
    while (done < count) {
        const unsigned long at = offset + done, block = at / block_bytes, slot = block % cached_blocks;
        if (f.filled[slot] == 0 || f.tag[slot] != block) {
            f.tag[slot] = block;
            // A failed read leaves 0 here, so the slot counts as empty, the loop ends just below,
            // and the next request for this block tries the file again.
            f.filled[slot] = read_at(f.fd, block * block_bytes, f.data[slot], block_bytes);
        }
        const unsigned long from = at - block * block_bytes;
        if (from >= f.filled[slot]) break;  // the end of the file
        const unsigned long n = std::min(count - done, f.filled[slot] - from);
        std::memcpy(buffer + done, f.data[slot] + from, n);
        done += n;
    }
    return done;
}

// Called by FreeType when it is done with the stream. Setting fd to -1 makes a second call
// harmless to a descriptor that may have been reused by then, and emptying the slots keeps old
// blocks from being served if the record is opened again.
void stream_close(FT_Stream s) {
    auto& f = *reinterpret_cast<StreamFile*>(s);
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
    std::fill(std::begin(f.filled), std::end(f.filled), 0UL);
    s->descriptor.value = 0;
    s->size = 0;
    s->base = nullptr;
}

}  // namespace

// Builds the library by hand with FT_New_Library rather than FT_Init_FreeType so that it uses our
// memory record. Both members are set only on success; on failure the record is released here and
// the destructor finds nothing to do.
bool FtLibrary::open() {
    auto* memory = static_cast<FT_MemoryRec_*>(std::malloc(sizeof(FT_MemoryRec_)));
    if (memory == nullptr) return false;
    *memory = FT_MemoryRec_{nullptr, ft_alloc, ft_free, ft_realloc};
    if (FT_New_Library(memory, &library_) != 0) {
        library_ = nullptr;
        memory->free(memory, memory);
        return false;
    }
    memory_ = memory;
    // FT_New_Library starts with no modules; without this call there would be no font drivers or
    // rasterizers, and no face could be opened.
    FT_Add_Default_Modules(library_);
    return true;
}

FtLibrary::~FtLibrary() {
    // FreeType frees its objects through the memory record, so that record must still exist while
    // this runs.
    if (library_ != nullptr) FT_Done_Library(library_);
    if (memory_ != nullptr) memory_->free(memory_, memory_);
}

// The checks run before the record is touched, so a failed open leaves file as it was and no
// descriptor open. The path is stored by pointer, not copied, so the caller keeps the string alive
// as long as the stream.
int imgf_ft_stream_open(StreamFile* file, const char* path) {
    FT_Stream stream = file != nullptr ? &file->rec : nullptr;
    if (stream == nullptr) return FT_Err_Invalid_Stream_Handle;
    // The path is a UTF-8 name: anything else cannot name a file.
    if (path == nullptr || QEngUTF8StrLen(path) < 0) return FT_Err_Cannot_Open_Resource;
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) return FT_Err_Cannot_Open_Resource;
    struct stat st {};
    // Directories and devices open without error but have no usable st_size, which FreeType needs
    // to bound its reads.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return FT_Err_Cannot_Open_Resource;
    }
    // Clearing the record also leaves base null, as FreeType expects of a stream that reads
    // through its callback rather than from memory.
    std::memset(stream, 0, sizeof *stream);
    file->fd = fd;
    // Empties the cache; tag and data may keep old contents because they count only where filled
    // is not 0.
    std::fill(std::begin(file->filled), std::end(file->filled), 0UL);
    stream->size = static_cast<unsigned long>(st.st_size);
    stream->pos = 0;
    stream->descriptor.value = fd;
    stream->pathname.pointer = const_cast<char*>(path);
    stream->read = stream_read;
    stream->close = stream_close;
    return 0;
}

namespace {

// The stream records of a face and its attachments: FreeType closes them but never frees
// them, so they live until the face is done.
struct Streams {
    // Held by pointer because FreeType keeps the address of each rec: the vector may move its
    // elements as it grows, the records themselves stay put.
    std::vector<std::unique_ptr<StreamFile>> files;
    // Returns the record ready for FT_Open_Args, or null with the reason in error. On success
    // error is set to 0, so the caller can overwrite or test it either way.
    FT_Stream open(const char* path, FT_Error& error) {
        files.push_back(std::make_unique<StreamFile>());
        error = imgf_ft_stream_open(files.back().get(), path);
        return error == 0 ? &files.back()->rec : nullptr;
    }
};

// ---- the operation

const char* const text_args[] = {"string:s",   "resolution:i", "aresolution:ii", "font:s",    "fontattach:#s",
                                 "fontindex:i", "fontsize:f",  "fontasize:ff",   "box:ii",    "abox:ii",
                                 "fit:ii",     "afit:ii",      "crop:",          "height:i",  "theight:i",
                                 "kerning:",   "colors:#i",    "border:i",       "fborder:f", "space:s",
                                 "debug:",     "chunksize:i",  nullptr};
const char* const text_categories[] = {"annotation", nullptr};
const char* const op_name = "QEngText";

// Hinting rounds outlines to whole pixels, so scaling a size does not scale the text in exact
// proportion and one correction may not land on the target. The limit ends the search when it
// keeps jumping around it.
constexpr int max_passes = 6;
// 2^28 bytes, one per pixel. It also keeps the width and height that draw accepts within int.
constexpr std::int64_t max_raster = std::int64_t{1} << 28;  // coverage bytes

// One character of the string. Positions and box are in 26.6 units, 64 to a pixel, with the box
// relative to the pen position x, y. When measured is false the other results are stale or unset,
// and draw skips the glyph.
struct Glyph {
    FT_Pos x = 0, y = 0;
    FT_BBox box{};
    FT_UInt index = 0;
    std::uint32_t code = 0;
    bool measured = false;
};

// Starts inside out so that the first widen replaces all four sides. If no glyph was measured it
// stays that way and tw and th are negative, which the "not greater than 0" tests in size_text
// catch together with blanks.
struct Box {
    FT_Pos x_min = 1000000, y_min = 1000000, x_max = -1000000, y_max = -1000000;
    void widen(FT_Pos x0, FT_Pos y0, FT_Pos x1, FT_Pos y1) {
        x_min = std::min(x_min, x0);
        y_min = std::min(y_min, y0);
        x_max = std::max(x_max, x1);
        y_max = std::max(y_max, y1);
    }
    FT_Pos tw() const { return x_max - x_min; }
    FT_Pos th() const { return y_max - y_min; }
    // The shift drops the fraction: a width of 100 units, about 1.56 pixels, counts as 1.
    long ftw() const { return long(tw() >> 6); }
    long fth() const { return long(th() >> 6); }
};

// state has to come first, because text_process casts the QEngState pointer back to the operation.
// outChunks and inChunks point at the arrays in here, so the record must stay at one address once
// init has run.
struct TextOp {
    QEngState state;
    QEngChunk out_chunk;
    QEngChunk* in_list[1];
    QEngChunk* out_list[2];
    opkit::HeaderList headers;
    int width, height, band_lines, handed;
    // line_bytes covers one scanline of every part, image and mask; mask_offset is where the
    // mask's bytes begin in it.
    std::size_t line_bytes, mask_offset;
    std::vector<unsigned char> band, coverage;
};

// Hands out the next rows. With height 70 and bands of 32 lines, the calls yield 32, 32 and 6
// lines and then chunks of 0 lines and 0 bytes. Only the mask bytes are rewritten, as the colour
// bytes are the same in each line.
int text_process(QEngState* st) {
    auto& op = *reinterpret_cast<TextOp*>(st);
    const int n = std::min(op.band_lines, op.height - op.handed);
    for (int k = 0; k < n; ++k)
        std::memcpy(op.band.data() + std::size_t(k) * op.line_bytes + op.mask_offset,
                    op.coverage.data() + std::size_t(op.handed + k) * std::size_t(op.width), std::size_t(op.width));
    op.handed += std::max(n, 0);
    if (QEngSetChunk(st->outChunks, 0, op.band.data(), int(std::size_t(std::max(n, 0)) * op.line_bytes),
                     std::max(n, 0)) != 1)
        return fail(st, msg::chunks, 0, "%s:  Error setting output chunk.", op_name);
    return 1;
}

// The parsed options. The has_ fields tell a given option from its default, which decides both the
// sizing mode and which of two competing options wins.
struct Args {
    int has_string = 0, has_res = 0, has_ares = 0, has_font = 0, has_attach = 0, has_index = 0, has_size = 0,
        has_asize = 0, has_box = 0, has_abox = 0, has_fit = 0, has_afit = 0, crop = 0, has_height = 0,
        has_theight = 0, kerning = 0, has_colors = 0, has_border = 0, has_fborder = 0, has_space = 0, debug = 0,
        has_chunk = 0;
    opkit::Text string, font, space;
    opkit::List<char*> attach;
    opkit::List<int> colors;
    int res = 100, ares[2] = {100, 100}, index = 0, box[2] = {}, abox[2] = {}, fit[2] = {}, afit[2] = {},
        height = 0, theight = 0, border = 2, chunk = 32;
    double size = 12, asize[2] = {12, 12}, fborder = 0;
};

// Listed in order of precedence: when several sizing options are given, render takes the earliest
// one.
enum class Mode { box, abox, fit, afit, height, theight, plain };

// What one rendering works with, and what it leaves.
struct Render {
    // The borders L, R, T and B are whole pixels and may turn negative, in which case draw cuts
    // off the text's edges. The box is in 26.6 units and belongs to the last measure call.
    FT_Face face = nullptr;
    std::vector<Glyph> glyphs;
    bool kern = false;
    Box box;
    long L = 0, R = 0, T = 0, B = 0;
};

// One measuring pass at the size the face holds: the pen positions and control boxes of
// the glyphs, and the string's box. False when a glyph's outline cannot be had.
bool measure(Render& r) {
    r.box = Box{};
    FT_Pos pen = 0;
    FT_UInt previous = 0;
    for (Glyph& g : r.glyphs) {
        // Cleared in each pass, so a glyph that loaded at one size but fails at the next is not
        // drawn with its old box.
        g.measured = false;
        const FT_UInt index = FT_Get_Char_Index(r.face, g.code);
        // Index 0 is the font's missing-glyph shape, which has no kerning pairs. The shape itself
        // is still loaded, measured and drawn.
        if (r.kern && previous != 0 && index != 0) {
            FT_Vector delta{};
            if (FT_Get_Kerning(r.face, previous, index, FT_KERNING_DEFAULT, &delta) == 0) pen += delta.x;
        }
        if (FT_Load_Glyph(r.face, index, FT_LOAD_DEFAULT) != 0) continue;
        g.x = pen;
        g.y = 0;
        g.index = index;
        pen += r.face->glyph->advance.x;
        FT_Glyph glyph = nullptr;
        // FT_Get_Glyph makes a copy of the slot's contents, which has to be released with
        // FT_Done_Glyph once the box is read.
        if (FT_Get_Glyph(r.face->glyph, &glyph) != 0) return false;
        // This mode returns 26.6 units without rounding to the pixel grid, so the boxes add up
        // directly with the pen positions.
        FT_Glyph_Get_CBox(glyph, FT_GLYPH_BBOX_UNSCALED, &g.box);
        FT_Done_Glyph(glyph);
        g.measured = true;
        r.box.widen(g.x + g.box.xMin, g.y + g.box.yMin, g.x + g.box.xMax, g.y + g.box.yMax);
        previous = index;
    }
    return true;
}

void set_borders(Render& r, long d) { r.L = r.R = r.T = r.B = d; }

// Splits the room a box leaves around the text into two borders, the smaller first.
void split(long room, long& first, long& second) {
    // The two parts add up to room for negative values too: 7 gives 3 and 4, -3 gives -1 and -2.
    // That is what makes the image come out at exactly the size asked for.
    first = room / 2;
    second = room - first;
}

int draw(Render& r, TextOp& op) {
    Box all;
    for (const Glyph& g : r.glyphs)
        if (g.measured) all.widen(g.x + g.box.xMin, g.y + g.box.yMin, g.x + g.box.xMax, g.y + g.box.yMax);
    const std::int64_t w = std::int64_t(all.tw() >> 6) + r.L + r.R, h = std::int64_t(all.th() >> 6) + r.T + r.B;
    // Dividing the limit by h avoids a product that could overflow: with h at 1000, w may be at
    // most 268435. The test on h comes first, so there is no division by 0.
    if (w < 1 || h < 1 || w > max_raster / h) return fail(&op.state, msg::processing, -1, "%s: Error rendering the string.", op_name);
    op.width = int(w);
    op.height = int(h);
    op.coverage.assign(std::size_t(w * h), 0);
    for (const Glyph& g : r.glyphs) {
        if (!g.measured || FT_Load_Glyph(r.face, g.index, FT_LOAD_RENDER) != 0) continue;
        const FT_GlyphSlot slot = r.face->glyph;
        const FT_Bitmap& bm = slot->bitmap;
        const bool mono = bm.pixel_mode == FT_PIXEL_MODE_MONO;
        // Only 1-bit and 8-bit grey bitmaps can be turned into coverage; glyphs in other formats,
        // such as colour bitmaps, are left out.
        if (!mono && bm.pixel_mode != FT_PIXEL_MODE_GRAY) continue;
        // Shifts the string so that its leftmost ink lands on column L. With L = 2, the pen at 0
        // and x_min = 64, the shift gives (0 + 128 - 64) / 64 = 1, and a bitmap_left of 1 brings
        // it to column 2.
        const long left = long((g.x + 64 * r.L - all.x_min) >> 6) + slot->bitmap_left;
        // FreeType counts y upwards from the baseline and the raster counts rows downwards. With T
        // = 2, y_max = 640 and bitmap_top = 10 the first row is (128 + 640) / 64 - 10 = 2.
        const long top = long((g.y + 64 * r.T + all.y_max) >> 6) - slot->bitmap_top;
        const long pitch = bm.pitch < 0 ? -long(bm.pitch) : long(bm.pitch);
        for (long row = 0; row < long(bm.rows); ++row) {
            const long y = top + row;
            // Negative borders put parts of glyphs outside the raster; the tests here and on x cut
            // them off instead of writing out of bounds.
            if (y < 0 || y >= h) continue;
            // A negative pitch means the bottom row is stored first, so the rows are taken from
            // the end: with 3 rows, row 0 of the glyph is the third in memory.
            const unsigned char* src = bm.buffer + (bm.pitch < 0 ? long(bm.rows) - 1 - row : row) * pitch;
            unsigned char* dst = op.coverage.data() + std::size_t(y) * std::size_t(w);
            for (long col = 0; col < long(bm.width); ++col) {
                const long x = left + col;
                if (x < 0 || x >= w) continue;
                // One-bit pixels are packed with the leftmost in the highest bit: column 10 is
                // byte 1, bit 5. Set bits become full coverage.
                const unsigned char v = mono ? ((src[col >> 3] >> (7 - (col & 7))) & 1 ? 255 : 0) : src[col];
                // Neighbouring bitmaps can overlap, for instance after kerning; keeping the larger
                // value stops the empty corner of one glyph from erasing the ink of another.
                dst[x] = std::max(dst[x], v);
            }
        }
    }
    return 1;
}

// Sizes the text by the mode, measuring at each size, and leaves the final borders.
int size_text(Render& r, const Args& a, Mode mode, int n, int hres, int vres) {
    // A nonzero factor replaces the pixel border altogether; a factor of 0 counts as not given.
    const bool use_f = a.has_fborder && a.fborder != 0;
    const double f = a.fborder;
    const long given = a.has_border ? a.border : 2;
    double P = a.has_asize ? a.asize[0] : a.has_size ? a.size : 12.0;
    double Q = a.has_asize ? a.asize[1] : a.has_size ? a.size : 12.0;
    long W = 0, H = 0;
    long D = given;
    switch (mode) {
    case Mode::box: W = a.box[0], H = a.box[1]; break;
    case Mode::abox: W = a.abox[0], H = a.abox[1]; break;
    case Mode::fit: W = a.fit[0], H = a.fit[1]; break;
    case Mode::afit: W = a.afit[0], H = a.afit[1]; break;
    case Mode::height: H = a.height; break;
    case Mode::theight: H = a.theight; break;
    case Mode::plain: break;
    }
    // At 72 dots per inch a point is a pixel, so P and Q can be computed from sides in pixels. The
    // fit modes start from the caller's point size and so keep the caller's resolution.
    if (mode == Mode::box || mode == Mode::abox || mode == Mode::height || mode == Mode::theight) hres = vres = 72;
    // The starting borders of the modes that size the text: the fixed points of D = f x
    // (side - 2D) / n (box: the width shared by n characters) and of D = f x (H - 2D).
    if (use_f) {
        // With W = 200, n = 10 and f = 0.5 this is 10 / 1.1, cut to 9; putting it back, 0.5 x (200
        // - 18) / 10 is 9.1, which agrees.
        if (mode == Mode::box) D = to_long(std::trunc(double(W) / n * f / (2 * f / n + 1)));
        else if (mode == Mode::abox || mode == Mode::height) D = to_long(std::trunc(double(H) * f / (2 * f + 1)));
        else if (mode == Mode::theight) D = to_long(std::trunc(double(H) * f));
        else if (mode == Mode::fit || mode == Mode::afit) D = 0;
    }
    set_borders(r, D);
    if (mode == Mode::box || mode == Mode::abox) {
        // A first guess that the passes then correct. W = 200, D = 2 and n = 10 give P = 19, and H
        // = 50 gives Q = 46; box takes 19 for both to keep the proportions, while abox keeps them
        // apart. The floor of 1 holds when the borders use up the whole side.
        P = std::max(1L, (W - 2 * D) / n);
        Q = std::max(1L, H - 2 * D);
        if (mode == Mode::box) P = Q = std::min(P, Q);
    } else if (mode == Mode::height) {
        P = Q = double(std::max(1L, H - 2 * D));
    } else if (mode == Mode::theight) {
        P = Q = double(std::max(1L, H));
    }
    const int passes = mode == Mode::plain ? 1 : max_passes;
    // Each turn sets the size, measures, and either stops or works out the next size. Sizes
    // computed in the last turn are never applied, so the face still matches the boxes when the
    // loop runs out.
    for (int pass = 0; pass < passes; ++pass) {
        if (FT_Set_Char_Size(r.face, FT_F26Dot6(to_long(P * 64)), FT_F26Dot6(to_long(Q * 64)), FT_UInt(hres),
                             FT_UInt(vres)) != 0)
            return -2;
        if (!measure(r)) return -3;
        const bool fitting = mode == Mode::fit || mode == Mode::afit;
        // The factor's border follows the measured text height from here on. The fit modes take
        // their first measurement without a border, because no text height is known yet.
        if (use_f && (!fitting || pass > 0)) set_borders(r, to_long(std::trunc(double(r.box.fth()) * f)));
        if (mode == Mode::plain) break;
        const double tw = double(r.box.tw()) / 64, th = double(r.box.th()) / 64;
        const long w = r.box.ftw() + r.L + r.R, h = r.box.fth() + r.T + r.B;
        // A text of no width or height (blanks) does not change by scaling: its size stays
        // as it is instead of growing until FreeType refuses it (or past a 26.6 value).
        const double across = tw + double(r.L + r.R), down = th + double(r.T + r.B);
        const bool flat = !(tw > 0) || !(th > 0);
        if (mode == Mode::box || mode == Mode::abox) {
            if ((w == W && h == H) || flat) break;
            // Scales by wanted over present extent, borders included: with W = 200 and 160 pixels
            // across, P grows by a quarter.
            P = std::max(1.0, P * (double(W) / across));
            Q = std::max(1.0, Q * (double(H) / down));
            if (mode == Mode::box) P = Q = std::min(P, Q);
        } else if (fitting) {
            if (w <= W && h <= H) {
                // The text fitted without its border; one more pass at the same size adds the
                // border and tests again.
                if (use_f && pass == 0) continue;
                break;
            }
            // The side is exceeded although the text has no extent along it, so the borders are to
            // blame and a smaller size would not help.
            if ((w > W && !(tw > 0)) || (h > H && !(th > 0))) break;
            // The fit modes only shrink. For a 100 x 50 box and text 200 x 40 with borders, sx is
            // 0.5 and sy is 1: fit halves both sizes, afit halves only the width.
            const double sx = w > W ? double(W) / across : 1.0;
            const double sy = h > H ? double(H) / down : 1.0;
            if (mode == Mode::fit) {
                const double s = std::min(sx, sy);
                P = std::max(1.0, P * s);
                Q = std::max(1.0, Q * s);
            } else {
                if (w > W) P = std::max(1.0, P * sx);
                if (h > H) Q = std::max(1.0, Q * sy);
            }
        } else if (mode == Mode::height) {
            // Compares the whole image height, borders included, with H.
            if (h == H || !(th > 0)) break;
            P = Q = std::max(1.0, P * (double(H) / down));
        } else {
            // A text with nothing above the baseline cannot be scaled to a height.
            if ((r.box.y_max >> 6) == H || r.box.y_max <= 0) break;
            P = Q = std::max(1.0, P * (double(H) / (double(r.box.y_max) / 64)));
        }
    }
    // The final borders: the box modes centre the text in the box (or, cropped, keep D
    // unless the text overflows it); height centres it vertically.
    const long ftw = r.box.ftw(), fth = r.box.fth();
    if (mode == Mode::box || mode == Mode::abox || mode == Mode::fit || mode == Mode::afit) {
        // Without crop the image becomes exactly W wide, whatever the text: a width of 104 in a
        // box of 100 gives two borders of -2, and draw trims the ends. With crop, a text 40 wide
        // with borders of 2 stays an image 44 wide.
        if (!a.crop || ftw + r.L + r.R >= W + 2 * (r.L + r.R)) split(W - ftw, r.L, r.R);
        // Bottom goes first, so an odd spare row ends up above the text.
        if (!a.crop || fth + r.T + r.B >= H + 2 * (r.T + r.B)) split(H - fth, r.B, r.T);
    } else if (mode == Mode::height) {
        split(H - fth, r.B, r.T);
    }
    return 1;
}

// Opens the font, lays out and draws the string, then sets up the band and the output header. A
// null font means the built-in one. Returns 1 or the value of fail; the locals release FreeType's
// objects on each way out.
int render(TextOp& op, const Args& a, const char* font, const std::vector<const char*>& attachments) {
    QEngState* st = &op.state;
    FtLibrary library;
    if (!library.open()) return fail(st, msg::processing, -1, "%s: Error loading FreeType library.", op_name);
    Streams streams;
    Render r;
    const FT_Long index = a.has_index ? a.index : 0;
    bool builtin = font == nullptr;
    if (!builtin) {
        char head[4] = {};
        // A file that cannot be opened here is not reported yet: builtin stays false and the
        // stream open below gives the error.
        if (QEngIO* io = QEngIO_FileName(font, "r"); io != nullptr) {
            const int got = QEngIOReadBytes(io, head, 4);
            io->close(io);
            if (got >= 4 && std::memcmp(head, "ICF", 3) == 0) {
                QEngError("%s: Warning - Orvel ICF fonts not supported, using default font.\n", op_name);
                builtin = true;
            }
        }
    }
    FT_Error e = 0;
    if (builtin) {
        // FreeType reads the array in place without copying it, which works because it outlives
        // the face.
        e = FT_New_Memory_Face(library.get(), builtin_font, FT_Long(builtin_font_size), index, &r.face);
    } else if (FT_Stream s = streams.open(font, e); s != nullptr) {
        FT_Open_Args args{};
        args.flags = FT_OPEN_STREAM;
        args.stream = s;
        e = FT_Open_Face(library.get(), &args, index, &r.face);
    }
    if (e == FT_Err_Unknown_File_Format) return fail(st, msg::processing, -1, "%s: Invalid or unsupported font file.", op_name);
    if (e != 0 || r.face == nullptr) return fail(st, msg::file_open, -1, "%s: Error loading font file.", op_name);
    // Closes the face on the early returns. It is declared after streams and library and so is
    // destroyed before them, which FreeType needs: ending the face calls the close functions of
    // its stream records.
    std::unique_ptr<FT_FaceRec_, FT_Error (*)(FT_Face)> face(r.face, FT_Done_Face);
    for (const char* path : attachments) {
        FT_Stream s = streams.open(path, e);
        // A null stream leaves the open error in e, so both kinds of failure reach the tests
        // below, and a single bad attachment ends the operation.
        if (s != nullptr) {
            FT_Open_Args args{};
            args.flags = FT_OPEN_STREAM;
            args.stream = s;
            e = FT_Attach_Stream(r.face, &args);
        }
        if (e == FT_Err_Unknown_File_Format)
            return fail(st, msg::processing, -1, "%s: Invalid or unsupported font attachment file.", op_name);
        if (e != 0) return fail(st, msg::file_open, -1, "%s: Error loading font attachment file.", op_name);
    }

    const char* text = a.string.get();
    const int n = QEngUTF8StrLen(text);
    if (n < 1) return fail(st, msg::arguments, -1, "%s: Error parsing arguments.", op_name);
    // One entry per character, not per byte; the loop below reads the code at p and then steps
    // over it.
    r.glyphs.resize(std::size_t(n));
    const char* p = text;
    for (Glyph& g : r.glyphs) {
        g.code = QEngUTF8NextChar(p);
        p = QEngUTF8Inc(p);
    }
    // Asking for kerning has no effect on a face without kerning data that FT_Get_Kerning can use.
    r.kern = a.kerning && FT_HAS_KERNING(r.face);

    const Mode mode = a.has_box ? Mode::box
                      : a.has_abox ? Mode::abox
                      : a.has_fit ? Mode::fit
                      : a.has_afit ? Mode::afit
                      : a.has_height ? Mode::height
                      : a.has_theight ? Mode::theight
                                      : Mode::plain;
    // The two-value option wins over the single one, and 100 applies when neither is given.
    const int hres = a.has_ares ? a.ares[0] : a.has_res ? a.res : 100;
    const int vres = a.has_ares ? a.ares[1] : a.has_res ? a.res : 100;
    // The box is shared by the string's bytes, as many as its characters for ASCII.
    const int bytes = int(std::strlen(text));
    const int sized = size_text(r, a, mode, bytes, hres, vres);
    if (sized == -2) return fail(st, msg::processing, -1, "%s: Error setting font size.", op_name);
    if (sized != 1) return fail(st, msg::processing, -1, "%s: Error rendering the string.", op_name);
    if (const int d = draw(r, op); d != 1) return d;
    const int baseline = int(op.height - r.T + (r.box.y_min >> 6));

    // The output's description.
    const QEngColor colour = a.has_space ? QEngStr2Clr(a.space.get()) : QENG_COLOR_RGB_LINEAR;
    const int parts = QEngGetImageParts(colour);
    // The mask takes a slot in the per-part arrays as well, hence the one extra.
    if (parts < 1 || parts + 1 > int(QENG_HDR_MAX_PARTS))
        return fail(st, msg::arguments, -1, "%s: Unknown colour space \"%s\".", op_name, a.space.get() ? a.space.get() : "");
    // Ended by hand so that a failure can be reported; release comes first, or the unique_ptr
    // would end the face a second time. The text is already in op.coverage, so the face is no
    // longer needed.
    if (face.release() != nullptr && FT_Done_Face(r.face) != 0)
        return fail(st, msg::processing, -1, "%s: Error freeing FreeType face.", op_name);
    r.face = nullptr;

    int depths[QENG_HDR_MAX_PARTS], line[QENG_HDR_MAX_PARTS] = {};
    std::fill(std::begin(depths), std::end(depths), 8);
    const int total = QEngCalcBytesArray(line, parts + 1, depths, op.width);
    if (total <= 0) return fail(st, msg::processing, -1, "%s: Error rendering the string.", op_name);
    op.line_bytes = std::size_t(total);
    // The mask is the last part of a line, so it starts its own length before the end.
    op.mask_offset = std::size_t(total - line[parts]);

    // One chunk, and a band whose image parts hold their sample values for good.
    op.out_list[0] = &op.out_chunk;
    op.state.outChunks = op.out_list;
    // Zeroed first, so any bytes of a line beyond the op.width samples of a part stay 0.
    op.band.assign(op.line_bytes * std::size_t(op.band_lines), 0);
    unsigned char values[QENG_HDR_MAX_PARTS] = {};
    // A part without a value of its own repeats the one before, and with no colours at all
    // everything is 0. For three parts, 255 alone gives 255, 255, 255, and 255 with 128 gives 255,
    // 128, 128. Only the low 8 bits count, so 300 becomes 44.
    for (int i = 0; i < parts; ++i)
        values[i] = i < a.colors.count() ? static_cast<unsigned char>(a.colors[i] & 0xff) : i > 0 ? values[i - 1] : 0;
    for (int l = 0; l < op.band_lines; ++l) {
        unsigned char* at = op.band.data() + std::size_t(l) * op.line_bytes;
        for (int i = 0; i < parts; ++i) {
            std::memset(at, values[i], std::size_t(op.width));
            at += line[i];
        }
    }

    QEHdrMethods methods{};
    QEngHeaderStruct* made = nullptr;
    if (!op.headers.make(1) || QEHdrGetManager_Str("internal", "2.1", &methods) != 1 ||
        QEHdrCreateHeader(methods, &made) != 1 || made == nullptr)
        return fail(st, msg::allocation, -1, "%s: Error creating output headers.", op_name);
    // Stored before the next step that can fail, so that the header is reachable from op on those
    // returns too.
    op.headers.put(0, made);
    op.state.outHeaders = op.headers.get();
    QEngHeaderStruct& h = *made;
    h.rest = QEHdrSetHeaderInts(h.rest, "Text", "baseline", &baseline, 1, 1);
    if (h.rest == nullptr) return fail(st, msg::allocation, -1, "%s: Error creating output headers.", op_name);
    h.imageParts = std::uint32_t(parts);
    h.maskParts = 1;
    h.extraParts = 0;
    // Runs to parts inclusive: the last entry describes the mask.
    for (int i = 0; i <= parts; ++i) {
        h.bitsPerSample[i] = 8;
        h.bytesPerLine[i] = std::uint32_t(line[i]);
    }
    h.dims[0] = std::uint32_t(op.width);
    h.dims[1] = std::uint32_t(op.height);
    h.dimCount = 2;
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.compression = 0;
    h.photometry = colour;
    h.minimumChunk = std::uint32_t(total);
    // Multiplied in 64 bits and capped, since a large chunk size could exceed the 32-bit field.
    // With 400 bytes a line and 32 lines it is 12800.
    h.preferredChunk = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(total) * std::uint64_t(op.band_lines), 0xffffffffu));
    return 1;
}

// Checks everything that can be checked before FreeType is started, and resolves the font names to
// paths that stay alive for the whole render call.
int init(TextOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    // The operation has no input images, so the list is just its null end.
    op.in_list[0] = nullptr;
    st->inChunks = op.in_list;
    Args a;
    // The targets are matched to text_args by position: an option added, removed or moved in one
    // list must change in the other at the same place.
    if (opkit::parse_args(argv, text_args,
                          {{&a.has_string, &a.string},
                           {&a.has_res, &a.res},
                           {&a.has_ares, &a.ares[0], &a.ares[1]},
                           {&a.has_font, &a.font},
                           {&a.has_attach, &a.attach},
                           {&a.has_index, &a.index},
                           {&a.has_size, &a.size},
                           {&a.has_asize, &a.asize[0], &a.asize[1]},
                           {&a.has_box, &a.box[0], &a.box[1]},
                           {&a.has_abox, &a.abox[0], &a.abox[1]},
                           {&a.has_fit, &a.fit[0], &a.fit[1]},
                           {&a.has_afit, &a.afit[0], &a.afit[1]},
                           {&a.crop},
                           {&a.has_height, &a.height},
                           {&a.has_theight, &a.theight},
                           {&a.kerning},
                           {&a.has_colors, &a.colors},
                           {&a.has_border, &a.border},
                           {&a.has_fborder, &a.fborder},
                           {&a.has_space, &a.space},
                           {&a.debug},
                           {&a.has_chunk, &a.chunk}}) != 1)
        return fail(st, msg::arguments, -1, "%s: Error parsing arguments.", op_name);
    if (!a.has_string || !a.string) return fail(st, msg::arguments, -1, "%s: No string given.", op_name);
    if (*a.string.get() == '\0') return fail(st, msg::arguments, -1, "%s: Empty string given.", op_name);
    // Done here because later code steps through the string character by character and relies on
    // well-formed sequences.
    if (QEngUTF8StrLen(a.string.get()) < 0) return fail(st, msg::arguments, -1, "%s: The string is not valid UTF-8.", op_name);
    op.band_lines = a.has_chunk ? a.chunk : 32;
    // A band of no lines would be handed out for ever.
    if (op.band_lines < 1) return fail(st, msg::arguments, -1, "%s: The chunk size must be at least 1.", op_name);

    // A box mode's sides divide the sizes: a side below 1 has no text to fit.
    const bool bad_box = (a.has_box && (a.box[0] < 1 || a.box[1] < 1)) || (a.has_abox && (a.abox[0] < 1 || a.abox[1] < 1)) ||
                         (a.has_fit && (a.fit[0] < 1 || a.fit[1] < 1)) || (a.has_afit && (a.afit[0] < 1 || a.afit[1] < 1)) ||
                         (a.has_height && a.height < 1) || (!a.has_height && a.has_theight && a.theight < 1);
    // Each box option given is checked, even one that a higher-ranking option overrides; only
    // theight is passed over when height is given too.
    if (bad_box) return fail(st, msg::arguments, -1, "%s: A box or height must be at least 1 pixel.", op_name);

    // Stays null when no font is named, which render takes as the request for the built-in font.
    std::unique_ptr<char, void (*)(void*)> font(nullptr, qeng_internal_free);
    if (a.has_font && a.font) {
        // The name is tried as given first and then under fonts/; only when both fail is it an
        // error.
        font.reset(QEngFindFile(a.font.get(), "", "."));
        if (!font) {
            std::string relative = std::string("fonts/") + a.font.get();
            font.reset(QEngFindFile(relative.c_str(), "", nullptr));
        }
        if (!font) return fail(st, msg::processing, -1, "%s: Error finding font file.", op_name);
    }
    // Owns the path strings that attachments points into. Moving a unique_ptr leaves its string
    // where it is, so the plain pointers stay good as the vector grows.
    std::vector<std::unique_ptr<char, void (*)(void*)>> found;
    std::vector<const char*> attachments;
    for (int k = 0; a.has_attach && k < a.attach.count(); ++k) {
        const char* name = a.attach[k];
        // A null name gives a null path and ends in the same error as a file that is not found.
        std::unique_ptr<char, void (*)(void*)> path(name != nullptr ? QEngFindFile(name, "", ".") : nullptr, qeng_internal_free);
        if (!path && name != nullptr) path.reset(QEngFindFile((std::string("fonts/") + name).c_str(), "", nullptr));
        if (!path) return fail(st, msg::processing, -1, "%s: Error finding font attachment file.", op_name);
        attachments.push_back(path.get());
        found.push_back(std::move(path));
    }
    return render(op, a, font.get(), attachments);
}

}  // namespace

// The C entry point: it ties the TextOp record, init and text_process together. argv is captured
// by reference and used only by init.
extern "C" IMGFORGE_API int QEngText(QEngArgv argv, QEngState** state) {
    return opkit::run_plain_op<TextOp>(state, op_name, text_process, [&](TextOp& op) { return init(op, argv); });
}

// Shares text_args with the parser, so the described options are those that init accepts;
// inputs(0) agrees with the empty input list set there.
extern const QEngFuncDesc text_descriptor = opkit::Describe("text", "QEngText", QEngText)
                                                .args(text_args)
                                                .inputs(0)
                                                .synchronous(false)
                                                .about("renders an aliased  mask to an image of a textual string (text in image out)",
                                                       "file://${QE_RELEASE}/doc/xml/qeng/text.xml")
                                                .categories(text_categories);

}  // namespace imgforge::render
