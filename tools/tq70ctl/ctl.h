// What the commands of tq70ctl share: the options, the exit codes scripts
// test, the link to the instrument, and the events it delivers.
#pragma once

#include "link/r52_wire.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// Exit codes.
enum ctl_exit_t {
  EXIT_OK = 0,
  EXIT_USAGE = 1,        // a mistake on the command line
  EXIT_UNREACHABLE = 2,  // the host cannot be reached
  EXIT_TIMEOUT = 3,      // no answer in time (or nothing found)
  EXIT_REFUSED = 4,      // the instrument answered with an error
  EXIT_UNKNOWN_KEY = 5,  // no such parameter on the link
  EXIT_BAD_VALUE = 6,    // a value out of range or not a value
  EXIT_FILE = 7,         // a file cannot be written
  EXIT_LINK_LOST = 8,    // the link broke
};

struct ctl_options_t {
  std::string host = "127.0.0.1";
  int port = 4444;
  int timeout_ms = 3000; // connecting
  std::vector<std::string> args; // the command and its words
  std::string output;            // -o FILE
  int seconds = 10;              // spectrum --seconds
  int count = 0;                 // watch --count (0: until interrupted)
  std::string from, to;          // records --from/--to
  int udp_port = 4455;           // discover
  std::string udp_to = "255.255.255.255";
  std::string udp_listen = "0.0.0.0";
  int wait_ms = 2000; // discover
  std::string format;  // --format of spectrum, accumulate and export (empty: the command's default)
  bool json = false;   // --json: status, watch, params and records for scripts
};

// Prints "tq70ctl: message" on standard error and returns code.
int ctl_fail(int code, const std::string& message);

// One received event frame.
struct ctl_event_t {
  uint16_t code;
  std::vector<uint8_t> payload;
};

// The link to one instrument, with the events it was asked to collect.
class CtlLink {
public:
  ~CtlLink();
  // Connects and waits for the instrument: EXIT_OK or the exit code, with
  // the message printed.
  int open(const ctl_options_t& o);
  int id() const { return id_; }
  std::string where() const { return where_; }
  // The exit code of a command's result (0 for success), printing why.
  int check(int result, const char* what) const;
  // Events of these codes are kept for next_event.
  void collect(std::initializer_list<uint16_t> codes);
  // The next kept event, waiting at most timeout_ms; false on time-out, when
  // stop becomes true or the link is gone (lost() tells).
  bool next_event(ctl_event_t* e, int timeout_ms, const volatile int* stop = nullptr);
  bool lost() const { return lost_; }

private:
  static int on_event(int id, char* context, RLK_frame* f, void* user);
  static int on_disconnected(int id, char* context, void* user);
  int id_ = -1;
  bool inited_ = false;
  std::string where_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<ctl_event_t> events_;
  bool lost_ = false;
};

int cmd_status(CtlLink& l, const ctl_options_t& o);
int cmd_watch(CtlLink& l, const ctl_options_t& o);
int cmd_params(CtlLink& l, const ctl_options_t& o);
int cmd_set(CtlLink& l, const ctl_options_t& o);
int cmd_spectrum(CtlLink& l, const ctl_options_t& o);
int cmd_records(CtlLink& l, const ctl_options_t& o);
int cmd_download(CtlLink& l, const ctl_options_t& o);
int cmd_assay(CtlLink& l, const ctl_options_t& o);
int cmd_survey(CtlLink& l, const ctl_options_t& o);
int cmd_alarm(CtlLink& l, const ctl_options_t& o);
int cmd_accumulate(CtlLink& l, const ctl_options_t& o);
int cmd_discover(const ctl_options_t& o);
int cmd_upgrade(CtlLink& l, const ctl_options_t& o);
int cmd_export(CtlLink& l, const ctl_options_t& o);
int cmd_export_range(CtlLink& l, const ctl_options_t& o);

// One stored record of a kind by name (as download names them) in its wire
// form; an exit code, printing why ("no such ... record" when absent).
int ctl_fetch_record(CtlLink& l, const std::string& kind, uint32_t id, std::vector<uint8_t>* data);
// The ids of the records of kind (a record kind code) stored between from
// and to (0, 0: all).
int ctl_fetch_ids(CtlLink& l, int kind, uint32_t from, uint32_t to, std::vector<uint32_t>* ids);

// Set by SIGINT and SIGTERM.
extern volatile int ctl_interrupted;

// The system-status word with the name of every bit set.
std::string ctl_system_status_text(uint32_t word);
// The dose-rate unit text of a unit code (nGy/h, nSv/h, µR/h).
const char* ctl_rate_unit(int units);
// Record kinds by name; -1 for an unknown name.
int ctl_record_kind(const std::string& name);
// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SS" (UTC) or seconds since 1970; end_of_day
// makes a plain date mean its last second. -1 when it is none of these.
long long ctl_parse_date(const std::string& text, bool end_of_day);
