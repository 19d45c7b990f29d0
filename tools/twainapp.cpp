// twainapp: a TWAIN source manager and application in one. It loads a data source by its
// full path, sends it triplets read from a script (or given with -e), prints each answer
// on one line, and is the manager entry (TWAIN_32.DLL in the machine's Windows folder)
// that the source calls back, printing those calls as they come.
//
//   twainapp --source PATH [--product NAME] [--script FILE] [-e LINE]...
//
// Script lines ('#' starts a comment): identity | open | close | status |
// enable ui|noui [modal] | disable | event KEY (delete, f5, esc, ctrl-a or a number) |
// event-nodata | pending get|endxfer|reset | xfergroup get|set N |
// cap get|getcurrent|getdefault|set|reset|querysupport CAP [CONTAINER] |
// setupmem | setupfile get|getcurrent|getdefault|set NAME FORMAT | setupfile set-unterminated FORMAT |
// setupfile2 get|getcurrent|getdefault|set NAME FORMAT | imageinfo | layout get|getdefault|set|reset |
// native FILE (the bitmap block written to FILE) | memory LENGTH pointer|handle|none FILE (the
// block's rows appended to FILE) | memory-page LENGTH pointer|handle FILE (blocks until the
// image is done) | filexfer | press ID (a button press appended to TWAINSRC_UI_INPUT) |
// blocks (the movable blocks still live) |
// raw DG DAT MSG. A CONTAINER is "onevalue TYPE V", "enum TYPE CURRENT DEFAULT V...",
// "array TYPE V..." or "bytes CONTYPE HEX" (an application block as it stands, in a
// movable handle); add "count=N" after enum or array to state another count.
// Names are the TWAIN ones (CAP_*, ICAP_*, TWTY_*, DG_*, DAT_*, MSG_*) or numbers.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "briskplat.h"
#include "globalmem.h"
#include "twain.h"
#include "winmsg.h"

namespace {

// Pairs a spelling with its value. The big table below uses it, and so do the small per-verb
// tables in get_msg() and App::run().
struct Name {
    const char* name;
    unsigned value;
};
// The # operator takes the argument unexpanded, so N(DG_CONTROL) gives the string "DG_CONTROL"
// beside the constant's value even where that constant is itself a macro.
#define N(x) {#x, x}
// One flat table for several families of constants, whose values overlap: DG_CONTROL and MSG_GET
// are both 1. Looking up a value by spelling is therefore unambiguous, but going from value to
// name needs a prefix filter, as type_name() does.
const Name names[] = {
    N(DG_CONTROL), N(DG_IMAGE), N(DAT_NULL), N(DAT_CAPABILITY), N(DAT_EVENT), N(DAT_IDENTITY), N(DAT_PARENT),
    N(DAT_PENDINGXFERS), N(DAT_SETUPMEMXFER), N(DAT_SETUPFILEXFER), N(DAT_STATUS), N(DAT_USERINTERFACE),
    N(DAT_XFERGROUP), N(DAT_SETUPFILEXFER2), N(DAT_IMAGEINFO), N(DAT_IMAGELAYOUT), N(DAT_IMAGEMEMXFER),
    N(DAT_IMAGENATIVEXFER), N(DAT_IMAGEFILEXFER), N(MSG_NULL), N(MSG_GET), N(MSG_GETCURRENT), N(MSG_GETDEFAULT),
    N(MSG_GETFIRST), N(MSG_GETNEXT), N(MSG_SET), N(MSG_RESET), N(MSG_QUERYSUPPORT), N(MSG_XFERREADY),
    N(MSG_CLOSEDSREQ), N(MSG_CLOSEDSOK), N(MSG_OPENDSM), N(MSG_CLOSEDSM), N(MSG_OPENDS), N(MSG_CLOSEDS),
    N(MSG_USERSELECT), N(MSG_DISABLEDS), N(MSG_ENABLEDS), N(MSG_ENABLEDSUIONLY), N(MSG_PROCESSEVENT),
    N(MSG_ENDXFER), N(CAP_XFERCOUNT), N(ICAP_COMPRESSION), N(ICAP_PIXELTYPE), N(ICAP_UNITS), N(ICAP_XFERMECH),
    N(CAP_FEEDERENABLED), N(CAP_FEEDERLOADED), N(CAP_SUPPORTEDCAPS), N(CAP_INDICATORS), N(CAP_UICONTROLLABLE),
    N(CAP_DEVICEONLINE), N(CAP_DUPLEX), N(CAP_DUPLEXENABLED), N(ICAP_IMAGEFILEFORMAT), N(ICAP_ORIENTATION),
    N(ICAP_PHYSICALWIDTH), N(ICAP_PHYSICALHEIGHT), N(ICAP_XRESOLUTION), N(ICAP_YRESOLUTION), N(ICAP_BITORDER),
    N(ICAP_PLANARCHUNKY), N(ICAP_PIXELFLAVOR), N(ICAP_SUPPORTEDSIZES), N(ICAP_BITDEPTH), N(TWTY_INT8),
    N(TWTY_INT16), N(TWTY_INT32), N(TWTY_UINT8), N(TWTY_UINT16), N(TWTY_UINT32), N(TWTY_BOOL), N(TWTY_FIX32),
    N(TWTY_FRAME), N(TWTY_STR32), N(TWTY_STR64), N(TWTY_STR128), N(TWTY_STR255), N(TWTY_STR1024),
    N(TWTY_UNI512), N(TWON_ARRAY), N(TWON_ENUMERATION), N(TWON_ONEVALUE), N(TWON_RANGE),
};
#undef N
// Indexed directly by the return code, so the order must follow the codes from 0 to 6.
// App::rc_text() has the matching bound of 7, and both must change together.
const char* const rc_names[] = {"TWRC_SUCCESS", "TWRC_FAILURE", "TWRC_CHECKSTATUS", "TWRC_CANCEL",
                                "TWRC_DSEVENT", "TWRC_NOTDSEVENT", "TWRC_XFERDONE"};

// Tries the table first, then a C-style number: "0x10" is 16 and "010" is 8. A minus sign is
// accepted and wraps, so "-1" becomes 0xFFFF once a caller cuts it to 16 bits. On failure *out is
// left as it was, and some callers rely on that to keep their 0.
bool number_of(const std::string& word, unsigned long* out) {
    for (const Name& n : names)
        if (word == n.name) return *out = n.value, true;
    char* end = nullptr;
    const long v = std::strtol(word.c_str(), &end, 0);
    // An empty word also leaves end at a terminator, so it has to be refused separately.
    if (word.empty() || *end != 0) return false;
    *out = static_cast<unsigned long>(v);
    return true;
}

// The prefix test keeps a DG, MSG or CAP constant of the same value from being returned as the
// type's name.
const char* type_name(unsigned type) {
    for (const Name& n : names)
        if (std::strncmp(n.name, "TWTY_", 5) == 0 && n.value == type) return n.name;
    return "TWTY_?";
}

// Bytes one item takes, indexed by the TWTY code from 0 to 14. The string sizes include the
// terminator and padding, so TWTY_STR32 takes 34. An unknown type gives 0, which makes put_item()
// write nothing and item_text() return an empty quoted string.
size_t item_size(unsigned type) {
    static const size_t sizes[] = {1, 2, 4, 1, 2, 4, 2, 4, 16, 34, 66, 130, 256, 1026, 1024};
    return type < 15 ? sizes[type] : 0;
}

// One item as text: FIX32 as whole (and fraction when there is one), strings quoted.
std::string item_text(const uint8_t* at, unsigned type) {
    char text[64];
    switch (type) {
    case TWTY_INT8: std::snprintf(text, sizeof text, "%d", int(int8_t(at[0]))); break;
    case TWTY_UINT8: std::snprintf(text, sizeof text, "%u", unsigned(at[0])); break;
    case TWTY_INT16: {
        // Copied out rather than read through a cast pointer, because items need not be aligned: a
        // one-value item starts at byte 2 of its block.
        int16_t v;
        std::memcpy(&v, at, 2);
        std::snprintf(text, sizeof text, "%d", int(v));
        break;
    }
    case TWTY_UINT16:
    case TWTY_BOOL: {
        uint16_t v;
        std::memcpy(&v, at, 2);
        std::snprintf(text, sizeof text, "%u", unsigned(v));
        break;
    }
    case TWTY_INT32: {
        int32_t v;
        std::memcpy(&v, at, 4);
        std::snprintf(text, sizeof text, "%d", int(v));
        break;
    }
    case TWTY_UINT32: {
        uint32_t v;
        std::memcpy(&v, at, 4);
        std::snprintf(text, sizeof text, "%u", unsigned(v));
        break;
    }
    // The value is Whole plus Frac/65536, so Whole 8 with Frac 32768 prints as 8.5000, while Whole
    // 200 with Frac 0 prints as plain 200.
    case TWTY_FIX32: {
        TW_FIX32 f;
        std::memcpy(&f, at, 4);
        if (f.Frac == 0) std::snprintf(text, sizeof text, "%d", int(f.Whole));
        else std::snprintf(text, sizeof text, "%.4f", f.Whole + f.Frac / 65536.0);
        break;
    }
    default: {
        const size_t n = item_size(type);
        // Takes the full field width first and then cuts at the first zero. The string's own
        // terminator bounds strlen, so a field without one is still read only to its end.
        std::string s(reinterpret_cast<const char*>(at), n);
        s.resize(std::strlen(s.c_str()));
        return "\"" + s + "\"";
    }
    }
    return text;
}

// The counterpart of item_text(): writes one script word at an item's place, using exactly
// item_size() bytes. The caller must have room for that many.
void put_item(uint8_t* at, unsigned type, const std::string& word) {
    if (type == TWTY_FIX32) {
        const double v = std::strtod(word.c_str(), nullptr);
        // Splits the number into its whole part and 65536ths: 8.5 gives Whole 8 and Frac 0.5 *
        // 65536 = 32768.
        TW_FIX32 f{int16_t(v), uint16_t((v - int16_t(v)) * 65536.0)};
        std::memcpy(at, &f, 4);
        return;
    }
    const size_t n = item_size(type);
    // Items wider than four bytes are stored as text. The field is zeroed and at most n - 1 bytes
    // are copied, so a TWTY_STR32 keeps up to 33 characters and a terminator.
    if (n > 4) {
        std::memset(at, 0, n);
        std::memcpy(at, word.data(), std::min(word.size(), n - 1));
        return;
    }
    // Stays 0 when the word is neither a known name nor a number, so such a word is stored as 0
    // and not reported.
    unsigned long v = 0;
    number_of(word, &v);
    std::memcpy(at, &v, n);  // little-endian: the low bytes
}

// A container the source answered with, as text. The block is the application's now.
std::string answer_text(const TW_CAPABILITY& cap) {
    const auto* p = static_cast<const uint8_t*>(GlobalLock(cap.hContainer));
    if (p == nullptr) return " container=none";
    uint16_t type;
    // The item type is the first 16 bits in each of the container layouts decoded below.
    std::memcpy(&type, p, 2);
    std::ostringstream out;
    // Reads through memcpy because the offsets used, 2, 6 and 10, are not multiples of four.
    auto u32 = [&](size_t off) {
        uint32_t v;
        std::memcpy(&v, p + off, 4);
        return v;
    };
    if (cap.ConType == TWON_ONEVALUE) {
        out << " onevalue " << type_name(type) << " " << item_text(p + 2, type);
    } else if (cap.ConType == TWON_ENUMERATION || cap.ConType == TWON_ARRAY) {
        const bool en = cap.ConType == TWON_ENUMERATION;
        // After the type come the count at 2 and, for an enumeration only, the current and default
        // entries at 6 and 10. Those two are indexes into the item list, not values.
        const uint32_t n = u32(2);
        out << (en ? " enum " : " array ") << type_name(type) << " count=" << n;
        if (en) out << " current=" << u32(6) << " default=" << u32(10);
        out << " items=";
        const size_t off = en ? TW_ENUMERATION_ITEMS : TW_ARRAY_ITEMS, size = item_size(type);
        // The count is the source's own statement and is printed as it stands, but at most 4096
        // items are listed. Items lie back to back, so item 2 of a TWTY_UINT16 list is 4 bytes
        // past off.
        for (uint32_t i = 0; i < n && i < 4096; ++i) out << (i ? "," : "") << item_text(p + off + i * size, type);
    } else {
        // Other containers, TWON_RANGE among them, are shown by number only.
        out << " contype=" << cap.ConType;
    }
    // Only the lock is given back here; the caller frees the block.
    GlobalUnlock(cap.hContainer);
    return out.str();
}

// A container the application sends, in a movable block.
HGLOBAL make_container(const std::vector<std::string>& w, size_t at, TW_UINT16* con_type, std::string* error) {
    // Here and in the other error returns the comma expression sets *error and then yields null.
    // The index at points to the word naming the container's kind; the items follow it.
    if (at >= w.size()) return *error = "container missing", nullptr;
    const std::string kind = w[at];
    if (kind == "bytes") {
        unsigned long ct = 0;
        if (at + 1 >= w.size() || !number_of(w[at + 1], &ct)) return *error = "bytes CONTYPE HEX", nullptr;
        const std::string hex = at + 2 < w.size() ? w[at + 2] : "";
        // Two digits make a byte. With an odd number of digits the size rounds down and the loop
        // below stops before the lone last one, so "0A0B0" gives two bytes.
        HGLOBAL h = BpGlobalAllocHandle(GHND, hex.size() / 2);
        if (h == nullptr) return *error = "no memory", nullptr;
        // With no HEX word the block has size zero, and there is nothing to lock or fill.
        if (!hex.empty()) {
            auto* p = static_cast<uint8_t*>(GlobalLock(h));
            for (size_t i = 0; i + 1 < hex.size(); i += 2) p[i / 2] = uint8_t(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
            GlobalUnlock(h);
        }
        *con_type = TW_UINT16(ct);
        return h;
    }
    unsigned long type = 0;
    if (at + 1 >= w.size() || !number_of(w[at + 1], &type)) return *error = "container item type", nullptr;
    size_t next = at + 2;
    long stated = -1;
    // Looked for only directly after the type, and consumed so that it does not become an item.
    // "array TWTY_UINT16 count=5 1 2" states five items and carries two.
    if (next < w.size() && w[next].rfind("count=", 0) == 0) stated = std::strtol(w[next++].c_str() + 6, nullptr, 0);
    const size_t size = item_size(unsigned(type));
    if (kind == "onevalue") {
        if (next >= w.size()) return *error = "onevalue TYPE V", nullptr;
        // Two bytes of type and four of value, whatever the type; a 16-bit value leaves the last
        // two bytes at the zero that GHND asks for.
        HGLOBAL h = BpGlobalAllocHandle(GHND, 6);
        auto* p = static_cast<uint8_t*>(GlobalLock(h));
        const uint16_t t = uint16_t(type);
        std::memcpy(p, &t, 2);
        // A type wider than four bytes is written as a 32-bit number instead, since its full width
        // would run past the six-byte block.
        put_item(p + 2, size <= 4 ? unsigned(type) : TWTY_UINT32, w[next]);
        GlobalUnlock(h);
        *con_type = TWON_ONEVALUE;
        return h;
    }
    const bool en = kind == "enum";
    if (!en && kind != "array") return *error = "unknown container " + kind, nullptr;
    uint32_t current = 0, def = 0;
    if (en) {
        // CURRENT and DEFAULT must both be there, but the item list after them may be empty.
        if (next + 1 >= w.size()) return *error = "enum TYPE CURRENT DEFAULT V...", nullptr;
        current = uint32_t(std::strtoul(w[next].c_str(), nullptr, 0));
        def = uint32_t(std::strtoul(w[next + 1].c_str(), nullptr, 0));
        next += 2;
    }
    const uint32_t n = uint32_t(w.size() - next), head = en ? TW_ENUMERATION_ITEMS : TW_ARRAY_ITEMS;
    // Sized by the words really given, not by a stated count. "enum TWTY_UINT16 1 0 4 5 6" has n =
    // 3, so the block is the header plus 6 bytes, and its current index 1 refers to the value 5.
    HGLOBAL h = BpGlobalAllocHandle(GHND, head + size * n);
    if (h == nullptr) return *error = "no memory", nullptr;
    auto* p = static_cast<uint8_t*>(GlobalLock(h));
    const uint16_t t = uint16_t(type);
    // A negative count= is treated as if none had been given.
    const uint32_t count = stated >= 0 ? uint32_t(stated) : n;
    std::memcpy(p, &t, 2);
    std::memcpy(p + 2, &count, 4);
    if (en) {
        std::memcpy(p + 6, &current, 4);
        std::memcpy(p + 10, &def, 4);
    }
    for (uint32_t i = 0; i < n; ++i) put_item(p + head + i * size, unsigned(type), w[next + i]);
    GlobalUnlock(h);
    *con_type = en ? TWON_ENUMERATION : TWON_ARRAY;
    // The handle goes back unlocked and belongs to the caller, who frees it after the triplet.
    return h;
}

// Runs when the installed manager entry reports a call to its listener. Either identity may be
// null, and %.33s keeps the name within its 34-byte field. App::run() prints its answer after the
// triplet returns, so a callback made during a triplet appears above that triplet's line.
void on_callback(const TW_IDENTITY* origin, const TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg) {
    const char* what = msg == MSG_XFERREADY ? "MSG_XFERREADY" : msg == MSG_CLOSEDSREQ ? "MSG_CLOSEDSREQ" : "?";
    std::printf("callback %s dg=%u dat=%u from=\"%.33s\" to=%u\n", what, unsigned(dg), unsigned(dat),
                origin != nullptr ? origin->ProductName : "", dest != nullptr ? unsigned(dest->Id) : 0u);
    std::fflush(stdout);
}

// Installs the manager's entry where sources look for it, and listens to it.
bool install_manager() {
    char self[4096] = {};
    // readlink adds no terminator, so the length it returns is what bounds the string below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    std::string dsm(self, size_t(n));
    // Keeps the folder with its slash, so the manager module is expected beside the program:
    // /opt/bin/twainapp leads to /opt/bin/twain32dsm.so.
    dsm = dsm.substr(0, dsm.rfind('/') + 1) + "twain32dsm.so";
    WCHAR windows[520] = {};
    if (GetWindowsDirectoryW(windows, 500) == 0) return false;
    char folder[2048];
    if (!BpPosixPath(windows, folder, sizeof folder)) return false;
    const std::string target = std::string(folder) + "/TWAIN_32.DLL";
    {
        // Both streams live in this block so that the copy is flushed and closed before the
        // rename.
        std::ifstream in(dsm, std::ios::binary);
        std::ofstream out(target + ".new", std::ios::binary);
        if (!in || !out) return false;
        out << in.rdbuf();
    }
    // The copy is written under another name and moved into place, so nobody opening TWAIN_32.DLL
    // finds it half written.
    if (std::rename((target + ".new").c_str(), target.c_str()) != 0) return false;
    // Loads the installed copy, and only after the rename. The listener is stored in the loaded
    // module, so it has to be the same file the source will load; the one beside the program would
    // be a separate instance.
    void* module = dlopen(target.c_str(), RTLD_NOW);
    if (module == nullptr) return false;
    using SetListener = void (*)(void (*)(const TW_IDENTITY*, const TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16));
    auto set = reinterpret_cast<SetListener>(dlsym(module, "TwainAppSetListener"));
    if (set == nullptr) return false;
    set(on_callback);
    return true;  // kept loaded: the source's loads share it
}

// Holds the application's side of the conversation: the source's entry point and the two
// identities. It does not track the protocol's state, so the script decides the order of triplets,
// and one sent out of turn goes to the source as it is.
class App {
public:
    App(DSENTRYPROC entry, const std::string& product) : entry_(entry) {
        app_.Id = 1;
        app_.Version.MajorNum = 1;
        app_.Version.Language = TWLG_USA;
        app_.Version.Country = TWCY_USA;
        app_.ProtocolMajor = 1;
        app_.ProtocolMinor = 9;
        app_.SupportedGroups = DG_CONTROL | DG_IMAGE;
        // app_ starts zeroed and at most 33 characters are copied, so these fields stay
        // terminated; a longer --product name is cut.
        std::strncpy(app_.Manufacturer, "twainapp", sizeof(TW_STR32) - 1);
        std::strncpy(app_.ProductFamily, "twainapp", sizeof(TW_STR32) - 1);
        std::strncpy(app_.ProductName, product.c_str(), sizeof(TW_STR32) - 1);
        source_.Id = 2;
    }
    // Runs one line; false when it cannot be parsed.
    bool run(const std::string& line);

private:
    // Every triplet passes through here, with app_ as its origin.
    TW_UINT16 call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        return entry_(&app_, dg, dat, msg, data);
    }
    static std::string rc_text(TW_UINT16 rc) {
        // Codes past the table are shown by number alone: 1 gives "rc=1 TWRC_FAILURE", 7 gives
        // "rc=7".
        return "rc=" + std::to_string(rc) + (rc < 7 ? std::string(" ") + rc_names[rc] : std::string());
    }
    DSENTRYPROC entry_;
    TW_IDENTITY app_{}, source_{};
};

// Message words for the setupfile, setupfile2 and layout verbs; 0xFFFF means not found.
// "set-unterminated" sends an ordinary MSG_SET, so the caller has to look at the word itself to
// tell the two apart.
TW_UINT16 get_msg(const std::string& word) {
    static const Name msgs[] = {{"get", MSG_GET},         {"getcurrent", MSG_GETCURRENT}, {"getdefault", MSG_GETDEFAULT},
                                {"set", MSG_SET},         {"reset", MSG_RESET},           {"set-unterminated", MSG_SET},
                                {"getfirst", MSG_GETFIRST}};
    for (const Name& n : msgs)
        if (word == n.name) return TW_UINT16(n.value);
    return 0xFFFF;
}

bool App::run(const std::string& line) {
    // Cuts the comment and splits at white space, so a file name in a script can hold neither '#'
    // nor a space.
    std::istringstream in(line.substr(0, line.find('#')));
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    if (w.empty()) return true;
    // The answer line starts with the command as written, less its comment and trailing blanks,
    // followed by "->" and the results.
    std::string out = line.substr(0, line.find('#'));
    while (!out.empty() && (out.back() == ' ' || out.back() == '\r')) out.pop_back();
    out += " ->";
    const std::string& verb = w[0];
    // A missing word reads as empty instead of failing, so most verbs then take their fallback:
    // "pending" alone sends MSG_RESET, and "enable" alone asks for no user interface.
    auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
    TW_UINT16 rc = 0;
    if (verb == "identity" || verb == "open" || verb == "close") {
        // A fresh copy for each triplet, so what the source fills in is printed but not kept, and
        // the next identity, open or close again starts with only Id 2 set.
        TW_IDENTITY id = source_;
        rc = call(DG_CONTROL, DAT_IDENTITY, verb == "identity" ? MSG_GET : verb == "open" ? MSG_OPENDS : MSG_CLOSEDS, &id);
        out += " " + rc_text(rc);
        if (rc == TWRC_SUCCESS && verb != "close") {
            char text[400];
            std::snprintf(text, sizeof text,
                          " id=%u version=%u.%u language=%u country=%u info=\"%.33s\" protocol=%u.%u groups=%u "
                          "manufacturer=\"%.33s\" family=\"%.33s\" product=\"%.33s\"",
                          unsigned(id.Id), id.Version.MajorNum, id.Version.MinorNum, id.Version.Language,
                          id.Version.Country, id.Version.Info, id.ProtocolMajor, id.ProtocolMinor,
                          unsigned(id.SupportedGroups), id.Manufacturer, id.ProductFamily, id.ProductName);
            out += text;
        }
    } else if (verb == "status") {
        // The condition code is preset to 0xFFFF, so cc=65535 in the output means the source did
        // not write it. The event, pending and setupfile verbs preset their fields in the same
        // way.
        TW_STATUS st{0xFFFF, 0};
        rc = call(DG_CONTROL, DAT_STATUS, MSG_GET, &st);
        out += " " + rc_text(rc) + " cc=" + std::to_string(st.ConditionCode);
    } else if (verb == "enable" || verb == "disable") {
        TW_USERINTERFACE ui{TW_BOOL(arg(1) == "ui"), TW_BOOL(arg(2) == "modal"), nullptr};
        rc = call(DG_CONTROL, DAT_USERINTERFACE, verb == "enable" ? MSG_ENABLEDS : MSG_DISABLEDS, &ui);
        out += " " + rc_text(rc);
    } else if (verb == "event") {
        // The key event is built by hand and belongs to no window. The source gets a pointer to
        // this local, which is valid only during the call.
        MSG m{};
        m.message = WM_KEYDOWN;
        const std::string k = arg(1);
        unsigned long code = 0;
        if (k == "delete") m.wParam = VK_DELETE;
        else if (k == "f5") m.wParam = VK_F5;
        else if (k == "esc") m.wParam = VK_ESCAPE;
        else if (k == "ctrl-a") m.wParam = 'A', m.lParam = BP_KEY_CONTROL_DOWN;
        else if (number_of(k, &code)) m.wParam = code;
        else return false;
        TW_EVENT e{&m, 0xFFFF};
        rc = call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &e);
        out += " " + rc_text(rc) + " message=" + std::to_string(e.TWMessage);
    } else if (verb == "event-nodata") {
        rc = call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, nullptr);
        out += " " + rc_text(rc);
    } else if (verb == "pending") {
        TW_PENDINGXFERS p{0xFFFF, 0};
        const TW_UINT16 msg = arg(1) == "get" ? MSG_GET : arg(1) == "endxfer" ? MSG_ENDXFER : MSG_RESET;
        rc = call(DG_CONTROL, DAT_PENDINGXFERS, msg, &p);
        out += " " + rc_text(rc) + " count=" + std::to_string(p.Count);
    } else if (verb == "xfergroup") {
        unsigned long g = 0;
        // A missing or unreadable number leaves the group at 0, which is also what a get starts
        // from.
        number_of(arg(2), &g);
        TW_UINT32 group = TW_UINT32(g);
        rc = call(DG_CONTROL, DAT_XFERGROUP, arg(1) == "set" ? MSG_SET : MSG_GET, &group);
        out += " " + rc_text(rc) + " group=" + std::to_string(group);
    } else if (verb == "cap") {
        static const Name msgs[] = {{"get", MSG_GET},   {"getcurrent", MSG_GETCURRENT}, {"getdefault", MSG_GETDEFAULT},
                                    {"set", MSG_SET},   {"reset", MSG_RESET},           {"querysupport", MSG_QUERYSUPPORT},
                                    {"getfirst", MSG_GETFIRST}};
        TW_UINT16 msg = 0xFFFF;
        for (const Name& n : msgs)
            if (arg(1) == n.name) msg = TW_UINT16(n.value);
        unsigned long capability = 0;
        if (msg == 0xFFFF || !number_of(arg(2), &capability)) return false;
        // TWON_DONTCARE16 leaves the choice of container to the source; for a set,
        // make_container() replaces it with the kind it built.
        TW_CAPABILITY cap{TW_UINT16(capability), TWON_DONTCARE16, nullptr};
        HGLOBAL mine = nullptr;
        // Words 0 to 2 are the verb, the message and the capability, so the container starts at
        // word 3.
        if (msg == MSG_SET) {
            std::string error;
            mine = make_container(w, 3, &cap.ConType, &error);
            if (mine == nullptr) {
                std::fprintf(stderr, "twainapp: %s: %s\n", line.c_str(), error.c_str());
                return false;
            }
            cap.hContainer = mine;
        }
        rc = call(DG_CONTROL, DAT_CAPABILITY, msg, &cap);
        out += " " + rc_text(rc);
        // The two blocks have different owners. One made here for a set is freed whatever the
        // source answered, and its contents are not printed; one the source answered with is
        // printed and then freed.
        if (mine != nullptr) {
            BpGlobalFreeHandle(mine);
        } else if (rc == TWRC_SUCCESS && cap.hContainer != nullptr) {
            out += answer_text(cap);
            GlobalFree(cap.hContainer);  // the source's fixed block, the application's now
        }
    } else if (verb == "setupmem") {
        TW_SETUPMEMXFER x{0, 0, 0};
        rc = call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &x);
        out += " " + rc_text(rc) + " min=" + std::to_string(x.MinBufSize) + " max=" + std::to_string(x.MaxBufSize) +
               " preferred=" + std::to_string(x.Preferred);
    } else if (verb == "setupfile" || verb == "setupfile2") {
        const TW_UINT16 msg = get_msg(arg(1));
        if (msg == 0xFFFF) return false;
        unsigned long format = 0;
        const bool unterminated = arg(1) == "set-unterminated";
        // "set-unterminated" takes no NAME, so its FORMAT is word 2 instead of word 3.
        if (msg == MSG_SET && !number_of(arg(unterminated ? 2 : 3), &format)) return false;
        if (verb == "setupfile") {
            TW_SETUPFILEXFER x{};
            x.Format = 0xFFFF;
            x.VRefNum = -1;
            // Fills the whole field and leaves no terminator for the source to find.
            if (unterminated) std::memset(x.FileName, 'a', sizeof x.FileName);
            else std::strncpy(x.FileName, arg(2).c_str(), sizeof x.FileName - 1);
            if (msg == MSG_SET) x.Format = TW_UINT16(format);
            rc = call(DG_CONTROL, DAT_SETUPFILEXFER, msg, &x);
            // Ends the field after the call, because the line below prints it as a C string and it
            // may still be full.
            x.FileName[sizeof x.FileName - 1] = 0;
            out += " " + rc_text(rc) + " name=\"" + x.FileName + "\" format=" + std::to_string(x.Format) +
                   " vref=" + std::to_string(x.VRefNum);
        } else {
            // This triplet carries a pointer to the name, not the name itself. 512 two-byte
            // characters are the 1024 bytes that item_size() gives for TWTY_UNI512.
            WCHAR name[512] = {};
            if (msg == MSG_SET) BpUtf8ToWide(arg(2).c_str(), name, 512);
            // The vref of -1 and parid of 99 are markers: seeing them again in the output means
            // the source left those fields alone.
            TW_SETUPFILEXFER2 x{name, TW_UINT16(TWTY_UNI512), TW_UINT16(msg == MSG_SET ? format : 0xFFFF), -1, 99};
            rc = call(DG_CONTROL, DAT_SETUPFILEXFER2, msg, &x);
            name[511] = 0;
            char text[2048] = {};
            BpWideToUtf8(name, text, sizeof text);
            out += " " + rc_text(rc) + " name=\"" + text + "\" type=" + std::to_string(x.FileNameType) +
                   " format=" + std::to_string(x.Format) + " vref=" + std::to_string(x.VRefNum) +
                   " parid=" + std::to_string(x.parID);
        }
    } else if (verb == "imageinfo") {
        TW_IMAGEINFO i{};
        // Samples the source does not fill show as -1: three 8-bit samples print as bps=8,8,8,-1
        // when it writes only those three.
        for (auto& b : i.BitsPerSample) b = -1;
        rc = call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &i);
        char text[300];
        std::snprintf(text, sizeof text,
                      " xres=%d yres=%d width=%d length=%d spp=%d bps=%d,%d,%d,%d bpp=%d planar=%u pixeltype=%d "
                      "compression=%u",
                      i.XResolution.Whole, i.YResolution.Whole, int(i.ImageWidth), int(i.ImageLength),
                      i.SamplesPerPixel, i.BitsPerSample[0], i.BitsPerSample[1], i.BitsPerSample[2],
                      i.BitsPerSample[3], i.BitsPerPixel, unsigned(i.Planar), i.PixelType, unsigned(i.Compression));
        out += " " + rc_text(rc) + text;
    } else if (verb == "layout") {
        const TW_UINT16 msg = get_msg(arg(1));
        if (msg == 0xFFFF) return false;
        TW_IMAGELAYOUT l{};
        // Each layout triplet starts from the frame 0,0,1,0, a set included; the script has no
        // words for another frame.
        l.Frame.Right = {1, 0};
        rc = call(DG_IMAGE, DAT_IMAGELAYOUT, msg, &l);
        // Cuts the text to five characters without rounding: 8.5 becomes "8.500" and 11 becomes
        // "11.00".
        auto fix = [](TW_FIX32 f) { return std::to_string(f.Whole + f.Frac / 65536.0).substr(0, 5); };
        out += " " + rc_text(rc) + " frame=" + fix(l.Frame.Left) + "," + fix(l.Frame.Top) + "," + fix(l.Frame.Right) +
               "," + fix(l.Frame.Bottom) + " numbers=" + std::to_string(l.DocumentNumber) + "," +
               std::to_string(l.PageNumber) + "," + std::to_string(l.FrameNumber);
    } else if (verb == "native") {
        TW_HANDLE block = nullptr;
        rc = call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &block);
        out += " " + rc_text(rc);
        // Tests the block, not the return code, so a handed-over block is written and freed
        // whatever the code says.
        if (block != nullptr) {
            const size_t n = GlobalSize(block);
            const void* p = GlobalLock(block);
            // The temporary stream replaces an existing file and closes it at the end of the
            // statement, unlike the memory verbs, which append.
            std::ofstream(arg(1), std::ios::binary).write(static_cast<const char*>(p), std::streamsize(n));
            GlobalUnlock(block);
            BpGlobalFreeHandle(block);
            out += " bytes=" + std::to_string(n);
        }
    } else if (verb == "memory" || verb == "memory-page") {
        const unsigned long length = std::strtoul(arg(1).c_str(), nullptr, 0);
        const std::string kind = arg(2);
        std::vector<uint8_t> buffer(length);
        HGLOBAL handle = kind == "handle" ? BpGlobalAllocHandle(GHND, length) : nullptr;
        // Opened for appending, so several "memory" lines in a row can build up one image file.
        std::ofstream file(arg(3), std::ios::binary | std::ios::app);
        int blocks = 0;
        // "memory" makes one pass. "memory-page" repeats while the source answers TWRC_SUCCESS, so
        // TWRC_XFERDONE or a failure ends it, and the cap of 100000 ends it with a source that
        // does not finish.
        do {
            TW_IMAGEMEMXFER x{};
            x.Memory.Length = TW_UINT32(length);
            // A kind that is neither "pointer" nor "handle" sends TWMF_APPOWNS without saying what
            // TheMem is; it still points to the buffer.
            x.Memory.Flags = kind == "pointer" ? TWMF_APPOWNS | TWMF_POINTER : kind == "handle" ? TWMF_APPOWNS | TWMF_HANDLE : TWMF_APPOWNS;
            x.Memory.TheMem = kind == "handle" ? handle : buffer.data();
            rc = call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
            // TWRC_XFERDONE comes with the last block's data, so that block must be written as
            // well.
            if (rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) {
                const void* p = kind == "handle" ? GlobalLock(handle) : buffer.data();
                // BytesWritten is the source's figure; limiting it to length keeps the write
                // inside the buffer. The answer line still shows the figure as reported.
                file.write(static_cast<const char*>(p), std::streamsize(std::min<size_t>(x.BytesWritten, length)));
                if (kind == "handle") GlobalUnlock(handle);
            }
            // For a page only the first block and the one that ends it are described. Five blocks
            // ending in TWRC_XFERDONE give two descriptions joined by " | ", then blocks=5.
            if (verb == "memory" || blocks == 0 || rc != TWRC_SUCCESS) {
                out += (blocks ? " | " : " ") + rc_text(rc) + " bytesperrow=" + std::to_string(x.BytesPerRow) +
                       " columns=" + std::to_string(x.Columns) + " rows=" + std::to_string(x.Rows) +
                       " yoffset=" + std::to_string(x.YOffset) + " written=" + std::to_string(x.BytesWritten) +
                       " compression=" + std::to_string(x.Compression);
            }
            // Counts calls, so one that failed is included.
            ++blocks;
        } while (verb == "memory-page" && rc == TWRC_SUCCESS && blocks < 100000);
        if (verb == "memory-page") out += " blocks=" + std::to_string(blocks);
        if (handle != nullptr) BpGlobalFreeHandle(handle);
    } else if (verb == "filexfer") {
        rc = call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr);
        out += " " + rc_text(rc);
    } else if (verb == "press") {
        // Sends no triplet: the press goes through the file this variable names, and without the
        // variable the line counts as unreadable.
        const char* input = std::getenv("TWAINSRC_UI_INPUT");
        if (input == nullptr) return false;
        // The temporary stream is closed at the end of the statement, so the press is in the file
        // before the next script line runs.
        std::ofstream(input, std::ios::app) << arg(1) << "\n";
    } else if (verb == "blocks") {
        out += " handles=" + std::to_string(BpGlobalLiveHandles());
    } else if (verb == "raw") {
        // All three numbers are required, and the data pointer sent is null, whatever the triplet
        // normally carries.
        unsigned long dg = 0, dat = 0, msg = 0;
        if (!number_of(arg(1), &dg) || !number_of(arg(2), &dat) || !number_of(arg(3), &msg)) return false;
        rc = call(TW_UINT32(dg), TW_UINT16(dat), TW_UINT16(msg), nullptr);
        out += " " + rc_text(rc);
    } else {
        return false;
    }
    // Reached by each verb that was understood, whatever its return code. A line refused with
    // false prints no answer here, and main() reports it on stderr.
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: twainapp --source PATH [--product NAME] [--script FILE] [-e LINE]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string source, product = "twainapp", script;
    std::vector<std::string> lines;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Each option takes a value, so a last argument standing alone is a usage error whatever
        // it says.
        if (i + 1 >= argc) return usage();
        if (a == "--source") source = argv[++i];
        else if (a == "--product") product = argv[++i];
        else if (a == "--script") script = argv[++i];
        else if (a == "-e") lines.push_back(argv[++i]);
        else return usage();
    }
    if (source.empty()) return usage();
    if (std::getenv("BRISKPLAT_MACHINE") != nullptr && !BpTakeMachineUser())
        std::fprintf(stderr, "twainapp: the machine names no user; the thread has no identity\n");
    // Done before the source is loaded, so the entry is in place whenever the source looks for it.
    // A failure only warns: triplets still run, but no callbacks are printed.
    if (!install_manager()) std::fprintf(stderr, "twainapp: the manager entry could not be installed\n");
    WCHAR path[4096] = {};
    // The loader is given a Windows-style path, so slashes are turned round in a copy; source
    // keeps the user's spelling for the messages.
    std::string backslashed = source;
    for (char& c : backslashed)
        if (c == '/') c = '\\';
    BpUtf8ToWide(backslashed.c_str(), path, 4096);
    HMODULE module = LoadLibraryW(path);
    if (module == nullptr) {
        std::fprintf(stderr, "twainapp: cannot load %s\n", source.c_str());
        return 1;
    }
    auto entry = reinterpret_cast<DSENTRYPROC>(GetProcAddress(module, "DS_Entry"));
    if (entry == nullptr) {
        std::fprintf(stderr, "twainapp: %s has no DS_Entry\n", source.c_str());
        return 1;
    }
    App app(entry, product);
    int bad = 0;
    // An unreadable line is counted and the run goes on. A triplet the source refuses is not
    // counted, since its answer was printed.
    auto run = [&](const std::string& l) {
        if (!app.run(l)) {
            std::fprintf(stderr, "twainapp: cannot read line: %s\n", l.c_str());
            ++bad;
        }
    };
    // The script runs first and the -e lines after it, wherever they stood on the command line.
    if (!script.empty()) {
        std::ifstream in(script);
        if (!in) {
            std::fprintf(stderr, "twainapp: cannot read %s\n", script.c_str());
            return 1;
        }
        for (std::string l; std::getline(in, l);) run(l);
    }
    for (const auto& l : lines) run(l);
    // Standard input is read only when neither --script nor -e was given; an empty script file
    // does not bring it in.
    if (script.empty() && lines.empty())
        for (std::string l; std::getline(std::cin, l);) run(l);
    FreeLibrary(module);
    // Status 3 tells unreadable lines apart from 1, where the source or script could not be
    // opened, and 2 for bad usage.
    return bad == 0 ? 0 : 3;
}
