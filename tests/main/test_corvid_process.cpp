// Runs the real daemon in a sandbox root.
#include "corvid_daemon.h"

#include <sys/stat.h>

namespace {

using namespace link_test;

class CorvidProcess : public ::testing::Test {
protected:
  Corvid d;
  // Declared after d so that d, and with it its TempDir, exists when this alias is bound.
  const TempDir& root = d.root;
};

TEST_F(CorvidProcess, FreshRootGetsItsFilesAndSigtermStopsWithinOneSecond) {
  ASSERT_TRUE(d.start()) << d.output();
  // Waiting for the serial line makes sure start-up has finished before the files are checked.
  ASSERT_TRUE(d.wait_for_output("Serial:CXXXXXXX"));
  EXPECT_NE(std::string::npos, d.output().find("TQ-70 Corvid arch:arm ver: 0.4.0\n"));
  for (const char* f : {"opt/cfg/public", "opt/cfg/public_default", "opt/cfg/secret"})
    EXPECT_TRUE(std::filesystem::exists(root.file(f))) << f;
  // A fresh root's public configuration starts as a copy of the defaults.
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
  // Measured apart from wait_exit, so the check holds even if wait_exit returns late.
  EXPECT_LT(steady_clock::now() - t0, seconds(1));
}

TEST_F(CorvidProcess, SigtermDuringStartUpStillEndsInOrder) {
  d.spawn(d.args(), true);
  // The signal comes right after spawn, while start-up is still running.
  kill(d.pid, SIGTERM);
  EXPECT_EQ(0, d.wait_exit(seconds(2)));
  // Start-up still ran to its end before the orderly stop.
  EXPECT_TRUE(std::filesystem::exists(root.file("var/log/pw62corvid")));
}

TEST_F(CorvidProcess, SandboxedStopNeverRunsHostCommands) {
  // A plain stop runs neither reboot nor power-off, even where they exist
  // under the root.
  write_file(root.file("sbin/reboot"), "#!/bin/sh\ntouch \"$0.ran\"\n");
  // If the stop ran this script, it would leave sbin/reboot.ran beside it.
  chmod(root.file("sbin/reboot").c_str(), 0755);
  ASSERT_TRUE(d.start()) << d.output();
  kill(d.pid, SIGINT);
  EXPECT_EQ(0, d.wait_exit(seconds(1)));
  EXPECT_FALSE(std::filesystem::exists(root.file("sbin/reboot.ran")));
}

TEST_F(CorvidProcess, MissingRootArgumentIsAUsageError) {
  // "-r" as the last word has no value, so the daemon must exit with status 2 before doing
  // anything.
  d.spawn({"-n", "-r"});
  EXPECT_EQ(2, d.wait_exit(seconds(2)));
  EXPECT_NE(std::string::npos, d.output().find("usage:"));
}

// Each row: a command line (after "-r ROOT" unless it names its own), the
// exit status, and where the usage goes.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  bool on_stdout;
  // Empty means the usage is the very first thing printed.
  const char* reason; // the line before the usage, or ""
};

TEST(CorvidCommandLine, HelpAndBadOptionsPrintTheUsageAndTouchNothing) {
  const UsageCase cases[] = {
      {"Help", {"-h"}, 0, true, ""},
      {"LongHelp", {"--help"}, 0, true, ""},
      {"HelpAfterOthers", {"-n", "-p", "0", "-h"}, 0, true, ""},
      {"UnknownOption", {"-x"}, 2, false, "corvid: unknown option '-x'"},
      {"UnknownLongOption", {"--verbose"}, 2, false, "corvid: unknown option '--verbose'"},
      {"StrayArgument", {"-n", "now"}, 2, false, "corvid: unexpected argument 'now'"},
      {"PortWithoutValue", {"-p"}, 2, false, "corvid: option -p needs a value"},
      {"PortNotANumber", {"-p", "44x"}, 2, false, "corvid: unusable value '44x' for option -p"},
      {"PortTooLarge", {"-u", "65536"}, 2, false, "corvid: unusable value '65536' for option -u"},
      {"AnnounceNotAnAddress", {"-a", "everyone"}, 2, false, "corvid: unusable value 'everyone' for option -a"},
      {"RelativeRoot", {"-r", "relative/dir"}, 2, false, "corvid: unusable value 'relative/dir' for option -r"},
      {"RootWithoutValue", {"-n", "-r"}, 2, false, "corvid: option -r needs a value"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // Output files sit beside the root, not inside it, so the emptiness check at the end sees only
    // what the daemon wrote.
    std::string out = root.path() + ".stdout", err = root.path() + ".stderr";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Kills the child if the test process dies first.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      // The cases that give their own -r come after this one.
      std::vector<std::string> args = {CORVID_BIN, "-r", root.path()};
      args.insert(args.end(), c.args.begin(), c.args.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // 127 marks a failed exec, which would then fail the status check.
      _exit(127);
    }
    int status = 0;
    bool ended = false;
    // 500 polls of 10 ms each give the child up to 5 s.
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(milliseconds(10));
    }
    if (!ended) { // a daemon started where none should
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "still running after 5 s";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(c.status, WEXITSTATUS(status));
    std::string shown = read_file(c.on_stdout ? out : err), other = read_file(c.on_stdout ? err : out);
    // Position 0 means the reason line, if any, then the usage open the output, with nothing
    // printed before them.
    EXPECT_EQ(0u, shown.find(std::string(c.reason) + (c.reason[0] ? "\n" : "") + "usage: corvid ")) << shown;
    EXPECT_NE(std::string::npos, shown.find("-h, --help"));
    EXPECT_EQ("", other);
    EXPECT_TRUE(std::filesystem::is_empty(root.path())) << "the root was touched";
    // These files are outside the TempDir, so they are removed by hand.
    unlink(out.c_str());
    unlink(err.c_str());
  }
}

} // namespace
