// The template mapper: loads a template or job log into wide-text members, maps them to
// and from the property arrays of TicketInfo and StoredItem records, and writes them into
// a template file.
#ifndef DEVLINK_JTLTICKET_H
#define DEVLINK_JTLTICKET_H

#include "devlink.h"
#include "sil/sil.h"

namespace devlink {

// A template name that may name a file in a Templates folder: not empty, no \ / : * ? " <
// > |, no control character and no "..". Others would write, delete or send a file
// outside the folder, or a name the device cannot take.
bool valid_template_name(const WCHAR* name);

class CJTLticket {
public:
    CJTLticket();

    HRESULT Initialize(const WCHAR* path);
    HRESULT LoadFromTicket(const TicketInfo* ticket);
    void SetTemplateName(const WCHAR* name);
    HRESULT FromTicketInfo(const TicketInfo* ticket);
    HRESULT FromStoredItem(const StoredItem* item);
    HRESULT ToTicketInfo(TicketInfo* ticket) const;
    HRESULT ToStoredItem(StoredItem* item) const;
    HRESULT ApplyProperties(const DeviceProperty* props, uint32_t count);
    HRESULT FillProperties(DeviceProperty* props, uint32_t count) const;
    // folder\file, or folder\<JobTemplateName>.qtp without a file name; a missing file is
    // first made as a copy of source.
    HRESULT WriteTemplate(const WCHAR* folder, const WCHAR* file, const WCHAR* source);

    static HRESULT ReadAttribute(SilParser* p, SilMarker t, const char* service, const char* attribute, WCHAR* dst,
                                 size_t capacity);
    static HRESULT WriteAttribute(SilParser* p, SilMarker t, const char* service, const char* type,
                                  const char* attribute, const WCHAR* text, bool star);
    static HRESULT SetPropertyText(DeviceProperty* prop, const WCHAR* text);

    int32_t initialised = 0;
    int32_t loaded = 0;
    WCHAR JobTemplateName[256];
    WCHAR UserNetworkFilingLoginName[256];
    WCHAR DocumentPath[261];
    WCHAR RepositoryName[256];
    WCHAR FilingProtocol[256];
    WCHAR DocumentFilingPolicy[256];
    WCHAR RepositoryVolume[256];
    WCHAR DocumentObjectName[256];
    WCHAR SuppressJobLog[256];
    WCHAR ConfirmationMethod[256];
    WCHAR JobTemplateCreator[256];
    WCHAR JobTemplateDescription[256];
    WCHAR Resolution[256];
    WCHAR DocumentFormat[256];
    WCHAR InputMediaSize[256];
    WCHAR ColorMode[256];
    WCHAR SidesToScan[256];
    WCHAR DocumentImageMode[256];
    WCHAR Compression[256];
    int32_t BitsPerPixel = 0;
    WCHAR PCDestType[256];
    WCHAR PCDocBaseName[256];
    WCHAR PCNamePolicy[256];
    WCHAR PCPreview[256];
    WCHAR PCFolderPath[261];
    WCHAR PCBaseFileName[261];
    WCHAR PCSaveCopyQZU[256];
    WCHAR PCEmailFrom[256];
    WCHAR PCEmailTo[256];
    WCHAR PCEmailCC[256];
    WCHAR PCEmailSubject[256];
    WCHAR PCEmailMessage[256];
};

}  // namespace devlink

#endif
