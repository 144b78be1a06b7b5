/*
 * Tests the key-value configuration store. parse_token splits one line. config_load and
 * config_process read a file into typed records bound to variables, and write them back. The
 * remaining tests cover the limits on record count and on storable strings. SetUp binds four
 * variables with known defaults, so each test can see which values a file changed and which it
 * left alone.
 */
#include "etc/config.h"
#include "log/log.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace {

class ConfigTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Each record binds a key to a variable's address: a load writes through that address and a
    // save reads from it.
    config_list_init(&list);
    config_list_add_int(&list, "audio_volume", &volume);
    config_list_add_int(&list, "contrast", &contrast);
    config_list_add_float(&list, "nai_dr_calib", &calib);
    // The buffer size is passed so that a longer value is cut to 8 characters plus NUL.
    config_list_add_str(&list, "serial", serial, sizeof serial);
  }
  int load(const std::string& text) {
    write_file(dir.file("cfg"), text);
    // Writes the text to "cfg" in the temp directory and loads it into the bound variables,
    // returning config_load's result.
    return config_load(dir.file("cfg").c_str(), &list, nullptr, CONFIG_MODE_LOAD);
  }
  TempDir dir;
  config_list_t list;
  int volume = 1, contrast = 2;
  float calib = 1.5f;
  // Eight characters and the NUL fill the 9-byte buffer exactly.
  char serial[9] = "CXXXXXXX";
};

TEST(ParseToken, SplitsKeyAndValue) {
  struct {
    const char* line;
    int rc;
    const char* key;
    const char* value;
  } cases[] = {
      {"  audio_volume  =  \"7\"; trailing comment\n", 0, "audio_volume", "7"},
      {"\tkey=value;\r\n", 0, "key", "value"},
      {"serial = \"AB CD\";\n", 0, "serial", "AB CD"},
      {"contrast =\n", 1, "contrast", ""},
      {"contrast = \"\";\n", 1, "contrast", ""},
      {"   \n", 1, "", ""},
      {"= 5;\n", 1, "", "5"},
  };
  for (const auto& c : cases) {
    // The buffers are one byte larger than the maximum lengths, leaving room for the NUL.
    char key[CONFIG_KEY_MAX + 1], value[CONFIG_LINE_MAX + 1];
    // The result is 1 whenever the key or the value comes out empty, as in "= 5;" or "contrast =".
    // Quotes are stripped, text after ';' is ignored and CR LF ends a line.
    EXPECT_EQ(c.rc, parse_token(c.line, key, value)) << c.line;
    EXPECT_STREQ(c.key, key) << c.line;
    EXPECT_STREQ(c.value, value) << c.line;
  }
}

TEST_F(ConfigTest, LoadsQuotedValuesAndKeepsWhatIsMissingOrEmpty) {
  ASSERT_EQ(0, load("  audio_volume   =  \"7\"; and more text\n"
                    "contrast =\n"
                    "unknown_key = 3;\n"
                    "nai_dr_calib = 2.5;\n"
                    "nai_dr_calib = 3.25;\n")); // the later line wins
  EXPECT_EQ(7, volume);
  // An empty value keeps contrast at 2, and the unknown key is skipped without failing the load.
  EXPECT_EQ(2, contrast);
  EXPECT_FLOAT_EQ(3.25f, calib);
  EXPECT_STREQ("CXXXXXXX", serial);
}

TEST_F(ConfigTest, BadNumbersKeepThePreviousValue) {
  for (const char* bad : {"contrast = abc;\n", "contrast = 99999999999;\n", "contrast = 5x;\n",
                          "nai_dr_calib = 1e60;\n", "nai_dr_calib = nan;\n"}) {
    // Non-numbers, int overflow, trailing junk, an out-of-range float and nan all keep the
    // previous value, yet the load still returns 0.
    ASSERT_EQ(0, load(bad));
    EXPECT_EQ(2, contrast) << bad;
    EXPECT_FLOAT_EQ(1.5f, calib) << bad;
  }
  ASSERT_EQ(0, load("contrast = -4 ;\n")); // blanks before ';' are fine
  EXPECT_EQ(-4, contrast);
}

TEST_F(ConfigTest, OverlongStringIsCutAtItsField) {
  ASSERT_EQ(0, load("serial = \"ABCDEFGHIJKLMNOP\";\n"));
  EXPECT_STREQ("ABCDEFGH", serial);
}

TEST_F(ConfigTest, OverlongLineIsIgnoredWholeNotReadInPieces) {
  // The tail of the long line would look like "contrast = 9;" if it were
  // parsed as a line of its own.
  std::string line = "audio_volume = 5; " + std::string(300, ' ') + "contrast = 9;\n";
  ASSERT_EQ(0, load(line + "nai_dr_calib = 4.0;\n"));
  // The whole overlong line is skipped, and the line after it is still read.
  EXPECT_EQ(1, volume);
  EXPECT_EQ(2, contrast);
  EXPECT_FLOAT_EQ(4.0f, calib);
}

TEST_F(ConfigTest, MissingFileFailsAndChangesNothing) {
  // A missing file gives -1 and leaves the defaults untouched.
  EXPECT_EQ(-1, config_load(dir.file("nope").c_str(), &list, nullptr, CONFIG_MODE_LOAD));
  EXPECT_EQ(1, volume);
}

TEST_F(ConfigTest, WritesTheExactFormatAndReadsItBack) {
  volume = 7;
  calib = 0.6f;
  ASSERT_EQ(0, config_process(dir.file("cfg").c_str(), &list, nullptr, CONFIG_MODE_SAVE));
  // Keys are padded so '=' lines up, floats get six decimals and strings are quoted.
  EXPECT_EQ("audio_volume  = 7;\n"
            "contrast      = 2;\n"
            "nai_dr_calib  = 0.600000;\n"
            "serial        = \"CXXXXXXX\";\n",
            read_file(dir.file("cfg")));
  // The variables are cleared before the reload, so the later checks can only pass if the values
  // came back from the file.
  volume = 0;
  calib = 0;
  serial[0] = 0;
  ASSERT_EQ(0, config_process(dir.file("cfg").c_str(), &list, nullptr, CONFIG_MODE_LOAD));
  EXPECT_EQ(7, volume);
  EXPECT_FLOAT_EQ(0.6f, calib);
  EXPECT_STREQ("CXXXXXXX", serial);
}

TEST_F(ConfigTest, FailedWriteIsReportedAndLeavesTheOldFile) {
  write_file(dir.file("cfg"), "contrast = 3;\n");
  // The temporary file cannot be made where a directory of that name stands.
  std::filesystem::create_directory(dir.file("cfg.tmp"));
  EXPECT_EQ(-1, config_process(dir.file("cfg").c_str(), &list, nullptr, CONFIG_MODE_SAVE));
  // The failed save leaves the original file byte for byte.
  EXPECT_EQ("contrast = 3;\n", read_file(dir.file("cfg")));
  // A mode that is neither load nor save is refused with -1.
  EXPECT_EQ(-1, config_process(dir.file("cfg").c_str(), &list, nullptr, 7));
}

// A save without a file name is refused before any file is touched: it
// must not write, and then remove, ".tmp" in the current directory.
TEST_F(ConfigTest, SaveWithoutAFileNameTouchesNothing) {
  // This planted ".tmp" sits where a save with an empty name would put its temporary file.
  write_file(dir.file(".tmp"), "someone else's file\n");
  std::filesystem::path cwd = std::filesystem::current_path();
  // The working directory is moved into the temp directory, so a stray relative ".tmp" would land
  // on the planted file. It is restored before the checks.
  std::filesystem::current_path(dir.path());
  int rc = config_process("", &list, nullptr, CONFIG_MODE_SAVE);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(-1, rc);
  EXPECT_EQ("someone else's file\n", read_file(dir.file(".tmp")));
}

TEST(ConfigList, RefusesTheHundredAndFirstKey) {
  config_list_t list;
  config_list_init(&list);
  int v = 0;
  // Fills the list to CONFIG_MAX_RECORDS with keys k0, k1 and so on. One key more is refused and
  // the count stays at the limit.
  for (int i = 0; i < CONFIG_MAX_RECORDS; ++i)
    ASSERT_EQ(0, config_list_add_int(&list, std::string("k").append(std::to_string(i)).c_str(), &v));
  EXPECT_EQ(-1, config_list_add_int(&list, "extra", &v));
  EXPECT_EQ(CONFIG_MAX_RECORDS, list.num_rec);
}

TEST(ConfigStr, OnlyValuesThatSurviveAFileRoundTripAreStorable) {
  // A value is storable only when it fits with its NUL and contains no quote, semicolon or
  // newline.
  EXPECT_TRUE(config_str_storable("wq58", 32));
  EXPECT_TRUE(config_str_storable("with blank", 32));
  EXPECT_FALSE(config_str_storable("a\"b", 32));
  EXPECT_FALSE(config_str_storable("a;b", 32));
  EXPECT_FALSE(config_str_storable("a\nb", 32));
  EXPECT_FALSE(config_str_storable("123456789", 9)); // no room for the NUL
}

} // namespace
