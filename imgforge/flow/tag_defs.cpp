// Segmentation tag definitions: the built-in text, the tag-definition file reader, the
// definitions of a header's "TagDefinitions", bit assignment, name resolution and the
// definitions in force.
//
// The definitions in force are one counted holder behind a mutex. Every tag set keeps a
// reference to the holder it was built over, so a header that brings new definitions
// replaces the holder in force without pulling descriptions or mappings from under sets
// that still use the old one; the last reference frees it.
#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory.h"
#include "core/messages.h"
#include "core/text/textdata.h"
#include "flow/tags.h"
#include "qeng_env.h"
#include "qeng_hash.h"
#include "qeng_io.h"
#include "qeng_messages.h"
#include "qeng_textdata.h"

namespace imgforge::tags {

// Turns definition text or header fields into a list of tag families, keeps one such list in force
// for the process, and resolves tag names to masks and bits of the tag word. Both readers feed a
// Builder, whose finish lays out the bits; install_locked then puts the list in a holder and in
// force. Lookups take a reference for the length of the call. The count starts at 1, for whoever
// made the holder, and the families are freed when it falls to 0.
struct Defs {
    QEngTagFamily* first = nullptr;
    std::atomic<int> refs{1};
};

namespace {

constexpr char default_file[] = "segmentation_tags.txt";
constexpr int max_total_bits = 32;

// The built-in definitions, used when no tag-definition file is found.
constexpr char builtin_text[] =
    "# Segmentation tag definitions\n"
    "#\n"
    "# Each family of exclusive tags is named in square brackets and followed by an\n"
    "# \"nbits:\" line, which gives the width of its field in the tag word, and by one\n"
    "# \"tag:\" line per tag: the tag's name, optionally followed by a description\n"
    "# (a colour tag may carry its RGB value in double quotes).\n"
    "#\n"
    "# Bit values and offsets are assigned in the order given: the first family\n"
    "# takes the lowest bits of the tag word and each further family the bits\n"
    "# above the one before; the tags of a family take the values 1, 2, 3, ...\n"
    "# in the order of their lines. Tags named User0, User1, ... fill the values\n"
    "# that remain, up to 2^nbits - 1. No tag is ever given the value 0: a field\n"
    "# holding 0 means that the pixel has no tag of that family. All families\n"
    "# together may use at most 32 bits.\n"
    "#\n"
    "# The mappings that follow give a number to tag expressions (tag names\n"
    "# joined by \"+\"), for operations that select by tag: each line is the\n"
    "# number, a colon and the expression. A family name alone stands for any\n"
    "# of its tags; a one-bit family's name stands for its one tag.\n"
    "#\n"
    "# Lines that begin with \"#\" are comments. A file of the same form named\n"
    "# segmentation_tags.txt, found along QE_DATA_PATH, replaces these\n"
    "# definitions; an image header may carry its own in \"TagDefinitions\".\n"
    "# Widths must lie between 1 and 16 bits.\n"
    "# Family and tag names are compared in any case.\n"
    "#\n"
    "<TagDefinitions>\n"
    "\n"
    "[Function]\n"
    "nbits: 3\n"
    "tag: Picture\n"
    "tag: Text\n"
    "tag: LineArt\n"
    "tag: Graphics\n"
    "tag: Background\n"
    "tag: Paper\n"
    "\n"
    "[ColorIntent]\n"
    "nbits: 3\n"
    "tag: Perceptual\n"
    "tag: RelativeColorimetric\n"
    "tag: Saturation\n"
    "tag: AbsoluteColorimetric\n"
    "\n"
    "[Color]\n"
    "nbits: 3\n"
    "tag: Black\n"
    "tag: White\n"
    "tag: Gray\n"
    "tag: OrvelRed \"255 0 0\"\n"
    "\n"
    "[HalftoneDot]\n"
    "nbits: 4\n"
    "\n"
    "[TRC]\n"
    "nbits: 6\n"
    "\n"
    "[User]\n"
    "nbits: 2\n"
    "\n"
    "[Texture]\n"
    "nbits: 3\n"
    "tag: Solid\n"
    "tag: HalftoneLF\n"
    "tag: HalftoneHF\n"
    "tag: Tint\n"
    "tag: FM\n"
    "\n"
    "[Uniformity]\n"
    "nbits: 2\n"
    "tag: Uniform\n"
    "tag: Sweep\n"
    "\n"
    "[Edge]\n"
    "nbits: 1\n"
    "tag: Yes\n"
    "\n"
    "<Mappings>\n"
    "\n"
    "[Default]\n"
    "0: Function.Picture\n"
    "1: Function.Text+Color.Black\n"
    "2: Function.Text\n"
    "3: Function.Graphics\n"
    "4: Texture.HalftoneHF\n"
    "5: Texture.HalftoneLF\n"
    "6: Color.White\n"
    "7: Color.Black\n"
    "8: Color.Gray\n"
    "9: Color.User0\n"
    "10: Color.User1\n"
    "11: User.User0\n"
    "12: User.User1\n"
    "13: User.User2\n"
    "14: Uniformity.Sweep\n"
    "15: Texture.HalftoneHF+User.User2\n"
    "16: Color.OrvelRed\n";

// Also guards the late filling of a list's mappings in mappings_or_noop.
std::mutex defs_mutex;
Defs* in_force = nullptr;  // under defs_mutex; the process's reference

// Frees a whole chain, finished or not. Each tag's familyName is left alone because it points at
// the family's own name.
void free_families(QEngTagFamily* f) noexcept {
    while (f != nullptr) {
        QEngTagFamily* next = f->next;
        if (f->tags != nullptr) {
            // Goes over all 2^nbits slots and not just tagCount: a failed add_tag or assign_bits
            // leaves strings in slots that tagCount does not cover yet. A width out of range
            // counts as no slots.
            const std::size_t room = f->nbits >= 1 && f->nbits <= QENG_TAG_MAX_NBITS ? std::size_t{1} << f->nbits : 0;
            for (std::size_t i = 0; i < room; ++i) {
                qeng_internal_free(f->tags[i].name);
                qeng_internal_free(f->tags[i].description);
            }
            qeng_internal_free(f->tags);
        }
        free_mappings(f->mappings);
        qeng_internal_free(f->name);
        qeng_internal_free(f);
        f = next;
    }
}

// The chain is plain linked structs, so an owner of its first family has to free all that follow.
struct FamiliesFree {
    void operator()(QEngTagFamily* f) const noexcept { free_families(f); }
};
using FamiliesPtr = std::unique_ptr<QEngTagFamily, FamiliesFree>;

// A family list under construction, with the checks that keep it inside the tag word.
class Builder {
public:
    // Appends a family named name; false when memory runs out.
    bool add_family(std::string_view name) {
        auto* f = static_cast<QEngTagFamily*>(qeng_internal_calloc(1, sizeof(QEngTagFamily)));
        if (f == nullptr) return false;
        // Linked before the name is copied, so that a failed copy leaves the family to first_,
        // which frees it.
        if (!first_)
            first_.reset(f);
        else
            last_->next = f;
        last_ = f;
        name = name.substr(0, text_max);
        f->name = engine_strndup(name.data(), name.size());
        if (f->name == nullptr) return false;
        // Hashed from the shortened copy; find_in shortens the name it looks for in the same way,
        // so overlong names still match.
        f->hash = QEngTagNameHash(f->name);
        return true;
    }

    // Gives the current family its width and room for 2^nbits tags. A width outside 1 to
    // 16, or one that takes the families past 32 bits, refuses the whole list: a width
    // from a file or header sizes the tag array, and the tag word has 32 bits.
    bool set_width(long long nbits) {
        // Ignores a width that comes before any family, and a second one for the same family: the
        // first stands.
        if (last_ == nullptr || last_->tags != nullptr) return true;
        if (nbits < 1 || nbits > QENG_TAG_MAX_NBITS) {
            QEngError("Tag definitions: family <%s> has %lld bits; 1 to %d are allowed\n", last_->name, nbits,
                      QENG_TAG_MAX_NBITS);
            refused_ = true;
            return false;
        }
        if (total_bits_ + nbits > max_total_bits) {
            QEngError("Tag definitions: family <%s> takes the tag word past %d bits\n", last_->name, max_total_bits);
            refused_ = true;
            return false;
        }
        // One slot more than there are tags, since value 0 is no tag: 3 bits give 8 slots for 7
        // tags. The slots start zeroed, and a null tags pointer elsewhere means that the family
        // has no width yet.
        last_->tags = static_cast<QEngTag*>(qeng_internal_calloc(std::size_t{1} << nbits, sizeof(QEngTag)));
        if (last_->tags == nullptr) return false;
        last_->nbits = static_cast<int>(nbits);
        total_bits_ += static_cast<int>(nbits);
        return true;
    }

    // Appends a tag to the current family; tags before its width and beyond its values are
    // dropped. False when memory runs out.
    bool add_tag(std::string_view name, const std::optional<std::string>& description) {
        QEngTagFamily* f = last_;
        if (f == nullptr || f->tags == nullptr) return true;
        // With 2 bits the values are 1 to 3, so a fourth tag is dropped without an error.
        if (f->tagCount >= (1 << f->nbits) - 1) return true;
        QEngTag& t = f->tags[f->tagCount];
        name = name.substr(0, text_max);
        t.name = engine_strndup(name.data(), name.size());
        if (t.name == nullptr) return false;
        if (description) {
            t.description = engine_strndup(description->data(), std::min(description->size(), text_max));
            if (t.description == nullptr) return false;
        }
        // Counted only once its strings are in place. After a failure the slot is filled again or
        // freed with the family.
        ++f->tagCount;
        return true;
    }

    bool has_family() const { return last_ != nullptr; }
    // Tells a refused width from a failed allocation, for both of which set_width returns false.
    bool refused() const { return refused_; }

    // Appends a mapping line of the definitions (no terms); false when memory runs out.
    bool add_mapping(int value) {
        auto* m = static_cast<QEngTagMapping*>(qeng_internal_calloc(1, sizeof(QEngTagMapping)));
        if (m == nullptr) return false;
        m->mapValue = value;
        if (mappings_last_ == nullptr)
            mappings_ = m;
        else
            mappings_last_->next = m;
        mappings_last_ = m;
        return true;
    }
    // Applies to the mapping added last. If a key has several values, each overwrites the one
    // before.
    void set_expression(std::string_view expr) {
        if (mappings_last_ == nullptr) return;
        expr = expr.substr(0, text_max);
        std::memcpy(mappings_last_->expression, expr.data(), expr.size());
        mappings_last_->expression[expr.size()] = '\0';
    }

    // The list with bits assigned, or null when it was refused, has no family, has a
    // family without a width, or memory runs out.
    QEngTagFamily* finish() {
        // Taken out of the builder first, so that the destructor cannot free them again once the
        // families own them.
        QEngTagMapping* maps = mappings_;
        mappings_ = nullptr;
        if (!first_ || refused_) {
            free_mappings(maps);
            return nullptr;
        }
        first_->mappings = maps;  // freed with the families from here on
        for (QEngTagFamily* f = first_.get(); f != nullptr; f = f->next)
            if (f->tags == nullptr) {
                QEngError("Tag definitions: family <%s> has no nbits line\n", f->name);
                return nullptr;
            }
        // Runs last because a family's offset depends on the widths of all the families before it.
        if (!assign_bits(first_.get())) return nullptr;
        return first_.release();
    }

    // Frees the mappings of a builder that was given up before finish; the families go with
    // first_.
    ~Builder() { free_mappings(mappings_); }
    Builder() = default;
    // A copy would free the same mappings twice.
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

private:
    // Lays the families out from the lowest bit up and fills the unnamed values. In the built-in
    // text Function takes bits 0 to 2, ColorIntent 3 to 5 and Color 6 to 8, so Color has valueMask
    // 7 and placedMask 0x1C0. Its third tag, Gray, has value 3 and valueBits 3 << 6 = 0xC0.
    static bool assign_bits(QEngTagFamily* first) {
        int offset = 0;
        for (QEngTagFamily* f = first; f != nullptr; f = f->next) {
            f->offset = offset;
            f->valueMask = (1u << f->nbits) - 1u;
            // The offset stays below 32: set_width keeps the sum of the widths within 32, and each
            // family takes at least one bit.
            f->placedMask = f->valueMask << offset;
            const int values = static_cast<int>(f->valueMask);
            int user = 0;
            for (int k = 0; k < values; ++k) {
                QEngTag& t = f->tags[k];
                // The numbering starts at User0 wherever the named tags end: after Color's four
                // tags, value 5 is User0 and value 7 is User2.
                if (k >= f->tagCount) {
                    const std::string name = "User" + std::to_string(user++);
                    t.name = engine_strdup(name.c_str());
                    if (t.name == nullptr) return false;
                }
                t.value = k + 1;
                t.valueBits = static_cast<uint32_t>(k + 1) << offset;
                t.placedMask = f->placedMask;
                // Borrowed from the family, not a copy.
                t.familyName = f->name;
                t.hash = QEngTagNameHash(t.name);
            }
            // Raised only now, because the loop above needs the old count to tell named tags from
            // values to fill.
            f->tagCount = values;
            offset += f->nbits;
            // Rewritten for each family, so it ends up pointing at the final one. Only the first
            // family's field is set.
            first->last = f;
        }
        return true;
    }

    // Owns the chain; last_ points into it, at the family that widths and tags go to.
    FamiliesPtr first_;
    QEngTagFamily* last_ = nullptr;
    QEngTagMapping* mappings_ = nullptr;
    QEngTagMapping* mappings_last_ = nullptr;
    int total_bits_ = 0;
    bool refused_ = false;
};


// Gives the end of the stream and a failed read alike as -1. The stream stays the caller's to
// close.
class StreamSource final : public textdata::ByteSource {
public:
    explicit StreamSource(QEngIO* io) : io_(io) {}
    int get() override {
        unsigned char c = 0;
        return io_->read(io_, &c, 1) == 1 ? c : -1;
    }

private:
    QEngIO* io_;
};

// Reads a tag-definition text token by token. Null when refused, empty or out of memory.
QEngTagFamily* read_definitions(textdata::ByteSource& in) {
    Builder b;
    // Starts off, so a text that has no TagDefinitions item is still read as families. Items of
    // other names leave it as it is.
    bool mappings_mode = false;
    std::string label, text;
    for (;;) {
        const int kind = textdata::read_token(in, text, false);
        if (kind == QENG_UCM_END || kind == QENG_UCM_ERROR) break;
        if (text.size() > word_max) text.resize(word_max);
        switch (kind) {
        case QENG_UCM_ITEM:
            if (same_name(text, "TagDefinitions") || same_name(text, "QEngTagDefinitions")) mappings_mode = false;
            else if (same_name(text, "Mappings")) mappings_mode = true;
            break;
        case QENG_UCM_SECTION:
            // Section names among the mappings, such as Default, are dropped, so the mappings of
            // several sections form one list.
            if (!mappings_mode && !b.add_family(text)) return nullptr;
            break;
        case QENG_UCM_KEY:
            // Kept for the values that follow, which are read according to the last key seen.
            label = text;
            if (mappings_mode && !b.add_mapping(static_cast<int>(leading_decimal(text)))) return nullptr;
            break;
        case QENG_UCM_VALUE:
        case QENG_UCM_STRING:
            if (mappings_mode) {
                b.set_expression(text);
            } else if (same_name(label, "nbits")) {
                if (!b.set_width(leading_decimal(text)) && b.refused()) return nullptr;
            } else if (same_name(label, "tag")) {
                // The first word is the name, the second the description, and the rest is ignored:
                // OrvelRed "255 0 0" gives the description 255 0 0 without its quotes. A value
                // without a word adds no tag.
                std::string_view rest = text;
                const auto name = next_word(rest, word_max);
                if (name && !b.add_tag(*name, next_word(rest, word_max))) return nullptr;
            }
            break;
        default:
            break;
        }
        if (b.refused()) return nullptr;
    }
    return b.finish();
}

// Definitions of a header's "TagDefinitions": one family per field, "Name.N" (no dot:
// width 1), the value's words tags ("name" or "name=description"). Names beyond the
// family's 2^N - 1 values are dropped.
QEngTagFamily* header_definitions(const QEngUserCMData* section) {
    Builder b;
    for (const QEngUserCMData* key = section->child; key != nullptr; key = key->next) {
        if (key->kind != QENG_UCM_KIND_KEY) continue;
        const std::string_view k = std::string_view(key->text, static_cast<std::size_t>(key->length)).substr(0, text_max);
        const std::size_t dot = k.find('.');
        // Without a dot the whole key is the name. A key Logo.2 makes a family Logo of 2 bits with
        // room for three tags.
        if (!b.add_family(k.substr(0, dot))) return nullptr;
        // A dot with no number after it reads as width 0, which set_width refuses.
        const long long nbits = dot == std::string_view::npos ? 1 : leading_decimal(k.substr(dot + 1));
        if (!b.set_width(nbits)) return nullptr;
        std::string_view rest = field_value(key);
        while (const auto word = next_word(rest, text_max)) {
            // The word Red=warm gives the tag Red the description warm; Red= gives it an empty
            // one, and Red alone none.
            const std::size_t eq = word->find('=');
            std::optional<std::string> description;
            if (eq != std::string::npos) description = word->substr(eq + 1);
            if (!b.add_tag(std::string_view(*word).substr(0, eq), description)) return nullptr;
        }
    }
    return b.finish();
}

// The built-in text serves only when no file is found. A file that is found decides: if it cannot
// be opened or its definitions are refused, the result is null.
QEngTagFamily* read_default_file(const char* name, bool& unreadable) {
    unreadable = false;
    engine_ptr<char> found{QEngFindFile(name != nullptr ? name : default_file, nullptr, nullptr)};
    if (!found) {
        StringSource in(builtin_text);
        return read_definitions(in);
    }
    QEngIO* io = QEngIO_FileName(found.get(), "r");
    if (io == nullptr) {
        unreadable = true;
        return nullptr;
    }
    StreamSource in(io);
    QEngTagFamily* defs = read_definitions(in);
    io->close(io);
    return defs;
}

// Takes over the list; the holder's first reference goes to the caller.
Defs* make_holder(QEngTagFamily* first) {
    auto d = std::make_unique<Defs>();
    d->first = first;
    return d.release();  // owned by its references from here on
}

// Installs first as the definitions in force; the caller holds defs_mutex.
void install_locked(QEngTagFamily* first) {
    Defs* old = in_force;
    // Made before the old holder is released: if the allocation throws, the old definitions stay
    // in force.
    in_force = first != nullptr ? make_holder(first) : nullptr;
    // Drops only the process's reference. The old list is freed here if no tag set or running call
    // still holds one.
    release(old);
}

const QEngTagFamily* find_in(const QEngTagFamily* defs, std::string_view name) {
    name = name.substr(0, text_max);
    const std::string n(name);
    const int h = QEngTagNameHash(n.c_str());
    // The hash only narrows the search. It leaves out blanks and punctuation, so "Line Art" and
    // LineArt hash alike, and same_name decides.
    for (const QEngTagFamily* f = defs; f != nullptr; f = f->next)
        if (f->hash == h && f->name != nullptr && same_name(f->name, name)) return f;
    return nullptr;
}

}  // namespace

// Reads blanks, one sign and then digits up to the first other character: "12abc" gives 12, "-3"
// gives -3, and text without leading digits gives 0. Large numbers stop at INT_MAX, so the next
// multiplication by ten cannot overflow.
long long leading_decimal(std::string_view s) {
    long long v = 0;
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const bool negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = std::min<long long>(v * 10 + (s[i] - '0'), INT_MAX);
    return negative ? -v : v;
}

void store_key(const Key& k, int* channel, int* start, int* width, int* value) {
    if (channel != nullptr) *channel = k.channel;
    if (start != nullptr) *start = k.start;
    if (width != nullptr) *width = k.width;
    if (value != nullptr) *value = k.value;
}

// The casts are needed because tolower is undefined for negative values, which a plain char may
// hold.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A view into the header's own text, valid only while the header is. It is empty when the field
// has no value, and only the field's first child is read.
std::string_view field_value(const QEngUserCMData* key) {
    if (key == nullptr || key->child == nullptr || key->child->text == nullptr) return {};
    return {key->child->text, static_cast<std::size_t>(key->child->length)};
}

// Looks at the top level only and returns the first match, so a second section of the same name
// has no effect.
const QEngUserCMData* find_section(const QEHdr* hdr, const char* name) {
    for (const QEngUserCMData* s = hdr; s != nullptr; s = s->next)
        if (s->kind == QENG_UCM_KIND_SECTION && s->text != nullptr &&
            same_name(std::string_view(s->text, static_cast<std::size_t>(s->length)), name))
            return s;
    return nullptr;
}

// Call it with a reference already held or under defs_mutex; otherwise the last reference could go
// before the count is raised.
Defs* retain(Defs* d) {
    if (d != nullptr) d->refs.fetch_add(1);
    return d;
}

void release(Defs* d) {
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last
    // reference.
    if (d == nullptr || d->refs.fetch_sub(1) != 1) return;
    free_families(d->first);
    std::unique_ptr<Defs> gone(d);
}

// Borrowed: valid while the caller keeps its reference to the holder.
const QEngTagFamily* families(const Defs* d) { return d != nullptr ? d->first : nullptr; }

// Returns a reference that the caller must release, or null when nothing is in force. Loading
// under the mutex keeps two first callers from both reading the file. A load that fails leaves
// nothing in force, so the next call with load set tries again.
Defs* acquire_in_force(bool load) {
    std::lock_guard<std::mutex> hold(defs_mutex);
    if (in_force == nullptr && load) {
        bool unreadable = false;
        install_locked(read_default_file(nullptr, unreadable));
    }
    return retain(in_force);
}

// Filled on first request and kept in the first family, so that later calls get the same list and
// free_families frees it. The mutex is needed because several tag sets may share the holder.
QEngTagMapping* mappings_or_noop(Defs* d) {
    if (d == nullptr || d->first == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(defs_mutex);
    if (d->first->mappings == nullptr) d->first->mappings = QEngNoopTagMapping();
    return d->first->mappings;
}

Defs* replace_from_header(QEHdr* hdr) {
    const QEngUserCMData* section = find_section(hdr, tag_definitions_section);
    if (section == nullptr) return nullptr;
    // Parsed before the mutex is taken, so other threads are not held up. Refused definitions
    // leave those in force as they were.
    QEngTagFamily* defs = header_definitions(section);
    if (defs == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(defs_mutex);
    install_locked(defs);
    // A second reference, for the caller, beside the process's own.
    return retain(in_force);
}

const QEngTagFamily* find_family(const QEngTagFamily* defs, std::string_view name) { return find_in(defs, name); }

// Color.Gray of the built-in text gives mask 0x1C0 and bits 0xC0, while Color alone gives the same
// mask but no tag's bits. Edge, a one-bit family at bit 26, gives 0x4000000 for both, just as
// Edge.Yes does.
Resolved resolve_name(const QEngTagFamily* defs, std::string_view name) {
    name = name.substr(0, text_max);
    const std::size_t dot = name.find('.');
    const QEngTagFamily* f = find_in(defs, name.substr(0, dot));
    Resolved r;
    if (f == nullptr || f->tags == nullptr) return r;
    if (dot == std::string_view::npos) {
        if (f->nbits == 1) {
            // A one-bit family has one tag, which its name alone stands for.
            r.mask = f->tags[0].placedMask;
            r.bits = f->tags[0].valueBits;
            r.description = f->tags[0].description;
        } else {
            r.mask = f->placedMask;
        }
        r.found = true;
        return r;
    }
    const std::string tag(name.substr(dot + 1));
    const int h = QEngTagNameHash(tag.c_str());
    for (int k = 0; k < f->tagCount; ++k) {
        const QEngTag& t = f->tags[k];
        if (t.hash == h && t.name != nullptr && same_name(t.name, tag)) {
            r.mask = t.placedMask;
            r.bits = t.valueBits;
            r.description = t.description;
            r.found = true;
            return r;
        }
    }
    return r;
}

// Joins the terms by OR: Function.Text+Color.Black has masks 0x7 and 0x1C0 and bits 0x2 and 0x40,
// so it gives mask 0x1C7 and bits 0x42. The description is that of the first term that has one.
Resolved resolve_expr(const QEngTagFamily* defs, std::string_view expr) {
    expr = expr.substr(0, text_max);
    Resolved all;
    for (std::size_t at = 0;;) {
        const std::size_t plus = expr.find('+', at);
        const Resolved one = resolve_name(defs, expr.substr(at, plus == std::string_view::npos ? plus : plus - at));
        // One unknown term fails the whole expression; nothing of the terms before it is kept.
        if (!one.found) return Resolved{};
        all.mask |= one.mask;
        all.bits |= one.bits;
        if (all.description == nullptr) all.description = one.description;
        all.found = true;
        if (plus == std::string_view::npos) break;
        at = plus + 1;
    }
    return all;
}

// Cuts the first word off s. A word in double quotes may hold blanks and has no escapes; without a
// closing quote it runs to the end. An empty pair of quotes is an empty word, while nullopt means
// that no word is left.
std::optional<std::string> next_word(std::string_view& s, std::size_t limit) {
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size()) {
        s = {};
        return std::nullopt;
    }
    const std::string_view all = s;
    std::size_t begin = i, end = i, resume = 0;
    if (all[i] == '"') {
        begin = i + 1;
        end = all.find('"', begin);
        if (end == std::string_view::npos) end = all.size();
        resume = end < all.size() ? end + 1 : end;
    } else {
        while (end < all.size() && !std::isspace(static_cast<unsigned char>(all[end]))) ++end;
        resume = end;
    }
    // Moves past the whole word even when limit shortens what is returned, so the cut part is not
    // taken for the next word.
    s = all.substr(resume);
    return std::string(all.substr(begin, std::min(end - begin, limit)));
}

// Reads channel.start-last.value, where the last bit and the value may be left out. "ch3.2-4.5"
// gives channel 3, start 2, width 3 and value 5.
std::optional<Key> parse_key(std::string_view key) {
    if (key.empty()) return std::nullopt;
    const std::size_t dot1 = key.find('.');
    if (dot1 == std::string_view::npos) return std::nullopt;
    const std::size_t dot2 = key.find('.', dot1 + 1);
    const std::string_view first = key.substr(0, dot1);
    const std::string_view second =
        key.substr(dot1 + 1, dot2 == std::string_view::npos ? std::string_view::npos : dot2 - dot1 - 1);
    const std::string_view third = dot2 == std::string_view::npos ? std::string_view{} : key.substr(dot2 + 1);
    // Digits are read wherever they stand ("ch3" gives 3); numbers past 32 bits saturate.
    auto digits = [](std::string_view s, bool& any) {
        long long v = 0;
        any = false;
        for (char c : s)
            if (c >= '0' && c <= '9') {
                v = std::min<long long>(v * 10 + (c - '0'), INT_MAX);
                any = true;
            }
        return v;
    };
    bool any = false;
    const long long channel = digits(first, any);
    const std::size_t dash = second.find('-');
    bool start_any = false;
    const long long start = digits(second.substr(0, dash), start_any);
    long long last = 0;
    if (dash != std::string_view::npos) {
        last = digits(second.substr(dash + 1), any);
    } else {
        // Without a dash a number means that one bit: "3.2" has start 2 and width 1. A middle part
        // without digits means the whole byte, start 0 and width 8.
        last = start_any ? start : 7;
    }
    // Turns negative or zero when the range runs backwards: "4-2" gives -1, which is refused
    // below. "6-8" gives 3, which is refused because 6 + 3 passes 8.
    const long long width = last - start + 1;
    // The value when there is no third part; a third part without digits gives 0 instead.
    long long value = 1;
    if (!third.empty()) value = digits(third, any);
    // A channel past the set's tables or a run outside the byte would index past them.
    if (channel >= channels || width < 1 || start + width > 8) return std::nullopt;
    Key k;
    k.channel = static_cast<int>(channel);
    k.start = static_cast<int>(start);
    k.width = static_cast<int>(width);
    k.value = static_cast<int>(value);
    return k;
}

}  // namespace imgforge::tags

using namespace imgforge;
using namespace imgforge::tags;

namespace {

// A reference to the definitions in force for the length of a call.
class InForce {
public:
    // The reference keeps the families alive if another thread replaces the definitions during the
    // call. With load false and nothing in force the list is null, and no name is found.
    explicit InForce(bool load) : d_(acquire_in_force(load)) {}
    ~InForce() { release(d_); }
    // A copy would release the same reference twice.
    InForce(const InForce&) = delete;
    InForce& operator=(const InForce&) = delete;
    const QEngTagFamily* families() const { return imgforge::tags::families(d_); }

private:
    Defs* d_;
};

// Callers pass null for results they do not want. It also runs for names that were not found, so
// the outputs are overwritten then too.
void store_resolved(const Resolved& r, uint32_t* mask, uint32_t* bits, const char** description) {
    if (mask != nullptr) *mask = r.mask;
    if (bits != nullptr) *bits = r.bits;
    if (description != nullptr) *description = r.description;
}

}  // namespace

extern "C" {

// The name counts only while nothing is in force; otherwise the present list is returned. The list
// stays owned by its holder, so the caller must not free it.
IMGFORGE_API QEngTagFamily* QEngLoadDefaultTagDefs(const char* name) {
    return guard_or<QEngTagFamily*>(nullptr, [&]() -> QEngTagFamily* {
        std::lock_guard<std::mutex> hold(defs_mutex);
        if (in_force == nullptr) {
            bool unreadable = false;
            install_locked(read_default_file(name, unreadable));
        }
        return in_force != nullptr ? in_force->first : nullptr;
    });
}

// Takes no reference: the pointer holds only until the definitions are replaced or released,
// unless a tag set keeps them.
IMGFORGE_API QEngTagFamily* QEngExportTagDefinitions(void) {
    std::lock_guard<std::mutex> hold(defs_mutex);
    return in_force != nullptr ? in_force->first : nullptr;
}

// Takes over defs, which the caller must not free afterwards. Null leaves nothing in force.
IMGFORGE_API QEngTagFamily* QEngSetTagDefs(QEngTagFamily* defs) {
    return guard_or<QEngTagFamily*>(defs, [&]() -> QEngTagFamily* {
        std::lock_guard<std::mutex> hold(defs_mutex);
        // Installing the same list again would release its holder, which could free the very list
        // being installed.
        if (in_force != nullptr && in_force->first == defs) return defs;
        install_locked(defs);
        return defs;
    });
}

// Tag sets built over the definitions keep them through their own references. The next call that
// loads reads the file or the built-in text again.
IMGFORGE_API void QEngReleaseTagDefinitions(void) {
    std::lock_guard<std::mutex> hold(defs_mutex);
    install_locked(nullptr);
}

IMGFORGE_API const char* __QEngGetSegmentationTagsFile_segmentation_tags(void) { return builtin_text; }

IMGFORGE_API int QEngOmegaAllowZeroTag(void) { return 0; }

// The list belongs to the caller, who either frees it with QEngFreeTagDefinitions or hands it over
// to QEngSetTagDefs.
IMGFORGE_API QEngTagFamily* QEngReadTagDefsText(const char* text) {
    if (text == nullptr) return nullptr;
    return guard_or<QEngTagFamily*>(nullptr, [&] {
        StringSource in(text);
        return read_definitions(in);
    });
}

IMGFORGE_API void QEngFreeTagDefinitions(QEngTagFamily* defs) { free_families(defs); }

// Leaves out blanks and punctuation and ignores case, so line_art and LineArt get one hash. Null,
// or a name with nothing left, gives -1. Equal hashes do not prove equal names.
IMGFORGE_API int QEngTagNameHash(const char* name) {
    if (name == nullptr) return -1;
    std::string kept;
    for (const char* p = name; *p != 0; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (std::isspace(c) || std::ispunct(c)) continue;
        kept += static_cast<char>(std::toupper(c));
    }
    if (kept.empty()) return -1;
    return QEngHashBytes(kept.data(), kept.size());
}

IMGFORGE_API int QEngResolveTagName(const char* name, uint32_t* placedMask, uint32_t* valueBits,
                                    const char** description) {
    return guard_or(0, [&] {
        // Does not load definitions: until some other call has put them in force, every name is
        // unknown. The description points into the definitions and is not a copy, so it lasts only
        // as long as they do.
        InForce defs(false);
        const Resolved r = name != nullptr ? resolve_name(defs.families(), name) : Resolved{};
        store_resolved(r, placedMask, valueBits, description);
        return r.found ? 1 : 0;
    });
}

IMGFORGE_API int QEngResolveTagExpr(const char* expr, uint32_t* placedMask, uint32_t* valueBits,
                                    const char** description) {
    return guard_or(0, [&] {
        InForce defs(false);
        const Resolved r = expr != nullptr ? resolve_expr(defs.families(), expr) : Resolved{};
        store_resolved(r, placedMask, valueBits, description);
        return r.found ? 1 : 0;
    });
}

// An expression that does not resolve still gets a description block; null means that memory ran
// out or the call failed.
IMGFORGE_API QEngTagDescription* QEngTagNameToDescription(const char* expr) {
    return guard_or<QEngTagDescription*>(nullptr, [&]() -> QEngTagDescription* {
        auto d = engine_calloc<QEngTagDescription>();
        if (!d) return nullptr;
        InForce defs(false);
        const Resolved r = expr != nullptr ? resolve_expr(defs.families(), expr) : Resolved{};
        d->valueBits = r.bits;
        d->description = r.description;
        d->placedMask = r.mask;
        // The lowest bit of the mask: 6 for Color's 0x1C0. A zero mask is tested first because
        // __builtin_ctz is undefined for it.
        d->shift = r.mask != 0 ? __builtin_ctz(r.mask) : 0;
        return d.release();
    });
}

IMGFORGE_API int QEngNextTagWord(const char** text, char* word, size_t size) {
    if (text == nullptr || *text == nullptr || word == nullptr || size == 0) return 0;
    return guard_or(0, [&] {
        std::string_view s(*text);
        // One byte of word is kept for the terminator. At the end of the text next_word leaves a
        // view with null data, which the next line turns into a pointer to the terminator, so
        // further calls keep returning 0.
        const auto w = next_word(s, size - 1);
        *text = s.data() != nullptr ? s.data() : *text + std::strlen(*text);
        if (!w) {
            word[0] = '\0';
            return 0;
        }
        std::memcpy(word, w->data(), w->size());
        word[w->size()] = '\0';
        return 1;
    });
}

// Writes the outputs only when the key is accepted; on 0 they keep what they held.
IMGFORGE_API int QEngParseTagDescription(const char* key, int* channel, int* start, int* width, int* value) {
    if (key == nullptr) return 0;
    return guard_or(0, [&] {
        const auto k = parse_key(key);
        if (!k) return 0;
        store_key(*k, channel, start, width, value);
        return 1;
    });
}

}  // extern "C"
