// The firmware round trip a person makes: a directory packed (and signed)
// by our packaging script, sent by `tq70ctl upgrade` to a real corvid,
// staged as it was, committed; and the refusals tq70ctl reports.
#include "corvid_daemon.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace link_test;

namespace {

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs a program with args and extra environment; its exit code and output.
Outcome run(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  TempDir tmp;
  std::string out = tmp.file("out"), err = tmp.file("err");
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Output goes to files, not pipes, so nothing has to be read while the child runs; both files
  // are read only after waitpid.
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    // execve does not search PATH, so args[0] must be a path to the program; 127 is returned when
    // it cannot be started.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  Outcome r;
  // A signal ends the program with 128 plus the signal number, as a shell reports it, so a crash
  // never looks like a clean exit code.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// A repeatable byte pattern: the seed keeps files apart, and the i/251 term stops the bytes from
// repeating every 256.
std::string content(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = (char)((i * 131 + seed * 7 + i / 251) & 0xFF);
  return s;
}

// Every entry below dir: relative path, kind, permission bits and content.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> t;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    // lstat records a symlink as itself: neither a directory nor a regular file, so it shows as
    // "file" with its mode and no content.
    lstat(e.path().c_str(), &st);
    std::string rel = fs::relative(e.path(), dir).string();
    char mode[16];
    snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    t[rel] = std::string(S_ISDIR(st.st_mode) ? "dir " : "file ") + mode + " " +
             (S_ISREG(st.st_mode) ? read_file(e.path()) : "");
  }
  return t;
}

// Each test gets a fresh work directory and instrument; members are initialised in declaration
// order, so work and corvid must stay above the paths built from them.
class Upgrade : public ::testing::Test {
protected:
  TempDir work;
  Corvid corvid;
  std::string source = work.file("firmware");
  std::string staging = corvid.root.path() + "/opt/aux/nand";
  std::string key_dir = work.file("keys");

  void SetUp() override {
    fs::create_directories(source + "/usr/bin");
    fs::create_directories(source + "/opt/fw/data/sounds/alarm");
    fs::create_directories(source + "/var/empty_dir");
    write_file(source + "/usr/bin/corvid", content(130000, 1)); // three blocks of 48000
    fs::permissions(source + "/usr/bin/corvid", fs::perms(0755));
    write_file(source + "/opt/fw/data/sounds/alarm/horn.au", content(777, 2));
    write_file(source + "/opt/fw/data/empty", "");
    const std::string& r = corvid.root.path();
    // The aux directory stands for the mounted firmware partition: RefusalsAreReported removes it
    // to get the erase refused.
    fs::create_directories(r + "/opt/aux");
    fs::create_directories(r + "/usr/sbin");
    // A committed upgrade is judged by the do_update line that expect_committed reads from
    // var/fw_env.log under the same root.
    fs::copy_file(TQ70_FW_SETENV, r + "/usr/sbin/fw_setenv");
    fs::create_directories(key_dir);
  }

  Outcome package(const std::string& out, const std::string& key = "") {
    std::vector<std::string> args = {"/bin/bash", TQ70_FW_PACKAGE};
    // "-k key" must come before the positional source directory and output file.
    if (!key.empty()) args.insert(args.end(), {"-k", key});
    args.insert(args.end(), {source, out});
    // The signing tool's path reaches the script through TQ70_FWSIGN.
    return run(args, {std::string("TQ70_FWSIGN=") + TQ70_FWSIGN});
  }
  Outcome upgrade(const std::string& file) {
    return run({TQ70CTL_BIN, "--port", std::to_string(corvid.port), "upgrade", file});
  }
  // A key pair; the public half installed on the instrument when asked.
  std::string keys(const std::string& name, bool install) {
    // Both halves go in key_dir; the returned secret key is what package() signs with.
    std::string sk = key_dir + "/" + name + ".key", pk = key_dir + "/" + name + ".pub";
    Outcome k = run({TQ70_FWSIGN, "keygen", sk, pk});
    EXPECT_EQ(0, k.code) << k.err;
    if (install) {
      fs::create_directories(corvid.root.path() + "/opt/cfg");
      fs::copy_file(pk, corvid.root.path() + "/opt/cfg/firmware_key.pub");
    }
    return sk;
  }
  // Commits means: exit 0, the acceptance message, progress reaching 100% on stderr, a staged tree
  // equal to the source in layout, modes and bytes, the boot flag set, and the instrument exiting
  // 0 within 15 s.
  void expect_committed(const Outcome& r) {
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("upgrade accepted")) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("100%")) << r.err;
    EXPECT_EQ(tree(source), tree(staging));
    EXPECT_EQ("do_update 1\n", read_file(corvid.root.path() + "/var/fw_env.log"));
    EXPECT_EQ(0, corvid.wait_exit(milliseconds(15000))) << "the instrument restarts";
  }
};

} // namespace

// No public key is installed on the instrument, so it stages an unsigned package but reports it as
// not verified.
TEST_F(Upgrade, UnsignedPackageRoundTripWithoutAKey) {
  std::string pkg = work.file("fw.tar");
  Outcome p = package(pkg);
  ASSERT_EQ(0, p.code) << p.err;
  ASSERT_TRUE(corvid.start()) << corvid.output();
  expect_committed(upgrade(pkg));
  EXPECT_NE(std::string::npos, corvid.output().find("not verified")) << corvid.output();
}

TEST_F(Upgrade, SignedPackageRoundTripAndRefusedPackages) {
  // Only the "ours" public key reaches the instrument; "theirs" signs a package it must refuse.
  std::string sk = keys("ours", true), foreign = keys("theirs", false);
  std::string good = work.file("good.tar"), unsigned_pkg = work.file("unsigned.tar"), other = work.file("other.tar");
  ASSERT_EQ(0, package(good, sk).code);
  ASSERT_EQ(0, package(unsigned_pkg).code);
  ASSERT_EQ(0, package(other, foreign).code);
  // The signing tool's own verify shows the packages are as intended, so a later refusal comes
  // from the instrument and not from packaging.
  Outcome v = run({TQ70_FWSIGN, "verify", key_dir + "/ours.pub", good});
  EXPECT_EQ(0, v.code) << v.err;
  EXPECT_NE(0, run({TQ70_FWSIGN, "verify", key_dir + "/ours.pub", other}).code);

  ASSERT_TRUE(corvid.start()) << corvid.output();
  // Exit 4 with the same message for missing and foreign signatures, and no fw_env.log, so nothing
  // was committed.
  for (const std::string& refused : {unsigned_pkg, other}) {
    Outcome r = upgrade(refused);
    EXPECT_EQ(4, r.code) << refused << "\n" << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("flash refused by the instrument: unsigned, tampered")) << r.err;
    EXPECT_FALSE(fs::exists(corvid.root.path() + "/var/fw_env.log"));
  }
  // After two refusals the instrument still accepts a good package.
  expect_committed(upgrade(good));
}

TEST_F(Upgrade, RefusalsAreReported) {
  // Without the firmware partition the erase is refused.
  fs::remove_all(corvid.root.path() + "/opt/aux");
  std::string pkg = work.file("fw.tar");
  ASSERT_EQ(0, package(pkg).code);
  ASSERT_TRUE(corvid.start()) << corvid.output();
  Outcome r = upgrade(pkg);
  EXPECT_EQ(4, r.code);
  EXPECT_NE(std::string::npos, r.err.find("erase refused by the instrument: its firmware partition is not mounted"))
      << r.err;
  // A file that is not a tar archive fails at its first block.
  fs::create_directories(corvid.root.path() + "/opt/aux");
  std::string junk = work.file("junk.bin");
  write_file(junk, content(5000, 3));
  r = upgrade(junk);
  EXPECT_EQ(4, r.code);
  EXPECT_NE(std::string::npos, r.err.find("block 0 refused by the instrument: damaged archive")) << r.err;
  // Exit 2 marks a connection failure, apart from the 4 of a refusal.
  EXPECT_EQ(2, run({TQ70CTL_BIN, "--port", "1", "upgrade", pkg}).code); // nobody there
}

TEST_F(Upgrade, PackagingRefusesWhatTheInstrumentWouldNotStage) {
  // The symlink is refused by the script with exit 1, and it leaves no output file behind.
  fs::create_symlink("/etc/passwd", source + "/usr/bin/link");
  Outcome p = package(work.file("fw.tar"));
  EXPECT_EQ(1, p.code);
  EXPECT_NE(std::string::npos, p.err.find("neither a regular file nor a directory")) << p.err;
  EXPECT_FALSE(fs::exists(work.file("fw.tar")));
}
