// The network wing reaching up into a stream: the wings check must refuse it.
#include "serve/stream/viewer.h"
