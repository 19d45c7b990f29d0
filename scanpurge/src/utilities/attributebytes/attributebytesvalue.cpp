// Attribute values: the base, the ten kinds and their factory.
#include "attributebytesvalue.h"

#include <algorithm>

#include "attributebytes_internal.h"
#include "orvelutilities.h"


namespace {

// Implements typed attribute values and how they are stored, compared and shown. The base writes a
// kind byte and a flag byte, then asks the derived class for its content. Reading goes the other
// way: the factory makes an empty object for the kind byte, and that object reads its own content
// from the shared cursor. Each reader must take fields in the order and width its writer used,
// because nothing in the bytes marks where a field begins. Macros supply the cloning and the kind
// checks that the classes have in common.
const WCHAR* const value_texts[] = {u"ABVTE_UNSPECIFIED", u"ABVTE_OPTION",     u"ABVTE_INTEGER",
                                    u"ABVTE_STRING",      u"ABVTE_BOOLEAN",    u"ABVTE_RANGE",
                                    u"ABVTE_RANGEOFDIMENSION", u"ABVTE_DIMENSION", u"ABVTE_RESOLUTION",
                                    u"ABVTE_DATABLOB",    u"ABVTE_LIST"};

// A blob this short shows its bytes in dumps.
constexpr size_t blob_shown_below = 80;

// Gives formatString a plain character pointer. It lasts no longer than the string, so a temporary
// may be passed only where the result is used within the same statement.
const WCHAR* text(const CYString& s) { return s; }

// Lengths travel as whole thousandths of a millimetre.
ByteBuffer dimension_state(const Dimension& d) {
    // The fraction below a thousandth is not stored. A length of 12.5 mm travels as 12500, while
    // one finer than a thousandth may come back slightly changed.
    return ByteBuffer::createFromLongValue(d.GetValue(Dimension::ThousandthsOfMillimeters).GetLongValue(0.499999));
}
// The inverse of dimension_state. Both must name the same unit, or stored lengths would change
// scale.
Dimension read_dimension(unsigned char*& cursor, unsigned int& remaining) {
    return Dimension(double(ByteBuffer::WalkBufferToGetLong(cursor, remaining)), Dimension::ThousandthsOfMillimeters);
}

template <class T>
bool same_kind_equal(const T& self, const AttributeBytesValue& other) {
    // The kind is compared first because the cast is valid only when both objects are of class T.
    // The class's own operator then compares the specified flag and the content.
    return other.GetAttributeBytesValueType() == self.GetAttributeBytesValueType() &&
           self == static_cast<const T&>(other);
}
template <class T>
bool kind_less(const T& self, const AttributeBytesValue& other) {
    // Values of different kinds are ordered by the number of the kind, which also keeps the cast
    // below from meeting a foreign class. Within one kind the content decides and the specified
    // flag takes no part, so two values that differ only in the flag are unequal although neither
    // is less.
    if (other.GetAttributeBytesValueType() != self.GetAttributeBytesValueType())
        return self.GetAttributeBytesValueType() < other.GetAttributeBytesValueType();
    return self < static_cast<const T&>(other);
}

}  // namespace

AttributeBytesValue::~AttributeBytesValue() = default;

// The opening part that the derived dump strings build on; the derived versions call it by its
// qualified name, so that they do not call themselves.
CYString AttributeBytesValue::GetDumpDisplayString(bool) const {
    return OrvelUtilities::formatString("%s value %s", text(GetTypeDebugDisplayString()),
                                        m_isSpecified ? u"<specified>" : u"<unspecified>");
}

const AttributeBytesListValue& AttributeBytesValue::GetListValue() const {
    // The check makes the cast below valid. GetCollection in the indexed list tests IsList first
    // and so avoids this exception.
    if (!IsList()) ATTRIBUTEBYTES_FAIL(ExceptionAttributeValueTypeMismatch, u"AttributeBytesValue::GetListValue");
    return static_cast<const AttributeBytesListValue&>(*this);
}

AttributeBytesListValue& AttributeBytesValue::GetListValue() {
    if (!IsList()) ATTRIBUTEBYTES_FAIL(ExceptionAttributeValueTypeMismatch, u"AttributeBytesValue::GetListValue");
    return static_cast<AttributeBytesListValue&>(*this);
}

CYString AttributeBytesValue::GetDebugDisplayString(AttributeBytesValueEnum type) {
    // The number may come from outside the enumeration, so it is checked before it is used as an
    // index into the table.
    if (type < ABVTE_UNSPECIFIED || type > ABVTE_LIST) return CYString(u"UNKNOWN!");
    // The table must stay in the order of the enumeration, without gaps, for this subtraction to
    // find the right name.
    return CYString(value_texts[type - ABVTE_UNSPECIFIED]);
}

// Writes the kind in one byte, the flag in one byte, then the content. An unspecified integer
// takes 6 bytes: the kind, a 1, and the 4 bytes of the number. The content is written even when
// the value is unspecified, and the reader counts on finding it.
ByteBuffer AttributeBytesValue::GetTypeAndValueState() const {
    ByteBuffer out = ByteBuffer::createFromByteValue(uint8_t(GetAttributeBytesValueType()));
    out.append(ByteBuffer::createFromByteValue(m_isSpecified ? 0 : 1));  // the byte says "unspecified"
    return out.append(GetValueState());
}

// Replaces what state held; it does not append.
void AttributeBytesValue::GetTypeAndValueState(ByteBuffer& state) const { state = GetTypeAndValueState(); }

// Copies into the caller's memory and returns the number of bytes written. The size is checked
// against the complete state first, so too small a destination gets nothing, not a part.
unsigned int AttributeBytesValue::GetTypeAndValueState(unsigned char* dest, unsigned int size) const {
    const ByteBuffer state = GetTypeAndValueState();
    if (dest == nullptr || size < state.size())
        ATTRIBUTEBYTES_FAIL(ExceptionNotEnoughBytesForDesiredDataType, u"AttributeBytesValue::GetTypeAndValueState");
    std::copy(state.begin(), state.end(), dest);
    return unsigned(state.size());
}

// Reads one value and leaves the cursor and the remaining count just past it, ready for whatever
// follows. If a step throws, the cursor may already have moved, so the caller should not go on
// from there.
std::unique_ptr<AttributeBytesValue> AttributeBytesValue::WalkBufferToGetTypeAndCreateValue(unsigned char*& cursor,
                                                                                          unsigned int& remaining) {
    const auto type = AttributeBytesValueEnum(ByteBuffer::WalkBufferToGetByte(cursor, remaining));
    // The class has to be known before the content can be read, as the kind decides how many bytes
    // follow. A kind the factory does not know throws here.
    std::unique_ptr<AttributeBytesValue> value = AttributeBytesValueFactory().CreateAttributeBytesValue(type);
    // Negated because the stored byte says unspecified: 0 makes the value specified and 1 makes it
    // unspecified.
    value->m_isSpecified = !ByteBuffer::WalkBufferToGetBool(cursor, remaining);
    value->WalkBufferToSetValue(cursor, remaining);
    return value;
}

// Compares what the kinds share. The derived operators call it and then compare their content, so
// equality takes in the specified flag.
bool AttributeBytesValue::operator==(const AttributeBytesValue& other) const {
    return GetAttributeBytesValueType() == other.GetAttributeBytesValueType() && m_isSpecified == other.m_isSpecified;
}

// Orders by kind alone; two values of one kind are equivalent here whatever they hold.
bool AttributeBytesValue::operator<(const AttributeBytesValue& other) const {
    return GetAttributeBytesValueType() < other.GetAttributeBytesValueType();
}

// Supplies the members that differ between kinds only in class and kind number. Clone goes through
// the copy constructor, so a class that owns something through a pointer must copy it there.
// IsEqual and LessThan take any value and check the kind before casting. Dump writes nothing.
#define VALUE_KIND_COMMON(T, type)                                                                    \
    T::~T() = default;                                                                                \
    AttributeBytesValue::AttributeBytesValueEnum T::GetAttributeBytesValueType() const { return type; } \
    std::unique_ptr<AttributeBytesValue> T::Clone() const { return std::make_unique<T>(*this); }      \
    bool T::IsEqual(const AttributeBytesValue& other) const { return same_kind_equal(*this, other); } \
    bool T::LessThan(const AttributeBytesValue& other) const { return kind_less(*this, other); }      \
    void T::Dump(bool) const {}

// Kinds whose members copy as they are.
#define VALUE_KIND_COPYABLE(T, type)                   \
    VALUE_KIND_COMMON(T, type)                         \
    T::T(const T& other) = default;                    \
    T& T::operator=(const T& other) = default;

// ---- Option -------------------------------------------------------------------------

VALUE_KIND_COMMON(AttributeBytesOptionValue, ABVTE_OPTION)

AttributeBytesOptionValue::AttributeBytesOptionValue()
    : AttributeBytesValue(true), m_value(std::make_unique<AttributeBytesListOfValuesItemId>(0)) {}

// Takes over the identifier. It goes through SetValue so that a null is refused, in which case the
// constructor throws and no option without an identifier exists.
AttributeBytesOptionValue::AttributeBytesOptionValue(std::unique_ptr<AttributeBytesId> value, bool isSpecified)
    : AttributeBytesValue(isSpecified) {
    SetValue(std::move(value));
}

// Clones the identifier, so the caller keeps its own and may change or destroy it.
AttributeBytesOptionValue::AttributeBytesOptionValue(const AttributeBytesId& value, bool isSpecified)
    : AttributeBytesValue(isSpecified), m_value(value.Clone()) {}

// An option owns its identifier alone. The copy therefore gets a clone, and this is why the option
// does not use the macro with defaulted copying.
AttributeBytesOptionValue::AttributeBytesOptionValue(const AttributeBytesOptionValue& other)
    : AttributeBytesValue(other), m_value(other.m_value->Clone()) {}

AttributeBytesOptionValue& AttributeBytesOptionValue::operator=(const AttributeBytesOptionValue& other) {
    if (this != &other) {
        // Cloned before the base part is assigned: if cloning throws, this option still has its
        // old identifier and flag.
        m_value = other.m_value->Clone();
        AttributeBytesValue::operator=(other);
    }
    return *this;
}

void AttributeBytesOptionValue::SetValue(std::unique_ptr<AttributeBytesId> value) {
    // The identifier is never null: every reader of an option relies on it.
    if (!value) ATTRIBUTEBYTES_FAIL(ExceptionAutoPtrNull, u"AttributeBytesOptionValue::SetValue");
    m_value = std::move(value);
}

const AttributeBytesValueId& AttributeBytesOptionValue::GetValueIdValue() const {
    // An option may hold another kind of identifier, and the cast is valid only for a value
    // identifier. Callers that cannot be sure look at the identifier's type first, as
    // option_value_id does.
    if (m_value->GetAttributeBytesIdType() != AttributeBytesId::ABIDE_VALUE)
        ATTRIBUTEBYTES_FAIL(ExceptionAttributeValueTypeMismatch, u"AttributeBytesOptionValue::GetValueIdValue");
    return static_cast<const AttributeBytesValueId&>(*m_value);
}

const AttributeBytesFeatureId& AttributeBytesOptionValue::GetFeatureIdValue() const {
    // The same guard for a feature identifier.
    if (m_value->GetAttributeBytesIdType() != AttributeBytesId::ABIDE_FEATURE)
        ATTRIBUTEBYTES_FAIL(ExceptionAttributeValueTypeMismatch, u"AttributeBytesOptionValue::GetFeatureIdValue");
    return static_cast<const AttributeBytesFeatureId&>(*m_value);
}

bool AttributeBytesOptionValue::operator==(const AttributeBytesOptionValue& other) const {
    // IsEqual is asked of the identifier itself, so what is compared is content and not the two
    // pointers.
    return AttributeBytesValue::operator==(other) && m_value->IsEqual(*other.m_value);
}
bool AttributeBytesOptionValue::operator<(const AttributeBytesOptionValue& other) const {
    return m_value->LessThan(*other.m_value);
}
// The identifier's type travels with it, because the reader must know which class of identifier to
// create.
ByteBuffer AttributeBytesOptionValue::GetValueState() const { return m_value->GetTypeAndIdentifierState(); }
// Replaces the identifier that the default constructor put in place with one built from the bytes.
void AttributeBytesOptionValue::WalkBufferToSetValue(unsigned char*& cursor, unsigned int& remaining) {
    m_value = AttributeBytesId::WalkBufferToGetTypeAndCreateIdentifier(cursor, remaining);
}
CYString AttributeBytesOptionValue::GetDumpDisplayString(bool flag) const {
    return OrvelUtilities::formatString("%s: Value=%s", text(AttributeBytesValue::GetDumpDisplayString(flag)),
                                        text(m_value->GetDumpDisplayString(flag)));
}

// ---- Integer ------------------------------------------------------------------------

VALUE_KIND_COPYABLE(AttributeBytesIntegerValue, ABVTE_INTEGER)
bool AttributeBytesIntegerValue::operator==(const AttributeBytesIntegerValue& other) const {
    return AttributeBytesValue::operator==(other) && m_value == other.m_value;
}
bool AttributeBytesIntegerValue::operator<(const AttributeBytesIntegerValue& other) const {
    return m_value < other.m_value;
}
// A fixed 4 bytes with no length in front; the reader takes exactly one long.
ByteBuffer AttributeBytesIntegerValue::GetValueState() const { return ByteBuffer::createFromLongValue(m_value); }
void AttributeBytesIntegerValue::WalkBufferToSetValue(unsigned char*& cursor, unsigned int& remaining) {
    m_value = ByteBuffer::WalkBufferToGetLong(cursor, remaining);
}
// Shows the number in decimal and in hexadecimal, so 255 appears as 255 (0xff).
CYString AttributeBytesIntegerValue::GetDumpDisplayString(bool flag) const {
    return OrvelUtilities::formatString("%s: Value=%ld (0x%lx)", text(AttributeBytesValue::GetDumpDisplayString(flag)),
                                        m_value, m_value);
}

// ---- String -------------------------------------------------------------------------

VALUE_KIND_COPYABLE(AttributeBytesStringValue, ABVTE_STRING)
bool AttributeBytesStringValue::operator==(const AttributeBytesStringValue& other) const {
    // Equality and order both rest on Compare, so two strings that it calls equal are never
    // ordered either way.
    return AttributeBytesValue::operator==(other) && m_value.Compare(other.m_value) == 0;
}
bool AttributeBytesStringValue::operator<(const AttributeBytesStringValue& other) const {
    return m_value.Compare(other.m_value) < 0;
}
// The length goes in front of the characters, which lets the reader find the next field after a
// string of any size.
ByteBuffer AttributeBytesStringValue::GetValueState() const {
    return ByteBuffer::createCountedStringFormatFromString(m_value);
}
void AttributeBytesStringValue::WalkBufferToSetValue(unsigned char*& cursor, unsigned int& remaining) {
    m_value = ByteBuffer::WalkBufferToGetCountedString(cursor, remaining);
}
CYString AttributeBytesStringValue::GetDumpDisplayString(bool flag) const {
    return OrvelUtilities::formatString("%s: Value='%s'", text(AttributeBytesValue::GetDumpDisplayString(flag)),
                                        text(m_value));
}

// ---- Boolean ------------------------------------------------------------------------

VALUE_KIND_COPYABLE(AttributeBytesBooleanValue, ABVTE_BOOLEAN)
bool AttributeBytesBooleanValue::operator==(const AttributeBytesBooleanValue& other) const {
    return AttributeBytesValue::operator==(other) && m_value == other.m_value;
}
bool AttributeBytesBooleanValue::operator<(const AttributeBytesBooleanValue& other) const {
    // False sorts before true. The result is true in just one of the four combinations, false
    // against true.
    return !m_value && other.m_value;
}
ByteBuffer AttributeBytesBooleanValue::GetValueState() const { return ByteBuffer::createFromBoolValue(m_value); }
void AttributeBytesBooleanValue::WalkBufferToSetValue(unsigned char*& cursor, unsigned int& remaining) {
    m_value = ByteBuffer::WalkBufferToGetBool(cursor, remaining);
}
CYString AttributeBytesBooleanValue::GetDumpDisplayString(bool flag) const {
    return OrvelUtilities::formatString("%s: Value=%s", text(AttributeBytesValue::GetDumpDisplayString(flag)),
                                        m_value ? u"TRUE" : u"FALSE");
}

// ---- Range --------------------------------------------------------------------------

VALUE_KIND_COPYABLE(AttributeBytesRangeValue, ABVTE_RANGE)
bool AttributeBytesRangeValue::operator==(const AttributeBytesRangeValue& other) const {
    return AttributeBytesValue::operator==(other) && m_low == other.m_low && m_high == other.m_high;
}
// The low end decides and the high end breaks a tie: 1 to 9 sorts after 1 to 5 and before 2 to 3.
bool AttributeBytesRangeValue::operator<(const AttributeBytesRangeValue& other) const {
    if (m_low != other.m_low) return m_low < other.m_low;
    return m_high < other.m_high;
}
// Low end first, then high end, 4 bytes each.
ByteBuffer AttributeBytesRangeValue::GetValueState() const {
    ByteBuffer out = ByteBuffer::createFromLongValue(m_low);
    return out.append(ByteBuffer::createFromLongValue(m_high));
}
void AttributeBytesRangeValue::WalkBufferToSetValue(unsigned char*& cursor, unsigned int& remaining) {
    // Two separate statements fix the order of the reads. Swapping them would exchange the ends
    // without any error.
    m_low = ByteBuffer::WalkBufferToGetLong(cursor, remaining);
    m_high = ByteBuffer::WalkBufferToGetLong(cursor, remaining);
}
CYString AttributeBytesRangeValue::GetDumpDisplayString(bool flag) const {
    return OrvelUtilities::formatString("%s: Low Value=%ld High Value=%ld",
                                        text(AttributeBytesValue::GetDumpDisplayString(flag)), m_low, m_high);
}

// ---- Range of dimension -------------------------------------------------------------

VALUE_KIND_COPYABLE(AttributeBytesRangeOfDimensionValue, ABVTE_RANGEOFDIMENSION)
bool AttributeBytesRangeOfDimensionValue::operator==(const AttributeBytesRangeOfDimensionValue& other) const {
    return AttributeBytesValue::operator==(other) && m_first == other.m_first && m_second == other.m_second;
}
bool AttributeBytesRangeOfDimensionValue::operator<(const AttributeBytesRangeOfDimensionValue& other) const {
    // The first length decides unless both are equal, then the second does.
    if (!(m_first == other.m_first)) return m_first < other.m_first;
    return m_second < other.m_second;
}
// Both lengths go through dimension_state, so each takes 4 bytes in thousandths of a millimetre.
ByteBuffer AttributeBytesRangeOfDimensionValue::GetValueState() const {
    ByteBuffer out = dimension_state(m_first);
    return out.append(dimension_state(m_second));
}
void AttributeBytesRangeOfDimensionValue::WalkBufferToSetValue(unsigned char*& cursor, unsigned int& remaining) {
    // Read in the order they were written, since nothing in the bytes tells the first length from
    // the second.
    m_first = read_dimension(cursor, remaining);
    m_second = read_dimension(cursor, remaining);
}
CYString AttributeBytesRangeOfDimensionValue::GetDumpDisplayString(bool flag) const {
    return OrvelUtilities::formatString("%s: [%s, %s]", text(AttributeBytesValue::GetDumpDisplayString(flag)),
                                        text(m_first.GetDumpDisplayString(flag)),
                                        text(m_second.GetDumpDisplayString(flag)));
}

// ---- Dimension ----------------------------------------------------------------------

VALUE_KIND_COPYABLE(AttributeBytesDimensionValue, ABVTE_DIMENSION)
bool AttributeBytesDimensionValue::operator==(const AttributeBytesDimensionValue& other) const {
    return AttributeBytesValue::operator==(other) && m_value == other.m_value;
}
bool AttributeBytesDimensionValue::operator<(const AttributeBytesDimensionValue& other) const {
    return m_value < other.m_value;
}
// Rounding to whole thousandths happens only on the way into the bytes; the value in memory keeps
// its precision.
ByteBuffer AttributeBytesDimensionValue::GetValueState() const { return dimension_state(m_value); }
void AttributeBytesDimensionValue::WalkBufferToSetValue(unsigned char*& cursor, unsigned int& remaining) {
    m_value = read_dimension(cursor, remaining);
}
CYString AttributeBytesDimensionValue::GetDumpDisplayString(bool flag) const {
    return OrvelUtilities::formatString("%s: Value=%s", text(AttributeBytesValue::GetDumpDisplayString(flag)),
                                        text(m_value.GetDumpDisplayString(flag)));
}

// ---- Resolution ---------------------------------------------------------------------

VALUE_KIND_COPYABLE(AttributeBytesResolutionValue, ABVTE_RESOLUTION)
bool AttributeBytesResolutionValue::operator==(const AttributeBytesResolutionValue& other) const {
    // The units count here although they do not in operator<. Two resolutions of 600 by 600 with
    // different units are unequal, yet neither sorts before the other.
    return AttributeBytesValue::operator==(other) && m_crossFeed == other.m_crossFeed && m_feed == other.m_feed &&
           m_units == other.m_units;
}
// By feed, then cross-feed; the units take no part.
bool AttributeBytesResolutionValue::operator<(const AttributeBytesResolutionValue& other) const {
    // Cross-feed 1200 with feed 600 sorts before cross-feed 600 with feed 1200, because 600 is the
    // lower feed.
    if (m_feed != other.m_feed) return m_feed < other.m_feed;
    return m_crossFeed < other.m_crossFeed;
}
// The feed comes first in the bytes.
ByteBuffer AttributeBytesResolutionValue::GetValueState() const {
    // The content is 10 bytes: 4 for the feed, 4 for the cross-feed and 2 for the units.
    ByteBuffer out = ByteBuffer::createFromLongValue(m_feed);
    out.append(ByteBuffer::createFromLongValue(m_crossFeed));
    return out.append(ByteBuffer::createFromShortValue(m_units));
}
void AttributeBytesResolutionValue::WalkBufferToSetValue(unsigned char*& cursor, unsigned int& remaining) {
    // The feed must be read first to match the writer. Both are longs, so reading them the other
    // way round would swap them unnoticed.
    m_feed = ByteBuffer::WalkBufferToGetLong(cursor, remaining);
    m_crossFeed = ByteBuffer::WalkBufferToGetLong(cursor, remaining);
    m_units = ByteBuffer::WalkBufferToGetShort(cursor, remaining);
}
CYString AttributeBytesResolutionValue::GetDumpDisplayString(bool flag) const {
    // The text names the cross-feed first, the reverse of the stored order. The units are widened
    // to LONG to match the %ld.
    return OrvelUtilities::formatString("%s: Cross-Feed Value=%ld, Feed Value=%ld, Units Value=%ld",
                                        text(AttributeBytesValue::GetDumpDisplayString(flag)), m_crossFeed, m_feed,
                                        LONG(m_units));
}

// ---- Data blob ----------------------------------------------------------------------

VALUE_KIND_COPYABLE(AttributeBytesDataBlobValue, ABVTE_DATABLOB)
bool AttributeBytesDataBlobValue::operator==(const AttributeBytesDataBlobValue& other) const {
    return AttributeBytesValue::operator==(other) && m_value == other.m_value;
}
// Lexicographic by unsigned bytes, a proper prefix first.
bool AttributeBytesDataBlobValue::operator<(const AttributeBytesDataBlobValue& other) const {
    // The bytes 01 sort before 01 00, and both sort before 02.
    return std::lexicographical_compare(m_value.begin(), m_value.end(), other.m_value.begin(), other.m_value.end());
}
// The byte count in front lets a blob contain any byte, zero included, and still shows the reader
// where it ends.
ByteBuffer AttributeBytesDataBlobValue::GetValueState() const { return ByteBuffer::createCountedBytesFormat(m_value); }
void AttributeBytesDataBlobValue::WalkBufferToSetValue(unsigned char*& cursor, unsigned int& remaining) {
    m_value = ByteBuffer::WalkBufferToGetCountedBytes(cursor, remaining);
}
CYString AttributeBytesDataBlobValue::GetDumpDisplayString(bool flag) const {
    const CYString base = AttributeBytesValue::GetDumpDisplayString(flag);
    // Capped before the conversion, so a size beyond the range of a signed 32-bit number cannot
    // turn negative in the dump.
    const LONG count = LONG(std::min<size_t>(m_value.size(), INT32_MAX));
    // At 79 bytes the content is still shown; from 80 on the dump gives the count alone.
    if (m_value.size() >= blob_shown_below)
        return OrvelUtilities::formatString("%s: Value=%ld bytes", text(base), count);
    return OrvelUtilities::formatString("%s: Value=%ld bytes, '%s'", text(base), count,
                                        text(m_value.getAsStringValue()));
}

// ---- List ---------------------------------------------------------------------------

VALUE_KIND_COPYABLE(AttributeBytesListValue, ABVTE_LIST)
bool AttributeBytesListValue::operator==(const AttributeBytesListValue& other) const {
    // The kind byte of the list takes part, so lists with the same attributes but different kind
    // bytes are unequal.
    return AttributeBytesValue::operator==(other) && m_kindOfList == other.m_kindOfList && m_list == other.m_list;
}
// Lists have no order.
bool AttributeBytesListValue::operator<(const AttributeBytesListValue&) const { return false; }
// Writes the list's kind byte, a 4-byte length and the raw list's state. An empty list gives 9
// bytes, because its state is still a 4-byte signature and the length field therefore holds 4.
ByteBuffer AttributeBytesListValue::GetValueState() const {
    const ByteBuffer state = m_list.GetAttributeBytesRawListState();
    ByteBuffer out = ByteBuffer::createFromByteValue(m_kindOfList);
    // The raw list's state has no end mark. Without this length the reader could not tell its last
    // attribute from the data that follows the value.
    out.append(ByteBuffer::createFromLongValue(LONG(uint32_t(state.size()))));
    return out.append(state);
}
// Reads the kind byte and the length, then hands exactly that many bytes to the raw list, which
// checks its signature and keeps a copy.
void AttributeBytesListValue::WalkBufferToSetValue(unsigned char*& cursor, unsigned int& remaining) {
    m_kindOfList = ByteBuffer::WalkBufferToGetByte(cursor, remaining);
    // Taken as unsigned, so a stored -1 becomes 4294967295 and the comparison below sees a huge
    // count, not a small negative one.
    const uint32_t count = uint32_t(ByteBuffer::WalkBufferToGetLong(cursor, remaining));
    // Checked before the bytes are taken, so a damaged count never reads past the data.
    if (count > remaining)
        ATTRIBUTEBYTES_FAIL(ExceptionNotEnoughBytesForDesiredDataType, u"AttributeBytesListValue::WalkBufferToSetValue");
    m_list.ImportAttributeBytesRawListState(ByteBuffer(cursor, count));
    // Moves past the nested state as a block once the import has succeeded. The attributes inside
    // are not parsed here, so the step relies on the stored length and not on their content.
    cursor += count;
    remaining -= count;
}
CYString AttributeBytesListValue::GetDumpDisplayString(bool flag) const {
    // Shows the kind byte in decimal and hexadecimal and leaves out the attributes. The casts
    // widen the byte to the types that the two format codes expect.
    return OrvelUtilities::formatString("%s: Value is a list (of type %d / 0x%lx)",
                                        text(AttributeBytesValue::GetDumpDisplayString(flag)), int(m_kindOfList),
                                        LONG(m_kindOfList));
}

// ---- Factory ------------------------------------------------------------------------

std::unique_ptr<AttributeBytesValue> AttributeBytesValueFactory::CreateAttributeBytesValue(
    AttributeBytesValue::AttributeBytesValueEnum type) {
    // The type often comes straight from a stored byte, so a number outside the enumeration can
    // arrive. A new kind needs a case here and a name in value_texts, at the place that matches
    // its number.
    switch (type) {
    // Starts out with list-item identifier 0, so the option already has an identifier before its
    // content is read.
    case AttributeBytesValue::ABVTE_OPTION: return std::make_unique<AttributeBytesOptionValue>();
    case AttributeBytesValue::ABVTE_INTEGER: return std::make_unique<AttributeBytesIntegerValue>();
    case AttributeBytesValue::ABVTE_STRING: return std::make_unique<AttributeBytesStringValue>();
    case AttributeBytesValue::ABVTE_BOOLEAN: return std::make_unique<AttributeBytesBooleanValue>();
    case AttributeBytesValue::ABVTE_RANGE: return std::make_unique<AttributeBytesRangeValue>();
    case AttributeBytesValue::ABVTE_RANGEOFDIMENSION: return std::make_unique<AttributeBytesRangeOfDimensionValue>();
    case AttributeBytesValue::ABVTE_DIMENSION: return std::make_unique<AttributeBytesDimensionValue>();
    case AttributeBytesValue::ABVTE_RESOLUTION: return std::make_unique<AttributeBytesResolutionValue>();
    case AttributeBytesValue::ABVTE_DATABLOB: return std::make_unique<AttributeBytesDataBlobValue>();
    case AttributeBytesValue::ABVTE_LIST: return std::make_unique<AttributeBytesListValue>();
    // ABVTE_UNSPECIFIED ends up here as well, since it has no class of its own: an unspecified
    // value is stored under its real kind with the flag set.
    default: ATTRIBUTEBYTES_FAIL(ExceptionUnhandledSyntax, u"AttributeBytesValueFactory::CreateAttributeBytesValue");
    }
}
