#include "log/log.h"
#include "etc/params.h"
#include "temp_dir.h"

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
  EXPECT_EQ(-3, load(&p));
  std::string text = read_file(pub());
  EXPECT_EQ(public_head, text.substr(0, strlen(public_head)));
  EXPECT_NE(std::string::npos, text.find("\nnai2gm_dt_switch              = 0.600000;\n"));
  EXPECT_NE(std::string::npos, text.find("\nmanual_mode_passphrase        = \"wq58\";\n"));
  EXPECT_NE(std::string::npos, text.find("\ncalib_period                  = 63072000;\n"));
  EXPECT_EQ(params_public_key_count(), (int)std::count(text.begin(), text.end(), '\n'));
  EXPECT_EQ(73, params_public_key_count());
  // The factory defaults are the built-in values too, not zeros.
  EXPECT_EQ(text, read_file(def()));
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
                         "manual_mode_passphrase", "active_meas_method"};
  size_t at = 0;
  for (const char* key : order) {
    size_t found = text.find(std::string(key) + " ", at);
    ASSERT_NE(std::string::npos, found) << key;
    at = found;
  }
  EXPECT_EQ(std::string::npos, text.find("record_survey")); // memory-only fields
}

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
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  write_file(pub(), "audio_volume                  = 7;\n");
  chmod(pub().c_str(), 0);
  params_t p;
  params_init(&p);
  EXPECT_EQ(-2, load(&p));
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

} // namespace
