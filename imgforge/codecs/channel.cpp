// The channel operation (QEngChannel) on the multiple-input line shape: it deletes,
// copies, swaps, extracts, assigns and inserts image, mask and omega parts.
//
// Set-up builds a part map, one list of sources per kind, that the commands (or the short
// parts text) edit before any line flows; the map is then flattened in kind order and
// resolved to byte offsets (scanline interleave) or sample indices (pixel interleave), and
// every output line is assembled from the current line of each input by that map. An
// insert at a numbered place keeps every part, so the count grows; no edit may make more
// than 36 parts.
#include "codecs/channel.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <sstream>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_channel.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_io.h"
#include "qeng_layout.h"
#include "qeng_sb.h"
#include "qeng_textdata.h"

namespace imgforge {

namespace channel {
namespace {

// A Failure counts as one by its text: edit_map tests the message, so code 0 with a message is
// still a refusal, and a default Failure with empty text means success.
Failure failed(int code, std::string text) { return Failure{code, std::move(text)}; }
Failure failed(int code, msg m, const char* text) { return Failure{code, std::string(msg_prefix(m)) + ": " + text}; }

Failure index_not_valid() { return failed(-1, msg::arguments, "Index not valid.\n"); }

// The code differs by caller: the editing commands pass -1 and the short parts text passes 0, and
// edit_map hands it on to QEngSetError unchanged.
Failure too_many_parts(int code) { return failed(code, msg::conflict, "QEngChannel: More than 36 output parts."); }

// Lengths are compared first, so a prefix such as "Im" does not match "Image". The casts to
// unsigned char matter because tolower is undefined for negative char values.
bool same_word(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Copy, Swap and Insert use this to tell a kind word from an index, which is how they notice that
// an optional index was left out. Unlike kind_of, it accepts omega by its own name alone.
bool is_kind_word(const std::string& w) {
    return same_word(w, "Image") || same_word(w, "Mask") || same_word(w, "Omega");
}

// Any word but Image and Mask names omega.
Kind kind_of(const std::string& w) {
    if (same_word(w, "Image")) return image;
    if (same_word(w, "Mask")) return mask;
    return omega;
}

// A resolved part reference: first index within its kind and the number of parts covered
// (0 for an append, whose index is the kind's count).
struct Ref {
    Kind kind = image;
    int index = 0;
    int count = 0;
    bool append = false;
};

// Turns a kind word and an index word into a range within that kind. Indices count from 1, or from
// the end when negative: with three parts, "2" gives index 1, "-1" gives index 2, and "0" or "4"
// fails. The caller chooses the counts, so the same words can refer to the map being edited, the
// map saved by Extract or the second input.
bool resolve(const std::string& kind_word, const std::string& index_word, const int counts[3], Ref& ref) {
    ref.kind = kind_of(kind_word);
    const int have = counts[ref.kind];
    ref.append = false;
    // A star succeeds even for a kind with no parts and then gives a count of 0, so callers that
    // need at least one part must test the count themselves.
    if (index_word == "*") {
        ref.index = 0;
        ref.count = have;
        return true;
    }
    // Index equals the current count here, one past the last part, so it is valid as an insertion
    // point but not as an element to read.
    if (index_word == "A" || index_word == "a") {
        ref.index = have;
        ref.count = 0;
        ref.append = true;
        return true;
    }
    int n = 0;
    const char* first = index_word.data();
    const char* last = first + index_word.size();
    const auto r = std::from_chars(first, last, n);
    // Requiring the parse to reach the end of the word rejects trailing characters, so "2x" is
    // refused instead of being read as 2.
    if (r.ec != std::errc() || r.ptr != last || n == 0) return false;
    if (n > 0 && n <= have) ref.index = n - 1;
    else if (n < 0 && -n <= have) ref.index = have + n;
    else return false;
    ref.count = 1;
    return true;
}

// The counts are a snapshot. Commands take it before they change the map, so indices are resolved
// against the map as the previous command left it.
void counts_of(const PartMap& map, int counts[3]) {
    for (int k = 0; k < 3; ++k) counts[k] = int(map.parts[k].size());
}

// Splits on white space and keeps at most eight words; the longest command form read here uses
// five, and further words are dropped.
std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string s; in >> s && w.size() < 8;) w.push_back(s);
    return w;
}

// Supplies the default for an optional word, usually "*", so that a kind given without an index
// means all its parts.
std::string word(const std::vector<std::string>& w, std::size_t i, const char* fallback) {
    return i < w.size() ? w[i] : std::string(fallback);
}

// Gives the depth for a scanline constant that has no matching part in the first input. Depths 2
// to 7 round up to 8 while 1 stays 1, so parts of 1 and 4 bits give 8. With no depths the result
// is 0, which make_constant refuses.
int max_depth(const InputParts& in) {
    int d = 0;
    for (int v : in.depths) d = std::max(d, v);
    return d >= 2 && d <= 7 ? 8 : d;
}

// Makes constant part of value at depth; false when the value does not fit.
bool make_constant(const Context& ctx, PartMap& map, int depth, unsigned value, Source& source) {
    // Constants are appended and not removed when a later edit drops the part that used them, so
    // this limit counts constants made, not those still in the map. Checking the depth first also
    // keeps the shift on the next line in range.
    if (depth < 1 || depth > 16 || map.constants.size() >= std::size_t(max_parts)) return false;
    if (value > (1u << depth) - 1) return false;
    ConstantPart c;
    c.depth = depth;
    if (ctx.pixel) {
        // Pixel interleave needs a single sample, since the pixel routines read the same bytes
        // again for each pixel. Scanline interleave needs a whole prepared line, because
        // scanline_work copies it as a block.
        c.line.assign(depth == 16 ? 2 : 1, 0);
        if (depth == 16) {
            const std::uint16_t w = std::uint16_t(value);
            std::memcpy(c.line.data(), &w, 2);
        } else {
            c.line[0] = std::uint8_t(value);
        }
    } else {
        const std::size_t samples = std::size_t(ctx.pixels);
        // Rounds the packed line up to whole bytes: 10 pixels at depth 1 take (10 + 7) / 8 = 2
        // bytes. The zero fill is needed by the packing loop below, which ORs samples in.
        c.line.assign((samples * unsigned(depth) + 7) / 8, 0);
        if (depth == 16) {
            const std::uint16_t w = std::uint16_t(value);
            for (std::size_t i = 0; i < samples; ++i) std::memcpy(&c.line[2 * i], &w, 2);
        } else if (depth == 8) {
            std::fill(c.line.begin(), c.line.end(), std::uint8_t(value));
        } else {
            for (std::size_t i = 0; i < samples; ++i) {
                const std::size_t bit = i * unsigned(depth);
                // Samples are packed from the high bits down. At depth 2, sample 1 starts at bit
                // 2, so the shift is 8 - 2 - 2 = 4 and the value lands in bits 5 and 4 of the
                // byte.
                const unsigned shift = unsigned(8 - depth - int(bit & 7));
                c.line[bit >> 3] = std::uint8_t(c.line[bit >> 3] | (value << shift));
            }
        }
    }
    // Input -1 marks a constant, and part is then an index into map.constants. The size is taken
    // before the push, so it is the index the new entry will get.
    source = Source{-1, int(map.constants.size())};
    map.constants.push_back(std::move(c));
    return true;
}

// Replaces the parts in a range by constants, or appends one constant part to a kind. It expects
// four words, as in "Assign Mask A 255". A star on an empty kind covers nothing and succeeds
// without a change.
Failure assign(const Context& ctx, PartMap& map, const std::vector<std::string>& w) {
    int counts[3];
    counts_of(map, counts);
    Ref ref;
    if (w.size() < 4 || !resolve(w[1], w[2], counts, ref)) return failed(-1, msg::arguments, "Index Not Valid\n");
    unsigned value = 0;
    const auto r = std::from_chars(w[3].data(), w[3].data() + w[3].size(), value);
    // Values are limited to 16 bits, the deepest sample make_constant accepts. A failed read is
    // remembered here and refused at the point where a constant would be made.
    const bool value_read = r.ec == std::errc() && value <= 0xffff;
    const Failure cannot = failed(0, "Unable to Create Extras Array");
    // Pixel interleave has one depth for all parts, so the range can be checked before the
    // reference is acted on, with a message of its own. At depth 4, for instance, 15 passes and 16
    // is refused. The test for more than 16 bits comes first so that the shift stays defined.
    if (ctx.pixel && value_read) {
        const int depth = ctx.inputs[0].depths[0];
        if (depth > 16 || value > (1u << depth) - 1) return failed(0, msg::processing, "Value outside possible range.");
    }
    if (ref.append) {
        if (map.count() >= max_parts) return too_many_parts(-1);
        const int depth = ctx.pixel ? ctx.inputs[0].depths[0] : max_depth(ctx.inputs[0]);
        Source s;
        if (!value_read || !make_constant(ctx, map, depth, value, s)) return cannot;
        map.parts[ref.kind].push_back(s);
        return {};
    }
    // Number of map parts ahead of this kind in line order. With three image parts and one mask,
    // the mask is at place 3 and takes the depth of the first input's fourth part.
    const int before = ref.kind == image ? 0 : ref.kind == mask ? counts[0] : counts[0] + counts[1];
    for (int i = ref.index; i < ref.index + ref.count; ++i) {
        // The depth of the first input's part at that place in the line.
        const int at = before + i;
        const InputParts& first = ctx.inputs[0];
        // The map may have grown past the first input's part count, so a place beyond it falls
        // back to max_depth instead of reading outside depths.
        const int depth = ctx.pixel ? first.depths[0] : at < first.part_count ? first.depths[std::size_t(at)] : max_depth(first);
        Source s;
        if (!value_read || !make_constant(ctx, map, depth, value, s)) return cannot;
        // Replacing an entry in place leaves the part count alone, so no limit on parts is tested
        // here. Each replaced part gets its own constant because depths may differ along the
        // range.
        map.parts[ref.kind][std::size_t(i)] = s;
    }
    return {};
}

// The source and destination references of Copy and Swap.
bool copy_refs(const std::vector<std::string>& w, const int counts[3], Ref& src, Ref& dst) {
    // Both indices are optional. A kind word in third place means the source index was omitted, so
    // "Swap Image Mask 1" pairs all image parts with mask 1, while "Swap Image 1 Image 2" gives
    // both. An omitted destination index likewise means the whole kind.
    if (w.size() < 3) return false;
    if (is_kind_word(w[2])) return resolve(w[1], "*", counts, src) && resolve(w[2], word(w, 3, "*"), counts, dst);
    return resolve(w[1], w[2], counts, src) && w.size() >= 4 && resolve(w[3], word(w, 4, "*"), counts, dst);
}

// Returns a copy, not a view, so the callers can change the same kind's vector afterwards without
// losing the values or using iterators that an insert has invalidated.
std::vector<Source> range(const PartMap& map, const Ref& r) {
    const auto& v = map.parts[r.kind];
    return {v.begin() + r.index, v.begin() + r.index + r.count};
}

// Duplicates source entries, not sample data: two map entries then name the same input part, and
// the line routines read it twice. An append grows the destination kind by the whole source range;
// any other destination is overwritten and must be the same size.
Failure copy(PartMap& map, const std::vector<std::string>& w) {
    int counts[3];
    counts_of(map, counts);
    Ref src, dst;
    if (!copy_refs(w, counts, src, dst)) return index_not_valid();
    if (src.append) return failed(-1, msg::arguments, "Can't append on src.\n");
    const std::vector<Source> from = range(map, src);
    auto& to = map.parts[dst.kind];
    if (dst.append) {
        // The whole range is counted before anything is inserted: with 35 parts, appending two
        // would make 37 and is refused, leaving the map as it was.
        if (map.count() + int(from.size()) > max_parts) return too_many_parts(-1);
        to.insert(to.end(), from.begin(), from.end());
        return {};
    }
    if (src.count != dst.count) return failed(-1, msg::arguments, "Different sized ranges.\n");
    std::copy(from.begin(), from.end(), to.begin() + dst.index);
    return {};
}

// The total number of parts stays the same whichever path is taken, so there is no check against
// the part limit.
Failure swap(PartMap& map, const std::vector<std::string>& w) {
    int counts[3];
    counts_of(map, counts);
    Ref a, b;
    if (!copy_refs(w, counts, a, b)) return index_not_valid();
    // Both ranges are saved before either is written; otherwise the first write would destroy what
    // the second has to store.
    const std::vector<Source> from_a = range(map, a), from_b = range(map, b);
    if (a.count == b.count) {
        std::copy(from_b.begin(), from_b.end(), map.parts[a.kind].begin() + a.index);
        std::copy(from_a.begin(), from_a.end(), map.parts[b.kind].begin() + b.index);
        return {};
    }
    // Ranges of different sizes (an append is an empty range) trade their contents, so one
    // kind grows by what the other loses. Within one kind they must not overlap; the later
    // range is replaced first so that the earlier one keeps its place.
    if (a.kind == b.kind) {
        // Tests half-open ranges, so an empty range at the end touches nothing. With three image
        // parts, "Swap Image 1 Image A" compares [0,1) with [3,3), finds no overlap and turns
        // parts 1 2 3 into 2 3 1.
        const bool overlap = a.index < b.index + b.count && b.index < a.index + a.count;
        if (overlap) return failed(-1, msg::arguments, "Different sized ranges.\n");
    }
    auto replace = [&](const Ref& r, const std::vector<Source>& with) {
        auto& v = map.parts[r.kind];
        v.erase(v.begin() + r.index, v.begin() + r.index + r.count);
        v.insert(v.begin() + r.index, with.begin(), with.end());
    };
    // Erasing and inserting shifts whatever follows, so the range with the higher index goes first
    // and the lower index stays valid. For ranges in different kinds the order makes no
    // difference.
    if (a.kind == b.kind && a.index > b.index) {
        replace(a, from_b);
        replace(b, from_a);
    } else {
        replace(b, from_a);
        replace(a, from_b);
    }
    return {};
}

// Without an index the whole kind is removed, and an append reference covers nothing and so
// removes nothing. The remaining parts move down, so later commands must use the new numbering.
// The map may become empty here; edit_map refuses that once all commands have run.
Failure remove(PartMap& map, const std::vector<std::string>& w) {
    int counts[3];
    counts_of(map, counts);
    Ref r;
    if (w.size() < 2 || !resolve(w[1], word(w, 2, "*"), counts, r)) return index_not_valid();
    auto& v = map.parts[r.kind];
    v.erase(v.begin() + r.index, v.begin() + r.index + r.count);
    return {};
}

// The first Extract saves the map and empties it, and each Extract then adds one part looked up in
// the saved map. Numbering therefore does not shift between Extracts: "Extract Image 3" then
// "Extract Image 1" gives the original parts 3 and 1 in that order. Other commands in between act
// on the new, growing map.
Failure extract(PartMap& map, ExtractState& st, const std::vector<std::string>& w) {
    if (!st.started) {
        st.started = true;
        st.saved = map;
        // Just the part lists are emptied. The constants must stay, because entries in the saved
        // map that came from an earlier Assign still refer to them by index.
        for (auto& v : map.parts) v.clear();
    }
    int counts[3];
    counts_of(st.saved, counts);
    Ref r;
    // A count of 0, from an append or an empty kind, has to be refused here because the element at
    // ref.index is read directly below.
    if (w.size() < 2 || !resolve(w[1], word(w, 2, "*"), counts, r) || r.count == 0)
        return index_not_valid();
    if (map.count() >= max_parts) return too_many_parts(-1);
    map.parts[r.kind].push_back(st.saved.parts[r.kind][std::size_t(r.index)]);
    return {};
}

// Adds one part of the second input. "Insert Image 1" appends it to the image parts, and "Insert
// Mask 1 Image 2" puts that input's mask at image place 2, where the old second part becomes the
// third.
Failure insert(const Context& ctx, PartMap& map, const std::vector<std::string>& w) {
    if (ctx.inputs.size() < 2) return failed(-1, msg::arguments, "Insert needs secondary image.\n");
    if (w.size() < 3) return index_not_valid();
    int counts[3];
    counts_of(map, counts);
    const std::string fourth = word(w, 4, "");
    // A place is recognised when the fifth word starts with a digit or the letter A. Otherwise the
    // part is appended to the kind named in the second word.
    const bool numbered_place =
        w.size() >= 5 && is_kind_word(w[3]) &&
        (std::isdigit(static_cast<unsigned char>(fourth[0])) || fourth[0] == 'A' || fourth[0] == 'a');
    Ref dst, src;
    const bool dst_ok = numbered_place ? resolve(w[3], w[4], counts, dst) : resolve(w[1], "A", counts, dst);
    const InputParts& second = ctx.inputs[1];
    // The source is resolved against the second input's own counts, whereas the destination uses
    // the counts of the edited map.
    const bool src_ok = resolve(w[1], w[2], second.counts, src) && src.count > 0;
    if (!dst_ok || !src_ok) return index_not_valid();
    // Converts an index within a kind to a place in the second input's line. If that input has
    // three image parts and one mask, mask 1 becomes part 3 + 0 = 3.
    const int before = src.kind == image ? 0 : src.kind == mask ? second.counts[0] : second.counts[0] + second.counts[1];
    const int part = before + src.index;
    if (part >= second.part_count) return index_not_valid();
    if (map.count() >= max_parts) return too_many_parts(-1);
    auto& v = map.parts[dst.kind];
    v.insert(v.begin() + dst.index, Source{1, part});
    // Parts placed in omega set this flag, whatever kind they had in the second input. Once the
    // output header is laid out, set_up acts on it by calling copy_segmentation.
    if (dst.kind == omega) map.copy_segmentation = true;
    return {};
}

}  // namespace

// Source numbers run on across the kinds, matching the input's line order: three image parts and
// one mask give image sources 0, 1, 2 and mask source 3. They keep naming the same input parts
// however the map is later rearranged.
PartMap initial_map(const Context& ctx) {
    PartMap map;
    const InputParts& first = ctx.inputs[0];
    int at = 0;
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < first.counts[k]; ++i) map.parts[k].push_back(Source{0, at++});
    return map;
}

// The first letter of the first word, in either case, selects the command, so "swap" and "S" act
// alike. A blank command or another letter changes nothing and reports success.
Failure apply_command(const Context& ctx, PartMap& map, ExtractState& extract_state, const std::string& command) {
    const std::vector<std::string> w = words_of(command);
    if (w.empty()) return {};
    switch (std::toupper(static_cast<unsigned char>(w[0][0]))) {
    case 'A': return assign(ctx, map, w);
    case 'C': return copy(map, w);
    case 'D': return remove(map, w);
    case 'E': return extract(map, extract_state, w);
    case 'I': return insert(ctx, map, w);
    case 'S': return swap(map, w);
    default: return {};
    }
}

// Builds the map from nothing, so any part not named is dropped. Colons separate image, mask and
// omega: "321:1" reverses three image parts and uses the first image part as the mask as well.
// Empty text leaves no parts, which edit_map refuses.
Failure apply_parts_text(const Context& ctx, PartMap& map, const std::string& text) {
    const InputParts& first = ctx.inputs[0];
    for (auto& v : map.parts) v.clear();
    int group = 0;
    for (char ch : text) {
        if (ch == ':') {
            // A third colon ends the reading, which keeps group within the three part lists; the
            // rest of the text is ignored.
            if (++group == 3) break;
            continue;
        }
        Source s;
        // A single digit names a part, so this form reaches image parts 1 to 9 of the first input.
        // Further parts need commands.
        if (ch >= '1' && ch <= '9') {
            const int n = ch - '0';
            if (n > first.counts[image]) return failed(0, msg::arguments, "No such seperation.\n ");
            s = Source{0, n - 1};
        } else if (ch == 'm' || ch == 'M') {
            // The letter carries no index, so it is accepted when there is exactly one mask to
            // mean. The mask's source number is then the image count, as it follows the image
            // parts in the line.
            if (first.counts[mask] != 1) return failed(0, msg::arguments, "Mask does not exist.\n ");
            s = Source{0, first.counts[image]};
        } else if (ch == 'o' || ch == 'O') {
            if (first.counts[omega] != 1) return failed(0, msg::arguments, "Invalid number of omega channels\n ");
            s = Source{0, first.counts[image] + first.counts[mask]};
        } else {
            return failed(0, msg::arguments, "Invalid character in parts arg.\n");
        }
        // The image group takes any number of parts up to the overall limit, while mask and omega
        // take one each.
        if (group > 0 && !map.parts[group].empty()) return failed(0, msg::arguments, "Too many mask or omega channels");
        if (map.count() >= max_parts) return too_many_parts(0);
        map.parts[group].push_back(s);
    }
    return {};
}

namespace {

// The values index the routines table in set_up, so the two must keep the same order.
enum class Routine { scanline, byte_pixel, bit_pixel };

// Everything set-up works out, owned by the operation's record.
struct Plan {
    Context ctx;
    PartMap map;
    Routine routine = Routine::scanline;
    std::vector<Source> out;          // output parts in line order
    // The lists out, out_depth, src_bytes and src_offset run in parallel, one entry per output
    // part. The list out_bytes joins them for scanline interleave and stays empty otherwise.
    std::vector<int> out_depth;
    std::vector<int> src_bytes;       // bytes to take from the source (scanline)
    std::vector<int> src_offset;      // byte offset or sample index in the source line
    std::vector<int> out_bytes;       // bytes of each output part in the line (scanline)
    // Bytes in a whole output line, with any alignment padding. The pixel routines clear up to
    // this length, so it must not exceed the real buffer.
    int out_line_total = 0;
};

struct ChannelOp {
    opkit::OpHead head;
    QEngHeaderStruct* outputs[2];  // the shape's list: outputs[0] is head.out_header
    // Filled by set_up and then read by the work callbacks through op_of, so it has to live as
    // long as lines flow.
    opkit::Owned<Plan> plan;
};

ChannelOp& op_of(QEBase* b) { return opkit::op_of<ChannelOp>(b); }

// For a constant this is its prepared data: a full line in scanline interleave but just one sample
// in pixel interleave, so pixel callers must not step through it.
const std::uint8_t* source_line(const Plan& p, std::size_t j, unsigned char** in) {
    const Source& s = p.out[j];
    return s.input < 0 ? p.map.constants[std::size_t(s.part)].line.data() : in[s.input];
}

// Lays the output parts one after another, copying bytes without looking at samples, which is why
// parts of different depths can share a line.
int scanline_work(QEBase* b, unsigned char** in, unsigned char** out) {
    const Plan& p = *op_of(b).plan;
    unsigned char* o = out[0];
    for (std::size_t j = 0; j < p.out.size(); ++j) {
        const std::uint8_t* src = source_line(p, j, in) + (p.out[j].input < 0 ? 0 : p.src_offset[j]);
        // Aligning can make the output part longer or shorter than the source. From 10 source
        // bytes to 12, ten are copied and two zeroed; from 10 to 8, the last two are left out.
        const int take = std::min(p.src_bytes[j], p.out_bytes[j]);
        std::memcpy(o, src, std::size_t(take));
        std::memset(o + take, 0, std::size_t(p.out_bytes[j] - take));
        o += p.out_bytes[j];
    }
    return 1;
}

// Fills one output part at a time, stepping over the places of the others. Samples are moved as
// raw bytes, so all inputs must share one depth, as choose_routine requires.
int byte_pixel_work(QEBase* b, unsigned char** in, unsigned char** out) {
    const Plan& p = *op_of(b).plan;
    const std::size_t bps = std::size_t(p.out_depth.empty() ? 1 : p.out_depth[0] / 8);
    const std::size_t n = p.out.size();
    const std::size_t pixels = std::size_t(p.ctx.pixels);
    unsigned char* o = out[0];
    for (std::size_t j = 0; j < n; ++j) {
        const Source& s = p.out[j];
        const std::uint8_t* src = source_line(p, j, in);
        if (s.input < 0) {
            for (std::size_t x = 0; x < pixels; ++x) std::memcpy(o + (x * n + j) * bps, src, bps);
        } else {
            // The step through the source is that input's own part count, not the output's. For
            // part 2 of a three-part input at 16 bits, pixel 3 is read at byte (2 + 3 * 3) * 2 =
            // 22; as part 1 of a two-part output it is written at (3 * 2 + 1) * 2 = 14.
            const std::size_t stride = std::size_t(p.ctx.inputs[std::size_t(s.input)].part_count);
            const std::size_t at = std::size_t(p.src_offset[j]);
            for (std::size_t x = 0; x < pixels; ++x) std::memcpy(o + (x * n + j) * bps, src + (at + x * stride) * bps, bps);
        }
    }
    const std::size_t used = pixels * n * bps;
    // Zeroes the alignment padding after the last pixel. The subtraction is unsigned and relies on
    // out_line_total covering all the samples.
    std::memset(o + used, 0, std::size_t(p.out_line_total) - used);
    return 1;
}

// Works like byte_pixel_work for samples of 1, 2 or 4 bits, which start at bit positions and must
// be shifted in and out of their bytes.
int bit_pixel_work(QEBase* b, unsigned char** in, unsigned char** out) {
    const Plan& p = *op_of(b).plan;
    const unsigned d = unsigned(p.out_depth.empty() ? 1 : p.out_depth[0]);
    const unsigned mask_bits = (1u << d) - 1;
    const std::size_t n = p.out.size();
    const std::size_t pixels = std::size_t(p.ctx.pixels);
    unsigned char* o = out[0];
    // The samples are ORed into place, so bits left from an earlier line would show through
    // without this; it also clears the padding.
    std::memset(o, 0, std::size_t(p.out_line_total));
    for (std::size_t j = 0; j < n; ++j) {
        const Source& s = p.out[j];
        const std::uint8_t* src = source_line(p, j, in);
        const std::size_t stride = s.input < 0 ? 0 : std::size_t(p.ctx.inputs[std::size_t(s.input)].part_count);
        const std::size_t at = s.input < 0 ? 0 : std::size_t(p.src_offset[j]);
        for (std::size_t x = 0; x < pixels; ++x) {
            unsigned v;
            if (s.input < 0) {
                v = src[0] & mask_bits;
            } else {
                const std::size_t bit = (at + x * stride) * d;
                // At depth 2, part 1 of a three-part input at pixel 2 starts at bit (1 + 2 * 3) *
                // 2 = 14: byte 1, shifted right by 8 - 2 - 6 = 0. These depths divide 8, so a
                // sample does not cross a byte boundary.
                v = (unsigned(src[bit >> 3]) >> (8 - d - (bit & 7))) & mask_bits;
            }
            const std::size_t bit = (x * n + j) * d;
            o[bit >> 3] = std::uint8_t(o[bit >> 3] | (v << (8 - d - (bit & 7))));
        }
    }
    return 1;
}

// Copies the keyed data sets that carry segmentation from the second input's header into
// the output's, each only where the output lacks it or holds it empty.
bool copy_segmentation(QEngHeaderStruct& out, const QEngHeaderStruct& second) {
    static const char* const names[] = {"QLBHints", "TagDefinitions", "OmegaSegmentation"};
    for (const char* name : names) {
        const QEngUserCMData* from = nullptr;
        for (const QEngUserCMData* n = second.rest; n != nullptr; n = n->next)
            if (n->kind == QENG_UCM_KIND_SECTION && n->text != nullptr && same_word(n->text, name)) from = n;
        // The last section of that name in the second header is the one used, and one without
        // content is passed over, not treated as an error.
        if (from == nullptr || from->child == nullptr) continue;
        bool present = false;
        for (const QEngUserCMData* n = out.rest; n != nullptr; n = n->next)
            if (n->kind == QENG_UCM_KIND_SECTION && n->text != nullptr && same_word(n->text, name) &&
                n->child != nullptr)
                present = true;
        if (present) continue;
        // Through text, as any reader of the header would see the set; the smart buffer
        // is read from where the writes left off.
        QEngSB* sb = QEngSBInit(1, 4096);
        if (sb == nullptr) return false;
        QEngIO* io = QEngIO_SB(sb);
        bool ok = io != nullptr;
        if (ok) {
            // Just the children of the section are written below, so the section heading has to be
            // put in front for the reader to rebuild the named set around them.
            const std::string head = std::string("[") + name + "]\n";
            ok = QEngIOWriteBytes(io, head.data(), int(head.size())) == int(head.size());
            ok = ok && QEngWriteUserCMData(from->child, io) == 1;
            QEngUserCMData* read = nullptr;
            ok = ok && QEngReadUserCMData(io, &read, 0) == 1 && read != nullptr;
            if (ok) {
                // The new nodes go at the tail of the output's list, so existing entries keep
                // their order; an empty section of the same name stays where it is.
                QEngUserCMData** tail = &out.rest;
                while (*tail != nullptr) tail = &(*tail)->next;
                *tail = read;
            }
            // The stream works on the smart buffer, so it is closed before the buffer is freed.
            io->close(io);
        }
        QEngSBFree(sb);
        if (!ok) return false;
    }
    return true;
}

// The bindings given to parse_args in set_up follow this same order; change both together.
const char* const arg_specs[] = {"command:#s", "parts:s", "color:s", "input:h", nullptr};
const char* const formats[] = {
    "image(*) mask(*) omega(*) uniform(image) interleave(scanline) pad(*)",
    "image(1,2,4,8,16) mask(1,2,4,8,16) omega(1,2,4,8,16) interleave(pixel) pad(*)", nullptr};
const char* const categories[] = {"formatter", nullptr};
// The last two tests expect the same value because they keep the same part: after "Delete Image 1"
// the old third part is number 2, so "Delete Image 2" leaves the original second part, which
// "-parts 2" selects directly.
const char* const tests[] = {
    "channel -infile %data/tests/wedge.int -command 'Swap Image 1 Image 2' : crc -expect 32384",
    "channel -infile %data/tests/wedge.int -command 'Swap Image 1 Image 2' 'Copy Image 2 Mask A' : crc -expect "
    "40384",
    "channel -infile %data/tests/wedge.int -command 'Delete Image 1' 'Delete Image 2' : crc -expect 64448",
    "channel -infile %data/tests/wedge.int -parts 2 : crc -expect 64448", nullptr};

// The routine for the first input's layout and depth, and every input's parts and lines.
int describe_inputs(QEngState* st, Plan& plan, QEngHeaderStruct* const* inputs, int count) {
    Context& ctx = plan.ctx;
    const QEngHeaderStruct& first = *inputs[0];
    // The first input decides the interleave for all of them; choose_routine has already refused
    // inputs that differ.
    ctx.pixel = first.interleave == QENG_INTERLEAVE_PIXEL;
    ctx.pixels = int(first.dims[0]);
    QEngDebug("Channel: Input image count %d\n", count);
    for (int i = 0; i < count; ++i) {
        const QEngHeaderStruct& h = *inputs[i];
        InputParts in;
        // Limiting the counts to 64 before the cast keeps their sum small, at most 192, while an
        // excessive count still exceeds the limit tested below and is refused.
        in.counts[0] = int(std::min<std::uint32_t>(h.imageParts, 64));
        in.counts[1] = int(std::min<std::uint32_t>(h.maskParts, 64));
        in.counts[2] = int(std::min<std::uint32_t>(h.extraParts, 64));
        in.part_count = in.counts[0] + in.counts[1] + in.counts[2];
        if (in.part_count < 1 || in.part_count > max_parts)
            return fail(st, msg::input_format, -1, "QEngChannel: Input %d has %d parts; 1 to %d are supported.", i,
                        in.part_count, max_parts);
        std::uint64_t total = 0;
        for (int k = 0; k < in.part_count; ++k) {
            // Pixel interleaved headers describe the whole line in slot 0, so each part takes its
            // depth from there and just the first part carries the line's bytes. Counting them for
            // each part would multiply the total.
            const int slot = ctx.pixel ? 0 : k;
            in.depths.push_back(int(std::min<std::uint32_t>(h.bitsPerSample[slot], 64)));
            const std::uint32_t bytes = ctx.pixel && k > 0 ? 0 : h.bytesPerLine[slot];
            in.line_bytes.push_back(int(std::min<std::uint32_t>(bytes, 0x7fffffff)));
            // The meaning depends on the interleave. Three scanline parts of 100 bytes get byte
            // offsets 0, 100 and 200; three pixel interleaved parts get sample indices 0, 1 and 2.
            in.offsets.push_back(ctx.pixel ? k : int(std::min<std::uint64_t>(total, 0x7fffffff)));
            total += bytes;
        }
        if (total > 0x7fffffff) return fail(st, msg::input_format, -1, "QEngChannel: Input %d lines too long.", i);
        in.line_total = int(total);
        // Every line this operation reads must hold the samples its header claims.
        const std::uint64_t need = ctx.pixel ? (std::uint64_t(ctx.pixels) * unsigned(in.part_count) *
                                                    unsigned(in.depths[0]) + 7) / 8
                                             : 0;
        // The pixel routines compute read positions from width, part count and depth, so a shorter
        // line would be read past its end. Five pixels of three 2-bit parts are 30 bits and need 4
        // bytes.
        if (ctx.pixel && std::uint64_t(in.line_total) < need)
            return fail(st, msg::input_format, -1, "QEngChannel: Input %d lines hold %d bytes, %llu needed.", i,
                        in.line_total, static_cast<unsigned long long>(need));
        // Pixel routines read the first input's width from each input, so the widths must match.
        // Scanline parts are copied by their own byte counts, cut or padded to the output size.
        if (i > 0 && h.dims[0] != first.dims[0] && ctx.pixel)
            return fail(st, msg::input_format, -1, "QEngChannel: Input %d has another line width.", i);
        QEngDebug("Channel: Input %d parts %d\n", i, in.part_count);
        ctx.inputs.push_back(std::move(in));
    }
    return 1;
}

// The output parts in line order, each with its depth and where its bytes come from.
void resolve_parts(Plan& plan) {
    // Flattens the map in the order image, mask, omega, the same order in which lay_out_output
    // writes the part counts and depths.
    for (int k = 0; k < 3; ++k)
        for (const Source& s : plan.map.parts[k]) {
            plan.out.push_back(s);
            if (s.input < 0) {
                const ConstantPart& c = plan.map.constants[std::size_t(s.part)];
                plan.out_depth.push_back(c.depth);
                plan.src_bytes.push_back(int(c.line.size()));
                plan.src_offset.push_back(0);
            } else {
                const InputParts& in = plan.ctx.inputs[std::size_t(s.input)];
                plan.out_depth.push_back(in.depths[std::size_t(s.part)]);
                plan.src_bytes.push_back(in.line_bytes[std::size_t(s.part)]);
                plan.src_offset.push_back(in.offsets[std::size_t(s.part)]);
            }
        }
}

// The output's parts and lines: pixel interleave packs every part at the first input's
// depth; scanline keeps each source's line bytes unless the lines are aligned. A changed
// image part count names the colour space of its count.
int lay_out_output(QEngState* st, Plan& plan, const QEngHeaderStruct& first, QEngHeaderStruct& out) {
    const Context& ctx = plan.ctx;
    const PartMap& map = plan.map;
    const int n = int(plan.out.size());
    out.imageParts = std::uint32_t(map.parts[0].size());
    out.maskParts = std::uint32_t(map.parts[1].size());
    out.extraParts = std::uint32_t(map.parts[2].size());
    // The output header began as a copy of the first input's, so entries beyond the new part count
    // would otherwise keep old depths and sizes.
    std::fill(std::begin(out.bitsPerSample), std::end(out.bitsPerSample), 0u);
    std::fill(std::begin(out.bytesPerLine), std::end(out.bytesPerLine), 0u);
    int bytes[max_parts] = {};
    if (ctx.pixel) {
        const int d = ctx.inputs[0].depths[0];
        // A pixel interleaved line is sized as a single run of n * pixels samples. The product is
        // formed in 64 bits and limited before it is passed as an int.
        const int total = QEngCalcAlignedBytesArray(
            bytes, int(first.alignment), 1, &d, int(std::min<std::int64_t>(std::int64_t(n) * ctx.pixels, 0x7fffffff)));
        if (total < 0) return fail(st, msg::input_format, -1, "QEngChannel: Output lines too long.");
        for (int k = 0; k < n; ++k) out.bitsPerSample[k] = std::uint32_t(d);
        out.bytesPerLine[0] = std::uint32_t(total);
        plan.out_line_total = total;
    } else {
        std::uint64_t total = 0;
        // With no alignment, each part keeps its source's byte count, including any padding
        // already there. Otherwise sizes are recomputed from depth and width, and scanline_work
        // bridges the difference.
        if (first.alignment == 0) {
            for (int k = 0; k < n; ++k) bytes[k] = plan.src_bytes[std::size_t(k)];
        } else if (QEngCalcAlignedBytesArray(bytes, int(first.alignment), n, plan.out_depth.data(), ctx.pixels) < 0) {
            return fail(st, msg::input_format, -1, "QEngChannel: Output lines too long.");
        }
        for (int k = 0; k < n; ++k) {
            out.bitsPerSample[k] = std::uint32_t(plan.out_depth[std::size_t(k)]);
            out.bytesPerLine[k] = std::uint32_t(bytes[k]);
            plan.out_bytes.push_back(bytes[k]);
            total += std::uint64_t(bytes[k]);
        }
        if (total > 0x7fffffff) return fail(st, msg::input_format, -1, "QEngChannel: Output lines too long.");
        plan.out_line_total = int(total);
    }
    opkit::size_chunks(out, first, std::uint64_t(ctx.inputs[0].line_total), std::uint64_t(plan.out_line_total));
    // Reordering or replacing image parts without changing their number keeps the input's colour
    // space. Going from three image parts to one, for example, names linear gray.
    if (int(out.imageParts) != ctx.inputs[0].counts[0]) {
        switch (out.imageParts) {
        case 1: out.photometry = QENG_COLOR_GRAY_LINEAR; break;
        case 3: out.photometry = QENG_COLOR_RGB_LINEAR; break;
        case 4: out.photometry = QENG_COLOR_CMYK_LINEAR; break;
        default: out.photometry = QENG_COLOR_MULTI_PART; break;
        }
    }
    return 1;
}

// The line routine for the first input's layout and depth; every input must share its
// interleave and, pixel interleaved, its depth.
int choose_routine(QEngState* st, Plan& plan, QEngHeaderStruct* const* inputs, int count) {
    const QEngHeaderStruct& first = *inputs[0];
    const bool pixel = first.interleave == QENG_INTERLEAVE_PIXEL;
    const int depth0 = int(first.bitsPerSample[0]);
    // These depths pack several samples into a byte. That matters for pixel interleave, which then
    // needs bit_pixel_work; scanline parts are moved as bytes at any accepted depth.
    const bool small = depth0 == 1 || depth0 == 2 || depth0 == 4;
    if (pixel && small) plan.routine = Routine::bit_pixel;
    else if (pixel && (depth0 == 8 || depth0 == 16)) plan.routine = Routine::byte_pixel;
    else if (!pixel && (small || depth0 == 8 || depth0 == 16)) plan.routine = Routine::scanline;
    else return fail(st, msg::processing, 0, "QEngChannel: Unsupported Bit Depth.");
    for (int i = 0; i < count; ++i) {
        if (inputs[i]->interleave != first.interleave)
            return opkit::refuse(st, msg::input_format, "QEngChannel: All images must be in the same interleave.");
        // The pixel routines use one sample size for the whole line and convert nothing, so a part
        // of another depth could not be placed.
        if (pixel && inputs[i]->bitsPerSample[0] != first.bitsPerSample[0])
            return fail(st, msg::input_format, 0, "Cannot mix bitdepths for Pixel Interleave.");
    }
    return 1;
}

// The part map the commands (when given) or else the parts text make of the inputs' parts;
// what a command refuses ends the edit with its code and text.
int edit_map(QEngState* st, Plan& plan, const opkit::List<char*>* commands, const char* parts) {
    // Commands edit this starting map, which holds the first input's parts in order. The parts
    // text clears it and builds its own.
    plan.map = initial_map(plan.ctx);
    Failure f;
    ExtractState extract_state;
    // Commands run in the order given, each on the result of the one before, and the first refusal
    // stops the loop. The extract state lives outside the loop so that successive Extracts share
    // one saved map.
    for (int i = 0; commands != nullptr && i < commands->count() && f.code == 0 && f.message.empty(); ++i)
        if ((*commands)[i] != nullptr) f = apply_command(plan.ctx, plan.map, extract_state, (*commands)[i]);
    if (commands == nullptr) f = apply_parts_text(plan.ctx, plan.map, parts != nullptr ? parts : "");
    if (!f.message.empty()) {
        QEngSetError(st, f.code, "%s", f.message.c_str());
        return 0;
    }
    // Deleting all the parts, or giving an empty parts text, is not an error in itself and is
    // caught here, before an output without parts could be laid out.
    if (plan.map.count() < 1) return fail(st, msg::arguments, 0, "QEngChannel: No output part is left.");
    return 1;
}

// Checks the arguments and inputs, then builds the plan in a fixed order: describe_inputs supplies
// the part counts that edit_map needs, resolve_parts flattens the finished map, and lay_out_output
// sizes the lines from the flattened lists. A step that does not return 1 ends set-up with its own
// result.
int set_up(ChannelOp& op, QEngArgv argv) {
    QEngState* st = &op.head.base.state;
    int command_given = 0, parts_given = 0, color_given = 0, input_given = 0;
    opkit::List<char*> commands;
    opkit::Text parts, color;
    QEngHeaderStruct** inputs = nullptr;
    if (opkit::parse_args(argv, arg_specs,
                          {{&command_given, &commands}, {&parts_given, &parts}, {&color_given, &color},
                           {&input_given, &inputs}}) != 1)
        return opkit::refuse(st, msg::arguments, "QEngChannel:  Error parsing arguments.");
    if (!input_given || inputs == nullptr || inputs[0] == nullptr)
        return opkit::refuse(st, msg::headers, "QEngChannel:  Requires input headers.");
    int count = 0;
    while (inputs[count] != nullptr && count < 1024) ++count;

    op.plan = std::make_unique<Plan>();
    Plan& plan = *op.plan;
    const QEngHeaderStruct& first = *inputs[0];
    if (const int r = choose_routine(st, plan, inputs, count); r != 1) return r;
    if (!command_given && !parts_given)
        return opkit::refuse(st, msg::arguments, "QEngChannel:  Either commands or parts must be given.");
    if (command_given && parts_given)
        return opkit::refuse(st, msg::arguments, "QEngChannel:  Commands and parts may not both be given.");
    if (!opkit::takes_dimensions({false, true, 0x7fffffffu, 1}, first))
        return opkit::refuse(st, msg::input_format, "QEngChannel: The first input has no valid line width.");
    if (const int r = describe_inputs(st, plan, inputs, count); r != 1) return r;

    // The output starts as a copy of the first input's header, so fields that lay_out_output does
    // not set carry over and the input's own header is left alone.
    QEngHeaderStruct* out = opkit::copy_out_header(op.head, &first);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "QEngChannel: Error copying the input header.");
    // A null command list is what tells edit_map to use the parts text, so the pointer is passed
    // only when commands were given.
    if (const int r = edit_map(st, plan, command_given ? &commands : nullptr, parts.get()); r != 1) return r;
    resolve_parts(plan);
    if (const int r = lay_out_output(st, plan, first, *out); r != 1) return r;
    // Must come after lay_out_output, which may set a colour space from the image part count; a
    // colour given by the caller replaces it.
    if (color_given && color) out->photometry = QEngStr2Clr(color.get());
    if (plan.map.copy_segmentation && count > 1 && !copy_segmentation(*out, *inputs[1]))
        return opkit::refuse(st, msg::allocation, "QEngChannel: Error copying the segmentation data.");

    // Indexed by the Routine value, so the entries must stay in the order of that enum.
    static constexpr QEBaseMIMOWork routines[] = {scanline_work, byte_pixel_work, bit_pixel_work};
    op.head.base.workCallback.mimo = routines[int(plan.routine)];
    op.outputs[0] = out;
    return QEBase_MIMO(&op.head.base, inputs, unsigned(count), op.outputs, 1);
}

}  // namespace
}  // namespace channel
}  // namespace imgforge

using namespace imgforge;

// The lambda holds argv by reference, and set_up's result is what run_op receives from it.
extern "C" IMGFORGE_API int QEngChannel(QEngArgv argv, QEngState** state) {
    return opkit::run_op<channel::ChannelOp>(state, "QEngChannel", {},
                                             [&](channel::ChannelOp& op) { return channel::set_up(op, argv); });
}

namespace imgforge::channel {
// A const object at namespace scope has internal linkage by default; extern makes the descriptor
// visible to other source files.
extern const QEngFuncDesc descriptor =
    opkit::Describe("channel", "QEngChannel", QEngChannel)
        .args(arg_specs)
        .inputs(-1)
        .tests(tests)
        .formats(formats)
        .about("manipulate image, mask, and omega parts",
               "file://${QE_RELEASE}/doc/xml/qeng/channel.xml")
        .categories(categories);

}  // namespace imgforge::channel
