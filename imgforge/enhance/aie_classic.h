// The classic enhancement analysis's parameter set and its defaults reader, shared by
// "aieinfoClassic" and its tests.
#pragma once

#include <string_view>
#include <vector>

#include "qeng_state.h"

extern "C" IMGFORGE_API const char* __QEngGetAIEInfoClassicFile_aieinfo(void);

namespace imgforge::enhance {

// What the classic analysis itself takes from its defaults (built-in values as given).
struct AIEInfoClassicParams {
    int table_size = 256, table_bits = 8;
    double crop[4] = {0.05, 0.05, 0.9, 0.9};  // x, y, width, height as fractions
    int scale[2] = {512, 512};                // width, height in pixels
    double jpeg_detect_minimum = 0.4;
    double noise[5] = {};            // sigma, centre, small-edge and edge weights, sharp offset
    double noise_threshold[3] = {};  // gamma suggestion, original gamma 100, original gamma 90
    bool sharp_symmetric = false;
    bool sharp_phantom = true;
    double contrast_power = 0.2;
};

// Applies one line of the defaults text to p: 1, or 0 with "QE-133: Error setting
// table_bits." on st for a table size that is no power of two from 256 to 8192.
int AIEInfoClassicParseLine(QEngState* st, AIEInfoClassicParams& p, std::string_view line);
// Reads a defaults text line by line, a line being at most 255 characters as a file's: 1, or
// the first failing line's 0.
int AIEInfoClassicReadText(QEngState* st, AIEInfoClassicParams& p, std::string_view text);
// Reads the file name (the built-in text when null or missing; nothing when it exists but
// cannot be read): 1, or 0 as the text reader. Throws std::bad_alloc when memory runs out.
int AIEInfoClassicReadDefaults(QEngState* st, AIEInfoClassicParams& p, const char* name);
// Built-in values, then exactly one source: the file name when given (logging "Using config
// file %s\n" to the standard error stream with debug), else "aieClassic.dat" along the data
// path, else the built-in text. 1, or the reader's 0.
int AIEInfoInit(QEngState* st, AIEInfoClassicParams& p, const char* name, bool debug);

// The exposure analyzer's curve: every entry t of table (n entries, held to 0..n-1) becomes
// trunc(a / a^gamma * t^gamma) with a = n - 1; with mirror, entry j then becomes
// a - (entry a - j). False when the mirror's copy cannot be had (the gamma is applied).
bool ExposureApplyGamma(int n, double gamma, int* table, bool mirror);

// The sharpness analyzer's built-in table: 3.75 at 0, falling by 0.012 after an even index
// and 0.013 after an odd one down to 1.0 at 220, and 1.0 above.
void SharpBuiltinTable(double* table256);

// The colour balance's curve through m points (x ascending from 0): entry x_k is y_k, the
// entries between run linearly, trunc(running value + 0.5); a shared x takes the first point.
std::vector<int> ColorbalanceCurveFromPoints(const int* xs, const int* ys, int m);
// Every entry becomes min(n - 1, trunc(entry x factor)), no number giving 0.
void aieScaleCurve(int* curve, int n, double factor);

}  // namespace imgforge::enhance
