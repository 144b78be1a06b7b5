// The network manager client: Wi-Fi and IP settings through ConnMan on the
// system bus, as a client of the D-Bus thread.
//
// Threads: the D-Bus thread sets the client up, follows ConnMan (its owner
// on the bus, its property-change signals, its agent calls) and keeps a copy
// of the service list and the Wi-Fi state; link command threads read that
// copy (so a list answers at once) and send their calls, blocking ones on
// the method connection, others on the signal connection with their replies
// handled by the D-Bus thread. One mutex guards the record; no D-Bus call is
// made while it is held.
//
// The passphrase a client sends waits for the next connection only: it is
// handed to the owner of net.connman alone, for the service being
// connected alone, and forgotten when the attempt ends or fails, after
// CONNMAN_PASSPHRASE_TTL_MS, when the client that sent it goes, when the
// network manager leaves the bus and at shutdown. It is never logged.
#pragma once

#include "hw/dbus_int.h"

#include <atomic>
#include <cstdint>
#include <mutex>

struct DBusMessage;

#define CONNMAN_MAX_SERVICES 10
#define CONNMAN_MAX_TECHNOLOGIES 5
#define CONNMAN_AGENT_PATH "/test/pw62"
#define CONNMAN_PASSPHRASE_TTL_MS 30000

struct connman_service_t {
  char path[512]; // the last element of the object path
  char name[255];
  char type[32];
  int signal;
  int connected;
  int online;
};

struct connman_ipv4_t {
  char method[255];
  char address[255];
  char netmask[255];
  char gateway[255];
};

struct connman_ipv6_t {
  char method[255];
  char address[255];
  char prefixLength[255];
  char gateway[255];
  char privacy[255];
};

struct connman_list_service_t {
  int count;
  connman_service_t service[CONNMAN_MAX_SERVICES];
  connman_ipv4_t ipv4[CONNMAN_MAX_SERVICES];
  connman_ipv4_t ipv4_configure[CONNMAN_MAX_SERVICES];
  connman_ipv6_t ipv6[CONNMAN_MAX_SERVICES];
  connman_ipv6_t ipv6_configure[CONNMAN_MAX_SERVICES];
};

struct connman_technology_t {
  int powered;
  int connected;
  int tethering;
  char name[255];
  char type[255];
};

struct connman_list_technologies_t {
  int count;
  connman_technology_t technology[CONNMAN_MAX_TECHNOLOGIES];
};

// (interface's last element, object, property, value), all text.
typedef void (*connman_event_t)(const char* interface, const char* object, const char* property,
                                const char* value, void* arg);

struct connman_t {
  std::atomic<int> powered;
  std::atomic<int> connected;
  std::atomic<int> tethering;
  char connected_ssid[255];
  char passphrase[255];
  std::atomic<int> signal;
  DBusMessage* reply; // the agent request waiting for a passphrase
  DBusConnection* connection_met;
  DBusConnection* connection_sig;
  connman_event_t cb_event;
  void* cb_arg;

  std::mutex lock;
  std::atomic<int> ready;  // set up on the bus
  char owner[256];         // unique bus name of net.connman; empty: not on the bus
  int owner_logged;        // "not on the bus" said once
  int agent_registered;
  int agent_failure_logged;
  long long agent_retry_ms;
  int services_dirty;      // the copy of the service list is to be fetched again
  int technologies_dirty;
  long long refresh_ms;    // last fetch of the service list
  connman_list_service_t services;
  int has_wifi;
  char wifi_path[512];     // the Wi-Fi technology's object path
  int scan_pending;
  uint32_t pass_owner;     // session of the link client that sent the passphrase
  char pass_service[512];  // the service it is for; empty until a connection asks
  long long pass_deadline_ms;
  char reply_service[512]; // the service the waiting request is for
  char connecting[512];    // the service last asked to connect, until its attempt ends
  long long connecting_until_ms;
  int passphrase_ttl_ms;
};

extern connman_t connman;

// Clears the state, stores the event callback and registers with the D-Bus
// thread. 0 or -1.
int connman_register(connman_t* c, dbus_int_t* d, connman_event_t cb_event, void* arg);

// The services as last reported ("GetServices" is the only method known).
// 0, or -1 when the network manager is not reachable.
int connman_list_services(connman_t* c, const char* method, connman_list_service_t* list);
// The technologies, asked on the method connection. 0 or negative.
int connman_list_technologies(connman_t* c, connman_list_technologies_t* list);
// 0; -1 without a bus; -3 on failure.
int connman_enable_wifi(connman_t* c, int on);
// Starts a scan and returns (its end refreshes the service list): 0; -1
// without a bus or a Wi-Fi technology; -2 when the call cannot be built.
int connman_scan_wifi(connman_t* c);
// Connects (connect 1) or disconnects the service named name (its name or
// path element). A passphrase given here (else the one the link client sent
// last) goes to the network manager for this service only. 0 or -1.
int connman_connect_wifi(connman_t* c, const char* name, int connect, const char* passphrase);
// The passphrase a link client sent (at most len bytes, NUL or not):
// answers the waiting agent request, else waits for the next connection.
// owner is the client's session number. 0, or -1 when empty.
int connman_set_passphrase(connman_t* c, const char* text, int len, uint32_t owner);
// The link client with session number owner has gone: its passphrase is
// dropped.
void connman_client_gone(connman_t* c, uint32_t owner);
// Empty fields are left out; an empty method is "dhcp" / "auto". 0 or -1.
int connman_set_ipv4(connman_t* c, const char* service, const char* method, const char* address,
                     const char* netmask, const char* gateway);
int connman_set_ipv6(connman_t* c, const char* service, const char* method, const char* address,
                     int prefix_length, const char* gateway);
// Refreshes powered, connected and tethering from the Wi-Fi technology.
void connman_read_wifi_status(connman_t* c);

// Wi-Fi bits of the status record (2 powered, 4 connected, 8 tethering).
int connman_wifi_bits(const connman_t* c);
// The connected Wi-Fi service's addresses: 1, 0 when none is connected, -1
// when the network manager is not reachable.
int connman_connected_wifi(connman_t* c, char* ipv4, int ipv4_size, char* ipv6, int ipv6_size);
// Whether a passphrase is held (for tests and the status screens; never the text).
int connman_has_passphrase(connman_t* c);
// For tests: another life time for a passphrase.
void connman_set_passphrase_ttl(connman_t* c, int ms);

// Copies at most size - 1 bytes of src (stopping at a NUL within src_size
// bytes) and terminates: a field that arrived without a NUL stays inside.
void connman_copy(char* dst, size_t size, const char* src, size_t src_size);
