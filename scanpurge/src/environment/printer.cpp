// Printer handles, printer information and printer data over the print spooler.
#include "printer.h"

#include <cstring>
#include <functional>

#include "orvelexception.h"
#include "orvelutilities.h"

// Maps a printer name to its port name for all Printer objects of the process. GetPrinterPort
// looks a name up here before it asks the spooler, and adds what it learns; both happen under
// m_PortCachesLock.
std::map<CYString, CYString> Printer::m_PortCaches;
std::mutex Printer::m_PortCachesLock;

namespace {

const char* const source_file = "src/environment/printer";

// The default argument is evaluated at the place of the call, so the exception carries the
// caller's line and not this one. As the function does not return, callers such as CreateHandle
// can use the handle straight after their check.
[[noreturn]] void failure(const WCHAR* method, int line = __builtin_LINE()) {
    orvel_throw<ExceptionPrinterFailure>("ExceptionPrinterFailure", CYString(), source_file, line, CYString(method),
                                         DebugMessageCategories(u"errors"));
}

// The spooler's plain printer data calls work on this key too. That is why a value written by
// SetPrinterDataString can be read back through GetPrinterDataW, which passes the key explicitly.
const WCHAR* const driver_data_key = u"PrinterDriverData";

// The name form of an operation: a temporary handle on the printer (all access for
// writes), the handle form run on this object with it, the handle closed after.
template <class Result, class Run>
Result by_name(const WCHAR* printerName, bool allAccess, Result onFailure, Run run) {
    // A printer that cannot be opened becomes the caller's failure value here. Other exception
    // types pass through.
    try {
        // A separate object holds the handle, so the handle this object already has stays as it
        // is. The lambdas still fill this object's m_info and m_data, so a pointer they return
        // outlives the temporary handle.
        Printer temporary;
        const HANDLE h = allAccess ? temporary.CreateAllAccessHandle(printerName) : temporary.CreateHandle(printerName);
        return run(h);
    } catch (const ExceptionPrinterFailure&) {
        return onFailure;
    }
}

CYString lowered(const WCHAR* text) {
    CYString s(text == nullptr ? u"" : text);
    s.MakeLower();
    return s;
}

}  // namespace

// INVALID_HANDLE_VALUE stands for no handle, and a data type of -1 for no value read.
Printer::Printer()
    : m_hPrinter(INVALID_HANDLE_VALUE), m_owned(false), m_infoLevel(0), m_dataType(-1) {}

// The handle is borrowed: the destructor leaves it open, and whoever opened it has to close it.
Printer::Printer(HANDLE handle) : m_hPrinter(handle), m_owned(false), m_infoLevel(0), m_dataType(-1) {}

// Delegating to the default constructor sets m_owned before SetPrinterHandle reads it. A failed
// open is thrown anew so that the exception names the constructor.
Printer::Printer(const WCHAR* printerName, bool allAccess) : Printer() {
    try {
        if (allAccess)
            CreateAllAccessHandle(printerName);
        else
            CreateHandle(printerName);
    } catch (const ExceptionPrinterFailure&) {
        failure(u"Printer::Printer");
    }
}

Printer::~Printer() { ClosePrinterHandleIfOwned(); }

// A null name is refused here because OpenPrinterW would take it as the local print server and
// succeed. The object's old handle is given up after the new one is open, so a failure leaves the
// object as it was.
HANDLE Printer::CreateHandle(const WCHAR* printerName, PRINTER_DEFAULTSW* defaults) {
    HANDLE handle = nullptr;
    if (printerName == nullptr || !OpenPrinterW(printerName, &handle, defaults)) failure(u"Printer::CreateHandle");
    SetPrinterHandle(handle, true);
    return handle;
}

HANDLE Printer::CreateAllAccessHandle(const WCHAR* printerName) {
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
    return CreateHandle(printerName, &defaults);
}

// Asks for full access first and, if that is refused, opens again with the spooler's default
// access. Callers can read through the result but cannot count on being allowed to write.
HANDLE Printer::CreateGreatestAccessHandleAllowed(const WCHAR* printerName) {
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
    HANDLE handle = nullptr;
    if (printerName == nullptr ||
        (!OpenPrinterW(printerName, &handle, &defaults) && !OpenPrinterW(printerName, &handle, nullptr)))
        failure(u"Printer::CreateGreatestAccessHandleAllowed");
    SetPrinterHandle(handle, true);
    return handle;
}

// Opens a second handle on the same printer by reading the name behind the existing one. That read
// replaces m_info, so pointers from an earlier GetPrinterInfo on this object are no longer valid.
HANDLE Printer::CreateHandle(HANDLE existing, PRINTER_DEFAULTSW* defaults) {
    // Opening over the own handle would close the very handle whose name it reads.
    if (m_owned && existing == m_hPrinter) failure(u"Printer::CreateHandle");
    CYString name;
    if (!GetPrinterName(existing, name)) failure(u"Printer::CreateHandle");
    // The cast selects the overload that takes a name rather than this one, which takes a handle.
    return CreateHandle(static_cast<const WCHAR*>(name), defaults);
}

HANDLE Printer::CreateAllAccessHandle(HANDLE existing) {
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
    return CreateHandle(existing, &defaults);
}

void Printer::SetPrinterHandle(HANDLE handle, bool owned) {
    // Has to come before the assignment, since afterwards the old handle is lost and could not be
    // closed. For the same reason the new handle must not be the one this object already owns: it
    // would be closed here and then stored.
    ClosePrinterHandleIfOwned();
    m_hPrinter = handle;
    if (owned) m_owned = true;
}

// The result says whether the handle was owned on entry, not whether it was closed. If
// ClosePrinter fails, handle and ownership are kept, so a later call can try again.
bool Printer::ClosePrinterHandleIfOwned() {
    const bool was = m_owned;
    if (m_owned && IsValidHandle() && ClosePrinter(m_hPrinter)) {
        m_hPrinter = INVALID_HANDLE_VALUE;
        m_owned = false;
    }
    return was;
}

HANDLE Printer::GetPrinterHandle(bool takeOwnership) {
    if (!IsValidHandle()) return INVALID_HANDLE_VALUE;
    // The object goes on using the handle after this, but the caller now has to close it, and not
    // before the object is done with it.
    if (takeOwnership) m_owned = false;
    return m_hPrinter;
}

// Level -1 marks a buffer that was emptied. If nothing was held the level is left alone, so a new
// object stays at 0.
void Printer::ClearInfo() {
    if (!m_info.empty()) {
        m_info.clear();
        m_infoLevel = -1;
    }
}

void Printer::ClearData() {
    m_data.clear();
    // The type is what tells a failed read from an empty value, since both may leave m_data
    // without bytes.
    m_dataType = -1;
}

unsigned char* Printer::QueryInfo(HANDLE handle, unsigned long level) {
    DWORD needed = 0;
    // The call without a buffer is expected to fail and still report the size it needs. A failure
    // that reports no size is the one that ends the read.
    if (!GetPrinterW(handle, level, nullptr, 0, &needed) && needed == 0) return nullptr;
    m_info.assign(needed, 0);
    GetPrinterW(handle, level, m_info.data(), needed, &needed);
    m_infoLevel = long(level);
    return m_info.data();
}

// The result points into m_info, and the text pointers inside the structure point into the same
// buffer. Both are valid until the next information read on this object, and that includes helpers
// such as GetPrinterName or IsRemotePrinterConnection. Copy what must last longer.
unsigned char* Printer::GetPrinterInfo(HANDLE handle, unsigned long level) {
    if (!IsValidHandle(handle)) return nullptr;
    ClearInfo();
    DWORD needed = 0;
    if (!GetPrinterW(handle, level, nullptr, 0, &needed) && needed == 0) {
        // The error code must be read before another spooler call can change it. A failure at
        // another level, or for another reason, gives null.
        if (level != 5 || GetLastError() != ERROR_INVALID_LEVEL) return nullptr;
        // A spooler without level 5: the same fields from level 2, rewritten in place (the
        // texts lie after the structure and stay where they are).
        if (QueryInfo(handle, 2) == nullptr || m_info.size() < sizeof(PRINTER_INFO_2W)) {
            ClearInfo();
            return nullptr;
        }
        // Copied out first because the level 5 structure is written over the same bytes. Level 2
        // has no counterpart to the two timeouts, so they are set to 0.
        PRINTER_INFO_2W two;
        std::memcpy(&two, m_info.data(), sizeof two);
        const PRINTER_INFO_5W five{two.pPrinterName, two.pPortName, two.Attributes, 0, 0};
        std::memcpy(m_info.data(), &five, sizeof five);
        m_infoLevel = 5;
        return m_info.data();
    }
    m_info.assign(needed, 0);
    GetPrinterW(handle, level, m_info.data(), needed, &needed);
    m_infoLevel = long(level);
    return m_info.data();
}

unsigned char* Printer::GetPrinterInfo(const WCHAR* printerName, unsigned long level) {
    return by_name<unsigned char*>(printerName, false, nullptr, [&](HANDLE h) { return GetPrinterInfo(h, level); });
}

// The structure behind data must be the one that belongs to level. m_info is not refreshed, so it
// shows the state before the change until it is read again.
bool Printer::SetPrinterInfo(HANDLE handle, unsigned long level, unsigned char* data, unsigned long command) {
    if (!IsValidHandle(handle)) return false;
    return SetPrinterW(handle, level, data, command) != 0;
}

bool Printer::SetPrinterInfo(const WCHAR* printerName, unsigned long level, unsigned char* data,
                             unsigned long command) {
    return by_name<bool>(printerName, true, false,
                         [&](HANDLE h) { return SetPrinterInfo(h, level, data, command); });
}

bool Printer::GetPrinterName(HANDLE handle, CYString& name) {
    name.Empty();
    const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(GetPrinterInfo(handle, 4));
    // The size is checked before a field is touched, as a shorter buffer would not hold the whole
    // structure.
    if (info == nullptr || m_info.size() < sizeof *info || info->pPrinterName == nullptr) return false;
    name = info->pPrinterName;
    return true;
}

bool Printer::GetPrinterNameInStandardFormForUseAsRegKey(CYString& name) {
    const bool found = GetPrinterName(name);
    // The conversion also runs on the empty name of a failed lookup, so callers need the return
    // value to know whether the key names a printer.
    name = OrvelUtilities::ConvertPrinterNameToRegistryKey(name);
    return found;
}

// An empty result has two meanings that callers cannot tell apart: the printer has no server, or
// its information could not be read.
CYString Printer::GetServerName(HANDLE handle) {
    try {
        const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(GetPrinterInfo(handle, 4));
        if (info == nullptr || m_info.size() < sizeof *info || info->pServerName == nullptr) return CYString();
        return CYString(info->pServerName);
    } catch (const ExceptionPrinterFailure&) {
        return CYString();
    }
}

bool Printer::GetPrinterPort(HANDLE handle, CYString& port) {
    port.Empty();
    CYString name;
    GetPrinterName(handle, name);
    // The lookup and the filling are one step for all threads of the process.
    std::lock_guard<std::mutex> hold(m_PortCachesLock);
    const auto cached = m_PortCaches.find(name);
    if (cached != m_PortCaches.end()) port = cached->second;
    // An empty cached port counts as unknown, so the spooler is asked again. The level 2 read
    // replaces the level 4 information that GetPrinterName left in m_info.
    if (port.IsEmpty()) {
        const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(GetPrinterInfo(handle, 2));
        if (info != nullptr && m_info.size() >= sizeof *info && info->pPortName != nullptr) {
            port = info->pPortName;
            m_PortCaches[name] = port;
        }
    }
    return !port.IsEmpty();
}

bool Printer::GetPrintProcessorName(HANDLE handle, CYString& name) {
    name.Empty();
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(GetPrinterInfo(handle, 2));
    if (info == nullptr || m_info.size() < sizeof *info || info->pPrintProcessor == nullptr) return false;
    name = info->pPrintProcessor;
    return !name.IsEmpty();
}

bool Printer::GetPrintProcessorName(const WCHAR* printerName, CYString& name) {
    // Emptied here as well, because the handle form does not run when the printer cannot be
    // opened.
    name.Empty();
    return by_name<bool>(printerName, false, false, [&](HANDLE h) { return GetPrintProcessorName(h, name); });
}

// The spooler takes a whole level 2 structure, not a single field. So the current one is read, its
// processor pointer is exchanged, and everything else goes back as it was read.
bool Printer::SetPrintProcessorName(HANDLE handle, const WCHAR* name) {
    if (name == nullptr) return false;
    auto* info = reinterpret_cast<PRINTER_INFO_2W*>(GetPrinterInfo(handle, 2));
    // A served printer's processor belongs to its server.
    if (info == nullptr || m_info.size() < sizeof *info || info->pServerName != nullptr) return false;
    // The structure wants a writable pointer, so the name is copied. The copy has to live through
    // both SetPrinterW calls.
    std::u16string processor(name);
    WCHAR* const held = info->pPrintProcessor;
    info->pPrintProcessor = &processor[0];
    bool set = SetPrinterW(handle, 2, m_info.data(), 0) != 0;
    if (!set) {
        try {
            // The retry covers a handle that was opened without the right to change the printer.
            // It needs its own Printer because opening by handle reads the printer name into that
            // object's m_info; done on this object, it would overwrite the changed structure that
            // is about to be sent.
            Printer second;
            const HANDLE all = second.CreateAllAccessHandle(handle);
            set = SetPrinterW(all, 2, m_info.data(), 0) != 0;
        } catch (const ExceptionPrinterFailure&) {
            set = false;
        }
    }
    // The buffer keeps pointing into itself, not at this function's text.
    reinterpret_cast<PRINTER_INFO_2W*>(m_info.data())->pPrintProcessor = held;
    return set;
}

bool Printer::SetPrintProcessorName(const WCHAR* printerName, const WCHAR* name) {
    return by_name<bool>(printerName, true, false, [&](HANDLE h) { return SetPrintProcessorName(h, name); });
}

// If the name cannot be read it stays empty and matches nothing, so the answer is false. Both
// sides are lowered, which makes the comparison ignore case.
bool Printer::IsUsingOrvelTidewayPrintProcessor(HANDLE handle) {
    CYString name;
    GetPrintProcessorName(handle, name);
    name.MakeLower();
    return name == lowered(u"OrvelV5Print");
}

bool Printer::IsUsingWinPrintPrintProcessor(HANDLE handle) {
    CYString name;
    GetPrintProcessorName(handle, name);
    name.MakeLower();
    // The literal has to stay in lower case, since the name was lowered before.
    return name == u"winprint";
}

bool Printer::IsUsingMs_XpsPrintProcessor(HANDLE handle) {
    CYString name;
    GetPrintProcessorName(handle, name);
    return !name.IsEmpty() && name.CompareNoCase(u"MS_XPS") == 0;
}

bool Printer::IsPrintProcessorInstalled(const WCHAR* name) {
    if (name == nullptr) return false;
    DWORD needed = 0, returned = 0;
    // Null for server and environment asks about this machine and its own environment. The first
    // call just reports the size, and no size is taken as no processors.
    EnumPrintProcessorsW(nullptr, nullptr, 1, nullptr, 0, &needed, &returned);
    if (needed == 0) return false;
    std::vector<unsigned char> list(needed);
    if (!EnumPrintProcessorsW(nullptr, nullptr, 1, list.data(), needed, &needed, &returned)) return false;
    for (DWORD i = 0; i < returned; ++i) {
        PRINTPROCESSOR_INFO_1W entry;
        // The entries stand one after the other at the front of a plain byte buffer, with their
        // names elsewhere in it. Copying each entry avoids relying on the buffer's alignment.
        std::memcpy(&entry, list.data() + i * sizeof entry, sizeof entry);
        if (entry.pName != nullptr && BpWcsICmp(entry.pName, name) == 0) return true;
    }
    return false;
}

bool Printer::IsRemotePrinterConnection(HANDLE handle) {
    const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(GetPrinterInfo(handle, 4));
    if (info == nullptr || m_info.size() < sizeof *info) return false;
    // Both attributes are tested, so a printer that has both (0x10 network and 0x40 local,
    // together 0x50) is neither a remote connection here nor locally installed for
    // IsLocallyInstalledPrinter.
    return (info->Attributes & PRINTER_ATTRIBUTE_NETWORK) != 0 && (info->Attributes & PRINTER_ATTRIBUTE_LOCAL) == 0;
}

bool Printer::IsRemotePrinterConnection(const WCHAR* printerName) {
    return by_name<bool>(printerName, false, false, [&](HANDLE h) { return IsRemotePrinterConnection(h); });
}

bool Printer::IsLocallyInstalledPrinter(HANDLE handle) {
    const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(GetPrinterInfo(handle, 4));
    if (info == nullptr || m_info.size() < sizeof *info) return false;
    return (info->Attributes & PRINTER_ATTRIBUTE_LOCAL) != 0 && (info->Attributes & PRINTER_ATTRIBUTE_NETWORK) == 0;
}

bool Printer::IsLocallyInstalledPrinter(const WCHAR* printerName) {
    return by_name<bool>(printerName, false, false, [&](HANDLE h) { return IsLocallyInstalledPrinter(h); });
}

// The result points into m_data and is valid until the next data call on this object. The type
// read goes to m_dataType.
unsigned char* Printer::GetPrinterDataExW(HANDLE handle, const WCHAR* key, const WCHAR* value) {
    ClearData();
    DWORD type = 0, needed = 0;
    unsigned char probe = 0;
    // The leading colons select the spooler's function; without them the member of the same name
    // would be meant. The size of 0 makes the call report how many bytes the value has.
    const DWORD answer = ::GetPrinterDataExW(handle, key, value, &type, &probe, 0, &needed);
    if (answer != ERROR_MORE_DATA && answer != ERROR_INSUFFICIENT_BUFFER) {
        // An empty value reads whole at once: no bytes, its type known.
        if (answer != ERROR_SUCCESS || needed != 0) return nullptr;
        m_data.reserve(1);  // a pointer to no bytes, told apart from a failure
        m_dataType = long(type);
        return m_data.data();
    }
    m_data.assign(needed, 0);
    if (::GetPrinterDataExW(handle, key, value, &type, m_data.data(), needed, &needed) != ERROR_SUCCESS) {
        // Clearing also resets the type to -1, which callers use to recognise the failure.
        ClearData();
        return nullptr;
    }
    m_dataType = long(type);
    return m_data.data();
}

unsigned char* Printer::GetPrinterDataExW(const WCHAR* printerName, const WCHAR* key, const WCHAR* value) {
    return by_name<unsigned char*>(printerName, false, nullptr,
                                   [&](HANDLE h) { return GetPrinterDataExW(h, key, value); });
}

unsigned char* Printer::GetPrinterDataW(HANDLE handle, const WCHAR* value) {
    return GetPrinterDataExW(handle, driver_data_key, value);
}

unsigned char* Printer::GetPrinterDataW(const WCHAR* printerName, const WCHAR* value) {
    return GetPrinterDataExW(printerName, driver_data_key, value);
}

bool Printer::GetPrinterDataW(HANDLE handle, const WCHAR* value, ByteBuffer& out) {
    // A null pointer alone is not a failure, because an empty value has no bytes to point to. The
    // type decides.
    if (GetPrinterDataW(handle, value) == nullptr && m_dataType == -1) return false;
    // Appends to out, so bytes the caller already has there stay in front.
    out.appendLpbyte(m_data.data(), m_data.getDword());
    return true;
}

CYString Printer::GetPrinterDataString(const WCHAR* key, const WCHAR* value) {
    // A missing value and an empty one both end as an empty string.
    if (GetPrinterDataExW(m_hPrinter, key, value) == nullptr && m_dataType == -1) return CYString();
    m_data.appendNullChar();
    // The units up to the first zero one; an odd byte count ends with a half unit.
    std::u16string text(m_data.size() / 2, u'\0');
    if (!text.empty()) std::memcpy(&text[0], m_data.data(), text.size() * 2);
    return CYString(text.c_str());
}

bool Printer::SetPrinterDataExW(HANDLE handle, const WCHAR* key, const WCHAR* value, unsigned long type, void* data,
                                unsigned long size) {
    // Empties m_data before the new bytes are copied, so data must not point into this object's
    // own buffer, for example at the result of an earlier GetPrinterDataExW.
    ClearData();
    // Null is accepted together with size 0, which writes an empty value.
    if (data == nullptr && size != 0) return false;
    m_data.setWithLpbyte(static_cast<const unsigned char*>(data), size);
    m_dataType = long(type);
    return ::SetPrinterDataExW(handle, key, value, type, m_data.data(), size) == ERROR_SUCCESS;
}

bool Printer::SetPrinterDataExW(const WCHAR* printerName, const WCHAR* key, const WCHAR* value, unsigned long type,
                                void* data, unsigned long size) {
    return by_name<bool>(printerName, true, false,
                         [&](HANDLE h) { return SetPrinterDataExW(h, key, value, type, data, size); });
}

bool Printer::SetPrinterDataW(HANDLE handle, const WCHAR* value, unsigned long type, void* data, unsigned long size) {
    return SetPrinterDataExW(handle, driver_data_key, value, type, data, size);
}

bool Printer::SetPrinterDataW(const WCHAR* printerName, const WCHAR* value, unsigned long type, void* data,
                              unsigned long size) {
    return SetPrinterDataExW(printerName, driver_data_key, value, type, data, size);
}

bool Printer::SetPrinterDataString(HANDLE handle, const WCHAR* value, CYString text) {
    const auto* units = reinterpret_cast<const uint8_t*>(static_cast<const WCHAR*>(text));
    // The size is in bytes and includes the closing zero unit: "abc" gives 3 * 2 + 2 = 8. This
    // form bypasses m_data.
    return ::SetPrinterDataW(handle, value, REG_SZ, units, DWORD(text.GetLength()) * 2 + 2) == ERROR_SUCCESS;
}

bool Printer::DeletePrinterDataExW(HANDLE handle, const WCHAR* key, const WCHAR* value) {
    // Cleared whether or not the deletion succeeds, so the buffer cannot show a value that is
    // gone.
    ClearData();
    return ::DeletePrinterDataExW(handle, key, value) == ERROR_SUCCESS;
}

bool Printer::DeletePrinterDataW(HANDLE handle, const WCHAR* value) {
    ClearData();
    return ::DeletePrinterDataW(handle, value) == ERROR_SUCCESS;
}

bool Printer::DeletePrinterDataW(const WCHAR* printerName, const WCHAR* value) {
    return by_name<bool>(printerName, true, false, [&](HANDLE h) { return DeletePrinterDataW(h, value); });
}

bool Printer::SetCrc32PrinterData(HANDLE handle, const WCHAR* value, unsigned long type, void* data,
                                  unsigned long size) {
    if (data == nullptr && size != 0) return false;
    const DWORD crc = Crc32::GetCrc(static_cast<const unsigned char*>(data), size);
    // The checksum covers the data alone and goes in front of it, so 10 bytes are stored as 14.
    // GetCrc32PrinterDataPtr expects exactly this layout.
    ByteBuffer block = ByteBuffer::createFromLongValue(LONG(crc));
    block.appendLpbyte(static_cast<const unsigned char*>(data), size);
    return SetPrinterDataW(handle, value, type, block.data(), block.getDword());
}

bool Printer::SetCrc32PrinterData(const WCHAR* printerName, const WCHAR* value, unsigned long type, void* data,
                                  unsigned long size) {
    return by_name<bool>(printerName, true, false,
                         [&](HANDLE h) { return SetCrc32PrinterData(h, value, type, data, size); });
}

unsigned char* Printer::GetCrc32PrinterData(HANDLE handle, const WCHAR* value) {
    // The result need not be tested: the handle form clears m_data first, so a failed read leaves
    // fewer than four bytes and the check below returns null.
    GetPrinterDataW(handle, value);
    return GetCrc32PrinterDataPtr();
}

unsigned char* Printer::GetCrc32PrinterData(const WCHAR* printerName, const WCHAR* value) {
    GetPrinterDataW(printerName, value);
    return GetCrc32PrinterDataPtr();
}

// Returns the data behind the four checksum bytes; their length is the size of m_data less 4. A
// block that is too short or does not match its checksum is dropped, so no unchecked bytes stay in
// m_data.
unsigned char* Printer::GetCrc32PrinterDataPtr() {
    if (m_data.size() >= 4) {
        DWORD stored = 0;
        std::memcpy(&stored, m_data.data(), 4);  // little-endian, as written
        if (stored == Crc32::GetCrc(m_data.data() + 4, m_data.getDword() - 4)) return m_data.data() + 4;
    }
    ClearData();
    return nullptr;
}

void Printer::EnumPrinterDataExW(HANDLE handle, CYString key, std::vector<CYString>& names) {
    names.clear();
    DWORD needed = 0, returned = 0;
    unsigned char probe = 0;
    const DWORD answer = ::EnumPrinterDataExW(handle, key, &probe, 0, &needed, &returned);
    // A key without values, or one that cannot be read, leaves the list empty; the caller sees no
    // difference.
    if (answer != ERROR_MORE_DATA || needed == 0) return;
    std::vector<unsigned char> list(needed);
    if (::EnumPrinterDataExW(handle, key, list.data(), needed, &needed, &returned) != ERROR_SUCCESS) return;
    // The count is bounded by the buffer as well as by the spooler's answer, so no entry is read
    // past the end.
    for (DWORD i = 0; i < returned && (i + 1) * sizeof(PRINTER_ENUM_VALUESW) <= list.size(); ++i) {
        PRINTER_ENUM_VALUESW entry;
        std::memcpy(&entry, list.data() + i * sizeof entry, sizeof entry);
        names.push_back(CYString(entry.pValueName == nullptr ? u"" : entry.pValueName));
    }
}

void Printer::EnumPrinterKeyW(HANDLE handle, CYString key, std::vector<CYString>& subkeys) {
    subkeys.clear();
    DWORD needed = 0;
    WCHAR probe = 0;
    const DWORD answer = ::EnumPrinterKeyW(handle, key, &probe, 0, &needed);
    if (answer != ERROR_MORE_DATA || needed < 2) return;
    std::vector<WCHAR> list(needed / 2 + 1, 0);  // one more zero unit whatever the spooler wrote
    if (::EnumPrinterKeyW(handle, key, list.data(), needed, &needed) != ERROR_SUCCESS) return;
    // The names follow one another, each with its zero unit, and an empty name ends the list. For
    // "A" and "BC" the steps are 2 and 3 units, and then a zero unit stops the loop.
    for (const WCHAR* at = list.data(); *at != 0; at += BpWcsLen(at) + 1) subkeys.push_back(CYString(at));
}
