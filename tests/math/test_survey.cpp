// The survey ring: its minutes, its partial minutes, its notes and the
// history it gives the alarms.
#include "math/survey.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Saved keeps a copy of each record that survey hands to on_save, one vector of seconds per call,
// in call order.
struct Saved {
  std::vector<std::vector<survey_second_t>> records;
};

// The save callback given to survey_init: arg is the Saved passed there, and the count seconds at
// s are copied into a new record at the end of records.
void on_save(const survey_second_t* s, int count, void* arg) {
  static_cast<Saved*>(arg)->records.emplace_back(s, s + count);
}

// The GPS callback: the values it writes show up in saved seconds (a record's last second has 7
// satellites), which tells the tests the fix reaches the records.
void fix(survey_gps_t* g, void*) {
  g->satellites = 7;
  g->latitude = 49.5f;
  g->hour = 12;
}

// Each test starts from a survey set up afresh with on_save, fix and this fixture's saved.
class Survey : public ::testing::Test {
protected:
  Saved saved;
  survey_t s;
  void SetUp() override { survey_init(&s, on_save, fix, &saved); }
  // Seconds numbered from first: the gamma total is the second's number.
  void add(int first, int count) {
    // Second n gets gamma total n, neutron total n % 3 and dose 0.5 * n. For example, second 90
    // gives neutron total 0 and dose 45.
    for (int i = 0; i < count; ++i) survey_add(&s, first + i, 0, (first + i) % 3, 0.5f * (first + i), 2.0f);
  }
  static std::vector<int> gammas(const std::vector<survey_second_t>& r) {
    std::vector<int> g;
    for (const auto& x : r) g.push_back(x.gamma_total);
    return g;
  }
  static std::vector<int> range(int first, int count) {
    std::vector<int> v;
    for (int i = 0; i < count; ++i) v.push_back(first + i);
    return v;
  }
};

// Seconds 31..89 are 59 recorded seconds, so no minute is complete yet. Second 90 is the sixtieth,
// so the first record is 31..90 and holds nothing from before recording began.
TEST_F(Survey, RecordingWritesOneRecordPerMinuteOfTheRecordedSeconds) {
  add(1, 30); // before recording: kept in the ring, never in a record
  survey_set_recording(&s, 1);
  add(31, 59);
  EXPECT_TRUE(saved.records.empty());
  add(90, 1);
  ASSERT_EQ(1u, saved.records.size());
  EXPECT_EQ(range(31, 60), gammas(saved.records[0]));
  EXPECT_EQ(90 % 3, saved.records[0].back().neut_total);
  EXPECT_FLOAT_EQ(45.0f, saved.records[0].back().dose);
  EXPECT_EQ(7, saved.records[0].back().gps.satellites);
  EXPECT_EQ(1, saved.records[0].back().flags);
  add(91, 60);
  ASSERT_EQ(2u, saved.records.size());
  EXPECT_EQ(range(91, 60), gammas(saved.records[1]));
}

TEST_F(Survey, WithoutRecordingTheRingKeepsTheLastSecondsAndWritesNothing) {
  // 700 seconds overrun the ring. Asking for 300 seconds of history gets SURVEY_ALARM_SECONDS (240
  // by this expectation), the newest 461..700, oldest first.
  add(1, 700);
  EXPECT_TRUE(saved.records.empty());
  std::vector<survey_second_t> h(SURVEY_ALARM_SECONDS);
  EXPECT_EQ(SURVEY_ALARM_SECONDS, survey_history(&s, 300, SURVEY_ALARM_SECONDS, h.data()));
  EXPECT_EQ(range(461, 240), gammas(h));
}

// Stopping a recording or shutting down keeps the seconds recorded since the
// last record; a ring position below the count wraps, never goes negative.
TEST_F(Survey, StopAndShutdownSaveThePartialMinute) {
  // before is the number of seconds added before recording starts, recorded is the number added
  // while recording, and shut picks survey_shut instead of stopping the recording.
  const struct {
    const char* what;
    int before, recorded;
    bool shut;
  } cases[] = {
      {"stop after 25 s", 0, 25, false},
      {"stop across the ring's end", 290, 20, false},
      {"shutdown after 42 s", 5, 42, true},
      {"stop after a whole minute and 7 s", 0, 67, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    saved.records.clear();
    survey_init(&s, on_save, fix, &saved);
    // For "stop across the ring's end", 290 seconds first puts the position at 290. The 20
    // recorded seconds then wrap it to 10, so the partial save must read slots 290..299 and then
    // 0..9.
    add(1, c.before);
    survey_set_recording(&s, 1);
    add(1000, c.recorded);
    size_t whole = saved.records.size();
    if (c.shut)
      survey_shut(&s);
    else
      survey_set_recording(&s, 0);
    ASSERT_EQ(whole + 1, saved.records.size());
    // The partial record holds the seconds after the last whole minute. For example, 67 recorded
    // gives whole 1 and a tail of 1060..1066; 25 recorded gives whole 0 and 1000..1024.
    int tail = c.recorded % 60;
    EXPECT_EQ(range(1000 + c.recorded - tail, tail), gammas(saved.records.back()));
    // Nothing is added or saved twice afterwards.
    survey_set_recording(&s, 0);
    survey_shut(&s);
    EXPECT_EQ(whole + 1, saved.records.size());
  }
}

TEST_F(Survey, SaveTakesTheSlotsBeforeThePositionInOrder) {
  // 310 seconds from 0 fill the 300 slots once and 10 more, leaving the position at 10.
  add(0, 310); // position 10 after a full turn
  ASSERT_EQ(10, s.pos);
  // Saving 60 takes the 60 slots just before the position, oldest first, crossing the ring's end.
  survey_save(&s, 60);
  ASSERT_EQ(1u, saved.records.size());
  // Slots 250..299 then 0..9.
  EXPECT_EQ(range(250, 60), gammas(saved.records[0]));
}

TEST_F(Survey, HistoryIsClampedToTheAlarmRecordAndToWhatIsHeld) {
  std::vector<survey_second_t> h(SURVEY_ALARM_SECONDS);
  // With only 12 seconds held, a request for 120 returns 12, the newest (second 12) last.
  add(1, 12);
  EXPECT_EQ(12, survey_history(&s, 120, SURVEY_ALARM_SECONDS, h.data()));
  EXPECT_EQ(12, h[11].gamma_total);
  add(13, 300);
  // Now more than the ring is held, so 300 is clamped to SURVEY_ALARM_SECONDS and the last entry
  // is the newest second, 312. A request for 0 returns 0.
  EXPECT_EQ(SURVEY_ALARM_SECONDS, survey_history(&s, 300, SURVEY_ALARM_SECONDS, h.data()));
  EXPECT_EQ(312, h[SURVEY_ALARM_SECONDS - 1].gamma_total);
  EXPECT_EQ(0, survey_history(&s, 0, SURVEY_ALARM_SECONDS, h.data()));
}

TEST_F(Survey, ANoteGoesToExactlyOneSecondAndASecondNoteWaitsItsTurn) {
  // Note 4 is accepted (0). While it waits, note 5 and note 0 are refused with -1.
  EXPECT_EQ(0, survey_add_note(&s, 4));
  EXPECT_EQ(-1, survey_add_note(&s, 5)) << "one note is already waiting";
  EXPECT_EQ(-1, survey_add_note(&s, 0));
  add(1, 3);
  std::vector<survey_second_t> h(3);
  ASSERT_EQ(3, survey_history(&s, 3, 3, h.data()));
  // Only the first second after the note carries its id. Once it is placed, a new note (6) is
  // accepted.
  EXPECT_EQ(4, h[0].note_id);
  EXPECT_EQ(0, h[1].note_id);
  EXPECT_EQ(0, survey_add_note(&s, 6));
}

} // namespace
