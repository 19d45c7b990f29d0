// RegistryKey: the owning wrapper over one registry key, with typed readers and writers;
// RegistryMultiValueOperations: a batch of typed bindings (RegistryDataMap and its four
// leaves) between named values and the caller's variables, read in one platform call.
//
// Stored forms: bool as REG_BINARY, one byte 1 or 0; long as REG_DWORD, four bytes
// little-endian; CYString as REG_SZ, its UTF-16LE units without a terminator (an empty
// string stores no bytes); ByteBuffer as REG_BINARY, its bytes.
//
// Ownership moves as with an owning smart pointer: copying takes the handle and the owned
// flag and clears the source's flag, so exactly one object closes a key. The factories
// hand out owning pointers (std::unique_ptr, the one owning pointer of C++17).
//
// Failures of the platform throw ExceptionRegistryRequest (001:000) with an empty message
// from the methods that say so; lookups report by false, defaults or result codes.
#ifndef REGISTRYKEY_H
#define REGISTRYKEY_H

#include <memory>
#include <vector>

#include "bytebuffer.h"
#include "cystring.h"

class SCANPURGE_UTIL_API RegistryKey {
public:
    RegistryKey(HKEY key, bool owned);
    RegistryKey(const RegistryKey& source);
    RegistryKey& operator=(const RegistryKey& source);
    ~RegistryKey();

    HKEY GetHkey() const { return m_hKey; }
    bool IsKeyValid() const { return m_hKey != nullptr; }

    // An owned key, or empty when the sub-key does not exist; other failures throw.
    static std::unique_ptr<RegistryKey> OpenRegistryKey(RegistryKey& parent, const CYString& subKey,
                                                        unsigned long access);
    // Opens or creates the sub-key; on failure errorText says why ("RegCreateKeyEx(%s)
    // failed! %s") and the pointer is empty. Never throws on a platform failure.
    static std::unique_ptr<RegistryKey> CreateRegistryKey(RegistryKey& parent, const CYString& subKey,
                                                          unsigned long access, CYString& errorText,
                                                          bool isVolatile);
    // As above, throwing when the key cannot be had.
    static RegistryKey CreateRegistryKey(RegistryKey& parent, const CYString& subKey, unsigned long access,
                                         bool isVolatile);

    // The value's bytes into data (emptied first): true when it exists, false when it is
    // missing, access is denied or the handle is not valid; other failures throw.
    bool GetValue(const CYString& name, ByteBuffer& data) const;
    // The default unless the value holds enough bytes for the type (1 for bool, 4 for long).
    bool GetBooleanValue(const CYString& name, bool defaultValue) const;
    LONG GetLongValue(const CYString& name, LONG defaultValue) const;
    // The value as UTF-16 text with one trailing zero unit dropped; the default only when
    // the value is missing, so an existing empty value gives an empty string.
    CYString GetStringValue(const CYString& name, const CYString& defaultValue) const;
    ByteBuffer GetBytesValue(const CYString& name, const ByteBuffer& defaultValue) const;

    // Each throws when the platform refuses the write.
    void SetBooleanValue(const CYString& name, bool value);
    void SetLongValue(const CYString& name, LONG value);
    void SetStringValue(const CYString& name, const CYString& value);
    void SetBytesValue(const CYString& name, const ByteBuffer& value);

    // False only when the platform reports the value missing (a value that access is
    // denied to exists).
    bool DoesValueExist(const CYString& name) const;
    // Counts and names by enumeration, ending at the first call that fails; 0 and nothing
    // for a null handle.
    unsigned long GetCountOfSubKeys() const;
    unsigned long GetCountOfValues() const;
    void EnumKeyNames(std::vector<CYString>& names) const;
    void EnumValueNames(std::vector<CYString>& names) const;

    // The platform's result codes (0 = success); none throws.
    LONG DeleteValue(const CYString& name);
    LONG DeleteKey(const CYString& subKey);  // an empty key only
    LONG DeleteKeyAndSubkeys(const CYString& subKey);
    LONG CopyKeyAndSubkeysFrom(HKEY source, const CYString& subKey);

    // Moves a value to a new name with its type and data; true only when the read, the
    // write and the removal of the old name all succeed.
    bool RenameValue(const CYString& oldName, const CYString& newName);

    // Reads every entry in one call (two when data must grow to the size reported); on
    // success each entry points into data. Any other failure throws.
    void QueryMultipleValues(std::vector<value_entW>& entries, ByteBuffer& data);

private:
    void SetValue(const CYString& name, unsigned long type, const ByteBuffer& data);
    template <class Visit>
    void Enumerate(bool subKeys, Visit&& visit) const;

    HKEY m_hKey;
    mutable bool m_bOwned;  // cleared in the source when ownership moves by copy
};

// A binding between a named value and one entry of its batch.
class SCANPURGE_UTIL_API RegistryDataMap {
public:
    RegistryDataMap(const CYString& name, value_entW& entry);
    virtual ~RegistryDataMap();
    virtual void UpdateRegistryFromDataReference(RegistryKey& key) = 0;
    virtual void UpdateDataReferenceFromRegistryValue() = 0;
    virtual void Dump() const;

    bool DoesRegistryValueExist(RegistryKey& key) const;
    CYString GetValueName() const { return m_valueName; }
    value_entW& GetValueEntry() const { return m_entry; }
    // "name:%s type:%s len:%ld data:%s" of the entry.
    static CYString GetValueEntryDebugString(const value_entW& entry);

protected:
    // The entry's bytes as a buffer.
    ByteBuffer EntryBytes() const;

    CYString m_valueName;
    value_entW& m_entry;
};

// Each leaf reads only an entry of its registry type; any other (a missing value among
// them) leaves the variable as it was.
class SCANPURGE_UTIL_API RegistryBoolDataMap : public RegistryDataMap {
public:
    RegistryBoolDataMap(const CYString& name, value_entW& entry, bool& variable);
    void UpdateRegistryFromDataReference(RegistryKey& key) override;
    void UpdateDataReferenceFromRegistryValue() override;

private:
    bool& m_variable;
};

class SCANPURGE_UTIL_API RegistryLongDataMap : public RegistryDataMap {
public:
    RegistryLongDataMap(const CYString& name, value_entW& entry, LONG& variable);
    void UpdateRegistryFromDataReference(RegistryKey& key) override;
    void UpdateDataReferenceFromRegistryValue() override;

private:
    LONG& m_variable;
};

// Reads the entry's units up to the first zero, at most length / 2 of them.
class SCANPURGE_UTIL_API RegistryStringDataMap : public RegistryDataMap {
public:
    RegistryStringDataMap(const CYString& name, value_entW& entry, CYString& variable);
    void UpdateRegistryFromDataReference(RegistryKey& key) override;
    void UpdateDataReferenceFromRegistryValue() override;

private:
    CYString& m_variable;
};

class SCANPURGE_UTIL_API RegistryBytesDataMap : public RegistryDataMap {
public:
    RegistryBytesDataMap(const CYString& name, value_entW& entry, ByteBuffer& variable);
    void UpdateRegistryFromDataReference(RegistryKey& key) override;
    void UpdateDataReferenceFromRegistryValue() override;

private:
    ByteBuffer& m_variable;
};

// A batch of at most 100 values. The maps keep references into the entry vector, whose
// room is reserved at once so that it never moves; a 101st value is refused with
// ExceptionRegistryRequest.
class SCANPURGE_UTIL_API RegistryMultiValueOperations {
public:
    static constexpr size_t m_scMaximumValues = 100;

    RegistryMultiValueOperations();
    ~RegistryMultiValueOperations();
    RegistryMultiValueOperations(const RegistryMultiValueOperations&) = delete;
    RegistryMultiValueOperations& operator=(const RegistryMultiValueOperations&) = delete;
    virtual void Dump() const;

    // A null variable adds nothing.
    void AddBooleanValueToOperateOn(const CYString& name, bool* variable);
    void AddLongValueToOperateOn(const CYString& name, LONG* variable);
    void AddStringValueToOperateOn(const CYString& name, CYString* variable);
    void AddBytesValueToOperateOn(const CYString& name, ByteBuffer* variable);

    // Writes each value the key lacks from its variable; existing values are not touched.
    void EnsureAllValuesExist(RegistryKey& key);
    // All or nothing: when the read throws, no variable has changed.
    void ReadAllFromRegistry(RegistryKey& key);
    void WriteAllToRegistry(RegistryKey& key);

private:
    value_entW& AddValueEntry(const CYString& name);

    ByteBuffer m_dataBuffer;
    std::vector<CYString> m_vsValueNames;
    std::vector<value_entW> m_vsValueEntries;
    std::vector<RegistryDataMap*> m_vsMaps;  // owned
};

#endif
