// Wrong: the simulation includes the network layer.
#include "net/net.h"
