// Private pieces shared by the JPEG toolkit's files: the zigzag order, the standard
// Huffman tables, and the scan reader and writer the tools walk MCUs with.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qeng_jpegtk.h"

namespace imgforge::jpegtk {

// ITU-T T.81 figure A.6: zigzag index -> natural (row-major) position.
extern const std::uint8_t zigzag_to_natural[64];
// natural position -> zigzag index.
extern const std::uint8_t natural_to_zigzag[64];

// ITU-T T.81 Annex K tables K.3 to K.6 (BITS, HUFFVAL).
extern const std::uint8_t std_dc_lum_bits[16], std_dc_lum_val[12];
extern const std::uint8_t std_dc_chr_bits[16], std_dc_chr_val[12];
extern const std::uint8_t std_ac_lum_bits[16], std_ac_lum_val[162];
extern const std::uint8_t std_ac_chr_bits[16], std_ac_chr_val[162];

struct StateFree {
    void operator()(JPState* s) const noexcept;
};
using StatePtr = std::unique_ptr<JPState, StateFree>;

// A zeroed state on the heap.
StatePtr new_state();
// A copy of a state with its own marker bytes; null when memory runs out.
StatePtr copy_state(const JPState& from);

// Sets the specifications of both luminance and chrominance tables to the standard ones.
void use_standard_tables(JPState& s);
// Replaces any table that lacks a code for some baseline symbol by the standard one, so
// that re-coded blocks (new runs, new DC differences) always find their codes.
void complete_tables(JPState& s);

// Reads a header from in and sets up its decoder; 0 or -1.
int open_input(JPState& s, FILE* in);

// Walks the MCUs of an input scan, handling its restart markers and DC predictors.
class ScanReader {
public:
    // interval: the input's restart interval (MCUs), 0 for none.
    ScanReader(JPState& s, int interval) : s_(s), interval_(interval) {}
    // Decodes MCU number mcu (called in order) into blocks (mcu_blocks x 64, zigzag order,
    // absolute DC). bits, when given, receives each block's bit count. 0 or -1.
    int read_mcu(int mcu, std::int16_t* blocks, int* bits = nullptr);

private:
    JPState& s_;
    int interval_;
    int pred_[JP_MAX_COMPONENTS] = {};
    int restarts_ = 0;
};

// Codes MCUs to an output scan, writing restart markers at the state's interval.
class ScanWriter {
public:
    ScanWriter(JPState& s, int interval) : s_(s), interval_(interval) {}
    // Codes MCU number mcu (in order) from blocks with absolute DCs; returns its bits or -1.
    // threshold: use the thresholded coder with the block's table when non-zero.
    int write_mcu(int mcu, const std::int16_t* blocks, float threshold = 0.0f);
    // Pads the last byte with 1 bits and, with eoi, writes EOI. 0 or -1 when a write failed.
    int finish(bool eoi = true);
    // Starts a restart interval when mcu begins one.
    void restart_if_due(int mcu);

private:
    JPState& s_;
    int interval_;
    int pred_[JP_MAX_COMPONENTS] = {};
    int restarts_ = 0;
};

// Pads the output bits to a byte with 1 bits (ITU-T T.81 F.1.2.3), stuffing as needed.
void pad_scan_bits(JPBitStream& out);

// Appends a whole marker (FF code, length, data) to a kept marker buffer; false when
// memory runs out or the data is too long for one marker.
bool append_marker(std::uint8_t*& buf, int& length, int code, const std::vector<std::uint8_t>& data);

// Carries a failure found on one state to another (without printing it again); -1.
int pass_on(JPState& to, const JPState& from);

// Checks the absolute DC of a decoded block against the baseline range.
bool dc_in_range(int dc);

}  // namespace imgforge::jpegtk
