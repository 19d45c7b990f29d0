// The attribute byte format judged by an independent encoder (tests/scanpurge/
// attrbytes_model.py, written from the format's description): random lists of every
// identifier and value kind, lists inside lists, blobs and dimensions in every unit are
// rebuilt here from the model's description, and our raw, indexed and name-space states
// must be the model's bytes; our readers must read the model's bytes back equal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "attributebytesnamespaces.h"
#include "orvelexception.h"
#include "testsupport.h"

namespace {

// The model's token stream (see the head of attrbytes_model.py).
class Description {
public:
    // The whole description sits in one stream that every reader below consumes from the front, so
    // an object is good for one pass and each reader must take exactly its own tokens. One token
    // too many or too few shifts everything after it.
    explicit Description(const std::string& text) : in_(text) {}

    // Reads a kind letter and then that kind's operands. Case carries meaning: a small f takes a
    // number, a capital F takes a hex-coded name.
    std::unique_ptr<AttributeBytesId> id() {
        const std::string kind = word();
        if (kind == "f") return std::make_unique<AttributeBytesFeatureId>(number());
        if (kind == "F") return std::make_unique<AttributeBytesNewFeatureId>(text());
        if (kind == "v") return std::make_unique<AttributeBytesValueId>(number());
        if (kind == "V") return std::make_unique<AttributeBytesNewValueId>(text());
        if (kind == "i") return std::make_unique<AttributeBytesListOfValuesItemId>(number());
        if (kind == "c") {
            // The feature is read in its own statement because C++ leaves the order of argument
            // evaluation open. With two reads in one call, feature and type could come out
            // swapped.
            const LONG feature = number();
            return std::make_unique<AttributeBytesCapabilityId>(feature, short(number()));
        }
        if (kind == "C") {
            const CYString name = text();
            return std::make_unique<AttributeBytesNewCapabilityId>(name, short(number()));
        }
        if (kind == "n") return std::make_unique<AttributeBytesNameSpacesId>(number());
        throw std::runtime_error("unknown identifier kind " + kind);
    }

    // The specified flag follows the kind letter directly, ahead of the payload, for every kind.
    // It therefore has to be taken before the branch, even for a list, where it is applied last.
    std::unique_ptr<AttributeBytesValue> value() {
        const std::string kind = word();
        const bool specified = number() != 0;
        if (kind == "o") return std::make_unique<AttributeBytesOptionValue>(id(), specified);
        if (kind == "I") return std::make_unique<AttributeBytesIntegerValue>(number(), specified);
        if (kind == "S") return std::make_unique<AttributeBytesStringValue>(text(), specified);
        if (kind == "B") return std::make_unique<AttributeBytesBooleanValue>(number() != 0, specified);
        if (kind == "R") {
            // Low bound first, in a statement of its own, for the same evaluation-order reason as
            // in id().
            const LONG low = number();
            return std::make_unique<AttributeBytesRangeValue>(low, number(), specified);
        }
        if (kind == "D") {
            const Dimension first = dimension();
            return std::make_unique<AttributeBytesRangeOfDimensionValue>(first, dimension(), specified);
        }
        if (kind == "d") return std::make_unique<AttributeBytesDimensionValue>(dimension(), specified);
        if (kind == "r") {
            // The description gives cross-feed, feed, units. The encoded bytes put feed first, so
            // the two orders must not be confused here.
            const LONG cross = number();
            const LONG feed = number();
            return std::make_unique<AttributeBytesResolutionValue>(cross, feed, short(number()), specified);
        }
        if (kind == "b") return std::make_unique<AttributeBytesDataBlobValue>(bytes(), specified);
        if (kind == "L") {
            // The list's kind comes before its element count, so it must be consumed before list()
            // starts.
            const auto kind_of_list = static_cast<unsigned char>(number());
            // Recursion: list() calls value() again for each element, so lists nest as deep as the
            // description says. Just the raw list is needed here, and the flag is set afterwards
            // because this constructor call takes none.
            auto v = std::make_unique<AttributeBytesListValue>(kind_of_list, list().second);
            v->SetIsSpecified(specified);
            return v;
        }
        throw std::runtime_error("unknown value kind " + kind);
    }

    // The attributes, and the raw list they were added to in order.
    std::pair<std::vector<AttributeBytes>, AttributeBytesRawList> list() {
        // A count, then that many pairs of identifier and value. A count of 0 gives an empty
        // vector and an empty raw list, both valid.
        std::vector<AttributeBytes> attrs;
        AttributeBytesRawList raw;
        for (long n = number(); n > 0; --n) {
            // Identifier before value, again as separate reads. Written as two arguments of
            // emplace_back, they could be read in reverse.
            auto i = id();
            attrs.emplace_back(std::move(i), value());
            raw.AddAttributeBytes(attrs.back());
        }
        return {std::move(attrs), raw};
    }

private:
    // Tokens are separated by white space. Running out throws instead of returning an empty word,
    // so a truncated description fails the test rather than building a shorter list.
    std::string word() {
        std::string w;
        if (!(in_ >> w)) throw std::runtime_error("description ends early");
        return w;
    }
    long number() { return std::stol(word()); }
    Dimension dimension() {
        const double v = std::strtod(word().c_str(), nullptr);
        return Dimension(v, Dimension::UnitsEnum(number()));
    }
    // Four hex digits make one UTF-16 unit: 00410062 becomes "Ab". A lone "-" stands for the empty
    // text, since an empty token would vanish between blanks and shift the rest.
    CYString text() {
        const std::string w = word();
        CYString s;
        if (w == "-") return s;
        for (size_t at = 0; at + 4 <= w.size(); at += 4) s += WCHAR(std::stoul(w.substr(at, 4), nullptr, 16));
        return s;
    }
    // The same scheme with two digits for a byte, and "-" for an empty blob.
    ByteBuffer bytes() {
        const std::string w = word();
        ByteBuffer b;
        if (w == "-") return b;
        for (size_t at = 0; at + 2 <= w.size(); at += 2) b.push_back(static_cast<unsigned char>(std::stoul(w.substr(at, 2), nullptr, 16)));
        return b;
    }
    std::istringstream in_;
};

// Small letters and no separators, because the result is compared as text with the model's fields.
// 0xAC gives "ac": high half first, then the low four bits.
std::string hex(const ByteBuffer& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

ByteBuffer unhex(const std::string& s) {
    ByteBuffer b;
    for (size_t at = 0; at + 2 <= s.size(); at += 2) b.push_back(static_cast<unsigned char>(std::stoul(s.substr(at, 2), nullptr, 16)));
    return b;
}

// Empty fields in the middle are kept, but a separator at the very end adds no empty part. Output
// that ends in a newline therefore yields exactly one entry for each line.
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(line);
    for (std::string p; std::getline(in, p, sep);) parts.push_back(p);
    return parts;
}

TEST(AttributeBytesModel, RandomListsEncodeAndReadAsTheModelSays) {
    std::string out;
    const std::string model = testsupport::source_dir().string() + "/tests/scanpurge/attrbytes_model.py";
    // The second argument is the number of cases and must agree with the 300 expected below. A
    // failed run stops the test here, before its output is split.
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + model + " 186 300", &out), 0);
    const std::vector<std::string> lines = split(out, '\n');
    ASSERT_EQ(lines.size(), 300u);
    size_t nested = 0;
    for (size_t n = 0; n < lines.size(); ++n) {
        SCOPED_TRACE("case " + std::to_string(n) + ": " + lines[n]);
        const std::vector<std::string> f = split(lines[n], '\t');
        // Fatal on purpose: f[0] to f[3] are indexed below. They hold the description, then the
        // raw, indexed and name-space bytes in hex.
        ASSERT_EQ(f.size(), 4u);
        Description d(f[0]);
        auto [attrs, raw] = d.list();
        // Adds 0 or 1 for each case, however many lists it holds. The blanks around L match it as
        // a whole token; the leading count keeps a kind letter from ever being the first token.
        nested += f[0].find(" L ") != std::string::npos;

        // Our writers give the model's bytes.
        EXPECT_EQ(hex(raw.GetAttributeBytesRawListState()), f[1]);
        // The indexed import throws on a repeated identifier, so this step also relies on the
        // model giving distinct identifiers within the outer list.
        AttributeBytesIndexedList indexed;
        indexed.ImportFromOtherList(raw);
        EXPECT_EQ(hex(indexed.GetAttributeBytesIndexedListState()), f[2]);
        AttributeBytesNameSpaces spaces;
        // The name-space number runs through 1 to 5 with the case number: case 7 uses 3. The model
        // must follow the same rule or f[3] cannot match.
        spaces.SetNameSpaceAttributes(AttributeBytesNameSpacesId(LONG(1 + n % 5)), raw);
        EXPECT_EQ(hex(spaces.GetAttributeBytesNameSpacesState()), f[3]);

        // Our readers take the model's bytes back to equal attributes.
        const AttributeBytesRawList theirs(unhex(f[1]));
        const auto it = theirs.GetIterator();
        // Counts what the reader delivers. The check inside the loop catches a surplus before
        // attrs is indexed out of range; the one after the loop catches a shortfall.
        size_t k = 0;
        for (; theirs.IsValid(*it); ++k) {
            const AttributeBytes a = theirs.GetNextAttributeBytes(*it);
            ASSERT_LT(k, attrs.size());
            EXPECT_TRUE(a == attrs[k]) << hex(a.GetAttributeBytesState());
        }
        EXPECT_EQ(k, attrs.size());
        const AttributeBytesIndexedList their_indexed(unhex(f[2]));
        EXPECT_EQ(their_indexed.GetNumberOfAttributeBytes(), attrs.size());
        // Looked up by identifier, not by position, because the indexed list sorts its entries
        // while attrs keeps the order of the description.
        for (const AttributeBytes& a : attrs) {
            const AttributeBytes* found = their_indexed.GetAttributeBytesPtr(a.GetAttributeBytesId());
            ASSERT_NE(found, nullptr);
            EXPECT_TRUE(*found == a);
        }
        // Filled through the pointer by the import. The match shows that the model writes the
        // version of the current build, so the two must change together.
        DriverVersion version;
        const AttributeBytesNameSpaces their_spaces(unhex(f[3]), &version);
        EXPECT_TRUE(version == gkoCurrentBuildDriverVersion);
        EXPECT_TRUE(their_spaces.GetNameSpaceAttributes(AttributeBytesNameSpacesId(LONG(1 + n % 5))) == raw);
    }
    // Guards the test's own reach: unless more than 30 of the 300 cases hold a nested list, the
    // recursive paths would pass almost unexercised.
    EXPECT_GT(nested, 30u) << "the model's lists should hold lists often";
}

}  // namespace
