// Settings file reader of the bit-level library: any bytes load without a crash or leak,
// and every node it keeps is well formed.
#include "ipwstate.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_reach.h"
#include "raster_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    // The reader takes a file name: one in-memory file per process, rewritten per input.
    static const int fd = memfd_create("ipwsettings_fuzz", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
    if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    IPWState* st = fuzzraster::new_state();
    if (st == nullptr) return 0;
    const IPErrorCode rc = ipwLoadSettings(st, path.c_str());
    if (rc != IPS_OK && rc != IPF_EARLY_END && rc != IPF_READ_ERROR) std::abort();
    if (st->settings != nullptr) fuzzreach::mark();
    for (const SettingsNode* n = st->settings; n; n = n->next) {
        // Names are zero-terminated within the file's bytes.
        if (!n->name || std::strlen(n->name) > size) std::abort();
        if (n->value) ipwGetEnv(st, n->name);
    }
    ipwDestroyState(&st);
    return 0;
}
