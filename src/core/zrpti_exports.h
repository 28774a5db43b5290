// Everything the export tables forward to: the public prototypes and the Impl
// functions of each component.
#pragma once

#include "core/zrpti_result.h"
#include "zrpti/zrpti.h"
