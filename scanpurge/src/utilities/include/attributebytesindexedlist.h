// The indexed attribute list: decoded attributes in a map ordered by identifier
// (AttributeBytesId::LessThan), no two with equal identifiers, with typed getters for
// settings; the reader base that answers setting questions from such a list; and the
// interface of a source of settings.
//
// Copies of an indexed list share the attribute objects (each held by a SharedPtr), so a
// change through GetAttributeBytesRef shows in every copy; ImportFromOtherList makes
// independent copies instead. Each key holds its own copy of the identifier, so changing
// an attribute's identifier through a reference never unsettles the map.
//
// Indexed-list state: the signature bytes 41 42 49 4C ("ABIL"), then a raw-list state of
// the attributes in key order. Errors are the library's exceptions with an empty message.
#ifndef ATTRIBUTEBYTESINDEXEDLIST_H
#define ATTRIBUTEBYTESINDEXEDLIST_H

#include <map>
#include <memory>

#include "attributebytes.h"
#include "attributebyteslist.h"
#include "resourceloader.h"
#include "sharedptr.h"

using AttributeBytesIdKey = SharedPtr<AttributeBytesId, AttributeBytesIdCompare>;
using AttributeBytesEntry = SharedPtr<AttributeBytes, SharedPtrCompare<AttributeBytes>>;
using AttributeBytesMap = std::map<AttributeBytesIdKey, AttributeBytesEntry>;

// A position in an indexed list's map.
class SCANPURGE_UTIL_API AttributeBytesIndexedListIterator : public AttributeBytesListIterator {
public:
    ~AttributeBytesIndexedListIterator() override;

protected:
    explicit AttributeBytesIndexedListIterator(AttributeBytesMap::const_iterator position) : m_position(position) {}
    AttributeBytesMap::const_iterator m_position;
    friend class AttributeBytesIndexedList;
};

class SCANPURGE_UTIL_API AttributeBytesIndexedList : public AttributeBytesList {
public:
    AttributeBytesIndexedList() = default;
    // Shares the attributes of other.
    AttributeBytesIndexedList(const AttributeBytesIndexedList& other);
    // Imports an indexed-list state (ImportAttributeBytesIndexedListState).
    explicit AttributeBytesIndexedList(const ByteBuffer& state);
    AttributeBytesIndexedList& operator=(const AttributeBytesIndexedList& other);
    ~AttributeBytesIndexedList() override;

    bool IsEmpty() const override { return m_map.empty(); }
    bool LengthIsExactlyOne() const override { return m_map.size() == 1; }
    unsigned int GetNumberOfAttributeBytes() const { return unsigned(m_map.size()); }
    // In key order.
    std::unique_ptr<AttributeBytesListIterator> GetIterator() const override;
    bool IsValid(const AttributeBytesListIterator& it) const override;
    void Increment(AttributeBytesListIterator& it) const;
    AttributeBytes GetNextAttributeBytes(AttributeBytesListIterator& it) const override;
    void AddAttributeBytes(const AttributeBytes& attribute) override { AddAttributeBytesAndGetRef(attribute); }
    // Stores a clone under its identifier and returns it; an identifier already present
    // throws ExceptionDuplicateAttributeId and leaves the list as it was.
    AttributeBytes& AddAttributeBytesAndGetRef(const AttributeBytes& attribute);
    // Replaces the value of the entry with that identifier by a clone, or adds clones of both.
    void SetAttributeBytes(const AttributeBytesId& id, const AttributeBytesValue& value);
    // Removes the entry if there is one.
    void DeleteAttributesBytes(const AttributeBytesId& id);
    void DeleteAllAttributeBytes() override { m_map.clear(); }
    void Dump(bool) const override {}

    // The stored attribute, or null.
    const AttributeBytes* GetAttributeBytesPtr(const AttributeBytesId& id) const;
    AttributeBytes* GetAttributeBytesPtr(const AttributeBytesId& id);
    // The stored attribute; a missing one throws ExceptionFeatureNotFound, an iterator at
    // the end ExceptionIndexOutOfBounds.
    const AttributeBytes& GetAttributeBytesRef(const AttributeBytesId& id) const;
    AttributeBytes& GetAttributeBytesRef(const AttributeBytesId& id);
    const AttributeBytes& GetAttributeBytesRef(const AttributeBytesListIterator& it) const;
    AttributeBytes& GetAttributeBytesRef(const AttributeBytesListIterator& it);

    // "ABIL" and the raw-list state of the attributes in key order.
    ByteBuffer GetAttributeBytesIndexedListState() const;
    // The signature must be "ABIL", the rest a raw-list state whose every attribute is
    // decoded and added here (the list is emptied first): damage and duplicates throw here,
    // keeping the attributes added before them.
    void ImportAttributeBytesIndexedListState(const ByteBuffer& state);

    // Typed getters. Each writes through isSpecified (may be null) whether the entry exists
    // and its value is specified, and takes the content only then; otherwise the result is
    // the getter's default. An entry of another value type throws
    // ExceptionAttributeValueTypeMismatch.
    // The held value id of an option; 5001 for another identifier kind and by default.
    DataModelIds::tagValueEnum GetOptionValue(const AttributeBytesId& id, bool* isSpecified) const;
    DataModelIds::tagValueEnum GetOptionValue(const AttributeBytesFeatureId& id, bool* isSpecified) const;
    DataModelIds::tagValueEnum GetOptionValueByIndex(unsigned long index, bool* isSpecified) const;
    // As GetOptionValue, and 9466 for a held new value id, whose name goes to newId.
    DataModelIds::tagValueEnum GetOptionValueOrNewId(const AttributeBytesFeatureId& id, CYString& newId,
                                                     bool* isSpecified) const;
    // The name of a held new value id; empty otherwise.
    CYString GetNewOptionValueId(const AttributeBytesFeatureId& id, bool* isSpecified) const;
    CYString GetStringValue(const AttributeBytesFeatureId& id, bool* isSpecified) const;
    int GetIntegerValue(const AttributeBytesFeatureId& id, bool* isSpecified) const;
    Dimension GetDimensionValue(const AttributeBytesFeatureId& id, bool* isSpecified) const;
    bool GetBooleanValue(const AttributeBytesFeatureId& id, bool* isSpecified) const;
    ByteBuffer GetDataBlobValue(const AttributeBytesFeatureId& id, bool* isSpecified) const;
    // A specified list value's attributes into out (emptied first): true. Any other entry,
    // of whatever kind, or none: false with out untouched.
    bool GetCollection(const AttributeBytesId& id, AttributeBytesIndexedList& out) const;
    bool GetCollection(const AttributeBytesFeatureId& id, AttributeBytesIndexedList& out) const;
    bool GetCollectionByIndex(unsigned long index, AttributeBytesIndexedList& out) const;
    // Within the collection of id, the dimensions of features 172 (first) and 173 (second),
    // a default Dimension for a missing or unspecified one; the flag is that of feature 173,
    // false when there is no collection (first and second then untouched).
    void GetPaperSizeValues(const AttributeBytesFeatureId& id, Dimension& first, Dimension& second,
                            bool* isSpecified) const;

private:
    AttributeBytesMap::const_iterator FindAttributeBytes(const AttributeBytesId& id) const;
    AttributeBytesMap::iterator FindAttributeBytes(const AttributeBytesId& id);
    AttributeBytesIndexedListIterator& GetIndexedListIterator(AttributeBytesListIterator& it) const;
    const AttributeBytesIndexedListIterator& GetIndexedListIterator(const AttributeBytesListIterator& it) const;
    // The entry's value when it is of type expected; null when there is no entry; another
    // type throws. *isSpecified (when given) is the value's flag, false without an entry.
    const AttributeBytesValue* GetAttributeBytesValue(const AttributeBytesId& id,
                                                      AttributeBytesValue::AttributeBytesValueEnum expected,
                                                      bool* isSpecified) const;
    AttributeBytesMap m_map;
};

// Answers setting questions from the indexed list a subclass supplies.
class SCANPURGE_UTIL_API AttributeBytesReader {
public:
    virtual ~AttributeBytesReader();
    virtual const AttributeBytesIndexedList& GetAttributeBytesIndexedList() const = 0;

    bool IsAttributeBytesListEmpty() const;
    // An entry exists and its value is specified.
    bool IsSpecifiedInAttributeBytes(const AttributeBytesFeatureId& id) const;
    // The entry's value type; ABVTE_UNSPECIFIED (1) when there is none.
    AttributeBytesValue::AttributeBytesValueEnum GetValueTypeFromAttributeBytes(const AttributeBytesFeatureId& id) const;
    // The indexed list's getters of the same arguments and results.
    DataModelIds::tagValueEnum GetOptionValueFromAttributeBytes(const AttributeBytesFeatureId& id, bool* isSpecified) const;
    CYString GetNewValueIdFromAttributeBytes(const AttributeBytesFeatureId& id, bool* isSpecified) const;
    bool GetBooleanValueFromAttributeBytes(const AttributeBytesFeatureId& id, bool* isSpecified) const;
    int GetIntegerValueFromAttributeBytes(const AttributeBytesFeatureId& id, bool* isSpecified) const;
    CYString GetStringValueFromAttributeBytes(const AttributeBytesFeatureId& id, bool* isSpecified) const;
    void GetPaperSizesFromAttributeBytes(const AttributeBytesFeatureId& id, Dimension& first, Dimension& second,
                                         bool* isSpecified) const;
    bool GetCollectionFromAttributeBytes(const AttributeBytesId& id, AttributeBytesIndexedList& out) const;
    bool GetCollectionFromAttributeBytes(const AttributeBytesFeatureId& id, AttributeBytesIndexedList& out) const;
    bool GetCollectionFromAttributeBytesByIndex(unsigned long index, AttributeBytesIndexedList& out) const;

protected:
    AttributeBytesReader() = default;
    AttributeBytesReader(const AttributeBytesReader&) {}
    AttributeBytesReader& operator=(const AttributeBytesReader&) { return *this; }
};

// The observers a data source reports to; only passed by reference here.
class DataModelObserverInterfaces;

// A source of settings.
class SCANPURGE_UTIL_API DataSource {
public:
    virtual ~DataSource();
    // The four registrations do nothing here.
    virtual void RegisterForCurrentSettingsChanges(DataModelObserverInterfaces& observer);
    // The source's current settings into out; true when it has them.
    virtual bool GetCurrentSettings(AttributeBytesRawList& out) const = 0;
    virtual void UnregisterForCurrentSettingsChanges(DataModelObserverInterfaces& observer);
    virtual void RegisterForIntegrateSourceDataChanges(DataModelObserverInterfaces& observer);
    // Takes settings from elsewhere into the source; true when it took them.
    virtual bool IntegrateSourceData(const AttributeBytesRawList& settings) = 0;
    virtual void UnregisterForIntegrateSourceDataChanges(DataModelObserverInterfaces& observer);
    // False here.
    virtual bool ExportSettings(AttributeBytesNameSpacesId& nameSpace, AttributeBytesRawList& attributes);
    virtual void Dump() const {}

protected:
    DataSource() = default;
    DataSource(const DataSource&) = default;
    DataSource& operator=(const DataSource&) = default;
};

#endif
