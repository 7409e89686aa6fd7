#include "console/line.h"
#include "counter_text.h"
#include <string>
