// The colour map operations' common frame.
#include "toolkit/analysis/colormap_frame.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_layout.h"
#include "qeng_sortpack.h"

namespace imgforge::toolkit::analysis {

namespace {

// Gathers 8-bit scanlines into a list of colours and hands that out as an info stream or in the
// caller's buffer. Init checks the input header, works out where each part lies in a line and
// prepares the output; it must succeed before process runs. Process passes the window's rows to
// the take_row hook and, after an image's last line, has the build hook fill the colours, sorts
// them if asked and delivers them. The line counters live in the frame, so an image may be spread
// over several calls.
struct SortKey {
    unsigned bytes;
};

// Compares as unsigned bytes, first component first: (1, 200, 0) comes before (2, 0, 0). The
// extras behind the colour are not compared, so the order among equal colours is left to the
// quicksort.
int compare_colours(const void* a, const void* b, void* data) {
    const unsigned n = static_cast<const SortKey*>(data)->bytes;
    return std::memcmp(a, b, n);
}

}  // namespace

bool sort_colours(std::vector<unsigned char>& colours, unsigned n, std::vector<std::int32_t>& extras, unsigned k) {
    if (n == 0) return true;
    const std::size_t count = colours.size() / n;
    // Each colour travels with its extras: sorted as one record, its bytes first.
    const std::size_t rec = n + 4 * std::size_t(k);
    // With n = 3 and k = 1 a record is 7 bytes, so the second colour starts at byte 7 and its
    // extra at byte 10. Such ints are unaligned, hence the memcpy in both directions.
    std::vector<unsigned char> all(count * rec);
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(all.data() + i * rec, colours.data() + i * n, n);
        if (k > 0) std::memcpy(all.data() + i * rec + n, extras.data() + i * k, 4 * std::size_t(k));
    }
    SortKey key{n};
    QEngQSort(all.data(), count, rec, &key, compare_colours);
    // A sort that did not happen shows up only as a descending pair; equal neighbours pass. The
    // check comes before the copy back, so on false both vectors are unchanged.
    for (std::size_t i = 1; i < count; ++i)
        if (std::memcmp(all.data() + (i - 1) * rec, all.data() + i * rec, n) > 0) return false;
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(colours.data() + i * n, all.data() + i * rec, n);
        if (k > 0) std::memcpy(extras.data() + i * k, all.data() + i * rec + n, 4 * std::size_t(k));
    }
    return true;
}

// Two blanks only when blanks is 2, otherwise one; the spacing is part of each message's text.
int ColormapFrame::fail_with(QEngState* st, msg m, int result, int blanks, const char* text) const {
    return fail(st, m, result, "%s:%s%s", name_, blanks == 2 ? "  " : " ", text);
}

int ColormapFrame::make_output(QEngState* st) {
    to_caller_ = has_colormap != 0 && colormap != nullptr;
    // From here on length is never null, so deliver can store the count without a test.
    if (!has_length || length == nullptr) length = &own_length_;
    *static_cast<int*>(length) = 0;
    out_list_[0] = nullptr;
    st->outChunks = out_list_;
    st->outHeaders = headers_;
    if (to_caller_) return 1;
    // Three components give "color:3i". specs keeps only pointers, so this string has to outlive
    // the parse below.
    const std::string colour = "color:" + std::to_string(components) + "i";
    std::vector<const char*> specs = {colour.c_str()};
    specs.insert(specs.end(), extra_fields.begin(), extra_fields.end());
    specs.push_back(nullptr);
    QEngInfoField** raw = nullptr;
    if (QEngParseInfoFields(specs.data(), &raw) != 1)
        return fail(st, msg::allocation, 0, "%s: Error creating output headers.", name_);
    InfoFields list;
    list.reset(raw);
    QEngHeaderStruct* made = nullptr;
    const std::string prefix = std::string(name_) + ": ";
    if (const int r = make_info_header(st, prefix.c_str(), raw, 0, &made, msg::processing); r != 1) return r;
    // header_ owns the made header; headers_ only lends it to the state and stays null-terminated
    // by its second entry.
    header_.reset(made);
    headers_[0] = made;
    // The state now points into the frame itself, so the frame must stay at the same address after
    // init.
    out_list_[0] = &out_chunk_;
    return 1;
}

int ColormapFrame::init_without_input(QEngState* st, const char* name, bool with_output) {
    name_ = name;
    st->inChunks = in_list_;
    if (!with_output) {
        if (!has_length || length == nullptr) length = &own_length_;
        *static_cast<int*>(length) = 0;
        st->outChunks = out_list_;
        st->outHeaders = headers_;
        // Marks the result as the caller's even if colormap is null; deliver then sets the count
        // and builds no records.
        to_caller_ = true;
        return 1;
    }
    return make_output(st);
}

int ColormapFrame::init(QEngState* st, const char* name, bool rgb, void* op, const Hooks& hooks) {
    name_ = name;
    op_ = op;
    hooks_ = hooks;
    if (has_entries && entries < 1) return fail_with(st, msg::arguments, -1, 2, "Error parsing arguments.");
    if (!has_input || input == nullptr) return fail_with(st, msg::headers, -1, 2, "Requires input headers.");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    int count = 0;
    while (headers[count] != nullptr) ++count;
    if (count != 1) {
        const std::string text = "Expected 1 headers but got " + std::to_string(count) + ".";
        return fail_with(st, msg::headers, -1, 2, text.c_str());
    }
    const QEngHeaderStruct& in = *headers[0];
    if (in.type != QENG_HDR_TYPE_INTERNAL) return fail_with(st, msg::input_format, -1, 1, "Image is non-QEngine type");
    if (in.dimCount != 2 || in.dims[0] == 0 || in.dims[1] == 0 || in.dims[0] > 0x7fffffffu || in.dims[1] > 0x7fffffffu)
        return fail_with(st, msg::input_format, -1, 2, "Expected two-dimensional image");
    const bool simple = std::strcmp(name, "QEngSimpleMap") == 0;
    if (in.interleave != QENG_INTERLEAVE_SCANLINE)
        return fail_with(st, msg::input_format, -1, simple ? 1 : 2, "Needs scanline interleave");
    if (in.compression != QENG_COMP_UNCOMPRESSED)
        return fail_with(st, msg::input_format, -1, 2, "Needs uncompressed image");
    // Summed in 64 bits so that large part counts cannot wrap below the limit. The limit also
    // bounds the indexes into part_at_ and the rows array in process.
    const std::uint64_t parts = std::uint64_t(in.imageParts) + in.maskParts + in.extraParts;
    if (in.imageParts < 1 || parts > QENG_HDR_MAX_PARTS || in.bitsPerSample[0] != 8)
        return fail_with(st, msg::input_format, -1, 1, "Image must have a bit depth of 8 bits.");
    for (unsigned k = 1; k < in.imageParts; ++k)
        if (in.bitsPerSample[k] != in.bitsPerSample[k - 1])
            return fail_with(st, msg::input_format, -1, 1, "All input image channels must have the same bit depths.");
    // Red, green and blue are read from the first three parts: fewer would be read past.
    if (rgb && in.imageParts < 3) return fail_with(st, msg::input_format, -1, 1, "Image must have three image parts.");
    width = in.dims[0];
    height = in.dims[1];
    image_parts = in.imageParts;
    // Has to precede make_output, which writes components into the output's field description.
    if (per_part) components = image_parts;
    for (unsigned k = 0; k < parts; ++k) {
        part_at_[k] = static_cast<std::size_t>(opkit::bytes_before(in, k));
        // At one byte a sample a row needs width bytes. Mask and extra parts are not tested, as
        // their rows are never handed to a hook.
        if (k < in.imageParts && in.bytesPerLine[k] < width)
            return fail_with(st, msg::input_format, -1, 1, "Line bytes of the input do not hold its pixels.");
    }
    // The offset just past the last part is the distance between scanlines, mask and extra parts
    // included.
    line_bytes_ = static_cast<std::size_t>(opkit::bytes_before(in, parts));
    const std::string prefix = std::string(name) + ": ";
    if (const int r = opkit::resolve_window(st, prefix.c_str(), window, int(width), int(height), false, in, win); r != 1)
        return r;
    in_list_[0] = &in_chunk_;
    st->inChunks = in_list_;
    return make_output(st);
}

int ColormapFrame::process(QEngState* st) {
    // A call that completes no image thus leaves an empty output chunk rather than the previous
    // map.
    out_chunk_ = QEngChunk{};
    const QEngChunk in = in_chunk_;
    // The signs are tested first, since a negative count cast to unsigned would become huge; the
    // product is taken in 64 bits.
    if (in.lines < 0 || in.bytes < 0 || (in.lines > 0 && in.data == nullptr) ||
        std::uint64_t(in.lines) * line_bytes_ > std::uint64_t(in.bytes))
        return fail_with(st, msg::chunks, 0, 2, "Error getting input chunk.");
    const unsigned char* rows[QENG_HDR_MAX_PARTS];
    const std::uint32_t x0 = std::uint32_t(win.x), x1 = x0 + std::uint32_t(win.width);
    for (int k = 0; k < in.lines; ++k) {
        const unsigned char* line = in.data + std::size_t(k) * line_bytes_;
        if (seen_ >= std::uint32_t(win.y) && used_ < std::uint32_t(win.height)) {
            for (unsigned p = 0; p < image_parts; ++p) rows[p] = line + part_at_[p];
            hooks_.take_row(op_, rows, x0, x1);
            ++used_;
        }
        if (++seen_ < height) continue;
        // The image is complete: its map goes out, and the next image starts afresh.
        seen_ = used_ = 0;
        colours_.clear();
        extras_.clear();
        if (const int r = hooks_.build(op_, *this); r != 1) return r;
        // Runs only after build has read the tables, and before the next image's first row.
        if (hooks_.reset != nullptr) hooks_.reset(op_);
        if (sort && !sort_colours(colours_, components, extras_, extra_ints))
            return fail(st, msg::allocation, 0, "%s: Error sorting the colormap.", name_);
        if (const int r = deliver(st); r != 1) return r;
    }
    return 1;
}

int ColormapFrame::deliver(QEngState* st) {
    const std::size_t count = components > 0 ? colours_.size() / components : 0;
    *static_cast<int*>(length) = int(count);
    if (to_caller_) {
        // Copies count * components bytes, which the caller's buffer must have room for; extras
        // are not passed on in this form.
        if (colormap != nullptr) std::memcpy(colormap, colours_.data(), colours_.size());
        return 1;
    }
    const std::size_t per = components + extra_ints;
    // Samples widen to 32-bit ints. With 3 components and 1 extra, colour 2 fills entries 8 to 11,
    // its extra last.
    records_.assign(count * per, 0);
    for (std::size_t i = 0; i < count; ++i) {
        for (unsigned c = 0; c < components; ++c) records_[i * per + c] = colours_[i * components + c];
        for (unsigned e = 0; e < extra_ints; ++e) records_[i * per + components + e] = extras_[i * extra_ints + e];
    }
    // The chunk's byte count is an int, so a larger total could not be stored in it.
    if (records_.size() * 4 > 0x7fffffffu) return fail(st, msg::chunks, 0, "%s: Error setting output chunk.", name_);
    // The chunk borrows records_, so its data holds only until the next deliver refills the
    // vector.
    out_chunk_.data = reinterpret_cast<unsigned char*>(records_.data());
    out_chunk_.lines = int(count);
    out_chunk_.bytes = int(records_.size() * 4);
    out_chunk_.capacity = out_chunk_.bytes;
    out_chunk_.flags = QENG_CHUNK_LAST;
    return 1;
}

}  // namespace imgforge::toolkit::analysis
