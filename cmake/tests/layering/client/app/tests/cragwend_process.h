// The process runner of the fixture, free of the client.
#include <string>
