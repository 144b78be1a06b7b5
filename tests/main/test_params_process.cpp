// The parameter commands against a real corvid: values out of range and
// text the files cannot hold are refused and kept out of the files, what is
// taken is what the next start reads, and a busy store never holds up the
// status.
#include "corvid_daemon.h"
#include "link_client.h"
#include "packed_value.h"
#include "params/param_table.h"
#include "simulator.h"

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>

namespace {

using namespace link_test;

// Puts v into the link's field of the parameter key.
void put(R52_params* w, const char* key, double v) {
  const param_field_t* f = param_field_find(key);
  ASSERT_TRUE(f && f->wire != PARAM_WIRE_NONE) << key;
  char* at = reinterpret_cast<char*>(w) + f->wire_offset;
  if (f->wire == PARAM_WIRE_U16) {
    uint16_t u = (uint16_t)v;
    memcpy(at, &u, 2);
  } else if (f->wire == PARAM_WIRE_U32) {
    uint32_t u = (uint32_t)(int64_t)v;
    memcpy(at, &u, 4);
  } else {
    float x = (float)v;
    memcpy(at, &x, 4);
  }
}

// The bytes of the key's link field.
std::string field(const R52_params& w, const char* key) {
  const param_field_t* f = param_field_find(key);
  return std::string(reinterpret_cast<const char*>(&w) + f->wire_offset, f->wire_size);
}

class ParamsProcess : public ::testing::Test {
protected:
  Corvid d;
  Link link;

  void start() {
    // A restart must not find the last run's port in its output.
    unlink(d.out_file.c_str());
    ASSERT_TRUE(d.start()) << d.output();
    link.close();
    ASSERT_TRUE(link.connect_tcp(d.port)) << d.port << " " << strerror(errno) << "\n" << d.output();
  }
  R52_params get() {
    std::optional<Frame> r = link.call(R52_CMD_GET_PARAMS);
    EXPECT_TRUE(r);
    return r ? r->as<R52_params>() : R52_params{};
  }
  std::string serial() {
    std::optional<Frame> r = link.call(R52_CMD_GET_SERIAL);
    EXPECT_TRUE(r);
    return r ? std::string(r->payload.begin(), r->payload.end()) : "";
  }
};

TEST_F(ParamsProcess, SetParamsRefusesBadFieldsTakesTheRestAndTheNextStartReadsWhatWasTaken) {
  start();
  struct {
    const char* key;
    double v;
  } bad[] = {
      {"nai_dr_calib", INFINITY},    {"nai_dr_calib", NAN},         {"nai_dr_calib", 0.0},
      {"nai_dr_calib", -2.0},        {"gm_dr_calib", -INFINITY},    {"nai_dr_nominal", -1.0},
      {"gm_dead_time", 1.0},         {"dose_rate_alarm_threshold_l1", NAN},
      {"dose_alarm_threshold_l2", 1e30}, {"bg_acquire", 0},          {"bg_const", 0},
      {"neutron_alarm_filter_len", 1000}, {"gamma_alarm_threshold_count", 0},
      {"dr_units", 7},               {"assay_time", 4294967295.0},  {"audio_mode", 3},
  };
  int volume = 10;
  for (const auto& c : bad) {
    R52_params before = get();
    R52_params w = before;
    put(&w, c.key, c.v);
    put(&w, "audio_volume", ++volume); // taken alongside
    std::optional<Frame> r = link.call(R52_CMD_SET_PARAMS, w);
    ASSERT_TRUE(r) << c.key;
    EXPECT_EQ(R52_ERR_REFUSED, r->error) << c.key << " " << c.v;
    EXPECT_EQ(1, r->status) << c.key << " " << c.v;
    R52_params after = get();
    EXPECT_EQ(field(before, c.key), field(after, c.key)) << c.key << " " << c.v;
    EXPECT_EQ(volume, val(after.audio_volume)) << c.key;
    EXPECT_TRUE(d.wait_for_error(std::string("Parameter ") + c.key + " refused")) << c.key;
  }
  // A record in range is taken whole, with no error.
  R52_params w = get();
  put(&w, "nai_dr_calib", 2.5);
  put(&w, "neut_max_neg_ampl", -1500);
  put(&w, "dose_rate_alarm_threshold_l4", 25.25);
  std::optional<Frame> r = link.call(R52_CMD_SET_PARAMS, w);
  ASSERT_TRUE(r);
  EXPECT_EQ(0, r->error);
  EXPECT_EQ(0, r->status);
  R52_params taken = get();
  EXPECT_FLOAT_EQ(2.5f, val(taken.nai_dr_calib));
  EXPECT_EQ((uint32_t)-1500, val(taken.neut_max_neg_ampl));
  // Bytes the text field cannot hold: refused like a number out of range.
  w = taken;
  R52_copy_text(w.manual_mode_passphrase, sizeof w.manual_mode_passphrase, "pass\";x");
  r = link.call(R52_CMD_SET_PARAMS, w);
  ASSERT_TRUE(r);
  EXPECT_EQ(R52_ERR_REFUSED, r->error);
  EXPECT_STREQ("wq58", get().manual_mode_passphrase);

  // The next start reads what was taken.
  link.close();
  EXPECT_EQ(0, d.stop());
  std::string file = read_file(d.root.file("opt/cfg/public"));
  EXPECT_NE(std::string::npos, file.find("nai_dr_calib                  = 2.500000;\n")) << file;
  start();
  R52_params again = get();
  for (int i = 0; i < param_field_count; ++i) {
    const param_field_t& f = param_fields[i];
    if (f.wire == PARAM_WIRE_NONE || !(f.flags & PARAM_IN_FILE)) continue;
    EXPECT_EQ(field(taken, f.key), field(again, f.key)) << f.key;
  }
  // The loader refused nothing at the restart.
  EXPECT_EQ(std::string::npos, d.errors().find("kept the previous one")) << d.errors();
}

TEST_F(ParamsProcess, SetSerialRefusesTextTheSecretFileCannotHold) {
  start();
  const char* bad[] = {"AB\";\nxyz", "C123;567", "C12\"4567", "C1234\r67", "C12345\n7"};
  for (const char* s : bad) {
    std::optional<Frame> r = link.call(R52_CMD_SET_SERIAL, *reinterpret_cast<const char(*)[8]>(s));
    ASSERT_TRUE(r) << s;
    EXPECT_EQ(R52_ERR_REFUSED, r->error) << s;
    EXPECT_EQ("CXXXXXXX", serial()) << s;
  }
  EXPECT_TRUE(d.wait_for_error("Serial refused"));
  EXPECT_NE(std::string::npos, read_file(d.root.file("opt/cfg/secret")).find("\"CXXXXXXX\";"));
  std::optional<Frame> r = link.call(R52_CMD_SET_SERIAL, *reinterpret_cast<const char(*)[8]>("C7654321"));
  ASSERT_TRUE(r);
  EXPECT_EQ(0, r->error);
  EXPECT_EQ("B7654321", serial());

  link.close();
  EXPECT_EQ(0, d.stop());
  start();
  EXPECT_EQ("B7654321", serial());
}

// Holds the SQLite read locks of a database in write-ahead-log mode from
// another process, so that no connection can begin to read until it ends:
// a store as busy as another connection can make it.
class ReadersLockedOut {
public:
  explicit ReadersLockedOut(const std::string& shm) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int fd = open(shm.c_str(), O_RDWR);
      // The five reader locks of the log's index, after its header.
      struct flock l = {};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      l.l_start = 123;
      l.l_len = 5;
      char ok = 0;
      for (int i = 0; i < 2000 && fd >= 0 && !ok; ++i) {
        ok = fcntl(fd, F_SETLK, &l) == 0;
        if (!ok) usleep(1000);
      }
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    locked_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok;
    close(ready[0]);
  }
  ~ReadersLockedOut() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_; }

private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST_F(ParamsProcess, BusyStoreHoldsUpNeitherGetStatusNorTheStatusEvents) {
  std::filesystem::create_directories(d.root.file("opt/data"));
  start();
  std::string shm = d.root.file("opt/data/data.dbf-shm");
  for (int i = 0; i < 500 && !std::filesystem::exists(shm); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(shm)) << "the store did not open";
  // The dose calibration's date is read from the store once a second.
  R52_params w = get();
  w.calib_check = 1;
  ASSERT_TRUE(link.call(R52_CMD_SET_PARAMS, w));
  std::this_thread::sleep_for(milliseconds(1500));

  ReadersLockedOut busy(shm);
  ASSERT_TRUE(busy.locked());
  Link events;
  ASSERT_TRUE(events.connect_tcp(d.port));
  ASSERT_TRUE(events.call(R52_CMD_SET_EVENT_FILTER, uint32_t(1)));
  milliseconds worst(0);
  auto end = steady_clock::now() + seconds(4);
  int calls = 0;
  while (steady_clock::now() < end) {
    auto t0 = steady_clock::now();
    std::optional<Frame> r = link.call(R52_CMD_GET_STATUS);
    ASSERT_TRUE(r) << "no status within 2 s";
    worst = std::max(worst, duration_cast<milliseconds>(steady_clock::now() - t0));
    ++calls;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_LT(worst.count(), 1000) << "slowest of " << calls << " get-status";
  // Four a second while the store stays busy.
  EXPECT_GE(events.count(R52_EVT_STATUS, milliseconds(300)), 12);
}

TEST_F(ParamsProcess, MeasurementReadsEachChangeWholeWhileAClientKeepsChangingThem) {
  sim_test::lay_out_simulator(d.root, sim_test::stored_files());
  start();
  ASSERT_TRUE(d.wait_for_output("Data simulation thread started.\n"));
  Link events;
  ASSERT_TRUE(events.connect_tcp(d.port));
  ASSERT_TRUE(events.call(R52_CMD_SET_EVENT_FILTER, uint32_t(1)));
  // Two records that differ in the calibration factor and the unit the
  // spectrum's dose rate is given in; each spectrum is computed with one.
  R52_params a = get(), b = a;
  a.nai_dr_calib = 1.0f;
  a.dose_units = 0;
  b.nai_dr_calib = 2.0f;
  b.dose_units = 1;
  // The reference rate g comes from a spectrum computed while only `a` was
  // set, so the check does not depend on which record the toggled seconds
  // happened to see.
  ASSERT_TRUE(link.call(R52_CMD_SET_PARAMS, a));
  // The first spectrum after the reply may have been computed before it.
  float g = 0;
  int seen = 0;
  auto ref_end = steady_clock::now() + seconds(6);
  while (g == 0 && steady_clock::now() < ref_end) {
    for (const Frame& f : events.collect(milliseconds(200))) {
      if (f.cmd != R52_EVT_SPECTRUM) continue;
      auto e = std::make_unique<R52_spectrum_event>(f.as<R52_spectrum_event>());
      if (val(e->spectrum.nch) != 1024 || e->type != R52_SPECT_LIVE) continue;
      if (++seen >= 2 && val(e->spectrum.flags) == 0) g = val(e->spectrum.dose_rate);
    }
  }
  ASSERT_GT(g, 0) << "no spectrum in gray after setting gray";
  std::vector<Frame> got;
  auto end = steady_clock::now() + seconds(4);
  for (int i = 0; steady_clock::now() < end; ++i) {
    std::optional<Frame> r = link.call(R52_CMD_SET_PARAMS, i % 2 ? b : a);
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->error);
    for (Frame& f : events.collect(milliseconds(1)))
      if (f.cmd == R52_EVT_SPECTRUM) got.push_back(std::move(f));
  }
  for (Frame& f : events.collect(milliseconds(1200)))
    if (f.cmd == R52_EVT_SPECTRUM) got.push_back(std::move(f));
  // The simulator varies the stored spectrum by a few percent: with factor 1
  // in gray a rate near g, with factor 2 in sievert near 2.284 g. A record
  // read half old, half new would give g in sievert (1.142 g) or 2 g in gray.
  std::vector<std::pair<int, float>> rates;
  for (const Frame& f : got) {
    auto e = std::make_unique<R52_spectrum_event>(f.as<R52_spectrum_event>());
    if (val(e->spectrum.nch) == 1024 && e->type == R52_SPECT_LIVE) rates.emplace_back(val(e->spectrum.flags), val(e->spectrum.dose_rate));
  }
  for (const auto& [unit, rate] : rates) {
    float factor = unit == 0 ? 1.0f : 2.0f * 1.142f;
    EXPECT_TRUE(unit == 0 || unit == 1) << unit;
    EXPECT_GT(rate, 0.85f * factor * g) << "unit " << unit;
    EXPECT_LT(rate, 1.15f * factor * g) << "unit " << unit;
  }
  EXPECT_GE(rates.size(), 3u);
}

} // namespace
