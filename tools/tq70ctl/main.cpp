// tq70ctl: the instrument from a terminal, without the GUI, for a person at
// a PC or at a shell on the instrument itself.
#include "ctl.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Set only by on_signal; volatile so that code reading it sees the store made by the handler.
volatile int ctl_interrupted = 0;

namespace {

// Printed to stdout for --help and to stderr when no command word is given.
const char* kUsage =
    "usage: tq70ctl [--host H] [--port P] [--timeout MS] COMMAND ...\n"
    "\n"
    "  status                          the instrument's status\n"
    "  watch [--count N]               one line per second: dose rate, counts, alarm;\n"
    "                                  until interrupted (or N lines)\n"
    "  params                          the parameters, by their configuration keys\n"
    "  set NAME VALUE                  changes one parameter\n"
    "  spectrum --seconds N -o FILE [--format txt|n42|csv]\n"
    "                                  sums N seconds of live spectrum into FILE: the\n"
    "                                  simulator's text (default), N42.42-2011 or CSV\n"
    "  records KIND [--from DATE] [--to DATE]\n"
    "                                  ids of the stored records of KIND (survey, identify,\n"
    "                                  log, alarm, note, stab, calib, assay); DATE is\n"
    "                                  YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS (UTC) or seconds\n"
    "  download KIND ID -o FILE        one stored record in its wire form (KIND test: the\n"
    "                                  5000-byte test pattern)\n"
    "  assay                           runs an assay with the active calibration method for\n"
    "                                  its measuring time, printing the results of every\n"
    "                                  evaluation (each 30 s and at the end); Ctrl-C stops it\n"
    "  upgrade FILE                    sends a firmware package (scripts/fw_package.sh makes one)\n"
    "                                  with a progress bar; the instrument restarts to install it\n"
    "  export KIND ID -o FILE [--format F]\n"
    "  export-range KIND [--from DATE] [--to DATE] -o FILE [--format F]\n"
    "                                  stored records for other programs: assay and stab\n"
    "                                  as n42 (default) or csv, survey as geojson (default)\n"
    "                                  or csv, alarm (with its history) as csv. An export\n"
    "                                  whose times wrapped on the link is refused whole\n"
    "  --json                          status, watch (an object a line), params, records:\n"
    "                                  JSON for scripts\n"
    "  survey start|stop               survey recording on (one record a minute) or off\n"
    "                                  (the seconds since the last record are stored)\n"
    "  alarm confirm [MASK]            confirms alarms and silences the horn (default\n"
    "                                  0x4000FFFF: every kind and the horn)\n"
    "  alarm simulate gamma|neutron    the data simulator replays its alarm file once\n"
    "  accumulate SECONDS [--format txt|n42|csv] -o FILE\n"
    "                                  accumulates SECONDS s of spectrum on the\n"
    "                                  instrument, for this client only, into FILE (txt:\n"
    "                                  the simulator's format); past about 4294 s the\n"
    "                                  link's times wrap and nothing is written\n"
    "  discover [--udp-port P] [--to ADDRESS] [--listen ADDRESS] [--wait MS]\n"
    "                                  instruments on the local network (UDP 4455); asks\n"
    "                                  ADDRESS (default 255.255.255.255) and listens on\n"
    "                                  the --listen address (default 0.0.0.0). The\n"
    "                                  instrument answers to the asking address on its\n"
    "                                  own port, where its daemon listens too: with the\n"
    "                                  daemon on this machine (loopback), listen on a\n"
    "                                  loopback address of tq70ctl's own, e.g.\n"
    "                                  --to 127.0.0.1 --listen 127.0.0.2\n"
    "\n"
    "  --host H      instrument address (default 127.0.0.1)\n"
    "  --port P      its link port (default 4444)\n"
    "  --timeout MS  how long to wait for it to answer (default 3000)\n"
    "\n"
    "exit codes: 0 done, 1 usage, 2 host unreachable, 3 time-out or nothing found,\n"
    "4 refused by the instrument, 5 unknown parameter, 6 value out of range,\n"
    "7 file not written, 8 link lost\n";

// The handler does nothing but set the flag.
void on_signal(int) { ctl_interrupted = 1; }

// Accepts a base-10 number in lo..hi with nothing after it: the !*s test refuses an empty word,
// which strtol would read as 0, and *end refuses trailing text such as "12x".
bool to_int(const char* s, int lo, int hi, int* out) {
  char* end = nullptr;
  long v = strtol(s, &end, 10);
  if (!*s || *end || v < lo || v > hi) return false;
  *out = (int)v;
  return true;
}

// Options may come anywhere; the other words are the command.
int parse(int argc, char** argv, ctl_options_t* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next word as this option's value and advances i so the loop skips it; at the end
    // of argv it prints what was missing and returns null.
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        ctl_fail(EXIT_USAGE, a + " needs " + what);
        return nullptr;
      }
      return argv[++i];
    };
    // Reads the value and checks it against lo..hi, naming the range on failure; "--port 70000",
    // for example, is reported as not a number from 1 to 65535.
    auto number = [&](int lo, int hi, int* out) {
      const char* v = value("a number");
      if (!v) return false;
      if (!to_int(v, lo, hi, out)) {
        ctl_fail(EXIT_USAGE, a + ": '" + v + "' is not a number from " + std::to_string(lo) + " to " + std::to_string(hi));
        return false;
      }
      return true;
    };
    const char* v = nullptr;
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      // --help ends the program where it is met, so words after it are never checked.
      exit(EXIT_OK);
    } else if (a == "--host") {
      if (!(v = value("a host"))) return EXIT_USAGE;
      o->host = v;
    } else if (a == "--port") {
      if (!number(1, 65535, &o->port)) return EXIT_USAGE;
    } else if (a == "--timeout") {
      if (!number(1, 600000, &o->timeout_ms)) return EXIT_USAGE;
    } else if (a == "-o" || a == "--output") {
      if (!(v = value("a file"))) return EXIT_USAGE;
      o->output = v;
    } else if (a == "--seconds") {
      if (!number(1, 86400, &o->seconds)) return EXIT_USAGE;
    } else if (a == "--count") {
      if (!number(0, 1000000000, &o->count)) return EXIT_USAGE;
    } else if (a == "--from") {
      if (!(v = value("a date"))) return EXIT_USAGE;
      o->from = v;
    } else if (a == "--to") {
      // One --to fills both the end date of records and the address discover asks, so it serves
      // whichever command runs.
      if (!(v = value("an address or date"))) return EXIT_USAGE;
      o->to = v;
      o->udp_to = v;
    } else if (a == "--format") {
      if (!(v = value("a format"))) return EXIT_USAGE;
      o->format = v;
    } else if (a == "--json") {
      o->json = true;
    } else if (a == "--udp-port") {
      if (!number(1, 65535, &o->udp_port)) return EXIT_USAGE;
    } else if (a == "--listen") {
      if (!(v = value("an address"))) return EXIT_USAGE;
      o->udp_listen = v;
    } else if (a == "--wait") {
      if (!number(1, 600000, &o->wait_ms)) return EXIT_USAGE;
    } else if (a.size() > 1 && a[0] == '-' && !isdigit((unsigned char)a[1])) {
      return ctl_fail(EXIT_USAGE, "unknown option " + a);
    } else {
      // Every other word is a command word, kept in order, with options free to stand between
      // them.
      o->args.push_back(a);
    }
  }
  return EXIT_OK;
}

// One row of the command table: the command word, how many words it takes counting itself, and the
// function run over an opened link.
struct command_t {
  const char* name;
  size_t words; // including the command
  int (*run)(CtlLink&, const ctl_options_t&);
  // alarm has words 2 and max_words 3, so both "alarm confirm" and "alarm confirm MASK" pass.
  size_t max_words = 0; // 0: exactly words
};

// Searched by exact name in main; discover is absent because it runs without a link.
const command_t commands[] = {
    {"status", 1, cmd_status},     {"watch", 1, cmd_watch},     {"params", 1, cmd_params},
    {"set", 3, cmd_set},           {"spectrum", 1, cmd_spectrum}, {"records", 2, cmd_records},
    {"download", 3, cmd_download},
    {"assay", 1, cmd_assay},       {"upgrade", 2, cmd_upgrade},
    {"export", 3, cmd_export},     {"export-range", 2, cmd_export_range},
    {"survey", 2, cmd_survey},     {"alarm", 2, cmd_alarm, 3},  {"accumulate", 2, cmd_accumulate},
};

} // namespace

// Prints the message to stderr with the program's prefix and hands back code, so a caller can fail
// and return in one statement.
int ctl_fail(int code, const std::string& message) {
  fprintf(stderr, "tq70ctl: %s\n", message.c_str());
  return code;
}

int main(int argc, char** argv) {
  ctl_options_t o;
  // parse has already printed why it failed, so its code becomes the exit code unchanged.
  if (int rc = parse(argc, argv, &o)) return rc;
  if (o.args.empty()) {
    fputs(kUsage, stderr);
    return EXIT_USAGE;
  }
  // sa_flags stays zero, so SA_RESTART is not set and blocking calls can return with EINTR once a
  // signal arrives.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // With SIGPIPE ignored, writing to a closed socket or pipe fails with EPIPE instead of ending
  // the program.
  signal(SIGPIPE, SIG_IGN);

  const std::string& name = o.args[0];
  // discover is handled before the table and opens no link.
  if (name == "discover") return cmd_discover(o);
  for (const command_t& c : commands) {
    if (name != c.name) continue;
    // most is the highest word count allowed; for set, words 3 and max_words 0 give exactly NAME
    // and VALUE.
    size_t most = c.max_words ? c.max_words : c.words;
    // "alarm" given four words, for example, prints that it takes 1 to 2 argument(s).
    if (o.args.size() < c.words || o.args.size() > most)
      return ctl_fail(EXIT_USAGE, name + " takes " + std::to_string(c.words - 1) +
                                      (most > c.words ? " to " + std::to_string(most - 1) : "") +
                                      " argument(s); see --help");
    // The link is opened only after the word count passes, so a usage error never contacts the
    // instrument; a failure of open is returned as its exit code.
    CtlLink link;
    if (int rc = link.open(o)) return rc;
    return c.run(link, o);
  }
  // Reached when no table row matches the first command word.
  return ctl_fail(EXIT_USAGE, "unknown command '" + name + "'; see --help");
}
