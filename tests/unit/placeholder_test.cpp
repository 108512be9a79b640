#include "core/core.h"
#include <gtest/gtest.h>

TEST(Core, IsNull) { const uint8_t ip[4] = {0, 0, 0, 1}; EXPECT_EQ(isnull(ip), 1); }
