/* tmplpub: the template publisher that devlink loads by full path. It puts a user's
 * template file on the device and removes it through the device's template-management
 * web service over HTTPS.
 *
 * The device's certificate is verified against the system's trusted certificates, or
 * against the CA certificates in the file that the environment variable TMPLPUB_CA_FILE
 * names. The service's port is 443, or TMPLPUB_HTTPS_PORT. */
#ifndef TMPLPUB_H
#define TMPLPUB_H

#include <stdint.h>

#include "briskplat.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TMPLPUB_API __attribute__((visibility("default")))

/* The record devlink calls through; iSize is 12. */
typedef struct TicketMgrInterface {
    uint32_t iSize;
    /* Sends "<folder>\<name>.qtp" to the device at host under the file name "<name>.qtp":
     * added when the device has none of that name, else replaced.
     *   host    in   the device's DNS name or IP literal
     *   name    in   the template's name: no "/", "\" or ".."
     *   folder  in   the user's template folder (backslash path)
     *   result  out  set to 0
     * S_OK; E_INVALIDARG for a missing result, a host that is no DNS name or IP literal, or
     * a name with a separator or ".."; E_OUTOFMEMORY when the file name or path exceeds 260
     * characters; E_FAIL when the file cannot be opened, is empty, the device cannot be
     * reached or its certificate is refused, or the device takes neither the addition nor
     * the replacement; a read failure's Win32 error as an HRESULT. */
    HRESULT (*PublishTicket)(const WCHAR* host, const WCHAR* name, const WCHAR* folder, int32_t* result);
    /* Removes "<name>.qtp" from the device at host. S_OK; E_INVALIDARG as above; E_FAIL when
     * the device has no such template or cannot be reached. */
    HRESULT (*RemoveTicket)(const WCHAR* host, const WCHAR* name);
} TicketMgrInterface;

/* The process's one record, filled anew on each call; never null. */
TMPLPUB_API TicketMgrInterface* InitTicketMgrInterface(void);

#ifdef __cplusplus
}
#endif

#endif
