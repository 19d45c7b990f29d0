// UTF-8 fuzz text as the device side's UTF-16 strings, converted by the platform layer.
#pragma once

#include <string>

#include "briskplat.h"

namespace fuzzwide {

inline std::u16string wide(const std::string& s) {
    std::u16string out(BpUtf8ToWide(s.c_str(), nullptr, 0), u'\0');
    BpUtf8ToWide(s.c_str(), out.data(), out.size() + 1);
    return out;
}

}  // namespace fuzzwide
