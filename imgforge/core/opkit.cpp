// The operation kit: hooks, the owned output header, argument binding against the
// descriptor's list, refusals, the input check against the format lines, the output layout
// and chunk sizes, and the plain-state chunk operation's lists.
#include "core/opkit.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/memory.h"
#include "core/text/argv.h"
#include "flow/formats.h"
#include "qeng_hdr.h"
#include "qeng_infofield.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_sb.h"

namespace imgforge {

// Carries an operation from set-up to its end: arguments are bound to destinations, the input
// header is checked against format lines and refusal texts, and a Layout gives the line sizes and
// offsets its process calls work with. Parsed format lines and decoded specifiers are shared by
// all operations through one cache per result type. Paired inputs go through open_paired once,
// then begin_paired, paired_line and keep_unpaired for each chunk. Headers and buffers belong to
// the operation's structures, whose release functions null what they free, so that a repeated
// release finds nothing to do.
int do_nothing_hook(QEBase*) { return 1; }
int do_nothing_hook(QEBase*, int) { return 1; }

namespace opkit {
namespace {

using flow::FormatRequirement;

// An empty list sets no limit and takes any value. The search is binary, so a list must be in
// ascending order.
bool holds(const std::vector<int>& list, int value) {
    return list.empty() || std::binary_search(list.begin(), list.end(), value);
}

// The format lines parsed; one that takes anything when there are none (or none parses).
std::vector<FormatRequirement> format_lines(const char* const* formats) {
    std::vector<FormatRequirement> lines;
    for (const char* const* f = formats; f != nullptr && *f != nullptr; ++f)
        if (std::optional<FormatRequirement> r = flow::parse_format_line(*f)) lines.push_back(std::move(*r));
    if (lines.empty()) lines.emplace_back();
    return lines;
}

// A list of texts as worked out once, with the texts it was worked out from.
template <class T>
struct WorkedOut {
    std::vector<std::string> texts;
    T result;
};

// Compares by content, and by length in both directions: a longer list runs out of stored texts
// inside the loop, a shorter one leaves i below the stored count. A null list equals one with no
// texts.
template <class T>
bool same_texts(const WorkedOut<T>& w, const char* const* list) {
    std::size_t i = 0;
    for (const char* const* f = list; f != nullptr && *f != nullptr; ++f, ++i)
        if (i == w.texts.size() || std::strcmp(w.texts[i].c_str(), *f) != 0) return false;
    return i == w.texts.size();
}

// Every init works through the same constant lists (its format lines, its argument
// specifiers), so each list is worked out once, found by its address; the texts are
// compared on every use, so a list whose address comes back with other texts is worked
// out afresh.
template <class T>
std::shared_ptr<const WorkedOut<T>> worked_out(const char* const* list, T (*work)(const char* const*)) {
    // These statics exist once for each T, not for each work function, so two different work
    // functions giving the same T would share entries; each T must keep to one.
    static std::mutex guard;
    static std::unordered_map<const void*, std::shared_ptr<const WorkedOut<T>>> known;
    constexpr std::size_t most_known = 1024;
    {
        // The lock covers only the lookup and, below, the store; work runs outside it. Two threads
        // may therefore work out the same list at once, and either result will do. Shared
        // ownership keeps a result alive for its holder even after its entry is replaced.
        std::lock_guard<std::mutex> hold(guard);
        const auto it = known.find(list);
        if (it != known.end() && same_texts(*it->second, list)) return it->second;
    }
    auto made = std::make_shared<WorkedOut<T>>();
    for (const char* const* f = list; f != nullptr && *f != nullptr; ++f) made->texts.emplace_back(*f);
    made->result = work(list);
    std::lock_guard<std::mutex> hold(guard);
    // The cache stops taking new addresses at 1024 entries, while a known address may still have
    // its entry renewed. A list that finds no room is worked out on each use and still returned.
    if (known.size() < most_known || known.count(list) != 0) known[list] = made;
    return made;
}

DecodedSpecs decode_specs(const char* const* specs) { return DecodedSpecs(specs); }

// The part kinds of a header, part by part.
struct Parts {
    unsigned count = 0;
    unsigned kinds[QENG_HDR_MAX_PARTS] = {};
    int depths[QENG_HDR_MAX_PARTS] = {};
};

bool kind_takes(const FormatRequirement& r, unsigned kind, int depth) {
    // The range is tested before the list because an empty list takes any value, and would
    // otherwise let a depth of 0 or 65 through.
    if (depth < 1 || depth > 64) return false;
    return holds(kind == flow::kind_image ? r.image : kind == flow::kind_mask ? r.mask : r.omega, depth);
}

// Each group is a set of kind bits whose parts must share one depth. For a group of image and
// mask, depths 8, 8 and 16 fail at the third part, where seen is 8. A group with no part in the
// header holds, and groups do not affect one another.
bool uniform_holds(const FormatRequirement& r, const Parts& p) {
    for (unsigned group : r.uniform) {
        int seen = 0;
        for (unsigned k = 0; k < p.count; ++k) {
            if ((p.kinds[k] & group) == 0) continue;
            if (seen != 0 && p.depths[k] != seen) return false;
            seen = p.depths[k];
        }
    }
    return true;
}

// Whether some line takes every part of kind (kind 0: all kinds and the uniform groups).
bool some_line_takes(const std::vector<const FormatRequirement*>& lines, const Parts& p, unsigned kind) {
    // One line has to take all the parts by itself. With one line for depth 8 and another for
    // depth 16, a header that has image parts of both depths is refused, though each part alone
    // would find a line.
    return std::any_of(lines.begin(), lines.end(), [&](const FormatRequirement* r) {
        for (unsigned k = 0; k < p.count; ++k)
            if ((kind == 0 || p.kinds[k] == kind) && !kind_takes(*r, p.kinds[k], p.depths[k])) return false;
        return kind != 0 || uniform_holds(*r, p);
    });
}

}  // namespace

int release_head(OpHead& head) {
    int result = 1;
    if (const FinishHook finish = head.finish) {
        head.finish = nullptr;  // its work is done once, whatever it gives
        result = finish(&head.base);
        // A text it recorded would be freed with the state, unread (its memory not even
        // that): the end gives -1 instead, the engine's "read the message and end again",
        // and the next end frees everything.
        const char* text = QEngGetErrorMsg(&head.base.state);
        if (result == -1 || (result != 1 && text != nullptr && *text != '\0')) return -1;
    }
    free_header(head.out_header);
    return result;
}

void install_hooks(OpHead& head, const Hooks& hooks, int (*destroy)(QEBase* base)) {
    head.finish = hooks.finish;
    head.base.destroyHook = destroy;
    // The bare name do_nothing_hook stands for two overloads, and a conditional expression gives
    // no type to choose by. These typed pointers make the choice: the one without an int for
    // begin, the one with it for end.
    int (*const no_begin)(QEBase*) = do_nothing_hook;
    int (*const no_end)(QEBase*, int) = do_nothing_hook;
    head.base.beginImageHook = hooks.begin_image != nullptr ? hooks.begin_image : no_begin;
    head.base.endImageHook = hooks.end_image != nullptr ? hooks.end_image : no_end;
}

// Replaces the owned output header with a copy of in and returns it, or null when in is null or
// has no copy function. The old header is freed first, so in must not be that same header.
QEngHeaderStruct* copy_out_header(OpHead& head, const QEngHeaderStruct* in) {
    free_header(head.out_header);
    if (in != nullptr && in->copy != nullptr) head.out_header = in->copy(in);
    return head.out_header;
}

// Takes the pointer by reference to null it, which is what lets the release functions here run
// more than once on the same structure.
void free_header(QEngHeaderStruct*& header) {
    if (header != nullptr && header->free != nullptr) header->free(header);
    header = nullptr;
}

bool HeaderList::make(unsigned count) noexcept {
    clear();
    // One zeroed entry more than count, so the list is null-ended from the start and stays so
    // while slots are being filled. count_ is set only after the allocation succeeds; on failure
    // the list is left empty.
    list_ = static_cast<QEngHeaderStruct**>(qeng_internal_calloc(std::size_t{count} + 1, sizeof(QEngHeaderStruct*)));
    if (list_ == nullptr) return false;
    count_ = count;
    return true;
}

// The list takes over the header and frees whatever the slot held. k is not checked and must be
// below the count given to make, since the entry after the last slot is the end mark.
void HeaderList::put(unsigned k, QEngHeaderStruct* header) noexcept {
    free_header(list_[k]);
    list_[k] = header;
}

void HeaderList::clear() noexcept {
    for (unsigned k = 0; list_ != nullptr && k < count_; ++k) free_header(list_[k]);
    qeng_internal_free(list_);
    list_ = nullptr;
    count_ = 0;
}

// Pairs specs[n] with the nth bind and hands the pairs to the argument binder as one flat run of
// words. It gives 0 before argv is read when the number of binds, or the number of destinations of
// any bind, differs from what the specifiers ask for.
int parse_args(QEngArgv argv, const char* const* specs, std::initializer_list<Bind> binds) {
    const auto decoded = worked_out(specs, decode_specs);
    const DecodedSpecs& known = decoded->result;
    if (known.size() != binds.size()) return 0;
    // A group is its specifier, its flag and at most max_dests destinations; the usual
    // list fits in place.
    constexpr std::size_t in_place = 256;
    QEngWord small[in_place];
    std::vector<QEngWord> large;
    QEngWord* groups = small;
    if (binds.size() * (2 + Bind::max_dests) > in_place) {
        large.resize(binds.size() * (2 + Bind::max_dests));
        groups = large.data();
    }
    // Counts the words really written. Groups are packed without gaps, so a bind with fewer than
    // max_dests destinations takes less than its reserved room, and only this many words are
    // passed on.
    std::size_t words = 0;
    for (std::size_t n = 0; n < known.size(); ++n) {
        const Bind& b = binds.begin()[n];
        if (known[n].destinations != b.count()) return 0;
        groups[words++] = reinterpret_cast<QEngWord>(specs[n]);
        groups[words++] = b.present();
        for (int k = 0; k < b.count(); ++k) groups[words++] = b.dests()[k];
    }
    const ArgsBinding bound = bind_arg_groups(argv, {groups, words}, &known);
    // The caller's refusal would call this a malformed argument; the init guard records
    // memory running out as what it is.
    if (bound.out_of_memory) throw std::bad_alloc();
    return bound.result;
}

// The input header when there is exactly one, otherwise null. headers[1] is read only once
// headers[0] is known not to be the end of the list.
QEngHeaderStruct* only_input(int has_input, void* list) {
    auto** headers = static_cast<QEngHeaderStruct**>(list);
    if (!has_input || headers == nullptr || headers[0] == nullptr || headers[1] != nullptr)
        return nullptr;
    return headers[0];
}

// The text goes through "%s", so a percent sign in it is printed as it stands and is not read as a
// conversion.
int refuse(QEngState* state, msg m, const char* text) { return fail(state, m, -1, "%s", text); }

int refuse(QEngState* state, const char* text) {
    QEngSetError(state, -1, "%s", text);
    return -1;
}

bool bottom_up(const QEngHeaderStruct& h) {
    const char* o = h.rest != nullptr ? QEHdrGetHeaderParam(h.rest, "Raster", "orientation") : nullptr;
    return o != nullptr && QEngStr2Orient(o) == 1;
}

// Starts from the whole image and narrows it to the window asked for. With a state, giving both
// windows or a bad fwindow is recorded and returns -1. Without one, the same cases give an empty
// window and 1. A window that cropping rejects also becomes empty rather than an error, so callers
// must expect a width and height of 0.
int resolve_window(QEngState* state, const char* prefix, const WindowArgs& args, int width, int height,
                   bool flip_bottom_up, const QEngHeaderStruct& image, QEngWin& win) {
    win = QEngWin{0, 0, width, height};
    bool bad = false;
    if (args.has_window && args.has_fwindow) {
        if (state != nullptr) return fail(state, msg::arguments, -1, "%sCan't specify both window and fwindow.", prefix);
        bad = true;
    } else if (args.has_fwindow) {
        if (QEngFWinToWin(width, height, &args.fwindow, &win) != 1) {
            if (state != nullptr) return fail(state, msg::arguments, -1, "%sBad fwindow given.", prefix);
            bad = true;
        }
    } else if (args.has_window) {
        win = args.window;
    }
    if (bad || QEngCropWin(width, height, &win) == 0) {
        win = QEngWin{0, 0, 0, 0};
        return 1;
    }
    // Counts the window's start from the other edge: 20 lines at y 10 of a 100-line image become y
    // 70. This follows the crop because it needs the height that is left after it.
    if (flip_bottom_up && bottom_up(image)) win.y = height - win.height - win.y;
    return 1;
}

int bind_info_fields(QEngState* state, const char* prefix, QEngHeaderStruct& info, const char* const* names,
                     int count, InfoBinding* bound, const char* past_end) {
    if (info.type != QENG_HDR_TYPE_INFO)
        return fail(state, msg::input_format, -1, "%sExpected info type header.", prefix);
    // The texts are checked one by one first: the list parser gives 0 alike for a bad text
    // and for memory running out, and only the first is the input's fault.
    std::vector<const char*> specs;
    // Reads field-0, field-1 and so on up to the first missing key; a field numbered after a gap
    // is not seen.
    for (int i = 0;; ++i) {
        const std::string key = "field-" + std::to_string(i);
        const char* spec = QEHdrGetHeaderParam(info.rest, "Info", key.c_str());
        if (spec == nullptr) break;
        char* name = nullptr;
        char type = 0;
        int n = 0;
        const int parsed = QEngParseInfoField(spec, &name, &type, &n);
        // The name is not needed in this pass and is freed before the result is looked at, so the
        // early returns below leak nothing.
        qeng_internal_free(name);
        if (parsed == 0) return fail(state, msg::allocation, 0, "%sError parsing info field descriptions.", prefix);
        if (parsed != 1 || (type != 'i' && type != 'f' && type != 'c'))
            return fail(state, msg::input_format, -1, "%sError parsing info field descriptions.", prefix);
        specs.push_back(spec);
    }
    specs.push_back(nullptr);
    QEngInfoField** fields = nullptr;
    if (QEngParseInfoFields(specs.data(), &fields) != 1 || fields == nullptr)
        return fail(state, msg::allocation, 0, "%sError parsing info field descriptions.", prefix);
    int result = 1;
    for (int k = 0; k < count; ++k) {
        bound[k] = InfoBinding{};
        const int at = names[k] != nullptr ? QEngFindInfoField(fields, names[k]) : -1;
        // A name the header lacks is no error here: its binding stays in the default state set
        // just above, and the caller has to look for that.
        if (at < 0) continue;
        // The end of the field is compared with the length of the record: offset 8 and size 4 give
        // 12, which fits a record of 12 bytes and passes the end of one of 10.
        const QEngInfoField& f = *fields[at];
        // The record is read at the field's offset: a field that passes its end would be
        // read past the record.
        if (std::uint64_t(f.offset) + std::uint64_t(f.size) > info.bytesPerLine[0]) {
            result = past_end != nullptr
                         ? fail(state, msg::input_format, -1, "%s%s", prefix, past_end)
                         : fail(state, msg::input_format, -1, "%sInfo field %s passes the end of its record.", prefix,
                                names[k]);
            // Leaves the loop rather than the function so that the parsed fields are still freed
            // below. Bindings made before this one stay filled and later ones are untouched, so
            // bound counts only when the result is 1.
            break;
        }
        bound[k] = InfoBinding{true, f.type, f.count, std::size_t(f.offset), std::size_t(f.size)};
    }
    QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(fields));
    return result;
}

// The state is given pointers to members of op itself, so op must stay at its address from here
// on; a copy would still point into the original. Only the first entry of each chunk list is set
// here.
void chunk_op_setup(ChunkOp& op, QEngStateCallback process, QEngStateCallback end) {
    op.in_list[0] = &op.in_chunk;
    op.out_list[0] = &op.out_chunk;
    op.state.inChunks = op.in_list;
    op.state.outChunks = op.out_list;
    op.state.outHeaders = op.headers;
    op.state.processPoint = process;
    op.state.endPoint = end;
}

void release_chunk_op(ChunkOp& op) {
    qeng_internal_free(op.buffer);
    op.buffer = nullptr;
    op.capacity = 0;
    free_header(op.headers[0]);
}

namespace {

// Whether the header's photometry is one the rules list or, without a list, one some line
// names (a line naming none takes any).
bool photometry_taken(const InputRules& rules, const std::vector<const FormatRequirement*>& lines,
                      const QEngHeaderStruct& in) {
    // A list in the rules replaces the format lines for this check; the lines are asked only when
    // the rules list no photometry.
    if (rules.photometry_count() > 0)
        return std::find(rules.photometries(), rules.photometries() + rules.photometry_count(), in.photometry) !=
               rules.photometries() + rules.photometry_count();
    const std::string name = flow::photometry_name(in);
    return std::any_of(lines.begin(), lines.end(), [&](const FormatRequirement* r) {
        return r->photometry.empty() || std::any_of(r->photometry.begin(), r->photometry.end(), [&](const std::string& p) {
                   return flow::match_colour(name, p);
               });
    });
}

}  // namespace

bool takes_dimensions(const Dimensions& d, const QEngHeaderStruct& in) {
    if (in.dimCount < d.least || (d.exactly_two && in.dimCount != 2)) return false;
    // The second dimension is looked at only when the operation needs at least two. With least 1,
    // a header whose dims[1] is 0 passes even where zero is not allowed.
    const bool lines = d.least >= 2 || d.exactly_two;
    if (!d.zero_allowed && (in.dims[0] == 0 || (lines && !d.lines_zero_allowed && in.dims[1] == 0))) return false;
    // A most of 0 means no upper limit; otherwise the limit holds for the width and, where lines
    // count, the height alike.
    return d.most == 0 || (in.dims[0] <= d.most && (!lines || in.dims[1] <= d.most));
}

// The offset at which separation count starts within a set of lines: for line sizes 100, 100 and
// 50, a count of 2 gives 200. Counts past the header's table add nothing more.
std::uint64_t bytes_before(const QEngHeaderStruct& h, std::uint64_t count) {
    std::uint64_t sum = 0;
    for (std::uint64_t s = 0; s < count && s < QENG_HDR_MAX_PARTS; ++s) sum += h.bytesPerLine[s];
    return sum;
}

std::uint64_t separations_of(const QEngHeaderStruct& h) {
    return h.interleave == QENG_INTERLEAVE_PIXEL ? 1 : std::uint64_t{h.imageParts} + h.maskParts + h.extraParts;
}

// Takes line sizes as the header states them, padding included, where lay_out works them out. Line
// sizes 100, 100 and 50 give offsets 0, 100 and 200 and a total of 250. A part count of 0 or above
// the table size gives false and leaves layout as it was.
bool layout_of(const QEngHeaderStruct& h, Layout& layout) {
    const std::uint64_t parts = std::uint64_t{h.imageParts} + h.maskParts + h.extraParts;
    if (parts == 0 || parts > QENG_HDR_MAX_PARTS) return false;
    const bool pixel = h.interleave == QENG_INTERLEAVE_PIXEL;
    layout = Layout{};
    layout.parts = static_cast<unsigned>(parts);
    layout.separations = pixel ? 1 : layout.parts;
    layout.parts_per_separation = pixel ? layout.parts : 1;
    layout.pixels = h.dims[0];
    for (unsigned k = 0; k < layout.parts; ++k)
        layout.depths[k] = std::min<std::uint32_t>(h.bitsPerSample[pixel ? 0 : k], 0x7fff);
    for (unsigned s = 0; s < layout.separations; ++s) {
        layout.offsets[s] = layout.total_bytes;
        layout.line_bytes[s] = h.bytesPerLine[s];
        layout.total_bytes += h.bytesPerLine[s];
    }
    return true;
}

// Judges the input by the steps in rules, in their order, and stops at the first that refuses,
// recording that step's code and text. Only when all pass is the layout filled in and 1 returned.
int accept(QEngState* st, const char* const* formats, const QEngHeaderStruct& in, const InputRules& rules,
           Layout& layout) {
    using Check = InputRules::Check;
    // This shared pointer must live to the end of the function, since every and lines hold
    // pointers into its result.
    const auto parsed = worked_out(formats, format_lines);
    const std::vector<FormatRequirement>& all = parsed->result;
    // With an interleave check, only the lines that take the input's interleave judge its
    // depths; when none does, the interleave's text is the refusal wherever it stands, and
    // a depth checked before it is judged by every line.
    std::vector<const FormatRequirement*> every, lines;
    const bool by_interleave = rules.text_of(Check::interleave) != nullptr;
    for (const FormatRequirement& line : all) {
        every.push_back(&line);
        if (!by_interleave || holds(line.interleave, in.interleave)) lines.push_back(&line);
    }
    const std::vector<const FormatRequirement*>& judges = lines.empty() ? every : lines;

    const std::uint64_t parts = std::uint64_t{in.imageParts} + in.maskParts + in.extraParts;
    const bool parts_ok = parts != 0 && parts <= QENG_HDR_MAX_PARTS;
    const bool pixel = in.interleave == QENG_INTERLEAVE_PIXEL;
    // Stays empty when the part count is out of range, which keeps the loops below inside the
    // header's tables.
    Parts p;
    if (parts_ok) {
        p.count = static_cast<unsigned>(parts);
        for (unsigned k = 0; k < p.count; ++k) {
            // Parts stand in the order image, mask, extra. With 4 image parts, 1 mask part and 1
            // extra part, k 0 to 3 are image, 4 is mask and 5 is omega.
            p.kinds[k] = k < in.imageParts ? flow::kind_image
                         : k < in.imageParts + in.maskParts ? flow::kind_mask
                                                            : flow::kind_omega;
            p.depths[k] = static_cast<int>(std::min<std::uint32_t>(in.bitsPerSample[pixel ? 0 : k], 0x7fff));
        }
    }
    const auto kind_text = [&](unsigned kind) {
        return rules.text_of(kind == flow::kind_image ? Check::image_depth
                             : kind == flow::kind_mask ? Check::mask_depth
                                                       : Check::omega_depth);
    };
    Parts checked;  // only the parts whose kind has a text
    for (unsigned k = 0; k < p.count; ++k)
        if (kind_text(p.kinds[k]) != nullptr) {
            checked.kinds[checked.count] = p.kinds[k];
            checked.depths[checked.count++] = p.depths[k];
        }
    // Least bytes for one line, rounded up to a whole byte. 1001 pixels of depth 1 in a plane need
    // (1001 + 7) / 8 = 126 bytes; 100 pixels of three interleaved 8-bit parts need 300. The
    // product starts in 64 bits, so a wide line does not wrap.
    const auto needed = [&](unsigned s) {
        const unsigned per = pixel ? p.count : 1;
        return (std::uint64_t{in.dims[0]} * per * static_cast<unsigned>(p.depths[s]) + 7) / 8;
    };
    const unsigned separations = pixel ? 1 : p.count;

    for (unsigned n = 0; n < rules.count(); ++n) {
        const InputRules::Step& step = rules.step(n);
        const auto no = [&] { return refuse(st, step.code, step.text); };
        switch (step.check) {
            case Check::type:
                // The type must be from 0 to 31 before its bit is looked up in the rules' set of
                // types.
                if (in.type < 0 || in.type > 31 || (rules.types() & header_type(in.type)) == 0) return no();
                break;
            case Check::compression:
                if (in.compression != 0) return no();
                break;
            case Check::interleave:
                if (lines.empty()) return no();
                break;
            // Only this step refuses a bad part count; the depth, uniform and line-size steps let
            // it pass. Its text is a printf format that receives the count as unsigned long long,
            // then the maximum, so its conversions must match that order.
            case Check::parts:
                if (!parts_ok)
                    return fail(st, step.code, -1, step.text, static_cast<unsigned long long>(parts),
                                QENG_HDR_MAX_PARTS);
                break;
            case Check::photometry:
                if (!photometry_taken(rules, judges, in)) return no();
                break;
            case Check::dimensions:
                if (!takes_dimensions(rules.dimensions(), in)) return no();
                break;
            case Check::image_depth:
            case Check::mask_depth:
            case Check::omega_depth: {
                const unsigned kind = step.check == Check::image_depth  ? flow::kind_image
                                      : step.check == Check::mask_depth ? flow::kind_mask
                                                                        : flow::kind_omega;
                if (parts_ok && !some_line_takes(judges, checked, kind)) return no();
                break;
            }
            case Check::uniform:
                if (parts_ok && !std::any_of(judges.begin(), judges.end(), [&](const FormatRequirement* line) {
                        return uniform_holds(*line, p);
                    }))
                    return no();
                break;
            case Check::line_bytes:
                // The text here is a printf format too, given four ints: separation, stated bytes,
                // needed bytes and depth. The byte counts are capped at the largest int before
                // they are narrowed.
                for (unsigned s = 0; parts_ok && s < separations; ++s)
                    if (in.bytesPerLine[s] < needed(s))
                        return fail(st, step.code, -1, step.text, static_cast<int>(s),
                                    static_cast<int>(std::min<std::uint32_t>(in.bytesPerLine[s], 0x7fffffff)),
                                    static_cast<int>(std::min<std::uint64_t>(needed(s), 0x7fffffff)),
                                    p.depths[s]);
                break;
            case Check::own:
                if (!step.takes(in)) return no();
                break;
        }
    }
    if (parts_ok) layout_of(in, layout);  // else the operation's own check refuses it
    return 1;
}

// Turns a plain set of refusal texts into rules and passes them to the accept above. Photometry,
// dimensions and an operation's own check have no text here, so an operation that needs them must
// build its own InputRules.
int accept(QEngState* st, const char* const* formats, const QEngHeaderStruct& in, const Refusals& r,
           Layout& layout) {
    return accept(st, formats, in,
                  InputRules()
                      .type_text(r.types, r.type)
                      .compression_text(r.compression)
                      .interleave_text(r.interleave)
                      .parts_text(r.parts)
                      .image_depth_text(r.image_depth)
                      .mask_depth_text(r.mask_depth)
                      .omega_depth_text(r.omega_depth)
                      .uniform_text(r.uniform)
                      .line_bytes_text(r.line_bytes),
                  layout);
}

unsigned count_inputs(int has_input, void* list) {
    auto** headers = static_cast<QEngHeaderStruct**>(list);
    unsigned n = 0;
    while (has_input && headers != nullptr && headers[n] != nullptr) ++n;
    return n;
}

bool open_paired(PairedInput& in, std::size_t line_bytes) {
    in.line_bytes = line_bytes;
    // The line read back is made here, at set-up, so that a process call allocates nothing.
    in.line.resize(std::max<std::size_t>(line_bytes, 1));
    // A line size of 0 is raised to 1 here and for the read-back line, so neither is made with a
    // size of zero.
    in.waiting.reset(QEngSBInit(0, intptr_t(std::max<std::size_t>(line_bytes, 1))));
    return bool(in.waiting);
}

// Call once for each chunk, before paired_line, because it moves the received count on. It works
// out how many lines of the chunk are new and how many whole lines wait from earlier chunks. False
// means the chunk does not hold the lines it claims.
bool begin_paired(PairedInput& in, int height) {
    const QEngChunk& c = in.chunk;
    if (!chunk_holds(c, in.line_bytes)) return false;
    // Lines beyond the image height are dropped: with a height of 100 and 90 received, a chunk of
    // 16 lines gives 10 fresh ones. A negative line count gives 0, as does any chunk after the
    // input is complete.
    in.fresh = in.complete ? 0 : std::size_t(std::max(0, std::min(c.lines, height - in.received)));
    in.received += int(in.fresh);
    in.complete = in.complete || in.received == height || (c.flags & QENG_CHUNK_LAST) != 0;
    in.held = std::size_t(QEngSBBytesAvailable(in.waiting.get())) / std::max<std::size_t>(in.line_bytes, 1);
    return true;
}

const unsigned char* paired_line(PairedInput& in, std::size_t k) {
    if (k >= in.held) return in.chunk.data + (k - in.held) * in.line_bytes;
    const auto want = intptr_t(in.line_bytes);
    return QEngSBRead(in.waiting.get(), in.line.data(), want) == want ? in.line.data() : nullptr;
}

// Stores the chunk lines that found no partner, to be used before the next chunk's lines. With 3
// held, 5 fresh and 6 pairs made, from is 3 and the last two lines are kept. It must run after the
// pairs are read, so that the stored lines stay in order.
bool keep_unpaired(PairedInput& in, std::size_t pairs) {
    const std::size_t from = pairs > in.held ? pairs - in.held : 0;
    if (in.fresh <= from) return true;
    const auto bytes = intptr_t((in.fresh - from) * in.line_bytes);
    return QEngSBAppend(in.waiting.get(), in.chunk.data + from * in.line_bytes, bytes) == bytes;
}

// Works out the aligned line sizes of an output and writes them to both the header and layout. The
// width is limited to the largest int because the size helpers take ints. Both are left unchanged
// when the result is false. With pixel interleave only depths[0] is read, and it stands for every
// part.
bool lay_out(QEngHeaderStruct& out, const unsigned* depths, std::uint32_t pixels, unsigned alignment,
             Layout& layout) {
    const std::uint64_t parts = std::uint64_t{out.imageParts} + out.maskParts + out.extraParts;
    if (parts == 0 || parts > QENG_HDR_MAX_PARTS || pixels > 0x7fffffffu) return false;
    const bool pixel = out.interleave == QENG_INTERLEAVE_PIXEL;
    int d[QENG_HDR_MAX_PARTS] = {}, bytes[QENG_HDR_MAX_PARTS] = {};
    for (unsigned k = 0; k < parts; ++k) d[k] = static_cast<int>(std::min(depths[pixel ? 0 : k], 0x7fffu));
    // Any layout but pixel interleave has a line per part, as the operations read them.
    const int total =
        pixel ? QEngCalcAlignedInterleaveBytesArray(out.interleave, bytes, static_cast<int>(alignment),
                                                    static_cast<int>(parts), d, static_cast<int>(pixels))
              : QEngCalcAlignedBytesArray(bytes, static_cast<int>(alignment), static_cast<int>(parts), d,
                                          static_cast<int>(pixels));
    if (total < 0) return false;
    layout = Layout{};
    layout.parts = static_cast<unsigned>(parts);
    layout.separations = pixel ? 1 : layout.parts;
    layout.parts_per_separation = pixel ? layout.parts : 1;
    layout.pixels = pixels;
    for (unsigned k = 0; k < QENG_HDR_MAX_PARTS; ++k) {
        layout.depths[k] = k < parts ? static_cast<unsigned>(d[k]) : 0;
        if (k < layout.separations) out.bitsPerSample[k] = depths[k];
        layout.line_bytes[k] = k < layout.separations ? static_cast<std::size_t>(bytes[k]) : 0;
        layout.offsets[k] = k > 0 ? layout.offsets[k - 1] + layout.line_bytes[k - 1] : 0;
        // Runs over the whole table, so entries past the last separation are set to 0 and sizes
        // copied from an input header do not linger.
        out.bytesPerLine[k] = static_cast<std::uint32_t>(layout.line_bytes[k]);
    }
    layout.total_bytes = static_cast<std::size_t>(total);
    out.dims[0] = pixels;
    out.alignment = alignment;
    return true;
}

void size_chunks(QEngHeaderStruct& out, const QEngHeaderStruct& in, std::uint64_t in_line_bytes,
                 std::uint64_t out_line_bytes) {
    out.minimumChunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(out_line_bytes, 0xffffffffu));
    // Keeps the output chunk at as many lines as the input prefers: 65536 bytes of 1000-byte lines
    // are 65 lines, which at 3000 bytes each prefer 195000. When the input states no size, or less
    // than one line, 32 lines are used.
    const std::uint64_t lines = in_line_bytes != 0 ? in.preferredChunk / in_line_bytes : 0;
    const std::uint64_t preferred = (lines != 0 ? lines : 32) * out_line_bytes;
    out.preferredChunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(preferred, 0xffffffffu));
}

// Grows the buffer but does not carry its contents over, so nothing in it may be needed
// afterwards. The new block is obtained before the old one is freed; on failure the operation
// still has its old buffer and capacity.
bool reserve(ChunkOp& op, std::size_t bytes) {
    if (bytes <= op.capacity) return true;
    void* p = qeng_internal_malloc(bytes);
    if (p == nullptr) return false;
    qeng_internal_free(op.buffer);
    op.buffer = static_cast<unsigned char*>(p);
    op.capacity = bytes;
    return true;
}

}  // namespace opkit
}  // namespace imgforge
