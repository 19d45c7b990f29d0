// Whether a folder is being watched for changes, for tests that must not change it sooner.
#pragma once

#include <filesystem>

namespace testsupport {

// Whether an inotify descriptor of any process of this user watches the folder (by its
// inode, from /proc/<pid>/fdinfo). The platform's folder reads watch from their first
// read on: a change made before it is not told, so a test waits for this first.
bool inotify_watched(const std::filesystem::path& folder);

// Waits up to ms milliseconds for inotify_watched(folder).
bool await_inotify_watch(const std::filesystem::path& folder, int ms = 20000);

}  // namespace testsupport
