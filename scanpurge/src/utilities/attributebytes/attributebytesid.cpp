// Attribute identifiers: the base, the eight kinds and their factory.
#include "attributebytesid.h"

#include <iterator>

#include "attributebytes_internal.h"
#include "orvelutilities.h"


namespace {

// Implements identifiers that differ in kind but share one encoding: a type byte followed by the
// kind's own data. Reading takes the type byte, has the factory build an empty identifier of that
// kind, then lets it fill itself from the same cursor. Macros generate the members that kinds have
// in common, and the two capability kinds write out the parts that involve their second field.
// Comparison through the base goes by kind first and by contents only within a kind. This table is
// indexed by distance from ABIDE_UNSPECIFIED, so its order must follow the enum.
const WCHAR* const id_texts[] = {u"ABIDE_UNSPECIFIED",      u"ABIDE_FEATURE",    u"ABIDE_NEWFEATURE",
                                 u"ABIDE_VALUE",            u"ABIDE_NEWVALUE",   u"ABIDE_LISTOFVALUESITEM",
                                 u"ABIDE_CAPABILITY",       u"ABIDE_NEWCAPABILITY", u"ABIDE_NAMESPACE"};

// Turns a string into the plain pointer that the %s formats take. The pointer is valid only as
// long as the string, so a temporary may be passed only within the same full expression, as the
// format calls below do.
const WCHAR* text(const CYString& s) { return s; }

// The kinds' common rules: another kind is never equal, and orders by type number.
template <class T>
bool same_kind_equal(const T& self, const AttributeBytesId& other) {
    // The type test must come first: it is what makes the downcast valid, and && skips the cast
    // when the kinds differ.
    return other.GetAttributeBytesIdType() == self.GetAttributeBytesIdType() && self == static_cast<const T&>(other);
}
template <class T>
bool kind_less(const T& self, const AttributeBytesId& other) {
    // Differing kinds are settled here, before the downcast. All identifiers of a lower type
    // number therefore sort ahead of those of a higher one, whatever they contain.
    if (other.GetAttributeBytesIdType() != self.GetAttributeBytesIdType())
        return self.GetAttributeBytesIdType() < other.GetAttributeBytesIdType();
    return self < static_cast<const T&>(other);
}

}  // namespace

AttributeBytesId::~AttributeBytesId() = default;

// Gives the shared prefix only; the kinds call it explicitly and append their contents after a
// colon.
CYString AttributeBytesId::GetDumpDisplayString(bool) const {
    return OrvelUtilities::formatString("%s AttributeBytes Id", text(GetTypeDebugDisplayString()));
}

CYString AttributeBytesId::GetDebugDisplayString(AttributeBytesIdEnum type) {
    // The range check guards the table index, so a number outside the enum gives a fixed text
    // instead of reading past the array. A new last kind needs both a table entry and a new upper
    // bound.
    if (type < ABIDE_UNSPECIFIED || type > ABIDE_NAMESPACE) return CYString(u"UNKNOWN!");
    return CYString(id_texts[type - ABIDE_UNSPECIFIED]);
}

// The type is narrowed to one byte, matching the single byte that the reader takes, so type
// numbers must stay within 0 to 255.
ByteBuffer AttributeBytesId::GetTypeAndIdentifierState() const {
    ByteBuffer out = ByteBuffer::createFromByteValue(uint8_t(GetAttributeBytesIdType()));
    return out.append(GetIdentifierState());
}

void AttributeBytesId::GetTypeAndIdentifierState(ByteBuffer& state) const { state = GetTypeAndIdentifierState(); }

// Copies into the caller's memory and returns the bytes used. If the state has 5 bytes, a size of
// 4 throws and a size of 8 copies 5 and returns 5. A null destination throws as well, so this
// cannot be used to ask for the size.
unsigned int AttributeBytesId::GetTypeAndIdentifierState(unsigned char* dest, unsigned int size) const {
    const ByteBuffer state = GetTypeAndIdentifierState();
    if (dest == nullptr || size < state.size())
        ATTRIBUTEBYTES_FAIL(ExceptionNotEnoughBytesForDesiredDataType, u"AttributeBytesId::GetTypeAndIdentifierState");
    std::copy(state.begin(), state.end(), dest);
    return unsigned(state.size());
}

std::unique_ptr<AttributeBytesId> AttributeBytesId::WalkBufferToGetTypeAndCreateIdentifier(unsigned char*& cursor,
                                                                                         unsigned int& remaining) {
    // The byte is cast without a check here; the factory rejects numbers it has no kind for by
    // throwing. By then the cursor has already moved past that byte.
    const auto type = AttributeBytesIdEnum(ByteBuffer::WalkBufferToGetByte(cursor, remaining));
    std::unique_ptr<AttributeBytesId> id = AttributeBytesIdFactory().CreateAttributeBytesId(type);
    // The call goes to the concrete kind, which alone knows how many bytes follow, and leaves the
    // cursor behind them.
    id->WalkBufferToSetIdentifier(cursor, remaining);
    return id;
}

// Compares kinds only, not contents. Two feature identifiers holding 1 and 2 are equal when
// compared as base references, while IsEqual finds them different. Use IsEqual when contents
// matter.
bool AttributeBytesId::operator==(const AttributeBytesId& other) const {
    return GetAttributeBytesIdType() == other.GetAttributeBytesIdType();
}

// Likewise by kind only; LessThan is the one that goes on to order contents within a kind.
bool AttributeBytesId::operator<(const AttributeBytesId& other) const {
    return GetAttributeBytesIdType() < other.GetAttributeBytesIdType();
}

// The members every kind defines alike.
#define ID_KIND_COMMON(T, type)                                                                      \
    T::~T() = default;                                                                               \
    AttributeBytesId::AttributeBytesIdEnum T::GetAttributeBytesIdType() const { return type; }       \
    std::unique_ptr<AttributeBytesId> T::Clone() const { return std::make_unique<T>(*this); }        \
    bool T::IsEqual(const AttributeBytesId& other) const { return same_kind_equal(*this, other); }   \
    bool T::LessThan(const AttributeBytesId& other) const { return kind_less(*this, other); }        \
    void T::Dump(bool) const {}

// Kinds holding one signed 32-bit number.
#define ID_KIND_NUMBER(T, type, member, format)                                                         \
    ID_KIND_COMMON(T, type)                                                                              \
    bool T::operator==(const T& other) const { return member == other.member; }                         \
    bool T::operator<(const T& other) const { return member < other.member; }                           \
    ByteBuffer T::GetIdentifierState() const { return ByteBuffer::createFromLongValue(member); }       \
    void T::WalkBufferToSetIdentifier(unsigned char*& cursor, unsigned int& remaining) {               \
        member = ByteBuffer::WalkBufferToGetLong(cursor, remaining);                                    \
    }

// Kinds holding one name.
#define ID_KIND_NAME(T, type, member)                                                                    \
    ID_KIND_COMMON(T, type)                                                                              \
    bool T::operator==(const T& other) const { return member.Compare(other.member) == 0; }              \
    bool T::operator<(const T& other) const { return member.Compare(other.member) < 0; }                \
    ByteBuffer T::GetIdentifierState() const { return ByteBuffer::createCountedStringFormatFromString(member); } \
    void T::WalkBufferToSetIdentifier(unsigned char*& cursor, unsigned int& remaining) {                \
        member = ByteBuffer::WalkBufferToGetCountedString(cursor, remaining);                            \
    }                                                                                                    \
    CYString T::GetDumpDisplayString(bool flag) const {                                                  \
        return OrvelUtilities::formatString("%s: %s", text(AttributeBytesId::GetDumpDisplayString(flag)), text(member)); \
    }

// The macro supplies everything but the display text, which shows the number in decimal and in
// hexadecimal: 16 appears as "16 (0x10)".
ID_KIND_NUMBER(AttributeBytesFeatureId, ABIDE_FEATURE, m_featureId, 0)
CYString AttributeBytesFeatureId::GetDumpDisplayString(bool flag) const {
    return OrvelUtilities::formatString("%s: %ld (0x%lx)", text(AttributeBytesId::GetDumpDisplayString(flag)),
                                        m_featureId, m_featureId);
}

// Complete through the macro, display text included. The name is stored as a counted string, so
// the reader knows where it ends, and Compare decides both equality and order.
ID_KIND_NAME(AttributeBytesNewFeatureId, ABIDE_NEWFEATURE, m_newFeatureId)

ID_KIND_NUMBER(AttributeBytesValueId, ABIDE_VALUE, m_valueId, 0)
CYString AttributeBytesValueId::GetDumpDisplayString(bool flag) const {
    return OrvelUtilities::formatString("%s: %ld (0x%lx)", text(AttributeBytesId::GetDumpDisplayString(flag)),
                                        m_valueId, m_valueId);
}

// Behaves as the new-feature kind does, but its different type number keeps the two apart even
// when their names match.
ID_KIND_NAME(AttributeBytesNewValueId, ABIDE_NEWVALUE, m_newValueId)

ID_KIND_NUMBER(AttributeBytesListOfValuesItemId, ABIDE_LISTOFVALUESITEM, m_index, 0)
CYString AttributeBytesListOfValuesItemId::GetDumpDisplayString(bool flag) const {
    // A position in a list, so only the decimal form is shown.
    return OrvelUtilities::formatString("%s: index %ld", text(AttributeBytesId::GetDumpDisplayString(flag)), m_index);
}

// Holds a number like the feature kind, but displays it in decimal only.
ID_KIND_NUMBER(AttributeBytesNameSpacesId, ABIDE_NAMESPACE, m_nameSpaceId, 0)
CYString AttributeBytesNameSpacesId::GetDumpDisplayString(bool flag) const {
    return OrvelUtilities::formatString("%s: %ld", text(AttributeBytesId::GetDumpDisplayString(flag)), m_nameSpaceId);
}

// Two fields identify this kind, so the number macro does not fit; only the common members are
// generated, and they rely on the operators below.
ID_KIND_COMMON(AttributeBytesCapabilityId, ABIDE_CAPABILITY)
bool AttributeBytesCapabilityId::operator==(const AttributeBytesCapabilityId& other) const {
    return m_featureId == other.m_featureId && m_capabilityType == other.m_capabilityType;
}
// The feature decides first and the type only breaks ties: feature 5 with type 9 comes before
// feature 6 with type 1. This differs from the byte order, so comparing encoded states does not
// give the same sorting.
bool AttributeBytesCapabilityId::operator<(const AttributeBytesCapabilityId& other) const {
    if (m_featureId != other.m_featureId) return m_featureId < other.m_featureId;
    return m_capabilityType < other.m_capabilityType;
}
// The capability type comes first in the bytes, before the feature.
ByteBuffer AttributeBytesCapabilityId::GetIdentifierState() const {
    ByteBuffer out = ByteBuffer::createFromShortValue(m_capabilityType);
    return out.append(ByteBuffer::createFromLongValue(m_featureId));
}
void AttributeBytesCapabilityId::WalkBufferToSetIdentifier(unsigned char*& cursor, unsigned int& remaining) {
    // Must mirror GetIdentifierState: a short for the type, then a long for the feature. Swapping
    // the reads would split the bytes at the wrong place and spoil both fields.
    m_capabilityType = ByteBuffer::WalkBufferToGetShort(cursor, remaining);
    m_featureId = ByteBuffer::WalkBufferToGetLong(cursor, remaining);
}
CYString AttributeBytesCapabilityId::GetDumpDisplayString(bool flag) const {
    return OrvelUtilities::formatString("%s: feature %ld (0x%x), type %d (0x%x)",
                                        text(AttributeBytesId::GetDumpDisplayString(flag)), m_featureId, m_featureId,
                                        int(m_capabilityType), int(m_capabilityType));
}

// The counterpart of the capability kind for features known by name; equality needs both the name
// and the type to match.
ID_KIND_COMMON(AttributeBytesNewCapabilityId, ABIDE_NEWCAPABILITY)
bool AttributeBytesNewCapabilityId::operator==(const AttributeBytesNewCapabilityId& other) const {
    return m_newFeatureId.Compare(other.m_newFeatureId) == 0 && m_capabilityType == other.m_capabilityType;
}
bool AttributeBytesNewCapabilityId::operator<(const AttributeBytesNewCapabilityId& other) const {
    // The comparison result is kept so that one call settles both less and greater; only on zero
    // does the type decide.
    const int c = m_newFeatureId.Compare(other.m_newFeatureId);
    if (c != 0) return c < 0;
    return m_capabilityType < other.m_capabilityType;
}
// The fixed-size type goes first and the counted name after it, the order in which
// WalkBufferToSetIdentifier reads them.
ByteBuffer AttributeBytesNewCapabilityId::GetIdentifierState() const {
    ByteBuffer out = ByteBuffer::createFromShortValue(m_capabilityType);
    return out.append(ByteBuffer::createCountedStringFormatFromString(m_newFeatureId));
}
void AttributeBytesNewCapabilityId::WalkBufferToSetIdentifier(unsigned char*& cursor, unsigned int& remaining) {
    m_capabilityType = ByteBuffer::WalkBufferToGetShort(cursor, remaining);
    m_newFeatureId = ByteBuffer::WalkBufferToGetCountedString(cursor, remaining);
}
CYString AttributeBytesNewCapabilityId::GetDumpDisplayString(bool flag) const {
    // The type is widened to int to match the %d and %x formats.
    return OrvelUtilities::formatString("%s: feature %s, type %d (0x%x)",
                                        text(AttributeBytesId::GetDumpDisplayString(flag)), text(m_newFeatureId),
                                        int(m_capabilityType), int(m_capabilityType));
}

// Creates an identifier with default contents; the caller is expected to fill it, as the buffer
// reader does right after. ABIDE_UNSPECIFIED has no case and throws like an unknown number, so a
// new kind can be read back only once it has a case here.
std::unique_ptr<AttributeBytesId> AttributeBytesIdFactory::CreateAttributeBytesId(
    AttributeBytesId::AttributeBytesIdEnum type) {
    std::unique_ptr<AttributeBytesId> id;
    switch (type) {
    case AttributeBytesId::ABIDE_FEATURE: id = std::make_unique<AttributeBytesFeatureId>(); break;
    case AttributeBytesId::ABIDE_NEWFEATURE: id = std::make_unique<AttributeBytesNewFeatureId>(); break;
    case AttributeBytesId::ABIDE_VALUE: id = std::make_unique<AttributeBytesValueId>(); break;
    case AttributeBytesId::ABIDE_NEWVALUE: id = std::make_unique<AttributeBytesNewValueId>(); break;
    case AttributeBytesId::ABIDE_LISTOFVALUESITEM: id = std::make_unique<AttributeBytesListOfValuesItemId>(); break;
    case AttributeBytesId::ABIDE_CAPABILITY: id = std::make_unique<AttributeBytesCapabilityId>(); break;
    case AttributeBytesId::ABIDE_NEWCAPABILITY: id = std::make_unique<AttributeBytesNewCapabilityId>(); break;
    case AttributeBytesId::ABIDE_NAMESPACE: id = std::make_unique<AttributeBytesNameSpacesId>(); break;
    default: ATTRIBUTEBYTES_FAIL(ExceptionUnhandledSyntax, u"AttributeBytesIdFactory::CreateAttributeBytesId");
    }
    // Dump has an empty body in each kind created above, so this call changes nothing.
    id->Dump(false);
    return id;
}
