// The dose-rate alarm of a real corvid on the front-end emulator: a
// threshold entered in a unit with a prefix fires just above it and not just
// below it, whatever unit the display shows, and still after a restart.
#include "corvid_daemon.h"
#include "link_client.h"
#include "packed_value.h"
#include "link/r52_codes.h"
#include "hw/gpp_emul.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>

namespace {

using namespace link_test;

class DoseRateAlarm : public ::testing::Test {
protected:
  Corvid corvid;
  std::unique_ptr<Link> link;

  // A bright stored spectrum (a million counts a second), so the dose rate
  // of one second is known to about 0.1 %.
  void lay_out_emulator() {
    std::ostringstream s;
    s << "100000000\n100000000\n";
    for (int i = 0; i < 1024; ++i) s << 100000 << "\n";
    write_file(corvid.root.file("opt/sim/emul.txt"), s.str());
    write_file(corvid.root.file("opt/cfg/hal"), "gpp_emulator = \"/opt/sim/emul.txt\";\n");
    std::ostringstream coeffs;
    for (int i = 0; i < 80; ++i) coeffs << i << "\n";
    write_file(corvid.root.file("opt/cfg/gpp/flt_long.coe"), coeffs.str());
    write_file(corvid.root.file("opt/cfg/gpp/flt_params.dat"), "1\n2\n3\n4\n5\n6\n32768\n16\n");
    std::filesystem::create_directories(corvid.root.file("opt/fw/data"));
    ASSERT_EQ(0, gpp_emul_write_bitstream(corvid.root.file("opt/fw/data/gpp.bit").c_str(), "6slx75lcsg484", 1000));
  }
  void start() {
    ASSERT_TRUE(corvid.start()) << corvid.output();
    ASSERT_TRUE(corvid.wait_for_output("GPPCOMM FPGA setup Ok.\n")) << corvid.output();
    link = std::make_unique<Link>();
    ASSERT_TRUE(link->connect_tcp(corvid.port));
    ASSERT_TRUE(link->call(R52_CMD_SET_EVENT_FILTER, (uint32_t)1));
  }
  R52_params params() {
    auto r = link->call(R52_CMD_GET_PARAMS);
    EXPECT_TRUE(r);
    return r ? r->as<R52_params>() : R52_params{};
  }
  void set(const R52_params& p) {
    auto r = link->call(R52_CMD_SET_PARAMS, p);
    ASSERT_TRUE(r);
    ASSERT_EQ(0, r->error);
  }
  // Mean dose rate of a few seconds, on the gray scale (the display unit
  // is Gy while it is measured).
  double gray_rate(int seconds) {
    link->collect(milliseconds(1100)); // a second with the present settings
    double sum = 0;
    int n = 0;
    while (n < seconds) {
      auto t = link->wait(R52_EVT_TOTAL, milliseconds(2500));
      if (!t) break;
      sum += t->as<R52_total_data>().dose_rate;
      ++n;
    }
    EXPECT_EQ(seconds, n);
    return n ? sum / n : 0;
  }
  std::optional<uint32_t> alarm_event(milliseconds limit) {
    auto e = link->wait(R52_EVT_ALARM, limit);
    if (!e) return std::nullopt;
    return e->as<uint32_t>();
  }
};

TEST_F(DoseRateAlarm, ThresholdWithAPrefixFiresJustAboveItNotJustBelowItAndAfterARestart) {
  const struct {
    const char* what;
    uint32_t unit;      // of the threshold
    uint16_t display;   // dr_units: the display's unit
    double per_gray;    // threshold unit's base per gray
  } cases[] = {
      {"5 mGy/h, display in Gy", 2, 0, 1.0},
      {"5 mSv/h, display in Sv", 5, 1, 1.142},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    corvid.stop();
    std::filesystem::remove_all(corvid.root.file("opt/cfg/public"));
    lay_out_emulator();
    start();
    R52_params p = params();
    p.dose_units = 0;
    set(p);
    double calib = p.nai_dr_calib;
    double rate = gray_rate(4);
    ASSERT_GT(rate, 0);
    // 5 with the milli prefix, kept in the base magnitude (nGy/h, nSv/h).
    p.dose_units = c.display;
    p.dose_rate_alarm_status = 1;
    p.dose_rate_alarm_unit = c.unit;
    p.dose_rate_alarm_threshold_count = 1;
    p.dose_rate_alarm_threshold_l1 = 5e6f;
    p.dose_rate_alarm_threshold_l2 = p.dose_rate_alarm_threshold_l3 = p.dose_rate_alarm_threshold_l4 = 1e9f;
    // The calibration factor moves the measured rate to 4.9 and 5.1 of the
    // threshold's unit.
    auto at = [&](double milli) { return (float)(calib * milli * 1e6 / c.per_gray / rate); };
    p.nai_dr_calib = at(4.9);
    set(p);
    link->collect(milliseconds(1200));
    EXPECT_FALSE(alarm_event(milliseconds(4000))) << "4.9 is below 5";
    p.nai_dr_calib = at(5.1);
    set(p);
    auto word = alarm_event(milliseconds(4000));
    ASSERT_TRUE(word) << "5.1 is above 5";
    EXPECT_EQ(0x100u, *word & 0xFFFF);

    // The threshold, its unit and count come back from the public file.
    EXPECT_EQ(0, corvid.stop()) << corvid.output();
    start();
    word = alarm_event(milliseconds(5000));
    ASSERT_TRUE(word) << "after the restart";
    EXPECT_EQ(0x100u, *word & 0xFFFF);
    R52_params back = params();
    EXPECT_EQ(c.unit, val(back.dose_rate_alarm_unit));
    EXPECT_EQ(1u, val(back.dose_rate_alarm_threshold_count));
  }
  EXPECT_EQ(0, corvid.stop()) << corvid.output();
}

} // namespace
