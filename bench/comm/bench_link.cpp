// The link's hot paths: the frame parser on a stream of valid frames (next
// to a plain copy of the same bytes), and one event's way from framing to
// five connected TCP clients through the real server.
#include "comm/broadcast.h"
#include "comm/r52_cmds.h"
#include "comm/r52_events.h"
#include "comm/server.h"

#include <arpa/inet.h>
#include <chrono>
#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// What a client sees in a second: status events, a totals event, two
// spectrum events and a bulk chunk.
std::vector<uint8_t> stream() {
  std::vector<uint8_t> out;
  auto add = [&](uint16_t code, size_t len) {
    std::vector<uint8_t> p(len), f(len + 13);
    for (size_t i = 0; i < len; ++i) p[i] = (uint8_t)(i * 31 + code);
    int n = RLK_frame_build(f.data(), code, p.data(), (uint16_t)len, 0, 0);
    out.insert(out.end(), f.begin(), f.begin() + n);
  };
  for (int rep = 0; rep < 16; ++rep) {
    for (int i = 0; i < 4; ++i) add(R52_EVT_STATUS, sizeof(R52_status_data));
    add(R52_EVT_TOTAL, sizeof(R52_total_data));
    add(R52_EVT_SPECTRUM, sizeof(R52_spectrum_event));
    add(R52_EVT_SPECTRUM, sizeof(R52_spectrum_event));
    add(R52_CMD_TX_BUFF_GET + 1000, 8 + R52_TX_CHUNK_SIZE);
  }
  return out;
}

int count_frame(RLK_context_t* c, RLK_frame*, comm_write_data_t, int) {
  ++c->index;
  return 0;
}

void BM_ParseValidFrames(benchmark::State& state) {
  std::vector<uint8_t> s = stream();
  std::unique_ptr<RLK_context_t> ctx(new RLK_context_t());
  size_t chunk = (size_t)state.range(0);
  for (auto _ : state) {
    for (size_t off = 0; off < s.size(); off += chunk) {
      size_t n = std::min(chunk, s.size() - off);
      RLK_process_data(s.data() + off, (int)n, ctx.get(), count_frame, nullptr, 0);
    }
    benchmark::DoNotOptimize(ctx->index);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.size());
}
// 1024: one network read; 4096: one serial read.
BENCHMARK(BM_ParseValidFrames)->Arg(1024)->Arg(4096);

void BM_MemcpySameBytes(benchmark::State& state) {
  std::vector<uint8_t> s = stream();
  std::vector<uint8_t> dst(65536);
  size_t chunk = (size_t)state.range(0);
  for (auto _ : state) {
    size_t at = 0;
    for (size_t off = 0; off < s.size(); off += chunk) {
      size_t n = std::min(chunk, s.size() - off);
      if (at + n > dst.size()) at = 0;
      memcpy(dst.data() + at, s.data() + off, n);
      at += n;
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.size());
}
BENCHMARK(BM_MemcpySameBytes)->Arg(1024)->Arg(4096);

// Five clients on the real server, each with its event filter on.
struct FiveClients {
  int fds[SERVER_SLOTS];
  explicit FiveClients(uint32_t filter = 1) {
    R52_Cmds_Register_Link(); // the event filter's commands
    broadcast_init(R52_Broadcast_Filter);
    server_init(&server, 0, 1, cb_comm_data_event, (int)sizeof(RLK_context_t), 500000);
    for (int& fd : fds) {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons((uint16_t)server.port_bound);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
      uint8_t f[17];
      RLK_frame_build(f, R52_CMD_SET_EVENT_FILTER, reinterpret_cast<uint8_t*>(&filter), 4, 0, 0);
      if (write(fd, f, sizeof f) != (ssize_t)sizeof f) abort();
      read_exactly(fd, 13); // the reply
    }
  }
  ~FiveClients() {
    for (int fd : fds) close(fd);
    server_shut(&server);
  }
  static void read_exactly(int fd, size_t n) {
    uint8_t buf[64];
    while (n > 0) {
      ssize_t r = read(fd, buf, std::min(n, sizeof buf));
      if (r <= 0) abort();
      n -= (size_t)r;
    }
  }
};

void BM_EventToFiveClients(benchmark::State& state) {
  FiveClients c;
  for (auto _ : state) {
    R52_Send_Alarm_Event(1, broadcast_write, 0); // 17 bytes on the wire
    for (int fd : c.fds) FiveClients::read_exactly(fd, 17);
  }
}
BENCHMARK(BM_EventToFiveClients)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The producer's share alone: the time the measurement thread spends in
// broadcast_write (filter and queue copy for five clients), the reading
// excluded.
void BM_BroadcastCallToFiveClients(benchmark::State& state) {
  FiveClients c;
  uint8_t frame[17];
  uint32_t alarm = 1;
  int len = RLK_frame_build(frame, R52_EVT_ALARM, reinterpret_cast<uint8_t*>(&alarm), 4, 0, 0);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    broadcast_write(frame, len, 0);
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    for (int fd : c.fds) FiveClients::read_exactly(fd, (size_t)len);
  }
}
BENCHMARK(BM_BroadcastCallToFiveClients)->UseManualTime()->Unit(benchmark::kNanosecond);

// The walk over the slots alone: five clients connected with their events
// off, so every slot is looked at and nothing is queued.
void BM_BroadcastWalkFiveSilentClients(benchmark::State& state) {
  FiveClients c(0);
  uint8_t frame[17];
  uint32_t alarm = 1;
  int len = RLK_frame_build(frame, R52_EVT_ALARM, reinterpret_cast<uint8_t*>(&alarm), 4, 0, 0);
  for (auto _ : state) broadcast_write(frame, len, 0);
}
BENCHMARK(BM_BroadcastWalkFiveSilentClients)->Unit(benchmark::kNanosecond);

} // namespace
