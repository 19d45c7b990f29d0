// Settings file reader of the bit-level library: any bytes load without a crash or leak,
// and every node it keeps is well formed.
#include "ipwstate.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    char path[] = "/tmp/ipwsettings_fuzz_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 0;
    const bool written = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (written) {
        IPWState* st = nullptr;
        if (ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                           &st) == IPS_OK) {
            const IPErrorCode rc = ipwLoadSettings(st, path);
            if (rc != IPS_OK && rc != IPF_EARLY_END && rc != IPF_READ_ERROR) std::abort();
            for (const SettingsNode* n = st->settings; n; n = n->next) {
                // Names are zero-terminated within the file's bytes.
                if (!n->name || std::strlen(n->name) > size) std::abort();
                if (n->value) ipwGetEnv(st, n->name);
            }
            ipwDestroyState(&st);
        }
    }
    unlink(path);
    return 0;
}
