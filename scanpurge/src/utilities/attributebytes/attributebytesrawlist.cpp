// The list interface's shared import, the iterators, and the raw list.
#include "attributebyteslist.h"

#include "attributebytes.h"
#include "attributebytes_internal.h"

using scanpurge::attributebytes::BufferCursor;

namespace {

// Holds attributes as one run of bytes, each in its own stored form straight after the last.
// Nothing is indexed, so reading means parsing from the front, and the iterator is a byte offset.
// The shared import works through the list interface and can therefore fill one kind of list from
// another.
constexpr uint32_t raw_list_signature = 0x4C524241;  // "ABRL" in the bytes

}  // namespace

AttributeBytesListIterator::~AttributeBytesListIterator() = default;
AttributeBytesRawListIterator::~AttributeBytesRawListIterator() = default;
AttributeBytesList::~AttributeBytesList() = default;

void AttributeBytesList::ImportFromOtherList(const AttributeBytesList& other) {
    // Emptied first, a list given itself would read nothing back.
    if (&other == this) return;
    DeleteAllAttributeBytes();
    // GetNextAttributeBytes both reads and advances, so the loop needs no separate step.
    const std::unique_ptr<AttributeBytesListIterator> it = other.GetIterator();
    while (other.IsValid(*it)) AddAttributeBytes(other.GetNextAttributeBytes(*it));
}

AttributeBytesRawList::AttributeBytesRawList(const AttributeBytesRawList& other)
    : AttributeBytesList(other), m_bytes(other.m_bytes) {}

AttributeBytesRawList::AttributeBytesRawList(const ByteBuffer& state) { ImportAttributeBytesRawListState(state); }

AttributeBytesRawList& AttributeBytesRawList::operator=(const AttributeBytesRawList& other) {
    m_bytes = other.m_bytes;
    return *this;
}

AttributeBytesRawList::~AttributeBytesRawList() = default;

// Parses one attribute and looks for leftovers, since no count is kept.
bool AttributeBytesRawList::LengthIsExactlyOne() const {
    if (m_bytes.empty()) return false;
    BufferCursor c(m_bytes);
    (void)AttributeBytes::WalkBufferToCreateAttributeBytes(c.cursor, c.remaining);
    return c.remaining == 0;
}

std::unique_ptr<AttributeBytesListIterator> AttributeBytesRawList::GetIterator() const {
    return std::unique_ptr<AttributeBytesListIterator>(new AttributeBytesRawListIterator(0));
}

// An empty list is at its end at once, as offset 0 is not below size 0.
bool AttributeBytesRawList::IsValid(const AttributeBytesListIterator& it) const {
    return GetRawListIterator(it).m_offset < m_bytes.size();
}

AttributeBytes AttributeBytesRawList::GetNextAttributeBytes(AttributeBytesListIterator& it) const {
    AttributeBytesRawListIterator& raw = GetRawListIterator(it);
    if (raw.m_offset >= m_bytes.size())
        ATTRIBUTEBYTES_FAIL(ExceptionIndexOutOfBounds, u"AttributeBytesRawList::GetNextAttributeBytes");
    BufferCursor c(m_bytes, raw.m_offset);
    AttributeBytes attribute = AttributeBytes::WalkBufferToCreateAttributeBytes(c.cursor, c.remaining);
    // With 30 bytes stored and a first attribute of 12, 18 remain and the offset becomes 12. After
    // the next 18 it is 30, the end.
    raw.m_offset = uint32_t(m_bytes.size() - c.remaining);  // moved only once the read succeeded
    return attribute;
}

// Nothing looks for duplicates, so an identifier may occur twice. Iterators survive the append
// because they hold an offset, not a pointer.
void AttributeBytesRawList::AddAttributeBytes(const AttributeBytes& attribute) {
    m_bytes.append(attribute.GetAttributeBytesState());
}

// No length or end mark is written. Whoever embeds this state must store its size, as the list
// value does.
ByteBuffer AttributeBytesRawList::GetAttributeBytesRawListState() const {
    ByteBuffer out = ByteBuffer::createFromLongValue(LONG(raw_list_signature));
    return out.append(m_bytes);
}

void AttributeBytesRawList::ImportAttributeBytesRawListState(const ByteBuffer& state) {
    if (uint32_t(state.getAsLongValue()) != raw_list_signature)
        ATTRIBUTEBYTES_FAIL(ExceptionMissingOrBadAttributeBytesFormat, u"AttributeBytesRawList::ImportAttributeBytesRawListState");
    // Skips the 4-byte signature and copies the rest unparsed; a damaged attribute shows up when
    // it is read.
    m_bytes.assign(state.begin() + 4, state.end());
}

AttributeBytesRawListIterator& AttributeBytesRawList::GetRawListIterator(AttributeBytesListIterator& it) const {
    // Refuses an iterator of another list class, whose position is not an offset.
    auto* raw = dynamic_cast<AttributeBytesRawListIterator*>(&it);
    if (raw == nullptr)
        ATTRIBUTEBYTES_FAIL(ExceptionAttributeValueTypeMismatch, u"AttributeBytesRawList::GetRawListIterator");
    return *raw;
}

const AttributeBytesRawListIterator& AttributeBytesRawList::GetRawListIterator(const AttributeBytesListIterator& it) const {
    const auto* raw = dynamic_cast<const AttributeBytesRawListIterator*>(&it);
    if (raw == nullptr)
        ATTRIBUTEBYTES_FAIL(ExceptionAttributeValueTypeMismatch, u"AttributeBytesRawList::GetRawListIterator");
    return *raw;
}
