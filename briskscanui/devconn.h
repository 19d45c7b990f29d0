// DeviceConnection: the quick-scan program's one connection to its devices. Still-image
// devices of the family are reached by the escapes of the still-image client (lock, one
// escape, unlock), WIA devices through the WIA service's root items and their private
// properties (wiaaccess.cpp). Every operation holds the connection's recursive critical
// section for its whole run, since the escapes share one current-device field.
#ifndef BRISKSCANUI_DEVCONN_H
#define BRISKSCANUI_DEVCONN_H

#include <cstdint>
#include <string>
#include <vector>

#include "briskplat.h"
#include "devlink.h"
#include "profilestore.h"
#include "sti.h"

namespace briskscanui {

// The code of a supported device: 0, 2, 4 still-image, 1, 3, 5 WIA; 2 to 5 Lantor.
enum DeviceFamily : int32_t {
    CopperlineTwain = 0,
    CopperlineWia = 1,
    Lantor7610 = 2,
    Lantor7610Wia = 3,
    Lantor7740Twain = 4,
    Lantor7740Wia = 5,
};

// The family of a device description: the first of the six model texts it holds
// (ignoring case), or -1.
int FamilyOfDescription(const WCHAR* description);
inline bool IsWiaFamily(int family) { return family == 1 || family == 3 || family == 5; }
inline bool IsLantorFamily(int family) { return family >= 2 && family <= 5; }

// The settings of one received item, handed to the job list and to delivery.
struct ItemInfo {
    int32_t ColorMode;      // 4103
    int32_t OriginalType;   // 38920
    int32_t Sides;          // 38918
    int32_t FileFormat;     // 38933: 0 JPEG, 1 TIFF, 2 multi-page TIFF, 3 PDF, 4 GIF, 5 BMP
    int32_t OriginalSize;   // 38917
    int32_t Resolution;     // 6147
    int32_t SizeKB;         // 4116 / 1024
    int32_t Unused[2];
    int32_t Preview;        // 38949
    int32_t SaveCopy;       // 38953
    WCHAR BaseName[text_chars];      // 38937
    WCHAR BaseFileName[text_chars];  // 38952
    WCHAR Folder[text_chars];        // 38939
    WCHAR Fourth[text_chars];        // left empty
};

// One scanned item of a WIA device, filled from its 30 properties.
struct WiaItemRecord {
    int32_t ColorMode, Depth, PixelsPerLine, Lines, ThumbWidth, ThumbHeight, SizeKB, FileFormat, Compression,
        Channels, BitsPerChannel, Planar, BytesPerLine, Resolution[2], OriginalSize, OriginalType, Sides, Preview,
        SaveCopy, Pages;
    HBITMAP Thumbnail;    // belongs to whoever takes it
    const WORD* Time;     // eight 16-bit values in system-time order, owned by the record
    WCHAR ItemName[text_chars];
    WCHAR FullItemName[text_chars];
    WCHAR Extension[text_chars];
    WCHAR BaseName[text_chars];
    WCHAR BaseFileName[text_chars];
    WCHAR Folder[text_chars];
    WCHAR FilePath[text_chars];
};

// The ids the connection reads from a WIA item, in the order of its one read.
extern const uint32_t wia_item_properties[30];
// Fills a record from the values of wia_item_properties (count 30; a value of the wrong
// type leaves its field 0) and makes its thumbnail bitmap. time_out receives the copy of
// the item time the record points at.
void FillWiaItemRecord(const PROPVARIANT* values, WiaItemRecord* record, std::vector<WORD>* time_out);
// The thumbnail bitmap of width x height from bytes: the depth is bytes x 8 / (width x
// height), rows bottom-up, padded to 4 bytes, or unpadded when the bytes are too few for
// padded rows; 1 bit black and white, 4 bits 16 greys, 8 bits 256 greys, 24 and 32 bits as
// they are. Null when even unpadded rows need more bytes than there are, or the screen
// takes no such depth.
HBITMAP MakeThumbnailBitmap(const uint8_t* bytes, size_t count, int32_t width, int32_t height);

// A file base name the program writes: not empty, not spaces only, of spaces, '.', '_',
// digits and ASCII letters only, and not dots only (so never "." or "..").
bool IsValidFileBaseName(const WCHAR* text);

constexpr size_t max_supported_devices = 10;
constexpr DWORD lock_timeout_ms = 20000;
constexpr int connect_tries = 11;
constexpr DWORD connect_pause_ms = 1000;

class DeviceConnection {
public:
    // The one connection of the process: made on first request (null when memory runs
    // out); Existing gives it without making one; Destroy tears it down.
    static DeviceConnection* Instance();
    static DeviceConnection* Existing();
    static void Destroy();

    DeviceConnection();
    ~DeviceConnection();
    DeviceConnection(const DeviceConnection&) = delete;
    DeviceConnection& operator=(const DeviceConnection&) = delete;

    // The resource library of the start sequence (borrowed; its string 127 names the
    // program to the still-image service).
    void SetResourceLibrary(HMODULE module) { resources_ = module; }
    HRESULT Connect();
    bool IsConnected() const { return sti_ != nullptr; }
    HRESULT CloseConnection();
    HRESULT CreateUser();
    HRESULT DeleteUser();
    HRESULT GetDefaultTemplates();
    HRESULT FreeDefaultTemplates();
    HRESULT SetTemplate(UserTemplate* t);
    HRESULT DeleteTemplate(const WCHAR* name);
    HRESULT GetUserProperties();
    HRESULT FreeUserProperties();
    HRESULT SetUserPin(const WCHAR* pin);
    HRESULT SetWalkupActive(int32_t active);
    HRESULT SubscribeEvents();
    HRESULT UnsubscribeEvents();
    HANDLE GetEventHandle(DWORD device, DWORD type) const;
    HRESULT GetLastEventData(DWORD device, WCHAR* text);
    bool LastEventIsImage() const;
    static bool IsImageFileName(const WCHAR* name);
    // pairs: one (device index, item count) per supported device.
    HRESULT GetItemLists(std::vector<std::pair<DWORD, DWORD>>* pairs, DWORD* devices, DWORD* total);
    HRESULT SelectDevice(DWORD device);
    HRESULT GetDeviceItemList(DWORD device, StoredItemList* list, DWORD* count);
    HRESULT FreeDeviceItemList(DWORD device, StoredItemList* list);
    // *not_image 1 when the item is no image file (bitmap and name untouched).
    HRESULT GetItemThumbnail(DWORD item, DWORD device, HBITMAP* bitmap, WCHAR* name, DWORD* not_image);
    HRESULT GetItemInfo(DWORD item, DWORD device, ItemInfo* info);
    HRESULT GetStoredItemInfo(const StoredItem* item, ItemInfo* info);
    HRESULT GetItemName(DWORD item, DWORD device, WCHAR* name);
    HRESULT GetItemTime(DWORD item, DWORD device, const WORD** time);
    HRESULT GetPreviewFlag(const StoredItem* item, int32_t* value);
    // A new global block (GlobalFree) holding the item's file and its size.
    HRESULT GetItemData(DWORD item, DWORD device, void** data, DWORD* size);
    HRESULT GetStoredItemData(DWORD device, const StoredItem* item, void** data, DWORD* size);
    // Writes data to a file named after the last part of name in the run's private
    // folder; 1 with the path in path (text_chars units), else 0.
    int WriteTempFile(const WCHAR* name, WCHAR* path, const void* data, DWORD size);
    // position 0 first of several, 2 a following one, 1 the only one; first_of_run 1 for
    // the first deletion while the list holds one item (WIA items only).
    HRESULT DeleteItem(DWORD item, DWORD device, int position = 1, int first_of_run = 1);
    HRESULT DeleteStoredItem(const StoredItem* item, DWORD device);
    bool HasLantorDevice() const;
    bool AllDevicesAreWia() const;
    DWORD GetOsMajorVersion() const { return os_major_; }
    DWORD CountStiDevices();
    HRESULT ReleaseUserReferences();
    HRESULT ReleaseUninstalledDevice();
    HRESULT HandleWiaEventData();

    // The pause event of the device search ("WaitEvent"), this process's own: whoever would
    // set it sets this handle.
    HANDLE wait_event() const { return wait_event_; }
    // "UninstallEvent", which the uninstall relay sets here and as the machine's named event
    // the removing component waits on.
    HANDLE uninstall_event() const { return uninstall_event_; }
    DWORD supported_count() const { return DWORD(devices_.size()); }
    int family(DWORD device) const { return device < devices_.size() ? devices_[device].family : -1; }
    const TicketInfo* default_ticket(int family) const;
    const UserProperties* user_properties() const { return user_; }
    const WCHAR* sid() const { return sid_; }
    // The run's private folder of WriteTempFile (empty until the first write).
    const std::u16string& temp_folder() const { return temp_folder_; }
    // Where the last HandleWiaEventData copied the scan (empty: nowhere).
    const std::u16string& copied_to() const { return copied_to_; }
    // The device searches the last Connect made.
    int search_tries() const { return search_tries_; }
    // The WIA records of a supported device (null for none).
    const std::vector<WiaItemRecord>* wia_items(DWORD device) const;

private:
    struct Supported {
        int family = -1;
        DWORD entry = 0;             // its entry of the still-image device list
        IStiDevice* sti = nullptr;   // families 0, 2, 4
        IWiaItem* root = nullptr;    // families 1, 3, 5, during one WIA operation
        int list = -1;               // still-image or WIA list ordinal
        int subscription = -1;
    };
    struct WiaList {
        std::vector<WiaItemRecord> records;
        std::vector<std::vector<WORD>> times;
    };
    // The connection's critical section for one operation's run.
    class Hold {
    public:
        explicit Hold(DeviceConnection* c) : c_(c) { EnterCriticalSection(&c_->lock_); }
        ~Hold() { LeaveCriticalSection(&c_->lock_); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        DeviceConnection* c_;
    };

    HRESULT FindAndOpenDevices();
    HRESULT Escape(DWORD device, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned,
                   bool* lock_failed);
    HRESULT SendSid(DWORD device, DWORD code, bool* lock_failed);
    void FreeItemLists();
    const StoredItem* StiItem(DWORD item, DWORD device) const;
    HRESULT FileData(DWORD device, const WCHAR* ref, void** data, DWORD* size);
    void SignalUninstall(DWORD device);
    int ticket_slot(int family) const { return family / 2; }
    bool Has(bool wia) const;

    // WIA forms (wiaaccess.cpp).
    HRESULT WiaOpenRoot(DWORD device);
    void WiaRelease();
    HRESULT WiaWrite(DWORD device, const std::vector<std::pair<uint32_t, const void*>>& values);
    HRESULT WiaWriteTexts(DWORD device, uint32_t id, const WCHAR* text);
    HRESULT WiaAnnounceUser();
    HRESULT WiaReleaseUser(DWORD device);
    HRESULT WiaSetTemplate(DWORD device, const UserTemplate& t);
    HRESULT WiaDeleteTemplate(DWORD device, const WCHAR* name);
    HRESULT WiaPinAndWalkup(DWORD device, const WCHAR* pin, int32_t walkup);
    HRESULT WiaReadItems(DWORD device, int ordinal, DWORD* filled);
    HRESULT WiaFillFromItem(IWiaItem* item, WiaItemRecord* record, std::vector<WORD>* time);
    HRESULT WiaWalk(IWiaItem* item, WiaList* fill, DWORD* count, int depth);
    HRESULT WiaDeleteByName(DWORD device, const WCHAR* full_name);
    bool UnderUserFiling(DWORD device, const WCHAR* path) const;
    static bool IsTemplateFolder(const WCHAR* folder);
    HRESULT WiaDeleteItem(DWORD item, DWORD device, int position, int first_of_run);
    const WiaItemRecord* WiaRecord(DWORD item, DWORD device) const;

    CRITICAL_SECTION lock_{};
    WCHAR name_[256] = {}, domain_[256] = {};
    WCHAR* sid_ = nullptr;  // LocalFree
    IStillImage* sti_ = nullptr;
    IStiDevice* current_ = nullptr;
    TicketInfo* tickets_[3] = {};  // families 0, 2, 4
    std::vector<StoredItemList> lists_;
    STI_DEVICE_INFORMATIONW* sti_list_ = nullptr;  // LocalFree
    DWORD sti_count_ = 0;
    DWORD opened_sti_ = 0;
    std::vector<HANDLE> job_events_, deleted_events_;
    std::vector<intptr_t> job_subs_, deleted_subs_;
    UserProperties* user_ = nullptr;
    WCHAR* event_text_ = nullptr;  // GlobalFree
    IWiaDevMgr* wia_manager_ = nullptr;
    DWORD wia_count_ = 0;
    std::vector<WiaList> wia_lists_;
    std::vector<Supported> devices_;
    DWORD os_major_ = 0;
    HANDLE wait_event_ = nullptr, uninstall_event_ = nullptr;
    HMODULE resources_ = nullptr;
    std::u16string temp_folder_;
    int search_tries_ = 0;
    std::u16string copied_to_;
};

}  // namespace briskscanui

#endif
