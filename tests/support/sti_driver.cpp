// Plays the still-image driver: loads devlink by path, opens the device's key in a hive
// file, runs the scripted entry calls and prints one line of results for each.
//   sti_driver <libdevlink.so> <hive file> <device key> <accounts file> <caller SID> <call>...
// Calls: size, info, events, create:<SID>, user:<SID>, release, release-again, stale.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "briskplat.h"
#include "devlink.h"

namespace {

std::string utf8(const WCHAR* s) {
    char out[1024];
    BpWideToUtf8(s, out, sizeof out);
    return out;
}

std::u16string wide(const char* s) {
    WCHAR out[512];
    BpUtf8ToWide(s, out, 512);
    return out;
}

void print_info(const DeviceInfo* info) {
    std::printf("info size=%u props=%u\n", info->iSize, info->lNumProps);
    for (uint32_t i = 0; i < info->lNumProps; ++i) {
        const DeviceProperty& p = info->pProps[i];
        if (p.pvCurrentValue.vt == VT_BSTR)
            std::printf("prop %u \"%s\" \"%s\" %u\n", p.dwPropID, utf8(p.bstrPropName).c_str(),
                        utf8(p.pvCurrentValue.u.bstrVal).c_str(), p.wpi.lAccessFlags);
        else
            std::printf("prop %u \"%s\" %d %u\n", p.dwPropID, utf8(p.bstrPropName).c_str(), p.pvCurrentValue.u.lVal,
                        p.wpi.lAccessFlags);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: sti_driver <devlink> <hive> <key> <accounts> <caller SID> <call>...\n");
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW);
    if (lib == nullptr) return std::fprintf(stderr, "%s\n", dlerror()), 2;
    auto init = reinterpret_cast<DeviceInterface* (*)(HKEY)>(dlsym(lib, "InitDeviceInterface"));
    auto release = reinterpret_cast<HRESULT (*)(DeviceInterface*)>(dlsym(lib, "ReleaseDeviceInterface"));
    HKEY root = nullptr, key = nullptr;
    if (init == nullptr || release == nullptr || BpLoadAccounts(argv[4]) != ERROR_SUCCESS ||
        BpRegOpenHive(argv[2], &root) != ERROR_SUCCESS || RegOpenKeyExW(root, wide(argv[3]).c_str(), KEY_READ, &key) != ERROR_SUCCESS ||
        !BpSetThreadIdentity(wide(argv[5]).c_str()))
        return std::fprintf(stderr, "cannot set up the device\n"), 2;
    DeviceInterface* t = init(key);
    if (t == nullptr) return std::printf("InitDeviceInterface null\n"), 1;
    const DeviceHandle h = t->hDevice;
    const DeviceInterface saved = *t;  // its entries, callable after the release
    for (int i = 6; i < argc; ++i) {
        const std::string call = argv[i];
        if (call == "size") {
            std::printf("size %u\n", t->iSize);
        } else if (call == "info") {
            DeviceInfo* info = nullptr;
            const HRESULT hr = t->GetDeviceInfo(h, &info);
            std::printf("GetDeviceInfo 0x%08X\n", unsigned(hr));
            if (info != nullptr) print_info(info);
            t->FreeDeviceInfo(h, info);
        } else if (call == "events") {
            uint32_t mask = 0;
            const HRESULT hr = t->GetSupportedEvents(h, &mask);
            std::printf("GetSupportedEvents 0x%08X %u\n", unsigned(hr), mask);
        } else if (call.rfind("create:", 0) == 0) {
            std::printf("CreateUser 0x%08X\n", unsigned(t->CreateUser(h, wide(call.c_str() + 7).c_str())));
        } else if (call.rfind("user:", 0) == 0) {
            UserProperties* u = nullptr;
            const HRESULT hr = t->GetUserProperties(h, wide(call.c_str() + 5).c_str(), &u);
            std::printf("GetUserProperties 0x%08X", unsigned(hr));
            if (u != nullptr) std::printf(" size=%u sid=%s", u->iSize, utf8(u->bstrSID).c_str());
            std::printf("\n");
            t->FreeUserProperties(h, u);
        } else if (call == "release" || call == "release-again") {
            std::printf("ReleaseDeviceInterface 0x%08X\n", unsigned(release(t)));
        } else if (call == "stale") {
            uint32_t mask = 0;
            std::printf("GetSupportedEvents 0x%08X\n", unsigned(saved.GetSupportedEvents(h, &mask)));
        } else {
            std::fprintf(stderr, "unknown call %s\n", call.c_str());
            return 2;
        }
    }
    std::printf("live %ld %ld\n", BpGlobalLiveBlocks(), BpSysStringLive());
    RegCloseKey(key);
    RegCloseKey(root);
    return 0;
}
