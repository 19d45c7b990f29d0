// Attribute lists: the abstract list interface with its iterators, and the raw list, which
// keeps its attributes as their encodings back to back in stored order (equal identifiers
// may repeat) and decodes one afresh at each read, so a damaged attribute is found only
// when the list is iterated to it. The indexed list is in attributebytesindexedlist.h.
//
// Raw-list state: the signature bytes 41 42 52 4C ("ABRL"), then the encodings; no count,
// no terminator. Errors are the library's exceptions with an empty message.
#ifndef ATTRIBUTEBYTESLIST_H
#define ATTRIBUTEBYTESLIST_H

#include <cstdint>
#include <memory>

#include "bytebuffer.h"

class AttributeBytes;

// A place in a list; it belongs to the list kind that made it.
class SCANPURGE_UTIL_API AttributeBytesListIterator {
public:
    virtual ~AttributeBytesListIterator();

protected:
    AttributeBytesListIterator() = default;
    AttributeBytesListIterator(const AttributeBytesListIterator&) = default;
    AttributeBytesListIterator& operator=(const AttributeBytesListIterator&) = default;
};

class SCANPURGE_UTIL_API AttributeBytesList {
public:
    AttributeBytesList() = default;
    virtual ~AttributeBytesList();
    virtual bool IsEmpty() const = 0;
    virtual bool LengthIsExactlyOne() const = 0;
    // A new iterator at the first attribute, the caller's.
    virtual std::unique_ptr<AttributeBytesListIterator> GetIterator() const = 0;
    // Whether the iterator stands on an attribute.
    virtual bool IsValid(const AttributeBytesListIterator& it) const = 0;
    // A copy of the attribute under the iterator, which then moves to the next one. At the
    // end: ExceptionIndexOutOfBounds; an iterator of the other list kind:
    // ExceptionAttributeValueTypeMismatch; damaged bytes: the decoding exceptions, with the
    // iterator left where it was.
    virtual AttributeBytes GetNextAttributeBytes(AttributeBytesListIterator& it) const = 0;
    virtual void AddAttributeBytes(const AttributeBytes& attribute) = 0;
    virtual void DeleteAllAttributeBytes() = 0;
    virtual void Dump(bool flag) const = 0;

    // Empties this list and adds every attribute of other in other's order (independent
    // copies). Given this list itself, it changes nothing. A failure part-way (a duplicate
    // in an indexed list, damaged bytes) keeps the attributes added before it.
    void ImportFromOtherList(const AttributeBytesList& other);

protected:
    // Copy nothing: the lists copy their own contents.
    AttributeBytesList(const AttributeBytesList&) {}
    AttributeBytesList& operator=(const AttributeBytesList&) { return *this; }
};

// The byte offset of the next attribute in a raw list.
class SCANPURGE_UTIL_API AttributeBytesRawListIterator : public AttributeBytesListIterator {
public:
    ~AttributeBytesRawListIterator() override;

protected:
    explicit AttributeBytesRawListIterator(uint32_t offset) : m_offset(offset) {}
    uint32_t m_offset;
    friend class AttributeBytesRawList;
};

class SCANPURGE_UTIL_API AttributeBytesRawList : public AttributeBytesList {
public:
    AttributeBytesRawList() = default;
    AttributeBytesRawList(const AttributeBytesRawList& other);
    // Imports a raw-list state (ImportAttributeBytesRawListState).
    explicit AttributeBytesRawList(const ByteBuffer& state);
    AttributeBytesRawList& operator=(const AttributeBytesRawList& other);
    ~AttributeBytesRawList() override;
    // The encoded contents are byte for byte the same.
    bool operator==(const AttributeBytesRawList& other) const { return m_bytes == other.m_bytes; }

    bool IsEmpty() const override { return m_bytes.empty(); }
    // Decodes the first attribute: true when it used up every byte (false when empty).
    bool LengthIsExactlyOne() const override;
    std::unique_ptr<AttributeBytesListIterator> GetIterator() const override;
    bool IsValid(const AttributeBytesListIterator& it) const override;
    AttributeBytes GetNextAttributeBytes(AttributeBytesListIterator& it) const override;
    // Appends the attribute's encoding.
    void AddAttributeBytes(const AttributeBytes& attribute) override;
    void DeleteAllAttributeBytes() override { m_bytes.clear(); }
    void Dump(bool) const override {}

    // "ABRL" and the encodings.
    ByteBuffer GetAttributeBytesRawListState() const;
    // The four signature bytes must be "ABRL" (fewer than four:
    // ExceptionNotEnoughBytesForDesiredDataType; others:
    // ExceptionMissingOrBadAttributeBytesFormat); the rest replaces the contents as it is,
    // undecoded.
    void ImportAttributeBytesRawListState(const ByteBuffer& state);

private:
    AttributeBytesRawListIterator& GetRawListIterator(AttributeBytesListIterator& it) const;
    const AttributeBytesRawListIterator& GetRawListIterator(const AttributeBytesListIterator& it) const;
    ByteBuffer m_bytes;  // the encodings, without the signature
};

#endif
