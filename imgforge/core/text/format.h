// The engine's formatting core: one parser of directives into a table of at most 64
// parameter slots, an output driver over a put-character sink and an input driver over a
// get-character source. The exported printf and scanf families are thin front ends.
#pragma once

#include <bitset>
#include <cstdarg>
#include <cstdint>
#include <string_view>
#include <vector>

#include "qeng_locale.h"

namespace imgforge::format {

constexpr std::size_t max_slots = 64;

enum Flag : unsigned {
    flag_space = 1,
    flag_plus = 2,
    flag_minus = 4,
    flag_alt = 8,
    flag_zero = 16,
    flag_suppress = 32,  // input "*"
};

enum class Size { none, h, hh, l, ll, L };

struct Directive {
    char conv = 0;                 // conversion letter; '%' for "%%"
    unsigned flags = 0;
    int width = -1;                // -1: none
    int precision = -1;            // -1: none
    int base = 0;                  // 0: the conversion's own
    Size size = Size::none;
    int width_slot = -1, precision_slot = -1, base_slot = -1, value_slot = -1;
    std::bitset<256> set;          // scan set, inversion applied
};

// Text copied or matched, then (unless it is the last piece) one directive.
struct Piece {
    std::string_view literal;
    bool has_directive = false;
    Directive d;
};

enum class SlotKind { star, sint, uint, real, character, text, pointer, target };

struct Slot {
    SlotKind kind = SlotKind::star;
    Size size = Size::none;
    union {
        long long i;
        unsigned long long u;
        double d;
        const char* s;
        void* p;
    };
    Slot() : i(0) {}
};

struct Parsed {
    std::vector<Piece> pieces;
    std::vector<Slot> slots;
};

enum class Direction { output, input };

// False when the format is invalid: an unknown modifier or conversion, "hhh", "lll", more
// than 64 slots, a base above 36 (or below 2), a bad scan set, or "[" on output.
bool parse(const char* format, Direction dir, Parsed& out);

// Where argument values or target addresses come from: a variable argument list when va
// is set, else an array of references (null: all references null).
struct Args {
    va_list* va = nullptr;
    void* const* refs = nullptr;
};

// Takes every slot's value from args in slot order. False when an argument reference
// needed for a value is null.
bool fetch(Parsed& p, Args args);

class Sink {
public:
    virtual void put(char c) = 0;

protected:
    ~Sink() = default;
};

class Source {
public:
    // The next byte, or -1 at the end.
    virtual int get() = 0;
    // Called once at the end when a byte was read ahead but not consumed.
    virtual void give_back() {}

protected:
    ~Source() = default;
};

// Runs a parsed and fetched format. Returns the number of characters produced.
long long print(const QEngLocale& loc, const Parsed& p, Sink& sink);

// Runs a parsed and fetched format. Returns the assignments made, or -1 when the input
// ended before the first one.
int scan(const QEngLocale& loc, const Parsed& p, Source& src);

}  // namespace imgforge::format
