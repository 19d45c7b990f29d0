// Shared by the colour families: the header section "Photometry" of a header structure,
// number lists read and written without the user's locale, and name matching.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qeng_hdrmgr.h"

namespace imgforge::colour {

constexpr char photometry_section[] = "Photometry";

// The first value of a Photometry key, borrowed from the header, or null.
const char* photo_get(QEngHeaderStruct* h, const char* key);
void photo_set(QEngHeaderStruct* h, const char* key, const std::string& text);
void photo_set_doubles(QEngHeaderStruct* h, const char* key, const double* v, int n);
void photo_delete(QEngHeaderStruct* h, const char* key);

// The numbers of a text of numbers separated by white space; nothing when a token is not
// a number (or the text holds none).
std::optional<std::vector<double>> parse_numbers(std::string_view text);
// One number filling the whole token.
std::optional<double> parse_number(std::string_view token);

// "%w.pf" without the locale.
std::string fixed(double v, int width, int precision);

bool iequal(std::string_view a, std::string_view b);

}  // namespace imgforge::colour
