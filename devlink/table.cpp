// The two exports, the process-wide device list and the 32 entries of a device's table.
#include <list>
#include <memory>
#include <mutex>
#include <new>

#include "device.h"
#include "records.h"

namespace devlink {

namespace {

// Presents each device to the driver as a C-style table of function pointers, and turns the handle
// passed to an entry back into the Device object that does the work. InitDeviceInterface lists a
// device, starts it, fills its table and gives it a handle. From then on the table's entries go
// through with_device, which looks the handle up and calls the matching Device method or free
// routine. ReleaseDeviceInterface takes the device off the list and destroys it. The list and the
// handle counter are shared by all devices and guarded by devices_lock, which is not held while a
// device does its work.
struct Listed {
    DeviceInterface table{};
    std::unique_ptr<Device> device;
};

// Guards the list, the hDevice fields that lookups compare, and next_handle. It is not recursive,
// so code that holds it must not call with_device or device_of.
std::mutex devices_lock;
std::list<Listed> devices;  // elements never move, so each table keeps its address
// The first device gets 1, the next 2. Releasing a device does not give its number back, so a
// stale handle does not come to name a newer device.
DeviceHandle next_handle = 1;

// Runs op on the device a handle names, under no list lock (the device serialises itself;
// the driver releases a device only when no entry of it runs).
template <typename Op>
HRESULT with_device(DeviceHandle h, Op op) {
    Device* d = nullptr;
    {
        // Held for the search only. A slow operation on one device therefore does not block
        // lookups for another, and op may itself look up a device without deadlocking.
        std::lock_guard<std::mutex> hold(devices_lock);
        for (auto& e : devices)
            if (e.table.hDevice == h) d = e.device.get();
    }
    // An unknown handle is answered here, before op runs, so no entry touches its other arguments
    // or writes its outputs in that case.
    return d == nullptr ? E_INVALIDARG : op(*d);
}

// An entry that checks its handle and does nothing else.
template <typename... Args>
HRESULT nothing(DeviceHandle h, Args...) {
    // The remaining arguments are accepted and ignored. With a valid handle the caller gets S_OK,
    // and memory behind any pointer it passed stays as it was.
    return with_device(h, [](Device&) { return S_OK; });
}

// Capturing by reference is sound here and in the entries below, because with_device runs the
// lambda before it returns and does not keep it.
HRESULT GetDeviceInfo(DeviceHandle h, DeviceInfo** out) {
    return with_device(h, [&](Device& d) { return d.GetDeviceInfo(out); });
}
HRESULT FreeDeviceInfo(DeviceHandle h, DeviceInfo* info) {
    // The comma operator runs the free routine and then yields S_OK as the result. With an unknown
    // handle nothing is freed and the block still belongs to the caller.
    return with_device(h, [&](Device&) { return free_device_info(info), S_OK; });
}
HRESULT SaveDeviceSettings(DeviceHandle h, DeviceInfo* info) {
    return with_device(h, [&](Device& d) { return d.SaveDeviceSettings(info); });
}
HRESULT GetSupportedEvents(DeviceHandle h, uint32_t* mask) {
    return with_device(h, [&](Device&) {
        // Reached only with a known handle, so a bad handle and a null mask both give
        // E_INVALIDARG.
        if (mask == nullptr) return E_INVALIDARG;
        *mask = 29;
        return S_OK;
    });
}
HRESULT SubscribeEvent(DeviceHandle h, uint32_t mask, uintptr_t event, uint32_t* id) {
    return with_device(h, [&](Device& d) { return d.SubscribeEvent(mask, event, id); });
}
HRESULT UnSubscribeEvent(DeviceHandle h, uint32_t id) {
    return with_device(h, [&](Device& d) { return d.UnSubscribeEvent(id); });
}
HRESULT GetLastEventData(DeviceHandle h, uint32_t* id, WCHAR** data) {
    return with_device(h, [&](Device& d) { return d.GetLastEventData(id, data); });
}
HRESULT FreeStoredItem(DeviceHandle h, StoredItem* item) {
    return with_device(h, [&](Device&) { return free_stored_item(item), S_OK; });
}
HRESULT FreeTicketItem(DeviceHandle h, TicketInfo* ticket) {
    return with_device(h, [&](Device&) { return free_ticket_info(ticket), S_OK; });
}
HRESULT GetDefaultTicketItem(DeviceHandle h, TicketInfo** out) {
    return with_device(h, [&](Device& d) { return d.GetDefaultTicketItem(out); });
}
HRESULT SaveTicketItem(DeviceHandle h, const WCHAR* name, TicketInfo* ticket) {
    return with_device(h, [&](Device& d) { return d.SaveTicketItem(name, ticket); });
}
HRESULT DeleteUserTicketItem(DeviceHandle h, const WCHAR* sid, const WCHAR* name) {
    return with_device(h, [&](Device& d) { return d.DeleteUserTicketItem(sid, name); });
}
HRESULT IncrementReferenceCount(DeviceHandle h, const WCHAR* sid) {
    return with_device(h, [&](Device& d) { return d.IncrementReferenceCount(sid); });
}
HRESULT DeleteAllTemplates(DeviceHandle h, const WCHAR* sid) {
    return with_device(h, [&](Device& d) { return d.DeleteAllTemplates(sid); });
}
HRESULT RePublishAllTemplates(DeviceHandle h, const WCHAR* sid) {
    return with_device(h, [&](Device& d) { return d.RePublishAllTemplates(sid); });
}
HRESULT CreateUser(DeviceHandle h, const WCHAR* sid) {
    return with_device(h, [&](Device& d) { return d.CreateUser(sid); });
}
HRESULT DeleteUser(DeviceHandle h, const WCHAR* sid) {
    return with_device(h, [&](Device& d) { return d.DeleteUser(sid); });
}
HRESULT FreeUserPropertyList(DeviceHandle h, DeviceProperty* prop) {
    return with_device(h, [&](Device&) {
        // Must come before GlobalFree, since it works on the contents of the block that the next
        // call gives back.
        clear_property(prop);
        GlobalFree(prop);
        return S_OK;
    });
}
HRESULT GetUserProperties(DeviceHandle h, const WCHAR* sid, UserProperties** out) {
    return with_device(h, [&](Device& d) { return d.GetUserProperties(sid, out); });
}
HRESULT SetUserProperties(DeviceHandle h, UserProperties* props) {
    return with_device(h, [&](Device& d) { return d.SetUserProperties(props); });
}
HRESULT FreeUserProperties(DeviceHandle h, UserProperties* props) {
    return with_device(h, [&](Device&) { return free_user_properties(props), S_OK; });
}

HRESULT GetStoredItemList(DeviceHandle h, StoredItem*** items, uint32_t* count) {
    return with_device(h, [&](Device& d) { return d.GetStoredItemList(items, count); });
}
HRESULT GetUserStoredItemList(DeviceHandle h, const WCHAR* sid, StoredItem*** items, uint32_t* count) {
    return with_device(h, [&](Device& d) { return d.GetUserStoredItemList(sid, items, count); });
}
HRESULT DeleteStoredItem(DeviceHandle h, const WCHAR* ref) {
    return with_device(h, [&](Device& d) { return d.DeleteStoredItem(ref); });
}
HRESULT GetItemDataByReference(DeviceHandle h, const WCHAR* ref, WCHAR** path) {
    return with_device(h, [&](Device& d) { return d.GetItemDataByReference(ref, path); });
}
HRESULT GetThumbnailData(DeviceHandle h, StoredItem* item, uint8_t* buffer, uint32_t* bytes, void* info) {
    return with_device(h, [&](Device& d) { return d.GetThumbnailData(item, buffer, bytes, info); });
}
HRESULT SetItemProperties(DeviceHandle h, StoredItem* item) {
    return with_device(h, [&](Device& d) { return d.SetItemProperties(item); });
}

// Each entry is a free function taking the handle first, because a plain function pointer cannot
// carry a Device. All tables get the same pointers; only hDevice tells one device from another.
void fill_table(DeviceInterface& t) {
    t.GetDeviceInfo = GetDeviceInfo;
    t.FreeDeviceInfo = FreeDeviceInfo;
    t.SaveDeviceSettings = SaveDeviceSettings;
    t.GetSupportedEvents = GetSupportedEvents;
    t.SubscribeEvent = SubscribeEvent;
    t.UnSubscribeEvent = UnSubscribeEvent;
    t.GetLastEventData = GetLastEventData;
    t.GetStoredItemList = GetStoredItemList;
    // The explicit template arguments give the instance the parameter list that this table slot
    // expects. They have to change together with the slot's declaration.
    t.ReservedStoredItemEntry = nothing<uintptr_t, uintptr_t, uintptr_t>;
    t.FreeStoredItem = FreeStoredItem;
    t.DeleteStoredItem = DeleteStoredItem;
    t.GetItemDataByReference = GetItemDataByReference;
    t.GetThumbnailData = GetThumbnailData;
    t.GetTicketItem = nothing<uintptr_t, uintptr_t>;
    t.GetDefaultTicketItem = GetDefaultTicketItem;
    t.FreeTicketItem = FreeTicketItem;
    t.GetTicketItemList = nothing<uintptr_t, uintptr_t>;
    t.SaveTicketItem = SaveTicketItem;
    t.ReservedTicketEntry = nothing<uintptr_t>;
    t.CreateUser = CreateUser;
    t.DeleteUser = DeleteUser;
    t.IncrementReferenceCount = IncrementReferenceCount;
    // Unlike IncrementReferenceCount, this does not reach the device: the handle is checked and
    // the string is not read.
    t.DecrementReferenceCount = nothing<const WCHAR*>;
    t.FreeUserPropertyList = FreeUserPropertyList;
    t.GetUserProperties = GetUserProperties;
    t.SetUserProperties = SetUserProperties;
    t.FreeUserProperties = FreeUserProperties;
    t.DeleteUserTicketItem = DeleteUserTicketItem;
    t.GetUserStoredItemList = GetUserStoredItemList;
    t.SetItemProperties = SetItemProperties;
    t.DeleteAllTemplates = DeleteAllTemplates;
    t.RePublishAllTemplates = RePublishAllTemplates;
}

}  // namespace

// Matches by the table's address and not by handle, so it also finds a device whose handle is not
// yet assigned. A null or unlisted table gives nullptr. The list keeps ownership, so the result is
// valid only until the device is released.
Device* device_of(const DeviceInterface* table) {
    std::lock_guard<std::mutex> hold(devices_lock);
    for (auto& e : devices)
        if (&e.table == table) return e.device.get();
    return nullptr;
}

}  // namespace devlink

using namespace devlink;

extern "C" {

DeviceInterface* InitDeviceInterface(HKEY device_key) {
    // The nothrow form makes a failed allocation come back as null, which the next line turns into
    // a null table.
    std::unique_ptr<Device> device(new (std::nothrow) Device);
    if (device == nullptr) return nullptr;
    // Kept because ownership moves into the list below, after which the local unique_ptr is empty.
    Device* d = device.get();
    DeviceInterface* table = nullptr;
    try {
        {
            std::lock_guard<std::mutex> hold(devices_lock);
            devices.emplace_back();
            devices.back().device = std::move(device);
            table = &devices.back().table;
        }
        // Runs without the list lock, so other devices stay usable during a start and anything
        // reached from here may take the lock itself.
        d->Initialize(device_key);  // a failed start still leaves the device listed
        // Taken again because with_device reads hDevice in every listed table, possibly on another
        // thread. The pointers and the handle are set within one hold.
        std::lock_guard<std::mutex> hold(devices_lock);
        fill_table(*table);
        table->hDevice = next_handle++;
        table->iSize = 140;
    } catch (const std::bad_alloc&) {
        // A null table means that adding the list element failed. The device was not yet moved, so
        // the local unique_ptr destroys it on return.
        if (table == nullptr) return nullptr;
    }
    return table;
}

HRESULT ReleaseDeviceInterface(DeviceInterface* table) {
    // Declared outside the locked block so that it outlives the lock.
    std::unique_ptr<Device> device;
    {
        std::lock_guard<std::mutex> hold(devices_lock);
        auto it = devices.begin();
        while (it != devices.end() && &it->table != table) ++it;
        // The pointer is only compared, not read, so null or a table that is not listed ends here
        // with E_FAIL and changes nothing.
        if (it == devices.end()) return E_FAIL;
        // Ownership must be taken before the erase, which would otherwise destroy the device while
        // the lock is held.
        device = std::move(it->device);
        // The table lives inside the list element, so the caller's pointer is dangling from here
        // on.
        devices.erase(it);
    }
    return S_OK;  // the device is destroyed here, outside the list lock
}

// Accepts every notification without doing any work; a zero result on process attach would make
// the library fail to load.
BOOL DllMain(void*, uint32_t, void*) { return 1; }

}  // extern "C"
