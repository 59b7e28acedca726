// Allowed: the menus include the world; wrong: the client includes the endpoint.
#include "client/world/view.h"
#include "p2p/endpoint.h"
