// The redirect map line (its one home is the foundation's header).
#pragma once

#include "nuvdbsnap/foundation/redirect_map_line.h"
