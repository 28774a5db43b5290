// Test-only hooks of the activity manager. Not part of the library's
// interface; production code never calls them.
#pragma once

namespace zrpti::testing {

// Makes every spin lock of the activity manager wait the naive way (repeated
// exchange, no backoff), so a benchmark can compare against it in one run.
void SetNaiveSpinLockForTesting(bool naive);

}  // namespace zrpti::testing
