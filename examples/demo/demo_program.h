// The demo's GPU program, shared by the demo executable and the test that
// checks its timing on the simulated device.
#pragma once

namespace zrdemo {

// Each host thread's rounds of copy in, set, kernel, copy out on its stream.
inline constexpr int kIterations = 8;

// Runs the program on the simulated device up to its final synchronise and
// "end" marker; the caller tears the runtime down. Call it once per process.
void runProgram();

}  // namespace zrdemo
