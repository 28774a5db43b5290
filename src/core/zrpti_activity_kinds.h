// The number of activity kinds, for every table indexed by kind (handlers,
// enable flags, record sizes). Kinds run from 0 to the last enumerator of the
// public ZRpti_ActivityKind; the assertions below fail the build when the
// enumeration grows without this count.
#pragma once

#include <cstdint>

#include "zrpti/zrpti_activity.h"

namespace zrpti {

inline constexpr int kActivityKindCount = ZRPTI_ACTIVITY_KIND_COUNT;
inline constexpr uint32_t kLastActivityKind = ZRPTI_ACTIVITY_KIND_EXTRA_MARKER;

static_assert(kActivityKindCount == static_cast<int>(kLastActivityKind) + 1,
              "kinds are 0..EXTRA_MARKER and the count follows the last one");

}  // namespace zrpti
