#include "app/usage_stats.h"
#include <gtest/gtest.h>
