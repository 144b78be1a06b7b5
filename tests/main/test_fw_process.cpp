// The firmware upgrade through a real corvid's link: a package staged and
// committed with the restart that follows, and the refusals a client sees.
#include "corvid_daemon.h"
#include "etc/fw_upgrade.h"
#include "fw_package.h"
#include "link_client.h"
#include "store/store_fixture.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace link_test;
using namespace fw_test;

namespace {

// A corvid whose root has the firmware partition (a directory stands for
// its mount) and the stand-ins of the boot loader's tool and of reboot.
class FwDaemon : public ::testing::Test {
protected:
  Corvid corvid;
  std::string staging = corvid.root.path() + "/opt/aux/nand";

  void SetUp() override {
    const std::string& r = corvid.root.path();
    fs::create_directories(r + "/opt/aux");
    fs::create_directories(r + "/usr/sbin");
    fs::copy_file(TQ70_FW_SETENV, r + "/usr/sbin/fw_setenv");
    write_file(r + "/sbin/reboot", "#!/bin/sh\necho reboot >>\"$(dirname \"$0\")/../var/reboot.log\"\n");
    fs::permissions(r + "/sbin/reboot", fs::perms::owner_all);
    write_file(r + "/opt/aux/keep", "kept");
  }
  bool start() { return corvid.start(); }

  static Bytes block_payload(uint16_t n, const std::vector<uint8_t>& data) {
    Bytes p(2 + data.size());
    memcpy(p.data(), &n, 2);
    if (!data.empty()) memcpy(p.data() + 2, data.data(), data.size());
    return p;
  }
  static std::optional<Frame> write_block(Link& l, uint16_t n, const std::vector<uint8_t>& data) {
    Bytes p = block_payload(n, data);
    l.write_bytes(build(R52_CMD_WRITE_EXT_FLASH, p.data(), p.size()));
    return l.wait(R52_CMD_WRITE_EXT_FLASH + 1000, milliseconds(5000));
  }
  static std::optional<Frame> flash(Link& l, uint32_t scrambled, uint32_t checksum) {
    uint32_t p[2] = {scrambled, checksum};
    l.write_bytes(build(R52_CMD_FLASH_FW, p, sizeof p));
    return l.wait(R52_CMD_FLASH_FW + 1000, milliseconds(8000));
  }
  static std::optional<Frame> erase(Link& l) {
    l.send(R52_CMD_ERASE_EXT_FLASH);
    return l.wait(R52_CMD_ERASE_EXT_FLASH + 1000, milliseconds(5000));
  }
  // Sends every block; the first refusing reply, or none when all were taken.
  static std::optional<Frame> send_all(Link& l, const Upload& u) {
    for (size_t i = 0; i < u.blocks.size(); ++i) {
      auto r = write_block(l, (uint16_t)i, u.blocks[i]);
      if (!r) {
        ADD_FAILURE() << "no reply to block " << i;
        return Frame{};
      }
      if (r->error) return r;
    }
    return std::nullopt;
  }
};

const std::vector<TarEntry> package = {
    {"./", '5', 0755},
    {"./bin/", '5', 0755},
    {"./bin/corvid", '0', 0755, pattern(150000, 11)}, // spans four blocks
    {"./opt/fw/data/deep/", '5', 0755},
    {"./opt/fw/data/deep/res.dat", '0', 0644, pattern(4000, 12)},
    {"./etc/empty", '0', 0644, ""},
};

} // namespace

TEST_F(FwDaemon, PackageIsStagedCommittedAndTheInstrumentRestarts) {
  fs::create_directories(corvid.root.path() + "/opt/data");
  ASSERT_TRUE(start()) << corvid.output();
  Link l;
  ASSERT_TRUE(l.connect_tcp(corvid.port));
  // The store opens once the auxiliary task has seen the data partition.
  bool store_open = false;
  for (auto end = steady_clock::now() + seconds(5); !store_open && steady_clock::now() < end;) {
    auto usage = l.call(R52_CMD_GET_MEMORY_USAGE);
    store_open = usage && usage->error == 0;
    if (!store_open) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(store_open);
  auto e = erase(l);
  ASSERT_TRUE(e);
  EXPECT_EQ(0, e->error);
  EXPECT_EQ(FW_BLOCK_SIZE, e->status);
  Upload u = scramble(tar_archive(package), e->status);
  EXPECT_FALSE(send_all(l, u));
  EXPECT_EQ(pattern(150000, 11), read_file(staging + "/bin/corvid"));
  EXPECT_EQ(pattern(4000, 12), read_file(staging + "/opt/fw/data/deep/res.dat"));
  EXPECT_TRUE(fs::is_regular_file(staging + "/etc/empty"));
  EXPECT_EQ(0u, fs::file_size(staging + "/etc/empty"));
  auto f = flash(l, 1, u.checksum);
  ASSERT_TRUE(f);
  EXPECT_EQ(0, f->error);
  // The boot-loader step ran before the reply; the restart follows it.
  EXPECT_EQ("do_update 1\n", read_file(corvid.root.path() + "/var/fw_env.log"));
  EXPECT_EQ(0, corvid.wait_exit(milliseconds(15000))) << corvid.output();
  EXPECT_NE(std::string::npos, corvid.output().find("Restarting...")) << corvid.output();
  EXPECT_EQ("reboot\n", read_file(corvid.root.path() + "/var/reboot.log"));
  RawDb raw(corvid.root.path() + "/opt/data/data.dbf", SQLITE_OPEN_READONLY);
  EXPECT_EQ("System upgraded.|System shutdown.",
            raw.value("SELECT group_concat(desc, '|') FROM (SELECT desc FROM db_logs WHERE type = 1 AND id > "
                      "(SELECT MIN(id) FROM db_logs) ORDER BY id)"));
  EXPECT_EQ(pattern(150000, 11), read_file(staging + "/bin/corvid"));
}

// What a client is told: error 1, with the reason in the status word, and
// nothing committed or written outside the staging directory.
TEST_F(FwDaemon, RefusalsReachTheClient) {
  ASSERT_TRUE(start()) << corvid.output();
  Link l;
  ASSERT_TRUE(l.connect_tcp(corvid.port));
  Upload u = scramble(tar_archive(package), FW_BLOCK_SIZE);

  ASSERT_TRUE(erase(l));
  auto r = write_block(l, 1, u.blocks[1]);
  ASSERT_TRUE(r);
  EXPECT_EQ(1, r->error) << "block 1 before block 0";
  EXPECT_EQ(FW_SEQUENCE, r->status);
  EXPECT_FALSE(send_all(l, u)) << "in order after the refusal";
  const struct {
    const char* what;
    uint32_t scrambled, checksum;
    uint16_t reason;
  } flashes[] = {
      {"wrong checksum", 1, u.checksum ^ 0x100, FW_CHECKSUM},
      {"not scrambled", 0, u.checksum, FW_CHECKSUM},
  };
  for (const auto& c : flashes) {
    auto f = flash(l, c.scrambled, c.checksum);
    ASSERT_TRUE(f) << c.what;
    EXPECT_EQ(1, f->error) << c.what;
    EXPECT_EQ(c.reason, f->status) << c.what;
  }
  EXPECT_EQ(pattern(150000, 11), read_file(staging + "/bin/corvid"));

  // A hostile archive fails the upload at its block and leaves nothing.
  ASSERT_TRUE(erase(l));
  Upload hostile = scramble(tar_archive({{"ok", '0', 0644, "fine"}, {"../keep", '0', 0644, "overwritten"}}), FW_BLOCK_SIZE);
  auto h = send_all(l, hostile);
  ASSERT_TRUE(h);
  EXPECT_EQ(1, h->error);
  EXPECT_EQ(FW_ARCHIVE, h->status);
  EXPECT_EQ("kept", read_file(corvid.root.path() + "/opt/aux/keep"));
  EXPECT_TRUE(fs::is_empty(staging));
  EXPECT_TRUE(corvid.wait_for_error("parent directory")) << corvid.errors();
  auto f = flash(l, 1, hostile.checksum);
  ASSERT_TRUE(f);
  EXPECT_EQ(1, f->error);
  EXPECT_FALSE(fs::exists(corvid.root.path() + "/var/fw_env.log"));
}

// Another client can neither erase nor write into an upload, nor can the
// same address coming back on a new connection.
TEST_F(FwDaemon, UploadIsBoundToTheClientThatErased) {
  ASSERT_TRUE(start()) << corvid.output();
  Link owner, other;
  ASSERT_TRUE(owner.connect_tcp(corvid.port));
  ASSERT_TRUE(other.connect_tcp(corvid.port));
  Upload u = scramble(tar_archive(package), FW_BLOCK_SIZE);
  auto e = erase(owner);
  ASSERT_TRUE(e);
  ASSERT_EQ(0, e->error);
  auto taken = erase(other);
  ASSERT_TRUE(taken);
  EXPECT_EQ(1, taken->error);
  auto b = write_block(other, 0, u.blocks[0]);
  ASSERT_TRUE(b);
  EXPECT_EQ(1, b->error);
  EXPECT_EQ(FW_BUSY, b->status);
  auto first = write_block(owner, 0, u.blocks[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(0, first->error);
  owner.close();
  Link again;
  ASSERT_TRUE(again.connect_tcp(corvid.port));
  auto late = write_block(again, 1, u.blocks[1]);
  ASSERT_TRUE(late);
  EXPECT_EQ(1, late->error);
  EXPECT_EQ(FW_BUSY, late->status);
  // Once the daemon has seen the owner go, a new client may start over.
  bool taken_over = false;
  for (auto end = steady_clock::now() + seconds(5); !taken_over && steady_clock::now() < end;) {
    auto r = erase(again);
    ASSERT_TRUE(r);
    taken_over = r->error == 0;
    if (!taken_over) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(taken_over);
  EXPECT_FALSE(send_all(again, u));
}

// The mount is read when the command comes, not from the status word that
// stays clear for the first seconds after start.
TEST_F(FwDaemon, UnmountedPartitionIsRefusedAtOnce) {
  write_file(corvid.root.path() + "/proc/mounts", "/dev/root / ext4 rw 0 0\n");
  ASSERT_TRUE(start()) << corvid.output();
  Link l;
  ASSERT_TRUE(l.connect_tcp(corvid.port));
  auto e = erase(l);
  ASSERT_TRUE(e);
  EXPECT_EQ(1, e->error);
  EXPECT_EQ(FW_BLOCK_SIZE, e->status);
  auto b = write_block(l, 0, {0, 0, 0, 0});
  ASSERT_TRUE(b);
  EXPECT_EQ(1, b->error);
  EXPECT_EQ(FW_NOT_MOUNTED, b->status);
  EXPECT_FALSE(fs::exists(staging));
}
