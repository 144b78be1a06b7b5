// The link layer against a real corvid on the simulator: every command the
// daemon implements through its wrapper, the time-out of one it does not
// answer, a link broken under a command, commands of two threads on one
// link, the test-pattern download, and discovery on loopback.
#include "client_corvid.h"
#include "rlk_comm/q64_client.h"
#include "rlk_comm/r52_client.h"
#include "rlk_comm/rlk_broadcast.h"
#include "../etc/udp_peer.h"

#include "packed_value.h"

#include <gtest/gtest.h>

namespace {

using namespace client_test;
using namespace link_test;

class CorvidLink : public ::testing::Test {
protected:
  // The library is set up once for the whole suite; SetUp gives each test its own daemon and link.
  static void SetUpTestSuite() { ASSERT_EQ(0, RLK_init(nullptr, nullptr, nullptr)); }
  static void TearDownTestSuite() { RLK_shut(); }

  Corvid d;
  int id = -1;

  // Each test gets a fresh daemon in a new sandbox root; the connect call carries the probe
  // functions, and the test goes on only once the link is up within 3000 ms.
  void SetUp() override {
    lay_out_simulator(d.root);
    ASSERT_TRUE(d.start()) << d.output();
    RLK_conn_string_t cs;
    ASSERT_EQ(0, RLK_make_net_conn_string(cs, "127.0.0.1", d.port));
    ASSERT_EQ(0, RLK_connect(cs, &id, nullptr, nullptr, nullptr, RLK_device_probe, RLK_device_test_probe, nullptr));
    ASSERT_EQ(0, RLK_wait_connected(id, 3000));
  }
  void TearDown() override { RLK_disconnect(id); }
  // Retries up to 200 times, 20 ms apart (about 4 s), until the store answers; it returns either
  // way and leaves it to later asserts to catch a store that never opened.
  void wait_store() {
    R52_memory_usage u;
    for (int i = 0; i < 200 && R52_get_memory_usage(id, &u, 1) != 0; ++i)
      std::this_thread::sleep_for(milliseconds(20));
  }
};

TEST_F(CorvidLink, CommonAndSettingsCommands) {
  R52_versions v;
  ASSERT_EQ(0, R52_get_versions(id, &v, 1));
  EXPECT_STREQ("0.4.0", val(v.corvid));
  char serial[9];
  ASSERT_EQ(0, R52_get_serial_number(id, serial, 1));
  EXPECT_STREQ("CXXXXXXX", serial);
  char q64_serial[9];
  ASSERT_EQ(0, Q64_get_serial(id, q64_serial, 1));
  EXPECT_STREQ("CXXXXXXX", q64_serial);
  // The daemon's version record is not the 8-byte text of the other family.
  char fw[9];
  // The error reply must also leave fw as an empty string.
  EXPECT_EQ(RLK_ERROR_REPLY, Q64_get_fw_version(id, fw, 1));
  EXPECT_STREQ("", fw);

  ASSERT_EQ(0, R52_set_gui_serial(id, "g-2.0", 1));
  ASSERT_EQ(0, R52_get_versions(id, &v, 1));
  EXPECT_STREQ("g-2.0", v.gui);

  // The time is set through one family's command and read back through the other's.
  R52_date_time t = {2030, 1, 2, 3, 4, 5}, back;
  ASSERT_EQ(0, R52_set_time(id, &t, 1));
  ASSERT_EQ(0, Q64_get_time(id, &back, 1));
  EXPECT_EQ(2030u, val(back.year));
  R52_date_time bad = {2030, 13, 1, 0, 0, 0};
  // Month 13 is refused with an error reply rather than ignored.
  EXPECT_EQ(RLK_ERROR_REPLY, R52_set_time(id, &bad, 1));

  R52_event_filter f;
  ASSERT_EQ(0, R52_set_event_filter(id, 0, 1));
  ASSERT_EQ(0, R52_get_event_filter(id, &f, 1));
  EXPECT_EQ(0u, val(f.filter));
  R52_inhibition inh = {3, 4}, inh_back;
  ASSERT_EQ(0, R52_set_inhibition(id, &inh, 1));
  ASSERT_EQ(0, R52_get_inhibition(id, &inh_back, 1));
  EXPECT_EQ(3, val(inh_back.mixer));
  EXPECT_EQ(4, val(inh_back.alarm));

  // Volume 6 is stored as the default, 2 is then set, and loading the defaults must bring back 6.
  R52_params p;
  ASSERT_EQ(0, R52_get_params(id, &p, 1));
  p.audio_volume = 6;
  ASSERT_EQ(0, R52_set_params(id, &p, 1));
  ASSERT_EQ(0, R52_set_default_params(id, 1));
  p.audio_volume = 2;
  ASSERT_EQ(0, R52_set_params(id, &p, 1));
  ASSERT_EQ(0, R52_load_default_params(id, 1));
  ASSERT_EQ(0, R52_get_params(id, &p, 1));
  EXPECT_EQ(6, val(p.audio_volume));

  R52_status_data st;
  ASSERT_EQ(0, R52_record_survey(id, 1, 1));
  ASSERT_EQ(0, R52_get_status(id, &st, 1));
  EXPECT_EQ(1u, val(st.record_survey));
  // Preset to 9 so that reading 0 shows the reply overwrote it.
  uint32_t gps = 9;
  ASSERT_EQ(0, R52_get_gps_power(id, &gps, 1));
  EXPECT_EQ(0u, gps);

  // These commands leave nothing this test reads back, so only a success reply is checked.
  EXPECT_EQ(0, R52_set_leds(id, 0x241, 1));
  EXPECT_EQ(0, R52_get_leds(id, 1));
  EXPECT_EQ(0, R52_welcome(id, 1));
  EXPECT_EQ(0, R52_stop_accumulated_spectrum(id, 1));
  EXPECT_EQ(0, R52_set_adc_param(id, 1, 2, 1));
  EXPECT_EQ(0, R52_reacquire_background(id, 1));
  EXPECT_EQ(0, R52_emulate_key(id, 28, 1));

  // The serial of the other family's command: first character forced to B.
  ASSERT_EQ(0, Q64_set_serial(id, "C7654321", 1));
  ASSERT_EQ(0, R52_get_serial_number(id, serial, 1));
  EXPECT_STREQ("B7654321", serial);
}

TEST_F(CorvidLink, StoreCommandsAndCalibration) {
  wait_store();
  R52_memory_usage u;
  ASSERT_EQ(0, R52_get_memory_usage(id, &u, 1));
  EXPECT_GT(val(u.max_log), 0u);

  R52_log_entry log{};
  log.type = 2;
  R52_put_text(log.text, sizeof log.text, "dose calibration");
  // Saving a calibration log entry of type 2 makes the check for type 2 report a stored timestamp
  // and result 1.
  ASSERT_EQ(0, R52_save_calib_log(id, &log, 1));
  R52_check_calib check;
  ASSERT_EQ(0, R52_check_calib_date(id, 2, &check, 1));
  EXPECT_GT(val(check.timestamp_cal), 0u);
  EXPECT_EQ(1, val(check.result));

  // A stored method set, renamed and read back under its new name.
  R52_calibration_method_name names;
  ASSERT_EQ(0, R52_get_calibration_method_names(id, &names, 1));
  ASSERT_GE(val(names.count), 1u);
  R52_calibration_methods m;
  ASSERT_EQ(0, R52_get_calibration_methods(id, names.name[0], &m, 1));
  // Every rank is renamed so that the whole set is stored under the new name, and rank 1's
  // component is changed to see it come back.
  for (auto& rank : m.method) R52_put_text(rank.method_name, sizeof rank.method_name, "Granite");
  R52_put_text(m.method[1].component, sizeof m.method[1].component, "K-40");
  ASSERT_EQ(0, R52_save_calibration_methods(id, &m, 1));
  R52_calibration_methods back;
  ASSERT_EQ(0, R52_get_calibration_methods(id, "Granite", &back, 1));
  EXPECT_STREQ("K-40", back.method[1].component);
  EXPECT_EQ(RLK_ERROR_REPLY, R52_get_calibration_methods(id, "no such method", &back, 1));

  R52_calib_spectrum up{};
  up.rank = R52_CALIB_RANK_NONE;
  R52_put_text(up.method, sizeof up.method, "natural");
  up.spect.nch = 1024;
  up.spect.live_time = 1000;
  // Channel i holds i, so channel 777 reading back as 777 shows the spectrum kept its order.
  for (int i = 0; i < 1024; ++i) up.spect.spectrum[i] = (uint32_t)i;
  ASSERT_EQ(0, R52_upload_calibration_spectrum(id, &up, 1));
  R52_calib_spect_info info{};
  info.rank = R52_CALIB_RANK_NONE;
  R52_put_text(info.method, sizeof info.method, "natural");
  R52_calib_spectrum down;
  ASSERT_EQ(0, R52_download_calibration_spectrum(id, &info, &down, 1));
  EXPECT_EQ(1024u, val(down.spect.nch));
  EXPECT_EQ(777u, val(down.spect.spectrum[777]));
  // This client has accumulated no spectrum to store: refused.
  EXPECT_EQ(RLK_ERROR_REPLY, R52_save_calibration_spect(id, &info, 1));

  R52_delete_record del = {7, 1, 0, 0};
  EXPECT_EQ(0, R52_delete_record_id(id, &del, 1));
}

TEST_F(CorvidLink, TestPatternDownloadsFromTheSelectedBuffer) {
  struct R52_tx_buff_info info;
  ASSERT_EQ(0, R52_tx_buff_info(id, 1, &info, 1));
  EXPECT_EQ(R52_TX_CHUNK_SIZE, val(info.chunk_size));
  R52_tx_buff_prepare_req req{};
  R52_tx_buff_prepare_rsp rsp;
  req.type = R52_TXB_TEST_PATTERN;
  req.args[0] = 1;
  // The reply's first argument must be 1, as requested.
  ASSERT_EQ(0, R52_tx_buff_prepare(id, &req, &rsp, 1));
  EXPECT_EQ(1u, val(rsp.args[0]));
  std::vector<uint8_t> got;
  R52_tx_buff_get_rsp chunk;
  // Each chunk is requested at an offset equal to the bytes already received, with the advertised
  // chunk size, until an empty chunk marks the end; byte i of the pattern must then be i modulo
  // 256.
  for (;;) {
    R52_tx_buff_get_req g = {(uint32_t)got.size(), info.chunk_size, 1};
    ASSERT_EQ(0, R52_tx_buff_get(id, &g, &chunk, 1));
    if (chunk.length == 0) break;
    got.insert(got.end(), chunk.buff, chunk.buff + chunk.length);
  }
  ASSERT_EQ((size_t)R52_TX_TEST_PATTERN_SIZE, got.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ((uint8_t)i, got[i]);
}

TEST_F(CorvidLink, UnansweredCommandTimesOutAndBrokenLinkIsATransportError) {
  R52_date_time dt;
  auto t0 = steady_clock::now();
  // The daemon never answers this command, so the call returns no reply only after its wait, which
  // must last at least 990 ms and under 1500 ms.
  EXPECT_EQ(RLK_NO_REPLY, R52_get_date(id, &dt, 1));
  auto took = steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(990));
  EXPECT_LT(took, milliseconds(1500));
  uint32_t rev;
  EXPECT_EQ(RLK_NO_REPLY, Q64_get_model_rev(id, &rev, 1));

  // The daemon dies under a command that waits.
  R52_status_data st;
  ASSERT_EQ(0, R52_get_status(id, &st, 1));
  // The kill comes 100 ms into a wait that would otherwise last about a second, so the call must
  // end in a transport error, not success, an error reply or a time-out; the next call then finds
  // no link.
  std::thread killer([&] {
    std::this_thread::sleep_for(milliseconds(100));
    kill(d.pid, SIGKILL);
  });
  int rc = R52_get_date(id, &dt, 1);
  killer.join();
  EXPECT_NE(0, rc);
  EXPECT_NE(RLK_ERROR_REPLY, rc);
  EXPECT_NE(RLK_NO_REPLY, rc);
  EXPECT_EQ(COMM_E_NO_LINK, R52_get_status(id, &st, 1));
}

TEST_F(CorvidLink, TwoThreadsHammeringOneLink) {
  std::atomic<int> failures{0};
  auto status = [&] {
    for (int i = 0; i < 300; ++i) {
      R52_status_data st;
      if (R52_get_status(id, &st, 1) != 0) ++failures;
    }
  };
  auto versions = [&] {
    for (int i = 0; i < 300; ++i) {
      R52_versions v;
      // Checking the version text as well as the return code makes a reply handed to the wrong
      // waiter count as a failure.
      if (R52_get_versions(id, &v, 1) != 0 || strcmp(v.corvid, "0.4.0") != 0) ++failures;
    }
  };
  // Events meanwhile, on the same link.
  ASSERT_EQ(0, R52_set_event_filter(id, 1, 1));
  // Each thread makes 300 calls; failures is atomic because both threads count into it.
  std::thread a(status), b(versions);
  a.join();
  b.join();
  EXPECT_EQ(0, failures.load());
}

TEST_F(CorvidLink, PowerOffAnswersBeforeTheDaemonStops) {
  // The power-off reply comes first; the daemon must then exit within 3 s, and polling must see
  // the link state reach COMM_STATE_NONE within about 1 s.
  EXPECT_EQ(0, R52_power_off(id, 1));
  EXPECT_EQ(0, d.wait_exit(milliseconds(3000)));
  for (int i = 0; i < 100 && RLK_get_conn_state_id(id) != COMM_STATE_NONE; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(COMM_STATE_NONE, RLK_get_conn_state_id(id));
}

// Passes each discovery answer that arrives to the library's list of found devices.
void to_list(const uint8_t* data, int len, void*) { RLK_broadcast_event_proc(data, len); }

TEST(CorvidDiscovery, RequestOnLoopbackFindsTheDaemonsSerial) {
  ASSERT_EQ(0, RLK_init(nullptr, nullptr, nullptr));
  int port = udp_test::free_udp_port();
  Corvid d;
  // The address the daemon advertises comes from this configuration value, which the test expects
  // back in the answer.
  write_file(d.root.file("opt/cfg/hal"), "sim_wifi_ipv4 = \"192.168.9.9\";\n");
  ASSERT_TRUE(d.start({"-u", std::to_string(port), "-a", "127.0.0.3"}));
  ASSERT_TRUE(d.wait_for_output("UDP discovery on port"));
  // This side listens on its own loopback address and the discovery port.
  ASSERT_EQ(0, comm_net_broadcast_bind("127.0.0.2", port));
  ASSERT_EQ(0, RLK_net_broadcast_register(to_list, nullptr));
  ASSERT_EQ(0, RLK_send_broadcast_net_message("127.0.0.1", port));
  RLK_message_list_t l{};
  for (int i = 0; i < 100 && l.count == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    RLK_broadcast_list(&l);
  }
  ASSERT_EQ(1, l.count);
  EXPECT_STREQ("CXXXXXXX", l.list[0].serial);
  EXPECT_STREQ("192.168.9.9", l.list[0].ipv4);
  EXPECT_EQ(0, RLK_net_broadcast_deregister());
  // Puts the discovery bind back on all addresses and the default port before the library is shut.
  comm_net_broadcast_bind("0.0.0.0", RLK_DISCOVERY_PORT);
  RLK_shut();
}

} // namespace
