// The alarms: levels, counters, units, confirmation, inhibition and the
// episode's records.
#include "etc/params.h"
#include "math/alarm.h"
#include "math/bg.h"
#include "math/inhibit.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Collects, in call order, each event mask and a copy of each record request the hooks report, so
// the tests can check what the alarm code emitted.
struct Seen {
  std::vector<int> events;
  std::vector<alarm_record_req_t> records;
};

void on_event(int mask, void* arg) { static_cast<Seen*>(arg)->events.push_back(mask); }
// The record is copied into the vector, so the stored entry does not depend on the pointer after
// the call returns.
void on_record(const alarm_record_req_t* r, void* arg) { static_cast<Seen*>(arg)->records.push_back(*r); }

// Each test starts with gamma alarms on and the other kinds off, a count of 3, and a completed
// background average of 100 cps. Some tests call SetUp again to reset everything.
class Alarm : public ::testing::Test {
protected:
  Seen seen;
  alarms_t a;
  void SetUp() override {
    // Edits to params.public_ are always followed by params_publish, the same order set() keeps.
    params_init(&params);
    public_t& p = params.public_;
    p.bg_acquire = 1;
    p.gamma_alarm_status = 1;
    p.gamma_alarm_threshold_l1 = 3; // 100 cps: 130
    p.gamma_alarm_threshold_l2 = 5; // 150
    p.gamma_alarm_threshold_l3 = 7; // 170
    p.gamma_alarm_threshold_l4 = 9; // 190
    p.gamma_alarm_threshold_count = 3;
    p.neutron_alarm_status = 0;
    p.dose_rate_alarm_status = 0;
    p.dose_alarm_status = 0;
    p.alarm_delay = 5;
    // This length comes back as the history of the episode's records, 120.
    p.alarm_length = 120;
    params_publish();
    bg_init(&bg);
    // With bg_acquire 1, this single second completes acquisition at an average of 100. The
    // thresholds are derived from it: level 1 is 130, as the first test checks.
    bg_gamma_add(&bg, 100, 0);
    inhibit_set(&inhibit, 0, 0);
    // The hooks get &seen back as their last argument, and the callbacks cast it back to Seen.
    alarm_hooks_t h = {on_event, on_record, &seen};
    alarm_init(&a, &h);
  }
  // Takes a captureless lambda, which converts to the function pointer, and publishes after the
  // change.
  void set(void (*change)(public_t*)) {
    change(&params.public_);
    params_publish();
  }
  // Gamma seconds; returns the alarm word after each.
  std::vector<int> gamma(std::initializer_list<int> totals) {
    std::vector<int> out;
    for (int t : totals) {
      alarm_add_gamma(&a, t);
      out.push_back(alarm_status(&a) & ~ALARM_HORN);
    }
    return out;
  }
};

// The trace runs 131 (1), 131 (2), then 130, which is not strictly above 130 and restarts the
// counter. Then 131 (1), 131 (2), 131 (3) fires level 1 on the sixth second.
TEST_F(Alarm, GammaLevelNeedsItsCountOfSecondsStrictlyAboveTheThreshold) {
  EXPECT_EQ(130, alarm_gamma_threshold(100, 3));
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0, 0, 1}), gamma({131, 131, 130, 131, 131, 131}));
  EXPECT_EQ(std::vector<int>{1 | ALARM_HORN}, seen.events);
}

// With count 2 the alarm fires on the second second. The third second keeps the level without a
// second event.
TEST_F(Alarm, CounterRestartsAfterFiringSoAnAlarmRaisesOnce) {
  set([](public_t* p) { p->gamma_alarm_threshold_count = 2; });
  EXPECT_EQ((std::vector<int>{0, 1, 1}), gamma({131, 131, 131}));
  EXPECT_EQ(1u, seen.events.size());
}

// A level whose count is reached while a higher level is raised or while
// alarms are inhibited fires as soon as it is free, not only on the very
// second its counter equals the count.
TEST_F(Alarm, ALevelHeldBackFiresOnceFree) {
  // Inhibition 1 holds gamma back: five seconds above 130 raise nothing. The first free second
  // then fires at once.
  inhibit_set(&inhibit, 0, 1);
  gamma({131, 131, 131, 131, 131});
  EXPECT_EQ(0, alarm_status(&a));
  inhibit_set(&inhibit, 0, 0);
  EXPECT_EQ(std::vector<int>{1}, gamma({131}));

  SetUp();
  // The 151 seconds also count for level 1. By the 135 seconds its count is met, but it stays
  // hidden until level 2 is confirmed.
  EXPECT_EQ((std::vector<int>{0, 0, 2}), gamma({151, 151, 151})); // level 2 first
  EXPECT_EQ((std::vector<int>{2, 2}), gamma({135, 135}));          // level 1 held below it
  alarm_confirmation(&a, 0x2);
  EXPECT_EQ(std::vector<int>{1}, gamma({135}));
}

TEST_F(Alarm, ACountOfZeroActsAsOne) {
  set([](public_t* p) { p->gamma_alarm_threshold_count = 0; });
  // 100 and 120 are below 130. 200 is above 190, so level 4 (0x8) fires on its first second.
  EXPECT_EQ((std::vector<int>{0, 0, 8}), gamma({100, 120, 200}));
}

TEST_F(Alarm, HigherLevelReplacesALowerOneButNotTheOtherWay) {
  set([](public_t* p) { p->gamma_alarm_threshold_count = 1; });
  // 151 raises level 2. 131 leaves it at 2. 171 replaces it with level 3 (0x4).
  EXPECT_EQ((std::vector<int>{2, 2, 4}), gamma({151, 131, 171}));
}

TEST_F(Alarm, GammaLevelSuspendsTheFloatingBackgroundUntilConfirmed) {
  set([](public_t* p) { p->gamma_alarm_threshold_count = 1; });
  gamma({131});
  float before = bg_gamma_get_avg(&bg);
  // The second argument 1 asks for floating updates. They are refused while level 1 is
  // unconfirmed.
  for (int i = 0; i < 100; ++i) bg_gamma_add(&bg, 500, 1);
  EXPECT_FLOAT_EQ(before, bg_gamma_get_avg(&bg)) << "a lingering source must not raise every threshold";
  alarm_confirmation(&a, 0x1);
  bg_gamma_add(&bg, 500, 1);
  EXPECT_GT(bg_gamma_get_avg(&bg), before);
}

TEST_F(Alarm, InhibitionOneStopsGammaOnlyTwoStopsEverything) {
  set([](public_t* p) {
    p->gamma_alarm_threshold_count = 1;
    p->dose_rate_alarm_status = 1;
    p->dose_rate_alarm_threshold_count = 1;
    p->dose_rate_alarm_threshold_l1 = 10;
    p->dose_rate_alarm_threshold_l2 = p->dose_rate_alarm_threshold_l3 = p->dose_rate_alarm_threshold_l4 = 1e9f;
    p->dose_rate_alarm_unit = 0;
    p->dose_alarm_status = 1;
    p->dose_alarm_threshold_l1 = 10;
    p->dose_alarm_threshold_l2 = p->dose_alarm_threshold_l3 = p->dose_alarm_threshold_l4 = 1e9f;
    p->dose_alarm_unit = 0;
    p->neutron_alarm_status = 1;
    p->neutron_alarm_filter_len = 1;
    p->neutron_alarm_threshold_l1 = 1;
    p->neutron_alarm_threshold_l2 = p->neutron_alarm_threshold_l3 = p->neutron_alarm_threshold_l4 = 1000;
  });
  const struct {
    int inhibited, expected;
  } cases[] = {{0, 0x1111}, {1, 0x1110}, {2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inhibited);
    alarm_hooks_t h = {on_event, on_record, &seen};
    // Re-initialised per case, so no alarm raised in an earlier case carries over.
    alarm_init(&a, &h);
    inhibit_set(&inhibit, 0, c.inhibited);
    alarm_add_gamma(&a, 140);
    alarm_add_neutron(&a, 5);
    alarm_add_dose_rate(&a, 20);
    alarm_add_dose(&a, 20);
    EXPECT_EQ(c.expected, alarm_status(&a) & 0xFFFF);
  }
}

TEST_F(Alarm, ConfirmationClearsAKindByAnyOfItsBitsAndTheHornByItsOwn) {
  set([](public_t* p) { p->gamma_alarm_threshold_count = 1; });
  // 171 is above 170, so level 3 (0x4) is raised with the horn.
  gamma({171});
  ASSERT_EQ(0x4 | ALARM_HORN, alarm_status(&a));
  alarm_confirmation(&a, ALARM_HORN);
  EXPECT_EQ(0x4, alarm_status(&a));
  alarm_confirmation(&a, 0x1);
  EXPECT_EQ(0, alarm_status(&a));
}

// The neutron average takes one value a second: trying four levels must
// not feed the same count four times.
TEST_F(Alarm, NeutronFilterIsFedOncePerSecond) {
  set([](public_t* p) {
    p->neutron_alarm_status = 1;
    p->neutron_alarm_filter_len = 4;
    p->neutron_alarm_threshold_l1 = 10;
    p->neutron_alarm_threshold_l2 = 20;
    p->neutron_alarm_threshold_l3 = 30;
    p->neutron_alarm_threshold_l4 = 40;
  });
  // Three zeros fill three of the four filter slots, and no average reaches 10.
  for (int n : {0, 0, 0}) alarm_add_neutron(&a, n);
  EXPECT_EQ(0, alarm_status(&a));
  alarm_add_neutron(&a, 44); // (0 + 0 + 0 + 44) / 4 = 11
  EXPECT_EQ(0x10, alarm_status(&a) & 0xF0);
}

// Thresholds are kept in the base magnitude of their unit (the dialog folds
// the prefix in) and compared on the gray scale.
TEST_F(Alarm, DoseRateThresholdUnitsAreConvertedOnceWithTheirBaseUnit) {
  // The mSv rows show the gray-to-sievert factor of 1.142: 4.9 mGy/h is 5.6 mSv/h. In the R rows,
  // 49 mGy/h compares as 4.9e6 against 5e6, and 51 mGy/h as 5.1e6.
  const struct {
    const char* what;
    int unit;
    float threshold;   // as stored
    float rate_gy;     // nGy/h
    bool fires;
  } cases[] = {
      {"5 mGy/h, 5.1 mGy/h", 2, 5e6f, 5.1e6f, true},
      {"5 mGy/h, 4.9 mGy/h", 2, 5e6f, 4.9e6f, false},
      {"5 nGy/h, 5.1 nGy/h", 0, 5.0f, 5.1f, true},
      {"5 mSv/h, 4.9 mGy/h (5.6 mSv/h)", 5, 5e6f, 4.9e6f, true},
      {"5 mSv/h, 4.3 mGy/h (4.9 mSv/h)", 5, 5e6f, 4.3e6f, false},
      {"5 R/h as 5e6 uR/h, 49 mGy/h", 8, 5e6f, 4.9e7f, false},
      {"5 R/h as 5e6 uR/h, 51 mGy/h", 8, 5e6f, 5.1e7f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp per case clears the counters and any raised level before the direct parameter writes.
    SetUp();
    params.public_.dose_rate_alarm_status = 1;
    params.public_.dose_rate_alarm_unit = c.unit;
    params.public_.dose_rate_alarm_threshold_count = 1;
    params.public_.dose_rate_alarm_threshold_l1 = c.threshold;
    // The upper levels are put out of reach, so only the level-1 bit 0x100 can appear.
    params.public_.dose_rate_alarm_threshold_l2 = params.public_.dose_rate_alarm_threshold_l3 =
        params.public_.dose_rate_alarm_threshold_l4 = 1e10f;
    params_publish();
    alarm_add_dose_rate(&a, c.rate_gy);
    EXPECT_EQ(c.fires ? 0x100 : 0, alarm_status(&a) & ALARM_DOSE_RATE_MASK);
  }
}

// The accumulated dose stays above a threshold once it has crossed it: a
// confirmed level does not fire again the next second; a higher one does.
TEST_F(Alarm, ConfirmedDoseLevelFiresAgainOnlyAtAHigherLevel) {
  set([](public_t* p) {
    p->dose_alarm_status = 1;
    p->dose_alarm_unit = 0;
    p->dose_alarm_threshold_l1 = 100;
    p->dose_alarm_threshold_l2 = 200;
    p->dose_alarm_threshold_l3 = 300;
    p->dose_alarm_threshold_l4 = 400;
  });
  alarm_add_dose(&a, 150);
  ASSERT_EQ(0x1000, alarm_status(&a) & ALARM_DOSE_MASK);
  // The mask covers all four dose bits, 0xF000.
  alarm_confirmation(&a, 0x4000F000);
  // Each of these stays below 200, so a confirmed level 1 does not fire again.
  for (float d : {151.f, 160.f, 199.f}) alarm_add_dose(&a, d);
  EXPECT_EQ(0, alarm_status(&a));
  alarm_add_dose(&a, 201);
  EXPECT_EQ(0x2000, alarm_status(&a) & ALARM_DOSE_MASK);
  alarm_confirmation(&a, 0x4000F000);
  alarm_add_dose(&a, 0); // the dose was cleared
  alarm_add_dose(&a, 150);
  EXPECT_EQ(0x1000, alarm_status(&a) & ALARM_DOSE_MASK);
}

TEST_F(Alarm, EpisodeWritesItsRecordAtStartAndItsUpdateAfterTheDelay) {
  set([](public_t* p) { p->gamma_alarm_threshold_count = 1; });
  // t++ is a post-increment: the first check runs at 1000000, and the alarm's first check at
  // 1000001, the episode's timestamp.
  int t = 1000000;
  alarm_check_save_at(&a, t++);
  EXPECT_TRUE(seen.records.empty());
  gamma({131});
  alarm_check_save_at(&a, t++);
  ASSERT_EQ(1u, seen.records.size());
  EXPECT_EQ(0, seen.records[0].update);
  EXPECT_EQ(1000001, seen.records[0].timestamp);
  EXPECT_EQ(120, seen.records[0].history);
  // With count 1, 151 raises level 2. The episode's mask collects both levels, 0x3, though the
  // status shows only 2.
  gamma({151});
  alarm_check_save_at(&a, t++);
  EXPECT_EQ(0, alarm_add_note(&a, 17));
  ASSERT_EQ(2u, seen.records.size());
  // The note goes to the episode's row: its start time, no history to
  // replace the stored one.
  EXPECT_EQ(1, seen.records[1].update);
  EXPECT_EQ(1000001, seen.records[1].timestamp);
  EXPECT_EQ(17, seen.records[1].note_id);
  EXPECT_EQ(0, seen.records[1].history);
  for (int i = 0; i < 10; ++i) alarm_check_save_at(&a, t++);
  ASSERT_EQ(3u, seen.records.size());
  EXPECT_EQ(1, seen.records[2].update);
  EXPECT_EQ(1000001, seen.records[2].timestamp);
  EXPECT_EQ(0x3 | ALARM_HORN, seen.records[2].mask);
  EXPECT_EQ(17, seen.records[2].note_id);
  EXPECT_EQ(120, seen.records[2].history);
  // Unconfirmed: the episode stays open, no new record.
  for (int i = 0; i < 10; ++i) alarm_check_save_at(&a, t++);
  EXPECT_EQ(3u, seen.records.size());
  alarm_confirmation(&a, 0x4000FFFF);
  alarm_check_save_at(&a, t++);
  // After full confirmation and one check the episode is closed, and 131 starts a new one with
  // update 0 at the current t.
  EXPECT_EQ(-1, alarm_add_note(&a, 18)) << "no episode to attach a note to";
  gamma({131});
  alarm_check_save_at(&a, t);
  ASSERT_EQ(4u, seen.records.size());
  EXPECT_EQ(0, seen.records[3].update);
  EXPECT_EQ(t, seen.records[3].timestamp);
}

} // namespace
