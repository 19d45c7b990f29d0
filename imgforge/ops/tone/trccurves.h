// Where the tone curves of trc come from and how they become tables: the knots text, the
// table text, their conversion and resampling to the image's depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qeng_io.h"

namespace imgforge::tone {

// Numbers a knots row holds (x and 36 y values) and tables a table text holds.
constexpr int max_knot_columns = 37;
constexpr int max_tables = 36;

// One section of a knots text: column 0 the x values, then one y column a separation.
struct KnotSection {
    std::string name;
    std::vector<std::vector<double>> columns;
    std::size_t points() const { return columns.empty() ? 0 : columns[0].size(); }
};

// Tables of 2^depth entries; tables[k] points at owned[k] unless the caller owns them.
struct TableSet {
    std::string name;
    unsigned depth = 0;
    std::vector<std::vector<std::uint16_t>> owned;
    std::vector<const std::uint16_t*> tables;
    // Entries past the depth give their low bits to a sample of 8 bits or fewer (the
    // tables of an information record); otherwise they are held at the top.
    bool low_bits = false;
    unsigned width() const { return unsigned(tables.size()); }
};

// Reads the sections of a knots text for samples whose top value is max. 1 when sections
// were read without error, -1 when an error followed at least one complete section (those
// are kept in sections), 0 when nothing was read.
int read_knots(QEngIO* io, double max, std::vector<KnotSection>& sections);

// Reads one table text and resamples it to depth bits. False when the text does not parse.
bool read_table(QEngIO* io, unsigned depth, TableSet& set);

// The tables of a section at depth bits: the curve through column 0 and each y column at
// every input value, rounded half up and kept within the sample range.
TableSet knots_to_tables(const KnotSection& section, unsigned depth);

// Resamples set's owned tables to depth bits: the nearest lower entry, scaled to the new
// range and rounded half up.
void resample(TableSet& set, unsigned depth);

}  // namespace imgforge::tone
