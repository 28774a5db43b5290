// Everything the export tables forward to: the public prototypes and the Impl
// functions of each component.
#pragma once

#include "core/zrpti_activity.h"
#include "core/zrpti_activity_query.h"
#include "core/zrpti_callbacks.h"
#include "core/zrpti_result.h"
#include "core/zrpti_tracer.h"
#include "zrpti/zrpti.h"
