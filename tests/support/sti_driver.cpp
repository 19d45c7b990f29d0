// Plays the still-image driver: loads devlink by path, opens the device's key in a hive
// file, runs the scripted entry calls and prints one line of results for each.
//   sti_driver <libdevlink.so> <hive file> <device key> <accounts file> <caller SID> <call>...
// Calls: size, info, events, create:<SID>, user:<SID>, release, release-again, stale;
// the road of a stored scan: as:<SID> (the caller from then on), host:<name>
// (SaveDeviceSettings), save:<name> (the default template saved for the caller),
// subscribe:<mask>, probe:<folder> (made and removed until the watch thread reports
// it), move:<from>:<to> (a file renamed, as a trigger is handed over whole),
// wait:<mask>:<ms> (signals and queued events until a subscription of that mask is set),
// list:<SID> (GetUserStoredItemList with each item's facts and thumbnail), fetch:<ref>
// (GetItemDataByReference), convert:<ref>:<kind>:<out> (the fetched path converted by the
// pipefront beside devlink), delete:<ref>.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "briskplat.h"
#include "devlink.h"

namespace {

// Converts through a 1024-byte buffer, terminator included, so a text has to fit that in UTF-8.
// The string returned is a copy that ends at the first zero byte.
std::string utf8(const WCHAR* s) {
    char out[1024];
    BpWideToUtf8(s, out, sizeof out);
    return out;
}

// The 512-unit buffer bounds a script argument. Callers pass the result's c_str() straight into a
// call, which is fine because the temporary string lives until that full expression ends.
std::u16string wide(const char* s) {
    WCHAR out[512];
    BpUtf8ToWide(s, out, 512);
    return out;
}

// Text values are printed in quotes. A property of another type is read through lVal, so it shows
// as a signed 32-bit number whatever its vt says.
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

// Id and type must both match: a property with the right id but another vt is passed over and the
// search goes on. The -1 for "not found" looks the same in the output as a stored -1.
int32_t int_prop(const StoredItem* item, uint32_t id) {
    for (uint32_t i = 0; i < item->lNumProps; ++i)
        if (item->pProps[i].dwPropID == id && item->pProps[i].pvCurrentValue.vt == VT_I4) return item->pProps[i].pvCurrentValue.u.lVal;
    return -1;
}

// Like int_prop, but for VT_BSTR values. The "-" keeps the base= column of the item line filled
// when the property is absent.
std::string text_prop(const StoredItem* item, uint32_t id) {
    for (uint32_t i = 0; i < item->lNumProps; ++i)
        if (item->pProps[i].dwPropID == id && item->pProps[i].pvCurrentValue.vt == VT_BSTR)
            return utf8(item->pProps[i].pvCurrentValue.u.bstrVal);
    return "-";
}

// The text after the call's name, split at ':' into at most n parts (the last keeps the rest).
std::vector<std::string> args_of(const std::string& call, size_t n) {
    // With n = 3, "convert:7:2:/tmp/a:b" yields "7", "2" and "/tmp/a:b": the loop stops once two
    // parts are out, so the last one may hold colons.
    std::vector<std::string> out;
    size_t at = call.find(':') + 1;
    while (out.size() + 1 < n) {
        const size_t next = call.find(':', at);
        // A call with too few colons gives fewer than n parts. The callers index their parts
        // directly, so a script has to spell out every one.
        if (next == std::string::npos) break;
        out.push_back(call.substr(at, next - at));
        at = next + 1;
    }
    out.push_back(call.substr(at));
    return out;
}

// Pairs the mask of a SubscribeEvent call with the event handed over for it. The list keeps script
// order, so an index returned by WaitForMultipleObjects over its events also finds the mask.
struct Subscription {
    uint32_t mask;
    HANDLE event;
};

}  // namespace

int main(int argc, char** argv) {
    // Five arguments are required and the calls start at argv[6]. With argc equal to 6 the device
    // is still opened and the closing "live" line printed.
    if (argc < 6) {
        std::fprintf(stderr, "usage: sti_driver <devlink> <hive> <key> <accounts> <caller SID> <call>...\n");
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW);
    // The exit code is 2 when the setup or the script is at fault, 1 when init returns null and 0
    // otherwise. Failing HRESULTs of the calls appear in the output and do not change it.
    if (lib == nullptr) return std::fprintf(stderr, "%s\n", dlerror()), 2;
    auto init = reinterpret_cast<DeviceInterface* (*)(HKEY)>(dlsym(lib, "InitDeviceInterface"));
    auto release = reinterpret_cast<HRESULT (*)(DeviceInterface*)>(dlsym(lib, "ReleaseDeviceInterface"));
    HKEY root = nullptr, key = nullptr;
    // The chain stops at the first failure, and its order matters: the device key is opened under
    // the root that BpRegOpenHive has just filled in.
    if (init == nullptr || release == nullptr || BpLoadAccounts(argv[4]) != ERROR_SUCCESS ||
        BpRegOpenHive(argv[2], &root) != ERROR_SUCCESS || RegOpenKeyExW(root, wide(argv[3]).c_str(), KEY_READ, &key) != ERROR_SUCCESS ||
        !BpSetThreadIdentity(wide(argv[5]).c_str()))
        return std::fprintf(stderr, "cannot set up the device\n"), 2;
    DeviceInterface* t = init(key);
    if (t == nullptr) return std::printf("InitDeviceInterface null\n"), 1;
    // Copied out while t is still valid, so that "stale" can pass the handle after a release
    // without reading through t.
    const DeviceHandle h = t->hDevice;
    const DeviceInterface saved = *t;  // its entries, callable after the release
    std::vector<Subscription> subscriptions;
    // The directory part of the devlink path: "/b/libdevlink.so" gives "/b". The path needs a
    // slash, for without one rfind finds nothing and the whole name would be taken as the folder.
    const std::string folder = std::string(argv[1]).substr(0, std::string(argv[1]).rfind('/'));
    // The pipefront beside devlink stays mapped when devlink lets it go, so that what it
    // keeps is still reachable for LeakSanitizer at the end.
    dlopen((folder + "/pipefront.so").c_str(), RTLD_NOW | RTLD_NODELETE | RTLD_NOLOAD);
    // Calls run strictly in script order and build on each other: "as:" changes the caller for
    // what follows, and "probe:" and "wait:" see just the subscriptions made before them. rfind
    // with position 0 can match at the start alone, so it serves as a prefix test.
    for (int i = 6; i < argc; ++i) {
        const std::string call = argv[i];
        if (call.rfind("as:", 0) == 0) {
            std::printf("as %d\n", BpSetThreadIdentity(wide(call.c_str() + 3).c_str()));
        } else if (call.rfind("host:", 0) == 0) {
            // A settings record with a single text property, built on the stack. It stays valid
            // for the duration of the call, and the driver frees the string itself afterwards.
            DeviceInfo info{};
            DeviceProperty p{};
            p.dwPropID = 38915;
            p.pvCurrentValue.vt = VT_BSTR;
            p.pvCurrentValue.u.bstrVal = SysAllocString(wide(call.c_str() + 5).c_str());
            info.lNumProps = 1;
            info.pProps = &p;
            std::printf("SaveDeviceSettings 0x%08X\n", unsigned(t->SaveDeviceSettings(h, &info)));
            SysFreeString(p.pvCurrentValue.u.bstrVal);
        } else if (call.rfind("save:", 0) == 0) {
            TicketInfo* ticket = nullptr;
            // hr carries the result of the last step that ran: if no template comes back, the
            // SaveTicketItem line shows what GetDefaultTicketItem returned.
            HRESULT hr = t->GetDefaultTicketItem(h, &ticket);
            if (ticket != nullptr) {
                WCHAR me[192];
                DWORD len = 192;
                BpGetThreadIdentity(me, &len);
                // The owner is the thread's current identity, so an earlier "as:" decides for whom
                // the template is saved.
                ticket->bstrOwnerSID = SysAllocString(me);
                hr = t->SaveTicketItem(h, wide(call.c_str() + 5).c_str(), ticket);
            }
            std::printf("SaveTicketItem 0x%08X\n", unsigned(hr));
            t->FreeTicketItem(h, ticket);
        } else if (call.rfind("subscribe:", 0) == 0) {
            // The zeros ask for an auto-reset event that starts unsignalled: a successful wait
            // consumes the signal, so the same one is not reported twice. The mask is read as
            // decimal.
            Subscription s{uint32_t(std::stoul(call.substr(10))), CreateEventW(nullptr, 0, 0, nullptr)};
            uint32_t id = 0;
            std::printf("SubscribeEvent %u 0x%08X\n", s.mask, unsigned(t->SubscribeEvent(h, s.mask, uintptr_t(s.event), &id)));
            // Recorded even when SubscribeEvent failed, so the event is still closed at the end of
            // main.
            subscriptions.push_back(s);
        } else if (call.rfind("move:", 0) == 0) {
            // The first colon after "move:" splits the two paths, so the source path cannot
            // contain one while the target can.
            const auto a = args_of(call, 2);
            // Prints 0 or -1. rename is atomic but works within one file system only, so both
            // paths must lie on the same one.
            std::printf("move %d\n", std::rename(a[0].c_str(), a[1].c_str()));
        } else if (call.rfind("probe:", 0) == 0) {
            // A folder made and removed once the watch thread reports it: the thread is then
            // reading, so what follows is seen.
            const std::string dir = call.substr(6);
            const std::string name = dir.substr(dir.rfind('/') + 1);
            std::vector<HANDLE> events;
            for (const auto& s : subscriptions) events.push_back(s.event);
            bool seen = false;
            // At most 40 rounds of ten 50 ms waits, about 20 seconds. The folder is made anew each
            // round because a creation that happened before the watch was set is not reported
            // later. Without subscriptions the loop is skipped and the probe prints "lost".
            for (int round = 0; !seen && round < 40 && !events.empty(); ++round) {
                mkdir(dir.c_str(), 0777);
                for (int k = 0; !seen && k < 10; ++k) {
                    const DWORD w = WaitForMultipleObjects(DWORD(events.size()), events.data(), 0, 50);
                    // A timeout and a failed wait both return values above the range of handle
                    // indexes, so this one test covers them.
                    if (w >= WAIT_OBJECT_0 + events.size()) continue;
                    uint32_t id = 0;
                    WCHAR* data = nullptr;
                    // One signal may stand for several queued events, so the queue is read until
                    // it has no more. Each text is the driver's to free.
                    while (t->GetLastEventData(h, &id, &data) == S_OK) {
                        const std::string text = utf8(data);
                        // The event text need only end with the folder's name. The size test comes
                        // first because a shorter text would make the offset wrap round and
                        // compare throw. Once set, seen stays set while the rest is drained.
                        seen = seen || (text.size() >= name.size() && text.compare(text.size() - name.size(), name.size(), name) == 0);
                        GlobalFree(data);
                    }
                }
                // Runs after a successful round too, so no probe folder is left behind and the
                // next mkdir really creates one.
                rmdir(dir.c_str());
            }
            // Gives the reports of the last removal time to arrive. The loop below then discards
            // them, so that a later "wait:" does not print them as events of its own.
            usleep(300000);
            uint32_t id = 0;
            WCHAR* data = nullptr;
            while (t->GetLastEventData(h, &id, &data) == S_OK) GlobalFree(data);
            std::printf("probe %s\n", seen ? "seen" : "lost");
        } else if (call.rfind("wait:", 0) == 0) {
            const auto a = args_of(call, 2);
            const uint32_t until = uint32_t(std::stoul(a[0]));
            const uint64_t limit = std::stoul(a[1]);
            std::vector<HANDLE> events;
            for (const auto& s : subscriptions) events.push_back(s.event);
            bool seen = false;
            // Each round counts as 50 ms even if a signal ends it early, so the limit really sets
            // the number of rounds: 1000 allows 20, and 120 allows 3.
            for (uint64_t waited = 0; !seen && waited < limit && !events.empty(); waited += 50) {
                const DWORD w = WaitForMultipleObjects(DWORD(events.size()), events.data(), 0, 50);
                if (w >= WAIT_OBJECT_0 + events.size()) continue;
                // The events were pushed in the order of subscriptions, so the index of the
                // signalled one picks its mask.
                const uint32_t mask = subscriptions[w - WAIT_OBJECT_0].mask;
                std::printf("signal %u\n", mask);
                // The masks must be equal, not merely overlap: "wait:2:1000" is not satisfied by a
                // subscription of mask 3. Signals of other masks are printed and the wait goes on.
                seen = mask == until;
                uint32_t id = 0;
                WCHAR* data = nullptr;
                // Drained for the awaited signal as well, so its events are printed before the
                // loop ends.
                while (t->GetLastEventData(h, &id, &data) == S_OK) {
                    std::printf("event %s\n", utf8(data).c_str());
                    GlobalFree(data);
                }
            }
            if (!seen) std::printf("timeout %u\n", until);
        } else if (call.rfind("list:", 0) == 0) {
            StoredItem** items = nullptr;
            uint32_t count = 0;
            // items and count start out empty, so a call that fails without touching them prints 0
            // and skips the loop.
            const HRESULT hr = t->GetUserStoredItemList(h, wide(call.c_str() + 5).c_str(), &items, &count);
            std::printf("GetUserStoredItemList 0x%08X %u\n", unsigned(hr), count);
            for (uint32_t k = 0; k < count; ++k) {
                const StoredItem* it = items[k];
                uint32_t bytes = 0;
                int32_t thumb[11] = {};
                // Thumbnails are asked for with items of type 2 alone; the others print
                // 0x00000000:0:0x0. The null argument means no picture data is taken, just its
                // byte count and the facts in thumb.
                const HRESULT th = it->dwItemType == 2 ? t->GetThumbnailData(h, items[k], nullptr, &bytes, thumb) : S_OK;
                std::printf("item %s type=%u props=%u width=%d height=%d pages=%d depth=%d compression=%d base=%s "
                            "thumb=0x%08X:%u:%dx%d\n",
                            utf8(it->bstrItemRef).c_str(), it->dwItemType, it->lNumProps, int_prop(it, 4112),
                            int_prop(it, 4114), int_prop(it, 3096), int_prop(it, 4104), int_prop(it, 4107),
                            text_prop(it, 38937).c_str(), unsigned(th), bytes, thumb[3], thumb[4]);
                // Freed only after printing, as the line reads the item's strings and properties.
                // The array itself is a separate block, freed after the loop.
                t->FreeStoredItem(h, items[k]);
            }
            GlobalFree(items);
        } else if (call.rfind("fetch:", 0) == 0) {
            WCHAR* path = nullptr;
            const HRESULT hr = t->GetItemDataByReference(h, wide(call.c_str() + 6).c_str(), &path);
            std::printf("GetItemDataByReference 0x%08X %s\n", unsigned(hr), path != nullptr ? utf8(path).c_str() : "null");
            GlobalFree(path);
        } else if (call.rfind("convert:", 0) == 0) {
            const auto a = args_of(call, 3);
            WCHAR* path = nullptr;
            HRESULT hr = t->GetItemDataByReference(h, wide(a[0].c_str()).c_str(), &path);
            // Tells the failures apart in the output: -1 means the conversion was never started,
            // -2 that initPfntProcess gave no process, and another value comes from initDocument
            // or convertDocument.
            int32_t rc = -1;
            // Takes a reference of its own, given back by the dlclose below. The RTLD_NODELETE
            // open at the start keeps an already loaded pipefront mapped after that.
            void* pf = dlopen((folder + "/pipefront.so").c_str(), RTLD_NOW);
            if (hr == S_OK && pf != nullptr) {
                auto start = reinterpret_cast<void* (*)(const char*)>(dlsym(pf, "initPfntProcess"));
                auto open = reinterpret_cast<int32_t (*)(void*, int32_t, const char*)>(dlsym(pf, "initDocument"));
                auto convert = reinterpret_cast<int32_t (*)(void*, int32_t, const char*, const int32_t*)>(dlsym(pf, "convertDocument"));
                auto shutdown = reinterpret_cast<int32_t (*)(void*)>(dlsym(pf, "shutdownPfnt"));
                char posix[1024];
                // devlink returns a path in its own form, while initDocument takes a char path,
                // hence the translation first.
                BpPosixPath(path, posix, sizeof posix);
                const int32_t kind = std::stoi(a[1]);
                void* process = start(nullptr);
                rc = process == nullptr ? -2 : open(process, 1, posix);
                // Reached with rc 0 only when the document opened, so a failed open keeps its own
                // code in the output.
                if (rc == 0) rc = convert(process, 1, a[2].c_str(), &kind);
                // Follows a successful start even when opening or converting failed, so the
                // process is shut down on every path.
                if (process != nullptr) shutdown(process);
            }
            if (pf != nullptr) dlclose(pf);
            std::printf("convert %s %s 0x%08X %d\n", a[0].c_str(), a[1].c_str(), unsigned(hr), rc);
            GlobalFree(path);
        } else if (call.rfind("delete:", 0) == 0) {
            std::printf("DeleteStoredItem 0x%08X\n", unsigned(t->DeleteStoredItem(h, wide(call.c_str() + 7).c_str())));
        } else if (call == "size") {
            std::printf("size %u\n", t->iSize);
        } else if (call == "info") {
            DeviceInfo* info = nullptr;
            const HRESULT hr = t->GetDeviceInfo(h, &info);
            std::printf("GetDeviceInfo 0x%08X\n", unsigned(hr));
            // The record is printed only if one came back, but FreeDeviceInfo is called either way
            // and so may be given null.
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
            // The record's facts are added to a line already begun, so a failed lookup still
            // prints a complete line with its HRESULT.
            if (u != nullptr) std::printf(" size=%u sid=%s", u->iSize, utf8(u->bstrSID).c_str());
            std::printf("\n");
            t->FreeUserProperties(h, u);
        } else if (call == "release" || call == "release-again") {
            // "release-again" passes the same pointer a second time. The driver itself reads
            // nothing through t here; the answer is left to ReleaseDeviceInterface.
            std::printf("ReleaseDeviceInterface 0x%08X\n", unsigned(release(t)));
        } else if (call == "stale") {
            uint32_t mask = 0;
            // Goes through the copied entry and handle because t may no longer be readable once
            // released.
            std::printf("GetSupportedEvents 0x%08X\n", unsigned(saved.GetSupportedEvents(h, &mask)));
        } else {
            std::fprintf(stderr, "unknown call %s\n", call.c_str());
            // Leaves at once, without the cleanup or the "live" line, so a mistyped script cannot
            // pass for a complete run.
            return 2;
        }
    }
    // Closed only after the last call, since devlink was given these handles and may signal them
    // while the subscriptions stand.
    for (const auto& sub : subscriptions) CloseHandle(sub.event);
    // Counted after the whole script has run, so global blocks or strings that a call left unfreed
    // show up in these two numbers.
    std::printf("live %ld %ld\n", BpGlobalLiveBlocks(), BpSysStringLive());
    RegCloseKey(key);
    RegCloseKey(root);
    return 0;
}
