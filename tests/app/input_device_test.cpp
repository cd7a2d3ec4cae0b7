#include "app/input_device.h"
#include <gtest/gtest.h>
