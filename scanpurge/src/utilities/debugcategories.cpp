// The debug-message category set and its table of names.
#include "debugcategories.h"

#include <iterator>

namespace {

// One named category. The second field is a bit position from 0 to 63 and not a mask, so its users
// shift a 64-bit one by it.
struct Category {
    const WCHAR* name;
    int bit;
};

// Table order is header order; bits 21 to 23 and 56 to 63 have no name.
constexpr Category categories[] = {
    {u"errors", 0},        {u"msgbeep", 1},      {u"tracemsg", 2},      {u"psrdll", 3},
    {u"pclrdll", 4},       {u"uicomdll", 5},     {u"guidll", 6},        {u"coredll", 7},
    {u"utildll", 8},       {u"wftudll", 9},      {u"wfunivdll", 50},    {u"wfiddll", 10},
    {u"wfwudll", 11},      {u"wmdll", 12},       {u"commdll", 13},      {u"datamodel", 24},
    {u"devmode", 25},      {u"utils", 26},       {u"dictinfra", 27},    {u"observer", 28},
    {u"xmlparse", 29},     {u"criticalsec", 30}, {u"constraint", 31},   {u"devintfc", 32},
    {u"qjobtracker", 33},  {u"lanfax", 14},      {u"apwdll", 15},       {u"opbreg", 16},
    {u"multiplexer", 17},  {u"instmanager", 18}, {u"ptpcdll", 19},      {u"xpsfilterdlls", 20},
    {u"flow", 34},         {u"registry", 35},    {u"attrbytes", 36},    {u"errinfra", 37},
    {u"thread", 38},       {u"entry", 39},       {u"xlators", 40},      {u"specpage", 41},
    {u"attributes", 42},   {u"attrdump", 43},    {u"attradv", 44},      {u"transactions", 47},
    {u"transactors", 48},  {u"compress", 45},    {u"performance", 46},  {u"bctestbed", 49},
    {u"asynch_http", 51},  {u"proc_threads", 52}, {u"namedpaper", 53},  {u"featchangedbg", 54},
    {u"cbrs", 55},
};
// Bits 0 to 20 and 24 to 55 make 21 + 32 = 53 entries. Adding a category means changing this
// number too.
static_assert(std::size(categories) == 53, "53 named categories after \"all\"");

}  // namespace

// The two vectors run in parallel: the name at an index belongs to the mask at the same index.
// They stay empty until the first lookup fills them.
std::vector<CYString> DebugMessageCategoryHelper::m_oCategoryNames;
std::vector<uint64_t> DebugMessageCategoryHelper::m_oCategoryMasks;

// Clears both vectors first, so a repeated call rebuilds the mapping and does not double it. The
// entry "all" comes first and has all 64 bits set, including those without a name.
void DebugMessageCategoryHelper::InitializeCategoryMappings() {
    m_oCategoryNames.clear();
    m_oCategoryMasks.clear();
    m_oCategoryNames.emplace_back(u"all");
    m_oCategoryMasks.push_back(~uint64_t{0});
    for (const Category& c : categories) {
        m_oCategoryNames.emplace_back(c.name);
        // The one must be 64 bits wide, since positions go up to 55 and shifting a 32-bit value
        // that far is undefined.
        m_oCategoryMasks.push_back(uint64_t{1} << c.bit);
    }
}

// An unknown name gives 0, so it adds nothing when the caller combines several results with OR.
uint64_t DebugMessageCategoryHelper::GetCategoryFromString(const CYString& name) {
    if (m_oCategoryNames.empty() || m_oCategoryMasks.empty()) InitializeCategoryMappings();
    for (size_t i = 0; i < m_oCategoryNames.size(); ++i)
        if (m_oCategoryNames[i] == name) return m_oCategoryMasks[i];
    return 0;
}

// Looks for an exactly equal mask and does not take it apart: 0x80 gives "coredll", but 0x81 gives
// an empty string because no single entry has that value. GetCategoryDisplayNames handles
// combinations.
CYString DebugMessageCategoryHelper::GetCategoryString(uint64_t mask) {
    if (m_oCategoryNames.empty() || m_oCategoryMasks.empty()) InitializeCategoryMappings();
    for (size_t i = 0; i < m_oCategoryMasks.size(); ++i)
        if (m_oCategoryMasks[i] == mask) return m_oCategoryNames[i];
    return CYString();
}

// Reads the constant table directly and so needs no initialized mapping. Each name gets a leading
// blank: 0x81 gives " Errors coredll". Bits without a name are left out, and a mask with all bits
// set lists the 53 names, not "all".
CYString DebugMessageCategoryHelper::GetCategoryDisplayNames(uint64_t mask) {
    CYString text;
    for (const Category& c : categories) {
        if ((mask & (uint64_t{1} << c.bit)) == 0) continue;
        text += u' ';
        if (c.bit == 0) {
            text += u"Errors";
        } else if (c.bit == 1) {
            text += u"MsgBeep";
        } else {
            text += c.name;
        }
    }
    return text;
}

DebugMessageCategories::DebugMessageCategories(const CYString& name)
    : DebugMessageCategories(DebugMessageCategoryHelper::GetCategoryFromString(name)) {}

// Splits the mask into two 32-bit halves; bit 50, for example, ends up as bit 18 of m_high.
DebugMessageCategories::DebugMessageCategories(uint64_t mask) : m_low(uint32_t(mask)), m_high(uint32_t(mask >> 32)) {}

DebugMessageCategories DebugMessageCategories::operator&(const DebugMessageCategories& other) const {
    return DebugMessageCategories(GetMask() & other.GetMask());
}

// The complement also sets the bits that have no name, which does no harm when it is used to mask
// out excluded categories.
DebugMessageCategories DebugMessageCategories::operator~() const { return DebugMessageCategories(~GetMask()); }

bool DebugMessageCategories::operator==(const DebugMessageCategories& other) const {
    return m_low == other.m_low && m_high == other.m_high;
}

// True as soon as one bit is shared, so an empty set intersects nothing, not even itself.
bool DebugMessageCategories::Intersects(const DebugMessageCategories& other) const {
    return (GetMask() & other.GetMask()) != 0;
}
