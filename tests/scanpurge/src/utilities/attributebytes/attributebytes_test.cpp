// The attribute-bytes model: the byte rows of the format, cursor reading, damaged states,
// identifier and value order and equality, display texts, and the raw and indexed lists
// with their typed getters.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "attributebytesnamespaces.h"
#include "orvelexception.h"
#include "scanpurge_machine.h"

using scanpurge_test::u8;

namespace {

// Takes ints so that rows can use values such as 0xFF without a cast at each one; every value is
// narrowed to a byte here.
ByteBuffer bytes(std::initializer_list<int> list) {
    ByteBuffer b;
    for (int v : list) b.push_back(static_cast<unsigned char>(v));
    return b;
}

// Capital letters with a blank between bytes, the form in which the expected rows are written.
std::string hex(const ByteBuffer& b) {
    std::string s;
    // Two digits, the blank and the terminating zero fill the four characters exactly.
    char two[4];
    for (unsigned char c : b) {
        std::snprintf(two, sizeof two, "%02X ", c);
        s += two;
    }
    // Drops the blank after the last byte. The guard matters because pop_back on an empty string
    // is undefined.
    if (!s.empty()) s.pop_back();
    return s;
}

// Runs f and returns the function name stored in the exception, so a single comparison checks both
// the exception type and the method that threw. E is named by the caller and F is deduced. A
// different library exception, or none, comes back as a text that matches no method name;
// exceptions from outside the library pass through and fail the test.
template <class E, class F>
std::string method_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return u8(e.GetExceptionLocationFunctionName());
    } catch (const OrvelException& e) {
        return "other exception " + u8(e.GetExceptionTypeByNumericCode());
    }
    return "no exception";
}

AttributeBytes attr(const AttributeBytesId& id, const AttributeBytesValue& v) { return AttributeBytes(id, v); }
AttributeBytesFeatureId feature(LONG f) { return AttributeBytesFeatureId(f); }

// ---- Byte rows ----------------------------------------------------------------------

TEST(AttributeBytesFormat, Rows) {
    AttributeBytesIndexedList empty_indexed;
    AttributeBytesNameSpaces empty_spaces;
    // Every number is little-endian: 172 is 0xAC, hence AC 00 00 00. Identifiers start with a type
    // byte; values add a second byte that is 00 when specified and 01 when not. Names carry a
    // two-byte count of characters, not bytes, so 'Ab' is 02 00 and then four bytes. Lengths are
    // stored in thousandths of a millimetre: 1 inch is 25400, or 0x6338, and 72 points give the
    // same bytes. A list value holds its kind, a four-byte size, and then the complete raw list
    // with its own header.
    const struct {
        const char* what;
        ByteBuffer got;
        const char* bytes;
    } rows[] = {
        {"feature 172", AttributeBytesFeatureId(172).GetTypeAndIdentifierState(), "02 AC 00 00 00"},
        {"capability (3, 1): type first", AttributeBytesCapabilityId(3, 1).GetTypeAndIdentifierState(),
         "07 01 00 03 00 00 00"},
        {"new value 'Ab'", AttributeBytesNewValueId(u"Ab").GetTypeAndIdentifierState(), "05 02 00 41 00 62 00"},
        {"new capability", AttributeBytesNewCapabilityId(u"x", -2).GetTypeAndIdentifierState(), "08 FE FF 01 00 78 00"},
        {"boolean true, specified", AttributeBytesBooleanValue(true, true).GetTypeAndValueState(), "05 00 01"},
        {"boolean true, unspecified", AttributeBytesBooleanValue(true, false).GetTypeAndValueState(), "05 01 01"},
        {"1 inch", AttributeBytesDimensionValue(Dimension(1.0, Dimension::Inches), true).GetTypeAndValueState(),
         "08 00 38 63 00 00"},
        {"range of dimension", AttributeBytesRangeOfDimensionValue(Dimension(1.0, Dimension::Millimeters),
                                                                   Dimension(72.0, Dimension::Points), true)
                                    .GetTypeAndValueState(),
         "07 00 E8 03 00 00 38 63 00 00"},
        {"resolution: feed first", AttributeBytesResolutionValue(300, 600, 2, true).GetTypeAndValueState(),
         "09 00 58 02 00 00 2C 01 00 00 02 00"},
        {"blob", AttributeBytesDataBlobValue(bytes({1, 2}), true).GetTypeAndValueState(), "0A 00 02 00 00 00 01 02"},
        {"empty raw list", AttributeBytesRawList().GetAttributeBytesRawListState(), "41 42 52 4C"},
        {"empty indexed list", empty_indexed.GetAttributeBytesIndexedListState(), "41 42 49 4C 41 42 52 4C"},
        {"empty name spaces", empty_spaces.GetAttributeBytesNameSpacesState(),
         "41 42 4E 53 B3 13 58 02 00 00 00 00 41 42 49 4C 41 42 52 4C"},
        {"empty list value", AttributeBytesListValue(0, AttributeBytesRawList()).GetTypeAndValueState(),
         "0B 00 00 04 00 00 00 41 42 52 4C"},
        {"option of feature 7", AttributeBytesOptionValue(AttributeBytesFeatureId(7), true).GetTypeAndValueState(),
         "02 00 02 07 00 00 00"},
    };
    for (const auto& r : rows) EXPECT_EQ(hex(r.got), r.bytes) << r.what;

    // The option row reads back as an option holding feature 7.
    ByteBuffer option = bytes({0x02, 0x00, 0x02, 0x07, 0x00, 0x00, 0x00});
    // Cursor and remaining count are passed by reference and move together as the reader consumes
    // bytes. The pair describes what is left, so a caller must hand both on unchanged to the next
    // read.
    unsigned char* cursor = option.data();
    unsigned int remaining = unsigned(option.size());
    const auto v = AttributeBytesValue::WalkBufferToGetTypeAndCreateValue(cursor, remaining);
    EXPECT_EQ(remaining, 0u);
    // Must stop the test on failure, since the static_cast below is undefined for any other value
    // kind.
    ASSERT_EQ(v->GetAttributeBytesValueType(), AttributeBytesValue::ABVTE_OPTION);
    EXPECT_EQ(static_cast<const AttributeBytesOptionValue&>(*v).GetFeatureIdValue().GetFeatureId(), 7);

    // A length in other units comes back in thousandths of a millimetre.
    const AttributeBytes inch(feature(1), AttributeBytesDimensionValue(Dimension(1.0, Dimension::Inches), true));
    // Written and read back through the whole attribute, identifier included. The inch itself is
    // lost on the way because the format stores no unit for a dimension.
    const AttributeBytes back(inch.GetAttributeBytesState());
    const Dimension d = static_cast<const AttributeBytesDimensionValue&>(back.GetAttributeBytesValue()).GetValue();
    EXPECT_EQ(d.GetUnits(), Dimension::ThousandthsOfMillimeters);
    EXPECT_DOUBLE_EQ(d.GetValue().GetDoubleValue(), 25400.0);

    // Any non-zero byte reads as unspecified, and as true.
    ByteBuffer odd = bytes({0x05, 0x07, 0x09});
    // The same two variables are pointed at the new buffer; both must be reset, or the old count
    // would be applied to the new bytes.
    cursor = odd.data();
    remaining = 3;
    const auto b = AttributeBytesValue::WalkBufferToGetTypeAndCreateValue(cursor, remaining);
    EXPECT_FALSE(b->IsSpecified());
    EXPECT_TRUE(static_cast<const AttributeBytesBooleanValue&>(*b).GetValue());
}

// The first attribute holds a nested list whose end is known just from its stored size. A reader
// that took the rest of the buffer as the list would swallow the second attribute.
TEST(AttributeBytesFormat, TwoAttributesFromOneCursor) {
    AttributeBytesRawList inner;
    inner.AddAttributeBytes(attr(feature(5), AttributeBytesIntegerValue(-3, true)));
    ByteBuffer both = attr(feature(1), AttributeBytesListValue(9, inner)).GetAttributeBytesState();
    // Measured before the second state is appended; it is where the cursor has to stand after the
    // first read.
    const size_t first_size = both.size();
    both.append(attr(AttributeBytesValueId(2), AttributeBytesStringValue(u"z", false)).GetAttributeBytesState());
    // Taken after the append, which may move the buffer and would leave an earlier pointer
    // dangling.
    unsigned char* cursor = both.data();
    unsigned int remaining = unsigned(both.size());
    const AttributeBytes a = AttributeBytes::WalkBufferToCreateAttributeBytes(cursor, remaining);
    EXPECT_EQ(size_t(cursor - both.data()), first_size);
    // Starts from wherever the first call left the cursor, so it succeeds only if that call
    // consumed its attribute exactly.
    const AttributeBytes b = AttributeBytes::WalkBufferToCreateAttributeBytes(cursor, remaining);
    EXPECT_EQ(remaining, 0u);
    EXPECT_TRUE(a == attr(feature(1), AttributeBytesListValue(9, inner)));
    EXPECT_TRUE(b == attr(AttributeBytesValueId(2), AttributeBytesStringValue(u"z", false)));
    EXPECT_EQ(a.GetAttributeBytesValue().GetListValue().GetKindOfList(), 9);
}

// Every cut of a valid state fails with the library's exceptions, never reading past it.
TEST(AttributeBytesFormat, DamagedStates) {
    // A raw list with a stray byte is accepted; iterating it fails and the iterator stays.
    const AttributeBytesRawList stray(bytes({0x41, 0x42, 0x52, 0x4C, 0x02}));
    auto it = stray.GetIterator();
    // Valid means that bytes are left, not that they form an attribute. The import checks the
    // header and leaves the contents to the iteration.
    ASSERT_TRUE(stray.IsValid(*it));
    // 02 is the type byte of a feature identifier, but the four bytes of its number are missing.
    EXPECT_THROW(stray.GetNextAttributeBytes(*it), ExceptionNotEnoughBytesForDesiredDataType);
    // Because the iterator does not advance on failure, a loop that swallowed the exception and
    // went on while IsValid holds would never end.
    EXPECT_TRUE(stray.IsValid(*it));

    // The buffer is a correct empty raw list, yet the indexed format needs its own four-byte
    // header in front of that one. The kinds of list state cannot stand in for each other.
    EXPECT_EQ(method_of<ExceptionMissingOrBadAttributeBytesFormat>(
                  [] { AttributeBytesIndexedList l(bytes({0x41, 0x42, 0x52, 0x4C})); }),
              "AttributeBytesIndexedList::ImportAttributeBytesIndexedListState");
    EXPECT_EQ(method_of<ExceptionMissingOrBadAttributeBytesFormat>([] { AttributeBytesRawList l(bytes({0, 0, 0, 0})); }),
              "AttributeBytesRawList::ImportAttributeBytesRawListState");
    EXPECT_EQ(method_of<ExceptionMissingOrBadAttributeBytesFormat>(
                  [] { AttributeBytesNameSpaces n(bytes({0x41, 0x42, 0x52, 0x4C}), nullptr); }),
              "AttributeBytesNameSpaces::ImportAttributeBytesNameSpacesState");
    // Three bytes are too few for the header, which is reported as missing bytes. Four wrong
    // bytes, as above, are reported as a bad format.
    EXPECT_THROW(AttributeBytesRawList(bytes({0x41, 0x42, 0x52})), ExceptionNotEnoughBytesForDesiredDataType);
    // Type byte 0x0A is 10, one past the last identifier kind the factory can create. The failure
    // therefore comes from the factory, before the zero bytes are looked at.
    EXPECT_EQ(method_of<ExceptionUnhandledSyntax>([] { AttributeBytes a(bytes({0x0A, 0, 0, 0, 0})); }),
              "AttributeBytesIdFactory::CreateAttributeBytesId");

    // A list value whose count passes the bytes left: refused before anything is read.
    ByteBuffer list = bytes({0x0B, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x41, 0x42, 0x52, 0x4C});
    // The stored size is 0xFFFFFFFF while 4 bytes remain. The size has to be checked against the
    // remaining count before the cursor moves by it.
    unsigned char* cursor = list.data();
    unsigned int remaining = unsigned(list.size());
    EXPECT_THROW(AttributeBytesValue::WalkBufferToGetTypeAndCreateValue(cursor, remaining),
                 ExceptionNotEnoughBytesForDesiredDataType);

    // Cutting a rich state anywhere.
    AttributeBytesRawList inner;
    // The state is built to hold many shapes at once: names, a blob, a list within a list, an
    // option holding an identifier, and a two-part identifier. The cuts below then fall inside
    // each of them.
    inner.AddAttributeBytes(attr(AttributeBytesNewFeatureId(u"name"), AttributeBytesDataBlobValue(bytes({1, 2, 3}), true)));
    AttributeBytesNameSpaces spaces;
    AttributeBytesRawList outer;
    outer.AddAttributeBytes(attr(AttributeBytesCapabilityId(4, 2), AttributeBytesListValue(1, inner)));
    outer.AddAttributeBytes(attr(feature(8), AttributeBytesOptionValue(AttributeBytesNewValueId(u"v"), true)));
    spaces.SetNameSpaceAttributes(AttributeBytesNameSpacesId(3), outer);
    const ByteBuffer whole = spaces.GetAttributeBytesNameSpacesState();
    // Stops one short of the full size; the complete state is read after the loop, where it must
    // succeed.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        // A copy of its own for each cut, so that a read past the end leaves the buffer instead of
        // quietly finding the bytes that were cut off.
        const ByteBuffer part(whole.begin(), whole.begin() + long(cut));  // exactly sized
        // 4 + 8 + 4 + 4 = 20 bytes, the same length as the empty name-spaces row above. Every
        // shorter cut breaks a header, and every longer one breaks the single name space that
        // follows.
        if (cut == 20)  // "ABNS", the version, "ABIL", "ABRL": no name space yet, and whole
            EXPECT_TRUE(AttributeBytesNameSpaces(part, nullptr).IsEmpty());
        else
            EXPECT_THROW(AttributeBytesNameSpaces(part, nullptr), OrvelException);
    }
    DriverVersion version;
    const AttributeBytesNameSpaces back(whole, &version);
    EXPECT_TRUE(back.GetNameSpaceAttributes(AttributeBytesNameSpacesId(3)) == outer);
    EXPECT_TRUE(version == gkoCurrentBuildDriverVersion);

    // Into a caller's array: too small copies nothing.
    unsigned char dest[4] = {9, 9, 9, 9};
    // A feature identifier needs 1 + 4 = 5 bytes, one more than the array has.
    EXPECT_EQ(method_of<ExceptionNotEnoughBytesForDesiredDataType>(
                  [&] { AttributeBytesFeatureId(1).GetTypeAndIdentifierState(dest, 4); }),
              "AttributeBytesId::GetTypeAndIdentifierState");
    // Still the fill value, so the size is checked before the first byte is written, not while
    // copying.
    EXPECT_EQ(dest[0], 9);
    // An integer value needs 6 bytes: type, flag and four for the number.
    EXPECT_EQ(method_of<ExceptionNotEnoughBytesForDesiredDataType>(
                  [&] { AttributeBytesIntegerValue(1, true).GetTypeAndValueState(dest, 4); }),
              "AttributeBytesValue::GetTypeAndValueState");
    unsigned char room[8];
    // The result is the number of bytes written, 6, and not the size of the array.
    EXPECT_EQ(AttributeBytesIntegerValue(1, true).GetTypeAndValueState(room, 8), 6u);
}

// ---- Order, equality, factories, display --------------------------------------------

TEST(AttributeBytesOrder, IdentifiersAndValues) {
    // The pair is feature, then type. (3, 2) sorts before (5, 1) because the feature decides
    // first, although the type comes first in the encoded bytes. Order therefore cannot be had by
    // comparing states.
    const AttributeBytesCapabilityId c52(5, 1), c32(3, 2);
    EXPECT_TRUE(c32.LessThan(c52));
    EXPECT_FALSE(c52.LessThan(c32));
    // The numbers 7 and 1 play no part: the kind of identifier is compared before anything inside
    // it.
    EXPECT_TRUE(AttributeBytesFeatureId(7).LessThan(AttributeBytesValueId(1)));  // type 2 before 4
    EXPECT_FALSE(AttributeBytesValueId(1).LessThan(AttributeBytesFeatureId(7)));
    EXPECT_TRUE(AttributeBytesNewFeatureId(u"ab").LessThan(AttributeBytesNewFeatureId(u"abc")));  // prefix first
    // Compared by code unit, without regard to language: 'B' is 0x42 and 'a' is 0x61.
    EXPECT_TRUE(AttributeBytesNewFeatureId(u"B").LessThan(AttributeBytesNewFeatureId(u"a")));     // ordinal
    // With equal names the type decides, and it is compared as signed. Read as unsigned, -1 would
    // be 0xFFFF and sort last.
    EXPECT_TRUE(AttributeBytesNewCapabilityId(u"x", -1).LessThan(AttributeBytesNewCapabilityId(u"x", 0)));
    EXPECT_FALSE(AttributeBytesFeatureId(7).IsEqual(AttributeBytesValueId(7)));
    EXPECT_FALSE(AttributeBytesNewValueId(u"a").IsEqual(AttributeBytesNewValueId(u"A")));

    // A specified and an unspecified true: unequal, and neither less.
    const AttributeBytesBooleanValue t1(true, true), t0(true, false);
    // The specified flag counts for equality but not for order. Code must not conclude that two
    // values are equal from neither being less than the other.
    EXPECT_FALSE(t1.IsEqual(t0));
    EXPECT_FALSE(t1.LessThan(t0));
    EXPECT_FALSE(t0.LessThan(t1));
    EXPECT_TRUE(AttributeBytesBooleanValue(false, true).LessThan(t1));
    // Lists: equal by kind and bytes, never less.
    AttributeBytesRawList l;
    l.AddAttributeBytes(attr(feature(1), t1));
    EXPECT_TRUE(AttributeBytesListValue(2, l).IsEqual(AttributeBytesListValue(2, l)));
    EXPECT_FALSE(AttributeBytesListValue(2, l).IsEqual(AttributeBytesListValue(3, l)));
    // Checked in both directions with a filled and an empty list: list values are tied in the
    // order whatever they hold, so sorting cannot tell them apart.
    EXPECT_FALSE(AttributeBytesListValue(2, l).LessThan(AttributeBytesListValue(2, AttributeBytesRawList())));
    EXPECT_FALSE(AttributeBytesListValue(2, AttributeBytesRawList()).LessThan(AttributeBytesListValue(2, l)));
    // Blobs: unsigned bytes, a proper prefix first.
    EXPECT_TRUE(AttributeBytesDataBlobValue(bytes({1}), true).LessThan(AttributeBytesDataBlobValue(bytes({1, 0}), true)));
    // Fails if the bytes are compared as signed char, where 0x80 is -128 and would come first.
    EXPECT_TRUE(AttributeBytesDataBlobValue(bytes({0x7F}), true).LessThan(AttributeBytesDataBlobValue(bytes({0x80}), true)));
    // Resolution by feed, then cross-feed; units take no part in order, but in equality.
    EXPECT_TRUE(AttributeBytesResolutionValue(900, 100, 0, true).LessThan(AttributeBytesResolutionValue(1, 200, 0, true)));
    // Same feed and cross-feed with units 0 and 5: neither the order nor the next check may treat
    // units as the other does.
    EXPECT_FALSE(AttributeBytesResolutionValue(1, 1, 0, true).LessThan(AttributeBytesResolutionValue(1, 1, 5, true)));
    EXPECT_FALSE(AttributeBytesResolutionValue(1, 1, 0, true).IsEqual(AttributeBytesResolutionValue(1, 1, 5, true)));
    // Dimensions through thousandths of a millimetre; values of other kinds by type.
    EXPECT_TRUE(AttributeBytesDimensionValue(Dimension(1.0, Dimension::Inches), true)
                    .IsEqual(AttributeBytesDimensionValue(Dimension(25.4, Dimension::Millimeters), true)));
    // The kinds differ, so the contents 99 and "" are never compared.
    EXPECT_TRUE(AttributeBytesIntegerValue(99, true).LessThan(AttributeBytesStringValue(u"", true)));

    // Attribute order ignores values; equality does not.
    const AttributeBytes a1 = attr(feature(1), AttributeBytesIntegerValue(5, true));
    // Same identifier as a1, another value. The order sees the two as equivalent, which is what
    // lets an identifier act as a key.
    const AttributeBytes a2 = attr(feature(1), AttributeBytesIntegerValue(6, true));
    EXPECT_FALSE(a1 < a2);
    EXPECT_FALSE(a2 < a1);
    EXPECT_FALSE(a1 == a2);
    // The larger value 9 belongs to the smaller identifier, so a comparison that looked at values
    // would give the opposite answer.
    EXPECT_TRUE(attr(feature(0), AttributeBytesIntegerValue(9, true)) < a1);

    // Clones are equal, of every kind.
    AttributeBytesIdFactory ids;
    // Types 2 to 9 are the identifier kinds the factory can make. A new kind needs a factory entry
    // and a wider range here, and the refused 10 below would have to move.
    for (int t = 2; t <= 9; ++t) {
        const auto id = ids.CreateAttributeBytesId(AttributeBytesId::AttributeBytesIdEnum(t));
        EXPECT_EQ(id->GetAttributeBytesIdType(), t);
        // Compares a default-built object with its clone through the virtual calls alone, so a
        // subclass whose Clone or IsEqual disagrees with its type shows up.
        EXPECT_TRUE(id->Clone()->IsEqual(*id));
    }
    AttributeBytesValueFactory values;
    // Values run from 2 to 11, two kinds more than identifiers. A value made by the factory starts
    // out as specified.
    for (int t = 2; t <= 11; ++t) {
        const auto v = values.CreateAttributeBytesValue(AttributeBytesValue::AttributeBytesValueEnum(t));
        EXPECT_EQ(v->GetAttributeBytesValueType(), t);
        EXPECT_TRUE(v->IsSpecified());
        EXPECT_TRUE(v->Clone()->IsEqual(*v));
        // Type 11, the list, is the single kind that answers true; callers can test this before
        // asking for GetListValue, which throws for others.
        EXPECT_EQ(v->IsList(), t == 11);
    }
    // Numbers on both sides of the valid range are refused with an exception, so a caller never
    // gets a null identifier to check for.
    for (int t : {0, 1, 10})
        EXPECT_THROW(ids.CreateAttributeBytesId(AttributeBytesId::AttributeBytesIdEnum(t)), ExceptionUnhandledSyntax);
    for (int t : {1, 12})
        EXPECT_THROW(values.CreateAttributeBytesValue(AttributeBytesValue::AttributeBytesValueEnum(t)),
                     ExceptionUnhandledSyntax);

    // Option values: the default holds item 0; typed views refuse other kinds.
    const AttributeBytesOptionValue option;
    EXPECT_EQ(option.GetValue().GetAttributeBytesIdType(), AttributeBytesId::ABIDE_LISTOFVALUESITEM);
    // The typed getters check the kind of identifier held and throw, rather than cast an item
    // identifier to a value identifier.
    EXPECT_EQ(method_of<ExceptionAttributeValueTypeMismatch>([&] { option.GetValueIdValue(); }),
              "AttributeBytesOptionValue::GetValueIdValue");
    EXPECT_EQ(method_of<ExceptionAttributeValueTypeMismatch>([&] { option.GetFeatureIdValue(); }),
              "AttributeBytesOptionValue::GetFeatureIdValue");
    EXPECT_EQ(method_of<ExceptionAttributeValueTypeMismatch>([&] { option.GetListValue(); }),
              "AttributeBytesValue::GetListValue");
    // A null pointer is refused on construction, so a finished option or attribute can be relied
    // on to hold an identifier. The next line checks the same for an attribute.
    EXPECT_THROW(AttributeBytesOptionValue(std::unique_ptr<AttributeBytesId>(), true), ExceptionAutoPtrNull);
    EXPECT_THROW(AttributeBytes(std::unique_ptr<AttributeBytesId>(), AttributeBytesIntegerValue()), ExceptionAutoPtrNull);
}

TEST(AttributeBytesDisplay, Rows) {
    // The two sizes on either side of the display limit. Being odd, 79 also leaves one byte over
    // once the contents are paired into UTF-16 units.
    const ByteBuffer blob79(79, 0x41), blob80(80, 0x41);
    // Most numbers appear in decimal and in hex as 32 bits, so a capability type of -1, though
    // stored in two bytes, prints as 0xffffffff. List items and name spaces print in decimal
    // alone. Dimensions keep the unit they were built with and show two decimals. The blob 48 00
    // 69 00 reads as 'Hi'. Type names outside the known range give "UNKNOWN!" instead of throwing,
    // unlike the factories.
    const struct {
        CYString got;
        const char* text;
    } rows[] = {
        {AttributeBytesFeatureId(-1).GetDumpDisplayString(false), "ABIDE_FEATURE AttributeBytes Id: -1 (0xffffffff)"},
        {AttributeBytesValueId(26).GetDumpDisplayString(true), "ABIDE_VALUE AttributeBytes Id: 26 (0x1a)"},
        {AttributeBytesListOfValuesItemId(3).GetDumpDisplayString(false), "ABIDE_LISTOFVALUESITEM AttributeBytes Id: index 3"},
        {AttributeBytesNameSpacesId(2).GetDumpDisplayString(false), "ABIDE_NAMESPACE AttributeBytes Id: 2"},
        {AttributeBytesCapabilityId(16, -1).GetDumpDisplayString(false),
         "ABIDE_CAPABILITY AttributeBytes Id: feature 16 (0x10), type -1 (0xffffffff)"},
        {AttributeBytesNewCapabilityId(u"Tray", 2).GetDumpDisplayString(false),
         "ABIDE_NEWCAPABILITY AttributeBytes Id: feature Tray, type 2 (0x2)"},
        {AttributeBytesNewFeatureId(u"Stapler").GetDumpDisplayString(false), "ABIDE_NEWFEATURE AttributeBytes Id: Stapler"},
        {AttributeBytesBooleanValue(true, false).GetDumpDisplayString(false), "ABVTE_BOOLEAN value <unspecified>: Value=TRUE"},
        {AttributeBytesIntegerValue(255, true).GetDumpDisplayString(false), "ABVTE_INTEGER value <specified>: Value=255 (0xff)"},
        {AttributeBytesStringValue(u"A4", true).GetDumpDisplayString(false), "ABVTE_STRING value <specified>: Value='A4'"},
        {AttributeBytesOptionValue(AttributeBytesValueId(9), true).GetDumpDisplayString(false),
         "ABVTE_OPTION value <specified>: Value=ABIDE_VALUE AttributeBytes Id: 9 (0x9)"},
        {AttributeBytesDimensionValue(Dimension(1250.0, Dimension::HundredthsOfMillimeters), true).GetDumpDisplayString(false),
         "ABVTE_DIMENSION value <specified>: Value=1250.00 [100ths of MMs]"},
        {AttributeBytesRangeOfDimensionValue().GetDumpDisplayString(false),
         "ABVTE_RANGEOFDIMENSION value <specified>: [0.00 [100ths of MMs], 0.00 [100ths of MMs]]"},
        {AttributeBytesRangeValue(-1, 7, true).GetDumpDisplayString(false), "ABVTE_RANGE value <specified>: Low Value=-1 High Value=7"},
        {AttributeBytesResolutionValue(300, 600, 2, true).GetDumpDisplayString(false),
         "ABVTE_RESOLUTION value <specified>: Cross-Feed Value=300, Feed Value=600, Units Value=2"},
        {AttributeBytesDataBlobValue(bytes({0x48, 0, 0x69, 0}), true).GetDumpDisplayString(false),
         "ABVTE_DATABLOB value <specified>: Value=4 bytes, 'Hi'"},
        {AttributeBytesDataBlobValue(blob80, true).GetDumpDisplayString(false), "ABVTE_DATABLOB value <specified>: Value=80 bytes"},
        {AttributeBytesListValue(17, AttributeBytesRawList()).GetDumpDisplayString(false),
         "ABVTE_LIST value <specified>: Value is a list (of type 17 / 0x11)"},
        {attr(feature(1), AttributeBytesBooleanValue()).GetDumpDisplayString(false),
         "ID=ABIDE_FEATURE AttributeBytes Id: 1 (0x1) value=ABVTE_BOOLEAN value <specified>: Value=FALSE"},
        {AttributeBytesId::GetDebugDisplayString(AttributeBytesId::AttributeBytesIdEnum(0)), "UNKNOWN!"},
        {AttributeBytesValue::GetDebugDisplayString(AttributeBytesValue::AttributeBytesValueEnum(0)), "UNKNOWN!"},
        {AttributeBytesId::GetDebugDisplayString(AttributeBytesId::ABIDE_UNSPECIFIED), "ABIDE_UNSPECIFIED"},
        {AttributeBytesValue::GetDebugDisplayString(AttributeBytesValue::AttributeBytesValueEnum(12)), "UNKNOWN!"},
    };
    for (const auto& r : rows) EXPECT_EQ(u8(r.got), r.text);
    // 79 bytes show their contents (as UTF-16), 80 only the count.
    EXPECT_NE(u8(AttributeBytesDataBlobValue(blob79, true).GetDumpDisplayString(false)).find("79 bytes, '"),
              std::string::npos);
}

// ---- Lists --------------------------------------------------------------------------

TEST(AttributeBytesLists, RawAndIndexed) {
    const AttributeBytes a = attr(feature(3), AttributeBytesIntegerValue(1, true));
    AttributeBytesRawList raw;
    // LengthIsExactlyOne is tried with zero, one and two entries, because it must be false on both
    // sides of one.
    EXPECT_TRUE(raw.IsEmpty());
    EXPECT_FALSE(raw.LengthIsExactlyOne());
    raw.AddAttributeBytes(a);
    EXPECT_TRUE(raw.LengthIsExactlyOne());
    // A raw list takes the same attribute twice without complaint. Duplicates are refused later,
    // when the list is imported into an indexed one.
    raw.AddAttributeBytes(a);
    EXPECT_FALSE(raw.LengthIsExactlyOne());
    int seen = 0;
    // The loop has no step of its own for the iterator: GetNextAttributeBytes returns the
    // attribute and advances. Calling it twice in one pass would skip an entry.
    for (auto it = raw.GetIterator(); raw.IsValid(*it); ++seen) EXPECT_TRUE(raw.GetNextAttributeBytes(*it) == a);
    EXPECT_EQ(seen, 2);
    auto end = raw.GetIterator();
    raw.GetNextAttributeBytes(*end);
    raw.GetNextAttributeBytes(*end);
    // A read at the clean end is an index error, whereas leftover bytes that form no attribute
    // give the missing-bytes exception seen with the stray byte.
    EXPECT_EQ(method_of<ExceptionIndexOutOfBounds>([&] { raw.GetNextAttributeBytes(*end); }),
              "AttributeBytesRawList::GetNextAttributeBytes");

    // The duplicate stops the indexed import; the first stays.
    AttributeBytesIndexedList indexed;
    // An entry that must disappear: the import empties its target before it adds anything.
    indexed.AddAttributeBytes(attr(feature(99), AttributeBytesBooleanValue()));
    // raw holds feature 3 twice, so the second addition throws midway. The import does not roll
    // back.
    EXPECT_EQ(method_of<ExceptionDuplicateAttributeId>([&] { indexed.ImportFromOtherList(raw); }),
              "AttributeBytesIndexedList::AddAttributeBytesAndGetRef");
    // One entry, the first feature 3. Feature 99 is gone, so after a failed import a caller has
    // neither the old contents nor the complete new ones.
    ASSERT_EQ(indexed.GetNumberOfAttributeBytes(), 1u);
    EXPECT_TRUE(indexed.GetAttributeBytesRef(feature(3)) == a);
    // A duplicate added directly leaves the list unchanged.
    EXPECT_THROW(indexed.AddAttributeBytes(attr(feature(3), AttributeBytesStringValue())), ExceptionDuplicateAttributeId);
    // The stored value is still the integer 1; the rejected string neither replaced it nor was
    // added beside it.
    EXPECT_TRUE(indexed.GetAttributeBytesRef(feature(3)) == a);

    // A stray byte after one attribute: not exactly one.
    ByteBuffer state = raw.GetAttributeBytesRawListState();
    // Keeps the 4 header bytes and one attribute, 5 for the identifier and 6 for the integer
    // value, 15 in all. That cuts away the second copy exactly at its start.
    state.resize(4 + a.GetAttributeBytesState().size());
    EXPECT_TRUE(AttributeBytesRawList(state).LengthIsExactlyOne());
    state.push_back(0);
    EXPECT_FALSE(AttributeBytesRawList(state).LengthIsExactlyOne());

    // Feature before value, whatever the numbers; iterators belong to their list kind.
    AttributeBytesIndexedList order;
    // The value identifier goes in first, with the smaller number 3, so neither insertion order
    // nor the bare number can explain the order found below.
    order.AddAttributeBytes(attr(AttributeBytesValueId(3), AttributeBytesIntegerValue()));
    order.AddAttributeBytes(attr(feature(9), AttributeBytesIntegerValue()));
    // Walks in identifier order: feature 9 comes before value 3 because the kind is compared
    // first.
    auto it = order.GetIterator();
    EXPECT_EQ(order.GetNextAttributeBytes(*it).GetAttributeBytesId().GetAttributeBytesIdType(), AttributeBytesId::ABIDE_FEATURE);
    EXPECT_EQ(order.GetNextAttributeBytes(*it).GetAttributeBytesId().GetAttributeBytesIdType(), AttributeBytesId::ABIDE_VALUE);
    EXPECT_FALSE(order.IsValid(*it));
    // An iterator that has reached the end can still be passed in; the list throws rather than
    // read through it.
    EXPECT_EQ(method_of<ExceptionIndexOutOfBounds>([&] { order.GetAttributeBytesRef(*it); }),
              "AttributeBytesIndexedList::GetAttributeBytesRef");
    // An iterator from a raw list has the same base type and compiles here, so the mismatch can
    // show only at run time. The list checks the iterator's real kind before using it, and the raw
    // list does the same in the other direction.
    EXPECT_EQ(method_of<ExceptionAttributeValueTypeMismatch>([&] { order.IsValid(*raw.GetIterator()); }),
              "AttributeBytesIndexedList::GetIndexedListIterator");
    EXPECT_EQ(method_of<ExceptionAttributeValueTypeMismatch>([&] { raw.IsValid(*order.GetIterator()); }),
              "AttributeBytesRawList::GetRawListIterator");
    // The reference getter has no way to say "absent" and throws, so use it where the entry is
    // known to exist.
    EXPECT_EQ(method_of<ExceptionFeatureNotFound>([&] { order.GetAttributeBytesRef(feature(1)); }),
              "AttributeBytesIndexedList::GetAttributeBytesRef");

    // Given itself, the import keeps everything.
    order.ImportFromOtherList(order);
    // An import first empties its target, as shown above. When source and target are the same
    // list, the entries must survive that step.
    EXPECT_EQ(order.GetNumberOfAttributeBytes(), 2u);
    raw.ImportFromOtherList(raw);
    EXPECT_FALSE(raw.LengthIsExactlyOne());

    // A copy shares the attributes; an import does not.
    AttributeBytesIndexedList copy(order);
    // Filled by import instead of by the copy constructor, so that the two ways can be compared
    // after one change.
    AttributeBytesIndexedList independent;
    independent.ImportFromOtherList(order);
    // Changes the stored attribute in place through the reference. The copy then reads 42 as well,
    // while the imported list still has its own 0.
    order.GetAttributeBytesRef(feature(9)).SetAttributeBytesValue(AttributeBytesIntegerValue(42, true));
    EXPECT_EQ(copy.GetIntegerValue(feature(9), nullptr), 42);
    EXPECT_EQ(independent.GetIntegerValue(feature(9), nullptr), 0);
    // Replacing an identifier through a reference leaves the map sound.
    order.GetAttributeBytesRef(feature(9)).SetAttributeBytesId(AttributeBytesFeatureId(10));
    // The entry stays filed under feature 9 although its attribute now carries 10. The key does
    // not follow the attribute, so lookups and deletion must go on using 9.
    EXPECT_NE(order.GetAttributeBytesPtr(feature(9)), nullptr);
    order.DeleteAttributesBytes(feature(9));
    order.DeleteAttributesBytes(feature(9));  // absent: nothing
    EXPECT_EQ(order.GetNumberOfAttributeBytes(), 1u);
    // What the copy shares is the attributes, not the map: removing an entry from one list leaves
    // the other with both, and the attribute lives on there.
    EXPECT_EQ(copy.GetNumberOfAttributeBytes(), 2u);
    // Unlike AddAttributeBytes, this accepts an existing identifier and replaces its value, here
    // an integer by a string. With a new identifier, as on the next line, it adds: 1 entry becomes
    // 2.
    order.SetAttributeBytes(AttributeBytesValueId(3), AttributeBytesStringValue(u"s", true));
    order.SetAttributeBytes(feature(1), AttributeBytesBooleanValue(true, true));
    EXPECT_EQ(order.GetNumberOfAttributeBytes(), 2u);
    EXPECT_TRUE(order.GetBooleanValue(feature(1), nullptr));
}

TEST(AttributeBytesLists, TypedGetters) {
    AttributeBytesRawList paper;
    // One dimension is specified and the other is not, so the paper size getter below has to deal
    // with both in one call.
    paper.AddAttributeBytes(attr(feature(172), AttributeBytesDimensionValue(Dimension(210.0, Dimension::Millimeters), true)));
    paper.AddAttributeBytes(attr(feature(173), AttributeBytesDimensionValue(Dimension(297.0, Dimension::Millimeters), false)));
    AttributeBytesIndexedList l;
    // Holds 42 but is marked unspecified. The getter must answer 0, which proves that it looks at
    // the flag and not just at the presence of the entry.
    l.AddAttributeBytes(attr(feature(1), AttributeBytesIntegerValue(42, false)));
    l.AddAttributeBytes(attr(feature(2), AttributeBytesBooleanValue(true, true)));
    l.AddAttributeBytes(attr(feature(3), AttributeBytesOptionValue(AttributeBytesNewValueId(u"Custom"), true)));
    l.AddAttributeBytes(attr(feature(4), AttributeBytesOptionValue(AttributeBytesValueId(6100), true)));
    l.AddAttributeBytes(attr(feature(5), AttributeBytesOptionValue(AttributeBytesFeatureId(6100), true)));
    l.AddAttributeBytes(attr(feature(6), AttributeBytesStringValue(u"text", true)));
    l.AddAttributeBytes(attr(feature(7), AttributeBytesDataBlobValue(bytes({1, 2}), true)));
    l.AddAttributeBytes(attr(feature(8), AttributeBytesListValue(0, paper)));
    l.AddAttributeBytes(attr(AttributeBytesListOfValuesItemId(2), AttributeBytesOptionValue(AttributeBytesValueId(77), true)));

    // Set to true before calls expected to give false, so that a getter which never wrote the flag
    // would be caught.
    bool flag = true;
    EXPECT_EQ(l.GetIntegerValue(feature(100), &flag), 0);  // missing
    EXPECT_FALSE(flag);
    flag = true;
    EXPECT_EQ(l.GetIntegerValue(feature(1), &flag), 0);  // present, unspecified
    EXPECT_FALSE(flag);
    // Feature 2 is a boolean. A missing or unspecified entry gives a default, but an entry of the
    // wrong kind throws, even when the caller passes no flag.
    EXPECT_EQ(method_of<ExceptionAttributeValueTypeMismatch>([&] { l.GetIntegerValue(feature(2), nullptr); }),
              "AttributeBytesIndexedList::GetAttributeBytesValue");
    EXPECT_TRUE(l.GetBooleanValue(feature(2), &flag));
    EXPECT_TRUE(flag);

    CYString newId = u"untouched";
    // For an option that holds a new value identifier, the result is the fixed number 9466 and the
    // name comes back through the second argument.
    EXPECT_EQ(l.GetOptionValueOrNewId(feature(3), newId, &flag), 9466);
    EXPECT_EQ(u8(newId), "Custom");
    EXPECT_EQ(u8(l.GetNewOptionValueId(feature(3), nullptr)), "Custom");
    // Feature 4 holds an ordinary value identifier, so there is no name to return and the text is
    // empty, without an exception.
    EXPECT_EQ(u8(l.GetNewOptionValueId(feature(4), nullptr)), "");
    // The same option gives 9466 above and 5001 here, since this getter cannot hand out the name.
    // 5001 is also the answer for a missing entry, so the number alone does not tell the two cases
    // apart.
    EXPECT_EQ(l.GetOptionValue(feature(3), nullptr), 5001);
    EXPECT_EQ(l.GetOptionValue(feature(4), nullptr), 6100);
    EXPECT_EQ(l.GetOptionValue(feature(5), nullptr), 5001);  // a feature, not a value
    newId = u"untouched";
    // For a missing entry the name argument is not cleared. A caller that reuses the variable must
    // look at the result or the flag before trusting the text.
    EXPECT_EQ(l.GetOptionValueOrNewId(feature(100), newId, &flag), 5001);
    EXPECT_EQ(u8(newId), "untouched");
    EXPECT_FALSE(flag);
    // The index is the key of a list item identifier, not a position. Position 2 in this sorted
    // list would be feature 3, not the option holding 77.
    EXPECT_EQ(l.GetOptionValueByIndex(2, nullptr), 77);
    EXPECT_EQ(u8(l.GetStringValue(feature(6), nullptr)), "text");
    EXPECT_EQ(l.GetDataBlobValue(feature(7), nullptr), bytes({1, 2}));

    // Collections: a list value only, by kind, never an exception.
    AttributeBytesIndexedList out;
    // A marker entry that tells the cases apart: it must survive a failed call and vanish in a
    // successful one.
    out.AddAttributeBytes(attr(feature(500), AttributeBytesBooleanValue()));
    EXPECT_FALSE(l.GetCollection(feature(1), out));
    EXPECT_EQ(out.GetNumberOfAttributeBytes(), 1u);  // untouched
    EXPECT_TRUE(l.GetCollection(feature(8), out));
    // Two entries, the paper's width and height. Three would mean that the collection had been
    // added to the old contents instead of replacing them.
    EXPECT_EQ(out.GetNumberOfAttributeBytes(), 2u);
    EXPECT_FALSE(l.GetCollectionByIndex(2, out));
    // The second dimension starts at a value that is not the default, so that the reset of an
    // unspecified dimension can be seen.
    Dimension first, second(5.0, Dimension::Inches);
    l.GetPaperSizeValues(feature(8), first, second, &flag);
    EXPECT_TRUE(first == Dimension(210.0, Dimension::Millimeters));
    EXPECT_TRUE(second == Dimension());  // unspecified: the default
    EXPECT_FALSE(flag);                  // feature 173's
    // Passed for both dimensions: if the list itself is missing, neither is written. This differs
    // from an unspecified dimension inside a present list, which is reset to the default.
    Dimension kept(1.0, Dimension::Inches);
    flag = true;
    l.GetPaperSizeValues(feature(100), kept, kept, &flag);
    EXPECT_TRUE(kept == Dimension(1.0, Dimension::Inches));
    EXPECT_FALSE(flag);

    // The reader answers from its subclass's list.
    struct Reader : AttributeBytesReader {
        // Held by reference, so the list must outlive the reader. Later changes to the list would
        // be seen by the reader as well.
        const AttributeBytesIndexedList& list;
        explicit Reader(const AttributeBytesIndexedList& l) : list(l) {}
        // The single override needed: the queries below come from the base class and reach the
        // list through it.
        const AttributeBytesIndexedList& GetAttributeBytesIndexedList() const override { return list; }
    } reader(l);
    EXPECT_FALSE(reader.IsAttributeBytesListEmpty());
    // A missing feature is reported as the unspecified type, so this query can be used to test for
    // presence without catching an exception.
    EXPECT_EQ(reader.GetValueTypeFromAttributeBytes(feature(100)), AttributeBytesValue::ABVTE_UNSPECIFIED);
    EXPECT_EQ(reader.GetValueTypeFromAttributeBytes(feature(8)), AttributeBytesValue::ABVTE_LIST);
    // Feature 1 is present with the value 42 but flagged unspecified, so being in the list is not
    // enough for a true answer.
    EXPECT_FALSE(reader.IsSpecifiedInAttributeBytes(feature(1)));
    EXPECT_TRUE(reader.IsSpecifiedInAttributeBytes(feature(2)));
    EXPECT_EQ(reader.GetOptionValueFromAttributeBytes(feature(4), nullptr), 6100);
    EXPECT_EQ(u8(reader.GetNewValueIdFromAttributeBytes(feature(3), nullptr)), "Custom");
    EXPECT_TRUE(reader.GetCollectionFromAttributeBytes(feature(8), out));
}

TEST(AttributeBytesNameSpaces, ByNumber) {
    AttributeBytesNameSpaces spaces;
    AttributeBytesRawList one, three;
    one.AddAttributeBytes(attr(feature(1), AttributeBytesIntegerValue(1, true)));
    three.AddAttributeBytes(attr(feature(3), AttributeBytesIntegerValue(3, true)));
    // Number 3 is set before number 1, so the positions checked below can come only from sorting
    // by number.
    spaces.SetNameSpaceAttributes(AttributeBytesNameSpacesId(3), three);
    spaces.SetNameSpaceAttributes(AttributeBytesNameSpacesId(1), AttributeBytesRawList());
    // Setting a number that already exists replaces its list, here an empty one, and the count
    // stays at 2.
    spaces.SetNameSpaceAttributes(AttributeBytesNameSpacesId(1), one);  // replaced
    EXPECT_EQ(spaces.GetNumberOfNameSpaces(), 2u);
    // Positions are dense and follow the numbers: position 0 is name space 1, and position 1 is
    // name space 3. A position and a name-space number are not interchangeable.
    EXPECT_TRUE(spaces.GetNameSpaceByIndex(0) == one);
    EXPECT_TRUE(spaces.GetNameSpaceByIndex(1) == three);
    EXPECT_EQ(method_of<ExceptionIndexOutOfBounds>([&] { spaces.GetNameSpaceByIndex(2); }),
              "AttributeBytesNameSpaces::GetNameSpaceByIndex");
    // An absent number throws "feature not found", whereas a position past the end is an index
    // error. Exists answers the question without either.
    EXPECT_THROW(spaces.GetNameSpaceAttributes(AttributeBytesNameSpacesId(2)), ExceptionFeatureNotFound);
    spaces.DeleteNameSpaceAttributes(AttributeBytesNameSpacesId(3));
    EXPECT_FALSE(spaces.Exists(AttributeBytesNameSpacesId(3)));
    // The neighbour is untouched by the deletion, though its position may differ afterwards; the
    // number is the stable key.
    EXPECT_TRUE(spaces.Exists(AttributeBytesNameSpacesId(1)));
}

}  // namespace
