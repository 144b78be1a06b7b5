// Recorded client sessions replayed through the daemon's own stream parser
// and command dispatcher, in process, in a fixed root; what the daemon
// writes must match the golden file of each session byte for byte (outside
// the bytes the session masks). TQ70_REPLAY_UPDATE=1 writes the golden
// files instead.
#include "link_session.h"
#include "replay_root.h"
#include "temp_dir.h"

#include "comm/broadcast.h"
#include "comm/r52_cmds.h"
#include "etc/sysroot.h"
#include "etc/timeutil.h"
#include "link/r52_wire.h"
#include "log/log.h"
#include "etc/params.h"
#include "main/startup.h"
#include "store/db.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>

namespace {

using namespace link_session;
namespace fs = std::filesystem;

// ---- Capture of everything the daemon writes ---------------------------------

struct capture_t {
  std::vector<output_t>* sink = nullptr; // null: written frames are dropped
  RLK_context_t* client = nullptr;       // the replayed client, for the event filter
  std::mutex log_lock; // the database writer logs from its own thread
  std::string log;
};
capture_t capture;

std::string captured_log() {
  std::lock_guard<std::mutex> g(capture.log_lock);
  return capture.log;
}

int capture_reply(const uint8_t* frame, int len, int) {
  if (capture.sink) capture.sink->push_back({Bytes(frame, frame + len), false, true});
  return 0;
}

int capture_event(const uint8_t* frame, int len, comm_broadcast_filter_t filter, int) {
  if (capture.sink) {
    bool delivered = capture.client && filter && filter(capture.client, frame, len);
    capture.sink->push_back({Bytes(frame, frame + len), true, delivered});
  }
  return 0;
}

int capture_log(const char* level, int is_error, const char* text) {
  std::lock_guard<std::mutex> g(capture.log_lock);
  capture.log += std::string(is_error ? "ERROR" : level) + ": " + text;
  return 1;
}

// Every module's link handlers, registered the way start-up registers them.
void register_commands() {
  static std::once_flag once;
  std::call_once(once, [] {
    startup_register_commands();
  });
}

// A status record with its own value in every field the link carries, set
// through the daemon's own command before the session starts.
R52_status_data fixed_status() {
  R52_status_data s;
  memset(&s, 0, sizeof s);
  s.system_status = 0x0080;
  s.gpp_status = 1;
  s.usb_status = 2;
  s.bt_status = 3;
  s.wifi_status = 5;
  s.record_survey = 1;
  s.alarm = 0x11;
  s.stabilization_status = 4;
  s.hours = 12;
  s.minutes = 0;
  s.colon = 1;
  s.bat_charger_status = 5;
  s.bat_voltage = 3.875f;
  s.bat_gauge = 81.5f;
  s.bat_change_rate = -2.25f;
  s.gps_power_status = 1;
  s.gps_comm_status = 1;
  s.gps_latitude = 49.1875f;
  s.gps_longitude = 16.625f;
  s.gps_altitude = 230.5f;
  s.gps_satellites = 7;
  s.gps_hour = 11;
  s.gps_minute = 59;
  s.gps_second = 42;
  s.lightsens_status = 1;
  s.lightsens_int = 340;
  s.lightsens_mono = 17;
  s.bg_acq_perc = 62.5f;
  s.bg_avg_cps = 118.75f;
  s.db_status = 1;
  s.db_suspend = 0;
  s.dose_calib_status = 4;
  return s;
}

// Runs one frame through the parser into the dispatcher, as a client's
// command thread does with the bytes it reads.
void feed(RLK_context_t* ctx, const Bytes& frame) {
  cb_comm_data_event(frame.data(), (int)frame.size(), ctx, capture_reply, 0);
}

// ---- One replay ----------------------------------------------------------------

class Replayer {
public:
  // Prepares the fixed root and starts what the handlers use.
  bool start(std::string* error) {
    if (replay_root_prepare(root_.path(), error) != 0) return false;
    {
      std::lock_guard<std::mutex> g(capture.log_lock);
      capture.log.clear();
    }
    log_redirect(capture_log);
    if (sysroot_set(root_.path().c_str()) != 0) {
      *error = "root path refused: " + root_.path();
      return false;
    }
    globals_init();
    register_commands();
    // The sandbox clock stands at a fixed date; only seconds elapse.
    unsigned clock[6] = {2026, 3, 14, 12, 0, 0};
    if (set_time(clock, nullptr) != SET_TIME_OK) {
      *error = "cannot set the sandbox clock";
      return false;
    }
    // Opened as the auxiliary task opens it once the data partition is there.
    if (db_init(&db, params.hal.db_path, params.hal.db_indices_path, DB_FLAG_CHECK) != 0 || db_open(&db) != 0) {
      *error = std::string("cannot open the database ") + params.hal.db_path + "\n" + captured_log();
      return false;
    }
    broadcast_init(R52_Broadcast_Filter);
    broadcast_add(capture_event, 0);
    auto status_ctx = std::make_unique<RLK_context_t>();
    R52_status_data st = fixed_status();
    Bytes f(sizeof st + 13);
    RLK_frame_build(f.data(), R52_CMD_SET_STATUS, reinterpret_cast<const uint8_t*>(&st), sizeof st, 0, 0);
    capture.sink = nullptr;
    feed(status_ctx.get(), f);
    return true;
  }

  std::vector<std::vector<exchange_t>> run(const session_t& s) {
    std::vector<std::vector<exchange_t>> runs;
    for (const auto& connection : s.connections) {
      // A new connection gets a new, zeroed link context, as the transports
      // give it.
      auto ctx = std::make_unique<RLK_context_t>();
      capture.client = ctx.get();
      runs.emplace_back();
      for (const Bytes& frame : connection) {
        runs.back().push_back({frame, {}});
        capture.sink = &runs.back().back().outputs;
        feed(ctx.get(), frame);
        capture.sink = nullptr;
      }
      capture.client = nullptr;
    }
    return runs;
  }

  ~Replayer() {
    broadcast_remove(capture_event);
    db_shut(&db);
    capture.sink = nullptr;
    capture.client = nullptr;
    log_redirect(nullptr);
  }

private:
  TempDir root_;
};

// ---- Golden files --------------------------------------------------------------

std::string session_dir() { return TQ70_LINK_DATA_DIR; }

std::vector<std::string> session_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(session_dir(), ec))
    if (e.path().extension() == ".session") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool updating() {
  const char* v = getenv("TQ70_REPLAY_UPDATE");
  return v && *v && strcmp(v, "0") != 0;
}

// A unified diff of the two files, from diff(1).
std::string diff_files(const std::string& a, const std::string& b) {
  std::string cmd = "diff -u '" + a + "' '" + b + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "(diff could not be run)";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0 && out.size() < 200000) out.append(buf, n);
  pclose(p);
  return out;
}

class LinkReplay : public ::testing::TestWithParam<std::string> {};

TEST_P(LinkReplay, RepliesAndEventsMatchTheGoldenFile) {
  const std::string name = GetParam();
  const std::string session_file = session_dir() + "/" + name + ".session";
  const std::string golden_file = session_dir() + "/" + name + ".golden";
  session_t s;
  std::string error;
  ASSERT_TRUE(parse_session(read_file(session_file), &s, &error)) << session_file << ": " << error;

  std::string actual;
  std::string log;
  {
    Replayer r;
    ASSERT_TRUE(r.start(&error)) << error;
    actual = format_transcript(s, r.run(s));
    log = captured_log();
  }

  if (updating()) {
    write_file(golden_file, actual);
    printf("golden file written: %s\n", golden_file.c_str());
    return;
  }
  ASSERT_TRUE(fs::exists(golden_file)) << golden_file << " is missing; TQ70_REPLAY_UPDATE=1 writes it";
  if (read_file(golden_file) == actual) return;
  // Kept beside the build for a closer look.
  std::string actual_file = fs::absolute("replay_actual/" + name + ".golden").string();
  write_file(actual_file, actual);
  ADD_FAILURE() << "the daemon's replies to " << session_file << " differ from " << golden_file
                << " (what it wrote now: " << actual_file << ")\n"
                << diff_files(golden_file, actual_file) << "\ndaemon log of the replay:\n"
                << log;
}

INSTANTIATE_TEST_SUITE_P(Sessions, LinkReplay, ::testing::ValuesIn(session_names()),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param;
                           for (char& c : n)
                             if (!isalnum((unsigned char)c)) c = '_';
                           return n;
                         });

} // namespace
