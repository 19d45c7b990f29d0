// The engine a fuzz target runs in: started once per process, with no plug-ins loaded from
// the registry, so every input meets the same built-in operations.
#pragma once

#include "qeng_engine.h"
#include "qeng_library.h"

namespace fuzzengine {

// True once the engine has started and registered its operations; false when it could not.
inline bool ready() {
    static const bool ok = (QEngineDisableRegistryLoad(1), QEngineInit() == 1 && QEngineRegister(nullptr) == 1);
    return ok;
}

}  // namespace fuzzengine
