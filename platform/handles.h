// Kernel-object handles inside the layer: events, threads and watched folders share one
// handle type, one table of live handles and one lock with its condition variable, so a
// wait on several objects needs no lock order between them.
#ifndef BRISKPLAT_HANDLES_H
#define BRISKPLAT_HANDLES_H

#include <condition_variable>
#include <mutex>

#include "briskplat.h"

namespace briskplat {

struct Object {
    virtual ~Object() = default;
    int references = 1;      // under object_lock
    bool waitable = true;
    bool manual_reset = true;
    bool signalled = false;  // under object_lock
    // A new object for DuplicateHandle, sharing what this one stands for; null: not supported.
    virtual Object* duplicate() const { return nullptr; }
    // Called once when its handle is closed, outside the lock, while references may remain
    // (a helper thread's): lets such a thread stop waiting for what no handle can ask any more.
    virtual void closed() {}
};

// An object a thread owns by waiting on it (a mutex): WaitForSingleObject hands it the wait.
struct Ownable : Object {
    Ownable() { waitable = false; }
    virtual DWORD wait_to_own(DWORD milliseconds) = 0;
};

// Guards every object's state word, reference count and the table of live handles.
std::mutex& object_lock();
std::condition_variable& object_changed();

// Lists a new object and returns its handle.
HANDLE register_object(Object* object);
// The object of a live handle with one more reference (give it back with release), or null
// with ERROR_INVALID_HANDLE.
Object* acquire(HANDLE handle);
// Drops a reference; the last one unlists and deletes the object (outside the lock).
void release(Object* object);
// Sets an object's state and wakes its waiters.
void signal(Object* object);

}  // namespace briskplat

#endif
