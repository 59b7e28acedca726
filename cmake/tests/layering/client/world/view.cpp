// Wrong: the world view includes the menus.
#include "client/menus/menu.h"
