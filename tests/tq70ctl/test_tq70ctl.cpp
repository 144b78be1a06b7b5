// tq70ctl as a person or a script uses it, against a real corvid on the
// simulator: its output, its files and its exit codes.
#include "etc/udp_peer.h"
#include "rlk_comm/client_corvid.h"
#include "rlk_comm/fake_device.h"
#include "spec_file.h"

#include "ctl_run.h"
#include "packed_value.h"

#include <algorithm>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace link_test;

TEST_F(Ctl, StatusAndWatch) {
  Outcome s = run({"status"});
  EXPECT_EQ(0, s.code) << s.err;
  EXPECT_NE(std::string::npos, s.out.find("CXXXXXXX"));
  EXPECT_NE(std::string::npos, s.out.find("front end"));
  EXPECT_NE(std::string::npos, s.out.find("alarm             none"));
  // The battery as the fuel gauge reads it (VCELL, SOC, CRATE registers of
  // the emulated board): volts, not millivolts.
  write_file(d.root.file("opt/board/max17049"), "25600 0x3A80 0");
  bool battery = false;
  for (int i = 0; i < 30 && !battery; ++i) {
    s = run({"status"});
    battery = s.out.find("battery           4.00 V, 58 %") != std::string::npos;
    if (!battery) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(battery) << s.out;

  Outcome w = run({"watch", "--count", "3"});
  EXPECT_EQ(0, w.code) << w.err;
  // --count 3 ends watch after three updates, each with a dose rate in nGy/h and the alarm state.
  EXPECT_EQ(3, count_lines(w.out, "nGy/h"));
  EXPECT_EQ(3, count_lines(w.out, "alarm none"));
  EXPECT_NE(std::string::npos, w.out.find("gamma   100")); // 1001..1007 counts a second

  // Until interrupted: a clean stop, exit 0.
  Outcome i = ctl({"--port", port, "watch"}, SIGINT, milliseconds(2500));
  EXPECT_EQ(0, i.code) << i.err;
  EXPECT_GE(count_lines(i.out, "nGy/h"), 1);
}

TEST_F(Ctl, ParamsAndSetWithClearErrors) {
  Outcome p = run({"params"});
  ASSERT_EQ(0, p.code) << p.err;
  // params pads each name to a fixed column and prints text values in double quotes.
  EXPECT_NE(std::string::npos, p.out.find("assay_time                       = 300"));
  EXPECT_NE(std::string::npos, p.out.find("manual_mode_passphrase           = \"wq58\""));

  Outcome s = run({"set", "dose_rate_alarm_threshold_l2", "12.5"});
  EXPECT_EQ(0, s.code) << s.err;
  EXPECT_EQ("dose_rate_alarm_threshold_l2 = 12.5\n", s.out);
  EXPECT_NE(std::string::npos, run({"params"}).out.find("dose_rate_alarm_threshold_l2     = 12.5"));
  // A limit of the negative lobe is negative.
  s = run({"set", "neut_max_neg_ampl", "-500"});
  EXPECT_EQ(0, s.code) << s.err;
  EXPECT_EQ("neut_max_neg_ampl = -500\n", s.out);

  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"set", "no_such_key", "1"}, 5, "unknown parameter 'no_such_key'"},
      {{"set", "stab_period", "1"}, 5, "not carried by the link"},
      {{"set", "audio_volume", "70000"}, 6, "out of range for audio_volume (0..100)"},
      // What the daemon would refuse is refused before it is sent.
      {{"set", "nai_dr_calib", "0"}, 6, "out of range for nai_dr_calib (0.0001..1e+09)"},
      {{"set", "nai_dr_calib", "inf"}, 6, "not a number"},
      {{"set", "gm_dead_time", "1"}, 6, "out of range for gm_dead_time (0..0.999)"},
      {{"set", "bg_acquire", "0"}, 6, "out of range for bg_acquire (1..3600)"},
      {{"set", "neutron_alarm_filter_len", "129"}, 6, "(1..128)"},
      {{"set", "manual_mode_passphrase", "a;b"}, 6, "cannot hold a double quote, a semicolon or a line break"},
      {{"set", "dr_units", "3"}, 6, "out of range for dr_units (0..2)"},
      {{"set", "assay_time", "-1"}, 6, "out of range"},
      {{"set", "assay_time", "1.5"}, 6, "not a whole number"},
      {{"set", "gm_dead_time", "abc"}, 6, "not a number"},
      {{"set", "manual_mode_passphrase", std::string(40, 'x')}, 6, "at most 31 characters"},
      {{"set", "audio_volume"}, 1, "takes 2 argument(s)"},
      {{"bogus"}, 1, "unknown command 'bogus'"},
      {{"spectrum", "--seconds", "2"}, 1, "needs -o FILE"},
      {{"records", "nonsense"}, 1, "unknown record kind"},
      {{"records", "log", "--from", "yesterday"}, 1, "dates are"},
  };
  // Exit 5 marks a parameter that cannot be set at all, 6 a value out of range or of the wrong
  // form, and 1 a usage error. Each message must fit on one line.
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(c.code, r.code) << c.args[0] << " " << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_EQ(1, count_lines(r.err, "\n")) << r.err; // one line
  }
  // The refused audio_volume 70000 was not applied: the parameter still reads 0.
  EXPECT_NE(std::string::npos, run({"params"}).out.find("audio_volume                     = 0"));
}

TEST_F(Ctl, SpectrumFileReadsBackAsTheSimulatorsFormat) {
  TempDir tmp;
  std::string file = tmp.file("live.txt");
  Outcome r = run({"spectrum", "--seconds", "2", "-o", file});
  ASSERT_EQ(0, r.code) << r.err;
  spec_file_t s;
  std::string error;
  // Without --format, spectrum writes the simulator's own format, which spec_file_read parses with
  // SPEC_FORMAT_SIM.
  ASSERT_EQ(0, spec_file_read(file, SPEC_FORMAT_SIM, &s, &error)) << error;
  ASSERT_EQ(1024u, s.counts.size());
  EXPECT_GT(s.clock_time_us, 1900000);
  EXPECT_LE(s.live_time_us, s.clock_time_us);
  long long total = 0;
  for (int c : s.counts) total += c;
  EXPECT_GT(total, 0);
  // The simulator's peak near channel 220 stands out of the slope.
  EXPECT_GT(s.counts[220], s.counts[300]);
  // A file that cannot be written.
  Outcome bad = run({"spectrum", "--seconds", "1", "-o", "/nonexistent/dir/x.txt"});
  // Exit 7 marks an output file that cannot be written.
  EXPECT_EQ(7, bad.code);
  EXPECT_NE(std::string::npos, bad.err.find("cannot write /nonexistent/dir/x.txt"));
}

TEST_F(Ctl, RecordsAndDownload) {
  // The store opens once the data partition is there; its first log
  // record says the system started.
  Outcome r;
  // Up to 100 tries 50 ms apart, about 5 s, until the store is open and lists at least one log
  // record from the start date.
  for (int i = 0; i < 100; ++i) {
    r = run({"records", "log", "--from", "2020-01-01"});
    if (r.code == 0 && !r.out.empty()) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_EQ(0, r.code) << r.err;
  // atoi reads the first id on the first output line and stops at the newline.
  int first = atoi(r.out.c_str());
  EXPECT_GE(first, 1);
  // None in the range: said on the error stream, the list stays empty.
  Outcome none = run({"records", "log", "--to", "2001-01-01"});
  EXPECT_EQ("", none.out);
  EXPECT_EQ(3, none.code);
  // An empty range exits 3 with nothing on stdout, so a script reading ids gets an empty list.
  EXPECT_EQ("tq70ctl: no log records up to 2001-01-01\n", none.err);

  TempDir tmp;
  std::string log = tmp.file("log.bin");
  // download writes the raw record: exactly one R52_log_entry, whose record_id is read back
  // through val and whose text says the system started.
  Outcome dl = run({"download", "log", std::to_string(first), "-o", log});
  ASSERT_EQ(0, dl.code) << dl.err;
  std::string bytes = read_file(log);
  ASSERT_EQ(sizeof(R52_log_entry), bytes.size());
  R52_log_entry e;
  memcpy(&e, bytes.data(), sizeof e);
  EXPECT_EQ((uint32_t)first, val(e.record_id));
  EXPECT_NE(nullptr, strstr(e.text, "System started"));

  std::string pattern = tmp.file("test.bin");
  // Record 0 of the test kind downloads as 5000 bytes, where byte i is i % 256.
  ASSERT_EQ(0, run({"download", "test", "0", "-o", pattern}).code);
  bytes = read_file(pattern);
  ASSERT_EQ(5000u, bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ((char)(i % 256), bytes[i]);

  // A record that is not there is named so, and leaves no file behind.
  TempDir out_dir;
  for (const char* kind : {"alarm", "log"}) {
    Outcome missing = run({"download", kind, "99999", "-o", out_dir.file("none.bin")});
    EXPECT_EQ(3, missing.code) << missing.err;
    EXPECT_EQ(std::string("tq70ctl: no such ") + kind + " record: 99999\n", missing.err);
  }
  // Neither missing record created none.bin.
  EXPECT_EQ(0u, files_in(out_dir.path()).size());
}

// Calibration method 1 renamed and given a measuring time, without
// components: an assay of it only accumulates and reports dose values.
void save_method(Link& link, const char* name, uint32_t seconds) {
  auto m = std::make_unique<R52_calibration_methods>();
  memset(m.get(), 0, sizeof *m);
  R52_copy_text(m->update_method, sizeof m->update_method, "Not defined 1");
  // Each of the seven method slots gets the same name, its own index as rank, and the measuring
  // time.
  for (int r = 0; r < 7; ++r) {
    R52_copy_text(m->method[r].method_name, sizeof m->method[r].method_name, name);
    m->method[r].rank = (uint16_t)r;
    m->method[r].meas_time = seconds;
  }
  // The store opens a moment after start.
  std::optional<Frame> saved;
  // Saving fails until the store is open, so it is retried up to 100 times, 50 ms apart, and stops
  // at the first reply with error 0.
  for (int i = 0; i < 100 && !(saved && saved->error == 0); ++i) {
    if (i) std::this_thread::sleep_for(milliseconds(50));
    saved = link.call(R52_CMD_SAVE_CALIBRATION_METHODS, *m);
  }
  ASSERT_TRUE(saved);
  ASSERT_EQ(0, saved->error);
}

TEST_F(Ctl, AssayRunsForTheMethodsTimeAndPrintsEachEvaluation) {
  Link link;
  ASSERT_TRUE(link.connect_tcp(d.port));
  // A 4 s method makes the assay end quickly: one started line, one evaluation at 4 s of 4, and
  // one complete line.
  save_method(link, "Quick", 4);
  ASSERT_EQ(0, run({"set", "active_meas_method", "1"}).code);
  Outcome r = run({"assay"});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ(1, count_lines(r.out, "assay started\n"));
  EXPECT_EQ(1, count_lines(r.out, "4 s of 4: method Quick,"));
  EXPECT_EQ(1, count_lines(r.out, "assay complete\n"));
}

TEST_F(Ctl, InterruptedAssayIsStopped) {
  Link link;
  ASSERT_TRUE(link.connect_tcp(d.port));
  save_method(link, "Long", 600);
  ASSERT_EQ(0, run({"set", "active_meas_method", "1"}).code);
  // SIGINT arrives 1.5 s into a 600 s assay. tq70ctl reports that the assay was stopped and exits
  // 1.
  Outcome r = ctl({"--port", port, "assay"}, SIGINT, milliseconds(1500));
  EXPECT_EQ(1, r.code);
  EXPECT_EQ("tq70ctl: interrupted; assay stopped\n", r.err);
  // Cs stabilisation is refused only while an assay runs.
  std::optional<Frame> cs;
  // Starting Cs stabilisation succeeds only once no assay runs, so success within about 3 s shows
  // the interrupt stopped it.
  for (int i = 0; i < 30 && !(cs && cs->error == 0); ++i) {
    if (i) std::this_thread::sleep_for(milliseconds(100));
    cs = link.call(R52_CMD_START_CS_STAB_ACC_SPECTRUM);
  }
  ASSERT_TRUE(cs);
  EXPECT_EQ(0, cs->error) << "the assay still runs";
  // Stabilisation is stopped again so the instrument is left idle.
  link.call(R52_CMD_STOP_CS_STAB_ACC_SPECTRUM);
}

TEST_F(Ctl, SpectrumKnowsItCannotWriteBeforeMeasuring) {
  TempDir tmp;
  mkdir(tmp.file("dir").c_str(), 0755);
  const struct {
    std::string path;
    const char* says;
  } cases[] = {
      {"/nonexistent/dir/x.txt", "cannot write /nonexistent/dir/x.txt: No such file or directory"},
      {tmp.file("dir"), "it is a directory"},
  };
  // Each bad path must be refused with exit 7 in under 2.5 s, while the measurement asked for
  // takes 5 s, so the path is checked before measuring.
  for (const auto& c : cases) {
    auto t0 = steady_clock::now();
    Outcome r = run({"spectrum", "--seconds", "5", "-o", c.path});
    EXPECT_LT(steady_clock::now() - t0, milliseconds(2500)) << "the measurement ran first";
    EXPECT_EQ(7, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
  }
  // Interrupted: nothing written, nothing half-written left beside.
  Outcome i = ctl({"--port", port, "spectrum", "--seconds", "20", "-o", tmp.file("live.txt")}, SIGINT,
                  milliseconds(1500));
  // SIGINT comes 1.5 s into a 20 s spectrum: exit 1, and the directory holds only dir, with no
  // live.txt or leftover file beside it.
  EXPECT_EQ(1, i.code) << i.err;
  EXPECT_NE(std::string::npos, i.err.find("interrupted; nothing written"));
  EXPECT_EQ((std::vector<std::string>{"dir"}), files_in(tmp.path()));
}

TEST_F(Ctl, SurveyAlarmAndAccumulate) {
  EXPECT_EQ(0, run({"survey", "start"}).code);
  EXPECT_NE(std::string::npos, run({"status"}).out.find("survey recording  yes"));
  EXPECT_EQ(0, run({"survey", "stop"}).code);
  EXPECT_NE(std::string::npos, run({"status"}).out.find("survey recording  no"));
  // survey pause is refused with exit 1.
  EXPECT_EQ(1, run({"survey", "pause"}).code);

  // A gamma alarm replayed from the simulator's file, then confirmed.
  write_file(d.root.path() + sim_test::pc_hal_path("sim_total_alarm_path"), "5000 5000");
  for (auto kv : {std::pair<const char*, const char*>{"bg_acquire", "1"}, {"gamma_alarm_threshold_count", "1"},
                  {"gamma_alarm_status", "1"}})
    ASSERT_EQ(0, run({"set", kv.first, kv.second}).code) << kv.first;
  // The background learnt from the normal count file first.
  std::string bg;
  // Polls up to 50 times, 100 ms apart, until status shows the background fully acquired at 100,
  // before the alarm is simulated.
  for (int i = 0; i < 50 && bg.find("background        100 % acquired, 100") == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    bg = run({"status"}).out;
  }
  ASSERT_NE(std::string::npos, bg.find("background        100 % acquired, 100")) << bg;
  Outcome sim = run({"alarm", "simulate", "gamma"});
  ASSERT_EQ(0, sim.code) << sim.err;
  std::string status;
  // The alarm shows up later, so status is polled for up to 4 s until it reports the L4 gamma
  // alarm with the horn.
  for (int i = 0; i < 40 && status.find("gamma L4, horn") == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    status = run({"status"}).out;
  }
  EXPECT_NE(std::string::npos, status.find("gamma L4, horn")) << status;
  Outcome confirmed = run({"alarm", "confirm"});
  EXPECT_EQ(0, confirmed.code) << confirmed.err;
  // confirm prints the alarm word after confirming, here with every bit clear.
  EXPECT_NE(std::string::npos, confirmed.out.find("alarm word now 0x00000000")) << confirmed.out;
  // simulate beta and alarm without a subcommand both exit 1.
  EXPECT_EQ(1, run({"alarm", "simulate", "beta"}).code);
  EXPECT_EQ(1, run({"alarm"}).code);

  // Two seconds accumulated on the instrument for this client.
  TempDir tmp;
  std::string file = tmp.file("acc.txt");
  Outcome acc = run({"accumulate", "2", "-o", file});
  ASSERT_EQ(0, acc.code) << acc.err;
  spec_file_t sp;
  std::string error;
  ASSERT_EQ(0, spec_file_read(file, SPEC_FORMAT_SIM, &sp, &error)) << error;
  // The accumulated clock time is exactly the 2 s requested.
  EXPECT_EQ(2000000, sp.clock_time_us);
  long long total = 0;
  for (int c : sp.counts) total += c;
  EXPECT_GT(total, 0);
  // A zero duration and a missing -o are both usage errors that exit 1.
  EXPECT_EQ(1, run({"accumulate", "0", "-o", file}).code);
  EXPECT_EQ(1, run({"accumulate", "2"}).code) << "no output file";
}

TEST(CtlErrors, UnreachableHostAndSilentDevice) {
  int port;
  {
    // The FakeDevice is destroyed at the end of the block, so nothing listens on its port: the
    // result is exit 2 and connection refused.
    client_test::FakeDevice gone;
    port = gone.port();
  }
  Outcome r = ctl({"--port", std::to_string(port), "status"});
  EXPECT_EQ(2, r.code);
  EXPECT_EQ("tq70ctl: cannot reach 127.0.0.1:" + std::to_string(port) + ": connection refused\n", r.err);

  client_test::FakeDevice mute;
  // mute never answers the probe. With --timeout 300 the error names the time-out; with the
  // default it says no instrument answered. Both exit 3.
  mute.answer_probe(false);
  r = ctl({"--port", std::to_string(mute.port()), "--timeout", "300", "status"});
  EXPECT_EQ(3, r.code);
  EXPECT_NE(std::string::npos, r.err.find("(time-out)"));
  r = ctl({"--port", std::to_string(mute.port()), "status"});
  EXPECT_EQ(3, r.code);
  EXPECT_NE(std::string::npos, r.err.find("no instrument answered"));

  // A device that answers the probe but not the command.
  client_test::FakeDevice slow;
  // slow answers the probe but not the status request, so the command fails with exit 3 and names
  // the command.
  r = ctl({"--port", std::to_string(slow.port()), "status"});
  EXPECT_EQ(3, r.code);
  EXPECT_NE(std::string::npos, r.err.find("status: no answer from"));
}

// The status word's bits by name, from a scripted instrument.
TEST(CtlStatus, SystemStatusBitsAreNamed) {
  const struct {
    uint16_t word;
    const char* says;
  } cases[] = {
      {0x000, "system status     0x000 (no fault reported)\n"},
      {0x882, "system status     0x882: front end not OK, no Wi-Fi state, /opt/data not mounted (no records "
              "stored)\n"},
      {0x1009, "system status     0x1009: GPS receiver not alive, unknown bit 0x1, unknown bit 0x1000\n"},
  };
  for (const auto& c : cases) {
    client_test::FakeDevice dev;
    // The scripted device answers only GET_STATUS, with a zeroed status record except
    // system_status, so the printout depends on the word alone.
    dev.on_request([&](client_test::FakeDevice& d, const Frame& f) {
      if (f.cmd != R52_CMD_GET_STATUS) return;
      R52_status_data s{};
      s.system_status = c.word;
      d.reply(f, &s, sizeof s);
    });
    Outcome r = ctl({"--port", std::to_string(dev.port()), "status"});
    EXPECT_EQ(0, r.code) << r.err;
    // A zero word prints as no fault. Bits without a name print as unknown bit with their value,
    // next to the named ones.
    EXPECT_NE(std::string::npos, r.out.find(c.says)) << r.out;
  }
}

TEST(CtlDiscover, HelpAndFailureSayWhereToListenForADaemonOnLoopback) {
  Outcome h = ctl({"discover", "--help"});
  EXPECT_EQ(0, h.code);
  EXPECT_NE(std::string::npos, h.out.find("with the")) << h.out;
  // The help must show a target address and a listen address on loopback that differ.
  EXPECT_NE(std::string::npos, h.out.find("--to 127.0.0.1 --listen 127.0.0.2")) << h.out;
  int port = udp_test::free_udp_port();
  // Nothing answers on a free UDP port: exit 3, with a hint to listen on a loopback address of
  // one's own.
  Outcome r = ctl({"discover", "--udp-port", std::to_string(port), "--to", "127.0.0.1", "--wait", "200"});
  EXPECT_EQ(3, r.code);
  EXPECT_NE(std::string::npos, r.err.find("listen on a loopback address of your own: --listen 127.0.0.2")) << r.err;
}

TEST(CtlDiscover, FindsTheDaemonOnLoopback) {
  int port = udp_test::free_udp_port();
  Corvid d;
  // The HAL setting gives the simulated Wi-Fi an address that the discovery reply must carry.
  write_file(d.root.file("opt/cfg/hal"), "sim_wifi_ipv4 = \"192.168.9.9\";\n");
  ASSERT_TRUE(d.start({"-u", std::to_string(port), "-a", "127.0.0.3"}));
  // Discovery waits until the daemon reports its UDP discovery port before sending.
  ASSERT_TRUE(d.wait_for_output("UDP discovery on port"));
  Outcome r = ctl({"discover", "--udp-port", std::to_string(port), "--to", "127.0.0.1", "--listen", "127.0.0.2",
               "--wait", "300"});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("CXXXXXXX"));
  EXPECT_NE(std::string::npos, r.out.find("192.168.9.9"));
  // Once the daemon stops, the same discovery finds nothing and exits 3 with a one-line message.
  d.stop();
  r = ctl({"discover", "--udp-port", std::to_string(port), "--to", "127.0.0.1", "--listen", "127.0.0.2",
           "--wait", "200"});
  EXPECT_EQ(3, r.code);
  EXPECT_EQ("tq70ctl: no instrument answered\n", r.err);
}

} // namespace
