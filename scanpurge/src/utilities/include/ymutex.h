// YMutex: a named system mutex that processes of every user of the machine can open, wait
// on and release. Each object owns the handle it holds; a copy holds a handle of its own on
// the same mutex.
#ifndef YMUTEX_H
#define YMUTEX_H

#include "cystring.h"

class SCANPURGE_UTIL_API YMutex {
public:
    // Opens or makes the mutex (not owned); no handle when it cannot be made.
    explicit YMutex(CYString name);
    // A duplicate of other's handle (none when other holds none or duplication fails).
    YMutex(const YMutex& other);
    // Lets go of the held handle as the destructor does, then holds a duplicate of other's.
    // Assignment to itself does nothing.
    YMutex& operator=(const YMutex& other);
    // Releases the mutex (quietly failing when this thread does not own it) and closes.
    virtual ~YMutex();

    // WaitForSingleObject's result: WAIT_OBJECT_0 once this thread owns the mutex,
    // WAIT_TIMEOUT; 6 (the invalid-handle error) without a handle.
    unsigned long Wait(unsigned long milliseconds);

private:
    void LetGo();
    static HANDLE Duplicate(HANDLE handle);

    HANDLE m_hMutex;
};

#endif
