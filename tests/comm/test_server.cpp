// The network server inside the test process, serving a small command set
// of the test's own over real TCP: dead and idle clients evicted, the
// loopback reserve, queued frames sent before a link closes, and events
// never reaching a client that has not asked for them while slots are
// reused under a stream of events. Remote clients come from addresses of a
// private network namespace; those tests skip where none can be made.
#include "comm/broadcast.h"
#include "comm/serial.h"
#include "comm/server.h"
#include "link_client.h"
#include "log_capture.h"
#include "comm/private_net.h"

#include <atomic>

namespace {

using namespace link_test;

// The test's commands: a ping, the event filter, and a burst of N large
// replies numbered from 0.
enum : uint16_t { T_PING = 1, T_EVENTS = 2, T_BURST = 3, T_EVENT = 10011 };
constexpr int BURST_FRAME = 8000;
std::atomic<int> burst_queued{0};

int on_frame(RLK_context_t* ctx, RLK_frame* f, comm_write_data_t w, int arg) {
  uint32_t v = 0;
  memcpy(&v, f->data, std::min<size_t>(4, (size_t)std::max(0, RLK_payload_len(f))));
  uint16_t cmd = f->hdr.cmd;
  if (cmd == T_EVENTS) __atomic_store_n(&ctx->event_filter, (int)v, __ATOMIC_RELAXED);
  if (cmd == T_BURST) {
    std::vector<uint8_t> p(BURST_FRAME, 0x5a);
    for (uint32_t i = 0; i < v; ++i) {
      memcpy(p.data(), &i, 4);
      RLK_send_command(T_BURST + 1000, p.data(), BURST_FRAME, 0, 0, w, arg);
    }
    burst_queued = 1;
    return 0;
  }
  RLK_send_command(cmd + 1000, nullptr, 0, 0, 0, w, arg);
  return 0;
}

int data_event(const uint8_t* d, int n, void* ctx, comm_write_data_t w, int arg) {
  return RLK_process_data(d, n, static_cast<RLK_context_t*>(ctx), on_frame, w, arg);
}

void send_event() {
  uint32_t v = 1;
  RLK_send_command(T_EVENT, reinterpret_cast<uint8_t*>(&v), 4, 0, 0, broadcast_write, 0);
}

class Server : public ::testing::Test {
protected:
  server_limits_t limits;
  bool running = false;
  LogCapture logs; // the error lines

  void SetUp() override {
    server_default_limits(&limits);
    burst_queued = 0;
    logs.start({});
    broadcast_init(R52_Broadcast_Filter);
  }
  void TearDown() override {
    stop();
    logs.stop();
  }
  void start() {
    server_set_limits(&server, &limits);
    ASSERT_EQ(0, server_init(&server, 0, 1, data_event, (int)sizeof(RLK_context_t), 100000));
    ASSERT_GT(server.port_bound, 0);
    running = true;
  }
  void stop() {
    if (running) server_shut(&server);
    running = false;
  }
  std::string logged() { return LogCapture::all(); }
  bool wait_logged(const std::string& text, milliseconds limit) { return LogCapture::wait_for(text, limit); }
  // rcvbuf: a small receive buffer, so that little of what the server
  // sends fits into the connection itself.
  std::unique_ptr<Link> local(int rcvbuf = 0) {
    auto l = std::make_unique<Link>();
    if (rcvbuf == 0) {
      EXPECT_TRUE(l->connect_tcp(server.port_bound));
      return l;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)server.port_bound);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to));
    l->adopt(fd);
    return l;
  }
  std::unique_ptr<Link> remote(const std::string& from) {
    auto l = std::make_unique<Link>();
    l->adopt(private_net::connect_from(from, server.port_bound));
    EXPECT_GE(l->fd(), 0) << from;
    return l;
  }
  // Small send buffers on the server's side of every link: what does not
  // fit stays in the writer queues (the kernel would otherwise grow them
  // to hold a whole burst on loopback).
  void shrink_send_buffers() {
    for (connection_t& c : server.connections) {
      int small = 4096;
      if (c.state.load() == SLOT_BUSY) setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
  }
  int busy_slots() {
    int n = 0;
    for (connection_t& c : server.connections) n += c.state.load() != SLOT_FREE;
    return n;
  }
};

// Remote peers need addresses that are not loopback.
#define NEED_PRIVATE_NET()                                                                         \
  if (!private_net::enter()) GTEST_SKIP() << "no network namespace can be made here"

TEST_F(Server, AVanishedPeerIsEvictedWithOrWithoutEventsWhileALiveOneStays) {
  NEED_PRIVATE_NET();
  limits.keepalive_idle_s = 1;
  limits.keepalive_interval_s = 1;
  limits.keepalive_count = 2;
  limits.unacked_timeout_ms = 2000;
  start();
  std::atomic<bool> producing{true};
  std::thread producer([&] {
    while (producing) {
      send_event();
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  struct Case {
    const char* address;
    uint32_t events;
    bool vanishes;
  };
  const Case cases[] = {{"10.77.0.2", 0, true}, {"10.77.0.3", 1, true}, {"10.77.0.4", 0, false}};
  std::vector<std::unique_ptr<Link>> links;
  for (const Case& c : cases) {
    ASSERT_TRUE(private_net::add_address(c.address));
    links.push_back(remote(c.address));
    ASSERT_TRUE(links.back()->call(T_EVENTS, c.events)) << c.address;
  }
  for (const Case& c : cases)
    if (c.vanishes) {
      ASSERT_TRUE(private_net::remove_address(c.address));
    }
  for (const Case& c : cases) {
    std::string line = std::string("Client ") + c.address + " (slot ";
    if (c.vanishes) {
      EXPECT_TRUE(wait_logged(line, milliseconds(8000))) << c.address << "\n" << logged();
      EXPECT_NE(std::string::npos, logged().find("evicted: Connection timed out")) << logged();
    }
  }
  EXPECT_TRUE(links[2]->call(T_PING));
  EXPECT_EQ(std::string::npos, logged().find("Client 10.77.0.4 "));
  EXPECT_EQ(1, busy_slots());
  producing = false;
  producer.join();
  private_net::remove_address("10.77.0.4");
}

TEST_F(Server, ASilentClientIsEvictedOnlyWhileItsEventsAreOff) {
  limits.idle_timeout_s = 1;
  start();
  struct Case {
    const char* name;
    uint32_t events;
    bool pings;
    bool evicted;
  };
  const Case cases[] = {{"silent, events off", 0, false, true},
                        {"silent, events on", 1, false, false},
                        {"pinging, events off", 0, true, false}};
  std::vector<std::unique_ptr<Link>> links;
  for (const Case& c : cases) {
    links.push_back(local());
    ASSERT_TRUE(links.back()->call(T_EVENTS, c.events)) << c.name;
  }
  for (int round = 0; round < 10; ++round) { // 2.5 s
    std::this_thread::sleep_for(milliseconds(250));
    for (size_t i = 0; i < links.size(); ++i)
      if (cases[i].pings) {
        EXPECT_TRUE(links[i]->call(T_PING)) << cases[i].name;
      }
  }
  for (size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].evicted, links[i]->closed_by_peer(milliseconds(100)));
    if (!cases[i].evicted) {
      EXPECT_TRUE(links[i]->call(T_PING));
    }
  }
  EXPECT_TRUE(wait_logged("evicted: silent for 1 s with events off", milliseconds(100))) << logged();
  EXPECT_EQ(2, busy_slots());
}

TEST_F(Server, TheReserveAdmitsALoopbackClientWhileRemoteClientsFillTheFive) {
  NEED_PRIVATE_NET();
  start();
  std::vector<std::unique_ptr<Link>> remotes;
  for (int i = 11; i <= 16; ++i) ASSERT_TRUE(private_net::add_address("10.77.0." + std::to_string(i)));
  for (int i = 11; i <= 15; ++i) {
    remotes.push_back(remote("10.77.0." + std::to_string(i)));
    ASSERT_TRUE(remotes.back()->call(T_PING)) << i;
  }
  // A sixth remote client is refused and logged with its address.
  auto sixth = remote("10.77.0.16");
  EXPECT_TRUE(sixth->closed_by_peer(milliseconds(2000)));
  EXPECT_TRUE(wait_logged("No room left for new client! Host:10.77.0.16", milliseconds(1000))) << logged();
  // The instrument's own client still gets in, once.
  auto gui = local();
  EXPECT_TRUE(gui->call(T_PING));
  EXPECT_EQ(SLOT_BUSY, server.connections[SERVER_SLOTS].state.load());
  auto second = local();
  EXPECT_TRUE(second->closed_by_peer(milliseconds(2000)));
  EXPECT_TRUE(wait_logged("No room left for new client! Host:127.0.0.1", milliseconds(1000))) << logged();
  // A remote client never takes the reserve: the slot one of them frees
  // goes to the next remote client.
  remotes[0]->close();
  std::unique_ptr<Link> next;
  for (int attempt = 0; attempt < 50; ++attempt) {
    next = remote("10.77.0.16");
    if (next->call(T_PING)) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(next->call(T_PING));
  EXPECT_EQ(SERVER_ALL_SLOTS, busy_slots());
  for (int i = 11; i <= 16; ++i) private_net::remove_address("10.77.0." + std::to_string(i));
}

// A flood of refused clients: ten lines a second, the rest counted in one
// line once the second is over, every refusal accounted for.
TEST_F(Server, RefusalsAreLoggedTenASecondAndTheRestCounted) {
  start();
  std::vector<std::unique_ptr<Link>> five;
  for (int i = 0; i < SERVER_SLOTS; ++i) {
    five.push_back(local());
    ASSERT_TRUE(five.back()->call(T_PING)) << i;
  }
  constexpr int N = 40;
  for (int i = 0; i < N; ++i) EXPECT_TRUE(local()->closed_by_peer(milliseconds(1000))) << i;
  ASSERT_TRUE(wait_logged("more clients refused in the last second", milliseconds(2500))) << logged();
  std::string all = logged();
  int lines = 0, counted = 0;
  for (size_t at = all.find("No room left for new client!"); at != std::string::npos;
       at = all.find("No room left for new client!", at + 1))
    ++lines;
  for (size_t at = all.find(" more clients refused"); at != std::string::npos;
       at = all.find(" more clients refused", at + 1)) {
    size_t from = all.rfind('\n', at);
    counted += atoi(all.c_str() + (from == std::string::npos ? 0 : from + 1));
  }
  EXPECT_LE(lines, 10 * 3); // the flood takes well under three seconds
  EXPECT_EQ(N, lines + counted) << all;
}

TEST_F(Server, OnlyTheAddressesAndNetworksAllowedOpenALinkAndLoopbackAlways) {
  NEED_PRIVATE_NET();
  struct Case {
    const char* allow;
    const char* from;
    bool admitted;
  };
  const Case cases[] = {
      {"", "10.77.0.21", true},
      {"  ", "10.77.0.21", true},
      {"10.77.0.21", "10.77.0.21", true},
      {"10.77.0.21", "10.77.0.22", false},
      {"10.77.0.21", "127.0.0.1", true},
      {"10.77.0.21, 10.78.0.0/16", "10.78.3.4", true},
      {"10.77.0.21;10.78.0.0/16", "10.79.3.4", false},
      {"10.77.0.0/24", "10.77.0.22", true},
      {"10.77.0.0/31", "10.77.0.22", false},
      {"0.0.0.0/0", "10.78.3.4", true},
      {"bluetooth", "10.77.0.21", false},
      // Entries that are nothing valid leave the restriction in force.
      {"10.77.0.300 nonsense 10.77.0.0/33", "10.77.0.21", false},
      {"nonsense", "127.0.0.1", true},
  };
  for (const char* a : {"10.77.0.21", "10.77.0.22", "10.78.3.4", "10.79.3.4"})
    ASSERT_TRUE(private_net::add_address(a));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("allow '") + c.allow + "', from " + c.from);
    LogCapture::clear();
    server_set_allowed(&server, c.allow);
    start();
    auto l = strcmp(c.from, "127.0.0.1") == 0 ? local() : remote(c.from);
    EXPECT_EQ(c.admitted, (bool)l->call(T_PING));
    if (!c.admitted) {
      EXPECT_TRUE(l->closed_by_peer(milliseconds(500)));
      EXPECT_TRUE(wait_logged(std::string("Client not in link_allow refused! Host:") + c.from, milliseconds(500)))
          << logged();
    }
    l.reset();
    stop();
  }
  EXPECT_NE(std::string::npos, logged().find("link_allow: 'nonsense' left out")) << logged();
  for (const char* a : {"10.77.0.21", "10.77.0.22", "10.78.3.4", "10.79.3.4"}) private_net::remove_address(a);
}

TEST_F(Server, TheAllowListReportsWhatItTook) {
  struct Case {
    const char* allow;
    int result;
  };
  const Case cases[] = {{"", 0},        {"1.2.3.4", 1},       {"1.2.3.4 bluetooth", 2}, {"1.2.3.0/24,5.6.7.8", 2},
                        {"1.2.3.4/", -1}, {"1.2.3.4/x", -1}, {"1.2.3", -1},            {"::1", -1}};
  for (const Case& c : cases) EXPECT_EQ(c.result, server_set_allowed(&server, c.allow)) << c.allow;
  server_set_allowed(&server, "");
}

TEST_F(Server, AClosingLinkSendsWhatIsQueuedFirst) {
  limits.flush_ms = 2000;
  start();
  // Most of the burst is still queued in the server when it is asked to
  // stop.
  auto c = local(4096);
  Link& l = *c;
  ASSERT_TRUE(l.call(T_PING));
  shrink_send_buffers();
  constexpr uint32_t N = WRITER_QUEUE_MSGS;
  l.send(T_BURST, N);
  for (int i = 0; i < 200 && !burst_queued; ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(burst_queued);
  std::thread reader([&] {
    std::this_thread::sleep_for(milliseconds(100)); // the stop request comes first
    l.closed_by_peer(milliseconds(3000));
  });
  auto t0 = steady_clock::now();
  stop();
  auto took = steady_clock::now() - t0;
  reader.join();
  auto frames = l.collect(milliseconds(0));
  ASSERT_EQ(N, frames.size());
  for (uint32_t i = 0; i < N; ++i) {
    uint32_t seq;
    memcpy(&seq, frames[i].payload.data(), 4);
    EXPECT_EQ(i, seq);
  }
  EXPECT_LT(took, milliseconds(2000));
}

TEST_F(Server, AClientThatReadsNothingHoldsTheStopForTheFlushTimeAtMost) {
  limits.flush_ms = 300;
  start();
  std::vector<std::unique_ptr<Link>> stuck;
  for (int i = 0; i < 3; ++i) {
    stuck.push_back(local(4096));
    ASSERT_TRUE(stuck.back()->call(T_PING));
  }
  shrink_send_buffers();
  for (auto& l : stuck) l->send(T_BURST, uint32_t(WRITER_QUEUE_MSGS));
  for (int i = 0; i < 200 && !burst_queued; ++i) std::this_thread::sleep_for(milliseconds(5));
  std::this_thread::sleep_for(milliseconds(50)); // every burst queued
  auto t0 = steady_clock::now();
  stop();
  // The three flush at once: one flush time, not three.
  auto took = steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(800));
}

TEST_F(Server, EventsNeverReachAClientThatHasNotAskedForThemWhileSlotsAreReused) {
  start();
  std::atomic<bool> producing{true};
  std::thread producer([&] {
    while (producing) {
      send_event();
      std::this_thread::sleep_for(microseconds(50));
    }
  });
  auto listener = local();
  ASSERT_TRUE(listener->call(T_EVENTS, uint32_t(1)));
  for (int i = 0; i < 150; ++i) {
    // One client with events on leaves as another arrives with them off.
    auto on = local();
    ASSERT_TRUE(on->call(T_EVENTS, uint32_t(1))) << i;
    linger lg = {1, 0};
    setsockopt(on->fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    on->close();
    auto off = local();
    ASSERT_TRUE(off->call(T_PING)) << i;
    for (const Frame& f : off->collect(milliseconds(5))) ASSERT_NE(T_EVENT, f.cmd) << i;
  }
  EXPECT_GT(listener->count(T_EVENT, milliseconds(100)), 0);
  producing = false;
  producer.join();
}

// The serial port on a pseudo-terminal: the same burst, the same stop.
TEST(SerialPort, AClosingPortWritesWhatIsQueuedFirst) {
  burst_queued = 0;
  int master = open_raw_pty();
  ASSERT_GE(master, 0);
  broadcast_init(R52_Broadcast_Filter);
  ASSERT_EQ(0, serial_init(&serial, ptsname(master), data_event, (int)sizeof(RLK_context_t), 100000));
  ASSERT_EQ(0, serial_run(&serial));
  Link l;
  l.adopt(master);
  std::optional<Frame> pong;
  for (int i = 0; i < 50 && !pong; ++i) pong = l.call(T_PING);
  ASSERT_TRUE(pong);
  constexpr uint32_t N = WRITER_QUEUE_MSGS;
  l.send(T_BURST, N);
  for (int i = 0; i < 200 && !burst_queued; ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(burst_queued);
  std::vector<Frame> frames;
  std::thread reader([&] {
    std::this_thread::sleep_for(milliseconds(100)); // the stop request comes first
    frames = l.collect(milliseconds(1500));
  });
  serial_shut(&serial);
  reader.join();
  ASSERT_EQ(N, frames.size());
  for (uint32_t i = 0; i < N; ++i) {
    uint32_t seq;
    memcpy(&seq, frames[i].payload.data(), 4);
    EXPECT_EQ(i, seq);
  }
}

} // namespace
