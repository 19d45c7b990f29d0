// Argument vectors inside the engine: entry look-up, word counts, and the binding of
// QEngParseArgs over a bounded list of groups, for engine code that builds its groups as
// an array rather than as variadic arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/span.h"
#include "qeng_argv.h"

namespace imgforge {

// One code of a specifier, lower case: prefix 0 for a plain letter (i b f s h v), else
// 'p', 'w' or '#' with the letter after it.
struct ArgCode {
    char prefix;
    char letter;
};

// The codes after the colon in order; letters that make no code are left out. Nothing for
// a malformed specifier (no ':', a "#", "p" or "w" last, "w" with a letter other than i, f).
std::optional<std::vector<ArgCode>> arg_code_tokens(const char* spec);

// The name word of the first entry whose name equals spec (ASCII case ignored), or null.
const QEngWord* find_arg_entry(const QEngWord* argv, std::string_view spec);

// Words of the vector, the end word included.
std::size_t argv_word_count(const QEngWord* argv);

// Removes every entry whose name is one of names (null names skipped), as QEngRemoveArgs.
void remove_args(QEngWord* argv, span<const char* const> names);

// A specifier list with its codes decoded once, for code that binds many vectors against
// the same list (every operation's init binds against its descriptor's): a binding whose
// k-th group names the k-th specifier, the very text, takes its codes from here. May throw
// std::bad_alloc.
class DecodedSpecs {
public:
    struct Spec {
        const char* text;  // null for a malformed specifier (a binding decodes it itself)
        std::size_t bytes;
        std::size_t first_code;
        std::size_t code_count;
        int destinations;  // as arg_destination_count
    };
    DecodedSpecs() = default;
    explicit DecodedSpecs(const char* const* specs);
    std::size_t size() const { return specs_.size(); }
    const Spec& operator[](std::size_t k) const { return specs_[k]; }
    // Specifier k when its text is text, else null.
    const Spec* find(std::size_t k, const char* text) const {
        return k < specs_.size() && specs_[k].text == text ? &specs_[k] : nullptr;
    }
    const std::uint8_t* codes() const { return codes_.data(); }

private:
    std::vector<Spec> specs_;
    std::vector<std::uint8_t> codes_;  // of every specifier, in order
};

// QEngParseArgs with its groups in an array, without the end word: the groups end with the
// array, and a group cut short by it is malformed (0).
int parse_args(const QEngWord* argv, span<const QEngWord> groups);

// parse_args's result, and whether memory ran out while copying a text or a list (the
// exported call gives 0 for that and for a malformed specifier alike).
struct ArgsBinding {
    int result;
    bool out_of_memory;
};
// decoded, when given, holds the codes of the specifiers the groups name, in their order.
ArgsBinding bind_arg_groups(const QEngWord* argv, span<const QEngWord> groups,
                            const DecodedSpecs* decoded = nullptr);

// Destination words a specifier's codes take after its present flag (two for a "#" code,
// one for any other), or -1 for a malformed specifier.
int arg_destination_count(const char* spec);

}  // namespace imgforge
