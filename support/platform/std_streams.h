#pragma once

namespace platform {

// Binds standard input, output and error to the null device where the
// process was started without them, so reads meet end of input and writes
// are discarded instead of failing.
void bind_missing_std_streams();

}  // namespace platform
