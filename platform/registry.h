// The registry's tree, shared by the hive (registry.cpp) and key security (keysec.cpp).
#ifndef BRISKPLAT_REGISTRY_H
#define BRISKPLAT_REGISTRY_H

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "briskplat.h"

struct BpValue {
    std::u16string name;
    DWORD type = REG_SZ;
    std::u16string text;
    uint32_t number = 0;
    std::vector<uint8_t> bytes;  // REG_BINARY
    bool terminated = true;      // REG_SZ: its data ends with a zero unit
    std::vector<std::u16string> strings;  // REG_MULTI_SZ
};

struct BpNode {
    std::u16string name;
    BpNode* parent = nullptr;  // null for the hive's root
    std::u16string sddl;       // the key's own owner and access list; empty: none of its own
    bool is_volatile = false;  // kept in memory only, never saved
    bool deleted = false;      // removed from the tree; open handles still point here
    std::vector<std::unique_ptr<BpNode>> children;  // insertion order
    std::vector<BpValue> values;                    // insertion order

    BpNode* child(const std::u16string& n, bool make) {
        for (auto& c : children)
            if (BpWcsICmp(c->name.c_str(), n.c_str()) == 0) return c.get();
        if (!make) return nullptr;
        children.push_back(std::make_unique<BpNode>());
        children.back()->name = n;
        children.back()->parent = this;
        return children.back().get();
    }

    const BpValue* value(const WCHAR* n) const {
        for (const auto& v : values)
            if (BpWcsICmp(v.name.c_str(), n) == 0) return &v;
        return nullptr;
    }
};

struct BpHive {
    BpNode root;
    std::vector<std::unique_ptr<BpNode>> removed;  // deleted keys, kept for open handles
    std::string file;
    std::mutex lock;  // over every change, the counts below and the saves
    bool users_own = false;  // a user's own hive (HKEY_CURRENT_USER): its user may write it
    struct stat seen {};     // the file as last read or saved by this process
    long holds = 0;          // open keys holding its changes back (BpRegHoldChanges)
    bool dirty = false;      // changes not yet in the file
    ~BpHive();
};

struct BpKey {
    std::shared_ptr<BpHive> hive;  // keeps the whole tree alive
    BpNode* node;
    uint32_t sam;
    bool holds = false;  // holds the hive's changes back until it closes
};

namespace briskplat {

// HKEY_LOCAL_MACHINE as the machine's root key; any other key as itself.
HKEY resolve_key(HKEY key);
// A new handle on node.
HKEY new_key(const std::shared_ptr<BpHive>& hive, BpNode* node, uint32_t sam);
// Records a change of the hive (its lock held): saved at once unless a key holds the
// hive's changes back; then when the last such key closes, at RegFlushKey or at the end
// of the process.
LONG commit_change(BpHive& hive);

// What a key's access list, its own or inherited, says about the calling thread and the
// access desired: 1 granted, 0 refused, -1 no list anywhere above (the layer's plain rule
// applies: writes for the Administrators group, or for the user in his own hive).
int listed_access(const BpNode& node, uint32_t desired);
// While one lives, the calling thread acts as the system (the entries for SYSTEM apply to
// it), as a system service acting on a caller's behalf does.
class AsSystem {
public:
    AsSystem();
    ~AsSystem();
    AsSystem(const AsSystem&) = delete;
    AsSystem& operator=(const AsSystem&) = delete;

private:
    bool was_;
};

// Whether text is a key security descriptor the layer keeps ("O:", "D:" parts).
bool valid_key_sddl(const std::u16string& text);

}  // namespace briskplat

#endif
