#pragma once
// The test control channel (MARROWFIND_TEST_CONTROL=1): a test drives the window over standard
// input and output, one JSON object per line; the ops are listed in shell.h. Main thread only.

namespace mf::shell {

// Starts reading control lines from standard input on the main loop.
void start_test_control();

}  // namespace mf::shell
