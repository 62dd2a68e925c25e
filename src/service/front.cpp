#include "service/front.h"
