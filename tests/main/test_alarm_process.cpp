// The alarms, the survey recording and the accumulated spectra of a real
// corvid on the data simulator in a sandbox root, seen by link clients.
#include "corvid_daemon.h"
#include "link_client.h"
#include "packed_value.h"
#include "simulator.h"
#include "link/r52_codes.h"
#include "store/db.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sqlite3.h>

namespace {

using namespace link_test;

// A constant gamma count of 1000 a second makes the background 1000 and the
// level-1 threshold (multiplier 3) round(1000 + 3 x sqrt(1000)) = 1095.
constexpr int BACKGROUND = 1000;
constexpr int LEVEL1 = 1095;
constexpr uint32_t HORN = 0x40000000u;

class AlarmProcess : public ::testing::Test {
protected:
  Corvid corvid;
  std::unique_ptr<Link> link;

  // Public parameters of the sandbox beside those given.
  std::map<std::string, std::string> pub = {
      {"bg_acquire", "2"},
      {"gamma_alarm_status", "1"},
      {"gamma_alarm_threshold_l1", "3"},
      {"gamma_alarm_threshold_l2", "10"},
      {"gamma_alarm_threshold_l3", "20"},
      {"gamma_alarm_threshold_l4", "30"},
      {"gamma_alarm_threshold_count", "1"},
      {"neutron_alarm_status", "1"},
      {"neutron_alarm_filter_len", "1"},
      {"neutron_alarm_threshold_l1", "5"},
      {"neutron_alarm_threshold_l2", "50"},
      {"neutron_alarm_threshold_l3", "60"},
      {"neutron_alarm_threshold_l4", "70"},
      {"alarm_delay", "2"},
      {"alarm_length", "20"},
  };
  sim_test::SimFiles files = {sim_test::stored_files().spectrum, std::to_string(BACKGROUND), "0", "", ""};

  void start() {
    std::string text;
    for (const auto& [k, v] : pub) text += k + " = " + v + ";\n";
    write_file(corvid.root.file("opt/cfg/public"), text);
    sim_test::lay_out_simulator(corvid.root, files);
    std::filesystem::create_directories(corvid.root.file("opt/data"));
    ASSERT_TRUE(corvid.start()) << corvid.output();
    ASSERT_TRUE(corvid.wait_for_output("Data simulation thread started.\n"));
    link = connect(true);
    ASSERT_TRUE(link);
  }
  std::unique_ptr<Link> connect(bool events) {
    auto l = std::make_unique<Link>();
    if (!l->connect_tcp(corvid.port)) return nullptr;
    uint32_t on = events ? 1 : 0;
    if (!l->call(R52_CMD_SET_EVENT_FILTER, on)) return nullptr;
    return l;
  }
  // Replays an alarm file once: gamma (0x2) or neutron (0x4).
  void replay(uint32_t kind, const std::string& values) {
    std::string key = kind == R52_SIM_ALARM_GAMMA ? "sim_total_alarm_path" : "sim_neutron_alarm_path";
    write_file(corvid.root.path() + sim_test::pc_hal_path(key), values);
    auto r = link->call(R52_CMD_SIMULATE_ALARM, kind);
    ASSERT_TRUE(r);
    ASSERT_EQ(0, r->error);
  }
  // Until the background is learnt from the count file (totals arrive
  // every second).
  void wait_background() {
    for (int i = 0; i < 10; ++i) {
      link->wait(R52_EVT_TOTAL, milliseconds(1500));
      auto st = link->call(R52_CMD_GET_STATUS);
      if (st && st->as<R52_status_data>().bg_acq_perc >= 100.0f && st->as<R52_status_data>().bg_avg_cps == BACKGROUND)
        return;
    }
    FAIL() << "background not learnt";
  }
  bool wait_store(milliseconds limit = milliseconds(5000)) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      auto u = link->call(R52_CMD_GET_MEMORY_USAGE);
      if (u && u->error == 0) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }
  // When the alarm event and the totals with the count that raises it reach
  // the client, in seconds from now (the alarm file has just been asked for).
  struct Timing {
    std::optional<double> totals_at, alarm_at;
    uint32_t word = 0;
  };
  Timing time_alarm(int count) {
    Timing r;
    auto asked = steady_clock::now();
    while (!r.alarm_at && steady_clock::now() - asked < seconds(3)) {
      for (const Frame& f : link->collect(milliseconds(5))) {
        double t = duration<double>(steady_clock::now() - asked).count();
        if (f.cmd == R52_EVT_TOTAL && val(f.as<R52_total_data>().gamma_total) == (uint32_t)count) r.totals_at = t;
        if (f.cmd == R52_EVT_ALARM && !r.alarm_at) {
          r.alarm_at = t;
          r.word = f.as<uint32_t>();
        }
      }
    }
    return r;
  }
  uint32_t alarm_word() {
    auto st = link->call(R52_CMD_GET_STATUS);
    return st ? val(st->as<R52_status_data>().alarm) : 0xFFFFFFFFu;
  }
  std::optional<uint32_t> alarm_event(milliseconds limit) {
    auto e = link->wait(R52_EVT_ALARM, limit);
    if (!e) return std::nullopt;
    return e->as<uint32_t>();
  }
  bool confirm(uint32_t mask) {
    auto r = link->call(R52_CMD_CONFIRM_ALARMS, mask);
    return r && r->error == 0;
  }
  // The stored records of a kind, newest last.
  template <typename T> std::vector<T> records(uint32_t kind, uint32_t txb) {
    std::vector<T> out;
    Bytes list = bulk_download(*link, R52_TXB_ID_LIST, kind);
    for (size_t i = 0; i + 4 <= list.size(); i += 4) {
      uint32_t id;
      memcpy(&id, list.data() + i, 4);
      Bytes b = bulk_download(*link, txb, id);
      EXPECT_EQ(sizeof(T), b.size());
      T v{};
      memcpy(&v, b.data(), std::min(sizeof v, b.size()));
      out.push_back(v);
    }
    return out;
  }
  template <typename T> std::vector<T> wait_records(uint32_t kind, uint32_t txb, size_t n, milliseconds limit) {
    auto end = steady_clock::now() + limit;
    for (;;) {
      auto r = records<T>(kind, txb);
      if (r.size() >= n || steady_clock::now() >= end) return r;
      std::this_thread::sleep_for(milliseconds(200));
    }
  }
};

TEST_F(AlarmProcess, GammaAlarmRisesAboveTheThresholdNotAtItHornConfirmAndStoredRecord) {
  start();
  wait_background();
  replay(R52_SIM_ALARM_GAMMA, std::to_string(LEVEL1) + " " + std::to_string(LEVEL1) + " " + std::to_string(LEVEL1));
  int seen_at_threshold = 0;
  for (const Frame& f : link->collect(milliseconds(4200))) {
    EXPECT_NE(R52_EVT_ALARM, f.cmd) << "a count at the threshold is no alarm";
    if (f.cmd == R52_EVT_TOTAL) seen_at_threshold += val(f.as<R52_total_data>().gamma_total) == (uint32_t)LEVEL1;
  }
  EXPECT_EQ(3, seen_at_threshold) << "the file was replayed";

  // One count above: the alarm event leaves in the second of the totals
  // that raise it.
  replay(R52_SIM_ALARM_GAMMA, std::to_string(LEVEL1 + 1));
  Timing t = time_alarm(LEVEL1 + 1);
  ASSERT_TRUE(t.alarm_at) << "no alarm event";
  ASSERT_TRUE(t.totals_at);
  EXPECT_EQ(0x1u | HORN, t.word);
  EXPECT_LT(*t.alarm_at, 1.1) << "from the alarm file to the event at the client";
  EXPECT_LT(std::fabs(*t.alarm_at - *t.totals_at), 0.25) << "in the second of its totals";
  printf("alarm file to alarm event at the client: %.3f s; after the totals of its second: %.3f s\n", *t.alarm_at,
         *t.alarm_at - *t.totals_at);
  EXPECT_EQ(0x1u | HORN, alarm_word());

  // The horn alone, then the gamma level; each answered by an alarm event.
  ASSERT_TRUE(confirm(HORN));
  EXPECT_EQ(std::optional<uint32_t>(0x1u), alarm_event(milliseconds(1000)));
  ASSERT_TRUE(confirm(0x1));
  EXPECT_EQ(std::optional<uint32_t>(0u), alarm_event(milliseconds(1000)));

  // The episode's record, updated after the delay, with the seconds before
  // the alarm and the alarm's own second last.
  auto recs = wait_records<R52_alarm_entry>(DB_ALARMS, R52_TXB_ALARM, 1, milliseconds(4000));
  ASSERT_EQ(1u, recs.size());
  const R52_alarm_entry& a = recs[0];
  EXPECT_EQ(0x1u, val(a.alarm_mask) & 0xFFFF);
  uint32_t n = a.num_survey_seconds;
  ASSERT_GE(n, 5u);
  ASSERT_LE(n, 20u);
  EXPECT_EQ((uint32_t)LEVEL1 + 1, val(a.gamma_total[n - 1]));
  EXPECT_EQ(3, std::count(a.gamma_total, a.gamma_total + n, (uint32_t)LEVEL1)) << "the seconds at the threshold";
  EXPECT_EQ((uint32_t)BACKGROUND, val(a.gamma_total[0]));
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(1u, val(a.flags[i])) << i;
  }
  EXPECT_EQ(0, corvid.stop()) << corvid.output();
}

TEST_F(AlarmProcess, NeutronAlarmFromTheSimulatorsAlarmFileIsRaisedAndStored) {
  start();
  replay(R52_SIM_ALARM_NEUTRON, "9 9 9");
  auto word = alarm_event(milliseconds(2500));
  ASSERT_TRUE(word);
  EXPECT_EQ(0x10u | HORN, *word);
  ASSERT_TRUE(confirm(0x4000FFFF));
  auto recs = wait_records<R52_alarm_entry>(DB_ALARMS, R52_TXB_ALARM, 1, milliseconds(4000));
  ASSERT_EQ(1u, recs.size());
  EXPECT_EQ(0x10u, val(recs[0].alarm_mask) & 0xFFFF);
  uint32_t n = recs[0].num_survey_seconds;
  ASSERT_GE(n, 1u);
  EXPECT_EQ(9u, val(recs[0].neut_total[n - 1]));
  EXPECT_EQ(0, corvid.stop()) << corvid.output();
}

// A client that inhibits the alarms and then goes away must not leave them
// silent.
TEST_F(AlarmProcess, InhibitionIsLiftedWhenTheClientThatSetItLeaves) {
  start();
  wait_background();
  auto gui = connect(false);
  ASSERT_TRUE(gui);
  R52_inhibition inh = {0, 1};
  ASSERT_TRUE(gui->call(R52_CMD_SET_INHIBITION, inh));
  replay(R52_SIM_ALARM_GAMMA, "1500 1500");
  EXPECT_FALSE(alarm_event(milliseconds(3200))) << "gamma alarms are inhibited";
  auto got = link->call(R52_CMD_GET_INHIBITION);
  ASSERT_TRUE(got);
  EXPECT_EQ(1, val(got->as<R52_inhibition>().alarm));

  gui.reset(); // the link closes
  ASSERT_TRUE(corvid.wait_for_output("Alarm inhibition 1 lifted"));
  got = link->call(R52_CMD_GET_INHIBITION);
  ASSERT_TRUE(got);
  EXPECT_EQ(0, val(got->as<R52_inhibition>().alarm));
  replay(R52_SIM_ALARM_GAMMA, "1500 1500");
  auto word = alarm_event(milliseconds(2500));
  ASSERT_TRUE(word);
  EXPECT_EQ(0x2u | HORN, *word); // above level 2 (1316), below level 3 (1632)
  EXPECT_EQ(0, corvid.stop()) << corvid.output();
}

// A note is attached to the alarm episode that is open, and refused (error
// 1) when there is none or when no such note was recorded.
TEST_F(AlarmProcess, VoiceNoteIsAttachedToAnOpenEpisodeOnly) {
  start();
  auto assign = [&](uint32_t type, uint32_t id) {
    R52_note_info n = {type, id};
    auto r = link->call(R52_CMD_ASSIGN_NOTE, n);
    return r ? (int)r->error : -1;
  };
  write_file(corvid.root.file("opt/data/note_7.au"), "raw note");
  write_file(corvid.root.file("opt/data/note_8.au"), "raw note");
  EXPECT_EQ(1, assign(3, 7)) << "no alarm episode";
  replay(R52_SIM_ALARM_NEUTRON, "9");
  ASSERT_TRUE(alarm_event(milliseconds(2500)));
  EXPECT_EQ(1, assign(3, 99)) << "no such recorded note";
  EXPECT_EQ(0, assign(3, 7));
  EXPECT_EQ(1, assign(9, 7)) << "no such kind of record";
  EXPECT_EQ(0, assign(1, 8)) << "the survey's next second";
  EXPECT_EQ(0, corvid.stop()) << corvid.output();
}

// Accumulated spectra go to the client that asked, even with its events
// off, and to no other.
TEST_F(AlarmProcess, AccumulatedSpectrumReachesOnlyItsOwnClient) {
  start();
  auto own = connect(false);
  ASSERT_TRUE(own);
  uint32_t secs = 3;
  ASSERT_TRUE(own->call(R52_CMD_CLEAR_ACCUMULATED_SPECTRUM));
  auto r = own->call(R52_CMD_START_ACCUMULATED_SPECTRUM, secs);
  ASSERT_TRUE(r);
  EXPECT_EQ(0, r->error);
  // Three seconds, each with its 1024- and 256-channel spectrum, then no more.
  std::vector<uint32_t> progress;
  int small = 0;
  for (const Frame& f : own->collect(milliseconds(5000))) {
    if (f.cmd != R52_EVT_SPECTRUM) continue;
    auto ev = std::make_unique<R52_spectrum_event>(f.as<R52_spectrum_event>());
    EXPECT_EQ(R52_SPECT_ACCUMULATED, ev->type) << "only its own spectra reach a client with events off";
    EXPECT_EQ(3u, val(ev->spectrum.total_sample));
    if (ev->spectrum.nch != 1024) {
      ++small;
      continue;
    }
    progress.push_back(ev->spectrum.act_sample);
    EXPECT_EQ(1000000u * ev->spectrum.act_sample, val(ev->spectrum.clock_time));
  }
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), progress);
  EXPECT_EQ(3, small);
  for (const Frame& f : link->collect(milliseconds(10))) {
    if (f.cmd != R52_EVT_SPECTRUM) continue;
    EXPECT_NE(R52_SPECT_ACCUMULATED, f.as<R52_spectrum_event>().type) << "another client's accumulation is not ours";
  }

  // 8308 stops at once; a client that leaves mid-way is let go of.
  secs = 100;
  ASSERT_TRUE(own->call(R52_CMD_START_ACCUMULATED_SPECTRUM, secs));
  ASSERT_TRUE(own->wait(R52_EVT_SPECTRUM, milliseconds(2500)));
  ASSERT_TRUE(own->call(R52_CMD_STOP_ACCUMULATED_SPECTRUM));
  own->collect(milliseconds(100));
  for (const Frame& f : own->collect(milliseconds(1500))) {
    EXPECT_NE(R52_EVT_SPECTRUM, f.cmd) << "stopped";
  }
  ASSERT_TRUE(own->call(R52_CMD_START_ACCUMULATED_SPECTRUM, secs));
  ASSERT_TRUE(own->wait(R52_EVT_SPECTRUM, milliseconds(2500)));
  own.reset();
  auto next = connect(false); // may take the slot the leaver had
  ASSERT_TRUE(next);
  for (const Frame& f : next->collect(milliseconds(2500))) {
    EXPECT_NE(R52_EVT_SPECTRUM, f.cmd);
  }
  EXPECT_EQ(0, corvid.stop()) << corvid.output();
}

// The alarm is the instrument's safety function: it keeps its second while
// the store cannot write, a client reads nothing, and the survey records.
TEST_F(AlarmProcess, AlarmKeepsItsSecondWithTheStoreBusyAClientSlowAndTheSurveyRecording) {
  start();
  wait_background();
  ASSERT_TRUE(link->call(R52_CMD_RECORD_SURVEY, (uint32_t)1));
  // A client with every event on that never reads: its queue stays full.
  auto slow = connect(true);
  ASSERT_TRUE(slow);
  int rcvbuf = 1024;
  setsockopt(slow->fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // The store's file held by a writer of the test's own.
  sqlite3* hold = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(corvid.root.file("opt/data/data.dbf").c_str(), &hold));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(hold, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  std::this_thread::sleep_for(milliseconds(3000)); // the slow client's queue fills
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    replay(R52_SIM_ALARM_GAMMA, "1500");
    Timing t = time_alarm(1500);
    ASSERT_TRUE(t.alarm_at) << "no alarm event";
    ASSERT_TRUE(t.totals_at);
    EXPECT_EQ(0x2u | HORN, t.word);
    EXPECT_LT(std::fabs(*t.alarm_at - *t.totals_at), 0.25) << "in the second of its totals";
    EXPECT_LT(*t.alarm_at, 1.5);
    printf("busy store, slow client, survey recording: alarm event %.3f s after the alarm file, %.3f s after "
           "its totals\n", *t.alarm_at, *t.alarm_at - *t.totals_at);
    ASSERT_TRUE(confirm(0x4000FFFF));
    EXPECT_EQ(std::optional<uint32_t>(0u), alarm_event(milliseconds(1000)));
    link->collect(milliseconds(3000)); // the episode ends
  }
  sqlite3_exec(hold, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(hold);
  // Once the store is free again, the records held up are written.
  auto recs = wait_records<R52_alarm_entry>(DB_ALARMS, R52_TXB_ALARM, 2, milliseconds(8000));
  EXPECT_EQ(2u, recs.size());
  EXPECT_EQ(0, corvid.stop()) << corvid.output();
}

// A minute of recording is one survey record with the seconds the clients
// saw; stopping stores the seconds recorded since. (The minute is fixed:
// this test takes a little over a minute.)
TEST_F(AlarmProcess, SurveyRecordsAMinuteOfTheCountFilesAndStopStoresTheRest) {
  files.gamma = "1001 1002 1003 1004 1005 1006 1007";
  files.neutron = "1 0 2";
  start();
  ASSERT_TRUE(wait_store());
  ASSERT_TRUE(link->call(R52_CMD_RECORD_SURVEY, (uint32_t)1));
  long started = (long)time(nullptr);
  std::vector<uint32_t> seen; // gamma totals the client received
  std::vector<R52_survey_entry> recs;
  auto end = steady_clock::now() + seconds(70);
  while (recs.empty() && steady_clock::now() < end) {
    for (const Frame& f : link->collect(milliseconds(1000)))
      if (f.cmd == R52_EVT_TOTAL) seen.push_back(f.as<R52_total_data>().gamma_total);
    if (seen.size() >= 60) recs = records<R52_survey_entry>(DB_SURVEY, R52_TXB_SURVEY);
  }
  ASSERT_EQ(1u, recs.size()) << "one record after the first minute";
  const R52_survey_entry& r = recs[0];
  ASSERT_EQ(60, val(r.num_seconds));
  EXPECT_NEAR((double)started, (double)val(r.timestamp), 2.0) << "the minute starts when recording does";
  std::vector<uint32_t> gamma(r.gamma_total, r.gamma_total + 60);
  const int neutron_step[3] = {1, 0, 2};
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(1u, val(r.flags[i]));
    ASSERT_GE(gamma[i], 1001u);
    ASSERT_LE(gamma[i], 1007u);
    if (i > 0) {
      EXPECT_EQ((gamma[i - 1] - 1001 + 1) % 7 + 1001, gamma[i]) << i;
      int prev = (int)(std::find(neutron_step, neutron_step + 3, (int)r.neut_total[i - 1]) - neutron_step);
      EXPECT_EQ((uint32_t)neutron_step[(prev + 1) % 3], val(r.neut_total[i])) << i;
    }
  }
  EXPECT_NE(seen.end(), std::search(seen.begin(), seen.end(), gamma.begin(), gamma.end()))
      << "the record holds the seconds the client saw";

  link->collect(milliseconds(5000));
  ASSERT_TRUE(link->call(R52_CMD_RECORD_SURVEY, (uint32_t)0));
  auto both = wait_records<R52_survey_entry>(DB_SURVEY, R52_TXB_SURVEY, 2, milliseconds(3000));
  ASSERT_EQ(2u, both.size()) << "stopping stores the partial minute";
  EXPECT_GE(val(both[1].num_seconds), 4);
  EXPECT_LE(val(both[1].num_seconds), 8);
  EXPECT_EQ((gamma[59] - 1001 + 1) % 7 + 1001, val(both[1].gamma_total[0])) << "it follows the minute on";

  // Shutting down while recording stores the partial minute too.
  ASSERT_TRUE(link->call(R52_CMD_RECORD_SURVEY, (uint32_t)1));
  link->collect(milliseconds(3500));
  EXPECT_EQ(0, corvid.stop()) << corvid.output();
  sqlite3* c = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(corvid.root.file("opt/data/data.dbf").c_str(), &c));
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(c, "SELECT (SELECT count(*) FROM db_survey), num_seconds FROM db_survey ORDER BY id DESC LIMIT 1",
                                          -1, &s, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(s));
  EXPECT_EQ(3, sqlite3_column_int(s, 0));
  EXPECT_GE(sqlite3_column_int(s, 1), 2);
  EXPECT_LE(sqlite3_column_int(s, 1), 6);
  sqlite3_finalize(s);
  sqlite3_close(c);
}

} // namespace

