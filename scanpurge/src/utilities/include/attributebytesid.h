// Attribute identifiers: the key half of an attribute (AttributeBytes), small polymorphic
// classes each tagged by a one-byte type that also opens its byte encoding. Identifiers of
// different kinds order by type; of one kind by content (numbers signed, names ordinal by
// 16-bit units, capabilities by feature and then capability type). That order is the key
// order of every indexed attribute list.
//
// Encoding (little-endian, no padding): the type byte, then by kind: feature (2), value
// (4), list-of-values item (6) and name space (9) a signed 32-bit number; new feature (3)
// and new value (5) a counted string (signed 16-bit count of UTF-16 units, the units);
// capability (7) the capability type (signed 16-bit) then the feature (signed 32-bit); new
// capability (8) the capability type then the name.
//
// Errors are thrown as the library's exceptions with an empty message: too few bytes
// ExceptionNotEnoughBytesForDesiredDataType, an unknown type ExceptionUnhandledSyntax.
// Cursor readers leave cursor and count past every primitive read before a failure.
#ifndef ATTRIBUTEBYTESID_H
#define ATTRIBUTEBYTESID_H

#include <cstdint>
#include <memory>

#include "bytebuffer.h"
#include "cystring.h"

class SCANPURGE_UTIL_API AttributeBytesId {
public:
    enum AttributeBytesIdEnum : int32_t {
        ABIDE_UNSPECIFIED = 1,
        ABIDE_FEATURE = 2,
        ABIDE_NEWFEATURE = 3,
        ABIDE_VALUE = 4,
        ABIDE_NEWVALUE = 5,
        ABIDE_LISTOFVALUESITEM = 6,
        ABIDE_CAPABILITY = 7,
        ABIDE_NEWCAPABILITY = 8,
        ABIDE_NAMESPACE = 9,
    };

    virtual ~AttributeBytesId();
    virtual AttributeBytesIdEnum GetAttributeBytesIdType() const = 0;
    // A new object of the same kind and contents.
    virtual std::unique_ptr<AttributeBytesId> Clone() const = 0;
    // False for another kind, else the kind's operator==.
    virtual bool IsEqual(const AttributeBytesId& other) const = 0;
    // By type number when the kinds differ, else the kind's operator<.
    virtual bool LessThan(const AttributeBytesId& other) const = 0;
    // "<type text> AttributeBytes Id", and each kind's content after it; the flag has no effect.
    virtual CYString GetDumpDisplayString(bool flag) const;
    virtual void Dump(bool flag) const = 0;

    CYString GetTypeDebugDisplayString() const { return GetDebugDisplayString(GetAttributeBytesIdType()); }
    // "ABIDE_FEATURE" and the rest; "UNKNOWN!" for a number outside 1 to 9.
    static CYString GetDebugDisplayString(AttributeBytesIdEnum type);

    // The type byte and the identifier state.
    ByteBuffer GetTypeAndIdentifierState() const;
    // Clears state and fills it.
    void GetTypeAndIdentifierState(ByteBuffer& state) const;
    // Into dest: the byte count, or ExceptionNotEnoughBytesForDesiredDataType with nothing
    // copied when size is smaller.
    unsigned int GetTypeAndIdentifierState(unsigned char* dest, unsigned int size) const;
    // Reads one encoded identifier at the cursor; the caller owns the result.
    static std::unique_ptr<AttributeBytesId> WalkBufferToGetTypeAndCreateIdentifier(unsigned char*& cursor,
                                                                                  unsigned int& remaining);

protected:
    AttributeBytesId() = default;
    AttributeBytesId(const AttributeBytesId&) = default;
    AttributeBytesId& operator=(const AttributeBytesId&) = default;
    // Same type number; type number less than the other's.
    bool operator==(const AttributeBytesId& other) const;
    bool operator<(const AttributeBytesId& other) const;
    // The kind's members in their encoding, without the type byte.
    virtual ByteBuffer GetIdentifierState() const = 0;
    virtual void WalkBufferToSetIdentifier(unsigned char*& cursor, unsigned int& remaining) = 0;
};

// The members every kind shares: the virtual operations, operator== and operator<.
#define ATTRIBUTEBYTES_ID_KIND(T)                                                                \
public:                                                                                          \
    T(const T&) = default;                                                                       \
    T& operator=(const T&) = default;                                                            \
    ~T() override;                                                                               \
    bool operator==(const T& other) const;                                                       \
    bool operator<(const T& other) const;                                                        \
    AttributeBytesIdEnum GetAttributeBytesIdType() const override;                               \
    std::unique_ptr<AttributeBytesId> Clone() const override;                                    \
    bool IsEqual(const AttributeBytesId& other) const override;                                  \
    bool LessThan(const AttributeBytesId& other) const override;                                 \
    CYString GetDumpDisplayString(bool flag) const override;                                     \
    void Dump(bool flag) const override;                                                         \
                                                                                                 \
protected:                                                                                       \
    ByteBuffer GetIdentifierState() const override;                                              \
    void WalkBufferToSetIdentifier(unsigned char*& cursor, unsigned int& remaining) override;

// A data-model feature (DataModelIds::tagFeatureEnum number).
class SCANPURGE_UTIL_API AttributeBytesFeatureId : public AttributeBytesId {
    ATTRIBUTEBYTES_ID_KIND(AttributeBytesFeatureId)
public:
    AttributeBytesFeatureId() = default;
    explicit AttributeBytesFeatureId(const LONG& featureId) : m_featureId(featureId) {}
    LONG GetFeatureId() const { return m_featureId; }
    void SetFeatureId(const LONG& featureId) { m_featureId = featureId; }

private:
    LONG m_featureId = 0;
};

// A feature known only by name.
class SCANPURGE_UTIL_API AttributeBytesNewFeatureId : public AttributeBytesId {
    ATTRIBUTEBYTES_ID_KIND(AttributeBytesNewFeatureId)
public:
    AttributeBytesNewFeatureId() = default;
    explicit AttributeBytesNewFeatureId(const CYString& newFeatureId) : m_newFeatureId(newFeatureId) {}
    CYString GetNewFeatureId() const { return m_newFeatureId; }
    void SetNewFeatureId(const CYString& newFeatureId) { m_newFeatureId = newFeatureId; }

private:
    CYString m_newFeatureId;
};

// A data-model value (DataModelIds::tagValueEnum number).
class SCANPURGE_UTIL_API AttributeBytesValueId : public AttributeBytesId {
    ATTRIBUTEBYTES_ID_KIND(AttributeBytesValueId)
public:
    AttributeBytesValueId() = default;
    explicit AttributeBytesValueId(const LONG& valueId) : m_valueId(valueId) {}
    LONG GetValueId() const { return m_valueId; }
    void SetValueId(const LONG& valueId) { m_valueId = valueId; }

private:
    LONG m_valueId = 0;
};

// A value known only by name.
class SCANPURGE_UTIL_API AttributeBytesNewValueId : public AttributeBytesId {
    ATTRIBUTEBYTES_ID_KIND(AttributeBytesNewValueId)
public:
    AttributeBytesNewValueId() = default;
    explicit AttributeBytesNewValueId(const CYString& newValueId) : m_newValueId(newValueId) {}
    CYString GetNewValueId() const { return m_newValueId; }
    void SetNewValueId(const CYString& newValueId) { m_newValueId = newValueId; }

private:
    CYString m_newValueId;
};

// The position of an item in a list of values.
class SCANPURGE_UTIL_API AttributeBytesListOfValuesItemId : public AttributeBytesId {
    ATTRIBUTEBYTES_ID_KIND(AttributeBytesListOfValuesItemId)
public:
    AttributeBytesListOfValuesItemId() = default;
    explicit AttributeBytesListOfValuesItemId(const LONG& index) : m_index(index) {}
    LONG GetIndexValue() const { return m_index; }
    void SetIndexValue(const LONG& index) { m_index = index; }

private:
    LONG m_index = 0;
};

// A capability of a feature.
class SCANPURGE_UTIL_API AttributeBytesCapabilityId : public AttributeBytesId {
    ATTRIBUTEBYTES_ID_KIND(AttributeBytesCapabilityId)
public:
    AttributeBytesCapabilityId() = default;
    AttributeBytesCapabilityId(const LONG& featureId, const short& capabilityType)
        : m_featureId(featureId), m_capabilityType(capabilityType) {}
    LONG GetFeatureId() const { return m_featureId; }
    void SetFeatureId(const LONG& featureId) { m_featureId = featureId; }
    short GetCapabilityTypeEnum() const { return m_capabilityType; }
    void SetCapabilityTypeEnum(const short& capabilityType) { m_capabilityType = capabilityType; }

private:
    LONG m_featureId = 0;
    short m_capabilityType = 0;
};

// A capability of a feature known only by name.
class SCANPURGE_UTIL_API AttributeBytesNewCapabilityId : public AttributeBytesId {
    ATTRIBUTEBYTES_ID_KIND(AttributeBytesNewCapabilityId)
public:
    AttributeBytesNewCapabilityId() = default;
    AttributeBytesNewCapabilityId(const CYString& newFeatureId, const short& capabilityType)
        : m_newFeatureId(newFeatureId), m_capabilityType(capabilityType) {}
    CYString GetNewFeatureId() const { return m_newFeatureId; }
    void SetNewFeatureId(const CYString& newFeatureId) { m_newFeatureId = newFeatureId; }
    short GetCapabilityTypeEnum() const { return m_capabilityType; }
    void SetCapabilityTypeEnum(const short& capabilityType) { m_capabilityType = capabilityType; }

private:
    CYString m_newFeatureId;
    short m_capabilityType = 0;
};

// A name space of attributes (AttributeBytesNameSpaces).
class SCANPURGE_UTIL_API AttributeBytesNameSpacesId : public AttributeBytesId {
    ATTRIBUTEBYTES_ID_KIND(AttributeBytesNameSpacesId)
public:
    AttributeBytesNameSpacesId() = default;
    explicit AttributeBytesNameSpacesId(const LONG& nameSpaceId) : m_nameSpaceId(nameSpaceId) {}
    LONG GetNameSpaceId() const { return m_nameSpaceId; }
    void SetNameSpaceId(const LONG& nameSpaceId) { m_nameSpaceId = nameSpaceId; }

private:
    LONG m_nameSpaceId = 0;
};

#undef ATTRIBUTEBYTES_ID_KIND

class SCANPURGE_UTIL_API AttributeBytesIdFactory {
public:
    AttributeBytesIdFactory() = default;
    ~AttributeBytesIdFactory() {}
    // A default identifier of the kind for types 2 to 9; any other type throws
    // ExceptionUnhandledSyntax.
    std::unique_ptr<AttributeBytesId> CreateAttributeBytesId(AttributeBytesId::AttributeBytesIdEnum type);
};

// Orders identifier holders of the indexed lists by AttributeBytesId::LessThan.
struct AttributeBytesIdCompare {
    bool operator()(const AttributeBytesId& a, const AttributeBytesId& b) const { return a.LessThan(b); }
};

#endif
