#pragma once

namespace platform {

// Binds standard input, output and error to the null device where the
// process was started without them, so reads meet end of input and writes
// are discarded instead of failing.
void bind_missing_std_streams();

// A write to a stream whose reader has gone (a closed log viewer, `| head`)
// fails with an error instead of ending the process; the programs it starts
// still get the default reaction.
void survive_broken_pipes();

}  // namespace platform
