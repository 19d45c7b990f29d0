// AttributeBytesNameSpaces: numbered name spaces of attributes, each a raw list held as a
// list value (kind 0) under an AttributeBytesNameSpacesId in an indexed list, so they
// order by number.
//
// Name-spaces state: the signature bytes 41 42 4E 53 ("ABNS"), the writer's build version
// (gkoCurrentBuildDriverVersion, 8 bytes), then the indexed-list state of the name spaces.
#ifndef ATTRIBUTEBYTESNAMESPACES_H
#define ATTRIBUTEBYTESNAMESPACES_H

#include "attributebytesindexedlist.h"
#include "driverversion.h"

class SCANPURGE_UTIL_API AttributeBytesNameSpaces {
public:
    AttributeBytesNameSpaces() = default;
    // Shares the attribute objects of other, as indexed lists do.
    AttributeBytesNameSpaces(const AttributeBytesNameSpaces& other) = default;
    // Imports a name-spaces state; the version found goes through version when not null.
    AttributeBytesNameSpaces(const ByteBuffer& state, DriverVersion* version);
    AttributeBytesNameSpaces& operator=(const AttributeBytesNameSpaces& other) = default;
    ~AttributeBytesNameSpaces();

    bool IsEmpty() const { return m_nameSpaces.IsEmpty(); }
    unsigned int GetNumberOfNameSpaces() const { return m_nameSpaces.GetNumberOfAttributeBytes(); }
    bool Exists(const AttributeBytesNameSpacesId& id) const { return m_nameSpaces.GetAttributeBytesPtr(id) != nullptr; }
    // A copy of the name space's list; a missing one throws ExceptionFeatureNotFound, an
    // entry that is no list ExceptionAttributeValueTypeMismatch.
    AttributeBytesRawList GetNameSpaceAttributes(const AttributeBytesNameSpacesId& id) const;
    // The list of the index-th name space in number order; ExceptionIndexOutOfBounds from
    // the count on.
    AttributeBytesRawList GetNameSpaceByIndex(unsigned int index) const;
    // The name space's value becomes a list value (kind 0, specified) of list; added when new.
    void SetNameSpaceAttributes(const AttributeBytesNameSpacesId& id, AttributeBytesRawList list);
    void DeleteNameSpaceAttributes(const AttributeBytesNameSpacesId& id) { m_nameSpaces.DeleteAttributesBytes(id); }

    ByteBuffer GetAttributeBytesNameSpacesState() const;
    // The signature must be "ABNS" (ExceptionMissingOrBadAttributeBytesFormat), then a
    // version (ExceptionNotEnoughBytesForDesiredDataType when short) and the indexed-list
    // state of the name spaces; returns the version read.
    DriverVersion ImportAttributeBytesNameSpacesState(const ByteBuffer& state);
    void Dump(bool) const {}

private:
    static AttributeBytesRawList GetAttributeBytesRawList(const AttributeBytes& attribute);
    AttributeBytesIndexedList m_nameSpaces;
};

#endif
