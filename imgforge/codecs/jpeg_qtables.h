// Quantisation-table text files of the JPEG coders (the "jpeg" operation and the JPEG
// writer): reading a user table ("loadQ") and writing the tables in use ("saveQ").
//
// A table file is read from just after its first "*" (from its start without one): runs of
// decimal digits are the values, 1 to 32767, in natural (row-major) order of the 8 x 8
// block; fewer than 64 values repeat the last one. A written file puts "*" after its first
// heading, so that the heading's channel number is not read back as a value.
#pragma once

#include <cstdio>

#include <jpeglib.h>

#include "qeng_state.h"

namespace imgforge::jpegqt {

// Reads one table into table (natural order). False with a message on st: "QE-05: <who>:
// Can't open Q-Table file %s for reading.", "QE-09: <who>: Numbers in Q-Table file %s seem
// to be too long", "QE-09: <who>: Q-Table file %s has a number (%d) out of range" or
// "QE-09: <who>: Q-Table file %s has no numbers".
bool load_table(QEngState* st, const char* who, const char* name, unsigned table[64]);

// Writes the table each component of c uses ("Quantization table for channel %d:" and 64
// values "%5d", eight to a line; an empty slot prints zeros). False with "QE-05: <who>:
// Can't open Q-Table file for writing." or "QE-08: <who>: Error writing Q-Table.".
bool save_tables(QEngState* st, const char* who, const char* name, const jpeg_compress_struct& c);

}  // namespace imgforge::jpegqt
