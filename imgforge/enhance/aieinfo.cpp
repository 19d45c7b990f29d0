// The automatic enhancement analysis operation: holds an 8-bit grey or colour image, runs
// the edge, exposure and colour-balance/saturation analyses once its last line has
// arrived, and writes one recommendation entry to an info stream.
#include <cstring>
#include <memory>
#include <strings.h>

#include "core/opkit.h"
#include "enhance/aie_analysis.h"
#include "enhance/aie_lce.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qi_toolkit.h"

namespace imgforge::enhance {
namespace {

// The analysis names of "disable", "load" and "save": an entry names the first keyword it
// is a leading part of.
enum class Target { edge, exposure, colorbalance, saturation, contrast, localcontrast, final_curves, none };

// Matches without regard to case, and the table's order settles what is ambiguous: "s" gives edge
// through "sharp" before "saturation" is reached, "c" and "co" give colorbalance, and "con" is the
// shortest form of contrast. An entry longer than the word is no match, so "sharpn" passes "sharp"
// and is found at "sharpness". A new word belongs where it does not take over abbreviations in
// use.
Target target_of(const char* entry) {
    static const struct {
        const char* word;
        Target t;
    } words[] = {{"edge", Target::edge},         {"sharp", Target::edge},
                 {"sharpness", Target::edge},    {"exposure", Target::exposure},
                 {"colorbalance", Target::colorbalance}, {"saturation", Target::saturation},
                 {"contrast", Target::contrast}, {"localcontrast", Target::localcontrast},
                 {"lce", Target::localcontrast}, {"final", Target::final_curves}};
    const std::size_t len = std::strlen(entry);
    for (const auto& w : words)
        if (len <= std::strlen(w.word) && strncasecmp(entry, w.word, len) == 0) return w.t;
    return Target::none;
}

// Points into names, so the caller can write the file name straight into the set that
// init_analyses hands on later. Local contrast has no slot: null comes back for it as for an
// unknown word, and init turns both into a refusal of the list.
std::string* load_slot(LoadNames& names, Target t) {
    switch (t) {
    case Target::edge: return &names.edge;
    case Target::exposure: return &names.exposure;
    case Target::colorbalance: return &names.colorbalance;
    case Target::saturation: return &names.saturation;
    case Target::contrast: return &names.contrast;
    case Target::final_curves: return &names.final_curves;
    default: return nullptr;
    }
}

// The toolkit is started for the analysis's lifetime: its start and end are counted, so
// analyses in parallel share one start.
struct ToolkitSession {
    ToolkitSession() { QiInit(0, 0); }
    ~ToolkitSession() { QiRelease(); }
    ToolkitSession(const ToolkitSession&) = delete;
    ToolkitSession& operator=(const ToolkitSession&) = delete;
};

// Members are destroyed in reverse order of declaration. With the toolkit session first, whatever
// the later members hold is let go before QiRelease runs, so the session must stay at the top.
struct Analysis {
    ToolkitSession toolkit;
    AieLog log;
    ParamSets sets;
    Switches on;
    LoadNames load, save;
    int table_size = 256, table_bits = 8;
    Edge edge;
    Exposure exposure;
    Colour colour;
    Contrast contrast;
    LocalContrast lce;
    // Failures of take_row are kept in these flags because take_lines has no result to return;
    // analyse reads them once the image is complete.
    bool debug = false, lce_rows_failed = false, lce_rows_no_memory = false;
    std::vector<Curve> final_curves;
    std::vector<std::uint8_t> grey, prev_grey, mask, prev_mask, rgb;  // the line and the one before
    // Input geometry.
    int width = 0, height = 0;
    unsigned image_parts = 0, mask_parts = 0, total_parts = 0;
    bool pixel = false;
    // Start of each part within a line when the parts lie one after the other. Pixel interleaving
    // leaves these at zero, and take_lines uses the part's index instead.
    std::size_t offsets[QENG_HDR_MAX_PARTS] = {};
    // Confidence and weight.
    bool has_confidence = false, has_weight = false;
    double confidence = -1.0;
    int weight = -1;
    opkit::InfoBinding conf_field, weight_field;
    // Which of two inputs is the info stream, 0 or 1; the image is then 1 - info_index.
    unsigned info_index = 0;
    bool two_inputs = false, values_taken = false, done = false, written = false;
    int lines_in = 0;
};

struct AieOp {
    opkit::OpHead head;
    opkit::List<char*> config, analyze, disable, load, save;
    opkit::Text log_name, field_confidence, field_weight;
    int has_config, debug, forcelce, has_log, has_logfptr, has_analyze, has_disable, has_confidence, has_weight,
        has_load, has_save, has_field_confidence, has_field_weight, has_input;
    void* logfptr;
    double confidence;
    int weight;
    void* input;
    opkit::Owned<Analysis> a;
    // Members rather than locals of init, so the arrays handed to QEBase_MVIMVO outlive that call.
    QEngHeaderStruct* ins[2];
    QEngHeaderStruct* outs[1];
};

// The input's shape, checked where the operation first reads it.
const opkit::InputRules aieinfo_shape =
    opkit::InputRules().dimensions_text("Expected two-dimensional image.");

// parse_args in init lists its targets in this same order. An argument added or moved here has to
// be added or moved there too.
const char* const aieinfo_args[] = {"config:#s", "debug:",      "forcelce:", "log:s",     "logfptr:v",
                                    "analyze:#s", "disable:#s", "confidence:f", "weight:i", "load:#s",
                                    "save:#s", "fieldname_confidence:s", "fieldname_weight:s", "input:h", nullptr};
const char* const aieinfo_formats[] = {
    "image(8) photometry(grayLinear,rgbLinear,sLum,sRGB) interleave(scanline) uniform(image)", nullptr};
const char* const aieinfo_categories[] = {"analyzers", nullptr};

AieOp& op_of(QEBase* b) { return opkit::op_of<AieOp>(b); }

// Size of the one output entry: 64 bytes of fixed fields, three curves of 4-byte integers, then
// the local contrast fields. With a table of 256 this is 64 + 3072 = 3136 bytes plus those fields.
// write_entry fills just this layout and make_output declares it, so the three change together.
std::size_t entry_size(const Analysis& a) { return 64 + 12 * std::size_t(a.table_size) + a.lce.field_bytes(); }

// The image header's geometry, or a refusal.
int check_image(QEngState* st, const QEngHeaderStruct& in, Analysis& a) {
    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, in, aieinfo_shape, seen); r != 1) return r;
    if (in.interleave != QENG_INTERLEAVE_SCANLINE && in.interleave != QENG_INTERLEAVE_PIXEL)
        return opkit::refuse(st, msg::input_format, "Input image must be scanline interleaved.");
    if (in.compression != 0) return opkit::refuse(st, msg::input_format, "Input image must be uncompressed.");
    // For pixel interleaving this is the one depth looked at; the loop further down compares the
    // other parts for separate lines.
    if (in.bitsPerSample[0] != 8) return opkit::refuse(st, msg::input_format, "Image must have a bit depth of 8 bits.");
    // Planes are built from one or three image parts; others are not there to read.
    if (in.imageParts != 1 && in.imageParts != 3)
        return opkit::refuse(st, msg::input_format, "Image must have one or three image parts.");
    // Mask and extra parts count as well, since they take up room in the line even where nothing
    // reads them. The limit below keeps the part index inside offsets and inside the header's own
    // arrays.
    a.total_parts = in.imageParts + in.maskParts + in.extraParts;
    if (a.total_parts > QENG_HDR_MAX_PARTS)
        return opkit::refuse(st, msg::input_format, "Input image must be scanline interleaved.");
    a.pixel = in.interleave == QENG_INTERLEAVE_PIXEL;
    // Extra parts must be 8 bits too, because take_lines steps through a line one byte per sample.
    for (unsigned k = 0; k < a.total_parts; ++k)
        if (!a.pixel && in.bitsPerSample[k] != 8)
            return opkit::refuse(st, msg::input_format,
                                 k < in.imageParts ? "All image channels must contain the same bit depth."
                                                   : "Image must have a bit depth of 8 bits.");
    a.width = int(in.dims[0]);
    a.height = int(in.dims[1]);
    a.image_parts = in.imageParts;
    a.mask_parts = in.maskParts;
    const std::size_t w = in.dims[0];
    // Pixel-interleaved parts share one line, so bytesPerLine[0] has to cover them together: 100
    // pixels of red, green, blue and mask need at least 400 bytes. In the other layout a part has
    // its own length and must hold at least one byte per pixel. Without these checks the loops in
    // take_lines could read past a line.
    if (a.pixel) {
        if (std::size_t(in.bytesPerLine[0]) < w * a.total_parts)
            return opkit::refuse(st, msg::input_format, "Input image must be scanline interleaved.");
    } else {
        for (unsigned k = 0; k < a.total_parts; ++k) {
            if (std::size_t(in.bytesPerLine[k]) < w)
                return opkit::refuse(st, msg::input_format, "Input image must be scanline interleaved.");
            a.offsets[k] = std::size_t(opkit::bytes_before(in, k));
        }
    }
    return 1;
}

// Hands the lines that arrived to the analyses, so that none stays held: each keeps what it
// measures, and only the line before is kept here.
void take_lines(Analysis& a, unsigned char** lines, unsigned count) {
    const std::size_t w = std::size_t(a.width);
    // A mask is used when there is exactly one mask part; with two or more the image is measured
    // as if it had none.
    const bool masked = a.mask_parts == 1, colour = a.image_parts == 3;
    // The line buffers are sized at the first line, when the geometry is known from check_image.
    // The rgb buffer is left out when the samples already lie as red, green, blue with nothing
    // between them, since the analyses are then pointed at the input line itself.
    if (a.lines_in == 0) {
        for (auto* v : {&a.grey, &a.prev_grey}) v->resize(w);
        if (masked)
            for (auto* v : {&a.mask, &a.prev_mask}) v->resize(w);
        if (colour && !(a.pixel && a.total_parts == 3)) a.rgb.resize(3 * w);
    }
    // A sample of part k at pixel x is line[at[k] + x * step]. For pixel-interleaved red, green,
    // blue and mask, step is 4 and at is 0, 1, 2, 3, so the mask of pixel 10 is byte 43. With
    // separate lines step is 1 and at holds the offsets found by check_image.
    const std::size_t step = a.pixel ? a.total_parts : 1;
    std::size_t at[QENG_HDR_MAX_PARTS] = {};
    for (unsigned k = 0; k < a.total_parts; ++k) at[k] = a.pixel ? k : a.offsets[k];
    const unsigned mask_part = a.image_parts;
    static const LuminanceTerms terms;
    // Lines beyond the header's height are not measured, which keeps lines_in from passing the
    // height that work compares it with.
    for (unsigned j = 0; j < count && a.lines_in < a.height; ++j, ++a.lines_in) {
        const unsigned char* line = lines[j];
        // Swapping makes the line just measured the previous one without copying it; the buffer
        // that comes back holds older data and is overwritten below. The swap has to come before g
        // is taken, or g would point at the line that must be kept.
        std::swap(a.grey, a.prev_grey);
        std::swap(a.mask, a.prev_mask);
        std::uint8_t* g = a.grey.data();
        // Pixel-interleaved red, green and blue are taken where they lie.
        const bool in_place = colour && a.pixel && a.total_parts == 3;
        if (in_place) {
            for (std::size_t x = 0; x < w; ++x) g[x] = std::uint8_t(terms(line[3 * x], line[3 * x + 1], line[3 * x + 2]));
        } else if (colour) {
            const unsigned char *r = line + at[0], *gr = line + at[1], *b = line + at[2];
            std::uint8_t* out = a.rgb.data();
            for (std::size_t x = 0; x < w; ++x) {
                const int rv = r[x * step], gv = gr[x * step], bv = b[x * step];
                out[3 * x] = std::uint8_t(rv);
                out[3 * x + 1] = std::uint8_t(gv);
                out[3 * x + 2] = std::uint8_t(bv);
                g[x] = std::uint8_t(terms(rv, gv, bv));
            }
        } else {
            const unsigned char* v = line + at[0];
            for (std::size_t x = 0; x < w; ++x) g[x] = v[x * step];
        }
        if (masked) {
            const unsigned char* m = line + at[mask_part];
            for (std::size_t x = 0; x < w; ++x) a.mask[x] = m[x * step];
        }
        Row row;
        row.width = a.width;
        row.y = a.lines_in;
        // Pixels of the whole image, not of this row, so an analysis can know the total while
        // lines are still arriving.
        row.pixels = w * std::size_t(a.height);
        row.grey = g;
        row.prev_grey = a.lines_in > 0 ? a.prev_grey.data() : nullptr;
        row.rgb = in_place ? line : colour ? a.rgb.data() : nullptr;
        row.mask = masked ? a.mask.data() : nullptr;
        row.prev_mask = masked && a.lines_in > 0 ? a.prev_mask.data() : nullptr;
        a.edge.take_row(row, a.on);
        a.exposure.take_row(row, a.on);
        a.colour.take_row(row, a.on);
        a.contrast.take_row(row, a.on);
        // A failing row does not stop the other analyses or the later lines. The toolkit's error
        // is read right after the failing call, and the memory flag stays set once it has been
        // set, whatever later rows report.
        if (!a.lce.take_row(row)) {
            a.lce_rows_failed = true;
            a.lce_rows_no_memory = a.lce_rows_no_memory || lce_out_of_memory(QiErrorGetLastError());
        }
    }
}

// The order follows what the steps read: colour takes the exposure result, local contrast the
// exposure curve, contrast the results of edge, exposure and colour, and compose_final joins the
// curves last. Returns 1, or the refusal already recorded in st.
int analyse(QEngState* st, Analysis& a) {
    a.edge.analyse(a.on, a.log);
    a.exposure.analyse(a.on, a.log);
    a.colour.analyse(a.on, a.exposure, a.table_size, a.log);
    a.log("/****************************************/\n");
    a.log(a.on.contrast ? "/* Contrast Analysis                    */\n" : "/* Contrast Analysis Disabled           */\n");
    a.log(a.lce.active ? "/* Local Contrast Analysis              */\n" : "/* Local Contrast Analysis Disabled     */\n");
    a.log("/****************************************/\n");
    AieError err;
    // When a row failed earlier, run is not called at all, because the || stops at the first true
    // operand. A missing confidence is passed as 0.0 here, while write_entry reports it as -1.
    if (a.lce_rows_failed || !a.lce.run(a.exposure.curve, a.has_confidence ? a.confidence : 0.0, a.debug, a.log, err)) {
        a.log("%s\n", err.text.c_str());
        // Memory running out in the toolkit is the engine's memory failure, not the page's.
        return opkit::refuse(st, a.lce_rows_no_memory || err.out_of_memory ? msg::allocation : msg::input_format,
                             "Error analyzing local_contrast.");
    }
    // A step that judged against enhancing leaves the analysis as if it had not run.
    LocalContrast* lce = a.lce.active && a.lce.performed ? &a.lce : nullptr;
    a.contrast.analyse(a.on, a.edge, a.exposure, a.colour, a.image_parts == 3, lce, a.table_size, a.log);
    if (!compose_final(a.on, a.load, int(a.total_parts), a.colour, a.exposure, a.contrast, lce, a.table_size,
                       a.log, a.final_curves, err)) {
        a.log("%s", err.text.c_str());
        return opkit::refuse(st, msg::input_format, "Error in analysis processing.");
    }
    return 1;
}

// Keeps at most 15 characters and fills the rest with zeros, so the 16-byte field ends in a null
// even when the text was cut.
void put_text16(unsigned char* at, const std::string& s) {
    std::memset(at, 0, 16);
    std::memcpy(at, s.data(), std::min<std::size_t>(s.size(), 15));
}

// Byte layout: edge at 0, symmetry at 8, phantom at 24, saturation at 40, confidence at 48, weight
// at 56, bits at 60, curves from 64. With 256 entries red starts at 64, green at 1088, blue at
// 2112 and the local contrast fields at 3136. Values are copied with memcpy, so e needs no
// particular alignment. final_curves must hold three curves of table_size entries, which analyse
// leaves there before work calls this.
void write_entry(const Analysis& a, unsigned char* e) {
    const double edge = a.edge.factor, sat = a.colour.saturation, conf = a.has_confidence ? a.confidence : -1.0;
    const std::int32_t weight = a.has_weight ? a.weight : -1, bits = a.table_bits;
    std::memcpy(e, &edge, 8);
    put_text16(e + 8, a.edge.symmetry);
    put_text16(e + 24, a.edge.phantom);
    std::memcpy(e + 40, &sat, 8);
    std::memcpy(e + 48, &conf, 8);
    std::memcpy(e + 56, &weight, 4);
    std::memcpy(e + 60, &bits, 4);
    const std::size_t n = std::size_t(a.table_size);
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t v = a.final_curves[c][i];
            std::memcpy(e + 64 + 4 * (c * n + i), &v, 4);
        }
    a.lce.write_fields(e + 64 + 12 * n);
}

// Lines are taken into the planes as they come; the analysis runs once all have come and
// (with an info input) the values are taken.
int work(QEBase* b, unsigned char** lines, unsigned count, unsigned*, unsigned* consumed,
         unsigned char** out_lines, unsigned out_count, unsigned*, unsigned* produced) {
    Analysis& a = *op_of(b).a;
    // Once the analysis is done, further lines are still reported as consumed but no longer looked
    // at.
    if (!a.done) take_lines(a, lines, count);
    *consumed = count;
    // With two inputs the image can be complete before the info entry has come; the analysis then
    // waits for a later call. done is set after success, so a failure leaves no entry to be
    // written.
    if (!a.done && a.lines_in == a.height && (!a.two_inputs || a.values_taken)) {
        if (analyse(&b->state, a) != 1) return fail(&b->state, msg::processing, 0, "Error analyzing image.");
        a.done = true;
    }
    // Writing is kept apart from analysing because the call that brings the last line may offer no
    // output line. The entry then goes out on a later call, and written keeps it from going out
    // twice.
    if (a.done && !a.written && out_count > 0) {
        write_entry(a, out_lines[0]);
        a.written = true;
        *produced = 1;
    }
    return 1;
}

// Takes the values from the first info line, then passes the image's slots to work. The values
// come first, so an entry arriving together with the last image line still counts in that same
// call. Later info lines are consumed unread.
int two_input_work(QEBase* b, unsigned char*** in_lines, unsigned* in_counts, unsigned* in_held,
                   unsigned* in_consumed, unsigned char*** out_lines, unsigned* out_counts, unsigned* out_held,
                   unsigned* out_produced) {
    Analysis& a = *op_of(b).a;
    const unsigned info = a.info_index, image = 1 - info;
    if (!a.values_taken && in_counts[info] > 0) {
        const unsigned char* e = in_lines[info][0];
        // bind_info has accepted the field as a single double, hence the 8 bytes, and the weight
        // as a single integer, hence 4. memcpy is used as the offset in the entry may not be
        // aligned.
        if (a.has_confidence) std::memcpy(&a.confidence, e + a.conf_field.offset, 8);
        if (a.has_weight) {
            std::int32_t w = 0;
            std::memcpy(&w, e + a.weight_field.offset, 4);
            a.weight = w;
        }
        a.values_taken = true;
    }
    in_consumed[info] = in_counts[info];
    in_held[info] = 0;
    return work(b, in_lines[image], in_counts[image], &in_held[image], &in_consumed[image], out_lines[0],
                out_counts[0], &out_held[0], &out_produced[0]);
}

// With the line count back at 0, take_lines treats the next line as a first line with no
// predecessor, and with both flags cleared work can analyse and write again.
int begin_image(QEBase* b) {
    AieOp& op = op_of(b);
    if (op.a) {
        op.a->done = op.a->written = false;
        op.a->lines_in = 0;
    }
    return 1;
}

// The analyses' settings. A file an analysis could not read is named in the log; the
// refusal is in the words of that analysis.
int init_analyses(QEngState* st, AieOp& op) {
    Analysis& a = *op.a;
    std::vector<std::string> names;
    // Without the config argument names stays empty, and ParamSets::read then looks for its
    // default file.
    if (op.has_config)
        for (const char* n : op.config) names.emplace_back(n != nullptr ? n : "");
    a.sets.read(names, a.log);
    // The range given to the getter is wide on purpose of the check below: a size is accepted if
    // it is one of the six listed. 1024 is found at k = 2 and gives table_bits 10; 1000 leaves
    // table_bits at 0 and is refused.
    a.table_size = a.sets.integer("table_size", 256, 0, 2147483647);
    // Checked before the analyses build their curves of this length: a size from the file
    // is no allocation bound.
    const int sizes[] = {256, 512, 1024, 2048, 4096, 8192};
    a.table_bits = 0;
    for (int k = 0; k < 6; ++k)
        if (a.table_size == sizes[k]) a.table_bits = 8 + k;
    if (a.table_bits == 0) return fail(st, msg::table, 0, "Error setting table_bits.");
    AieError err;
    // err is shared by the five init calls and captured by reference, so the lambda sees what the
    // failing one left there. The detail goes to the log, while the caller gets the fixed text.
    auto refuse_after = [&](const char* text) {
        a.log("%s", err.text.c_str());
        return opkit::refuse(st, err.out_of_memory ? msg::allocation : msg::input_format, text);
    };
    if (!a.edge.init(a.sets, a.on, a.load, err)) return refuse_after("Error initializing sharpness.");
    if (!a.exposure.init(a.sets, a.load, a.table_size, err)) return refuse_after("Error initializing exposure.");
    if (!a.colour.init(a.sets, a.on, a.load, a.table_size, err))
        return refuse_after("Error initializing colorbalance/saturation.");
    if (!a.contrast.init(a.sets, a.on, a.load, a.table_size, a.width, a.height, err))
        return refuse_after("Error initializing contrast.");
    if (!a.lce.init(a.sets, a.on.localcontrast, op.forcelce != 0, a.table_size, a.width, a.height, a.image_parts == 3,
                    a.log, err)) {
        // refuse_after writes the text without a line end, so one is added for this analysis.
        err.text += "\n";
        return refuse_after("Error initializing local_contrast.");
    }
    return 1;
}

int make_output(QEngState* st, AieOp& op) {
    QEHdrMethods m{};
    if (QEHdrGetManager_Str("info", "1.0", &m) != 1) return opkit::refuse(st, msg::allocation, "Error getting header manager.");
    QEngHeaderStruct* made = nullptr;
    if (QEHdrCreateHeader(m, &made) != 1 || made == nullptr)
        return fail(st, msg::processing, -1, "Error creating header.");
    // Stored in the operation at once, so the header is not held by a local alone when a later
    // step returns early or throws.
    op.head.out_header = made;
    const Analysis& a = *op.a;
    const std::uint32_t size = std::uint32_t(entry_size(a));
    // An info stream of a single entry: its size in bytes goes into bytesPerLine and both chunk
    // sizes, and the entry count, 1, into dims[1].
    made->dimCount = 2;
    made->dims[0] = 0;
    made->dims[1] = 1;
    made->bytesPerLine[0] = size;
    made->minimumChunk = size;
    made->preferredChunk = size;
    const std::string n = std::to_string(a.table_size);
    // The order here is the byte order of write_entry. The first seven fields take 8 + 16 + 16 + 8
    // + 8 + 4 + 4 = 64 bytes, where the curves start. A reader finds values by adding up these
    // sizes, so a field moved in one place must move in the other.
    const std::string fields[] = {"\"edge:f\"", "\"symmetry:16c\"", "\"phantom:16c\"", "\"saturation:f\"",
                                  "\"sigmafilter_confidence:f\"", "\"sigmafilter_weight:i\"", "\"bits:i\"",
                                  "\"red_trc:" + n + "i\"", "\"green_trc:" + n + "i\"", "\"blue_trc:" + n + "i\""};
    std::vector<std::string> specs(std::begin(fields), std::end(fields));
    for (std::string& s : a.lce.field_specs()) specs.push_back(std::move(s));
    for (std::size_t k = 0; k < specs.size(); ++k) {
        const std::string key = "field-" + std::to_string(k);
        // The call returns the parameter list to go on with, so its result replaces rest before
        // the next field is added.
        made->rest = QEHdrSetHeaderParam(made->rest, "Info", key.c_str(), specs[k].c_str());
        if (made->rest == nullptr) throw std::bad_alloc();
    }
    return 1;
}

int bind_info(QEngState* st, AieOp& op, QEngHeaderStruct& info) {
    Analysis& a = *op.a;
    if (info.type != QENG_HDR_TYPE_INFO) return opkit::refuse(st, msg::input_format, "Expected info type header.");
    const char* names[2] = {op.has_field_confidence && op.field_confidence ? op.field_confidence.get() : "confidence",
                            op.has_field_weight && op.field_weight ? op.field_weight.get() : "weight"};
    opkit::InfoBinding bound[2];
    if (const int r = opkit::bind_info_fields(st, "", info, names, 2, bound); r != 1) return r;
    // With an info input, its fields replace the confidence and weight arguments. A field that is
    // not there leaves its value unset even if the argument was given.
    a.has_confidence = a.has_weight = false;
    if (bound[0].found) {
        if (bound[0].type != 'f' || bound[0].count != 1)
            return opkit::refuse(st, msg::input_format, "Error parsing confidence field, should be a single double.");
        a.conf_field = bound[0];
        a.has_confidence = true;
    }
    if (bound[1].found) {
        if (bound[1].type != 'i' || bound[1].count != 1)
            return opkit::refuse(st, msg::input_format, "Error parsing weight field, should be a single integer.");
        a.weight_field = bound[1];
        a.has_weight = true;
    }
    return 1;
}

// Parses the arguments, opens the log, reads the disable, save and load lists, then sets up for
// one or two inputs. The log is in place before the analyses are initialised, so their messages
// reach it.
int init(AieOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    if (opkit::parse_args(argv, aieinfo_args,
                          {{&op.has_config, &op.config},
                           {&op.debug},
                           {&op.forcelce},
                           {&op.has_log, &op.log_name},
                           {&op.has_logfptr, &op.logfptr},
                           {&op.has_analyze, &op.analyze},
                           {&op.has_disable, &op.disable},
                           {&op.has_confidence, &op.confidence},
                           {&op.has_weight, &op.weight},
                           {&op.has_load, &op.load},
                           {&op.has_save, &op.save},
                           {&op.has_field_confidence, &op.field_confidence},
                           {&op.has_field_weight, &op.field_weight},
                           {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    op.a = std::make_unique<Analysis>();
    Analysis& a = *op.a;
    a.log.to_stderr = op.debug != 0;
    a.debug = op.debug != 0;
    if (op.has_logfptr) a.log.caller = static_cast<std::FILE*>(op.logfptr);
    if (op.has_log && op.log_name) {
        // The log file is emptied on opening.
        a.log.file = QEngIO_FileName(op.log_name.get(), "w+");
        if (a.log.file == nullptr) return opkit::refuse(st, msg::allocation, "Error opening log file.");
    }
    a.has_confidence = op.has_confidence != 0;
    a.confidence = op.has_confidence ? op.confidence : -1.0;
    a.has_weight = op.has_weight != 0;
    a.weight = op.has_weight ? op.weight : -1;
    if (op.has_disable)
        for (const char* d : op.disable) {
            switch (target_of(d != nullptr ? d : "")) {
            case Target::edge: a.on.edge = false; break;
            case Target::exposure: a.on.exposure = false; break;
            case Target::colorbalance: a.on.colorbalance = false; break;
            case Target::saturation: a.on.saturation = false; break;
            // Disabling contrast takes local contrast with it; disabling local contrast leaves
            // contrast on. "final" is a known word but cannot be disabled, so it ends in the
            // refusal below.
            case Target::contrast: a.on.contrast = a.on.localcontrast = false; break;
            case Target::localcontrast: a.on.localcontrast = false; break;
            default: return opkit::refuse(st, msg::allocation, "Error parsing disable list.");
            }
        }
    const struct {
        int has;
        const opkit::List<char*>& list;
        LoadNames& names;
        const char* refusal;
    } pairs[] = {{op.has_save, op.save, a.save, "QEngAIEInfo:  Error parsing save list arguments."},
                 {op.has_load, op.load, a.load, "QEngAIEInfo:  Error parsing load list arguments."}};
    for (const auto& p : pairs) {
        if (!p.has) continue;
        // Entries come in pairs of analysis name and file name. An odd count leaves a name without
        // a file and is refused, and a name given twice keeps its last file.
        for (int k = 0; k < p.list.count(); k += 2) {
            std::string* slot = load_slot(p.names, target_of(p.list[k] != nullptr ? p.list[k] : ""));
            if (slot == nullptr || k + 1 >= p.list.count() || p.list[k + 1] == nullptr)
                return opkit::refuse(st, msg::allocation, p.refusal);
            *slot = p.list[k + 1];
        }
    }

    auto** headers = static_cast<QEngHeaderStruct**>(op.input);
    // Counting stops at 3, which is enough to tell one or two inputs from too many.
    int inputs = 0;
    while (op.has_input && headers != nullptr && headers[inputs] != nullptr && inputs < 3) ++inputs;
    if (inputs == 1) {
        // The order matters: check_image supplies the width, height and part count that the
        // contrast and local contrast set-up need, and make_output needs the table size and the
        // local contrast fields for the entry's size.
        if (const int r = check_image(st, *headers[0], a); r != 1) return r;
        if (const int r = init_analyses(st, op); r != 1) return r;
        if (const int r = make_output(st, op); r != 1) return r;
        b->workCallback.svisvo = work;
        return QEBase_SVISVO(b, headers[0], op.head.out_header, 0);
    }
    if (inputs == 2) {
        if (headers[0]->type == QENG_HDR_TYPE_INFO)
            a.info_index = 0;
        else if (headers[1]->type == QENG_HDR_TYPE_INFO)
            a.info_index = 1;
        else
            return opkit::refuse(st, msg::input_format, "One of the inputs must be an INFO type");
        a.two_inputs = true;
        if (const int r = check_image(st, *headers[1 - a.info_index], a); r != 1) return r;
        if (const int r = bind_info(st, op, *headers[a.info_index]); r != 1) return r;
        if (const int r = init_analyses(st, op); r != 1) return r;
        if (const int r = make_output(st, op); r != 1) return r;
        // The inputs keep the caller's order, because two_input_work finds the info stream by
        // info_index in that order.
        op.ins[0] = headers[0];
        op.ins[1] = headers[1];
        op.outs[0] = op.head.out_header;
        b->workCallback.mvimvo = two_input_work;
        return QEBase_MVIMVO(b, op.ins, 2, op.outs, 1);
    }
    return opkit::refuse(st, msg::headers, "Requires one input header, or two with info object.");
}

}  // namespace

extern "C" IMGFORGE_API int QEngAIEInfo(QEngArgv argv, QEngState** state) {
    return opkit::run_op<AieOp>(state, "aieinfo", {begin_image}, [&](AieOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc aieinfo_descriptor =
    opkit::Describe("aieinfo", "QEngAIEInfo", QEngAIEInfo)
        .args(aieinfo_args)
        .inputs(-1)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .formats(aieinfo_formats)
        .about("does automatic image enhancement analysis, returns recommendation",
               "file://${QE_RELEASE}/doc/xml/aicinfo.xml")
        .categories(aieinfo_categories);

}  // namespace imgforge::enhance
