// A soak of corvid's link under abuse, for the given seconds (60 by
// default; 600 for the ten-minute run):
//   - three good clients with every event on read all the time, and must
//     miss no second: the simulator replays a distinct gamma count each
//     second, so the totals events' counts must follow one another;
//   - a fourth connects, sends junk in three pieces and drops (half of the
//     times with a reset), a thousand times in ten minutes (at least a
//     hundred times in a shorter run); it holds its slot most of the time;
//   - a fifth, events on, reads one byte a second; the daemon drops it once
//     nothing it sends has been taken for a while, and it comes back;
//   - a sixth tries every second: refused and logged while the five are
//     held (between two junk connections it may get in, and leaves);
//   - the GUI's own loopback connection every ten seconds: it must always
//     get in (the reserve) and be answered.
// The five come from addresses of a private network namespace, so they are
// remote clients; the daemon's memory (RSS), descriptors and threads are
// sampled every five seconds. Prints the figures; exit status 0 when the
// good clients missed nothing, the GUI always got in and the descriptors
// and memory stayed flat.
#include "comm/private_net.h"
#include "corvid_daemon.h"
#include "hw/sim_data.h"
#include "link_client.h"
#include "process_cpu.h"
#include "simulator.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <random>
#include <sstream>

using namespace link_test;

namespace {

// The simulator's gamma counts: as many distinct values as it holds, one
// per second. A client that misses seconds sees a jump (a whole number of
// cycles missed shows in the count of totals events instead).
constexpr int GAMMA_FIRST = 1000, GAMMA_VALUES = SIM_MAX_VALUES;
// Junk connections per ten minutes.
constexpr int JUNK_PER_10_MIN = 1000;

std::atomic<bool> running{true};

struct Sample {
  double t;
  long rss_kb;
  int fds, threads;
};

long status_field(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return atol(line.c_str() + strlen(key));
  return -1;
}

int count_text(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// "Connection accepted:   FD=N; Slot=N Host:H" lines for host h.
int count_accepted(const std::string& output, const std::string& h) {
  std::istringstream in(output);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    n += line.rfind("Connection accepted:", 0) == 0 && line.size() > h.size() &&
         line.compare(line.size() - h.size() - 5, std::string::npos, "Host:" + h) == 0;
  return n;
}

std::unique_ptr<Link> remote(const std::string& from, int port) {
  auto l = std::make_unique<Link>();
  l->adopt(private_net::connect_from(from, port));
  return l;
}

struct GoodStats {
  int totals = 0, missed = 0, spectra = 0, statuses = 0;
  bool dropped = false;
};

// Reads everything; counts the totals events and the seconds missing
// between consecutive ones.
void good_client(std::string from, int port, GoodStats* st) {
  auto l = remote(from, port);
  if (!l->call(R52_CMD_SET_EVENT_FILTER, uint32_t(1))) {
    st->dropped = true;
    return;
  }
  long last = -1;
  while (running) {
    for (const Frame& f : l->collect(milliseconds(200))) {
      if (f.cmd == R52_EVT_STATUS) ++st->statuses;
      if (f.cmd == R52_EVT_SPECTRUM) ++st->spectra;
      if (f.cmd != R52_EVT_TOTAL || f.payload.size() != sizeof(R52_total_data)) continue;
      R52_total_data t;
      memcpy(&t, f.payload.data(), sizeof t);
      long g = (long)t.gamma_total - GAMMA_FIRST;
      if (last >= 0) st->missed += (int)((g - last - 1 + GAMMA_VALUES) % GAMMA_VALUES);
      last = g;
      ++st->totals;
    }
    if (l->fd() < 0 || !l->pump(milliseconds(0))) {
      st->dropped = true;
      return;
    }
  }
}

// Junk: random bytes, sometimes a frame header with a bad checksum, cut
// anywhere, sent in three pieces over nine tenths of the cycle; then a
// close, every other time a reset.
void junk_client(std::string from, int port, int cycles, int seconds, int* done, int* refused) {
  std::mt19937 rng(12345);
  auto gap = microseconds((long long)seconds * 1000000 / cycles);
  auto next = steady_clock::now();
  for (int i = 0; i < cycles && running; ++i) {
    next += gap;
    int fd = private_net::connect_from(from, port);
    if (fd >= 0) {
      std::vector<uint8_t> junk(3 + rng() % 3000);
      for (auto& b : junk) b = (uint8_t)rng();
      if (i % 3 == 0) {
        Bytes f = build(R52_CMD_GET_STATUS);
        f[11] ^= 0x55; // header checksum wrong
        std::copy(f.begin(), f.begin() + (long)std::min(f.size(), junk.size()), junk.begin());
      }
      bool closed = false;
      size_t third = junk.size() / 3;
      for (int piece = 0; piece < 3 && !closed; ++piece) {
        size_t from_at = piece * third, to_at = piece == 2 ? junk.size() : from_at + third;
        closed = send(fd, junk.data() + from_at, to_at - from_at, MSG_NOSIGNAL) < 0;
        pollfd p = {fd, POLLIN, 0};
        // A refused client is closed by the daemon at once.
        if (poll(&p, 1, (int)(gap.count() / 1000 * 3 / 10)) > 0) {
          char b[4096];
          closed = recv(fd, b, sizeof b, MSG_DONTWAIT) == 0;
        }
      }
      if (closed) ++*refused;
      if (i % 2) {
        linger lg = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      }
      close(fd);
      ++*done;
    }
    std::this_thread::sleep_until(next);
  }
}

// Events on, one byte a second, and a request every ten seconds (a link
// the daemon has given up on answers it with a reset); back again whenever
// the daemon drops it.
void slow_reader(std::string from, int port, long* bytes, int* drops) {
  while (running) {
    auto l = remote(from, port);
    if (l->fd() < 0 || !l->send(R52_CMD_SET_EVENT_FILTER, uint32_t(1))) {
      std::this_thread::sleep_for(seconds(1));
      continue;
    }
    Bytes ask = build(R52_CMD_GET_STATUS);
    for (int tick = 1; running; ++tick) {
      uint8_t b;
      ssize_t n = recv(l->fd(), &b, 1, 0);
      bool gone = n <= 0;
      if (!gone && tick % 10 == 0) gone = send(l->fd(), ask.data(), ask.size(), MSG_NOSIGNAL) < 0;
      if (gone) {
        ++*drops;
        break;
      }
      ++*bytes;
      std::this_thread::sleep_for(seconds(1));
    }
  }
}

} // namespace

int main(int argc, char** argv) {
  const int seconds_to_run = argc > 1 ? atoi(argv[1]) : 60;
  signal(SIGPIPE, SIG_IGN); // a link the daemon has closed is a result here, not the end
  if (!private_net::enter()) {
    fprintf(stderr, "link_soak needs a network namespace of its own (run as root or with user namespaces)\n");
    return 77;
  }
  const char* good_addr[3] = {"10.77.0.2", "10.77.0.3", "10.77.0.4"};
  const std::string junk_addr = "10.77.0.5", slow_addr = "10.77.0.6", sixth_addr = "10.77.0.7";
  for (const std::string& a : {std::string(good_addr[0]), std::string(good_addr[1]), std::string(good_addr[2]),
                               junk_addr, slow_addr, sixth_addr})
    if (!private_net::add_address(a)) {
      fprintf(stderr, "cannot add %s\n", a.c_str());
      return 1;
    }

  Corvid d;
  sim_test::SimFiles files = sim_test::stored_files();
  std::ostringstream gamma;
  for (int i = 0; i < GAMMA_VALUES; ++i) gamma << GAMMA_FIRST + i << " ";
  files.gamma = gamma.str();
  files.neutron = "0";
  sim_test::lay_out_simulator(d.root, files);
  if (!d.start()) {
    fprintf(stderr, "corvid did not start\n%s", d.output().c_str());
    return 1;
  }
  printf("corvid %d on port %d, %d s\n", (int)d.pid, d.port, seconds_to_run);
  fflush(stdout);

  GoodStats good[3];
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back(good_client, good_addr[i], d.port, &good[i]);
  long slow_bytes = 0;
  int slow_drops = 0, junk_cycles = 0, junk_refused = 0;
  threads.emplace_back(slow_reader, slow_addr, d.port, &slow_bytes, &slow_drops);
  std::this_thread::sleep_for(seconds(2)); // the four are in
  const int cycles = std::max(100, JUNK_PER_10_MIN * seconds_to_run / 600);
  threads.emplace_back(junk_client, junk_addr, d.port, cycles, seconds_to_run, &junk_cycles, &junk_refused);

  std::vector<Sample> samples;
  int sixth_tries = 0, sixth_refused = 0, gui_tries = 0, gui_ok = 0;
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> pick(0, 500);
  auto t0 = steady_clock::now();
  double cpu0 = process_cpu_seconds(d.pid);
  for (int sec = 0; sec < seconds_to_run; ++sec) {
    auto tick = t0 + seconds(sec + 1);
    // The sixth, at a random moment of the second (not in step with the
    // junk client): refused while the five are held; between two junk
    // connections it may find a slot, and leaves at once.
    std::this_thread::sleep_for(milliseconds(pick(rng)));
    auto sixth = remote(sixth_addr, d.port);
    ++sixth_tries;
    if (sixth->fd() < 0 || !sixth->call(R52_CMD_GET_SERIAL)) ++sixth_refused;
    sixth.reset();
    if (sec % 10 == 5) {
      ++gui_tries;
      Link gui;
      if (gui.connect_tcp(d.port) && gui.call(R52_CMD_SET_EVENT_FILTER, uint32_t(1)) &&
          gui.call(R52_CMD_GET_STATUS) && gui.wait(R52_EVT_TOTAL, milliseconds(1500)))
        ++gui_ok;
    }
    if (sec % 5 == 0 || sec == seconds_to_run - 1)
      samples.push_back({duration<double>(steady_clock::now() - t0).count(), status_field(d.pid, "VmRSS:"),
                         d.open_descriptors(), (int)status_field(d.pid, "Threads:")});
    std::this_thread::sleep_until(tick);
  }
  double wall = duration<double>(steady_clock::now() - t0).count();
  double cpu = process_cpu_seconds(d.pid) - cpu0;
  running = false;
  for (auto& t : threads) t.join();
  // After the clients: what the daemon holds once they are gone.
  std::this_thread::sleep_for(seconds(2));
  Sample after = {wall + 2, status_field(d.pid, "VmRSS:"), d.open_descriptors(), (int)status_field(d.pid, "Threads:")};
  std::string errors = d.errors();
  std::string output = d.output();
  int stop_status = d.stop();

  printf("\n%-22s %8s %8s %8s %8s %8s\n", "", "totals", "missed", "spectra", "status", "dropped");
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    printf("good client %-10s %8d %8d %8d %8d %8s\n", good_addr[i], good[i].totals, good[i].missed, good[i].spectra,
           good[i].statuses, good[i].dropped ? "yes" : "no");
    ok = ok && good[i].missed == 0 && !good[i].dropped && good[i].totals >= seconds_to_run - 2;
  }
  printf("junk client: %d connect-junk-drop cycles, %d of them refused\n", junk_cycles, junk_refused);
  printf("slow reader: %ld bytes read, dropped by the daemon %d times\n", slow_bytes, slow_drops);
  printf("sixth client: %d tries, %d refused\n", sixth_tries, sixth_refused);
  printf("GUI (loopback): %d of %d connections admitted and answered, %d of them into the reserve\n", gui_ok,
         gui_tries, count_text(output, "Slot=5 Host:127.0.0.1"));
  printf("error log: %d refusal lines, %d counted-refusal lines, %d evictions\n",
         count_text(errors, "No room left for new client!"), count_text(errors, "more clients refused"),
         count_text(errors, "evicted:"));
  {
    std::istringstream in(errors);
    std::string line;
    for (int shown = 0; std::getline(in, line) && shown < 10;)
      if (line.find("evicted:") != std::string::npos) {
        printf("  %s\n", line.c_str());
        ++shown;
      }
  }
  printf("\n%-12s %9s %9s\n", "host", "admitted", "refused");
  for (const std::string& h : {std::string(good_addr[0]), std::string(good_addr[1]), std::string(good_addr[2]),
                               junk_addr, slow_addr, sixth_addr, std::string("127.0.0.1")})
    printf("%-12s %9d %9d\n", h.c_str(), count_accepted(output, h), count_text(errors, "Host:" + h + "\n"));
  printf("\n%8s %10s %6s %8s\n", "t (s)", "RSS (kB)", "fds", "threads");
  for (const Sample& s : samples) printf("%8.0f %10ld %6d %8d\n", s.t, s.rss_kb, s.fds, s.threads);
  printf("%8s %10ld %6d %8d\n", "after", after.rss_kb, after.fds, after.threads);
  printf("corvid CPU: %.2f s over %.0f s (%.2f %% of one core); exit status %d\n", cpu, wall, 100 * cpu / wall,
         stop_status);
  // Flat: once warmed up (every slot has served a client once, which
  // touches its context: 30 s, or the middle of a shorter run), the
  // descriptors come back to where they were and memory grows by less than
  // 1 MB.
  size_t w = 0;
  while (w + 1 < samples.size() && samples[w].t < std::min(30.0, seconds_to_run / 2.0)) ++w;
  const Sample& warm = samples[w];
  long max_rss = 0;
  for (size_t i = w; i < samples.size(); ++i) max_rss = std::max(max_rss, samples[i].rss_kb);
  bool flat = after.fds <= warm.fds && after.rss_kb - warm.rss_kb < 1024 && max_rss - warm.rss_kb < 2048;
  printf("RSS warm %ld kB, max %ld kB, after %ld kB; fds warm %d, after %d: %s\n", warm.rss_kb, max_rss,
         after.rss_kb, warm.fds, after.fds, flat ? "flat" : "NOT FLAT");
  ok = ok && flat && gui_ok == gui_tries && stop_status == 0;
  printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
