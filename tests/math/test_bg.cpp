// The gamma background: acquisition phase, floating average, suspension and
// re-acquisition.
#include "etc/params.h"
#include "math/bg.h"

#include <cmath>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Each test starts a fresh background with a 10-second acquisition phase, unless it publishes
// another length.
class Background : public ::testing::Test {
protected:
  void SetUp() override {
    params_init(&params);
    params.public_.bg_acquire = 10;
    params_publish();
    bg_init(&bg);
  }
};

TEST_F(Background, AcquisitionPhaseCountsOnlySecondsWithCounts) {
  for (int s = 1; s <= 9; ++s) {
    // Second 5 brings no counts and is not counted. After nine seconds the phase stands at 8 of
    // 10, 80 %.
    bg_gamma_add(&bg, s == 5 ? 0 : 100 + s, 0);
    EXPECT_FLOAT_EQ((s < 5 ? s : s - 1) * 10.0f, bg_gamma_get_perc(&bg)) << "second " << s;
  }
  EXPECT_FALSE(bg_gamma_is_complete(&bg));
  bg_gamma_add(&bg, 110, 0);
  bg_gamma_add(&bg, 120, 0);
  EXPECT_FLOAT_EQ(100.0f, bg_gamma_get_perc(&bg));
  EXPECT_TRUE(bg_gamma_is_complete(&bg));
  // (101 + 102 + 103 + 104 + 106 + 107 + 108 + 109 + 110 + 120) / 10
  EXPECT_FLOAT_EQ(107.0f, bg_gamma_get_avg(&bg));
  bg_gamma_add(&bg, 5000, 0); // not floating: the average stays
  EXPECT_FLOAT_EQ(107.0f, bg_gamma_get_avg(&bg));
}

TEST_F(Background, PhaseAlwaysEndsWhateverTheLengthParameterDoes) {
  params.public_.bg_acquire = 0;
  params_publish();
  // A length of 0 completes on the first value, which becomes the average.
  bg_gamma_add(&bg, 200, 0);
  EXPECT_TRUE(bg_gamma_is_complete(&bg));
  EXPECT_FLOAT_EQ(200.0f, bg_gamma_get_avg(&bg));

  bg_init(&bg);
  params.public_.bg_acquire = 60;
  params_publish();
  for (int s = 0; s < 20; ++s) bg_gamma_add(&bg, 100, 0);
  EXPECT_NEAR(33.3f, bg_gamma_get_perc(&bg), 0.1);
  // The percentage follows the published length at once: 20 collected seconds against 10 is
  // complete without a new value.
  params.public_.bg_acquire = 10; // lowered below what is collected
  params_publish();
  EXPECT_FLOAT_EQ(100.0f, bg_gamma_get_perc(&bg));
  EXPECT_TRUE(bg_gamma_is_complete(&bg));
}

TEST_F(Background, FloatingAverageFollowsAStepWithItsTimeConstant) {
  params.public_.bg_acquire = 1;
  params_publish();
  bg_gamma_add(&bg, 100, 5);
  for (int s = 0; s < 300; ++s) bg_gamma_add(&bg, 200, 5); // tau = 300 s
  // One time constant covers 1 - 1/e of the step (discrete: 1 - (299/300)^300).
  EXPECT_NEAR(100 + 100 * (1 - std::pow(299.0 / 300.0, 300)), bg_gamma_get_avg(&bg), 0.05);
  EXPECT_NEAR(163.2, bg_gamma_get_avg(&bg), 0.1);
}

TEST_F(Background, SuspensionFreezesTheFloatingAverage) {
  params.public_.bg_acquire = 1;
  params_publish();
  bg_gamma_add(&bg, 100, 5);
  bg_gamma_suspend(&bg, 1);
  for (int s = 0; s < 50; ++s) bg_gamma_add(&bg, 10000, 5);
  EXPECT_FLOAT_EQ(100.0f, bg_gamma_get_avg(&bg));
  bg_gamma_suspend(&bg, 0);
  bg_gamma_add(&bg, 400, 5);
  // After resuming, one value of 400 moves the average by a three-hundredth of the step: (299 ×
  // 100 + 400) / 300 = 101.
  EXPECT_FLOAT_EQ(101.0f, bg_gamma_get_avg(&bg));
}

TEST_F(Background, ReacquireFromAnotherThreadRestartsAtTheNextValue) {
  for (int s = 0; s < 10; ++s) bg_gamma_add(&bg, 100, 0);
  ASSERT_TRUE(bg_gamma_is_complete(&bg));
  std::thread link([] { bg_reacquire(&bg); });
  // join() orders the reset before the checks that follow.
  link.join();
  EXPECT_FLOAT_EQ(0.0f, bg_gamma_get_perc(&bg));
  EXPECT_FALSE(bg_gamma_is_complete(&bg));
  EXPECT_FLOAT_EQ(100.0f, bg_gamma_get_avg(&bg)) << "the old average stays until the next value";
  bg_gamma_add(&bg, 300, 0);
  EXPECT_FLOAT_EQ(10.0f, bg_gamma_get_perc(&bg));
  EXPECT_FLOAT_EQ(300.0f, bg_gamma_get_avg(&bg));
}

TEST_F(Background, LongHighRateAcquisitionKeepsAnExactAverage) {
  params.public_.bg_acquire = 3600;
  params_publish();
  // The total, 7.2e9, is beyond a 32-bit int, yet the average must still come out at exactly
  // 2000000.
  for (int s = 0; s < 3600; ++s) bg_gamma_add(&bg, 2000000, 0); // 7.2e9 counts in all
  EXPECT_FLOAT_EQ(2000000.0f, bg_gamma_get_avg(&bg));
}

} // namespace
