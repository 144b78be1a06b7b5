// Runs the real daemon in a sandbox root.
#include "corvid_daemon.h"

#include <sys/stat.h>

namespace {

using namespace link_test;

class CorvidProcess : public ::testing::Test {
protected:
  Corvid d;
  const TempDir& root = d.root;
};

TEST_F(CorvidProcess, FreshRootGetsItsFilesAndSigtermStopsWithinOneSecond) {
  ASSERT_TRUE(d.start()) << d.output();
  ASSERT_TRUE(d.wait_for_output("Serial:CXXXXXXX"));
  EXPECT_NE(std::string::npos, d.output().find("TQ-70 Corvid arch:arm ver: 0.4.0\n"));
  for (const char* f : {"opt/cfg/public", "opt/cfg/public_default", "opt/cfg/secret"})
    EXPECT_TRUE(std::filesystem::exists(root.file(f))) << f;
  EXPECT_EQ(read_file(root.file("opt/cfg/public")), read_file(root.file("opt/cfg/public_default")));
  struct stat st;
  ASSERT_EQ(0, stat(root.file("var/log/pw62corvid").c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // Version files are missing in a fresh root: logged, start-up goes on.
  EXPECT_NE(std::string::npos, read_file(root.file("errors")).find("Cannot get version - /etc/ver!"));

  std::this_thread::sleep_for(milliseconds(100));
  auto t0 = steady_clock::now();
  kill(d.pid, SIGTERM);
  kill(d.pid, SIGTERM); // a second request does no harm
  EXPECT_EQ(0, d.wait_exit(seconds(1)));
  EXPECT_LT(steady_clock::now() - t0, seconds(1));
}

TEST_F(CorvidProcess, SigtermDuringStartUpStillEndsInOrder) {
  d.spawn(d.args(), true);
  kill(d.pid, SIGTERM);
  EXPECT_EQ(0, d.wait_exit(seconds(2)));
  // Start-up still ran to its end before the orderly stop.
  EXPECT_TRUE(std::filesystem::exists(root.file("var/log/pw62corvid")));
}

TEST_F(CorvidProcess, SandboxedStopNeverRunsHostCommands) {
  // A plain stop runs neither reboot nor power-off, even where they exist
  // under the root.
  write_file(root.file("sbin/reboot"), "#!/bin/sh\ntouch \"$0.ran\"\n");
  chmod(root.file("sbin/reboot").c_str(), 0755);
  ASSERT_TRUE(d.start()) << d.output();
  kill(d.pid, SIGINT);
  EXPECT_EQ(0, d.wait_exit(seconds(1)));
  EXPECT_FALSE(std::filesystem::exists(root.file("sbin/reboot.ran")));
}

TEST_F(CorvidProcess, MissingRootArgumentIsAUsageError) {
  d.spawn({"-n", "-r"});
  EXPECT_EQ(2, d.wait_exit(seconds(2)));
  EXPECT_NE(std::string::npos, d.output().find("usage:"));
}

} // namespace
