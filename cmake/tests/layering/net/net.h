// Allowed: the network layer includes the simulation.
#include "sim/input.h"
