// Every record kind through the writer queue and back, notes, calibration
// methods and stored data that does not fit its fields.
#include "store_fixture.h"

#include <ctime>
#include <memory>

namespace {

// Expects read to equal expected byte for byte, naming the first offset
// that differs.
template <class R> void expect_same(const R& expected, const R& read) {
  // Whole structs are compared here, so padding bytes count too. Each make_ helper below zeroes
  // its record with memset first, so two records built alike match byte for byte.
  EXPECT_EQ(-1, first_diff(&expected, &read, sizeof(R))) << "first differing byte of the record";
}

// Every field follows from seed and timestamp alone, so two calls with the same arguments give
// identical records. With seed 3, dose is 3 × 2.5e-7 = 7.5e-7, dr is 3.75e-7 and assay_time is
// 303.
db_assay_record_t make_assay(int seed, int timestamp) {
  db_assay_record_t r;
  memset((void*)&r, 0, sizeof r);
  r.timestamp = timestamp;
  r.assay_time = 300 + seed;
  r.note_id = 0;
  r.flags = seed;
  r.dose = 2.5e-7f * (float)seed;
  r.dr = 1.25e-7f * (float)seed;
  fill_spectrum(&r.spect, seed);
  fill_spectrum(&r.spect256, seed + 1);
  // nch is forced to 256 after filling, whatever count fill_spectrum wrote for this spectrum.
  r.spect256.nch = 256;
  r.result.count = 3;
  snprintf(r.result.method, sizeof r.result.method, "Method %d", seed);
  r.result.q_of_fit = 1.5f;
  r.result.gain_correction = 0.99f;
  r.result.dose = r.dose;
  r.result.dr = r.dr;
  for (int k = 0; k < 3; ++k) {
    snprintf(r.result.results[k].name, 8, "K%d", k);
    snprintf(r.result.results[k].unit, 8, "Bq/kg");
    r.result.results[k].value = 100.0f * (float)(k + seed);
    r.result.results[k].corr = 3.0f;
    // Only k = 1 gets det_limit and only k = 2 gets alarm_limit, so the three results differ in
    // both flags.
    r.result.results[k].det_limit = k & 1;
    r.result.results[k].alarm_limit = k == 2;
  }
  r.gps_data = gps(seed);
  return r;
}

// The record is built on the heap and handed back in a unique_ptr. Timestamp and all per-second
// arrays depend on seed, while seconds only sets the num_seconds count.
std::unique_ptr<db_survey_record_t> make_survey(int seed, int seconds) {
  auto r = std::make_unique<db_survey_record_t>();
  memset((void*)r.get(), 0, sizeof *r);
  r->timestamp = 1700000000 + seed;
  r->num_seconds = seconds;
  // All DB_SURVEY_SECONDS slots are filled, not only the first num_seconds, so the round trip
  // shows that the arrays are stored in full.
  for (int i = 0; i < DB_SURVEY_SECONDS; ++i) {
    r->flags[i] = 1;
    r->gamma_total[i] = 100 + i + seed;
    r->gm_total[i] = 3 + i;
    r->neut_total[i] = i % 2;
    r->dose[i] = 1e-9f * (float)(i + 1);
    r->dose_rate[i] = 2e-7f * (float)(i + seed);
    r->gps_data[i] = gps(seed + i);
  }
  // results[0] lies inside the stored part of results; results[7] below does not.
  snprintf(r->results[0].name, 8, "U");
  r->results[0].value = 12.5f;
  r->results[7].value = 99.0f; // beyond the 228 stored bytes
  return r;
}

// alarm_mask puts seed into bit 4 and up, so seed 2 gives 0x40000021. Slots from index seconds
// onward stay zero, and no more than DB_ALARM_SECONDS are filled.
std::unique_ptr<db_alarm_record_t> make_alarm(int seed, int timestamp, int seconds) {
  auto r = std::make_unique<db_alarm_record_t>();
  memset((void*)r.get(), 0, sizeof *r);
  r->timestamp = timestamp;
  r->alarm_mask = 0x40000001 | seed << 4;
  r->num_survey_seconds = seconds;
  r->gps_data = gps(seed);
  for (int i = 0; i < seconds && i < DB_ALARM_SECONDS; ++i) {
    r->flags[i] = 1;
    r->gamma_total[i] = 1000 + i * seed;
    r->gm_total[i] = 10 + i;
    r->neut_total[i] = i % 3;
    r->dose[i] = 1e-8f * (float)i;
    r->dose_rate[i] = 3e-6f * (float)(i + seed);
    r->gps_data_s[i] = gps(i);
  }
  return r;
}

// timestamp stays zero here because the writer sets it when storing. Seed 1 gives result -1 and
// hv_new 785.
db_stab_record_t make_stab(int seed) {
  db_stab_record_t r;
  memset((void*)&r, 0, sizeof r);
  r.result = -2 + seed;
  r.pattern = 3;
  r.selected_pp = 661.5f;
  r.found_pp = 655.25f;
  r.hv_old = 780;
  r.hv_new = 784 + seed;
  r.gain_old = 1.0f;
  r.gain_new = 1.0125f;
  fill_spectrum(&r.spect, seed);
  return r;
}

// One record of each of the seven kinds is queued and all are flushed together. Row 1 of each kind
// is then read back and compared with what was sent.
TEST_F(StoreTest, EveryRecordKindRoundTripsThroughTheWriterQueue) {
  open();
  // t0 and t1 bracket the writes, so the timestamp the writer gives the stabilisation can be
  // bounded.
  int t0 = (int)time(nullptr);

  db_assay_record_t assay = make_assay(3, 1700000100);
  ASSERT_EQ(0, db_write_assay(d, &assay));
  auto survey = make_survey(5, 60);
  ASSERT_EQ(0, db_write_survey(d, survey.get()));
  auto alarm = make_alarm(2, 1700000200, 240);
  ASSERT_EQ(0, db_write_alarm(d, alarm.get()));
  db_log_record_t log_rec = {0, 0, 1700000300, 7, "Gain changed"};
  ASSERT_EQ(0, db_write_log(d, &log_rec));
  db_calib_log_record_t cal_rec = {0, 0, 1700000400, 2, "Dose calibration"};
  ASSERT_EQ(0, db_write_calib_log(d, &cal_rec));
  db_stab_record_t stab = make_stab(1);
  ASSERT_EQ(0, db_write_stab(d, &stab));
  // The identify record is checked field by field below. A whole-struct compare against ident
  // would fail, since the write sets ident's overwrite flag.
  auto ident = std::make_unique<db_identify_record_t>();
  memset((void*)ident.get(), 0, sizeof *ident);
  ident->timestamp = 1700000500;
  ident->ident_time = 30;
  ident->flags = 4;
  ident->gm_total = 77;
  ident->neut_total = 2;
  ident->dose = 4.5e-7f;
  fill_spectrum(&ident->spect, 8);
  fill_spectrum(&ident->spect256, 9);
  ident->gps_data = gps(4);
  ASSERT_EQ(0, db_write_identify(d, ident.get()));
  // Reads come after flush() so they see the records the writer queue has stored.
  flush();
  int t1 = (int)time(nullptr);

  {
    // A read fills id with the table kind and record_id with the row, so the expected copy sets
    // those two before comparing.
    db_assay_record_t read, expected = assay;
    ASSERT_EQ(0, db_read_assay(d, 1, &read));
    expected.id = DB_ASSAY;
    expected.record_id = 1;
    expect_same(expected, read);
    EXPECT_FLOAT_EQ(7.5e-7f, read.dose); // doses in Gy survive storage
  }
  {
    auto read = std::make_unique<db_survey_record_t>();
    // make_survey depends only on its arguments, so a fresh record from seed 5 equals the one
    // written.
    auto expected = make_survey(5, 60);
    ASSERT_EQ(0, db_read_survey(d, 1, read.get()));
    expected->id = DB_SURVEY;
    expected->record_id = 1;
    expected->results[7].value = 0; // only the first 228 bytes are kept
    expect_same(*expected, *read);
  }
  {
    auto read = std::make_unique<db_alarm_record_t>();
    auto expected = make_alarm(2, 1700000200, 240);
    ASSERT_EQ(0, db_read_alarm(d, 1, read.get()));
    expected->id = DB_ALARMS;
    expected->record_id = 1;
    expect_same(*expected, *read);
  }
  {
    db_log_record_t read, expected = log_rec;
    ASSERT_EQ(0, db_read_log(d, 1, &read));
    expected.id = DB_LOGS;
    expected.record_id = 1;
    expect_same(expected, read);
    db_calib_log_record_t cread, cexpected = cal_rec;
    ASSERT_EQ(0, db_read_calib_log(d, 1, &cread));
    cexpected.id = DB_CALIB_LOGS;
    cexpected.record_id = 1;
    expect_same(cexpected, cread);
  }
  {
    // The writer's timestamp is checked against t0..t1 and then copied into the expected record;
    // it is the only field not known in advance.
    db_stab_record_t read, expected = make_stab(1);
    ASSERT_EQ(0, db_read_stab(d, 1, &read));
    EXPECT_GE(read.timestamp, t0); // the writer stamps stabilisations
    EXPECT_LE(read.timestamp, t1);
    expected.id = DB_STAB;
    expected.record_id = 1;
    expected.timestamp = read.timestamp;
    expect_same(expected, read);
  }
  {
    EXPECT_EQ(1, ident->overwrite); // the writer marks the sender's record stored
    auto read = std::make_unique<db_identify_record_t>();
    ASSERT_EQ(0, db_read_identify(d, 1, read.get()));
    EXPECT_EQ(1, read->record_id);
    EXPECT_EQ(1700000500, read->timestamp);
    EXPECT_EQ(30, read->ident_time);
    EXPECT_EQ(4, read->flags);
    EXPECT_EQ(77, read->gm_total);
    EXPECT_EQ(2, read->neut_total);
    EXPECT_FLOAT_EQ(4.5e-7f, read->dose);
    EXPECT_EQ(-1, first_diff(&ident->spect, &read->spect, sizeof read->spect));
    EXPECT_EQ(-1, first_diff(&ident->spect256, &read->spect256, sizeof read->spect256));
    EXPECT_EQ(-1, first_diff(&ident->gps_data, &read->gps_data, sizeof read->gps_data));
  }
  // A missing row is an error, not an empty record.
  db_log_record_t none;
  // -3 is the code for a record id that has no row.
  EXPECT_EQ(-3, db_read_log(d, 99, &none));
  EXPECT_TRUE(logged("DB LOG id:99 does not exist\n"));
  // The failed read still leaves record_id at 0 in the output.
  EXPECT_EQ(0, none.record_id);
}

// Two assays are stored at timestamps 1000 and 2000, then a third at 1000 with overwrite set. Row
// 1 is replaced even though row 2 is newer. Alarms behave the same with update set and the first
// alarm's timestamp 3000. An update for timestamp 5000 matches no row and becomes row 3.
TEST_F(StoreTest, AnUpdateReplacesOnlyTheRowItsOwnEpisodeInserted) {
  open();
  db_assay_record_t first = make_assay(1, 1000), second = make_assay(2, 2000);
  ASSERT_EQ(0, db_write_assay(d, &first));
  ASSERT_EQ(0, db_write_assay(d, &second));
  // The first assay is stored again (its newest row is not the newest row).
  db_assay_record_t again = make_assay(5, 1000);
  again.overwrite = 1;
  ASSERT_EQ(0, db_write_assay(d, &again));

  auto a1 = make_alarm(1, 3000, 10), a2 = make_alarm(2, 4000, 20);
  ASSERT_EQ(0, db_write_alarm(d, a1.get()));
  ASSERT_EQ(0, db_write_alarm(d, a2.get()));
  auto a1_update = make_alarm(3, 3000, 30);
  a1_update->update = 1;
  ASSERT_EQ(0, db_write_alarm(d, a1_update.get()));
  // An update whose episode row is gone is stored, not dropped.
  auto orphan = make_alarm(4, 5000, 5);
  orphan->update = 1;
  ASSERT_EQ(0, db_write_alarm(d, orphan.get()));
  flush();

  db_assay_record_t r;
  ASSERT_EQ(0, db_read_assay(d, 1, &r));
  EXPECT_EQ(305, r.assay_time);
  ASSERT_EQ(0, db_read_assay(d, 2, &r));
  EXPECT_EQ(302, r.assay_time);
  // There is no third row, so the overwrite replaced a row instead of adding one.
  EXPECT_EQ(-3, db_read_assay(d, 3, &r));

  auto ar = std::make_unique<db_alarm_record_t>();
  ASSERT_EQ(0, db_read_alarm(d, 1, ar.get()));
  EXPECT_EQ(30, ar->num_survey_seconds);
  EXPECT_EQ(a1_update->alarm_mask, ar->alarm_mask);
  ASSERT_EQ(0, db_read_alarm(d, 2, ar.get()));
  EXPECT_EQ(20, ar->num_survey_seconds);
  // The orphan update is row 3, and the writer logs that it was stored as new.
  ASSERT_EQ(0, db_read_alarm(d, 3, ar.get()));
  EXPECT_EQ(5000, ar->timestamp);
  EXPECT_TRUE(logged("Alarm of time 5000 to update is not stored; stored as a new record."));
  // Row counts per kind confirm it: two assays and three alarms.
  db_memory_usage_t u;
  ASSERT_EQ(0, db_memory_usage(d, &u));
  EXPECT_EQ(2, u.assay);
  EXPECT_EQ(3, u.alarm);
}

// Stands in for the audio compressor: copies the raw note.
int copy_note(const char* in, const char* out) {
  // Has the compressor signature that db_set_note_compressor takes. It returns -1 if the input
  // file is absent; otherwise it writes an exact copy and returns 0, so stored notes equal the raw
  // files.
  std::string data = read_file(in);
  if (!std::filesystem::exists(in)) return -1;
  write_file(out, data);
  return 0;
}

// Adds helpers that write numbered raw note files under note_raw_path and read stored notes back
// as strings.
class NoteTest : public StoreTest {
protected:
  std::string raw_note(int n, size_t size) {
    std::string data(size, 0);
    // Byte i is (i*13 + n) cut to a char, so notes differ by number; note 7 starts 7, 20, 33.
    for (size_t i = 0; i < size; ++i) data[i] = (char)(i * 13 + n);
    // The file for note n is note_raw_path followed by _n.au; for example, note 7 goes to
    // <note_raw_path>_7.au.
    write_file(std::string(params.hal.note_raw_path) + "_" + std::to_string(n) + ".au", data);
    return data;
  }
  std::string stored_note(int id) {
    auto note = std::make_unique<db_note_t>();
    int length = -1;
    // A failed read gives "<missing>". Otherwise length, set by db_read_note, says how many bytes
    // of data form the note.
    if (db_read_note(d, id, note.get(), &length) != 0) return "<missing>";
    return std::string((const char*)note->data, (size_t)length);
  }
};

TEST_F(NoteTest, NotesAttachedToRecordsAreStoredAndReplacedNotDuplicated) {
  db_set_note_compressor(d, copy_note);
  open();
  // Note 8 is 200000 bytes, more than the 120000 the store keeps.
  std::string n7 = raw_note(7, 5000), n8 = raw_note(8, 200000), n9 = raw_note(9, 3000);

  // A survey second with a note; a note file of 200000 bytes is cut.
  auto survey = make_survey(1, 10);
  // The note_id slots carry raw note numbers on write. On read they hold the note row ids 1 and 2
  // instead.
  survey->note_id[3] = 7;
  survey->note_id[5] = 8;
  ASSERT_EQ(0, db_write_survey(d, survey.get()));
  flush();
  auto sr = std::make_unique<db_survey_record_t>();
  ASSERT_EQ(0, db_read_survey(d, 1, sr.get()));
  EXPECT_EQ(1, sr->note_id[3]);
  EXPECT_EQ(2, sr->note_id[5]);
  EXPECT_EQ(n7, stored_note(1));
  // The stored note and its file_size column are both cut to 120000 bytes, while note 1's 5000
  // bytes are kept whole.
  EXPECT_EQ(n8.substr(0, 120000), stored_note(2));
  RawDb raw(db_file, SQLITE_OPEN_READONLY);
  EXPECT_EQ(120000, raw.number("SELECT file_size FROM db_notes WHERE id = 2"));
  EXPECT_EQ(5000, raw.number("SELECT length(note) FROM db_notes WHERE id = 1"));

  // An assay stored, then stored again with a note, then with another note:
  // one row, one note row, replaced in place.
  db_assay_record_t assay = make_assay(1, 7000);
  // Note rows 1 and 2 belong to the survey, so the assay's note becomes row 3. Storing it again
  // with note 9 replaces row 3's contents instead of adding row 4, which leaves three note rows.
  ASSERT_EQ(0, db_write_assay(d, &assay));
  assay.overwrite = 1;
  // save_note and file_note_id are both set to the raw note number.
  assay.save_note = assay.file_note_id = 7;
  ASSERT_EQ(0, db_write_assay(d, &assay));
  assay.save_note = assay.file_note_id = 9;
  ASSERT_EQ(0, db_write_assay(d, &assay));
  flush();
  db_assay_record_t ar;
  ASSERT_EQ(0, db_read_assay(d, 1, &ar));
  EXPECT_EQ(3, ar.note_id);
  EXPECT_EQ(n9, stored_note(3));
  EXPECT_EQ(3, raw.number("SELECT COUNT(*) FROM db_notes"));

  // An alarm note attached after the episode started keeps its history.
  auto alarm = make_alarm(1, 8000, 40);
  ASSERT_EQ(0, db_write_alarm(d, alarm.get()));
  // This record has zero seconds, the same timestamp 8000, update set and note 7. It adds note row
  // 4 while the 40 stored seconds stay, e.g. gamma_total[39] = 1000 + 39 × 1 = 1039.
  auto note_only = make_alarm(1, 8000, 0);
  note_only->update = 1;
  note_only->note_id = 7;
  ASSERT_EQ(0, db_write_alarm(d, note_only.get()));
  flush();
  auto al = std::make_unique<db_alarm_record_t>();
  ASSERT_EQ(0, db_read_alarm(d, 1, al.get()));
  EXPECT_EQ(40, al->num_survey_seconds);
  EXPECT_EQ(alarm->gamma_total[39], al->gamma_total[39]);
  EXPECT_EQ(4, al->note_id);
  EXPECT_EQ(n7, stored_note(4));

  // The stored note goes back out to a file.
  std::string out = dir.file("out.db");
  // Note row 2 is written to the file as stored, which is its first 120000 bytes. Id 42 has no row
  // and returns -1.
  ASSERT_EQ(0, db_save_note_from_table(d, 2, out.c_str()));
  EXPECT_EQ(n8.substr(0, 120000), read_file(out));
  EXPECT_EQ(-1, db_save_note_from_table(d, 42, out.c_str()));
  EXPECT_TRUE(logged("Cannot read note from database!\n"));
}

// With no compressor registered, the assay is still stored but with note_id 0. The failure is
// logged and the raw note file stays in place.
TEST_F(NoteTest, WithoutACompressorTheRecordIsStoredWithoutItsNote) {
  open();
  raw_note(7, 1000);
  db_assay_record_t assay = make_assay(1, 7000);
  assay.save_note = assay.file_note_id = 7;
  ASSERT_EQ(0, db_write_assay(d, &assay));
  flush();
  db_assay_record_t ar;
  ASSERT_EQ(0, db_read_assay(d, 1, &ar));
  EXPECT_EQ(0, ar.note_id);
  EXPECT_TRUE(logged("Note compression failed!\n"));
  EXPECT_TRUE(std::filesystem::exists(std::string(params.hal.note_raw_path) + "_7.au"));
  EXPECT_EQ("<missing>", stored_note(1));
}

// update_method carries old_name, the method to change, and every rank gets new_name. Ranks 0 to 3
// are enabled and only rank 5 has spect_enabled. The test below expects the writer's recomputed
// valid flag to be set for ranks 0 to 3 and 5.
db_calib_method_record_t method_set(const char* old_name, const char* new_name) {
  db_calib_method_record_t m;
  memset((void*)&m, 0, sizeof m);
  snprintf(m.update_method, sizeof m.update_method, "%s", old_name);
  const char* comps[7] = {"BG", "K", "U", "Th", "", "", ""};
  for (int r = 0; r < 7; ++r) {
    db_cal_method_t& c = m.method[r];
    snprintf(c.method_name, sizeof c.method_name, "%s", new_name);
    snprintf(c.component, sizeof c.component, "%s", comps[r]);
    // Rank 0, the BG component, has no unit; the others use Bq/kg.
    snprintf(c.unit, sizeof c.unit, "%s", r ? "Bq/kg" : "");
    c.bg_value = 0.5f * (float)r;
    for (int k = 0; k < 6; ++k) c.value[k] = (float)(r * 10 + k);
    c.meas_time = 100 + r;
    c.calib_time = 200 + r;
    c.bg_time = 300 + r;
    c.rank = r;
    c.enabled = r < 4;
    c.spect_enabled = r == 5;
    c.valid = 0; // recomputed by the writer
    c.correction_factor = 1.0f + 0.01f * (float)r;
    c.det_limit = 2.0f * (float)r;
    c.alarm_limit = 50.0f;
    for (int k = 0; k < 6; ++k) {
      c.roi_low[k] = (float)(100 * k + r);
      c.roi_high[k] = (float)(100 * k + 50 + r);
    }
  }
  return m;
}

// A fresh store has six methods named Not defined 1 to 6. Renaming method 2 through update_method
// keeps its position, and it reads back the same by its new name and by number 2.
TEST_F(StoreTest, CalibrationMethodsAreRenamedUpdatedAndReadByNameOrNumber) {
  open();
  db_calibration_method_name_t names;
  ASSERT_EQ(0, db_get_calibration_method_name(d, &names));
  ASSERT_EQ(6u, names.count);
  EXPECT_STREQ("Not defined 1", names.name[0]);
  EXPECT_STREQ("Not defined 6", names.name[5]);

  db_calib_method_record_t m = method_set("Not defined 2", "Soil KUTh");
  ASSERT_EQ(0, db_write_calib_method(d, &m));
  flush();
  db_calib_method_record_t byname;
  memset((void*)&byname, 0, sizeof byname);
  // Reading by name uses update_method as the key.
  snprintf(byname.update_method, sizeof byname.update_method, "Soil KUTh");
  ASSERT_EQ(0, db_read_calib_method(d, &byname));
  db_calib_method_record_t bynum;
  ASSERT_EQ(0, db_read_calib_method2(d, 2, &bynum));
  db_calib_method_record_t expected = method_set("Soil KUTh", "Soil KUTh");
  for (int r = 0; r < 7; ++r) expected.method[r].valid = r <= 3 || r == 5;
  expect_same(expected, byname);
  expect_same(expected, bynum);
  ASSERT_EQ(0, db_get_calibration_method_name(d, &names));
  EXPECT_STREQ("Soil KUTh", names.name[1]); // still second

  // Refused: a name another method has, an empty name, a method that is not
  // there; client text is bound, never spliced into the statement.
  const std::pair<const char*, const char*> refused[] = {
      {"Not defined 3", "Not defined 4"}, {"Not defined 3", ""}, {"No such", "Whatever"}};
  // Each refused rename must come back negative from db_write_confirmed.
  for (auto& [from, to] : refused) {
    db_calib_method_record_t bad = method_set(from, to);
    // db_write_confirmed receives only a buffer and its size, so id is set to DB_CALIB_METHOD to
    // name the record kind.
    bad.id = DB_CALIB_METHOD;
    EXPECT_LT(db_write_confirmed(d, &bad, sizeof bad, 5000), 0) << from << " -> " << to;
  }
  db_calib_method_record_t quote = method_set("Not defined 3", "x'); DROP--");
  quote.id = DB_CALIB_METHOD;
  EXPECT_EQ(0, db_write_confirmed(d, &quote, sizeof quote, 5000));
  ASSERT_EQ(0, db_read_calib_method2(d, 3, &bynum));
  EXPECT_STREQ("x'); DROP--", bynum.method[4].method_name);
  // The quoted text is stored literally as method 3's name. The table still has 43 rows, and
  // method 4's seven rows are untouched.
  RawDb raw(db_file, SQLITE_OPEN_READONLY);
  EXPECT_EQ(43, raw.number("SELECT COUNT(*) FROM db_calib"));
  EXPECT_EQ(7, raw.number("SELECT COUNT(*) FROM db_calib WHERE method_name = 'Not defined 4'"));
  // Only methods 1 to 6 exist, so number 7 gives -3.
  EXPECT_EQ(-3, db_read_calib_method2(d, 7, &bynum));
}

// The first write stores a spectrum for method 2, rank 3. The second write uses rank -1, so it
// fills the common background slot even though it names method 5.
TEST_F(StoreTest, CalibrationSpectraAreStoredPerMethodAndRankAndRankMinusOneIsTheCommonSlot) {
  open();
  db_calib_spect_record_t w;
  memset((void*)&w, 0, sizeof w);
  w.id = DB_CALIB_SPECT;
  snprintf(w.method_name, sizeof w.method_name, "Not defined 2");
  w.rank = 3;
  db_spectrum_t s3, sbg;
  fill_spectrum(&s3, 3);
  memcpy((void*)&w.spect, &s3, sizeof s3);
  ASSERT_EQ(0, db_write_confirmed(d, &w, sizeof w, 5000));
  // Rank -1 addresses the one common background, whatever method is named.
  fill_spectrum(&sbg, 11);
  snprintf(w.method_name, sizeof w.method_name, "Not defined 5");
  w.rank = -1;
  memcpy((void*)&w.spect, &sbg, sizeof sbg);
  ASSERT_EQ(0, db_write_confirmed(d, &w, sizeof w, 5000));
  // An unknown method name is refused, and rank 7 is refused too with that same name.
  w.rank = 2;
  snprintf(w.method_name, sizeof w.method_name, "Nowhere");
  EXPECT_LT(db_write_confirmed(d, &w, sizeof w, 5000), 0);
  w.rank = 7;
  EXPECT_LT(db_write_confirmed(d, &w, sizeof w, 5000), 0);

  db_calib_spect_record_t r;
  memset((void*)&r, 0, sizeof r);
  // Reads select the method by its number in meas_method and return its name in method_name.
  r.meas_method = 2;
  r.rank = 3;
  ASSERT_EQ(0, db_read_calib_spect2(d, &r));
  EXPECT_STREQ("Not defined 2", r.method_name);
  EXPECT_EQ(-1, first_diff(&s3, &r.spect, sizeof s3));
  r.meas_method = 0;
  r.rank = -1;
  ASSERT_EQ(0, db_read_calib_spect2(d, &r));
  EXPECT_EQ(-1, first_diff(&sbg, &r.spect, sizeof sbg));
  r.meas_method = 2;
  r.rank = 4; // never stored: an empty spectrum
  ASSERT_EQ(0, db_read_calib_spect2(d, &r));
  EXPECT_EQ(0, r.spect.nch);
  // Method 9 does not exist, so the read gives -3.
  r.meas_method = 9;
  r.rank = 1;
  EXPECT_EQ(-3, db_read_calib_spect2(d, &r));
  // Storing a spectrum for rank 3 also set spect_enabled on that rank of method 2.
  db_calib_method_record_t m;
  ASSERT_EQ(0, db_read_calib_method2(d, 2, &m));
  EXPECT_EQ(1, m.method[3].spect_enabled);
}

// Type 2 logs are written out of order: 1000, 3000, 2000. The newest, 3000, wins, and the type 1
// log at 5000 is ignored. A type with no logs still succeeds and sets ts to 0.
TEST_F(StoreTest, LastCalibrationDateIsTheNewestOfItsType) {
  open();
  const std::pair<int, int> logs[] = {{2, 1000}, {2, 3000}, {1, 5000}, {2, 2000}};
  for (auto [type, ts] : logs) {
    db_calib_log_record_t r = {0, 0, ts, type, "calibrated"};
    ASSERT_EQ(0, db_write_calib_log(d, &r));
  }
  flush();
  int ts = -1;
  ASSERT_EQ(0, db_get_last_calibration_date(d, 2, &ts));
  EXPECT_EQ(3000, ts);
  ASSERT_EQ(0, db_get_last_calibration_date(d, 9, &ts));
  EXPECT_EQ(0, ts);
}

TEST_F(StoreTest, StoredDataLargerOrSmallerThanItsFieldsIsCutOrCleared) {
  open();
  {
    // A writable raw connection, closed at the end of this block before the store reads.
    RawDb raw(db_file);
    // The alarm row has 100000 seconds, a 2-byte gps_data, an oversized flags blob, a 4-byte
    // gamma_total and text in gps_data_s.
    ASSERT_TRUE(raw.exec(
        "INSERT INTO db_alarms (id, timestamp, type, gps_data, num_survey_seconds, flags, "
        "gamma_total, gps_data_s, note_id) VALUES (1, 5, 1, x'0102', 100000, zeroblob(99999), "
        "x'07000000', 'text', 3)"));
    ASSERT_TRUE(raw.exec("INSERT INTO db_logs (id, timestamp, type, desc) VALUES (1, 5, 1, '" +
                         std::string(1000, 'x') + "')"));
    ASSERT_TRUE(raw.exec("INSERT INTO db_survey (id, timestamp, num_seconds) VALUES (1, 5, -4)"));
    ASSERT_TRUE(raw.exec("INSERT INTO db_notes (id, timestamp, note, file_size) VALUES (1, 5, "
                         "x'0A0B0C', 120000)"));
    ASSERT_TRUE(raw.exec("INSERT INTO db_stab (id, timestamp, spect) VALUES (1, 5, zeroblob(9000))"));
  }
  auto al = std::make_unique<db_alarm_record_t>();
  ASSERT_EQ(0, db_read_alarm(d, 1, al.get()));
  // num_survey_seconds is clamped to DB_ALARM_SECONDS.
  EXPECT_EQ(DB_ALARM_SECONDS, al->num_survey_seconds);
  // The two gps_data bytes 01 02 fill the start of the struct as 0x0201, and the rest is zero.
  EXPECT_EQ(0x0201, al->gps_data.flags);
  EXPECT_EQ(0, al->gps_data.satelittes);
  // The 4-byte gamma_total fills slot 0 with 7 and leaves the other slots zero.
  EXPECT_EQ(7, al->gamma_total[0]);
  EXPECT_EQ(0, al->gamma_total[1]);
  EXPECT_EQ(3, al->note_id);
  db_log_record_t lg;
  ASSERT_EQ(0, db_read_log(d, 1, &lg));
  // The 1000-character text is cut to 255 characters.
  EXPECT_EQ(255u, strlen(lg.text));
  auto sv = std::make_unique<db_survey_record_t>();
  ASSERT_EQ(0, db_read_survey(d, 1, sv.get()));
  // A negative num_seconds reads as 0.
  EXPECT_EQ(0, sv->num_seconds);
  auto note = std::make_unique<db_note_t>();
  int length = 0;
  ASSERT_EQ(0, db_read_note(d, 1, note.get(), &length));
  // length follows the 3 stored bytes, not the file_size column of 120000.
  EXPECT_EQ(3, length);
  db_stab_record_t st;
  ASSERT_EQ(0, db_read_stab(d, 1, &st));
  // A zero-filled spect of 9000 bytes reads back with nch 0.
  EXPECT_EQ(0, st.spect.nch);
}

} // namespace
