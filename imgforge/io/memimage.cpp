// The memory readers' shared description of an image in memory (see memimage.h).
#include "io/memimage.h"

#include <algorithm>
#include <cstdio>
#include <strings.h>

#include "qeng_color.h"
#include "qeng_layout.h"

namespace imgforge::io {

// Turns two ways of telling what an image in memory looks like, an input header or loose
// arguments, into one MemoryImage that the readers work from. describe_memory comes first and
// fills the size, parts and input line layout; window_memory then needs those to settle the crop
// and the output line sizes; memory_output_header last reads both to build the header passed on.
// The MemoryImage carries the state from one call to the next. The first two report failure as -1
// with a message on the state, the last as a null pointer.
MemoryArgs::~MemoryArgs() {
    // These four buffers belong to the arguments. The list pointers (part_list, bits_list,
    // bytes_list) are borrowed and stay untouched.
    qeng_internal_free(interleave_text);
    qeng_internal_free(photometry_text);
    qeng_internal_free(bits);
    qeng_internal_free(bytes);
}

int describe_memory(QEngState* st, const QEngHeaderStruct* header, MemoryArgs& a,
                    MemoryImage& m, bool compressed) {
    // Both sources are copied into these arrays so that the checks below are shared. They start at
    // zero, so an entry that was not given reads as 0.
    int bits[QENG_HDR_MAX_PARTS] = {};
    int bytes[QENG_HDR_MAX_PARTS] = {};
    int bits_count = 0, bytes_count = 0;
    if (header != nullptr) {
        m.pixels = static_cast<int>(header->dims[0]);
        m.scanlines = static_cast<int>(header->dims[1]);
        // The header's sizes are unsigned and the image's are int: a width of 3000000000 would
        // turn negative, so it is refused here.
        if (header->dims[0] > INT32_MAX || header->dims[1] > INT32_MAX)
            return fail(st, msg::input_format, -1, "%s: Image of %u x %u pixels is too large", st->name,
                        header->dims[0], header->dims[1]);
        m.interleave = header->interleave;
        m.photometry = header->photometry;
        m.parts[0] = header->imageParts;
        m.parts[1] = header->maskParts;
        m.parts[2] = header->extraParts;
        for (int e = 0; e < QENG_HDR_MAX_PARTS; ++e) {
            // Clamped before the cast, so that 4294967295 becomes 2147483647 and not -1.
            bits[e] = static_cast<int>(std::min<std::uint32_t>(header->bitsPerSample[e], INT32_MAX));
            bytes[e] = static_cast<int>(std::min<std::uint32_t>(header->bytesPerLine[e], INT32_MAX));
        }
        bits_count = bytes_count = QENG_HDR_MAX_PARTS;
    } else {
        // A keyword overrides a numeric interleave. An unknown keyword changes nothing, so without
        // a numeric value the check for required arguments below fails.
        if (a.has_interleave_text && a.interleave_text != nullptr) {
            if (strcasecmp(a.interleave_text, "pixel") == 0) {
                a.interleave = QENG_INTERLEAVE_PIXEL;
                a.has_interleave = 1;
            } else if (strcasecmp(a.interleave_text, "scanline") == 0) {
                a.interleave = QENG_INTERLEAVE_SCANLINE;
                a.has_interleave = 1;
            }
        }
        if (a.has_photometry_text && a.photometry_text != nullptr) {
            a.photometry = QEngStr2Clr(a.photometry_text);
            a.has_photometry = 1;
        }
        // For parts, bits and bytes alike the list pointer wins over the values held in the
        // arguments.
        const int* parts = a.part_list != nullptr ? a.part_list : (a.has_parts ? a.parts : nullptr);
        const bool bits_given = a.bits_list != nullptr || (a.has_bits && a.bits != nullptr);
        const bool bytes_given = a.bytes_list != nullptr || (a.has_bytes && a.bytes != nullptr);
        if (!bits_given || !bytes_given || parts == nullptr || !a.has_pixels || !a.has_scanlines ||
            !a.has_interleave || !a.has_photometry)
            return fail(st, msg::headers, -1, "%s: Required information missing about the image data",
                        st->name);
        m.pixels = a.pixels;
        m.scanlines = a.scanlines;
        m.interleave = a.interleave;
        m.photometry = a.photometry;
        for (int k = 0; k < 3; ++k) {
            // Checked while still signed, because a negative count would become a huge unsigned
            // one. The bound also keeps the sum of the three from overflowing.
            if (parts[k] < 0 || parts[k] > QENG_HDR_MAX_PARTS)
                return fail(st, msg::arguments, -1, "%s: Bad part counts", st->name);
            m.parts[k] = static_cast<unsigned>(parts[k]);
        }
        // The pointer forms carry no count: they hold one value per part entry.
        const unsigned total = m.parts[0] + m.parts[1] + m.parts[2];
        // Pixel interleave has one entry for all parts, otherwise each part has its own: 3 colour
        // parts and 1 extra give 1 entry or 4.
        const int entries = m.interleave == QENG_INTERLEAVE_PIXEL ? 1 : static_cast<int>(total);
        const int* bits_src = a.bits_list != nullptr ? a.bits_list : a.bits;
        const int* bytes_src = a.bytes_list != nullptr ? a.bytes_list : a.bytes;
        bits_count = a.bits_list != nullptr ? entries : a.bits_count;
        bytes_count = a.bytes_list != nullptr ? entries : a.bytes_count;
        for (int e = 0; e < bits_count && e < QENG_HDR_MAX_PARTS; ++e) bits[e] = bits_src[e];
        for (int e = 0; e < bytes_count && e < QENG_HDR_MAX_PARTS; ++e) bytes[e] = bytes_src[e];
    }
    // Only arguments can be negative here, as header sizes were checked above. Zero passes this
    // test.
    if (m.pixels < 0 || m.scanlines < 0)
        return fail(st, msg::arguments, -1, "%s: Bad image size %d x %d", st->name, m.pixels, m.scanlines);
    if (compressed) {
        // Compressed data are handed on as bytes: the entries only describe the header.
        const unsigned total = std::min<unsigned>(m.parts[0] + m.parts[1] + m.parts[2], QENG_HDR_MAX_PARTS);
        // Three parts become 1 entry of 3 samples when pixel interleaved, or else 3 entries of 1
        // sample.
        m.rows.entries = m.interleave == QENG_INTERLEAVE_PIXEL ? 1 : total;
        m.rows.samples = m.interleave == QENG_INTERLEAVE_PIXEL ? total : 1;
        for (unsigned e = 0; e < m.rows.entries && e < unsigned(std::min(bits_count, bytes_count)); ++e) {
            m.rows.bits[e] = bits[e];
            // A negative line size counts as 0; cast directly, it would become an enormous
            // unsigned number and spoil the total.
            m.rows.in_bytes[e] = static_cast<std::uint64_t>(std::max(bytes[e], 0));
            m.rows.in_total += m.rows.in_bytes[e];
        }
        return 1;
    }
    // Reached for uncompressed data only, since the compressed branch has returned and takes other
    // interleave values too.
    if (m.interleave != QENG_INTERLEAVE_SCANLINE && m.interleave != QENG_INTERLEAVE_PIXEL)
        return fail(st, msg::input_format, -1, "%s: Unsupported interleave %d", st->name, m.interleave);
    const std::string prefix = msg_text(msg::arguments, "%s: ", st->name);
    // The counts may exceed what was copied, so they are cut to the array size before
    // describe_rows walks the arrays.
    return describe_rows(st, prefix.c_str(), m.rows, m.interleave, m.parts[0], m.parts[1], m.parts[2],
                         bits, std::min(bits_count, QENG_HDR_MAX_PARTS), bytes,
                         std::min(bytes_count, QENG_HDR_MAX_PARTS))
               ? 1
               : -1;
}

int window_memory(QEngState* st, const char* name, MemoryImage& m, int has_win,
                  const QEngWin& win, int has_fwin, const QEngFWin& fwin, bool compressed) {
    const std::string prefix = msg_text(msg::arguments, "%s: ", name);
    const auto w = resolve_window(st, prefix.c_str(), has_win != 0, win, has_fwin != 0, fwin, m.pixels,
                                  m.scanlines);
    if (!w) return -1;
    if (compressed) {
        // Compressed bytes have no lines to cut; the caller refuses a window that crops.
        m.rows.win = w->win;
        m.rows.crop = w->crop;
        // Nothing is cropped from compressed data, so output sizes equal input sizes and
        // memory_output_header can read out_bytes in both cases.
        for (unsigned e = 0; e < m.rows.entries; ++e) m.rows.out_bytes[e] = m.rows.in_bytes[e];
        m.rows.out_total = m.rows.in_total;
        return 1;
    }
    return lay_out_window(st, prefix.c_str(), m.rows, *w) ? 1 : -1;
}

HeaderPtr memory_output_header(const QEngHeaderStruct* input, const MemoryImage& m) {
    QEngGenericHeader g{};
    auto* gs = reinterpret_cast<QEngHeaderStruct*>(&g);
    QEngInitGenericHeader(gs);
    // The template g lives on the stack and only borrows the input's rest list. The deep copy on
    // the next line gives the returned header a list of its own.
    if (input != nullptr) g.rest = input->rest;  // copied deep below, never owned here
    HeaderPtr out(QEngGenericHeaderCopy(gs));
    if (!out) return nullptr;
    QEngHeaderStruct& h = *out;
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = m.parts[0];
    h.maskParts = m.parts[1];
    h.extraParts = m.parts[2];
    for (unsigned e = 0; e < m.rows.entries; ++e) {
        h.bitsPerSample[e] = static_cast<std::uint32_t>(m.rows.bits[e]);
        h.bytesPerLine[e] = static_cast<std::uint32_t>(m.rows.out_bytes[e]);
    }
    h.dimCount = 2;
    // The size is that of the window, not of the whole image, so window_memory must have run
    // before.
    h.dims[0] = static_cast<std::uint32_t>(m.rows.win.width);
    h.dims[1] = static_cast<std::uint32_t>(m.rows.win.height);
    h.interleave = m.interleave;
    h.photometry = m.photometry;
    return out;
}

}  // namespace imgforge::io
