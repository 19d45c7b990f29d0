// The connection's calls of one job-list refill without the list: the item lists, then
// each item's thumbnail. Both the connection's and the delivery benchmark time it.
#pragma once

#include <utility>
#include <vector>

#include "devconn.h"

// The total item count of the lists, or 0 when a call failed.
inline DWORD thumbnail_pass(briskscanui::DeviceConnection* c) {
    std::vector<std::pair<DWORD, DWORD>> pairs;
    DWORD devices = 0, total = 0;
    if (c->GetItemLists(&pairs, &devices, &total) != S_OK) return 0;
    for (const auto& [device, count] : pairs) {
        if (c->SelectDevice(device) != S_OK) return 0;
        for (DWORD i = 0; i < count; ++i) {
            HBITMAP bitmap = nullptr;
            WCHAR name[260];
            DWORD not_image = 0;
            if (FAILED(c->GetItemThumbnail(i, device, &bitmap, name, &not_image))) return 0;
            DeleteObject(bitmap);
        }
    }
    return total;
}
