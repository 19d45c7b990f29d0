// Debug-message categories: a 64-bit set of categories, one bit each, and the fixed table
// of their names ("all", then "errors", "msgbeep", "tracemsg", ...), in the order a
// message header lists them. The table is filled on first use without a lock: its first
// use must come before other threads use it.
#ifndef DEBUGCATEGORIES_H
#define DEBUGCATEGORIES_H

#include <cstdint>
#include <vector>

#include "cystring.h"

class SCANPURGE_UTIL_API DebugMessageCategories {
public:
    DebugMessageCategories() = default;
    // The name's mask; 0 for a name not in the table (names are case-sensitive).
    explicit DebugMessageCategories(const CYString& name);
    explicit DebugMessageCategories(uint64_t mask);
    DebugMessageCategories operator&(const DebugMessageCategories& other) const;
    DebugMessageCategories operator~() const;
    bool operator==(const DebugMessageCategories& other) const;
    // Whether the two sets share a category.
    bool Intersects(const DebugMessageCategories& other) const;
    uint64_t GetMask() const { return (uint64_t(m_high) << 32) | m_low; }

private:
    uint32_t m_low = 0;
    uint32_t m_high = 0;
};

class SCANPURGE_UTIL_API DebugMessageCategoryHelper {
public:
    // The mask of the first entry named exactly name, or 0.
    static uint64_t GetCategoryFromString(const CYString& name);
    // The name of the first entry whose mask is exactly mask ("all" for every bit), or ""
    // (a set of two or more categories has no name).
    static CYString GetCategoryString(uint64_t mask);
    // " <display name>" for every category of mask in table order, as a message header
    // lists them: the names, "Errors" and "MsgBeep" capitalised.
    static CYString GetCategoryDisplayNames(uint64_t mask);

private:
    static void InitializeCategoryMappings();
    static std::vector<CYString> m_oCategoryNames;
    static std::vector<uint64_t> m_oCategoryMasks;
};

#endif
