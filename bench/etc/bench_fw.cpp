// Firmware upgrade throughput: a package of 16 MB (many small files and a
// few large ones) through the link of a real corvid, erase to the archive's
// last block staged, next to the upgrade module alone (unscrambling and
// extraction, no link).
#include "corvid_daemon.h"
#include "etc/fw_upgrade.h"
#include "etc/sysroot.h"
#include "fw_package.h"
#include "link_client.h"

#include <benchmark/benchmark.h>
#include <filesystem>

namespace {

using namespace fw_test;
namespace fs = std::filesystem;

// Built once on first call and then shared by both benchmarks and their byte counts: three 4 MiB
// files and a thousand 4000-byte ones give 12582912 + 4000000 bytes, about 16 MB, in a tar archive
// whose '5' entries are directories and '0' entries regular files.
const std::string& package() {
  static const std::string p = [] {
    std::vector<TarEntry> e = {{"./", '5', 0755}, {"./lib/", '5', 0755}, {"./share/", '5', 0755}};
    for (int i = 0; i < 3; ++i) e.push_back({"./lib/big" + std::to_string(i) + ".so", '0', 0755, pattern(4 << 20, i)});
    for (int i = 0; i < 1000; ++i) e.push_back({"./share/f" + std::to_string(i), '0', 0644, pattern(4000, 100 + i)});
    return tar_archive(e);
  }();
  return p;
}

// The upgrade module's target, /opt/aux/nand, sits under this directory, so it is made before the
// daemon or module starts.
void lay_out(const std::string& root) {
  fs::create_directories(root + "/opt/aux");
}

void BM_UpgradeThroughTheLink(benchmark::State& state) {
  link_test::Corvid d;
  lay_out(d.root.path());
  if (!d.start()) {
    state.SkipWithError("corvid did not start");
    return;
  }
  link_test::Link l;
  if (!l.connect_tcp(d.port)) {
    state.SkipWithError("no link");
    return;
  }
  // Blocks and frames are built before the timed loop, so scrambling and framing are not measured.
  Upload u = scramble(package(), FW_BLOCK_SIZE);
  std::vector<link_test::Bytes> frames;
  for (size_t i = 0; i < u.blocks.size(); ++i) {
    // Each payload is the block's index as a 16-bit host-order value, then the block itself.
    link_test::Bytes p(2 + u.blocks[i].size());
    uint16_t n = (uint16_t)i;
    memcpy(p.data(), &n, 2);
    memcpy(p.data() + 2, u.blocks[i].data(), u.blocks[i].size());
    frames.push_back(link_test::build(R52_CMD_WRITE_EXT_FLASH, p.data(), p.size()));
  }
  for (auto _ : state) {
    // Every iteration starts from an erase, so each pass writes the whole package again.
    l.send(R52_CMD_ERASE_EXT_FLASH);
    // A reply's code is its command's plus 1000.
    auto e = l.wait(R52_CMD_ERASE_EXT_FLASH + 1000, std::chrono::milliseconds(30000));
    if (!e || e->error) {
      state.SkipWithError("erase refused");
      return;
    }
    // As a client does: each block waits for its reply.
    for (const auto& f : frames) {
      l.write_bytes(f);
      auto r = l.wait(R52_CMD_WRITE_EXT_FLASH + 1000, std::chrono::milliseconds(30000));
      if (!r || r->error) {
        state.SkipWithError("block refused");
        return;
      }
    }
  }
  // Throughput counts the plain archive's bytes, not the scrambled frames'.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)package().size());
}
BENCHMARK(BM_UpgradeThroughTheLink)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_UpgradeModuleAlone(benchmark::State& state) {
  TempDir root;
  lay_out(root.path());
  // Points the module's paths at the temporary root; it is set back to "/" once the loop ends.
  sysroot_set(root.path().c_str());
  static fw_upgrade_t fw;
  fw_init(&fw, "/opt/aux/nand");
  Upload u = scramble(package(), FW_BLOCK_SIZE);
  for (auto _ : state) {
    int reason;
    // The module-level counterpart of the erase command, run before every pass of blocks.
    if (fw_prepare(&fw, 1, &reason) != 0) {
      state.SkipWithError("erase refused");
      break;
    }
    for (size_t i = 0; i < u.blocks.size(); ++i)
      if (fw_append(&fw, 1, (int)i, u.blocks[i].data(), (int)u.blocks[i].size(), &reason) != 0) {
        state.SkipWithError("block refused");
        break;
      }
  }
  fw_shut(&fw);
  sysroot_set("/");
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)package().size());
}
BENCHMARK(BM_UpgradeModuleAlone)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace
