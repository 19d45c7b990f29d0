// The JPEG toolkit's header reader, writer and printer (baseline, one SOF0 frame and one
// interleaved scan; ITU-T T.81 Annex B).
//
// Exports JP_readheader, JP_writeheader and JP_printinfo.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/jpegtk.h"
#include "qeng_io.h"

namespace imgforge::jpegtk {

// Reads a baseline JPEG header into a JPState, writes a header from such a state, and prints its
// contents. JP_readheader loops over markers and passes payloads to read_frame, read_dht, read_dqt
// and read_scan, stopping once a scan header is accepted. read_scan resolves ids and selectors
// against what earlier segments stored, so the frame and tables must come first; it then derives
// the MCU geometry. append_marker keeps APPn and COM segments as complete marker bytes in a
// realloc-grown buffer, which stays valid and unchanged on failure, and JP_writeheader copies
// those bytes out as they are.
bool append_marker(std::uint8_t*& buf, int& length, int code, const std::vector<std::uint8_t>& data) {
    if (data.size() + 2 > 65535) return false;
    std::size_t add = data.size() + 4;
    if (std::size_t(length) + add > (1u << 24)) return false;  // 16 MiB of markers is plenty
    auto* p = static_cast<std::uint8_t*>(std::realloc(buf, std::size_t(length) + add));
    if (!p) return false;
    buf = p;
    std::uint8_t* q = p + length;
    q[0] = 0xFF;
    q[1] = std::uint8_t(code);
    q[2] = std::uint8_t((data.size() + 2) >> 8);
    q[3] = std::uint8_t(data.size() + 2);
    if (!data.empty()) std::memcpy(q + 4, data.data(), data.size());
    length += int(add);
    return true;
}

}  // namespace imgforge::jpegtk

using namespace imgforge::jpegtk;

namespace {

// Reads a segment's length and payload; false at the end of the file.
bool read_segment(JPBitStream& in, std::vector<std::uint8_t>& data) {
    // The high byte must be read first, and the separate declarators guarantee that order. The
    // stored length counts its own two bytes, so 00 02 gives an empty payload and a smaller value
    // is refused before the subtraction could go negative.
    int hi = IO_inbyte(&in), lo = IO_inbyte(&in);
    if (hi < 0 || lo < 0) return false;
    int len = (hi << 8) | lo;
    if (len < 2) return false;
    data.resize(std::size_t(len - 2));
    return data.empty() || std::fread(data.data(), 1, data.size(), in.file) == data.size();
}

// ITU-T T.81 C.2: the canonical codes of BITS must fit their lengths (Kraft), or the
// decoder tables indexed by 16-bit prefixes would be overrun.
bool kraft_ok(const std::uint8_t* bits) {
    // Before each test, code is the number of prefixes of length l used up so far, and the shift
    // carries it to the next length. With one 1-bit code and three 2-bit codes it goes 1, then 2 +
    // 3 = 5, which exceeds 4 and fails. Exactly filling a length (code equal to 1 << l) passes.
    std::uint32_t code = 0;
    for (int l = 1; l <= 16; ++l) {
        code += bits[l - 1];
        if (code > (1u << l)) return false;
        code <<= 1;
    }
    return true;
}

// One segment may hold several tables back to back, so the loop runs until the payload is used up.
// Each table is checked in full before its arrays are touched, but tables stored earlier in the
// same segment stay stored if a later one fails.
int read_dht(JPState& s, const std::vector<std::uint8_t>& d) {
    std::size_t p = 0;
    while (p < d.size()) {
        int tc = d[p++];
        std::uint8_t *bits, *vals;
        int* have;
        bool dc;
        // The high nibble of the byte selects DC (0) or AC (1) and the low nibble the destination,
        // 0 or 1. Only these four combinations have storage in the state.
        switch (tc) {
        case 0x00: bits = s.dc_lum_bits, vals = s.dc_lum_val, have = &s.have_dc_lum, dc = true; break;
        case 0x01: bits = s.dc_chr_bits, vals = s.dc_chr_val, have = &s.have_dc_chr, dc = true; break;
        case 0x10: bits = s.ac_lum_bits, vals = s.ac_lum_val, have = &s.have_ac_lum, dc = false; break;
        case 0x11: bits = s.ac_chr_bits, vals = s.ac_chr_val, have = &s.have_ac_chr, dc = false; break;
        default: return JPLIB_error(&s, "Error: invalid data in DHT marker.\n");
        }
        // p never passes d.size(), so this unsigned subtraction cannot wrap. The same holds for
        // the later check, which subtracts 16 more only after this one has passed.
        if (d.size() - p < 16) return JPLIB_error(&s, "Error: invalid data in DHT marker.\n");
        int sum = 0;
        for (int i = 0; i < 16; ++i) sum += d[p + std::size_t(i)];
        // The symbol count is the sum of the 16 length counts. The limits of 12 and 176 also keep
        // the copy below inside the 16 and 256 bytes cleared for DC and AC values.
        if (dc && sum > 12)
            return JPLIB_error(&s, tc == 0 ? "Error: wrong values for DC luminance Huffman tables.\n"
                                          : "Error: wrong values for DC chrominance Huffman tables.\n");
        if (!dc && sum > 176)
            return JPLIB_error(&s, tc == 0x10 ? "Error: wrong values for AC luminance Huffman tables. %d\n"
                                             : "Error: wrong values for AC chrominance Huffman tables. %d\n",
                               sum);
        if (d.size() - p - 16 < std::size_t(sum)) return JPLIB_error(&s, "Error: invalid data in DHT marker.\n");
        if (!kraft_ok(&d[p])) return JPLIB_error(&s, "Error: Huffman table %02X has more codes than its lengths hold.\n", tc);
        for (int i = 0; i < sum; ++i) {
            int v = d[p + 16 + std::size_t(i)];
            // Baseline: DC categories 0-11, AC sizes 0-10 (ITU-T T.81 F.1.2).
            if ((dc && v > 11) || (!dc && (v & 15) > 10))
                return JPLIB_error(&s, "Error: Huffman table %02X holds the non-baseline symbol %02X.\n", tc, v);
        }
        // Clearing first removes the tail of a longer table defined earlier for the same
        // destination. JP_printinfo prints a fixed number of values, so leftovers would show up
        // there.
        std::memset(bits, 0, 16);
        std::memset(vals, 0, dc ? 16 : 256);
        std::memcpy(bits, &d[p], 16);
        std::memcpy(vals, &d[p + 16], std::size_t(sum));
        *have = 1;
        // Step over the 16 counts and the symbols to reach the next table's selector byte, if
        // there is one.
        p += 16 + std::size_t(sum);
    }
    return 0;
}

// Stores the frame's size and its per-component fields in frame order. read_scan later looks them
// up by component id, because the scan is matched by id and not by position.
int read_frame(JPState& s, const std::vector<std::uint8_t>& d) {
    if (s.seen_frame) return JPLIB_error(&s, "Error: Extra frame marker found.\n");
    s.seen_frame = 1;
    if (d.size() < 6) return JPLIB_error(&s, "Error: Header (frame marker data) seems to be corrupted\n");
    s.precision = d[0];
    s.lines = (d[1] << 8) | d[2];
    s.samples = (d[3] << 8) | d[4];
    s.components = d[5];
    // The segment length must be 8 + 3 per component, so three components need 17, which is a
    // 15-byte payload. This exact match is what makes the indexing in the loop below stay within
    // d.
    if (d.size() + 2 != std::size_t(8 + 3 * s.components) || s.components == 0 || s.samples == 0)
        return JPLIB_error(&s, "Error: Header (frame marker data) seems to be corrupted\n");
    // Checked before the loop because the frame arrays are filled up to this count.
    if (s.components > JP_MAX_COMPONENTS)
        return JPLIB_error(&s, "Error: %d components in the frame; at most 4 are handled.\n", s.components);
    for (int i = 0; i < s.components; ++i) {
        s.frame_id[i] = d[6 + 3 * std::size_t(i)];
        s.frame_hv[i] = d[7 + 3 * std::size_t(i)];
        s.frame_tq[i] = d[8 + 3 * std::size_t(i)];
        // Horizontal factor in the high nibble, vertical in the low one: 0x21 means 2 across and 1
        // down.
        int h = s.frame_hv[i] >> 4, v = s.frame_hv[i] & 15;
        if (h < 1 || h > 4 || v < 1 || v > 4)
            return JPLIB_error(&s, "Error: component %d has sampling factors %dx%d outside 1-4.\n", i, h, v);
        // The identifier later indexes the four-entry tables and qt_defined, so it has to stay in
        // 0-3.
        if (s.frame_tq[i] > 3) return JPLIB_error(&s, "Error: Illegal Q table identifier.\n");
    }
    // Zero lines means that the height would follow in a DNL marker after the scan. The MCU row
    // count needs it up front, so this is an error, with dnl left set for JP_printinfo to show.
    if (s.lines == 0) {
        s.dnl = 1;
        return JPLIB_error(&s, "Error: I do not support DNL right now. Ask Dorran to fix it!\n");
    }
    return 0;
}

// Collects tables in the caller's scratch array, indexed by their identifier in the file. A later
// definition of the same identifier replaces the earlier one, and read_scan copies the tables in
// use into the state.
int read_dqt(JPState& s, const std::vector<std::uint8_t>& d, std::uint8_t tables[4][64]) {
    // Each 8-bit table takes 65 bytes, one selector and 64 steps, so a 130-byte payload holds two.
    std::size_t count = d.size() / 65;
    if (count > 4) return JPLIB_error(&s, "Error: DQT field has more tables than allowed.\n");
    s.seen_dqt = 1;
    for (std::size_t t = 0; t < count; ++t) {
        const std::uint8_t* p = &d[t * 65];
        // The selector's high nibble is the element precision; a nonzero one means 16-bit steps,
        // which do not fit the 65-byte stride. The low nibble is the identifier tested next.
        if (p[0] > 15) return JPLIB_error(&s, "Error: I just can handle 8 bit Q table data.\n");
        if (p[0] > 3) return JPLIB_error(&s, "Error: Illegal Q table identifier.\n");
        // A zero step is not a quantiser and would divide by zero when requantising.
        for (int k = 1; k <= 64; ++k)
            if (p[k] == 0) return JPLIB_error(&s, "Error: Q table %d has a zero entry.\n", p[0]);
        // The steps keep the order they have in the file, and JP_writeheader emits them in that
        // same order.
        std::memcpy(tables[p[0]], p + 1, 64);
        s.qt_defined[p[0]] = 1;
    }
    return 0;
}

// Turns the scan header into the per-component and per-block tables of the state. From here on,
// hsamp, vsamp, qtables and the comp_ arrays are indexed by position in the scan, not in the
// frame.
int read_scan(JPState& s, const std::vector<std::uint8_t>& d, std::uint8_t tables[4][64]) {
    if (!s.seen_frame) return JPLIB_error(&s, "Error: scan header before the frame header.\n");
    // All frame components must be in this one scan; a file that splits them over several scans is
    // refused here.
    if (d.empty() || d[0] != s.components)
        return JPLIB_error(&s, "Error: number of components in scan and frame headers do not match.\n");
    if (d.size() != std::size_t(4 + 2 * s.components))
        return JPLIB_error(&s, "Error: scan header length does not match its component count.\n");
    for (int i = 0; i < s.components; ++i) {
        s.scan_id[i] = d[1 + 2 * std::size_t(i)];
        s.scan_td[i] = d[2 + 2 * std::size_t(i)] >> 4;
        s.scan_ta[i] = d[2 + 2 * std::size_t(i)] & 15;
    }
    // Index of the three bytes after the component list, 7 for three components. The length check
    // above guarantees that e + 2 is the last byte. Unexpected values there bring a message and do
    // not stop the read.
    std::size_t e = 1 + 2 * std::size_t(s.components);
    if (d[e] != 0 || d[e + 1] != 63 || d[e + 2] != 0)
        JPLIB_message(";-) Scan header contains data not pertaining to baseline.\n");
    // This ends the loop in JP_readheader, provided that the checks below succeed.
    s.seen_scan = 1;
    s.block_size = 8;
    s.block_coefs = 64;

    // The identifiers as the file gives them, kept so that components sharing a table can be
    // recognised below.
    int tq_of[JP_MAX_COMPONENTS] = {};
    for (int i = 0; i < s.components; ++i) {
        int f = -1;
        // The first frame component with a matching id wins.
        for (int j = 0; j < s.components && f < 0; ++j)
            if (s.frame_id[j] == s.scan_id[i]) f = j;
        if (f < 0) return JPLIB_error(&s, "Error: scan component %d is not in the frame.\n", s.scan_id[i]);
        int tq = s.frame_tq[f];
        if (!s.qt_defined[tq]) return JPLIB_error(&s, "Error: Q table %d is used but never defined.\n", tq);
        int td = s.scan_td[i], ta = s.scan_ta[i];
        if (td > 1 || ta > 1) return JPLIB_error(&s, "Error: component %d uses Huffman table %d/%d; baseline has 0 and 1.\n", i, td, ta);
        if ((td == 0 && !s.have_dc_lum) || (td == 1 && !s.have_dc_chr) || (ta == 0 && !s.have_ac_lum) ||
            (ta == 1 && !s.have_ac_chr))
            return JPLIB_error(&s, "Error: component %d uses a Huffman table that was never defined.\n", i);
        // One component is coded non-interleaved: one block per MCU whatever its factors.
        s.hsamp[i] = s.components == 1 ? 1 : s.frame_hv[f] >> 4;
        s.vsamp[i] = s.components == 1 ? 1 : s.frame_hv[f] & 15;
        std::memcpy(s.qtables[i], tables[tq], 64);
        tq_of[i] = tq;
        // comp_qt names the first component that uses the same table, not a dense table number.
        // File identifiers 0, 1, 1 give 0, 1, 1 and a count of 2, while 0, 0, 1 give 0, 0, 2, also
        // with a count of 2. A component with comp_qt[i] == i is therefore the owner of a distinct
        // table, the test used when writing and printing.
        int number = i;
        for (int j = 0; j < i; ++j)
            if (tq_of[j] == tq) {
                number = s.comp_qt[j];
                break;
            }
        if (number == i) ++s.qtable_count;
        s.comp_qt[i] = number;
        s.comp_dc[i] = td;
        s.comp_ac[i] = ta;
    }
    s.huff_complete = s.components == 1 ? (s.have_dc_lum && s.have_ac_lum)
                                        : (s.have_dc_lum && s.have_ac_lum && s.have_dc_chr && s.have_ac_chr);

    // Lists the MCU's blocks component by component. Factors 2x2, 1x1, 1x1 give six blocks with
    // block_comp 0, 0, 0, 0, 1, 2.
    int nb = 0, hmax = 1, vmax = 1;
    for (int i = 0; i < s.components; ++i) {
        for (int b = 0; b < s.hsamp[i] * s.vsamp[i]; ++b) {
            // Tested before each store because the block arrays are filled up to this limit.
            if (nb >= JP_MAX_MCU_BLOCKS) return JPLIB_error(&s, "Error: number of blocks in an MCU exceeds specs.\n");
            s.block_comp[nb] = i;
            s.block_qt[nb] = s.comp_qt[i];
            s.block_dc[nb] = s.comp_dc[i];
            s.block_ac[nb] = s.comp_ac[i];
            ++nb;
        }
        hmax = std::max(hmax, s.hsamp[i]);
        vmax = std::max(vmax, s.vsamp[i]);
    }
    s.mcu_blocks = nb;
    s.mcu_coefs = nb * 64;
    // An MCU spans eight pixels per unit of the largest factor, and partial MCUs at the right and
    // bottom edges count as whole ones. With factors up to 2x2, an image of 200 samples by 100
    // lines has 16x16 MCUs, (200 + 15) / 16 = 13 columns and (100 + 15) / 16 = 7 rows, 91 in all.
    s.mcu_height = 8 * vmax;
    s.mcu_width = 8 * hmax;
    s.mcu_rows = (s.lines + s.mcu_height - 1) / s.mcu_height;
    s.mcu_cols = (s.samples + s.mcu_width - 1) / s.mcu_width;
    s.mcus = s.mcu_rows * s.mcu_cols;
    // A second copy of the tables as they were read, separate from qtables.
    std::memcpy(s.qtables_read, s.qtables, sizeof s.qtables);
    // Every component has at least one block, so equality means one block each and the layout is
    // the component count. Layout 0 is three components with 2x2 on the first; six blocks in total
    // then force 1x1 on the other two. It also needs a JFIF or G3FAX marker seen before the scan.
    // Anything else is -1.
    if (nb == s.components)
        s.layout = s.components;
    else if (s.components == 3 && nb == 6 && s.hsamp[0] == 2 && s.vsamp[0] == 2 && (s.jfif || s.g3fax))
        s.layout = 0;
    else
        s.layout = -1;
    return 0;
}

}  // namespace

extern "C" {

// Returns 0 with the file positioned just after the scan header. On failure the state may be
// partly filled, since each segment is stored as it is read.
int JP_readheader(JPState* state) {
    if (!state || !state->infile) return JPLIB_error(state, "Error: no input file\n");
    JPState& s = *state;
    s.in.file = s.infile;
    s.in.lookahead = s.in.marker = s.in.phantom = 0;
    IO_initinbits(&s.in);
    if (IO_inbyte(&s.in) != 0xFF || IO_inbyte(&s.in) != 0xD8)
        return JPLIB_error(&s, "Error: cannot recognize SOI marker\n");
    JPLIB_init_variables(&s);
    // The order and duplicate checks, the table count and the marker flags all build on these
    // starting values, so they are reset for each file.
    s.seen_scan = s.seen_frame = s.seen_dqt = s.huff_complete = s.seen_app = s.seen_com = 0;
    s.jfif = s.g3fax = s.dnl = 0;
    s.qtable_count = 0;
    std::memset(s.qt_defined, 0, sizeof s.qt_defined);
    // Scratch for the quantiser tables by file identifier. It must outlive the loop's iterations
    // because DQT segments come before the scan header that refers to them.
    std::uint8_t tables[4][64] = {};
    std::vector<std::uint8_t> d;
    while (!s.seen_scan) {
        int c;
        // Skips whatever precedes the next 0xFF. Markers that are reported without reading their
        // segment depend on this to pass over the bytes behind them.
        do {
            c = IO_inbyte(&s.in);
            if (c < 0) return JPLIB_error(&s, "Error: end of file before the scan header\n");
        } while (c != 0xFF);
        int m = IO_inbyte(&s.in);
        if (m < 0) return JPLIB_error(&s, "Error: end of file before the scan header\n");
        if (m < 0xC0) return JPLIB_error(&s, "Error:Invalid marker %X%X in header\n", m >> 4, m & 15);
        // Any APPn segment is kept whole, whether or not its contents are recognised, so that it
        // can be written out again.
        if (m >= 0xE0 && m <= 0xEF) {
            if (!read_segment(s.in, d)) return JPLIB_error(&s, "Error: end of file before the scan header\n");
            if (!append_marker(s.app_markers, s.app_length, m, d)) return JPLIB_error(&s, "Not enough memory\n");
            s.seen_app = 1;
            // Five bytes are compared, so the zero that ends "JFIF" or "JFXX" must be present too.
            // G3FAX below has five letters and is matched without a terminator.
            if (m == 0xE0 && d.size() >= 5 && (std::memcmp(d.data(), "JFIF", 5) == 0 || std::memcmp(d.data(), "JFXX", 5) == 0))
                s.jfif = 1;
            if (m == 0xE1 && d.size() >= 5 && std::memcmp(d.data(), "G3FAX", 5) == 0) s.g3fax = 1;
            continue;
        }
        switch (m) {
        case 0xC0:
            if (!read_segment(s.in, d)) return JPLIB_error(&s, "Error: end of file before the scan header\n");
            if (read_frame(s, d) < 0) return -1;
            break;
        case 0xC4:
            if (!read_segment(s.in, d)) return JPLIB_error(&s, "Error: end of file before the scan header\n");
            if (read_dht(s, d) < 0) return -1;
            break;
        case 0xCC: case 0xDC: case 0xDE: case 0xDF:
            JPLIB_message("Unnecessary marker (X'FF%02X') for baseline JPEG ;-)\n", m);
            break;
        case 0xD0: case 0xD1: case 0xD2: case 0xD3: case 0xD4: case 0xD5: case 0xD6: case 0xD7:
            JPLIB_message("Found restart marker in header. ignored until next marker ;-)\n");
            break;
        case 0xD8: JPLIB_message("Found extra SOI marker. ignored until next marker ;-)\n"); break;
        case 0xD9: return JPLIB_error(&s, "Error: EOI marker found too soon\n");
        case 0xDA:
            if (!read_segment(s.in, d)) return JPLIB_error(&s, "Error: end of file before the scan header\n");
            if (read_scan(s, d, tables) < 0) return -1;
            break;
        case 0xDB:
            if (!read_segment(s.in, d)) return JPLIB_error(&s, "Error: end of file before the scan header\n");
            if (read_dqt(s, d, tables) < 0) return -1;
            break;
        case 0xDD:
            JPLIB_message("Code might not be ready yet to use restart markers!!\n");
            if (!read_segment(s.in, d)) return JPLIB_error(&s, "Error: end of file before the scan header\n");
            if (d.size() != 2) return JPLIB_error(&s, "Error: wrong restart marker data.\n");
            // The interval is big-endian and counts MCUs: bytes 00 10 mean a restart marker after
            // every 16.
            s.restart_interval = (d[0] << 8) | d[1];
            break;
        case 0xF0: case 0xFF: return JPLIB_error(&s, "Error: Illegal marker (X'FF%02X') in header\n", m);
        case 0xFE:
            if (!read_segment(s.in, d)) return JPLIB_error(&s, "Error: end of file before the scan header\n");
            if (!append_marker(s.com_markers, s.com_length, m, d)) return JPLIB_error(&s, "Not enough memory\n");
            s.seen_com = 1;
            break;
        // Codes F1 to FD are reserved. What else arrives here lies in C1 to CF, without C4 and CC,
        // and stands for frame types other than baseline or for the reserved C8.
        default:
            if (m > 0xF0) return JPLIB_error(&s, "Error: Reserved marker (X'FF%02X') in header\n", m);
            return JPLIB_error(&s, "Error: Marker (X'FF%02X') indicates non baseline JPEG.", m);
        }
    }
    // The scan segment was the last thing read, so this is the offset of the first byte of
    // entropy-coded data.
    s.scan_start = std::ftell(s.infile);
    return 0;
}

// Writes the header in the order SOI, APPn, COM, SOF0, DHT, DQT, DRI, SOS. The table and component
// data must already be in the state, in the form that read_scan produces.
int JP_writeheader(JPState* state) {
    if (!state || !state->outfile) return JPLIB_error(state, "Error: no output file\n");
    JPState& s = *state;
    // Lines, samples and the restart interval go out as 16-bit fields, so larger values could not
    // be represented. Zero lines would announce a DNL marker.
    if (s.components < 1 || s.components > JP_MAX_COMPONENTS || s.lines < 1 || s.lines > 65535 ||
        s.samples < 1 || s.samples > 65535 || s.restart_interval < 0 || s.restart_interval > 65535)
        return JPLIB_error(&s, "Error: cannot write a header for %d components of %dx%d\n", s.components,
                           s.samples, s.lines);
    s.out.file = s.outfile;
    JPBitStream* o = &s.out;
    // High byte first, as JPEG requires. The second call passes v unmasked and relies on the low
    // eight bits being written.
    auto put16 = [o](int v) {
        IO_outbyte(v >> 8, o);
        IO_outbyte(v, o);
    };
    IO_outbyte(0xFF, o);
    IO_outbyte(0xD8, o);
    // The stored bytes already include 0xFF, the code and the length. All APPn segments go before
    // all COM segments, so their relative order in a source file is not kept.
    if (s.app_length > 0) std::fwrite(s.app_markers, 1, std::size_t(s.app_length), s.outfile);
    if (s.com_length > 0) std::fwrite(s.com_markers, 1, std::size_t(s.com_length), s.outfile);
    IO_outbyte(0xFF, o);
    IO_outbyte(0xC0, o);
    put16(8 + 3 * s.components);
    IO_outbyte(8, o);
    put16(s.lines);
    put16(s.samples);
    IO_outbyte(s.components, o);
    for (int i = 0; i < s.components; ++i) {
        // Components are numbered by position and the ids from a source file are not reproduced.
        // The scan header below must use the same numbering for the two to match.
        IO_outbyte(i, o);
        IO_outbyte((s.hsamp[i] << 4) | s.vsamp[i], o);
        IO_outbyte(s.comp_qt[i], o);
    }
    auto put_dht = [&](int tc, const std::uint8_t* bits, const std::uint8_t* vals) {
        int sum = 0;
        for (int i = 0; i < 16; ++i) sum += bits[i];
        IO_outbyte(0xFF, o);
        IO_outbyte(0xC4, o);
        // The length covers its own 2 bytes, the selector byte, 16 counts and the symbols: a table
        // of 12 symbols gives 31.
        put16(sum + 19);
        IO_outbyte(tc, o);
        for (int i = 0; i < 16; ++i) IO_outbyte(bits[i], o);
        for (int i = 0; i < sum; ++i) IO_outbyte(vals[i], o);
    };
    put_dht(0x00, s.dc_lum_bits, s.dc_lum_val);
    put_dht(0x10, s.ac_lum_bits, s.ac_lum_val);
    // The chrominance tables are written only when some component selects table 1, as a
    // single-component image normally does not.
    bool chroma = false;
    for (int i = 0; i < s.components; ++i) chroma = chroma || s.comp_dc[i] == 1 || s.comp_ac[i] == 1;
    if (chroma) {
        put_dht(0x01, s.dc_chr_bits, s.dc_chr_val);
        put_dht(0x11, s.ac_chr_bits, s.ac_chr_val);
    }
    for (int i = 0; i < s.components; ++i) {
        // A shared table is written once, under the index of its first user, which is the number
        // the frame header gave through comp_qt. With comp_qt 0, 1, 1 this writes tables 0 and 1.
        if (s.comp_qt[i] != i) continue;
        IO_outbyte(0xFF, o);
        IO_outbyte(0xDB, o);
        // Two length bytes, one selector and 64 steps. The selector's zero high nibble marks 8-bit
        // steps.
        put16(67);
        IO_outbyte(i, o);
        for (int k = 0; k < 64; ++k) IO_outbyte(s.qtables[i][k], o);
    }
    if (s.restart_interval > 0) {
        IO_outbyte(0xFF, o);
        IO_outbyte(0xDD, o);
        put16(4);
        put16(s.restart_interval);
    }
    IO_outbyte(0xFF, o);
    IO_outbyte(0xDA, o);
    // Two length bytes, the count, two bytes per component and three closing bytes, so 12 for
    // three components.
    put16(6 + 2 * s.components);
    IO_outbyte(s.components, o);
    for (int i = 0; i < s.components; ++i) {
        IO_outbyte(i, o);
        IO_outbyte((s.comp_dc[i] << 4) + s.comp_ac[i], o);
    }
    // The full coefficient range 0 to 63 and no successive approximation, the values that
    // read_scan expects.
    IO_outbyte(0, o);
    IO_outbyte(63, o);
    IO_outbyte(0, o);
    IO_initoutbits(o);
    // The stream's error flag stays set once a write fails, so one test here covers the writes to
    // it above.
    if (std::ferror(s.outfile)) return JPLIB_error(&s, "Error: writing the JPEG header failed\n");
    return 0;
}

void JP_printinfo(JPState* state) {
    if (!state) return;
    const JPState& s = *state;
    JPLIB_message("JPEG compressed image header data\n");
    JPLIB_message("seps %d lines %d cols %d precision %d restart %d\n", s.components, s.lines, s.samples,
                  s.precision, s.restart_interval);
    if (s.g3fax) JPLIB_message("Color Fax application marker found (likely CIELAB)\n");
    if (s.jfif)
        JPLIB_message(s.g3fax ? "Inconsistent markers: Color Fax (CIELAB) and JFIF (YCrCb)\n"
                              : "JFIF application marker found (likely Y Cr Cb)\n");
    JPLIB_message("mcus %d mcu_blocks %d mcusize %d\nmcu dimensions:", s.mcus, s.mcu_blocks, s.mcu_coefs);
    for (int i = 0; i < s.components; ++i) JPLIB_message(" x %d y %d ", s.hsamp[i], s.vsamp[i]);
    JPLIB_message("\n");
    // The three per-block selector arrays share one print loop; names must stay in the same order
    // as rows.
    const int* rows[3] = {s.block_qt, s.block_ac, s.block_dc};
    const char* names[3] = {"qt selector ", "ac selector ", "dc selector "};
    for (int r = 0; r < 3; ++r) {
        JPLIB_message("%s", names[r]);
        for (int b = 0; b < s.mcu_blocks; ++b) JPLIB_message(" %d ", rows[r][b]);
        JPLIB_message("\n");
    }
    JPLIB_message("quants = %d  selector/sep = ", s.qtable_count);
    for (int i = 0; i < s.components; ++i) JPLIB_message(" %d ", s.comp_qt[i]);
    JPLIB_message("\n");
    for (int i = 0; i < s.components; ++i) {
        // Print each distinct table once, at the component that owns it.
        if (s.comp_qt[i] != i) continue;
        // The buffer starts zeroed and the writer is given one byte less than its size, so the
        // text stays terminated for %s. If no writer can be opened, an empty string is printed.
        char text[300] = {};
        QEngIO* io = QEngIO_Str(text, sizeof text - 1);
        if (io) {
            JPLIB_write_qtable(io, s.qtables[i]);
            io->close(io);
        }
        JPLIB_message("Quantizer %d\n", i);
        JPLIB_message("%s\n", text);
    }
    // Prints a fixed number of entries, not the number of symbols in use. Unused places show as
    // the zeros that read_dht put there.
    auto list = [](const char* title, const std::uint8_t* v, int n, const char* fmt) {
        JPLIB_message("%s", title);
        for (int i = 0; i < n; ++i) JPLIB_message(fmt, v[i]);
        JPLIB_message("\n");
    };
    if (s.have_ac_lum) list("AC BITS Lum\n", s.ac_lum_bits, 16, " %d");
    if (s.have_ac_chr) list("AC BITS Chrom\n", s.ac_chr_bits, 16, " %d");
    if (s.have_dc_lum) list("DC BITS Lum\n", s.dc_lum_bits, 16, " %d");
    if (s.have_dc_chr) list("DC BITS Chrom\n", s.dc_chr_bits, 16, " %d");
    if (s.have_ac_lum) list("AC VAL Lum\n", s.ac_lum_val, 176, " %4d");
    if (s.have_ac_chr) list("AC VAL Chrom\n", s.ac_chr_val, 176, " %4d");
    if (s.have_dc_lum) list("DC VAL Lum\n", s.dc_lum_val, 12, " %d");
    if (s.have_dc_chr) list("DC VAL Chrom\n", s.dc_chr_val, 12, " %d");
    JPLIB_message("DC/AC selectors per sep:");
    for (int i = 0; i < s.components; ++i) JPLIB_message(" %d-%d ", s.comp_dc[i], s.comp_ac[i]);
    JPLIB_message("\nDC/AC selectors in an MCU:");
    for (int b = 0; b < s.mcu_blocks; ++b) JPLIB_message(" %d-%d ", s.block_dc[b], s.block_ac[b]);
    JPLIB_message("\nDNL = %d COMlength = %d APPnLength = %d\n\n", s.dnl, s.com_length, s.app_length);
}

}  // extern "C"
