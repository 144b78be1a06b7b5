// The register interface's wire format and its handling of a failing or
// dead device, against a scripted bus.
#include "fake_bus.h"

#include <chrono>
#include <cmath>
#include <gtest/gtest.h>

namespace {

using Words = std::vector<uint16_t>;

// Each read goes out as the command word, one turnaround word and then one 0xFFFF fill word per
// data word, so the device can clock its answer back. The signature read is 1 + 1 + 2 = 4 words
// and the three 32-bit counters are 1 + 1 + 6 = 8 words.
TEST(GppWire, ReadsSendCommandThenFillAndTakeDataAfterTheTurnaround) {
  FakeBus bus;
  bus.regs[GPP_REG_SIGNATURE] = {0xDABA, 0x0605};
  bus.regs[GPP_REG_REVISION] = {0x0001, 0x0002};
  // Counters come low half first.
  bus.regs[GPP_REG_CNT1_VALUES] = {0x5678, 0x1234, 0xFFFF, 0xFFFF, 0x0003, 0x0000};
  uint32_t sig = 0, rev = 0, c1 = 0, c2 = 0, c3 = 0;
  ASSERT_EQ(0, gpp_read_sig_rev(&bus.gpp, &sig, &rev));
  ASSERT_EQ(0, gpp_counter1_read(&bus.gpp, &c1, &c2, &c3));
  EXPECT_EQ(0xDABA0605u, sig);
  EXPECT_EQ(0x00010002u, rev);
  EXPECT_EQ(0x12345678u, c1);
  EXPECT_EQ(0xFFFFFFFFu, c2); // counts are unsigned
  EXPECT_EQ(3u, c3);
  // The first message is the signature read: two data words behind the command and turnaround.
  EXPECT_EQ((Words{0x0000, 0xFFFF, 0xFFFF, 0xFFFF}), bus.msgs[0]);
  EXPECT_EQ((Words{0x3008, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}), bus.msgs[2]);
}

// Writes have no turnaround: the data words follow the command word directly, and each call makes
// exactly one message.
TEST(GppWire, WritesCarryTheirDataBehindTheWriteCommand) {
  FakeBus bus;
  ASSERT_EQ(0, gpp_write_test_reg(&bus.gpp, 0xBEEF));
  ASSERT_EQ(0, gpp_counter2_setup(&bus.gpp, 40000000, 1));
  ASSERT_EQ(0, gpp_counter2_run(&bus.gpp));
  ASSERT_EQ(0, gpp_counter1_stop_clear(&bus.gpp));
  ASSERT_EQ(0, gpp_reset_irq(&bus.gpp, 0xFFFF));
  EXPECT_EQ((Words{0x8006, 0xBEEF}), bus.msgs[0]);
  // 40,000,000 is split into 32-bit halves sent low half first (0x5A00 then 0x0262), and the
  // trailing 1 is the second argument of gpp_counter2_setup.
  EXPECT_EQ((Words{0xB800, 0x5A00, 0x0262, 0x0001}), bus.msgs[1]); // 40,000,000 = 0x02625A00
  EXPECT_EQ((Words{0xB803, 1, 1}), bus.msgs[2]);
  EXPECT_EQ((Words{0xB003, 1}), bus.msgs[3]);
  EXPECT_EQ((Words{0x9000, 0xFFFF}), bus.msgs[4]);
}

// The info block is five 32-bit values, each low half first: ok = 100, pile-up = 0 + 1·65536,
// coincidence = 2, clock = 0x02625A00 = 40,000,000 ticks and live = 0x0261BDD5 = 39,960,021 ticks.
// At 40 ticks per microsecond these come out as 1,000,000 us and 999,000.525 us.
TEST(GppWire, SpectrumReadSelectsTheBankOnceReadsSixteenBlocksAndSignExtends) {
  FakeBus bus;
  // ok, pile-up, coincidence, 1 s of clock ticks, 39,960,021 live ticks,
  // low half first
  bus.regs[GPP_REG_SPECT_INFO] = {100, 0, 0, 1, 2, 0, 0x5A00, 0x0262, 0xBDD5, 0x0261};
  // Sixteen blocks of 64 words make the 1024 channels, and each word holds its own channel number,
  // so spect[i] == i shows that every block landed in its place.
  for (int b = 0; b < 16; ++b) {
    Words block(64);
    for (int i = 0; i < 64; ++i) block[i] = (uint16_t)(b * 64 + i);
    bus.regs[(uint16_t)(GPP_REG_SPECT_DATA + b * 64)] = block;
  }
  // 0xFFFF must come back as -1, which shows that each 16-bit word is read as signed.
  bus.regs[GPP_REG_SPECT_DATA + 960][63] = 0xFFFF; // channel 1023
  int spect[1024];
  uint32_t ok = 0, pu = 0, co = 0;
  int clock = 0, live = 0;
  int64_t total = 0;
  ASSERT_EQ(0, gpp_spectr_read(&bus.gpp, spect, 1024, &ok, &pu, &co, &clock, &live, &total));
  // The bank is selected with one 0xA813 write carrying 0, sent only once per spectrum read.
  EXPECT_EQ(1u, bus.sent(0xA813).size());
  EXPECT_EQ((Words{0xA813, 0}), bus.sent(0xA813)[0]);
  int blocks = 0;
  for (int b = 0; b < 16; ++b) blocks += (int)bus.sent((uint16_t)(GPP_REG_SPECT_DATA + b * 64)).size();
  EXPECT_EQ(16, blocks);
  EXPECT_EQ(18u, bus.msgs.size()); // info, bank, 16 blocks
  EXPECT_EQ(100u, ok);
  EXPECT_EQ(65536u, pu);
  EXPECT_EQ(2u, co);
  EXPECT_EQ(1000000, clock);
  EXPECT_EQ(999001, live); // 999,000.525 us, rounded
  EXPECT_EQ(500, spect[500]);
  EXPECT_EQ(-1, spect[1023]);
  int64_t sum = 0;
  for (int v : spect) sum += v;
  // The total is the plain sum of the returned channels, so the -1 in channel 1023 is counted too.
  EXPECT_EQ(sum, total);
}

// With every transfer failing, each call returns -1 and leaves its outputs untouched (the 7s and
// the zero survive). Null output pointers are accepted.
TEST(GppWire, FailedTransfersNeverYieldData) {
  FakeBus bus;
  bus.fail = true;
  uint32_t sig = 7, c1 = 7;
  int spect[1024] = {};
  EXPECT_EQ(-1, gpp_read_sig_rev(&bus.gpp, &sig, nullptr));
  EXPECT_EQ(-1, gpp_counter1_read(&bus.gpp, &c1, nullptr, nullptr));
  EXPECT_EQ(-1, gpp_spectr_read(&bus.gpp, spect, 1024, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(7u, sig);
  EXPECT_EQ(7u, c1);
  EXPECT_EQ(0, spect[0]);
  uint16_t st = 0;
  EXPECT_EQ(-1, gpp_read_irq_status(&bus.gpp, &st));
  int finished = 0;
  EXPECT_EQ(-1, gpp_wait_for_irq(&bus.gpp, 100, 0x1C, -1, &finished));
}

// The DAC word sent for a request, with the converter's setup word before
// it and chip select 1 around each transfer.
uint16_t dac_word_for(FakeBus& bus, float volts) {
  // Only messages starting with 0x9801 are kept. The first must carry the converter setup and the
  // second carries the DAC word in its third word. Fewer than two gives 0, so the caller's EXPECT
  // fails instead of indexing past the end.
  bus.msgs.clear();
  gpp_hv_set_volt(&bus.gpp, volts);
  auto starts = bus.sent(0x9801);
  if (starts.size() < 2) return 0;
  EXPECT_EQ((Words{0x9801, 0x000C, 0xD800}), starts[0]);
  EXPECT_EQ(0x000C, starts[1][1]);
  return starts[1][2];
}

// The expected word is 0x9000 | steps, where steps = clamp(request, hv_min, hv_max) / div_to_hv.
// For example, 650 / 0.25 = 2600 = 0xA28 gives 0x9A28, and 1000 / 0.1 = 10000 is cut to the 12-bit
// maximum 0xFFF.
TEST(GppWire, HighVoltageIsClampedToItsRangeAndToTheDacField) {
  FakeBus bus;
  struct {
    float hv_min, hv_max, div_to_hv, request;
    uint16_t word;
  } rows[] = {
      {400, 1000, 0.25f, 650, 0x9A28},         // 2600 steps
      {400, 1000, 0.25f, 300, 0x9000 | 1600},  // below the range: 400 V
      {400, 1000, 0.25f, 1200, 0x9000 | 4000}, // above it: 1000 V
      {400, 1000, 0.1f, 1000, 0x9FFF},         // 10000 steps do not fit 12 bits
      {400, 1000, 0.25f, NAN, 0x9000 | 1600},  // no value: the lowest
  };
  for (const auto& r : rows) {
    ASSERT_EQ(0, gpp_set_params(&bus.gpp, r.hv_min, r.hv_max, r.div_to_hv, 1, 1));
    EXPECT_EQ(r.word, dac_word_for(bus, r.request)) << r.request << " V at " << r.div_to_hv;
  }
  // The monitor ADC is selected (chip select 2) for the read-back.
  bool adc_selected = false;
  // The read-back is recognised as a 0x8800 write whose second word has 0x08 in its 0x1C field.
  for (const auto& m : bus.msgs) adc_selected = adc_selected || (m[0] == 0x8800 && (m[1] & 0x1C) == 0x08);
  EXPECT_TRUE(adc_selected);
}

// A rejected value leaves the earlier one in place: div_to_hv stays 0.25, so 650 V still maps to
// 2600 steps.
TEST(GppWire, NonPositiveVoltsPerStepIsRejected) {
  FakeBus bus;
  for (float bad : {0.0f, -0.25f, NAN}) EXPECT_EQ(-1, gpp_set_params(&bus.gpp, 400, 1000, bad, 1, 1));
  EXPECT_FLOAT_EQ(0.25f, bus.gpp.div_to_hv);
  EXPECT_EQ(0x9A28, dac_word_for(bus, 650));
}

// The set call returns 0 when the monitor reads back the requested voltage. It returns 1 when the
// read-back is 657 V for a 650 V request, which is 7 / 650 ≈ 1.08 % off.
TEST(GppWire, HighVoltageReadBackDecidesTheResult) {
  FakeBus bus;
  // hv_adc_k 1: the ADC word is volts << 2.
  bus.regs[GPP_REG_AUX_RX] = {(uint16_t)(650 << 2)};
  EXPECT_EQ(0, gpp_hv_set_volt(&bus.gpp, 650));
  bus.regs[GPP_REG_AUX_RX] = {(uint16_t)(657 << 2)}; // 1.08 % high
  EXPECT_EQ(1, gpp_hv_set_volt(&bus.gpp, 650));
}

// word = truncate(gain × 32767), clamped to 0..65535. So 0.5 gives 16383.5 → 16383, 1.5 gives
// 49150.5 → 49150, 2.5 gives 81917 → 65535, and negative or NaN gains give 0.
TEST(GppWire, GainWordIsTruncatedAndClampedToSixteenBits) {
  struct {
    float gain;
    uint16_t word;
  } rows[] = {{1.0f, 32767}, {0.5f, 16383}, {1.5f, 49150}, {2.5f, 65535}, {-1.0f, 0}, {NAN, 0}};
  for (const auto& r : rows) EXPECT_EQ(r.word, gpp_gain_word(r.gain)) << r.gain;
  FakeBus bus;
  ASSERT_EQ(0, gpp_spectr_set_gain(&bus.gpp, 3.0f));
  EXPECT_EQ((Words{0xA801, 65535}), bus.msgs.back());
}

// The 2048 leaves are sent as a binary sum tree with 11 levels, where level l has 2 << l entries:
// 2 at the root level, 2048 leaves at level 10. A 0xA809 message selects the level by the position
// of its one set bit. Each 0xA80B message then carries one 32-bit entry, low half first.
TEST(GppWire, LookupTableGoesOutAsItsSumTreeLevelByLevel) {
  FakeBus bus;
  std::vector<int> leaves(2048);
  for (int i = 0; i < 2048; ++i) leaves[i] = i;
  ASSERT_EQ(0, gpp_spectr_load_lut(&bus.gpp, leaves.data()));
  int level = -1;
  std::vector<std::vector<uint32_t>> tree(11);
  for (const auto& m : bus.msgs) {
    if (m[0] == 0xA809) {
      ASSERT_EQ(3u, m.size());
      EXPECT_EQ(1, m[2]);
      level = __builtin_ctz(m[1]);
    } else if (m[0] == 0xA80B) {
      ASSERT_EQ(4u, m.size());
      EXPECT_EQ(1, m[3]);
      tree[level].push_back(((uint32_t)m[2] << 16) | m[1]);
    }
  }
  for (int l = 0; l < 11; ++l) ASSERT_EQ((size_t)(2 << l), tree[l].size()) << "level " << l;
  EXPECT_EQ(2047u, tree[10][2047]);
  EXPECT_EQ(523776u, tree[0][0]);  // 0 + ... + 1023
  EXPECT_EQ(1572352u, tree[0][1]); // 1024 + ... + 2047
  // Every entry is the sum of its two children on the next level.
  for (int l = 0; l < 10; ++l)
    for (size_t i = 0; i < tree[l].size(); ++i) ASSERT_EQ(tree[l][i], tree[l + 1][2 * i] + tree[l + 1][2 * i + 1]);

  bus.msgs.clear();
  // A negative leaf is rejected.
  leaves[5] = -1;
  EXPECT_EQ(-1, gpp_spectr_load_lut(&bus.gpp, leaves.data()));
  // Three leaves of 0x7FFFFFFF overflow the 32-bit parent sums. Both rejections happen before
  // anything is sent, so the message list stays empty.
  leaves[5] = 0x7FFFFFFF; // the sums no longer fit the 32-bit entries
  leaves[6] = 0x7FFFFFFF;
  leaves[7] = 0x7FFFFFFF;
  EXPECT_EQ(-1, gpp_spectr_load_lut(&bus.gpp, leaves.data()));
  EXPECT_TRUE(bus.msgs.empty());
}

// An auxiliary status that never reports done and a clear register that never drops to 0 must end
// in -1 within a bounded time rather than hang.
TEST(GppWire, WaitsOnADeadDeviceAreBoundedAndEndOnAStopRequest) {
  FakeBus bus;
  bus.regs[GPP_REG_AUX_STATUS] = {0};     // never finishes
  bus.regs[GPP_REG_SPECT_CLEAR] = {1};    // never clears
  auto timed = [](auto fn) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = fn();
    return std::make_pair(rc, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  };
  auto aux = timed([&] { return gpp_spi_xfer(&bus.gpp, 0x1234, nullptr); });
  EXPECT_EQ(-1, aux.first);
  EXPECT_LT(aux.second, 0.5);
  auto clear = timed([&] { return gpp_spectr_clear(&bus.gpp); });
  EXPECT_EQ(-1, clear.first);
  EXPECT_LT(clear.second, 1.0);

  // With the finish flag already set, the same clear must give up in under half the time of the
  // unstopped one.
  std::atomic<int> stop{1};
  bus.gpp.finish = &stop;
  auto stopped = timed([&] { return gpp_spectr_clear(&bus.gpp); });
  EXPECT_EQ(-1, stopped.first);
  EXPECT_LT(stopped.second, clear.second / 2);
}

// irq_level 1 holds the interrupt line active. Status 0x0014 lies wholly inside the mask 0x1C, so
// it is returned as-is and written back through the same 0x9000 write that gpp_reset_irq uses.
TEST(GppWire, InterruptWaitClearsWhatItReadsAndReturnsOnlyMaskedStatus) {
  FakeBus bus;
  bus.irq_level = 1;
  bus.regs[GPP_REG_IRQ] = {0x0014};
  int finished = 0;
  EXPECT_EQ(0x0014, gpp_wait_for_irq(&bus.gpp, 100, 0x1C, -1, &finished));
  EXPECT_EQ((Words{0x9000, 0x0014}), bus.msgs.back());
  // A status without any bit of the mask is cleared and waited past; a set
  // finished flag ends the wait.
  bus.regs[GPP_REG_IRQ] = {0x0001};
  // Status 0x0001 has no bit in 0x1C, so it would be cleared and waited past; the finished flag
  // ends the wait and the call returns 0.
  finished = 1;
  EXPECT_EQ(0, gpp_wait_for_irq(&bus.gpp, 100, 0x1C, -1, &finished));
}

} // namespace
