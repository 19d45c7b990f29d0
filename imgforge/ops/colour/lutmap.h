// Lookup-table files: an engine header in text form whose "LUT" section describes a
// three-dimensional grid, then the node values as 32-bit little-endian floats. Read by
// lutmap, listed by lutdump.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qeng_hdr.h"
#include "qeng_types.h"

namespace imgforge::colour_ops::lut {

// The grid sizes the engine's data map takes.
bool known_node_count(int nodes);

// Where along 0 .. 1 the fraction t of an axis lies under mapping code 0 .. 8 (code 0,
// the input map, is the caller's): offset (0 .. 1) and power serve code 8 only; NaN for an
// unknown code. Node j of n lies at 255 x node_fraction(code, j / (n - 1), ...).
double node_fraction(int code, double t, double offset, double power);

// A field of the header holding one integer; none when it is missing or no integer.
std::optional<int> header_int(QEHdr* h, const char* section, const char* field);
// The numbers of a field's first value line, read without the user's locale; a token that
// is no number ends them. None when the field is missing.
std::optional<std::vector<double>> header_numbers(QEHdr* h, const char* section, const char* field);

struct Table {
    int nodes = 0;    // per axis, the same for the three
    int entries = 0;  // output values per node, 1 .. 4
    int mapping[3] = {};
    std::string input_space, output_space;  // keywords, at most 32 characters
    bool has_offset = false, has_power = false;
    double offset[3] = {}, power[3] = {};   // offsets divided by 255
    std::vector<double> positions[3];       // nodes each, on the 0 .. 255 scale
    std::vector<float> values;              // nodes^3 x entries, first axis slowest
    bool input_maps = false;                // some axis is placed by the header's maps
};

// Reads and checks the table file at path (null: none). 1; 0 with the reason recorded on
// state (what "who" names in its messages) and, for an unopened file, printed.
int read_table(QEngState* state, const char* path, const char* who, Table& table);

}  // namespace imgforge::colour_ops::lut
