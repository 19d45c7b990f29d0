// Fuzzes the user's PIN store and the still-image launch arguments. The first byte picks:
// 0, the bytes as the protected "OrvUserPIN" value read back by ReadUserPin (and a round
// trip of what it found); 1, the bytes as the unprotected value of earlier releases, which
// ReadUserPin protects again; 2, the bytes as program arguments split at zero bytes. The
// profile's key is the fixed one make_pinstore_seeds.py seals its seeds with.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "briskplat.h"
#include "clientfns.h"
#include "sti.h"

#include "fuzz_reach.h"

namespace {

void set_up_machine() {
    static bool done = false;
    if (done) return;
    done = true;
    char root[] = "/tmp/pinstore_fuzz_XXXXXX";
    if (mkdtemp(root) == nullptr) return;
    const std::string r = root;
    mkdir((r + "/Users").c_str(), 0700);
    mkdir((r + "/Users/alice").c_str(), 0700);
    for (const char* sub : {"/AppData", "/AppData/Roaming", "/AppData/Roaming/Microsoft", "/AppData/Roaming/Microsoft/Protect"})
        mkdir((r + "/Users/alice" + sub).c_str(), 0700);
    const std::string key = r + "/Users/alice/AppData/Roaming/Microsoft/Protect/briskplat.key";
    if (FILE* f = std::fopen(key.c_str(), "wb")) {
        for (int i = 0; i < 32; ++i) std::fputc(i, f);
        std::fclose(f);
    }
    chmod(key.c_str(), 0600);
    const std::string machine = r + "/machine";
    if (FILE* f = std::fopen(machine.c_str(), "w")) {
        std::fprintf(f, "root %s\nprofile Users\\alice\n", root);
        std::fclose(f);
    }
    setenv("BRISKPLAT_MACHINE", machine.c_str(), 1);
}

void store(DWORD type, const uint8_t* bytes, size_t size) {
    // The registry reads a text by code units: give it aligned ones.
    std::vector<char16_t> aligned(size / 2 + 1);
    std::memcpy(aligned.data(), bytes, size);
    const auto* data = reinterpret_cast<const uint8_t*>(aligned.data());
    HKEY root = nullptr, key = nullptr;
    if (BpRegOpenCurrentUser(&root) != ERROR_SUCCESS) return;
    if (RegCreateKeyExW(root, u"SOFTWARE\\Orvel\\Orvel_Scan_Utility", KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        RegSetValueExW(key, u"OrvUserPIN", type, data, DWORD(size));
        RegCloseKey(key);
    }
    RegCloseKey(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 2048) return 0;
    set_up_machine();
    const uint8_t mode = data[0];
    ++data, --size;
    if (mode == 0 || mode == 1) {
        store(mode == 0 ? REG_BINARY : REG_SZ, data, mode == 1 ? size & ~size_t(1) : size);
        WCHAR pin[sticlient::name_chars];
        BOOL found = 0;
        sticlient::ReadUserPin(pin, &found);
        if (found) {
            fuzzreach::mark();
            if (BpWcsLen(pin) >= sticlient::name_chars) std::abort();
            // What was found reads back the same once stored protected.
            const std::u16string first = pin;
            sticlient::ReadUserPin(pin, &found);
            if (!found || first != pin) std::abort();
        }
        sticlient::DeleteUserPin();
    } else if (mode == 2) {
        std::vector<std::u16string> args(1);
        for (size_t i = 0; i + 1 < size; i += 2) {
            const char16_t c = char16_t(data[i] | data[i + 1] << 8);
            if (c == 0) args.emplace_back();
            else args.back() += c;
        }
        std::vector<const WCHAR*> pointers;
        for (const auto& a : args) pointers.push_back(a.c_str());
        WCHAR device[128], event[128];
        if (BpStiParseLaunchArguments(pointers.data(), pointers.size(), device, event, 128)) {
            fuzzreach::mark();
            if (BpWcsLen(device) == 0 || BpWcsLen(device) >= 128 || BpWcsLen(event) == 0 || BpWcsLen(event) >= 128)
                std::abort();
        }
    }
    return 0;
}
