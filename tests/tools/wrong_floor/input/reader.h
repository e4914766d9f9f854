// A reader that reaches up into the server: the floors check must refuse it.
#include "serve/server.h"
