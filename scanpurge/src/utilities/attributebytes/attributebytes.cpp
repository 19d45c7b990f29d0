// AttributeBytes: an identifier with its value, and their joint encoding.
#include "attributebytes.h"

#include "attributebytes_internal.h"
#include "orvelutilities.h"

using scanpurge::attributebytes::BufferCursor;

namespace {

// Joins an identifier and a value into one owned pair and turns it to and from bytes. Both parts
// are non-null from construction on: pointers handed in are checked and throw when null, while
// references are cloned. Encoding writes the identifier first and the value second, and each
// reader takes them in that order, because every read moves a shared cursor to where the next part
// begins.
template <class T>
std::unique_ptr<T> not_null(std::unique_ptr<T> p, const WCHAR* method) {
    if (!p) ATTRIBUTEBYTES_FAIL(ExceptionAutoPtrNull, method);
    return p;
}

}  // namespace

AttributeBytes::AttributeBytes(std::unique_ptr<AttributeBytesId> id, std::unique_ptr<AttributeBytesValue> value)
    : m_id(not_null(std::move(id), u"AttributeBytes::AttributeBytes")),
      m_value(not_null(std::move(value), u"AttributeBytes::AttributeBytes")) {}

AttributeBytes::AttributeBytes(std::unique_ptr<AttributeBytesId> id, const AttributeBytesValue& value)
    : m_id(not_null(std::move(id), u"AttributeBytes::AttributeBytes")), m_value(value.Clone()) {}

AttributeBytes::AttributeBytes(const AttributeBytesId& id, const AttributeBytesValue& value)
    : m_id(id.Clone()), m_value(value.Clone()) {}

// The cursor is local, so the caller's buffer is untouched and bytes after the value are ignored.
AttributeBytes::AttributeBytes(const ByteBuffer& state) {
    BufferCursor c(state);
    m_id = AttributeBytesId::WalkBufferToGetTypeAndCreateIdentifier(c.cursor, c.remaining);
    m_value = AttributeBytesValue::WalkBufferToGetTypeAndCreateValue(c.cursor, c.remaining);
}

AttributeBytes::AttributeBytes(const AttributeBytes& other)
    : m_id(other.m_id->Clone()), m_value(other.m_value->Clone()) {}

// Both clones are made before either member changes, so if cloning throws, the object keeps its
// old pair.
AttributeBytes& AttributeBytes::operator=(const AttributeBytes& other) {
    if (this != &other) {
        auto id = other.m_id->Clone();
        auto value = other.m_value->Clone();
        m_id = std::move(id);
        m_value = std::move(value);
    }
    return *this;
}

AttributeBytes::~AttributeBytes() = default;

void AttributeBytes::SetAttributeBytesId(std::unique_ptr<AttributeBytesId> id) {
    m_id = not_null(std::move(id), u"AttributeBytes::SetAttributeBytesId");
}

void AttributeBytes::SetAttributeBytesValue(std::unique_ptr<AttributeBytesValue> value) {
    m_value = not_null(std::move(value), u"AttributeBytes::SetAttributeBytesValue");
}

bool AttributeBytes::operator==(const AttributeBytes& other) const {
    return m_id->IsEqual(*other.m_id) && m_value->IsEqual(*other.m_value);
}

// Orders by identifier alone, whereas equality also compares values. Two pairs with the same
// identifier and different values are unequal, yet neither is less, so an ordered set would treat
// them as duplicates.
bool AttributeBytes::operator<(const AttributeBytes& other) const { return m_id->LessThan(*other.m_id); }

ByteBuffer AttributeBytes::GetAttributeBytesState() const {
    ByteBuffer out = m_id->GetTypeAndIdentifierState();
    return out.append(m_value->GetTypeAndValueState());
}

void AttributeBytes::GetAttributeBytesState(ByteBuffer& state) const { state = GetAttributeBytesState(); }

// Replaces both parts, reading as the buffer constructor does.
void AttributeBytes::ImportAttributeBytesState(const ByteBuffer& state) {
    BufferCursor c(state);
    m_id = AttributeBytesId::WalkBufferToGetTypeAndCreateIdentifier(c.cursor, c.remaining);
    m_value = AttributeBytesValue::WalkBufferToGetTypeAndCreateValue(c.cursor, c.remaining);
}

// The cursor belongs to the caller and ends just past this pair, so repeated calls read
// consecutive pairs.
AttributeBytes AttributeBytes::WalkBufferToCreateAttributeBytes(unsigned char*& cursor, unsigned int& remaining) {
    // Separate statements fix the order of reading; as arguments of one call, the two reads could
    // run in either order.
    std::unique_ptr<AttributeBytesId> id = AttributeBytesId::WalkBufferToGetTypeAndCreateIdentifier(cursor, remaining);
    std::unique_ptr<AttributeBytesValue> value = AttributeBytesValue::WalkBufferToGetTypeAndCreateValue(cursor, remaining);
    return AttributeBytes(std::move(id), std::move(value));
}

CYString AttributeBytes::GetDumpDisplayString(bool flag) const {
    // The strings are kept in locals because the format call receives pointers into them.
    const CYString id = m_id->GetDumpDisplayString(flag);
    const CYString value = m_value->GetDumpDisplayString(flag);
    return OrvelUtilities::formatString("ID=%s value=%s", static_cast<const WCHAR*>(id),
                                        static_cast<const WCHAR*>(value));
}
