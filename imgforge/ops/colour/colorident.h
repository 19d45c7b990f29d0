// Colour identification: the decision colorident makes about device colour.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qeng_color.h"
#include "qeng_desc.h"

namespace imgforge::colour_ops {

// What the input header says.
struct Facts {
    QEngColor colour = QENG_COLOR_UNKNOWN;  // of the colormap for a mapped image
    bool colormap = false;
    bool compressed = false;
    bool has_profile = false;  // "Photometry" "iccprofile"
    bool has_exif = false;     // "Exif" "version"
    int bits = 8;              // of the first part entry
};

// What the caller asked.
struct Choices {
    std::optional<std::string> phototype;  // replaces the fallbacks when given
    std::vector<std::string> fallbacks;
    std::vector<std::string> overrides;
};

struct Decision {
    bool apply = false;        // run iccbase: the header's profile, or profile_file
    std::string profile_file;  // named by "icc://"
    bool relabel = false;      // the image's colour space becomes colour
    QEngColor colour = QENG_COLOR_UNKNOWN;
};

// The fallback entries of a phototype ("linear", "gamma", "device"); none for another text.
std::vector<std::string> phototype_entries(std::string_view phototype);

// The target of the first "keyword: target" entry for keyword (case ignored, blanks after
// the colon skipped).
std::optional<std::string> entry_target(const std::vector<std::string>& entries, std::string_view keyword);

// Settles the colour space of device colour (environment variables read through QEngGetenv).
Decision decide(const Facts& f, const Choices& c);

}  // namespace imgforge::colour_ops
