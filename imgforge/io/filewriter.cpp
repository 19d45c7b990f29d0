// Helpers of the file writer operations (filewriter.h).
#include "io/filewriter.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include "core/byteorder.h"
#include "core/memory.h"
#include "core/messages.h"
#include "io/rw_pattern.h"
#include "qeng_hdr.h"
#include "qeng_io.h"

namespace imgforge::io {

// Builds, checks and releases small things for file writers, with no state shared between the
// functions. A compressor comes zeroed from the engine's allocator and goes back to it here, after
// the library's destroy has released what hangs off it. Refusals come back as null, nullopt, false
// or default values; one_input alone also records an error, and read_whole_file throws when
// opening runs out of memory.
void CompressorFree::operator()(QEngJpegCompress* c) const noexcept {
    if (c == nullptr) return;
    jpeg_destroy_compress(&c->lib);
    qeng_internal_free(c);
}

QEngHeaderStruct* one_input(QEngState* st, const char* who, int has_input, void* input) {
    if (!has_input || input == nullptr) {
        fail(st, msg::headers, -1, "%s:  Requires input headers.", who);
        return nullptr;
    }
    auto** list = static_cast<QEngHeaderStruct**>(input);
    // The list has no length of its own, so it must end with a null entry; an empty list is
    // refused with a count of 0.
    int count = 0;
    while (list[count] != nullptr) ++count;
    if (count == 1) return list[0];
    fail(st, msg::headers, -1, "%s:  Expected 1 headers but got %d.", who, count);
    return nullptr;
}

CompressorPtr new_compressor() {
    return CompressorPtr(static_cast<QEngJpegCompress*>(qeng_internal_calloc(1, sizeof(QEngJpegCompress))));
}

std::optional<std::vector<unsigned char>> read_whole_file(const char* name) {
    if (name == nullptr) return std::nullopt;
    Stream in(QEngIO_FileName(name, "rb"), true);
    // Memory running out is reported as such by the caller's init guard, not as a file
    // that would not open.
    if (!in && errno == ENOMEM) throw std::bad_alloc();
    if (!in) return std::nullopt;
    std::vector<unsigned char> out;
    unsigned char buf[65536];
    for (;;) {
        const int n = QEngIOReadBytes(in.get(), buf, int(sizeof buf));
        // A failed read drops what was gathered so far. Only a count of 0 ends the file, so a
        // short read just continues the loop, and an empty file gives an empty vector, not
        // nullopt.
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

bool is_icc_profile(const unsigned char* data, std::size_t length) {
    constexpr std::size_t header_bytes = 128;  // ICC.1 clause 7.2: the profile header
    if (data == nullptr || length < header_bytes) return false;
    // The length check above keeps these reads in bounds. The size must match exactly: a 3144-byte
    // block has to start with 00 00 0C 48, and one trailing pad byte makes it fail.
    return load_be32(data) == length && data[36] == 'a' && data[37] == 'c' && data[38] == 's' && data[39] == 'p';
}

std::string software_text(int photometry) {
    char text[64];
    std::snprintf(text, sizeof text, "OrvelQEngV%sC%d", "4.1nov07", photometry);
    return text;
}

HeaderResolution header_resolution(QEngHeaderStruct* h) {
    HeaderResolution r;
    if (h == nullptr) return r;
    double v = 0;
    int n = 1;
    if (QEHdrGetHeaderDoubles(h->rest, "Origin", "resolution", &v, &n) == 1) r.resolution = v;
    v = 0;
    // Both variables went to the previous call by address, so they are set again before the next
    // one.
    n = 1;
    if (QEHdrGetHeaderDoubles(h->rest, "Origin", "aspect", &v, &n) == 1) r.aspect = v;
    if (const char* u = QEHdrGetHeaderParam(h->rest, "Origin", "units")) r.units = u;
    return r;
}

}  // namespace imgforge::io
