// lutdump: lists a three-dimensional lookup-table file (version 3 of the table format,
// ops/colour/lutmap.h) as text: grid positions and node values ("ascii:"), the ketch layout
// ("nhedra:"), or a PostScript level 2 colour rendering dictionary whose render table is the
// table ("ps:"), with output tone curves from an output mapping file ("outmap:s"). No image
// goes in or out: everything is read at init, and each process call writes the whole dump.
// Exports the init point QEnglutdump.
//
// The hexadecimal strings' column counter belongs to the dump, so two dumps never break
// each other's lines. Numbers are written without the user's locale.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/byteorder.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "core/platform/files.h"
#include "io/dump.h"
#include "io/rw_pattern.h"
#include "ops/colour/lutmap.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_io.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "qeng_strings.h"

// Reads a grid of colour nodes and its axis spacings into a LutDumpOp at init, then turns them
// into text on each process call. init checks the options, opens the output, reads the optional
// four-input table and tone curves, and then takes the table's header and values from one stream
// in that order, since the header's sizes govern the read of the values. process clears op.text,
// lets the function of the chosen style fill it, and writes the result. Node positions come from
// forward(), while the dictionary needs the opposite direction and gets it from inverse() or from
// PostScript formulas.
extern "C" IMGFORGE_API int QEnglutdump(QEngArgv argv, QEngState** state);

namespace imgforge::io {
namespace {

// A number from a file as an int: one beyond int, or not a number, reads as -1, which every
// check here refuses, instead of a conversion with undefined behaviour.
int file_int(double v) { return v >= -2147483648.0 && v <= 2147483647.0 ? int(v) : -1; }

namespace lut = colour_ops::lut;

constexpr char op_name[] = "QEnglutdump";
// 2^26 floats take 256 MiB. A grid of 256 x 256 x 256 nodes at four floats a node meets this limit
// exactly and is still taken.
constexpr std::uint64_t max_values = std::uint64_t(1) << 26;  // floats of a table's nodes

enum class Style { plain, ps, ketch };

// Everything but the values is filled and checked by read_header; read_values then relies on those
// checks when it computes its sizes.
struct Header {
    int n[3] = {};            // grid sizes of the x, y and z axes
    // Floats a node has in the file, 3 or 4. In memory a node takes four either way.
    int entries = 0;
    int bits = 0;             // bits per value
    // Shown by echo_header. Whether a dump rescales its values depends on LutDumpOp::scale, which
    // is a separate switch.
    int scale[3] = {};        // LUT.xscale, yscale, zscale
    // One code per axis, 0 to 8 once read_header has passed. Code 0 looks positions up in maps,
    // the others use lut::node_fraction.
    int mapping[3] = {};
    bool has_offset = false, has_power = false;
    // Offsets are kept as fractions of 255, so 51 in the file is 0.2 here; powers are kept as the
    // file gives them.
    double offset[3] = {}, power[3] = {};
    std::vector<double> maps[3];  // input maps (0 .. 1) of code-0 axes
    std::string input_space, output_space;
    // The fixed stride of four lets node() ignore entries. With three floats a node in the file,
    // the fourth stays 0.
    std::vector<float> values;    // four a node, x slowest
};

// A four-input table of the DEFG file: the grid size, each axis's node positions (as
// fractions) and three values a node, D slowest.
struct Defg {
    int n = 0;
    std::vector<double> axes[4];
    // Holds 3 * n^4 numbers: a grid of 9 has 6561 nodes and so 19683 values.
    std::vector<double> values;
};

struct LutDumpOp {
    // Must stay the first member, because op_of turns a pointer to this state back into a pointer
    // to the whole LutDumpOp.
    QEngState state;
    bool has_defg;
    Defg defg;
    Stream csd;
    Style style;
    bool verbose, showmap, scale, four;
    std::string label, def_word;
    Header t;
    bool has_curves;
    std::string curves_file;      // "NONE" without an output mapping
    int curve_sizes[4] = {};      // as the file gives them
    // Rounded numbers whose range is not checked on reading; dump_ps refuses any it is about to
    // write outside 0 to 255.
    std::vector<int> curves[4];   // cyan, magenta, yellow, black
    Stream out;
    int column;                   // bytes on the current hexadecimal line
    // The dump under construction. hex_byte and hex_end append here and nowhere else, which is why
    // defg_space borrows it for its own strings.
    std::string text;
};

// Valid just for a state that sits at the start of a LutDumpOp, as those handed to process do.
LutDumpOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<LutDumpOp*>(st)); }

// The order is shared with the slot list in init's parse_args call, so an option added or moved
// here has to be added or moved there too. Names ending in ":s" have a text slot there besides
// their flag.
const char* const lutdump_args[] = {"table:s", "ascii:",    "ps:",     "nhedra:",   "crdlabel:s", "crddef:s",
                                    "csd:s",   "defgtable:s", "verbose:", "scale:", "showmap:",   "outmap:s",
                                    "fileout:s", nullptr};
const char* const lutdump_categories[] = {"miscellaneous", nullptr};

// A power that keeps the sign of x: spow(-8, 1.0 / 3) is -2, where std::pow would give NaN for a
// negative base with a fractional exponent. The code 8 formula in inverse() passes through
// negative values and needs this.
double spow(double x, double y) { return x < 0 ? -std::pow(-x, y) : std::pow(x, y); }

// ---- text ---------------------------------------------------------------------------

// v with `decimals` decimals right-aligned in `width`, as "%*.*f" in the C locale.
void append_fixed(std::string& s, double v, int width, int decimals) {
    // The largest double has 309 digits before the point, so with a sign, the point and the few
    // decimals asked for here it still fits.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    const std::size_t len = std::size_t(r.ptr - buf);
    // A number wider than the column is written whole and pushes the line out, never cut. 255 at
    // width 8 with 2 decimals becomes "255.00" after two blanks.
    if (len < std::size_t(width)) s.append(std::size_t(width) - len, ' ');
    s.append(buf, len);
}

// "%f" in the C locale.
std::string f6(double v) {
    std::string s;
    append_fixed(s, v, 0, 6);
    return s;
}

// Bytes as upper-case hexadecimal pairs, 36 to a line (a new line starts with a blank).
void hex_byte(LutDumpOp& op, unsigned v) {
    static const char digits[] = "0123456789ABCDEF";
    // The break comes before the 37th byte and not after the 36th, so a string of exactly 36 bytes
    // ends without an empty line. column counts bytes, each of which is two digits.
    if (op.column + 1 > 36) {
        op.text += "\n ";
        op.column = 0;
    }
    // Just the low eight bits are written, so callers bring v into 0 to 255 first.
    op.text += digits[(v >> 4) & 15];
    op.text += digits[v & 15];
    ++op.column;
}
// Ends a string's last line and resets the count, so that the next string starts with a full line
// of its own.
void hex_end(LutDumpOp& op) {
    op.text += '\n';
    op.column = 0;
}

// Clamping before rounding keeps the result in one byte: -3 gives 0, 127.5 gives 128 and 300 gives
// 255.
unsigned byte_of(double v) { return unsigned(std::lround(std::clamp(v, 0.0, 255.0))); }

// ---- the axes -----------------------------------------------------------------------

double forward(const Header& t, int axis, double g) {
    // Takes a grid fraction g (0 to 1 across the nodes) to the value fraction at that place.
    // Nonzero codes leave this to lut::node_fraction; code 0 interpolates the axis's input map.
    const int code = t.mapping[axis];
    if (code != 0) return lut::node_fraction(code, g, t.offset[axis], t.power[axis]);
    const std::vector<double>& m = t.maps[axis];
    if (m.empty()) return g;
    // Spreads g over the map's entries: with 5 entries, g = 0.3 gives at = 1.2, so the result lies
    // a fifth of the way from m[1] to m[2].
    const double at = std::clamp(g, 0.0, 1.0) * double(m.size() - 1);
    const std::size_t i = std::min(std::size_t(at), m.size() - 1);
    // g = 1 lands on the last entry, which has no right neighbour to interpolate with; a map of
    // one entry ends here for any g.
    if (i + 1 >= m.size()) return m.back();
    return m[i] + (m[i + 1] - m[i]) * (at - double(i));
}

// The grid fraction of value fraction v (codes 0 and 8, whose procedures are tables).
double inverse(const Header& t, int axis, double v) {
    if (t.mapping[axis] == 8) {
        const double p = t.power[axis], o0 = t.offset[axis];
        // With offset 0.5 and power 2 this gives a = -1, o = 0.5, r = 0.5 and e = -1. Then v =
        // 0.75 gives 0.5 + 0.5 * 0.5^2 = 0.625, while 0, 0.5 and 1 come out unchanged.
        const double a = spow(o0 / (o0 - 1), p), o = a / (a - 1), r = 1 - o, e = spow(-o / r, 1 / p);
        return o + r * spow(e + v * (1 - e), p);
    }
    const std::vector<double>& m = t.maps[axis];
    // Values outside the map go to the nearer end of the grid. The search below takes the first
    // segment that reaches v and so expects the entries to ascend.
    if (m.size() < 2 || v < m.front()) return 0;
    if (v > m.back()) return 1;
    for (std::size_t i = 0; i + 1 < m.size(); ++i)
        if (v <= m[i + 1]) {
            // For the map 0, 0.25, 1 and v = 0.4, segment 1 has a gap of 0.75, so v lies 0.2 into
            // it and the result is (1 + 0.2) / 2 = 0.6. A flat segment has no gap to divide by and
            // counts as its start.
            const double gap = m[i + 1] - m[i];
            return (double(i) + (gap > 0 ? (v - m[i]) / gap : 0)) / double(m.size() - 1);
        }
    return 1;
}

// Gives the place of node i on the 0 to 255 scale. Node 8 of 33 asks forward() for fraction 8 / 32
// = 0.25; nodes are evenly spaced in grid fraction, and the axis's mapping makes them uneven in
// value.
double position(const Header& t, int axis, int i) {
    const int n = t.n[axis];
    return 255 * forward(t, axis, n > 1 ? double(i) / (n - 1) : 0);
}

// ---- reading ------------------------------------------------------------------------

struct HdrFree {
    // Lets a unique_ptr own the header, so init releases it on its failure returns as well as on
    // success.
    void operator()(QEHdr* h) const noexcept { QEHdrFree(h); }
};

int read_map(QEngState* st, QEHdr* h, const char* count_field, const char* count_message, const char* map_field,
             std::vector<double>& map) {
    // The count field decides the map's length. A list shorter than the count is an error, while a
    // longer one is accepted and cut to it.
    const auto entries = lut::header_int(h, "LUT", count_field);
    if (!entries || *entries < 1 || *entries > 4096) return fail(st, msg::headers, 0, "%s", count_message);
    const auto values = lut::header_numbers(h, "LUT", map_field);
    if (!values || values->size() < std::size_t(*entries))
        return fail(st, msg::headers, 0, "qelutdump: Error in reading %s values ", map_field);
    map.assign(values->begin(), values->begin() + *entries);
    return 1;
}

int read_header(QEngState* st, QEHdr* h, Header& t) {
    const auto version = lut::header_int(h, "LUT", "version");
    if (!version || *version != 3)
        return fail(st, msg::processing, 0, "lutdump table is in wrong format or version of %d is unknown or not supported\n",
                    version ? *version : 0);
    struct Required {
        const char* section;
        const char* field;
        const char* missing;
    };
    // The order here decides what each place of got[] means below, so a new field belongs at the
    // end or the indices after the loop must move with it.
    static const Required required[] = {
        {"Raster", "pixels", "qelutdump: Error in lut - no pixels field in Raster Part of  lut header "},
        {"Raster", "scanlines", "qelutdump: Error in lut - no scanlines field in Raster part of  lut header "},
        {"Encoding", "imageParts", "qelutdump: Error in lut - no imageParts field in Encoding section of lut header "},
        {"LUT", "entries", "qelutdump: Error in lut - no entries field in LUT section of lut header "},
        {"Encoding", "bits/sample", "qelutdump: Error in lut - no bits/sample field in Encoding section of lut header "},
        {"LUT", "xscale", "qelutdump: Error in lut - no xscale field in LUT section of lut header "},
        {"LUT", "yscale", "qelutdump: Error in lut - no yscale field in LUT section of lut header "},
        {"LUT", "zscale", "qelutdump: Error in lut - no zscale field in LUT section of lut header "},
    };
    int got[8] = {};
    for (int k = 0; k < 8; ++k) {
        const auto v = lut::header_int(h, required[k].section, required[k].field);
        if (!v) return fail(st, msg::headers, 0, "%s", required[k].missing);
        got[k] = *v;
    }
    // The image size fields carry the grid: pixels is the x size, scanlines the y size and
    // imageParts the z size.
    t.n[0] = got[0];
    t.n[1] = got[1];
    t.n[2] = got[2];
    t.entries = got[3];
    t.bits = got[4];
    for (int a = 0; a < 3; ++a) t.scale[a] = got[5 + a];
    // The sizes shape every array and the read of the values.
    for (int a = 0; a < 3; ++a)
        if (t.n[a] < 2 || t.n[a] > 256)
            return fail(st, msg::headers, 0, "qelutdump: Error in lut - %d nodes on axis %d; 2 to 256 are taken ", t.n[a], a);
    // Other counts would not fit the four floats that each node has in memory.
    if (t.entries != 3 && t.entries != 4)
        return fail(st, msg::headers, 0, "qelutdump: Error in lut - %d entries per node; 3 or 4 are taken ", t.entries);
    // Multiplied as 64-bit numbers, so the product itself cannot overflow before it is compared.
    if (std::uint64_t(t.n[0]) * std::uint64_t(t.n[1]) * std::uint64_t(t.n[2]) * 4 > max_values)
        return fail(st, msg::headers, 0, "qelutdump: Error in lut - a grid of %d x %d x %d nodes is too large ", t.n[0],
                    t.n[1], t.n[2]);

    const auto mapping = lut::header_numbers(h, "LUT", "mapping");
    const std::size_t count = mapping ? mapping->size() : 0;
    if (count < 1 || count > 3) return fail(st, msg::headers, 0, "Unknown map count %d in map entry in lut header \n", int(count));
    // Fewer than three codes are spread over the axes by repeating the last: "5" gives 5, 5, 5 and
    // "2 4" gives 2, 4, 4. The count check above guarantees that (*mapping)[0] exists.
    const int codes[3] = {file_int((*mapping)[0]), file_int((*mapping)[count > 1 ? 1 : 0]),
                          file_int((*mapping)[count > 2 ? 2 : count - 1])};
    const char axes[3] = {'x', 'y', 'z'};
    for (int a = 0; a < 3; ++a) {
        // The lower bound also catches the -1 that file_int returns for a number it cannot
        // convert.
        if (codes[a] < 0 || codes[a] > 8)
            return fail(st, msg::headers, 0, "Unknown %c mapping %d in lut header \n ", axes[a], codes[a]);
        t.mapping[a] = codes[a];
    }
    // The three ranges are merely looked for. If one is missing or has fewer than two numbers, a
    // message is printed and reading goes on.
    const bool ranges = lut::header_numbers(h, "LUT", "crange").value_or(std::vector<double>{}).size() >= 2 &&
                        lut::header_numbers(h, "LUT", "mrange").value_or(std::vector<double>{}).size() >= 2 &&
                        lut::header_numbers(h, "LUT", "krange").value_or(std::vector<double>{}).size() >= 2;
    if (!ranges) QEngError("Range data not found, using defaults\n");

    // An absent offset is no error yet; the check after the power field settles whether an axis
    // needs it. A field that is present must have three usable numbers, even if no axis has code
    // 8.
    if (const auto offset = lut::header_numbers(h, "LUT", "offset")) {
        if (offset->size() < 3) return fail(st, msg::headers, 0, "Must have 3 entries for offset entry in  lut header ");
        for (int a = 0; a < 3; ++a) {
            const double v = (*offset)[std::size_t(a)];
            // Written as a negated range test so that NaN, which fails both comparisons, is
            // refused too.
            if (!(v >= 0 && v <= 255)) return fail(st, msg::headers, 0, "offset entry in  lut header is out of range ");
            t.offset[a] = v / 255;
        }
        t.has_offset = true;
    }
    if (const auto power = lut::header_numbers(h, "LUT", "power")) {
        if (power->size() < 3) return fail(st, msg::headers, 0, "Must have 3 entries for power entry in lut header ");
        for (int a = 0; a < 3; ++a) {
            const double v = (*power)[std::size_t(a)];
            if (!(v >= 0)) return fail(st, msg::headers, 0, "power entry in lut header is out of range ");
            t.power[a] = v;
        }
        t.has_power = true;
    }
    // Code 8 is computed from the offset and the power together, so neither may be left at its
    // zero default.
    for (int a = 0; a < 3; ++a)
        if (t.mapping[a] == 8 && !(t.has_offset && t.has_power))
            return fail(st, msg::headers, 0, "Offset and/or power information missing in lut header ");
    // One axis with code 0 is enough to require maps. With three maps, the X, Y and Z fields must
    // all be readable, even for an axis whose own code is not 0.
    if (t.mapping[0] == 0 || t.mapping[1] == 0 || t.mapping[2] == 0) {
        const int maps = lut::header_int(h, "LUT", "inputmaps").value_or(0);
        if (maps == 1) {
            if (read_map(st, h, "mapEntries", "qelutdump: Error in reading #map entries ", "inputmap", t.maps[0]) != 1)
                return 0;
            // A single map serves the three axes, each with its own copy, so forward() and
            // inverse() can index by axis in both cases.
            t.maps[1] = t.maps[2] = t.maps[0];
        } else if (maps == 3) {
            if (read_map(st, h, "XmapEntries", "qelutdump: Error in reading XmapEntries value ", "Xinputmap", t.maps[0]) != 1 ||
                read_map(st, h, "YmapEntries", "qelutdump: Error in reading YmapEntries value ", "Yinputmap", t.maps[1]) != 1 ||
                read_map(st, h, "ZmapEntries", "qelutdump: Error in reading ZmapEntries value ", "Zinputmap", t.maps[2]) != 1)
                return 0;
        } else {
            return fail(st, msg::processing, 0, "error in number of maps = %d \n", maps);
        }
    }
    const char* in_space = QEHdrGetHeaderParam(h, "LUT", "input_space");
    const char* out_space = QEHdrGetHeaderParam(h, "LUT", "output_space");
    // Copied into strings because init frees the header before the names are used. An absent field
    // becomes an empty name, and a longer one is cut to 32 characters.
    t.input_space = std::string(in_space != nullptr ? in_space : "").substr(0, 32);
    t.output_space = std::string(out_space != nullptr ? out_space : "").substr(0, 32);
    // The field has to be present and numeric; its value is not kept.
    if (!lut::header_numbers(h, "LUT", "diffs_on_file"))
        return fail(st, msg::headers, 0, "qelutdump: Error in lut - no diffs_on_file field in LUT section of lut header ");
    return 1;
}

int read_values(QEngState* st, QEngIO* io, Header& t) {
    // Continues on the stream where the header's reading left it and needs the checked sizes in t.
    // A 33 x 33 x 33 grid with three entries asks for 35937 * 3 * 4 = 431244 bytes.
    const std::size_t nodes = std::size_t(t.n[0]) * std::size_t(t.n[1]) * std::size_t(t.n[2]);
    const std::size_t e = std::size_t(t.entries);
    // Grown as the bytes come, so a short file claiming a large grid costs only its size.
    const std::size_t want = nodes * e * 4;
    std::vector<unsigned char> raw;
    while (raw.size() < want) {
        const std::size_t had = raw.size();
        // Grows by at most 1 MiB a step, which also keeps the length passed to read well inside an
        // int.
        raw.resize(had + std::min<std::size_t>(want - had, std::size_t(1) << 20));
        const int r = io->read(io, raw.data() + had, int(raw.size() - had));
        // A read may return fewer bytes than asked for, so the buffer shrinks to what really came
        // and the next step goes on from there. A negative result counts as no bytes, and then the
        // loop ends.
        raw.resize(had + std::size_t(std::max(r, 0)));
        if (r <= 0) break;
    }
    if (raw.size() < want) return fail(st, msg::file_open, 0, "initialize: error reading LUT  ");
    // Zero filling is what gives the fourth float of a three-entry node its value, as the loop
    // below writes just the first e.
    t.values.assign(nodes * 4, 0.0f);
    for (std::size_t k = 0; k < nodes; ++k)
        for (std::size_t j = 0; j < e; ++j) {
            // The file's floats are little-endian. Assembling the bits as an integer and copying
            // them over works whatever the machine's byte order or the buffer's alignment.
            const std::uint32_t bits = load_le32(raw.data() + 4 * (k * e + j));
            std::memcpy(&t.values[k * 4 + j], &bits, 4);
        }
    return 1;
}

// How reading the output mapping file ended: its count and sizes belong to the table's
// header, its rows to the tables, each failure summarised as that step's.
enum class Curves { read, unopened, bad_header, bad_rows };

// Reads the output mapping file into the four curves, setting or printing the reason.
Curves read_curves(QEngState* st, const char* path, LutDumpOp& op) {
    // Reading stops a block past 4 MiB: a mapping file is far smaller. A folder opens and
    // reads as no curves.
    const SmallFile file = read_small_file_checked(path, (std::size_t{1} << 22) + 4096);
    if (file.fault == SmallFile::Fault::open) {
        fail(st, msg::file_open, 0, "Error opening/reading outmap file %s \n", path);
        return Curves::unopened;
    }
    if (op.verbose) QEngError("opened output mapping %s o.k.\n", path);
    // Swallows the result of fail(), so one return statement can both set the message and name the
    // outcome.
    const auto bad_header = [](int) { return Curves::bad_header; };
    const std::string& text = file.bytes;
    int maps = 0;
    std::vector<int> sizes;
    const char* p = text.c_str();
    const char* end = p + text.size();
    // Searches onward from the current place, so text between the keywords is skipped and
    // "Mappings:" must come before "Entries:". If the word is not found, the place does not move.
    auto skip_word = [&](const char* word) -> bool {
        const char* at = std::strstr(p, word);
        if (at == nullptr) return false;
        p = at + std::strlen(word);
        return true;
    };
    // std::from_chars skips no white space itself, hence the loop. On failure v keeps its old
    // value.
    auto next_number = [&](double& v) -> bool {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
        const auto r = std::from_chars(p, end, v);
        if (r.ec != std::errc()) return false;
        p = r.ptr;
        return true;
    };
    double v = 0;
    if (!skip_word("Mappings:") || !next_number(v))
        return bad_header(fail(st, msg::io, 0, "lutdump: Error reading output mappings from file - number of maps should be 1 not %d \n", 0));
    maps = file_int(v);
    if (maps != 1 && maps != 3 && maps != 4)
        return bad_header(fail(st, msg::processing, 0, "lutdump: Error  %d  number of maps in output mapping file is not allowed\n", maps));
    // The curve sizes, one a mapping; the message names what was read (0 where none was).
    int read = 0;
    // A missing keyword leaves read at 0 and so falls into the same error as too few sizes.
    if (skip_word("Entries:"))
        for (; read < maps && next_number(v); ++read) sizes.push_back(file_int(v));
    if (read < maps) {
        // Filled up with zeros so that the messages below can name three or four sizes however few
        // were read.
        sizes.resize(4, 0);
        if (maps == 1)
            return bad_header(fail(st, msg::io, 0, "lutdump: Error reading output mappings from file - number of entries should be 1 not %d \n",
                        read));
        if (maps == 3)
            return bad_header(fail(st, msg::io, 0,
                        "lutdump: Error reading number of entries in from output mapping file - number should be 3 3 3 not "
                        "%d %d %d \n",
                        sizes[0], sizes[1], sizes[2]));
        return bad_header(fail(st, msg::io, 0,
                    "lutdump: Error reading number of entries in from output mapping file - number should be 4 4 4 4 not "
                    "%d %d %d %d \n",
                    sizes[0], sizes[1], sizes[2], sizes[3]));
    }
    // Places beyond the file's count repeat the first size, so a single mapping of 256 is echoed
    // as 256 256 256 256.
    for (int k = 0; k < 4; ++k) op.curve_sizes[k] = sizes[std::size_t(k < maps ? k : 0)];
    op.curves_file = path;
    // A size other than 256 counts as a failure of the rows, not of the header, which decides the
    // message init adds.
    for (int k = 0; k < maps; ++k)
        if (sizes[std::size_t(k)] != 256) {
            QEngError("%s: must have 256 entries in the output mapping\n", "LoadOutputMappingFromFile");
            return Curves::bad_rows;
        }
    static const char names[] = {'c', 'm', 'y', 'k'};
    for (auto& c : op.curves) c.clear();
    // The numbers are interleaved: a row holds one number for each curve, so with four mappings
    // the first four are entry 0 of cyan, magenta, yellow and black.
    for (int row = 0; row < 256; ++row)
        for (int k = 0; k < maps; ++k) {
            if (!next_number(v)) {
                QEngError("%s: error reading %c output mapping data\n", "LoadOutputMappingFromFile", names[k]);
                return Curves::bad_rows;
            }
            op.curves[k].push_back(int(std::lround(v)));
        }
    // Curves the file does not give take the cyan curve.
    for (int k = maps; k < 4; ++k) op.curves[k] = op.curves[0];
    if (maps == 3) op.curves[3] = op.curves[0];
    // Set after the last row, so curves that were read in part are never taken for a full set.
    op.has_curves = true;
    return Curves::read;
}

// The numbers of a text file, read without the user's locale (at most `limit`).
std::optional<std::vector<double>> text_numbers(const char* path, std::size_t limit) {
    // At most 64 MiB are read; a folder opens and reads as no numbers.
    const SmallFile file = read_small_file_checked(path, std::size_t(1) << 26);
    // No value means the file could not be opened. Anything that is not a number just ends the
    // list, so the caller has to check how many numbers it got.
    if (file.fault == SmallFile::Fault::open) return std::nullopt;
    const std::string& text = file.bytes;
    std::vector<double> v;
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (v.size() < limit) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
        double d = 0;
        const auto r = std::from_chars(p, end, d);
        if (r.ec != std::errc()) break;
        v.push_back(d);
        p = r.ptr;
    }
    return v;
}

// Reads the DEFG file: its first line, the four axes' positions (integers on the 0 .. 255
// scale), then the grid's nodes; 1, or 0 with the message.
int read_defg(QEngState* st, const char* path, Defg& d) {
    // The file is read twice: first for the three numbers that give the grid size, then with the
    // exact count that size implies.
    const auto head = text_numbers(path, 3);
    if (!head) return fail(st, msg::file_open, 0, "Error opening/reading DEFG input table %s \n", path);
    if (head->size() < 3) return fail(st, msg::processing, 0, "Unacceptable input and/or output dimensions read from defg file");
    const int dimin = file_int((*head)[0]), dimout = file_int((*head)[1]), n = file_int((*head)[2]);
    QEngError(" dimin %d dimout %d gridsize %d \n", dimin, dimout, n);
    if (dimin != 4 || dimout != 3) return fail(st, msg::processing, 0, "Unacceptable input and/or output dimensions read from defg file");
    // The upper bound keeps the fourth power manageable: 64 gives 16777216 nodes of three values
    // each.
    if (n < 2 || n > 64) return fail(st, msg::processing, 0, "Unacceptable grid size %d read from defg file", n);
    const std::size_t nodes = std::size_t(n) * std::size_t(n) * std::size_t(n) * std::size_t(n);
    // Numbers beyond the expected count are left unread. For a grid of 9 the limit is 3 + 36 +
    // 19683 = 19722.
    const auto all = text_numbers(path, 3 + 4 * std::size_t(n) + 3 * nodes);
    if (!all || all->size() < 3 + 4 * std::size_t(n)) return fail(st, msg::file_open, 0, "initialize: error reading DEFB input mapping  ");
    d.n = n;
    for (int a = 0; a < 4; ++a) {
        d.axes[a].clear();
        // The axes follow the three leading numbers one after another: for a grid of 9, axis 2
        // starts at index 3 + 18 = 21. Dividing by 255 makes them the fractions that map_inverse
        // compares.
        for (int i = 0; i < n; ++i) d.axes[a].push_back((*all)[3 + std::size_t(a * n + i)] / 255);
    }
    if (all->size() < 3 + 4 * std::size_t(n) + 3 * nodes) {
        QEngError(" Incorrect number of entries in DEFG table file \n");
        return fail(st, msg::file_open, 0, "initialize: error reading DEFG LUT");
    }
    // The limit given to text_numbers makes the end of the list the end of the nodes, so no
    // further trimming is needed.
    d.values.assign(all->begin() + std::ptrdiff_t(3 + 4 * n), all->end());
    return 1;
}

// The grid fraction of value v by a map of node positions (the inverse of mapping 0).
double map_inverse(const std::vector<double>& m, double v) {
    // Follows the same rules as the map branch of inverse(), but on a bare list of ascending
    // positions; a change to one probably belongs in the other.
    if (m.size() < 2 || v < m.front()) return 0;
    if (v > m.back()) return 1;
    for (std::size_t i = 0; i + 1 < m.size(); ++i)
        if (v <= m[i + 1]) {
            const double gap = m[i + 1] - m[i];
            return (double(i) + (gap > 0 ? (v - m[i]) / gap : 0)) / double(m.size() - 1);
        }
    return 1;
}

// The CIEBasedDEFG colour space of the DEFG table, in the printf form of the dictionary.
void defg_space(LutDumpOp& op, std::string& s) {
    const Defg& d = op.defg;
    s += "%% Convert from calibrated (SWOP) CMYK to XYZ\n[ /CIEBasedDEFG\n  <<\n  /RangeDEFG [0 1 0 1 0 1 0 1]\n\n"
         "  %% Use the DEFG Encodings to get the spacings of the\n  %% grid points in the DEFG LUT.  This is done by using\n"
         "  %% a table of 256 values describing the grid spacing\n  /DecodeDEFG [\n";
    // Each axis gets a procedure that clamps its input, turns it into an index by "255 mul cvi"
    // and looks up the grid position, which it brings back to 0 to 1.
    for (int a = 0; a < 4; ++a) {
        s += "     {\n       dup 0.0 le {pop 0.0} if\n       dup 1.0 ge {pop 1.0} if\n       255.0 mul cvi \n       [\n";
        for (int i = 0; i < 256; ++i) {
            // Entry i is the grid place of value i / 255, again on the 0 to 255 scale. With nodes
            // at 0, 64 and 255, value 64 is the middle node, and its entry is 127.5 rounded to
            // 128.
            append(s, "  %3d", int(std::lround(255 * map_inverse(d.axes[a], i / 255.0))));
            if (i % 16 == 15) s += "\n";
        }
        s += "       ]\n       exch get cvr 255.0 div\n     }\n";
    }
    // Every CIE-based colour space needs a white point: D50, the connection space's.
    s += "             ]\n  /RangeHIJK [0 1 0 1 0 1 0 1]\n  /WhitePoint [0.9639 1.0000 0.8247]\n\n  /Table\n";
    append(s, "     [ %2d %2d %2d %2d\n", d.n, d.n, d.n, d.n);
    s += "         [\n";
    const std::size_t n = std::size_t(d.n);
    std::string saved;
    // hex_byte appends to op.text, which at this point holds the finished dictionary. The swap
    // sets that aside while the table is built and the later swap puts it back.
    saved.swap(op.text);
    // Nested as D, then E, with F and G inside one string: a grid of 9 gives 9 arrays of 9
    // strings, each of 81 nodes or 243 bytes.
    for (std::size_t i = 0; i < n; ++i) {
        op.text += "[\n ";
        for (std::size_t j = 0; j < n; ++j) {
            op.text += "<\n ";
            op.column = 0;
            for (std::size_t k = 0; k < n * n; ++k)
                for (int c = 0; c < 3; ++c) hex_byte(op, byte_of(d.values[((i * n + j) * n * n + k) * 3 + std::size_t(c)]));
            hex_end(op);
            op.text += ">\n";
        }
        op.text += "        ]\n";
    }
    s += op.text;
    op.text.swap(saved);
    s += "        ]\n      ]\n  >>\n] setcolorspace \n";
}

// ---- the dump -----------------------------------------------------------------------

const float* node(const Header& t, int x, int y, int z) {
    // Points at the node's four floats, with z running fastest and no bounds check. In a 3 x 3 x 3
    // grid, node (1, 2, 0) is number (1 * 3 + 2) * 3 + 0 = 15 and starts at float 60.
    return &t.values[((std::size_t(x) * std::size_t(t.n[1]) + std::size_t(y)) * std::size_t(t.n[2]) + std::size_t(z)) * 4];
}

void dump_plain(LutDumpOp& op) {
    const Header& t = op.t;
    // These lines go to the message output and not into op.text, so "verbose:" does not change the
    // dump itself.
    if (op.verbose) {
        QEngError("writing with ascii style\n");
        std::string s;
        append(s, "mapping x y z: %d %d %d\n", t.mapping[0], t.mapping[1], t.mapping[2]);
        append(s, "table sizes: %d %d %d\n", t.n[0], t.n[1], t.n[2]);
        append(s, "offsets: %s %s %s\n", f6(t.offset[0]).c_str(), f6(t.offset[1]).c_str(), f6(t.offset[2]).c_str());
        append(s, "powers: %s %s %s\n", f6(t.power[0]).c_str(), f6(t.power[1]).c_str(), f6(t.power[2]).c_str());
        QEngError("%s", s.c_str());
    }
    // The mapping codes come before the first node; the other two styles do not look at showmap.
    if (op.showmap) append(op.text, "%d %d %d\n", t.mapping[0], t.mapping[1], t.mapping[2]);
    for (int x = 0; x < t.n[0]; ++x)
        for (int y = 0; y < t.n[1]; ++y)
            for (int z = 0; z < t.n[2]; ++z) {
                // A line has the node's three positions and then its values, with z changing
                // fastest, the same order as in the file.
                const double pos[3] = {position(t, 0, x), position(t, 1, y), position(t, 2, z)};
                for (int a = 0; a < 3; ++a) {
                    append_fixed(op.text, pos[a], 8, 2);
                    op.text += a < 2 ? " " : "  ";
                }
                const float* v = node(t, x, y, z);
                // The number of columns follows the output space and not the file's entries: a
                // three-entry table with a four-part space shows 0.00 in the last column.
                for (int k = 0; k < (op.four ? 4 : 3); ++k) {
                    append_fixed(op.text, v[k], 8, 2);
                    op.text += k + 1 < (op.four ? 4 : 3) ? " " : "\n";
                }
            }
}

void dump_ketch(LutDumpOp& op) {
    const Header& t = op.t;
    if (op.verbose) QEngError("writing with ketch style\n");
    // The positions are written once, one line per axis. The node lines below carry values alone,
    // so a reader pairs them up by the order of the loops, z fastest.
    for (int a = 0; a < 3; ++a) {
        for (int i = 0; i < t.n[a]; ++i) {
            append_fixed(op.text, position(t, a, i), 9, 4);
            op.text += ' ';
        }
        op.text += '\n';
    }
    op.text += "no index\n";
    // The space is recognised by a piece of its name, so "CIELAB" counts as lab. If a name held
    // both pieces, the lab scaling would win.
    const std::string& os = t.output_space;
    const bool lab = os.find("LAB") != std::string::npos || os.find("lab") != std::string::npos ||
                     os.find("Lab") != std::string::npos;
    const bool xyz = os.find("XYZ") != std::string::npos || os.find("xyz") != std::string::npos;
    for (int x = 0; x < t.n[0]; ++x)
        for (int y = 0; y < t.n[1]; ++y)
            for (int z = 0; z < t.n[2]; ++z) {
                const float* v = node(t, x, y, z);
                double w[4] = {v[0], v[1], v[2], v[3]};
                if (op.scale && lab) {
                    // Takes 0 to 255 to lightness 0 to 100 and centres the other two on 0, so 255,
                    // 128, 128 becomes 100, 0, 0. The product is narrowed to float first, so the
                    // printed digits are those of single precision.
                    w[0] = double(float(w[0] * 0.39215687f));
                    w[1] -= 128;
                    w[2] -= 128;
                } else if (op.scale && xyz) {
                    for (int k = 0; k < 3; ++k) w[k] = double(float(w[k] * 0.003921569f));
                }
                for (int k = 0; k < (op.four ? 4 : 3); ++k) {
                    append_fixed(op.text, w[k], 9, 4);
                    op.text += ' ';
                }
                op.text += '\n';
            }
}

// The EncodeABC procedure of one axis; false for an unknown mapping.
bool axis_procedure(LutDumpOp& op, int axis) {
    // Writes the steps that take a value from the top of the PostScript stack to its grid
    // fraction. s is op.text itself, so what hex_byte adds lands between the pieces appended here.
    const Header& t = op.t;
    std::string& s = op.text;
    const bool lab = QEngStrCaseCmp(t.input_space.c_str(), "CIELAB") == 0;
    // For CIELAB the axis number picks the letter; 'R' stands for any other space and adds no
    // first step.
    const char kind = lab ? "Lab"[axis] : 'R';
    // dump_ps has the matrices deliver f(Y), f(X) - f(Y) and f(Y) - f(Z). These steps finish the
    // Lab formula and bring it to 0 to 1: a difference of 0 becomes 128 / 255, the neutral point.
    if (kind == 'L') s += "       1.16 mul 0.16 sub\n";
    else if (kind == 'a') s += "       500 mul 128 add 255 div\n";
    else if (kind == 'b') s += "       200 mul 128 add 255 div\n";
    // The formulas and the table index that follow count on a value from 0 to 1.
    s += "       dup 0.0 le {pop 0.0} if\n       dup 1.0 ge {pop 1.0} if\n";
    switch (t.mapping[axis]) {
        case 1: break;
        case 2: s += "       0.5 exp\n"; break;
        case 3: s += "       1.0 3.0 div exp\n"; break;
        case 4:
            // The logarithm needs a value above 0, so the floor is 1 / 510. The result is log(v) /
            // log(1 / 510), which runs backwards: 1 gives 0 and 1 / 510 gives 1.
            append(s, "       dup %s le {pop %s} if\n", f6(1.0 / 510).c_str(), f6(1.0 / 510).c_str());
            append(s, "       dup %s ge {pop %s} if\n", f6(1.0).c_str(), f6(1.0).c_str());
            append(s, "       %s div log %s log div\n", f6(1.0).c_str(), f6(1.0 / 510).c_str());
            break;
        case 5:
            // Both tests run in turn on whatever is on the stack. A value that took the cube root
            // is now at least about 0.207, so the second test leaves it alone.
            append(s, "       dup %s ge {1.0 3.0 div exp} if\n", f6(0.008856).c_str());
            append(s, "       dup %s le {7.787 mul %s add} if\n", f6(0.008856).c_str(), f6(16.0 / 116).c_str());
            s += "       1.16 mul 0.16 sub\n";
            break;
        case 6:
        case 7: {
            const char* root = t.mapping[axis] == 6 ? "0.5 exp" : "1.0 3.0 div exp";
            // Each half is rooted away from the middle. With the square root, 0.375 becomes 1 -
            // 0.75 = 0.25, then 0.5, then 0.25, and 0.625 likewise becomes 0.75. The value 0.5
            // passes both tests and stays 0.5.
            append(s, "       dup 0.5 le {-2.0 mul 1.0 add %s -0.5 mul 0.5 add} if\n", root);
            append(s, "       dup 0.5 ge {2.0 mul -1.0 add %s 0.5 mul 0.5 add} if\n", root);
            break;
        }
        case 0:
        case 8:
            // Adding 0.5 before cvi rounds to the nearest of the 256 entries. The byte found there
            // is the grid fraction times 255, so the last step divides by 255.
            append(s, "       %d.0 mul 0.5 add cvi \n", 255);
            s += "       <\n";
            op.column = 0;
            for (int i = 0; i < 256; ++i) hex_byte(op, byte_of(255 * inverse(t, axis, i / 255.0)));
            // The text that follows begins with its own line break, so the counter is reset
            // directly instead of through hex_end.
            op.column = 0;
            s += "\n       >\n       exch get cvr 255 div\n";
            break;
        default: QEngError("adjust function: Unknown mapping %d\n", t.mapping[axis]); return false;
    }
    return true;
}

// Appends the whole dictionary to op.text and returns 1, or stops at the first failure with the
// message set and the text so far left in place. Comments are written with "%%", which printf_text
// later halves.
int dump_ps(LutDumpOp& op) {
    QEngState* st = &op.state;
    const Header& t = op.t;
    std::string& s = op.text;
    if (op.verbose) QEngError("writing with PS2 style\n");
    s += "%% LUT dumped from Hueward Table\n";
    s += "%%************************************************\n";
    s += "%% Color Rendering Dictionary from Hueward LUT *\n";
    s += "%% This Color rendering dictionary is created    *\n";
    s += "%% by dumping the contents of an Hueward LUT.  *\n";
    if (op.has_defg) s += "%% DEFG to ABC LUT built from ascii table file.  *\n";
    s += "%%************************************************\n\n";
    append(s, "/%s\n", op.label.c_str());
    s += "  <<\n  /ColorRenderingType 1\n\n";
    // MatrixLMN takes XYZ to the table's input space. PostScript lists it by input, so the first
    // three sRGB numbers are what X adds to R, G and B, which is the transpose of the usual
    // printed form.
    switch (QEngStr2Clr(t.input_space.c_str())) {
        case QENG_COLOR_HW_RGB:
            s += "  %% Convert from XYZ to HuewardRGB because the\n  %% LUT is designed to convert from\n"
                 "  %% Hueward RGB to DeviceRGB or DeviceCMYK\n  /MatrixLMN [\n"
                 "               1.649866 -0.852726  0.045161\n              -0.412466  1.747905 -0.011290\n"
                 "              -0.215659  0.089785  1.173461\n             ]\n"
                 "  /EncodeLMN [{} {} {}]\n  /RangeLMN [0 1 0 1 0 1]\n\n";
            break;
        case QENG_COLOR_RGB_LINEAR:
            s += "  %% Convert from XYZ to OrvelRGB because the\n  %% LUT is designed to convert from\n"
                 "  %% Orvel RGB to DeviceRGB or DeviceCMYK\n  /MatrixLMN [\n"
                 "               2.943766 -1.094977  0.077858\n              -1.460791  2.025750 -0.272367\n"
                 "              -0.456811  0.036024  1.451815\n             ]\n"
                 "  /EncodeLMN [{} {} {}]\n  /RangeLMN [0 1 0 1 0 1]\n\n";
            break;
        case QENG_COLOR_SRGB:
            s += "  %% Convert from XYZ (white point D65)\n  %% to sRGB because the LUT is designed to convert from\n"
                 "  %% sRGB to DeviceCMYK\n  /MatrixLMN [\n"
                 "                3.2410  -0.9692   0.0556  \n               -1.5374   1.8760  -0.2040  \n"
                 "               -0.4986   0.0416   1.0570  \n             ]\n  /EncodeLMN [ \n";
            for (int k = 0; k < 3; ++k)
                s += "     {dup 0.00304 le \n        {12.92 mul} \n        {0.41666666667 exp 1.055 mul 0.055 sub} ifelse} \n";
            s += "             ]\n  /RangeLMN [0 1 0 1 0 1]\n\n";
            break;
        case QENG_COLOR_CIELAB: {
            s += "  %% Convert from XYZ to D50 LAB because the\n  %% LUT is designed to convert from\n"
                 "  %% D50 LAB to DeviceRGB or DeviceCMYK\n  /MatrixLMN [\n"
                 "               1         0\t   0\t\n               0         1         0    \n"
                 "               0         0         1\t\n             ]\n  /EncodeLMN [\n";
            // The same numbers as the D50 white point written further down; the two have to agree
            // for white to come out as 1, 1, 1.
            const char* divisors[3] = {"0.9639", "1.0000", "0.8247"};
            for (int k = 0; k < 3; ++k) {
                append(s, "       { %s div dup 0.008856 gt \n", divisors[k]);
                s += "                 {1 3 div exp} \n                 {7.787 mul 16 116 div add} \n"
                     "                 ifelse\n";
                s += k < 2 ? "       } bind\n" : "       } bind ]\n";
            }
            // With L, M and N now f(X), f(Y) and f(Z), this matrix yields A = M, B = L - M and C =
            // M - N, the form that the first steps of axis_procedure expect.
            s += "  /RangeLMN [0 1 0 1 0 1]\n  /MatrixABC [\n               0         1         0    \n"
                 "               1        -1         1    \n               0         0        -1    \n"
                 "             ]\n";
            break;
        }
        default: return fail(st, msg::processing, 0, "lutdump: don't know this color space for a CRD\n");
    }
    s += "  %% Use the ABC Encodings to get the spacings of\n  %% the grid points in the LUT.  This is done by\n"
         "  %% using a table or a functional description of\n  %% the grid spacing. \n  /EncodeABC [\n";
    for (int a = 0; a < 3; ++a) {
        s += "     {\n";
        if (!axis_procedure(op, a)) return fail(st, msg::processing, 0, "lutdump: input mapping error for channel %d\n", a + 1);
        s += "     }\n";
    }
    s += "             ]\n  /RangeABC [0 1 0 1 0 1]\n\n";
    // The white point has to fit the XYZ that the matrix above starts from: D65 for sRGB, D50 for
    // the rest.
    if (QEngStrCaseCmp(t.input_space.c_str(), "sRGB") == 0)
        s += "  %% Use a D65 White Point\n  /WhitePoint [0.9505 1.0000 1.0889]\n";
    else
        s += "  %% Use a D50 White Point\n  /WhitePoint [0.9639 1.0000 0.8247]\n";
    s += "  /BlackPoint [0 0 0]\n\n  %% Use a vonKries type adaptation for the White Point\n"
         "  %% adjustment (ratios in LMS space).\n  %%  TransformPQR evaluates to Pwd*Ps/Pws, etc.\n"
         "  /MatrixPQR [0.40024 -0.2263 0 0.7076 1.16532 0 -0.08081 0.0457 0.91822]\n"
         "  /RangePQR [ -0.125 2.0 -0.125 2.0 -0.125 2.0]\n  /TransformPQR [\n"
         "           {4 index 3 get div 2 index 3 get mul 4 {exch pop}\n           repeat} bind\n"
         "           {4 index 4 get div 2 index 4 get mul 4 {exch pop}\n           repeat} bind\n"
         "           {4 index 5 get div 2 index 5 get mul 4 {exch pop}\n           repeat} bind\n"
         "                ]\n\n";
    s += "  /RenderTable\n";
    append(s, "     [ %2d %2d %2d\n", t.n[0], t.n[1], t.n[2]);
    s += "         [\n";
    const int outs = op.four ? 4 : 3;
    // One hexadecimal string for each x, holding its y and z nodes with z fastest. A 33 x 33 x 33
    // table with four outputs has 33 strings of 33 * 33 * 4 = 4356 bytes.
    for (int x = 0; x < t.n[0]; ++x) {
        s += "<\n ";
        op.column = 0;
        for (int y = 0; y < t.n[1]; ++y)
            for (int z = 0; z < t.n[2]; ++z) {
                const float* v = node(t, x, y, z);
                for (int k = 0; k < outs; ++k) hex_byte(op, byte_of(v[k]));
            }
        hex_end(op);
        s += ">\n";
    }
    // This bracket closes the list of strings alone. The output count and its procedures still
    // belong to the RenderTable array, which the bracket after the curves ends.
    s += "        ]\n  %% Output TRCs follow\n";
    if (!op.has_curves) {
        // Empty procedures hand the table's outputs on unchanged.
        s += op.four ? "            4 {} {} {} {}\n" : "            3 {} {} {}\n";
    } else {
        append(s, "     %d\n", outs);
        static const char* const names[] = {"Cyan", "Magenta", "Yellow", "Black"};
        for (int k = 0; k < outs; ++k) {
            const std::vector<int>& c = op.curves[k];
            // Checked before writing, since hex_byte keeps just the low eight bits and would turn
            // 256 into 00. With three outputs the black curve is neither checked nor written.
            for (int v : c)
                if (v < 0 || v > 255) {
                    QEngError("qelutdump:__WriteOutputMapping Error in mapping size -data[i] is %d \n", v);
                    return fail(st, msg::processing, 0, "%s output mapping out of range\n", names[k]);
                }
            const int size = int(c.size());
            s += "    {\n       dup 0.0 le {pop 0.0} if\n       dup 1.0 ge {pop 1.0} if\n";
            // The last index is size - 1, so 1.0 reaches the final entry, 255 for a curve of 256.
            // Unlike the axis tables, this index is cut and not rounded: 0.5 gives 127.
            append(s, "       %d mul cvi \n", size - 1);
            s += "       <\n";
            op.column = 0;
            for (int v : c) hex_byte(op, unsigned(v));
            hex_end(op);
            s += "       > \n";
            append(s, "       exch get cvr %d div\n", size - 1);
            s += "    }\n";
        }
    }
    s += "    ]\n";
    // Closes the dictionary and applies the chosen word to the name and dictionary on the stack;
    // with the default this is a plain "def".
    append(s, "  >> %s\n", op.def_word.c_str());
    s += "%%************************************************\n%% End of Color Rendering Dictionary             *\n"
         "%%************************************************\n\n";
    return 1;
}

// The PostScript text is written through a printf format: "%%" is one "%".
std::string printf_text(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    // Pairs are taken from left to right: "%% End" becomes "% End" and "%%%%" becomes "%%". A
    // single "%" stays, and a pair inside the user's label is halved as well.
    for (std::size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
    }
    return out;
}

int process(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        LutDumpOp& op = op_of(st);
        // Starting from empty text makes a second call write the full dump again instead of adding
        // to the first.
        op.text.clear();
        op.column = 0;
        int r = 1;
        if (op.style == Style::plain) dump_plain(op);
        else if (op.style == Style::ketch) dump_ketch(op);
        else r = dump_ps(op);
        // The colour space file is written before the dump, and just when the dictionary was built
        // without error.
        if (op.has_defg && r == 1) {
            std::string space;
            defg_space(op, space);
            const std::string csd = printf_text(space);
            if (!write_all(op.csd.get(), reinterpret_cast<const unsigned char*>(csd.data()), csd.size()))
                return fail(st, msg::io, 0, "%s: Error writing the CSD file", op_name);
            op.csd.get()->flush(op.csd.get());
        }
        // The other two styles do not double their percent signs and go out as they are.
        const std::string text = op.style == Style::ps ? printf_text(op.text) : op.text;
        if (!write_all(op.out.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size()))
            return fail(st, msg::io, 0, "%s: Error writing the dump", op_name);
        op.out.get()->flush(op.out.get());
        // A 0 from dump_ps is returned after the text it had built so far has been written.
        return r;
    });
}

// The header as read, for "verbose:".
void echo_header(const LutDumpOp& op) {
    const Header& t = op.t;
    std::string s = "LUT Header data:\n";
    append(s, "nx ny nz: %3d %3d %3d\n", t.n[0], t.n[1], t.n[2]);
    append(s, "mapping x y z: %d %d %d\n", t.mapping[0], t.mapping[1], t.mapping[2]);
    append(s, "entries: %d\n", t.entries);
    append(s, "scales x y z: %d %d %d\n", t.scale[0], t.scale[1], t.scale[2]);
    append(s, "transform: %s to %s\n", t.input_space.c_str(), t.output_space.c_str());
    // Without an output mapping this shows four zeros and NONE. The file name is cut at 200
    // characters.
    append(s, "output mapping sizes c m y k: %d %d %d %d (%.200s)\n", op.curve_sizes[0], op.curve_sizes[1],
           op.curve_sizes[2], op.curve_sizes[3], op.curves_file.c_str());
    // Passed as an argument and not as the format, since the space names and the path may contain
    // a "%".
    QEngError("%s", s.c_str());
}

int init(LutDumpOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    int has_table = 0, ascii = 0, ps = 0, nhedra = 0, has_label = 0, has_def = 0, has_csd = 0, has_defg = 0,
        verbose = 0, scale = 0, showmap = 0, has_outmap = 0, has_fileout = 0;
    opkit::Text table, label, def, csd, defg, outmap, fileout;
    // The slots are matched to lutdump_args by position.
    if (opkit::parse_args(argv, lutdump_args,
                          {{&has_table, &table}, {&ascii}, {&ps}, {&nhedra}, {&has_label, &label}, {&has_def, &def},
                           {&has_csd, &csd}, {&has_defg, &defg}, {&verbose}, {&scale}, {&showmap},
                           {&has_outmap, &outmap}, {&has_fileout, &fileout}}) != 1)
        return fail(st, msg::arguments, 0, "Error parsing argument vector");
    // If several styles are given, "ascii:" wins over "ps:" and "ps:" over "nhedra:"; with none
    // the dump is plain.
    op.style = ascii ? Style::plain : ps ? Style::ps : nhedra ? Style::ketch : Style::plain;
    op.verbose = verbose != 0;
    op.showmap = showmap != 0;
    StreamArgs where;
    if (has_fileout && fileout) where.filename = fileout.get();
    op.out = open_stream(where, Direction::write);
    if (!op.out)
        return fail(st, msg::file_open, 0, "QEnglutdump: Cannot open output file %s \n", where.filename != nullptr ? where.filename : "");
    const bool is_ps = op.style == Style::ps;
    // A misplaced "scale:" is dropped with a warning, while the PostScript options checked below
    // are errors in the wrong style.
    if (scale && op.style != Style::ketch) {
        QEngError("lutdump: Warning - ignoring scale option (must be used with nhedra)...\n");
        scale = 0;
    }
    op.scale = scale != 0;
    if (has_label && !is_ps) return fail(st, msg::arguments, 0, "Error cannot use -crdlabel without -ps option");
    if (has_outmap && !is_ps) return fail(st, msg::arguments, 0, "Error cannot use -outmap option without -ps option");
    if (has_def && !is_ps) return fail(st, msg::arguments, 0, "Error cannot use -crddef without -ps option");
    if (has_defg && !is_ps) return fail(st, msg::arguments, 0, "Error cannot invoke -defgtable option without -ps option");
    if (has_defg && !has_csd) return fail(st, msg::arguments, 0, "Error must specify a CSD file for this PS option");
    // A "csd:" without "defgtable:" opens no file, as the stream is made just for the DEFG colour
    // space.
    if (has_defg) {
        if (!defg || !csd) return fail(st, msg::arguments, 0, "Error must specify a CSD file for this PS option");
        StreamArgs to;
        to.filename = csd.get();
        op.csd = open_stream(to, Direction::write);
        if (!op.csd) return fail(st, msg::file_open, 0, "Error opening/reading CSD file %s input table file\n", csd.get());
        if (read_defg(st, defg.get(), op.defg) != 1) return fail(st, msg::processing, 0, "Fatal error in __initialize_data_structures1 module");
        // Set after the table has been read in full, because process and dump_ps take the flag as
        // proof that op.defg is usable.
        op.has_defg = true;
    }
    op.label = has_label && label ? label.get() : "Hueward_ColorRenderingDictionary";
    op.def_word = has_def && def ? def.get() : "def";
    op.curves_file = "NONE";
    if (has_outmap && outmap) {
        const Curves c = read_curves(st, outmap.get(), op);
        // read_curves has already set the message for a file that did not open; the other two
        // outcomes add the message of the step they count towards.
        if (c == Curves::unopened) return 0;
        if (c == Curves::bad_header) return fail(st, msg::file_open, 0, "Error opening/reading LUT input table");
        if (c == Curves::bad_rows) return fail(st, msg::processing, 0, "Fatal error in __initialize_data_structures1 module");
    }

    const char* path = has_table && table ? table.get() : nullptr;
    // A missing or empty table option gives a null stream and so ends in the same error as a file
    // that cannot be opened.
    Stream io(path != nullptr ? QEngIO_FileName(path, "rb") : nullptr, true);
    const auto failed_header = [&]() { return fail(st, msg::file_open, 0, "Error opening/reading LUT input table"); };
    if (!io) {
        QEngError("process_LUT_header:Cannot open LUT %s with file pointer \n", path != nullptr ? path : "");
        fail(st, msg::file_open, 0, "process_LUT_header:Cannot open LUT %s", path != nullptr ? path : "");
        return failed_header();
    }
    QEHdr* read = nullptr;
    if (QEHdrRead(io.get(), &read) != 1 || read == nullptr) {
        fail(st, msg::processing, 0, "Error using QEHdr to read input Lut table ");
        return failed_header();
    }
    std::unique_ptr<QEHdr, HdrFree> h(read);
    if (read_header(st, h.get(), op.t) != 1) return failed_header();
    // Nothing needs the header from here on, because read_header copied what the dumps use.
    h.reset();
    // Refused here so that the failure comes at init and not halfway through a dump. The four
    // spaces are those dump_ps has a matrix for, so a new one must be added in both places.
    if (is_ps) {
        const QEngColor in = QEngStr2Clr(op.t.input_space.c_str());
        if (in != QENG_COLOR_SRGB && in != QENG_COLOR_HW_RGB && in != QENG_COLOR_CIELAB && in != QENG_COLOR_RGB_LINEAR) {
            fail(st, msg::processing, 0, "lutdump: Error cannot make CRD from %s colorspace\n", op.t.input_space.c_str());
            return failed_header();
        }
    }
    // Decides between three and four output values in all three styles. It follows the output
    // space's name, whatever the number of entries in the file.
    op.four = QEngGetImageParts(QEngStr2Clr(op.t.output_space.c_str())) == 4;
    if (op.verbose) echo_header(op);
    // Must come after read_header, on the same stream, because the values follow the header and
    // their number comes from op.t.
    if (read_values(st, io.get(), op.t) != 1)
        return fail(st, msg::processing, 0, "Fatal error in __initialize_data_structures1 module");
    return 1;
}

}  // namespace

// The extern gives the constant external linkage, so that other source files can refer to it. It
// uses the same argument list that init parses, so the two cannot drift apart.
extern const QEngFuncDesc lutdump_descriptor = opkit::Describe("lutdump", "QEnglutdump", QEnglutdump)
                                                   .args(lutdump_args)
                                                   .inputs(0)
                                                   .outputs(0)
                                                   .synchronous(false)
                                                   .interleaves(0xf)
                                                   .about("dumps a lut map out to the display", nullptr)
                                                   .categories(lutdump_categories);

}  // namespace imgforge::io

// Passes process on as the per-call function and init as the set-up. The lambda holds argv by
// reference, so it is valid just for the length of this call and must not be kept.
extern "C" IMGFORGE_API int QEnglutdump(QEngArgv argv, QEngState** state) {
    using namespace imgforge::io;
    return imgforge::opkit::run_plain_op<LutDumpOp>(state, "QEnglutdump", process,
                                                    [&](LutDumpOp& op) { return init(op, argv); });
}
