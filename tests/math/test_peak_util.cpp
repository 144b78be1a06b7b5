// Energy/channel conversion and the peak-list queries.
#include "peaks/peak_util.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// ch2ene evaluates quad * ch² + slope * ch + offset. For example, (661.66 - 10) / 3 = 217.22, and
// 7.24e-4 * 229.1² + 6.28909 * 229.1 - 18.03 comes to about 1460.8.
TEST(PeakUtil, EnergyToChannelAndBack) {
  const struct {
    float ene, quad, slope, offset, channel;
  } cases[] = {
      {661.66f, 0.0f, 3.0f, 0.0f, 220.553f},
      {661.66f, 0.0f, 3.0f, 10.0f, 217.22f},
      {1460.8f, 7.24e-4f, 6.28909f, -18.03f, 229.1f},
      // The first root is negative: the second one is the channel.
      {0.0f, -1.0f, -3.0f, 10.0f, 2.0f}, // roots -5 and 2
  };
  for (const auto& c : cases) {
    float ch = ene2ch(c.ene, c.quad, c.slope, c.offset);
    EXPECT_NEAR(ch, c.channel, 0.05f) << c.ene;
    // The round trip through ch2ene must reproduce the energy to within 0.01.
    EXPECT_NEAR(ch2ene(ch, c.quad, c.slope, c.offset), c.ene, 0.01f);
  }
}

// Each case must return the ENE2CH_NONE marker rather than a finite channel. For the discriminant
// case, ch² + ch + 90 = 0 has 1 - 360 < 0.
TEST(PeakUtil, EnergyToChannelFailsWithoutSolution) {
  const struct {
    float ene, quad, slope, offset;
  } cases[] = {
      {661.66f, 0.0f, 0.0f, 0.0f},   // no coefficients
      {661.66f, 0.0f, 0.0f, 5.0f},   // only an offset
      {10.0f, 1.0f, 1.0f, 100.0f},   // negative discriminant
      {NAN, 0.0f, 3.0f, 0.0f},
      {661.66f, 0.0f, INFINITY, 0.0f},
  };
  for (const auto& c : cases) {
    float ch = ene2ch(c.ene, c.quad, c.slope, c.offset);
    EXPECT_EQ(ch, ENE2CH_NONE) << c.ene << " " << c.quad << " " << c.slope << " " << c.offset;
  }
}

PK_peak_t peak(float pos, int area, int dublet = PK_SINGLET) {
  PK_peak_t p;
  memset(&p, 0, sizeof p);
  p.pos = pos;
  p.area = area;
  p.dublet = dublet;
  return p;
}

TEST(PeakUtil, PeaksEqual) {
  float dist;
  // 104 / 100 = 1.04 falls inside 0.95..1.05 and reports the distance 4. 106 / 100 = 1.06 falls
  // outside and sets the distance to infinity.
  EXPECT_EQ(peaks_equal(104.0f, 100.0f, 0.95f, 1.05f, &dist), 1);
  EXPECT_FLOAT_EQ(dist, 4.0f);
  EXPECT_EQ(peaks_equal(106.0f, 100.0f, 0.95f, 1.05f, &dist), 0);
  EXPECT_TRUE(std::isinf(dist));
}

TEST(PeakUtil, SingletQueries) {
  std::vector<PK_peak_t> l = {peak(500, 10, 1), peak(400, 10), peak(300, 10, 2), peak(200, 10)};
  // Records with dublet 1 or 2 are not counted; the index queries below return positions in the
  // full list.
  EXPECT_EQ(get_num_singlets(l.data(), 4), 2);
  EXPECT_EQ(find_singlet_index(l.data(), 4, 0), 1);
  EXPECT_EQ(find_singlet_index(l.data(), 4, 1), 3);
  EXPECT_EQ(find_singlet_index(l.data(), 4, 2), -1);
}

TEST(PeakUtil, RangeQueries) {
  std::vector<PK_peak_t> l = {peak(500, 300), peak(450, 900, 1), peak(420, 300), peak(200, 50)};
  int p, n;
  // An empty range gives index -1 and count 0.
  EXPECT_EQ(find_max_peak_in_range(&p, &n, l.data(), 4, 600, 700, 0), 0);
  EXPECT_EQ(p, -1);
  EXPECT_EQ(n, 0);
  // The range 400..500 includes both ends, so 500, 450 and 420 count, and the area 900 at index 1
  // wins.
  EXPECT_EQ(find_max_peak_in_range(&p, &n, l.data(), 4, 400, 500, 0), 1);
  EXPECT_EQ(p, 1);
  EXPECT_EQ(n, 3);
  // With the last argument 1, the dublet at index 1 drops out. That leaves two records, and the
  // tie at 300 goes to index 0.
  EXPECT_EQ(find_max_peak_in_range(&p, &n, l.data(), 4, 400, 500, 1), 1);
  EXPECT_EQ(p, 0); // equal areas: the earlier one
  EXPECT_EQ(n, 2);
  EXPECT_EQ(find_peaks_in_range(&n, l.data(), 4, 200, 420, 0), 2);
  EXPECT_EQ(n, 2);
  // With the dublet at 450 excluded, 420 is 20 away from 440 and beats 500, which is 60 away.
  EXPECT_EQ(find_closest_peak_in_range(&p, &n, l.data(), 4, 440, 1), 1);
  EXPECT_EQ(p, 2);
  EXPECT_EQ(n, 1);
}

TEST(PeakUtil, RatioQueries) {
  std::vector<PK_peak_t> l = {peak(871.7f, 10), peak(486.7f, 10), peak(586.7f, 10),
                              peak(198.7f, 10, 1), peak(100, 10)};
  float ratio;
  int index;
  float R = 871.7f / 198.7f;
  // R is about 4.387. Only the record at 198.7, a dublet, matches, so excluding dublets below
  // finds nothing and zeroes the ratio.
  EXPECT_EQ(find_peak_with_closest_ratio(&ratio, &index, 871.7f, l.data(), 5, R, R * 0.97f, R * 1.03f, 0), 1);
  EXPECT_EQ(index, 3);
  EXPECT_FLOAT_EQ(ratio, R);
  EXPECT_EQ(find_peak_with_closest_ratio(&ratio, &index, 871.7f, l.data(), 5, R, R * 0.97f, R * 1.03f, 1), 0);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(ratio, 0.0f);

  int i1, i2, i3;
  // Ratio 1 with bounds around 1: every in-range record with itself.
  EXPECT_EQ(find_peaks_with_ratio2(l.data(), 5, 1.0f, 150, 900, 0.99f, 1.01f, 0, &i1, &i2), 4);
  // 871.7 / 486.7 is about 1.791, and only the pair at indices 0 and 1 lies within 2 %.
  EXPECT_EQ(find_peaks_with_ratio2(l.data(), 5, 871.7f / 486.7f, 0, 1000, 0.98f, 1.02f, 0, &i1, &i2), 1);
  EXPECT_EQ(i1, 0);
  EXPECT_EQ(i2, 1);

  // The first triple in loop order wins even when a later one fits better.
  std::vector<PK_peak_t> t = {peak(900, 10), peak(500, 10), peak(450, 10), peak(449, 10)};
  EXPECT_EQ(find_peaks_with_ratio3(t.data(), 4, 1.8f, 2.0f, 0, 1000, 0.98f, 1.02f, 0, &i1, &i2, &i3), 1);
  EXPECT_EQ(i1, 0);
  EXPECT_EQ(i2, 1);
  EXPECT_EQ(i3, 2); // 900/449 = 2.004 would be closer to 2.0 than 900/450... both fit; first wins
  // No record lies near 900 / 3 = 300, so the triple search fails with 0.
  EXPECT_EQ(find_peaks_with_ratio3(t.data(), 4, 1.8f, 3.0f, 0, 1000, 0.98f, 1.02f, 0, &i1, &i2, &i3), 0);
}

} // namespace
