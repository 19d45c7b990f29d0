// The tags operation: lists and edits the segmentation tags of one or more images, on the
// plain state record with one output per input. Exports the init point QEngTags.
//
// One of five things is done per run. "list:s" prints what tags each input header carries
// (its parts, families, tags, map values or channel usage) at init and gives no output.
// "add:s" and "delete:s" edit the tag families of each header: a family added where no
// omega part has room comes with a new 8-bit omega part, appended zeroed to every line.
// "set:s" and "unset:s" write one tag into, or clear it from, every pixel's byte of the
// tag's omega part, leaving the other bits and parts as they are.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/filters/perinput.h"
#include "qeng_argv.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "qeng_tags.h"
#include "qeng_textdata.h"

namespace imgforge::filters {
namespace {

constexpr const char* op_name = "QEngTags";
constexpr int max_families = 32;
constexpr int max_names = 255;
constexpr int listed_channels = 36;

enum class Step { copy, set, omega_add };
enum class ListKind { parts = 1, family, tags, map, channel };

struct TagSetFree {
    void operator()(QEngHeaderTags* t) const noexcept { QEngReleaseHeaderTags(t); }
};
using TagSetPtr = std::unique_ptr<QEngHeaderTags, TagSetFree>;

// Name copies the tag service made, released with the list.
class Names {
public:
    explicit Names(int room) : names_(std::size_t(room), nullptr) {}
    Names(const Names&) = delete;
    Names& operator=(const Names&) = delete;
    ~Names() { QEngReleaseTagNames(names_.data(), int(names_.size())); }
    char** data() { return names_.data(); }
    int room() const { return int(names_.size()); }
    // The count a listing call returned, after checking that each of those slots got its
    // copy: the service leaves a slot empty when memory runs out.
    int taken(int count) const {
        for (int k = 0; k < count && k < room(); ++k)
            if (names_[std::size_t(k)] == nullptr) throw std::bad_alloc();
        return count;
    }
    const char* operator[](int k) const { return names_[std::size_t(k)] != nullptr ? names_[std::size_t(k)] : ""; }

private:
    std::vector<char*> names_;
};

struct TagsInput {
    Step step = Step::copy;
    std::size_t line_bytes = 0;   // of the input line
    std::size_t prefix = 0;       // set: bytes of the parts ahead of the tag's part
    std::size_t tag_bytes = 0;    // set: bytes of the tag's part
    std::size_t added = 0;        // omega add: bytes a line grows by
    unsigned char or_value = 0, and_mask = 0xFF;
    opkit::OwnedHeader header;
    std::vector<unsigned char> buffer;
};

struct TagsOp {
    QEngState state;
    opkit::Owned<TagsInput[]> inputs;
    int count;
    PerInputChunks chunks;
};

TagsOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<TagsOp*>(st)); }

// Each header's dimensions, whatever its sizes.
const opkit::InputRules tags_shape = opkit::InputRules().dimensions_text("All images must be 2 dimentional.", {true, true, 0});

const char* const tags_args[] = {"list:s", "add:s", "delete:s", "set:s", "unset:s", "input:h", "debug:", nullptr};
const char* const tags_categories[] = {"omega_tags", nullptr};

int refuse(QEngState* st, msg m, const char* text) { return fail(st, m, -1, "%s: %s", op_name, text); }

std::size_t line_bytes_of(const QEngHeaderStruct& h) {
    return static_cast<std::size_t>(opkit::bytes_before(h, std::uint64_t{h.imageParts} + h.maskParts + h.extraParts));
}

// Whether the header carries what a tag set is read from: an "OmegaSegmentation" field
// with a valid key, or a hints dictionary holding a page.
bool carries_tags(QEHdr* hdr) {
    const QEngUserCMData* section = QEngGetUserCMData(hdr, nullptr, "OmegaSegmentation", nullptr);
    for (const QEngUserCMData* k = section != nullptr ? section->child : nullptr; k != nullptr; k = k->next)
        if (k->kind == QENG_UCM_KIND_KEY && QEngParseTagDescription(k->text, nullptr, nullptr, nullptr, nullptr) == 1)
            return true;
    const char* dictionary = QEHdrGetHeaderParam(hdr, "QLBHints", "dictionary");
    return dictionary != nullptr && std::strchr(dictionary, '[') != nullptr && std::strchr(dictionary, ';') != nullptr;
}

// The header's tag set. The service gives none both for a header without tags and when
// memory runs out; a header that carries tags tells the two apart.
TagSetPtr tags_of(QEHdr* hdr) {
    TagSetPtr tags(QEngGetHeaderTags(hdr, nullptr));
    if (!tags && carries_tags(hdr)) throw std::bad_alloc();
    return tags;
}

// ---- Listing ----

void append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& out, const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        const std::size_t at = out.size();
        out.resize(at + std::size_t(n) + 1);
        std::vsnprintf(&out[at], std::size_t(n) + 1, format, again);
        out.resize(at + std::size_t(n));
    }
    va_end(again);
}

void list_header(std::string& out, int index, QEngHeaderStruct& h, ListKind kind) {
    append(out, "HEADER %d:\n", index);
    TagSetPtr tags = tags_of(h.rest);
    if (!tags) {
        out += "\tNo OmegaTag Information\n";
        return;
    }
    if (kind == ListKind::parts) {
        int used[listed_channels] = {};
        QEngGetOmegaTagParts(tags.get(), used, listed_channels, nullptr);
        out += "\tOmega Channels used: ";
        for (int c = 0; c < listed_channels; ++c)
            if (used[c]) append(out, "%d ", c);
        out += "\n";
        return;
    }
    Names families(max_families);
    const int family_count = families.taken(QEngGetOmegaTagFamily(tags.get(), families.data(), families.room()));
    if (kind == ListKind::family) {
        out += "\tOmegaTag Families: ";
        for (int f = 0; f < family_count; ++f) append(out, "%s ", families[f]);
        out += "\n";
        return;
    }
    out += kind == ListKind::tags ? "\tOmegaTags - Family:Names:\n"
           : kind == ListKind::map
               ? "\tMapping for OmegaTags - Family:Name  Map_Value\n"
               : "\tChannel Usage for OmegaTags - Family:Name:Value  Chan:Start_bit:Stop_bit\n";
    for (int f = 0; f < family_count; ++f) {
        Names names(max_names);
        const int name_count = names.taken(QEngGetOmegaTagNames(tags.get(), families[f], names.data(), names.room()));
        for (int t = 0; t < name_count; ++t) {
            if (kind == ListKind::tags) {
                append(out, "\t\t%s:%s\n", families[f], names[t]);
            } else if (kind == ListKind::map) {
                append(out, "\t\t%s:%s   %d\n", families[f], names[t],
                       QEngGetOmegaTagMap(tags.get(), families[f], names[t]));
            } else {
                int channel = -1, start = -1, width = -1, value = -1;
                QEngGetOmegaTagUsage(h.rest, families[f], names[t], &channel, &start, &width, &value);
                if (channel >= 0)
                    append(out, "\t\t%s:%s:%d  %d:%d:%d\n", families[f], names[t], value, channel, start, width);
            }
        }
    }
    out += "\n";
}

ListKind list_kind(const char* word) {
    const std::string w = word != nullptr ? word : "";
    if (w == "parts") return ListKind::parts;
    if (w == "family") return ListKind::family;
    if (w == "map") return ListKind::map;
    if (w == "channel") return ListKind::channel;
    return ListKind::tags;
}

// ---- Process ----

int return_one(QEngState*) { return 1; }

int run_step(QEngState* st, TagsInput& r, const QEngChunk& in, QEngChunk& out) {
    const char* what = r.step == Step::set ? "tag setting" : r.step == Step::copy ? "copy" : "omega add";
    const std::uint64_t lines = in.lines > 0 ? std::uint64_t(in.lines) : 0;
    if (in.lines < 0 || in.bytes < 0 || (in.bytes > 0 && in.data == nullptr) || lines * r.line_bytes > std::uint64_t(in.bytes))
        return fail(st, msg::chunks, 0, "%s:  Error getting input chunk for %s.", op_name, what);
    out = in;
    if (r.step == Step::copy) return 1;
    const std::size_t out_line = r.line_bytes + r.added;
    const std::uint64_t out_bytes = r.step == Step::set ? std::uint64_t(in.bytes) : lines * out_line;
    if (out_bytes > 0x7fffffffu) return fail(st, msg::chunks, 0, "%s:  Error setting output chunk for %s.", op_name, what);
    if (r.buffer.size() < out_bytes) r.buffer.resize(std::size_t(out_bytes));
    unsigned char* o = r.buffer.data();
    const unsigned char* s = in.data;
    if (r.step == Step::set) {
        // One pass: the bytes around the tag part copied, the tag part's rewritten on the way.
        // Locals, as byte stores could otherwise alias the record's fields.
        const std::size_t line = r.line_bytes, prefix = r.prefix, tag_bytes = r.tag_bytes;
        const std::size_t suffix = line - prefix - tag_bytes;
        const unsigned char or_value = r.or_value, and_mask = r.and_mask;
        for (std::uint64_t l = 0; l < lines; ++l) {
            const unsigned char* __restrict from = s + l * line;
            unsigned char* __restrict to = o + l * line;
            std::memcpy(to, from, prefix);
            for (std::size_t x = prefix; x < prefix + tag_bytes; ++x)
                to[x] = static_cast<unsigned char>(or_value | (and_mask & from[x]));
            std::memcpy(to + prefix + tag_bytes, from + prefix + tag_bytes, suffix);
        }
        const std::size_t tail = std::size_t(in.bytes) - std::size_t(lines * line);  // bytes past the whole lines
        if (tail > 0) std::memcpy(o + lines * line, s + lines * line, tail);
    } else {
        for (std::uint64_t l = 0; l < lines; ++l) {
            std::memcpy(o + l * out_line, s + l * r.line_bytes, r.line_bytes);
            std::memset(o + l * out_line + r.line_bytes, 0, r.added);
        }
    }
    out.data = o;
    out.bytes = int(out_bytes);
    return 1;
}

int tags_process(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        TagsOp& op = op_of(st);
        for (int i = 0; i < op.count; ++i) {
            const std::size_t k = std::size_t(i);
            const int r = run_step(st, op.inputs[k], op.chunks.in[k], op.chunks.out[k]);
            if (r != 1) return r;
        }
        return 1;
    });
}

// ---- Preparing the inputs ----

std::string before(const std::string& text, char c) { return text.substr(0, text.find(c)); }

// Whether family holds a tag named exactly tag.
bool family_has(const QEngHeaderTags* tags, const char* family, const std::string& tag) {
    Names names(max_names);
    const int n = names.taken(QEngGetOmegaTagNames(tags, family, names.data(), names.room()));
    for (int t = 0; t < n; ++t)
        if (tag == names[t]) return true;
    return false;
}

int family_step(QEngState* st, TagsInput& r, const char* text, bool add) {
    const std::string family = before(text, '.');
    TagSetPtr tags = tags_of(r.header->rest);
    const int present = QEngGetOmegaTagNames(tags.get(), family.c_str(), nullptr, 0);
    if (add && present == 0) {
        QEngHeaderTags* made = nullptr;
        int appended = 0;
        const int channel = QEngTotalAddOmegaFamily(tags.get(), &made, reinterpret_cast<QEngImageHeader*>(r.header.get()), text, &appended);
        TagSetPtr fresh(made);
        if (channel == -3) throw std::bad_alloc();
        if (channel < 0) return refuse(st, msg::processing, " Not able to add tag family.");
        if (appended) {
            r.step = Step::omega_add;
            r.added = r.header->dims[0];
        }
    } else if (!add && present > 0) {
        // The tag service cannot take a family out of a header.
        return refuse(st, msg::processing, " Not able to delete tag family.");
    }
    return 1;
}

int tag_step(QEngState* st, TagsInput& r, const char* text, bool set) {
    const std::string whole = text;
    const std::size_t colon = whole.find(':');
    const std::string family = colon == std::string::npos ? "" : whole.substr(0, colon);
    const std::string tag = colon == std::string::npos ? whole : whole.substr(colon + 1);
    TagSetPtr tags = tags_of(r.header->rest);
    if (!tags) return 1;
    std::string found;
    if (!family.empty() && family_has(tags.get(), family.c_str(), tag)) {
        found = family;
    } else {
        Names families(max_families);
        const int n = families.taken(QEngGetOmegaTagFamily(tags.get(), families.data(), families.room()));
        for (int f = 0; f < n && found.empty(); ++f)
            if (family_has(tags.get(), families[f], tag)) found = families[f];
    }
    if (found.empty()) return 1;
    int channel = -1, start = -1, width = -1, value = -1;
    QEngGetOmegaTagUsage(r.header->rest, found.c_str(), tag.c_str(), &channel, &start, &width, &value);
    // A tag the header's fields do not place (a hints dictionary's) has no bits to write.
    if (channel < 0) return 1;
    const QEngHeaderStruct& h = *r.header;
    const std::uint64_t part = std::uint64_t{h.imageParts} + h.maskParts + std::uint64_t(channel);
    // One byte per pixel is rewritten: a part of another depth would be overrun or torn.
    if (std::uint32_t(channel) >= h.extraParts || part >= QENG_HDR_MAX_PARTS || h.bitsPerSample[part] != 8 ||
        h.bytesPerLine[part] < h.dims[0])
        return refuse(st, msg::input_format, "Set and unset need the tag's omega part to be 8 bits per sample.");
    unsigned char keep = 0, id = 0;
    QEngTagNameToMaskID(r.header->rest, found.c_str(), tag.c_str(), &keep, &id);
    r.and_mask = keep;
    r.or_value = set ? id : 0;
    r.step = Step::set;
    r.prefix += static_cast<std::size_t>(opkit::bytes_before(h, part));
    r.tag_bytes = h.dims[0];
    return 1;
}

struct Choice {
    int list = 0, add = 0, del = 0, set = 0, unset = 0;
    opkit::Text list_text, add_text, del_text, set_text, unset_text;
};

int init(TagsOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    Choice c;
    int has_input = 0, debug = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, tags_args,
                          {{&c.list, &c.list_text},
                           {&c.add, &c.add_text},
                           {&c.del, &c.del_text},
                           {&c.set, &c.set_text},
                           {&c.unset, &c.unset_text},
                           {&has_input, &input},
                           {&debug}}) != 1)
        return refuse(st, msg::arguments, " Error parsing arguments.");
    const int chosen = c.list + c.add + c.del + c.set + c.unset;
    if (chosen == 0) c.list = 1;
    if (chosen > 1) return refuse(st, msg::arguments, "Only one operation may be given");
    // An operation argument whose text did not come is no operation.
    if ((c.add && !c.add_text) || (c.del && !c.del_text) || (c.set && !c.set_text) || (c.unset && !c.unset_text))
        return refuse(st, msg::arguments, " Error parsing arguments.");

    auto** list = static_cast<QEngHeaderStruct**>(has_input ? input : nullptr);
    if (list == nullptr || list[0] == nullptr) return refuse(st, msg::headers, " Requires input headers.");
    int count = 0;
    bool bad = false;
    for (; list[count] != nullptr && count < 4096; ++count) {
        const QEngHeaderStruct& h = *list[count];
        opkit::Layout seen;
        if (opkit::accept(st, nullptr, h, tags_shape, seen) != 1) bad = true;
        if (h.interleave != QENG_INTERLEAVE_SCANLINE) {
            refuse(st, msg::input_format, "All images must be scanline interleave.");
            bad = true;
        }
        if (h.compression != 0) {
            refuse(st, msg::input_format, "All images must be uncompressed data.");
            bad = true;
        }
    }
    if (bad) return -1;
    op.count = count;
    const std::size_t n = std::size_t(count);
    if (c.list) {
        std::string text;
        for (int i = 0; i < count; ++i) list_header(text, i, *list[i], list_kind(c.list_text.get()));
        QEngPrintf("%s", text.c_str());
        op.chunks.install(*st, n, 1, nullptr, 0);
        st->processPoint = return_one;
        return 1;
    }

    op.inputs = std::make_unique<TagsInput[]>(n);
    std::vector<QEngHeaderStruct*> headers(n, nullptr);
    for (std::size_t k = 0; k < n; ++k) {
        TagsInput& r = op.inputs[k];
        QEngHeaderStruct* in = list[k];
        if (in->copy == nullptr) throw std::bad_alloc();
        r.header.reset(in->copy(in));
        if (!r.header) throw std::bad_alloc();
        r.line_bytes = line_bytes_of(*in);
        int result = 1;
        if (c.add || c.del) {
            result = family_step(st, r, c.add ? c.add_text.get() : c.del_text.get(), c.add != 0);
            if (result != 1) return refuse(st, msg::headers, " Unable to process header for tag operations.");
        } else {
            result = tag_step(st, r, c.set ? c.set_text.get() : c.unset_text.get(), c.set != 0);
            if (result != 1) return refuse(st, msg::headers, " Unable to process header for image operations.");
        }
        headers[k] = r.header.get();
    }
    op.chunks.install(*st, n, n, headers.data(), count);
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngTags(QEngArgv argv, QEngState** state) {
    return opkit::run_plain_op<TagsOp>(state, op_name, tags_process, [&](TagsOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc tags_descriptor = opkit::Describe("tags", "QEngTags", QEngTags)
                                                .args(tags_args)
                                                .interleaves(QENG_DESC_SCANLINE)
                                                .inputs(-1)
                                                .outputs(-1)
                                                .synchronous(false)
                                                .about("manages omega tags", "file://${QE_RELEASE}/doc/xml/qeng/tags.xml")
                                                .categories(tags_categories);

}  // namespace imgforge::filters
