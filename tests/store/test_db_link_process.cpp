// The store inside a real corvid, reached over a real TCP link: opening
// when the data partition appears, the system log records, the store's
// commands and bulk downloads of every record kind.
#include "packed_value.h"
#include "corvid_daemon.h"
#include "link_client.h"
#include "store/db.h"
#include "store_fixture.h"
#include "store_seeder.h"

#include <map>

namespace {

using namespace link_test;

// Each test gets its own daemon in d and, once start() has run, a TCP link in c; every helper
// below that downloads or calls needs start() first.
class StoreLink : public ::testing::Test {
protected:
  Corvid d;
  std::unique_ptr<Link> c;

  void start() {
    // On failure the daemon's output is printed, and ASSERT returns from start() only, not from
    // the calling test.
    ASSERT_TRUE(d.start()) << d.output();
    c = std::make_unique<Link>();
    ASSERT_TRUE(c->connect_tcp(d.port));
  }
  // Polls every 20 ms until the path exists; with a 2500 ms limit that is at most about 125
  // checks, and false means the limit passed.
  bool wait_for_file(const std::string& path, milliseconds limit) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
  // Until the store answers (the file appears before the store is ready).
  bool wait_open(milliseconds limit = milliseconds(3000)) {
    // A GET_MEMORY_USAGE reply with error 0 is taken as the store being open; the first test shows
    // that the same command answers error 1 while there is no database.
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      auto u = c->call(R52_CMD_GET_MEMORY_USAGE);
      if (u && u->error == 0) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
  Bytes download(uint32_t type, uint32_t a1, uint32_t buffer = 0, uint32_t from = 0,
                 uint32_t to = 0, std::vector<uint32_t>* chunks = nullptr, uint32_t* count = nullptr) {
    // The optional chunks and count pointers receive the chunk sizes and the entry count, which
    // the alarm download checks.
    return bulk_download(*c, type, a1, buffer, from, to, chunks, count);
  }
  template <typename T> T entry(const Bytes& b) {
    T v{};
    EXPECT_EQ(sizeof(T), b.size());
    // Copies at most b.size() bytes into a zeroed T, so a short or empty download gives trailing
    // zero fields, while the EXPECT records the size mismatch.
    memcpy(&v, b.data(), std::min(sizeof v, b.size()));
    return v;
  }
  std::vector<uint32_t> ids(uint32_t kind, uint32_t buffer = 0, uint32_t from = 0, uint32_t to = 0) {
    Bytes b = download(R52_TXB_ID_LIST, kind, buffer, from, to);
    // The list comes back as raw 4-byte ids copied in host order; the division drops a trailing
    // partial word, and an empty reply gives an empty vector.
    std::vector<uint32_t> out(b.size() / 4);
    if (!out.empty()) memcpy(out.data(), b.data(), out.size() * 4);
    return out;
  }
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    // One download per log id, so the cost grows with the log; the polling loops below call this
    // repeatedly.
    for (uint32_t id : ids(DB_LOGS)) out.push_back(entry<R52_log_entry>(download(R52_TXB_LOG, id)).text);
    return out;
  }
};

TEST_F(StoreLink, OpensOnceTheDataPartitionIsThereAndLogsStartParametersAndShutdown) {
  write_file(d.root.file("etc/ver"), "TQ70-2.1\n");
  start();
  std::string dbf = d.root.file("opt/data/data.dbf");
  // No data partition: no database, and the store's commands say so.
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_FALSE(std::filesystem::exists(dbf));
  auto usage = c->call(R52_CMD_GET_MEMORY_USAGE);
  ASSERT_TRUE(usage);
  EXPECT_EQ(1, usage->error);

  // Only once this directory exists does the store create and open the database file.
  std::filesystem::create_directories(d.root.file("opt/data"));
  ASSERT_TRUE(wait_for_file(dbf, milliseconds(2500)));
  for (int i = 0; i < 100 && log_texts().empty(); ++i) std::this_thread::sleep_for(milliseconds(20));
  // The trailing newline of etc/ver does not reach the message.
  EXPECT_EQ(std::vector<std::string>{"System started - v. TQ70-2.1"}, log_texts());

  auto params = c->call(R52_CMD_GET_PARAMS);
  ASSERT_TRUE(params);
  // Writing back unchanged parameters still logs "Parameters updated."
  ASSERT_TRUE(c->call(R52_CMD_SET_PARAMS, params->as<R52_params>()));
  for (int i = 0; i < 100 && log_texts().size() < 2; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ("Parameters updated.", log_texts().back());

  EXPECT_EQ(0, d.stop());
  RawDb raw(dbf, SQLITE_OPEN_READONLY);
  EXPECT_EQ("System shutdown.", raw.value("SELECT desc FROM db_logs ORDER BY id DESC LIMIT 1"));
  // Three type-1 records, matching the start, parameters and shutdown messages checked above.
  EXPECT_EQ(3, raw.number("SELECT COUNT(*) FROM db_logs WHERE type = 1"));
}

TEST_F(StoreLink, EveryRecordKindDownloadsFieldByFieldInChunks) {
  {
    // The block ends before start(), so the seeder's store is shut before corvid opens the same
    // file.
    Seeder seed(d.root);
    ASSERT_TRUE(seed.ok());
    auto alarm = std::make_unique<db_alarm_record_t>();
    alarm->timestamp = 1700000000;
    alarm->alarm_mask = 0x40000011;
    alarm->num_survey_seconds = 240;
    alarm->gps_data = gps(3);
    for (int i = 0; i < 240; ++i) {
      alarm->gamma_total[i] = 1000 + i;
      alarm->dose_rate[i] = 1e-6f * (float)i;
      alarm->gps_data_s[i] = gps(i);
    }
    // In a fresh file each kind's ids start at 1 and rise by one per stored record.
    ASSERT_EQ(1, seed.store(alarm.get(), DB_ALARMS));
    alarm->timestamp = 1700000500;
    ASSERT_EQ(2, seed.store(alarm.get(), DB_ALARMS));
    alarm->timestamp = 1700009000;
    ASSERT_EQ(3, seed.store(alarm.get(), DB_ALARMS));

    auto survey = std::make_unique<db_survey_record_t>();
    survey->timestamp = 1700000100;
    survey->num_seconds = 60;
    for (int i = 0; i < 60; ++i) survey->gm_total[i] = 7 * i;
    survey->gps_data[59] = gps(59);
    ASSERT_EQ(1, seed.store(survey.get(), DB_SURVEY));

    db_assay_record_t assay{};
    assay.timestamp = 1700000200;
    assay.assay_time = 300;
    assay.dose = 2.5e-7f;
    assay.result.count = 2;
    snprintf(assay.result.method, sizeof assay.result.method, "Soil");
    assay.result.q_of_fit = 1.25f;
    snprintf(assay.result.results[1].name, 8, "Th-232");
    assay.result.results[1].value = 42.5f;
    assay.result.results[1].det_limit = 1;
    fill_spectrum(&assay.spect, 4);
    fill_spectrum(&assay.spect256, 5);
    // The 256-channel spectrum is filled like the 1024-channel one, then only nch is narrowed.
    assay.spect256.nch = 256;
    ASSERT_EQ(1, seed.store(&assay, DB_ASSAY));

    db_stab_record_t stab{};
    stab.result = 0;
    stab.hv_old = 700;
    stab.hv_new = 705;
    stab.gain_new = 1.5f;
    fill_spectrum(&stab.spect, 6);
    ASSERT_EQ(1, seed.store(&stab, DB_STAB));

    db_calib_log_record_t cal = {0, 0, 1700000300, 2, "Dose rate calibrated"};
    ASSERT_EQ(1, seed.store(&cal, DB_CALIB_LOGS));
  }
  start();
  // The auxiliary task opens the store a moment after start; on a loaded
  // machine that moment can come after the first download.
  ASSERT_TRUE(wait_open());
  // All filter bits set, so the progress events collected below reach this client.
  ASSERT_TRUE(c->call(R52_CMD_SET_EVENT_FILTER, uint32_t(0xFFFFFFFF)));

  // The alarm entry: 13560 bytes in chunks of 8170, 5390, then 0.
  std::vector<uint32_t> chunks;
  uint32_t count = 0;
  // Alarm id 2, buffer 0, no date range.
  Bytes b = download(R52_TXB_ALARM, 2, 0, 0, 0, &chunks, &count);
  EXPECT_EQ((std::vector<uint32_t>{8170, 5390, 0}), chunks);
  EXPECT_EQ(1u, count);
  auto al = entry<R52_alarm_entry>(b);
  EXPECT_EQ(2u, val(al.record_id));
  EXPECT_EQ(1700000500u, val(al.timestamp));
  EXPECT_EQ(0x40000011u, val(al.alarm_mask));
  EXPECT_EQ(240u, val(al.num_survey_seconds));
  // gamma_total[i] = 1000 + i, so index 239 gives 1239; dose_rate[239] = 1e-6 * 239 = 2.39e-4.
  EXPECT_EQ(1239u, val(al.gamma_total[239]));
  EXPECT_FLOAT_EQ(2.39e-4f, val(al.dose_rate[239]));
  EXPECT_FLOAT_EQ(gps(3).latitude, val(al.gps_data.latitude));
  // gps(200).second is (200 * 7) % 60 = 20.
  EXPECT_EQ((uint32_t)gps(200).second, val(al.gps_data_s[200].second));

  // Id lists: by date range into buffer 1, with progress to the clients.
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), ids(DB_ALARMS, 1));
  // The range includes both ends: 1700000000 and 1700000500 match alarms 1 and 2, while alarm 3 at
  // 1700009000 falls outside.
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), ids(DB_ALARMS, 1, 1700000000, 1700000500));
  std::vector<Frame> events = c->collect(milliseconds(100));
  int done = 0;
  for (auto& f : events)
    if (f.cmd == R52_EVT_PROGRESS) {
      auto p = f.as<R52_progress_indication>();
      done += p.id == R52_PROGRESS_READ_INDICES && p.arg[0] == 100 && p.arg[1] == 1;
    }
  // One completed progress event is expected for each of the two id-list requests made with buffer
  // 1.
  EXPECT_EQ(2, done);
  EXPECT_TRUE(download(R52_TXB_ID_LIST, 12).empty()); // no such kind: error 1

  auto sv = entry<R52_survey_entry>(download(R52_TXB_SURVEY, 1));
  EXPECT_EQ(1u, val(sv.record_id));
  EXPECT_EQ(60, val(sv.num_seconds));
  // gm_total[i] = 7 * i, so index 59 gives 413.
  EXPECT_EQ(413u, val(sv.gm_total[59]));
  EXPECT_FLOAT_EQ(gps(59).altitude, val(sv.gps_data[59].altitude));

  auto as = entry<R52_assay_entry>(download(R52_TXB_ASSAY, 1));
  EXPECT_EQ(1700000200u, val(as.timestamp));
  EXPECT_EQ(300u, val(as.assay_time));
  EXPECT_FLOAT_EQ(2.5e-7f, val(as.dose));
  EXPECT_EQ(2u, val(as.results.count));
  EXPECT_STREQ("Soil", as.results.method);
  EXPECT_FLOAT_EQ(1.25f, val(as.results.q_of_fit));
  EXPECT_STREQ("Th-232", as.results.results[1].name);
  EXPECT_FLOAT_EQ(42.5f, val(as.results.results[1].value));
  // det_limit was set as the integer 1 and comes back as 1.0f.
  EXPECT_FLOAT_EQ(1.0f, val(as.results.results[1].det_limit));
  EXPECT_EQ(1024u, val(as.spect.nch));
  EXPECT_EQ(256u, val(as.spect256.nch));
  db_spectrum_t s4;
  fill_spectrum(&s4, 4);
  // Recomputing the seed-4 spectrum gives the expected values: spectrum[1000] = (1000 * 31 + 4) %
  // 977 = 717 and live_time = 990000 * 4 + 3 = 3960003.
  EXPECT_EQ((uint32_t)s4.spectrum[1000], val(as.spect.spectrum[1000]));
  EXPECT_EQ((uint32_t)s4.live_time, val(as.spect.live_time));

  auto st = entry<R52_stab_entry>(download(R52_TXB_STAB, 1));
  EXPECT_EQ(705, val(st.hv_new));
  EXPECT_FLOAT_EQ(1.5f, val(st.gain_new));
  EXPECT_GT(val(st.timestamp), 1700000000u); // stamped by the writer

  auto cl = entry<R52_calib_entry>(download(R52_TXB_CALIB_LOG, 1));
  EXPECT_EQ(2, val(cl.type));
  EXPECT_EQ(1700000300u, val(cl.timestamp));
  EXPECT_STREQ("Dose rate calibrated", cl.text);

  // A record that is not there is an error, never an empty record.
  EXPECT_TRUE(download(R52_TXB_ALARM, 99).empty());
  // No note record was ever stored.
  EXPECT_TRUE(download(R52_TXB_NOTE, 1).empty());

  // A deleted record is gone from the next list at once.
  R52_delete_record del = {DB_ALARMS, 2, 0, 0};
  auto r = c->call(R52_CMD_DELETE_RECORD_ID, del);
  ASSERT_TRUE(r);
  EXPECT_EQ(0, r->error);
  EXPECT_EQ((std::vector<uint32_t>{1, 3}), ids(DB_ALARMS));
}

TEST_F(StoreLink, CalibrationCommandsMemoryUsageAndErase) {
  std::filesystem::create_directories(d.root.file("opt/data"));
  start();
  std::string dbf = d.root.file("opt/data/data.dbf");
  ASSERT_TRUE(wait_open());

  // Calibration log and its date check.
  R52_log_entry le{};
  le.type = 2;
  snprintf(le.text, sizeof le.text, "Dose calibration");
  auto saved = c->call(R52_CMD_SAVE_CALIB_LOG, le);
  ASSERT_TRUE(saved);
  EXPECT_EQ(0, saved->error);
  auto check = c->call(R52_CMD_CHECK_CALIB_DATE, uint32_t(2));
  ASSERT_TRUE(check);
  auto cc = check->as<R52_check_calib>();
  time_t now = time(nullptr);
  // The check date is rounded down to a multiple of 86400 seconds: a now of 1700050000 gives
  // 1700006400.
  EXPECT_EQ((uint32_t)(now - now % 86400), val(cc.timestamp));
  EXPECT_EQ(val(cc.timestamp), val(cc.timestamp_cal));
  EXPECT_EQ(1, val(cc.result));
  // No calibration log of type 5 exists, so there is no date and result is 0.
  cc = c->call(R52_CMD_CHECK_CALIB_DATE, uint32_t(5))->as<R52_check_calib>();
  EXPECT_EQ(0u, val(cc.timestamp_cal));
  EXPECT_EQ(0, val(cc.result));

  // Methods: names, read, rename and read back.
  auto names = c->call(R52_CMD_GET_CALIBRATION_METHOD_NAMES)->as<R52_calibration_method_name>();
  // Six method names come back; the third is "Not defined 3".
  EXPECT_EQ(6u, names.count);
  EXPECT_STREQ("Not defined 3", names.name[2]);
  char which[16] = "Not defined 3";
  auto methods = c->call(R52_CMD_GET_CALIBRATION_METHODS, which);
  ASSERT_TRUE(methods);
  EXPECT_EQ(0, methods->error);
  auto m = methods->as<R52_calibration_methods>();
  EXPECT_STREQ("BG", m.method[0].component);
  EXPECT_EQ(6, val(m.method[6].rank));
  // Renaming every rank to "Granite" is what makes update_method read "Granite" and the old name
  // fail below.
  for (auto& rank : m.method) R52_copy_text(rank.method_name, sizeof rank.method_name, "Granite");
  R52_copy_text(m.method[1].component, sizeof m.method[1].component, "K-40");
  m.method[1].roi_high[0] = 1520.0f;
  auto save = c->call(R52_CMD_SAVE_CALIBRATION_METHODS, m);
  ASSERT_TRUE(save);
  EXPECT_EQ(0, save->error);
  char granite[16] = "Granite";
  auto back = c->call(R52_CMD_GET_CALIBRATION_METHODS, granite)->as<R52_calibration_methods>();
  EXPECT_STREQ("Granite", back.update_method);
  EXPECT_STREQ("K-40", back.method[1].component);
  EXPECT_EQ(1, val(back.method[1].valid));
  EXPECT_FLOAT_EQ(1520.0f, val(back.method[1].roi_high[0]));
  EXPECT_EQ(1, c->call(R52_CMD_GET_CALIBRATION_METHODS, which)->error); // renamed away

  // Calibration spectra: rank 65000 is the common background both ways.
  auto up = std::make_unique<R52_calib_spectrum>();
  up->rank = R52_CALIB_RANK_NONE;
  up->spect.nch = 1024;
  up->spect.live_time = 600000000;
  // A repeating 0..49 pattern, compared byte for byte after the round trip.
  for (int i = 0; i < 1024; ++i) up->spect.spectrum[i] = (uint32_t)(i % 50);
  auto ur = c->call(R52_CMD_UPLOAD_CALIBRATION_SPECTRUM, *up);
  ASSERT_TRUE(ur);
  EXPECT_EQ(0, ur->error);
  R52_calib_spect_info info{};
  info.rank = R52_CALIB_RANK_NONE;
  auto down = c->call(R52_CMD_DOWNLOAD_CALIBRATION_SPECTRUM, info);
  ASSERT_TRUE(down);
  EXPECT_EQ(0, down->error);
  auto got = down->as<R52_calib_spectrum>();
  EXPECT_EQ(R52_CALIB_RANK_NONE, val(got.rank));
  EXPECT_EQ(600000000u, val(got.spect.live_time));
  EXPECT_EQ(0, memcmp(up->spect.spectrum, got.spect.spectrum, sizeof got.spect.spectrum));
  // The client's accumulated spectrum does not exist here: refused, said so.
  R52_calib_spect_info acc{};
  acc.rank = 2;
  R52_copy_text(acc.method, sizeof acc.method, "Granite");
  EXPECT_EQ(1, c->call(R52_CMD_SAVE_CALIBRATION_SPECT, acc)->error);

  auto usage = c->call(R52_CMD_GET_MEMORY_USAGE)->as<R52_memory_usage>();
  EXPECT_EQ(10000u, val(usage.max_calib));
  // The one calibration log saved above; max_calib is fixed at 10000.
  EXPECT_EQ(1u, val(usage.calib));
  EXPECT_GE(val(usage.log), 1u); // "System started"

  // Erase: everything goes, recording goes on in a new database.
  R52_delete_record erase = {0, 0, 1, 0};
  auto er = c->call(R52_CMD_DELETE_RECORD_ID, erase);
  ASSERT_TRUE(er);
  EXPECT_EQ(0, er->error);
  usage = c->call(R52_CMD_GET_MEMORY_USAGE)->as<R52_memory_usage>();
  EXPECT_EQ(0u, val(usage.calib));
  EXPECT_EQ(0u, val(usage.log));
  // Recording still works after the erase: the count returns from 0 to 1.
  EXPECT_EQ(0, c->call(R52_CMD_SAVE_CALIB_LOG, le)->error);
  EXPECT_EQ(1u, c->call(R52_CMD_GET_MEMORY_USAGE)->as<R52_memory_usage>().calib);
}

TEST_F(StoreLink, KilledWhileStoringEveryAnsweredRecordIsThereAfterARestart) {
  std::filesystem::create_directories(d.root.file("opt/data"));
  start();
  std::string dbf = d.root.file("opt/data/data.dbf");
  ASSERT_TRUE(wait_open());
  std::map<int, bool> answered;
  // A second client keeps the writer busy, so the kill lands mid-stream.
  Link other;
  ASSERT_TRUE(other.connect_tcp(d.port));
  for (int n = 1; n <= 40; ++n) {
    R52_log_entry le{};
    le.type = 3;
    snprintf(le.text, sizeof le.text, "entry %d", n);
    // Floods the writer with unanswered saves, so the kill is likely to land while records are
    // queued.
    other.send(R52_CMD_SAVE_CALIB_LOG, le); // its reply is not waited for
    auto r = c->call(R52_CMD_SAVE_CALIB_LOG, le);
    // Only records whose save answered error 0 are counted as stored.
    if (r && r->error == 0) answered[n] = true;
  }
  kill(d.pid, SIGKILL);
  EXPECT_NE(-1, d.wait_exit(milliseconds(2000)));
  // At least 30 of the 40 saves must have been answered, or the check below proves little.
  ASSERT_GE(answered.size(), 30u);

  RawDb raw(dbf); // read-write: plays back what the kill left in the journal
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ("ok", raw.value("PRAGMA integrity_check"));
  for (auto& [n, ok] : answered)
    EXPECT_EQ(1, raw.number("SELECT COUNT(*) >= 1 FROM db_calib_logs WHERE desc = 'entry " +
                            std::to_string(n) + "'"))
        << "answered record " << n << " is missing";
  // The type-7 counter in db_idx must equal the rows actually in db_calib_logs after recovery.
  EXPECT_EQ(raw.number("SELECT COUNT(*) FROM db_calib_logs"),
            raw.number("SELECT num FROM db_idx WHERE table_type = 7"));
}

} // namespace
