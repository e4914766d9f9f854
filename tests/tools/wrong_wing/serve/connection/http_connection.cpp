// A connection that asks the hook client itself: refused.
#include "serve/backend/hook_client.h"
