#include "sim/level.h"
