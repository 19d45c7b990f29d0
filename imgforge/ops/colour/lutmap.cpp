// lutmap: maps 8-bit three-part images through a three-dimensional lookup table read from
// a table file (lutmap.h), interpolated by the engine's data map (tetrahedral, or trilinear
// with "tri:"). Mask and extra parts pass unchanged. Exports the init point QEnglutmap.
//
// The table's grid size and values per node are checked as soon as the header is read,
// before they size anything; the data map is told to find nodes by their positions unless
// the three axes share one of its own mappings, so axes of different codes and code 8 are
// placed where their positions say.
#include "ops/colour/lutmap.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/byteorder.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ops/colour/scanlines.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_datamap.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_io.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_state.h"

// Converts image lines through a grid of colour nodes loaded from a file. At init, read_table
// checks the file's header, works out where the nodes of each axis lie on a 0 to 255 scale and
// loads the node values; fill_datamap then copies both into engine memory and QEngDatamapInit
// prepares them for lookup. The rest of init checks the image against the table and shapes the
// output header. After that, process runs once per chunk, hands each line to interpolate as three
// input planes and up to four output planes, and copies the carried parts across. LutOp holds the
// state the two stages share.
extern "C" IMGFORGE_API int QEnglutmap(QEngArgv argv, QEngState** state);

namespace imgforge::colour_ops {

namespace lut {
namespace {

// Lets a unique_ptr close the file, so each early return in read_table, and an exception from one
// of its vectors, still closes it.
struct IoClose {
    void operator()(QEngIO* io) const noexcept {
        if (io != nullptr) io->close(io);
    }
};
struct HdrFree {
    void operator()(QEHdr* h) const noexcept { QEHdrFree(h); }
};

// A power that keeps the sign of its base. std::pow gives NaN for a negative base with a
// fractional exponent, and mapping code 8 does raise negative numbers: spow(-0.25, 0.5) is -0.5.
double spow(double x, double y) { return x < 0 ? -std::pow(-x, y) : std::pow(x, y); }

// The input map of one axis (its entry count field, then its values) into positions.
int read_map(QEngState* st, QEHdr* h, const char* count_field, const char* count_message, const char* map_field,
             int nodes, std::vector<double>& positions) {
    // The count field must equal the grid size, while the list of values may be longer: values
    // past the last node are ignored, and a shorter list is refused.
    const std::optional<int> entries = header_int(h, "LUT", count_field);
    if (!entries) return fail(st, msg::headers, 0, "%s", count_message);
    // Each node takes one map value: any other count would place nodes past the map.
    if (*entries != nodes)
        return fail(st, msg::headers, 0, "qelutmap: %s is %d, not the %d nodes per axis ", count_field, *entries, nodes);
    const auto values = header_numbers(h, "LUT", map_field);
    if (!values || values->size() < std::size_t(nodes))
        return fail(st, msg::headers, 0, "qelutmap: Error in reading %s values ", map_field);
    positions.resize(std::size_t(nodes));
    // The header gives positions as fractions of full scale, so 0.5 becomes 127.5. Their order is
    // not checked here; datamap_takes looks at it if the data map's init fails.
    for (int j = 0; j < nodes; ++j) positions[std::size_t(j)] = 255 * (*values)[std::size_t(j)];
    return 1;
}

// Fills the table's sizes, mapping codes, colour space names and node positions, but not its
// values, which read_table loads afterwards. The order matters: the node count is checked before
// positions are sized or divided by it, and offset and power are read before code 8 is accepted.
int read_header(QEngState* st, QEHdr* h, Table& t) {
    struct Required {
        const char* section;
        const char* field;
        msg code;
        const char* missing;
    };
    // The row order is tied to the code below, which takes got[0] as the node count and got[3] as
    // the values per node. The other six fields have to be present and hold an integer, but their
    // values go no further. The first missing one decides the message.
    static const Required required[] = {
        {"Raster", "pixels", msg::headers, "qelutmap: Error in lut - no pixels field in Raster Sec in header"},
        {"Raster", "scanlines", msg::headers, "qelutmap: Error in lut - no scanlines field in Raster Sec in header"},
        {"Encoding", "imageParts", msg::input_format,
         "qelutmap: Error in lut - no imageParts field in Encoding Sec in header "},
        {"LUT", "entries", msg::headers, "qelutmap: Error in lut - no pixels field in entries field in header"},
        {"Encoding", "bits/sample", msg::headers, "qelutmap: Error in lut - no bits/sample field in Encoding sec in header"},
        {"LUT", "xscale", msg::headers, "qelutmap: Error in lut - no xscale field in LUT sec in header"},
        {"LUT", "yscale", msg::headers, "qelutmap: Error in lut - no yscale field in LUT sec in header"},
        {"LUT", "zscale", msg::headers, "qelutmap: Error in lut - no zscale field in LUT sec in header"},
    };
    int got[8] = {};
    for (std::size_t k = 0; k < 8; ++k) {
        const std::optional<int> v = header_int(h, required[k].section, required[k].field);
        if (!v) return fail(st, required[k].code, 0, "%s", required[k].missing);
        got[k] = *v;
    }
    t.nodes = got[0];
    t.entries = got[3];
    // These two size every array that follows and the read of the values.
    if (!known_node_count(t.nodes))
        return fail(st, msg::headers, 0,
                    "qelutmap: Error in lut - %d nodes per axis; the grid takes 2, 3, 4, 5, 8, 9, 16, 17, 32 or 33 ",
                    t.nodes);
    if (t.entries < 1 || t.entries > 4)
        return fail(st, msg::headers, 0, "qelutmap: Error in lut - %d entries per node; the grid takes 1 to 4 ",
                    t.entries);

    const auto mapping = header_numbers(h, "LUT", "mapping");
    if (!mapping || mapping->size() < 3)
        return fail(st, msg::headers, 0, "qelutmap: Must have 3 entries for mapping entry in lut header ");
    // Clamped before the cast because a double too large for an int has no defined conversion. The
    // bounds lie just outside the valid codes 0 to 8, so a number such as 1e12 becomes 9 and is
    // still refused by the range check below.
    for (int a = 0; a < 3; ++a) t.mapping[a] = int(std::clamp((*mapping)[std::size_t(a)], -1.0, 9.0));
    const char* in_space = QEHdrGetHeaderParam(h, "LUT", "input_space");
    const char* out_space = QEHdrGetHeaderParam(h, "LUT", "output_space");
    // Copied into the table, cut to 32 characters, because read_table frees the header before init
    // looks at these names. A missing field gives no null pointer to std::string.
    t.input_space = std::string(in_space != nullptr ? in_space : "").substr(0, 32);
    t.output_space = std::string(out_space != nullptr ? out_space : "").substr(0, 32);

    if (const auto offset = header_numbers(h, "LUT", "offset")) {
        if (offset->size() < 3) return fail(st, msg::headers, 0, "Must have 3 entries for offset entry in  lut header ");
        for (int a = 0; a < 3; ++a) {
            const double v = (*offset)[std::size_t(a)];
            // Written as a negated range test so that a NaN, which fails each comparison, is
            // refused too. Accepted offsets are stored as fractions: 51 becomes 0.2.
            if (!(v >= 0 && v <= 255)) return fail(st, msg::headers, 0, "offset entry in  lut header is out of range ");
            t.offset[a] = v / 255;
        }
        t.has_offset = true;
    }
    if (const auto power = header_numbers(h, "LUT", "power")) {
        if (power->size() < 3)
            return fail(st, msg::headers, 0, "qelutmap: Must have 3 entries for power entry in lut header ");
        for (int a = 0; a < 3; ++a) {
            const double v = (*power)[std::size_t(a)];
            if (!(v >= 0)) return fail(st, msg::headers, 0, "qelutmap: power entry in lut header is out of range ");
            t.power[a] = v;
        }
        t.has_power = true;
    }
    for (int a = 0; a < 3; ++a) {
        const int code = t.mapping[a];
        // Code 8 is the one curve that uses offset and power, so only an axis with that code makes
        // the two optional fields compulsory.
        if (code == 8 && !(t.has_offset && t.has_power))
            return fail(st, msg::headers, 0, "Offset and/or power information missing in lut header ");
        if (code < 0 || code > 8) return fail(st, msg::headers, 0, "Unknown mapping %d in lut header for mapping %d \n ", code, a);
    }

    // Code 0 means that an axis takes its positions from a map in the header. One such axis is
    // enough to require the maps.
    t.input_maps = t.mapping[0] == 0 || t.mapping[1] == 0 || t.mapping[2] == 0;
    if (t.input_maps) {
        // A missing inputmaps field counts as zero maps and ends in the error branch, as does any
        // number other than 1 or 3.
        const std::optional<int> maps = header_int(h, "LUT", "inputmaps");
        const int count = maps ? *maps : 0;
        if (count == 1) {
            if (read_map(st, h, "mapEntries", "qelutmap: Error in reading #map entries ", "inputmap", t.nodes,
                         t.positions[0]) != 1)
                return 0;
            // One map serves the three axes. An axis whose own code is not 0 has this copy
            // overwritten by the loop at the end.
            t.positions[1] = t.positions[2] = t.positions[0];
        } else if (count == 3) {
            if (read_map(st, h, "XmapEntries", "qelutmap: Error in reading XmapEntries value ", "Xinputmap", t.nodes,
                         t.positions[0]) != 1 ||
                read_map(st, h, "YmapEntries", "qelutmap: Error in reading YmapEntries value ", "Yinputmap", t.nodes,
                         t.positions[1]) != 1 ||
                read_map(st, h, "ZmapEntries", "qelutmap: Error in reading ZmapEntries value ", "Zinputmap", t.nodes,
                         t.positions[2]) != 1)
                return 0;
        } else {
            return fail(st, msg::processing, 0, "error in number of maps = %d \n", count);
        }
    }
    const int n = t.nodes;
    // Nodes are evenly spaced in t from 0 to 1 and then bent by the axis's curve. With 5 nodes and
    // code 2, node 1 has t = 0.25 and lands at 255 * 0.0625, about 15.9. The node count is at
    // least 2 by now, so n - 1 is never zero.
    for (int a = 0; a < 3; ++a) {
        if (t.mapping[a] == 0) continue;
        t.positions[a].resize(std::size_t(n));
        for (int j = 0; j < n; ++j)
            t.positions[a][std::size_t(j)] =
                255 * node_fraction(t.mapping[a], double(j) / (n - 1), t.offset[a], t.power[a]);
    }
    return 1;
}

}  // namespace

// Besides limiting the grid to these sizes, this bounds the memory a table can ask for: at 33
// nodes and 4 entries there are 35937 * 4 = 143748 values, or 574992 bytes. Adding a larger size
// would raise that bound, and read_table passes the byte count as an int.
bool known_node_count(int nodes) {
    switch (nodes) {
        case 2: case 3: case 4: case 5: case 8: case 9: case 16: case 17: case 32: case 33: return true;
        default: return false;
    }
}

// Turns an evenly spaced t in 0 to 1 into a fraction of the axis. The offset and power arguments
// matter for code 8 only. A code outside 1 to 8 gives NaN; read_header skips code 0 and refuses
// the others before calling.
double node_fraction(int code, double t, double offset, double power) {
    switch (code) {
        case 1: return t;
        case 2: return t * t;
        case 3: return t * t * t;
        // This curve falls as t grows, so the first node sits at 255 and the last at 0. The ends
        // are set outright because the power alone would give about 0.002 at t = 1, not 0.
        case 4: return t <= 0 ? 1.0 : t >= 1 ? 0.0 : std::pow(10.0, -2.7 * t);
        case 5: {
            // The CIE lightness to luminance curve, with t = 1 as lightness 100: a cube above the
            // threshold and a straight line under it. At t = 0.5, fy is 66/116 = 0.569 and the
            // result 0.184, a position near 47.
            const double fy = (100 * t + 16) / 116;
            return fy > 0.206893 ? fy * fy * fy : (fy - 16.0 / 116) * 0.1284191601386927;
        }
        case 6:
        case 7: {
            // An S-shaped curve, symmetric about 0.5 and flat there, so nodes crowd around the
            // middle of the axis. At t = 0.25, code 6 gives 0.5 - 0.5 * 0.25 = 0.375 and code 7
            // gives 0.5 - 0.5 * 0.125 = 0.4375.
            const double e = code == 6 ? 2 : 3;
            return t < 0.5 ? 0.5 - 0.5 * std::pow(1 - 2 * t, e) : 0.5 + 0.5 * std::pow(2 * t - 1, e);
        }
        case 8: {
            // For an offset between 0 and 1, c is negative, which is why the powers here go
            // through spow. With offset 0 and power 2, o and e come to 0 and m to 1, leaving the
            // square root of t: 0.25 gives 0.5. Subtracting e and dividing by 1 - e pins the ends,
            // so t = 0 stays at 0 and t = 1 at 1.
            const double c = offset / (offset - 1);
            const double d = spow(c, power);
            const double o = d / (d - 1);
            const double m = 1 - o;
            const double e = spow(-o / m, 1 / power);
            return (spow((t - o) / m, 1 / power) - e) / (1 - e);
        }
        default: return std::nan("");
    }
}

// Reads one integer, or nothing when the field is missing, is not a number or does not fit an int.
// The engine call supplies the value; the second parse of the text only confirms that a number was
// there.
std::optional<int> header_int(QEHdr* h, const char* section, const char* field) {
    int v = 0, count = 1;
    const char* text = QEHdrGetHeaderParam(h, section, field);
    if (text == nullptr || QEHdrGetHeaderInts(h, section, field, &v, &count) != 1 || count < 1) return std::nullopt;
    // A token that is no integer leaves its slot: such a field counts as missing.
    int check = 0;
    const char* end = text + std::strlen(text);
    while (text < end && (*text == ' ' || *text == '\t')) ++text;
    // Only the error code is tested, not where parsing stopped, so digits followed by other text
    // still count as a number.
    if (std::from_chars(text, end, check).ec != std::errc()) return std::nullopt;
    return v;
}

// Splits a field at spaces, tabs and commas, so "0.5, 1 2" gives three numbers. Parsing stops at
// the first token that is not a number and returns what came before it; an absent field gives
// nullopt, a field without numbers an empty list. Callers must therefore check the size before
// indexing.
std::optional<std::vector<double>> header_numbers(QEHdr* h, const char* section, const char* field) {
    const char* text = QEHdrGetHeaderParam(h, section, field);
    if (text == nullptr) return std::nullopt;
    std::vector<double> out;
    const char* p = text;
    const char* end = text + std::strlen(text);
    while (true) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == ',')) ++p;
        if (p >= end) break;
        // std::from_chars accepts a minus sign but no plus sign, so a plus is stepped over first.
        if (*p == '+') ++p;
        double v = 0;
        const auto r = std::from_chars(p, end, v);
        if (r.ec != std::errc()) break;
        out.push_back(v);
        p = r.ptr;
    }
    return out;
}

// Loads header and values from one open file. The values are read from where the header read left
// the stream, with no seek, so nothing may read from io between the two. Returns 1 on success; the
// table may be partly filled otherwise.
int read_table(QEngState* st, const char* path, const char* who, Table& t) {
    std::unique_ptr<QEngIO, IoClose> io(path != nullptr ? QEngIO_FileName(path, "rb") : nullptr);
    if (!io) {
        QEngError("%s :Cannot open LUT %s with file pointer \n", who, path != nullptr ? path : "");
        return fail(st, msg::processing, 0, "Cannot obtain QEngIO block from input LUT file");
    }
    QEHdr* read = nullptr;
    if (QEHdrRead(io.get(), &read) != 1 || read == nullptr)
        return fail(st, msg::processing, 0, "Error using QEHdr to read input Lut table ");
    std::unique_ptr<QEHdr, HdrFree> h(read);
    QEHdrMethods methods{};
    if (QEHdrGetManager(h.get(), &methods) != 1) return fail(st, msg::headers, 0, "Error getting header manager ");
    if (read_header(st, h.get(), t) != 1) return 0;
    h.reset();

    const std::size_t count = std::size_t(t.nodes) * std::size_t(t.nodes) * std::size_t(t.nodes) * std::size_t(t.entries);
    std::vector<unsigned char> raw(count * 4);
    std::size_t got = 0;
    // A single read may return fewer bytes than asked for, so the loop carries on until the buffer
    // is full. An end of file or an error leaves it short, which the check below turns into a
    // failure.
    while (got < raw.size()) {
        const int r = io->read(io.get(), raw.data() + got, int(raw.size() - got));
        if (r <= 0) break;
        got += std::size_t(r);
    }
    if (got < raw.size())
        return fail(st, msg::io, 0, "%s: Error - read %d bytes from color lut not %d \n", who, int(got), int(count));
    t.values.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        // The 32 bits are moved over as a pattern, not converted as an integer, so the value's
        // floating-point form comes through unchanged.
        const std::uint32_t bits = load_le32(raw.data() + 4 * k);
        std::memcpy(&t.values[k], &bits, 4);
    }
    return 1;
}

}  // namespace lut

namespace {

constexpr char op_name[] = "QEnglutmap";
constexpr char reader_name[] = "lutmap: read_HWLUT";

// A data map that owns its nodes and positions from the moment they are made.
struct Datamap {
    QEngDatamap dm{};
    Datamap() = default;
    // Copying is deleted because two objects holding the same pointers would each free them.
    Datamap(const Datamap&) = delete;
    Datamap& operator=(const Datamap&) = delete;
    ~Datamap() {
        // Once the data map has its work area, its own end call is left to release everything.
        // Before that, for instance when fill_datamap throws halfway, the nodes, the table and the
        // positions are freed here one by one.
        if (dm.work != nullptr) {
            QEngDatamapEnd(&dm);
            return;
        }
        if (dm.table != nullptr) {
            // The number of pointers to free comes from dm.nodes, so those counts must be set
            // before dm.table is.
            const std::size_t n = std::size_t(dm.nodes[0]) * std::size_t(dm.nodes[1]) * std::size_t(dm.nodes[2]);
            for (std::size_t k = 0; k < n; ++k) qeng_internal_free(dm.table[k]);
            qeng_internal_free(dm.table);
        }
        for (double*& p : dm.positions) qeng_internal_free(p);
    }
};

// Everything process needs for a chunk, settled once by init. With pixel interleave only index 0
// of the two byte-count arrays is filled, since the line is then a single run.
struct LutOp {
    opkit::ChunkOp c;
    opkit::Owned<Datamap> map;
    bool pixel, trilinear;
    std::uint32_t pixels;
    unsigned in_image, out_image, carried;     // carried: mask + extra parts
    std::size_t in_bytes[QENG_HDR_MAX_PARTS], out_bytes[QENG_HDR_MAX_PARTS];
    std::size_t in_line, out_line;
    std::vector<unsigned char> planes;         // pixel interleave: 3 input and 4 output planes
    std::vector<unsigned char> scratch;        // scanline: the fourth value of a 3-part output
    std::uint32_t lines_done;
};

// The cast holds only while the engine state lies at the very start of LutOp, so c has to stay its
// first member.
LutOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<LutOp*>(st)); }

const char* const lutmap_args[] = {"table:s", "tri:", "overide:", "clipLUTdata:", "input:h", nullptr};
// What init parses: the descriptor's arguments and two more that go to the data map's noDiffs and
// noCache. The targets in init carry no names, so their order must follow this list.
const char* const lutmap_init_args[] = {"table:s", "tri:", "overide:", "clipLUTdata:", "input:h",
                                        "noDiffs:", "noHash:", nullptr};
const int lutmap_depths[] = {8, -1};
const char* const lutmap_categories[] = {"corrector", nullptr};

int interpolate(LutOp& op, const unsigned char* const* in, unsigned char* const* out) {
    const int r = op.trilinear ? QEngDatamapInterpTri(int(op.pixels), in, out, &op.map->dm)
                               : QEngDatamapInterpTet(int(op.pixels), in, out, &op.map->dm);
    if (r == 1) return 1;
    return fail(&op.c.state, msg::processing, -1, "QEnglutmap: Error in %s",
                op.trilinear ? "QEngDatamapInterpTri" : "QEngDatamapInterpTet");
}

int process(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        LutOp& op = op_of(st);
        const QEngChunk in = op.c.in_chunk;
        // Checked before any line is touched, because the loop below steps through the input by
        // in_line without looking at the chunk's size again.
        if (!chunk_holds(in, op.in_line))
            return fail(st, msg::chunks, -1, "%s: input chunk of %d bytes does not hold %d lines", op_name, in.bytes,
                        in.lines);
        const std::size_t lines = std::size_t(in.lines);
        const std::size_t need = lines * op.out_line;
        // The pixel callback keeps one spare byte past the lines.
        if (need + 1 > 0x7fffffff || !opkit::reserve(op.c, need + 1))
            return fail(st, msg::allocation, 0, "QEnglutmap: cannot allocate output buffer large enough");
        const std::size_t n = op.pixels;
        for (std::size_t y = 0; y < lines; ++y) {
            const unsigned char* src = in.data + y * op.in_line;
            unsigned char* dst = op.c.buffer + y * op.out_line;
            if (op.pixel) {
                // Samples are 8 bits here, as init demands, so these sample counts are also byte
                // steps. Three image parts and one mask going to four output parts give steps of 4
                // and 5, and the mask moves from byte 3 to byte 4 of its pixel.
                const unsigned in_step = op.in_image + op.carried, out_step = op.out_image + op.carried;
                unsigned char* p = op.planes.data();
                for (std::size_t x = 0; x < n; ++x)
                    for (unsigned k = 0; k < 3; ++k) p[k * n + x] = src[x * in_step + k];
                const unsigned char* ins[3] = {p, p + n, p + 2 * n};
                // Four output planes are offered even when fewer are kept, because the data map is
                // set up to produce as many values as the table has per node, which can exceed the
                // output's image parts.
                unsigned char* outs[4] = {p + 3 * n, p + 4 * n, p + 5 * n, p + 6 * n};
                if (interpolate(op, ins, outs) != 1) return -1;
                for (std::size_t x = 0; x < n; ++x) {
                    unsigned char* o = dst + x * out_step;
                    for (unsigned k = 0; k < op.out_image; ++k) o[k] = outs[k][x];
                    std::memcpy(o + op.out_image, src + x * in_step + op.in_image, op.carried);
                }
                continue;
            }
            // Planes are found by their stored line bytes, not by the pixel count, so padding at
            // the end of a plane is stepped over.
            const unsigned char* ins[3] = {src, src + op.in_bytes[0], src + op.in_bytes[0] + op.in_bytes[1]};
            unsigned char* outs[4] = {};
            std::size_t at = 0;
            for (unsigned k = 0; k < 4; ++k) {
                if (k < op.out_image) {
                    outs[k] = dst + at;
                    at += op.out_bytes[k];
                } else {
                    // Several surplus outputs may share this one buffer, since its contents are
                    // never read.
                    outs[k] = op.scratch.data();
                }
            }
            if (interpolate(op, ins, outs) != 1) return -1;
            copy_carried(dst, op.out_bytes, op.out_image, src, op.in_bytes, op.in_image, op.carried);
        }
        op.lines_done += std::uint32_t(lines);
        // Delivers need bytes, leaving out the spare byte that was reserved.
        deliver(op.c, need, lines, in.flags);
        return 1;
    });
}

// Hands the table's nodes and positions to the data map, in engine memory.
void fill_datamap(QEngDatamap& dm, const lut::Table& t) {
    const std::size_t n = std::size_t(t.nodes), count = n * n * n, e = std::size_t(t.entries);
    dm.inputs = 3;
    dm.outputs = t.entries;
    for (int a = 0; a < 3; ++a) dm.nodes[a] = t.nodes;
    auto** table = static_cast<double**>(qeng_internal_calloc(count, sizeof(double*)));
    if (table == nullptr) throw std::bad_alloc();
    // Handed to dm at once, so that a later throw leaves the table to the Datamap destructor. It
    // comes from calloc, so slots not yet filled are null, not garbage.
    dm.table = table;
    for (std::size_t k = 0; k < count; ++k) {
        auto* node = static_cast<double*>(qeng_internal_malloc(e * sizeof(double)));
        if (node == nullptr) throw std::bad_alloc();
        table[k] = node;
        // Node k takes e consecutive values in file order: with 3 entries, node 2 gets values 6, 7
        // and 8.
        for (std::size_t j = 0; j < e; ++j) node[j] = t.values[k * e + j];
    }
    for (int a = 0; a < 3; ++a) {
        auto* p = static_cast<double*>(qeng_internal_calloc(n + 1, sizeof(double)));
        if (p == nullptr) throw std::bad_alloc();
        dm.positions[a] = p;
        std::copy(t.positions[a].begin(), t.positions[a].end(), p);
    }
    // The data map's own mappings place nodes as codes 1 to 7 do; otherwise (input maps,
    // code 8, axes of different codes) it follows the positions.
    const int code = t.mapping[0];
    const bool shared = code == t.mapping[1] && code == t.mapping[2] && code >= 1 && code <= 7;
    dm.mapping = shared ? code : QENG_DATAMAP_MAP_POSITIONS;
    dm.inSpace = QEngStr2Clr(t.input_space.c_str());
    dm.outSpace = QEngStr2Clr(t.output_space.c_str());
}

// Whether the data map's checks pass the table: the node count is known already; the
// positions must increase and the colour spaces be valid, and clipping is not offered.
bool datamap_takes(const lut::Table& t, bool clip) {
    if (clip || !QEngValidColor(QEngStr2Clr(t.input_space.c_str())) || !QEngValidColor(QEngStr2Clr(t.output_space.c_str())))
        return false;
    // The negated comparison refuses equal neighbours and NaN as well as falling positions.
    for (const std::vector<double>& p : t.positions)
        for (std::size_t j = 0; j + 1 < p.size(); ++j)
            if (!(p[j] < p[j + 1])) return false;
    return true;
}

// Reads the table before looking at the image, as the output's colour space and part count come
// from it. Each check comes before the step that relies on it, and the data map is filled only
// once image and table are known to fit.
int init(LutOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    op.map = std::make_unique<Datamap>();
    QEngDatamap& dm = op.map->dm;
    int has_table = 0, tri = 0, overide = 0, clip = 0, has_input = 0, no_diffs = 0, no_hash = 0;
    opkit::Text table;
    void* input = nullptr;
    if (opkit::parse_args(argv, lutmap_init_args,
                          {{&has_table, &table}, {&tri}, {&overide}, {&clip}, {&has_input, &input}, {&no_diffs},
                           {&no_hash}}) != 1)
        return fail(st, msg::arguments, -1, "Error parsing argument vector");
    dm.noDiffs = no_diffs;
    dm.noCache = no_hash;
    dm.clip = clip;
    dm.trilinear = tri;
    op.trilinear = tri != 0;

    lut::Table t;
    if (lut::read_table(st, has_table ? table.get() : nullptr, reader_name, t) != 1)
        return fail(st, msg::headers, -1, "QEnglutmap: Error reading HW lutmap LUT header");
    if (!has_input) return fail(st, msg::input_format, -1, "Did not receive an input image");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (headers == nullptr || headers[0] == nullptr)
        return fail(st, msg::input_format, -1, "Received an invalid image input header");
    const QEngHeaderStruct& in = *headers[0];
    if (in.compression != 0) return fail(st, msg::input_format, -1, "QEnglutmap: Image is not uncompressed");
    const unsigned total = in.imageParts + in.maskParts + in.extraParts;
    if (in.imageParts == 0 || total > QENG_HDR_MAX_PARTS)
        return fail(st, msg::input_format, -1, "QEnglutmap: Image must have between 1 and %d parts", QENG_HDR_MAX_PARTS);
    const bool pixel = in.interleave == QENG_INTERLEAVE_PIXEL;
    unsigned bits = 0;
    // A pixel-interleaved image has one depth for all its samples, held in the first slot;
    // otherwise the image parts are looked at. Mask and extra parts are left out because they are
    // copied, not interpolated.
    for (unsigned p = 0; p < (pixel ? 1u : in.imageParts); ++p) bits = std::max(bits, unsigned(in.bitsPerSample[p]));
    if (bits != 8) return fail(st, msg::input_format, -1, "Input must be  8  bpp not %d \n", int(bits));
    if (in.type != QENG_HDR_TYPE_INTERNAL && in.type != QENG_HDR_TYPE_PIXELSTREAM && in.type != 2)
        return fail(st, msg::input_format, -1, "QEnglutmap: Image is non QEngine type");
    if (!pixel && in.interleave != QENG_INTERLEAVE_SCANLINE)
        return fail(st, msg::input_format, -1, "QEnglutmap: Image is not in scanline or pixel interleave format");
    // The data map reads three planes of one byte a pixel.
    if (in.imageParts != 3)
        return fail(st, msg::input_format, -1, "QEnglutmap: Image must have 3 image parts not %u", in.imageParts);
    // The upper limit is there because interpolate passes the pixel count to the data map as an
    // int.
    if (in.dims[0] == 0 || in.dims[0] > 0x7fffffffu)
        return fail(st, msg::input_format, -1, "QEnglutmap: Expected two-dimensional image");
    op.pixels = in.dims[0];
    op.pixel = pixel;
    for (unsigned p = 0; p < (pixel ? 1u : total); ++p) {
        // Bits are rounded up to whole bytes: a scanline mask of 1 bit over 100 pixels needs (100
        // + 7) / 8 = 13 bytes, and 100 interleaved pixels of four 8-bit parts need 400.
        const std::uint64_t need = (std::uint64_t(op.pixels) * (pixel ? total : 1) * in.bitsPerSample[p] + 7) / 8;
        if (in.bytesPerLine[p] < need)
            return fail(st, msg::input_format, -1, "QEnglutmap: Line bytes of part %u do not hold its pixels", p);
        op.in_bytes[p] = in.bytesPerLine[p];
    }
    op.in_line = static_cast<std::size_t>(opkit::bytes_before(in, pixel ? 1u : total));

    QEngHeaderStruct* out = in.copy != nullptr ? in.copy(&in) : nullptr;
    if (out == nullptr) return fail(st, msg::allocation, -1, "Unable to allocate an output header");
    // Stored in the operation straight away, so that the early returns below do not leave init
    // holding the header.
    op.c.headers[0] = out;
    const QEngColor out_space = QEngStr2Clr(t.output_space.c_str());
    const QEngColor in_space = QEngStr2Clr(t.input_space.c_str());
    out->photometry = out_space;
    // The overide argument lets the table run on an image of another colour space; the output is
    // still labelled with the table's output space.
    if (in_space != QEngColor(in.photometry) && !overide) {
        const char* image_name = QEngClr2Str(QEngColor(in.photometry));
        QEngError("\n lutmap: Color space Mismatch- Color space of input image is %s and does not match input color "
                  "space %s of LUT \n",
                  image_name != nullptr ? image_name : "", t.input_space.c_str());
        return fail(st, msg::input_format, -1, "Color space mismatch between LUT and image photometry");
    }
    const int out_parts = QEngGetImageParts(out_space);
    // Every output image part is written from a value of the node.
    if (out_parts < 1 || out_parts > t.entries)
        return fail(st, msg::input_format, -1, "QEnglutmap: LUT gives %d values per node; output color space %s needs %d",
                    t.entries, t.output_space.c_str(), out_parts);
    op.in_image = 3;
    op.out_image = unsigned(out_parts);
    op.carried = in.maskParts + in.extraParts;
    if (op.out_image + op.carried > QENG_HDR_MAX_PARTS)
        return fail(st, msg::input_format, -1, "QEnglutmap: Output would have more than %d parts", QENG_HDR_MAX_PARTS);
    out->imageParts = op.out_image;
    for (unsigned p = 0; p < op.out_image; ++p) out->bitsPerSample[p] = in.bitsPerSample[0];
    // Carried parts follow the output's image parts, so their slots shift when the part count
    // changes. Reading depths from the input header, not the copy, keeps the loop from picking up
    // a slot already overwritten.
    for (unsigned k = 0; k < op.carried; ++k)
        out->bitsPerSample[op.out_image + k] = pixel ? in.bitsPerSample[0] : in.bitsPerSample[3 + k];
    // The copied header still has the input's depths in slots the output may no longer use, as
    // when three image parts become one.
    for (unsigned p = op.out_image + op.carried; p < QENG_HDR_MAX_PARTS; ++p) out->bitsPerSample[p] = 0;

    fill_datamap(dm, t);
    if (QEngDatamapInit(&dm) != 1) {
        // The data map reports no cause: one it cannot refuse the table for is memory.
        if (datamap_takes(t, dm.clip != 0 || clip != 0)) throw std::bad_alloc();
        return fail(st, msg::processing, -1, "QEnglutmap: Error in QEngDatamapInit");
    }

    op.lines_done = 0;
    // Must follow the changes to parts and depths, because the line sizes read just below come
    // from this call.
    const int line = QEngHeaderFillInBytes(out);
    if (line <= 0) return fail(st, msg::input_format, -1, "QEnglutmap: Output lines are too long");
    for (unsigned p = 0; p < (pixel ? 1u : op.out_image + op.carried); ++p) op.out_bytes[p] = out->bytesPerLine[p];
    op.out_line = static_cast<std::size_t>(opkit::bytes_before(*out, pixel ? 1u : op.out_image + op.carried));
    if (pixel) op.planes.assign(std::size_t(op.pixels) * 7, 0);
    else op.scratch.assign(op.pixels, 0);
    opkit::size_chunks(*out, in, op.in_line, op.out_line);
    return 1;
}

}  // namespace

// Announces lutmap_args, so noDiffs and noHash are accepted by init without being listed here.
extern const QEngFuncDesc lutmap_descriptor = opkit::Describe("lutmap", "QEnglutmap", QEnglutmap)
                                                  .args(lutmap_args)
                                                  .bit_depths(lutmap_depths)
                                                  .synchronous(false)
                                                  .interleaves(3)
                                                  .about("maps an internal format image through a N-cubed LUT", nullptr)
                                                  .categories(lutmap_categories);

}  // namespace imgforge::colour_ops

extern "C" IMGFORGE_API int QEnglutmap(QEngArgv argv, QEngState** state) {
    using namespace imgforge::colour_ops;
    // Connects the two stages: init runs on a new LutOp, and process is the callback for its
    // chunks.
    return imgforge::opkit::run_chunk_op<LutOp>(state, process, [&](LutOp& op) { return init(op, argv); });
}
