// The firmware upgrade module in-process: a package staged as its blocks
// arrive, the checks of flash, hostile archives, the owner of an upload and
// the signature.
#include "etc/fw_sign.h"
#include "etc/fw_upgrade.h"
#include "etc/sysroot.h"
#include "fw_package.h"
#include "log_capture.h"
#include "temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace fw_test;

namespace {

// The session id that every helper uses as the upload's owner unless told otherwise.
constexpr uint32_t OWNER = 7;

// Lists every path under dir relative to it, one per line. A walk error stops the listing quietly,
// and a missing directory gives "". Comparing listings before and after shows any write anywhere
// in the tree.
std::string listing(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    out += fs::relative(it->path(), dir).string() + "\n";
  return out;
}

// Returns the permission bits including setuid, setgid and sticky, without following a final link.
// 0xFFFFFFFF marks a path that cannot be stat'ed, so no expected mode matches it.
unsigned mode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFF;
}

class FwUpgrade : public ::testing::Test {
protected:
  TempDir root;
  fw_upgrade_t fw;
  LogCapture log{{"FW_UPGR"}};
  std::string staging = root.path() + "/opt/aux/nand";

  void SetUp() override {
    // Points the module's absolute paths into the temp root, so "/opt/aux/nand" and
    // "/usr/sbin/fw_setenv" resolve inside it. TearDown sets it back to "/".
    ASSERT_EQ(0, sysroot_set(root.path().c_str()));
    fs::create_directories(root.path() + "/usr/sbin");
    // Flash runs this copied tool. The tests read what it recorded from var/fw_env.log.
    fs::copy_file(TQ70_FW_SETENV, root.path() + "/usr/sbin/fw_setenv");
    // Something outside the staging directory that a hostile entry could aim at.
    write_file(root.path() + "/opt/aux/keep", "kept");
    fw_init(&fw, "/opt/aux/nand");
  }
  void TearDown() override {
    fw_shut(&fw);
    sysroot_set("/");
  }

  // Sends every block; the reasons of the refused ones (0 for accepted).
  std::vector<int> send(const Upload& u, uint32_t owner = OWNER) {
    std::vector<int> reasons;
    for (size_t i = 0; i < u.blocks.size(); ++i) {
      int reason = -1;
      // reason starts at -1, so a call that leaves it unset is visible. Sending stops at the first
      // refusal, so the last element is the refusal's reason.
      fw_append(&fw, owner, (int)i, u.blocks[i].data(), (int)u.blocks[i].size(), &reason);
      reasons.push_back(reason);
      if (reason != FW_OK) break;
    }
    return reasons;
  }
  // fw_prepare starts a new upload owned by `owner` and empties the staging directory. Its reason
  // is returned.
  int erase(uint32_t owner = OWNER) {
    int reason = -1;
    fw_prepare(&fw, owner, &reason);
    return reason;
  }
  // Passes the scrambled flag and the checksum to fw_flash and returns its reason.
  int flash(uint32_t scrambled, uint32_t checksum, uint32_t owner = OWNER) {
    int reason = -1;
    fw_flash(&fw, owner, scrambled, checksum, &reason);
    return reason;
  }
  std::string outside() const { return listing(root.path()) ; }
  std::string env_log() const { return read_file(root.path() + "/var/fw_env.log"); }
};

// The package mixes directories, a file that spans several blocks, nested directories, an empty
// file, and a file whose parent directories the extractor must make itself.
const std::vector<TarEntry> multi_file = {
    {"./", '5', 0755},
    {"./bin/", '5', 0755},
    {"./bin/corvid", '0', 0755, pattern(100000, 1)}, // spans several blocks
    {"./etc/", '5', 0750},
    {"./etc/deep/er/still/", '5', 0700},
    {"./etc/deep/er/still/conf", '0', 0640, pattern(1000, 2)},
    {"./empty", '0', 0600, ""},
    {"./lib/implicit/parents.so", '0', 0644, pattern(513, 3)}, // its directories are not listed
};

// Checks contents and modes. 0750 and 0700 on directories show that a directory's own entry sets
// its mode.
void expect_staged(const std::string& staging) {
  EXPECT_EQ(pattern(100000, 1), read_file(staging + "/bin/corvid"));
  EXPECT_EQ(pattern(1000, 2), read_file(staging + "/etc/deep/er/still/conf"));
  EXPECT_EQ(pattern(513, 3), read_file(staging + "/lib/implicit/parents.so"));
  EXPECT_TRUE(fs::is_regular_file(staging + "/empty"));
  EXPECT_EQ(0u, fs::file_size(staging + "/empty"));
  EXPECT_EQ(0755u, mode_of(staging + "/bin/corvid"));
  EXPECT_EQ(0640u, mode_of(staging + "/etc/deep/er/still/conf"));
  EXPECT_EQ(0750u, mode_of(staging + "/etc"));
  EXPECT_EQ(0700u, mode_of(staging + "/etc/deep/er/still"));
}

} // namespace

// Block sizes from a word to the largest a frame carries: the package is
// staged byte for byte whatever the cut, and flash commits it.
TEST_F(FwUpgrade, MultiFilePackageIsStagedAndCommitted) {
  // 4 brings a 512-byte header in 128 pieces, and 500 cuts headers off-centre; 65520 is the
  // largest block.
  for (size_t block : {4ul, 500ul, 512ul, 4096ul, 48000ul, 65520ul}) {
    SCOPED_TRACE("block size " + std::to_string(block));
    // The erase at the start of each size empties what the previous size staged.
    ASSERT_EQ(FW_OK, erase());
    Upload u = scramble(tar_archive(multi_file), block);
    std::vector<int> reasons = send(u);
    EXPECT_EQ(std::vector<int>(u.blocks.size(), FW_OK), reasons);
    EXPECT_EQ(FW_COMPLETE, fw_state(&fw));
    // The module's running checksum over the received blocks must equal the Upload's checksum.
    EXPECT_EQ(u.checksum, fw_checksum(&fw));
    expect_staged(staging);
  }
  EXPECT_EQ(FW_OK, flash(1, fw_checksum(&fw)));
  EXPECT_EQ(FW_COMMITTED, fw_state(&fw));
  EXPECT_EQ("do_update 1\n", env_log());
  // With no key installed the flash goes ahead but is logged as unverified.
  EXPECT_TRUE(LogCapture::contains("Firmware packages are not verified"));
  // A committed upgrade waits for the restart: nobody empties it meanwhile.
  EXPECT_EQ(FW_BUSY, erase());
  expect_staged(staging);
}

// Every block is on disk when it is acknowledged: after each accepted block
// every staged file holds exactly the bytes of it received so far. The
// extractor is held up before each file (the free-space seam sleeps), so an
// acknowledgement that did not wait for the writing would be seen.
TEST_F(FwUpgrade, BlockIsWrittenBeforeItIsAcknowledged) {
  // The seam delays every file's creation by 20 ms. The -1 it returns skips the space check.
  fw.free_space = [](int) {
    usleep(20000);
    return -1LL; // unknown: no check
  };
  struct staged_t {
    std::string name, content;
    size_t data_at; // offset of its data in the package
  };
  std::vector<staged_t> files;
  std::vector<TarEntry> entries;
  size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    // Sizes are 0, 700, 20000, 2100, 2800 and 3500 bytes, each filled from its own pattern seed,
    // so f0 is empty.
    std::string content = pattern(i == 2 ? 20000 : 700 * (size_t)i, 20 + i);
    files.push_back({"f" + std::to_string(i), content, at + 512});
    entries.push_back({files.back().name, '0', 0644, content});
    // Each entry takes a 512-byte header plus its data rounded up to 512. f1's data starts at
    // 1024, and its 700 bytes occupy 1024, so f2's header is at 2048 and its data at 2560.
    at += 512 + (content.size() + 511) / 512 * 512;
  }
  std::string package = tar_archive(entries);
  ASSERT_EQ(FW_OK, erase());
  const size_t block = 1500;
  // 1500 is not a multiple of 512, so blocks end at varied points within headers and data.
  Upload u = scramble(package, block);
  for (size_t i = 0; i < u.blocks.size(); ++i) {
    int reason = -1;
    ASSERT_EQ(0, fw_append(&fw, OWNER, (int)i, u.blocks[i].data(), (int)u.blocks[i].size(), &reason));
    // Bytes received after block i, capped at the package size for the last block.
    size_t received = std::min(package.size(), (i + 1) * block);
    for (const staged_t& f : files) {
      std::string path = staging + "/" + f.name;
      // A header is taken whole: a file exists once its header has come.
      if (received < f.data_at) {
        EXPECT_FALSE(fs::exists(path)) << f.name << " after block " << i;
        continue;
      }
      // After block 1, 3000 bytes have arrived: f1 must be whole at 700 bytes, and f2 must hold
      // its first 440 bytes.
      size_t expected = std::min(f.content.size(), received - f.data_at);
      ASSERT_TRUE(fs::exists(path)) << f.name << " after block " << i;
      EXPECT_EQ(f.content.substr(0, expected), read_file(path)) << f.name << " after block " << i;
    }
  }
}

TEST_F(FwUpgrade, FlashChecksTheChecksumTheFlagAndTheEnd) {
  std::string package = tar_archive(multi_file);
  Upload u = scramble(package, 48000);
  ASSERT_EQ(FW_OK, erase());
  // All but the last block: the archive's end has not arrived.
  for (size_t i = 0; i + 1 < u.blocks.size(); ++i) {
    int reason;
    ASSERT_EQ(0, fw_append(&fw, OWNER, (int)i, u.blocks[i].data(), (int)u.blocks[i].size(), &reason));
  }
  // The checksum of all but the last block, used to try a flash too early.
  uint32_t partial = fw_checksum(&fw);
  // Flash before the archive's end is refused, and the upload stays receiving.
  EXPECT_EQ(FW_INCOMPLETE, flash(1, partial));
  EXPECT_EQ(FW_RECEIVING, fw_state(&fw));
  int reason;
  size_t last = u.blocks.size() - 1;
  ASSERT_EQ(0, fw_append(&fw, OWNER, (int)last, u.blocks[last].data(), (int)u.blocks[last].size(), &reason));
  // A checksum off by one bit is refused.
  EXPECT_EQ(FW_CHECKSUM, flash(1, u.checksum ^ 1));
  EXPECT_EQ(FW_CHECKSUM, flash(0, u.checksum)); // sent unscrambled
  // A client other than the owner cannot flash.
  EXPECT_EQ(FW_BUSY, flash(1, u.checksum, OWNER + 1));
  // None of the refused flashes reached the boot tool, and the state is still complete, so the
  // right flash succeeds.
  EXPECT_EQ("", env_log());
  EXPECT_EQ(FW_COMPLETE, fw_state(&fw));
  EXPECT_EQ(FW_OK, flash(1, u.checksum));
}

TEST_F(FwUpgrade, BlocksOutOfOrderOrOfBadLengthChangeNothing) {
  Upload u = scramble(tar_archive(multi_file), 4096);
  int reason;
  // Without an erase there is no upload to append to.
  EXPECT_EQ(-1, fw_append(&fw, OWNER, 0, u.blocks[0].data(), 4096, &reason));
  EXPECT_EQ(FW_NO_UPLOAD, reason); // no erase yet
  ASSERT_EQ(FW_OK, erase());
  // Block 1 before block 0 is a sequence error.
  EXPECT_EQ(-1, fw_append(&fw, OWNER, 1, u.blocks[1].data(), 4096, &reason));
  EXPECT_EQ(FW_SEQUENCE, reason);
  // Block 0 one byte short is refused for its length.
  EXPECT_EQ(-1, fw_append(&fw, OWNER, 0, u.blocks[0].data(), 4095, &reason));
  EXPECT_EQ(FW_LENGTH, reason);
  // The refused blocks changed nothing: the checksum is still 0, fw_test_addr gives 1 for address
  // 0, and the whole package then goes through from block 0.
  EXPECT_EQ(0u, fw_checksum(&fw));
  EXPECT_EQ(1, fw_test_addr(&fw, 0));
  EXPECT_EQ(std::vector<int>(u.blocks.size(), FW_OK), send(u));
  expect_staged(staging);
}

TEST_F(FwUpgrade, EraseStartsAFreshUpload) {
  ASSERT_EQ(FW_OK, erase());
  // 90000 bytes in 48000-byte blocks, so the first block alone already creates "old".
  Upload first = scramble(tar_archive({{"old", '0', 0644, pattern(90000, 4)}}), 48000);
  int reason;
  ASSERT_EQ(0, fw_append(&fw, OWNER, 0, first.blocks[0].data(), (int)first.blocks[0].size(), &reason));
  ASSERT_TRUE(fs::exists(staging + "/old"));
  ASSERT_EQ(FW_OK, erase());
  // The second erase removes the partly staged file.
  EXPECT_FALSE(fs::exists(staging + "/old"));
  Upload u = scramble(tar_archive(multi_file), 48000);
  EXPECT_EQ(std::vector<int>(u.blocks.size(), FW_OK), send(u));
  expect_staged(staging);
  EXPECT_EQ(FW_OK, flash(1, u.checksum));
}

// One upload at a time, bound to the client that erased.
TEST_F(FwUpgrade, UploadBelongsToTheClientThatErased) {
  Upload u = scramble(tar_archive(multi_file), 48000);
  ASSERT_EQ(FW_OK, erase(OWNER));
  EXPECT_EQ(FW_BUSY, erase(OWNER + 1));
  int reason;
  EXPECT_EQ(-1, fw_append(&fw, OWNER + 1, 0, u.blocks[0].data(), (int)u.blocks[0].size(), &reason));
  EXPECT_EQ(FW_BUSY, reason);
  EXPECT_EQ(std::vector<int>(u.blocks.size(), FW_OK), send(u, OWNER));
  EXPECT_EQ(FW_BUSY, erase(OWNER + 1));
  // An upload its client has left for good may be taken over: at once when
  // the client is gone, after a while when it stays connected and silent.
  static uint32_t connected;
  // The seam reports only `connected` as alive. It is static so that a lambda without captures can
  // read it.
  fw.owner_alive = [](uint32_t session) { return session == connected ? 1 : 0; };
  connected = OWNER;
  // A live owner whose upload is still recent keeps it.
  EXPECT_EQ(FW_BUSY, erase(OWNER + 1));
  // Moving last_ms back by FW_ABANDONED_MS makes the owner look silent for that long, so the
  // upload can be taken over. The takeover empties the staging directory.
  fw.last_ms -= FW_ABANDONED_MS;
  EXPECT_EQ(FW_OK, erase(OWNER + 1));
  EXPECT_EQ("", listing(staging));
  // With no session connected, OWNER + 1 counts as gone, so OWNER + 2 takes over at once.
  connected = 0;
  EXPECT_EQ(FW_OK, erase(OWNER + 2));
}

TEST_F(FwUpgrade, OnlyPermissionBitsAreKept) {
  ASSERT_EQ(FW_OK, erase());
  // Sticky, setuid and setgid bits are dropped: 01777 becomes 0777, 06755 becomes 0755 and 02711
  // becomes 0711.
  Upload u = scramble(tar_archive({{"d/", '5', 01777}, {"d/suid", '0', 06755, "x"}, {"sgid", '0', 02711, "y"}}), 48000);
  EXPECT_EQ(std::vector<int>(u.blocks.size(), FW_OK), send(u));
  EXPECT_EQ(0777u, mode_of(staging + "/d"));
  EXPECT_EQ(0755u, mode_of(staging + "/d/suid"));
  EXPECT_EQ(0711u, mode_of(staging + "/sgid"));
  // The owner checks below need root; the mode checks above run either way.
  if (geteuid() != 0) GTEST_SKIP() << "owners are set to root only when running as root";
  struct stat st;
  ASSERT_EQ(0, stat((staging + "/d/suid").c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(0u, st.st_gid);
}

// Hostile and damaged archives: the upload fails at the block that carries
// the entry, with a line in the error log, nothing is written outside the
// staging directory, and the staging directory is emptied.
TEST_F(FwUpgrade, HostileArchivesAreRefused) {
  const std::string ok = pattern(700, 5);
  const struct {
    const char* what;
    std::vector<TarEntry> entries;
    int reason;
    const char* logged;
  } cases[] = {
      {"absolute path", {{"/opt/aux/evil", '0', 0644, "x"}}, FW_ARCHIVE, "absolute path"},
      {"parent directory", {{"../evil", '0', 0644, "x"}}, FW_ARCHIVE, "parent directory"},
      {"parent directory inside", {{"a/b/../../../evil", '0', 0644, "x"}}, FW_ARCHIVE, "parent directory"},
      {"symbolic link", {{"link", '2', 0777, "", "/opt/aux"}, {"link/evil", '0', 0644, "x"}}, FW_ARCHIVE, "symbolic link"},
      {"hard link", {{"ok", '0', 0644, ok}, {"hard", '1', 0644, "", "ok"}}, FW_ARCHIVE, "hard link"},
      {"character device", {{"dev", '3', 0666}}, FW_ARCHIVE, "neither a regular file"},
      {"fifo", {{"fifo", '6', 0666}}, FW_ARCHIVE, "neither a regular file"},
      {"damaged header checksum", {{"ok", '0', 0644, ok}, {"bad", '0', 0644, "x", "", "", true}}, FW_ARCHIVE, "Damaged tar archive"},
      {"file in the way of a directory", {{"a", '0', 0644, "x"}, {"a/b", '0', 0644, "y"}}, FW_ARCHIVE, "not a directory"},
      {"directory in the way of a file", {{"a/", '5', 0755}, {"a", '0', 0644, "y"}}, FW_ARCHIVE, "in the way"},
      // 2^60 bytes, in the base-256 form of the size field.
      {"size beyond the partition", {{"huge", '0', 0644, "", "", std::string("\x80\0\0\0\x10\0\0\0\0\0\0\0", 12)}}, FW_NO_SPACE, "free"},
  };
  // This erase makes the staging directory exist before the reference listing is taken.
  ASSERT_EQ(FW_OK, erase());
  const std::string before = listing(root.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture::clear();
    ASSERT_EQ(FW_OK, erase());
    Upload u = scramble(tar_archive(c.entries), 48000);
    std::vector<int> reasons = send(u);
    // The last reason is the refusal at the block that carried the entry.
    EXPECT_EQ(c.reason, reasons.back());
    EXPECT_EQ(FW_FAILED, fw_state(&fw));
    EXPECT_TRUE(LogCapture::contains(c.logged)) << LogCapture::all();
    EXPECT_EQ("", listing(staging));
    EXPECT_EQ(before, listing(root.path()));
    EXPECT_EQ("kept", read_file(root.path() + "/opt/aux/keep"));
    // Every later block and the flash are refused.
    int reason;
    // Even a 4-byte block at the next index is refused once the upload has failed.
    EXPECT_EQ(-1, fw_append(&fw, OWNER, (int)reasons.size(), u.blocks[0].data(), 4, &reason));
    // After a failure there is no upload left to flash.
    EXPECT_EQ(FW_NO_UPLOAD, flash(1, u.checksum));
  }
  EXPECT_EQ("", env_log());
}

// A link planted in the staging directory while the upload runs is never
// followed.
TEST_F(FwUpgrade, PlantedLinkIsNotFollowed) {
  ASSERT_EQ(FW_OK, erase());
  // The link inside staging points at opt/aux, so "dir/evil" would land outside if the link were
  // followed.
  fs::create_directory_symlink(root.path() + "/opt/aux", staging + "/dir");
  Upload u = scramble(tar_archive({{"dir/evil", '0', 0644, "x"}}), 48000);
  EXPECT_EQ(FW_ARCHIVE, send(u).back());
  EXPECT_FALSE(fs::exists(root.path() + "/opt/aux/evil"));
}

// The free space is asked before each file is created, through the seam a
// test can set.
TEST_F(FwUpgrade, PackageLargerThanTheFreeSpaceIsRefusedBeforeWriting) {
  static long long free_bytes;
  fw.free_space = [](int) { return free_bytes; };
  // With this much free space the 100000-byte file passes the check.
  free_bytes = 100000 + 8192 + FW_SPACE_RESERVE + 4096;
  ASSERT_EQ(FW_OK, erase());
  Upload u = scramble(tar_archive({{"fits", '0', 0644, pattern(100000, 6)}}), 48000);
  EXPECT_EQ(std::vector<int>(u.blocks.size(), FW_OK), send(u));
  // The same package with 8192 bytes less fails before its file is created.
  free_bytes -= 8192;
  ASSERT_EQ(FW_OK, erase());
  EXPECT_EQ(FW_NO_SPACE, send(u).back());
  EXPECT_FALSE(fs::exists(staging + "/fits"));
}

TEST_F(FwUpgrade, BootLoaderFailureIsReportedAndMayBeRetried) {
  Upload u = scramble(tar_archive(multi_file), 48000);
  ASSERT_EQ(FW_OK, erase());
  ASSERT_EQ(std::vector<int>(u.blocks.size(), FW_OK), send(u));
  const std::string tool = root.path() + "/usr/sbin/fw_setenv";
  // With the tool moved away, flash reports a boot loader failure.
  fs::rename(tool, tool + ".away");
  EXPECT_EQ(FW_BOOTLOADER, flash(1, u.checksum)); // missing
  // A script exiting with 3 stands in for a failing tool, and its status is logged.
  write_file(tool, "#!/bin/sh\nexit 3\n");
  fs::permissions(tool, fs::perms::owner_all);
  EXPECT_EQ(FW_BOOTLOADER, flash(1, u.checksum)); // fails
  EXPECT_TRUE(LogCapture::contains("status 3")) << LogCapture::all();
  // A failed flash leaves the upload complete, so it can be retried once the tool is back.
  EXPECT_EQ(FW_COMPLETE, fw_state(&fw));
  fs::remove(tool);
  fs::rename(tool + ".away", tool);
  EXPECT_EQ(FW_OK, flash(1, u.checksum));
  EXPECT_EQ("do_update 1\n", env_log());
}

// ---- Signed packages ----------------------------------------------------

namespace {

// Makes a fresh signing key pair for each instance; sodium_init must succeed before keys can be
// generated.
struct KeyPair {
  uint8_t pk[FW_PUBLIC_KEY_BYTES];
  uint8_t sk[FW_SECRET_KEY_BYTES];
  KeyPair() {
    EXPECT_EQ(0, sodium_init() < 0 ? -1 : 0);
    crypto_sign_keypair(pk, sk);
  }
};

// The entries with a signature entry over them, as the packaging tool
// makes it; the digest follows the entries as extraction sees them.
std::vector<TarEntry> signed_entries(std::vector<TarEntry> entries, const KeyPair& k) {
  fw_digest_t d;
  EXPECT_EQ(0, fw_digest_init(&d));
  for (const TarEntry& e : entries) {
    char path[FW_PATH_MAX];
    const char* why;
    // Entries whose path does not canonicalise to 0, such as "./", are left out. The rest are
    // digested under their canonical path, so "./bin/corvid" counts as "bin/corvid".
    if (fw_path_canonical(e.name.c_str(), path, sizeof path, &why) != 0) continue;
    // Only regular files contribute a size and data; directories are digested with size 0.
    fw_digest_entry(&d, e.type, e.mode, path, e.type == '0' ? e.data.size() : 0);
    if (e.type == '0') fw_digest_data(&d, e.data.data(), e.data.size());
  }
  uint8_t sig[FW_SIGNATURE_BYTES];
  EXPECT_EQ(0, fw_digest_sign(&d, sig, k.sk));
  // The signature becomes the last entry, a regular file named FW_SIGNATURE_NAME.
  entries.push_back({FW_SIGNATURE_NAME, '0', 0644, std::string((const char*)sig, sizeof sig)});
  return entries;
}

} // namespace

TEST_F(FwUpgrade, SignedPackagesAreVerifiedWhenAKeyIsInstalled) {
  KeyPair key, other;
  ASSERT_EQ(0, fs::create_directories(root.path() + "/opt/cfg") ? 0 : 0);
  std::string key_file = root.path() + FW_KEY_PATH;
  // A public key under FW_KEY_PATH in the root turns verification on for every later flash.
  ASSERT_EQ(0, fw_key_write(key_file.c_str(), key.pk, sizeof key.pk, 0));

  std::string good = tar_archive(signed_entries(multi_file, key));
  std::string tampered = good;
  size_t at = good.find(pattern(1000, 2));
  ASSERT_NE(std::string::npos, at);
  // Flips one bit of a byte inside the conf file's data.
  tampered[at + 10] ^= 0x20;
  std::vector<TarEntry> trailing = signed_entries(multi_file, key);
  // Adds an entry after the signature, which the signature does not cover.
  trailing.push_back({"late", '0', 0644, "not covered"});
  const struct {
    const char* what;
    std::string package;
    int reason;
    const char* logged;
  } cases[] = {
      {"one tampered byte", tampered, FW_SIGNATURE, "signature does not match"},
      {"signed with another key", tar_archive(signed_entries(multi_file, other)), FW_SIGNATURE, "signature does not match"},
      {"no signature", tar_archive(multi_file), FW_SIGNATURE, "not signed"},
      {"an entry after the signature", tar_archive(trailing), FW_SIGNATURE, "follow the signature"},
      {"signed with the key", good, FW_OK, "signature verified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture::clear();
    ASSERT_EQ(FW_OK, erase());
    Upload u = scramble(c.package, 48000);
    // Every case stages fully, since verification happens only at flash.
    ASSERT_EQ(std::vector<int>(u.blocks.size(), FW_OK), send(u));
    EXPECT_EQ(c.reason, flash(1, u.checksum));
    EXPECT_TRUE(LogCapture::contains(c.logged)) << LogCapture::all();
    // Only the package signed with the installed key reaches the boot tool.
    EXPECT_EQ(c.reason == FW_OK ? "do_update 1\n" : "", env_log());
  }
  // The signature itself is never staged.
  EXPECT_FALSE(fs::exists(staging + "/" FW_SIGNATURE_NAME));
  expect_staged(staging);
}

TEST_F(FwUpgrade, UnusableKeyRefusesEveryPackage) {
  fs::create_directories(root.path() + "/opt/cfg");
  // An unreadable key refuses even a correctly signed package, with FW_KEY.
  write_file(root.path() + FW_KEY_PATH, "not a key\n");
  KeyPair key;
  Upload u = scramble(tar_archive(signed_entries(multi_file, key)), 48000);
  ASSERT_EQ(FW_OK, erase());
  ASSERT_EQ(std::vector<int>(u.blocks.size(), FW_OK), send(u));
  EXPECT_EQ(FW_KEY, flash(1, u.checksum));
  EXPECT_EQ("", env_log());
}

TEST(FwPath, CanonicalPaths) {
  const struct {
    const char* in;
    int rc;
    const char* out;
  } cases[] = {
      {"a/b", 0, "a/b"},      {"./a//b/", 0, "a/b"}, {"./", 1, ""},       {".", 1, ""},
      {"a/./b", 0, "a/b"},    {"/a", -1, ""},        {"..", -1, ""},      {"a/..", -1, ""},
      {"a/../b", -1, ""},     {"", -1, ""},          {"..a/b..", 0, "..a/b.."},
  };
  for (const auto& c : cases) {
    char out[FW_PATH_MAX];
    const char* why;
    EXPECT_EQ(c.rc, fw_path_canonical(c.in, out, sizeof out, &why)) << c.in;
    if (c.rc == 0) {
      EXPECT_STREQ(c.out, out) << c.in;
    }
  }
  // A name one character over FW_NAME_MAX is refused.
  std::string long_name(FW_NAME_MAX + 1, 'x');
  char out[FW_PATH_MAX];
  const char* why;
  EXPECT_EQ(-1, fw_path_canonical(long_name.c_str(), out, sizeof out, &why));
}

TEST(FwKey, FilesRoundTripAndRefuseAnythingElse) {
  TempDir dir;
  uint8_t key[FW_PUBLIC_KEY_BYTES], back[FW_PUBLIC_KEY_BYTES];
  // Known key bytes i * 37 + 1, wrapping within a byte, so the read-back can be compared.
  for (size_t i = 0; i < sizeof key; ++i) key[i] = (uint8_t)(i * 37 + 1);
  std::string f = dir.file("k");
  ASSERT_EQ(0, fw_key_write(f.c_str(), key, sizeof key, 0));
  ASSERT_EQ(0, fw_key_read(f.c_str(), back, sizeof back));
  EXPECT_EQ(0, memcmp(key, back, sizeof key));
  std::string text = read_file(f);
  // A truncated file, extra characters, two bad leading characters and an inserted space must each
  // be refused.
  for (const std::string& bad : {text.substr(0, 10), text + "00", std::string("zz") + text.substr(2), text.substr(0, 20) + " " + text.substr(20)}) {
    write_file(f, bad);
    EXPECT_EQ(-1, fw_key_read(f.c_str(), back, sizeof back)) << bad;
  }
}
