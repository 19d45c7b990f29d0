// What the analysis operations share to report records as an info stream: the field list
// they own and the "info" 1.0 header that describes one record of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/opkit.h"
#include "qeng_infofield.h"
#include "qeng_memory.h"

namespace imgforge::toolkit::analysis {

inline void free_info_fields(QEngInfoField** fields) noexcept {
    QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(fields));
}
using InfoFields = opkit::Handle<QEngInfoField*, free_info_fields>;

// A new info header (through the "info" 1.0 manager) whose record is fields: entries
// records when entries is above 0 (the preferred chunk then holds them all), else no entry
// count. 1 with *made set (the caller owns it); otherwise the failure's code with the text
// recorded under prefix: -1 and "Error getting header manager." under manager_msg; with
// the manager found only memory running out fails the rest, 0 and QE-06 "Error creating
// header." or "Error saving info field descriptions to header".
int make_info_header(QEngState* st, const char* prefix, QEngInfoField* const* fields, std::uint32_t entries,
                     QEngHeaderStruct** made, msg manager_msg);

}  // namespace imgforge::toolkit::analysis
