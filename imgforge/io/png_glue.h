// The binding of the PNG reader and writer to libpng: the error and warning functions
// that libpng's structures carry, and run(), the one routine that calls into libpng.
//
// libpng reports an error by calling the error function, which must not return. Ours
// records libpng's message on the operation's state (code 0) and jumps back to the
// recovery point that run() set in libpng's structure. run() holds no object with a
// destructor, and the call it runs must not either (the jump skips their frames); after
// a jump the structure is marked failed, so a broken decoder or encoder is never called
// again.
#pragma once

#include <csetjmp>
#include <cstdio>

#include <png.h>

#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge::io::pngglue {

// What libpng's error pointer leads to: the state that takes the message and whether
// warnings are shown.
struct Context {
    QEngState* state = nullptr;
    bool debug = false;
    bool failed = false;  // an error ended a call; the structure is not used again
};

[[noreturn]] inline void on_error(png_structp png, png_const_charp text) {
    auto* c = static_cast<Context*>(png_get_error_ptr(png));
    QEngSetError(c->state, 0, "%s", text != nullptr ? text : "libpng error");
    png_longjmp(png, 1);
}

// Warnings never fail an operation; they are shown with "debug:" only.
inline void on_warning(png_structp png, png_const_charp text) {
    auto* c = static_cast<Context*>(png_get_error_ptr(png));
    if (c->debug) std::fprintf(stderr, "%s\n", text != nullptr ? text : "");
}

// Runs call, which calls into libpng with png. True when it returned; false when libpng
// failed (the message is on the state) or had failed before.
template <class Call>
[[nodiscard]] bool run(Context& c, png_structp png, Call&& call) {
    if (c.failed || png == nullptr) return false;
    if (setjmp(png_jmpbuf(png)) != 0) {
        c.failed = true;
        return false;
    }
    call();
    return true;
}

}  // namespace imgforge::io::pngglue
