#include "log/log.h"
#include "temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Collects what the log shows instead of printing it.
std::vector<std::string> shown;
int collect(const char* level, int is_error, const char* text) {
  shown.push_back(std::string(is_error ? "E:" : "") + level + "|" + text);
  return 1;
}

class LogTest : public ::testing::Test {
protected:
  void SetUp() override {
    log_close();
    shown.clear();
    log_redirect(collect);
  }
  void TearDown() override {
    log_redirect(nullptr);
    log_seterror(0, 1, 0, 0, "");
    log_close();
  }
  std::string drain_fifo(int fd) {
    std::string all;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, (size_t)n);
    return all;
  }
  TempDir dir;
};

TEST_F(LogTest, UnregisteredLevelsAreDroppedEverywhere) {
  ASSERT_EQ(0, log_addlevel("MAIN", 0, 1, 0, 0, ""));
  ASSERT_EQ(0, log_create_fifo(dir.file("fifo").c_str()));
  int reader = open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  log_write("SERVER", "hidden\n");
  log_write("MAIN", "shown %d\n", 7);
  ASSERT_EQ(1u, shown.size());
  EXPECT_EQ("MAIN|shown 7\n", shown[0]);
  EXPECT_EQ(std::string("shown 7\n\0", 9), drain_fifo(reader));
  close(reader);
}

TEST_F(LogTest, LevelFileHasTimestampAndAppendContinuesTheLine) {
  std::string f = dir.file("main.log");
  ASSERT_EQ(0, log_addlevel("GPP", 1, 0, 0, 0, f.c_str()));
  ASSERT_EQ(0, log_addlevel("HW", 1, 0, 0, 0, f.c_str())); // shares the file
  log_write("GPP", "a=%d", 1);
  log_append("GPP", " b=2\n");
  log_write("HW", "hw\n");
  std::string text = read_file(f);
  // "dd/mm/YYYY HH:MM:SS a=1 b=2\n" then the shared level's line.
  ASSERT_GE(text.size(), 20u);
  EXPECT_EQ('/', text[2]);
  EXPECT_EQ(" a=1 b=2\n", text.substr(19, 9));
  EXPECT_NE(std::string::npos, text.find(" hw\n", 28));
  EXPECT_TRUE(shown.empty()); // not displayed
}

TEST_F(LogTest, ErrorsGoToErrorFileWithColonAndAreCounted) {
  std::string f = dir.file("errors");
  write_file(f, "old content\n");
  ASSERT_EQ(0, log_seterror(1, 1, 0, 0, f.c_str()));
  int before = log_num_errors();
  log_error("broken %s\n", "thing");
  EXPECT_EQ(before + 1, log_num_errors());
  std::string text = read_file(f);
  EXPECT_EQ(std::string::npos, text.find("old content")); // truncated at start
  EXPECT_EQ(":broken thing\n", text.substr(19));
  ASSERT_EQ(1u, shown.size());
  EXPECT_EQ("E:ERROR|broken thing\n", shown[0]);
}

TEST_F(LogTest, ErrorFileKeepsBelowItsCapAndKeepsTheOldLines) {
  std::string f = dir.file("errors");
  ASSERT_EQ(0, log_seterror(1, 0, 0, 200, f.c_str()));
  for (int i = 0; i < 20; ++i) log_error("error line number %02d\n", i);
  std::string now = read_file(f), old = read_file(f + ".old");
  EXPECT_LE(now.size(), 200u);
  EXPECT_NE(std::string::npos, now.find("number 19"));
  EXPECT_FALSE(old.empty());
}

TEST_F(LogTest, OverlongMessageIsCutNotOverflowed) {
  ASSERT_EQ(0, log_addlevel("MAIN", 0, 1, 0, 0, ""));
  std::string big(3 * LOG_MSG_MAX, 'x');
  log_write("MAIN", "%s", big.c_str());
  ASSERT_EQ(1u, shown.size());
  EXPECT_EQ(size_t(LOG_MSG_MAX - 1), shown[0].size() - strlen("MAIN|"));
}

TEST_F(LogTest, AtMostTwentyFiveLevels) {
  for (int i = 0; i < LOG_MAX_LEVELS; ++i)
    ASSERT_EQ(0, log_addlevel(std::string("L").append(std::to_string(i)).c_str(), 0, 1, 0, 0, ""));
  EXPECT_EQ(-1, log_addlevel("ONE_TOO_MANY", 0, 1, 0, 0, ""));
  log_write("ONE_TOO_MANY", "x\n");
  EXPECT_TRUE(shown.empty());
}

TEST_F(LogTest, FifoWithoutReaderDropsRecordsOnceFullAndLoggingGoesOn) {
  ASSERT_EQ(0, log_addlevel("MAIN", 0, 1, 0, 0, ""));
  ASSERT_EQ(0, log_create_fifo(dir.file("fifo").c_str()));
  std::string line(1000, 'y');
  for (int i = 0; i < 200; ++i) log_write("MAIN", "%s\n", line.c_str()); // > 64 KiB pipe
  EXPECT_EQ(200u, shown.size());
  // A reader that comes later finds whole records only, each ending in NUL.
  int reader = open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  std::string all = drain_fifo(reader);
  close(reader);
  ASSERT_FALSE(all.empty());
  EXPECT_LT(all.size(), 200u * 1002);
  EXPECT_EQ(0u, all.size() % 1002);
  EXPECT_EQ('\0', all.back());
}

TEST_F(LogTest, ExistingFifoIsReusedAndBadPathFails) {
  ASSERT_EQ(0, log_create_fifo(dir.file("fifo").c_str()));
  EXPECT_EQ(0, log_create_fifo(dir.file("fifo").c_str()));
  EXPECT_EQ(-1, log_create_fifo(dir.file("missing/dir/fifo").c_str()));
}

} // namespace
