// The tag report: prints, when it is set up, what an image header says about its Omega tags
// (the tag parts in use, the families, their tags, the tags' map values or where each tag
// lies) on the standard output. A sink: the image's chunks are taken and dropped. Exports
// the init point QEngViewTags.
#include <string>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_hdrmgr.h"
#include "qeng_messages.h"
#include "qeng_tags.h"
#include "toolkit/analysis/sink_inputs.h"

namespace imgforge::toolkit::analysis {
namespace viewtags {
namespace {

// Checks a single uncompressed input header, builds one of five text reports about its tags and
// prints it, all during init. init parses the arguments into ViewTagsOp, settles which Report is
// wanted and passes the header to report, which loads the tag set and formats it. The three
// reports that go tag by tag share for_each_tag, while the tag names and the set itself are
// released by the destructors of Names and TagSet. The input is attached only after the text is
// out, and process then has nothing left to compute.
constexpr int max_families = 32;
constexpr int max_tags = 255;  // per family

// The map report was registered as "map" while the parser read "maps": callers use both,
// so both are declared.
// Each header's dimensions, whatever its sizes.
const opkit::InputRules viewtags_shape =
    opkit::InputRules().dimensions_text("QEngViewTags: Image data must be 2 dimentional.", {true, true, 0});

// The order must match the list of targets given to parse_args in init, where "input:h" takes two
// targets, the flag and the pointer, and each other name takes one.
const char* const viewtags_args[] = {"parts:", "families:", "tags:", "map:", "maps:", "channels:", "input:h", "debug:",
                                     nullptr};
const char* const viewtags_categories[] = {"omega_tags", nullptr};
const int any_depth[] = {-1};

// One value per report; init picks exactly one, with tags as the choice when no report was asked
// for.
enum class Report { parts, families, tags, maps, channels };

struct ViewTagsOp {
    QEngState state;
    SinkInputs<1> inputs;
    int parts, families, tags, map, maps, channels, has_input, debug;
    // Read as an array of header pointers, and only when has_input is set.
    void* input;
};

void free_tags(QEngHeaderTags* t) noexcept { QEngReleaseHeaderTags(t); }
using TagSet = opkit::Handle<QEngHeaderTags, free_tags>;

// Name slots filled by the tag services, freed with them.
template <int n>
struct Names {
    // Starts as all nulls, so a slot the service did not fill can be told from a name and is
    // skipped by the loops.
    char* slot[n] = {};
    int count = 0;
    ~Names() { QEngReleaseTagFamily(slot, n); }
};

// Every tag of every family, in the set's order: each(family, tag).
template <class Each>
void for_each_tag(const QEngHeaderTags* set, Each&& each) {
    Names<max_families> fams;
    fams.count = QEngGetOmegaTagFamily(set, fams.slot, max_families);
    for (int f = 0; f < fams.count; ++f) {
        if (fams.slot[f] == nullptr) continue;
        // Lives for one family only, so its names are released before the next family is read;
        // each must not keep the pointers it is given.
        Names<max_tags> tags;
        tags.count = QEngGetOmegaTagNames(set, fams.slot[f], tags.slot, max_tags);
        for (int t = 0; t < tags.count; ++t)
            if (tags.slot[t] != nullptr) each(fams.slot[f], tags.slot[t]);
    }
}

std::string report(QEngHeaderStruct& in, Report kind) {
    std::string out = "INPUT HEADER:\n";
    TagSet set;
    set.reset(QEngGetHeaderTags(in.rest, nullptr));
    // A header without a tag set still yields a report, whichever kind was asked for, and is not
    // an error.
    if (!set) return out + "\tNo OmegaTag Information\n";
    switch (kind) {
    case Report::parts: {
        // Indexed by part number: a nonzero entry marks a part in use, so entries 3 and 4 set
        // print as "3 4 ".
        int used[QENG_HDR_MAX_PARTS] = {};
        QEngGetOmegaTagParts(set.get(), used, QENG_HDR_MAX_PARTS, nullptr);
        out += "\tOmega Channels used: ";
        for (int k = 0; k < QENG_HDR_MAX_PARTS; ++k)
            if (used[k] != 0) out += std::to_string(k) + " ";
        return out + "\n";
    }
    case Report::families: {
        Names<max_families> fams;
        fams.count = QEngGetOmegaTagFamily(set.get(), fams.slot, max_families);
        out += "\tOmegaTag Families: ";
        for (int f = 0; f < fams.count; ++f)
            if (fams.slot[f] != nullptr) out += std::string(fams.slot[f]) + " ";
        return out + "\n";
    }
    case Report::tags:
        out += "\tOmegaTags - Family:Names:\n";
        for_each_tag(set.get(), [&](const char* f, const char* t) { out += std::string("\t\t") + f + ":" + t + "\n"; });
        return out + "\n";
    case Report::maps:
        out += "\tMapping for OmegaTags - Family:Name  Map_Value\n";
        for_each_tag(set.get(), [&](const char* f, const char* t) {
            // The map value is looked up again for each pair by family and tag name, not by
            // position.
            out += std::string("\t\t") + f + ":" + t + "   " + std::to_string(QEngGetOmegaTagMap(set.get(), f, t)) + "\n";
        });
        return out + "\n";
    case Report::channels:
        out += "\tChannel Usage for OmegaTags - Family:Name:Value  Chan:Start_bit:Stop_bit\n";
        for_each_tag(set.get(), [&](const char* f, const char* t) {
            int channel = -1, start = -1, width = -1, value = -1;
            QEngGetOmegaTagUsage(in.rest, f, t, &channel, &start, &width, &value);
            // The channel keeps its -1 when the lookup places the tag nowhere; such a tag gets no
            // line.
            if (channel < 0) return;
            // The stop bit is inclusive: start 2 and width 3 print as 2:4, and a one-bit tag at
            // bit 7 prints as 7:7.
            out += std::string("\t\t") + f + ":" + t + ":" + std::to_string(value) + "  " + std::to_string(channel) +
                   ":" + std::to_string(start) + ":" + std::to_string(start + width - 1) + "\n";
        });
        return out + "\n";
    }
    return out;
}

// The report is already printed by init, so a call here only answers success.
int process(QEngState*) { return 1; }

int init(ViewTagsOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    if (opkit::parse_args(argv, viewtags_args,
                          {{&op.parts}, {&op.families}, {&op.tags}, {&op.map}, {&op.maps}, {&op.channels},
                           {&op.has_input, &op.input}, {&op.debug}}) != 1)
        return opkit::refuse(st, msg::arguments, "QEngViewTags:  Error parsing arguments.");
    // The two spellings are joined with | so that giving both counts as one request. With flags of
    // 0 or 1, map and maps together give 1 and pass, while parts and tags give 2 and are refused.
    const int asked = op.parts + op.families + op.tags + (op.map | op.maps) + op.channels;
    if (asked > 1) return opkit::refuse(st, msg::arguments, "QEngViewTags: Only one operation may be given");
    const int count = op.has_input ? count_headers(op.input) : 0;
    if (count == 0) return opkit::refuse(st, msg::headers, "QEngViewTags:  Requires 1 input header.");
    auto** headers = static_cast<QEngHeaderStruct**>(op.input);
    bool refused = false;
    // Every header is examined before anything is refused, so the caller gets the messages for all
    // the bad images and not just the first.
    for (int k = 0; k < count; ++k) {
        opkit::Layout seen;
        if (opkit::accept(st, nullptr, *headers[k], viewtags_shape, seen) != 1) refused = true;
        if (headers[k]->compression != 0) {
            fail(st, msg::input_format, -1, "QEngViewTags: All images must be uncompressed data.");
            refused = true;
        }
    }
    // Tested after the loop, so the complaints about single headers are recorded before the one
    // about their number.
    if (count != 1) return opkit::refuse(st, msg::input_format, "QEngViewTags:  Only supports 1 input image.");
    if (refused) return -1;
    // At most one request is set by now, so the order of these tests does not matter; none set
    // falls through to the tags report.
    const Report kind = op.parts      ? Report::parts
                        : op.families ? Report::families
                        : op.map || op.maps ? Report::maps
                        : op.channels ? Report::channels
                                      : Report::tags;
    const std::string text = report(*headers[0], kind);
    // The text goes through "%s" because tag names come from the image header and may hold a
    // percent sign.
    QEngPrintf("%s", text.c_str());
    op.inputs.attach(*st, 1);
    return 1;
}

}  // namespace
}  // namespace viewtags

extern "C" IMGFORGE_API int QEngViewTags(QEngArgv argv, QEngState** state) {
    return opkit::run_plain_op<viewtags::ViewTagsOp>(state, "QEngViewTags", viewtags::process,
                                                     [&](viewtags::ViewTagsOp& op) { return viewtags::init(op, argv); });
}

namespace viewtags {
extern const QEngFuncDesc descriptor = opkit::Describe("viewtags", "QEngViewTags", QEngViewTags)
                                           .args(viewtags_args)
                                           .bit_depths(any_depth)
                                           .outputs(0)
                                           .about("shows Omega Tags found in an image", nullptr)
                                           .categories(viewtags_categories);
}  // namespace viewtags

}  // namespace imgforge::toolkit::analysis
