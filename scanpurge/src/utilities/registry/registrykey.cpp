// RegistryKey, the registry value maps and the batch of them, over briskplat's registry.
#include "registrykey.h"

#include <algorithm>

#include "orvelexception.h"
#include "orvelutilities.h"

namespace {

const char source_file[] = "src/utilities/registry/registrykey";
// Counted in UTF-16 units and not in bytes, as the enumeration calls expect.
constexpr DWORD name_buffer_units = 520;

// The line is the caller's, so the user's identifier ("001:000:0123") names the throw site.
[[noreturn]] void registry_failure(const WCHAR* method, int line = __builtin_LINE()) {
    orvel_throw<ExceptionRegistryRequest>("ExceptionRegistryRequest", CYString(), source_file, line,
                                          CYString(method), DebugMessageCategories(u"errors"));
}

// An empty buffer is passed to the registry as a null pointer, which goes with its length of zero.
const uint8_t* bytes_of(const ByteBuffer& data) { return data.empty() ? nullptr : data.data(); }

// The characters of a REG_SZ entry up to its first zero unit, at most length / 2 of them.
// Units are copied byte-wise: the layer's data need not be aligned for char16_t.
CYString entry_text(const value_entW& entry) {
    const auto* p = reinterpret_cast<const uint8_t*>(entry.ve_valueptr);
    CYString text;
    if (p == nullptr) return text;
    // The test asks for both bytes of a unit, so an odd last byte is ignored: with a length of 5,
    // units 0 and 1 are read and the loop ends at i = 2. Stored text without a terminating zero
    // ends at its length.
    for (DWORD i = 0; 2 * i + 1 < entry.ve_valuelen; ++i) {
        // The low byte comes first: the bytes 41 00 give the unit 0x0041.
        const WCHAR unit = WCHAR(p[2 * i] | p[2 * i + 1] << 8);
        if (unit == 0) break;
        text += unit;
    }
    return text;
}

}  // namespace

// ---- RegistryKey ---------------------------------------------------------------------

RegistryKey::RegistryKey(HKEY key, bool owned) : m_hKey(key), m_bOwned(owned) {}

// Copying moves the duty to close the key: the new object takes it and the source merely borrows
// the handle from then on. The source can use the key while the new owner is alive, so passing a
// RegistryKey by value hands ownership to the copy.
RegistryKey::RegistryKey(const RegistryKey& source) : m_hKey(source.m_hKey), m_bOwned(source.m_bOwned) {
    source.m_bOwned = false;
}

RegistryKey& RegistryKey::operator=(const RegistryKey& source) {
    // Without this exit, the last step would clear the ownership flag of this very object and the
    // key would stay open for good.
    if (&source == this) return *this;
    // The old key is closed only if it is owned and differs from the incoming one; closing a
    // shared handle would leave this object with a dead key.
    if (m_bOwned && m_hKey != nullptr && m_hKey != source.m_hKey) RegCloseKey(m_hKey);
    // Taking over the key this object already owns keeps its ownership.
    const bool owned = source.m_bOwned || (m_bOwned && m_hKey == source.m_hKey);
    m_hKey = source.m_hKey;
    m_bOwned = owned;
    source.m_bOwned = false;
    return *this;
}

RegistryKey::~RegistryKey() {
    // Borrowed keys, such as the predefined roots, are left open for whoever holds them.
    if (m_bOwned && m_hKey != nullptr) RegCloseKey(m_hKey);
}

// There are three outcomes: an owned key on success, null when the subkey does not exist, and an
// exception for other errors such as denied access. Callers therefore have to test for null but
// can take it to mean absence.
std::unique_ptr<RegistryKey> RegistryKey::OpenRegistryKey(RegistryKey& parent, const CYString& subKey,
                                                          unsigned long access) {
    HKEY key = nullptr;
    const LONG result = RegOpenKeyExW(parent.m_hKey, subKey, uint32_t(access), &key);
    if (result == ERROR_SUCCESS) return std::make_unique<RegistryKey>(key, true);
    if (result == ERROR_FILE_NOT_FOUND) return nullptr;
    registry_failure(u"RegistryKey::OpenRegistryKey");
}

// This form reports failure by returning null with a message in errorText and does not throw for
// it. The text is emptied first, so a message left from an earlier call cannot be mistaken for a
// new one.
std::unique_ptr<RegistryKey> RegistryKey::CreateRegistryKey(RegistryKey& parent, const CYString& subKey,
                                                            unsigned long access, CYString& errorText,
                                                            bool isVolatile) {
    errorText.Empty();
    HKEY key = nullptr;
    // A volatile key is held in memory and is gone after the system restarts.
    const LONG result = BpRegCreateKeyEx(parent.m_hKey, subKey, isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE,
                                         uint32_t(access), &key);
    if (result == ERROR_SUCCESS) return std::make_unique<RegistryKey>(key, true);
    // The message is built from the returned code, since registry calls hand back their error
    // directly instead of setting the last error.
    errorText = OrvelUtilities::formatString(u"RegCreateKeyEx(%s) failed! %s", static_cast<const WCHAR*>(subKey),
                                             static_cast<const WCHAR*>(
                                                 OrvelUtilities::FormatLastErrorDisplayString(DWORD(result))));
    return nullptr;
}

RegistryKey RegistryKey::CreateRegistryKey(RegistryKey& parent, const CYString& subKey, unsigned long access,
                                           bool isVolatile) {
    CYString errorText;
    std::unique_ptr<RegistryKey> key = CreateRegistryKey(parent, subKey, access, errorText, isVolatile);
    if (!key) registry_failure(u"RegistryKey::CreateRegistryKey");
    // The copy takes ownership away from *key, so the handle stays open when the unique_ptr
    // destroys its object at the end of the function.
    return RegistryKey(*key);
}

// Asks for the size first and then for the bytes. True with empty data means that the value exists
// and has no content; false means that there is nothing to read, and data is empty then too.
bool RegistryKey::GetValue(const CYString& name, ByteBuffer& data) const {
    data.clear();
    DWORD type = 0, size = 0;
    LONG result = RegQueryValueExW(m_hKey, name, &type, nullptr, &size);
    if (result == ERROR_SUCCESS) {
        if (size == 0) return true;
        data.resize(size);
        result = RegQueryValueExW(m_hKey, name, &type, data.data(), &size);
        if (result == ERROR_SUCCESS) {
            // The second query writes the number of bytes delivered back into size, so a value
            // that shrank between the two calls is cut to its true length.
            data.resize(size);
            return true;
        }
        data.clear();
    }
    // These three results count as "no value" and lead the typed getters to their defaults. Other
    // errors are thrown, so that they do not pass for a default.
    if (result == ERROR_FILE_NOT_FOUND || result == ERROR_ACCESS_DENIED || result == ERROR_INVALID_HANDLE) return false;
    registry_failure(u"RegistryKey::GetValue");
}

void RegistryKey::SetValue(const CYString& name, unsigned long type, const ByteBuffer& data) {
    if (RegSetValueExW(m_hKey, name, DWORD(type), bytes_of(data), data.getDword()) != ERROR_SUCCESS)
        registry_failure(u"RegistryKey::SetValue");
}

bool RegistryKey::GetBooleanValue(const CYString& name, bool defaultValue) const {
    ByteBuffer data;
    // The registry type is not looked at here. An existing value without content gives the default
    // as well, as it holds no byte to judge by.
    if (!GetValue(name, data) || data.empty()) return defaultValue;
    return data.getAsBoolValue();
}

LONG RegistryKey::GetLongValue(const CYString& name, LONG defaultValue) const {
    ByteBuffer data;
    // A value too short for a long (a one-byte flag, say) is no long: the default.
    if (!GetValue(name, data) || data.size() < 4) return defaultValue;
    return data.getAsLongValue();
}

CYString RegistryKey::GetStringValue(const CYString& name, const CYString& defaultValue) const {
    ByteBuffer data;
    // The default is for a value that cannot be read. One that exists but is empty goes through
    // getAsStringValue instead, unlike in GetBooleanValue.
    if (!GetValue(name, data)) return defaultValue;
    return data.getAsStringValue();
}

ByteBuffer RegistryKey::GetBytesValue(const CYString& name, const ByteBuffer& defaultValue) const {
    ByteBuffer data;
    // An existing value of zero length is returned as an empty buffer and not as the default.
    if (!GetValue(name, data)) return defaultValue;
    return data;
}

void RegistryKey::SetBooleanValue(const CYString& name, bool value) {
    // Flags are stored as REG_BINARY, and RegistryBoolDataMap accepts no other type when reading
    // back. The two must stay in step.
    SetValue(name, REG_BINARY, ByteBuffer::createFromBoolValue(value));
}

void RegistryKey::SetLongValue(const CYString& name, LONG value) {
    // RegistryLongDataMap takes a value back only if its type is REG_DWORD, so this type is part
    // of the stored format.
    SetValue(name, REG_DWORD, ByteBuffer::createFromLongValue(value));
}

void RegistryKey::SetStringValue(const CYString& name, const CYString& value) {
    SetValue(name, REG_SZ, ByteBuffer(value));
}

void RegistryKey::SetBytesValue(const CYString& name, const ByteBuffer& value) { SetValue(name, REG_BINARY, value); }

bool RegistryKey::DoesValueExist(const CYString& name) const {
    DWORD size = 0;
    // Only a clear "not found" counts as absent. A value that cannot be queried for another
    // reason, such as denied access, counts as present, and EnsureAllValuesExist then leaves it
    // alone.
    return RegQueryValueExW(m_hKey, name, nullptr, nullptr, &size) != ERROR_FILE_NOT_FOUND;
}

// Walks subkeys or values by index and hands each name to visit. Entries must not be added or
// deleted from within visit, because that shifts the indexes and names could be skipped; collect
// the names first and change the key afterwards.
template <class Visit>
void RegistryKey::Enumerate(bool subKeys, Visit&& visit) const {
    // A null key is treated as having no entries, so the counts are zero and the name lists empty.
    if (m_hKey == nullptr) return;
    WCHAR name[name_buffer_units];
    for (DWORD index = 0;; ++index) {
        // The length must be set anew on each round: it goes in as the room in the buffer and
        // comes back as the length of the name.
        DWORD length = name_buffer_units;
        const LONG result = subKeys ? RegEnumKeyExW(m_hKey, index, name, &length)
                                    : RegEnumValueW(m_hKey, index, name, &length, nullptr, nullptr, nullptr);
        // Running past the last entry is the normal end. Other errors end the walk in the same way
        // and are not reported.
        if (result != ERROR_SUCCESS) return;
        visit(CYString(name, int(length)));
    }
}

// The entries are counted by walking through them, so the cost grows with their number.
unsigned long RegistryKey::GetCountOfSubKeys() const {
    unsigned long count = 0;
    Enumerate(true, [&](const CYString&) { ++count; });
    return count;
}

unsigned long RegistryKey::GetCountOfValues() const {
    unsigned long count = 0;
    Enumerate(false, [&](const CYString&) { ++count; });
    return count;
}

void RegistryKey::EnumKeyNames(std::vector<CYString>& names) const {
    names.clear();
    Enumerate(true, [&](const CYString& name) { names.push_back(name); });
}

void RegistryKey::EnumValueNames(std::vector<CYString>& names) const {
    names.clear();
    Enumerate(false, [&](const CYString& name) { names.push_back(name); });
}

// These four calls return the Windows result code and do not throw, so the caller has to check it.
LONG RegistryKey::DeleteValue(const CYString& name) { return RegDeleteValueW(m_hKey, name); }
// RegDeleteKeyW refuses a key that still has subkeys; DeleteKeyAndSubkeys is there for removing a
// whole tree.
LONG RegistryKey::DeleteKey(const CYString& subKey) { return RegDeleteKeyW(m_hKey, subKey); }
LONG RegistryKey::DeleteKeyAndSubkeys(const CYString& subKey) { return SHDeleteKeyW(m_hKey, subKey); }
LONG RegistryKey::CopyKeyAndSubkeysFrom(HKEY source, const CYString& subKey) {
    // The copy runs from subKey below source into this object's key, so this key is the target.
    return SHCopyKeyW(source, subKey, m_hKey, 0);
}

// The registry calls used here have no rename, so the value is copied under the new name with its
// type and the old one is deleted. A value already stored under newName is overwritten.
bool RegistryKey::RenameValue(const CYString& oldName, const CYString& newName) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(m_hKey, oldName, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    ByteBuffer data(size, 0);
    // A value without content needs no second query, as there are no bytes to fetch.
    if (size != 0 && RegQueryValueExW(m_hKey, oldName, &type, data.data(), &size) != ERROR_SUCCESS) return false;
    data.resize(size);
    if (RegSetValueExW(m_hKey, newName, type, bytes_of(data), data.getDword()) != ERROR_SUCCESS) return false;
    // The old value goes last, so a failed write leaves it in place. If this deletion fails, both
    // names exist and the result is false.
    return RegDeleteValueW(m_hKey, oldName) == ERROR_SUCCESS;
}

// Fetches the whole batch in one call. Afterwards the ve_valueptr of each entry points into data,
// so data must not be resized or destroyed while the entries are in use. One missing value makes
// the whole query fail, which ends in an exception.
void RegistryKey::QueryMultipleValues(std::vector<value_entW>& entries, ByteBuffer& data) {
    auto query = [&](DWORD& size) {
        return RegQueryMultipleValuesW(m_hKey, entries.data(), DWORD(entries.size()),
                                       data.empty() ? nullptr : reinterpret_cast<WCHAR*>(data.data()), &size);
    };
    // The buffer is reused from the last call. On a first call it is empty, so the query gets null
    // and size 0, answers ERROR_MORE_DATA with the size needed, and is repeated once with that
    // room.
    DWORD size = data.getDword();
    LONG result = query(size);
    if (result == ERROR_MORE_DATA) {
        data.resize(size);
        result = query(size);
    }
    if (result != ERROR_SUCCESS) registry_failure(u"RegistryKey::QueryMultipleValues");
}

// ---- RegistryDataMap and its leaves --------------------------------------------------

RegistryDataMap::RegistryDataMap(const CYString& name, value_entW& entry) : m_valueName(name), m_entry(entry) {}
RegistryDataMap::~RegistryDataMap() = default;
void RegistryDataMap::Dump() const {}

bool RegistryDataMap::DoesRegistryValueExist(RegistryKey& key) const { return key.DoesValueExist(m_valueName); }

// An entry that was not filled has a null pointer and is read as zero bytes, whatever its length
// field says.
ByteBuffer RegistryDataMap::EntryBytes() const {
    return ByteBuffer(reinterpret_cast<const unsigned char*>(m_entry.ve_valueptr),
                      m_entry.ve_valueptr == 0 ? 0 : m_entry.ve_valuelen);
}

// Turns an entry into one line for diagnosis. A REG_DWORD named "A" with the value 7 gives "name:A
// type:REG_DWORD len:4 data:7".
CYString RegistryDataMap::GetValueEntryDebugString(const value_entW& entry) {
    // The position in this table is the registry type number, 0 to 7, so the order must not
    // change. REG_QWORD is number 11 and is handled apart from it.
    static const WCHAR* const type_names[] = {u"REG_NONE",   u"REG_SZ",   u"REG_EXPAND_SZ",
                                              u"REG_BINARY", u"REG_DWORD", u"REG_DWORD_BIG_ENDIAN",
                                              u"REG_LINK",   u"REG_MULTI_SZ"};
    const WCHAR* type = u"<Unknown Type!>";
    if (entry.ve_type < sizeof type_names / sizeof type_names[0]) type = type_names[entry.ve_type];
    else if (entry.ve_type == 11) type = u"REG_QWORD";
    const ByteBuffer bytes(reinterpret_cast<const unsigned char*>(entry.ve_valueptr),
                           entry.ve_valueptr == 0 ? 0 : entry.ve_valuelen);
    CYString data(u"<Interpretation not implemented!>");
    // Entries too short for their type are read as far as they go rather than past them.
    if (entry.ve_type == REG_SZ) data = entry_text(entry);
    else if (entry.ve_type == REG_BINARY) data = !bytes.empty() && bytes.getAsBoolValue() ? u"true" : u"false";
    else if (entry.ve_type == REG_DWORD && bytes.size() >= 4)
        data = OrvelUtilities::formatString(u"%ld", bytes.getAsLongValue());
    return OrvelUtilities::formatString(u"name:%s type:%s len:%ld data:%s",
                                        entry.ve_valuename != nullptr ? entry.ve_valuename : u"", type,
                                        LONG(entry.ve_valuelen), static_cast<const WCHAR*>(data));
}

RegistryBoolDataMap::RegistryBoolDataMap(const CYString& name, value_entW& entry, bool& variable)
    : RegistryDataMap(name, entry), m_variable(variable) {}

void RegistryBoolDataMap::UpdateRegistryFromDataReference(RegistryKey& key) {
    key.SetBooleanValue(m_valueName, m_variable);
}

void RegistryBoolDataMap::UpdateDataReferenceFromRegistryValue() {
    // A value of another type or without content leaves the variable as it was, so what the caller
    // put there beforehand serves as the default.
    if (m_entry.ve_type == REG_BINARY && m_entry.ve_valuelen >= 1) m_variable = EntryBytes().getAsBoolValue();
}

RegistryLongDataMap::RegistryLongDataMap(const CYString& name, value_entW& entry, LONG& variable)
    : RegistryDataMap(name, entry), m_variable(variable) {}

void RegistryLongDataMap::UpdateRegistryFromDataReference(RegistryKey& key) { key.SetLongValue(m_valueName, m_variable); }

void RegistryLongDataMap::UpdateDataReferenceFromRegistryValue() {
    // Four bytes are required before the long is read; a shorter value or one of another type
    // leaves the variable unchanged.
    if (m_entry.ve_type == REG_DWORD && m_entry.ve_valuelen >= 4) m_variable = EntryBytes().getAsLongValue();
}

RegistryStringDataMap::RegistryStringDataMap(const CYString& name, value_entW& entry, CYString& variable)
    : RegistryDataMap(name, entry), m_variable(variable) {}

void RegistryStringDataMap::UpdateRegistryFromDataReference(RegistryKey& key) {
    key.SetStringValue(m_valueName, m_variable);
}

void RegistryStringDataMap::UpdateDataReferenceFromRegistryValue() {
    // Only REG_SZ is taken; REG_EXPAND_SZ leaves the variable alone. The text ends at its first
    // zero unit or at the entry's length.
    if (m_entry.ve_type == REG_SZ) m_variable = entry_text(m_entry);
}

RegistryBytesDataMap::RegistryBytesDataMap(const CYString& name, value_entW& entry, ByteBuffer& variable)
    : RegistryDataMap(name, entry), m_variable(variable) {}

void RegistryBytesDataMap::UpdateRegistryFromDataReference(RegistryKey& key) {
    key.SetBytesValue(m_valueName, m_variable);
}

void RegistryBytesDataMap::UpdateDataReferenceFromRegistryValue() {
    // No minimum length is asked for, so a REG_BINARY value of zero length empties the variable.
    if (m_entry.ve_type == REG_BINARY) m_variable = EntryBytes();
}

// ---- RegistryMultiValueOperations ----------------------------------------------------

RegistryMultiValueOperations::RegistryMultiValueOperations() {
    // The maps hold references to the entries, and the entries point to the stored names.
    // Reserving the full room up front keeps the vectors from reallocating, which would break both
    // links.
    m_vsValueNames.reserve(m_scMaximumValues);
    m_vsValueEntries.reserve(m_scMaximumValues);
    m_vsMaps.reserve(m_scMaximumValues);
}

RegistryMultiValueOperations::~RegistryMultiValueOperations() {
    // The vector holds plain pointers, but the batch owns the maps, so they are deleted here.
    for (RegistryDataMap* map : m_vsMaps) delete map;
}

void RegistryMultiValueOperations::Dump() const {}

value_entW& RegistryMultiValueOperations::AddValueEntry(const CYString& name) {
    // Past the reserved room the entries would move under the maps' references.
    if (m_vsValueEntries.size() >= m_scMaximumValues) registry_failure(u"RegistryMultiValueOperations::AddValueEntry");
    // The name is stored first because the entry keeps a pointer to its text. That pointer has to
    // lead to the batch's own copy, not to the caller's string, which may be gone by the time of
    // the query.
    m_vsValueNames.push_back(name);
    m_vsValueEntries.push_back(value_entW{m_vsValueNames.back(), 0, 0, 0});
    return m_vsValueEntries.back();
}

namespace {

template <class Map, class Variable>
void add_map(std::vector<RegistryDataMap*>& maps, const CYString& name, value_entW& entry, Variable* variable) {
    // The unique_ptr holds the map until the vector has taken it, so the map is freed if push_back
    // throws.
    auto map = std::make_unique<Map>(name, entry, *variable);
    maps.push_back(map.get());
    map.release();  // the batch owns it from here on
}

}  // namespace

void RegistryMultiValueOperations::AddBooleanValueToOperateOn(const CYString& name, bool* variable) {
    // A null variable is ignored before an entry is made, so entries and maps stay paired. The map
    // keeps a reference to the variable, which therefore must outlive the batch.
    if (variable != nullptr) add_map<RegistryBoolDataMap>(m_vsMaps, name, AddValueEntry(name), variable);
}

void RegistryMultiValueOperations::AddLongValueToOperateOn(const CYString& name, LONG* variable) {
    if (variable != nullptr) add_map<RegistryLongDataMap>(m_vsMaps, name, AddValueEntry(name), variable);
}

void RegistryMultiValueOperations::AddStringValueToOperateOn(const CYString& name, CYString* variable) {
    if (variable != nullptr) add_map<RegistryStringDataMap>(m_vsMaps, name, AddValueEntry(name), variable);
}

void RegistryMultiValueOperations::AddBytesValueToOperateOn(const CYString& name, ByteBuffer* variable) {
    if (variable != nullptr) add_map<RegistryBytesDataMap>(m_vsMaps, name, AddValueEntry(name), variable);
}

// Writes the variables' present contents for values that are absent and leaves existing ones
// alone. Run it before ReadAllFromRegistry when values may be missing, since the joint query fails
// if one of them is.
void RegistryMultiValueOperations::EnsureAllValuesExist(RegistryKey& key) {
    for (RegistryDataMap* map : m_vsMaps)
        if (!map->DoesRegistryValueExist(key)) map->UpdateRegistryFromDataReference(key);
}

void RegistryMultiValueOperations::ReadAllFromRegistry(RegistryKey& key) {
    if (m_vsMaps.empty()) return;
    // The query has to come first: it fills the entries that the maps read. The buffer is a member
    // because the entries point into it. If the query throws, no variable has been changed.
    key.QueryMultipleValues(m_vsValueEntries, m_dataBuffer);
    for (RegistryDataMap* map : m_vsMaps) map->UpdateDataReferenceFromRegistryValue();
}

void RegistryMultiValueOperations::WriteAllToRegistry(RegistryKey& key) {
    // The values are written one after another, so if one write throws, those before it stay
    // changed.
    for (RegistryDataMap* map : m_vsMaps) map->UpdateRegistryFromDataReference(key);
}
