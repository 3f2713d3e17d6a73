/*
 * Checks the name of each of the five session phases, so a name table out of step with the enum's
 * numbering fails here.
 */
#include "tr/session/records.hpp"

#include <gtest/gtest.h>

namespace tr::session {
namespace {

TEST(SessionPhaseTest, Names) {
  EXPECT_EQ(to_string(SessionPhase::Connecting), "connecting");
  EXPECT_EQ(to_string(SessionPhase::Authenticating), "authenticating");
  EXPECT_EQ(to_string(SessionPhase::Live), "live");
  EXPECT_EQ(to_string(SessionPhase::Reconnecting), "reconnecting");
  EXPECT_EQ(to_string(SessionPhase::Ended), "ended");
}

}  // namespace
}  // namespace tr::session
