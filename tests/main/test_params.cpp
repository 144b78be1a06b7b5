/*
 * Tests the parameter store from load to save to concurrent use. ParamsTest gives each test an
 * empty temporary opt/cfg tree and a load helper, and params_load fills a params_t from the
 * secret, public, hal and default files there, creating missing ones from the built-in values and
 * leaving unreadable ones untouched. params_save writes only the files its flags select, keys in a
 * fixed order, and a value out of its field's range is logged and skipped while the rest of the
 * file still applies. The range tests walk param_fields by byte offset and type. The last tests
 * race two writers against twelve readers through params_change and the published copies.
 */
#include "log/log.h"
#include "etc/params.h"
#include "log_capture.h"
#include "temp_dir.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class ParamsTest : public ::testing::Test {
protected:
  std::string secret() const { return dir.file("opt/cfg/secret"); }
  std::string pub() const { return dir.file("opt/cfg/public"); }
  std::string hal() const { return dir.file("opt/cfg/hal"); }
  std::string def() const { return dir.file("opt/cfg/public_default"); }
  // Passes the paths in params_load's order (secret, public, hal, default); params_load_defaults
  // and params_save_defaults below take the default path first, then public, secret and hal.
  int load(params_t* p) {
    return params_load(p, secret().c_str(), pub().c_str(), hal().c_str(), def().c_str());
  }
  TempDir dir;
};

// The first lines of a public file as written with the built-in values.
const char* public_head = "ident_time                    = 60;\n"
                          "assay_time                    = 300;\n"
                          "lightint_thr1                 = 300;\n";

TEST_F(ParamsTest, MissingFilesAreCreatedWithTheBuiltInValues) {
  params_t p;
  params_init(&p);
  // With all four files missing the result is -3, against -1 when only the secret is missing and
  // -2 when a file cannot be read, as the tests below expect.
  EXPECT_EQ(-3, load(&p));
  std::string text = read_file(pub());
  EXPECT_EQ(public_head, text.substr(0, strlen(public_head)));
  EXPECT_NE(std::string::npos, text.find("\nnai2gm_dt_switch              = 0.600000;\n"));
  EXPECT_NE(std::string::npos, text.find("\nmanual_mode_passphrase        = \"wq58\";\n"));
  EXPECT_NE(std::string::npos, text.find("\ncalib_period                  = 63072000;\n"));
  // Each key takes exactly one line, so the newline count equals the number of public keys, 77.
  EXPECT_EQ(params_public_key_count(), (int)std::count(text.begin(), text.end(), '\n'));
  EXPECT_EQ(77, params_public_key_count());
  // The factory defaults are the built-in values too, not zeros.
  EXPECT_EQ(text, read_file(def()));
  // The secret file gets the placeholder serial, revision 1, port 4444 and an empty link_allow,
  // with its own narrower column alignment.
  EXPECT_EQ("serial       = \"CXXXXXXX\";\n"
            "hw_revision  = 1;\n"
            "tcpip_port   = 4444;\n"
            "link_allow   = \"\";\n",
            read_file(secret()));
}

TEST_F(ParamsTest, KeysAreWrittenInFileOrder) {
  params_t p;
  params_init(&p);
  load(&p);
  std::string text = read_file(pub());
  const char* order[] = {"ident_time", "dr_units", "contrast", "gps_enable", "bg_acquire",
                         "gamma_alarm_threshold_l4", "dose_alarm_status", "neutron_alarm_filter_len",
                         "audio_sweep_threshold", "gm_dead_time", "nai2gm_dt_switch", "nai_dr_calib",
                         "alarm_length", "neut_min_diff", "neut_max_neg_tail3", "stab_period",
                         "cs_calib_timeout", "welcome_bmp_custom", "automatic_mode",
                         "manual_mode_passphrase", "active_meas_method", "gamma_alarm_threshold_count",
                         "dose_alarm_unit", "dose_rate_alarm_thr_count", "dose_rate_alarm_unit"};
  size_t at = 0;
  for (const char* key : order) {
    // Each key is searched for from where the previous one was found, so a key out of order fails.
    // The trailing space keeps a key from matching a longer key that merely starts with it.
    size_t found = text.find(std::string(key) + " ", at);
    ASSERT_NE(std::string::npos, found) << key;
    at = found;
  }
  // record_survey lives only in memory and must never reach the file.
  EXPECT_EQ(std::string::npos, text.find("record_survey")); // memory-only fields
}

// Only the secret is missing, so load returns -1 and recreates it. The public and default files
// are rewritten from the loaded values 7 and 3, not the built-in ones.
TEST_F(ParamsTest, DeletedSecretIsRecreatedAndPublicFilesRewrittenFromLoadedValues) {
  write_file(pub(), "audio_volume                  = 7;\n");
  write_file(def(), "audio_volume                  = 3;\n");
  params_t p;
  params_init(&p);
  EXPECT_EQ(-1, load(&p));
  EXPECT_EQ(7, p.public_.audio_volume);
  EXPECT_EQ(3, p.public_default.audio_volume);
  EXPECT_NE(std::string::npos, read_file(secret()).find("\"CXXXXXXX\""));
  EXPECT_NE(std::string::npos, read_file(pub()).find("audio_volume                  = 7;"));
  EXPECT_NE(std::string::npos, read_file(def()).find("audio_volume                  = 3;"));
}

TEST_F(ParamsTest, UnreadableFileIsNotOverwritten) {
  // Mode 0 does not stop root from reading, so the -2 path cannot be reached and the test would
  // prove nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  write_file(pub(), "audio_volume                  = 7;\n");
  chmod(pub().c_str(), 0);
  params_t p;
  params_init(&p);
  EXPECT_EQ(-2, load(&p));
  // The mode is restored first so the file can be read back, and so the temporary directory can be
  // removed.
  chmod(pub().c_str(), 0644);
  EXPECT_EQ("audio_volume                  = 7;\n", read_file(pub()));
}

TEST_F(ParamsTest, UnreadableDirectoryEntryIsNotOverwritten) {
  // A directory where the file should be cannot be read; it is left alone and
  // the missing files are still created.
  std::filesystem::create_directories(pub());
  params_t p;
  params_init(&p);
  EXPECT_EQ(-2, load(&p));
  EXPECT_TRUE(std::filesystem::is_directory(pub()));
  EXPECT_TRUE(std::filesystem::exists(secret()));
}

// No default file has been saved, so the public values fall back to the built-ins: nai_dr_calib
// returns to 1 despite the 2.5 in the file, and the public file is rewritten with it. The serial
// is still read from the secret file.
TEST_F(ParamsTest, LoadDefaultsWithoutASavedDefaultFileKeepsBuiltInValues) {
  params_t p;
  params_init(&p);
  write_file(pub(), "nai_dr_calib                  = 2.5;\n");
  write_file(secret(), "serial       = \"C1234567\";\n");
  params_load_defaults(&p, def().c_str(), pub().c_str(), secret().c_str(), hal().c_str());
  EXPECT_FLOAT_EQ(1.0f, p.public_.nai_dr_calib);
  EXPECT_EQ(60, p.public_.ident_time);
  EXPECT_STREQ("C1234567", p.secret.serial);
  EXPECT_NE(std::string::npos, read_file(pub()).find("nai_dr_calib                  = 1.000000;"));
}

// The default file holds 9 while the public file holds 2; loading defaults brings back 9, and a
// fresh load then sees 9 in both the public and default copies.
TEST_F(ParamsTest, SaveDefaultsThenChangeThenLoadDefaultsRestores) {
  params_t p;
  params_init(&p);
  load(&p);
  p.public_.audio_volume = 9;
  params_save(&p, secret().c_str(), pub().c_str(), hal().c_str(), def().c_str(), PARAMS_SAVE_PUBLIC);
  params_save_defaults(&p, def().c_str(), pub().c_str(), secret().c_str(), hal().c_str());
  p.public_.audio_volume = 2;
  params_save(&p, secret().c_str(), pub().c_str(), hal().c_str(), def().c_str(), PARAMS_SAVE_PUBLIC);
  params_load_defaults(&p, def().c_str(), pub().c_str(), secret().c_str(), hal().c_str());
  EXPECT_EQ(9, p.public_.audio_volume);
  params_t q;
  params_init(&q);
  EXPECT_EQ(0, load(&q));
  EXPECT_EQ(9, q.public_.audio_volume);
  EXPECT_EQ(9, q.public_default.audio_volume);
}

// With only the secret flag set, neither public file appears.
TEST_F(ParamsTest, SaveFlagsChooseTheFiles) {
  params_t p;
  params_init(&p);
  EXPECT_EQ(0, params_save(&p, secret().c_str(), pub().c_str(), hal().c_str(), def().c_str(),
                           PARAMS_SAVE_SECRET));
  EXPECT_TRUE(std::filesystem::exists(secret()));
  EXPECT_FALSE(std::filesystem::exists(pub()));
  EXPECT_FALSE(std::filesystem::exists(def()));
  EXPECT_FALSE(std::filesystem::exists(hal())); // never written
}

// Reads a field by its byte offset into public_t, as a float for PARAM_FLOAT and as an int for
// every other type; callers skip PARAM_TEXT.
double field_value(const public_t* p, const param_field_t& f) {
  const char* at = reinterpret_cast<const char*>(p) + f.offset;
  if (f.type == PARAM_FLOAT) return *reinterpret_cast<const float*>(at);
  return *reinterpret_cast<const int*>(at);
}

// Mirror of field_value: the double is narrowed to float, or truncated to int, at the field's
// offset.
void set_field(public_t* p, const param_field_t& f, double v) {
  char* at = reinterpret_cast<char*>(p) + f.offset;
  if (f.type == PARAM_FLOAT)
    *reinterpret_cast<float*>(at) = (float)v;
  else
    *reinterpret_cast<int*>(at) = (int)v;
}

// Both the live and the default copy of the built-in values must pass param_value_ok for every
// numeric field.
TEST(ParamsRanges, BuiltInValuesAreInRange) {
  params_t p;
  params_init(&p);
  for (int i = 0; i < param_field_count; ++i) {
    const param_field_t& f = param_fields[i];
    if (f.type == PARAM_TEXT) continue;
    EXPECT_TRUE(param_value_ok(&f, field_value(&p.public_, f))) << f.key << " = " << field_value(&p.public_, f);
    EXPECT_TRUE(param_value_ok(&f, field_value(&p.public_default, f))) << f.key;
  }
}

TEST_F(ParamsTest, BadValuesInTheFileKeepThePreviousOnesAndAreLogged) {
  struct {
    const char* key;
    const char* text;
  } bad[] = {
      {"nai_dr_calib", "inf"},       {"nai_dr_calib", "nan"},      {"nai_dr_calib", "0"},
      {"nai_dr_calib", "-1.5"},      {"gm_dr_calib", "1e30"},      {"nai_dr_nominal", "0.000000"},
      {"gm_dead_time", "1.000000"},  {"dose_rate_alarm_threshold_l3", "-4"},
      {"bg_acquire", "0"},           {"bg_const", "-90"},          {"neutron_alarm_filter_len", "129"},
      {"alarm_length", "301"},       {"dr_units", "3"},            {"nai_dr_units", "-1"},
      {"audio_mode", "7"},           {"contrast", "2.5"},          {"stab_period", "0"},
  };
  // Each case writes one bad value followed by a good audio_volume line. The bad key must keep its
  // params_init value, audio_volume must become 50, and the log must name the key.
  for (const auto& c : bad) {
    params_t p;
    params_init(&p);
    // A good line after the bad one is still taken.
    write_file(pub(), std::string(c.key) + " = " + c.text + ";\naudio_volume = 50;\n");
    LogCapture log(std::vector<std::string>{});
    EXPECT_EQ(0, params_process_public(&p.public_, pub().c_str(), 1));
    params_t fresh;
    params_init(&fresh);
    const param_field_t* f = param_field_find(c.key);
    ASSERT_TRUE(f) << c.key;
    EXPECT_EQ(field_value(&fresh.public_, *f), field_value(&p.public_, *f)) << c.key << " = " << c.text;
    EXPECT_EQ(50, p.public_.audio_volume) << c.key;
    EXPECT_TRUE(LogCapture::contains(std::string("for '") + c.key + "'")) << LogCapture::all();
  }
  // A TCP port the server could not listen on, likewise.
  write_file(secret(), "tcpip_port = 70000;\nhw_revision = 3;\n");
  params_t p;
  params_init(&p);
  LogCapture log(std::vector<std::string>{});
  EXPECT_EQ(0, params_process_secret(&p, secret().c_str(), 1));
  EXPECT_EQ(4444, p.secret.tcpip_port);
  EXPECT_EQ(3, p.secret.hw_revision);
  EXPECT_TRUE(LogCapture::contains("for 'tcpip_port', out of range (1..65535)")) << LogCapture::all();
}

// Every numeric field is set to its minimum, then to its maximum, saved, and reloaded into fresh
// params. Values are written as text with six decimals (as in 0.600000), so a bound that did not
// survive that form would log a range error or read back different here.
TEST_F(ParamsTest, EveryBoundWrittenToTheFileReadsBackTheSame) {
  // What set-params accepts is saved and must be what the next start reads.
  for (bool upper : {false, true}) {
    params_t p;
    params_init(&p);
    for (int i = 0; i < param_field_count; ++i) {
      const param_field_t& f = param_fields[i];
      if (f.type != PARAM_TEXT) set_field(&p.public_, f, upper ? f.max : f.min);
    }
    ASSERT_EQ(0, params_save(&p, secret().c_str(), pub().c_str(), hal().c_str(), def().c_str(), PARAMS_SAVE_PUBLIC));
    params_t q;
    params_init(&q);
    LogCapture log(std::vector<std::string>{});
    ASSERT_EQ(0, params_process_public(&q.public_, pub().c_str(), 1));
    EXPECT_EQ("", LogCapture::all());
    for (int i = 0; i < param_field_count; ++i) {
      const param_field_t& f = param_fields[i];
      // Fields without PARAM_IN_FILE are not written to the file, so they are not compared.
      if (f.type == PARAM_TEXT || !(f.flags & PARAM_IN_FILE)) continue;
      EXPECT_EQ(field_value(&p.public_, f), field_value(&q.public_, f)) << f.key << (upper ? " max" : " min");
    }
  }
}

// Sets the fields the test below reads to k, all of them.
void set_all(params_t* p, int k) {
  // Every checked field gets the same k, and the serial becomes 'B' plus seven copies of the last
  // digit of k, for example B3333333 for k = 23. A reader that sees any two of these disagree has
  // caught a half-applied change.
  p->public_.gamma_alarm_threshold_l1 = p->public_.gamma_alarm_threshold_l2 = k;
  p->public_.gamma_alarm_threshold_l3 = p->public_.gamma_alarm_threshold_l4 = k;
  p->public_.dose_rate_alarm_threshold_l1 = p->public_.dose_rate_alarm_threshold_l4 = (float)k;
  p->public_.nai_dr_calib = (float)k;
  p->secret.serial[0] = 'B';
  memset(p->secret.serial + 1, '0' + k % 10, 7);
  p->secret.serial[8] = 0;
}

// Resets the global params, then sets every field to 1 through params_change before any reader
// starts, so the very first copy a reader takes is already uniform.
TEST(ParamsPublished, ReadersSeeEachChangeWholeWhileWritersPublish) {
  params_init(&params);
  params_change([](params_t* p) {
    set_all(p, 1);
    return 0;
  });
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, mixed{0};
  // More readers than published copies, so that writers also meet copies
  // that are all pinned.
  std::vector<std::thread> readers;
  // Twelve readers each copy the public and secret parts in turn and count every copy whose fields
  // disagree.
  for (int r = 0; r < 12; ++r)
    readers.emplace_back([&] {
      while (!stop) {
        public_t p = params_public();
        secret_t s = params_secret();
        int k = p.gamma_alarm_threshold_l1;
        bool whole = p.gamma_alarm_threshold_l2 == k && p.gamma_alarm_threshold_l3 == k &&
                     p.gamma_alarm_threshold_l4 == k && p.dose_rate_alarm_threshold_l1 == (float)k &&
                     p.dose_rate_alarm_threshold_l4 == (float)k && p.nai_dr_calib == (float)k;
        // The serial's seven characters after 'B' must all equal the first of them, whatever k the
        // copy belongs to.
        bool serial_whole = s.serial[0] == 'B' && std::string(s.serial + 1) == std::string(7, s.serial[1]);
        mixed += !whole || !serial_whole;
        ++reads;
      }
    });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([w] {
      for (int i = 0; i < 20000; ++i) {
        // Writer 0 takes the odd values of k and writer 1 the even ones, all within 1..50. For
        // example, i = 24 gives 49 for writer 0 and 50 for writer 1.
        int k = 1 + (i * 2 + w) % 50;
        params_change([k](params_t* p) {
          set_all(p, k);
          return 0;
        });
      }
    });
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  // More than 1000 reads shows the readers really overlapped the writers.
  EXPECT_GT(reads.load(), 1000);
  EXPECT_EQ(0, mixed.load());
  // The last change is what is read now.
  public_t last = params_public();
  // With every thread joined, a fresh copy must match what the last params_change left in the
  // global params.
  EXPECT_EQ(params.public_.gamma_alarm_threshold_l1, last.gamma_alarm_threshold_l1);
  // Re-initialising the global must show at once in the published copies: a threshold of 3 and the
  // placeholder serial.
  params_init(&params);
  EXPECT_EQ(3, params_public().gamma_alarm_threshold_l1);
  EXPECT_STREQ("CXXXXXXX", params_secret().serial);
}

} // namespace

namespace {

// The alarm units and counts are kept across a restart: a sievert threshold
// read back as gray, or a count back at its default, would move every alarm.
TEST_F(ParamsTest, AlarmUnitsAndCountsSurviveASaveAndLoad) {
  params_t p;
  params_init(&p);
  load(&p);
  // All four values differ from the built-in ones, so a key that is not saved or not loaded shows
  // as a mismatch.
  p.public_.gamma_alarm_threshold_count = 7;
  p.public_.dose_alarm_unit = 4;
  p.public_.dose_rate_alarm_threshold_count = 9;
  p.public_.dose_rate_alarm_unit = 5;
  ASSERT_EQ(0, params_save(&p, secret().c_str(), pub().c_str(), hal().c_str(), def().c_str(), PARAMS_SAVE_PUBLIC));
  params_t q;
  params_init(&q);
  load(&q);
  EXPECT_EQ(7, q.public_.gamma_alarm_threshold_count);
  EXPECT_EQ(4, q.public_.dose_alarm_unit);
  EXPECT_EQ(9, q.public_.dose_rate_alarm_threshold_count);
  EXPECT_EQ(5, q.public_.dose_rate_alarm_unit);
}

TEST_F(ParamsTest, AFileWithoutTheAlarmUnitKeysKeepsTheirDefaults) {
  params_t d;
  params_init(&d);
  // The file names only one dose-rate threshold and none of the unit or count keys, so those keys
  // must keep their params_init values, taken from d.
  write_file(pub(), "dose_rate_alarm_threshold_l1  = 5000000.000000;\n");
  params_t p;
  params_init(&p);
  load(&p);
  EXPECT_FLOAT_EQ(5e6f, p.public_.dose_rate_alarm_threshold_l1);
  EXPECT_EQ(d.public_.gamma_alarm_threshold_count, p.public_.gamma_alarm_threshold_count);
  EXPECT_EQ(d.public_.dose_alarm_unit, p.public_.dose_alarm_unit);
  EXPECT_EQ(d.public_.dose_rate_alarm_threshold_count, p.public_.dose_rate_alarm_threshold_count);
  EXPECT_EQ(d.public_.dose_rate_alarm_unit, p.public_.dose_rate_alarm_unit);
}

} // namespace
