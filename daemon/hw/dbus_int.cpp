// The D-Bus system-bus thread and its two connections.
#include "hw/dbus_int.h"

#include "etc/sysroot.h"
#include "log/log.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dbus/dbus.h>

// Global record that the header exports; dbus_int_init must clear it before any client is
// registered or the thread is started.
dbus_int_t dbus_int;

namespace {

// A round of dispatching waits this long for traffic; the bus is tried again
// this often while it is not there.
constexpr int DISPATCH_USEC = 300000;
constexpr int RECONNECT_SEC = 1;
// The path goes through sysroot_path first, so a daemon under another root reaches that root's
// socket; when sysroot_path returns nonzero the path is used as written.
constexpr const char* SYSTEM_BUS_SOCKET = "/run/dbus/system_bus_socket";

// A nonempty DBUS_SYSTEM_BUS_ADDRESS is copied verbatim, cut to the buffer by snprintf. Otherwise
// the socket path is wrapped as an address, e.g. unix:path=/run/dbus/system_bus_socket when no
// root mapping applies.
void choose_address(dbus_int_t* d) {
  const char* env = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (env && *env) {
    snprintf(d->address, sizeof d->address, "%s", env);
    return;
  }
  char path[PATH_MAX];
  if (sysroot_path(SYSTEM_BUS_SOCKET, path, sizeof path) != 0) snprintf(path, sizeof path, "%s", SYSTEM_BUS_SOCKET);
  snprintf(d->address, sizeof d->address, "unix:path=%s", path);
}

// Accepts a slot already null and nulls it afterwards, so it may be called twice. A private
// connection has to be closed before its last unref, hence both calls.
void drop(DBusConnection** c) {
  if (!*c) return;
  dbus_connection_close(*c);
  dbus_connection_unref(*c);
  *c = nullptr;
}

// Private connections keep the two connections distinct from each other and from any shared
// connection. When registration fails, the half-open connection is released here, so callers see
// only nullptr with err set.
DBusConnection* open_bus(const char* address, DBusError* err) {
  DBusConnection* c = dbus_connection_open_private(address, err);
  if (!c) return nullptr;
  // A lost bus is a state to recover from, never a reason to end the daemon.
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  if (!dbus_bus_register(c, err)) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return nullptr;
  }
  return c;
}

bool connect_bus(dbus_int_t* d) {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* sig = open_bus(d->address, &err);
  // The method connection is tried only when the signal connection opened. Both calls share err,
  // so the logged message comes from whichever call failed.
  DBusConnection* met = sig ? open_bus(d->address, &err) : nullptr;
  if (!sig || !met) {
    // failure_logged stops a bus that stays away from writing a line every RECONNECT_SEC. Success
    // clears it, so the next outage is logged once again.
    if (!d->failure_logged)
      log_write("DBUS", "DBUS system bus not available (%s): %s\n", d->address,
                dbus_error_is_set(&err) ? err.message : "no connection");
    d->failure_logged = 1;
    dbus_error_free(&err);
    // Undoes a partial success, such as sig open and met failed, because drop ignores null slots.
    drop(&sig);
    drop(&met);
    return false;
  }
  d->connection_sig = sig;
  d->connection_met = met;
  d->failure_logged = 0;
  d->dbus_connected = 1;
  log_write("DBUS", "DBUS system bus connected.\n");
  return true;
}

// Only clients whose init succeeded are shut. Every client is then set back to -1, so the next
// connection runs init on all of them again.
void shut_clients(dbus_int_t* d) {
  std::lock_guard<std::mutex> g(d->clients_lock);
  for (int i = 0; i < d->num_clients; ++i) {
    dbus_int_client_t& c = d->clients[i];
    if (c.init_result == 0 && c.shut) c.shut(d->connection_met, d->connection_sig, c.arg);
    c.init_result = -1;
  }
}

// Clients are shut while both pointers are still valid, though possibly disconnected; only
// afterwards are the connections closed.
void disconnect_bus(dbus_int_t* d) {
  shut_clients(d);
  d->dbus_connected = 0;
  drop(&d->connection_met);
  drop(&d->connection_sig);
}

// A client whose init succeeds in this round gets its first idle call in the same round. The loop
// holds clients_lock, so a registration cannot change the table mid-loop.
void init_and_idle_clients(dbus_int_t* d) {
  std::lock_guard<std::mutex> g(d->clients_lock);
  for (int i = 0; i < d->num_clients; ++i) {
    dbus_int_client_t& c = d->clients[i];
    if (c.init_result != 0) c.init_result = c.init(d->connection_met, d->connection_sig, c.arg);
    if (c.init_result == 0 && c.idle) c.idle(d->connection_met, d->connection_sig, c.arg);
  }
}

// Runs until thread_wait_for reports finished. Each round connects if needed, serves the clients,
// and waits for the signal socket or wait_usec. It then reads and writes without blocking and
// dispatches everything queued.
void dbus_int_task(thread_t* t, void* arg) {
  dbus_int_t* d = static_cast<dbus_int_t*>(arg);
  log_write("DBUS", "DBUS interface thread started.\n");
  for (;;) {
    int finished = 0;
    if (!d->dbus_connected && !connect_bus(d)) {
      thread_wait_for(t, nullptr, nullptr, nullptr, 0, RECONNECT_SEC, 0, &finished);
      if (finished) break;
      continue;
    }
    init_and_idle_clients(d);
    int fd = -1;
    // A transport without a Unix descriptor falls back to a plain timed wait.
    if (!dbus_connection_get_unix_fd(d->connection_sig, &fd)) fd = -1;
    // Messages read during a blocking call wait in libdbus, not on the socket.
    int wait_usec =
        dbus_connection_get_dispatch_status(d->connection_sig) == DBUS_DISPATCH_DATA_REMAINS ? 0 : DISPATCH_USEC;
    if (fd >= 0)
      thread_wait_for(t, &fd, nullptr, nullptr, 1, 0, wait_usec, &finished);
    else
      thread_wait_for(t, nullptr, nullptr, nullptr, 0, 0, wait_usec, &finished);
    if (finished) break;
    // A zero time-out moves what the socket holds into the incoming queue without blocking. FALSE
    // means the connection is closed.
    if (!dbus_connection_read_write(d->connection_sig, 0)) {
      log_write("DBUS", "DBUS system bus lost.\n");
      disconnect_bus(d);
      continue;
    }
    // Draining the whole queue keeps the next wait from sleeping on messages that have already
    // been read.
    while (dbus_connection_dispatch(d->connection_sig) == DBUS_DISPATCH_DATA_REMAINS) {}
    // The method connection is never read here, so its loss only shows up through this check.
    if (!dbus_connection_get_is_connected(d->connection_sig) ||
        !dbus_connection_get_is_connected(d->connection_met)) {
      log_write("DBUS", "DBUS system bus lost.\n");
      disconnect_bus(d);
    }
  }
  if (d->dbus_connected) disconnect_bus(d);
  log_write("DBUS", "DBUS interface thread closed.\n");
}

} // namespace

// Threads are set up in libdbus before any connection opens, because the method connection is used
// from other threads. The address stays empty until dbus_int_run.
int dbus_int_init(dbus_int_t* d) {
  d->dbus_connected = 0;
  d->connection_met = nullptr;
  d->connection_sig = nullptr;
  d->running = 0;
  d->num_clients = 0;
  d->failure_logged = 0;
  memset(d->clients, 0, sizeof d->clients);
  d->address[0] = 0;
  dbus_threads_init_default();
  return 0;
}

// init_result is forced to -1 whatever the caller passed, so the thread calls init on its next
// round. A null init is refused because the thread calls init without checking it.
int dbus_int_register_client(dbus_int_t* d, const dbus_int_client_t* client) {
  std::lock_guard<std::mutex> g(d->clients_lock);
  if (d->num_clients >= DBUS_INT_MAX_CLIENTS || !client->init) return -1;
  d->clients[d->num_clients] = *client;
  d->clients[d->num_clients].init_result = -1;
  ++d->num_clients;
  return 0;
}

// The address is fixed before the thread starts, so the thread reads it without locking. running
// is set only after thread_create succeeds, so dbus_int_shut skips a thread that never started.
int dbus_int_run(dbus_int_t* d) {
  choose_address(d);
  if (thread_create(&d->thread, dbus_int_task, THREAD_STACK_SIZE, d) != 0) {
    log_error("DBUS interface thread cannot be started\n");
    return -1;
  }
  d->running = 1;
  return 0;
}

void dbus_int_shut(dbus_int_t* d) {
  if (!d->running) return;
  thread_shut(&d->thread);
  d->running = 0;
}

const char* dbus_int_address(const dbus_int_t* d) { return d->address; }
