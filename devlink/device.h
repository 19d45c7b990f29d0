// The device object: settings read from the device's registry key, the publisher and
// pipefront modules it binds, and its active users with their folders.
#ifndef DEVLINK_DEVICE_H
#define DEVLINK_DEVICE_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devlink.h"
#include "events.h"
#include "templates.h"

namespace devlink {

// What a publisher module's InitTicketMgrInterface returns.
struct TicketMgrInterface {
    uint32_t iSize;  // 12
    HRESULT (*PublishTicket)(const WCHAR* host, const WCHAR* name, const WCHAR* folder, int32_t* result);
    HRESULT (*RemoveTicket)(const WCHAR* host, const WCHAR* name);
};

// Which process-wide publisher slot a device holds a reference of.
enum class PublisherKind { None, GenA, GenB };

// The module file of the current publisher ("tmplpub") and of pipefront, without extension.
extern const char16_t kCurrentPublisher[];
extern const char16_t kPipefront[];

// Process-wide module slots: the publisher's two and pipefront's, with reference counts.
int publisher_references(PublisherKind kind);
int pipefront_references();

// The device of a table InitDeviceInterface returned, or null when it is not listed.
class Device;
Device* device_of(const DeviceInterface* table);

// The identification OID's family code into *code (0: no match), and the capability
// lists that the family's profile gives, or null (opaque to callers but Device).
const void* DetermineDeviceFamily(const WCHAR* oid, int* code);
// P: the device family's private MIB arc with ".8.62.1.20", as the build sets it.
const char* private_arc();

// One user made active by CreateUser.
struct UserProfile {
    UserProperties* record = nullptr;  // owned
    std::u16string sid, account, domain, folder_name;
    std::u16string folder, documents, templates, temp_image;  // full paths
    std::u16string documents_ref, temp_image_ref;           // relative to the filing path
    bool local = false;
    std::unique_ptr<COrvTicketList> tickets = std::make_unique<COrvTicketList>();
    ~UserProfile();
};

class Device {
public:
    Device();
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    HRESULT Initialize(HKEY device_key);
    HRESULT GetDeviceInfo(DeviceInfo** out);
    // Six capability properties from position props; E_INVALIDARG when free < 6.
    HRESULT LoadCapabilityProperties(DeviceProperty* props, uint32_t free);
    HRESULT CreateUser(const WCHAR* sid);
    HRESULT DeleteUser(const WCHAR* sid);
    HRESULT GetUserProperties(const WCHAR* sid, UserProperties** out);
    HRESULT SetUserProperties(const UserProperties* props);
    HRESULT SaveDeviceSettings(const DeviceInfo* info);
    HRESULT ChangeDevice(const std::u16string& name);
    HRESULT WriteDeviceInfo();
    HRESULT SubscribeEvent(uint32_t mask, uintptr_t handle, uint32_t* id);
    HRESULT UnSubscribeEvent(uint32_t id);
    HRESULT GetLastEventData(uint32_t* id, WCHAR** data);
    // A user's templates (the template entries of the table).
    HRESULT GetDefaultTicketItem(TicketInfo** out);
    HRESULT BuildDefaultTicketItem(TicketInfo** out);
    HRESULT SaveTicketItem(const WCHAR* name, const TicketInfo* ticket);
    HRESULT DeleteUserTicketItem(const WCHAR* sid, const WCHAR* name);
    HRESULT IncrementReferenceCount(const WCHAR* sid);
    HRESULT DeleteAllTemplates(const WCHAR* sid);
    HRESULT RePublishAllTemplates(const WCHAR* sid);
    // Lists the templates of the profile's Templates folder; the result of the last file.
    HRESULT EnumUserTickets(UserProfile& p);
    // Stored items (items.cpp): listings of the filing folder or a user's Documents, and
    // the operations on one item named by its reference.
    HRESULT GetStoredItemList(StoredItem*** items, uint32_t* count);
    HRESULT GetUserStoredItemList(const WCHAR* sid, StoredItem*** items, uint32_t* count);
    HRESULT GetItemDataByReference(const WCHAR* ref, WCHAR** path);
    HRESULT DeleteStoredItem(const WCHAR* ref);
    HRESULT GetThumbnailData(const StoredItem* item, uint8_t* buffer, uint32_t* bytes, void* info);
    HRESULT SetItemProperties(const StoredItem* item);
    // The folder-watch thread's body: turns name changes under the filing folder into
    // queued events for the subscribers of their types, until the stop event is set.
    void RunNotifications();

    bool initialised() const { return initialised_; }
    const std::u16string& filing_folder_name() const { return filing_folder_name_; }
    const std::u16string& pc_address() const { return pc_address_; }
    PublisherKind publisher_kind() const { return publisher_kind_; }
    const TicketMgrInterface* publisher() const { return publisher_table_; }
    bool has_pipefront() const { return pipefront_taken_; }
    size_t active_users() const;
    const std::u16string& host_name() const { return host_name_; }
    uint32_t authentication_mode() const { return authentication_; }
    COrvEventList& subscriptions() { return subscriptions_; }
    COrvEventList& signalled_events() { return signalled_; }
    bool watch_thread_recorded() {
        std::lock_guard<std::mutex> hold(watch_lock_);
        return watch_thread_ != nullptr;
    }

private:
    HRESULT InitializeBase(HKEY device_key);
    HRESULT BuildDeviceInfo(DeviceInfo** out);
    HRESULT TakePublisher();
    HRESULT LoadImagingComponent();
    // Whether the calling thread may act for sid: its own, or any for an administrator.
    bool MayActFor(const std::u16string& sid) const;
    HRESULT InitializeProfile(UserProfile& p);
    // The folder a caller's item references must lie in: empty for an administrator, the
    // folder name of the caller's active profile; false when the caller has none.
    bool CallerFolder(std::u16string* folder_name) const;
    // The Documents folder of an active user the caller may act for (ActiveProfile's *hr).
    bool UserDocuments(const WCHAR* sid, HRESULT* hr, std::u16string* path, std::u16string* ref);
    // The full path of an item reference, refused outside the filing folder and, for a caller
    // who is no administrator, outside the caller's own folder. *found (optional): the path
    // was seen to name something.
    HRESULT ItemPath(const WCHAR* ref, std::u16string* path, bool* found = nullptr) const;
    struct Listing;
    HRESULT ListStoredItems(const std::u16string& root, const std::u16string& ref, StoredItem*** items, uint32_t* count);
    HRESULT EnumItems(Listing& l, const std::u16string& folder, const std::u16string& ref);
    HRESULT LookForImages(Listing* l, const std::u16string& folder, const std::u16string& ref, const char16_t* ext,
                          uint32_t* count);
    HRESULT AddItem(Listing& l, const std::u16string& parent, const std::u16string& ref, const std::u16string& name,
                    uint32_t type, const std::u16string& path);
    HRESULT InitFileProps(StoredItem* item, const std::u16string& path);
    HRESULT InitFolderProps(StoredItem* item, const std::u16string& path);
    // The active profile of a SID, checked for the caller's right to act for it: null with
    // *hr E_INVALIDARG (unknown or not active) or E_ACCESSDENIED. Under users_lock_.
    UserProfile* ActiveProfile(const WCHAR* sid, HRESULT* hr);
    HRESULT WriteTemplateFile(const TicketInfo* ticket, const UserProfile& p);
    // Publishes or removes every listed template of the user, ignoring the results.
    HRESULT ForAllTemplates(const WCHAR* sid, bool publish);
    HRESULT CreateFolders(const UserProfile& p);
    std::vector<int32_t> ReadCapabilityList(const WCHAR* subkey, bool* ok) const;
    HRESULT WriteCapabilities(const void* lists);
    // Writes the publisher choice and the host name, and takes the name in memory.
    HRESULT TakeHost(const std::u16string& name, bool current_publisher);
    static DWORD watch_thread_start(void* device);
    // Sets the stop event and waits for the watch thread to end. Under watch_lock_.
    void StopWatchThread();
    void HandleChange();
    void QueueChange(DWORD action, WCHAR* text);

    HKEY data_key_ = nullptr;  // owned
    bool initialised_ = false;
    std::u16string host_name_, friendly_name_, filing_path_, matching_id_, user_data_key_, template_path_;
    bool domain_user_support_ = false;
    DeviceInfo* info_ = nullptr;  // cached, owned
    uint32_t event_mask_ = 29;
    uint32_t delete_templates_ = 0, authentication_ = 0, no_device_ = 0;
    std::u16string publisher_name_, share_name_, filing_folder_name_, pc_address_;
    PublisherKind publisher_kind_ = PublisherKind::None;
    const TicketMgrInterface* publisher_table_ = nullptr;
    bool pipefront_taken_ = false;
    void* pipefront_entries_[6] = {};
    std::mutex settings_lock_;  // over a settings change

    COrvEventList subscriptions_, signalled_;
    std::mutex watch_lock_;  // over the thread's start and stop; taken before a list's lock
    HANDLE stop_event_ = nullptr;    // auto reset
    HANDLE watch_thread_ = nullptr;  // recorded from its start until the stop
    // The running watch thread's own: the filing folder, its notification buffer and the
    // overlapped record of the pending read.
    HANDLE folder_ = nullptr;
    std::unique_ptr<uint8_t[]> notifications_;
    OVERLAPPED overlapped_{};
    std::mutex item_lock_;             // over a listing
    void* pipefront_process_ = nullptr;  // open during a listing pass only
    std::mutex default_lock_;  // over building the default template
    TicketPtr default_ticket_;
    mutable std::mutex users_lock_;
    std::map<std::u16string, std::unique_ptr<UserProfile>> users_;  // by SID, code-unit order

};

}  // namespace devlink

#endif
