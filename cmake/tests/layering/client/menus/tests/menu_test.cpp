// Allowed in tests: the process runner and the endpoint under the network layer.
#include "client/app/tests/cragwend_process.h"
#include "p2p/endpoint.h"
#include "menu.h"
