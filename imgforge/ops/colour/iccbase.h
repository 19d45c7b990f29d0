// ICC profile application with Little CMS: the handles both ICC operations hold, the
// library's message handler, and iccbase's recognition of the maker's profiles.
#pragma once

#include <memory>

#include "core/owned.h"
#include "qeng_color.h"
#include "qeng_desc.h"

namespace imgforge::colour_ops {

// Owners of a Little CMS profile and transform (held as the library's void handles).
struct ProfileClose {
    void operator()(void* p) const noexcept;
};
using Profile = opkit::Owned<void, ProfileClose>;
struct TransformDelete {
    void operator()(void* t) const noexcept;
};
using Transform = opkit::Owned<void, TransformDelete>;

// Little CMS keeps one message handler per process; every ICC operation installs the same
// one, which hands the library's messages to the engine's debug output.
void install_log_handler();

// The colour space a profile of the maker stands for: its description begins "Orvel" (any
// case) and names a colour keyword two characters after its ';'. 0 for any other profile.
QEngColor recognised_colour(void* profile);

}  // namespace imgforge::colour_ops
