// The indexed list, its typed getters, the reader base and the data-source base.
#include "attributebytesindexedlist.h"

#include "attributebytes_internal.h"

namespace {

// Keeps attributes in a map keyed by identifier, so an identifier occurs at most once and lookup
// goes by identifier, not by position. The typed getters find an entry, check its kind and copy
// its content out. An absent or unspecified entry gives a default answer, while an entry of the
// wrong kind throws, except in the collection getters, which answer false. For storage the list is
// turned into a raw list and put behind a signature, and import takes the same path backwards. The
// reader at the end adds no storage and forwards to the list that GetAttributeBytesIndexedList
// supplies.
constexpr uint32_t indexed_list_signature = 0x4C494241;  // "ABIL" in the bytes
// The data-model numbers the getters answer with or look for.
constexpr int32_t no_option_value = 5001;
// Answered by GetOptionValueOrNewId to tell the caller that the real answer is the string in
// newId.
constexpr int32_t new_option_value = 9466;
// The two paper features are looked up inside a nested collection, not in the outer list; see
// GetPaperSizeValues.
constexpr LONG paper_first_feature = 172;
constexpr LONG paper_second_feature = 173;

DataModelIds::tagValueEnum value_enum(int32_t v) { return DataModelIds::tagValueEnum(v); }

// Callers that do not care whether a value is specified pass null, so the getters report through
// here instead of writing to the pointer directly.
void set_flag(bool* isSpecified, bool value) {
    if (isSpecified != nullptr) *isSpecified = value;
}

}  // namespace

AttributeBytesIndexedListIterator::~AttributeBytesIndexedListIterator() = default;

AttributeBytesIndexedList::AttributeBytesIndexedList(const AttributeBytesIndexedList& other)
    : AttributeBytesList(other), m_map(other.m_map) {}

// A state with the wrong signature throws out of the import, so no half-built list reaches the
// caller.
AttributeBytesIndexedList::AttributeBytesIndexedList(const ByteBuffer& state) {
    ImportAttributeBytesIndexedListState(state);
}

AttributeBytesIndexedList& AttributeBytesIndexedList::operator=(const AttributeBytesIndexedList& other) {
    if (this != &other) m_map = other.m_map;
    return *this;
}

AttributeBytesIndexedList::~AttributeBytesIndexedList() = default;

// The iterator holds a position inside this list's own map. It must be used with this list,
// because the later checks compare it with this map's end.
std::unique_ptr<AttributeBytesListIterator> AttributeBytesIndexedList::GetIterator() const {
    return std::unique_ptr<AttributeBytesListIterator>(new AttributeBytesIndexedListIterator(m_map.begin()));
}

bool AttributeBytesIndexedList::IsValid(const AttributeBytesListIterator& it) const {
    return GetIndexedListIterator(it).m_position != m_map.end();
}

// Stepping at the end does nothing, so a caller may go too far without an error;
// GetNextAttributeBytes and GetAttributeBytesRef throw there instead.
void AttributeBytesIndexedList::Increment(AttributeBytesListIterator& it) const {
    AttributeBytesIndexedListIterator& at = GetIndexedListIterator(it);
    if (at.m_position != m_map.end()) ++at.m_position;
}

AttributeBytes AttributeBytesIndexedList::GetNextAttributeBytes(AttributeBytesListIterator& it) const {
    AttributeBytesIndexedListIterator& at = GetIndexedListIterator(it);
    if (at.m_position == m_map.end())
        ATTRIBUTEBYTES_FAIL(ExceptionIndexOutOfBounds, u"AttributeBytesIndexedList::GetNextAttributeBytes");
    // Copied out before the position moves on, so the caller's attribute does not depend on the
    // entry staying in the map.
    AttributeBytes copy(*at.m_position->second);
    ++at.m_position;
    return copy;
}

// Stores a copy of the attribute under a copy of its identifier and returns a reference to the
// stored one, so changes made through it reach the list. An identifier already present throws;
// SetAttributeBytes is the way to replace a value.
AttributeBytes& AttributeBytesIndexedList::AddAttributeBytesAndGetRef(const AttributeBytes& attribute) {
    auto clone = std::make_unique<AttributeBytes>(attribute);
    // The unique_ptr keeps hold of the clone until the entry exists. Releasing it earlier would
    // leak the clone if building the entry threw.
    AttributeBytesEntry entry(clone.get(), true);
    clone.release();  // the entry owns it from here on
    // The key owns its own identifier: one shared with the attribute would dangle once the
    // attribute's identifier is replaced through a reference the list handed out.
    std::unique_ptr<AttributeBytesId> key_id = entry->GetAttributeBytesId().Clone();
    AttributeBytesIdKey key(key_id.get(), true);
    key_id.release();  // the key owns it from here on
    // emplace leaves an existing entry as it was and reports false in second, so the duplicate
    // error below is raised with the map unchanged.
    const auto inserted = m_map.emplace(key, entry);
    if (!inserted.second)
        ATTRIBUTEBYTES_FAIL(ExceptionDuplicateAttributeId, u"AttributeBytesIndexedList::AddAttributeBytesAndGetRef");
    return *inserted.first->second;
}

// Changes the value in place when the identifier is known, so a pointer to that attribute handed
// out earlier still points at the live object. Otherwise a new entry is added.
void AttributeBytesIndexedList::SetAttributeBytes(const AttributeBytesId& id, const AttributeBytesValue& value) {
    const auto found = FindAttributeBytes(id);
    if (found != m_map.end()) found->second->SetAttributeBytesValue(value);
    else AddAttributeBytes(AttributeBytes(id, value));
}

// An unknown identifier is ignored. Erasing an entry ends the use of iterators that stand on it.
void AttributeBytesIndexedList::DeleteAttributesBytes(const AttributeBytesId& id) {
    const auto found = FindAttributeBytes(id);
    if (found != m_map.end()) m_map.erase(found);
}

// Null means that the identifier is absent. An entry that is present but unspecified still gives a
// pointer, so callers test the two cases separately.
const AttributeBytes* AttributeBytesIndexedList::GetAttributeBytesPtr(const AttributeBytesId& id) const {
    const auto found = FindAttributeBytes(id);
    return found == m_map.end() ? nullptr : found->second.get();
}

AttributeBytes* AttributeBytesIndexedList::GetAttributeBytesPtr(const AttributeBytesId& id) {
    const auto found = FindAttributeBytes(id);
    return found == m_map.end() ? nullptr : found->second.get();
}

// For callers that treat absence as an error: it throws where GetAttributeBytesPtr would answer
// null.
const AttributeBytes& AttributeBytesIndexedList::GetAttributeBytesRef(const AttributeBytesId& id) const {
    const AttributeBytes* a = GetAttributeBytesPtr(id);
    if (a == nullptr) ATTRIBUTEBYTES_FAIL(ExceptionFeatureNotFound, u"AttributeBytesIndexedList::GetAttributeBytesRef");
    return *a;
}

AttributeBytes& AttributeBytesIndexedList::GetAttributeBytesRef(const AttributeBytesId& id) {
    AttributeBytes* a = GetAttributeBytesPtr(id);
    if (a == nullptr) ATTRIBUTEBYTES_FAIL(ExceptionFeatureNotFound, u"AttributeBytesIndexedList::GetAttributeBytesRef");
    return *a;
}

// Reads the entry at the position without moving it, unlike GetNextAttributeBytes. The end
// position has no entry and throws.
const AttributeBytes& AttributeBytesIndexedList::GetAttributeBytesRef(const AttributeBytesListIterator& it) const {
    const AttributeBytesIndexedListIterator& at = GetIndexedListIterator(it);
    if (at.m_position == m_map.end())
        ATTRIBUTEBYTES_FAIL(ExceptionIndexOutOfBounds, u"AttributeBytesIndexedList::GetAttributeBytesRef");
    return *at.m_position->second;
}

AttributeBytes& AttributeBytesIndexedList::GetAttributeBytesRef(const AttributeBytesListIterator& it) {
    const AttributeBytesIndexedListIterator& at = GetIndexedListIterator(it);
    if (at.m_position == m_map.end())
        ATTRIBUTEBYTES_FAIL(ExceptionIndexOutOfBounds, u"AttributeBytesIndexedList::GetAttributeBytesRef");
    return *at.m_position->second;
}

// Lays the state out as this list's signature, the raw list's own signature, then the attributes
// back to back in map order. An empty list therefore gives 8 bytes, two signatures of 4 bytes
// each.
ByteBuffer AttributeBytesIndexedList::GetAttributeBytesIndexedListState() const {
    AttributeBytesRawList raw;
    for (const auto& entry : m_map) raw.AddAttributeBytes(*entry.second);
    ByteBuffer out = ByteBuffer::createFromLongValue(LONG(indexed_list_signature));
    return out.append(raw.GetAttributeBytesRawListState());
}

// Expects the layout that GetAttributeBytesIndexedListState writes. Both signatures are checked
// before the old contents go, because the raw list is built first; the attributes themselves are
// parsed only while they are added.
void AttributeBytesIndexedList::ImportAttributeBytesIndexedListState(const ByteBuffer& state) {
    if (uint32_t(state.getAsLongValue()) != indexed_list_signature)
        ATTRIBUTEBYTES_FAIL(ExceptionMissingOrBadAttributeBytesFormat,
                            u"AttributeBytesIndexedList::ImportAttributeBytesIndexedListState");
    // The 4 bytes skipped are the signature just checked. What follows must begin with the raw
    // list's signature, which this constructor checks in turn.
    const AttributeBytesRawList raw(ByteBuffer(state.begin() + 4, state.end()));
    ImportFromOtherList(raw);
}

AttributeBytesMap::const_iterator AttributeBytesIndexedList::FindAttributeBytes(const AttributeBytesId& id) const {
    // A non-owning key to search by.
    return m_map.find(AttributeBytesIdKey(const_cast<AttributeBytesId*>(&id), false));
}

AttributeBytesMap::iterator AttributeBytesIndexedList::FindAttributeBytes(const AttributeBytesId& id) {
    // The false keeps the temporary key from owning the caller's identifier. With true it would
    // take over an object that belongs to someone else. The const_cast serves the key's
    // constructor; the search does not change the identifier.
    return m_map.find(AttributeBytesIdKey(const_cast<AttributeBytesId*>(&id), false));
}

// Turns the general iterator into this list's own kind. The reference cannot be null, so a failed
// cast means an iterator made by another class of list, for instance a raw list's, whose position
// is a byte offset and means nothing here.
AttributeBytesIndexedListIterator& AttributeBytesIndexedList::GetIndexedListIterator(AttributeBytesListIterator& it) const {
    auto* at = dynamic_cast<AttributeBytesIndexedListIterator*>(&it);
    if (at == nullptr)
        ATTRIBUTEBYTES_FAIL(ExceptionAttributeValueTypeMismatch, u"AttributeBytesIndexedList::GetIndexedListIterator");
    return *at;
}

const AttributeBytesIndexedListIterator& AttributeBytesIndexedList::GetIndexedListIterator(
    const AttributeBytesListIterator& it) const {
    const auto* at = dynamic_cast<const AttributeBytesIndexedListIterator*>(&it);
    if (at == nullptr)
        ATTRIBUTEBYTES_FAIL(ExceptionAttributeValueTypeMismatch, u"AttributeBytesIndexedList::GetIndexedListIterator");
    return *at;
}

// The common rule behind the typed getters. An absent identifier gives null and a false flag, and
// a present entry of another kind throws. A present entry of the right kind is returned even when
// unspecified, so callers must still test IsSpecified. The pointer leads into the list and lasts
// no longer than the entry's value.
const AttributeBytesValue* AttributeBytesIndexedList::GetAttributeBytesValue(
    const AttributeBytesId& id, AttributeBytesValue::AttributeBytesValueEnum expected, bool* isSpecified) const {
    const AttributeBytes* a = GetAttributeBytesPtr(id);
    if (a == nullptr) {
        set_flag(isSpecified, false);
        return nullptr;
    }
    const AttributeBytesValue& v = a->GetAttributeBytesValue();
    // The kind is checked before the specified flag, so an unspecified entry of the wrong kind
    // throws too. The getters rely on this check when they cast without one of their own.
    if (v.GetAttributeBytesValueType() != expected)
        ATTRIBUTEBYTES_FAIL(ExceptionAttributeValueTypeMismatch, u"AttributeBytesIndexedList::GetAttributeBytesValue");
    set_flag(isSpecified, v.IsSpecified());
    return &v;
}

// ---- Typed getters ------------------------------------------------------------------

namespace {

// The option held by a specified entry, or null.
const AttributeBytesOptionValue* specified_option(const AttributeBytesValue* v) {
    // The cast is unchecked: callers pass a result of GetAttributeBytesValue that was asked for
    // ABVTE_OPTION, which has already refused other kinds.
    return v != nullptr && v->IsSpecified() ? static_cast<const AttributeBytesOptionValue*>(v) : nullptr;
}

// An option can hold several kinds of identifier, and only a value identifier has a number to
// give. Null, or another kind such as a new-value identifier, gives 5001.
DataModelIds::tagValueEnum option_value_id(const AttributeBytesOptionValue* option) {
    if (option == nullptr || option->GetValue().GetAttributeBytesIdType() != AttributeBytesId::ABIDE_VALUE)
        return value_enum(no_option_value);
    return value_enum(option->GetValueIdValue().GetValueId());
}

}  // namespace

// The flag and the answer are independent. A specified option that holds a new-value identifier
// sets the flag to true and still answers 5001.
DataModelIds::tagValueEnum AttributeBytesIndexedList::GetOptionValue(const AttributeBytesId& id, bool* isSpecified) const {
    return option_value_id(specified_option(GetAttributeBytesValue(id, AttributeBytesValue::ABVTE_OPTION, isSpecified)));
}

DataModelIds::tagValueEnum AttributeBytesIndexedList::GetOptionValue(const AttributeBytesFeatureId& id,
                                                                    bool* isSpecified) const {
    // The cast picks the overload for the base identifier. Without it this overload would call
    // itself without end.
    return GetOptionValue(static_cast<const AttributeBytesId&>(id), isSpecified);
}

// The index is turned into a list-item identifier and looked up as a key. It is not a position in
// the map, so index 3 finds the entry stored under item 3 even if items 0 to 2 are absent.
DataModelIds::tagValueEnum AttributeBytesIndexedList::GetOptionValueByIndex(unsigned long index, bool* isSpecified) const {
    return GetOptionValue(AttributeBytesListOfValuesItemId(LONG(index)), isSpecified);
}

// Like GetOptionValue, but it can also report a new value. In that case newId receives the string
// and the answer is 9466; otherwise newId keeps what the caller had in it.
DataModelIds::tagValueEnum AttributeBytesIndexedList::GetOptionValueOrNewId(const AttributeBytesFeatureId& id,
                                                                           CYString& newId, bool* isSpecified) const {
    const AttributeBytesOptionValue* option =
        specified_option(GetAttributeBytesValue(id, AttributeBytesValue::ABVTE_OPTION, isSpecified));
    if (option != nullptr && option->GetValue().GetAttributeBytesIdType() == AttributeBytesId::ABIDE_NEWVALUE) {
        newId = static_cast<const AttributeBytesNewValueId&>(option->GetValue()).GetNewValueId();
        return value_enum(new_option_value);
    }
    return option_value_id(option);
}

CYString AttributeBytesIndexedList::GetNewOptionValueId(const AttributeBytesFeatureId& id, bool* isSpecified) const {
    const AttributeBytesOptionValue* option =
        specified_option(GetAttributeBytesValue(id, AttributeBytesValue::ABVTE_OPTION, isSpecified));
    if (option != nullptr && option->GetValue().GetAttributeBytesIdType() == AttributeBytesId::ABIDE_NEWVALUE)
        return static_cast<const AttributeBytesNewValueId&>(option->GetValue()).GetNewValueId();
    // Reached for an absent or unspecified entry and for an option with another kind of
    // identifier. The flag can still be true in the last case, so an empty string alone does not
    // mean unspecified.
    return CYString();
}

// The content of a specified entry of the kind, or the default.
#define TYPED_GETTER(Result, name, Kind, type, fallback)                                                   \
    Result AttributeBytesIndexedList::name(const AttributeBytesFeatureId& id, bool* isSpecified) const {   \
        const AttributeBytesValue* v = GetAttributeBytesValue(id, AttributeBytesValue::type, isSpecified); \
        if (v == nullptr || !v->IsSpecified()) return fallback;                                            \
        return Result(static_cast<const Kind&>(*v).GetValue());                                            \
    }

// The arguments are the result type, the getter's name, the value class, the kind to insist on and
// the default. The class and the kind must belong together, because the kind check is what makes
// the cast in the macro valid.
TYPED_GETTER(CYString, GetStringValue, AttributeBytesStringValue, ABVTE_STRING, CYString())
TYPED_GETTER(int, GetIntegerValue, AttributeBytesIntegerValue, ABVTE_INTEGER, 0)
TYPED_GETTER(Dimension, GetDimensionValue, AttributeBytesDimensionValue, ABVTE_DIMENSION, Dimension())
TYPED_GETTER(bool, GetBooleanValue, AttributeBytesBooleanValue, ABVTE_BOOLEAN, false)
TYPED_GETTER(ByteBuffer, GetDataBlobValue, AttributeBytesDataBlobValue, ABVTE_DATABLOB, ByteBuffer())

#undef TYPED_GETTER

bool AttributeBytesIndexedList::GetCollection(const AttributeBytesId& id, AttributeBytesIndexedList& out) const {
    // By kind, not by the typed rule: another kind answers false rather than throwing.
    const AttributeBytes* a = GetAttributeBytesPtr(id);
    // An absent entry, another kind and an unspecified list are treated alike, and out is then
    // left as it was.
    if (a == nullptr || !a->GetAttributeBytesValue().IsList() || !a->GetAttributeBytesValue().IsSpecified())
        return false;
    // Taken as a copy on purpose. The import empties out first, and out may be the very list that
    // holds this entry, so a reference could lose its object before it was read.
    const AttributeBytesRawList list = a->GetAttributeBytesValue().GetListValue().GetValue();
    out.ImportFromOtherList(list);
    return true;
}

// The cast selects the overload for the base identifier and so avoids endless recursion.
bool AttributeBytesIndexedList::GetCollection(const AttributeBytesFeatureId& id, AttributeBytesIndexedList& out) const {
    return GetCollection(static_cast<const AttributeBytesId&>(id), out);
}

// As in GetOptionValueByIndex, the index names a list-item identifier and is not a position.
bool AttributeBytesIndexedList::GetCollectionByIndex(unsigned long index, AttributeBytesIndexedList& out) const {
    return GetCollection(AttributeBytesListOfValuesItemId(LONG(index)), out);
}

// Takes the two lengths from the collection stored under id. If there is no such specified
// collection, first and second keep the caller's values.
void AttributeBytesIndexedList::GetPaperSizeValues(const AttributeBytesFeatureId& id, Dimension& first,
                                                   Dimension& second, bool* isSpecified) const {
    AttributeBytesIndexedList collection;
    if (!GetCollection(id, collection)) {
        set_flag(isSpecified, false);
        return;
    }
    // A length missing from the collection comes back as a default Dimension, so from here on the
    // caller's earlier values are replaced.
    first = collection.GetDimensionValue(AttributeBytesFeatureId(paper_first_feature), isSpecified);
    second = collection.GetDimensionValue(AttributeBytesFeatureId(paper_second_feature), isSpecified);
}

// ---- Reader -------------------------------------------------------------------------

AttributeBytesReader::~AttributeBytesReader() = default;

bool AttributeBytesReader::IsAttributeBytesListEmpty() const { return GetAttributeBytesIndexedList().IsEmpty(); }

// Accepts an entry of any kind and never throws for a mismatch, which makes it usable before the
// kind is known.
bool AttributeBytesReader::IsSpecifiedInAttributeBytes(const AttributeBytesFeatureId& id) const {
    const AttributeBytes* a = GetAttributeBytesIndexedList().GetAttributeBytesPtr(id);
    return a != nullptr && a->GetAttributeBytesValue().IsSpecified();
}

// An absent entry answers ABVTE_UNSPECIFIED, while one that is present but unspecified still
// answers its real kind. Use IsSpecifiedInAttributeBytes to learn whether it carries a value.
AttributeBytesValue::AttributeBytesValueEnum AttributeBytesReader::GetValueTypeFromAttributeBytes(
    const AttributeBytesFeatureId& id) const {
    const AttributeBytes* a = GetAttributeBytesIndexedList().GetAttributeBytesPtr(id);
    return a == nullptr ? AttributeBytesValue::ABVTE_UNSPECIFIED : a->GetAttributeBytesValue().GetAttributeBytesValueType();
}

// This getter and the ones below keep the list's rules: a default for an absent or unspecified
// entry, an exception for one of another kind.
DataModelIds::tagValueEnum AttributeBytesReader::GetOptionValueFromAttributeBytes(const AttributeBytesFeatureId& id,
                                                                                 bool* isSpecified) const {
    return GetAttributeBytesIndexedList().GetOptionValue(id, isSpecified);
}

CYString AttributeBytesReader::GetNewValueIdFromAttributeBytes(const AttributeBytesFeatureId& id,
                                                               bool* isSpecified) const {
    return GetAttributeBytesIndexedList().GetNewOptionValueId(id, isSpecified);
}

bool AttributeBytesReader::GetBooleanValueFromAttributeBytes(const AttributeBytesFeatureId& id, bool* isSpecified) const {
    return GetAttributeBytesIndexedList().GetBooleanValue(id, isSpecified);
}

int AttributeBytesReader::GetIntegerValueFromAttributeBytes(const AttributeBytesFeatureId& id, bool* isSpecified) const {
    return GetAttributeBytesIndexedList().GetIntegerValue(id, isSpecified);
}

CYString AttributeBytesReader::GetStringValueFromAttributeBytes(const AttributeBytesFeatureId& id,
                                                                bool* isSpecified) const {
    return GetAttributeBytesIndexedList().GetStringValue(id, isSpecified);
}

void AttributeBytesReader::GetPaperSizesFromAttributeBytes(const AttributeBytesFeatureId& id, Dimension& first,
                                                           Dimension& second, bool* isSpecified) const {
    GetAttributeBytesIndexedList().GetPaperSizeValues(id, first, second, isSpecified);
}

bool AttributeBytesReader::GetCollectionFromAttributeBytes(const AttributeBytesId& id,
                                                           AttributeBytesIndexedList& out) const {
    return GetAttributeBytesIndexedList().GetCollection(id, out);
}

bool AttributeBytesReader::GetCollectionFromAttributeBytes(const AttributeBytesFeatureId& id,
                                                           AttributeBytesIndexedList& out) const {
    return GetAttributeBytesIndexedList().GetCollection(id, out);
}

bool AttributeBytesReader::GetCollectionFromAttributeBytesByIndex(unsigned long index,
                                                                  AttributeBytesIndexedList& out) const {
    return GetAttributeBytesIndexedList().GetCollectionByIndex(index, out);
}

// ---- Data source --------------------------------------------------------------------

DataSource::~DataSource() = default;
// The base keeps no observers: registering and unregistering do nothing, so an observer given here
// is never told of a change.
void DataSource::RegisterForCurrentSettingsChanges(DataModelObserverInterfaces&) {}
void DataSource::UnregisterForCurrentSettingsChanges(DataModelObserverInterfaces&) {}
void DataSource::RegisterForIntegrateSourceDataChanges(DataModelObserverInterfaces&) {}
void DataSource::UnregisterForIntegrateSourceDataChanges(DataModelObserverInterfaces&) {}
// False with both arguments untouched: the base has no settings to export.
bool DataSource::ExportSettings(AttributeBytesNameSpacesId&, AttributeBytesRawList&) { return false; }
