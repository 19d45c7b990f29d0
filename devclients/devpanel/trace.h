// The component's trace function. The control panel keeps no log: every line is dropped,
// so no setting, name or PIN ever leaves the process through it.
#ifndef DEVPANEL_TRACE_H
#define DEVPANEL_TRACE_H

namespace devpanel {

inline void trace(const char*) {}

}  // namespace devpanel

#endif
