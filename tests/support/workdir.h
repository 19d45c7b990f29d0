// The scratch folder of one test process.
#pragma once

#include <filesystem>

namespace testsupport {

// The scratch folder of this test process under the build tree's tests-work (a file system
// that keeps the platform layer's extended attributes, unlike a tmpfs /tmp): its own, so
// that no two test processes share a folder, whichever tests they run at once. Programs it
// starts take the same folder (IMGF_TEST_WORK); the process that made it removes it when
// it ends, unless IMGF_KEEP_TEST_WORK is set.
std::filesystem::path work_dir();

}  // namespace testsupport
