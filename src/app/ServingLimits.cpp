// The limits the server runs with: the defaults, named beside each bound.
#include "app/ServingLimits.h"

ServingLimits ServerServingLimits() {
    return ServingLimits();
}
