// The levels map: a regular grid of colours from level counts per component, without
// reading an image, as an info stream, the caller's buffer or a text file. Exports the init
// point QEngLevelsMap.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_colormap.h"
#include "qeng_memory.h"
#include "toolkit/analysis/colormap_frame.h"

namespace imgforge::toolkit::analysis {
namespace levelsmap {
namespace {

struct FileClose {
    // The result of fclose is dropped here, so process() flushes the stream itself to catch write
    // errors.
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// The state must stay the first member: process() gets a QEngState pointer and casts it back to
// the whole operation.
struct LevelsMapOp {
    QEngState state;
    ColormapFrame f;
    int has_file, has_levels;
    opkit::Text file, levels;
    opkit::Owned<std::FILE, FileClose> out;
    // Set by the first process() call, so the map is made once and later calls return 1 with an
    // empty chunk.
    bool built;
};

// The order matters: init() binds its targets to these names by position.
const char* const levelsmap_args[] = {"debug:", "colormap:v", "length:v", "file:s", "levels:s", nullptr};
const char* const map_categories[] = {"analyzers", "mapping", nullptr};
const int any_depth[] = {-1};

void free_colormap(QEngColormap* cm) noexcept { cm->free(cm); }
using Colormap = opkit::Handle<QEngColormap, free_colormap>;

// The colormap specifier of the levels text: a specifier as it stands ("4-4-4.cmap"), or
// level counts separated by blanks ("4 4 4"); empty when the text is neither.
std::string specifier_of(const char* text) {
    // The parser serves only as a test of the text; its result is freed at once, whatever it
    // returned.
    int* parsed = nullptr;
    const int n = QEngParseColormapSpecifier(text, &parsed);
    qeng_internal_free(parsed);
    if (n > 0) return text;
    std::string grid;
    const char* p = text;
    while (*p != '\0') {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p) {
            while (*p == ' ' || *p == '\t') ++p;
            // strtol skips leading blanks itself, so it stops without a number only at trailing
            // blanks, which are fine, or at foreign text: "4 4 x" gives an empty specifier.
            if (*p == '\0') break;
            return "";
        }
        // The upper bound also rejects counts too long for a long, which strtol returns as
        // LONG_MAX.
        if (v < 1 || v > 256) return "";
        // "4 4 4" grows as "4", "4-4", "4-4-4", and the suffix is added after the loop.
        grid += (grid.empty() ? "" : "-") + std::to_string(v);
        p = end;
    }
    return grid.empty() ? "" : grid + ".cmap";
}

int process(QEngState* st) {
    auto& op = *std::launder(reinterpret_cast<LevelsMapOp*>(st));
    ColormapFrame& f = op.f;
    // Done ahead of the built test, so that a repeated call also starts from an empty chunk.
    f.empty_chunk();
    if (op.built) return 1;
    op.built = true;
    const std::string grid = specifier_of(op.levels.get());
    Colormap cm;
    cm.reset(QEngAllocColormap());
    if (!cm) return fail(st, msg::allocation, 0, "QEngLevelsMap: Error creating colormap values");
    // Red, green and blue: three level counts.
    if (grid.empty() || QEngCreateColormapValues(cm.get(), grid.c_str(), 8) != 1 || cm->channels != 3)
        return fail(st, msg::allocation, 0, "QEngLevelsMap: Error creating colormap values");
    std::vector<unsigned char>& colours = f.colours();
    colours.clear();
    // Entry i takes values 3i to 3i + 2, narrowed to bytes here; the text file below prints the
    // unnarrowed integers.
    for (int i = 0; i < cm->entries * 3; ++i) colours.push_back(static_cast<unsigned char>(cm->values[i]));
    if (op.out) {
        for (int i = 0; i < cm->entries; ++i)
            std::fprintf(op.out.get(), "%d %d %d\n", cm->values[3 * i], cm->values[3 * i + 1], cm->values[3 * i + 2]);
        // Buffered lines may reach the disk only now, so a full disk shows up here and not in the
        // fprintf calls.
        if (std::fflush(op.out.get()) != 0) return fail(st, msg::io, 0, "QEngLevelsMap: Error writing colormap values.");
        *static_cast<int*>(f.length) = cm->entries;
        return 1;
    }
    // Reached only without a file; the file branch returns before any delivery.
    return f.deliver(st);
}

int init(LevelsMapOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    ColormapFrame& f = op.f;
    if (opkit::parse_args(argv, levelsmap_args,
                          {{&f.debug}, {&f.has_colormap, &f.colormap}, {&f.has_length, &f.length}, {&op.has_file, &op.file},
                           {&op.has_levels, &op.levels}}) != 1)
        return fail(st, msg::arguments, -1, "QEngLevelsMap:  Error parsing arguments.");
    if (!op.has_levels || !op.levels) return fail(st, msg::arguments, -1, "QEngLevelsMap: The levels operator must be given");
    // Opened during init, so a bad path fails before any processing; mode "w" empties an existing
    // file.
    if (op.has_file && op.file) {
        op.out.reset(std::fopen(op.file.get(), "w"));
        if (!op.out) return fail(st, msg::file_open, -1, "Error creating output file for colormap values.");
    }
    f.sort = false;
    // An output stream is asked for only when neither a file nor a non-null caller's buffer takes
    // the colours.
    const bool with_output = !op.out && !(f.has_colormap && f.colormap != nullptr);
    return f.init_without_input(st, "QEngLevelsMap", with_output);
}

}  // namespace
}  // namespace levelsmap

extern "C" IMGFORGE_API int QEngLevelsMap(QEngArgv argv, QEngState** state) {
    return opkit::run_plain_op<levelsmap::LevelsMapOp>(
        state, "QEngLevelsMap", levelsmap::process, [&](levelsmap::LevelsMapOp& op) { return levelsmap::init(op, argv); });
}

namespace levelsmap {
// A const object at namespace scope has internal linkage by default; extern makes the descriptor
// visible to other translation units.
extern const QEngFuncDesc descriptor =
    opkit::Describe("levelsmap", "QEngLevelsMap", QEngLevelsMap)
        .args(levelsmap_args)
        .bit_depths(any_depth)
        .inputs(0)
        .outputs(-1)
        .about("creates an image specfic colormap based on first n colors found in image", nullptr)
        .categories(map_categories);
}  // namespace levelsmap
}  // namespace imgforge::toolkit::analysis
