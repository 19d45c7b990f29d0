// The compression-data stack inside the engine: its text form without a header around it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qeng_compdata.h"

namespace imgforge::compdata {

// Pushes the entries of a "compressors" text below those already on data (the first entry
// of the text ends up nearest the top). 1; 0 for an over-long name or no memory (the entries
// pushed so far stay).
int parse_into(std::string_view text, QEngCompressionData& data);

// The "compressors" text of the stack, top entry first; nothing when it would reach
// 2^31 - 3 characters.
std::optional<std::string> format(const QEngCompressionData& data);

}  // namespace imgforge::compdata
