// Fuzzes the attribute-bytes readers: the first byte chooses what the rest is (its low two
// bits: 0 attributes back to back read from one cursor, 1 a raw-list state, 2 an indexed-
// list state, 3 a name-spaces state); every attribute read is then iterated into (lists
// inside lists, a few levels deep), shown, asked of by the typed getters and written
// again, and what was written must read back equal. Only the library's own exceptions may
// come out, and a cursor never passes the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "attributebytesnamespaces.h"
#include "orvelexception.h"

#include "fuzz_reach.h"

namespace {

constexpr int max_depth = 4;

void visit(const AttributeBytesList& list, int depth);

void visit(const AttributeBytes& a, int depth) {
    (void)a.GetDumpDisplayString(false);
    // What the writer makes of a decoded attribute reads back as the same attribute.
    const AttributeBytes again(a.GetAttributeBytesState());
    if (!(again == a)) std::abort();
    const AttributeBytesValue& v = a.GetAttributeBytesValue();
    if (v.IsList() && depth < max_depth) visit(v.GetListValue().GetValue(), depth + 1);
}

void visit(const AttributeBytesList& list, int depth) {
    (void)list.LengthIsExactlyOne();
    const auto it = list.GetIterator();
    for (int n = 0; list.IsValid(*it) && n < 64; ++n) visit(list.GetNextAttributeBytes(*it), depth);
}

// Every typed getter on every entry: a mismatch throws, nothing else may go wrong.
void ask(const AttributeBytesIndexedList& list) {
    const auto it = list.GetIterator();
    while (list.IsValid(*it)) {
        const AttributeBytes& a = list.GetAttributeBytesRef(*it);
        list.Increment(*it);
        const AttributeBytesId& id = a.GetAttributeBytesId();
        bool flag = false;
        AttributeBytesIndexedList collection;
        (void)list.GetCollection(id, collection);
        if (id.GetAttributeBytesIdType() != AttributeBytesId::ABIDE_FEATURE) {
            try {
                (void)list.GetOptionValue(id, &flag);
            } catch (const ExceptionAttributeValueTypeMismatch&) {
            }
            continue;
        }
        const auto& feature = static_cast<const AttributeBytesFeatureId&>(id);
        CYString name;
        Dimension first, second;
        const auto getters = {
            +[](const AttributeBytesIndexedList& l, const AttributeBytesFeatureId& f) { (void)l.GetIntegerValue(f, nullptr); },
            +[](const AttributeBytesIndexedList& l, const AttributeBytesFeatureId& f) { (void)l.GetStringValue(f, nullptr); },
            +[](const AttributeBytesIndexedList& l, const AttributeBytesFeatureId& f) { (void)l.GetBooleanValue(f, nullptr); },
            +[](const AttributeBytesIndexedList& l, const AttributeBytesFeatureId& f) { (void)l.GetDimensionValue(f, nullptr); },
            +[](const AttributeBytesIndexedList& l, const AttributeBytesFeatureId& f) { (void)l.GetDataBlobValue(f, nullptr); },
            +[](const AttributeBytesIndexedList& l, const AttributeBytesFeatureId& f) { (void)l.GetNewOptionValueId(f, nullptr); },
        };
        for (auto getter : getters) {
            try {
                getter(list, feature);
            } catch (const ExceptionAttributeValueTypeMismatch&) {
            }
        }
        try {
            (void)list.GetOptionValueOrNewId(feature, name, &flag);
        } catch (const ExceptionAttributeValueTypeMismatch&) {
        }
        try {
            list.GetPaperSizeValues(feature, first, second, &flag);
        } catch (const ExceptionAttributeValueTypeMismatch&) {
        }
    }
}

void run(int mode, const ByteBuffer& data) {
    switch (mode) {
    case 0: {
        ByteBuffer bytes(data);
        unsigned char* cursor = bytes.data();
        unsigned int remaining = unsigned(bytes.size());
        while (remaining > 0) {
            const unsigned char* before = cursor;
            const AttributeBytes a = AttributeBytes::WalkBufferToCreateAttributeBytes(cursor, remaining);
            if (cursor <= before || size_t(bytes.data() + bytes.size() - cursor) != remaining) std::abort();
            fuzzreach::mark();
            visit(a, 0);
        }
        break;
    }
    case 1: {
        const AttributeBytesRawList raw(data);
        fuzzreach::mark();
        visit(raw, 0);
        AttributeBytesIndexedList indexed;
        indexed.ImportFromOtherList(raw);
        ask(indexed);
        break;
    }
    case 2: {
        const AttributeBytesIndexedList indexed(data);
        fuzzreach::mark();
        visit(indexed, 0);
        ask(indexed);
        if (!(AttributeBytesIndexedList(indexed.GetAttributeBytesIndexedListState()).GetNumberOfAttributeBytes() ==
              indexed.GetNumberOfAttributeBytes()))
            std::abort();
        break;
    }
    default: {
        DriverVersion version;
        const AttributeBytesNameSpaces spaces(data, &version);
        fuzzreach::mark();
        for (unsigned i = 0; i < spaces.GetNumberOfNameSpaces(); ++i) visit(spaces.GetNameSpaceByIndex(i), 0);
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > (1u << 16)) return 0;
    const ByteBuffer rest(data + 1, DWORD(size - 1));  // exactly sized: overreads are caught
    try {
        run(data[0] & 3, rest);
    } catch (const OrvelException& e) {
        (void)e.what();
    }
    return 0;
}
