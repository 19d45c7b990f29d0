// Fuzzes readbmp over a file in memory (a memfd, so the reader can seek). The first byte
// picks the mode: bit 0 "incore:" (rows in file order), bit 1 "rgb:", bit 2 "noflip:", bit 3
// "nounpack:". Every call must end in an error or a last chunk; files declaring more than
// 2^22 pixels are left unread. Seeds: make_readbmp_seeds.sh.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_reach.h"

namespace {

// Pixels the information header declares, read as the reader reads them.
std::uint64_t declared_pixels(const uint8_t* p, size_t n) {
    if (n < 26) return 0;
    const auto le16 = [&](size_t at) { return std::uint64_t(p[at] | p[at + 1] << 8); };
    const auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
    if (le32(14) == 12) return le16(18) * le16(20);
    return le32(18) * le32(22);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 18)) return 0;
    if (declared_pixels(data + 1, size - 1) > (1u << 22)) return 0;
    static const bool started = QEngineDisableRegistryLoad(1),
                      ok = QEngineInit() == 1 && QEngineRegister(nullptr) == 1;
    (void)started;
    if (!ok) return 0;
    const int fd = memfd_create("readbmp_fuzz", 0);
    if (fd < 0) return 0;
    if (write(fd, data + 1, size - 1) != ssize_t(size - 1) || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return 0;
    }
    int descriptor = fd;
    std::vector<QEngWord> argv = {QEngWord("fd:i"), QEngWord(&descriptor), 0};
    const char* flags[] = {"incore:", "rgb:", "noflip:", "nounpack:"};
    for (int bit = 0; bit < 4; ++bit)
        if (data[0] & (1 << bit)) argv.insert(argv.end(), {QEngWord(flags[bit]), 0});
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName("readbmp", argv.data(), &st) == 1) {
        fuzzreach::mark();
        for (int turn = 0;; ++turn) {
            if (turn > 2000000) __builtin_trap();
            if (QEngCallProcess(st) != 1) break;
            if (st->outChunks[0]->flags & QENG_CHUNK_LAST) break;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    close(fd);
    return 0;
}
