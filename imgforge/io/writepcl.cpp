// The writepcl operation: sends a one-bit image, four CMYK separations or one grey plane,
// to a printer as a PCL raster job. Exports the init point QEngWritePcl.
//
// Plain mode sends each row's planes uncompressed (black, cyan, magenta with ESC*b#V, then
// yellow with ESC*b#W). Pseudo-black mode serves a head whose nozzles are split into
// yellow, magenta, cyan and black groups on one plane: each separation is delayed in a
// ring of 256 rows by its group's offset, and every 12 rows (48 at first) the four rings
// are gathered into one band of 128 rows, thinned by alternating checkerboard masks and
// sent with a paper advance that jitters by a row at random. The rings and the band belong
// to the job; only the random generator is shared by the process, behind a lock, and
// carries on from job to job. Output is gathered and sent once per chunk; every write is
// checked.
#include "io/writepcl.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/opkit.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_layout.h"
#include "qeng_printwriters.h"
#include "qeng_state.h"

namespace imgforge::io {
namespace {

constexpr const char* who = "QEngWritePcl";
constexpr int ring_rows = 256;
constexpr int row_bytes_max = 319;
constexpr int band_rows = 128;
constexpr unsigned char esc = 27;

// The shared paper-advance generator: an additive feedback table of 31 bytes.
struct Random {
    std::mutex lock;
    unsigned char table[31] = {62,  41,  158, 143, 57,  145, 72,  198, 168, 123, 152, 31,  86,  92,  155, 40,
                               165, 184, 96,  114, 165, 65,  22,  82,  237, 234, 120, 217, 164, 97,  176};
    int i = 0, j = 13;
    std::uint64_t draws = 0;

    unsigned char next() {
        std::lock_guard<std::mutex> hold(lock);
        i = (i + 1) % 31;
        j = (j + 1) % 31;
        table[j] ^= table[i];
        ++draws;
        return table[j];
    }
};
Random& shared_random() {
    static Random r;
    return r;
}

enum Plane { cyan, magenta, yellow, black };

struct Ring {
    std::vector<unsigned char> rows = std::vector<unsigned char>(std::size_t(ring_rows) * row_bytes_max);
    int write = 0, read = 0;
    unsigned char* at(int r) { return rows.data() + std::size_t(r % ring_rows) * row_bytes_max; }
};

struct Bands {
    std::array<Ring, 4> rings;
    // One spare zero byte a row: a band row of 320 bytes ends past the 319 a ring holds.
    std::vector<unsigned char> band = std::vector<unsigned char>(std::size_t(band_rows) * (row_bytes_max + 1));
    int countdown = 48;
    unsigned s = 0;
    int widest = 0;
};

struct WritePcl : OpRecord {
    Stream out;
    bool pseudo = false;
    int resolution = 300;
    unsigned separations = 0;
    std::uint64_t row_bytes = 0;    // of one separation
    std::uint64_t in_row_bytes = 0; // of an input row, all separations
    std::uint64_t lines = 0, lines_expected = 0;
    std::vector<unsigned char> zeros, grey;  // a zero row; a grey row complemented
    std::unique_ptr<Bands> bands;
    std::string text;
    std::string row_command;  // a grey row's "*b<n>W", the same for every row
    bool failed = false;
};

void put_number(std::string& s, const char* seq, long long v, char final) {
    char buf[32];
    const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;  // as "%lld" writes it
    s += char(esc);
    s += seq;
    s.append(buf, std::size_t(end - buf));
    s += final;
}

void send_row(std::string& s, char final, const unsigned char* p, std::size_t n) {
    put_number(s, "*b", static_cast<long long>(n), final);
    s.append(reinterpret_cast<const char*>(p), n);
}

void make_band(Bands& b, std::string& s) {
    std::fill(b.band.begin(), b.band.end(), 0);
    const std::size_t stride = row_bytes_max + 1;
    struct Group {
        Plane plane;
        int first, rows;
    };
    for (const Group g : {Group{yellow, 0, 24}, Group{magenta, 26, 24}, Group{cyan, 52, 24}, Group{black, 80, 48}}) {
        Ring& r = b.rings[g.plane];
        for (int k = 0; k < g.rows; ++k)
            std::memcpy(b.band.data() + std::size_t(g.first + k) * stride, r.at(r.read + k), row_bytes_max);
    }
    // Alternate checkerboards so that neighbouring bands lay their dots between each other.
    const unsigned char colour_masks[2] = {static_cast<unsigned char>(b.s % 2 == 0 ? 170 : 85),
                                           static_cast<unsigned char>(b.s % 2 == 0 ? 85 : 170)};
    static constexpr unsigned char black_masks[4][2] = {{136, 68}, {68, 34}, {34, 17}, {17, 136}};
    for (const Group g : {Group{yellow, 0, 24}, Group{magenta, 26, 24}, Group{cyan, 52, 24}, Group{black, 80, 48}}) {
        const unsigned char* masks = g.plane == black ? black_masks[b.s % 4] : colour_masks;
        for (int k = 0; k < g.rows; ++k) {
            unsigned char* row = b.band.data() + std::size_t(g.first + k) * stride;
            for (int x = 0; x < row_bytes_max; ++x) row[x] &= masks[k % 2];
        }
    }
    // Rows of whole 32-byte units, always one more than the widest row fills.
    const int w = std::min(320, (b.widest / 32 + 1) * 32);
    for (int k = 0; k < band_rows; ++k) send_row(s, 'W', b.band.data() + std::size_t(k) * stride, std::size_t(w));
    s += char(esc);
    s += "&s0J";
    s += char(esc);
    s += "*p-128Y";
    const unsigned char r = shared_random().next();
    put_number(s, "&s", r > 212 ? 13 : 12, 'K');
    for (Ring& ring : b.rings) ring.read = (ring.read + 12) % ring_rows;
    b.countdown = 12;
    ++b.s;
}

void band_row(Bands& b, std::string& s, const unsigned char* const planes[4], std::size_t n_in) {
    const int n = int(std::min<std::size_t>(n_in, row_bytes_max));
    for (int p = 0; p < 4; ++p) {
        Ring& r = b.rings[std::size_t(p)];
        unsigned char* row = r.at(r.write);
        std::memcpy(row, planes[p], std::size_t(n));
        std::memset(row + n, 0, std::size_t(row_bytes_max - n));
        r.write = (r.write + 1) % ring_rows;
    }
    b.widest = std::max(b.widest, n);
    if (--b.countdown == 0) make_band(b, s);
}

void blank_rows(Bands& b, std::string& s) {
    static constexpr unsigned char zero[1] = {0};
    const unsigned char* const planes[4] = {zero, zero, zero, zero};
    for (int k = 0; k < band_rows; ++k) band_row(b, s, planes, 1);
}

// What the rows gather before a write. Each write costs the file system a fixed toll far
// above the copying of a row (a job of 1 MB takes twice as long in writes of 20 KB as in
// one), while a failing stream is still seen within a process call or two.
constexpr std::size_t write_batch = std::size_t(512) << 10;

bool flush(WritePcl& op) {
    const bool ok = op.text.empty() ||
                    write_all(op.out.get(), reinterpret_cast<const unsigned char*>(op.text.data()), op.text.size());
    op.text.clear();
    return ok;
}

int write_pcl_process(QEngState* st) {
    auto& op = record_of<WritePcl>(st);
    if (op.failed) return 0;
    const QEngChunk in = op.in_chunk;
    if (in.lines <= 0) return 1;
    if (in.data == nullptr || in.bytes < 0 || std::uint64_t(in.lines) * op.in_row_bytes > std::uint64_t(in.bytes))
        return fail(st, msg::chunks, 0, "QEngWritePcl: Error getting input chunk.");
    op.lines += std::uint64_t(in.lines);
    const std::size_t n = std::size_t(op.row_bytes);
    for (int l = 0; l < in.lines; ++l) {
        const unsigned char* row = in.data + std::uint64_t(l) * op.in_row_bytes;
        if (op.separations == 1 && !op.pseudo) {
            // A grey one is white, a PCL one is a dot: complemented straight into the job.
            op.text += op.row_command;
            const std::size_t at = op.text.size();
            op.text.resize(at + n);
            complement_bytes(reinterpret_cast<unsigned char*>(&op.text[at]), row, n);
        } else {
            const unsigned char* planes[4];
            if (op.separations == 4) {
                for (int p = 0; p < 4; ++p) planes[p] = row + std::size_t(p) * n;
            } else {
                complement_bytes(op.grey.data(), row, n);
                planes[cyan] = planes[magenta] = planes[yellow] = op.zeros.data();
                planes[black] = op.grey.data();
            }
            if (op.pseudo) {
                band_row(*op.bands, op.text, planes, n);
            } else {
                send_row(op.text, 'V', planes[black], n);
                send_row(op.text, 'V', planes[cyan], n);
                send_row(op.text, 'V', planes[magenta], n);
                send_row(op.text, 'W', planes[yellow], n);
            }
        }
        if (op.text.size() >= write_batch && !flush(op)) {
            op.failed = true;
            return fail(st, msg::io, 0, "QEngWritePcl: Error writing the output stream.");
        }
    }
    return 1;
}

int write_pcl_end(QEngState* st) {
    if (st == nullptr) return 0;
    auto& op = record_of<WritePcl>(st);
    int rc = 1;
    if (op.state.processPoint == write_pcl_process && op.out && !op.failed) {
        if (op.pseudo) blank_rows(*op.bands, op.text);
        if (op.lines == op.lines_expected) {
            // ESC*rB and ESC*rC combined: the raster ends before the page is ejected.
            op.text += char(esc);
            op.text += "*rbC\f";
        }
        if (!flush(op)) {
            print_error(msg::io, "QEngWritePcl: Error writing the output stream.\n");
            rc = 0;
        } else if (op.lines != op.lines_expected) {
            print_error(msg::io, "QEngWritePcl: Expected %llu scanlines but got %llu; the job has no end.\n",
                        static_cast<unsigned long long>(op.lines_expected), static_cast<unsigned long long>(op.lines));
            rc = 0;
        }
    }
    rc = close_output(who, op.out, rc);
    op.~WritePcl();
    QEngFreeState(st);
    return rc;
}

const char* const writepcl_args[] = {"file:s", "resolution:i", "pseudoblack:", "pass:", "input:h", nullptr};

int write_pcl_init(QEngArgv argv, QEngState** state) {
    WritePcl* made = start_op<WritePcl>(state, who);
    if (made == nullptr) return 0;
    made->state.endPoint = write_pcl_end;
    WritePcl& o = *made;
    QEngState* st = &o.state;
    int has_file = 0, has_res = 0, pseudo = 0, pass = 0, has_input = 0;
    opkit::Text file;
    void* input = nullptr;
    const int parsed = opkit::parse_args(argv, writepcl_args,
                                         {{&has_file, &file}, {&has_res, &o.resolution}, {&pseudo}, {&pass}, {&has_input, &input}});
    if (parsed != 1) return fail(st, msg::arguments, -1, "QEngWritePcl:  Error parsing arguments.");
    if (!has_res) o.resolution = 300;
    QEngHeaderStruct* in = has_input ? first_header(input) : nullptr;
    if (in == nullptr) return fail(st, msg::headers, -1, "QEngWritePcl:  Requires input headers.");
    const unsigned parts = in->imageParts + in->maskParts + in->extraParts;
    const unsigned entries = in->interleave == QENG_INTERLEAVE_PIXEL ? 1 : std::min(parts, unsigned(QENG_HDR_MAX_PARTS));
    for (unsigned k = 0; k < entries; ++k)
        if (in->bitsPerSample[k] != 1)
            return fail(st, msg::input_format, -1, "QEngWritePcl:  The all separations must be 1 bit per pixel.");
    if (in->photometry != QENG_COLOR_CMYK_LINEAR && in->photometry != QENG_COLOR_GRAY_LINEAR)
        return fail(st, msg::input_format, -1, "QEngWritePcl:  The photometry must be either CMYK or GRAYSCALE.");
    int count = 0;
    for (auto** l = static_cast<QEngHeaderStruct**>(input); l[count] != nullptr; ++count) {
    }
    if (count != 1) return fail(st, msg::headers, -1, "QEngWritePcl:  Expected 1 headers but got %d.", count);
    if (in->maskParts != 0 || in->extraParts != 0)
        return fail(st, msg::input_format, -1, "QEngWritePcl:  Image must not have mask or omega channels.");
    const unsigned want = in->photometry == QENG_COLOR_CMYK_LINEAR ? 4 : 1;
    // Each row must carry its separations one after the other.
    if (in->imageParts != want || (want == 4 && in->interleave != QENG_INTERLEAVE_SCANLINE) || in->dims[0] == 0)
        return fail(st, msg::input_format, -1, "QEngWritePcl: Expected %u scanline-interleaved separations.", want);
    for (unsigned k = 1; k < want; ++k)
        if (in->bytesPerLine[k] != in->bytesPerLine[0])
            return fail(st, msg::input_format, -1, "QEngWritePcl: All separations must have the same number of bytes.");
    o.separations = want;
    o.row_bytes = in->bytesPerLine[0];
    o.in_row_bytes = o.row_bytes * want;
    if (o.row_bytes < (std::uint64_t(in->dims[0]) + 7) / 8 || o.in_row_bytes > max_chunk_bytes)
        return fail(st, msg::input_format, -1, "QEngWritePcl: Scanlines of %llu bytes cannot hold %u pixels.",
                    static_cast<unsigned long long>(o.row_bytes), in->dims[0]);
    o.lines_expected = in->dims[1];
    o.pseudo = pseudo != 0;

    StreamArgs s;
    if (has_file && file)
        s.filename = file.get();
    else
        s.fp = stdout;
    if (const int r = open_or_fail(st, o.out, s, Direction::write, "Error opening the output stream"); r != 1) return r;
    o.use_input_chunk();
    o.zeros.assign(o.row_bytes, 0);
    o.grey.assign(o.row_bytes, 0);
    put_number(o.row_command, "*b", static_cast<long long>(o.row_bytes), 'W');
    // A batch and a row or band past it: the text does not grow by steps.
    o.text.reserve(write_batch + write_batch / 4);

    std::string& t = o.text;
    t += char(esc);
    t += "E";
    for (const char* seq : {"&12A", "&k0W", "&l0L", "*p0Y"}) {
        t += char(esc);
        t += seq;
    }
    put_number(t, "*t", o.resolution, 'R');
    if (o.pseudo) {
        t += char(esc);
        t += "*r0U";
        t += char(esc);
        t += "&k35X";
        o.bands = std::make_unique<Bands>();
        // Each separation is delayed by its nozzle group's distance from the black group.
        o.bands->rings[cyan].write = 28;
        o.bands->rings[magenta].write = 54;
        o.bands->rings[yellow].write = 80;
        blank_rows(*o.bands, t);
    } else {
        t += char(esc);
        t += o.separations == 1 ? "*r0U" : "*r-4U";
    }
    t += char(esc);
    t += "*r0A";
    // The header goes out with the first rows: a write of its own costs as much as a batch.
    o.state.processPoint = write_pcl_process;
    return 1;
}

}  // namespace

namespace pcl {
std::uint64_t random_draws() {
    Random& r = shared_random();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.draws;
}
}  // namespace pcl

extern "C" IMGFORGE_API int QEngWritePcl(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return write_pcl_init(argv, made); });
}

namespace {
const char* const writepcl_spaces[] = {"cmyk", "gray", nullptr};
const int writepcl_depths[] = {1, -1};
const char* const writepcl_categories[] = {"writers", nullptr};
}  // namespace

extern const QEngFuncDesc writepcl_descriptor = opkit::Describe("writepcl", "QEngWritePcl", QEngWritePcl)
                                                    .args(writepcl_args)
                                                    .color_spaces(writepcl_spaces)
                                                    .bit_depths(writepcl_depths)
                                                    .inputs(1)
                                                    .outputs(0)
                                                    .synchronous(false)
                                                    .interleaves(15)
                                                    .about("writes HP PCL file for raster image", nullptr)
                                                    .categories(writepcl_categories);

}  // namespace imgforge::io
