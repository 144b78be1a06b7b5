// link_recorder: a TCP proxy between link clients and corvid that writes
// the frames the clients send as a session file for the replay test.
//
//   link_recorder --daemon PORT --out FILE --client TEXT --did TEXT
//                 [--how TEXT] [--mask "CODE OFFSET LENGTH why"]...
//                 [--listen PORT] [--connections N] [--seconds S]
//
// It listens on 127.0.0.1 (--listen 0, the default: any free port; the
// port is printed as "recorder listening on port N") and serves one client
// at a time, each through its own connection to corvid on 127.0.0.1:PORT,
// until N clients have come and gone (default 1) or, with --seconds, S
// seconds after the first client connected (for a client that stays, such
// as the GUI). SIGINT or SIGTERM end the recording early. Only whole,
// checked frames are recorded; both directions are passed on unchanged.
#include "link_session.h"

#include "link/rlk_frame.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Set by on_signal and checked by both loops in main. Their polls time out after 100 ms, so a
// signal ends the recording within about that time.
volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

// Defaults: listen port 0 lets the kernel choose, one client is served, and seconds 0 means no
// deadline.
struct options_t {
  int listen_port = 0;
  int daemon_port = 0;
  int connections = 1;
  int seconds = 0;
  std::string out, client, did, how;
  std::vector<std::string> masks;
};

int usage(const char* why) {
  fprintf(stderr,
          "link_recorder: %s\n"
          "usage: link_recorder --daemon PORT --out FILE --client TEXT --did TEXT [--how TEXT]\n"
          "                     [--mask \"CODE OFFSET LENGTH why\"]... [--listen PORT]\n"
          "                     [--connections N] [--seconds S]\n",
          why);
  return 2;
}

// listen_on binds to loopback only and returns the listening fd, or -1. getsockname reads back the
// port actually bound, so with port 0 *bound gets the kernel's choice.
int listen_on(int port, int* bound) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // SO_REUSEADDR lets a fixed --listen port be bound again while sockets of an earlier run linger
  // in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *bound = ntohs(a.sin_port);
  return fd;
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  // TCP_NODELAY sends small frames to corvid at once instead of holding them to be merged by
  // Nagle's algorithm.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// write_all writes until all n bytes are out, resuming after partial writes and retrying on EINTR.
// It returns false on an error or a zero-byte write.
bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

// The frames of one direction of one connection.
struct direction_t {
  std::unique_ptr<RLK_context_t> ctx{new RLK_context_t()};
  // Only the client-to-corvid direction points at a frame list; corvid's frames are counted but
  // not kept.
  std::vector<link_session::Bytes>* frames = nullptr;
  int count = 0;
};

// on_frame is called by RLK_process_data for each frame it completes. It finds its direction
// through user_data and copies the header plus lendata bytes, the length frame_fault expects of a
// recorded frame.
int on_frame(RLK_context_t* c, RLK_frame* f, comm_write_data_t, int) {
  auto* d = static_cast<direction_t*>(c->user_data);
  ++d->count;
  if (d->frames) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(f);
    d->frames->emplace_back(p, p + RLK_HEADER_SIZE + f->hdr.lendata);
  }
  return 0;
}

std::string utc_now() {
  time_t t = time(nullptr);
  tm u;
  gmtime_r(&t, &u);
  char b[32];
  strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S UTC", &u);
  return b;
}

} // namespace

int main(int argc, char** argv) {
  options_t o;
  // Every option except -h/--help takes the next argument as its value. atoi turns a non-number
  // into 0, which the check below rejects for --daemon.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      usage("records the frames link clients send");
      return 0;
    }
    if (i + 1 >= argc) return usage(("missing the value of " + a).c_str());
    const char* v = argv[++i];
    if (a == "--listen")
      o.listen_port = atoi(v);
    else if (a == "--daemon")
      o.daemon_port = atoi(v);
    else if (a == "--connections")
      o.connections = atoi(v);
    else if (a == "--seconds")
      o.seconds = atoi(v);
    else if (a == "--out")
      o.out = v;
    else if (a == "--client")
      o.client = v;
    else if (a == "--did")
      o.did = v;
    else if (a == "--how")
      o.how = v;
    else if (a == "--mask")
      o.masks.push_back(v);
    else
      return usage(("unknown option " + a).c_str());
  }
  if (o.daemon_port <= 0 || o.out.empty() || o.client.empty() || o.did.empty() || o.connections < 1 ||
      o.seconds < 0)
    return usage("--daemon, --out, --client and --did are needed");

  link_session::session_t s;
  s.client = o.client;
  s.did = o.did;
  // For example, "2024-01-01 10:00:00 UTC, opened the GUI" when --how is given, or the time alone
  // when it is not.
  s.recorded = utc_now() + (o.how.empty() ? "" : ", " + o.how);
  for (const std::string& m : o.masks) {
    link_session::mask_t mask;
    // Masks are parsed before listening, so a bad mask fails before any client is served.
    if (!link_session::parse_mask(m, &mask)) return usage(("bad mask: " + m).c_str());
    s.masks.push_back(mask);
  }

  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  // With SIGPIPE ignored, writing to a peer that has closed makes write fail and the connection
  // end, instead of killing the recorder.
  signal(SIGPIPE, SIG_IGN);
  int port = 0;
  int lfd = listen_on(o.listen_port, &port);
  if (lfd < 0) {
    fprintf(stderr, "link_recorder: cannot listen on port %d: %s\n", o.listen_port, strerror(errno));
    return 1;
  }
  printf("recorder listening on port %d\n", port);
  fflush(stdout);

  using clock = std::chrono::steady_clock;
  // time_point::max() means no deadline. With --seconds it is replaced when the first client
  // connects.
  clock::time_point deadline = clock::time_point::max();
  int served = 0, replies = 0;
  while (!stop_requested && served < o.connections && clock::now() < deadline) {
    pollfd lp = {lfd, POLLIN, 0};
    // The 100 ms timeout brings the loop back to check stop_requested and the deadline while no
    // client comes.
    if (poll(&lp, 1, 100) <= 0) continue;
    int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    // Each client gets its own connection to corvid. If corvid refuses, recording ends, and the
    // frames already recorded are still written below.
    int dfd = connect_to(o.daemon_port);
    if (dfd < 0) {
      fprintf(stderr, "link_recorder: corvid does not answer on port %d\n", o.daemon_port);
      close(cfd);
      break;
    }
    if (o.seconds > 0 && deadline == clock::time_point::max())
      deadline = clock::now() + std::chrono::seconds(o.seconds);
    // up.frames is taken after emplace_back, and the vector grows again only on the next client,
    // so the pointer stays valid for this connection's loop.
    s.connections.emplace_back();
    direction_t up, down;
    up.frames = &s.connections.back();
    up.ctx->user_data = &up;
    down.ctx->user_data = &down;
    bool open = true;
    while (open && !stop_requested && clock::now() < deadline) {
      pollfd p[2] = {{cfd, POLLIN, 0}, {dfd, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      for (int k = 0; k < 2 && open; ++k) {
        // POLLHUP and POLLERR are read too, so the read returns 0 or -1 and the connection is
        // closed.
        if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        uint8_t buf[65536];
        ssize_t n = read(p[k].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          open = false;
          break;
        }
        direction_t& d = k == 0 ? up : down;
        // Bytes are parsed before being forwarded, but the buffer is passed on as read. The
        // context keeps a partial frame until the next read completes it.
        RLK_process_data(buf, (int)n, d.ctx.get(), on_frame, nullptr, 0);
        // Bytes from the client (k 0) go to corvid, and bytes from corvid go to the client. A
        // failed write on either side ends the connection.
        if (!write_all(k == 0 ? dfd : cfd, buf, (size_t)n)) open = false;
      }
    }
    close(cfd);
    close(dfd);
    replies += down.count;
    ++served;
    printf("connection %d: %d frames from the client, %d from corvid\n", served, up.count, down.count);
    fflush(stdout);
  }
  close(lfd);

  size_t frames = 0;
  for (auto& c : s.connections) frames += c.size();
  // A session without frames would be rejected by parse_session, so no file is written and the
  // exit status is 1.
  if (frames == 0) {
    fprintf(stderr, "link_recorder: no frames recorded, %s not written\n", o.out.c_str());
    return 1;
  }
  FILE* f = fopen(o.out.c_str(), "w");
  std::string text = link_session::format_session(s);
  // The write counts as failed if the file cannot be opened, the write comes up short or fclose
  // reports an error.
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
    fprintf(stderr, "link_recorder: cannot write %s\n", o.out.c_str());
    return 1;
  }
  printf("%zu frames recorded in %s (%d frames came back)\n", frames, o.out.c_str(), replies);
  return 0;
}
