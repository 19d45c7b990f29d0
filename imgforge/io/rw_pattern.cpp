// The reader and writer pattern's shared pieces: messages, streams, windows, part entries
// and bit-exact row cropping (see rw_pattern.h).
#include "io/rw_pattern.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "core/checked.h"
#include "core/rows.h"
#include "ipshared/i_vector.h"
#include "qeng_env.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Gates both the AVX2 routine and the call to it in complement_bytes, so on other processors the
// portable word loop does all the work.
#define RW_X86_VECTORS 1
#endif

namespace imgforge::io {

// Formats into a fixed buffer, cutting longer text at 2047 characters, then hands it on through
// "%s" so that a percent sign in the finished message is not read as a format again.
int fail(QEngState* st, int code, const char* format, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return QEngSetError(st, code, "%s", text);
}

// Forgets the pointer before closing, so a second call finds nothing to close and reports success.
// A borrowed stream is let go without being closed.
bool Stream::close() {
    QEngIO* io = io_;
    io_ = nullptr;
    if (io == nullptr || !owned_) return true;
    return io->close(io) == 1;
}

// The first source present wins, in the order tested here. A negative fid or fd yields an empty
// stream instead of falling through to the next source. Only a.io is borrowed; the others are
// marked as owned, so Stream::close closes them.
Stream open_stream(const StreamArgs& a, Direction d) {
    const bool reading = d == Direction::read;
    if (a.filename != nullptr) return Stream(QEngIO_FileName(a.filename, reading ? "rb" : "wb"), true);
    if (a.has_fid) return Stream(a.fid >= 0 ? QEngIO_HANDLE(a.fid) : nullptr, true);
    if (a.has_fd) return Stream(a.fd >= 0 ? QEngIO_FD(a.fd) : nullptr, true);
    if (a.fp != nullptr) return Stream(QEngIO_FP(a.fp), true);
    if (a.io != nullptr) return Stream(a.io, false);
    return Stream(QEngIO_FP(reading ? stdin : stdout), true);
}

int open_or_fail(QEngState* st, Stream& into, const StreamArgs& a, Direction d, const char* text) {
    // Cleared first so that an ENOMEM left by some earlier call cannot turn a plain open failure
    // into an allocation error.
    errno = 0;
    into = open_stream(a, d);
    if (into) return 1;
    return errno == ENOMEM ? fail(st, msg::allocation, 0, "%s", text) : fail(st, msg::file_open, -1, "%s", text);
}

// Call only once the buffered bytes are used up, because it overwrites them. End of data and a
// read error both leave the buffer empty and return false.
bool InputBuffer::fill() {
    if (io_ == nullptr) return false;
    buf_.resize(block_);
    const int got = io_->read(io_, buf_.data(), int(block_));
    pos_ = 0;
    len_ = got > 0 ? std::size_t(got) : 0;
    return len_ > 0;
}

// Returns the bytes delivered; fewer than n means the input ended or failed. With block_ at 100
// and 30 bytes buffered, a request for 90 copies 30, refills and copies 60 more, while a request
// for 250 copies 30 and reads the other 220 straight into p.
std::uint64_t InputBuffer::read(unsigned char* p, std::uint64_t n) {
    std::uint64_t done = 0;
    while (done < n) {
        if (pos_ == len_) {
            // The direct read is allowed only while the buffer is empty, otherwise later bytes
            // would overtake buffered ones. It saves a copy on large requests.
            if (n - done >= block_ && io_ != nullptr) {
                // The read takes an int count, so larger requests go in pieces of at most 1 GiB.
                const int step = int(std::min<std::uint64_t>(n - done, 1 << 30));
                const int got = QEngIOReadBytes(io_, p + done, step);
                done += std::uint64_t(std::max(got, 0));
                if (got != step) return done;
                continue;
            }
            if (!fill()) return done;
        }
        const std::size_t take = std::size_t(std::min<std::uint64_t>(n - done, len_ - pos_));
        std::memcpy(p + done, buf_.data() + pos_, take);
        pos_ += take;
        done += take;
    }
    return done;
}

#ifdef RW_X86_VECTORS
// Whole groups of 32 bytes; returns the bytes done. Each group is loaded before it is
// stored, so dst may be src.
__attribute__((target("avx2"))) std::size_t complement_bytes_avx2(unsigned char* dst, const unsigned char* src,
                                                                  std::size_t n) {
    const __m256i ones = _mm256_set1_epi8(char(0xFF));
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(a, ones));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), _mm256_xor_si256(b, ones));
    }
    for (; i + 32 <= n; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(a, ones));
    }
    // Tells the caller where to go on: for n = 100 this is 96, one pass of 64 and one of 32,
    // leaving 4 bytes.
    return i;
}
#endif

void complement_bytes(unsigned char* dst, const unsigned char* src, std::size_t n) {
    // Words at a time, each read before it is written: dst may be src itself, and a byte
    // loop that may alias stays scalar at the compiler's cheap vectorising level.
    std::size_t i = 0;
#ifdef RW_X86_VECTORS
    // Chosen at run time, since AVX2 instructions would fault on a processor without them. When it
    // is not taken, i stays 0 and the loops below cover the whole range.
    if (convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2) i = complement_bytes_avx2(dst, src, n);
#endif
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, src + i, 8);
        v = ~v;
        std::memcpy(dst + i, &v, 8);
    }
    for (; i < n; ++i) dst[i] = static_cast<unsigned char>(~src[i]);
}

// Splits the data into int-sized pieces, so 3 GiB goes out as three writes. A short write stops at
// once, with the earlier pieces already written; n = 0 succeeds without touching the stream.
bool write_all(QEngIO* io, const unsigned char* p, std::uint64_t n) {
    while (n > 0) {
        const int step = int(std::min<std::uint64_t>(n, 1 << 30));
        if (QEngIOWriteBytes(io, p, step) != step) return false;
        p += step;
        n -= std::uint64_t(step);
    }
    return true;
}

// Turns flag and value pairs into the form open_stream tests. A name or fp whose flag is off
// becomes null, so a leftover value cannot select a source.
StreamArgs read_args(int has_name, const char* name, int has_fid, int fid, int has_fd, int fd, int has_fp, void* fp) {
    StreamArgs s;
    s.filename = has_name ? name : nullptr;
    s.has_fid = has_fid != 0;
    s.fid = fid;
    s.has_fd = has_fd != 0;
    s.fd = fd;
    s.fp = has_fp ? static_cast<std::FILE*>(fp) : nullptr;
    return s;
}

int report_unfinished(const char* who, std::uint64_t lines_short) {
    if (lines_short == 0) return 1;
    print_error(msg::io, "%s: The image ended %llu lines short; the output is incomplete.\n", who,
                static_cast<unsigned long long>(lines_short));
    return 0;
}

int close_output(const char* who, Stream& out, int rc) {
    // The close comes first in the condition so that it runs even when rc already reports a
    // failure. Its own error is printed only when rc was 1, which keeps a failed close from adding
    // a second message to an earlier error.
    if (!out.close() && rc == 1) {
        print_error(msg::io, "%s: Error closing the output stream.\n", who);
        return 0;
    }
    return rc;
}

// Must run before the output is opened, since opening for writing creates the file and the probe
// would then look at the new one. Only a name that gives -1 here is later deleted by discard, so a
// file identified beforehand is kept.
void CreatedFile::before_open(const char* name) {
    made_ = name != nullptr && QEngIndentifyFile(name) == -1;
    name_ = made_ ? name : "";
}

void CreatedFile::discard() {
    if (made_) QEngDeleteFile(name_.c_str());
    // Makes a repeated discard do nothing.
    made_ = false;
}

// The slash is added unconditionally: "a" and "b" give "a/b", and a null folder with "b" gives
// "/b".
std::string join_path(const char* folder, const char* name) {
    std::string p = folder != nullptr ? folder : "";
    p += '/';
    p += name != nullptr ? name : "";
    return p;
}

void HdrFree::operator()(QEHdr* h) const noexcept { QEHdrFree(h); }

std::optional<WindowChoice> resolve_window(QEngState* st, const char* prefix, bool has_win,
                                           const QEngWin& win, bool has_fwin,
                                           const QEngFWin& fwin, int width, int height) {
    if (has_win && has_fwin) {
        fail(st, -1, "%sCan't specify both window and fwindow.", prefix);
        return std::nullopt;
    }
    WindowChoice c{{0, 0, width, height}, false};
    if (has_fwin && QEngFWinToWin(width, height, &fwin, &c.win) != 1) {
        fail(st, -1, "%sBad fwindow given.", prefix);
        return std::nullopt;
    }
    if (has_win) c.win = win;
    if (has_win || has_fwin) QEngCropWin(width, height, &c.win);
    // Compared after the window has been adjusted, so a window that ends up covering the whole
    // image counts as no crop and lay_out_window keeps the input row sizes.
    c.crop = c.win.x != 0 || c.win.y != 0 || c.win.width != width || c.win.height != height;
    return c;
}

// Fills the input half of the layout and must succeed before lay_out_window, which relies on
// entries, samples, bits and in_bytes. On failure r may be partly written.
bool describe_rows(QEngState* st, const char* prefix, RowLayout& r, int interleave,
                   std::uint64_t image_parts, std::uint64_t mask_parts,
                   std::uint64_t omega_parts, const int* bits, int bits_count,
                   const int* bytes, int bytes_count) {
    const std::uint64_t parts = image_parts + mask_parts + omega_parts;
    if (parts == 0 || parts > QENG_HDR_MAX_PARTS) {
        fail(st, -1, "%sImage must have 1 to 36 parts (%llu given).", prefix,
             static_cast<unsigned long long>(parts));
        return false;
    }
    const bool pixel = interleave == QENG_INTERLEAVE_PIXEL;
    // Pixel interleave packs all parts into one entry. Three image parts and one mask part give
    // one entry of 4 samples; otherwise they give 4 entries of 1 sample each.
    r.entries = pixel ? 1 : static_cast<unsigned>(parts);
    r.samples = pixel ? static_cast<unsigned>(parts) : 1;
    if (bits == nullptr || bytes == nullptr || bits_count < int(r.entries) ||
        bytes_count < int(r.entries)) {
        fail(st, -1, "%sBits and bytes per scanline are needed for each of %u part entries.",
             prefix, r.entries);
        return false;
    }
    r.in_total = 0;
    for (unsigned e = 0; e < r.entries; ++e) {
        if (bits[e] < 1 || bits[e] > 64 || bytes[e] < 0) {
            fail(st, -1, "%sPart entry %u has %d bits per sample and %d bytes per scanline.",
                 prefix, e, bits[e], bytes[e]);
            return false;
        }
        r.bits[e] = bits[e];
        r.in_bytes[e] = static_cast<std::uint64_t>(bytes[e]);
        r.in_total += r.in_bytes[e];
    }
    return true;
}

bool lay_out_window(QEngState* st, const char* prefix, RowLayout& r, const WindowChoice& w) {
    r.win = w.win;
    r.crop = w.crop;
    r.out_total = 0;
    // Without a crop the output sizes are the input sizes, so any padding in the input rows is
    // kept.
    if (!r.crop) {
        for (unsigned e = 0; e < r.entries; ++e) r.out_bytes[e] = r.in_bytes[e];
        r.out_total = r.in_total;
        return true;
    }
    const std::uint64_t pixels = std::uint64_t(r.samples) * std::uint64_t(w.win.width);
    int out[QENG_HDR_MAX_PARTS] = {};
    // The library call takes an int sample count, so a larger product is turned into the same -1
    // that reports its own failure.
    const int total = pixels <= INT32_MAX
                          ? QEngCalcBytesArray(out, int(r.entries), r.bits, int(pixels))
                          : -1;
    if (total < 0) {
        fail(st, -1, "%sThe window's scanline of %llu samples cannot be laid out.", prefix,
             static_cast<unsigned long long>(pixels));
        return false;
    }
    for (unsigned e = 0; e < r.entries; ++e) {
        // The input line must hold the window's last bit, or the cut would read past it.
        const std::uint64_t bpp = std::uint64_t(r.bits[e]) * r.samples;
        // With x = 5, width = 10 and 3 samples of 8 bits, bpp is 24 and the window ends at bit
        // 360, so the input row needs at least 45 bytes.
        const std::uint64_t end_bit = (std::uint64_t(w.win.x) + std::uint64_t(w.win.width)) * bpp;
        if (end_bit > r.in_bytes[e] * 8) {
            fail(st, -1, "%sPart entry %u: %llu bytes per scanline hold no window up to bit %llu.",
                 prefix, e, static_cast<unsigned long long>(r.in_bytes[e]),
                 static_cast<unsigned long long>(end_bit));
            return false;
        }
        r.out_bytes[e] = std::uint64_t(out[e]);
        r.out_total += r.out_bytes[e];
    }
    return true;
}

// Needs a layout accepted by lay_out_window, as nothing is bounds-checked here. The entries lie
// one after another in both rows, each advancing by its own full row size.
void crop_row(const RowLayout& r, const unsigned char* src, unsigned char* dst) {
    for (unsigned e = 0; e < r.entries; ++e) {
        const std::uint64_t bpp = std::uint64_t(r.bits[e]) * r.samples;
        const std::uint64_t nbits = std::uint64_t(r.win.width) * bpp;
        copy_bit_run_to_row(src, std::uint64_t(r.win.x) * bpp, dst, nbits);
        const std::uint64_t used = (nbits + 7) / 8;
        // Clears the row's padding so that no stale bytes reach the output. A 10-bit run uses 2
        // bytes; if out_bytes is 4, the last 2 are zeroed.
        if (used < r.out_bytes[e]) std::memset(dst + used, 0, r.out_bytes[e] - used);
        src += r.in_bytes[e];
        dst += r.out_bytes[e];
    }
}

// True only when the argument list parses and carries the qflow_engine entry; the pointer itself
// is not used.
bool from_graph_node(QEngArgv argv) {
    int present = 0;
    void* node = nullptr;
    if (argv == nullptr) return false;
    if (QEngParseArgs(argv, "qflow_engine:v", &present, &node, QENG_ARGV_END) != 1) return false;
    return present != 0;
}

std::optional<void*> parse_address(const char* text) {
    if (text == nullptr) return std::nullopt;
    void* p = nullptr;
    int used = 0;
    // %n stores how many characters were consumed but does not count towards the result, so one
    // conversion is a full match. The check after it rejects trailing text other than spaces. A
    // parsed null address is still a value, distinct from nullopt.
    if (std::sscanf(text, " %p%n", &p, &used) != 1) return std::nullopt;
    while (text[used] == ' ') ++used;
    if (text[used] != '\0') return std::nullopt;
    return p;
}

// Flips the top bit of each chosen sample, which moves between signed and offset unsigned coding;
// a second call restores the row. Depths above 8 other than 16 are left unchanged.
void flip_lab(unsigned char* line, std::uint64_t pixels, unsigned samples, unsigned bits, unsigned first,
              unsigned count) {
    // A file may call fewer samples CIELab than the flip names: flip only those there.
    if (first >= samples) return;
    count = std::min(count, samples - first);
    if (bits == 16) {
        for (std::uint64_t i = 0; i < pixels; ++i)
            for (unsigned s = first; s < first + count; ++s) {
                const std::uint64_t at = (i * samples + s) * 2;
                std::uint16_t v;
                // Copied through memcpy because the row need not be aligned for 16-bit access. The
                // flip works on samples in the machine's own byte order.
                std::memcpy(&v, line + at, 2);
                v ^= 0x8000;
                std::memcpy(line + at, &v, 2);
            }
        return;
    }
    if (bits > 8) return;
    for (std::uint64_t i = 0; i < pixels; ++i)
        for (unsigned s = first; s < first + count; ++s) {
            // Samples are packed from the high bit down. With 4 bits and 3 samples, pixel 1 sample
            // 2 starts at bit 20: byte 2, mask 0x08, the top bit of the low half.
            const std::uint64_t bit = (i * samples + s) * bits;
            line[bit >> 3] ^= static_cast<unsigned char>(0x80u >> (bit & 7));
        }
}

}  // namespace imgforge::io
