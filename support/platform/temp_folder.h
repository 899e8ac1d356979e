#pragma once

#include <string>
#include <vector>

namespace platform {

// Candidate temporary folders in order: TMPDIR, TEMP, TMP, then the
// platform's defaults (Linux: XDG_RUNTIME_DIR when it is a folder of this
// user, then the shared folders). Environment entries that are unset or
// empty are left out.
std::vector<std::string> temp_folder_candidates();

// The first candidate that exists and accepts a new file (probed by creating
// and removing one). Throws std::runtime_error when none does.
std::string temp_folder();

}  // namespace platform
