// The per-user template store against the user's hive: names compared exactly while the
// registry ignores case, the six values and their order, entry 3 left to the caller, and
// nothing done without an open key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine.h"
#include "templatestore.h"

using namespace clienttest;
using devpanel::CTemplateMngr;
using devpanel::ORV_TEMPLATE;

namespace {

constexpr char16_t kUserKey[] = u"Software\\Orvel\\Scan\\0001";

ORV_TEMPLATE record(intptr_t colour, intptr_t format, intptr_t dpi, intptr_t type, intptr_t size, intptr_t plex) {
    ORV_TEMPLATE t{};
    const intptr_t v[6] = {colour, format, dpi, type, size, plex};
    for (int i = 0; i < 6; ++i) t.props[i].value = v[i];
    return t;
}

// The subkeys of the per-user key and one subkey's values, read back from the hive file
// afresh each time, as another program would see them.
struct Hive {
    static HKEY open_user() {
        HKEY root = nullptr, user = nullptr;
        EXPECT_EQ(BpRegOpenCurrentUser(&root), ERROR_SUCCESS);
        EXPECT_EQ(RegOpenKeyExW(root, kUserKey, KEY_READ, &user), ERROR_SUCCESS);
        RegCloseKey(root);
        return user;
    }
    std::vector<std::string> subkeys() const {
        HKEY user = open_user();
        std::vector<std::string> out;
        WCHAR name[260];
        for (DWORD i = 0;; ++i) {
            DWORD len = 260;
            if (RegEnumKeyExW(user, i, name, &len) != ERROR_SUCCESS) break;
            out.push_back(utf8(name));
        }
        RegCloseKey(user);
        return out;
    }
    // "name=value" of every value in the order stored.
    std::string values(const char16_t* subkey) const {
        HKEY user = open_user(), k = nullptr;
        const bool found = RegOpenKeyExW(user, subkey, KEY_READ, &k) == ERROR_SUCCESS;
        RegCloseKey(user);
        if (!found) return "missing";
        std::string out;
        for (DWORD i = 0;; ++i) {
            WCHAR name[64];
            DWORD len = 64, type = 0, bytes = 4;
            uint8_t data[4] = {};
            if (RegEnumValueW(k, i, name, &len, &type, data, &bytes) != ERROR_SUCCESS) break;
            uint32_t v = 0;
            std::memcpy(&v, data, 4);
            out += utf8(name) + (type == REG_DWORD ? "=" : "?") + std::to_string(v) + " ";
        }
        RegCloseKey(k);
        return out;
    }
};

}  // namespace

TEST(TemplateStore, NothingWithoutAnOpenKey) {
    Machine m("store-nokey", {});
    CTemplateMngr store;
    ORV_TEMPLATE t = record(3, 2, 1, 0, 10, 1);
    EXPECT_EQ(store.SetTemplate(u"Scan1", t), 0);
    EXPECT_EQ(store.DeleteTemplate(u"Scan1"), 0);
    EXPECT_EQ(store.GetTemplate(u"Scan1", &t), 0);
    store.OpenUserKey(u"");
    EXPECT_FALSE(store.HasKey());
    HKEY root = nullptr, k = nullptr;
    ASSERT_EQ(BpRegOpenCurrentUser(&root), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(root, kUserKey, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    RegCloseKey(root);
}

TEST(TemplateStore, NamesComparedExactly) {
    Machine m("store", {});
    CTemplateMngr* store = CTemplateMngr::Instance();
    EXPECT_EQ(CTemplateMngr::Instance(), store);
    store->OpenUserKey(kUserKey);
    ASSERT_TRUE(store->HasKey());

    ASSERT_EQ(store->SetTemplate(u"Scan1", record(3, 2, 1, 7, 10, 1)), 1);
    Hive hive;
    // The original type is never stored: written 0 whatever the record holds.
    EXPECT_EQ(hive.values(u"Scan1"), "ColorMode=3 ImageFormat=2 Resolution=1 OriginalSize=10 Plex=1 OriginalType=0 ");

    struct Lookup {
        const char16_t* name;
        int found;
    };
    const Lookup lookups[] = {{u"Scan1", 1}, {u"scan1", 0}, {u"SCAN1", 0}, {u"Scan", 0}, {u"Scan11", 0}};
    for (const auto& l : lookups) {
        SCOPED_TRACE(utf8(l.name));
        ORV_TEMPLATE got = record(-1, -1, -1, 99, -1, -1);
        ASSERT_EQ(store->GetTemplate(l.name, &got), l.found);
        if (l.found == 0) continue;
        EXPECT_EQ(got.props[0].value, 3);
        EXPECT_EQ(got.props[1].value, 2);
        EXPECT_EQ(got.props[2].value, 1);
        EXPECT_EQ(got.props[3].value, 99);  // the caller's
        EXPECT_EQ(got.props[4].value, 10);
        EXPECT_EQ(got.props[5].value, 1);
        EXPECT_EQ(utf8(got.name), "Scan1");
    }
    EXPECT_EQ(store->GetTemplate(u"Scan1", nullptr), 0);

    // Another case finds nothing to delete (1) and leaves Scan1; setting it rewrites Scan1.
    EXPECT_EQ(store->DeleteTemplate(u"scan1"), 1);
    EXPECT_EQ(hive.subkeys(), std::vector<std::string>{"Scan1"});
    ASSERT_EQ(store->SetTemplate(u"scan1", record(0, 3, 4, 0, 0, 0)), 1);
    EXPECT_EQ(hive.subkeys(), std::vector<std::string>{"Scan1"});
    EXPECT_EQ(hive.values(u"Scan1"), "ColorMode=0 ImageFormat=3 Resolution=4 OriginalSize=0 Plex=0 OriginalType=0 ");

    ASSERT_EQ(store->SetTemplate(u"Other", record(2, 0, 0, 0, 3, 0)), 1);
    EXPECT_EQ(store->DeleteTemplate(u"Absent"), 1);
    EXPECT_EQ(store->DeleteTemplate(u"Scan1"), 1);
    EXPECT_EQ(hive.subkeys(), std::vector<std::string>{"Other"});
    ORV_TEMPLATE gone{};
    EXPECT_EQ(store->GetTemplate(u"Scan1", &gone), 0);
    CTemplateMngr::Destroy();
}
