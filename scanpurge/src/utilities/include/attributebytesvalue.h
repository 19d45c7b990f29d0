// Attribute values: the value half of an attribute, polymorphic classes each tagged by a
// one-byte type. Every value carries an is-specified flag (true from every default
// constructor; the last argument of every value constructor): an unspecified value keeps
// its kind and content, the flag only says the setting was not given. The flag takes part
// in equality, not in order.
//
// Encoding (little-endian, no padding): the type byte, the unspecified byte (1 when NOT
// specified; on reading any non-zero byte), then by kind: option (2) the held identifier's
// whole encoding; integer (3) signed 32-bit; string (4) counted string; boolean (5) one
// byte; range (6) low, high; range of dimension (7) two and dimension (8) one length as
// signed 32-bit thousandths of a millimetre (rounded with threshold 0.499999, read back in
// those units); resolution (9) feed, cross-feed (signed 32-bit), units (signed 16-bit);
// data blob (10) a 32-bit count and the bytes; list (11) the kind byte, an unsigned 32-bit
// count N and N bytes of a raw-list state.
//
// Errors as for identifiers; a list count beyond the bytes left throws
// ExceptionNotEnoughBytesForDesiredDataType before anything is read.
#ifndef ATTRIBUTEBYTESVALUE_H
#define ATTRIBUTEBYTESVALUE_H

#include <cstdint>
#include <memory>

#include "attributebytesid.h"
#include "attributebyteslist.h"
#include "bytebuffer.h"
#include "cystring.h"
#include "dimension.h"

class AttributeBytesListValue;

class SCANPURGE_UTIL_API AttributeBytesValue {
public:
    enum AttributeBytesValueEnum : int32_t {
        ABVTE_UNSPECIFIED = 1,
        ABVTE_OPTION = 2,
        ABVTE_INTEGER = 3,
        ABVTE_STRING = 4,
        ABVTE_BOOLEAN = 5,
        ABVTE_RANGE = 6,
        ABVTE_RANGEOFDIMENSION = 7,
        ABVTE_DIMENSION = 8,
        ABVTE_RESOLUTION = 9,
        ABVTE_DATABLOB = 10,
        ABVTE_LIST = 11,
    };

    virtual ~AttributeBytesValue();
    virtual AttributeBytesValueEnum GetAttributeBytesValueType() const = 0;
    // True only for AttributeBytesListValue.
    virtual bool IsList() const { return false; }
    virtual std::unique_ptr<AttributeBytesValue> Clone() const = 0;
    // False for another kind, else the kind's operator== (flag and content).
    virtual bool IsEqual(const AttributeBytesValue& other) const = 0;
    // By type number when the kinds differ, else the kind's content order.
    virtual bool LessThan(const AttributeBytesValue& other) const = 0;
    // "<type text> value <specified>" (or "<unspecified>"), then each kind's content.
    virtual CYString GetDumpDisplayString(bool flag) const;
    virtual void Dump(bool flag) const = 0;

    bool IsSpecified() const { return m_isSpecified; }
    void SetIsSpecified(bool isSpecified) { m_isSpecified = isSpecified; }
    // This value as a list value; ExceptionAttributeValueTypeMismatch for another kind.
    const AttributeBytesListValue& GetListValue() const;
    AttributeBytesListValue& GetListValue();

    CYString GetTypeDebugDisplayString() const { return GetDebugDisplayString(GetAttributeBytesValueType()); }
    // "ABVTE_OPTION" and the rest; "UNKNOWN!" for a number outside 1 to 11.
    static CYString GetDebugDisplayString(AttributeBytesValueEnum type);

    ByteBuffer GetTypeAndValueState() const;
    void GetTypeAndValueState(ByteBuffer& state) const;
    // Into dest: the byte count, or ExceptionNotEnoughBytesForDesiredDataType with nothing
    // copied when size is smaller.
    unsigned int GetTypeAndValueState(unsigned char* dest, unsigned int size) const;
    // Reads one encoded value at the cursor; the caller owns the result.
    static std::unique_ptr<AttributeBytesValue> WalkBufferToGetTypeAndCreateValue(unsigned char*& cursor,
                                                                                unsigned int& remaining);

protected:
    explicit AttributeBytesValue(bool isSpecified) : m_isSpecified(isSpecified) {}
    AttributeBytesValue(const AttributeBytesValue&) = default;
    AttributeBytesValue& operator=(const AttributeBytesValue&) = default;
    // Same type number and same flag; type number less than the other's.
    bool operator==(const AttributeBytesValue& other) const;
    bool operator<(const AttributeBytesValue& other) const;
    virtual ByteBuffer GetValueState() const = 0;
    virtual void WalkBufferToSetValue(unsigned char*& cursor, unsigned int& remaining) = 0;

private:
    bool m_isSpecified;
};

#define ATTRIBUTEBYTES_VALUE_KIND(T)                                                             \
public:                                                                                          \
    T(const T& other);                                                                           \
    T& operator=(const T& other);                                                                \
    ~T() override;                                                                               \
    bool operator==(const T& other) const;                                                       \
    bool operator<(const T& other) const;                                                        \
    AttributeBytesValueEnum GetAttributeBytesValueType() const override;                         \
    std::unique_ptr<AttributeBytesValue> Clone() const override;                                 \
    bool IsEqual(const AttributeBytesValue& other) const override;                               \
    bool LessThan(const AttributeBytesValue& other) const override;                              \
    CYString GetDumpDisplayString(bool flag) const override;                                     \
    void Dump(bool flag) const override;                                                         \
                                                                                                 \
protected:                                                                                       \
    ByteBuffer GetValueState() const override;                                                   \
    void WalkBufferToSetValue(unsigned char*& cursor, unsigned int& remaining) override;

// An option: the identifier of the chosen value (never null), owned.
class SCANPURGE_UTIL_API AttributeBytesOptionValue : public AttributeBytesValue {
    ATTRIBUTEBYTES_VALUE_KIND(AttributeBytesOptionValue)
public:
    // Holds an AttributeBytesListOfValuesItemId of index 0.
    AttributeBytesOptionValue();
    // Takes the identifier over; a null one throws ExceptionAutoPtrNull.
    AttributeBytesOptionValue(std::unique_ptr<AttributeBytesId> value, bool isSpecified);
    // Holds a clone.
    AttributeBytesOptionValue(const AttributeBytesId& value, bool isSpecified);
    const AttributeBytesId& GetValue() const { return *m_value; }
    void SetValue(std::unique_ptr<AttributeBytesId> value);
    void SetValue(const AttributeBytesId& value) { m_value = value.Clone(); }
    // The held identifier as a value id or a feature id; ExceptionAttributeValueTypeMismatch
    // when it is of another kind.
    const AttributeBytesValueId& GetValueIdValue() const;
    const AttributeBytesFeatureId& GetFeatureIdValue() const;

private:
    std::unique_ptr<AttributeBytesId> m_value;
};

class SCANPURGE_UTIL_API AttributeBytesIntegerValue : public AttributeBytesValue {
    ATTRIBUTEBYTES_VALUE_KIND(AttributeBytesIntegerValue)
public:
    AttributeBytesIntegerValue() : AttributeBytesValue(true) {}
    AttributeBytesIntegerValue(const LONG& value, bool isSpecified) : AttributeBytesValue(isSpecified), m_value(value) {}
    LONG GetValue() const { return m_value; }
    void SetValue(const LONG& value) { m_value = value; }

private:
    LONG m_value = 0;
};

class SCANPURGE_UTIL_API AttributeBytesStringValue : public AttributeBytesValue {
    ATTRIBUTEBYTES_VALUE_KIND(AttributeBytesStringValue)
public:
    AttributeBytesStringValue() : AttributeBytesValue(true) {}
    AttributeBytesStringValue(const CYString& value, bool isSpecified)
        : AttributeBytesValue(isSpecified), m_value(value) {}
    CYString GetValue() const { return m_value; }
    void SetValue(const CYString& value) { m_value = value; }

private:
    CYString m_value;
};

class SCANPURGE_UTIL_API AttributeBytesBooleanValue : public AttributeBytesValue {
    ATTRIBUTEBYTES_VALUE_KIND(AttributeBytesBooleanValue)
public:
    AttributeBytesBooleanValue() : AttributeBytesValue(true) {}
    AttributeBytesBooleanValue(const bool& value, bool isSpecified) : AttributeBytesValue(isSpecified), m_value(value) {}
    bool GetValue() const { return m_value; }
    void SetValue(const bool& value) { m_value = value; }

private:
    bool m_value = false;
};

class SCANPURGE_UTIL_API AttributeBytesRangeValue : public AttributeBytesValue {
    ATTRIBUTEBYTES_VALUE_KIND(AttributeBytesRangeValue)
public:
    AttributeBytesRangeValue() : AttributeBytesValue(true) {}
    AttributeBytesRangeValue(const LONG& low, const LONG& high, bool isSpecified)
        : AttributeBytesValue(isSpecified), m_low(low), m_high(high) {}
    void GetValue(LONG& low, LONG& high) const {
        low = m_low;
        high = m_high;
    }
    void SetValue(const LONG& low, const LONG& high) {
        m_low = low;
        m_high = high;
    }

private:
    LONG m_low = 0;
    LONG m_high = 0;
};

class SCANPURGE_UTIL_API AttributeBytesRangeOfDimensionValue : public AttributeBytesValue {
    ATTRIBUTEBYTES_VALUE_KIND(AttributeBytesRangeOfDimensionValue)
public:
    AttributeBytesRangeOfDimensionValue() : AttributeBytesValue(true) {}
    AttributeBytesRangeOfDimensionValue(const Dimension& first, const Dimension& second, bool isSpecified)
        : AttributeBytesValue(isSpecified), m_first(first), m_second(second) {}
    void GetValue(Dimension& first, Dimension& second) const {
        first = m_first;
        second = m_second;
    }
    void SetValue(const Dimension& first, const Dimension& second) {
        m_first = first;
        m_second = second;
    }

private:
    Dimension m_first;
    Dimension m_second;
};

class SCANPURGE_UTIL_API AttributeBytesDimensionValue : public AttributeBytesValue {
    ATTRIBUTEBYTES_VALUE_KIND(AttributeBytesDimensionValue)
public:
    AttributeBytesDimensionValue() : AttributeBytesValue(true) {}
    AttributeBytesDimensionValue(const Dimension& value, bool isSpecified)
        : AttributeBytesValue(isSpecified), m_value(value) {}
    Dimension GetValue() const { return m_value; }
    void SetValue(const Dimension& value) { m_value = value; }

private:
    Dimension m_value;
};

class SCANPURGE_UTIL_API AttributeBytesResolutionValue : public AttributeBytesValue {
    ATTRIBUTEBYTES_VALUE_KIND(AttributeBytesResolutionValue)
public:
    AttributeBytesResolutionValue() : AttributeBytesValue(true) {}
    AttributeBytesResolutionValue(const LONG& crossFeed, const LONG& feed, const short& units, bool isSpecified)
        : AttributeBytesValue(isSpecified), m_crossFeed(crossFeed), m_feed(feed), m_units(units) {}
    void GetValue(LONG& crossFeed, LONG& feed, short& units) const {
        crossFeed = m_crossFeed;
        feed = m_feed;
        units = m_units;
    }
    void SetValue(const LONG& crossFeed, const LONG& feed, const short& units) {
        m_crossFeed = crossFeed;
        m_feed = feed;
        m_units = units;
    }

private:
    LONG m_crossFeed = 0;
    LONG m_feed = 0;
    short m_units = 0;
};

class SCANPURGE_UTIL_API AttributeBytesDataBlobValue : public AttributeBytesValue {
    ATTRIBUTEBYTES_VALUE_KIND(AttributeBytesDataBlobValue)
public:
    AttributeBytesDataBlobValue() : AttributeBytesValue(true) {}
    AttributeBytesDataBlobValue(const ByteBuffer& value, bool isSpecified)
        : AttributeBytesValue(isSpecified), m_value(value) {}
    ByteBuffer GetValue() const { return m_value; }
    void SetValue(const ByteBuffer& value) { m_value = value; }

private:
    ByteBuffer m_value;
};

// A list of attributes as a value: its kind byte and a raw list.
class SCANPURGE_UTIL_API AttributeBytesListValue : public AttributeBytesValue {
    ATTRIBUTEBYTES_VALUE_KIND(AttributeBytesListValue)
public:
    AttributeBytesListValue() : AttributeBytesValue(true) {}
    // Specified.
    AttributeBytesListValue(const unsigned char& kindOfList, const AttributeBytesRawList& list)
        : AttributeBytesValue(true), m_kindOfList(kindOfList), m_list(list) {}
    bool IsList() const override { return true; }
    AttributeBytesRawList GetValue() const { return m_list; }
    void SetValue(const AttributeBytesRawList& list) { m_list = list; }
    unsigned char GetKindOfList() const { return m_kindOfList; }
    void SetKindOfList(const unsigned char& kindOfList) { m_kindOfList = kindOfList; }

private:
    unsigned char m_kindOfList = 0;
    AttributeBytesRawList m_list;
};

#undef ATTRIBUTEBYTES_VALUE_KIND

class SCANPURGE_UTIL_API AttributeBytesValueFactory {
public:
    AttributeBytesValueFactory() = default;
    ~AttributeBytesValueFactory() {}
    // A default value of the kind (specified) for types 2 to 11; any other type throws
    // ExceptionUnhandledSyntax.
    std::unique_ptr<AttributeBytesValue> CreateAttributeBytesValue(AttributeBytesValue::AttributeBytesValueEnum type);
};

#endif
