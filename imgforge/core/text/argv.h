// Argument vectors inside the engine: entry look-up, word counts, and the binding of
// QEngParseArgs over a bounded list of groups, for engine code that builds its groups as
// an array rather than as variadic arguments.
#pragma once

#include <cstddef>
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

// QEngParseArgs with its groups in an array, without the end word: the groups end with the
// array, and a group cut short by it is malformed (0).
int parse_args(const QEngWord* argv, span<const QEngWord> groups);

// parse_args's result, and whether memory ran out while copying a text or a list (the
// exported call gives 0 for that and for a malformed specifier alike).
struct ArgsBinding {
    int result;
    bool out_of_memory;
};
ArgsBinding bind_arg_groups(const QEngWord* argv, span<const QEngWord> groups);

// Destination words a specifier's codes take after its present flag (two for a "#" code,
// one for any other), or -1 for a malformed specifier.
int arg_destination_count(const char* spec);

}  // namespace imgforge
