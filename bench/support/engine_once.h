// The engine as the reader and writer benchmarks use it: started once, on first need, for
// the rest of the process (without a registry file, its own descriptors registered), and
// the argument words of the call protocol.
#pragma once

#include <vector>

#include "qeng_engine.h"
#include "qeng_library.h"
#include "qeng_types.h"

namespace benchsupport {

using Words = std::vector<QEngWord>;
inline QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

// True when the engine started.
inline bool engine_ready() {
    static const bool ok = QEngineDisableRegistryLoad(1) >= 0 && QEngineInit() == 1 && QEngineRegister(nullptr) == 1;
    return ok;
}

}  // namespace benchsupport
