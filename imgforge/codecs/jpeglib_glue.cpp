// The libjpeg glue (jpeglib_glue.h): error manager, byte buffer, sources, destinations.
#include "codecs/jpeglib_glue.h"

#include <jerror.h>

#include <algorithm>
#include <cstring>

#include "qeng_jpeg.h"
#include "qeng_memory.h"

namespace imgforge::jpegglue {
namespace {

// The smallest buffer worth allocating: a few coded units.
constexpr std::size_t first_block = 4096;

// The cast holds because pub is the first member of ErrorManager and install() hands out its
// address for the codec's err field.
ErrorManager& manager_of(j_common_ptr c) {
    return *reinterpret_cast<ErrorManager*>(c->err);
}

// Formats the text and calls the sink first, because nothing after the longjmp runs. The jump
// needs a live run() frame: e.jump is filled by the setjmp there, so a libjpeg call made outside
// run() has no place to land.
[[noreturn]] void error_exit(j_common_ptr c) {
    ErrorManager& e = manager_of(c);
    (*c->err->format_message)(c, e.text);
    if (e.on_error != nullptr) e.on_error(e.context, e.text);
    std::longjmp(e.jump, 1);
}

// Uses a local buffer rather than e.text, so a warning doesn't overwrite the message of the last
// failed run.
void output_message(j_common_ptr c) {
    ErrorManager& e = manager_of(c);
    if (e.on_message == nullptr) return;
    char text[JMSG_LENGTH_MAX];
    (*c->err->format_message)(c, text);
    e.on_message(e.context, text);
}

// ---- suspending source

SuspendingSource& suspending_of(j_decompress_ptr d) {
    return *reinterpret_cast<SuspendingSource*>(d->src);
}

void source_nothing(j_decompress_ptr) {}

// Static storage, since libjpeg goes on reading through next_input_byte after the fill call has
// returned.
const JOCTET eoi_marker[2] = {0xFF, JPEG_EOI};

// FALSE makes libjpeg back out of the current unit and report suspension. The source pointers stay
// untouched on that path, so the unread bytes of the unit can be presented again with more behind
// them.
boolean suspending_fill(j_decompress_ptr d) {
    SuspendingSource& s = suspending_of(d);
    if (s.ends_stream) {
        s.at_eoi = 1;
        s.pub.next_input_byte = eoi_marker;
        s.pub.bytes_in_buffer = sizeof eoi_marker;
        return TRUE;
    }
    s.suspended = 1;
    return FALSE;
}

// A skip has no way to report suspension, so the part that can't be met is noted for present().
// With 200 bytes at hand, a skip of 500 uses up all 200 and leaves 300 in pending_skip.
void suspending_skip(j_decompress_ptr d, long n) {
    if (n <= 0) return;
    SuspendingSource& s = suspending_of(d);
    const std::size_t now = std::min(static_cast<std::size_t>(n), s.pub.bytes_in_buffer);
    s.pub.next_input_byte += now;
    s.pub.bytes_in_buffer -= now;
    s.pending_skip += static_cast<std::size_t>(n) - now;
}

// ---- pull source

PullSource& pull_of(j_decompress_ptr d) {
    return *reinterpret_cast<PullSource*>(d->src);
}

boolean pull_fill(j_decompress_ptr d) {
    PullSource& s = pull_of(d);
    const std::size_t n = s.read(s.context, d, s.buffer, sizeof s.buffer);
    s.pub.next_input_byte = s.buffer;
    if (n == 0) {
        // ERREXIT doesn't return: it ends in error_exit and its jump. WARNMS below does return,
        // and decoding goes on with the marker.
        if (!s.started) ERREXIT(d, JERR_INPUT_EMPTY);
        WARNMS(d, JWRN_JPEG_EOF);
        s.buffer[0] = 0xFF;
        s.buffer[1] = JPEG_EOI;
        s.pub.bytes_in_buffer = 2;
        return TRUE;
    }
    s.started = 1;
    s.pub.bytes_in_buffer = n;
    return TRUE;
}

// With 1000 bytes at hand and full reads, a skip of 70000 drops 1000, then a whole buffer of
// 65536, and steps 3464 into the next one.
void pull_skip(j_decompress_ptr d, long n) {
    if (n <= 0) return;
    jpeg_source_mgr& s = *d->src;
    // The fill never suspends, and at the end it gives a marker, so this ends.
    while (n > static_cast<long>(s.bytes_in_buffer)) {
        n -= static_cast<long>(s.bytes_in_buffer);
        (void)(*s.fill_input_buffer)(d);
    }
    s.next_input_byte += n;
    s.bytes_in_buffer -= static_cast<std::size_t>(n);
}

// ---- memory destination

MemoryDestination& memory_of(j_compress_ptr c) {
    return *reinterpret_cast<MemoryDestination*>(c->dest);
}

void destination_nothing(j_compress_ptr) {}

// Points the coder at the free room behind the spill's bytes; false without memory.
bool aim_spill(MemoryDestination& m) {
    m.in_spill = 1;
    // Asking for one byte more than fill guarantees that free_in_buffer is at least 1, as libjpeg
    // needs after an empty call.
    if (m.spill.fill >= m.spill.cap && !m.spill.reserve(m.spill.fill + 1)) return false;
    m.pub.next_output_byte = m.spill.data + m.spill.fill;
    m.pub.free_in_buffer = m.spill.cap - m.spill.fill;
    return true;
}

// libjpeg calls this when no room is left, so in the spill the bytes reach up to cap. A spill of
// 4096 aimed at with fill 1000 now has fill 4096, and aim_spill grows it to 8192, giving 4096 free
// bytes. Outside the spill it was the caller's area that filled up, and coding moves on to the
// spill.
boolean memory_empty(j_compress_ptr c) {
    MemoryDestination& m = memory_of(c);
    if (m.in_spill) {
        m.spill.fill = m.spill.cap;
    } else {
        m.spill.compact();
    }
    if (!aim_spill(m)) ERREXIT1(c, JERR_OUT_OF_MEMORY, 10);
    return TRUE;
}

// ---- writing destination

WritingDestination& writing_of(j_compress_ptr c) {
    return *reinterpret_cast<WritingDestination*>(c->dest);
}

void writing_init(j_compress_ptr c) {
    WritingDestination& w = writing_of(c);
    w.pub.next_output_byte = w.buffer;
    w.pub.free_in_buffer = sizeof w.buffer;
}

// Writes the whole buffer without looking at free_in_buffer: libjpeg's contract is that the buffer
// is full at this call.
boolean writing_empty(j_compress_ptr c) {
    WritingDestination& w = writing_of(c);
    if (!w.write(w.context, w.buffer, sizeof w.buffer, false)) ERREXIT(c, JERR_FILE_WRITE);
    writing_init(c);
    return TRUE;
}

void writing_term(j_compress_ptr c) {
    if (!flush(writing_of(c))) ERREXIT(c, JERR_FILE_WRITE);
}

}  // namespace

// The two callbacks are set after QEngJpegStdError so that they stand over whatever it stored.
// e.jump isn't set here; run() fills it before each call.
jpeg_error_mgr* install(ErrorManager& e, void* context, TextSink on_error, TextSink on_message) {
    QEngJpegStdError(&e.pub);
    e.pub.error_exit = error_exit;
    e.pub.output_message = output_message;
    e.text[0] = '\0';
    e.context = context;
    e.on_error = on_error;
    e.on_message = on_message;
    return &e.pub;
}

// From cap 4096, a request for 5000 gives 8192 and one for 10000 gives 10000. When memory runs
// out, data and cap keep their old values. Growth can move the block, so pointers into data must
// be taken again afterwards.
bool Bytes::reserve(std::size_t n) {
    if (n <= cap) return true;
    const std::size_t grown = std::max({n, 2 * cap, first_block});
    auto* d = static_cast<std::uint8_t*>(qeng_internal_realloc(data, grown));
    if (d == nullptr) return false;
    data = d;
    cap = grown;
    return true;
}

// With start 300 and fill 1000, 700 bytes move to the front and fill becomes 700. The two ranges
// may overlap, hence memmove. Pointers into data no longer match their bytes after this.
void Bytes::compact() {
    if (start == 0) return;
    std::memmove(data, data + start, fill - start);
    fill -= start;
    start = 0;
}

// The source bytes must not lie in this buffer, since compacting or growing it can move them
// before the copy.
bool Bytes::append(const std::uint8_t* bytes, std::size_t n) {
    if (n == 0) return true;
    compact();
    if (!reserve(fill + n)) return false;
    std::memcpy(data + fill, bytes, n);
    fill += n;
    return true;
}

std::size_t Bytes::take(std::uint8_t* out, std::size_t room) {
    const std::size_t n = std::min(unread(), room);
    if (n == 0) return 0;
    std::memcpy(out, data + start, n);
    start += n;
    // Once all is taken, both offsets return to zero, so the next bytes start at the front with
    // nothing to move.
    if (start == fill) clear();
    return n;
}

void release(Bytes& b) {
    qeng_internal_free(b.data);
    b = Bytes{};
}

int dct_method(const char* name) {
    static const char* const names[] = {"int", "int4", "int2", "int1", "fast", "float"};
    int method = 0;
    // A null name skips the loop and an unlisted one matches nothing; both leave method at 0, the
    // index of "int".
    for (int k = 0; name != nullptr && k < 6; ++k)
        if (std::strcmp(name, names[k]) == 0) method = k;
    return method;
}

// d keeps only a pointer to s, so s must stay in place while d is in use. The init and term hooks
// do nothing, as present() sets the read position.
void install(SuspendingSource& s, jpeg_decompress_struct& d) {
    s = SuspendingSource{};
    s.pub.init_source = source_nothing;
    s.pub.fill_input_buffer = suspending_fill;
    s.pub.skip_input_data = suspending_skip;
    s.pub.resync_to_restart = jpeg_resync_to_restart;
    s.pub.term_source = source_nothing;
    d.src = &s.pub;
}

// The bytes are not copied, so p must stay valid while the decoder reads. With 300 bytes still to
// skip, 200 presented bytes all vanish and 100 remain; of the next 500, reading starts at offset
// 100.
void present(SuspendingSource& s, const JOCTET* p, std::size_t n, bool ends_stream) {
    const std::size_t skip = std::min(s.pending_skip, n);
    s.pending_skip -= skip;
    s.pub.next_input_byte = p != nullptr ? p + skip : p;
    s.pub.bytes_in_buffer = n - skip;
    // A skip that runs past the stream's end cannot be met: the marker comes at once.
    s.ends_stream = ends_stream;
    s.suspended = 0;
    s.at_eoi = 0;
}

void install(PullSource& s, jpeg_decompress_struct& d, void* context, ReadBytes read) {
    // Clears only pub, not the large buffer. The zero bytes_in_buffer makes the first read call
    // pull_fill.
    s.pub = jpeg_source_mgr{};
    s.pub.init_source = source_nothing;
    s.pub.fill_input_buffer = pull_fill;
    s.pub.skip_input_data = pull_skip;
    s.pub.resync_to_restart = jpeg_resync_to_restart;
    s.pub.term_source = source_nothing;
    s.context = context;
    s.read = read;
    s.started = 0;
    d.src = &s.pub;
}

// The init hook sets no room, so aim() must come before each libjpeg call that writes, and
// collect() after it.
void install(MemoryDestination& m, jpeg_compress_struct& c) {
    m.pub.init_destination = destination_nothing;
    m.pub.empty_output_buffer = memory_empty;
    m.pub.term_destination = destination_nothing;
    c.dest = &m.pub;
}

bool aim(MemoryDestination& m, std::uint8_t* area, std::size_t room) {
    // An empty area goes straight to the spill: libjpeg stores a byte before it looks
    // at the room left.
    if (m.spill.unread() > 0 || room == 0) {
        m.spill.compact();
        m.area_end = area + room;
        return aim_spill(m);
    }
    m.spill.clear();
    m.in_spill = 0;
    m.area_end = area + room;
    m.pub.next_output_byte = area;
    m.pub.free_in_buffer = room;
    return true;
}

// While the coder writes, spill.fill lags behind; only here is it brought up to the coder's
// position. If aim() started at fill 1000 and 500 bytes were coded, fill becomes 1500.
std::uint8_t* collect(MemoryDestination& m) {
    if (!m.in_spill) return m.pub.next_output_byte;
    m.spill.fill = static_cast<std::size_t>(m.pub.next_output_byte - m.spill.data);
    m.in_spill = 0;
    return m.area_end;
}

void install(WritingDestination& w, jpeg_compress_struct& c, void* context, WriteBytes write) {
    w.pub.init_destination = writing_init;
    w.pub.empty_output_buffer = writing_empty;
    w.pub.term_destination = writing_term;
    w.context = context;
    w.write = write;
    // The room is set here as well as in writing_init, so put() and flush() work without a coder
    // having started.
    w.pub.next_output_byte = w.buffer;
    w.pub.free_in_buffer = sizeof w.buffer;
    c.dest = &w.pub;
}

// Shares buffer and position with the coder, so bytes come out in call order. A full buffer is
// written only when more bytes arrive. With 100 bytes free and n at 70000, it copies 100, writes,
// copies 65536, writes, and leaves 4364 held.
bool put(WritingDestination& w, const JOCTET* bytes, std::size_t n) {
    while (n > 0) {
        if (w.pub.free_in_buffer == 0) {
            if (!w.write(w.context, w.buffer, sizeof w.buffer, false)) return false;
            w.pub.next_output_byte = w.buffer;
            w.pub.free_in_buffer = sizeof w.buffer;
        }
        const std::size_t k = std::min(n, w.pub.free_in_buffer);
        std::memcpy(w.pub.next_output_byte, bytes, k);
        w.pub.next_output_byte += k;
        w.pub.free_in_buffer -= k;
        bytes += k;
        n -= k;
    }
    return true;
}

bool flush(WritingDestination& w) {
    // The count is taken before the position is reset. The write happens even when nothing is
    // held, because the writer must still learn of the end.
    const std::size_t held = sizeof w.buffer - w.pub.free_in_buffer;
    w.pub.next_output_byte = w.buffer;
    w.pub.free_in_buffer = sizeof w.buffer;
    return w.write(w.context, w.buffer, held, true);
}

}  // namespace imgforge::jpegglue
