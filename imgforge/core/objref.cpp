// Object references: counts of shared objects and the engine-wide table of acquired ones,
// reported at the final shutdown. Exports QEngObjAcquire and QEngObjRelease.
#include "core/objref.h"

#include <cstddef>
#include <cstdint>

#include "core/lock.h"
#include "core/memory.h"
#include "qeng_lock.h"
#include "qeng_messages.h"

namespace imgforge {
namespace {

constexpr int growth_slots = 4;

// Guarded by the lock OREF.
QEngObj** table = nullptr;
int slot_count = 0;

const char* name_of(const QEngObj* obj) { return obj->name ? obj->name : "NULL"; }

int table_cleanup(int) {
    EngineLock hold(lock_keys::object_refs);
    int result = 1;
    for (int i = 0; i < slot_count; ++i) {
        if (!table[i]) continue;
        QEngDebug("A non-zero reference count on %s was detected at system cleanup.\n",
                  name_of(table[i]));
        result = -1;
    }
    qeng_internal_free(static_cast<void*>(table));
    table = nullptr;
    slot_count = 0;
    return result;
}

// The first empty slot, growing the table when there is none; -1 when it cannot grow.
int free_slot() {
    if (slot_count == 0) (void)QEngineRegisterCleanupFunc(table_cleanup, 0);
    for (int i = 0; i < slot_count; ++i)
        if (!table[i]) return i;
    const std::size_t grown = static_cast<std::size_t>(slot_count) + growth_slots;
    auto** t = static_cast<QEngObj**>(
        qeng_internal_realloc(static_cast<void*>(table), grown * sizeof(QEngObj*)));
    if (!t) return -1;
    for (std::size_t i = static_cast<std::size_t>(slot_count); i < grown; ++i) t[i] = nullptr;
    table = t;
    const int first = slot_count;
    slot_count = static_cast<int>(grown);
    return first;
}

}  // namespace

int objref_slot_count() {
    EngineLock hold(lock_keys::object_refs);
    return slot_count;
}

bool objref_in_table(const QEngObj* obj) {
    EngineLock hold(lock_keys::object_refs);
    for (int i = 0; i < slot_count; ++i)
        if (table[i] == obj) return true;
    return false;
}

}  // namespace imgforge

using namespace imgforge;

extern "C" {

int QEngObjAcquire(QEngObj* obj, int arg) {
    if (!obj) return 0;
    EngineLock hold(lock_keys::object_refs);
    if (obj->refCount == INT32_MAX) return 0;
    if (obj->refCount++ != 0) return 1;
    // A first acquire that fails puts the count back, so the next one runs the acquire
    // function again rather than handing out an object that was never set up.
    const int slot = free_slot();
    if (slot < 0) {
        --obj->refCount;
        return 0;
    }
    if (obj->acquire && obj->acquire(arg) != 1) {
        --obj->refCount;
        return -1;
    }
    // An acquire function may itself acquire objects on this thread and take the slot.
    if (table[slot]) {
        const int other = free_slot();
        if (other < 0) {
            --obj->refCount;
            if (obj->release) (void)obj->release(arg);
            return 0;
        }
        table[other] = obj;
        return 1;
    }
    table[slot] = obj;
    return 1;
}

int QEngObjRelease(QEngObj* obj, int arg) {
    if (!obj) return 0;
    EngineLock hold(lock_keys::object_refs);
    const int32_t was = obj->refCount--;
    if (was == 1) {
        const int result = !obj->release || obj->release(arg) == 1 ? 1 : -1;
        for (int i = 0; i < slot_count; ++i)
            if (table[i] == obj) table[i] = nullptr;
        return result;
    }
    if (obj->refCount < 0) {
        QEngDebug("Reference count for %s has dropped below zero.\n", name_of(obj));
        return 0;
    }
    return 1;
}

}  // extern "C"
