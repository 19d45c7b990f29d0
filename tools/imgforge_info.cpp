// Reports what the engine offers. Usage: imgforge-info
#include <cstdio>

#include "qeng.h"

int main() {
    void* probe = qeng_internal_malloc(16);
    const bool memory_ok = probe != nullptr;
    qeng_internal_free(probe);
    QEngPrintf("imgforge: engine memory %s, messages ready\n", memory_ok ? "ready" : "failed");
    return memory_ok ? 0 : 1;
}
