// AttributeBytes: one attribute, an identifier with a value, owning both. Equality takes
// both halves; order the identifier alone. Its encoding is the identifier's followed by
// the value's, with no length and no separator (attributebytesid.h, attributebytesvalue.h).
#ifndef ATTRIBUTEBYTES_H
#define ATTRIBUTEBYTES_H

#include <memory>

#include "attributebytesid.h"
#include "attributebytesvalue.h"

class SCANPURGE_UTIL_API AttributeBytes {
public:
    // Take both; a null one throws ExceptionAutoPtrNull.
    AttributeBytes(std::unique_ptr<AttributeBytesId> id, std::unique_ptr<AttributeBytesValue> value);
    // Takes the identifier, clones the value.
    AttributeBytes(std::unique_ptr<AttributeBytesId> id, const AttributeBytesValue& value);
    AttributeBytes(const AttributeBytesId& id, const AttributeBytesValue& value);
    // Reads one encoded attribute from the first byte of state; bytes after it are ignored.
    explicit AttributeBytes(const ByteBuffer& state);
    // Clones both halves of the source.
    AttributeBytes(const AttributeBytes& other);
    AttributeBytes& operator=(const AttributeBytes& other);
    ~AttributeBytes();

    const AttributeBytesId& GetAttributeBytesId() const { return *m_id; }
    AttributeBytesId& GetAttributeBytesId() { return *m_id; }
    const AttributeBytesValue& GetAttributeBytesValue() const { return *m_value; }
    AttributeBytesValue& GetAttributeBytesValue() { return *m_value; }
    // Take the object (null: ExceptionAutoPtrNull) and delete the one held before; the
    // reference forms store a clone.
    void SetAttributeBytesId(std::unique_ptr<AttributeBytesId> id);
    void SetAttributeBytesId(const AttributeBytesId& id) { m_id = id.Clone(); }
    void SetAttributeBytesValue(std::unique_ptr<AttributeBytesValue> value);
    void SetAttributeBytesValue(const AttributeBytesValue& value) { m_value = value.Clone(); }

    // Identifier IsEqual and value IsEqual.
    bool operator==(const AttributeBytes& other) const;
    // Identifier LessThan alone.
    bool operator<(const AttributeBytes& other) const;

    ByteBuffer GetAttributeBytesState() const;
    void GetAttributeBytesState(ByteBuffer& state) const;
    // Replaces the identifier, then the value, from the first byte of state; a failure in
    // the value keeps the new identifier.
    void ImportAttributeBytesState(const ByteBuffer& state);
    static AttributeBytes WalkBufferToCreateAttributeBytes(unsigned char*& cursor, unsigned int& remaining);

    // "ID=<identifier text> value=<value text>".
    CYString GetDumpDisplayString(bool flag) const;
    void Dump(bool) const {}

private:
    std::unique_ptr<AttributeBytesId> m_id;
    std::unique_ptr<AttributeBytesValue> m_value;
};

#endif
