// Writes the watchnames seeds: the bytes of real change reads of the platform's folder
// watch over a scratch folder, one seed a read (an arrival, a rename, a removal, a burst).
// Run: make_watchnames_seeds <scratch folder> <seed folder>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "briskplat.h"

namespace fs = std::filesystem;

// Widens each char to one UTF-16 unit without decoding, so paths must be ASCII: a two-byte UTF-8
// letter would become two units.
static std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const fs::path scratch = argv[1], seeds = argv[2];
    // Deletes everything already in the scratch folder, so name one whose contents can be lost.
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    fs::create_directories(seeds);
    std::string p = scratch.string();
    for (char& c : p)
        if (c == '/') c = '\\';
    // Opening a folder needs the backup-semantics flag; the overlapped flag lets a read stay
    // pending while this same thread makes the changes.
    HANDLE folder = CreateFileW(wide(p).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return 1;
    HANDLE event = CreateEventW(nullptr, 1, 0, nullptr);
    // Order matters: the rename needs the first step's file, and the removal needs the renamed
    // one.
    const std::vector<std::function<void()>> steps = {
        [&] { std::ofstream(scratch / "scan.pdf") << "x"; },
        [&] { fs::rename(scratch / "scan.pdf", scratch / "Scan.PDF"); },
        [&] { fs::remove(scratch / "Scan.PDF"); },
        [&] { fs::create_directory(scratch / "job7.lck"); fs::create_directory(scratch / "job7.qsm"); fs::remove(scratch / "job7.lck"); },
        [&] { for (int i = 0; i < 20; ++i) std::ofstream(scratch / ("a.b" + std::to_string(i) + ".tif")) << "x"; },
    };
    int n = 0;
    for (const auto& step : steps) {
        // 32-bit elements give the DWORD alignment the change read requires; 16 * 1024 of them
        // make 65536 bytes.
        std::vector<uint32_t> buf(16 * 1024);
        OVERLAPPED ov{};
        ov.hEvent = event;
        // The event is manual-reset, so a completed read leaves it signalled until cleared here.
        ResetEvent(event);
        if (!ReadDirectoryChangesW(folder, buf.data(), DWORD(buf.size() * 4), 0,
                                   FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME, nullptr, &ov, nullptr))
            return 1;
        // Runs only once the read is pending, so its changes have a buffer to land in.
        step();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        DWORD bytes = 0;
        // The last argument makes this wait for completion; bytes then limits the seed to what was
        // filled, leaving out the buffer's zero tail.
        if (!GetOverlappedResult(folder, &ov, &bytes, 1)) return 1;
        std::ofstream(seeds / ("read-" + std::to_string(++n)), std::ios::binary)
            .write(reinterpret_cast<const char*>(buf.data()), bytes);
    }
    CloseHandle(event);
    CloseHandle(folder);
    return 0;
}
