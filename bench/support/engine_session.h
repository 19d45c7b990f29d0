// The engine started for a benchmark: without a registry file, its own descriptors
// registered; ended with the session.
#pragma once

#include "qeng_engine.h"
#include "qeng_library.h"

namespace benchsupport {

struct EngineSession {
    EngineSession() {
        QEngineDisableRegistryLoad(1);
        QEngineInit();
        QEngineRegister(nullptr);
    }
    ~EngineSession() {
        QEngineUnregister();
        QEngineEnd();
    }
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;
};

}  // namespace benchsupport
