/*
 * Checks the version line reported when no version was set.
 */
#include <gtest/gtest.h>

#include "app/dispatch.hpp"

TEST(Dispatch, VersionLineOfDevelopmentBuild) {
  EXPECT_EQ(app::versionLine(), "dev (no version set)");
}
