// The engine lock inside the engine: the keys of the engine-wide lists, a scoped holder,
// and the start and stop of the sections (called by the engine life cycle).
#pragma once

#include "qeng_lock.h"

namespace imgforge {

namespace lock_keys {
constexpr QEngLockKey object_refs = QENG_LOCK_KEY('O', 'R', 'E', 'F');
constexpr QEngLockKey header_managers = QENG_LOCK_KEY('H', 'D', 'R', 'M');
constexpr QEngLockKey libraries = QENG_LOCK_KEY('L', 'I', 'B', 'R');
constexpr QEngLockKey locale = QENG_LOCK_KEY('L', 'O', 'C', 'L');
constexpr QEngLockKey modules = QENG_LOCK_KEY('S', 'H', 'R', 'D');
constexpr QEngLockKey environment = QENG_LOCK_KEY('E', 'N', 'V', 'V');
constexpr QEngLockKey descriptors = QENG_LOCK_KEY('I', 'N', 'F', 'O');
}  // namespace lock_keys

// The section a key selects.
constexpr unsigned lock_section(QEngLockKey key) { return (key + key / 65536u) % 8u; }

// Creates the eight sections (the engine's first start). False when they exist already or
// cannot be made.
bool lock_sections_create();
// Frees them (the engine's final shutdown).
void lock_sections_destroy();
// True while the sections exist.
bool lock_sections_exist();

// Runs the clean-up list newest first, removing entries whose function returns 1 or 0;
// the walk ends at the first function that returns anything but 1, so no older function
// runs while a newer one is unfinished. Returns true when the list is empty afterwards.
bool run_cleanup_functions();
// The same, returning 1 when every function returned 1, else the result that ended the
// walk (0, or what a function that stays in the list answered).
int run_cleanup_list();

// Holds a key's section for a scope; does nothing while the engine is not started.
class EngineLock {
public:
    explicit EngineLock(QEngLockKey key) : key_(key), held_(QEngineLock(key) == 1) {}
    ~EngineLock() {
        if (held_) QEngineUnlock(key_);
    }
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;

private:
    QEngLockKey key_;
    bool held_;
};

}  // namespace imgforge
