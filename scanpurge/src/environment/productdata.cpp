// Product data of a printer (productdata.h): the object and its folders, the product
// cabinets, map files and their mapping texts, and the page-description commands with their
// ampersand escapes.
#include "productdata.h"

#include <charconv>
#include <climits>
#include <cstring>
#include <map>

#include "cabfilempt.h"
#include "driverloadedcontext.h"
#include "orvelexception.h"
#include "simplefile.h"
#include "user.h"

namespace {

// ---- Ampersand escapes -------------------------------------------------------------------

struct Escape {
    // The whole escape as it stands in the text, matched with its case: "&Eacute;" is 201 and
    // "&eacute;" is 233.
    const WCHAR* name;
    // The single byte written for the escape. The numeric form does not use it, as its bytes come
    // from the number that follows.
    uint8_t value;
};

// ConvertAmpCommands recognises the numeric form by comparing pointers, so the table has to hold
// this very constant and not another literal with the same text.
constexpr const WCHAR* numeric_escape = u"&amp;#";

// Tried in this order: the numeric form before "&amp;" so that it wins.
constexpr Escape escapes[] = {
    {u"&lt;", 60}, {u"&gt;", 62}, {numeric_escape, 0}, {u"&amp;", 38}, {u"&quot;", 34}, {u"&nbsp;", 32},
    // HTML 4.01's Latin-1 entities, each its ISO 8859-1 code.
    {u"&Ccedil;", 199}, {u"&ccedil;", 231}, {u"&Ntilde;", 209}, {u"&ntilde;", 241}, {u"&THORN;", 222},
    {u"&thorn;", 254}, {u"&Yacute;", 221}, {u"&yacute;", 253}, {u"&yuml;", 255}, {u"&szlig;", 223},
    {u"&AElig;", 198}, {u"&Aacute;", 193}, {u"&Acirc;", 194}, {u"&Agrave;", 192}, {u"&Aring;", 197},
    {u"&Atilde;", 195}, {u"&Auml;", 196}, {u"&aelig;", 230}, {u"&aacute;", 225}, {u"&acirc;", 226},
    {u"&agrave;", 224}, {u"&aring;", 229}, {u"&atilde;", 227}, {u"&auml;", 228}, {u"&ETH;", 208},
    {u"&Eacute;", 201}, {u"&Ecirc;", 202}, {u"&Egrave;", 200}, {u"&Euml;", 203}, {u"&eth;", 240},
    {u"&eacute;", 233}, {u"&ecirc;", 234}, {u"&egrave;", 232}, {u"&euml;", 235}, {u"&Iacute;", 205},
    {u"&Icirc;", 206}, {u"&Igrave;", 204}, {u"&Iuml;", 207}, {u"&iacute;", 237}, {u"&icirc;", 238},
    {u"&igrave;", 236}, {u"&iuml;", 239}, {u"&Oacute;", 211}, {u"&Ocirc;", 212}, {u"&Ograve;", 210},
    {u"&Oslash;", 216}, {u"&Otilde;", 213}, {u"&Ouml;", 214}, {u"&oacute;", 243}, {u"&ocirc;", 244},
    {u"&ograve;", 242}, {u"&oslash;", 248}, {u"&otilde;", 245}, {u"&ouml;", 246}, {u"&Uacute;", 218},
    {u"&Ucirc;", 219}, {u"&Ugrave;", 217}, {u"&Uuml;", 220}, {u"&uacute;", 250}, {u"&ucirc;", 251},
    {u"&ugrave;", 249}, {u"&uuml;", 252}, {u"&reg;", 174}, {u"&plusmn;", 177}, {u"&micro;", 181},
    {u"&para;", 182}, {u"&middot;", 183}, {u"&cent;", 162}, {u"&pound;", 163}, {u"&yen;", 165},
    {u"&frac14;", 188}, {u"&frac12;", 189}, {u"&frac34;", 190}, {u"&sup1;", 185}, {u"&sup2;", 178},
    {u"&sup3;", 179}, {u"&iquest;", 191}, {u"&deg;", 176}, {u"&brvbar;", 166}, {u"&sect;", 167},
    {u"&laquo;", 171}, {u"&raquo;", 187},
    // Control characters.
    {u"&nul;", 0}, {u"&lf;", 10}, {u"&cr;", 13}, {u"&esc;", 27},
};
static_assert(sizeof escapes / sizeof escapes[0] == 92, "the escape table has 92 entries");

size_t units(const WCHAR* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// The decimal number after the numeric escape: digits read, or nothing when there are more
// than 20 of them or the value passes 2^64 - 1 (the escape then stays as written).
bool read_decimal(const WCHAR* p, size_t left, uint64_t& value, size_t& digits) {
    value = 0;
    digits = 0;
    while (digits < left && p[digits] >= u'0' && p[digits] <= u'9') {
        // 2^64 - 1 has 20 digits, so a longer run is refused. Leading zeros count as digits here.
        if (digits == 20) return false;
        const uint64_t d = uint64_t(p[digits] - u'0');
        // Tested before multiplying, because the product could wrap around. 18446744073709551615
        // just passes; with 6 as its last digit it is refused.
        if (value > (UINT64_MAX - d) / 10) return false;
        value = value * 10 + d;
        ++digits;
    }
    // No digits at all is a success too, with the value 0.
    return true;
}

// ---- Tags of the command file ------------------------------------------------------------

constexpr const WCHAR* tag_description = u"<Description>";
constexpr const WCHAR* tag_description_end = u"</Description>";
constexpr const WCHAR* tag_item = u"<FeatureItem>";
constexpr const WCHAR* tag_item_end = u"</FeatureItem>";
constexpr const WCHAR* tag_pdl = u"<PDL>";
constexpr const WCHAR* tag_pdl_end = u"</PDL>";
constexpr const WCHAR* tag_instruction = u"<Instruction>";
constexpr const WCHAR* tag_instruction_end = u"</Instruction>";
constexpr const WCHAR* tag_set_end = u"</PDLSet>";

// The text between the first open tag at or after from and the first close tag after it;
// false when either is missing.
bool between(const CYString& text, const WCHAR* open, const WCHAR* close, int from, CYString& out, int limit = INT_MAX) {
    // limit bounds where the open tag may start; the close tag may lie beyond it. When the result
    // is false, out keeps its old content.
    const int start = text.Find(open, from);
    if (start < 0 || start >= limit) return false;
    const int body = start + int(units(open));
    const int end = text.Find(close, body);
    if (end < 0) return false;
    out = text.Mid(body, end - body);
    return true;
}

// Drops the text up to and including the first "</PDLSet>" at or after from (all of it
// when there is none).
void cut_after_set(CYString& text, int from) {
    // Callers search again from the front after this, since offsets they took before the cut no
    // longer fit the text.
    const int end = text.Find(tag_set_end, from);
    text = end < 0 ? CYString() : text.Mid(end + int(units(tag_set_end)));
}

CYString ansi_text(const ByteBuffer& bytes) {
    return bytes.empty() ? CYString() : CYString(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()));
}

// ---- Map files ---------------------------------------------------------------------------

struct MapEntry {
    // Both are trimmed and neither is empty once map_entries has stored them.
    CYString key, value;
};

// Entries up to the first that ends the file (an empty key or value, a line without ':').
std::vector<MapEntry> map_entries(const CYString& text) {
    std::vector<MapEntry> out;
    for (CYString& line : text.Tokenize(u'\n')) {
        // Trimming comes before the test for an empty line. A line of blanks, or one with just a
        // carriage return, would otherwise count as a line without a colon and end the file.
        line.TrimRight();
        if (line.IsEmpty() || line.Find(u"comment;") == 0) continue;
        // The first colon separates, so a value may contain more of them: "Path:a:b" has the key
        // "Path" and the value "a:b".
        const int colon = line.Find(u':');
        if (colon < 0) break;
        MapEntry e{line.Left(colon), line.Mid(colon + 1)};
        e.key.TrimLeft();
        e.key.TrimRight();
        e.value.TrimLeft();
        e.value.TrimRight();
        // This ends the reading rather than skipping the line, so entries further down are not
        // seen.
        if (e.key.IsEmpty() || e.value.IsEmpty()) break;
        out.push_back(std::move(e));
    }
    return out;
}

struct OrdinalLess {
    // Orders by Compare instead of relying on an operator of CYString, which fixes the order in
    // which ParseMapText returns the models.
    bool operator()(const CYString& a, const CYString& b) const { return a.Compare(b) < 0; }
};

}  // namespace

// ---- Text forms ------------------------------------------------------------------------------

bool ProductData::ConvertAmpCommands(const CYString& text, ByteBuffer& out) {
    // An empty text is the one case that returns false. The bytes are appended to out, so a caller
    // that wants them alone has to clear it first.
    if (text.IsEmpty()) return false;
    const WCHAR* p = text;
    const size_t length = size_t(text.GetLength());
    for (size_t at = 0; at < length;) {
        if (p[at] != u'&') {
            // Just the low byte of a unit is kept: 0x0142 is written as 0x42.
            out.push_back(uint8_t(p[at] & 0xFF));
            ++at;
            continue;
        }
        const Escape* hit = nullptr;
        size_t name_units = 0;
        for (const Escape& e : escapes) {
            const size_t n = units(e.name);
            // The length is compared first so that memcmp does not read past the end of the text
            // when an escape is cut short.
            if (n <= length - at && std::memcmp(p + at, e.name, n * sizeof(WCHAR)) == 0) {
                hit = &e;
                name_units = n;
                break;
            }
        }
        if (hit != nullptr && hit->name == numeric_escape) {
            uint64_t value = 0;
            size_t digits = 0;
            if (!read_decimal(p + at + name_units, length - at - name_units, value, digits)) {
                hit = nullptr;  // as written: the '&' here, the rest as plain characters
            } else {
                // Bytes go out with the lowest first, and the loop runs at least once so that 0
                // still gives a byte. "&amp;#27;" writes 1B, and "&amp;#4660;" writes 34 12.
                do {
                    out.push_back(uint8_t(value & 0xFF));
                    value >>= 8;
                } while (value != 0);
                at += name_units + digits;
                // The closing semicolon is optional, but when present it belongs to the escape and
                // is not written.
                if (at < length && p[at] == u';') ++at;
                continue;
            }
        }
        if (hit == nullptr) {
            // An ampersand that starts no known escape is written as itself, and reading goes on
            // with the next unit. So "&foo;" comes out unchanged.
            out.push_back(38);
            ++at;
            continue;
        }
        out.push_back(hit->value);
        at += name_units;
    }
    return true;
}

// PJL shares the value of PCL, while PCL5 and PCL6 have their own, so a request for PCL does not
// find a PCL5 command. Case does not matter. A missing or unknown language gives PDL_UNKNOWN.
ProductData::PdlType ProductData::GetPDLType(const CYString& text) {
    if (text.CompareNoCase(u"PCL") == 0 || text.CompareNoCase(u"PJL") == 0) return PCL;
    if (text.CompareNoCase(u"PCL5") == 0) return PCL5;
    if (text.CompareNoCase(u"PCL6") == 0) return PCL6;
    if (text.CompareNoCase(u"PS") == 0) return PS;
    return PDL_UNKNOWN;
}

bool ProductData::GetPDLXMLFeature(CYString& text, CYString& featureSet) {
    const int start = text.Find(u"<FeatureSet>");
    const int end = text.Find(u"</FeatureSet>");
    if (start < 0 || end < 0) return false;
    // The part handed out keeps its open tag but not its close tag. If a close tag comes before
    // the open one the part is empty and the result false, yet text is still cut behind that tag.
    featureSet = end > start ? text.Mid(start, end - start) : CYString();
    text = text.Mid(end + int(units(u"</FeatureSet>")));
    return !featureSet.IsEmpty();
}

// Takes the line off the front of text. A blank line returns false just as the end of the text
// does, so a caller that loops on the result stops at the first blank line.
bool ProductData::GetPDLLine(CYString& text, CYString& line) {
    const int end = text.Find(u'\n');
    if (end < 0) {
        line = text;
        text.Empty();
    } else {
        line = text.Left(end);
        text = text.Mid(end + 1);
    }
    line.TrimRight();
    return !line.IsEmpty();
}

// Goes through the feature sets, the items of each set and the instructions of each item, and
// appends one record per instruction found. The working copies are cut from the front as they are
// read, so each search can start at the beginning.
void ProductData::ParsePDLText(const CYString& whole, std::list<Instruction>& out) {
    CYString text = whole, set;
    while (GetPDLXMLFeature(text, set)) {
        CYString feature;
        // A set without a description has no name to be asked for, so it is passed over as a
        // whole.
        if (!between(set, tag_description, tag_description_end, 0, feature)) continue;
        // Commands of the feature itself, before its first item, are read past: no request
        // names a feature without an option.
        for (;;) {
            const int instruction = set.Find(tag_instruction);
            const int item = set.Find(tag_item);
            if (instruction < 0 || (item >= 0 && instruction > item)) break;
            cut_after_set(set, instruction);
        }
        // Declared outside the loop: an item without its own description takes the option of the
        // item before it.
        CYString option;
        for (int item = set.Find(tag_item); item >= 0; item = set.Find(tag_item)) {
            set = set.Mid(item + int(units(tag_item)));
            // An item reaches to the next item's open tag. The last one reaches to its close tag,
            // or to the end of the set if that is missing.
            int item_end = set.Find(tag_item);
            if (item_end < 0) item_end = set.Find(tag_item_end);
            if (item_end < 0) item_end = set.GetLength();
            CYString name;
            // The limit keeps an item without a description from taking the one of the item that
            // follows.
            if (between(set, tag_description, tag_description_end, 0, name, item_end)) option = name;
            for (int at = set.Find(tag_instruction); at >= 0 && at < item_end; at = set.Find(tag_instruction)) {
                CYString language, command;
                // The language of this set: its "<PDL>" lies before the set's end.
                const int set_end = set.Find(tag_set_end, at);
                if (!between(set, tag_pdl, tag_pdl_end, 0, language, set_end < 0 ? INT_MAX : set_end)) language.Empty();
                // When the end tag is missing, the set is still cut below and the item is then
                // given up.
                const bool has_command = between(set, tag_instruction, tag_instruction_end, at, command);
                const int before = set.GetLength();
                // The cut runs to the end of the enclosing set, so one instruction is taken from
                // each set.
                cut_after_set(set, at);
                // item_end is an offset into the text that was just shortened at the front, so it
                // moves by the same amount. With an end of 400 and 150 units cut, the item now
                // ends at 250. Without this the loop would run on into the next item.
                item_end -= before - set.GetLength();
                if (!has_command) break;
                Instruction record{feature, option, GetPDLType(language), command};
                record.command.Remove(u'"');
                record.command.TrimLeft();
                record.command.TrimRight();
                // Commands for PCL5 and PCL6 stay exactly as written. Others, those of an unknown
                // language included, end with a carriage return and a line feed.
                if (record.language != PCL5 && record.language != PCL6) record.command += u"\r\n";
                out.push_back(std::move(record));
            }
        }
    }
}

// Model lines that follow one another form a group, and the entries after them up to the next
// Model line apply to the whole group. "Model:A", "Model:B", "RATEDSPEED:30" gives both A and B
// the text "RATEDSPEED=30;". Entries before the first Model line belong to no model and are
// dropped.
std::vector<std::pair<CYString, CYString>> ProductData::ParseMapText(const CYString& text) {
    std::map<CYString, CYString, OrdinalLess> table;
    const std::vector<MapEntry> entries = map_entries(text);
    const CYString all_models(u"ALL_MODELS");
    for (size_t at = 0; at < entries.size();) {
        std::vector<CYString> names;
        for (; at < entries.size() && entries[at].key.Compare(u"Model") == 0; ++at) names.push_back(entries[at].value);
        CYString block;
        for (; at < entries.size() && entries[at].key.Compare(u"Model") != 0; ++at)
            block += entries[at].key + u"=" + entries[at].value + u";";
        if (!names.empty() && names.back().Compare(all_models) == 0) {
            // The names listed before ALL_MODELS are entered first so that they receive the block
            // as well. emplace leaves the text of a model that is already known untouched.
            for (const CYString& name : names)
                if (name.Compare(all_models) != 0) table.emplace(name, CYString());
            // Reaches the models met so far; one that first appears further down the file does not
            // get this block.
            for (auto& model : table) model.second += block;
            continue;
        }
        for (const CYString& name : names) {
            if (name.Compare(all_models) == 0) {
                for (auto& model : table) model.second += block;
                continue;
            }
            // A model named in several groups collects their blocks in file order.
            // FindMappingValue stops at its first hit, so for a repeated key the earlier value
            // counts.
            table[name] += block;
        }
    }
    return {table.begin(), table.end()};
}

// Reads one value from the "key=value;" text that ParseMapText builds. In "A=1;B=2;" the key B is
// found at 4, the equals sign at 5 and the semicolon at 7, which leaves "2". An empty result means
// the value is absent.
CYString ProductData::FindMappingValue(const CYString& mapping, const CYString& key) {
    if (key.IsEmpty()) return CYString();
    // This is a plain text search, so a key must not also occur inside a key or value that stands
    // before it.
    const int found = mapping.Find(key);
    if (found < 0) return CYString();
    const int equals = mapping.Find(u'=', found + key.GetLength());
    if (equals < 0) return CYString();
    const int end = mapping.Find(u';', equals + 1);
    return end < 0 ? mapping.Mid(equals + 1) : mapping.Mid(equals + 1, end - equals - 1);
}

// An installed model matches when each of its words occurs among the words of the given model
// text; extra words in that text do not matter. "Press X200 PCL" matches an installed "X200" but
// not "X200 PS". The first match in list order wins, even if a later one shares more words.
int ProductData::MatchInstalledModel(const CYString& model, const std::vector<CYString>& installed) {
    const std::vector<CYString> words = model.Tokenize(u' ');
    for (size_t i = 0; i < installed.size(); ++i) {
        bool all = true;
        for (const CYString& piece : installed[i].Tokenize(u' ')) {
            bool present = false;
            for (const CYString& w : words) present = present || w.Compare(piece) == 0;
            if (!present) {
                all = false;
                break;
            }
        }
        if (all) return int(i);
    }
    return -1;
}

// 5001 is the answer for a value that is not listed, and GetControllerFamily returns the same
// number when there is no value at all. Keep the two equal. CompanyOf and GetCompanyName work the
// same way.
int32_t ProductData::ControllerFamilyOf(const CYString& value) {
    if (value.Compare(u"M") == 0) return 8430;
    if (value.Compare(u"E") == 0) return 8431;
    if (value.Compare(u"D") == 0) return 8432;
    if (value.Compare(u"G") == 0) return 8433;
    return 5001;
}

int32_t ProductData::CompanyOf(const CYString& value) {
    if (value.Compare(u"QL") == 0) return 8725;
    if (value.Compare(u"ZQ") == 0) return 8726;
    return 5001;
}

double ProductData::PlatformVersionOf(const CYString& value) {
    // At most 19 characters, read as a decimal number from the start (without the locale).
    char ansi[20] = {};
    if (value.IsEmpty() || value.GetAsMultiByte(ansi, sizeof ansi) == 0) return 0.0;
    const char* p = ansi;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    // from_chars accepts neither leading white space nor a plus sign, so both are passed over by
    // hand.
    if (*p == '+') ++p;
    double v = 0.0;
    const auto r = std::from_chars(p, ansi + std::strlen(ansi), v, std::chars_format::general);
    // Reading stops at the first character that does not fit, so "5.1 beta" gives 5.1. A text
    // without a number, or with one out of range, gives 0.0.
    return r.ec == std::errc() ? v : 0.0;
}

// Reads white space, one sign and then digits, and ignores what follows: "45 ppm" gives 45. A text
// without digits gives 0.
int ProductData::RatedSpeedOf(const CYString& value) {
    const WCHAR* p = value;
    while (*p == u' ' || (*p >= u'\t' && *p <= u'\r')) ++p;
    const bool negative = *p == u'-';
    if (*p == u'-' || *p == u'+') ++p;
    long long v = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        v = v * 10 + (*p - u'0');
        // Tested after each digit, so v cannot grow beyond what long long holds. The value
        // -2147483648 also ends here and still comes out right, as INT_MIN.
        if (v > INT_MAX) return negative ? INT_MIN : INT_MAX;  // as the C run time clamps
    }
    return int(negative ? -v : v);
}

// The languages are searched for as parts of the text, so separators do not matter and "PCL5e"
// counts as pcl5. "PScript,PCL6" gives 0x200 + 0x40 = 0x240. The names searched for must stay in
// lower case.
uint64_t ProductData::SupportedPDLsOf(const CYString& value) {
    CYString lower(value);
    lower.MakeLower();
    uint64_t flags = 0;
    if (lower.Find(u"pscript") >= 0) flags |= 0x200;
    if (lower.Find(u"pcl5") >= 0) flags |= 0x80;
    if (lower.Find(u"pcl6") >= 0) flags |= 0x40;
    if (lower.Find(u"qraster") >= 0) flags |= 0x100;
    if (lower.Find(u"xps") >= 0) flags |= 0x400;
    return flags;
}

// ---- The object ------------------------------------------------------------------------------

namespace {

// The numbers GetDriverFile is asked with to find each cabinet's path.
constexpr int product_cabinet = 28, dtd_cabinet = 29, jar_cabinet = 30;
// The event decides whether UnpackProductCabFile also writes the mappings to the printer data:
// event_in_application leaves them alone, the other three update them.
constexpr int event_printer_initialised = 3, event_installed = 10500, event_in_application = 10502,
              event_in_spooler = 10503;

// The path key of each information kind (empty: a value kind).
const WCHAR* path_key(ProductData::InfoType type) {
    switch (type) {
        case ProductData::AUTO: return u"AUTO";
        case ProductData::HLK: return u"HLK";
        case ProductData::PDL: return u"PDL";
        case ProductData::PMM: return u"PMM";
        case ProductData::FAMPATH: return u"FAMPATH";
        case ProductData::PSCOUT: return u"PSCOUT";
        case ProductData::QCAP: return u"QCAP";
        case ProductData::MARG: return u"MARG";
        default: return nullptr;
    }
}

const WCHAR* value_key(ProductData::InfoType type) {
    // FAMPATH stands in path_key too: GetInfo returns its bare value, while GetPath makes a path
    // of it. A kind without a key here makes GetInfo return false, except MODELNAME, which it
    // answers before it looks here.
    switch (type) {
        case ProductData::CONTROLLERFAMILY: return u"CONTROLLERFAMILY";
        case ProductData::FAMPATH: return u"FAMPATH";
        case ProductData::FAMILYNAME: return u"FAMILYNAME";
        case ProductData::COMPANYNAME: return u"COMPANYNAME";
        case ProductData::PLATFORMVERSION: return u"PLATFORMVERSION";
        case ProductData::COLORCAPABLE: return u"COLORCAPABLE";
        case ProductData::RATEDSPEED: return u"RATEDSPEED";
        case ProductData::PRINTERLANG: return u"PRINTERLANG";
        default: return nullptr;
    }
}

// Each model's mapping is one printer data value named with this prefix and the model.
// ParseMapFile writes these names, and EnumerateInstalledDriverModels finds the installed models
// by them.
const CYString map_prefix(u"PDMap-");

}  // namespace

// Takes the object's lock for the rest of the enclosing method. Methods that hold it call one
// another, as LoadFile does with GetPath, so the resource has to let its own thread in again.
#define PRODUCT_DATA_HOLD(method) OwnedCriticalResource hold(m_resource, CYString(method), __LINE__)

ProductDataPrinter::~ProductDataPrinter() = default;

// The result of Initialize is not passed on. A caller that needs it has to use the default
// constructor and then call Initialize itself.
ProductData::ProductData(HANDLE printer, CYString modelText, _ModelType type) : ProductData() {
    Initialize(MakeProductDataPrinter(printer), modelText, type);
}

bool ProductData::Initialize(HANDLE printer, CYString modelText, _ModelType type) {
    return Initialize(MakeProductDataPrinter(printer), modelText, type);
}

ProductData::ProductData() : m_resource(CYString(u"ProductDataResource")) {}

ProductData::ProductData(std::shared_ptr<ProductDataPrinter> printer, CYString modelText, _ModelType type)
    : ProductData() {
    Initialize(std::move(printer), modelText, type);
}

ProductData::~ProductData() = default;

// Afterwards both objects share one printer object, since no new handle is asked for.
ProductData& ProductData::operator=(ProductData& other) {
    if (&other != this) CopyFromAnother(other, false, false);
    return *this;
}

bool ProductData::Initialize(std::shared_ptr<ProductDataPrinter> printer, CYString modelText, _ModelType type) {
    PRODUCT_DATA_HOLD(u"ProductData::Initialize");
    // Set before anything can fail, so it tells that Initialize was run, not that it succeeded.
    m_initialized = true;
    m_modelName.Empty();
    m_productUniqueId.Empty();
    // Must be reset before the switch. A true left from an earlier model would keep
    // GetMappingFromRegistry from matching the new name.
    m_modelResolved = false;
    m_printer = std::move(printer);
    m_modelType = type;
    if (!m_printer)
        throw ExceptionPrinterFailure(CYString(), CYString(u"src/environment/productdata"), __LINE__,
                                      CYString(u"ProductData::Initialize"));
    // A driver without a product identifier throws from here: there is no folder to name.
    m_productFolderName.Format(u"%s%s%s", u"dv", static_cast<const WCHAR*>(m_printer->GetPrinterProductUniqueIdFromIniFile()),
                               u"ZT");
    try {
        switch (type) {
            case PRODUCT_ID:
                // The text is the identifier itself here, and the model name stays empty.
                m_productUniqueId = modelText;
                break;
            case MODEL_OR_INSTALLED: {
                // Has to be set before the lookup, which matches this name against the installed
                // models and may replace it with the installed spelling.
                m_modelName = modelText;
                const CYString family = GetMappingFromRegistry(u"FAMPATH");
                if (!family.IsEmpty()) {
                    m_productUniqueId = family;
                } else {
                    // Without a mapping for the given text, both the model and the identifier come
                    // from the driver's own settings.
                    m_modelName = m_printer->GetPrinterModelIdFromIniFile();
                    m_productUniqueId = m_printer->GetPrinterProductUniqueIdFromIniFile();
                }
                break;
            }
            case MODEL_NAME:
                m_modelName = modelText;
                m_productUniqueId = m_printer->GetPrinterProductUniqueIdFromIniFile();
                // Marks the name as final, so later lookups use it as given and do not match it
                // against the installed models. FROM_DRIVER does the same.
                m_modelResolved = true;
                break;
            case FROM_DRIVER:
                m_modelName = m_printer->GetPrinterModelIdFromIniFile();
                m_productUniqueId = m_printer->GetPrinterProductUniqueIdFromIniFile();
                m_modelResolved = true;
                break;
            case MAPPED_MODEL:
                m_modelName = modelText;
                // The value itself is not kept; it serves to show that the model has a mapping. On
                // the way the lookup turns m_modelName into the installed name.
                if (GetMappingFromRegistry(u"FAMPATH").IsEmpty()) return false;
                break;
            default:
                break;
        }
    } catch (const ExceptionPrinterFailure&) {
        // Trouble with the printer while the model is looked up gives false, whereas a null
        // printer or a missing product identifier above throws. Callers have to expect both.
        return false;
    }
    return true;
}

void ProductData::CopyFromAnother(ProductData& other, bool newHandle, bool greatestAccess) {
    // Locks this object alone, so no other thread may change the source during the copy. The
    // commands parsed into m_instructions are not copied.
    PRODUCT_DATA_HOLD(u"ProductData::CopyFromAnother");
    // With newHandle the copy gets a printer object of its own; otherwise both share one, and it
    // lives until the last of them lets go.
    if (newHandle && other.m_printer) m_printer = other.m_printer->CreateHandle(greatestAccess);
    else m_printer = other.m_printer;
    m_modelName = other.m_modelName;
    m_productUniqueId = other.m_productUniqueId;
    m_productFolderName = other.m_productFolderName;
    m_modelType = other.m_modelType;
    m_initialized = other.m_initialized;
    m_baseFolderChoice = other.m_baseFolderChoice;
    m_modelResolved = other.m_modelResolved;
}

HANDLE ProductData::GetAssociatedPrinterHandle() {
    PRODUCT_DATA_HOLD(u"ProductData::GetAssociatedPrinterHandle");
    return m_printer ? m_printer->GetPrinterHandle() : nullptr;
}

CYString ProductData::GetModelName() {
    PRODUCT_DATA_HOLD(u"ProductData::GetModelName");
    return m_modelName;
}

CYString ProductData::GetPrinterProductUniqueId() {
    PRODUCT_DATA_HOLD(u"ProductData::GetPrinterProductUniqueId");
    return m_productUniqueId;
}

CYString ProductData::GetOrvelFolderForProductData() {
    // Only the program-files folder: the user's temporary folder is open to every local user.
    CYString folder;
    folder.Format(u"%sOrvel", static_cast<const WCHAR*>(User().GetPersonalFolderPath(38) + u"\\"));
    return folder;
}

// Needs a printer: m_printer is used without a test, so callers check it first.
CYString ProductData::GetProductDataFolderWithoutVersion() {
    CYString folder;
    folder.Format(u"%s\\Product Data\\%s", static_cast<const WCHAR*>(m_printer->GetOrvelDriverDataFilePath()),
                  static_cast<const WCHAR*>(m_productFolderName));
    return folder;
}

// The product cabinet is unpacked into the folder without the version, but maps and model files
// are looked for in this one. The cabinet therefore has to bring the version folder with it.
CYString ProductData::GetProductDataFolderWithVersion() {
    CYString folder;
    folder.Format(u"%s\\%s", static_cast<const WCHAR*>(GetProductDataFolderWithoutVersion()), u"V5.0");
    return folder;
}

CYString ProductData::GetPrinterModelProductDataFolder() {
    PRODUCT_DATA_HOLD(u"ProductData::GetPrinterModelProductDataFolder");
    if (!m_printer) return CYString();
    return GetProductDataFolderWithVersion() + u"\\" + m_productUniqueId;
}

void ProductData::ExtractInto(CYString cabinet, CYString folder) {
    int error = 0;
    // Existing files are replaced. The error code goes no further; LoadFile notices a failed
    // extraction when the file it wants is still missing.
    CCabFileMpt().ExtractCabFile(cabinet, folder, error, CAB_ALWAYS_REPLACE);
}

bool ProductData::UnpackProductCabFile(int eventCode, bool) {
    PRODUCT_DATA_HOLD(u"ProductData::UnpackProductCabFile");
    if (!m_printer) return true;
    m_baseFolderChoice = true;
    ExtractInto(m_printer->GetDriverFile(product_cabinet), GetProductDataFolderWithoutVersion());
    // Cabinets the product cabinet brought into the model folder are unpacked there and go.
    const CYString model_folder = GetProductDataFolderWithVersion() + u"\\" + m_productUniqueId;
    CYString pattern;
    pattern.Format(u"%s\\*.cab", static_cast<const WCHAR*>(model_folder));
    // The names are collected before anything is unpacked, because the extraction writes into the
    // same folder the search is reading.
    std::vector<CYString> nested;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(pattern, &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            // Folders and links are left out, so what is unpacked and deleted below are plain
            // files of the model folder.
            if (!(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
                nested.push_back(model_folder + u"\\" + found.cFileName);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    for (const CYString& cab : nested) {
        ExtractInto(cab, model_folder);
        DeleteFileW(cab);
    }
    if (eventCode == event_printer_initialised || eventCode == event_installed || eventCode == event_in_spooler)
        UpdateRegistryMappings(GetProductDataFolderWithVersion());
    return true;
}

// Returns true even if there is no printer or no cabinet, as the cabinet is optional. Both
// parameters are ignored. UnpackJarCabFile follows the same pattern but unpacks straight into the
// driver's folder.
bool ProductData::UnpackDtdCabFile(int, bool) {
    PRODUCT_DATA_HOLD(u"ProductData::UnpackDtdCabFile");
    if (!m_printer) return true;
    const CYString cab = m_printer->GetDriverFile(dtd_cabinet);
    if (!cab.IsEmpty() && SimpleFile::DoesFileExist(cab)) {
        CYString folder;
        folder.Format(u"%s\\DTDs", static_cast<const WCHAR*>(m_printer->GetOrvelDriverDataFilePath()));
        ExtractInto(cab, folder);
    }
    return true;
}

bool ProductData::UnpackJarCabFile(int, bool) {
    PRODUCT_DATA_HOLD(u"ProductData::UnpackJarCabFile");
    if (!m_printer) return true;
    const CYString cab = m_printer->GetDriverFile(jar_cabinet);
    if (!cab.IsEmpty() && SimpleFile::DoesFileExist(cab)) ExtractInto(cab, m_printer->GetDriverPath());
    return true;
}

bool ProductData::LoadFile(InfoType type, ByteBuffer& out) {
    PRODUCT_DATA_HOLD(u"ProductData::LoadFile");
    // Runs at most twice: it looks for the file, unpacks the product cabinet if the file is
    // missing, and looks once more.
    for (bool unpacked = false;; unpacked = true) {
        CYString path;
        // Asked again in the second round, since unpacking in the spooler may have changed the
        // mappings. If the model has no mapping for this kind, the method gives up without
        // unpacking.
        if (!GetPath(type, path)) return false;
        const SimpleFile file(path, SimpleFile::AsStored);
        if (file.FileExists()) {
            try {
                file.ReadTheFile(out);
                return true;
            } catch (const OrvelException&) {
                // A file that exists but cannot be read is not unpacked anew.
                return false;
            }
        }
        if (unpacked) return false;
        // In the spooler the event also brings the mappings up to date; in an application just the
        // files are unpacked.
        UnpackProductCabFile(DriverLoadedContext().IsSpoolerContext() ? event_in_spooler : event_in_application, false);
    }
}

void ProductData::UpdateRegistryMappings(CYString folder) {
    CYString pattern;
    pattern.Format(u"%s\\*.*", static_cast<const WCHAR*>(folder));
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    // Every entry counts, the first among them: this system's searches give no "." entry
    // to pass over, and "." and ".." are skipped by name wherever they come.
    std::vector<WIN32_FIND_DATAW> entries{found};
    while (FindNextFileW(search, &found)) entries.push_back(found);
    // The search is closed before the entries are handled, so going down into subfolders does not
    // keep one open search per level.
    FindClose(search);
    for (const WIN32_FIND_DATAW& e : entries) {
        const CYString name(e.cFileName);
        if (name.Compare(u".") == 0 || name.Compare(u"..") == 0) continue;
        // Links are not followed: a map file is data of this product's own tree.
        if (e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        // Each subfolder is read the same way. For files, ".map" may stand anywhere in the name,
        // so "x.map.old" is read as well.
        if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) UpdateRegistryMappings(folder + u"\\" + name);
        else if (name.Find(u".map") >= 0) ParseMapFile(folder + u"\\" + name);
    }
}

void ProductData::ParseMapFile(CYString fileName) {
    ByteBuffer bytes;
    try {
        SimpleFile(fileName, SimpleFile::AsStored).ReadTheFile(bytes);
    } catch (const OrvelException&) {
        // A file that cannot be read is passed over, and the caller goes on with the next one.
        return;
    }
    // Each model's mapping is written as one complete value. Entries for the same model from
    // different files are not merged here.
    for (const auto& [model, mapping] : ParseMapText(ansi_text(bytes)))
        m_printer->SetPrinterDataString(map_prefix + model, mapping);
}

// Adds to the list without clearing it. The order is that of the printer data names, and it
// decides which model MatchInstalledModel finds first.
void ProductData::EnumerateInstalledDriverModels(std::vector<CYString>& models) {
    PRODUCT_DATA_HOLD(u"ProductData::EnumerateInstalledDriverModels");
    if (!m_printer) return;
    for (const CYString& name : m_printer->EnumPrinterDataNames())
        if (name.GetLength() >= map_prefix.GetLength() && name.Left(map_prefix.GetLength()).Compare(map_prefix) == 0)
            models.push_back(name.Mid(map_prefix.GetLength()));
}

// Needs a printer; the methods that call it test for one or, like Initialize, have refused a null
// one.
CYString ProductData::GetMappingFromRegistry(const WCHAR* key) {
    // The name is matched until a match is found and then kept. Its installed spelling is needed
    // because the data value is named after it. Without a match the name is used as it stands, and
    // the next call tries again.
    if (!m_modelResolved) {
        std::vector<CYString> installed;
        EnumerateInstalledDriverModels(installed);
        const int match = MatchInstalledModel(m_modelName, installed);
        if (match >= 0) {
            m_modelName = installed[size_t(match)];
            m_modelResolved = true;
        }
    }
    return FindMappingValue(m_printer->GetPrinterDataString(map_prefix + m_modelName), CYString(key));
}

// Joins the versioned folder and the mapped value without looking whether the file exists;
// LoadFile does that.
bool ProductData::GetMapFilePathFromRegistry(const WCHAR* key, CYString& path, bool) {
    const CYString value = GetMappingFromRegistry(key);
    if (value.IsEmpty()) return false;
    path.Format(u"%s\\%s", static_cast<const WCHAR*>(GetProductDataFolderWithVersion()), static_cast<const WCHAR*>(value));
    return true;
}

bool ProductData::GetPath(InfoType type, CYString& path) {
    PRODUCT_DATA_HOLD(u"ProductData::GetPath");
    if (!m_printer) return false;
    if (const WCHAR* key = path_key(type)) m_currentKey = key;
    return GetMapFilePathFromRegistry(m_currentKey, path, false);
}

bool ProductData::GetInfo(InfoType type, CYString& value) {
    PRODUCT_DATA_HOLD(u"ProductData::GetInfo");
    // The model name is held by the object, so it is answered without a printer and even when it
    // is empty. For the other kinds an empty value counts as absent and returns false.
    if (type == MODELNAME) {
        value = m_modelName;
        return true;
    }
    const WCHAR* key = value_key(type);
    if (key == nullptr || !m_printer) return false;
    m_currentKey = key;
    value = GetMappingFromRegistry(key);
    return !value.IsEmpty();
}

namespace {

// The reading of a product value, or fallback where the data do not hold the value.
template <typename T, typename Fallback>
T read_info(ProductData& data, ProductData::InfoType type, T (*read)(const CYString&), Fallback fallback) {
    CYString value;
    // The fallback covers a value that is absent; a value that is present but not understood gets
    // whatever the read function gives for it.
    return data.GetInfo(type, value) ? read(value) : fallback;
}

}  // namespace

// This and the following getters pair an information kind with the function that reads its text.
// The lookup runs anew on each call, so a changed mapping takes effect at once.
int32_t ProductData::GetControllerFamily() { return read_info(*this, CONTROLLERFAMILY, &ControllerFamilyOf, 5001); }

int32_t ProductData::GetCompanyName() { return read_info(*this, COMPANYNAME, &CompanyOf, 5001); }

double ProductData::GetPlatformVersion() { return read_info(*this, PLATFORMVERSION, &PlatformVersionOf, 0.0); }

uint64_t ProductData::GetSupportedPDLS() { return read_info(*this, PRINTERLANG, &SupportedPDLsOf, 0); }

int ProductData::GetRatedSpeed() { return read_info(*this, RATEDSPEED, &RatedSpeedOf, 0); }

void ProductData::UpdateRegistryWithProductDataValues() {
    CYString value;
    // m_printer can be used without a test because GetInfo returns true for this kind just when
    // there is a printer.
    if (GetInfo(COLORCAPABLE, value)) m_printer->SetPrinterDataString(CYString(u"qColor"), value);
}

bool ProductData::GetPDLCommand(CYString feature, CYString option, PdlType language, ByteBuffer& out) {
    PRODUCT_DATA_HOLD(u"ProductData::GetPDLCommand");
    // The command file is read on the first request, and its records are kept for later ones. If
    // it gave no records, the next request tries to load it again.
    if (m_instructions.empty()) {
        ByteBuffer bytes;
        if (LoadFile(PDL, bytes)) ParsePDLText(ansi_text(bytes), m_instructions);
    }
    return FindPDLInstruction(feature, option, language, out);
}

bool ProductData::FindPDLInstruction(CYString feature, CYString option, PdlType language, ByteBuffer& out) {
    PRODUCT_DATA_HOLD(u"ProductData::FindPDLInstruction");
    // The three parts must all agree, and the first record in file order wins. The command is kept
    // with its escapes and converted on each request.
    for (const Instruction& record : m_instructions)
        if (record.feature.Compare(feature) == 0 && record.option.Compare(option) == 0 && record.language == language) {
            // ConvertAmpCommands appends, so older bytes have to go first. This happens on a hit
            // alone, so out is unchanged when the result is false. An empty command is still a hit
            // and leaves out empty.
            out.clear();
            ConvertAmpCommands(record.command, out);
            return true;
        }
    return false;
}
