// The daemon's side of the D-Bus system bus: one thread that keeps two
// connections to the bus and lets its clients (the network manager client)
// set themselves up on them.
//
// The thread connects, calls every client's init until it succeeds, then
// dispatches what arrives on the signal connection (agent calls, signals,
// replies to calls sent without waiting) and gives every client an idle
// call after each round. When the bus goes away (or was never there) the
// clients are shut, the connections dropped and the thread tries again once
// a second, logging the first failure of a series only. The method
// connection is for blocking calls from any thread and is never read
// otherwise: a blocking call finds its reply in the connection's incoming
// queue, so nothing else may take messages from it. libdbus is set up for
// threads before either connection opens.
//
// The bus address is DBUS_SYSTEM_BUS_ADDRESS when set, else the system bus
// socket under the daemon's root.
#pragma once

#include "etc/thread.h"

#include <atomic>
#include <climits>
#include <mutex>

struct DBusConnection;

#define DBUS_INT_MAX_CLIENTS 32

// init → 0 once the client is set up on the connections, -1 to be asked
// again on the next round; shut undoes a successful init (the connections
// may have been lost already); idle runs on the bus thread after every
// round while the client is set up (may be null).
typedef int (*dbus_int_init_t)(DBusConnection* met, DBusConnection* sig, void* arg);
typedef void (*dbus_int_shut_t)(DBusConnection* met, DBusConnection* sig, void* arg);
typedef void (*dbus_int_idle_t)(DBusConnection* met, DBusConnection* sig, void* arg);

struct dbus_int_client_t {
  dbus_int_init_t init;
  dbus_int_shut_t shut;
  dbus_int_idle_t idle;
  void* arg;
  int init_result; // 0 once init has succeeded on the current connections
};

struct dbus_int_t {
  std::atomic<int> dbus_connected;
  DBusConnection* connection_met; // blocking calls, any thread
  DBusConnection* connection_sig; // agent object, signals, asynchronous replies
  thread_t thread;
  int running;
  std::mutex clients_lock;
  dbus_int_client_t clients[DBUS_INT_MAX_CLIENTS];
  int num_clients;
  char address[PATH_MAX + 16];
  int failure_logged; // the current series of failed connections is logged
};

extern dbus_int_t dbus_int;

// Clears the record and prepares libdbus for threads. 0.
int dbus_int_init(dbus_int_t* d);
// 0, or -1 when the table is full.
int dbus_int_register_client(dbus_int_t* d, const dbus_int_client_t* client);
// Starts the bus thread. 0 or -1.
int dbus_int_run(dbus_int_t* d);
// Stops the thread (clients shut, connections closed). Safe without run.
void dbus_int_shut(dbus_int_t* d);
// The address the thread connects to (as dbus_int_run chose it).
const char* dbus_int_address(const dbus_int_t* d);
