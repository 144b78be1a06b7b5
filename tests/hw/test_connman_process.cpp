// The network manager client in a real corvid against the fake network
// manager on a private system bus.
#include "corvid_daemon.h"
#include "hw/fake_network.h"
#include "etc/udp_peer.h"
#include "link_client.h"
#include "packed_value.h"

#include <cstdlib>

using namespace link_test;
using namespace net_test;

namespace {

// Builds the fake manager's JSON configuration from the service objects joined by commas. For
// example, two services with no delay give
// {"wifi_powered":true,"scan_delay_ms":0,"services":[A,B]}.
std::string config(const std::vector<std::string>& services, int scan_delay_ms = 0) {
  std::string s = "{\"wifi_powered\":true,\"scan_delay_ms\":" + std::to_string(scan_delay_ms) + ",\"services\":[";
  for (size_t i = 0; i < services.size(); ++i) s += (i ? "," : "") + services[i];
  return s + "]}";
}

// Link request naming the service by its text. status carries the connect argument, 1 unless
// given, and R52_copy_text bounds the name to its field.
R52_wifi_connect connect_request(const std::string& name, int connect = 1) {
  R52_wifi_connect w{};
  w.status = (uint16_t)connect;
  R52_copy_text(w.name, sizeof w.name, name.c_str());
  return w;
}

// Payload of R52_CMD_SET_PASSPHRASE: one 255-byte text field.
struct Passphrase {
  char text[255];
};
Passphrase passphrase(const std::string& text) {
  Passphrase p{};
  // Zero-filled first, so a text shorter than the field is followed by NULs.
  R52_copy_text(p.text, sizeof p.text, text.c_str());
  return p;
}

// The network-manager events that reached link, as (path, name, property, value).
std::vector<std::array<std::string, 4>> connman_events(Link& link, milliseconds d) {
  std::vector<std::array<std::string, 4>> out;
  for (const Frame& f : link.collect(d)) {
    // Frames of another command, or with a payload not the size of R52_connman_data, are skipped
    // rather than misread.
    if (f.cmd != R52_EVT_CONNMAN || f.payload.size() != sizeof(R52_connman_data)) continue;
    R52_connman_data e = f.as<R52_connman_data>();
    // A field may be full with no NUL, so strnlen bounds each string to its array size.
    auto text = [](const char* s, size_t n) { return std::string(s, strnlen(s, n)); };
    out.push_back({text(e.path, sizeof e.path), text(e.name, sizeof e.name), text(e.property, sizeof e.property),
                   text(e.value, sizeof e.value)});
  }
  return out;
}

// Collects in 100 ms slices so the deadline is checked between them. It returns true on the first
// event equal to want, or false once limit has passed.
bool wait_event(Link& link, const std::array<std::string, 4>& want, milliseconds limit = milliseconds(6000)) {
  auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end)
    for (const auto& e : connman_events(link, milliseconds(100)))
      if (e == want) return true;
  return false;
}

// A service of the fake's configuration with one more field.
std::string with(std::string service, const std::string& field_json) {
  // Inserts before the last character, which must be the object's closing brace: {"id":"x"} with
  // "ask":false becomes {"id":"x","ask":false}.
  service.insert(service.size() - 1, "," + field_json);
  return service;
}

class NetworkManager : public ::testing::Test {
protected:
  PrivateBus bus;
  FakeConnman fake;
  Corvid d;

  // Only the bus address is set here. Each test starts bus, fake and daemon in the order it needs,
  // some with the daemon before the bus.
  void SetUp() override { setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1); }
  void TearDown() override {
    // The daemon is stopped before the environment is cleared, while the private bus is still
    // named.
    d.stop();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // Bus, fake and daemon, the agent registered.
  void start_all(const std::string& cfg) {
    // The order is bus, then fake, then daemon. RegisterAgent reaching the fake shows the daemon
    // found the manager on that bus.
    ASSERT_TRUE(bus.start());
    ASSERT_TRUE(fake.start(cfg)) << fake.output();
    ASSERT_TRUE(d.start()) << d.output();
    ASSERT_TRUE(fake.wait_for("RegisterAgent")) << d.output();
  }

  // A link client with events on.
  std::unique_ptr<Link> client() {
    auto l = std::make_unique<Link>();
    EXPECT_TRUE(l->connect_tcp(d.port));
    EXPECT_TRUE(l->call(R52_CMD_SET_EVENT_FILTER, uint32_t(1)));
    return l;
  }

  // The daemon has the service list (names known) once a list shows it.
  bool wait_listed(Link& l, const std::string& name) {
    // A name present in the list means the daemon holds the manager's services, so connect and set
    // calls can resolve names.
    return wait_until([&] {
      auto r = l.call(R52_CMD_GET_WIFI_IPV4_LIST);
      // A failed call, or a reply of another size, counts as not yet listed, and polling goes on.
      if (!r || r->payload.size() != sizeof(R52_wifi_ipv4_list)) return false;
      auto list = r->as<R52_wifi_ipv4_list>();
      // Bounded by both count and R52_MAX_WIFI_ENTRIES, so a large count never reads past the
      // entry array.
      for (uint32_t i = 0; i < list.count && i < R52_MAX_WIFI_ENTRIES; ++i)
        if (name == list.entry[i].name) return true;
      return false;
    });
  }

  // The passphrase never reaches the daemon's output or error log.
  void expect_not_logged(const std::string& secret) {
    // Both the output and the error log are searched for the whole secret.
    EXPECT_EQ(d.output().find(secret), std::string::npos);
    EXPECT_EQ(d.errors().find(secret), std::string::npos);
  }
};

TEST_F(NetworkManager, AgentIsRegisteredWhenTheBusComesAfterTheDaemon) {
  // No bus exists yet: the daemon must start anyway, report the bus as missing, and register the
  // agent once the bus and the manager appear.
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_for_output("DBUS system bus not available"));
  ASSERT_TRUE(bus.start());
  ASSERT_TRUE(fake.start(config({wifi_service("lab", "Lab", 70)})));
  ASSERT_TRUE(fake.wait_for("RegisterAgent")) << d.output();
  EXPECT_EQ(field(fake.calls("RegisterAgent")[0], "path"), "/test/pw62");
  // The manager's Wi-Fi power reaches the status record.
  Link l;
  ASSERT_TRUE(l.connect_tcp(d.port));
  EXPECT_TRUE(wait_until([&] {
    auto r = l.call(R52_CMD_GET_STATUS);
    // wifi_status is a bit set, and only the WIFI_POWERED bit is tested.
    return r && (r->as<R52_status_data>().wifi_status & WIFI_POWERED);
  }));
}

TEST_F(NetworkManager, ListsKeepTheManagersOrderUpToTenServicesAndAnswerDuringAScan) {
  // Twelve services, the fourth of them the USB gadget network; one Wi-Fi
  // network is "ready", which counts as connected and online. The scan
  // takes longer than a client waits.
  std::vector<std::string> services;
  for (int i = 0; i < 12; ++i) {
    // Pushed before net03, so the gadget is the fourth service. Services net03 onward shift one
    // place later.
    if (i == 3) services.push_back(wifi_service("usb0", "Gadget", 0, "online", "", "ethernet", "192.168.7.2"));
    char id[16];
    snprintf(id, sizeof id, "net%02d", i);
    // Service i has strength 20+i and address 10.1.1.(10+i). Only net01 is "ready".
    services.push_back(wifi_service(id, std::string("Net ") + id, 20 + i, i == 1 ? "ready" : "idle", "", "wifi",
                                    "10.1.1." + std::to_string(10 + i)));
  }
  // A 3000 ms scan, three times the 1000 ms limit the list replies below must meet.
  start_all(config(services, 3000));
  auto l = client();
  // The list is waited for before timing, so the timed call measures a reply from a daemon that
  // already has the services.
  ASSERT_TRUE(wait_listed(*l, "Net net00"));

  auto t0 = steady_clock::now();
  auto r4 = l->call(R52_CMD_GET_WIFI_IPV4_LIST);
  auto took = steady_clock::now() - t0;
  ASSERT_TRUE(r4);
  // Under 1000 ms while the 3000 ms scan runs shows the list reply does not wait for the scan to
  // end.
  EXPECT_LT(took, milliseconds(1000));
  // Stores the measured reply time in the test's result record as ipv4_list_us.
  RecordProperty("ipv4_list_us", (int)duration_cast<microseconds>(took).count());
  EXPECT_TRUE(fake.wait_for("Scan"));
  auto v4 = r4->as<R52_wifi_ipv4_list>();
  // The first ten services, the gadget among them, leave nine Wi-Fi entries.
  ASSERT_EQ(val(v4.count), 9u);
  for (uint32_t k = 0; k < v4.count; ++k) {
    char id[16];
    snprintf(id, sizeof id, "net%02u", k);
    SCOPED_TRACE(id);
    EXPECT_STREQ(v4.entry[k].path, id);
    EXPECT_EQ(std::string(v4.entry[k].name), std::string("Net ") + id);
    EXPECT_EQ(val(v4.entry[k].strength), 20u + k);
    // Only k == 1 (net01, "ready") is connected and online.
    EXPECT_EQ(val(v4.entry[k].connected), k == 1 ? 1 : 0);
    EXPECT_EQ(val(v4.entry[k].online), k == 1 ? 1 : 0);
    EXPECT_EQ(std::string(v4.ipv4[k].address), "10.1.1." + std::to_string(10 + k));
    EXPECT_STREQ(v4.ipv4[k].netmask, "255.255.255.0");
    EXPECT_STREQ(v4.ipv4_configure[k].method, "dhcp");
    EXPECT_STREQ(v4.ipv4[k].name, "");
  }

  t0 = steady_clock::now();
  auto r6 = l->call(R52_CMD_GET_WIFI_IPV6_LIST);
  EXPECT_LT(steady_clock::now() - t0, milliseconds(1000));
  ASSERT_TRUE(r6);
  auto v6 = r6->as<R52_wifi_ipv6_list>();
  ASSERT_EQ(val(v6.count), 9u);
  // The ninth and last entry is net08, matching the IPv4 list.
  EXPECT_STREQ(v6.entry[8].path, "net08");
  EXPECT_STREQ(v6.ipv6[0].address, "fe80::1");
  EXPECT_STREQ(v6.ipv6[0].prefix, "64");
  EXPECT_STREQ(v6.ipv6_configure[0].method, "auto");

  // The ethernet gadget comes through its own list, apart from the Wi-Fi entries it was left out
  // of.
  auto rg = l->call(R52_CMD_GET_USB_GADGET_LIST);
  ASSERT_TRUE(rg);
  auto g = rg->as<R52_usb_gadget_list>();
  EXPECT_STREQ(g.entry.name, "Gadget");
  EXPECT_EQ(val(g.entry.connected), 1);
  EXPECT_STREQ(g.ipv4.address, "192.168.7.2");
}

TEST_F(NetworkManager, LongTextsFromTheManagerStayInTheirFields) {
  // Lengths of 100, 400 and 300 characters, all longer than the fields they land in.
  const std::string id(100, 'p'), name(400, 'N'), address(300, '7');
  start_all(config({wifi_service(id, name, 10, "ready", "", "wifi", address), wifi_service("lab", "Lab", 70)}));
  auto l = client();
  ASSERT_TRUE(wait_listed(*l, "Lab"));
  auto r = l->call(R52_CMD_GET_WIFI_IPV4_LIST);
  ASSERT_TRUE(r);
  auto v4 = r->as<R52_wifi_ipv4_list>();
  ASSERT_EQ(val(v4.count), 2u);
  // Each text is cut to its field size less one, so a NUL still ends every field.
  EXPECT_EQ(std::string(v4.entry[0].path, strnlen(v4.entry[0].path, sizeof v4.entry[0].path)),
            id.substr(0, sizeof v4.entry[0].path - 1));
  EXPECT_EQ(std::string(v4.entry[0].name, strnlen(v4.entry[0].name, sizeof v4.entry[0].name)),
            name.substr(0, sizeof v4.entry[0].name - 1));
  EXPECT_EQ(std::string(v4.ipv4[0].address, strnlen(v4.ipv4[0].address, sizeof v4.ipv4[0].address)),
            address.substr(0, sizeof v4.ipv4[0].address - 1));
  // The next entry is whole: nothing ran over into it.
  EXPECT_STREQ(v4.entry[1].name, "Lab");
  // The second entry's strength of 70 shows nothing from the long texts ran into it.
  EXPECT_EQ(val(v4.entry[1].strength), 70u);
}

TEST_F(NetworkManager, ConnectsWithAStoredPassphraseBoundedToItsField) {
  // The second passphrase fills the whole 255-byte field without a NUL: the
  // daemon keeps what fits in its own field and nothing beyond the payload.
  const std::string full(255, 'k');
  // 255 bytes are sent, but the manager is expected to receive 254, the daemon keeping one byte of
  // its field for the NUL. The "long" service is set up to accept those 254 bytes.
  const std::string kept(254, 'k');
  start_all(config({wifi_service("lab", "Lab", 70, "idle", "field-lab-key"),
                    wifi_service("long", "Long", 60, "idle", kept)}));
  auto l = client();
  ASSERT_TRUE(wait_listed(*l, "Long"));
  const struct {
    const char* id;
    const char* name;
    std::string sent;
    std::string given;
  } cases[] = {{"lab", "Lab", "field-lab-key", "field-lab-key"}, {"long", "Long", full, kept}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Passphrase p{};
    // memcpy rather than R52_copy_text, so the 255-byte case fills every byte with no NUL.
    memcpy(p.text, c.sent.data(), std::min(c.sent.size(), sizeof p.text));
    auto r = l->call(R52_CMD_SET_PASSPHRASE, p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, 0);
    r = l->call(R52_CMD_CONNECT_WIFI, connect_request(c.name));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, 0);
    // agent_reply entries pile up across cases, so the wait looks for a reply naming this case's
    // service.
    ASSERT_TRUE(wait_until([&] {
      for (const auto& line : fake.calls("agent_reply"))
        if (field(line, "service") == c.id) return true;
      return false;
    }));
    // Every reply for this service must carry the expected passphrase.
    for (const auto& line : fake.calls("agent_reply"))
      if (field(line, "service") == c.id) {
        EXPECT_EQ(field(line, "passphrase"), c.given);
      }
    // The state change reaches the client as an event.
    EXPECT_TRUE(wait_event(*l, {"Service", c.name, "State", "online"}));
    expect_not_logged(c.given);
  }
  // Connected: the status record says so, with the network's signal.
  EXPECT_TRUE(wait_until([&] {
    auto r = l->call(R52_CMD_GET_STATUS);
    // A signal above zero appears once a service is connected.
    return r && r->as<R52_status_data>().wifi_signal > 0;
  }));
}

TEST_F(NetworkManager, ConnectsWithoutAStoredPassphraseOnceTheClientSendsOne) {
  start_all(config({wifi_service("lab", "Lab", 70, "idle", "typed-later")}));
  auto l = client();
  ASSERT_TRUE(wait_listed(*l, "Lab"));
  // No passphrase has been set, so the manager's request cannot be answered yet.
  auto r = l->call(R52_CMD_CONNECT_WIFI, connect_request("lab"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, 0);
  ASSERT_TRUE(wait_event(*l, {"Agent", "Lab", "Passphrase", "Required"}));
  // Nothing is answered until the client sends a passphrase, and that one answers the request
  // still waiting.
  EXPECT_TRUE(fake.calls("agent_reply").empty());
  ASSERT_TRUE(l->call(R52_CMD_SET_PASSPHRASE, passphrase("typed-later")));
  ASSERT_TRUE(fake.wait_for("agent_reply"));
  EXPECT_EQ(field(fake.calls("agent_reply")[0], "passphrase"), "typed-later");
  EXPECT_TRUE(wait_event(*l, {"Service", "Lab", "State", "online"}));
  expect_not_logged("typed-later");
}

TEST_F(NetworkManager, ConnectingToAnUnknownNameFailsAndSendsNothing) {
  start_all(config({wifi_service("lab", "Lab", 70)}));
  auto l = client();
  ASSERT_TRUE(wait_listed(*l, "Lab"));
  auto r = l->call(R52_CMD_CONNECT_WIFI, connect_request("Nowhere"));
  ASSERT_TRUE(r);
  // "Nowhere" is not in the list, so the request fails with error 1.
  EXPECT_EQ(r->error, 1);
  // Gives any Connect or Disconnect time to reach the fake before its call lists are checked.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(fake.calls("Connect").empty());
  EXPECT_TRUE(fake.calls("Disconnect").empty());
}

TEST_F(NetworkManager, IpSettingsAreWrittenAsConfigured) {
  start_all(config({wifi_service("lab", "Lab", 70)}));
  auto l = client();
  ASSERT_TRUE(wait_listed(*l, "Lab"));
  // Builds an IPv4 entry that names the service by its list name "Lab". The fake is expected to
  // receive the service id "lab".
  auto v4 = [](const char* method, const char* address, const char* netmask, const char* gateway) {
    R52_ipv4_list_entry e{};
    R52_copy_text(e.name, sizeof e.name, "Lab");
    R52_copy_text(e.method, sizeof e.method, method);
    R52_copy_text(e.address, sizeof e.address, address);
    R52_copy_text(e.netmask, sizeof e.netmask, netmask);
    R52_copy_text(e.gateway, sizeof e.gateway, gateway);
    return e;
  };
  const struct {
    const char* what;
    R52_ipv4_list_entry entry;
    const char* sent;
  } cases[] = {
      {"static", v4("manual", "10.1.1.50", "255.255.255.0", "10.1.1.1"),
       "\"value\":{\"Address\":\"10.1.1.50\",\"Gateway\":\"10.1.1.1\",\"Method\":\"manual\",\"Netmask\":\"255.255.255.0\"}"},
      {"automatic", v4("", "", "", ""), "\"value\":{\"Method\":\"dhcp\"}"},
  };
  // n counts SetProperty calls so far. Each case waits for the n-th and reads that one, since the
  // calls pile up.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = l->call(R52_CMD_SET_IPV4, c.entry);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, 0);
    ASSERT_TRUE(fake.wait_for("SetProperty", ++n));
    const std::string line = fake.calls("SetProperty")[n - 1];
    EXPECT_EQ(field(line, "name"), "IPv4.Configuration");
    EXPECT_EQ(field(line, "service"), "lab");
    EXPECT_NE(line.find(c.sent), std::string::npos) << line;
  }
  R52_ipv6_list_entry e6{};
  R52_copy_text(e6.name, sizeof e6.name, "lab");
  R52_copy_text(e6.method, sizeof e6.method, "manual");
  R52_copy_text(e6.address, sizeof e6.address, "fd00::5");
  R52_copy_text(e6.prefix, sizeof e6.prefix, "48");
  auto r = l->call(R52_CMD_SET_IPV6, e6);
  ASSERT_TRUE(r);
  ASSERT_TRUE(fake.wait_for("SetProperty", ++n));
  const std::string line = fake.calls("SetProperty")[n - 1];
  EXPECT_EQ(field(line, "name"), "IPv6.Configuration");
  // The prefix given as text "48" must arrive as the number 48.
  EXPECT_NE(line.find("\"value\":{\"Address\":\"fd00::5\",\"Method\":\"manual\",\"PrefixLength\":48,\"Privacy\":\"prefered\"}"),
            std::string::npos)
      << line;
}

TEST_F(NetworkManager, PassphraseGoesOnlyToTheManagerForTheServiceBeingConnected) {
  // "quiet" takes the Connect and asks nothing by itself: the test asks.
  std::string quiet = with(wifi_service("quiet", "Quiet", 50, "idle", "quiet-key"), "\"ask\":false");
  start_all(config({quiet, wifi_service("other", "Other", 40, "idle", "other-key")}));
  auto l = client();
  ASSERT_TRUE(wait_listed(*l, "Other"));
  ASSERT_TRUE(l->call(R52_CMD_SET_PASSPHRASE, passphrase("quiet-key")));
  ASSERT_TRUE(l->call(R52_CMD_CONNECT_WIFI, connect_request("Quiet")));
  ASSERT_TRUE(fake.wait_for("Connect"));

  // Someone else on the bus asks the agent: refused.
  const std::string agent = field(fake.calls("RegisterAgent")[0], "sender");
  // The request comes from the test's own connection, not the manager's, and is refused with
  // AccessDenied.
  EXPECT_EQ(bus_call(bus.address(), agent.c_str(), "/test/pw62", "net.connman.Agent", "RequestInput", {},
                     "/net/connman/service/quiet"),
            "org.freedesktop.DBus.Error.AccessDenied");

  // The manager asks for another service: it is not given this passphrase,
  // and the request waits for the user.
  ASSERT_EQ(control(bus, "AskPassphrase", {"other"}), "");
  ASSERT_TRUE(wait_event(*l, {"Agent", "Other", "Passphrase", "Required"}));
  EXPECT_TRUE(fake.calls("agent_reply").empty());

  // Then for the service being connected: the request before is cancelled
  // and this one answered.
  ASSERT_EQ(control(bus, "AskPassphrase", {"quiet"}), "");
  ASSERT_TRUE(fake.wait_for("agent_reply"));
  ASSERT_TRUE(fake.wait_for("agent_error"));
  EXPECT_EQ(field(fake.calls("agent_reply")[0], "service"), "quiet");
  EXPECT_EQ(field(fake.calls("agent_reply")[0], "passphrase"), "quiet-key");
  EXPECT_EQ(field(fake.calls("agent_error")[0], "service"), "other");
  EXPECT_EQ(field(fake.calls("agent_error")[0], "error"), "net.connman.Agent.Error.Canceled");
  expect_not_logged("quiet-key");
}

TEST_F(NetworkManager, APassphraseSentJustAfterItsConnectIsForThatConnection) {
  start_all(config({with(wifi_service("quiet", "Quiet", 50, "idle", "late-key"), "\"ask\":false"),
                    wifi_service("other", "Other", 40, "idle", "other-key")}));
  auto l = client();
  ASSERT_TRUE(wait_listed(*l, "Quiet"));
  ASSERT_TRUE(l->call(R52_CMD_CONNECT_WIFI, connect_request("Quiet")));
  ASSERT_TRUE(fake.wait_for("Connect"));
  // The passphrase arrives after the Connect has already gone out, yet it still belongs to that
  // connection.
  ASSERT_TRUE(l->call(R52_CMD_SET_PASSPHRASE, passphrase("late-key")));
  // Not for another network...
  ASSERT_EQ(control(bus, "AskPassphrase", {"other"}), "");
  ASSERT_TRUE(wait_event(*l, {"Agent", "Other", "Passphrase", "Required"}));
  // ...but for the one being connected, without asking the user again.
  ASSERT_EQ(control(bus, "AskPassphrase", {"quiet"}), "");
  ASSERT_TRUE(fake.wait_for("agent_reply"));
  EXPECT_EQ(field(fake.calls("agent_reply")[0], "service"), "quiet");
  EXPECT_EQ(field(fake.calls("agent_reply")[0], "passphrase"), "late-key");
}

TEST_F(NetworkManager, PassphraseOfAClientThatHasGoneIsNotUsed) {
  start_all(config({wifi_service("lab", "Lab", 70, "idle", "left-behind")}));
  {
    auto gone = client();
    ASSERT_TRUE(wait_listed(*gone, "Lab"));
    ASSERT_TRUE(gone->call(R52_CMD_SET_PASSPHRASE, passphrase("left-behind")));
  }
  ASSERT_TRUE(d.wait_for_output("Passphrase dropped: its client has gone"));
  auto l = client();
  // The new client sent no passphrase, so the request surfaces as "Required" and nothing is
  // answered.
  ASSERT_TRUE(l->call(R52_CMD_CONNECT_WIFI, connect_request("Lab")));
  ASSERT_TRUE(wait_event(*l, {"Agent", "Lab", "Passphrase", "Required"}));
  EXPECT_TRUE(fake.calls("agent_reply").empty());
}

TEST_F(NetworkManager, AWaitingRequestIsCancelledAtShutdown) {
  start_all(config({wifi_service("lab", "Lab", 70, "idle", "never-typed")}));
  auto l = client();
  ASSERT_TRUE(wait_listed(*l, "Lab"));
  ASSERT_TRUE(l->call(R52_CMD_CONNECT_WIFI, connect_request("Lab")));
  ASSERT_TRUE(wait_event(*l, {"Agent", "Lab", "Passphrase", "Required"}));
  // A request is still waiting at shutdown. The stop must exit with 0, cancel that request, then
  // unregister the agent.
  EXPECT_EQ(d.stop(), 0);
  ASSERT_TRUE(fake.wait_for("agent_error"));
  EXPECT_EQ(field(fake.calls("agent_error")[0], "error"), "net.connman.Agent.Error.Canceled");
  EXPECT_TRUE(fake.wait_for("UnregisterAgent"));
}

TEST_F(NetworkManager, ARestartedManagerGetsTheAgentAgain) {
  start_all(config({wifi_service("lab", "Lab", 70)}));
  fake.stop();
  ASSERT_TRUE(d.wait_for_output("Network manager left the bus"));
  ASSERT_TRUE(fake.start(config({wifi_service("lab", "Lab", 70)})));
  // The count of 2 takes in the registration from before the restart: the daemon registers again
  // with the new manager.
  ASSERT_TRUE(fake.wait_for("RegisterAgent", 2)) << d.output();
  EXPECT_NE(field(fake.calls("RegisterAgent")[0], "sender"), "");
}

TEST_F(NetworkManager, APassphraseIsDroppedWhenItsConnectionFails) {
  // The manager refuses the connection before it asks for anything: a later
  // request for the same network must not find the passphrase still there.
  start_all(config({with(wifi_service("broken", "Broken", 30, "idle", "kept-too-long"), "\"connect_error\":true")}));
  auto l = client();
  ASSERT_TRUE(wait_listed(*l, "Broken"));
  ASSERT_TRUE(l->call(R52_CMD_SET_PASSPHRASE, passphrase("kept-too-long")));
  ASSERT_TRUE(l->call(R52_CMD_CONNECT_WIFI, connect_request("Broken")));
  ASSERT_TRUE(d.wait_for_output("CONNMAN - connect broken: net.connman.Error.Failed"));
  // The failure dropped the passphrase, so a request made afterwards finds none to give.
  ASSERT_EQ(control(bus, "AskPassphrase", {"broken"}), "");
  ASSERT_TRUE(wait_event(*l, {"Agent", "Broken", "Passphrase", "Required"}));
  EXPECT_TRUE(fake.calls("agent_reply").empty());
}

TEST_F(NetworkManager, WiFiPowerIsSwitchedAndFollowed) {
  start_all(config({wifi_service("lab", "Lab", 70)}));
  auto l = client();
  auto powered = [&] {
    auto r = l->call(R52_CMD_GET_STATUS);
    // A failed status call counts as not powered.
    return r ? (r->as<R52_status_data>().wifi_status & WIFI_POWERED) != 0 : false;
  };
  ASSERT_TRUE(wait_until(powered));
  const struct {
    uint32_t on;
    const char* value;
    bool json;
  } cases[] = {{0, "FALSE", false}, {1, "TRUE", true}};
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = l->call(R52_CMD_SET_WIFI, c.on);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, 0);
    // n counts TechnologySetProperty calls, so each case reads the call it caused.
    ASSERT_TRUE(fake.wait_for("TechnologySetProperty", ++n));
    const std::string line = fake.calls("TechnologySetProperty")[n - 1];
    EXPECT_EQ(field(line, "name"), "Powered");
    EXPECT_EQ(field(line, "value"), c.json ? "true" : "false");
    EXPECT_TRUE(wait_event(*l, {"Technology", "wifi", "Powered", c.value}));
    // The status bit follows the switch once the manager reports the change.
    EXPECT_TRUE(wait_until([&] { return powered() == (c.on != 0); }));
  }
}

TEST_F(NetworkManager, TheConnectedWiFiServiceIsAnnounced) {
  int port = udp_test::free_udp_port();
  ASSERT_TRUE(bus.start());
  ASSERT_TRUE(fake.start(config({wifi_service("office", "Office", 80, "online", "", "wifi", "10.9.8.7")})));
  // Here the bus and the fake come first, and the daemon is started with UDP discovery on port,
  // which the requester also uses.
  ASSERT_TRUE(d.start({"-u", std::to_string(port), "-a", "127.0.0.3"}));
  udp_test::UdpPeer requester("127.0.0.2", port);
  std::vector<std::pair<std::string, Frame>> answers;
  // Sent again each round until an answer comes, since the daemon may not yet be listening or know
  // the connected service.
  ASSERT_TRUE(wait_until([&] {
    requester.send(link_test::build(R52_CMD_DISCOVERY_REQUEST), "127.0.0.1", port);
    answers = requester.collect(milliseconds(200));
    return !answers.empty();
  })) << d.output();
  ASSERT_EQ(answers[0].second.payload.size(), sizeof(message_t));
  auto m = udp_test::as_message(answers[0].second);
  EXPECT_STREQ(m.ipv4, "10.9.8.7");
  // The answer carries the connected service's IPv4 address and its IPv6 address.
  EXPECT_STREQ(m.ipv6, "fe80::1");
  // Disconnected: no more answers.
  ASSERT_EQ(control(bus, "SetState", {"office", "idle"}), "");
  ASSERT_TRUE(wait_until([&] {
    // Stale replies are read and discarded first, so only a reply to this request counts.
    requester.collect(milliseconds(50));
    requester.send(link_test::build(R52_CMD_DISCOVERY_REQUEST), "127.0.0.1", port);
    return requester.collect(milliseconds(300)).empty();
  }));
}

TEST_F(NetworkManager, ALostBusIsFollowedWhenItComesBack) {
  start_all(config({wifi_service("lab", "Lab", 70)}));
  fake.stop();
  bus.stop();
  // Both the manager and the bus are gone, and the daemon must notice it.
  ASSERT_TRUE(d.wait_for_output("DBUS system bus lost."));
  ASSERT_TRUE(bus.start());
  ASSERT_TRUE(fake.start(config({wifi_service("lab", "Lab", 70)})));
  // The second RegisterAgent, after the bus came back, shows the daemon reconnected. The link
  // still answering shows the daemon kept running.
  ASSERT_TRUE(fake.wait_for("RegisterAgent", 2)) << d.output();
  Link l;
  ASSERT_TRUE(l.connect_tcp(d.port));
  EXPECT_TRUE(l.call(R52_CMD_GET_STATUS));
}

TEST(NetworkManagerAbsent, WiFiIsAbsentQuietlyWithoutABus) {
  // As the main job on a PC: no bus under the root, none named.
  const char* had = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string saved = had ? had : "";
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  Corvid d;
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_for_output("DBUS system bus not available"));
  Link l;
  ASSERT_TRUE(l.connect_tcp(d.port));
  // Several connection rounds pass.
  std::this_thread::sleep_for(milliseconds(2500));
  auto r = l.call(R52_CMD_GET_STATUS);
  ASSERT_TRUE(r);
  auto st = r->as<R52_status_data>();
  // Without a bus, no Wi-Fi bits are set, the signal is 0 and the list is empty.
  EXPECT_EQ(st.wifi_status & (WIFI_POWERED | WIFI_CONNECTED | WIFI_TETHERING), 0);
  EXPECT_EQ(val(st.wifi_signal), 0u);
  auto list = l.call(R52_CMD_GET_WIFI_IPV4_LIST);
  ASSERT_TRUE(list);
  EXPECT_EQ(val(list->as<R52_wifi_ipv4_list>().count), 0u);
  const std::string out = d.output();
  size_t first = out.find("DBUS system bus not available");
  // The second search starts after the first match, so "not available" must appear once despite
  // the repeated tries.
  EXPECT_EQ(out.find("DBUS system bus not available", first + 1), std::string::npos) << out;
  EXPECT_EQ(d.errors().find("DBUS"), std::string::npos);
  EXPECT_EQ(d.errors().find("CONNMAN"), std::string::npos);
  EXPECT_EQ(d.stop(), 0);
  if (had) setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
}

} // namespace
