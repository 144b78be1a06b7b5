// A real corvid under abuse of its link, in a sandbox root and, where a
// test needs clients that are not on loopback, in a network namespace of
// the test's own (those tests skip where none can be made): the
// instrument's own client gets in while remote clients hold the five
// slots, the secret setting link_allow keeps out whom it does not name,
// and junk connections leave no descriptor behind.
#include "comm/private_net.h"
#include "corvid_daemon.h"
#include "link_client.h"

#include <random>

namespace {

using namespace link_test;

std::unique_ptr<Link> remote(const std::string& from, int port) {
  auto l = std::make_unique<Link>();
  l->adopt(private_net::connect_from(from, port));
  return l;
}

TEST(LinkAbuse, TheGuiGetsInWhileRemoteClientsHoldTheFiveSlots) {
  if (!private_net::enter()) GTEST_SKIP() << "no network namespace can be made here";
  for (int i = 11; i <= 16; ++i) ASSERT_TRUE(private_net::add_address("10.77.0." + std::to_string(i)));
  Corvid d;
  ASSERT_TRUE(d.start()) << d.output();
  std::vector<std::unique_ptr<Link>> remotes;
  for (int i = 11; i <= 15; ++i) {
    remotes.push_back(remote("10.77.0." + std::to_string(i), d.port));
    ASSERT_TRUE(remotes.back()->call(R52_CMD_GET_SERIAL)) << i;
  }
  auto sixth = remote("10.77.0.16", d.port);
  EXPECT_TRUE(sixth->closed_by_peer(milliseconds(2000)));
  EXPECT_TRUE(d.wait_for_error("No room left for new client! Host:10.77.0.16")) << d.errors();

  // The GUI: versions, every event on, the status events arrive.
  Link gui;
  ASSERT_TRUE(gui.connect_tcp(d.port));
  ASSERT_TRUE(gui.call(R52_CMD_GET_VERSIONS));
  ASSERT_TRUE(gui.call(R52_CMD_SET_EVENT_FILTER, uint32_t(1)));
  EXPECT_GE(gui.count(R52_EVT_STATUS, milliseconds(1000)), 3);
  EXPECT_TRUE(d.wait_for_output("Slot=5 Host:127.0.0.1"));
  for (auto& r : remotes) EXPECT_TRUE(r->call(R52_CMD_GET_STATUS));
  EXPECT_EQ(0, d.stop());
}

TEST(LinkAbuse, OnlyTheAddressesInLinkAllowAndLoopbackOpenALink) {
  if (!private_net::enter()) GTEST_SKIP() << "no network namespace can be made here";
  for (const char* a : {"10.77.0.31", "10.77.0.32", "10.77.5.9"}) ASSERT_TRUE(private_net::add_address(a));
  Corvid d;
  write_file(d.root.file("opt/cfg/secret"), "link_allow = \"10.77.0.31 10.77.5.0/24\";\n");
  ASSERT_TRUE(d.start()) << d.output();
  EXPECT_TRUE(d.wait_for_output("Links only from loopback and: 10.77.0.31 10.77.5.0/24"));
  struct Case {
    const char* from;
    bool admitted;
  };
  for (const Case& c : {Case{"10.77.0.31", true}, Case{"10.77.5.9", true}, Case{"10.77.0.32", false}}) {
    SCOPED_TRACE(c.from);
    auto l = remote(c.from, d.port);
    EXPECT_EQ(c.admitted, (bool)l->call(R52_CMD_GET_SERIAL));
  }
  EXPECT_TRUE(d.wait_for_error("Client not in link_allow refused! Host:10.77.0.32")) << d.errors();
  Link gui;
  ASSERT_TRUE(gui.connect_tcp(d.port));
  EXPECT_TRUE(gui.call(R52_CMD_GET_SERIAL));
  EXPECT_EQ(0, d.stop());
  // The setting stays in the secret file the daemon rewrote.
  EXPECT_NE(std::string::npos, read_file(d.root.file("opt/cfg/secret")).find("10.77.0.31 10.77.5.0/24"));
}

TEST(LinkAbuse, JunkConnectionsLeaveNoDescriptorBehindAndListenersKeepTheirEvents) {
  Corvid d;
  ASSERT_TRUE(d.start()) << d.output();
  Link listener;
  ASSERT_TRUE(listener.connect_tcp(d.port));
  ASSERT_TRUE(listener.call(R52_CMD_SET_EVENT_FILTER, uint32_t(1)));
  std::mt19937 rng(7);
  auto junk_connection = [&](int i) {
    Link junk;
    ASSERT_TRUE(junk.connect_tcp(d.port)) << i;
    Bytes bytes(1 + rng() % 2000);
    for (auto& b : bytes) b = (uint8_t)rng();
    junk.write_bytes(bytes);
    if (i % 2) {
      linger lg = {1, 0};
      setsockopt(junk.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
  };
  // A slot whose client has gone keeps its finished thread's pipe until
  // the slot is taken again: measured once every slot has served a junk
  // client.
  for (int i = 0; i < 20; ++i) junk_connection(i);
  listener.collect(milliseconds(500));
  int before = d.open_descriptors();
  ASSERT_GT(before, 0);
  int status_events = 0;
  for (int i = 0; i < 200; ++i) {
    junk_connection(i);
    status_events += listener.count(R52_EVT_STATUS, milliseconds(5));
  }
  status_events += listener.count(R52_EVT_STATUS, milliseconds(1000));
  int after = -1;
  for (int i = 0; i < 100 && after != before; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    after = d.open_descriptors();
  }
  EXPECT_EQ(before, after);
  EXPECT_GE(status_events, 4);
  EXPECT_TRUE(listener.call(R52_CMD_GET_STATUS));
  EXPECT_EQ(0, d.stop());
}

} // namespace
