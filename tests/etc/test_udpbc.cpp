// The discovery listener and the announcement inside one process, on
// loopback addresses: answers reach their requester even while the
// periodic announcement goes out, a datagram is answered once and only to
// its sender, answers are rate-limited per sender and in total, the ring of
// requesters wraps, and a port that cannot be bound ends the listener so
// that it can be started again.
#include "etc/udpbc.h"
#include "hw/netmgr.h"
#include "log_capture.h"
#include "main/aux.h"
#include "etc/params.h"
#include "udp_peer.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

namespace {

using namespace udp_test;

std::atomic<int> wifi_state{1};
int test_wifi(char* ipv4, int n4, char* ipv6, int n6, void*) {
  snprintf(ipv4, (size_t)n4, "192.168.7.5");
  snprintf(ipv6, (size_t)n6, "fe80::7");
  return wifi_state.load();
}

class Udpbc : public ::testing::Test {
protected:
  int port = free_udp_port();
  void SetUp() override {
    params_init(&params);
    wifi_state = 1;
    netmgr_set_source(&netmgr, test_wifi, nullptr);
    // As start-up hands it over.
    udpbc_set_identity(&broadcast_listener, aux_identity);
    logs.start({});
  }
  void TearDown() override {
    udpbc_shut_broadcast_listener(&broadcast_listener);
    netmgr_set_source(&netmgr, nullptr, nullptr);
    udpbc_limits_t l;
    udpbc_default_limits(&l);
    udpbc_set_limits(&broadcast_listener, &l);
    logs.stop();
  }
  LogCapture logs; // the error lines
  std::string logged() { return LogCapture::all(); }
  bool start(const char* announce_to) {
    if (udpbc_start_broadcast_listener(&broadcast_listener, announce_to, port) != 0) return false;
    std::this_thread::sleep_for(milliseconds(20)); // the thread binds its socket
    return broadcast_listener.running == 1;
  }
};

TEST_F(Udpbc, AnswersGoToTheirRequesterWhileAnnouncementsGoToAll) {
  UdpPeer all("127.0.0.3", port), requester("127.0.0.2", port);
  ASSERT_TRUE(all.bound());
  ASSERT_TRUE(requester.bound());
  udpbc_limits_t unlimited = {1000, 60000, 1000, 60000}; // the rate is not what is tested here
  udpbc_set_limits(&broadcast_listener, &unlimited);
  ASSERT_TRUE(start("127.0.0.3"));
  constexpr int N = 60;
  std::thread announcer([] {
    for (int i = 0; i < N; ++i) {
      aux_send_broadcast(1);
      std::this_thread::sleep_for(microseconds(200));
    }
  });
  Bytes request = link_test::build(R52_CMD_DISCOVERY_REQUEST);
  for (int i = 0; i < N; ++i) {
    requester.send(request, "127.0.0.1", port);
    std::this_thread::sleep_for(microseconds(200));
  }
  announcer.join();
  auto answers = requester.collect_n(N, milliseconds(3000));
  auto announcements = all.collect_n(N, milliseconds(3000));
  // Nothing more arrives at either.
  EXPECT_TRUE(requester.collect(milliseconds(50)).empty());
  EXPECT_TRUE(all.collect(milliseconds(50)).empty());
  EXPECT_EQ(N, (int)answers.size());
  EXPECT_EQ(N, (int)announcements.size());
  for (auto& [from, f] : answers) {
    ASSERT_EQ(R52_CMD_DISCOVERY_ANNOUNCE, f.cmd);
    ASSERT_EQ(sizeof(message_t), f.payload.size());
    message_t m = as_message(f);
    EXPECT_STREQ("CXXXXXXX", m.serial);
    EXPECT_STREQ("192.168.7.5", m.ipv4);
    EXPECT_STREQ("fe80::7", m.ipv6);
  }
}

// The amplifier: one datagram holding 5000 requests, from a requester that
// follows nine others (the ring holds all ten), and two more datagrams with
// two requests each.
TEST_F(Udpbc, ADatagramIsAnsweredOnceAndOnlyToItsSender) {
  UdpPeer all("127.0.0.3", port), requester("127.0.0.2", port);
  ASSERT_TRUE(all.bound());
  ASSERT_TRUE(requester.bound());
  ASSERT_TRUE(start("127.0.0.3"));
  std::vector<std::unique_ptr<UdpPeer>> earlier;
  for (int i = 11; i <= 19; ++i) {
    earlier.push_back(std::make_unique<UdpPeer>(("127.0.0." + std::to_string(i)).c_str(), port));
    ASSERT_TRUE(earlier.back()->bound());
    earlier.back()->send(link_test::build(R52_CMD_GET_STATUS), "127.0.0.1", port);
  }
  std::this_thread::sleep_for(milliseconds(50));
  Bytes one = link_test::build(R52_CMD_DISCOVERY_REQUEST), flood, two;
  while (flood.size() + one.size() <= 65000) flood.insert(flood.end(), one.begin(), one.end());
  ASSERT_EQ(5000u, flood.size() / one.size());
  two = one;
  two.insert(two.end(), one.begin(), one.end());
  requester.send(flood, "127.0.0.1", port);
  requester.send(two, "127.0.0.1", port);
  requester.send(two, "127.0.0.1", port);
  auto answers = requester.collect(milliseconds(500));
  EXPECT_EQ(3u, answers.size());
  for (auto& [from, f] : answers) EXPECT_EQ(R52_CMD_DISCOVERY_ANNOUNCE, f.cmd);
  EXPECT_TRUE(all.collect(milliseconds(50)).empty());
  for (auto& p : earlier) EXPECT_TRUE(p->collect(milliseconds(10)).empty());
}

// Each row: fresh buckets; `senders` addresses each send `each` requests in
// separate datagrams at once; then, after `pause`, one more request each.
TEST_F(Udpbc, AnswersAreRateLimitedPerSenderAndInTotal) {
  struct Case {
    const char* name;
    udpbc_limits_t limits;
    int senders, each;
    size_t answered_at_once;
    milliseconds pause;
    size_t answered_later;
  };
  const Case cases[] = {
      {"one sender over its burst", {2, 60, 100, 6000}, 1, 6, 2, milliseconds(1100), 1},
      {"one sender, its next answer not yet due", {2, 60, 100, 6000}, 1, 6, 2, milliseconds(300), 0},
      {"many senders over the total", {2, 60, 5, 60}, 8, 1, 5, milliseconds(1200), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    udpbc_set_limits(&broadcast_listener, &c.limits);
    ASSERT_TRUE(start(UDPBC_ALL));
    std::vector<std::unique_ptr<UdpPeer>> peers;
    for (int i = 0; i < c.senders; ++i) {
      peers.push_back(std::make_unique<UdpPeer>(("127.0.0." + std::to_string(30 + i)).c_str(), port));
      ASSERT_TRUE(peers.back()->bound());
    }
    Bytes request = link_test::build(R52_CMD_DISCOVERY_REQUEST);
    auto collect_all = [&](milliseconds d) {
      std::this_thread::sleep_for(d);
      size_t n = 0;
      for (auto& p : peers) n += p->collect(milliseconds(5)).size();
      return n;
    };
    for (int k = 0; k < c.each; ++k)
      for (auto& p : peers) p->send(request, "127.0.0.1", port);
    EXPECT_EQ(c.answered_at_once, collect_all(milliseconds(100)));
    std::this_thread::sleep_for(c.pause);
    for (auto& p : peers) p->send(request, "127.0.0.1", port);
    EXPECT_EQ(c.answered_later, collect_all(milliseconds(100)));
    udpbc_shut_broadcast_listener(&broadcast_listener);
    EXPECT_NE(std::string::npos, logged().find("discovery requests over the rate limit not answered"));
  }
}

TEST_F(Udpbc, UnansweredRequestersFillTheRingAndItWraps) {
  wifi_state = 0; // no connected Wi-Fi: nothing is answered
  ASSERT_TRUE(start(UDPBC_ALL));
  Bytes request = link_test::build(R52_CMD_DISCOVERY_REQUEST);
  for (int i = 11; i <= 21; ++i) {
    char addr[20];
    snprintf(addr, sizeof addr, "127.0.0.%d", i);
    UdpPeer p(addr, port);
    ASSERT_TRUE(p.bound());
    p.send(request, "127.0.0.1", port);
    EXPECT_TRUE(p.collect(milliseconds(30)).empty());
  }
  std::lock_guard<std::recursive_mutex> g(broadcast_listener.ring_m);
  EXPECT_STREQ("127.0.0.21", broadcast_listener.receipers[0]);
  EXPECT_STREQ("127.0.0.12", broadcast_listener.receipers[1]);
  EXPECT_EQ(1, broadcast_listener.receipers_counter);
}

TEST_F(Udpbc, APortThatCannotBeBoundEndsTheListenerUntilStartedAgain) {
  auto taken = std::make_unique<UdpPeer>("0.0.0.0", port, false);
  ASSERT_TRUE(taken->bound());
  ASSERT_EQ(0, udpbc_start_broadcast_listener(&broadcast_listener, UDPBC_ALL, port));
  for (int i = 0; i < 200 && broadcast_listener.running; ++i) std::this_thread::sleep_for(milliseconds(2));
  EXPECT_EQ(0, broadcast_listener.running.load()); // the thread has ended
  EXPECT_EQ(1, broadcast_listener.started.load());
  taken.reset();
  UdpPeer requester("127.0.0.2", port);
  ASSERT_TRUE(start(UDPBC_ALL));
  requester.send(link_test::build(R52_CMD_DISCOVERY_REQUEST), "127.0.0.1", port);
  EXPECT_EQ(1u, requester.collect(milliseconds(300)).size());
}

} // namespace
