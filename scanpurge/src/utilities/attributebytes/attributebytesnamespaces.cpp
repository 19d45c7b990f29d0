// AttributeBytesNameSpaces: raw lists under name-space numbers, and their state.
#include "attributebytesnamespaces.h"

#include "attributebytes_internal.h"

using scanpurge::attributebytes::BufferCursor;

namespace {

// Keeps one raw list of attributes for each name-space identifier, stored as list values in an
// indexed list. Its state is a signature, a driver version and the state of that indexed list, and
// import reads them in the same order.
constexpr uint32_t name_spaces_signature = 0x534E4241;  // "ABNS" in the bytes

}  // namespace

// The version found in the data is handed back for the caller to judge; null means that it is not
// wanted.
AttributeBytesNameSpaces::AttributeBytesNameSpaces(const ByteBuffer& state, DriverVersion* version) {
    const DriverVersion found = ImportAttributeBytesNameSpacesState(state);
    if (version != nullptr) *version = found;
}

AttributeBytesNameSpaces::~AttributeBytesNameSpaces() = default;

AttributeBytesRawList AttributeBytesNameSpaces::GetAttributeBytesRawList(const AttributeBytes& attribute) {
    return attribute.GetAttributeBytesValue().GetListValue().GetValue();
}

// Returns a copy. An unknown identifier throws, and so does an entry that is not a list.
AttributeBytesRawList AttributeBytesNameSpaces::GetNameSpaceAttributes(const AttributeBytesNameSpacesId& id) const {
    return GetAttributeBytesRawList(m_nameSpaces.GetAttributeBytesRef(id));
}

// The index counts entries in map order from 0 and is not the name-space number. Index 2 steps
// twice and reads the third entry.
AttributeBytesRawList AttributeBytesNameSpaces::GetNameSpaceByIndex(unsigned int index) const {
    if (index >= m_nameSpaces.GetNumberOfAttributeBytes())
        ATTRIBUTEBYTES_FAIL(ExceptionIndexOutOfBounds, u"AttributeBytesNameSpaces::GetNameSpaceByIndex");
    const std::unique_ptr<AttributeBytesListIterator> it = m_nameSpaces.GetIterator();
    for (unsigned int i = 0; i < index; ++i) m_nameSpaces.Increment(*it);
    return GetAttributeBytesRawList(m_nameSpaces.GetAttributeBytesRef(*it));
}

void AttributeBytesNameSpaces::SetNameSpaceAttributes(const AttributeBytesNameSpacesId& id, AttributeBytesRawList list) {
    m_nameSpaces.SetAttributeBytes(id, AttributeBytesListValue(0, list));
}

ByteBuffer AttributeBytesNameSpaces::GetAttributeBytesNameSpacesState() const {
    ByteBuffer out = ByteBuffer::createFromLongValue(LONG(name_spaces_signature));
    // The version of the running build is written, not one imported earlier.
    out.append(gkoCurrentBuildDriverVersion.GetVersionAsByteBuffer());
    return out.append(m_nameSpaces.GetAttributeBytesIndexedListState());
}

DriverVersion AttributeBytesNameSpaces::ImportAttributeBytesNameSpacesState(const ByteBuffer& state) {
    BufferCursor c(state);
    if (uint32_t(ByteBuffer::WalkBufferToGetLong(c.cursor, c.remaining)) != name_spaces_signature)
        ATTRIBUTEBYTES_FAIL(ExceptionMissingOrBadAttributeBytesFormat,
                            u"AttributeBytesNameSpaces::ImportAttributeBytesNameSpacesState");
    // Reading the version moves the cursor on, so what is left is exactly the indexed list's
    // state.
    const DriverVersion version = DriverVersion::WalkBufferToGetDriverVersion(c.cursor, c.remaining);
    m_nameSpaces.ImportAttributeBytesIndexedListState(ByteBuffer(c.cursor, c.remaining));
    return version;
}
