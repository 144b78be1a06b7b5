/*
 * Checks where the logger sends each message and what each destination receives: the display,
 * per-level files, the error file and a FIFO. Before each test the fixture closes the log, empties
 * `shown` and redirects display output into `collect`, so assertions can compare what would have
 * been printed as plain strings. `TearDown` removes the redirect, sets the error settings to zero
 * flags and an empty path, and closes the log, so no level, file or FIFO carries over to the next
 * test. `StalledStdout` keeps the real standard output but points it at a tiny pipe, to study a
 * reader that falls behind.
 */
#include "log/log.h"
#include "temp_dir.h"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Collects what the log shows instead of printing it.
std::vector<std::string> shown;
// Records each displayed message as level and text joined by a bar, prefixed with E: when flagged
// as an error. For example, an error "x\n" is stored as "E:ERROR|x\n". It always returns 1.
int collect(const char* level, int is_error, const char* text) {
  shown.push_back(std::string(is_error ? "E:" : "") + level + "|" + text);
  return 1;
}

class LogTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Closing before redirecting clears any level or file an earlier test left open.
    log_close();
    shown.clear();
    log_redirect(collect);
  }
  void TearDown() override {
    log_redirect(nullptr);
    log_seterror(0, 1, 0, 0, "");
    log_close();
  }
  // Reads until `read` returns 0 or fails. With the reader opened `O_NONBLOCK`, an empty pipe ends
  // the loop with `EAGAIN` instead of blocking the test.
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
  // The reader must exist before the writes below so their records stay in the pipe for
  // `drain_fifo`.
  int reader = open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  log_write("SERVER", "hidden\n");
  log_write("MAIN", "shown %d\n", 7);
  ASSERT_EQ(1u, shown.size());
  EXPECT_EQ("MAIN|shown 7\n", shown[0]);
  // Only the `MAIN` record reaches the FIFO, and each FIFO record ends in a NUL byte, hence the
  // nine-byte expected string.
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
  // The timestamp "dd/mm/YYYY HH:MM:SS" takes 19 bytes. `log_append` continues the `GPP` line with
  // " b=2\n" and no second timestamp.
  EXPECT_EQ(" a=1 b=2\n", text.substr(19, 9));
  // The `HW` line starts after the first line's 28 bytes and carries its own timestamp.
  EXPECT_NE(std::string::npos, text.find(" hw\n", 28));
  EXPECT_TRUE(shown.empty()); // not displayed
}

TEST_F(LogTest, ErrorsGoToErrorFileWithColonAndAreCounted) {
  std::string f = dir.file("errors");
  write_file(f, "old content\n");
  // Setting up the error file discards its earlier content, as the check below shows.
  ASSERT_EQ(0, log_seterror(1, 1, 0, 0, f.c_str()));
  int before = log_num_errors();
  log_error("broken %s\n", "thing");
  EXPECT_EQ(before + 1, log_num_errors());
  std::string text = read_file(f);
  EXPECT_EQ(std::string::npos, text.find("old content")); // truncated at start
  // Error lines put a colon after the timestamp where level lines put a space.
  EXPECT_EQ(":broken thing\n", text.substr(19));
  ASSERT_EQ(1u, shown.size());
  EXPECT_EQ("E:ERROR|broken thing\n", shown[0]);
}

TEST_F(LogTest, ErrorFileKeepsBelowItsCapAndKeepsTheOldLines) {
  std::string f = dir.file("errors");
  // With a 200-byte cap, twenty lines of 41 bytes each (820 in all) overflow the file several
  // times, so older lines must move to the ".old" copy.
  ASSERT_EQ(0, log_seterror(1, 0, 0, 200, f.c_str()));
  for (int i = 0; i < 20; ++i) log_error("error line number %02d\n", i);
  std::string now = read_file(f), old = read_file(f + ".old");
  EXPECT_LE(now.size(), 200u);
  EXPECT_NE(std::string::npos, now.find("number 19"));
  EXPECT_FALSE(old.empty());
}

TEST_F(LogTest, OverlongMessageIsCutNotOverflowed) {
  ASSERT_EQ(0, log_addlevel("MAIN", 0, 1, 0, 0, ""));
  // Three times `LOG_MSG_MAX` bytes of x must reach the display cut to `LOG_MSG_MAX - 1` bytes of
  // text.
  std::string big(3 * LOG_MSG_MAX, 'x');
  log_write("MAIN", "%s", big.c_str());
  ASSERT_EQ(1u, shown.size());
  EXPECT_EQ(size_t(LOG_MSG_MAX - 1), shown[0].size() - strlen("MAIN|"));
}

TEST_F(LogTest, AtMostTwentyFiveLevels) {
  // Fills all `LOG_MAX_LEVELS` slots with the names L0, L1 and so on.
  for (int i = 0; i < LOG_MAX_LEVELS; ++i)
    ASSERT_EQ(0, log_addlevel(std::string("L").append(std::to_string(i)).c_str(), 0, 1, 0, 0, ""));
  EXPECT_EQ(-1, log_addlevel("ONE_TOO_MANY", 0, 1, 0, 0, ""));
  // A level that was refused is not registered, so writing to it displays nothing.
  log_write("ONE_TOO_MANY", "x\n");
  EXPECT_TRUE(shown.empty());
}

TEST_F(LogTest, FifoWithoutReaderDropsRecordsOnceFullAndLoggingGoesOn) {
  ASSERT_EQ(0, log_addlevel("MAIN", 0, 1, 0, 0, ""));
  ASSERT_EQ(0, log_create_fifo(dir.file("fifo").c_str()));
  std::string line(1000, 'y');
  // 200 records of 1002 bytes each (1000 y, newline, NUL) far exceed what the pipe holds with no
  // reader, yet the display still gets every one.
  for (int i = 0; i < 200; ++i) log_write("MAIN", "%s\n", line.c_str()); // > 64 KiB pipe
  EXPECT_EQ(200u, shown.size());
  // A reader that comes later finds whole records only, each ending in NUL.
  int reader = open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  std::string all = drain_fifo(reader);
  close(reader);
  ASSERT_FALSE(all.empty());
  EXPECT_LT(all.size(), 200u * 1002);
  // Records are dropped whole: the total is a multiple of 1002 bytes and short of all 200 records.
  EXPECT_EQ(0u, all.size() % 1002);
  EXPECT_EQ('\0', all.back());
}

TEST_F(LogTest, ExistingFifoIsReusedAndBadPathFails) {
  ASSERT_EQ(0, log_create_fifo(dir.file("fifo").c_str()));
  // Creating a FIFO where one already exists succeeds; a path under a nonexistent directory
  // returns -1.
  EXPECT_EQ(0, log_create_fifo(dir.file("fifo").c_str()));
  EXPECT_EQ(-1, log_create_fifo(dir.file("missing/dir/fifo").c_str()));
}

// Each row: what a message carries and how every destination shows it.
struct EscapeCase {
  // `in` is the logged message; `shown` is what the display, the level file and error file after
  // their timestamps, and each FIFO record must carry.
  const char* name;
  std::string in, shown;
};

TEST_F(LogTest, NonPrintableBytesAreEscapedInEveryDestination) {
  // Printable ASCII, tab, valid UTF-8 and the final newline pass through unchanged. Other control
  // bytes, DEL, C1 controls written as UTF-8, and invalid or cut-off UTF-8 become \xNN escapes. A
  // backslash is doubled, and an inner CR or LF becomes \r or \n, so one message always stays on
  // one line.
  const EscapeCase cases[] = {
      {"PlainText", "plain text: 12 %\n", "plain text: 12 %\n"},
      {"TerminalEscape", "method \x1b[31mred\x1b[0m\n", "method \\x1b[31mred\\x1b[0m\n"},
      {"ForgedLine", "name a\rb\nERROR: forged\n", "name a\\rb\\nERROR: forged\n"},
      {"BellAndDelete", "bell\x07 del\x7f nul-free\n", "bell\\x07 del\\x7f nul-free\n"},
      {"Backslash", "back\\x1b\n", "back\\\\x1b\n"},
      {"Utf8Kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa1\n", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa1\n"},
      {"C1ControlAsUtf8", "c1 \xc2\x9b" "2J\n", "c1 \\xc2\\x9b" "2J\n"},
      {"InvalidUtf8", "\xff\xfe\xc0\xaf\xed\xa0\x80\n", "\\xff\\xfe\\xc0\\xaf\\xed\\xa0\\x80\n"},
      {"CutUtf8AtTheEnd", "ab\xe2\x82", "ab\\xe2\\x82"},
      {"TabKept", "a\tb\n", "a\tb\n"},
      {"OnlyTheLastNewlineStays", "x\n\n", "x\\n\n"},
  };
  std::string file = dir.file("main.log"), errors = dir.file("errors");
  ASSERT_EQ(0, log_addlevel("MAIN", 1, 1, 0, 0, file.c_str()));
  ASSERT_EQ(0, log_seterror(1, 1, 0, 0, errors.c_str()));
  ASSERT_EQ(0, log_create_fifo(dir.file("fifo").c_str()));
  int reader = open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    shown.clear();
    // Each case starts from empty files so that `substr(19)` sees only this case's line.
    // `std::min` keeps `substr` from throwing if a file is shorter than a timestamp.
    truncate(file.c_str(), 0);
    truncate(errors.c_str(), 0);
    log_write("MAIN", "%s", c.in.c_str());
    log_error("%s", c.in.c_str());
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ("MAIN|" + c.shown, shown[0]);
    EXPECT_EQ("E:ERROR|" + c.shown, shown[1]);
    std::string in_file = read_file(file), in_errors = read_file(errors);
    EXPECT_EQ(" " + c.shown, in_file.substr(std::min<size_t>(19, in_file.size())));
    EXPECT_EQ(":" + c.shown, in_errors.substr(std::min<size_t>(19, in_errors.size())));
    // Both writes reach the FIFO in the order made, each record followed by NUL.
    EXPECT_EQ(c.shown + '\0' + c.shown + '\0', drain_fifo(reader));
  }
  close(reader);
}

TEST_F(LogTest, OverlongMessageIsCutWholeAndKeepsItsNewline) {
  ASSERT_EQ(0, log_addlevel("MAIN", 0, 1, 0, 0, ""));
  struct {
    // For 3000 ESC bytes, each escape takes four bytes, so the text fits before escaping but not
    // after. The kept text must be whole units plus the newline, within seven bytes of
    // `LOG_MSG_MAX - 1`.
    std::string body, unit; // what is logged, and how its last byte shows
  } cases[] = {
      {std::string(3000, '\x1b'), "\\x1b"}, // fits before escaping, not after
      {std::string(3 * LOG_MSG_MAX, 'x'), "x"}, // does not fit at all
  };
  for (auto& c : cases) {
    shown.clear();
    log_write("MAIN", "%s\n", c.body.c_str());
    ASSERT_EQ(1u, shown.size());
    std::string text = shown[0].substr(strlen("MAIN|"));
    EXPECT_LE(text.size(), size_t(LOG_MSG_MAX - 1));
    EXPECT_GT(text.size(), size_t(LOG_MSG_MAX - 8));
    ASSERT_EQ('\n', text.back());
    EXPECT_EQ(0u, (text.size() - 1) % c.unit.size()) << "no escape is cut in half";
    EXPECT_EQ(c.unit + "\n", text.substr(text.size() - c.unit.size() - 1));
  }
}

// Standard output led into a pipe whose reader stops reading.
class StalledStdout : public LogTest {
protected:
  // `saved` holds a duplicate of the real standard output; `pipe_fd` is the pipe now on descriptor
  // 1. -1 marks a descriptor as already closed, so `restore` can run after the test body has
  // closed some of them.
  int saved = -1, pipe_fd[2] = {-1, -1};
  void SetUp() override {
    LogTest::SetUp();
    // Removes the `collect` redirect so messages go to the real standard output, which is now the
    // pipe.
    log_redirect(nullptr);
    ASSERT_EQ(0, pipe(pipe_fd));
    // This is Linux's `F_SETPIPE_SZ`. At 4096 bytes, the pipe fills after about 38 lines of 106
    // bytes.
    fcntl(pipe_fd[0], F_SETPIPE_SZ, 4096); // the smallest pipe there is
    // Pending stdio output must go to the real standard output before descriptor 1 is swapped.
    fflush(stdout);
    saved = dup(1);
    dup2(pipe_fd[1], 1);
  }
  void restore() {
    if (saved >= 0) {
      dup2(saved, 1);
      close(saved);
    }
    for (int& fd : pipe_fd)
      if (fd >= 0) close(fd), fd = -1;
    saved = -1;
  }
  void TearDown() override {
    restore();
    LogTest::TearDown();
  }
};

TEST_F(StalledStdout, LoggingGoesOnAndDroppedLinesAreCounted) {
  ASSERT_EQ(0, log_addlevel("MAIN", 0, 1, 0, 0, ""));
  std::string errors = dir.file("errors");
  ASSERT_EQ(0, log_seterror(1, 0, 0, 0, errors.c_str()));
  // The dropped count accumulates across tests, so only the difference belongs to this test.
  unsigned long dropped_before = log_num_dropped();
  std::string line(100, 'z');
  // Far more than the pipe and the writer's queue hold; a logger that
  // waited for the reader would never finish.
  auto logger = std::async(std::launch::async, [&] {
    for (int i = 0; i < 5000; ++i) log_write("MAIN", "%04d %s\n", i, line.c_str());
  });
  // The reader has not started yet, so a logger blocked on the full pipe would still be running
  // when the 3 s wait ends.
  bool finished = logger.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  unsigned long dropped = log_num_dropped() - dropped_before;
  // The reader catches up: what reached it is whole lines in order, and
  // the count of what was lost.
  std::string got;
  auto reader = std::async(std::launch::async, [&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
  });
  logger.wait();
  log_flush(); // the queue has room again
  log_write("MAIN", "after the stall\n");
  log_flush();
  dup2(saved, 1); // the reader sees the end of its pipe
  close(saved);
  // Setting these to -1 keeps `restore` from closing them again. Once `pipe_fd[1]` is closed, no
  // write end remains and the reader's `read` returns 0.
  saved = -1;
  close(pipe_fd[1]);
  pipe_fd[1] = -1;
  reader.wait();

  EXPECT_TRUE(finished) << "a logging thread waited for the reader";
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, 5000u);
  EXPECT_NE(std::string::npos, got.find("after the stall\n"));
  // The count comes in one note or more, each after output flowed again.
  auto noted = [](const std::string& text) {
    unsigned long sum = 0;
    const std::string tail = " lines of standard output and error dropped";
    for (size_t at = 0; (at = text.find(tail, at)) != std::string::npos; at += tail.size()) {
      size_t start = text.rfind("log: ", at);
      if (start != std::string::npos) sum += strtoul(text.c_str() + start + 5, nullptr, 10);
    }
    return sum;
  };
  EXPECT_EQ(dropped, noted(got));
  EXPECT_EQ(dropped, noted(read_file(errors)));
  EXPECT_EQ(0u, got.find("0000 zzz")) << "the first lines went out";
  int last = -1;
  bool in_order = true;
  // Each line starts with a four-digit counter before " zzz". Dropped lines leave gaps, but the
  // numbers must only increase.
  for (size_t at = 0; (at = got.find(" zzz", at)) != std::string::npos; at += 4) {
    int n = atoi(got.substr(at - 4, 4).c_str());
    in_order = in_order && n > last;
    last = n;
  }
  EXPECT_TRUE(in_order);
}

} // namespace
