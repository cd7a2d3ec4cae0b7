#include "app/composer_store.h"
#include <gtest/gtest.h>
