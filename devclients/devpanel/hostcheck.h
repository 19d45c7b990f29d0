// The device host-name check of the Administrator Options page: the name is resolved to
// an IPv4 address and the device there is asked for its identification over SNMP; only a
// device whose identifier lies under the family's is given the name. The identifier is an
// unauthenticated answer, so the check tells a typo or the wrong device from the right
// one, not a device from an impostor.
#ifndef DEVPANEL_HOSTCHECK_H
#define DEVPANEL_HOSTCHECK_H

#include <cstddef>
#include <cstdint>

#include "briskplat.h"
#include "snmpquery.h"
#include "sti.h"

namespace devpanel {

// The one probe answer that is accepted: a device of the family.
constexpr int family_device_code = 60;
// The service class of host addresses by name.
constexpr GUID host_address_by_name = {0x0002A803, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The family's object identifier: the private MIB arc the build sets, then 8.62.1.19.6.18.1.
const char* FamilyObjectId();
// Whether text is a host name (letters, digits and hyphens in labels of 1 to 63, not
// starting or ending with a hyphen, at most 253 characters with an optional final dot)
// or an IPv4 or IPv6 literal. The name becomes the device's address and part of the URLs
// the plug-in builds, so nothing else is let through.
bool IsHostNameText(const WCHAR* text);
// 1 with the first IPv4 address as text (address_cap units) and number (first byte on
// top), and the name itself as canonical name (when asked for); a name the name service
// knows without an address is its own address text, with the number 0. 0 otherwise.
// The layer's hosts file comes before the system's resolver.
int ResolveHostName(const WCHAR* host, const GUID* service_class, WCHAR* canonical, size_t canonical_cap,
                    WCHAR* address, size_t address_cap, uint32_t* ipv4);
// 60 when the device at address answers with an identifier under the family's, else 0.
int ProbeDeviceFamily(const WCHAR* address, Printer* record);
// Sets code to 60 when text begins with the family's identifier, else 0.
void IsFamilyObjectId(const WCHAR* text, int* code);

}  // namespace devpanel

#endif
