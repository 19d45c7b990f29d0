// The JPEG toolkit's compressed-domain tools: table replacement and requantisation,
// re-coding, merging, cropping, rotation, the coding-cost map, block dumps, marker
// rewriting and data embedding. All work on quantised coefficients; none leaves the
// compressed domain.
//
// Every tool reads its input's restart markers at the input's interval. Outputs are
// written with complete Huffman tables (a table that lacks a baseline symbol is replaced
// by the standard one), since moving and re-differencing blocks makes new symbols.
//
// Exports JP_change_qtables, JP_recompress, merge_jpeg_data, crop_jpeg_data, JP_rotate,
// JP_write_ecm, JP_print_blocks, modify_jpeg_header, process_embedding, get_CRCdata.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codecs/jpegtk.h"
#include "core/platform/files.h"
#include "qeng_env.h"
#include "qeng_io.h"
#include "qeng_memory.h"

using namespace imgforge::jpegtk;

namespace {

// A temporary file from QEngMktemp, removed when this goes out of scope.
class TempFile {
public:
    // The name is copied and the returned string freed at once. If no name could be made, name_
    // stays empty and ok() is false, which callers must test before open().
    explicit TempFile(const char* templ) {
        char* n = QEngMktemp(templ);
        if (n) {
            name_ = n;
            qeng_internal_free(n);
        }
    }
    // The file is closed before it is removed. An object without a name removes nothing.
    ~TempFile() {
        close();
        if (!name_.empty()) std::remove(name_.c_str());
    }
    // A copy would close the same FILE and remove the same name a second time.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    bool ok() const { return !name_.empty(); }
    // Closing first flushes what was written, so a writer can reopen the same name for reading. A
    // null result leaves nothing open.
    FILE* open(const char* mode) {
        close();
        file_ = std::fopen(name_.c_str(), mode);
        return file_;
    }
    void close() {
        if (file_) std::fclose(file_);
        file_ = nullptr;
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    FILE* file_ = nullptr;
};

// Gives components with equal tables one number (the first such component's index).
void renumber_tables(JPState& s) {
    s.qtable_count = 0;
    for (int i = 0; i < s.components; ++i) {
        s.comp_qt[i] = i;
        for (int j = 0; j < i; ++j)
            if (std::memcmp(s.qtables[i], s.qtables[j], 64) == 0) {
                s.comp_qt[i] = s.comp_qt[j];
                break;
            }
        if (s.comp_qt[i] == i) ++s.qtable_count;
    }
    for (int b = 0; b < s.mcu_blocks; ++b) s.block_qt[b] = s.comp_qt[s.block_comp[b]];
}

// An absolute DC may reach -1024, while AC values are kept to 1023 on either side.
int clamp_coef(long v, bool dc) { return int(std::clamp(v, dc ? -1024L : -1023L, 1023L)); }

// Requantises one block (absolute DC) from the tables as read to the current ones.
void requantise(const JPState& s, int b, std::int16_t* blk) {
    const std::uint8_t* old_q = s.qtables_read[s.block_comp[b]];
    const std::uint8_t* new_q = s.qtables[s.block_qt[b]];
    for (int k = 0; k < 64; ++k) {
        if (!blk[k]) continue;
        long prod = long(old_q[k]) * blk[k];
        long half = new_q[k] / 2;
        // Half a step is added away from zero, because integer division truncates towards it. Old
        // step 10, value 3 and new step 16 give (30 + 8) / 16 = 2, and -3 gives -2.
        long v = (prod + (prod < 0 ? -half : half)) / new_q[k];
        blk[k] = std::int16_t(clamp_coef(v, k == 0));
    }
}

// Re-codes the scan of in (already set up) into out's file with out's encoder tables.
int recode(JPState& in, JPState& out, bool requant, float threshold, bool eoi) {
    ScanReader reader(in, in.restart_interval);
    ScanWriter writer(out, out.restart_interval);
    std::vector<std::int16_t> blocks(std::size_t(in.mcu_blocks) * 64);
    for (int m = 0; m < in.mcus; ++m) {
        if (reader.read_mcu(m, blocks.data()) < 0) return pass_on(out, in);
        // Requantising works on the decoded MCU before it is coded, so the writer forms its DC
        // differences from the new values.
        if (requant)
            for (int b = 0; b < in.mcu_blocks; ++b) requantise(out, b, &blocks[std::size_t(b) * 64]);
        if (writer.write_mcu(m, blocks.data(), threshold) < 0) return -1;
    }
    return writer.finish(eoi);
}

int read_table_source(JPState& s, const char* source, std::uint8_t* table) {
    char* end = nullptr;
    long lead = std::strtol(source, &end, 10);
    std::string text;
    try {
        // A source that begins with a number from 1 to 255 is the table text itself; anything else
        // is a file name. A file called 8x8.txt must therefore be given as ./8x8.txt.
        if (end != source && lead >= 1 && lead <= 255) {
            text = source;
        } else {
            // No more than the table reader takes of a stream: it stops just past 1 MiB. A
            // folder opens and reads as no table.
            imgforge::SmallFile file = imgforge::read_small_file_checked(source, (std::size_t{1} << 20) + 512);
            if (file.fault == imgforge::SmallFile::Fault::open)
                return JPLIB_error(&s, "Error: can't open qtable file %s\n", source);
            text = std::move(file.bytes);
        }
    } catch (const std::bad_alloc&) {
        return JPLIB_error(&s, "Not enough memory\n");
    }
    // The text stays alive until the stream over it is closed below.
    QEngIO* io = QEngIO_Str(text.data(), intptr_t(text.size()));
    if (!io) return JPLIB_error(&s, "Not enough memory\n");
    int rc = JPLIB_read_qtable(io, table);
    io->close(io);
    return rc < 0 ? JPLIB_error(&s, "Error: cannot read the quantisation table %s\n", source) : 0;
}

// The states of an input file: read header, decoder ready.
StatePtr open_file(FILE* in, const char* what) {
    StatePtr s = new_state();
    if (!s) {
        JPLIB_error(nullptr, "Not enough memory\n");
        return s;
    }
    if (!in) {
        JPLIB_error(s.get(), "Error: no %s file\n", what);
        return nullptr;
    }
    if (open_input(*s, in) < 0) return nullptr;
    return s;
}

// An output state made from an input: own file, complete encoder tables.
StatePtr output_state(const JPState& in, FILE* out) {
    StatePtr o = copy_state(in);
    if (!o) {
        JPLIB_error(nullptr, "Not enough memory\n");
        return o;
    }
    // The file is set in two places: outfile for the header and out.file for the bit writer. Both
    // must name the same file, or header and scan would part.
    o->outfile = out;
    o->out.file = out;
    // The copy inherits the input's failure flag, so it is cleared to let later tests of the
    // output state mean the output.
    o->failed = 0;
    complete_tables(*o);
    return o;
}

// Rounds to the nearest MCU boundary, halves upwards: 0.25 of 10 columns is 2.5 and gives 3.
int round_fraction(double f, int n) { return int(std::lround(f * n)); }

// A NaN fails both comparisons and is refused.
bool fraction_ok(double f) { return f >= 0.0 && f <= 1.0; }

// Decoded bit counts of every block of a state's scan (restart intervals honoured).
int block_costs(JPState& s, std::vector<int>& bits, std::vector<std::int16_t>* coefs) {
    ScanReader reader(s, s.restart_interval);
    std::vector<std::int16_t> blocks(std::size_t(s.mcu_blocks) * 64);
    bits.assign(std::size_t(s.mcus) * std::size_t(s.mcu_blocks), 0);
    for (int m = 0; m < s.mcus; ++m) {
        if (reader.read_mcu(m, blocks.data(), &bits[std::size_t(m) * std::size_t(s.mcu_blocks)]) < 0) return -1;
        if (coefs) coefs->insert(coefs->end(), blocks.begin(), blocks.end());
    }
    return 0;
}

// Rotation's MCU transform: vertical flip, horizontal flip, then transpose.
void transform_mcu(const JPState& s, std::int16_t* blocks, int nblocks) {
    std::int16_t nat[64];
    for (int b = 0; b < nblocks; ++b) {
        std::int16_t* blk = blocks + 64 * b;
        // Frequencies are needed as rows and columns here, so the block leaves zigzag order and
        // returns to it at the end.
        for (int k = 0; k < 64; ++k) nat[zigzag_to_natural[k]] = blk[k];
        for (int p = 0; p < 64; ++p) {
            int v = p >> 3, u = p & 7;
            // Mirroring a cosine basis function changes its sign when its frequency is odd and
            // leaves it alone when even. Negating the odd rows or columns thus flips the samples
            // without decoding them.
            if (s.flip_v && (v & 1)) nat[p] = std::int16_t(-nat[p]);
            if (s.flip_h && (u & 1)) nat[p] = std::int16_t(-nat[p]);
        }
        // Swapping across the diagonal after the flips fixes the order. JP_rotate undoes it the
        // other way round when it looks up source MCUs, so both places must keep the same order.
        if (s.transpose)
            for (int v = 0; v < 8; ++v)
                for (int u = v + 1; u < 8; ++u) std::swap(nat[8 * v + u], nat[8 * u + v]);
        for (int k = 0; k < 64; ++k) blk[k] = nat[zigzag_to_natural[k]];
    }
    // In a six-block MCU the first four blocks form a 2x2 square, 0 and 1 above 2 and 3, and must
    // move as well as change inside. Blocks 4 and 5 each cover the whole MCU and stay in place.
    if (nblocks == 6) {
        auto swap_blocks = [&](int a, int b) {
            std::swap_ranges(blocks + 64 * a, blocks + 64 * a + 64, blocks + 64 * b);
        };
        if (s.flip_v) swap_blocks(0, 2), swap_blocks(1, 3);
        if (s.flip_h) swap_blocks(0, 1), swap_blocks(2, 3);
        if (s.transpose) swap_blocks(1, 2);
    }
}

// Each AC magnitude is halved with truncation, so 2 and 3 both count 1 and a value of 1 counts
// nothing. The sum therefore does not change when flip_parity moves a value between 2 and 3.
bool eligible(const std::int16_t* blk, int threshold) {
    long sum = 0;
    for (int k = 1; k < 64; ++k) sum += std::abs(int(blk[k])) / 2;
    return sum >= threshold;
}

// The embedded bit of a block is the lowest bit of the sum of its AC magnitudes; the DC takes no
// part.
int parity(const std::int16_t* blk) {
    long sum = 0;
    for (int k = 1; k < 64; ++k) sum += std::abs(int(blk[k]));
    return int(sum & 1);
}

// Changes the block's parity keeping its eligibility; false when no coefficient allows it.
bool flip_parity(std::int16_t* blk) {
    // An odd magnitude of 3 or more goes down by one first: 5 becomes 4, and both halve to 2, so
    // the sum in eligible() holds.
    for (int k = 1; k < 64; ++k) {
        int a = std::abs(int(blk[k]));
        if (a >= 2 && (a & 1)) {
            blk[k] = std::int16_t(blk[k] > 0 ? blk[k] - 1 : blk[k] + 1);
            return true;
        }
    }
    // Reached when no odd magnitude above 1 exists, so the first value found here is even and goes
    // up: -2 becomes -3. The step up cannot pass 1023, since 1022 is the largest even value within
    // that limit.
    for (int k = 1; k < 64; ++k) {
        int a = std::abs(int(blk[k]));
        if (a >= 2) {
            blk[k] = std::int16_t(blk[k] > 0 ? blk[k] + 1 : blk[k] - 1);
            return true;
        }
    }
    // This happens when no AC magnitude reaches 2, which a block passed by eligible() with a
    // threshold of 1 or more cannot show.
    return false;
}

// Counts from the current position to the end, not from the start, and puts the position back so
// that the following read takes just those bytes.
long file_size(FILE* f) {
    long pos = std::ftell(f);
    if (pos < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
    long size = std::ftell(f);
    std::fseek(f, pos, SEEK_SET);
    return size < 0 ? -1 : size - pos;
}

// A marker's payload file. A marker holds less than 64 KiB, so no more is read: a longer
// file is refused whole all the same. A folder opens and reads as nothing.
bool read_whole(const char* name, std::vector<std::uint8_t>& out) {
    const imgforge::SmallFile file = imgforge::read_small_file_checked(name, std::size_t{1} << 16);
    if (file.fault == imgforge::SmallFile::Fault::open) return false;
    out.assign(file.bytes.begin(), file.bytes.end());
    return true;
}

// Takes the input back to the first byte of the scan for a second pass. A new ScanReader must be
// made afterwards, as the old one has run through the scan.
void rewind_scan(JPState& s) {
    std::fseek(s.infile, s.scan_start, SEEK_SET);
    JP_set_huff_tbls(0, &s, 0);
}

}  // namespace

extern "C" {

int JP_change_qtables(JPState* state) {
    if (!state) return -1;
    JPState& s = *state;
    // Components sampled below the densest one count as chroma: with 2x2, 1x1, 1x1 the largest
    // product is 4 and the last two qualify. Without subsampling none does, so the luminance table
    // goes to all components and the chrominance table to none.
    int maxp = 1;
    for (int i = 0; i < s.components; ++i) maxp = std::max(maxp, s.hsamp[i] * s.vsamp[i]);
    bool chroma[JP_MAX_COMPONENTS] = {};
    if (maxp > 1) {
        for (int i = 0; i < s.components; ++i) chroma[i] = s.hsamp[i] * s.vsamp[i] < maxp;
        // In a three-component image with any subsampling, the second and third are chroma even if
        // one of them is sampled at full density.
        if (s.components == 3) chroma[1] = chroma[2] = true;
    }
    std::uint8_t table[64];
    if (s.lum_qtable) {
        // The source is read into a local table, so a failed read does not leave a half-filled one
        // in the state.
        if (read_table_source(s, s.lum_qtable, table) < 0) return -1;
        for (int i = 0; i < s.components; ++i)
            if (!chroma[i]) std::memcpy(s.qtables[i], table, 64);
    }
    if (s.chr_qtable) {
        if (read_table_source(s, s.chr_qtable, table) < 0) return -1;
        for (int i = 0; i < s.components; ++i)
            if (chroma[i]) std::memcpy(s.qtables[i], table, 64);
    }
    // Scaling comes after replacement and so applies to new tables too; a scale of 0 means none.
    // Scale 0.5 turns step 11 into 6, and a tiny scale stops at 1, since a step of 0 would divide
    // by zero in requantise.
    if (s.qscale != 0.0f)
        for (auto& t : s.qtables)
            for (auto& e : t) e = std::uint8_t(std::clamp(std::floor(double(s.qscale) * e + 0.5), 1.0, 255.0));
    // Tables that were equal may now differ, or the reverse, so the numbering is made anew before
    // anything uses block_qt.
    renumber_tables(s);
    return 0;
}

// Codes the scan alone: the header is not written here and no end marker is asked for. Reader and
// writer share the state, with its input and output files kept apart.
int JP_recompress(JPState* state) {
    if (!state || !state->infile || !state->outfile) return JPLIB_error(state, "Error: JP_recompress needs an input and an output\n");
    return recode(*state, *state, state->requantize != 0, state->threshold, false);
}

int merge_jpeg_data(double row_fraction, double col_fraction, FILE* base_file, FILE* overlay_file, FILE* output) {
    if (!fraction_ok(row_fraction) || !fraction_ok(col_fraction))
        return JPLIB_error(nullptr, "Error: merge fractions must lie between 0 and 1\n");
    if (!output) return JPLIB_error(nullptr, "Error: no output file\n");
    StatePtr base = open_file(base_file, "base");
    if (!base) return -1;
    StatePtr over = open_file(overlay_file, "overlay");
    if (!over) return -1;
    JPState& b = *base;
    // A layout of -1 on either side skips the layout comparison and leaves the decision to the
    // sampling factors below.
    if (b.components != over->components || (b.layout != -1 && over->layout != -1 && b.layout != over->layout))
        return JPLIB_error(&b, "Error: Can't merge images in different color spaces\n");
    // Blocks are pasted as whole MCUs, so both images need the same number and order of blocks in
    // each.
    for (int i = 0; i < b.components; ++i)
        if (b.hsamp[i] != over->hsamp[i] || b.vsamp[i] != over->vsamp[i])
            return JPLIB_error(&b, "Error: seems that images have different decimation schemes.\n");
    if (b.jfif != over->jfif || b.g3fax != over->g3fax) {
        if (b.g3fax || over->g3fax) return JPLIB_error(&b, "Error: Can't merge images in different color spaces\n");
        JPLIB_message("Warning: Images may be in different color spaces\n");
    }
    bool differ = false;
    // The output has one set of tables, the base's. An overlay with other steps is first
    // requantised into a temporary file and then read back as the overlay.
    for (int i = 0; i < b.components; ++i) differ = differ || std::memcmp(b.qtables[i], over->qtables[i], 64) != 0;
    // Declared outside the branch because the overlay is read from this file until the merge ends.
    std::optional<TempFile> temp;
    if (differ) {
        temp.emplace("JPMerge");
        if (!temp->ok()) return JPLIB_error(&b, "\n\nError: cannot create temp file\n\n");
        StatePtr t = copy_state(*over);
        if (!t) return JPLIB_error(&b, "Not enough memory\n");
        FILE* tf = temp->open("wb");
        if (!tf) return JPLIB_error(&b, "\n\nError: cannot create temp file\n\n");
        // Just the current tables are replaced. qtables_read keeps the overlay's own steps, which
        // requantise needs to restore the values.
        std::memcpy(t->qtables, b.qtables, sizeof b.qtables);
        renumber_tables(*t);
        // Requantised values can need symbols that the overlay's own Huffman tables do not hold.
        use_standard_tables(*t);
        t->outfile = tf;
        // The order is fixed: encoder tables, then the header that describes them, then the scan
        // coded with them.
        if (JP_set_huff_tbls(1, t.get(), 0) < 0 || JP_writeheader(t.get()) < 0 || recode(*over, *t, true, 0.0f, true) < 0)
            return pass_on(b, t->failed ? *t : *over);
        // Closing flushes the file; opening it for reading before that could show a cut scan.
        temp->close();
        FILE* rf = temp->open("rb");
        if (!rf) return JPLIB_error(&b, "\n\nError: cannot read from temp file\n\n");
        over = open_file(rf, "overlay");
        if (!over) return JPLIB_error(&b, "Error: cannot read the requantised overlay\n");
    }
    JPState& o = *over;
    const int roff = round_fraction(row_fraction, b.mcu_rows), coff = round_fraction(col_fraction, b.mcu_cols);
    int prows, pcols;
    bool partial_col = false;
    // An overlay that fits loses its partial last row, whose padding would cover base picture: 100
    // lines with 16-line MCUs make 7 rows, of which 6 are pasted. One that does not fit is cut at
    // the base's edge.
    if (roff + o.mcu_rows <= b.mcu_rows)
        prows = o.mcu_rows - (o.lines % o.mcu_height ? 1 : 0);
    else
        prows = b.mcu_rows - roff;
    if (coff + o.mcu_cols <= b.mcu_cols) {
        pcols = o.mcu_cols;
        // A partial last column stays in pcols because its MCUs must still be read, but the loop
        // below keeps the base there.
        partial_col = o.samples % o.mcu_width != 0;
    } else {
        pcols = b.mcu_cols - coff;
    }
    StatePtr out = output_state(b, output);
    if (!out) return -1;
    // The output has no restart markers, so the header and the writer must both be given 0.
    out->restart_interval = 0;
    use_standard_tables(*out);
    if (JP_set_huff_tbls(1, out.get(), 0) < 0 || JP_writeheader(out.get()) < 0) return -1;
    ScanReader br(b, b.restart_interval), orr(o, o.restart_interval);
    ScanWriter w(*out, 0);
    const std::size_t n = std::size_t(b.mcu_blocks) * 64;
    std::vector<std::int16_t> bb(n), ob(n);
    // Counts overlay MCUs in their own scan order, apart from the base index m.
    int omcu = 0;
    for (int r = 0; r < b.mcu_rows; ++r) {
        bool row_pasted = r >= roff && r < roff + prows;
        for (int c = 0; c < b.mcu_cols; ++c) {
            int m = r * b.mcu_cols + c;
            if (br.read_mcu(m, bb.data()) < 0) return pass_on(*out, b);
            if (row_pasted && c >= coff && c < coff + pcols) {
                // The overlay is entropy-coded in sequence, so its MCU is decoded even when it is
                // not going to be used.
                if (orr.read_mcu(omcu++, ob.data()) < 0) return pass_on(*out, o);
                bool partial = partial_col && c == coff + pcols - 1;
                if (!partial) bb = ob;
            }
            if (w.write_mcu(m, bb.data()) < 0) return -1;
        }
        // An overlay cut at the right edge has MCUs left in this row. They are decoded and dropped
        // so that the next row starts at the right place: with 10 columns and 6 pasted, 4 are
        // skipped.
        if (row_pasted && coff + pcols == b.mcu_cols)
            for (int c = pcols; c < o.mcu_cols; ++c)
                if (orr.read_mcu(omcu++, ob.data()) < 0) return pass_on(*out, o);
    }
    return w.finish();
}

int crop_jpeg_data(double top, double bottom, double left, double right, FILE* input, FILE* output) {
    if (!fraction_ok(top) || !fraction_ok(bottom) || !fraction_ok(left) || !fraction_ok(right))
        return JPLIB_error(nullptr, "Error: crop fractions must lie between 0 and 1\n");
    if (!output) return JPLIB_error(nullptr, "Error: no output file\n");
    StatePtr in = open_file(input, "input");
    if (!in) return -1;
    JPState& s = *in;
    int r0 = round_fraction(top, s.mcu_rows), r1 = round_fraction(bottom, s.mcu_rows);
    int c0 = round_fraction(left, s.mcu_cols), c1 = round_fraction(right, s.mcu_cols);
    // Refuses reversed edges as well as edges that rounding has brought together.
    if (r1 <= r0 || c1 <= c0) return JPLIB_error(&s, "Error: the crop rectangle holds no MCU\n");
    StatePtr out = output_state(s, output);
    if (!out) return -1;
    JPState& o = *out;
    o.mcu_rows = r1 - r0;
    o.mcu_cols = c1 - c0;
    o.mcus = o.mcu_rows * o.mcu_cols;
    // At the right or bottom edge the source's partial MCUs keep their real extent.
    o.lines = r1 == s.mcu_rows ? s.lines - r0 * s.mcu_height : o.mcu_rows * s.mcu_height;
    o.samples = c1 == s.mcu_cols ? s.samples - c0 * s.mcu_width : o.mcu_cols * s.mcu_width;
    o.restart_interval = 0;
    if (JP_writeheader(&o) < 0) return -1;
    ScanReader reader(s, s.restart_interval);
    ScanWriter writer(o, 0);
    std::vector<std::int16_t> blocks(std::size_t(s.mcu_blocks) * 64);
    // Index of the last MCU inside the rectangle. Reading can stop there, but not start later than
    // 0, since the MCUs before the rectangle must be decoded to reach it and to follow the DC
    // values.
    const int last = (r1 - 1) * s.mcu_cols + c1 - 1;
    int om = 0;
    for (int m = 0; m <= last; ++m) {
        if (reader.read_mcu(m, blocks.data()) < 0) return pass_on(o, s);
        int r = m / s.mcu_cols, c = m % s.mcu_cols;
        if (r >= r0 && c >= c0 && c < c1)
            if (writer.write_mcu(om++, blocks.data()) < 0) return -1;
    }
    return writer.finish();
}

int JP_rotate(JPState* state) {
    if (!state || !state->infile || !state->outfile) return JPLIB_error(state, "Error: JP_rotate needs an input and an output\n");
    JPState& s = *state;
    if (s.layout == -1)
        return JPLIB_error(&s, "Error: this program can only rotate images with no\n\tsubsampling or JFIF/ColorFax 4:1:1 images\n");
    // Dropping the last row or column lets the caller leave out partial MCUs, whose padding a flip
    // would move to the top or left edge.
    const int rows = s.mcu_rows - (s.drop_row ? 1 : 0), cols = s.mcu_cols - (s.drop_col ? 1 : 0);
    if (rows < 1 || cols < 1) return JPLIB_error(&s, "Error: nothing is left after dropping the last MCU row or column\n");
    // The output header: dimensions from the kept grid (swapped when transposing), and
    // tables transposed with the coefficients, or the steps would land on the wrong
    // frequencies.
    StatePtr out = output_state(s, s.outfile);
    if (!out) return -1;
    JPState& o = *out;
    o.lines = s.drop_row ? rows * s.mcu_height : s.lines;
    o.samples = s.drop_col ? cols * s.mcu_width : s.samples;
    o.restart_interval = 0;
    // Lines and samples were set for the source orientation above, so the swap has to follow them.
    if (s.transpose) {
        std::swap(o.lines, o.samples);
        for (auto& t : o.qtables) {
            std::uint8_t nat[64];
            for (int k = 0; k < 64; ++k) nat[zigzag_to_natural[k]] = t[k];
            // Both indexes are exchanged: position 1 (row 0, column 1) takes the step from
            // position 8 (row 1, column 0).
            for (int p = 0; p < 64; ++p) t[natural_to_zigzag[p]] = nat[8 * (p & 7) + (p >> 3)];
        }
    }
    if (JP_writeheader(&o) < 0) return -1;

    std::vector<char> tbuf(1 << 16);  // outlives the file it buffers
    TempFile temp("/tmp/read_processXXXXXX");
    FILE* tf = temp.ok() ? temp.open("wb") : nullptr;
    if (!tf) return JPLIB_error(&s, "\n\nError: cannot create temp file\n\n");
    std::setvbuf(tf, tbuf.data(), _IOFBF, tbuf.size());
    // The temporary stream gets its own state but the output's Huffman tables. The AC bits coded
    // here are copied unchanged into the output, which works because both use the same tables.
    StatePtr t = copy_state(o);
    if (!t) return JPLIB_error(&s, "Not enough memory\n");
    t->out.file = tf;
    IO_initoutbits(&t->out);
    const int nb = s.mcu_blocks;
    std::vector<long> pos(std::size_t(s.mcus));
    std::vector<int> ac_bits(std::size_t(s.mcus) * std::size_t(nb));
    std::vector<std::int16_t> blocks(std::size_t(nb) * 64);
    ScanReader reader(s, s.restart_interval);
    // First pass: each transformed MCU as absolute DCs (16 bits) and coded AC bits.
    for (int m = 0; m < s.mcus; ++m) {
        if (reader.read_mcu(m, blocks.data()) < 0) return -1;
        transform_mcu(s, blocks.data(), nb);
        // The position is exact because each MCU ends with a flush to a whole byte.
        pos[std::size_t(m)] = std::ftell(tf);
        for (int b = 0; b < nb; ++b) {
            const std::int16_t* blk = &blocks[std::size_t(b) * 64];
            // The DC is stored whole, not as a difference, because its neighbour in the output is
            // not yet known.
            IO_outbits_jpeg(std::uint16_t(blk[0]), 16, &t->out);
            int n = JP_encode_AC(blk, o.block_ac[b], t.get());
            if (n < 0) return pass_on(s, *t);
            // The bit count is the sole record of where a block's AC code ends, and lets the
            // second pass copy it without decoding.
            ac_bits[std::size_t(m) * std::size_t(nb) + std::size_t(b)] = n;
        }
        IO_flushoutbitbuffer(&t->out);
    }
    if (std::fflush(tf) != 0 || std::ferror(tf)) return JPLIB_error(&s, "\n\nError: cannot create temp file\n\n");
    // The same name is reopened for reading; closing has written out the buffer that the next
    // setvbuf reuses.
    temp.close();
    tf = temp.open("rb");
    if (!tf) return JPLIB_error(&s, "\n\nError: cannot read from temp file\n\n");
    std::setvbuf(tf, tbuf.data(), _IOFBF, tbuf.size());
    const int orows = s.transpose ? cols : rows, ocols = s.transpose ? rows : cols;
    JPBitStream in{};
    in.file = tf;
    int pred[JP_MAX_COMPONENTS] = {};
    // Second pass: MCUs in output order, DCs re-differenced, AC bits copied.
    for (int r = 0; r < orows; ++r)
        for (int c = 0; c < ocols; ++c) {
            // The forward transform is undone in reverse: transpose first, then the flips. For 3
            // rows by 4 columns with transpose and flip_v, output MCU (0, 0) comes from source row
            // 2, column 0, the bottom left corner, as in a clockwise quarter turn.
            int sr = s.transpose ? c : r, sc = s.transpose ? r : c;
            if (s.flip_h) sc = cols - 1 - sc;
            if (s.flip_v) sr = rows - 1 - sr;
            // Uses the full source width, not cols, since the first pass numbered the dropped
            // column too.
            int m = sr * s.mcu_cols + sc;
            if (std::fseek(tf, pos[std::size_t(m)], SEEK_SET) != 0) return JPLIB_error(&s, "\n\nError: cannot read from temp file\n\n");
            // Bits left over from the MCU read before would otherwise be put in front of this one.
            IO_initinbits(&in);
            for (int b = 0; b < nb; ++b) {
                std::int16_t dc[64] = {};
                // The cast to 16 bits restores the sign of a negative DC. Reading through the JPEG
                // variant removes the zeros that were stuffed on writing.
                int v = std::int16_t(IO_inbits_jpeg(16, &in));
                int comp = o.block_comp[b];
                // Predictions are kept per component and run through the whole image, as the
                // output has no restart intervals to reset them.
                dc[0] = std::int16_t(v - pred[comp]);
                pred[comp] = v;
                if (JP_encode_DC(dc, o.block_dc[b], &o) < 0) return pass_on(s, o);
                int n = ac_bits[std::size_t(m) * std::size_t(nb) + std::size_t(b)];
                // Copies the AC code in pieces within the 24-bit limit of a call: 37 bits go as
                // 16, 16 and 5.
                for (; n >= 16; n -= 16) IO_outbits_jpeg(IO_inbits_jpeg(16, &in), 16, &o.out);
                if (n > 0) IO_outbits_jpeg(IO_inbits_jpeg(n, &in), n, &o.out);
            }
        }
    temp.close();
    // No MCU passes through this writer; it serves to finish the scan, whose bits were written
    // straight to o.out.
    ScanWriter w(o, 0);
    return w.finish() < 0 ? pass_on(s, o) : 0;
}

int JP_write_ecm(JPState* state, int colour) {
    if (!state || !state->outfile) return JPLIB_error(state, "Error: JP_write_ecm needs an output\n");
    JPState& s = *state;
    bool mono = s.components == 1 && s.mcu_blocks == 1;
    bool six = s.components == 3 && s.mcu_blocks == 6 && s.layout == 0;
    if (!mono && !six)
        return JPLIB_error(&s, "Error: ECM can only be applied to the following:\n\tMonochrome image\n\tJFIF image in YCbCr under 4:1:1 decimation\n\tColor Fax image in CIELAB under 4:1:1 decimation\n");
    if (six && s.block_ac[4] != s.block_ac[5])
        JPLIB_message(colour ? "Something fishy on the encoding of chrominance channels! \nWhile one chrominance image uses a chrominance Huffman table,\nthe other one uses the table used for luminance.\nComputing ECM anyway.\n"
                             : "Something fishy on the encoding of chrominance channels!\nWhile one chrominance image uses a chrominance Huffman table,\nthe other one uses the table used for luminance.\nComputing ECM anyway.\n");
    std::vector<int> bits;
    if (block_costs(s, bits, nullptr) < 0) return -1;
    FILE* f = s.outfile;
    char text[600];
    bool col = six && colour;
    // The map has one pixel per luminance block, so a six-block MCU gives two pixels each way.
    int w = mono ? s.mcu_cols : 2 * s.mcu_cols, h = mono ? s.mcu_rows : 2 * s.mcu_rows;
    if (col)
        std::snprintf(text, sizeof text,
                      "\nversion:2.1\n\n[Raster]\npixels: %d\nscanlines: %d\n\n[Encoding]\ninterleave: scanline\n\nimageParts: 3 0 0\nbits/sample: 8 8 8\nbytes/sl: %d %d %d\n\n[JpEcm]\npixels: %d\nscanlines: %d\n\n[Photometry]\n%s",
                      w, h, w, w, w, s.samples, s.lines, s.g3fax ? "name: faxlab\n\n[End]" : "name: YCbCr\n\n[End]");
    else
        std::snprintf(text, sizeof text,
                      "\nversion:2.1\n\n[Raster]\npixels: %d\nscanlines: %d\n\n[Encoding]\ninterleave: scanline\nimageParts: 1 0 0\nbits/sample: 8\nbytes/sl: %d\n\n[JpEcm]\npixels: %d\nscanlines: %d\n\n[Photometry]\nname: grayLinear\n\n[End]",
                      w, h, w, s.samples, s.lines);
    std::fputs("[ID]\nformat: internal\nbinary: ", f);
    // The four zero bytes are written one by one because a string function would stop at the
    // first.
    std::fputc(0, f), std::fputc(0, f), std::fputc(0, f), std::fputc(0, f);
    std::fputs(text, f);
    std::fputc(12, f);
    std::fputc('\n', f);
    auto cost = [&](int m, int b) { return bits[std::size_t(m) * std::size_t(s.mcu_blocks) + std::size_t(b)]; };
    std::vector<std::uint8_t> line(static_cast<std::size_t>(w));
    for (int r = 0; r < s.mcu_rows; ++r) {
        if (mono) {
            // Costs above 255 bits are held at 255 to fit a byte.
            for (int c = 0; c < w; ++c) line[std::size_t(c)] = std::uint8_t(std::min(cost(r * s.mcu_cols + c, 0), 255));
            std::fwrite(line.data(), 1, line.size(), f);
            continue;
        }
        // Each MCU row makes two map lines: blocks 0 and 1 for the upper one, 2 and 3 for the
        // lower.
        for (int half = 0; half < 2; ++half) {
            for (int c = 0; c < s.mcu_cols; ++c)
                for (int x = 0; x < 2; ++x)
                    line[std::size_t(2 * c + x)] = std::uint8_t(std::min(cost(r * s.mcu_cols + c, 2 * half + x), 255));
            std::fwrite(line.data(), 1, line.size(), f);
            if (!col) continue;
            // In colour, each luminance line is followed by one line for each chroma block. As a
            // chroma block covers the whole MCU, its value fills two pixels and is repeated in
            // both halves.
            for (int ch = 4; ch < 6; ++ch) {
                for (int c = 0; c < s.mcu_cols; ++c)
                    line[std::size_t(2 * c)] = line[std::size_t(2 * c + 1)] =
                        std::uint8_t(std::min(cost(r * s.mcu_cols + c, ch), 127) + 128);
                std::fwrite(line.data(), 1, line.size(), f);
            }
        }
    }
    return std::fflush(f) != 0 || std::ferror(f) ? JPLIB_error(&s, "Error: writing the ECM failed\n") : 0;
}

int JP_print_blocks(JPState* state) {
    if (!state || !state->outfile) return JPLIB_error(state, "Error: JP_print_blocks needs an output\n");
    JPState& s = *state;
    ScanReader reader(s, s.restart_interval);
    std::vector<std::int16_t> blocks(std::size_t(s.mcu_blocks) * 64);
    std::vector<int> bits(std::size_t(s.mcu_blocks));
    for (int m = 0; m < s.mcus; ++m) {
        if (reader.read_mcu(m, blocks.data(), bits.data()) < 0) return -1;
        for (int b = 0; b < s.mcu_blocks; ++b) {
            const std::int16_t* blk = &blocks[std::size_t(b) * 64];
            std::fprintf(s.outfile, "\nMCU %d Block %d \n", m, b);
            for (int v = 0; v < 8; ++v) {
                // Coefficients are held in zigzag order and printed as rows and columns of
                // frequency.
                for (int u = 0; u < 8; ++u) std::fprintf(s.outfile, "%5d ", blk[natural_to_zigzag[8 * v + u]]);
                std::fprintf(s.outfile, "\n");
            }
            std::fprintf(s.outfile, "DC value: %d  --- Bits/block %d\n", blk[0], bits[std::size_t(b)]);
        }
    }
    return std::ferror(s.outfile) ? JPLIB_error(&s, "Error: writing the block dump failed\n") : 0;
}

int modify_jpeg_header(int drop_app, int drop_com, int add_jfif, int add_g3fax, int com_count,
                       const char* const* com_files, int app_count, const int* app_numbers,
                       const char* const* app_files, int restart_interval, FILE* input, FILE* output) {
    if (!output) return JPLIB_error(nullptr, "Error: no output file\n");
    if (restart_interval > 65535) return JPLIB_error(nullptr, "Error: restart interval %d above 65535\n", restart_interval);
    StatePtr in = open_file(input, "input");
    if (!in) return -1;
    // The output state owns copies of the input's markers, so the changes below leave the input
    // state as read.
    StatePtr out = output_state(*in, output);
    if (!out) return -1;
    JPState& o = *out;
    // Dropping comes before adding, so markers given in the same call survive.
    if (drop_app) {
        std::free(o.app_markers);
        o.app_markers = nullptr;
        o.app_length = 0;
    }
    if (drop_com) {
        std::free(o.com_markers);
        o.com_markers = nullptr;
        o.com_length = 0;
    }
    std::vector<std::uint8_t> data;
    for (int i = 0; i < com_count; ++i) {
        if (!com_files || !com_files[i] || !read_whole(com_files[i], data))
            return JPLIB_error(&o, "Error: cannot read the comment file %s\n", com_files && com_files[i] ? com_files[i] : "(null)");
        // A zero byte is added after the file's content and counts towards the marker's length.
        data.push_back(0);
        if (!append_marker(o.com_markers, o.com_length, 0xFE, data))
            return JPLIB_error(&o, "Error: comment file %s is too long for a marker\n", com_files[i]);
    }
    if (add_jfif) {
        const std::uint8_t jfif[] = {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
        if (!append_marker(o.app_markers, o.app_length, 0xE0, std::vector<std::uint8_t>(jfif, jfif + sizeof jfif)))
            return JPLIB_error(&o, "Not enough memory\n");
        o.jfif = 1;
    }
    if (add_g3fax) {
        const std::uint8_t g3[] = {'G', '3', 'F', 'A', 'X', 0, 0x07, 0xCA, 0x00, 0xC8};
        if (!append_marker(o.app_markers, o.app_length, 0xE1, std::vector<std::uint8_t>(g3, g3 + sizeof g3)))
            return JPLIB_error(&o, "Not enough memory\n");
        o.g3fax = 1;
    }
    for (int i = 0; i < app_count; ++i) {
        if (!app_numbers || app_numbers[i] < 0 || app_numbers[i] > 15)
            return JPLIB_error(&o, "Error: APP marker number outside 0-15\n");
        if (!app_files || !app_files[i] || !read_whole(app_files[i], data))
            return JPLIB_error(&o, "Error: cannot read the APP file %s\n", app_files && app_files[i] ? app_files[i] : "(null)");
        data.push_back(0);
        if (!append_marker(o.app_markers, o.app_length, 0xE0 + app_numbers[i], data))
            return JPLIB_error(&o, "Error: APP file %s is too long for a marker\n", app_files[i]);
    }
    // A negative interval means the scan is not re-coded. Zero or more leads to the re-coding at
    // the end, with that interval in the new header.
    if (restart_interval < 0) {
        JP_printinfo(in.get());
        // The scan is copied as it is, so its tables and interval stay the input's.
        StatePtr copy = copy_state(*in);
        if (!copy) return JPLIB_error(&o, "Not enough memory\n");
        // The edited marker buffers change places with the copy's own. Each state then frees what
        // it holds, and no buffer is freed twice.
        std::swap(copy->app_markers, o.app_markers), std::swap(copy->app_length, o.app_length);
        std::swap(copy->com_markers, o.com_markers), std::swap(copy->com_length, o.com_length);
        copy->outfile = output;
        if (JP_writeheader(copy.get()) < 0) return -1;
        // The header must be written first; the input is then placed at its scan, and all bytes
        // from there to the end of the file follow unchanged.
        if (std::fseek(input, in->scan_start, SEEK_SET) != 0) return JPLIB_error(&o, "Error: cannot seek in the input\n");
        char buf[8192];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, input)) > 0;)
            if (std::fwrite(buf, 1, n, output) != n) return JPLIB_error(&o, "Error: writing the output failed\n");
        return std::fflush(output) != 0 ? JPLIB_error(&o, "Error: writing the output failed\n") : 0;
    }
    o.restart_interval = restart_interval;
    if (JP_writeheader(&o) < 0) return -1;
    return recode(*in, o, false, 0.0f, true);
}

// Adds one block to three running sums weighted by zigzag position, and counts it if it can carry
// a bit. With DC 5, a first AC of -3 and zeros after it, the sums grow by 6, 1 and 2. flip_parity
// changes none of the three, as it keeps signs, nonzero positions and halved magnitudes.
void get_CRCdata(const std::int16_t* block, int* sums, int threshold, int* count) {
    if (!block || !sums || !count) return;
    long long s1 = block[0], s2 = block[0] > 0, s3 = block[0] != 0, eligible_sum = 0;
    for (int i = 1; i < 64; ++i) {
        int a = std::abs(int(block[i]));
        s1 += (long long)i * (a / 2);
        s2 += block[i] > 0 ? i : 0;
        s3 += block[i] != 0 ? i : 0;
        eligible_sum += a / 2;
    }
    // The sums of a large image pass int; they stop at its limit.
    auto add = [](int& to, long long v) { to = int(std::clamp((long long)to + v, (long long)INT_MIN, (long long)INT_MAX)); };
    add(sums[0], s1);
    add(sums[1], s2);
    add(sums[2], s3);
    // The same test as eligible(), so the count equals the number of blocks that embedding can use
    // at this threshold.
    if (eligible_sum >= threshold && *count < INT_MAX) ++*count;
}

int process_embedding(int kind, int threshold, FILE* payload, FILE* result, FILE* input, FILE* output) {
    if (kind < 1 || kind > 3) return JPLIB_error(nullptr, "Hey! Forgot to bind action to 1,2,3!!!\n");
    // A threshold of at least 1 means an eligible block has a magnitude of 2 or more, which
    // flip_parity can always change.
    if (threshold < 1) return JPLIB_error(nullptr, "Error: embedding threshold %d below 1\n", threshold);
    StatePtr in = open_file(input, "input");
    if (!in) return -1;
    JPState& s = *in;
    ScanReader reader(s, s.restart_interval);
    std::vector<std::int16_t> blocks(std::size_t(s.mcu_blocks) * 64);
    if (kind == 3) {
        if (!result) return JPLIB_error(&s, "Error: no result file\n");
        int sums[3] = {}, count = 0, pred[JP_MAX_COMPONENTS] = {};
        for (int m = 0; m < s.mcus; ++m) {
            if (reader.read_mcu(m, blocks.data()) < 0) return -1;
            // Coded DC differences start from 0 at each restart interval, so the predictions are
            // reset at the same MCUs.
            if (s.restart_interval > 0 && m % s.restart_interval == 0) std::memset(pred, 0, sizeof pred);
            for (int b = 0; b < s.mcu_blocks; ++b) {
                std::int16_t* blk = &blocks[std::size_t(b) * 64];
                int c = s.block_comp[b], dc = blk[0];
                blk[0] = std::int16_t(dc - pred[c]);  // the DC as coded
                // The prediction takes the saved absolute value, since blk[0] has just been
                // overwritten with the difference.
                pred[c] = dc;
                get_CRCdata(blk, sums, threshold, &count);
            }
        }
        std::fprintf(result, "Capacity = %d bits\nSum 1 = %d\nSum 2 = %d\nSum 3 = %d\n", count, sums[0], sums[1], sums[2]);
        return std::fflush(result) != 0 ? JPLIB_error(&s, "Error: writing the result failed\n") : 0;
    }
    if (kind == 2) {
        if (!result) return JPLIB_error(&s, "Error: no result file\n");
        // The first 32 bits hold a 16-bit signature and a 16-bit byte length, high bit first. need
        // begins with these and grows once the length is known: a length of 3 makes it 56.
        long need = 32, got = 0;
        std::uint32_t head = 0;
        int byte = 0, nbits = 0;
        for (int m = 0; m < s.mcus && got < need; ++m) {
            if (reader.read_mcu(m, blocks.data()) < 0) return -1;
            for (int b = 0; b < s.mcu_blocks && got < need; ++b) {
                const std::int16_t* blk = &blocks[std::size_t(b) * 64];
                if (!eligible(blk, threshold)) continue;
                int bit = parity(blk);
                if (got < 32) {
                    head = (head << 1) | std::uint32_t(bit);
                    // After exactly 16 bits head holds the signature alone and can be compared
                    // directly. Checking now avoids reading a length from an image without a
                    // payload.
                    if (++got == 16 && head != JP_EMBED_SIGNATURE)
                        return JPLIB_error(&s, "Signature missing from embedded data. Got %08X.\n", head);
                    // The mask removes the signature, which has moved to the upper half of head.
                    if (got == 32) need = 32 + 8L * (head & 0xFFFF);
                    continue;
                }
                byte = (byte << 1) | bit;
                ++got;
                // Payload bits fill a byte from the top, the order in which bit_at hands them out.
                if (++nbits == 8) {
                    std::fputc(byte, result);
                    byte = nbits = 0;
                }
            }
        }
        if (got < need) return JPLIB_error(&s, "Error: the image ended after %ld of %ld embedded bits\n", got, need);
        return std::fflush(result) != 0 ? JPLIB_error(&s, "Error: writing the result failed\n") : 0;
    }
    if (!payload || !output) return JPLIB_error(&s, "Error: embedding needs a payload and an output\n");
    long length = file_size(payload);
    if (length < 0) return JPLIB_error(&s, "Error: cannot measure the payload\n");
    // The length field in the embedded header has 16 bits.
    if (length > 65535) return JPLIB_error(&s, "Error: payload of %ld bytes; at most 65535 can be embedded\n", length);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(length));
    if (length > 0 && std::fread(data.data(), 1, data.size(), payload) != data.size())
        return JPLIB_error(&s, "Error: cannot read the payload\n");
    const long need = 32 + 8 * length;
    long capacity = 0;
    // A first pass counts the eligible blocks before any output is written, so an image that is
    // too small leaves the output file untouched.
    for (int m = 0; m < s.mcus; ++m) {
        if (reader.read_mcu(m, blocks.data()) < 0) return -1;
        for (int b = 0; b < s.mcu_blocks; ++b) capacity += eligible(&blocks[std::size_t(b) * 64], threshold);
    }
    if (capacity < need) return JPLIB_error(&s, "Error: the image can carry %ld bits; %ld are needed\n", capacity, need);
    rewind_scan(s);
    StatePtr out = output_state(s, output);
    if (!out) return -1;
    if (JP_writeheader(out.get()) < 0) return -1;
    ScanReader again(s, s.restart_interval);
    ScanWriter writer(*out, out->restart_interval);
    // Gives bit i of the embedded stream: signature, length, then payload, each from its highest
    // bit. Bit 32 is the top bit of the first payload byte. An empty payload stops at 32, so data
    // is not touched.
    auto bit_at = [&](long i) {
        if (i < 16) return int((JP_EMBED_SIGNATURE >> (15 - i)) & 1);
        if (i < 32) return int((length >> (31 - i)) & 1);
        long j = i - 32;
        return (data[std::size_t(j / 8)] >> (7 - j % 8)) & 1;
    };
    long placed = 0;
    for (int m = 0; m < s.mcus; ++m) {
        if (again.read_mcu(m, blocks.data()) < 0) return -1;
        // Once all bits are placed, the remaining blocks are coded as they were.
        for (int b = 0; b < s.mcu_blocks && placed < need; ++b) {
            std::int16_t* blk = &blocks[std::size_t(b) * 64];
            // Ineligible blocks use up no bit. The extracting pass skips the same blocks, because
            // flip_parity keeps each block's eligibility.
            if (!eligible(blk, threshold)) continue;
            // A block whose parity already matches is left alone; otherwise one coefficient
            // changes by 1.
            if (parity(blk) != bit_at(placed) && !flip_parity(blk)) return JPLIB_error(&s, "Shouldnt get here\n");
            ++placed;
        }
        if (writer.write_mcu(m, blocks.data()) < 0) return -1;
    }
    return writer.finish();
}

}  // extern "C"
