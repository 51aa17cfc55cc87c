#include "high/fixture.h"
