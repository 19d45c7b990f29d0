// The engine's one binding to the system JPEG library's callbacks: the error manager with
// its recovery point, the byte buffer the coders keep in engine memory, the sources
// (suspending over presented bytes, or pulling from a reader) and the destinations
// (growing in memory, or emptied into a writer).
//
// libjpeg reports an error by calling the error exit, which must not return. Ours formats
// libjpeg's own message into the manager, hands it to the caller's sink and jumps back to
// run(), the one routine that called the library. run() holds no object with a
// destructor, and the call it runs must not either (the jump skips their frames); after
// the jump it destroys the codec object, so a failed coder is never used in its broken
// state and every later call into it fails at once with libjpeg's own message. The
// owner's destroy after that does nothing.
//
// Every record here is plain data, so that records of the C shapes (calloc'd, copied) may
// hold them; engine memory they hold is freed with release().
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

namespace imgforge::jpegglue {

// What a caller does with libjpeg's text; it must not throw (it runs inside libjpeg).
using TextSink = void (*)(void* context, const char* text);

struct ErrorManager {
    jpeg_error_mgr pub;  // first: the codec's err pointer leads back to the manager
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];  // the message of the error that ended the last failed run
    void* context;
    TextSink on_error;    // the error that ends the call, before the jump; optional
    TextSink on_message;  // warnings and traces libjpeg emits; null: dropped
};

// Sets e up with the engine's message table (QEngJpegStdError) and the sinks; returns
// the pointer for the codec's err field.
jpeg_error_mgr* install(ErrorManager& e, void* context, TextSink on_error, TextSink on_message);

// Runs call, which calls into libjpeg with codec. True when it returned; false when
// libjpeg failed (the text is in e.text), codec then destroyed.
template <class Call>
[[nodiscard]] bool run(ErrorManager& e, j_common_ptr codec, Call&& call) {
    if (setjmp(e.jump) != 0) {
        jpeg_destroy(codec);
        return false;
    }
    call();
    return true;
}
template <class Call>
[[nodiscard]] bool run(ErrorManager& e, jpeg_compress_struct& codec, Call&& call) {
    return run(e, reinterpret_cast<j_common_ptr>(&codec), static_cast<Call&&>(call));
}
template <class Call>
[[nodiscard]] bool run(ErrorManager& e, jpeg_decompress_struct& codec, Call&& call) {
    return run(e, reinterpret_cast<j_common_ptr>(&codec), static_cast<Call&&>(call));
}

// Bytes in engine memory, grown on demand; [start, fill) are those not yet taken.
struct Bytes {
    std::uint8_t* data;
    std::size_t cap, start, fill;

    std::size_t unread() const { return fill - start; }
    void clear() { start = fill = 0; }
    // Makes room for n bytes in all (at least twice the old room); false without memory.
    [[nodiscard]] bool reserve(std::size_t n);
    // Moves the unread bytes to the front, so the buffer grows by what waits, not by all
    // that passed through it.
    void compact();
    // Appends n bytes after compacting; false without memory.
    [[nodiscard]] bool append(const std::uint8_t* bytes, std::size_t n);
    // Moves up to room unread bytes to out; returns how many.
    std::size_t take(std::uint8_t* out, std::size_t room);
};
void release(Bytes& b);

// ---- sources

// The bytes presented are all the decoder has: at their end it suspends, or, when they
// end the stream, reads an EOI marker there (so a stream cut short still ends, as
// libjpeg's memory source does). A skip past the bytes at hand waits for the next.
struct SuspendingSource {
    jpeg_source_mgr pub;
    std::size_t pending_skip;
    int ends_stream;  // the presented bytes are the stream's last
    int suspended;    // the decoder asked for more than was presented
    int at_eoi;       // the decoder reads the EOI marker put after the stream
};
void install(SuspendingSource& s, jpeg_decompress_struct& d);
// Presents n bytes at p, the pending skip taken from them first.
void present(SuspendingSource& s, const JOCTET* p, std::size_t n, bool ends_stream);

// Bytes pulled from the caller's reader, which puts up to room bytes into buffer and
// returns how many (0 at the stream's end); it may raise a libjpeg error on codec. An
// empty stream is an error; at the end of one that is not, the decoder warns and reads an
// EOI marker, as libjpeg's file source does.
using ReadBytes = std::size_t (*)(void* context, j_decompress_ptr codec, JOCTET* buffer, std::size_t room);
struct PullSource {
    jpeg_source_mgr pub;
    void* context;
    ReadBytes read;
    int started;  // some byte has been read
    // Large enough that a file is read in a few calls, not one per kilobyte.
    JOCTET buffer[65536];
};
void install(PullSource& s, jpeg_decompress_struct& d, void* context, ReadBytes read);

// ---- destinations

// Coded bytes go to the caller's area and, once it is full, on into the spill, a buffer
// of engine memory that grows as needed: the coder never suspends. Running out of memory
// is libjpeg's out-of-memory error.
struct MemoryDestination {
    jpeg_destination_mgr pub;
    Bytes spill;
    std::uint8_t* area_end;
    int in_spill;
};
// Sets c's destination to m (after the codec is created, which clears it); leaves where
// m is aimed as it is.
void install(MemoryDestination& m, jpeg_compress_struct& c);

// The DCT method an operation's "dct" text names ("int", "int4", "int2", "int1", "fast",
// "float": the index is the method); the accurate integer one for null or another text.
int dct_method(const char* name);

// The same held by an operation record, which owns their buffers: freed with it. (The
// plain forms stay trivially copyable for the records that free them by hand.)
struct OwnedBytes : Bytes {
    OwnedBytes() noexcept : Bytes{} {}
    OwnedBytes(const OwnedBytes&) = delete;
    OwnedBytes& operator=(const OwnedBytes&) = delete;
    ~OwnedBytes() { release(*this); }
};
struct OwnedMemoryDestination : MemoryDestination {
    OwnedMemoryDestination() noexcept : MemoryDestination{} {}
    OwnedMemoryDestination(const OwnedMemoryDestination&) = delete;
    OwnedMemoryDestination& operator=(const OwnedMemoryDestination&) = delete;
    ~OwnedMemoryDestination() { release(spill); }
};
// Aims the next coded bytes at the area [area, area + room) while the spill holds nothing
// unread, else behind the spill; false without memory.
[[nodiscard]] bool aim(MemoryDestination& m, std::uint8_t* area, std::size_t room);
// After a libjpeg call: the spill takes what was coded into it; returns where the bytes
// coded into the area end.
std::uint8_t* collect(MemoryDestination& m);

// Coded bytes gather in a buffer of the destination's own, handed to the caller's writer
// whenever it is full and at the end (then with end set, for the writer to flush). A
// writer that fails is libjpeg's write error.
using WriteBytes = bool (*)(void* context, const JOCTET* bytes, std::size_t n, bool end);
struct WritingDestination {
    jpeg_destination_mgr pub;
    void* context;
    WriteBytes write;
    JOCTET buffer[65536];
};
void install(WritingDestination& w, jpeg_compress_struct& c, void* context, WriteBytes write);
// Bytes that bypass the coder (a stream already coded); false when the writer fails.
[[nodiscard]] bool put(WritingDestination& w, const JOCTET* bytes, std::size_t n);
// Writes what is held and ends; false when the writer fails.
[[nodiscard]] bool flush(WritingDestination& w);

}  // namespace imgforge::jpegglue
