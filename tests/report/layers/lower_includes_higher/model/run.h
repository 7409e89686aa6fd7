#include "console/line.h"
