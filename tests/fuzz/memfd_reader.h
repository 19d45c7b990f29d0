// Runs a reader operation over fuzz input held in a memfd (so that the reader can seek),
// through its last chunk or its first error; a run that neither fails nor ends traps.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_reach.h"

namespace fuzzmemfd {

// The file's bytes as "fd:i" (or under specifier: the descriptor for an ":i" specifier such as
// "fid:i", else the memfd's /proc path), then the entries of more (each a specifier, its
// values and the null word).
inline void run_reader(const char* name, const std::uint8_t* data, std::size_t size, std::vector<QEngWord> more,
                       const char* specifier = "fd:i") {
    static const bool started = QEngineDisableRegistryLoad(1),
                      ok = QEngineInit() == 1 && QEngineRegister(nullptr) == 1;
    (void)started;
    if (!ok) return;
    const int fd = memfd_create(name, 0);
    if (fd < 0) return;
    if (write(fd, data, size) != ssize_t(size) || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return;
    }
    int descriptor = fd;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const std::string name_of(specifier);
    const bool by_descriptor = name_of.size() > 2 && name_of.compare(name_of.size() - 2, 2, ":i") == 0;
    std::vector<QEngWord> argv = {QEngWord(specifier), by_descriptor ? QEngWord(&descriptor) : QEngWord(path.c_str()), 0};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName(name, argv.data(), &st) == 1) {
        fuzzreach::mark();
        // A reader that marks no last chunk delivers the scanlines its header announces.
        const long long announced = st->outHeaders != nullptr && st->outHeaders[0] != nullptr &&
                                            st->outHeaders[0]->dimCount >= 2
                                        ? st->outHeaders[0]->dims[1]
                                        : -1;
        long long lines = 0;
        for (int turn = 0;; ++turn) {
            if (turn > 2000000) __builtin_trap();
            if (QEngCallProcess(st) != 1) break;
            if (st->outChunks[0]->flags & QENG_CHUNK_LAST) break;
            lines += st->outChunks[0]->lines;
            if (announced >= 0 && lines >= announced) break;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    close(fd);
}

}  // namespace fuzzmemfd
