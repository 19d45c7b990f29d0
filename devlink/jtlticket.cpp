// CJTLticket: the mapping between template files (SIL text in the ANSI code page) and the
// property arrays of ticket and stored-item records. Each call makes its own parser.
#include "jtlticket.h"

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "records.h"

namespace devlink {

namespace {

// Session name given to sil_create_parser each time a ParserHold is built.
const char kSession[] = "OrvelScanDriverTemplateSession";
// Counts the terminator: WriteTemplate refuses a path of 260 units, so the longest it accepts has
// 259.
const size_t kMaxPath = 260;

// Names every text member of the ticket, so tables and loops can refer to one by value. The
// constructor runs from JobTemplateName to PCEmailMessage, so these two must stay first and last;
// a new enumerator goes between them and needs a case in member() and a row in an attribute table.
enum class M {
    JobTemplateName, UserNetworkFilingLoginName, DocumentPath, RepositoryName, FilingProtocol, DocumentFilingPolicy,
    RepositoryVolume, DocumentObjectName, SuppressJobLog, ConfirmationMethod, JobTemplateCreator,
    JobTemplateDescription, Resolution, DocumentFormat, InputMediaSize, ColorMode, SidesToScan, DocumentImageMode,
    Compression, PCDestType, PCDocBaseName, PCNamePolicy, PCPreview, PCFolderPath, PCBaseFileName, PCSaveCopyQZU,
    PCEmailFrom, PCEmailTo, PCEmailCC, PCEmailSubject, PCEmailMessage,
};

// A writable view of one member's array. It owns nothing and is valid only as long as the ticket;
// capacity counts units including the terminator.
struct Text {
    WCHAR* units;
    size_t capacity;
};

// Takes the capacity from the array type, so a member resized in the class needs no change here.
template <size_t N>
Text text(WCHAR (&a)[N]) { return {a, N}; }

// Turns an enumerator into the array behind it. Callers use units without a null check, so each
// enumerator needs its own case; the null result at the end is reached only by a value outside the
// list.
Text member(CJTLticket& t, M m) {
    switch (m) {
    case M::JobTemplateName: return text(t.JobTemplateName);
    case M::UserNetworkFilingLoginName: return text(t.UserNetworkFilingLoginName);
    case M::DocumentPath: return text(t.DocumentPath);
    case M::RepositoryName: return text(t.RepositoryName);
    case M::FilingProtocol: return text(t.FilingProtocol);
    case M::DocumentFilingPolicy: return text(t.DocumentFilingPolicy);
    case M::RepositoryVolume: return text(t.RepositoryVolume);
    case M::DocumentObjectName: return text(t.DocumentObjectName);
    case M::SuppressJobLog: return text(t.SuppressJobLog);
    case M::ConfirmationMethod: return text(t.ConfirmationMethod);
    case M::JobTemplateCreator: return text(t.JobTemplateCreator);
    case M::JobTemplateDescription: return text(t.JobTemplateDescription);
    case M::Resolution: return text(t.Resolution);
    case M::DocumentFormat: return text(t.DocumentFormat);
    case M::InputMediaSize: return text(t.InputMediaSize);
    case M::ColorMode: return text(t.ColorMode);
    case M::SidesToScan: return text(t.SidesToScan);
    case M::DocumentImageMode: return text(t.DocumentImageMode);
    case M::Compression: return text(t.Compression);
    case M::PCDestType: return text(t.PCDestType);
    case M::PCDocBaseName: return text(t.PCDocBaseName);
    case M::PCNamePolicy: return text(t.PCNamePolicy);
    case M::PCPreview: return text(t.PCPreview);
    case M::PCFolderPath: return text(t.PCFolderPath);
    case M::PCBaseFileName: return text(t.PCBaseFileName);
    case M::PCSaveCopyQZU: return text(t.PCSaveCopyQZU);
    case M::PCEmailFrom: return text(t.PCEmailFrom);
    case M::PCEmailTo: return text(t.PCEmailTo);
    case M::PCEmailCC: return text(t.PCEmailCC);
    case M::PCEmailSubject: return text(t.PCEmailSubject);
    case M::PCEmailMessage: return text(t.PCEmailMessage);
    }
    return {nullptr, 0};
}

// The cast only lets the switch be reused: the result points to const units, so a const ticket is
// not written through it.
const WCHAR* member(const CJTLticket& t, M m) { return member(const_cast<CJTLticket&>(t), m).units; }

// One pair of a property's number and the SIL text for it. The tables are searched in both
// directions, by code in ApplyProperties and by text in FillProperties.
struct Code {
    int32_t code;
    const char16_t* text;
};

// Code 1 has no entry, so a property holding 1 gives BLACK_AND_WHITE, the row's apply_else.
constexpr Code color_codes[] = {{3, u"FULL_COLOR"}, {2, u"GRAYSCALE"}, {0, u"BLACK_AND_WHITE"}};
// Used toward the property only, since its row has apply false: a member read as G4 fills 4, LZW
// fills 101.
constexpr Code compression_codes[] = {{5, u"JPEG"}, {4, u"G4"}, {3, u"G3"}, {100, u"MIXED"}, {101, u"LZW"}};
// The same numbering as ResolutionToCode: 150 dpi is 5 there and RES_150X150 is 5 here. The two
// have to change together.
constexpr Code resolution_codes[] = {{0, u"RES_100X100"}, {1, u"RES_200X200"}, {2, u"RES_300X300"}, {3, u"RES_400X400"},
                                     {4, u"RES_600X600"}, {5, u"RES_150X150"}, {6, u"RES_72X72"}};
constexpr Code size_codes[] = {
    {0, u"MIXED"}, {1, u"NA_5.5x8.5LEF"}, {2, u"NA_5.5x8.5SEF"}, {3, u"NA_8.5x11LEF"}, {4, u"NA_8.5x11SEF"},
    {5, u"NA_8.5x13SEF"}, {6, u"NA_8.5x14SEF"}, {7, u"NA_11x17SEF"}, {8, u"ISO_a5LEF"}, {9, u"ISO_a5SEF"},
    {10, u"ISO_a4LEF"}, {11, u"ISO_a4SEF"}, {12, u"ISO_a3SEF"}, {13, u"NA_7.25x10.5SEF"}, {14, u"NA_7.25x10.5LEF"},
    {15, u"ISO_B5SEF"}, {16, u"ISO_B5LEF"}, {17, u"JIS_B5SEF"}, {18, u"JIS_B5LEF"}, {19, u"JIS_B4SEF"},
    {20, u"AUTO"}, {21, u"NA_5.5x7LEF"}, {22, u"NA_5.5x7SEF"}};
constexpr Code sided_codes[] = {{1, u"TWO_SIDED"}, {2, u"SECOND_SIDE_ROTATION"}, {0, u"ONE_SIDED"}};
constexpr Code image_codes[] = {{1, u"TEXT"}, {2, u"PHOTO"}, {3, u"GRAPHICS"}, {0, u"MIXED"}};
constexpr Code confirmation_codes[] = {{0, u"PRINT"}, {1, u"NONE"}};
// A single known code. Its row has a null apply_else, so any code but 0 leaves the member as it
// was.
constexpr Code protocol_codes[] = {{0, u"SMB"}};
constexpr Code policy_codes[] = {{0, u"NEW_AUTO_GENERATE"}};
// The sense is reversed between the two sides: property value 1 stands for the text FALSE, and 0
// for TRUE.
constexpr Code joblog_codes[] = {{1, u"FALSE"}, {0, u"TRUE"}};
constexpr Code format_codes[] = {{0, u"JFIF_JPEG"}, {1, u"QSM_TIFF_V6"}, {2, u"TIFF_V6"}, {3, u"PDF"}, {4, u"GIF"}, {5, u"BMP"}};
constexpr Code destination_codes[] = {{1, u"FOLDER"}, {2, u"EMAIL"}, {0, u"NONE"}};
constexpr Code naming_codes[] = {{1, u"DATE"}, {2, u"TIME"}, {3, u"DATETIME"}, {4, u"AUTOINCREMENT"}, {0, u"NONE"}};
// Zero is ON here, so a property left at zero means that preview is on.
constexpr Code preview_codes[] = {{0, u"ON"}, {1, u"OFF"}};
constexpr Code copy_codes[] = {{1, u"OFF"}, {0, u"ON"}};

// One mapped property. A coded one maps through its codes: toward the member an unlisted
// code gives apply_else (null: unchanged, or no mapping at all when apply is false);
// toward the property an unlisted text gives fill_else when fill_default is set.
struct Row {
    // Matched against dwPropID by row_of; ids are unique in the table because the first match
    // wins.
    uint32_t id;
    M m;
    const Code* codes;  // null: a text property
    size_t count;
    bool apply;
    const char16_t* apply_else;
    bool fill_default;
    int32_t fill_else;
    // Excludes the terminator, so the member needs at least text_limit + 1 units. Coded rows hold
    // 0 here and never use it.
    size_t text_limit;  // characters a text property may put in its member
};

// Takes the count from the table's type, so entries can be added to a code table without touching
// its row.
template <size_t N>
constexpr Row coded(uint32_t id, M m, const Code (&c)[N], bool apply, const char16_t* apply_else, bool fill_default,
                    int32_t fill_else) {
    return {id, m, c, N, apply, apply_else, fill_default, fill_else, 0};
}
// The default of 254 agrees with Initialize, which reads into 255 units including the terminator.
// The two rows for a folder path and a base file name allow 259 instead.
constexpr Row text_row(uint32_t id, M m, size_t limit = 254) { return {id, m, nullptr, 0, true, nullptr, false, 0, limit}; }

// The whole mapping for both directions. For example, 38917 holding 11 sets InputMediaSize to
// ISO_a4SEF and holding 99 sets AUTO, while an unlisted text in that member leaves the property
// alone because fill_default is false. Property 4104 has no row: FillProperties handles it itself.
constexpr Row rows[] = {
    coded(4103, M::ColorMode, color_codes, true, u"BLACK_AND_WHITE", false, 0),
    coded(4107, M::Compression, compression_codes, false, nullptr, false, 0),
    coded(6147, M::Resolution, resolution_codes, true, u"RES_200X200", false, 0),
    coded(38917, M::InputMediaSize, size_codes, true, u"AUTO", false, 0),
    coded(38918, M::SidesToScan, sided_codes, true, u"ONE_SIDED", false, 0),
    coded(38920, M::DocumentImageMode, image_codes, true, u"MIXED", false, 0),
    coded(38921, M::ConfirmationMethod, confirmation_codes, true, u"NONE", true, 1),
    text_row(38925, M::RepositoryName),
    coded(38926, M::FilingProtocol, protocol_codes, true, nullptr, false, 0),
    coded(38927, M::DocumentFilingPolicy, policy_codes, true, nullptr, false, 0),
    text_row(38928, M::DocumentPath),
    text_row(38929, M::RepositoryVolume),
    coded(38930, M::SuppressJobLog, joblog_codes, true, u"TRUE", true, 0),
    text_row(38931, M::DocumentObjectName),
    text_row(38932, M::UserNetworkFilingLoginName),
    coded(38933, M::DocumentFormat, format_codes, true, u"PDF", false, 0),
    coded(38936, M::PCDestType, destination_codes, true, u"NONE", true, 0),
    text_row(38937, M::PCDocBaseName),
    coded(38938, M::PCNamePolicy, naming_codes, true, u"NONE", true, 0),
    text_row(38939, M::PCFolderPath, 259),
    text_row(38940, M::PCEmailTo),
    text_row(38941, M::PCEmailFrom),
    text_row(38942, M::PCEmailCC),
    text_row(38943, M::PCEmailSubject),
    text_row(38944, M::PCEmailMessage),
    coded(38949, M::PCPreview, preview_codes, true, u"OFF", true, 1),
    text_row(38951, M::JobTemplateName),
    text_row(38952, M::PCBaseFileName, 259),
    coded(38953, M::PCSaveCopyQZU, copy_codes, true, u"ON", true, 1),
};

// Null for an id outside the table; both directions then skip that property without an error, so
// arrays may carry properties this class does not map.
const Row* row_of(uint32_t id) {
    for (const Row& r : rows)
        if (r.id == id) return &r;
    return nullptr;
}

// Where each member is read from and written to.
struct Attribute {
    M m;
    const char* name;
    const char* service;
    // Used only when the attribute has to be added to the template; an existing one keeps its
    // declared type.
    const char* type;
    // Whether WriteAttribute sets the attribute's star or clears it.
    bool star;
};

// The order here is the order of writing in WriteTemplate. A failure on one of these entries
// reaches the caller, unlike one in pc_attributes.
constexpr Attribute device_attributes[] = {
    {M::JobTemplateName, "JobTemplateName", "orv_svc_general", "string", false},
    {M::JobTemplateCreator, "JobTemplateCreator", "orv_svc_general", "string", false},
    {M::JobTemplateDescription, "JobTemplateDescription", "orv_svc_general", "string", false},
    {M::ConfirmationMethod, "ConfirmationMethod", "orv_svc_general", "enum_confmethod", false},
    {M::SuppressJobLog, "SuppressJobLog", "orv_svc_general", "boolean", false},
    {M::InputMediaSize, "InputMediaSize", "orv_svc_scan", "enum_mediasize", true},
    {M::DocumentImageMode, "DocumentImageMode", "orv_svc_scan", "enum_imagemode", true},
    {M::ColorMode, "ColorMode", "orv_svc_scan", "enum_colormode", true},
    {M::SidesToScan, "SidesToScan", "orv_svc_scan", "enum_sided", true},
    {M::Resolution, "Resolution", "orv_document", "enum_resolution", true},
    {M::DocumentFormat, "DocumentFormat", "orv_document", "enum_docformat", true},
    {M::DocumentFilingPolicy, "DocumentFilingPolicy", "orv_document", "enum_filingpolicy", false},
    {M::DocumentObjectName, "DocumentObjectName", "orv_document", "string", false},
    {M::UserNetworkFilingLoginName, "UserNetworkFilingLoginName", "orv_svc_file", "string", false},
    {M::RepositoryName, "RepositoryName", "orv_svc_file", "string", false},
    {M::RepositoryVolume, "RepositoryVolume", "orv_svc_file", "string", false},
    {M::DocumentPath, "DocumentPath", "orv_svc_file", "string", false},
    {M::FilingProtocol, "FilingProtocol", "orv_svc_file", "enum_filingprotocol", false},
};

// These belong to the pc_workflow service, which WriteTemplate adds first when the template lacks
// it.
constexpr Attribute pc_attributes[] = {
    {M::PCDestType, "PCDestType", "pc_workflow", "string", true},
    {M::PCPreview, "PCPreview", "pc_workflow", "string", true},
    {M::PCDocBaseName, "PCDocBaseName", "pc_workflow", "string", true},
    {M::PCNamePolicy, "PCNamePolicy", "pc_workflow", "string", true},
    {M::PCFolderPath, "PCFolderPath", "pc_workflow", "string", true},
    {M::PCBaseFileName, "PCBaseFileName", "pc_workflow", "string", true},
    {M::PCSaveCopyQZU, "PCSaveCopyQZU", "pc_workflow", "string", true},
    {M::PCEmailTo, "PCEmailTo", "pc_workflow", "string", true},
    {M::PCEmailFrom, "PCEmailFrom", "pc_workflow", "string", true},
    {M::PCEmailCC, "PCEmailCC", "pc_workflow", "string", true},
    {M::PCEmailSubject, "PCEmailSubject", "pc_workflow", "string", true},
    {M::PCEmailMessage, "PCEmailMessage", "pc_workflow", "string", true},
};

// Read, never written.
constexpr Attribute compression_attribute = {M::Compression, "Compression", "orv_document", "enum_compression", false};

// Compression is the one member in neither table, so it is what the last return stands for. A new
// member left out of both would be read from the Compression attribute without any error.
const Attribute& attribute_of(M m) {
    for (const Attribute& a : device_attributes)
        if (a.m == m) return a;
    for (const Attribute& a : pc_attributes)
        if (a.m == m) return a;
    return compression_attribute;
}

// Owns a parser and at most one parsed template for the length of a call. Creation can fail, so
// callers test p before using it.
struct ParserHold {
    SilParser* p = sil_create_parser(kSession);
    SilMarker t = 0;
    ~ParserHold() {
        // Releasing the template needs the parser, so it comes before the parser is destroyed.
        if (t != 0) sil_release_template(p, t);
        sil_destroy_parser(p);
    }
};

// Frees the buffer that BpReadWholeFile hands out, on every return path; GlobalFree accepts null
// when nothing was read.
struct GlobalHold {
    void* data = nullptr;
    ~GlobalHold() { GlobalFree(data); }
};

bool ieq(const WCHAR* a, const char16_t* b) { return BpWcsICmp(a, b) == 0; }

// Copies text into a member of cap units; false (cut to fit) when it is longer than limit.
bool copy_member(Text dst, const WCHAR* src, size_t limit) {
    // The limit alone bounds the copy, so it must be below the member's capacity to leave room for
    // the terminator. With limit 3, ABCDE is stored as ABC and the result is false.
    const size_t n = BpWcsLen(src);
    const size_t k = n < limit ? n : limit;
    std::memcpy(dst.units, src, k * sizeof(WCHAR));
    dst.units[k] = 0;
    return k == n;
}

void set_member(CJTLticket& t, M m, const char16_t* text) {
    Text dst = member(t, m);
    BpWcsCopy(dst.units, dst.capacity, text);
}

HRESULT win32_result(DWORD e) { return e == 0 ? S_OK : HRESULT_FROM_WIN32(e); }

}  // namespace

bool valid_template_name(const WCHAR* name) {
    if (name == nullptr || *name == 0) return false;
    for (const WCHAR* c = name; *c != 0; ++c) {
        if (*c < 0x20 || *c == 0x7F) return false;
        if (std::u16string_view(u"\\/:*?\"<>|").find(*c) != std::u16string_view::npos) return false;
        // Looking one unit ahead stays inside the string: c[0] is not the terminator, so c[1] is
        // at worst the terminator.
        if (c[0] == u'.' && c[1] == u'.') return false;
    }
    return true;
}

// Every text starts empty, which WriteTemplate takes as "leave the template's value alone".
// PCPreview is the exception and starts as ON.
CJTLticket::CJTLticket() {
    for (int m = int(M::JobTemplateName); m <= int(M::PCEmailMessage); ++m) member(*this, M(m)).units[0] = 0;
    set_member(*this, M::PCPreview, u"ON");
}

// E_FAIL means only that the template has no such value; a failed conversion gives a Win32 code
// instead. Initialize relies on this difference to pass over missing attributes.
HRESULT CJTLticket::ReadAttribute(SilParser* p, SilMarker t, const char* service, const char* attribute, WCHAR* dst,
                                  size_t capacity) {
    char* v = sil_get_value_text(p, t, service, attribute);
    if (v == nullptr) return E_FAIL;
    // The length of -1 converts the terminator too, so a successful result is always terminated. A
    // value too long for capacity makes the call return 0.
    const int n = MultiByteToWideChar(CP_ACP, 0, v, -1, dst, int(capacity));
    // Fetched before sil_free_text, which could replace the thread's last error.
    const DWORD e = n == 0 ? GetLastError() : 0;
    sil_free_text(p, v);
    return n == 0 ? HRESULT_FROM_WIN32(e != 0 ? e : ERROR_INSUFFICIENT_BUFFER) : S_OK;
}

// Converts the text to the ANSI code page, adds the attribute if it is missing, then sets its
// value and its star, in that order because a value needs an attribute to go into.
HRESULT CJTLticket::WriteAttribute(SilParser* p, SilMarker t, const char* service, const char* type,
                                   const char* attribute, const WCHAR* text, bool star) {
    if (p == nullptr || t == 0) return E_INVALIDARG;
    // The first call only measures, terminator included. A character the code page cannot express
    // is replaced by the default character and is not reported as an error.
    const int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return E_OUTOFMEMORY;
    std::string ansi(size_t(n), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, text, -1, ansi.data(), n, nullptr, nullptr) != n) return E_OUTOFMEMORY;
    // A null type means the attribute may be updated but not created.
    if (!sil_has_attribute(p, t, service, attribute) &&
        (type == nullptr || !sil_add_attribute(p, t, service, type, attribute)))
        return E_FAIL;
    if (!sil_set_value(p, t, service, attribute, ansi.c_str())) return E_FAIL;
    // Done on every write, so a star already in the template does not survive when the table says
    // otherwise.
    const int starred = star ? sil_set_star(p, t, service, attribute) : sil_clear_star(p, t, service, attribute);
    return starred ? S_OK : E_FAIL;
}

// Empty text keeps the property's current string rather than clearing it. The caller must have
// checked for VT_BSTR, since the old value is freed as a BSTR.
HRESULT CJTLticket::SetPropertyText(DeviceProperty* prop, const WCHAR* text) {
    if (text == nullptr || *text == 0) return S_OK;
    // Allocated before the old string is freed, so running out of memory leaves the property
    // intact.
    BSTR copy = SysAllocString(text);
    if (copy == nullptr) return E_OUTOFMEMORY;
    SysFreeString(prop->pvCurrentValue.u.bstrVal);
    prop->pvCurrentValue.u.bstrVal = copy;
    return S_OK;
}

// Reads a template file into the members, service by service. Members whose attribute is absent
// keep their earlier values, so loading twice into one object can mix two templates.
HRESULT CJTLticket::Initialize(const WCHAR* path) {
    // Cleared first, so any early return leaves the ticket marked as not initialised.
    initialised = 0;
    if (path == nullptr) return E_INVALIDARG;
    ParserHold h;
    if (h.p == nullptr) return E_FAIL;
    GlobalHold text;
    size_t bytes = 0;
    const DWORD e = BpReadWholeFile(path, &text.data, &bytes);
    if (e == ERROR_NOT_ENOUGH_MEMORY) return E_OUTOFMEMORY;
    // A file that is absent or may not be opened is reported as a bad argument; other read errors
    // keep their own code.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_ACCESS_DENIED) return E_INVALIDARG;
    if (e != 0) return win32_result(e);
    // An empty file counts as success, but no member changes and initialised stays 0.
    if (bytes == 0) return S_OK;
    h.t = sil_parse_template(h.p, static_cast<const char*>(text.data));
    if (h.t == 0) return E_FAIL;

    HRESULT result = S_OK;
    auto read = [&](M m) {
        const Attribute& a = attribute_of(m);
        // 255 units with the terminator, so a value of 254 characters fits in a single-byte code
        // page and one of 255 fails with an insufficient-buffer code.
        const HRESULT hr = ReadAttribute(h.p, h.t, a.service, a.name, member(*this, m).units, 255);
        if (hr != E_FAIL) result = hr;  // a missing attribute leaves its member
        return hr;
    };
    sil_rewind_service(h.p, h.t, "orv_svc_general");
    for (M m : {M::JobTemplateName, M::JobTemplateCreator, M::JobTemplateDescription, M::ConfirmationMethod, M::SuppressJobLog})
        read(m);
    sil_rewind_service(h.p, h.t, "orv_svc_file");
    for (M m : {M::RepositoryName, M::FilingProtocol, M::DocumentPath, M::RepositoryVolume, M::UserNetworkFilingLoginName})
        read(m);
    sil_rewind_service(h.p, h.t, "orv_svc_scan");
    for (M m : {M::ColorMode, M::DocumentImageMode, M::InputMediaSize, M::SidesToScan}) read(m);
    sil_rewind_service(h.p, h.t, "orv_document");
    // Read through its text: a job log may declare BitsPerPixel with any type, and only an
    // integer's native value is an int32_t.
    if (char* bpp = sil_get_value_text(h.p, h.t, "orv_document", "BitsPerPixel")) {
        int32_t v = 0;
        const char* end = bpp + std::strlen(bpp);
        const auto r = std::from_chars(bpp, end, v);
        // The whole text must be a number: 24 is taken, while "24x", " 24", an empty text or one
        // beyond int32_t leaves BitsPerPixel unchanged.
        if (r.ec == std::errc() && r.ptr == end) BitsPerPixel = v;
        sil_free_text(h.p, bpp);
    }
    for (M m : {M::Resolution, M::DocumentFormat, M::Compression, M::DocumentFilingPolicy, M::DocumentObjectName}) read(m);
    sil_rewind_service(h.p, h.t, "pc_workflow");
    // Read before the folder members because it decides whether they are read at all. A missing
    // attribute resets it to ON, even after an earlier load set OFF.
    if (read(M::PCPreview) == E_FAIL) set_member(*this, M::PCPreview, u"ON");
    if (ieq(PCPreview, u"OFF"))
        for (M m : {M::PCFolderPath, M::PCBaseFileName, M::PCSaveCopyQZU}) read(m);
    for (M m : {M::PCDocBaseName, M::PCNamePolicy, M::PCDestType}) read(m);
    // Needs PCDestType from the line before; for other destinations the e-mail members are left as
    // they are.
    if (ieq(PCDestType, u"EMAIL"))
        for (M m : {M::PCEmailFrom, M::PCEmailTo, M::PCEmailCC, M::PCEmailSubject, M::PCEmailMessage}) read(m);
    // Only this path sets loaded; LoadFromTicket sets initialised alone.
    if (SUCCEEDED(result)) initialised = loaded = 1;
    return result;
}

// Takes the name from the ticket first and the properties after it, so a 38951 property replaces
// bstrTicketName. Members without a matching property keep their values.
HRESULT CJTLticket::LoadFromTicket(const TicketInfo* ticket) {
    initialised = 0;
    if (ticket == nullptr) return E_INVALIDARG;
    copy_member(member(*this, M::JobTemplateName), ticket->bstrTicketName != nullptr ? ticket->bstrTicketName : u"", 255);
    const HRESULT hr = FromTicketInfo(ticket);
    if (SUCCEEDED(hr)) initialised = 1;
    return hr;
}

// Null clears the name, and a longer one is cut to 255 characters without notice.
void CJTLticket::SetTemplateName(const WCHAR* name) { copy_member(member(*this, M::JobTemplateName), name != nullptr ? name : u"", 255); }

// Tickets and stored items carry the same kind of property array, so both go through
// ApplyProperties and differ only in where the array comes from.
HRESULT CJTLticket::FromTicketInfo(const TicketInfo* ticket) {
    return ticket == nullptr ? E_INVALIDARG : ApplyProperties(ticket->pProps, ticket->lNumProps);
}
HRESULT CJTLticket::FromStoredItem(const StoredItem* item) {
    return item == nullptr ? E_INVALIDARG : ApplyProperties(item->pProps, item->lNumProps);
}
// Fills values into the properties the record already has; none are added, so the caller prepares
// the array with its ids and types.
HRESULT CJTLticket::ToTicketInfo(TicketInfo* ticket) const {
    return ticket == nullptr ? E_INVALIDARG : FillProperties(ticket->pProps, ticket->lNumProps);
}
HRESULT CJTLticket::ToStoredItem(StoredItem* item) const {
    return item == nullptr ? E_INVALIDARG : FillProperties(item->pProps, item->lNumProps);
}

// Stops at the first text over its limit. By then the earlier properties are applied and the long
// text is stored cut, so a failure does not mean the ticket is unchanged.
HRESULT CJTLticket::ApplyProperties(const DeviceProperty* props, uint32_t count) {
    if (props == nullptr) return count == 0 ? S_OK : E_INVALIDARG;
    for (uint32_t i = 0; i < count; ++i) {
        const Row* r = row_of(props[i].dwPropID);
        const VARIANT& v = props[i].pvCurrentValue;
        if (r == nullptr || !r->apply) continue;
        if (r->codes == nullptr) {
            // A property of another type, or with a null string, is skipped and the member stays.
            if (v.vt != VT_BSTR || v.u.bstrVal == nullptr) continue;
            if (!copy_member(member(*this, r->m), v.u.bstrVal, r->text_limit))
                return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
            continue;
        }
        if (v.vt != VT_I4) continue;
        // Starts from the fallback and is overwritten by a match: for 6147, code 4 gives
        // RES_600X600 and code 9 gives RES_200X200.
        const char16_t* text = r->apply_else;
        for (size_t k = 0; k < r->count; ++k)
            if (r->codes[k].code == v.u.lVal) text = r->codes[k].text;
        if (text != nullptr) set_member(*this, r->m, text);
    }
    return S_OK;
}

// The reverse of ApplyProperties, except that a null array is an error here even with a count of
// 0. A value is written only when its variant already has the expected type.
HRESULT CJTLticket::FillProperties(DeviceProperty* props, uint32_t count) const {
    if (props == nullptr) return E_INVALIDARG;
    for (uint32_t i = 0; i < count; ++i) {
        DeviceProperty& p = props[i];
        if (p.dwPropID == 4104) {
            // Zero means that no bit depth is known, so the property's own value stays.
            if (BitsPerPixel != 0 && p.pvCurrentValue.vt == VT_I4) p.pvCurrentValue.u.lVal = BitsPerPixel;
            continue;
        }
        const Row* r = row_of(p.dwPropID);
        if (r == nullptr) continue;
        const WCHAR* m = member(*this, r->m);
        if (r->codes == nullptr) {
            if (p.pvCurrentValue.vt == VT_BSTR && FAILED(SetPropertyText(&p, m))) return E_OUTOFMEMORY;
            continue;
        }
        if (p.pvCurrentValue.vt != VT_I4) continue;
        bool found = false;
        for (size_t k = 0; k < r->count && !found; ++k)
            if (ieq(m, r->codes[k].text)) {
                p.pvCurrentValue.u.lVal = r->codes[k].code;
                found = true;
            }
        // With an empty member, ConfirmationMethod fills 1 and SuppressJobLog fills 0, while
        // Resolution leaves the property untouched.
        if (!found && r->fill_default) p.pvCurrentValue.u.lVal = r->fill_else;
    }
    return S_OK;
}

// Edits a template in place: it parses the file at the target path, or a copy of source when that
// cannot be read, changes the attributes the ticket has values for and writes it back. Attributes
// the ticket does not map stay in the file.
HRESULT CJTLticket::WriteTemplate(const WCHAR* folder, const WCHAR* file, const WCHAR* source) {
    if (folder == nullptr) return E_INVALIDARG;
    // Without file, the member becomes the file name: folder C:\T and name Scan give
    // C:\T\Scan.qtp.
    if (file == nullptr && !valid_template_name(JobTemplateName)) return E_INVALIDARG;
    std::u16string path = std::u16string(folder) + u"\\" + (file != nullptr ? std::u16string(file) : std::u16string(JobTemplateName) + u".qtp");
    if (path.size() >= kMaxPath) return E_OUTOFMEMORY;
    ParserHold h;
    if (h.p == nullptr) return E_FAIL;
    GlobalHold text;
    size_t bytes = 0;
    if (BpReadWholeFile(path.c_str(), &text.data, &bytes) != 0) {
        if (source == nullptr) return E_INVALIDARG;
        // The zero lets the copy overwrite a file already at path. If a later step fails, this
        // copy stays there.
        if (!CopyFileW(source, path.c_str(), 0)) return E_FAIL;
        if (BpReadWholeFile(path.c_str(), &text.data, &bytes) != 0) return E_FAIL;
    }
    if (bytes == 0) return E_FAIL;
    h.t = sil_parse_template(h.p, static_cast<const char*>(text.data));
    if (h.t == 0) return E_FAIL;

    HRESULT result = S_OK;
    for (const Attribute& a : device_attributes) {
        const WCHAR* value = member(*this, a.m).units;
        // The conditional chooses the test. The template name is skipped when the caller names the
        // file, so the name inside stays; any other member is skipped when empty, so a blank
        // member cannot erase a stored value.
        if (a.m == M::JobTemplateName ? file != nullptr : *value == 0) continue;
        const HRESULT hr = WriteAttribute(h.p, h.t, a.service, a.type, a.name, value, a.star);
        // Remembered without stopping: the remaining attributes are still written and the file is
        // still saved, so a failure result can come with an updated file.
        if (FAILED(hr)) result = hr;
    }
    // The service has to exist before its attributes can be added below, and a new one also gets
    // an invocation.
    if (!sil_has_service(h.p, h.t, "pc_workflow") &&
        (!sil_add_service(h.p, h.t, "service", "pc_workflow") || !sil_add_invocation(h.p, h.t, "pc_workflow")))
        result = E_FAIL;
    for (const Attribute& a : pc_attributes)
        if (const WCHAR* value = member(*this, a.m).units; *value != 0)
            (void)WriteAttribute(h.p, h.t, a.service, a.type, a.name, value, a.star);

    char* out = sil_encode_template(h.p, h.t);
    if (out == nullptr) return E_FAIL;
    // Written beside the template and renamed over it: a failed write leaves the old file.
    const DWORD e = BpReplaceFileContents(path.c_str(), out, std::strlen(out));
    sil_free_text(h.p, out);
    // A failed save takes precedence over an attribute failure noted earlier.
    return e != 0 ? win32_result(e) : result;
}

}  // namespace devlink
