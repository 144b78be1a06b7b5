// Discovery of a real corvid in a sandbox root: on loopback with a test
// port and announcement address, and once inside a network namespace of
// the test's own where the real broadcast address is used. Nothing is sent
// onto the machine's network.
#include "corvid_daemon.h"
#include "udp_peer.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>

namespace {

using namespace udp_test;
using link_test::Corvid;

void wifi_stand_in(Corvid& d, const char* ipv4, const char* ipv6) {
  write_file(d.root.file("opt/cfg/hal"), std::string("sim_wifi_ipv4 = \"") + ipv4 + "\";\nsim_wifi_ipv6 = \"" +
                                             ipv6 + "\";\n");
}

std::vector<Frame> frames_of(const std::vector<std::pair<std::string, Frame>>& got) {
  std::vector<Frame> out;
  for (auto& g : got) out.push_back(g.second);
  return out;
}

class Discovery : public ::testing::Test {
protected:
  Corvid d;
  int port = free_udp_port();
  bool start() { return d.start({"-u", std::to_string(port), "-a", "127.0.0.3"}) && d.wait_for_output("UDP discovery on port"); }
};

TEST_F(Discovery, AnnouncesAtStartAndAnswersARequestToItsSender) {
  wifi_stand_in(d, "192.168.7.5", "fe80::7");
  UdpPeer all("127.0.0.3", port), requester("127.0.0.2", port);
  ASSERT_TRUE(start()) << d.output();
  auto announced = frames_of(all.collect(milliseconds(1500)));
  ASSERT_EQ(1u, announced.size());
  EXPECT_EQ(R52_CMD_DISCOVERY_ANNOUNCE, announced[0].cmd);
  message_t m = as_message(announced[0]);
  EXPECT_STREQ("CXXXXXXX", m.serial);
  EXPECT_STREQ("192.168.7.5", m.ipv4);
  EXPECT_STREQ("fe80::7", m.ipv6);

  requester.send(link_test::build(R52_CMD_DISCOVERY_REQUEST), "127.0.0.1", port);
  auto answers = requester.collect(milliseconds(300));
  ASSERT_EQ(1u, answers.size());
  EXPECT_EQ("127.0.0.1", answers[0].first);
  EXPECT_EQ(R52_CMD_DISCOVERY_ANNOUNCE, answers[0].second.cmd);
  ASSERT_EQ(66u, answers[0].second.payload.size());
  EXPECT_STREQ("CXXXXXXX", as_message(answers[0].second).serial);

  // A corrupted request, another code and an announcement get no answer.
  Bytes bad = link_test::build(R52_CMD_DISCOVERY_REQUEST);
  bad[11] ^= 1;
  requester.send(bad, "127.0.0.1", port);
  requester.send(link_test::build(R52_CMD_GET_STATUS), "127.0.0.1", port);
  requester.send(announced.empty() ? Bytes() : link_test::build(R52_CMD_DISCOVERY_ANNOUNCE, &m, sizeof m),
                 "127.0.0.1", port);
  EXPECT_TRUE(requester.collect(milliseconds(300)).empty());
  // The answer went to the requester only.
  EXPECT_TRUE(all.collect(milliseconds(50)).empty());
}

// A forged sender must not turn the instrument into an amplifier: three
// datagrams, the last holding 5000 requests, get one answer each at most,
// all to their sender, and further ones are refused and counted in the log.
TEST_F(Discovery, ThreeDatagramsOfManyRequestsGetThreeAnswersAtMostAllToTheirSender) {
  wifi_stand_in(d, "192.168.7.5", "");
  UdpPeer all("127.0.0.3", port), requester("127.0.0.2", port);
  ASSERT_TRUE(start()) << d.output();
  ASSERT_EQ(1u, all.collect(milliseconds(1500)).size()); // the announcement at start
  Bytes one = link_test::build(R52_CMD_DISCOVERY_REQUEST), many;
  for (int i = 0; i < 5000; ++i) many.insert(many.end(), one.begin(), one.end());
  requester.send(one, "127.0.0.1", port);
  requester.send(Bytes(many.begin(), many.begin() + 10 * one.size()), "127.0.0.1", port);
  requester.send(many, "127.0.0.1", port);
  auto answers = requester.collect(milliseconds(1000));
  EXPECT_EQ(3u, answers.size());
  EXPECT_TRUE(all.collect(milliseconds(50)).empty());
  for (int i = 0; i < 20; ++i) requester.send(one, "127.0.0.1", port);
  EXPECT_TRUE(requester.collect(milliseconds(300)).empty());
  EXPECT_EQ(0, d.stop());
  EXPECT_NE(std::string::npos, d.errors().find("20 discovery requests over the rate limit not answered"))
      << d.errors();
}

TEST_F(Discovery, WithoutConnectedWifiNothingIsSent) {
  for (bool ipv6_only : {false, true}) {
    SCOPED_TRACE(ipv6_only);
    Corvid c;
    if (ipv6_only) wifi_stand_in(c, "", "fe80::7");
    UdpPeer all("127.0.0.3", port), requester("127.0.0.2", port);
    ASSERT_TRUE(c.start({"-u", std::to_string(port), "-a", "127.0.0.3"}) &&
                c.wait_for_output("UDP discovery on port"));
    requester.send(link_test::build(R52_CMD_DISCOVERY_REQUEST), "127.0.0.1", port);
    EXPECT_TRUE(requester.collect(milliseconds(300)).empty());
    EXPECT_TRUE(all.collect(milliseconds(1200)).empty());
  }
}

TEST_F(Discovery, AListenerThatCannotBindIsRestartedOnceThePortIsFree) {
  wifi_stand_in(d, "192.168.7.5", "");
  auto taken = std::make_unique<UdpPeer>("0.0.0.0", port, false);
  ASSERT_TRUE(taken->bound());
  ASSERT_TRUE(d.start({"-u", std::to_string(port), "-a", "127.0.0.3"}));
  ASSERT_TRUE(d.wait_for_error("NET_BROADCAST - error bind"));
  std::this_thread::sleep_for(milliseconds(1500)); // the auxiliary task tries again
  taken.reset();
  ASSERT_TRUE(d.wait_for_output("UDP discovery on port", milliseconds(3000)));
  UdpPeer requester("127.0.0.2", port);
  requester.send(link_test::build(R52_CMD_DISCOVERY_REQUEST), "127.0.0.1", port);
  EXPECT_EQ(1u, requester.collect(milliseconds(500)).size());
  // One error line for the outage, not one per attempt.
  std::string errors = d.errors();
  EXPECT_EQ(errors.find("NET_BROADCAST - error bind"), errors.rfind("NET_BROADCAST - error bind"));
}

// The instrument's own addresses, in a namespace with a veth pair: the
// announcement to 255.255.255.255 and an answer to a broadcast request.
// Runs in a child process, which alone enters the namespace.
int broadcast_in_namespace(int port) {
  if (unshare(CLONE_NEWNET) != 0) return 77;
  const char* setup = "ip link set lo up && ip link add v0 type veth peer name v1 && "
                      "ip addr add 10.77.0.1/24 dev v0 && ip addr add 10.77.0.2/24 dev v1 && "
                      "ip link set v0 up && ip link set v1 up && ip route add default dev v0";
  if (system(setup) != 0) return 77;
  Corvid d;
  wifi_stand_in(d, "10.77.0.1", "");
  UdpPeer all("0.0.0.0", port), requester("10.77.0.2", port);
  if (!all.bound() || !requester.bound()) return 10;
  if (!d.start({"-u", std::to_string(port)})) return 11;
  auto announced = all.collect(milliseconds(1500));
  if (announced.size() != 1 || announced[0].second.cmd != R52_CMD_DISCOVERY_ANNOUNCE) return 12;
  if (strcmp(as_message(announced[0].second).ipv4, "10.77.0.1") != 0) return 13;
  requester.send(link_test::build(R52_CMD_DISCOVERY_REQUEST), "255.255.255.255", port);
  auto answers = requester.collect(milliseconds(500));
  if (answers.size() != 1 || answers[0].second.payload.size() != sizeof(message_t)) return 14;
  // A failure recorded in this child would be lost: its status tells.
  if (d.stop() != 0) return 15;
  return 0;
}

TEST_F(Discovery, BroadcastAddressInsideAPrivateNetworkNamespace) {
  pid_t pid = fork();
  if (pid == 0) _exit(broadcast_in_namespace(port));
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(0, WEXITSTATUS(st));
}

} // namespace
