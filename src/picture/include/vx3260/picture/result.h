// Results of the picture pipeline: the project's value-or-one-line type.
// Nothing in the pipeline prints or exits.
#pragma once

#include "vx3260/common/result.h"

namespace vx3260::picture {

using vx3260::Error;
using vx3260::Result;

} // namespace vx3260::picture
