// What the sources and sinks that work through engine operations share: header facts read
// into the SIO records, engine headers made with colour metadata, operations started by
// name and run as chains, and raster rows moved between engine chunks and rasters.
//
// Results follow the engine where an engine call is passed on (1 success, 0 or -1
// failure) and the SIO codes elsewhere (0 success); each function says which.
#ifndef CONVPIPE_SIO_ENGINE_H
#define CONVPIPE_SIO_ENGINE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/sio.h"
#include "qeng_hdrmgr.h"
#include "qeng_state.h"

namespace convpipe::sio {

struct HeaderFree {
    void operator()(QEngHeaderStruct* h) const noexcept {
        if (h != nullptr && h->free != nullptr) h->free(h);
    }
};
using HeaderPtr = std::unique_ptr<QEngHeaderStruct, HeaderFree>;

// Bit-level failures become this SIO code.
constexpr int32_t ipc_failure = SIO_IPC;

// ---- Header facts ----

struct Resolution {
    double x = 0, y = 0;
};
// The Origin section's resolution ("resolution", "aspect", "units" cm), else the default.
Resolution header_resolution(QEngHeaderStruct* h, double fallback = 72);
// True when the header says a resolution at all.
bool header_has_resolution(QEngHeaderStruct* h);
void attributes_from_header(QEngHeaderStruct* h, SioAttributes& a);
void raster_info_from_header(QEngHeaderStruct* h, SioRasterInfo& info);
// The SIO compression flag of an engine compression code.
int32_t compression_flag(int engine_code);

// ---- Headers ----

// An "internal" "2.1" header; null for an interleave other than 0, 1 and 3, or when the
// engine cannot make one.
HeaderPtr make_header(int width, int height, int bits, int line_bytes, int parts, int colour,
                      int compression, int interleave);
// White point, three spare values, nine primaries, then one gamma per part: the engine
// records for those that are set. 1, or the first engine result other than 1.
int save_colour_metadata(QEngHeaderStruct* h, const double* values);

// ---- Colour codes ----

int colour_of_raster_model(int model, int depth);
int raster_model_of_colour(int colour);
int normalised_colour(int colour);
int layer_colour(int colour);

// ---- Operations ----

// A null-ended list of one header, as "input:h" takes it.
struct HeaderList {
    QEngHeaderStruct* list[2] = {nullptr, nullptr};
    explicit HeaderList(QEngHeaderStruct* h = nullptr) { list[0] = h; }
};

QEngWord word(const void* p);

// One engine operation's state, ended when it goes.
class EngineOp {
public:
    EngineOp() = default;
    EngineOp(const EngineOp&) = delete;
    EngineOp& operator=(const EngineOp&) = delete;
    EngineOp(EngineOp&& o) noexcept : st_(o.st_), name_(std::move(o.name_)) { o.st_ = nullptr; }
    EngineOp& operator=(EngineOp&& o) noexcept;
    ~EngineOp() { end(); }

    // Binds the operation and starts it with the entries given (without the end word).
    // 1 started; 12 when the operation cannot be bound; the init point's other results
    // (the state, when one was made, is ended).
    int start(const char* name, std::vector<QEngWord> args);
    // The end's result (1 when the operation finished its work); 1 when none runs.
    int end();
    QEngState* state() const { return st_; }
    explicit operator bool() const { return st_ != nullptr; }
    QEngHeaderStruct** outputs() const { return st_ != nullptr ? st_->outHeaders : nullptr; }
    QEngHeaderStruct* output(int i = 0) const;
    QEngChunk* in(int i = 0) const;
    QEngChunk* out(int i = 0) const;
    std::string message() const;
    const std::string& name() const { return name_; }

private:
    QEngState* st_ = nullptr;
    std::string name_;
};

// The SIO code of an operation's start: 0 started, 12 otherwise.
inline int32_t started_or_internal(int r) { return r == 1 ? SIO_OK : SIO_INTERNAL; }

// The named forms: each begins with "input:h" and the input headers.
int start_convert(EngineOp& op, QEngHeaderStruct** in, int bits);
// 0 for a colour code without a name (no operation is made).
int start_changespace(EngineOp& op, QEngHeaderStruct** in, int colour);
int start_interleave(EngineOp& op, QEngHeaderStruct** in, int interleave);
int start_rotate(EngineOp& op, QEngHeaderStruct** in, int angle);
int start_scale(EngineOp& op, QEngHeaderStruct** in, double x, double y);
// Paints colour (one value, or three for a three-part space) where the mask's first part is
// set, or where it is clear with invert.
int start_solidcolor(EngineOp& op, QEngHeaderStruct** in, int colour, const int* values, bool invert);
// "memhandle:v"; with length >= 0 also "memhandlelen:i".
int start_readmem(EngineOp& op, QEngHeaderStruct** in, const void* data, int length);

// A linear run of operations: each pass gives every stage the output its predecessor gave
// in the same pass, as the engine's own runner does.
class OpChain {
public:
    OpChain() = default;
    OpChain(OpChain&&) = default;
    OpChain& operator=(OpChain&&) = default;
    void add(EngineOp op) { ops_.push_back(std::move(op)); done_.push_back(false); }
    bool empty() const { return ops_.empty(); }
    std::size_t size() const { return ops_.size(); }
    EngineOp& at(std::size_t i) { return ops_[i]; }
    EngineOp& back() { return ops_.back(); }
    QEngHeaderStruct** outputs() const { return ops_.empty() ? nullptr : ops_.back().outputs(); }
    QEngHeaderStruct* output() const { return ops_.empty() ? nullptr : ops_.back().output(); }
    // Runs passes until the last stage gives lines or its last chunk; the first stage gets
    // input (null: nothing, for a reader). *out is the last stage's chunk (borrowed until
    // the next call). 1; the failing process result; -1 when the chain stops moving.
    int next(const QEngChunk* input, QEngChunk* out);
    // The stages after the first are fed from the first's output: one pass, for chains
    // whose first stage is fed by the caller on every call.
    int pass(const QEngChunk* input, QEngChunk* out);
    // Ends every stage; the first result other than 1, else 1.
    int end();

private:
    std::vector<EngineOp> ops_;
    std::vector<bool> done_;
};

// ---- Rows between chunks and rasters ----

// Fills a raster from an engine stream of one part, or three parts in either interleave.
class RowReader {
public:
    RowReader() = default;
    RowReader(const RowReader&) = delete;
    RowReader& operator=(const RowReader&) = delete;
    ~RowReader();
    // 0; 12 for a header of another architecture or layout; 32 when the raster cannot be
    // made. Resolutions in 16.16 form.
    int32_t start(IPWState* ipw, QEngHeaderStruct* h, int32_t x_res, int32_t y_res);
    // Appends the chunk's lines; 12 for a chunk that runs past the raster or is short.
    int32_t append(const QEngChunk& chunk);
    int32_t rows() const { return row_; }
    int32_t height() const { return height_; }
    // Puts every word in raster order and hands over the raster (null on failure).
    int32_t finish(Pixr** raster);

private:
    IPWState* ipw_ = nullptr;
    Pixr* raster_ = nullptr;
    int parts_ = 0, interleave_ = 0, bits_ = 0, width_ = 0;
    int32_t height_ = 0, row_ = 0;
    std::size_t line_bytes_ = 0, total_bytes_ = 0, row_bytes_ = 0;
    bool invert_ = false;
    std::vector<std::uint8_t*> origin_;
    int32_t stride_ = 0;
};

// A chain's whole output read into a new raster through a RowReader, the chain ended:
// 0; RowReader's codes; 12 when the chain stops short. Resolutions in 16.16 form.
int32_t read_chain_raster(OpChain& chain, IPWState* ipw, int32_t x_res, int32_t y_res, Pixr** raster);

// What four 8-bit samples a pixel stand for.
enum class FourSamples { inks, inverted_inks, alpha };
// A chain's pixel-interleaved output of four 8-bit samples (CMYK, or RGB and alpha), width
// by height, as the RGB raster it makes on white paper, the chain ended: inks each take
// their share off white and black off all three, R = (255 - C)(255 - K) / 255, no colour
// profile applied (Adobe's inverted inks likewise); RGB with alpha is laid over white, its
// alpha taken as unassociated. 0; 32 when the raster cannot be made; 12 for a short or odd
// stream.
int32_t four_samples_raster(OpChain& chain, IPWState* ipw, int32_t width, int32_t height, int32_t x_res,
                            int32_t y_res, FourSamples form, Pixr** raster);

// Takes a raster's rows out as engine chunks of 32 lines.
class RowWriter {
public:
    // 0; 12 for a raster of another channel count or depth; 32 for a bad raster.
    int32_t start(IPWState* ipw, Pixr* raster, int interleave);
    QEngHeaderStruct* header() const { return header_.get(); }
    QEngHeaderStruct** headers() { return list_.list; }
    // The next chunk (borrowed until the next call); the last is marked.
    int32_t next(QEngChunk& chunk);
    bool done() const { return row_ >= height_; }
    int32_t height() const { return height_; }

private:
    IPWState* ipw_ = nullptr;
    HeaderPtr header_;
    HeaderList list_;
    int parts_ = 1, interleave_ = 0, depth_ = 0, width_ = 0;
    int32_t height_ = 0, row_ = 0, stride_ = 0;
    std::size_t row_bytes_ = 0, line_bytes_ = 0;
    std::vector<const std::uint8_t*> origin_;
    std::vector<std::uint8_t> buffer_, planes_;
};

// Feeds a whole stream from one producer into a consumer until height lines are in.
// The 1-bit raster of the sources: a framed copy of a 1-bit raster, else the reference
// channel binarised. 0; 32 on a bit-level failure.
int32_t binary_of(IPWState* ipw, Pixr* raster, Pixr** binary);
// The 1-bit raster a page keeps in *cache, made on first use from the raster its getPixr
// slot gives; *out borrows it. 0, or the slot's or binary_of's failure.
int32_t cached_binary(IPWState* ipw, void* page, int32_t (*get_pixr)(void*, Pixr**), Pixr** cache, Pixr** out);
// The getNative slot of a page whose native kind is its raster: *out the raster its
// getPixr slot gives (null when that fails). The slot's result.
int32_t raster_as_native(void* page, int32_t (*get_pixr)(void*, Pixr**), void** out);

}  // namespace convpipe::sio

#endif  // CONVPIPE_SIO_ENGINE_H
