// Walking a delivered buffer record by record (zrptiActivityGetNextRecord).
// Any thread, typically the client's buffer-completed callback; reads only the
// client's buffer and takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrpti/zrpti_activity.h"
#include "zrpti/zrpti_result.h"

ZRptiResult zrptiActivityGetNextRecordImpl(uint8_t* buffer, size_t validBufferSizeBytes,
                                           ZRpti_Activity** record);
