// The records devlink hands out: making, copying and freeing them with all they own.
#ifndef DEVLINK_RECORDS_H
#define DEVLINK_RECORDS_H

#include <vector>

#include "devlink.h"

namespace devlink {

// Releases what one property owns (name, string or vector value, list of valid values),
// leaving it zeroed; the record itself stays.
void clear_property(DeviceProperty* p);
void free_properties(DeviceProperty* props, uint32_t count);
// A new global array of count zeroed properties, or null.
DeviceProperty* new_properties(uint32_t count);
// A deep copy of count properties into *out; E_OUTOFMEMORY leaves *out null.
HRESULT copy_properties(const DeviceProperty* props, uint32_t count, DeviceProperty** out);

// Fills a property (a null name leaves it without one); each returns E_OUTOFMEMORY when an allocation fails (the property then
// holds what was made, freed with it).
HRESULT set_string_property(DeviceProperty* p, uint32_t id, const WCHAR* name, const WCHAR* value, uint32_t access);
HRESULT set_int_property(DeviceProperty* p, uint32_t id, const WCHAR* name, int32_t value, uint32_t access);
// A value chosen from a list: access 35, the list copied into the property's own block.
HRESULT set_list_property(DeviceProperty* p, uint32_t id, const WCHAR* name, int32_t value, int32_t nominal,
                          const std::vector<int32_t>& list);

void free_device_info(DeviceInfo* info);
HRESULT copy_device_info(const DeviceInfo* info, DeviceInfo** out);
void free_ticket_info(TicketInfo* ticket);
// A deep copy into *out; E_OUTOFMEMORY leaves *out null.
HRESULT copy_ticket_info(const TicketInfo* ticket, TicketInfo** out);
void free_stored_item(StoredItem* item);
void free_user_properties(UserProperties* props);
HRESULT copy_user_properties(const UserProperties* props, UserProperties** out);
// A fresh record: size 20, version 1, the SID, no properties.
HRESULT new_user_properties(const WCHAR* sid, UserProperties** out);
// Appends to an active user's record what the clients write and it lacks: the PIN (38946,
// empty text) and the walk-up flag (38950, 0). E_OUTOFMEMORY leaves the record as it was.
HRESULT add_user_values(UserProperties* props);

}  // namespace devlink

#endif
