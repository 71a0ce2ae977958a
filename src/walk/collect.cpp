// collect() by the walker walk_config.h chooses.
#include "zelnor/callsnap/frames.h"

#include "walk/walk_config.h"

#include CALLSNAP_WALK_FRAGMENT
