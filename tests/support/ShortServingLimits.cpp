// Limits for a test build of the server, linked in place of the server's own: bounds short
// enough that the end-to-end tests see each one pass within seconds. The bounds that only
// pressure should cut short (the wait for a request) keep their real length, as do the
// pressure bound and the mark; the cap comes from the open-file limit that a test sets.
#include "app/ServingLimits.h"

ServingLimits ServerServingLimits() {
    ServingLimits limits;
    limits.bounds.lingerQuiet = 1000;
    limits.bounds.lingerTotal = 3000;
    limits.bounds.send = 1000;
    return limits;
}
