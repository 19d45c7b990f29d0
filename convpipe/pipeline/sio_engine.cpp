// Engine glue of the sources and sinks: header facts, engine headers, operations by name
// and their chains, and the row reader and writer between engine chunks and rasters.
//
// A raster keeps a row's first pixel in the most significant bits of a 32-bit word held in
// the machine's order; an engine line keeps it in the first byte's top bits. Rows are
// copied as bytes and each word's bytes reversed afterwards (reader) or on the way out
// (writer). A 1-bit raster holds 1 for ink; a 1-bit engine stream says its polarity in
// its colour code (klinear 21: 1 is black), and the reader turns the others over.
#include "pipeline/sio_engine.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "pixr_binarize.h"
#include "pixr_scale.h"
#include "pixr_ops.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_desc.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "tfxpixr.h"

namespace convpipe::sio {

namespace {

// Dots per centimetre to dots per inch.
constexpr double cm_per_inch = 2.54;
// Sets both the preferred chunk size that make_header records and the number of rows
// RowWriter::next packs at a time, so the writer's chunks match what its header announces.
constexpr int chunk_lines = 32;
// Passes a chain may make without any stage moving before it counts as stuck.
constexpr int stall_passes = 64;

// Compares without regard to case. The loop stops at the end of the shorter text, so the final
// test is true only when both ended together: "cm" matches "CM" but not "cmx". Neither pointer may
// be null.
bool same_text(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

// Reads one number from the header's "Origin" group. A null header or a failed lookup gives 0,
// which the callers below take as "not recorded".
double header_double(QEngHeaderStruct* h, const char* field) {
    double v = 0;
    int n = 1;
    if (h == nullptr || QEHdrGetHeaderDoubles(h->rest, "Origin", field, &v, &n) != 1) return 0;
    return v;
}

int parts_of(const QEngHeaderStruct* h) { return int(h->imageParts); }

}  // namespace

// Engine arguments are passed as words holding addresses, so a value handed over this way has to
// outlive the call that reads it.
QEngWord word(const void* p) { return reinterpret_cast<QEngWord>(p); }

// ---- Header facts ----

bool header_has_resolution(QEngHeaderStruct* h) { return header_double(h, "resolution") > 1; }

// Works out x and y in dots per inch. The aspect is x over y, so a resolution of 200 with aspect 2
// gives 200 x 100. Values recorded per centimetre are scaled last, both axes alike: 100 per
// centimetre becomes 254.
Resolution header_resolution(QEngHeaderStruct* h, double fallback) {
    const double res = header_double(h, "resolution");
    // Written as a negated comparison so that a NaN takes the fallback too, along with a missing
    // resolution and values up to 1.
    if (!(res > 1)) return {fallback, fallback};
    Resolution r{res, res};
    const double aspect = header_double(h, "aspect");
    if (aspect > 0) r.y = res / aspect;
    const char* units = h != nullptr ? QEHdrGetHeaderParam(h->rest, "Origin", "units") : nullptr;
    if (units != nullptr && (same_text(units, "centimeter") || same_text(units, "cm"))) {
        r.x *= cm_per_inch;
        r.y *= cm_per_inch;
    }
    return r;
}

// Turns an engine compression code into the single-bit flag used in attributes and raster info.
// Codes 11 to 14 share one flag, and a code with no entry, such as 5, gives 0.
int32_t compression_flag(int code) {
    switch (code) {
    case 0: return 1;
    case 1: return 32;
    case 2: return 4;
    case 3: return 16;
    case 4: return 8;
    case 6: return 16384;
    case 10: return 524288;
    default: return code >= 11 && code <= 14 ? 131072 : 0;
    }
}

// The total depth decides which part is filled: 1 bit goes to the binary part, 8 or 24 bits to the
// contone part, and the other part is cleared. At another depth, such as 16, neither part is
// touched and the caller's values stay.
void attributes_from_header(QEngHeaderStruct* h, SioAttributes& a) {
    const int bits = int(h->bitsPerSample[0]) * parts_of(h);
    const Resolution r = header_resolution(h);
    const SioPart part{bits, compression_flag(h->compression), 0, 0, int32_t(r.x), int32_t(r.y)};
    if (bits == 1) {
        a.binary = part;
        a.contone = SioPart{};
    } else if (bits == 8 || bits == 24) {
        a.contone = part;
        a.binary = SioPart{};
    }
}

// Fills the info from an uncompressed or compressed header alike. A header with a single dimension
// reports height 0. Colour model and space go by the number of parts first, then by whether the
// samples have 8 bits.
void raster_info_from_header(QEngHeaderStruct* h, SioRasterInfo& info) {
    const Resolution r = header_resolution(h);
    info.width = int32_t(h->dims[0]);
    info.height = h->dimCount >= 2 ? int32_t(h->dims[1]) : 0;
    info.bitsPerPixel = int32_t(h->bitsPerSample[0]) * parts_of(h);
    info.compressed = compression_flag(h->compression);
    info.xResolution = int32_t(r.x);
    info.yResolution = int32_t(r.y);
    if (parts_of(h) >= 2) {
        info.colorModel = 7;
        info.colorSpace = 3;
    } else if (h->bitsPerSample[0] == 8) {
        info.colorModel = 3;
        info.colorSpace = 2;
    } else {
        info.colorModel = 1;
        info.colorSpace = 1;
    }
}

// ---- Headers ----

HeaderPtr make_header(int width, int height, int bits, int line_bytes, int parts, int colour,
                      int compression, int interleave) {
    // Builds an internal two-dimensional header, or returns null for an unlisted interleave, a
    // part count out of range or an empty size. line_bytes is the length of one stored line, so
    // with pixel interleave it has to cover the samples of all parts together.
    if (interleave != QENG_INTERLEAVE_SCANLINE && interleave != QENG_INTERLEAVE_PIXEL &&
        interleave != QENG_INTERLEAVE_COMPRESSION)
        return nullptr;
    if (parts < 1 || parts > QENG_HDR_MAX_PARTS || width < 1 || height < 1) return nullptr;
    QEHdrMethods m{};
    QEngHeaderStruct* made = nullptr;
    if (QEHdrGetManager_Str("internal", "2.1", &m) != 1 || QEHdrCreateHeader(m, &made) != 1)
        return nullptr;
    // From here the HeaderPtr owns the header, and the caller receives that ownership on return.
    HeaderPtr h{made};
    h->type = QENG_HDR_TYPE_INTERNAL;
    h->imageParts = std::uint32_t(parts);
    h->dimCount = 2;
    h->dims[0] = std::uint32_t(width);
    h->dims[1] = std::uint32_t(height);
    h->interleave = interleave;
    h->compression = compression;
    h->photometry = colour;
    // Pixel interleave keeps the parts together in one line, so one line length is filled in. The
    // other layouts have a line for each part: three parts give three lengths and three
    // separations.
    const int each = interleave == QENG_INTERLEAVE_PIXEL ? 1 : parts;
    for (int i = 0; i < parts; ++i) h->bitsPerSample[i] = std::uint32_t(bits);
    for (int i = 0; i < each; ++i) h->bytesPerLine[i] = std::uint32_t(line_bytes);
    // The total is derived from the fields set above, so the line lengths must be in place before
    // this call. Both chunk sizes below depend on it.
    const int total = QEngHeaderGetTotalBytes(h.get());
    auto* image = reinterpret_cast<QEngImageHeader*>(h.get());
    image->lineBytes = std::uint32_t(total);
    image->separations = std::uint32_t(each);
    h->minimumChunk = std::uint32_t(total);
    h->preferredChunk = std::uint32_t(total) * chunk_lines;
    return h;
}

// Reads v as a fixed layout: 0 to 2 the white point, 6 to 14 the primaries, 15 to 17 the gammas,
// so v must hold 18 values. Groups left at their neutral values are not saved. Returns the
// engine's codes, where 1 is success, and stops at the first failure.
int save_colour_metadata(QEngHeaderStruct* h, const double* v) {
    double truncated = 0;
    // Adding 0.9 before truncating makes a component of 0 count as 0 and one of 0.96 count as 1,
    // so an all-zero white point is taken as not given.
    for (int i = 0; i < 3; ++i) truncated += std::trunc(v[i] + 0.9);
    if (truncated != 0) {
        QEngWhitePoint wp{};
        const double xyz[3] = {v[0], v[1], v[2]};
        if (int r = QEngSetWhitePoint(&wp, 3, xyz); r != 1) return r;
        if (int r = QEngSaveWhitePoint(h, &wp); r != 1) return r;
    }
    const int parts = std::max(1, parts_of(h));
    const double* gamma = v + 15;
    bool nonlinear = false;
    for (int i = 0; i < parts && i < 3; ++i) nonlinear |= gamma[i] != 1.0;
    if (nonlinear) {
        QEngNonLinParams nl{};
        if (int r = QEngAssignNonLin(&nl, QEngColor(h->photometry)); r != 1) return r;
        // The engine takes one gamma for the whole stream. A single part uses its own, and with
        // more parts the second one's value stands for them: gammas 1.8, 2.2, 2.0 save 2.2.
        nl.gamma = parts == 1 ? gamma[0] : gamma[std::min(1, parts - 1)];
        nl.offset = 0;
        // The top value comes from QEngAssignNonLin, so this line has to stay after that call.
        nl.topOffset = nl.top;
        if (int r = QEngSaveNonLinParams(h, &nl); r != 1) return r;
    }
    const double* prim = v + 6;
    if (std::any_of(prim, prim + 9, [](double x) { return x != 0; })) {
        QEngPrimInfo p{};
        if (int r = QEngSetPrimInfo(&p, 4, prim); r != 1) return r;
        if (int r = QEngSavePrimInfo(h, &p); r != 1) return r;
    }
    return 1;
}

// ---- Colour codes ----

int colour_of_raster_model(int model, int depth) {
    // Gives the engine colour code for a raster's model, with 0 for a model that has no entry. The
    // depth matters for model 5 alone.
    switch (model) {
    case 1: return 111;
    case 2: return 107;
    case 3: return 4;
    case 4: return 5;
    // Only a 1-bit grey raster holds 1 for black; 4-bit ones read 0 as black as 8-bit do.
    case 5: return depth == 1 ? 21 : 1;
    case 7: return 15;
    default: return 0;
    }
}

// Many codes fold into one model, so a trip through a raster may change the code: 18 becomes model
// 1, which goes back out as 111. Code 21 has no entry and gives 0; RowReader::start then picks the
// model from the number of parts.
int raster_model_of_colour(int c) {
    switch (c) {
    case 1: case 22: case 23: case 108: return 5;
    case 2: case 18: case 19: case 100: case 105: case 111: return 1;
    case 4: return 3;
    case 5: return 4;
    case 6: case 107: return 2;
    case 15: return 7;
    default: return 0;
    }
}

// Code 23 becomes 111 here but 1 in layer_colour, so the two functions are not interchangeable.
int normalised_colour(int c) {
    if (c == 23) return 111;
    if (c == 117 || c == 118) return 1;
    return c;
}

int layer_colour(int c) { return c == 23 ? 1 : c; }

// ---- Operations ----

EngineOp& EngineOp::operator=(EngineOp&& o) noexcept {
    // The operation held so far is ended before the other's state is taken over, and the source is
    // emptied so that one object alone ends that state. Without the self test, end() would drop
    // the very state being moved.
    if (this != &o) {
        end();
        st_ = o.st_;
        name_ = std::move(o.name_);
        o.st_ = nullptr;
    }
    return *this;
}

// Ends an operation still held, then looks up and initialises the new one. args is taken by value
// because the end marker is appended to it. Callers build the entries without that marker and
// compare the result with 1.
int EngineOp::start(const char* name, std::vector<QEngWord> args) {
    end();
    name_ = name;
    QEngInitPoint init = nullptr;
    if (QEngLoadInitPointByName(name, &init) != 1 || init == nullptr) return SIO_INTERNAL;
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    const int r = QEngCallInit(init, args.data(), &st);
    // The state is stored before the result is looked at, because an init that failed may still
    // have made one, and end() then releases it.
    st_ = st;
    if (r != 1) end();
    return r;
}

// The member is cleared before the engine call, so ending twice is harmless: the second call finds
// no state and returns 1.
int EngineOp::end() {
    QEngState* st = st_;
    st_ = nullptr;
    return st != nullptr ? QEngCallEnd(st) : 1;
}

// The header array ends with a null entry. Checking the entries before i keeps the read inside the
// array: with one output, index 1 returns the end marker itself and index 2 stops at it.
QEngHeaderStruct* EngineOp::output(int i) const {
    QEngHeaderStruct** h = outputs();
    if (h == nullptr) return nullptr;
    for (int k = 0; k < i; ++k)
        if (h[k] == nullptr) return nullptr;
    return h[i];
}

// Walks the null-terminated chunk array in the same way as output(), so an index past the end
// gives null.
QEngChunk* EngineOp::in(int i) const {
    if (st_ == nullptr || st_->inChunks == nullptr) return nullptr;
    for (int k = 0; k < i; ++k)
        if (st_->inChunks[k] == nullptr) return nullptr;
    return st_->inChunks[i];
}

QEngChunk* EngineOp::out(int i) const {
    if (st_ == nullptr || st_->outChunks == nullptr) return nullptr;
    for (int k = 0; k < i; ++k)
        if (st_->outChunks[k] == nullptr) return nullptr;
    return st_->outChunks[i];
}

// Gives an empty string when no operation is held or the engine has no message, so callers can use
// the result without a null test.
std::string EngineOp::message() const {
    const char* m = st_ != nullptr ? QEngGetErrorMsg(st_) : nullptr;
    return m != nullptr ? m : "";
}

namespace {
// An argument entry is a keyword, its value words and a closing 0. The start functions below
// append their own entries in this form, and EngineOp::start closes the list.
std::vector<QEngWord> input_entry(QEngHeaderStruct** in) { return {word("input:h"), word(in), 0}; }
}  // namespace

// bits is this function's own parameter, passed by address; it stays alive until op.start returns.
int start_convert(EngineOp& op, QEngHeaderStruct** in, int bits) {
    auto a = input_entry(in);
    a.insert(a.end(), {word("to:#i"), word(&bits), 0});
    return op.start("convert", a);
}

// A colour without an engine name returns 0 before op is touched, so an operation it already holds
// goes on unchanged. Callers see this as a failure, since success is 1.
int start_changespace(EngineOp& op, QEngHeaderStruct** in, int colour) {
    const char* name = nullptr;
    switch (colour) {
    case 1: name = "gray"; break;
    case 2: name = "qrgb"; break;
    case 15: name = "ycbcr"; break;
    case 18: name = "devicergb"; break;
    case 21: name = "klinear"; break;
    case 22: name = "sgray"; break;
    case 23: name = "devicegray"; break;
    case 111: name = "srgb"; break;
    default: return 0;
    }
    auto a = input_entry(in);
    a.insert(a.end(), {word("outspace:s"), word(name), 0, word("expert:"), 0});
    return op.start("changespace", a);
}

// Interleave 1 asks for pixel order; whatever else is passed asks for scanline order.
int start_interleave(EngineOp& op, QEngHeaderStruct** in, int interleave) {
    auto a = input_entry(in);
    a.insert(a.end(), {word(interleave == 1 ? "pixel:" : "scanline:"), 0});
    return op.start("interleave", a);
}

int start_rotate(EngineOp& op, QEngHeaderStruct** in, int angle) {
    auto a = input_entry(in);
    a.insert(a.end(), {word("iangle:i"), word(&angle), 0});
    return op.start("rotate", a);
}

int start_scale(EngineOp& op, QEngHeaderStruct** in, double x, double y) {
    auto a = input_entry(in);
    a.insert(a.end(), {word("afactor:ff"), word(&x), word(&y), 0, word("near:"), 0});
    return op.start("scale", a);
}

// A three-part colour reads values[0] to values[2], while others read values[0] alone. The closing
// 0 is pushed after the optional words, so that the three values form a single "colors" entry.
int start_solidcolor(EngineOp& op, QEngHeaderStruct** in, int colour, const int* values, bool invert) {
    auto a = input_entry(in);
    a.insert(a.end(), {word("space:s"), word(QEngClr2Str(QEngColor(colour))), 0});
    if (invert) a.insert(a.end(), {word("invert:"), 0});
    a.insert(a.end(), {word("colors:#i"), word(&values[0])});
    if (QEngGetImageParts(QEngColor(colour)) == 3) a.insert(a.end(), {word(&values[1]), word(&values[2])});
    a.push_back(0);
    return op.start("solidcolor", a);
}

// A negative length means it is not known, and the length entry is then left out.
int start_readmem(EngineOp& op, QEngHeaderStruct** in, const void* data, int length) {
    std::vector<QEngWord> a{word("memhandle:v"), word(data), 0};
    auto i = input_entry(in);
    a.insert(a.end(), i.begin(), i.end());
    if (length >= 0) a.insert(a.end(), {word("memhandlelen:i"), word(&length), 0});
    return op.start("readmem", a);
}

// Runs the stages once in order, handing each stage's output chunk to the next. Returns 1 when
// something moved, 2 when nothing did, and 0 or a negative value on failure. *out receives the
// last stage's chunk, which may be empty while the stages are still filling up.
int OpChain::pass(const QEngChunk* input, QEngChunk* out) {
    QEngChunk carry{};
    bool have = input != nullptr;
    if (have) carry = *input;
    bool moved = false;
    for (std::size_t k = 0; k < ops_.size(); ++k) {
        QEngState* s = ops_[k].state();
        if (s == nullptr) return -1;
        // Later stages have their input overwritten even when the carry is empty, so they do not
        // see the previous pass's chunk again. The first stage's input is left alone when the
        // caller supplies none.
        if (k > 0 || have) {
            if (QEngChunk* c = ops_[k].in(0)) *c = carry;
        }
        // Cleared so that a stage which is finished or gives nothing passes on an empty chunk
        // rather than its own input.
        carry = QEngChunk{};
        if (done_[k]) continue;
        const int p = QEngCallProcess(s);
        // A result of 0 is a failure only when the state has its error mark set; otherwise the
        // stage simply had no output this time.
        if (p < 0 || (p == 0 && s->error)) return p < 0 ? p : 0;
        if (p != 0)
            if (QEngChunk* c = ops_[k].out(0)) carry = *c;
        if (carry.lines > 0 || carry.bytes > 0) moved = true;
        // An end mark counts as movement even without lines, so a stage finishing empty does not
        // push the chain towards its stall limit.
        if (carry.flags & QENG_CHUNK_LAST) {
            done_[k] = true;
            moved = true;
        }
    }
    if (out != nullptr) *out = carry;
    return moved ? 1 : 2;
}

// Repeats passes until the last stage gives lines or its end mark. Returns 1 with a chunk, the
// failing code of a pass, or -1 after 64 passes in a row in which nothing moved.
int OpChain::next(const QEngChunk* input, QEngChunk* out) {
    *out = QEngChunk{};
    for (int idle = 0; idle < stall_passes;) {
        const int r = pass(input, out);
        // The caller's chunk goes in on the first pass only; leaving it set would feed the same
        // lines again on the next one.
        input = nullptr;
        if (r != 1 && r != 2) return r;
        if (out->lines > 0 || (out->flags & QENG_CHUNK_LAST)) return 1;
        // Reached when next is called after the last stage has finished: the answer is 1 with an
        // empty chunk, not a stall.
        if (!done_.empty() && done_.back()) return 1;
        idle = r == 2 ? idle + 1 : 0;
    }
    return -1;
}

int OpChain::end() {
    int result = 1;
    // Last stage first: its input chunks point into the stage before it.
    for (auto it = ops_.rbegin(); it != ops_.rend(); ++it) {
        // Every stage is ended even after one fails, and the first failure met is the one
        // returned.
        const int r = it->end();
        if (r != 1 && result == 1) result = r;
    }
    ops_.clear();
    done_.clear();
    return result;
}

// ---- Rows ----

namespace {

// What the row code needs to know of a raster. The origins hold one address per channel, pointing
// into the raster, so they are good only while it lives.
struct RasterFacts {
    int32_t channels = 0, width = 0, height = 0, depth = 0, stride = 0, model = 0;
    int32_t x_res = 0, y_res = 0;
    std::vector<std::uint8_t*> origin;
};

int32_t facts_of(IPWState* ipw, Pixr* raster, RasterFacts& f) {
    if (pixrGetChannelCount(ipw, raster, &f.channels) || pixrGetWidth(ipw, raster, &f.width) ||
        pixrGetHeight(ipw, raster, &f.height) || pixrGetDepth(ipw, raster, &f.depth) ||
        pixrGetStride(ipw, raster, &f.stride) || pixrGetColorModel(ipw, raster, &f.model) ||
        pixrGetResolution(ipw, raster, &f.x_res, &f.y_res))
        return ipc_failure;
    f.origin.assign(std::size_t(f.channels), nullptr);
    for (int32_t c = 0; c < f.channels; ++c) {
        Pixr* ch = nullptr;
        void* o = nullptr;
        if (pixrGetChannel(ipw, raster, c, &ch) || pixrGetImageOrigin(ipw, ch, &o)) return ipc_failure;
        f.origin[std::size_t(c)] = static_cast<std::uint8_t*>(o);
    }
    return SIO_OK;
}

// Bits of a row's last byte that lie past the width.
std::uint8_t pad_mask(int width, int depth) {
    // Counts the bits used in the last byte, in 64 bits so that wide rows do not overflow. For
    // width 13 at depth 1, 5 bits are used and the mask is 0xF8. A row that fills its last byte
    // gives 0xFF.
    const int used = int((std::int64_t(width) * depth) % 8);
    return used == 0 ? 0xFF : std::uint8_t(0xFF << (8 - used));
}

}  // namespace

// Destroys a raster that was never handed over. finish() clears raster_, so one already given to
// the caller is not affected.
RowReader::~RowReader() { pixrDestroy(ipw_, &raster_); }

// Checks that the stream is uncompressed and laid out in a way append() can copy, then makes the
// raster. The sizes stored here are the bounds append() relies on, so a layout must be accepted
// here before it is handled there.
int32_t RowReader::start(IPWState* ipw, QEngHeaderStruct* h, int32_t x_res, int32_t y_res) {
    ipw_ = ipw;
    if (h == nullptr || h->type != QENG_HDR_TYPE_INTERNAL || h->compression != 0) return SIO_INTERNAL;
    parts_ = parts_of(h);
    interleave_ = h->interleave;
    bits_ = int(h->bitsPerSample[0]);
    width_ = int(h->dims[0]);
    height_ = h->dimCount >= 2 ? int32_t(h->dims[1]) : 0;
    line_bytes_ = h->bytesPerLine[0];
    total_bytes_ = std::size_t(QEngHeaderGetTotalBytes(h));
    if (parts_ != 1 && parts_ != 3) return SIO_INTERNAL;
    // append() splits pixel-interleaved colour a byte at a time, which needs 8-bit samples.
    if (parts_ == 3 && interleave_ == QENG_INTERLEAVE_PIXEL && bits_ != 8) return SIO_INTERNAL;
    if (interleave_ != QENG_INTERLEAVE_PIXEL && interleave_ != QENG_INTERLEAVE_SCANLINE)
        return SIO_INTERNAL;
    row_bytes_ = (std::size_t(width_) * std::size_t(bits_) + 7) / 8;
    const std::size_t need = parts_ == 3 && interleave_ == QENG_INTERLEAVE_PIXEL ? 3 * row_bytes_ : row_bytes_;
    if (width_ < 1 || height_ < 1 || line_bytes_ < need) return SIO_INTERNAL;
    // append() reads part c at c * line_bytes_, so a full line must reach over three of them.
    if (parts_ == 3 && interleave_ == QENG_INTERLEAVE_SCANLINE && total_bytes_ < 3 * line_bytes_) return SIO_INTERNAL;
    int model = raster_model_of_colour(h->photometry);
    // For a colour code without a model, one part is taken as model 5 and three parts as model 1.
    if (model == 0) model = parts_ == 1 ? 5 : 1;
    // A 1-bit raster holds 1 for ink: streams that say 0 is black are turned over.
    invert_ = bits_ == 1 && h->photometry != QENG_COLOR_K_LINEAR && h->photometry != 118;
    // Rasters of the pipeline carry the 32-pixel frame the page routines work in.
    if (pixrCreate(ipw, width_, height_, bits_, x_res, y_res, 32, parts_, model, nullptr, &raster_))
        return ipc_failure;
    RasterFacts f;
    if (facts_of(ipw, raster_, f)) return ipc_failure;
    origin_ = f.origin;
    stride_ = f.stride;
    return SIO_OK;
}

// Copies the chunk's lines below the rows already stored. An empty chunk is accepted and changes
// nothing. The bytes stay in stream order until finish() runs.
int32_t RowReader::append(const QEngChunk& chunk) {
    if (raster_ == nullptr) return SIO_INTERNAL;
    if (chunk.lines <= 0) return SIO_OK;
    // A scanline-interleaved colour line holds each part's row in turn.
    const bool planes = parts_ == 3 && interleave_ == QENG_INTERLEAVE_SCANLINE;
    const std::int64_t rows = chunk.lines;
    const std::size_t step = total_bytes_;
    // Tested before a row is copied: the lines must fit in the rows still open, and the chunk must
    // hold a full step for each of them.
    if (rows > height_ - row_ || chunk.data == nullptr || chunk.bytes < 0 ||
        std::uint64_t(chunk.bytes) < std::uint64_t(rows) * step)
        return SIO_INTERNAL;
    const std::uint8_t mask = pad_mask(width_, bits_);
    const std::uint8_t* line = chunk.data;
    for (std::int64_t r = 0; r < rows; ++r, ++row_) {
        const std::ptrdiff_t at = std::ptrdiff_t(row_) * stride_;
        if (parts_ == 1) {
            std::uint8_t* dst = origin_[0] + at;
            std::memcpy(dst, line, row_bytes_);
            if (invert_)
                for (std::size_t i = 0; i < row_bytes_; ++i) dst[i] = std::uint8_t(~dst[i]);
            // Clears the bits past the width. Turning a row over would otherwise leave ones there,
            // which a 1-bit raster reads as ink.
            dst[row_bytes_ - 1] &= mask;
            line += step;
        } else if (planes) {
            for (int c = 0; c < 3; ++c) std::memcpy(origin_[std::size_t(c)] + at, line + std::size_t(c) * line_bytes_, row_bytes_);
            line += step;
        } else {
            std::uint8_t* d[3] = {origin_[0] + at, origin_[1] + at, origin_[2] + at};
            for (int x = 0; x < width_; ++x)
                for (int c = 0; c < 3; ++c) d[c][x] = line[3 * x + c];
            line += step;
        }
    }
    return SIO_OK;
}

// Reverses the bytes of each word in place and gives the raster to the caller. It does not check
// that all rows have arrived; read_chain_raster does that first. A second call fails, because the
// raster is gone by then.
int32_t RowReader::finish(Pixr** raster) {
    *raster = nullptr;
    if (raster_ == nullptr) return SIO_INTERNAL;
    // Bytes of a row rounded up to whole words: 37 pixels at 1 bit need two words, so 8 bytes.
    const std::size_t words = (std::size_t(width_) * std::size_t(bits_) + 31) / 32 * 4;
    for (std::uint8_t* o : origin_)
        for (int32_t r = 0; r < height_; ++r) pixrSwapWordBytes(o + std::ptrdiff_t(r) * stride_, words, 1);
    *raster = raster_;
    raster_ = nullptr;
    return SIO_OK;
}

// Pulls chunks until the raster is full, then ends the chain, and hands the raster over only if
// both went well. On an early failure the chain is left for the caller to end.
int32_t read_chain_raster(OpChain& chain, IPWState* ipw, int32_t x_res, int32_t y_res, Pixr** raster) {
    *raster = nullptr;
    RowReader reader;
    if (int32_t rc = reader.start(ipw, chain.output(), x_res, y_res)) return rc;
    while (reader.rows() < reader.height()) {
        QEngChunk c{};
        if (chain.next(nullptr, &c) != 1) return SIO_INTERNAL;
        if (int32_t rc = reader.append(c)) return rc;
        // A stream that ends short of the height is an error, not a partly filled raster.
        if ((c.flags & QENG_CHUNK_LAST) && reader.rows() < reader.height()) return SIO_INTERNAL;
    }
    if (chain.end() != 1) return SIO_INTERNAL;
    return reader.finish(raster);
}

// Turns lines of four 8-bit samples per pixel into a three-channel raster by folding the fourth
// sample into the other three. Like read_chain_raster it needs all rows and a clean end of the
// chain.
int32_t four_samples_raster(OpChain& chain, IPWState* ipw, int32_t width, int32_t height, int32_t x_res,
                            int32_t y_res, FourSamples form, Pixr** raster) {
    *raster = nullptr;
    const QEngHeaderStruct* h = chain.output();
    if (h == nullptr || h->bitsPerSample[0] != 8 || int32_t(h->dims[0]) != width) return SIO_INTERNAL;
    const int total = QEngHeaderGetTotalBytes(h);
    if (total < 4 * width) return SIO_INTERNAL;
    Pixr* made = nullptr;
    if (pixrCreate(ipw, width, height, 8, x_res, y_res, 32, 3, 1, nullptr, &made)) return SIO_IPC;
    // Destroys the new raster on the error returns below; the success path disarms it by clearing
    // its pointer.
    struct Drop {
        IPWState* ipw;
        Pixr* raster;
        ~Drop() { pixrDestroy(ipw, &raster); }
    } drop{ipw, made};
    std::uint8_t* origin[3] = {};
    int32_t stride = 0;
    for (int32_t c = 0; c < 3; ++c) {
        Pixr* ch = nullptr;
        void* o = nullptr;
        if (pixrGetChannel(ipw, made, c, &ch) || pixrGetImageOrigin(ipw, ch, &o) || pixrGetStride(ipw, ch, &stride))
            return SIO_IPC;
        origin[c] = static_cast<std::uint8_t*>(o);
    }
    for (int32_t y = 0; y < height;) {
        QEngChunk c{};
        if (chain.next(nullptr, &c) != 1) return SIO_INTERNAL;
        // Lines beyond the height are ignored here, whereas RowReader::append refuses them.
        const int32_t lines = std::min(std::max(c.lines, 0), height - y);
        // Dividing the byte count by the line length, rather than multiplying the lines, keeps the
        // test free of overflow.
        if (lines > 0 && (c.data == nullptr || c.bytes < 0 || std::size_t(c.bytes) / std::size_t(total) < std::size_t(lines)))
            return SIO_INTERNAL;
        for (int32_t k = 0; k < lines; ++k, ++y) {
            const std::uint8_t* in = c.data + std::size_t(k) * std::size_t(total);
            const std::ptrdiff_t row = std::ptrdiff_t(y) * stride;
            // Samples are placed straight into word order, so no swap follows: x ^ 3 sends pixels
            // 0, 1, 2, 3 to bytes 3, 2, 1, 0 of their word.
            for (int32_t x = 0; x < width; ++x, in += 4) {
                // Raster rows are 32-bit words with the first pixel in the high byte.
                const std::ptrdiff_t at = row + std::ptrdiff_t(std::size_t(x) ^ 3u);
                for (int ch = 0; ch < 3; ++ch) {
                    unsigned v;
                    // Adding 127 before dividing by 255 rounds to nearest. With alpha, sample 100
                    // at 128 is laid over white and gives 177. Inverted inks 200 and 128 give 100,
                    // as do plain inks 55 and 127. The results stay within 0 to 255.
                    if (form == FourSamples::alpha) v = (in[ch] * unsigned(in[3]) + 255u * (255u - in[3]) + 127u) / 255u;
                    else if (form == FourSamples::inverted_inks) v = (in[ch] * unsigned(in[3]) + 127u) / 255u;
                    else v = ((255u - in[ch]) * (255u - in[3]) + 127u) / 255u;
                    origin[ch][at] = std::uint8_t(v);
                }
            }
        }
        if ((c.flags & QENG_CHUNK_LAST) && y < height) return SIO_INTERNAL;
    }
    if (chain.end() != 1) return SIO_INTERNAL;
    *raster = made;
    // The caller owns the raster now, so the guard must not destroy it.
    drop.raster = nullptr;
    return SIO_OK;
}

// Takes one channel of whatever depth, or three channels of 8 bits, and prepares the header and
// buffers for next(). The raster is not copied: next() reads through the origins kept here, so it
// must outlive the writer's use.
int32_t RowWriter::start(IPWState* ipw, Pixr* raster, int interleave) {
    ipw_ = ipw;
    RasterFacts f;
    if (raster == nullptr || facts_of(ipw, raster, f)) return ipc_failure;
    if ((f.channels != 1 && f.channels != 3) || (f.channels == 3 && f.depth != 8)) return SIO_INTERNAL;
    parts_ = f.channels;
    interleave_ = parts_ == 1 ? QENG_INTERLEAVE_SCANLINE : interleave;
    depth_ = f.depth;
    width_ = f.width;
    height_ = f.height;
    stride_ = f.stride;
    origin_.assign(f.origin.begin(), f.origin.end());
    row_bytes_ = (std::size_t(width_) * std::size_t(depth_) + 7) / 8;
    const bool pixel = interleave_ == QENG_INTERLEAVE_PIXEL;
    line_bytes_ = pixel ? 3 * row_bytes_ : row_bytes_;
    // One part lies the same either way: the header says what the caller asked for, as
    // writers that take pixel interleave only (writejpg) refuse a grey stream otherwise.
    header_ = make_header(width_, height_, depth_, int(line_bytes_), parts_,
                          colour_of_raster_model(f.model, depth_), 0, interleave);
    if (!header_) return SIO_INTERNAL;
    // The raster's resolution goes with the stream, in whole dots per inch.
    const double xr = std::floor((f.x_res + 0x8000) / 65536.0), yr = std::floor((f.y_res + 0x8000) / 65536.0);
    // The raster's resolutions are 16.16 fixed point and 0x8000 is one half, so 19660800 becomes
    // 300. A resolution that rounds to 0 is not recorded.
    if (xr > 0) {
        QEngHeaderStruct* h = header_.get();
        h->rest = QEHdrSetHeaderDoubles(h->rest, "Origin", "resolution", &xr, 1, 1);
        // The aspect is written only when the axes differ, in the form header_resolution reads:
        // 200 x 100 is stored as resolution 200 and aspect 2.
        if (yr > 0 && yr != xr) {
            const double aspect = xr / yr;
            h->rest = QEHdrSetHeaderDoubles(h->rest, "Origin", "aspect", &aspect, 1, 1);
        }
    }
    list_ = HeaderList(header_.get());
    const std::size_t words = (std::size_t(width_) * std::size_t(depth_) + 31) / 32 * 4;
    // Room for 32 packed lines of all parts plus one row of whole words, since the last copy in
    // next() may run past its packed length.
    buffer_.assign(std::size_t(chunk_lines) * line_bytes_ * (pixel ? 1 : parts_) + words, 0);
    planes_.assign(3 * words, 0);
    row_ = 0;
    return SIO_OK;
}

// Packs up to 32 rows into the writer's own buffer, so a chunk's data is good only until the next
// call. A raster of 70 rows gives chunks of 32, 32 and 6, the last one marked as the end.
int32_t RowWriter::next(QEngChunk& chunk) {
    chunk = QEngChunk{};
    if (!header_) return SIO_INTERNAL;
    const int32_t rows = std::min<int32_t>(chunk_lines, height_ - row_);
    const std::size_t words = (std::size_t(width_) * std::size_t(depth_) + 31) / 32 * 4;
    std::uint8_t* out = buffer_.data();
    const bool pixel = parts_ == 3 && interleave_ == QENG_INTERLEAVE_PIXEL;
    for (int32_t r = 0; r < rows; ++r, ++row_) {
        const std::ptrdiff_t at = std::ptrdiff_t(row_) * stride_;
        if (!pixel) {
            for (int c = 0; c < parts_; ++c) {
                // The swap works on whole words; the buffer has a word of room past the end.
                std::memcpy(out, origin_[std::size_t(c)] + at, words);
                // Must run before out moves on. A 13-pixel 1-bit row is copied as 4 bytes but
                // advances 2, so the next row overwrites the spare bytes.
                pixrSwapWordBytes(out, words, 1);
                out += line_bytes_;
            }
        } else {
            for (int c = 0; c < 3; ++c) {
                // Each channel's row is put into stream order in its own scratch plane first, so
                // the loop below can pick samples by plain pixel index.
                std::uint8_t* p = planes_.data() + std::size_t(c) * words;
                std::memcpy(p, origin_[std::size_t(c)] + at, words);
                pixrSwapWordBytes(p, words, 1);
            }
            for (int x = 0; x < width_; ++x)
                for (int c = 0; c < 3; ++c) out[3 * x + c] = planes_[std::size_t(c) * words + std::size_t(x)];
            out += line_bytes_;
        }
    }
    chunk.data = buffer_.data();
    chunk.lines = rows;
    // Counts the packed lines alone; the spare bytes after the last row are left out.
    chunk.bytes = int(out - buffer_.data());
    chunk.capacity = int(buffer_.size());
    if (row_ >= height_) chunk.flags = QENG_CHUNK_LAST;
    return SIO_OK;
}

// Gives the caller a 1-bit raster of its own. A 1-bit source is copied, so the result can be
// changed or destroyed without touching the source; a deeper one is binarized from its reference
// channel.
int32_t binary_of(IPWState* ipw, Pixr* raster, Pixr** binary) {
    *binary = nullptr;
    int32_t depth = 0;
    if (pixrGetDepth(ipw, raster, &depth)) return ipc_failure;
    if (depth == 1) return pixrCopyAddFrame(ipw, raster, binary) ? ipc_failure : SIO_OK;
    Pixr* reference = nullptr;
    if (pixrGetReferenceChannel(ipw, raster, &reference)) return ipc_failure;
    if (pixrBinarize(ipw, reference, 0, 32, binary) != 0) {
        pixrDestroy(ipw, binary);
        return ipc_failure;
    }
    return SIO_OK;
}

// Makes the 1-bit raster on the first call and returns the same pointer afterwards. It belongs to
// the cache, so the caller must not destroy it. If get_pixr fails the cache stays empty and a
// later call tries again.
int32_t cached_binary(IPWState* ipw, void* page, int32_t (*get_pixr)(void*, Pixr**), Pixr** cache, Pixr** out) {
    if (*cache == nullptr) {
        Pixr* raster = nullptr;
        if (int32_t rc = get_pixr(page, &raster)) return rc;
        if (int32_t rc = binary_of(ipw, raster, cache)) return rc;
    }
    *out = *cache;
    return SIO_OK;
}

// Adapts a typed raster getter to a caller that wants an untyped pointer. *out is written even
// when the getter fails, so the result code has to be checked before the pointer is used.
int32_t raster_as_native(void* page, int32_t (*get_pixr)(void*, Pixr**), void** out) {
    Pixr* raster = nullptr;
    if (out == nullptr) return SIO_BAD_PARAMETER;
    const int32_t rc = get_pixr(page, &raster);
    *out = raster;
    return rc;
}

}  // namespace convpipe::sio
