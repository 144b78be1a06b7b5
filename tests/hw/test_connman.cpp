// The network manager client in this process, against the fake manager on a
// private bus: what needs the client's own knobs (the passphrase's life
// time) or its calls without the link around them.
#include "hw/connman.h"
#include "hw/dbus_int.h"
#include "hw/fake_network.h"

#include <array>
#include <cstdlib>
#include <mutex>

using namespace net_test;

namespace {

std::mutex events_lock;
std::vector<std::array<std::string, 4>> events;

// Callback handed to connman_register. It copies the four C strings into std::string at once, so
// no entry refers to the caller's buffers after the call returns.
void on_event(const char* iface, const char* object, const char* property, const char* value, void*) {
  std::lock_guard<std::mutex> g(events_lock);
  events.push_back({iface, object, property, value});
}

// Polls with wait_until until an event equal to e in all four fields has arrived. The order of
// events and any duplicates do not matter.
bool seen(const std::array<std::string, 4>& e) {
  return wait_until([&] {
    std::lock_guard<std::mutex> g(events_lock);
    for (const auto& x : events)
      if (x == e) return true;
    return false;
  });
}

class Client : public ::testing::Test {
protected:
  PrivateBus bus;
  FakeConnman fake;

  // events is a namespace-level global shared by every test in this file, so it is emptied before
  // the client is registered and can report anything.
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(events_lock);
      events.clear();
    }
    // The system bus address must be in the environment before the client connects, since that is
    // where the private bus is named.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    ASSERT_TRUE(bus.start());
    // The two passphrases the fake expects, "short-lived" and "cafe-key", are the ones the tests
    // below set.
    std::string services = "{\"services\":[" + wifi_service("lab", "Lab", 70, "idle", "short-lived") + "," +
                           wifi_service("cafe", "Cafe", 40, "idle", "cafe-key") + "]}";
    ASSERT_TRUE(fake.start(services));
    dbus_int_init(&dbus_int);
    ASSERT_EQ(connman_register(&connman, &dbus_int, on_event, nullptr), 0);
    ASSERT_EQ(dbus_int_run(&dbus_int), 0);
    // Once the fake has seen RegisterAgent, the agent is on the bus, so any later passphrase
    // request can reach it.
    ASSERT_TRUE(fake.wait_for("RegisterAgent"));
    connman_list_service_t list;
    // Polled until both services are listed, because connect and set calls look up names in that
    // list.
    ASSERT_TRUE(wait_until([&] { return connman_list_services(&connman, "GetServices", &list) == 0 && list.count == 2; }));
  }
  // The TTL goes back to its default because a test may shorten it and the client object outlives
  // the test.
  void TearDown() override {
    dbus_int_shut(&dbus_int);
    connman_set_passphrase_ttl(&connman, CONNMAN_PASSPHRASE_TTL_MS);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
};

TEST_F(Client, APassphraseNotAskedForInTimeIsDropped) {
  // With a 300 ms lifetime the passphrase is gone well inside the 3000 ms wait. The connect then
  // has nothing to offer, so the manager's request becomes a "Required" event and no agent_reply
  // is sent.
  connman_set_passphrase_ttl(&connman, 300);
  // 11 is the length of "short-lived". The last argument names the sending client, whose leaving
  // is what connman_client_gone compares against.
  ASSERT_EQ(connman_set_passphrase(&connman, "short-lived", 11, 7), 0);
  EXPECT_TRUE(connman_has_passphrase(&connman));
  ASSERT_TRUE(wait_until([&] { return !connman_has_passphrase(&connman); }, milliseconds(3000)));
  ASSERT_EQ(connman_connect_wifi(&connman, "Lab", 1, nullptr), 0);
  EXPECT_TRUE(seen({"Agent", "Lab", "Passphrase", "Required"}));
  EXPECT_TRUE(fake.calls("agent_reply").empty());
}

TEST_F(Client, OnlyTheClientThatSentThePassphraseTakesItAwayByLeaving) {
  ASSERT_EQ(connman_set_passphrase(&connman, "cafe-key", 8, 3), 0);
  // Client 4 did not send it, so the passphrase of client 3 stays.
  connman_client_gone(&connman, 4);
  EXPECT_TRUE(connman_has_passphrase(&connman));
  ASSERT_EQ(connman_connect_wifi(&connman, "cafe", 1, nullptr), 0);
  ASSERT_TRUE(fake.wait_for("agent_reply"));
  EXPECT_EQ(field(fake.calls("agent_reply")[0], "passphrase"), "cafe-key");
  // Handed over: nothing is left to give again.
  EXPECT_FALSE(connman_has_passphrase(&connman));

  // Set again by client 3, then client 3 leaves: this time it is dropped.
  ASSERT_EQ(connman_set_passphrase(&connman, "cafe-key", 8, 3), 0);
  connman_client_gone(&connman, 3);
  EXPECT_FALSE(connman_has_passphrase(&connman));
}

// The destination always ends in a NUL within its size, and the source is read only up to its 8
// bytes. Size 4 keeps "abc", size 8 keeps 7 letters, and size 9 or more keeps all 8.
TEST(ConnmanCopy, TextIsCopiedWithinBothFields) {
  // Source field without a NUL, destination shorter or longer than it.
  const char field8[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  const struct {
    size_t dst;
    const char* want;
  } cases[] = {{4, "abc"}, {8, "abcdefg"}, {9, "abcdefgh"}, {32, "abcdefgh"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    // Four spare 'Z' bytes past c.dst show any write beyond the field.
    std::vector<char> dst(c.dst + 4, 'Z');
    connman_copy(dst.data(), c.dst, field8, sizeof field8);
    EXPECT_STREQ(dst.data(), c.want);
    EXPECT_EQ(dst[c.dst], 'Z'); // nothing written past the field
  }
}

TEST_F(Client, AnEmptyMethodAsksForDhcpWithoutAddresses) {
  // All four fields empty ask for DHCP, and the value sent holds only Method.
  ASSERT_EQ(connman_set_ipv4(&connman, "lab", "", "", "", ""), 0);
  ASSERT_TRUE(fake.wait_for("SetProperty"));
  const std::string line = fake.calls("SetProperty")[0];
  EXPECT_NE(line.find("\"value\":{\"Method\":\"dhcp\"}"), std::string::npos) << line;
  // A service that is not in the list fails with -1.
  EXPECT_EQ(connman_set_ipv4(&connman, "nowhere", "manual", "10.0.0.2", "255.0.0.0", ""), -1);
}

} // namespace
