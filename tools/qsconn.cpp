// qsconn: the quick-scan program's device connection from the command line, for trying
// devices by hand. Runs as the machine's user (BRISKPLAT_MACHINE names the machine file,
// whose "accounts" and "user" lines give the user) and carries out its arguments in order,
// printing one line per operation: its name, its result code and what it handed out.
//
//   qsconn connect templates set-template:Scan1 delete-template:Scan1 lists info:0:1 close
//
// Operations: connect, close, create-user, delete-user, templates (the default ones),
// free-templates, set-template:NAME, delete-template:NAME, user-properties,
// free-user-properties, pin:TEXT, walkup:0|1, subscribe, unsubscribe, lists,
// info:DEVICE:ITEM, data:DEVICE:ITEM (written to the run's folder under the item's name),
// delete:DEVICE:ITEM, wia-event, count.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devconn.h"

namespace {

using briskscanui::DeviceConnection;

std::string utf8(const WCHAR* s) {
    // One UTF-16 unit takes at most three UTF-8 bytes (a surrogate pair takes four for its two
    // units), so three per unit plus the terminator holds any text: "é€" gets 7 bytes and needs 6.
    std::vector<char> out(BpWcsLen(s) * 3 + 1);
    BpWideToUtf8(s, out.data(), out.size());
    return out.data();
}

std::u16string wide(const std::string& s) {
    // UTF-8 text never has more UTF-16 units than bytes, so one unit per byte plus the terminator
    // is enough.
    std::vector<WCHAR> out(s.size() + 1);
    BpUtf8ToWide(s.c_str(), out.data(), out.size());
    return out.data();
}

// "name:a:b" into its parts.
std::vector<std::string> parts(const std::string& arg) {
    // The result has at least one element, even for an empty argument, so run() can take p[0]
    // unchecked. "info:0:1" gives info, 0 and 1; "pin:" gives pin and an empty string. A colon
    // inside a name or PIN splits it too, and the size checks in run() then refuse the argument.
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t colon = arg.find(':', at);
        // With no colon left the count is huge, and substr cuts it to the rest of the string.
        out.push_back(arg.substr(at, colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    return out;
}

bool number(const std::string& s, DWORD* out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(s.c_str(), &end, 10);
    // strtoul reads an empty string as 0 with end at the terminator, hence the test of its own.
    // "12x" stops at the x, and 4294967296 exceeds a DWORD; *out is then left as it was.
    if (s.empty() || *end != 0 || v > 0xFFFFFFFFul) return false;
    *out = DWORD(v);
    return true;
}

void report(const std::string& op, HRESULT hr, const std::string& more = "") {
    std::printf("%s 0x%08X%s%s\n", op.c_str(), unsigned(hr), more.empty() ? "" : " ", more.c_str());
}

// Returns 0 once an operation has been carried out, even when its result code is a failure; 2
// means the argument matched no operation.
int run(DeviceConnection* c, const std::string& arg) {
    const std::vector<std::string> p = parts(arg);
    const std::string& op = p[0];
    DWORD device = 0, item = 0;
    // True only for exactly two numeric arguments, device first. When it is false, info, data and
    // delete fall through to the unknown-operation message.
    const bool pair = p.size() == 3 && number(p[1], &device) && number(p[2], &item);
    if (op == "connect") {
        const HRESULT hr = c->Connect();
        report(op, hr, "devices=" + std::to_string(c->supported_count()) + " tries=" + std::to_string(c->search_tries()));
    } else if (op == "close") {
        report(op, c->CloseConnection());
    } else if (op == "create-user") {
        report(op, c->CreateUser());
    } else if (op == "delete-user") {
        report(op, c->DeleteUser());
    } else if (op == "templates") {
        report(op, c->GetDefaultTemplates());
    } else if (op == "free-templates") {
        report(op, c->FreeDefaultTemplates());
    } else if (op == "set-template" && p.size() == 2) {
        // All fields but the name stay zero.
        briskscanui::UserTemplate t{};
        BpWcsCopy(t.Name, briskscanui::text_chars, wide(p[1]).c_str());
        report(op, c->SetTemplate(&t));
    } else if (op == "delete-template" && p.size() == 2) {
        report(op, c->DeleteTemplate(wide(p[1]).c_str()));
    } else if (op == "user-properties") {
        report(op, c->GetUserProperties(), c->user_properties() != nullptr ? "held" : "none");
    } else if (op == "free-user-properties") {
        report(op, c->FreeUserProperties());
    } else if (op == "pin" && p.size() == 2) {
        report(op, c->SetUserPin(wide(p[1]).c_str()));
    } else if (op == "walkup" && p.size() == 2 && (p[1] == "0" || p[1] == "1")) {
        report(op, c->SetWalkupActive(p[1] == "1"));
    } else if (op == "subscribe") {
        report(op, c->SubscribeEvents());
    } else if (op == "unsubscribe") {
        report(op, c->UnsubscribeEvents());
    } else if (op == "lists") {
        std::vector<std::pair<DWORD, DWORD>> pairs;
        DWORD devices = 0, total = 0;
        const HRESULT hr = c->GetItemLists(&pairs, &devices, &total);
        std::string more = "total=" + std::to_string(total);
        // Pairs (0, 3) and (1, 2) with a total of 5 print as "total=5 0:3 1:2".
        for (const auto& [d, n] : pairs) more += " " + std::to_string(d) + ":" + std::to_string(n);
        report(op, hr, more);
    } else if (op == "info" && pair) {
        briskscanui::ItemInfo info{};
        WCHAR name[briskscanui::text_chars] = {};
        (void)c->SelectDevice(device);
        // The command line gives DEVICE:ITEM, but these calls take the item first. If the name
        // cannot be had, the info is not asked for and prints as format=0 kb=0.
        HRESULT hr = c->GetItemName(item, device, name);
        if (SUCCEEDED(hr)) hr = c->GetItemInfo(item, device, &info);
        report(op, hr,
               "name=" + utf8(name) + " format=" + std::to_string(info.FileFormat) + " kb=" + std::to_string(info.SizeKB) +
                   " folder=" + utf8(info.Folder));
    } else if (op == "data" && pair) {
        void* data = nullptr;
        DWORD size = 0;
        WCHAR name[briskscanui::text_chars] = {}, path[briskscanui::text_chars] = {};
        HRESULT hr = c->GetItemName(item, device, name);
        if (SUCCEEDED(hr)) hr = c->GetItemData(item, device, &data, &size);
        // The result code reported is that of the name or data call; a write that returns 0 shows
        // only as a missing "file=".
        const int written = SUCCEEDED(hr) ? c->WriteTempFile(name, path, data, size) : 0;
        // The buffer GetItemData hands out is freed here, so it must come after the write.
        GlobalFree(data);
        report(op, hr, "bytes=" + std::to_string(size) + (written ? " file=" + utf8(path) : std::string()));
    } else if (op == "delete" && pair) {
        report(op, c->DeleteItem(item, device));
    } else if (op == "wia-event") {
        const HRESULT hr = c->HandleWiaEventData();
        report(op, hr, c->copied_to().empty() ? "" : "copied=" + utf8(c->copied_to().c_str()));
    } else if (op == "count") {
        // The count comes without a result code, so S_OK is printed for form.
        report(op, S_OK, std::to_string(c->CountStiDevices()));
    } else {
        std::fprintf(stderr, "qsconn: unknown operation or arguments: %s\n", arg.c_str());
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    static const BpProgramUsage usage = {
        "qsconn", "OPERATION[:ARGS]...",
        "Runs the quick-scan program's device-connection calls in turn, as the machine's user,\n"
        "and prints what each answers.\n",
        "qsconn connect templates lists close"};
    // A result of 0 or more is an exit status and ends the program; a negative one means carry on.
    if (const int done = BpProgramStart(&usage, argc, argv); done >= 0) return done;
    if (argc < 2) {
        std::fprintf(stderr, "usage: qsconn OPERATION[:ARGS]...\n");
        return 2;
    }
    // Must come before Instance(), so that the connection is made and used as that user.
    if (!BpTakeMachineUser()) {
        std::fprintf(stderr, "qsconn: the machine names no user to run as (error %u)\n", unsigned(GetLastError()));
        return 1;
    }
    DeviceConnection* c = DeviceConnection::Instance();
    if (c == nullptr) return 1;
    int status = 0;
    // Arguments are checked only as their turn comes: a bad one stops the run, but the operations
    // before it have been done.
    for (int i = 1; i < argc && status == 0; ++i) status = run(c, argv[i]);
    // The scans written for this run go with it.
    DeviceConnection::Destroy();
    // Reached after a bad argument too, so the teardown does not depend on the status.
    briskscanui::CProfileStore::Destroy();
    return status;
}
