// The maps operation: manages the colormaps of one or more mapped images, on the plain
// state record with one output per input. Exports the init point QEngMaps.
//
// All colormap work happens at init: unmapped inputs may be given a map ("attach:"), the
// maps are merged ("combine:"), freed of duplicates ("compact:"), reduced to "entries:i"
// entries by a quantising operation run by name, and sorted ("sort:"). Each image then
// gets an index table, old index to the nearest entry of its new map; an image whose
// indices change is passed through the tone-curve operation "trc" with that table, and its
// output header becomes the image's. Process only moves every input's chunk through its
// image's sub-operation, or straight to its output.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/colour/colormap.h"
#include "core/colour/photometry.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ops/colour/maps.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_desc.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge::colour_ops {
namespace {

// Also the default and the ceiling for "entries:i", so a reduced map still fits 8-bit indices.
constexpr int max_entries = 256;  // indices are 8 bits, the index tables hold 256

// A header is released through its own free pointer; one that has none is left alone.
struct HeaderFree {
    void operator()(QEngHeaderStruct* h) const noexcept {
        if (h != nullptr && h->free != nullptr) h->free(h);
    }
};
using HeaderPtr = std::unique_ptr<QEngHeaderStruct, HeaderFree>;
// The end result is dropped here. Where it matters, maps_end and reduce release the pointer first
// and call QEngCallEnd themselves.
struct SubEnd {
    void operator()(QEngState* s) const noexcept {
        if (s != nullptr) QEngCallEnd(s);
    }
};
using SubPtr = std::unique_ptr<QEngState, SubEnd>;

// Members are destroyed in reverse order of declaration, so trc must stay below index and header,
// both of which it is given. Their addresses are handed out during init, so an Image must not move
// after that.
struct Image {
    bool remap = false;
    std::uint16_t index[max_entries] = {};  // new index by old; read by trc while it runs
    ColormapPtr in_map, out_map;
    HeaderPtr header;                       // the input header copy, with the new map
    SubPtr trc;                             // ended before the header it reads goes
    QEngHeaderStruct* out_header = nullptr;  // header, or trc's output header
};

// Lives in the memory QEngAllocState hands out: QEngMaps constructs it in place and maps_end
// destroys it by hand. state must stay the first member, because the engine's state pointer
// doubles as the pointer to this struct. Once init has published the vectors' addresses in state,
// they must not be resized.
struct MapsOp {
    QEngState state;
    std::unique_ptr<Image[]> images;
    int count;
    std::vector<QEngChunk> in_chunks, out_chunks;
    std::vector<QEngChunk*> in_list, out_list;
    std::vector<QEngHeaderStruct*> headers;
};

// launder is needed because MapsOp was constructed over a state record already present at that
// address.
MapsOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<MapsOp*>(st)); }

// The text still belongs to the state, so copy it before the state is ended. Null becomes an empty
// string, which can go straight into a format or a std::string.
const char* message_of(const QEngState* s) { return s != nullptr && s->errorMsg != nullptr ? s->errorMsg : ""; }

// A refusal in the operation's own words, which carry no message code.
int refuse_text(QEngState* st, const std::string& text) {
    // The text goes in as an argument, not as the format, because it may quote a sub-operation's
    // message that contains percent signs.
    QEngSetError(st, -1, "%s", text.c_str());
    return -1;
}
// "QEngMaps: <who> SubState[<what>]", as a sub-operation's failure is told.
std::string sub_state(const std::string& who, const std::string& what) {
    return "QEngMaps: " + who + " SubState[" + what + "]";
}

// A sub-operation that could not be started: memory running out when its name binds (its
// init then had no memory for a state, or the start itself ran out), else the caller's text.
int not_started(QEngState* st, const char* name, int started, const std::string& text) {
    QEngInitPoint point = nullptr;
    if (started == 0 && QEngLoadInitPointByName(name, &point) == 1) throw std::bad_alloc();
    return refuse_text(st, text);
}

// One call handles one chunk of each input. The first failure stops the loop, leaving the later
// images' output chunks as they were.
int maps_process(QEngState* st) {
    MapsOp& op = op_of(st);
    for (int i = 0; i < op.count; ++i) {
        Image& image = op.images[static_cast<std::size_t>(i)];
        const QEngChunk& in = op.in_chunks[static_cast<std::size_t>(i)];
        QEngChunk& out = op.out_chunks[static_cast<std::size_t>(i)];
        // No sub-operation was started because index_table found every entry in its old place, so
        // the pixel indices are already right.
        if (!image.trc) {
            out = in;
            continue;
        }
        // The caller's chunk record is copied into the one the sub-operation owns, and after the
        // call its output record is copied back. The records in out_chunks therefore keep the
        // addresses published at init.
        QEngState* sub = image.trc.get();
        if (sub->inChunks == nullptr || sub->inChunks[0] == nullptr)
            return fail(st, msg::chunks, 0, "QEngMaps:  Error setting input chunk.");
        *sub->inChunks[0] = in;
        const int r = QEngCallProcess(sub);
        // Both 1 and 2 count as success, and this operation answers 1 for either. On failure the
        // sub-operation's own code goes into the error record while the return value is 0.
        if (r != 1 && r != 2) {
            QEngSetError(st, r, "QEngMaps: SubState[%s]", message_of(sub));
            return 0;
        }
        if (sub->outChunks == nullptr || sub->outChunks[0] == nullptr)
            return fail(st, msg::chunks, 0, "QEngMaps:  Error getting output chunk.");
        out = *sub->outChunks[0];
    }
    return 1;
}

// Ends every sub-operation even after one has failed; if several fail, the last failing result is
// returned.
int maps_end(QEngState* st) {
    MapsOp& op = op_of(st);
    int result = 1;
    // A sub-operation's end result is the operation's; its message would go with the state.
    for (int i = 0; i < op.count; ++i)
        if (QEngState* sub = op.images[static_cast<std::size_t>(i)].trc.release()) {
            // release() has already emptied the pointer, so the destructor below does not end the
            // same state a second time.
            const int r = QEngCallEnd(sub);
            if (r != 1) result = r;
        }
    // Must come before QEngFreeState, since the object sits inside the state's memory. It frees
    // the maps and headers, by now no longer read by any sub-operation. op is dead from here on.
    op.~MapsOp();
    QEngFreeState(st);
    return result;
}

// ---- Maps ----

struct Entries {
    // values holds entries x channels numbers, one entry after the other: channel c of entry k is
    // at k x channels + c.
    int entries = 0, channels = 0;
    std::vector<std::int32_t> values;
};

// A full copy, so the map can be overwritten through set_entries while the old values are still
// being used.
Entries entries_of(const QEngColormap& cm) {
    Entries e;
    e.entries = cm.entries;
    e.channels = cm.channels;
    e.values.assign(cm.values, cm.values + std::size_t(cm.entries) * std::size_t(cm.channels));
    return e;
}

// Replaces the map's entries, keeping its names; marks it changed.
void set_entries(QEngColormap& cm, const Entries& e) {
    // The names are copied first because cm.map and cm.model belong to the map about to be
    // overwritten. A null name is passed on as null, not as an empty string.
    const std::string map = cm.map != nullptr ? cm.map : "", model = cm.model != nullptr ? cm.model : "";
    if (QEngSetColormapData(&cm, e.entries, e.channels, cm.map != nullptr ? map.c_str() : nullptr,
                            cm.model != nullptr ? model.c_str() : nullptr, e.values.data(), 1) != 1)
        throw std::bad_alloc();
}

// A map without a copy function and a copy that fails are both treated as memory running out, so
// the result is never null.
ColormapPtr copy_map(const QEngColormap& cm) {
    ColormapPtr c(cm.copy != nullptr ? cm.copy(&cm) : nullptr);
    if (!c) throw std::bad_alloc();
    return c;
}

bool same_entry(const std::int32_t* a, const std::int32_t* b, int channels) {
    return std::equal(a, a + channels, b);
}

// Drops every entry equal to an earlier one; the rest keep their order.
void compact(QEngColormap& cm) {
    // Each entry is compared with those already kept: A B A C becomes A B C. A map that had an
    // entry keeps at least one. The work grows with the square of the entry count, which after
    // "combine:" can be 256 times the number of images.
    Entries e = entries_of(cm), kept;
    kept.channels = e.channels;
    const auto ch = static_cast<std::size_t>(e.channels);
    for (int i = 0; i < e.entries; ++i) {
        const std::int32_t* v = &e.values[std::size_t(i) * ch];
        bool seen = false;
        for (int j = 0; j < kept.entries && !seen; ++j) seen = same_entry(&kept.values[std::size_t(j) * ch], v, e.channels);
        if (seen) continue;
        kept.values.insert(kept.values.end(), v, v + ch);
        ++kept.entries;
    }
    set_entries(cm, kept);
}

// Orders entries by first channel, then by the second where the first is equal, and so on: (10,
// 200, 0) comes before (11, 0, 0). It is an order of the stored numbers, not of brightness.
void sort_entries(QEngColormap& cm) {
    Entries e = entries_of(cm);
    const auto ch = static_cast<std::size_t>(e.channels);
    std::vector<std::vector<std::int32_t>> rows;
    for (int i = 0; i < e.entries; ++i)
        rows.emplace_back(e.values.begin() + long(std::size_t(i) * ch), e.values.begin() + long(std::size_t(i + 1) * ch));
    std::stable_sort(rows.begin(), rows.end());
    e.values.clear();
    for (const auto& r : rows) e.values.insert(e.values.end(), r.begin(), r.end());
    set_entries(cm, e);
}

// The quantiser a method names, or null.
const char* quantiser_of(const std::string& method) {
    if (colour::iequal(method, "heckbert")) return "heckbertmap";
    if (colour::iequal(method, "diverse")) return "diversemap";
    if (colour::iequal(method, "octree")) return "octreemap";
    return nullptr;
}

// Reduces the map to at most target entries through the method's quantiser, which is given
// the map as an image one pixel wide, one line per entry.
int reduce(QEngState* st, QEngColormap& cm, int target, const std::string& method) {
    // Runs the quantiser through its whole life: init with pointers to local buffers, one process
    // call with all lines, then end. The map is replaced only after all three succeed and the
    // count has been checked, so a failure leaves cm as it was.
    const char* name = quantiser_of(method);
    if (name == nullptr) return opkit::refuse(st, msg::arguments, "QEngMaps: Unknown mapping method given");
    const int n = cm.entries, ch = cm.channels;
    // Must precede the loop that fills bitsPerSample and bytesPerLine, which have a slot per part.
    if (ch > QENG_HDR_MAX_PARTS)
        return fail(st, msg::input_format, -1, "QEngMaps: A map of %d parts per index is more than an image holds", ch);
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.dimCount = 2;
    h.dims[0] = 1;
    h.dims[1] = static_cast<std::uint32_t>(n);
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.imageParts = static_cast<std::uint32_t>(ch);
    for (int c = 0; c < ch; ++c) {
        h.bitsPerSample[c] = 8;
        h.bytesPerLine[c] = 1;
    }
    // A map that names no colour model is declared as linear RGB.
    h.photometry = cm.model != nullptr ? QEngStr2Clr(cm.model) : QENG_COLOR_RGB_LINEAR;
    std::vector<std::uint8_t> data(std::size_t(n) * std::size_t(ch));
    // The image carries one byte per value, so only the low 8 bits go in; values 0 .. 255 pass
    // unchanged.
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(cm.values[k] & 0xff);
    std::vector<std::uint8_t> chosen(std::size_t(target) * std::size_t(ch), 0);
    // Starts at 0 so that a quantiser that never reports a count is refused by the range check
    // below.
    int length = 0;
    QEngHeaderStruct* list[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    // Each argument is its name, its value if it takes one, then a 0. The values are addresses of
    // locals in this function, so the quantiser must be ended before it returns.
    QEngWord argv[] = {reinterpret_cast<QEngWord>("input:h"),    reinterpret_cast<QEngWord>(list),          0,
                       reinterpret_cast<QEngWord>("entries:i"),  reinterpret_cast<QEngWord>(&target),       0,
                       reinterpret_cast<QEngWord>("colormap:v"), reinterpret_cast<QEngWord>(chosen.data()), 0,
                       reinterpret_cast<QEngWord>("length:v"),   reinterpret_cast<QEngWord>(&length),       0,
                       QENG_ARGV_END};
    QEngState* made = nullptr;
    const int started = QEngCallInitByName(name, argv, &made);
    // Declared after the header, the buffers and length, so an early return ends the quantiser
    // while everything it was handed still exists.
    SubPtr q(made);
    // Three cases: no state at all, a state with result 0, taken as memory running out, and any
    // other result, whose message is quoted.
    if (started != 1) {
        if (!q) return not_started(st, name, started, "QEngMaps: Error invoking " + method + " mapper");
        if (started == 0) throw std::bad_alloc();
        return refuse_text(st, sub_state(method, message_of(q.get())));
    }
    const int processed = QEngProcessSI(q.get(), data.data(), static_cast<int>(data.size()), n);
    if (processed != 1 && processed != 2)
        return refuse_text(st, sub_state(method, message_of(q.get())));
    // Taken now because the message goes with the state when it is ended.
    const std::string said = message_of(q.get());
    const int ended = QEngCallEnd(q.release());
    if (ended != 1) {
        QEngSetError(st, ended, "QEngMaps: SubState[%s]", said.c_str());
        return -1;
    }
    // The buffer holds target entries: a count past it would be read from beyond.
    if (length < 1 || length > target) {
        const std::string why = "gave " + std::to_string(length) + " entries where 1 to " + std::to_string(target) +
                                " were asked";
        return refuse_text(st, sub_state(method, why));
    }
    Entries e;
    e.entries = length;
    e.channels = ch;
    // Only the reported entries are taken: with a target of 256, a length of 200 and 3 channels,
    // the first 600 of 768 bytes.
    e.values.assign(chosen.begin(), chosen.begin() + long(length) * ch);
    set_entries(cm, e);
    return 1;
}

struct Shrink {
    bool compact, sort;
    int entries;
    std::string method;
};

// The order matters. Dropping duplicates first may avoid quantising: 300 entries with 60 repeats
// become 240, which fits 256. Sorting comes last because the quantiser returns entries in an order
// of its own.
int shrink(QEngState* st, QEngColormap& cm, const Shrink& s) {
    if (s.compact) compact(cm);
    if (cm.entries > s.entries)
        if (const int r = reduce(st, cm, s.entries, s.method); r != 1) return r;
    if (s.sort) sort_entries(cm);
    return 1;
}

// Old index to new: kept where the entry stands unchanged, else the nearest new entry.
void index_table(Image& image) {
    // Both maps have the same number of channels: out_map starts as a copy of in_map or of a merge
    // that demands equal channels, and shrinking keeps the count.
    const QEngColormap& old_map = *image.in_map;
    const QEngColormap& new_map = *image.out_map;
    const int ch = old_map.channels;
    // Starts as the identity, so an index past the end of the old map passes through unchanged.
    for (int k = 0; k < max_entries; ++k) image.index[k] = static_cast<std::uint16_t>(k);
    for (int k = 0; k < old_map.entries && k < max_entries; ++k) {
        const std::int32_t* v = old_map.values + std::size_t(k) * std::size_t(ch);
        if (k < new_map.entries && same_entry(new_map.values + std::size_t(k) * std::size_t(ch), v, ch)) continue;
        // Starts at the largest value so the first candidate is taken; the strict comparison below
        // then leaves ties with the lowest index. For old entry (10, 10, 10) and new entries (0,
        // 10, 10) and (13, 10, 10), the squared distances are 100 and 9, so index 1 is chosen.
        std::uint64_t best = ~std::uint64_t{0};
        int at = 0;
        for (int j = 0; j < new_map.entries; ++j) {
            const std::int32_t* w = new_map.values + std::size_t(j) * std::size_t(ch);
            std::uint64_t d = 0;
            for (int c = 0; c < ch; ++c) {
                const std::int64_t diff = std::int64_t{v[c]} - w[c];
                d += static_cast<std::uint64_t>(diff * diff);
            }
            if (d < best) {
                best = d;
                at = j;
            }
        }
        image.index[k] = static_cast<std::uint16_t>(at);
        image.remap = true;
    }
}

// "model, e0, e1, ..." with each entry integers separated by spaces or tabs.
bool parse_attach(const char* text, std::string& model, Entries& e) {
    std::vector<std::string> fields;
    std::string field;
    for (const char* p = text; ; ++p) {
        // The terminator closes a field just as a comma does, so even an empty text yields one
        // field and fields[0] exists.
        if (*p == ',' || *p == '\0') {
            fields.push_back(field);
            field.clear();
            if (*p == '\0') break;
        } else {
            field += *p;
        }
    }
    const auto first = fields[0].find_first_not_of(" \t"), last = fields[0].find_last_not_of(" \t");
    // A blank model field is allowed and gives an empty string, which init passes on as null.
    model = first == std::string::npos ? "" : fields[0].substr(first, last - first + 1);
    if (fields.size() < 2) return false;
    for (std::size_t f = 1; f < fields.size(); ++f) {
        std::vector<std::int32_t> row;
        const char* p = fields[f].c_str();
        while (*p != '\0') {
            if (*p == ' ' || *p == '\t') {
                ++p;
                continue;
            }
            char* end = nullptr;
            const long v = std::strtol(p, &end, 10);
            // Refuses a token without digits, one with trailing characters such as "12a", and a
            // number outside 32 bits.
            if (end == p || (*end != '\0' && *end != ' ' && *end != '\t') || v < INT32_MIN || v > INT32_MAX)
                return false;
            row.push_back(static_cast<std::int32_t>(v));
            p = end;
        }
        // The first entry fixes the channel count for all the others. An empty field, such as the
        // one after a trailing comma, is refused.
        if (f == 1) e.channels = static_cast<int>(row.size());
        if (row.empty() || static_cast<int>(row.size()) != e.channels) return false;
        e.values.insert(e.values.end(), row.begin(), row.end());
        ++e.entries;
    }
    return true;
}

// init lists its parse targets in this same order; a new argument has to be added at the same
// position in both.
const char* const maps_args[] = {"combine:", "compact:", "sort:",   "entries:i", "mapmethod:s",
                                 "attach:#s", "debug:",  "input:h", nullptr};
const char* const maps_spaces[] = {"buildmap.rgblinear", "buildmap.srgb", "buildmap.genrgb", "graylinear", nullptr};
const int maps_depths[] = {8, -1};
const char* const maps_categories[] = {"quantizers", "mapping", nullptr};

// Works in passes over all images: copy headers, attach maps, load and check maps, shrink them,
// save them with their index tables, start trc, publish the lists. Returns 1, or another value
// with the reason recorded on the state; several memory failures are thrown as std::bad_alloc
// instead.
int init(MapsOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    st->name = "QEngMaps";
    using opkit::refuse;
    int combine = 0, compact_flag = 0, sort = 0, has_entries = 0, has_method = 0, has_attach = 0, debug = 0,
        has_input = 0, entries = 0;
    opkit::Text method_text;
    opkit::List<char*> attach;
    void* input = nullptr;
    if (opkit::parse_args(argv, maps_args,
                          {{&combine}, {&compact_flag}, {&sort}, {&has_entries, &entries}, {&has_method, &method_text},
                           {&has_attach, &attach}, {&debug}, {&has_input, &input}}) != 1)
        return refuse(st, msg::arguments, "QEngMaps:  Error parsing arguments.");
    // A request for 1000 becomes 256 without complaint, while 0 or less falls through to the
    // refusal below.
    if (!has_entries || entries > max_entries) entries = max_entries;
    // No map can shrink to no entries.
    if (entries < 1) return fail(st, msg::arguments, -1, "QEngMaps: The entries must be at least 1, not %d.", entries);
    // "combine:" implies compacting, as merged maps may share entries. The method name is looked
    // up only if a map really has to be reduced, so an unknown one goes unnoticed otherwise.
    Shrink how{compact_flag != 0 || combine != 0, sort != 0, entries,
               has_method && method_text ? method_text.get() : "heckbert"};

    auto** inputs = has_input ? static_cast<QEngHeaderStruct**>(input) : nullptr;
    const int count = count_headers(inputs);
    if (count == 0) return refuse(st, msg::input_format, "QEngMaps: No input images were given");
    // Allocated once at its final size, because pointers to the index tables are handed to trc
    // later.
    op.images = std::make_unique<Image[]>(std::size_t(count));
    // Set only when the array exists, as maps_end and maps_process index images up to count.
    op.count = count;
    for (int i = 0; i < count; ++i) {
        Image& image = op.images[std::size_t(i)];
        // Photometry and map are changed on this copy, not on the caller's header.
        image.header.reset(inputs[i]->copy != nullptr ? inputs[i]->copy(inputs[i]) : nullptr);
        if (!image.header) return refuse(st, msg::allocation, "QEngMaps: Error allocating internal buffers");
        image.out_header = image.header.get();
    }

    for (int i = 0; i < count; ++i) {
        QEngHeaderStruct& h = *op.images[std::size_t(i)].header;
        // Images that already have a map keep it; "attach:" serves only the others.
        if (h.photometry == QENG_COLOR_BUILD_MAP || !has_attach) continue;
        if (attach.empty()) return refuse(st, msg::arguments, "QEngMaps: Not enough attach args given");
        std::string model;
        Entries e;
        // Every unmapped image gets its own map built from the first attach value.
        if (attach[0] == nullptr || !parse_attach(attach[0], model, e))
            return refuse(st, msg::arguments, "QEngMaps: Error parsing attach arg");
        ColormapPtr cm(QEngAllocColormap());
        if (!cm) throw std::bad_alloc();
        if (QEngSetColormapData(cm.get(), e.entries, e.channels, nullptr, model.empty() ? nullptr : model.c_str(),
                                e.values.data(), 1) != 1)
            throw std::bad_alloc();
        // Marks the image as mapped, which the next loop demands of every input.
        h.photometry = QENG_COLOR_BUILD_MAP;
        if (QEngSaveColormap(&h, cm.get()) != 1) return refuse(st, msg::processing, "QEngMaps: Error accessing map");
    }

    for (int i = 0; i < count; ++i) {
        Image& image = op.images[std::size_t(i)];
        if (image.header->photometry != QENG_COLOR_BUILD_MAP)
            return refuse(st, msg::input_format, "QEngMaps: Input image not mapped");
        QEngColormap* cm = nullptr;
        const int loaded = colour::load_colormap(image.header.get(), &cm);
        // Ownership is taken before the result is checked, so each exit below frees whatever was
        // loaded.
        image.in_map.reset(cm);
        if (loaded < 0) throw std::bad_alloc();
        if (loaded != 1 || cm->entries < 1 || cm->channels < 1 || cm->values == nullptr)
            return refuse(st, msg::processing, "QEngMaps: Error accessing map");
        // The index tables reach 256 indices; a longer map's entries could not be told apart.
        if (cm->entries > max_entries)
            return fail(st, msg::input_format, -1, "QEngMaps: A map of %d entries is more than the %d an index reaches",
                        cm->entries, max_entries);
        // trc looks wider indices up in the table as they stand, past its 256 entries.
        if (image.header->bitsPerSample[0] > 8)
            return fail(st, msg::input_format, -1, "QEngMaps: Indices of %u bits are more than the index tables reach",
                        unsigned(image.header->bitsPerSample[0]));
    }

    // Entries are appended in input order: three maps of 200 make 600, which shrink then brings
    // down to the limit. The merged map takes its names from the first input's map.
    if (combine) {
        const QEngColormap& first = *op.images[0].in_map;
        Entries all;
        all.channels = first.channels;
        for (int i = 0; i < count; ++i) {
            const QEngColormap& m = *op.images[std::size_t(i)].in_map;
            if (m.channels != first.channels)
                return refuse(st, msg::input_format, "QEngMaps: All input maps must contain the same number of parts per index");
            const Entries e = entries_of(m);
            all.values.insert(all.values.end(), e.values.begin(), e.values.end());
            all.entries += e.entries;
        }
        ColormapPtr combined = copy_map(first);
        set_entries(*combined, all);
        if (const int r = shrink(st, *combined, how); r != 1) return r;
        // Each image owns its map, so each needs a separate copy.
        for (int i = 0; i < count; ++i) op.images[std::size_t(i)].out_map = copy_map(*combined);
    } else {
        for (int i = 0; i < count; ++i) {
            Image& image = op.images[std::size_t(i)];
            // in_map stays untouched, since index_table needs the old entries to find their new
            // places.
            image.out_map = copy_map(*image.in_map);
            if (const int r = shrink(st, *image.out_map, how); r != 1) return r;
        }
    }

    for (int i = 0; i < count; ++i) {
        Image& image = op.images[std::size_t(i)];
        index_table(image);
        // Saved before trc starts, because trc is given this header as its input.
        if (QEngSaveColormap(image.header.get(), image.out_map.get()) != 1)
            return refuse(st, msg::processing, "QEngMaps: Error accessing map");
    }
    for (int i = 0; i < count; ++i) {
        Image& image = op.images[std::size_t(i)];
        // Such an image may still have a new map in its header. In a merge with no duplicates,
        // reduction or sorting, the first image's entries head the combined map and its indices
        // stand.
        if (!image.remap) continue;
        QEngHeaderStruct* list[2] = {image.header.get(), nullptr};
        int width = 1;
        // trc takes a vector of table pointers, one a separation; it reads the vector at
        // init and the table while it runs.
        const std::uint16_t* tables[1] = {image.index};
        QEngWord args[] = {reinterpret_cast<QEngWord>("input:h"),    reinterpret_cast<QEngWord>(list),        0,
                           reinterpret_cast<QEngWord>("trcdata:v"),  reinterpret_cast<QEngWord>(tables),      0,
                           reinterpret_cast<QEngWord>("ignoremap:"), 0,
                           reinterpret_cast<QEngWord>("width:i"),    reinterpret_cast<QEngWord>(&width),      0,
                           QENG_ARGV_END};
        QEngState* made = nullptr;
        const int started = QEngCallInitByName("trc", args, &made);
        // Held at once, so a refusal below still ends a state that came back with a failure.
        image.trc.reset(made);
        if (started != 1) {
            if (!image.trc) return not_started(st, "trc", started, "QEngMaps: Error invoking QEngTrc");
            if (started == 0) throw std::bad_alloc();
            return refuse_text(st, sub_state("Trc", message_of(image.trc.get())));
        }
        if (made->outHeaders == nullptr || made->outHeaders[0] == nullptr)
            return refuse_text(st, sub_state("Trc", "no output header"));
        // Belongs to the sub-operation and is valid only until that is ended.
        image.out_header = made->outHeaders[0];
    }

    // The pointer lists have one slot more than there are images, left null as their end mark; the
    // chunk vectors need none. All get their final size here, before any address is taken.
    op.headers.assign(std::size_t(count) + 1, nullptr);
    op.in_chunks.assign(std::size_t(count), QEngChunk{});
    op.out_chunks.assign(std::size_t(count), QEngChunk{});
    op.in_list.assign(std::size_t(count) + 1, nullptr);
    op.out_list.assign(std::size_t(count) + 1, nullptr);
    for (std::size_t i = 0; i < std::size_t(count); ++i) {
        op.headers[i] = op.images[i].out_header;
        op.in_list[i] = &op.in_chunks[i];
        op.out_list[i] = &op.out_chunks[i];
    }
    st->outHeaders = op.headers.data();
    st->inChunks = op.in_list.data();
    st->outChunks = op.out_list.data();
    st->numOutputs = count;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngMaps(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) -> int {
        QEngState* st = nullptr;
        // Asks for room for the whole MapsOp, not just the state record at its front.
        if (QEngAllocState(&st, sizeof(MapsOp)) != 1) return 0;
        *made = st;
        // Constructing MapsOp over the record wipes what QEngAllocState put there, so it is saved
        // here and put back afterwards. The parentheses in MapsOp() also zero count, which keeps
        // maps_end away from images until init has made them.
        const QEngState kept = *st;
        MapsOp* op = new (static_cast<void*>(st)) MapsOp();
        op->state = kept;
        // Both points are set after the saved record is restored, which would overwrite them, and
        // before init, so the state already has its own end point if init fails.
        st->processPoint = maps_process;
        st->endPoint = maps_end;
        return init(*op, argv);
    });
}

// Uses the same maps_args table that init parses with, so the declared arguments and the accepted
// ones cannot drift apart.
extern const QEngFuncDesc maps_descriptor = opkit::Describe("maps", "QEngMaps", QEngMaps)
                                                .args(maps_args)
                                                .color_spaces(maps_spaces)
                                                .bit_depths(maps_depths)
                                                .inputs(-1)
                                                .outputs(-1)
                                                .synchronous(false)
                                                .interleaves(1)
                                                .about("manages image maps", nullptr)
                                                .categories(maps_categories);

}  // namespace imgforge::colour_ops
