#include "app/voice_preset.h"
#include <gtest/gtest.h>
