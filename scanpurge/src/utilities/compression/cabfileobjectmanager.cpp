// The class-wide registry of cabinet file objects.
#include <algorithm>
#include <cstring>

#include "cabbufferasfile.h"
#include "orvelutilities.h"

// Keeps a process-wide list of cabinet file objects, so that code holding just a name or an open
// handle can reach the object behind it. Files are registered as borrowed or owned, and the flag
// in each entry decides who deletes the object. Lookups try the list first and fall back to a disk
// file, handing back an agent that knows whether to delete what it wraps. The list and the
// instance count are static and guarded by one lock, and the last manager to go empties the list.
std::vector<CabFileObjectManager::CabFileObjectInfoStruct> CabFileObjectManager::m_cCabFileObjectInfoCollection;
CriticalResource CabFileObjectManager::m_scCabFileObjectManagerResource(CYString(u"CabFileObjectManager"));
unsigned CabFileObjectManager::m_uiNumberOfInstancesOfTheManager = 0;

// An agent around a registered file leaves it alone, because the registry or the registering
// caller still has it. An agent around a disk file made for one lookup deletes it here.
CabFileAgent::~CabFileAgent() {
    if (m_owns) delete m_file;
}

namespace {

// The lock's owner text, made once: every callback of a cabinet operation takes the lock.
const CYString& owner() {
    static const CYString text(u"cabfileobjectmanager.cpp");
    return text;
}

// A null name matches nothing, so a lookup by null falls through the whole list.
bool same_name(const CabAbstractFile& file, const char* name) {
    return name != nullptr && file.GetPathAndFileName() == CYString(name);
}

}  // namespace

CabFileObjectManager::CabFileObjectManager() {
    OwnedCriticalResource lock(m_scCabFileObjectManagerResource, owner(), __LINE__);
    ++m_uiNumberOfInstancesOfTheManager;
}

CabFileObjectManager::~CabFileObjectManager() {
    try {
        OwnedCriticalResource lock(m_scCabFileObjectManagerResource, owner(), __LINE__);
        // A count of 1 means this is the last manager. Earlier destructions leave the shared
        // entries for the managers that remain.
        if (m_uiNumberOfInstancesOfTheManager == 1) {
            std::vector<CabFileObjectInfoStruct> entries;
            // Swapping first leaves the static list empty before any file's destructor runs, so no
            // entry there can point to a deleted object.
            entries.swap(m_cCabFileObjectInfoCollection);
            for (const CabFileObjectInfoStruct& e : entries)
                if (e.owned) delete e.file;
        }
        if (m_uiNumberOfInstancesOfTheManager > 0) --m_uiNumberOfInstancesOfTheManager;
    } catch (const std::exception& e) {
        OrvelUtilities::debugDisplayExceptionMessage(
            nullptr, &e, "CabFileObjectManager::~CabFileObjectManager()",
            "Exception thrown while trying to remove file information objects and delete owned CabAbstractFile objects.");
    } catch (...) {
        OrvelUtilities::debugDisplayExceptionMessage(
            nullptr, nullptr, "CabFileObjectManager::~CabFileObjectManager()",
            "Exception thrown while trying to remove file information objects and delete owned CabAbstractFile objects.");
    }
}

// The caller keeps ownership and must release the entry before the object dies, because the list
// holds just its address.
void CabFileObjectManager::AddCabAbstractFile(CabAbstractFile& file) {
    OwnedCriticalResource lock(m_scCabFileObjectManagerResource, owner(), __LINE__);
    m_cCabFileObjectInfoCollection.push_back({&file, false});
}

void CabFileObjectManager::AddCabAbstractFile(std::unique_ptr<CabAbstractFile> file) {
    if (!file) return;
    OwnedCriticalResource lock(m_scCabFileObjectManagerResource, owner(), __LINE__);
    // Room is made while the unique_ptr still owns the file. If this allocation throws, the file
    // is freed by its pointer, and the push_back after release() has no need to allocate.
    m_cCabFileObjectInfoCollection.reserve(m_cCabFileObjectInfoCollection.size() + 1);
    m_cCabFileObjectInfoCollection.push_back({file.release(), true});
}

// The first match in order of registration wins. The lock covers the search alone, so the entry
// must stay registered for as long as the caller uses the pointer.
CabAbstractFile* CabFileObjectManager::FindRegisteredCabAbstractFile(const char* name) {
    OwnedCriticalResource lock(m_scCabFileObjectManagerResource, owner(), __LINE__);
    for (const CabFileObjectInfoStruct& e : m_cCabFileObjectInfoCollection)
        if (same_name(*e.file, name)) return e.file;
    return nullptr;
}

// A handle is not stored in the entry: each file is asked in turn whether the handle is one of its
// open instances.
CabAbstractFile* CabFileObjectManager::FindRegisteredCabAbstractFile(int handle) {
    OwnedCriticalResource lock(m_scCabFileObjectManagerResource, owner(), __LINE__);
    for (const CabFileObjectInfoStruct& e : m_cCabFileObjectInfoCollection)
        if (e.file->IsOpenFileInstance(handle)) return e.file;
    return nullptr;
}

// A registered file takes precedence over a file on disk of the same name. The flag given to the
// agent follows from that: false for a registered object, true for the CabFile created here.
std::unique_ptr<CabFileAgent> CabFileObjectManager::GetCabAbstractFile(const char* name, CYString* detailsLocation) {
    if (CabAbstractFile* file = FindRegisteredCabAbstractFile(name)) return std::make_unique<CabFileAgent>(file, false);
    auto disk = std::make_unique<CabFile>(name, detailsLocation, false);
    return std::make_unique<CabFileAgent>(disk.release(), true);
}

std::unique_ptr<CabFileAgent> CabFileObjectManager::GetCabAbstractFile(int& handle, CYString* detailsLocation) {
    if (CabAbstractFile* file = FindRegisteredCabAbstractFile(handle)) return std::make_unique<CabFileAgent>(file, false);
    auto disk = std::make_unique<CabFile>(handle, detailsLocation, false);
    return std::make_unique<CabFileAgent>(disk.release(), true);
}

// Drops the first entry with this name and no further ones. An unknown name is no error.
void CabFileObjectManager::ReleaseCabAbstractFile(const char* name) {
    CabFileObjectInfoStruct found{nullptr, false};
    {
        OwnedCriticalResource lock(m_scCabFileObjectManagerResource, owner(), __LINE__);
        auto& all = m_cCabFileObjectInfoCollection;
        const auto at = std::find_if(all.begin(), all.end(), [&](const auto& e) { return same_name(*e.file, name); });
        if (at == all.end()) return;
        found = *at;
        all.erase(at);
    }
    // The entry was copied out and erased under the lock, so the file's destructor runs with the
    // lock already released.
    if (found.owned) delete found.file;
}

// Matches by address, not by name, and removes every entry for the object. An owned object is
// deleted here, so the reference passed in is dead afterwards.
void CabFileObjectManager::ReleaseCabAbstractFile(const CabAbstractFile& file) {
    std::vector<CabFileObjectInfoStruct> dropped;
    {
        OwnedCriticalResource lock(m_scCabFileObjectManagerResource, owner(), __LINE__);
        auto& all = m_cCabFileObjectInfoCollection;
        for (auto at = all.begin(); at != all.end();) {
            if (at->file == &file) {
                dropped.push_back(*at);
                // erase returns the position after the removed entry, so the iterator moves on by
                // itself in this branch.
                at = all.erase(at);
            } else {
                ++at;
            }
        }
    }
    for (const CabFileObjectInfoStruct& e : dropped)
        if (e.owned) delete e.file;
}

// Counts entries, so an object registered twice counts as two.
unsigned CabFileObjectManager::GetNumberOfRegisteredFiles() {
    OwnedCriticalResource lock(m_scCabFileObjectManagerResource, owner(), __LINE__);
    return unsigned(m_cCabFileObjectInfoCollection.size());
}

unsigned CabFileObjectManager::GetNumberOfInstancesOfTheManager() {
    OwnedCriticalResource lock(m_scCabFileObjectManagerResource, owner(), __LINE__);
    return m_uiNumberOfInstancesOfTheManager;
}
