// The classic automatic image enhancement operation aieClassic: keeps the 8-bit image
// while every chunk goes through an analysis chain (degif or unmap for a mapped image,
// then aieinfoClassic), reads the recommendation record when the last line has come,
// writes its tone curves to a temporary curve file and sends the kept image through the
// recommended correctors (sigmafilter, trc of the curve file, floyd, tvcolor) in batches
// of lines, one batch a process call. Exports QEngAIEClassic and
// __QEngGetAIEClassicFile_aieClassic (its built-in defaults, data/aieClassic_operation.dat).
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ops/geometry/inner_chain.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_env.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_layout.h"
#include "qeng_state.h"

// Control runs in two phases that share one Work object. init parses the arguments, starts the
// unmapping chain for a mapped image and then the analysis chain, and copies the headers. While
// rows arrive, process appends them to the kept image and pushes them to the analysis, returning
// empty chunks. The call that completes the last row reads the record, builds the correction chain
// and already returns the first batch; later calls ignore their input and return further batches
// until the full height is out. An unusable record leaves the correction chain empty, so the image
// passes unchanged, whereas running out of memory fails the run.
extern "C" IMGFORGE_API int QEngAIEClassic(QEngArgv argv, QEngState** state);
extern "C" IMGFORGE_API const char* __QEngGetAIEClassicFile_aieClassic(void);

namespace imgforge::filters {

// The operation's built-in defaults text, data/aieClassic_operation.dat compiled in with a
// closing zero (comment lines are free text; the active lines are those of the classic
// analysis).
extern const unsigned char aieclassic_operation_dat[];

namespace {

constexpr char op_name[] = "QEngAIEClassic";
constexpr char statelist_text[] = "QEngAIEClassic:  Error calling QEngCallProcess() for statelist";
constexpr char parse_text[] = "QEngAIEClassic:  Error parsing arguments.";
// Beyond these the state's fixed lists would have overrun: refused instead.
constexpr std::size_t max_states = 32, max_names = 128;

// The order matters: init hands parse_args one group of targets for each entry, in this same
// sequence. An entry with a value takes a presence flag and a target, while "debug:" takes the
// flag alone.
const char* const classic_args[] = {"config:s", "analyze:#s", "disable:#s", "log:s",   "correct:s", "load:#s",
                                    "save:#s",  "scale:i",    "debug:",     "input:h", "chunksize:i", nullptr};
const char* const classic_spaces[] = {"rgblinear", "graylinear", "srgb", "buildmap.rgblinear", "buildmap.srgb",
                                      nullptr};
// The -1 closes the list. init checks the depth of the header itself as well.
const int classic_depths[] = {8, -1};
const char* const classic_categories[] = {"corrector", nullptr};

// unique_ptr does not call its deleter on a null pointer, so no test is needed here.
struct FileClose {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// The temporary curve file: removed with the state, on every path.
struct CurveFile {
    // Empty means that no file was made; build_correction relies on this to leave out the trc
    // step.
    std::string name;
    CurveFile() = default;
    // A second object holding the same name would remove the file while the first still needs it.
    CurveFile(const CurveFile&) = delete;
    CurveFile& operator=(const CurveFile&) = delete;
    ~CurveFile() {
        if (!name.empty()) unlink(name.c_str());
    }
};

// A header is released through its own function pointer; one that has none is left alone.
struct HeaderFree {
    void operator()(QEngHeaderStruct* h) const noexcept {
        if (h != nullptr && h->free != nullptr) h->free(h);
    }
};
using HeaderPtr = std::unique_ptr<QEngHeaderStruct, HeaderFree>;

// What the analysis recommends.
struct Recommendation {
    // Lower-cased, in the order of the record, which is also the order in which the corrections
    // are started. Each list below is empty when its field is absent or has another type, and
    // build_correction then falls back to a default.
    std::vector<std::string> names;
    std::vector<int> bits, red, green, blue, gray, noise;
    std::vector<double> saturation, edge;
    std::string phantom;
};

// The inner steps are given addresses of members of this struct. It is allocated once on the heap
// and never moved, so those addresses hold for the whole life of the operation, whether or not a
// step copies what they point to.
struct Work {
    bool debug = false, smart_unmap = true, sigma_filter = true;
    int scale = 1, chunksize = 32;
    std::string config, log_name;
    std::vector<std::string> sigma_disables;  // handed to the analysis
    opkit::Owned<std::FILE, FileClose> log;
    HeaderPtr work_header;
    // Header lists end with a null pointer, so the second slot of each of these must stay null.
    QEngHeaderStruct* work_list[2] = {nullptr, nullptr};
    QEngHeaderStruct* input_list[2] = {nullptr, nullptr};
    QEngHeaderStruct* unmap_list[2] = {nullptr, nullptr};
    int width = 0, height = 0;
    // Bytes of one row over all parts, taken from the unmapped header when there is an unmapping
    // step.
    std::size_t line_bytes = 0;
    std::vector<unsigned char> image;
    // Rows kept, rows returned to the caller and rows handed to the correction chain. lines_fed
    // may run ahead of lines_out when a correction step holds rows back.
    int lines_in = 0, lines_out = 0, lines_fed = 0;
    bool analysed = false, fed_last = false;
    inner::Chain unmapping;  // degif or unmap, or nothing
    inner::Chain analysis;   // aieinfoClassic
    int raw_lines = 0;       // input lines received
    inner::Chain correction;
    std::vector<unsigned char> record;
    CurveFile curves;
    Recommendation rec;
    double edge = 1.0, chroma = 1.0;
    int sigma = 0, weight = 0, levels = 256;
    std::vector<unsigned char> out;

    // The chains are ended in the body, while everything they were given still exists. Members are
    // destroyed in reverse order of declaration, so without this the curve file and the
    // parameters, declared after the chains, would be gone before the chains were. The order here
    // is the reverse of the order in which the chains were started.
    ~Work() {
        correction.end();
        analysis.end();
        unmapping.end();
    }
};

// op_of casts a state pointer straight to this type, which holds only while c is the first member
// and its state lies at offset zero. Put nothing ahead of c.
struct ClassicOp {
    opkit::ChunkOp c;
    opkit::Owned<Work> w;
};

ClassicOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<ClassicOp*>(st)); }

// The text goes through "%s" because it may be the message of an inner step, and a percent sign in
// it must not be read as a format.
int refuse(QEngState* st, int result, const std::string& text) {
    QEngSetError(st, -1, "%s", text.c_str());
    return result;
}

// Accepts abbreviations: "sig" and "SIGMA" both match "sigmafilter", while a word longer than the
// full name fails.
bool prefix_nocase(const char* word, const char* of) {
    const std::size_t n = std::strlen(word);
    return n <= std::strlen(of) && strncasecmp(word, of, n) == 0;
}

// With pixel interleave one row already holds all the parts, so the first entry is the whole size.
// In other layouts the parts lie apart, and their bytes are summed over the image, mask and extra
// parts.
std::size_t chunk_line_bytes(const QEngHeaderStruct& h) {
    if (h.interleave == QENG_INTERLEAVE_PIXEL) return h.bytesPerLine[0];
    return static_cast<std::size_t>(opkit::bytes_before(h, std::uint32_t(h.imageParts + h.maskParts + h.extraParts)));
}

// Values of the first field named name, as T.
template <class T>
std::vector<T> values_of(const std::vector<unsigned char>& record, QEngInfoField* const* fields, const char* name,
                         char type) {
    std::vector<T> v;
    for (int k = 0; fields[k] != nullptr; ++k) {
        const QEngInfoField& f = *fields[k];
        // The first field with the name decides; a later one of the same name is not looked at.
        if (strcasecmp(f.name, name) != 0) continue;
        // A field of the wrong type is treated like a missing one. The test also keeps T in step
        // with the data: the callers pair 'c' with char, 'i' with int and 'f' with double.
        if (std::tolower(static_cast<unsigned char>(f.type)) != type) return v;
        v.resize(std::size_t(f.count));
        // Copied bytewise because a field may start at an offset that is not aligned for T.
        // read_recommendation compares the record's length with the sum of the field sizes before
        // it calls this.
        std::memcpy(v.data(), record.data() + f.offset, v.size() * sizeof(T));
        return v;
    }
    return v;
}

struct FieldsFree {
    void operator()(QEngInfoField** f) const noexcept { QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(f)); }
};

// 1 when every field specifier of the header parses with a type letter the list parser
// takes, -1 when one does not, 0 when memory runs out: the list parser gives 0 alike for a
// bad specifier and for memory running out, and only the first is the record's fault.
int specifiers_parse(const QEngHeaderStruct& h) {
    // Keys run field-0, field-1 and so on without a gap; the first one missing ends the list.
    for (int k = 0;; ++k) {
        const std::string key = "field-" + std::to_string(k);
        const char* spec = QEHdrGetHeaderParam(h.rest, "Info", key.c_str());
        if (spec == nullptr) return 1;
        char* name = nullptr;
        char type = 0;
        int count = 0;
        const int parsed = QEngParseInfoField(spec, &name, &type, &count);
        qeng_internal_free(name);
        if (parsed == 0) return 0;
        if (parsed != 1 || (type != 'c' && type != 'i' && type != 'f')) return -1;
    }
}

// Reads the recommendation: 1; -1 with the message on the state (not fatal to the run); 0
// when memory runs out, which fails the run: an image passed on uncorrected for want of
// memory would be a failure reported as success.
int read_recommendation(QEngState* st, Work& w) {
    QEngHeaderStruct* h = w.analysis.last_header();
    if (h == nullptr || h->type != QENG_HDR_TYPE_INFO)
        return fail(st, msg::processing, -1, "%s: Error parsing header type.", op_name);
    QEngInfoField** raw = nullptr;
    if (QEngParseInfoFieldsFromHdr(h, &raw) != 1 || raw == nullptr) {
        // Only a result of -1 blames the record. If all specifiers parse after all, memory is the
        // remaining explanation, so 1 is handled like 0 here.
        if (specifiers_parse(*h) != -1) return fail(st, msg::allocation, 0, "%s: Error allocating memory.", op_name);
        return fail(st, msg::processing, -1, "%s: Error parsing field description.", op_name);
    }
    // Owns the array from here on, so each early return below releases it. values_of returns
    // copies, which outlive it.
    const std::unique_ptr<QEngInfoField*, FieldsFree> fields(raw);
    std::size_t sum = 0;
    for (int k = 0; raw[k] != nullptr; ++k) {
        const char t = char(std::tolower(static_cast<unsigned char>(raw[k]->type)));
        if (t != 'c' && t != 'i' && t != 'f')
            return fail(st, msg::processing, -1, "%s: Malformed field description <%s:%d%c>.", op_name, raw[k]->name,
                        raw[k]->count, raw[k]->type);
        sum += std::size_t(raw[k]->size);
    }
    // The fields must describe the row exactly: sizes of 40 and 1024, for instance, need a row of
    // 1064 bytes. A shorter or longer description is rejected before any offset is used.
    if (sum != h->bytesPerLine[0])
        return fail(st, msg::processing, -1, "%s: Fields define different data(%d bytes) then available(%d bytes).",
                    op_name, int(sum), int(h->bytesPerLine[0]));
    if (w.record.size() < sum) return 1;  // no analysis data: no corrections
    Recommendation& r = w.rec;
    const std::vector<char> ops = values_of<char>(w.record, raw, "operations", 'c');
    // The text may fill its field with no closing zero, so strnlen bounds the search by the size
    // of the field.
    const std::string text = ops.empty() ? std::string() : std::string(ops.data(), strnlen(ops.data(), ops.size()));
    const std::vector<char> ph = values_of<char>(w.record, raw, "edge_phantom", 'c');
    if (!ph.empty()) r.phantom.assign(ph.data(), strnlen(ph.data(), ph.size()));
    r.bits = values_of<int>(w.record, raw, "bits", 'i');
    r.red = values_of<int>(w.record, raw, "red_trc", 'i');
    r.green = values_of<int>(w.record, raw, "green_trc", 'i');
    r.blue = values_of<int>(w.record, raw, "blue_trc", 'i');
    r.gray = values_of<int>(w.record, raw, "gray_trc", 'i');
    r.noise = values_of<int>(w.record, raw, "noise_suppression", 'i');
    r.saturation = values_of<double>(w.record, raw, "saturation", 'f');
    r.edge = values_of<double>(w.record, raw, "edge", 'f');
    // Names are separated by runs of blanks or "+"; a leading separator gives an empty name.
    std::size_t p = 0;
    bool first = true;
    while (p < text.size()) {
        std::size_t e = p;
        while (e < text.size() && text[e] != ' ' && text[e] != '+') ++e;
        // "trc sharp+saturation" gives three names. " trc" gives an empty name and then "trc": the
        // first pass stops at once with e equal to p, and first lets it through. A trailing
        // separator adds nothing, because p then reaches the end and the loop stops.
        if (e > p || first) {
            std::string name = text.substr(p, e - p);
            // Lower-casing here lets build_correction compare names with plain equality. The cast
            // is needed because tolower is undefined for negative char values.
            for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
            if (r.names.size() == max_names)
                return fail(st, msg::processing, -1, "%s: More than %d operations recommended.", op_name,
                            int(max_names));
            r.names.push_back(std::move(name));
        }
        first = false;
        p = e;
        while (p < text.size() && (text[p] == ' ' || text[p] == '+')) ++p;
    }
    // The curve file: colour when the three curves agree in length, else grey.
    const bool colour = !r.red.empty() && r.red.size() == r.green.size() && r.red.size() == r.blue.size();
    if (colour || !r.gray.empty()) {
        engine_ptr<char> made(QEngMktemp("aie"));
        if (!made) {
            // Lack of memory fails the run, while any other failure to make the file only costs
            // the corrections.
            if (errno == ENOMEM) return fail(st, msg::allocation, 0, "%s: Error allocating memory.", op_name);
            return fail(st, msg::file_open, -1, "%s: Cannot create a curve file", op_name);
        }
        // Stored before the file is opened, so that it is removed even if a later step here fails.
        w.curves.name = made.get();
        // The file is closed at the end of this block, so its text is written out before
        // build_correction passes the name to trc.
        std::unique_ptr<std::FILE, FileClose> f(std::fopen(made.get(), "w"));
        if (!f) return fail(st, msg::file_open, -1, "%s: Cannot open curve file %s", op_name, made.get());
        const int bits = r.bits.empty() ? 8 : r.bits[0];
        std::fprintf(f.get(), colour ? "RGBLinear\nbits %d\n" : "GrayLinear\nbits %d\n", bits);
        // Writes one line for each curve entry. Red {0, 10}, green {0, 11} and blue {0, 12} give
        // "0 0 0" and "10 11 12"; the colour test has made sure that one index fits all three
        // lists.
        for (std::size_t k = 0; k < (colour ? r.red.size() : r.gray.size()); ++k) {
            if (colour) std::fprintf(f.get(), "%d %d %d\n", r.red[k], r.green[k], r.blue[k]);
            else std::fprintf(f.get(), "%d\n", r.gray[k]);
        }
    }
    w.levels = 256;
    return 1;
}

// Creates the recommended correction states: 1; -1 when one cannot be made, 0 when memory
// runs out.
int build_correction(QEngState* st, Work& w) {
    for (const std::string& name : w.rec.names) {
        inner::ArgList a;
        // This is the copy of the header that init made for the correctors, separate from the one
        // the analysis was started with.
        a.add("input:h", {w.work_list});
        const char* op = nullptr;
        const char* failure = nullptr;
        if (name == "sigma_filter") {
            // Element 0 is not used here. A list of {1, 40, 7} gives sigma 40 and weight 7, while
            // {1, 40} gives sigma 40 and weight 0.
            w.sigma = w.rec.noise.size() > 1 ? w.rec.noise[1] : 0;
            w.weight = w.rec.noise.size() > 2 ? w.rec.noise[2] : 0;
            // Addresses of Work members are passed, not of locals, since locals would end with
            // this pass of the loop while the started step lives on.
            a.add("sigma:i", {&w.sigma}).add("weight:i", {&w.weight});
            op = "sigmafilter";
            failure = "QEngAIEClassic:  Error calling sigma filter processing().";
        } else if (name == "trc") {
            // Without a curve file there is nothing to apply.
            if (w.curves.name.empty()) continue;
            a.add("trc:#s", {w.curves.name.c_str()});
            op = "trc";
            failure = "QEngAIEClassic:  Error calling tone curve processing().";
        } else if (name == "sharp") {
            w.edge = w.rec.edge.empty() ? 1.0 : w.rec.edge[0];
            a.add("edge:f", {&w.edge}).add("levels:#i", {&w.levels});
            // The phantom text is compared exactly as recorded, unlike the operation names, which
            // were lower-cased. A missing field leaves the flag out.
            if (w.rec.phantom == "normal") a.add("nophantom:");
            op = "floyd";
            failure = "QEngAIEClassic:  Error calling error diffussion processing().";
        } else if (name == "saturation") {
            w.chroma = w.rec.saturation.empty() ? 1.0 : w.rec.saturation[0];
            a.add("chroma:f", {&w.chroma});
            op = "tvcolor";
            failure = "QEngAIEClassic:  Error calling colorbalance/saturation processing().";
        } else {
            // Names without a corrector here, the empty one included, are passed over without an
            // error.
            continue;
        }
        if (w.correction.size() == max_states)
            return fail(st, msg::processing, -1, "%s: More than %d correction states.", op_name, int(max_states));
        std::string message;
        if (w.correction.start(op, a.argv(), message) != 1) {
            opkit::refuse(st, msg::processing, failure);
            if (!message.empty()) fail(st, msg::processing, -1, "%s: SubState[%s]", op_name, message.c_str());
            // A step that ran out of memory may say so with -1: memory is still no fault of
            // the recommendation.
            return message.find("QE-06") != std::string::npos ? 0 : -1;
        }
    }
    return 1;
}

// One batch through the correction chain into the operation's output chunk.
int run_batch(ClassicOp& op) {
    QEngState* st = &op.c.state;
    Work& w = *op.w;
    inner::Piece piece;
    const int left = w.height - w.lines_fed;
    // A height of 100 with a chunksize of 32 gives batches of 32, 32, 32 and 4.
    const int n = std::min(left, w.chunksize);
    // Once all rows are fed, n is 0 and the piece stays empty but still carries the last flag
    // below. Such calls go on while lines_out is short of the height, which lets steps hand over
    // rows they held back.
    if (n > 0) {
        piece.data = w.image.data() + std::size_t(w.lines_fed) * w.line_bytes;
        piece.lines = n;
        piece.bytes = int(std::size_t(n) * w.line_bytes);
        w.lines_fed += n;
    }
    if (w.lines_fed >= w.height) {
        piece.flags = QENG_CHUNK_LAST;
        w.fed_last = true;
    }
    // push rewrites piece to describe the output of the chain. With an empty chain the piece goes
    // on pointing into the kept image, which stays valid because nothing is appended once the
    // analysis is done.
    if (!w.correction.empty()) {
        std::size_t failed = 0;
        if (const int r = w.correction.push(piece, failed); r != 1) {
            const std::string m = inner::message_of(w.correction.step(failed));
            fail(st, msg::process_call, 0, "Error calling process.");
            if (!m.empty()) QEngSetError(st, 0, "%s", m.c_str());
            // Memory running out is reported as 0 even when the step itself said -1, the same rule
            // build_correction follows.
            const int code = r == 0 || m.find("QE-06") != std::string::npos ? 0 : -1;
            return fail(st, msg::inner_pipeline, code, " QEngAIEClassic:  Error processing image pipeline");
        }
    }
    // Counts what came out, not what went in: if a step keeps back 2 of 32 rows, lines_fed is 32
    // and lines_out is 30.
    w.lines_out += piece.lines;
    // The flag is worked out anew from the rows returned, since the one set above marks the end of
    // feeding, which may come earlier than the end of output.
    piece.flags = w.lines_out >= w.height ? QENG_CHUNK_LAST : 0;
    inner::set_out(op.c.out_chunk, piece);
    return 1;
}

int process(QEngState* st) {
    ClassicOp& op = op_of(st);
    Work& w = *op.w;
    return guarded(
        [&]() -> int {
            // Cleared first, so that a call that only gathers rows returns an empty chunk.
            op.c.out_chunk = QEngChunk{};
            if (!w.analysed) {
                inner::Piece piece = inner::piece_of(op.c.in_chunk);
                // Counts rows as they arrive, because the unmapping step must be told of the end
                // of its input before its own output is complete. lines_in counts the rows after
                // that step, and the two may differ for a while.
                w.raw_lines += std::max(0, piece.lines);
                if (!w.unmapping.empty()) {
                    // The unmapping step's output is the kept image and what is analysed.
                    if (w.raw_lines >= w.height) piece.flags |= QENG_CHUNK_LAST;
                    std::size_t failed = 0;
                    if (w.unmapping.push(piece, failed) != 1) {
                        const std::string m = inner::message_of(w.unmapping.step(failed));
                        return refuse(st, -1, m.empty() ? statelist_text : m);
                    }
                }
                if (piece.lines > 0 && piece.data != nullptr) {
                    const auto* bytes = static_cast<const unsigned char*>(piece.data);
                    // The rows are copied because correction cannot start until the whole image
                    // has been analysed, long after this chunk has gone.
                    w.image.insert(w.image.end(), bytes, bytes + std::size_t(piece.lines) * w.line_bytes);
                    w.lines_in += piece.lines;
                    // Replaces the flags instead of adding to them: for the analysis the end is
                    // set by the rows kept, not by those received.
                    piece.flags = w.lines_in >= w.height ? QENG_CHUNK_LAST : 0;
                    std::size_t failed = 0;
                    if (w.analysis.push(piece, failed) != 1) {
                        const std::string m = inner::message_of(w.analysis.step(failed));
                        return refuse(st, -1, m.empty() ? statelist_text : m);
                    }
                    // push has turned piece into the output of the analysis. The record is
                    // replaced as a whole, so the latest non-empty output counts.
                    if (piece.lines > 0 && piece.data != nullptr && piece.bytes > 0) {
                        const auto* rd = static_cast<const unsigned char*>(piece.data);
                        w.record.assign(rd, rd + piece.bytes);
                    }
                }
                if (w.lines_in < w.height) return 1;
                // Set before the record is read, so that reading and building happen once.
                w.analysed = true;
                // A result of 0 stops the run. With -1 the correction chain stays empty and the
                // rows go out as they are, with the message left on the state.
                const int read = read_recommendation(st, w);
                if (read == 0) return 0;
                if (read == 1)
                    if (const int built = build_correction(st, w); built != 1)
                        return fail(st, msg::inner_operation, built, "QEngAIEClassic:  Error creating process pipeline");
            }
            // Calls after the last row has gone out succeed with an empty chunk.
            if (w.lines_out >= w.height) return 1;
            return run_batch(op);
        },
        [&](bool oom) { return oom ? fail(st, msg::allocation, 0, "Out of memory") : fail(st, msg::processing, -1, "Unexpected internal failure"); });
}

// Starts one step and returns 1, or -1 with the failure text on the state, followed by a comma and
// the step's own message if it gave one.
int start_inner(QEngState* st, inner::Chain& chain, const char* op, inner::ArgList& a,
                const char* failure) {
    std::string message;
    if (chain.start(op, a.argv(), message) == 1) return 1;
    return refuse(st, -1, message.empty() ? std::string(failure) : std::string(failure) + ", " + message);
}

int init(ClassicOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    st->flags |= 9;
    op.w = std::make_unique<Work>();
    Work& w = *op.w;
    int has_config = 0, has_analyze = 0, has_disable = 0, has_log = 0, has_correct = 0, has_load = 0, has_save = 0,
        has_scale = 0, debug = 0, has_input = 0, has_chunk = 0, scale = 1, chunk = 32;
    opkit::Text config, log_name, correct;
    opkit::List<char*> analyze, disable, load, save;
    void* input = nullptr;
    if (opkit::parse_args(argv, classic_args,
                          {{&has_config, &config}, {&has_analyze, &analyze}, {&has_disable, &disable},
                           {&has_log, &log_name}, {&has_correct, &correct}, {&has_load, &load}, {&has_save, &save},
                           {&has_scale, &scale}, {&debug}, {&has_input, &input}, {&has_chunk, &chunk}}) != 1)
        return opkit::refuse(st, msg::arguments, parse_text);
    w.debug = debug != 0;
    for (const char* name : disable) {
        if (name == nullptr) return opkit::refuse(st, msg::arguments, parse_text);
        // The order of the tests settles ambiguous abbreviations: "s" fits both names and is taken
        // as smartunmap, while "si" can only mean sigmafilter.
        if (prefix_nocase(name, "smartunmap")) {
            w.smart_unmap = false;
        } else if (prefix_nocase(name, "sigmafilter")) {
            w.sigma_filter = false;
            w.sigma_disables.emplace_back(name);
        } else {
            return opkit::refuse(st, msg::arguments, parse_text);
        }
    }
    w.chunksize = has_chunk ? chunk : 32;
    // A batch of no rows would never advance lines_fed, and process would return empty chunks
    // without end.
    if (w.chunksize < 1) return opkit::refuse(st, msg::arguments, parse_text);
    if (has_log && log_name) {
        w.log_name = log_name.get();
        w.log.reset(std::fopen(log_name.get(), "a"));
        if (!w.log) return fail(st, msg::file_open, -1, "QEngAIEClassic: Cannot open log %s", log_name.get());
    }
    // Both lists hold pairs, with a name at each even index. Three entries are refused: at k = 2
    // the partner would be index 3, which is not below the count.
    for (const opkit::List<char*>* list : {&save, &load})
        for (int k = 0; k < list->count(); k += 2) {
            const char* name = (*list)[k];
            bool known = false;
            for (const char* s : {"exposure", "colorbalance", "contrast", "final"})
                known = known || (name != nullptr && prefix_nocase(name, s));
            if (!known || k + 1 >= list->count()) return opkit::refuse(st, msg::arguments, parse_text);
        }
    w.scale = has_scale ? scale : 1;
    // Checked for every image, though the value is passed on only to degif.
    if (w.scale < 0 || w.scale > 2) return opkit::refuse(st, msg::arguments, parse_text);
    if (!has_input || input == nullptr) return fail(st, msg::headers, -1, "QEngAIEClassic:  Requires input headers.");
    auto** list = static_cast<QEngHeaderStruct**>(input);
    int count = 0;
    while (list[count] != nullptr) ++count;
    if (count != 1) return fail(st, msg::headers, -1, "QEngAIEClassic:  Expected 1 headers but got %d.", count);
    QEngHeaderStruct* in = list[0];
    if (in->bitsPerSample[0] != 8)
        return fail(st, msg::input_format, -1, "QEngAIEClassic:  Only 8 bit images are supported.");
    w.width = int(in->dims[0]);
    w.height = int(in->dims[1]);
    w.input_list[0] = in;
    QEngHeaderStruct* current = in;
    if (in->photometry == QENG_COLOR_BUILD_MAP || in->photometry == QENG_COLOR_MAP) {
        inner::ArgList a;
        a.add("input:h", {w.input_list});
        if (w.smart_unmap) {
            a.add("scale:i", {&w.scale});
            if (start_inner(st, w.unmapping, "degif", a, "QEngAIEClassic:  Unable to init QEngDeGIF.") != 1) return -1;
        } else if (start_inner(st, w.unmapping, "unmap", a, "QEngAIEClassic:  Unable to init QEngUnmap.") != 1) {
            return -1;
        }
        // From here on the unmapped header stands for the image: the work copy, the row size, the
        // analysis and the output header are all taken from it.
        current = w.unmapping.last_header();
        if (current == nullptr) return refuse(st, -1, "QEngAIEClassic:  Unable to init QEngUnmap.");
    }
    w.work_header.reset(current->copy != nullptr ? current->copy(current) : nullptr);
    if (!w.work_header) return fail(st, msg::allocation, 0, "QEngAIEClassic:  Error copying the header.");
    w.work_list[0] = w.work_header.get();
    w.unmap_list[0] = current;
    w.line_bytes = chunk_line_bytes(*current);
    // Room for the whole image at once, so that appending the rows need not move those already
    // kept.
    w.image.reserve(w.line_bytes * std::size_t(std::max(0, w.height)));
    {
        inner::ArgList b;
        b.add("input:h", {w.unmap_list});
        if (w.debug) b.add("debug:");
        if (has_config && config) b.add("config:s", {config.get()});
        if (!w.log_name.empty()) b.add("log:s", {w.log_name.c_str()});
        if (!w.sigma_disables.empty()) {
            std::vector<const void*> names;
            // The pointers refer to strings held in Work, not to the argument list of the caller.
            for (const std::string& n : w.sigma_disables) names.push_back(n.c_str());
            b.add("disable:#s", names);
        }
        std::string message;
        if (w.analysis.start("aieinfoClassic", b.argv(), message) != 1) {
            opkit::refuse(st, msg::processing, "QEngAIEClassic:  Error calling QEngAIEInfoClassic().");
            if (!message.empty()) fail(st, msg::processing, -1, "QEngAIEClassic: SubState[%s]", message.c_str());
            return -1;
        }
    }
    // The output gets a copy of its own, apart from the work header, which belongs to Work.
    QEngHeaderStruct* out = current->copy != nullptr ? current->copy(current) : nullptr;
    if (out == nullptr) return fail(st, msg::allocation, -1, "Error allocating memory for s->outputHeaders array.");
    op.c.headers[0] = out;
    return 1;
}

}  // namespace

// A const object at namespace scope has internal linkage by default; extern makes this one visible
// to other source files.
extern const QEngFuncDesc aieClassic_descriptor = opkit::Describe("aieClassic", "QEngAIEClassic", QEngAIEClassic)
                                                      .args(classic_args)
                                                      .color_spaces(classic_spaces)
                                                      .bit_depths(classic_depths)
                                                      .about("automatic image enhancement",
                                                             "file://${QE_RELEASE}/doc/xml/qeng/aieClassic.xml")
                                                      .categories(classic_categories);

}  // namespace imgforge::filters

extern "C" IMGFORGE_API int QEngAIEClassic(QEngArgv argv, QEngState** state) {
    using namespace imgforge::filters;
    return imgforge::opkit::run_chunk_op<ClassicOp>(state, process, [&](ClassicOp& op) { return init(op, argv); });
}

// The text has static storage, so the caller must not free it, and its closing zero lets it be
// read as a C string.
extern "C" IMGFORGE_API const char* __QEngGetAIEClassicFile_aieClassic(void) {
    return reinterpret_cast<const char*>(imgforge::filters::aieclassic_operation_dat);
}
