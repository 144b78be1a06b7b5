// The moving average.
#include "math/filter.h"

#include <gtest/gtest.h>

namespace {

TEST(Filter, AveragesTheNewestValuesOfItsLength) {
  filter_t f;
  filter_init(&f);
  float expect[] = {1, 1.5f, 2, 2.5f, 3.5f, 4.5f};
  // With length 4 the output averages the newest values: the fifth output is (2 + 3 + 4 + 5) / 4 =
  // 3.5.
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(expect[i], filter(&f, (float)(i + 1), 4)) << i;
}

TEST(Filter, LengthIsClampedAndAChangedLengthStartsAfresh) {
  filter_t f;
  filter_init(&f);
  EXPECT_FLOAT_EQ(7, filter(&f, 7, 0));
  EXPECT_FLOAT_EQ(9, filter(&f, 9, -3)) << "length 1 keeps only the newest";
  filter_init(&f);
  // 1000 is clamped to 128. The newest 128 of 200 values are inputs 72 to 199, all 1.
  for (int i = 0; i < 200; ++i) filter(&f, i < 72 ? 0.0f : 1.0f, 1000);
  EXPECT_EQ(128, f.num);
  EXPECT_FLOAT_EQ(1.0f, filter(&f, 1, 1000)) << "the newest 128 values only";
  // The length changes from 128 to 2, so the filter restarts: (100 + 200) / 2 = 150.
  filter(&f, 100, 2); // shorter: the 128 old values are not mixed in
  EXPECT_FLOAT_EQ(150, filter(&f, 200, 2));
}

} // namespace
