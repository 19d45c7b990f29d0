// The exception family: the base's location fields and description texts, the leaves'
// type codes, and the debug-message location record.
#include "orvelexception.h"

#include <cxxabi.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "orvelutilities.h"
#include "system_text.h"

namespace {

// Size of the buffer that what() hands out, terminator included, so at most 2047 bytes of text
// fit.
constexpr size_t narrow_bytes = 2048;

// "class X", as the run-time type name reads where this library comes from.
CYString class_name(const std::type_info& type) {
    // The C++ ABI call allocates the readable name with malloc, hence std::free rather than
    // delete, and free accepts the null left by a failure. When the name cannot be demangled, the
    // raw type name is used, so the result never lacks a name.
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    const CYString name(status == 0 && demangled != nullptr ? demangled : type.name());
    std::free(demangled);
    return u"class " + name;
}

// Bytes of the longest run of whole characters of the ANSI text within limit bytes.
size_t whole_characters(const char* text, size_t length, size_t limit) {
    // Lead bytes mean different things per code page: in UTF-8 the first byte gives a length of 1
    // to 4, while in a double-byte page a lead byte announces one more byte.
    const bool utf8 = GetACP() == CP_UTF8;
    size_t at = 0;
    while (at < length) {
        const auto b = static_cast<unsigned char>(text[at]);
        size_t step = 1;
        if (utf8) step = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        else if (IsDBCSLeadByte(b)) step = 2;
        // Stops before a character that would cross the limit. With a limit of 2047, a three-byte
        // character starting at 2045 would end at 2048, so the result is 2045 and no partial
        // character is kept.
        if (at + step > limit) break;
        at += step;
    }
    // A text that ends inside a character can push the position past its end: a lone 0xE2 as the
    // last of 5 bytes moves it from 4 to 7, and the minimum brings it back to 5.
    return std::min(at, length);
}

// The system's text of an HRESULT without its line break: a Win32 error's own message, or
// E_FAIL's; empty when the system has none.
CYString hresult_text(int32_t hr) {
    // Unsigned, because failure HRESULTs are negative as int32_t and the comparisons below need
    // the plain bit pattern. For example, 0x80070005 has the Win32 facility in its upper half, so
    // the message looked up is that of error 5. A code that matches neither case leaves the text
    // empty, which tells GetAdditionalExceptionDescription to make up its own.
    const uint32_t code = uint32_t(hr);
    CYString text;
    if (code == 0x80004005u) text = u"Unspecified error";
    else if (code == 0 || (code & 0xFFFF0000u) == 0x80070000u) text = scanpurge::system_message(code & 0xFFFFu);
    text.TrimRight(u"\r\n");
    return text;
}

}  // namespace

// ---- OrvelException ------------------------------------------------------------------

OrvelException::OrvelException(const CYString& message, const CYString& sourceFile, int line, const CYString& method)
    : m_sourceFile(sourceFile), m_line(line), m_method(method), m_message(message) {}

// The cached narrow text is deliberately not copied: the new object starts without one and builds
// its own at its first what(), so two objects never share a buffer.
OrvelException::OrvelException(const OrvelException& other)
    : std::exception(other),
      m_sourceFile(other.m_sourceFile),
      m_line(other.m_line),
      m_method(other.m_method),
      m_message(other.m_message) {}

// Dropping the cache is what keeps what() in step with the new fields; otherwise it would go on
// returning the description of the old ones. It also means that a pointer obtained from what()
// before the assignment is no longer valid.
OrvelException& OrvelException::operator=(const OrvelException& other) {
    m_sourceFile = other.m_sourceFile;
    m_line = other.m_line;
    m_method = other.m_method;
    m_message = other.m_message;
    m_narrow.reset();
    return *this;
}

OrvelException::~OrvelException() = default;

// Builds the description at the first call and returns the same buffer afterwards. The pointer
// belongs to the exception, so it must not be freed or kept beyond it. Since the function is
// noexcept, a failure such as lack of memory ends in the catch, which gives back whatever the
// buffer holds, or a static empty string when there is no buffer.
const char* OrvelException::what() const noexcept {
    static const char none[] = "";
    try {
        if (!m_narrow) {
            m_narrow.reset(new char[narrow_bytes]);
            // The buffer must be a valid empty string before the description is built. If
            // GetExceptionDescription fails part way, it falls back to calling what() on this same
            // object; that inner call finds the buffer set and returns the empty text instead of
            // recursing.
            m_narrow[0] = 0;
            // Converted whole, then cut at a character boundary when it does not fit.
            const std::vector<char> ansi = GetExceptionDescription(*this).GetAsMultiByte();
            const size_t length = ansi.empty() ? 0 : std::strlen(ansi.data());
            // One byte is held back for the terminator written at the index kept.
            const size_t kept = whole_characters(ansi.data(), length, narrow_bytes - 1);
            std::memcpy(m_narrow.get(), ansi.data(), kept);
            m_narrow[kept] = 0;
        }
        return m_narrow.get();
    } catch (...) {
        return m_narrow ? m_narrow.get() : none;
    }
}

void OrvelException::Dump() const {}

// The class is polymorphic, so typeid on the dereferenced object gives the type actually thrown,
// not the base.
CYString OrvelException::GetExceptionType() const { return class_name(typeid(*this)); }

CYString OrvelException::GetExceptionIdentifierForUserDisplay() const {
    return GetExceptionTypeByNumericCode() + OrvelUtilities::formatString(u":%04u", unsigned(m_line));
}

bool OrvelException::IsOrvelException(const std::exception& e) { return dynamic_cast<const OrvelException*>(&e) != nullptr; }

// Accepts exceptions of foreign types too; those have no code or line, so they get the all-zero
// identifier.
CYString OrvelException::GetExceptionIdentifierForUserDisplay(const std::exception& e) {
    if (const auto* o = dynamic_cast<const OrvelException*>(&e)) return o->GetExceptionIdentifierForUserDisplay();
    return CYString(u"000:000:000");
}

CYString OrvelException::GetLocationAndMessageDescription(const CYString& message, const CYString& sourceFile, int line,
                                                          const CYString& method) {
    using OrvelUtilities::formatString;
    // The narrow formats are widened by formatString, so %s here expects a WCHAR pointer. The
    // casts are needed because a CYString object cannot go through the variable arguments as text.
    // For "C:\src\a.cpp", the path line shows "C:\src\" and the file line "a.cpp".
    CYString text = formatString("Path:\t%s\r\n", static_cast<const WCHAR*>(OrvelUtilities::getPathFromFileName(sourceFile)));
    text += formatString("File:\t%s\r\n", static_cast<const WCHAR*>(OrvelUtilities::getFileNameFromFullPath(sourceFile)));
    text += formatString("Method:\t%s()\r\n", static_cast<const WCHAR*>(method));
    text += formatString("Line:\t%u\r\n", unsigned(line));
    if (!message.IsEmpty()) {
        text += u"\r\nDetails:\r\n\t";
        text += message;
        text += u"\r\n";
    }
    return text;
}

// Works in two stages, each with its own try, so that a failure in one still leaves a usable text.
// An OrvelException is described from its fields and returns early, without asking for what(),
// because what() is itself built from this function. Other exceptions get their type name followed
// by their what() text.
CYString OrvelException::GetExceptionDescription(const std::exception& e) {
    // Stands in as the heading if even the type name cannot be obtained.
    CYString text(u"Object of std::exception");
    bool added = false;
    try {
        const std::vector<char> type = class_name(typeid(e)).GetAsMultiByte();
        text = OrvelUtilities::formatString(u"Object of %S", type.data());
        if (const auto* o = dynamic_cast<const OrvelException*>(&e)) {
            text += u" thrown from:\r\n\r\n";
            text += GetLocationAndMessageDescription(o->m_message, o->m_sourceFile, o->m_line, o->m_method);
            // The pointer cast succeeds just for COM exceptions, which get an extra line with
            // their HRESULT.
            if (const auto* com = dynamic_cast<const OrvelComException*>(&e))
                text = text + u"\n\t" + OrvelComException::GetAdditionalExceptionDescription(com) + u"\n\n";
            return text;
        }
    } catch (...) {
    }
    try {
        // Both a null and an empty what() count as no information, and the closing sentence is
        // then added instead.
        const char* what = e.what();
        if (what != nullptr && what[0] != 0) {
            text += OrvelUtilities::formatString(u"\r\n\r\n\t%S\r\n", what);
            added = true;
        }
    } catch (...) {
    }
    if (!added) text += u"\r\n\r\n\tNo additional information available.\r\n";
    return text;
}

bool OrvelException::AllowForExceptionDebug(const CYString&, const CYString&, const CYString&, int, const CYString&,
                                            const DebugMessageCategories&) {
    return false;
}

bool OrvelException::ProcessFailedAssertion(const CYString&, const CYString&, const CYString&, const CYString&, int,
                                            const CYString&, const DebugMessageCategories&) {
    return false;
}

// ---- The leaves ----------------------------------------------------------------------

ExceptionFile::ExceptionFile(const CYString& message, const CYString& sourceFile, int line, const CYString& method)
    : OrvelException(message, sourceFile, line, method) {}
ExceptionFile::ExceptionFile(const ExceptionFile& other) : OrvelException(other) {}

// Defines both constructors and the type code of one leaf. The base is a parameter, so a leaf can
// derive from another leaf and still forward its arguments correctly. The code must be a string
// literal, since u"" is joined to it by literal concatenation to make it wide.
#define ORVEL_DEFINE_LEAF(name, base, code)                                                                    \
    name::name(const CYString& message, const CYString& sourceFile, int line, const CYString& method)          \
        : base(message, sourceFile, line, method) {}                                                           \
    name::name(const name& other) : base(other) {}                                                             \
    CYString name::GetExceptionTypeByNumericCode() const { return CYString(u"" code); }
ORVEL_EXCEPTION_LEAVES(ORVEL_DEFINE_LEAF)
#undef ORVEL_DEFINE_LEAF

OrvelComException::OrvelComException(const CYString& message, const CYString& sourceFile, int line,
                                     const CYString& method, LONG hresult)
    : OrvelException(message, sourceFile, line, method), m_hresult(hresult) {}

OrvelComException::OrvelComException(const OrvelComException& other)
    : OrvelException(other), m_hresult(other.m_hresult) {}

CYString OrvelComException::GetExceptionTypeByNumericCode() const { return CYString(u"072:000"); }

// Picks the bracketed text in order of preference: the system's message, then a dispatch number,
// then the bare code. 0x80040205 has no system text here and lies 5 above 0x80040200, giving "COM
// Error HRESULT = 0x80040205 (IDispatch error #5)." A code such as 0x80020009 falls through to
// "Unknown error 0x80020009". A null pointer yields an empty text.
CYString OrvelComException::GetAdditionalExceptionDescription(const OrvelComException* e) {
    if (e == nullptr) return CYString();
    const int32_t hr = e->m_hresult;
    CYString system = hresult_text(hr);
    // Interface-defined codes (FACILITY_ITF from 0x200 on) are numbered dispatch errors.
    const bool dispatch = uint32_t(hr) >= 0x80040200u && uint32_t(hr) <= 0x8004FFFFu;
    if (system.IsEmpty() && dispatch)
        system = OrvelUtilities::formatString(u"IDispatch error #%d", int(uint32_t(hr) - 0x80040200u));
    else if (system.IsEmpty())
        system = OrvelUtilities::formatString(u"Unknown error 0x%0lX", unsigned(hr));
    return OrvelUtilities::formatString(u"COM Error HRESULT = 0x%x (%s).", unsigned(hr),
                                        static_cast<const WCHAR*>(system));
}

QpifParseException::QpifParseException(const CYString& message, const CYString& sourceFile, int line,
                                       const CYString& method, uint16_t parseCode)
    : OrvelException(message, sourceFile, line, method), m_parseCode(parseCode) {}

QpifParseException::QpifParseException(const QpifParseException& other)
    : OrvelException(other), m_parseCode(other.m_parseCode) {}

// The parse code becomes the second group, zero-padded to three digits, so different parse
// failures get different identifiers under the common "001".
CYString QpifParseException::GetExceptionTypeByNumericCode() const {
    return OrvelUtilities::formatString(u"001:%03d", int(m_parseCode));
}

// The parse code is the index into this table, so the order of the names is fixed and a new one
// belongs at the end. Code 12 gives READFILE_FAILED; the last valid index is 26, and anything
// above it gives the unknown text.
CYString QpifParseException::GetCodeString() const {
    static const char* const names[] = {
        "ILLEGAL_QPIFPARSE_EXCEPTION_CODE", "XMLEXCEPTION_RAISED_DURING_PARSE", "ERROR_REPORTED_DURING_PARSE",
        "XMLEXCEPTION_RAISED_DURING_XML_GENERATION", "HANDLEOUTPUT_METHOD_FAILED_IN_WRITECHARS",
        "DOMEXCEPTION_DURING_NODE_CONVERSION", "DOMEXCEPTION_DURING_NODE_CREATION", "NO_CATEGORY_FOR_QPIF_ATTRIBUTE",
        "NO_XML_SOURCE_BUFFER_SPECIFIED", "NO_XML_OUTPUT_RECEIVER_SPECIFIED", "REQUIRED_DTD_NOT_SPECIFIED",
        "TYPE_OF_XML_DATA_NOT_SPECIFIED", "READFILE_FAILED", "FAILED_ALLOCATION_OF_XML_FILE_BUFFER",
        "FAILED_GETFILESIZE_DURING_READ", "FAILED_CREATFILE_DURING_READ", "FILE_TO_READ_NOT_SPECIFIED",
        "FAILED_CREATFILE_DURING_WRITE", "FILE_TO_WRITE_NOT_SPECIFIED", "WRITEFILE_FAILED",
        "ATTEMPT_TO_INIT_QPXML_AFTER_TERMINATION", "MULTIPLE_TERMINATION_OF_QPXML",
        "XMLEXCEPTION_DURING_QPXML_INITIALIZATION", "NULL_DOMDOC_OBJECT_RETURNED", "COM_INITIALIZATION_FAILURE",
        "PARSE_RESULTED_IN_EMPTY_DOM_DOCUMENT", "NO_CATEGORY_FOR_QCAP_ATTRIBUTE"};
    return CYString(m_parseCode < sizeof names / sizeof names[0] ? names[m_parseCode] : "<Unknown code!!!>");
}

// ---- OrvelDebugMessage ---------------------------------------------------------------

OrvelDebugMessage::OrvelDebugMessage() : m_line(0) {}

OrvelDebugMessage::OrvelDebugMessage(const CYString& message, const CYString& pathAndFileName, unsigned int line,
                                     const CYString& method)
    : m_message(message), m_pathAndFileName(pathAndFileName), m_line(line), m_method(method) {}

OrvelDebugMessage::OrvelDebugMessage(const OrvelDebugMessage& other) = default;
OrvelDebugMessage& OrvelDebugMessage::operator=(const OrvelDebugMessage& other) = default;

// The record keeps the full path and cuts the file name from it on each call.
CYString OrvelDebugMessage::GetFileName() const { return OrvelUtilities::getFileNameFromFullPath(m_pathAndFileName); }
