/*
 * Checks only that driver.h compiles; the one test succeeds unconditionally.
 */
#include <gtest/gtest.h>

#include "driver.h"

TEST(Driver, Placeholder) { SUCCEED(); }
