// The pattern every reader and writer operation follows, written once.
//
// A reader has no inputs and one output; a writer has one input and, when it passes the
// stream on, one output. Each keeps one input and/or one output chunk and a one-entry
// output-header list inside its own record, so a running operation allocates nothing per
// chunk. The record is a C++ type deriving from OpRecord; start_op constructs it in the
// engine state's memory (QEngAllocState), names it and stores it through the init point's
// place before anything can fail, and installs an end callback that runs the record's
// destructor before freeing the state: members own their resources (streams, buffers,
// header structures, part file lists) and release them there. This is the plain-state
// counterpart of the operation kit's records (core/opkit.h), for operations whose fields
// are more than zeroed memory; arguments are still bound with opkit::parse_args against the
// descriptor's own list, init points go through opkit::run_init, and descriptors are made
// with opkit::Describe and listed in io/operations.cpp.
//
// Chunk ownership: the data an output chunk points to belongs to the operation until its
// next process call or its end; an input chunk's data belong to the caller and are read
// during one process call only.
//
// Sizes of chunks and windows are computed in 64 bits and refused when they pass what a
// chunk record can carry (an int of bytes).
//
// Cropping: a window (pixels) or fractional window is resolved and clipped once
// (resolve_window), the output line sizes of each part entry come from QEngCalcBytesArray
// for the window width (RowLayout), and crop_row copies each entry's window bits, most
// significant bit first, zeroing the pad bits and bytes the output line adds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/memory.h"
#include "core/messages.h"
#include "qeng_argv.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_io.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "qeng_types.h"

namespace imgforge::io {

// Largest byte count a chunk record carries.
constexpr std::uint64_t max_chunk_bytes = 0x7fffffff;

// The head of every reader and writer record. Standard layout, the engine state first.
struct OpRecord {
    QEngState state;
    QEngChunk in_chunk;
    QEngChunk out_chunk;
    QEngChunk* in_list[2];
    QEngChunk* out_list[2];
    QEngHeaderStruct* out_headers[2];

    // Points the state at the record's one input chunk, output chunk or header list.
    void use_input_chunk() {
        in_list[0] = &in_chunk;
        state.inChunks = in_list;
    }
    void use_output_chunk() {
        out_list[0] = &out_chunk;
        state.outChunks = out_list;
    }
    void use_output_header(QEngHeaderStruct* h) {
        out_headers[0] = h;
        state.outHeaders = out_headers;
    }
    // Hands out lines lines (bytes bytes) at data, a buffer of capacity bytes, as the output
    // chunk, marked last when last; 1, the result of a process call that delivers.
    int deliver(unsigned char* data, std::uint64_t lines, std::uint64_t bytes, std::size_t capacity, bool last) {
        out_chunk = QEngChunk{};
        out_chunk.data = data;
        out_chunk.lines = int(lines);
        out_chunk.bytes = int(bytes);
        out_chunk.capacity = int(capacity);
        out_chunk.flags = last ? QENG_CHUNK_LAST : 0;
        return 1;
    }
};

template <class T>
T& record_of(QEngState* st) {
    return static_cast<T&>(*reinterpret_cast<OpRecord*>(st));
}

template <class T>
int end_record(QEngState* st) {
    if (st == nullptr) return 0;
    record_of<T>(st).~T();
    return QEngFreeState(st);
}

// Makes a T (deriving from OpRecord) in a new engine state, stores the state through
// place, names it and installs the end callback. Null when memory runs out (place then
// holds null); the init point returns 0 then.
template <class T>
T* start_op(QEngState** place, const char* name) {
    static_assert(alignof(T) <= alignof(std::max_align_t), "state memory alignment");
    *place = nullptr;
    QEngState* st = nullptr;
    if (QEngAllocState(&st, sizeof(T)) != 1 || st == nullptr) return nullptr;
    const QEngState base = *st;
    T* op = new (st) T();
    op->state = base;
    op->state.name = name;
    op->state.endPoint = end_record<T>;
    *place = &op->state;
    return op;
}

// Records a message on the state and returns code, for "return fail(...)" lines.
int fail(QEngState* st, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

// A stream with its owner: closed by the destructor unless borrowed.
class Stream {
public:
    Stream() = default;
    Stream(QEngIO* io, bool owned) : io_(io), owned_(owned) {}
    Stream(Stream&& o) noexcept : io_(o.io_), owned_(o.owned_) { o.io_ = nullptr; }
    Stream& operator=(Stream&& o) noexcept {
        if (this != &o) {
            close();
            io_ = o.io_;
            owned_ = o.owned_;
            o.io_ = nullptr;
        }
        return *this;
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() { close(); }

    QEngIO* get() const { return io_; }
    explicit operator bool() const { return io_ != nullptr; }
    // Closes an owned stream; true unless its close reported a failure.
    bool close();

private:
    QEngIO* io_ = nullptr;
    bool owned_ = false;
};

// The ways an operation's arguments name a file or stream; the operation fills those it
// takes and open_stream tries them in this order: filename, fid, fd, fp, io, standard
// stream. A stream given ready ("io:v") is borrowed.
struct StreamArgs {
    const char* filename = nullptr;
    bool has_fid = false;
    int fid = -1;
    bool has_fd = false;
    int fd = -1;
    std::FILE* fp = nullptr;
    QEngIO* io = nullptr;
};
enum class Direction { read, write };
// The stream named, opened "rb" (read) or "wb" (write); an empty Stream on failure.
Stream open_stream(const StreamArgs& a, Direction d);
// open_stream into `into`; 1, or, with text recorded, the init result of the failure: 0
// under "QE-06" when memory ran out, else -1 under "QE-05".
int open_or_fail(QEngState* st, Stream& into, const StreamArgs& a, Direction d, const char* text);

// Bytes of a stream read ahead in blocks, for readers that take a file a byte or a code at
// a time; large reads bypass the block. A read error counts as the end of the stream.
class InputBuffer {
public:
    explicit InputBuffer(std::size_t block_bytes = std::size_t{1} << 16) : block_(block_bytes) {}
    void attach(QEngIO* io) { io_ = io; }
    // The next byte, or -1 at the end.
    int get() {
        if (pos_ == len_ && !fill()) return -1;
        return buf_[pos_++];
    }
    // Reads up to n bytes into p: the number read (fewer only at the end).
    std::uint64_t read(unsigned char* p, std::uint64_t n);
    // The bytes read ahead and not yet taken, refilled when none are left: a decoder walks
    // them in place and hands back with consume() how many it took. Empty at the end.
    std::pair<const unsigned char*, std::size_t> window() {
        if (pos_ == len_ && !fill()) return {nullptr, 0};
        return {buf_.data() + pos_, len_ - pos_};
    }
    void consume(std::size_t n) { pos_ += n; }

private:
    bool fill();
    QEngIO* io_ = nullptr;
    std::size_t block_;
    std::vector<unsigned char> buf_;
    std::size_t pos_ = 0, len_ = 0;
};

// dst[i] = 255 - src[i] for n bytes, by vectors where the engine runs them; dst may be src.
void complement_bytes(unsigned char* dst, const unsigned char* src, std::size_t n);

// Writes n bytes at p to the stream: false when it takes fewer.
[[nodiscard]] bool write_all(QEngIO* io, const unsigned char* p, std::uint64_t n);

// The named ways a reader's arguments give its input, in open_stream's order.
StreamArgs read_args(int has_name, const char* name, int has_fid, int fid, int has_fd, int fd, int has_fp, void* fp);

// The end of a writer that writes lines as they come. report_unfinished prints a "QE-08"
// message naming who and returns 0 when lines_short lines of the image never came (the
// output lacks them), else 1; close_output closes an owned stream and gives rc, or 0 with
// a "QE-08" message printed when rc was 1 and the close failed.
int report_unfinished(const char* who, std::uint64_t lines_short);
int close_output(const char* who, Stream& out, int rc);

// The file a writer opens by name, remembered so that a write that fails leaves nothing
// that looks finished: discard removes the file when this writer brought it into being, and
// never a file that was there before (one it appends to or overwrites, a device such as
// /dev/full) nor a stream the caller handed over.
class CreatedFile {
public:
    // Call just before opening name for writing (null: no file by name).
    void before_open(const char* name);
    // Removes the file when it did not exist before; later calls do nothing.
    void discard();

private:
    std::string name_;
    bool made_ = false;
};

// Joins a folder and a name with "/".
std::string join_path(const char* folder, const char* name);

// Resolves "window:wi" / "fwindow:wf" against a width x height image and clips the result.
// whole is set when the window is the whole image (no cropping). On an error the message
// (prefix, then "Can't specify both window and fwindow." or "Bad fwindow given.") is
// recorded and nullopt returned.
struct WindowChoice {
    QEngWin win;
    bool crop;
};
std::optional<WindowChoice> resolve_window(QEngState* st, const char* prefix, bool has_win,
                                           const QEngWin& win, bool has_fwin,
                                           const QEngFWin& fwin, int width, int height);

// The part entries of one scanline and their sizes in the input and in the window.
struct RowLayout {
    unsigned entries = 0;           // 1 for pixel interleave, else one per part
    unsigned samples = 1;           // samples per entry
    int bits[QENG_HDR_MAX_PARTS] = {};
    std::uint64_t in_bytes[QENG_HDR_MAX_PARTS] = {};
    std::uint64_t out_bytes[QENG_HDR_MAX_PARTS] = {};
    std::uint64_t in_total = 0;
    std::uint64_t out_total = 0;
    QEngWin win{};
    bool crop = false;
};

// Fills entries, samples, bits and the input sizes from a description: interleave, the
// three part counts, bits and bytes per entry. False (with a message under prefix) when the
// parts pass 36 or a size is out of range.
bool describe_rows(QEngState* st, const char* prefix, RowLayout& r, int interleave,
                   std::uint64_t image_parts, std::uint64_t mask_parts,
                   std::uint64_t omega_parts, const int* bits, int bits_count,
                   const int* bytes, int bytes_count);

// Sets the window and the output sizes: QEngCalcBytesArray for the window width when
// cropping, else the input sizes. False with a message when the window line cannot be
// laid out or an input line is too short for its window bits.
bool lay_out_window(QEngState* st, const char* prefix, RowLayout& r, const WindowChoice& w);

// Cuts one input row to the window, entry by entry, into out_total bytes at dst.
void crop_row(const RowLayout& r, const unsigned char* src, unsigned char* dst);

// CIELab a* and b*: TIFF stores them signed, the engine offset by half the range, which is
// the top bit of each sample flipped. Flips samples first .. first + count - 1 of each of
// pixels pixels (samples apart) of 1 to 8 bits (packed, most significant bit first) or 16
// bits (the machine's order); other depths are left as they are.
void flip_lab(unsigned char* line, std::uint64_t pixels, unsigned samples, unsigned bits, unsigned first,
              unsigned count);

// The header list passed as "input:h": its first structure, or null.
inline QEngHeaderStruct* first_header(void* list) {
    auto** l = static_cast<QEngHeaderStruct**>(list);
    return l != nullptr ? l[0] : nullptr;
}

// A header structure freed through its own free method.
struct HeaderFree {
    void operator()(QEngHeaderStruct* h) const noexcept {
        if (h != nullptr && h->free != nullptr) h->free(h);
    }
};
using HeaderPtr = std::unique_ptr<QEngHeaderStruct, HeaderFree>;

// A header text freed with QEHdrFree.
struct HdrFree {
    void operator()(QEHdr* h) const noexcept;
};
using HdrPtr = std::unique_ptr<QEHdr, HdrFree>;

// True when the argument vector came from a data-flow graph node (the graph appends
// "qflow_engine:v" to every node's vector).
bool from_graph_node(QEngArgv argv);

// Parses an address written in the C run time's "%p" form; nullopt when it is not one.
std::optional<void*> parse_address(const char* text);

}  // namespace imgforge::io
