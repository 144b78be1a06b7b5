// The network manager client (ConnMan over the D-Bus system bus).
#include "hw/connman.h"

#include "log/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dbus/dbus.h>
#include <string>

// The one client instance. The D-Bus thread's callbacks and the link threads' calls share it, and
// they exchange state under its lock.
connman_t connman;

namespace {

constexpr const char* SERVICE = "net.connman";
constexpr const char* MANAGER_IFACE = "net.connman.Manager";
constexpr const char* TECHNOLOGY_IFACE = "net.connman.Technology";
constexpr const char* SERVICE_IFACE = "net.connman.Service";
constexpr const char* AGENT_IFACE = "net.connman.Agent";
constexpr const char* SERVICE_PREFIX = "/net/connman/service/";
constexpr const char* CANCELED = "net.connman.Agent.Error.Canceled";

// Power and scan wait this long, as the manager may take a while to switch
// the radio; other blocking calls less, since a link client waits for them.
constexpr int POWER_TIMEOUT_MS = 2000;
// Connect and Disconnect wait three times this, 60 s (see connman_connect_wifi).
constexpr int SCAN_TIMEOUT_MS = 20000;
// GetServices and RegisterAgent wait twice this and IP configuration five times it. GetNameOwner,
// GetTechnologies and UnregisterAgent wait this long.
constexpr int CALL_TIMEOUT_MS = 1000;
// A failed agent registration is tried again this often; the service list
// is fetched again at least this often in case a signal was missed.
constexpr int AGENT_RETRY_MS = 1000;
// With this, a list that no signal marks dirty is still fetched again every 10 s while the manager
// is on the bus.
constexpr int REFRESH_MS = 10000;

// The order matters: remove_matches(sig, n) removes the first n rules, which are the ones added
// before a failure. The arg0 filter limits NameOwnerChanged to the manager's own name.
const char* const MATCH_RULES[] = {
    "type='signal',sender='net.connman',interface='net.connman.Service'",
    "type='signal',sender='net.connman',interface='net.connman.Technology'",
    "type='signal',sender='net.connman',interface='net.connman.Manager'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='net.connman'",
};

// Monotonic milliseconds, so passphrase and retry deadlines do not move when the wall clock is
// set.
long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The source limit of size + 1 lets connman_copy scan just past what fits. For example, size 4
// with "abcdef" gives strnlen 5, capped to 3, which stores "abc". A null src stores an empty
// string.
void copy(char* dst, size_t size, const char* src) { connman_copy(dst, size, src, src ? size + 1 : 0); }

// explicit_bzero is used so that the wipe of passphrase buffers is not dropped as a dead store.
void wipe(char* s, size_t n) { explicit_bzero(s, n); }

// For example, "/a/b/c" gives "c". A path without any slash is returned whole.
const char* last_element(const char* path) {
  const char* s = strrchr(path, '/');
  return s ? s + 1 : path;
}

// For example, "/net/connman/service/wifi_x" gives "wifi_x". A path outside that prefix gives its
// last element.
const char* service_element(const char* path) {
  size_t n = strlen(SERVICE_PREFIX);
  return strncmp(path, SERVICE_PREFIX, n) == 0 ? path + n : last_element(path);
}

// --- reading replies ---

// The variant's value as text: strings as they are, a byte in decimal, a
// boolean as TRUE or FALSE, other integers in decimal; anything else is
// empty (false).
bool variant_text(DBusMessageIter* it, char* out, size_t size) {
  // Cleared first, so every false return leaves empty text.
  out[0] = 0;
  DBusMessageIter v;
  // Both a variant and a bare basic value are accepted, because callers pass either.
  if (dbus_message_iter_get_arg_type(it) == DBUS_TYPE_VARIANT) {
    dbus_message_iter_recurse(it, &v);
    it = &v;
  }
  DBusBasicValue b;
  switch (dbus_message_iter_get_arg_type(it)) {
  case DBUS_TYPE_STRING:
  case DBUS_TYPE_OBJECT_PATH:
    dbus_message_iter_get_basic(it, &b);
    copy(out, size, b.str);
    return true;
  case DBUS_TYPE_BYTE:
    dbus_message_iter_get_basic(it, &b);
    snprintf(out, size, "%u", (unsigned)b.byt);
    return true;
  case DBUS_TYPE_BOOLEAN:
    dbus_message_iter_get_basic(it, &b);
    // Later tests compare this text with "TRUE", so any change here must follow them.
    snprintf(out, size, "%s", b.bool_val ? "TRUE" : "FALSE");
    return true;
  case DBUS_TYPE_INT16: dbus_message_iter_get_basic(it, &b); snprintf(out, size, "%d", b.i16); return true;
  case DBUS_TYPE_UINT16: dbus_message_iter_get_basic(it, &b); snprintf(out, size, "%u", b.u16); return true;
  case DBUS_TYPE_INT32: dbus_message_iter_get_basic(it, &b); snprintf(out, size, "%d", b.i32); return true;
  case DBUS_TYPE_UINT32: dbus_message_iter_get_basic(it, &b); snprintf(out, size, "%u", b.u32); return true;
  default: return false;
  }
}

// Calls fn(key, value iterator) for every entry of the a{sv} at it (or in
// the variant at it).
template <typename Fn> void for_each_entry(DBusMessageIter* it, Fn fn) {
  // Only the entries with a string key and a following value reach fn. The walk ends at the first
  // element that is not a dict entry.
  DBusMessageIter v;
  if (dbus_message_iter_get_arg_type(it) == DBUS_TYPE_VARIANT) {
    dbus_message_iter_recurse(it, &v);
    it = &v;
  }
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return;
  DBusMessageIter arr;
  dbus_message_iter_recurse(it, &arr);
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter e;
    dbus_message_iter_recurse(&arr, &e);
    if (dbus_message_iter_get_arg_type(&e) == DBUS_TYPE_STRING) {
      const char* key = nullptr;
      dbus_message_iter_get_basic(&e, &key);
      // fn gets the iterator positioned on the entry's value, usually a variant.
      if (dbus_message_iter_next(&e)) fn(key, &e);
    }
    dbus_message_iter_next(&arr);
  }
}

// Only the keys present are written. The other fields keep what they held, which is zero after
// parse_services' memset.
void read_ipv4(DBusMessageIter* it, connman_ipv4_t* o) {
  for_each_entry(it, [&](const char* k, DBusMessageIter* v) {
    if (!strcmp(k, "Method")) variant_text(v, o->method, sizeof o->method);
    else if (!strcmp(k, "Address")) variant_text(v, o->address, sizeof o->address);
    else if (!strcmp(k, "Netmask")) variant_text(v, o->netmask, sizeof o->netmask);
    else if (!strcmp(k, "Gateway")) variant_text(v, o->gateway, sizeof o->gateway);
  });
}

void read_ipv6(DBusMessageIter* it, connman_ipv6_t* o) {
  for_each_entry(it, [&](const char* k, DBusMessageIter* v) {
    if (!strcmp(k, "Method")) variant_text(v, o->method, sizeof o->method);
    else if (!strcmp(k, "Address")) variant_text(v, o->address, sizeof o->address);
    else if (!strcmp(k, "PrefixLength")) variant_text(v, o->prefixLength, sizeof o->prefixLength);
    else if (!strcmp(k, "Gateway")) variant_text(v, o->gateway, sizeof o->gateway);
    else if (!strcmp(k, "Privacy")) variant_text(v, o->privacy, sizeof o->privacy);
  });
}

// Only "ready" and "online" count as connected. Intermediate states such as "association" or
// "configuration" do not.
bool state_connected(const char* state) { return !strcmp(state, "ready") || !strcmp(state, "online"); }

// The "GetServices" reply into list, in the manager's order, at most
// CONNMAN_MAX_SERVICES.
void parse_services(DBusMessage* reply, connman_list_service_t* list) {
  // Zeroed first, so an unreadable reply yields count 0.
  memset(list, 0, sizeof *list);
  DBusMessageIter it, arr;
  if (!dbus_message_iter_init(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return;
  dbus_message_iter_recurse(&it, &arr);
  // Services past CONNMAN_MAX_SERVICES are dropped without notice.
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT && list->count < CONNMAN_MAX_SERVICES) {
    DBusMessageIter st;
    dbus_message_iter_recurse(&arr, &st);
    if (dbus_message_iter_get_arg_type(&st) == DBUS_TYPE_OBJECT_PATH) {
      // The slot is taken before the properties are read. The service keeps index i, and the ipv4
      // and ipv6 arrays are indexed in parallel with it.
      int i = list->count++;
      connman_service_t* s = &list->service[i];
      const char* path = nullptr;
      dbus_message_iter_get_basic(&st, &path);
      // Only the element after the service prefix is kept. Connect and SetProperty rebuild the
      // full path by prepending SERVICE_PREFIX.
      copy(s->path, sizeof s->path, service_element(path));
      dbus_message_iter_next(&st);
      for_each_entry(&st, [&](const char* k, DBusMessageIter* v) {
        char text[255];
        if (!strcmp(k, "Name")) variant_text(v, s->name, sizeof s->name);
        else if (!strcmp(k, "Type")) variant_text(v, s->type, sizeof s->type);
        else if (!strcmp(k, "State")) {
          variant_text(v, text, sizeof text);
          s->connected = s->online = state_connected(text);
        } else if (!strcmp(k, "Strength")) {
          variant_text(v, text, sizeof text);
          // Strength text from variant_text is turned back into a number. Text that is not numeric
          // gives 0.
          s->signal = atoi(text);
        } else if (!strcmp(k, "IPv4")) read_ipv4(v, &list->ipv4[i]);
        else if (!strcmp(k, "IPv4.Configuration")) read_ipv4(v, &list->ipv4_configure[i]);
        else if (!strcmp(k, "IPv6")) read_ipv6(v, &list->ipv6[i]);
        else if (!strcmp(k, "IPv6.Configuration")) read_ipv6(v, &list->ipv6_configure[i]);
      });
    }
    dbus_message_iter_next(&arr);
  }
}

// --- calls ---

DBusMessage* call_blocking(DBusConnection* conn, DBusMessage* m, int timeout_ms, char* why, size_t why_size) {
  // m is always consumed. The result is the reply, which may be an error message, or null with the
  // reason written to why. A null conn yields "no bus".
  DBusError err;
  dbus_error_init(&err);
  DBusMessage* r = conn ? dbus_connection_send_with_reply_and_block(conn, m, timeout_ms, &err) : nullptr;
  if (!r && why) snprintf(why, why_size, "%s", dbus_error_is_set(&err) ? err.message : "no bus");
  dbus_error_free(&err);
  dbus_message_unref(m);
  return r;
}

bool reachable(connman_t* c) {
  std::lock_guard<std::mutex> g(c->lock);
  // A link call is refused until init is done and a manager owns the name.
  return c->ready && c->owner[0];
}

// The connections for a call from a link thread, each with a reference of
// the caller's own: a bus lost meanwhile closes them under the call (which
// then fails) but cannot free them.
struct conn_refs_t {
  // Each pointer holds its own reference, taken in connections() and released when this goes out
  // of scope.
  DBusConnection* met = nullptr;
  DBusConnection* sig = nullptr;
  conn_refs_t() = default;
  conn_refs_t(const conn_refs_t&) = delete;
  conn_refs_t& operator=(const conn_refs_t&) = delete;
  ~conn_refs_t() {
    if (met) dbus_connection_unref(met);
    if (sig) dbus_connection_unref(sig);
  }
};

// False when the client is not set up on the bus.
bool connections(connman_t* c, conn_refs_t* r) {
  // Fails unless init has finished and both connections are recorded. The references are taken
  // under the lock so shutdown cannot clear the connections in between.
  std::lock_guard<std::mutex> g(c->lock);
  if (!c->ready || !c->connection_met || !c->connection_sig) return false;
  r->met = dbus_connection_ref(c->connection_met);
  r->sig = dbus_connection_ref(c->connection_sig);
  return true;
}

void forget_passphrase_locked(connman_t* c) {
  // Caller holds c->lock. The whole buffer is wiped, not just the text, and the owner, target
  // service and deadline are cleared with it.
  wipe(c->passphrase, sizeof c->passphrase);
  c->pass_owner = 0;
  c->pass_service[0] = 0;
  c->pass_deadline_ms = 0;
}

// Answers the waiting agent request with an error (cancel) and forgets it.
void cancel_request(DBusConnection* sig, DBusMessage* request, const char* why) {
  // request is always consumed. With a null sig it is dropped unanswered, which is the case after
  // the bus is gone.
  if (!request) return;
  if (sig) {
    DBusMessage* r = dbus_message_new_error(request, CANCELED, why);
    if (r) {
      dbus_connection_send(sig, r, nullptr);
      dbus_connection_flush(sig);
      dbus_message_unref(r);
    }
  }
  dbus_message_unref(request);
}

// Sends {"Passphrase": text} as the answer to request.
void answer_request(DBusConnection* sig, DBusMessage* request, const char* text) {
  // request is always consumed. The body is one a{sv} with the entry "Passphrase" holding a string
  // variant.
  DBusMessage* r = dbus_message_new_method_return(request);
  if (r) {
    DBusMessageIter it, arr, entry, var;
    const char* key = "Passphrase";
    dbus_message_iter_init_append(r, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &arr);
    dbus_message_iter_open_container(&arr, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &var);
    dbus_message_iter_append_basic(&var, DBUS_TYPE_STRING, &text);
    dbus_message_iter_close_container(&entry, &var);
    dbus_message_iter_close_container(&arr, &entry);
    dbus_message_iter_close_container(&it, &arr);
    dbus_connection_send(sig, r, nullptr);
    dbus_connection_flush(sig);
    dbus_message_unref(r);
  }
  dbus_message_unref(request);
}

void tell(connman_t* c, const char* iface, const char* object, const char* property, const char* value) {
  // Every call site here reaches this after c->lock is released, so the callback may itself call
  // functions that take the lock.
  connman_event_t cb = c->cb_event;
  if (cb) cb(iface, object, property, value, c->cb_arg);
}

// --- replies to calls sent without waiting ---

enum async_kind_t { ASYNC_SCAN, ASYNC_CONNECT, ASYNC_DISCONNECT, ASYNC_IPV4, ASYNC_IPV6 };

// State for one reply to a call sent without waiting. handled lets async_done act once, even when
// both send_async and the D-Bus notify call it.
struct async_t {
  connman_t* c;
  async_kind_t kind;
  char service[512];
  std::atomic<int> handled;
};

void async_done(DBusPendingCall* pending, void* data) {
  async_t* a = static_cast<async_t*>(data);
  // exchange returns the old value, so the second caller returns here.
  if (a->handled.exchange(1)) return;
  DBusMessage* r = dbus_pending_call_steal_reply(pending);
  if (!r) return;
  connman_t* c = a->c;
  const char* err = dbus_message_get_type(r) == DBUS_MESSAGE_TYPE_ERROR ? dbus_message_get_error_name(r) : nullptr;
  const char* text = "";
  // An error's text argument, left empty when the error carries none.
  if (err) dbus_message_get_args(r, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  switch (a->kind) {
  case ASYNC_SCAN: {
    std::lock_guard<std::mutex> g(c->lock);
    // The scan has ended either way. services_dirty makes the next idle fetch the list the scan
    // changed.
    c->scan_pending = 0;
    c->services_dirty = 1;
    if (err) log_write("CONNMAN", "Scan failed; error: '%s'\n", err);
    break;
  }
  case ASYNC_CONNECT:
    if (err) {
      // The attempt has failed: its passphrase is not kept.
      std::lock_guard<std::mutex> g(c->lock);
      // Cleared only when they still name this service. A newer connect to another service keeps
      // its passphrase and target.
      if (!strcmp(c->pass_service, a->service)) forget_passphrase_locked(c);
      if (!strcmp(c->connecting, a->service)) c->connecting[0] = 0;
      log_write("CONNMAN", "CONNMAN - connect %s: %s\n", a->service, err);
    }
    break;
  case ASYNC_DISCONNECT: break; // a service that was not connected says so; nothing to do
  case ASYNC_IPV4:
  case ASYNC_IPV6:
    if (err)
      log_write("CONNMAN", "CONNMAN: setting %s Error %s: %s\n", a->kind == ASYNC_IPV4 ? "ipv4" : "ipv6", err, text);
    else {
      std::lock_guard<std::mutex> g(c->lock);
      // A configuration that was accepted changes the service's IPv4 or IPv6 fields, so the list
      // is fetched again.
      c->services_dirty = 1;
    }
    break;
  }
  dbus_message_unref(r);
}

// Given to D-Bus as the notify's free function: the async_t lives until the pending call is freed.
void async_free(void* data) { delete static_cast<async_t*>(data); }

// Sends m on the signal connection; its reply is handled on the D-Bus
// thread. 0, or -1 when it cannot be sent.
int send_async(connman_t* c, DBusConnection* sig, DBusMessage* m, async_kind_t kind, const char* service, int timeout_ms) {
  DBusPendingCall* pending = nullptr;
  // m is consumed on both paths, so the caller never releases it.
  if (!dbus_connection_send_with_reply(sig, m, &pending, timeout_ms) || !pending) {
    dbus_message_unref(m);
    return -1;
  }
  dbus_message_unref(m);
  async_t* a = new async_t;
  a->c = c;
  a->kind = kind;
  copy(a->service, sizeof a->service, service ? service : "");
  a->handled = 0;
  dbus_pending_call_set_notify(pending, async_done, a, async_free);
  // A reply dispatched before the notify was set is handled here.
  if (dbus_pending_call_get_completed(pending)) async_done(pending, a);
  // Only this reference is dropped. The connection keeps the pending call until its reply or
  // timeout.
  dbus_pending_call_unref(pending);
  dbus_connection_flush(sig);
  return 0;
}

// --- the D-Bus thread's side ---

void refresh_services(connman_t* c, DBusConnection* met) {
  // Runs on the D-Bus thread and blocks up to 2 s. On failure the old list, services_dirty and
  // refresh_ms stay as they were, so the next idle tries again.
  DBusMessage* m = dbus_message_new_method_call(SERVICE, "/", MANAGER_IFACE, "GetServices");
  if (!m) return;
  char why[256];
  DBusMessage* r = call_blocking(met, m, CALL_TIMEOUT_MS * 2, why, sizeof why);
  if (!r) {
    log_write("CONNMAN", "CONNMAN - GetServices: %s\n", why);
    return;
  }
  connman_list_service_t* list = new connman_list_service_t;
  if (dbus_message_get_type(r) == DBUS_MESSAGE_TYPE_METHOD_RETURN) parse_services(r, list);
  dbus_message_unref(r);
  {
    // The list is parsed outside the lock and copied in whole under it, so link threads see either
    // the old list or the new one.
    std::lock_guard<std::mutex> g(c->lock);
    c->services = *list;
    c->services_dirty = 0;
    c->refresh_ms = now_ms();
    // The connected network's name and signal follow the list.
    bool found = false;
    // The first connected wifi service in the manager's order gives the name and signal. With
    // none, both are cleared.
    for (int i = 0; i < list->count && !found; ++i)
      if (!strcmp(list->service[i].type, "wifi") && list->service[i].connected) {
        copy(c->connected_ssid, sizeof c->connected_ssid, list->service[i].name);
        c->signal = list->service[i].signal;
        found = true;
      }
    if (!found) {
      c->connected_ssid[0] = 0;
      c->signal = 0;
    }
  }
  delete list;
}

// The (index of the) service whose path element or name is name, or -1.
int find_service_locked(const connman_t* c, const char* name) {
  // The path element is matched before the display name, so a name that equals some service's
  // element picks that service. Among duplicate names the first in the list wins.
  for (int i = 0; i < c->services.count; ++i)
    if (!strcmp(c->services.service[i].path, name)) return i;
  for (int i = 0; i < c->services.count; ++i)
    if (!strcmp(c->services.service[i].name, name)) return i;
  return -1;
}

void network_manager_gone_locked(connman_t* c, DBusMessage** request) {
  // Caller holds c->lock. All state that belongs to one manager instance is reset. The held agent
  // request is handed out through request, to be disposed of outside the lock.
  c->owner[0] = 0;
  c->agent_registered = 0;
  c->agent_failure_logged = 0;
  c->powered = c->connected = c->tethering = 0;
  c->signal = 0;
  c->connected_ssid[0] = 0;
  c->has_wifi = 0;
  c->wifi_path[0] = 0;
  c->scan_pending = 0;
  memset(&c->services, 0, sizeof c->services);
  forget_passphrase_locked(c);
  c->connecting[0] = 0;
  *request = c->reply;
  c->reply = nullptr;
}

// Each owner change of the name resets the state, whether the manager appeared, left or was
// replaced. The new owner is then recorded, empty when it left. owner_logged is cleared so idle
// logs the wait again.
void owner_changed(connman_t* c, DBusMessage* m) {
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner, DBUS_TYPE_STRING,
                             &new_owner, DBUS_TYPE_INVALID) ||
      strcmp(name, SERVICE) != 0)
    return;
  DBusMessage* request = nullptr;
  {
    std::lock_guard<std::mutex> g(c->lock);
    network_manager_gone_locked(c, &request);
    copy(c->owner, sizeof c->owner, new_owner);
    c->owner_logged = 0;
  }
  // The old manager's request died with it: nothing to answer.
  if (request) dbus_message_unref(request);
  if (new_owner[0])
    log_write("CONNMAN", "Network manager on the bus (%s)\n", new_owner);
  else
    log_write("CONNMAN", "Network manager left the bus\n");
}

void property_changed(connman_t* c, DBusMessage* m, const char* iface_last) {
  // The signal body is a property name and a variant value. A value that variant_text cannot
  // render, such as a dict, is passed on as empty text.
  DBusMessageIter it;
  if (!dbus_message_iter_init(m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return;
  const char* property = nullptr;
  dbus_message_iter_get_basic(&it, &property);
  if (!dbus_message_iter_next(&it)) return;
  char value[255];
  if (!variant_text(&it, value, sizeof value)) value[0] = 0;
  const char* path = dbus_message_get_path(m);
  const char* element = service_element(path ? path : "");
  char object[255];
  // object starts as the path element. For a known service it becomes the service's display name,
  // and that name is what the callback and connected_ssid get.
  copy(object, sizeof object, element);
  bool service = !strcmp(iface_last, "Service");
  {
    std::lock_guard<std::mutex> g(c->lock);
    int i = service ? find_service_locked(c, element) : -1;
    if (i >= 0) copy(object, sizeof object, c->services.service[i].name);
    if (service) {
      // Any service property change marks the list for a fetch, because the cached list is patched
      // for State and Strength only.
      c->services_dirty = 1;
      if (!strcmp(property, "State")) {
        bool on = state_connected(value);
        if (i >= 0) c->services.service[i].connected = c->services.service[i].online = on;
        // A service that is not in the cached list is taken to be wifi, so its element becomes
        // connected_ssid until the next fetch gives a name.
        if (on && (i < 0 || !strcmp(c->services.service[i].type, "wifi"))) {
          copy(c->connected_ssid, sizeof c->connected_ssid, object);
          if (i >= 0) c->signal = c->services.service[i].signal;
        } else if (!on && !strcmp(c->connected_ssid, object) && strcmp(value, "association") &&
                   strcmp(value, "configuration")) {
          c->connected_ssid[0] = 0;
          c->signal = 0;
        }
        // The attempt the passphrase was for has ended, one way or the other.
        if (on || !strcmp(value, "failure")) {
          if (!strcmp(c->pass_service, element)) forget_passphrase_locked(c);
          if (!strcmp(c->connecting, element)) c->connecting[0] = 0;
        }
      } else if (!strcmp(property, "Strength")) {
        // Strength is applied to the cached entry and, when the service is the connected one, to
        // c->signal.
        int s = atoi(value);
        if (i >= 0) c->services.service[i].signal = s;
        if (c->connected_ssid[0] && !strcmp(c->connected_ssid, object)) c->signal = s;
      }
    } else if (!strcmp(iface_last, "Technology") && c->wifi_path[0] && path && !strcmp(path, c->wifi_path)) {
      // Booleans arrive as "TRUE"/"FALSE" from variant_text. A Technology signal counts only for
      // the wifi path that connman_list_technologies recorded.
      bool on = !strcmp(value, "TRUE");
      if (!strcmp(property, "Powered")) c->powered = on;
      else if (!strcmp(property, "Connected")) c->connected = on;
      else if (!strcmp(property, "Tethering")) c->tethering = on;
    }
  }
  // The callback gets "Service" or "Technology" as the interface.
  tell(c, iface_last, object, property, value);
}

DBusHandlerResult on_signal(DBusConnection*, DBusMessage* m, void* arg) {
  connman_t* c = static_cast<connman_t*>(arg);
  // Each return is NOT_YET_HANDLED, so other filters on the connection see every message too.
  if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_SIGNAL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  if (dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
    const char* sender = dbus_message_get_sender(m);
    // Only the bus daemon's own NameOwnerChanged is taken. Any other sender could otherwise reset
    // the client.
    if (sender && !strcmp(sender, DBUS_SERVICE_DBUS)) owner_changed(c, m);
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  const char* iface = dbus_message_get_interface(m);
  // 12 is the length of "net.connman.".
  if (!iface || strncmp(iface, "net.connman.", 12) != 0) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  // Only the network manager itself speaks for the network.
  const char* sender = dbus_message_get_sender(m);
  {
    std::lock_guard<std::mutex> g(c->lock);
    if (!sender || !c->owner[0] || strcmp(sender, c->owner) != 0) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  // For example, "net.connman.Service" gives "Service". The prefix check above guarantees a dot.
  const char* iface_last = strrchr(iface, '.') + 1;
  const char* member = dbus_message_get_member(m);
  if (!member) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  if (!strcmp(member, "PropertyChanged")) {
    property_changed(c, m, iface_last);
  } else if (!strcmp(member, "TechnologyAdded") || !strcmp(member, "TechnologyRemoved")) {
    const char* path = nullptr;
    DBusMessageIter it;
    if (dbus_message_iter_init(m, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_OBJECT_PATH)
      dbus_message_iter_get_basic(&it, &path);
    {
      std::lock_guard<std::mutex> g(c->lock);
      // A technology that appears or goes may be the wifi one, so the next idle fetches the list
      // again and records its path.
      c->technologies_dirty = 1;
    }
    tell(c, iface_last, member, "Path", path ? path : "");
  } else if (!strcmp(member, "ServicesChanged")) {
    std::lock_guard<std::mutex> g(c->lock);
    c->services_dirty = 1;
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Both reply helpers report the call as handled, whether or not a reply could be built.
DBusHandlerResult reply_error(DBusConnection* conn, DBusMessage* m, const char* name, const char* text) {
  DBusMessage* r = dbus_message_new_error(m, name, text);
  if (r) {
    dbus_connection_send(conn, r, nullptr);
    dbus_message_unref(r);
  }
  return DBUS_HANDLER_RESULT_HANDLED;
}

DBusHandlerResult reply_empty(DBusConnection* conn, DBusMessage* m) {
  DBusMessage* r = dbus_message_new_method_return(m);
  if (r) {
    dbus_connection_send(conn, r, nullptr);
    dbus_message_unref(r);
  }
  return DBUS_HANDLER_RESULT_HANDLED;
}

bool asks_for_passphrase(DBusMessageIter* it) {
  // True when any requested field is "Passphrase". A request for other fields as well still gets
  // only the passphrase.
  bool asked = false;
  for_each_entry(it, [&](const char* k, DBusMessageIter*) { asked = asked || !strcmp(k, "Passphrase"); });
  return asked;
}

DBusHandlerResult request_input(connman_t* c, DBusConnection* conn, DBusMessage* m) {
  // Answers RequestInput either at once, from a passphrase stored for this very service, or later:
  // the request is held in c->reply until connman_set_passphrase, a Cancel or a newer request.
  DBusMessageIter it;
  const char* path = nullptr;
  if (!dbus_message_iter_init(m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_OBJECT_PATH)
    return reply_error(conn, m, DBUS_ERROR_INVALID_ARGS, "service expected");
  dbus_message_iter_get_basic(&it, &path);
  dbus_message_iter_next(&it);
  if (!asks_for_passphrase(&it)) return reply_error(conn, m, CANCELED, "only a passphrase can be given");
  const char* element = service_element(path);
  DBusMessage* earlier = nullptr;
  char passphrase[sizeof c->passphrase];
  passphrase[0] = 0;
  char name[255];
  copy(name, sizeof name, element);
  {
    std::lock_guard<std::mutex> g(c->lock);
    earlier = c->reply;
    c->reply = nullptr;
    int i = find_service_locked(c, element);
    if (i >= 0) copy(name, sizeof name, c->services.service[i].name);
    // A stored passphrase is used only when it is bound to this service and its deadline has not
    // passed. One that is unbound or expired makes the request wait.
    if (c->passphrase[0] && c->pass_service[0] && !strcmp(c->pass_service, element) &&
        now_ms() < c->pass_deadline_ms) {
      // Copied and forgotten under the lock, so each passphrase answers at most one request.
      memcpy(passphrase, c->passphrase, sizeof passphrase);
      forget_passphrase_locked(c);
    } else {
      // The held request keeps its own reference until it is answered or cancelled.
      c->reply = dbus_message_ref(m);
      copy(c->reply_service, sizeof c->reply_service, element);
    }
  }
  // One request at a time: the one before is given up.
  cancel_request(conn, earlier, "replaced by a newer request");
  if (passphrase[0]) {
    // answer_request consumes a reference, hence the extra ref. The dispatcher still owns the one
    // it passed in.
    answer_request(conn, dbus_message_ref(m), passphrase);
    wipe(passphrase, sizeof passphrase);
    log_write("CONNMAN", "Passphrase given for %s\n", name);
  } else {
    tell(c, "Agent", name, "Passphrase", "Required");
  }
  return DBUS_HANDLER_RESULT_HANDLED;
}

DBusHandlerResult on_agent(DBusConnection* conn, DBusMessage* m, void* arg) {
  connman_t* c = static_cast<connman_t*>(arg);
  if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  // The agent answers the network manager alone: anyone else on the bus
  // could ask for the passphrase.
  const char* sender = dbus_message_get_sender(m);
  bool from_owner;
  {
    std::lock_guard<std::mutex> g(c->lock);
    // The owner is compared under the lock because the D-Bus thread updates it when the name owner
    // changes.
    from_owner = sender && c->owner[0] && !strcmp(sender, c->owner);
  }
  if (!from_owner) {
    log_write("CONNMAN", "CONNMAN - agent call from %s refused\n", sender ? sender : "?");
    return reply_error(conn, m, DBUS_ERROR_ACCESS_DENIED, "not the network manager");
  }
  if (dbus_message_is_method_call(m, AGENT_IFACE, "RequestInput")) return request_input(c, conn, m);
  if (dbus_message_is_method_call(m, AGENT_IFACE, "Cancel") ||
      dbus_message_is_method_call(m, AGENT_IFACE, "ReportError") ||
      dbus_message_is_method_call(m, AGENT_IFACE, "Release")) {
    // Cancel, ReportError and Release all end the attempt in progress. The stored passphrase is
    // dropped and the held request is released.
    DBusMessage* request = nullptr;
    {
      std::lock_guard<std::mutex> g(c->lock);
      forget_passphrase_locked(c);
      request = c->reply;
      c->reply = nullptr;
      // After Release the manager no longer knows this agent, so idle registers it again.
      if (dbus_message_is_method_call(m, AGENT_IFACE, "Release")) c->agent_registered = 0;
    }
    // ConnMan has given the request up itself: no answer is due.
    if (request) dbus_message_unref(request);
    if (dbus_message_is_method_call(m, AGENT_IFACE, "ReportError")) {
      const char *path = "", *error = "";
      // Missing or mistyped arguments leave the empty defaults.
      dbus_message_get_args(m, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_STRING, &error, DBUS_TYPE_INVALID);
      log_write("CONNMAN", "CONNMAN - connection %s failed: %s\n", service_element(path), error);
      tell(c, "Agent", service_element(path), "Error", error);
    }
    return reply_empty(conn, m);
  }
  // Agent methods other than those above get UnknownMethod.
  return reply_error(conn, m, DBUS_ERROR_UNKNOWN_METHOD, "not handled by this agent");
}

// Only the message function is set: this path has no unregister handler.
const DBusObjectPathVTable agent_vtable = {nullptr, on_agent, nullptr, nullptr, nullptr, nullptr};

// A blocking GetNameOwner on the signal connection. An error reply, which the bus daemon gives
// when no one owns the name, leaves owner empty.
void ask_owner(connman_t* c, DBusConnection* sig) {
  const char* name = SERVICE;
  DBusMessage* m = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
  if (!m) return;
  dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  DBusMessage* r = call_blocking(sig, m, CALL_TIMEOUT_MS, nullptr, 0);
  const char* owner = nullptr;
  std::lock_guard<std::mutex> g(c->lock);
  if (r && dbus_message_get_type(r) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
      dbus_message_get_args(r, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID))
    copy(c->owner, sizeof c->owner, owner);
  else
    c->owner[0] = 0;
  if (r) dbus_message_unref(r);
}

void remove_matches(DBusConnection* sig, int n) {
  for (int i = 0; i < n; ++i) dbus_bus_remove_match(sig, MATCH_RULES[i], nullptr);
}

int cb_connman_init(DBusConnection* met, DBusConnection* sig, void* arg) {
  connman_t* c = static_cast<connman_t*>(arg);
  // Set up in order: agent object, signal filter, then the match rules. Each failure undoes the
  // steps already done, so a failed init leaves nothing installed.
  if (!dbus_connection_register_object_path(sig, CONNMAN_AGENT_PATH, &agent_vtable, c)) {
    log_write("CONNMAN", "CONNMAN - cannot register object path\n");
    return -1;
  }
  if (!dbus_connection_add_filter(sig, on_signal, c, nullptr)) {
    log_write("CONNMAN", "CONNMAN - Error add filter\n");
    dbus_connection_unregister_object_path(sig, CONNMAN_AGENT_PATH);
    return -1;
  }
  const int rules = (int)(sizeof MATCH_RULES / sizeof MATCH_RULES[0]);
  for (int i = 0; i < rules; ++i) {
    DBusError err;
    dbus_error_init(&err);
    dbus_bus_add_match(sig, MATCH_RULES[i], &err);
    if (dbus_error_is_set(&err)) {
      log_write("CONNMAN", "CONNMAN - Error add match signal %s: %s\n", MATCH_RULES[i], err.message);
      dbus_error_free(&err);
      // i rules were added before rule i failed, and only those are removed.
      remove_matches(sig, i);
      dbus_connection_remove_filter(sig, on_signal, c);
      dbus_connection_unregister_object_path(sig, CONNMAN_AGENT_PATH);
      return -1;
    }
  }
  log_write("CONNMAN", "Connman filter successfully initialized.\n");
  {
    std::lock_guard<std::mutex> g(c->lock);
    // The connections are recorded before the owner is asked. ready is set only after the owner is
    // known, so link calls never see ready with a stale owner.
    c->connection_met = met;
    c->connection_sig = sig;
    c->agent_registered = 0;
    c->agent_retry_ms = 0;
    c->owner_logged = 0;
  }
  ask_owner(c, sig);
  c->ready = 1;
  return 0;
}

void unregister_agent(connman_t* c, DBusConnection* sig) {
  // The outcome is only logged, since this runs during shutdown.
  const char* path = CONNMAN_AGENT_PATH;
  DBusMessage* m = dbus_message_new_method_call(SERVICE, "/", MANAGER_IFACE, "UnregisterAgent");
  if (!m) return;
  dbus_message_append_args(m, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
  char why[256];
  DBusMessage* r = call_blocking(sig, m, CALL_TIMEOUT_MS, why, sizeof why);
  if (r && dbus_message_get_type(r) == DBUS_MESSAGE_TYPE_METHOD_RETURN)
    log_write("CONNMAN", "Connman agent successfully unregistered.\n");
  else
    log_write("CONNMAN", "CONNMAN - deinit agent - %s\n", r ? dbus_message_get_error_name(r) : why);
  if (r) dbus_message_unref(r);
  (void)c;
}

void cb_connman_shut(DBusConnection*, DBusConnection* sig, void* arg) {
  connman_t* c = static_cast<connman_t*>(arg);
  DBusMessage* request = nullptr;
  bool registered;
  {
    std::lock_guard<std::mutex> g(c->lock);
    // ready and the connections are cleared first, under the lock, so link threads stop getting
    // new references before the connection is torn down.
    c->ready = 0;
    // Unregistering is worth a call only if the agent was registered with a manager that is still
    // present.
    registered = c->agent_registered && c->owner[0];
    network_manager_gone_locked(c, &request);
    c->connection_met = nullptr;
    c->connection_sig = nullptr;
  }
  bool connected = dbus_connection_get_is_connected(sig);
  // A request still open is answered, so the manager does not wait for it.
  cancel_request(connected ? sig : nullptr, request, "the instrument is shutting down");
  // Without a connection, the matches, filter and object path are left as they are.
  if (!connected) return;
  if (registered) unregister_agent(c, sig);
  remove_matches(sig, (int)(sizeof MATCH_RULES / sizeof MATCH_RULES[0]));
  dbus_connection_remove_filter(sig, on_signal, c);
  log_write("CONNMAN", "Connman filter successfully removed.\n");
  dbus_connection_unregister_object_path(sig, CONNMAN_AGENT_PATH);
}

void register_agent(connman_t* c, DBusConnection* sig) {
  const char* path = CONNMAN_AGENT_PATH;
  DBusMessage* m = dbus_message_new_method_call(SERVICE, "/", MANAGER_IFACE, "RegisterAgent");
  if (!m) return;
  dbus_message_append_args(m, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
  char why[256];
  DBusMessage* r = call_blocking(sig, m, CALL_TIMEOUT_MS * 2, why, sizeof why);
  // AlreadyExists counts as success: the agent is registered either way.
  bool ok = r && (dbus_message_get_type(r) == DBUS_MESSAGE_TYPE_METHOD_RETURN ||
                  dbus_message_is_error(r, "net.connman.Error.AlreadyExists"));
  if (r && !ok) snprintf(why, sizeof why, "%s", dbus_message_get_error_name(r));
  if (r) dbus_message_unref(r);
  std::lock_guard<std::mutex> g(c->lock);
  if (ok) {
    c->agent_registered = 1;
    c->agent_failure_logged = 0;
    // Both lists are marked dirty so that the next idle fetches what the manager has once the
    // agent is in place.
    c->services_dirty = 1;
    c->technologies_dirty = 1;
    log_write("CONNMAN", "Connman agent succesfully registered.\n");
  } else {
    // A failure is retried after AGENT_RETRY_MS. It is logged once until a registration succeeds
    // or the owner changes.
    c->agent_retry_ms = now_ms() + AGENT_RETRY_MS;
    if (!c->agent_failure_logged) log_write("CONNMAN", "CONNMAN - init agent - %s\n", why);
    c->agent_failure_logged = 1;
  }
}

void cb_connman_idle(DBusConnection* met, DBusConnection* sig, void* arg) {
  // Each decision is taken under the lock, and the blocking calls are made after it is released.
  // The order is agent, technologies, then services.
  connman_t* c = static_cast<connman_t*>(arg);
  bool want_agent, want_services, want_technologies;
  {
    std::lock_guard<std::mutex> g(c->lock);
    long long now = now_ms();
    if (!c->owner[0] && !c->owner_logged) {
      log_write("CONNMAN", "Network manager not on the bus; waiting for it\n");
      c->owner_logged = 1;
    }
    want_agent = c->owner[0] && !c->agent_registered && now >= c->agent_retry_ms;
    // refresh_ms starts at 0, so the first idle with an owner fetches the list.
    want_services = c->owner[0] && (c->services_dirty || now - c->refresh_ms >= REFRESH_MS);
    want_technologies = c->owner[0] && c->technologies_dirty;
    // A passphrase that no request claimed before its deadline is wiped here. Without this, it
    // would wait for the next RequestInput.
    if (c->passphrase[0] && now >= c->pass_deadline_ms) {
      forget_passphrase_locked(c);
      log_write("CONNMAN", "Passphrase dropped: not asked for in time\n");
    }
  }
  if (want_agent) register_agent(c, sig);
  if (want_technologies) connman_read_wifi_status(c);
  if (want_services) refresh_services(c, met);
}

} // namespace

void connman_copy(char* dst, size_t size, const char* src, size_t src_size) {
  // Size 0 writes nothing. Otherwise at most src_size bytes of src are read and the result is
  // always terminated. For example, size 8 with "networks" stores "network".
  if (size == 0) return;
  size_t n = src ? strnlen(src, src_size) : 0;
  if (n > size - 1) n = size - 1;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}

int connman_register(connman_t* c, dbus_int_t* d, connman_event_t cb_event, void* arg) {
  {
    // All state is reset under the lock. A positive passphrase_ttl_ms set earlier is kept,
    // otherwise the default is used.
    std::lock_guard<std::mutex> g(c->lock);
    c->powered = c->connected = c->tethering = 0;
    c->signal = 0;
    c->connected_ssid[0] = 0;
    wipe(c->passphrase, sizeof c->passphrase);
    c->reply = nullptr;
    c->connection_met = c->connection_sig = nullptr;
    c->cb_event = cb_event;
    c->cb_arg = arg;
    c->ready = 0;
    c->owner[0] = 0;
    c->owner_logged = 0;
    c->agent_registered = 0;
    c->agent_failure_logged = 0;
    c->agent_retry_ms = 0;
    c->services_dirty = 0;
    c->technologies_dirty = 0;
    c->refresh_ms = 0;
    memset(&c->services, 0, sizeof c->services);
    c->has_wifi = 0;
    c->wifi_path[0] = 0;
    c->scan_pending = 0;
    c->pass_owner = 0;
    c->pass_service[0] = 0;
    c->pass_deadline_ms = 0;
    c->reply_service[0] = 0;
    c->connecting[0] = 0;
    c->connecting_until_ms = 0;
    if (c->passphrase_ttl_ms <= 0) c->passphrase_ttl_ms = CONNMAN_PASSPHRASE_TTL_MS;
  }
  dbus_int_client_t client = {cb_connman_init, cb_connman_shut, cb_connman_idle, c, -1};
  // The result is whatever dbus_int_register_client returns. The three callbacks then run on its
  // thread with c as their argument.
  return dbus_int_register_client(d, &client);
}

int connman_list_services(connman_t* c, const char* method, connman_list_service_t* list) {
  // Served from the cached list without a bus call. Only "GetServices" is accepted, and list is
  // zeroed even when -1 is returned.
  memset(list, 0, sizeof *list);
  if (!method || strcmp(method, "GetServices") != 0) return -1;
  std::lock_guard<std::mutex> g(c->lock);
  if (!c->ready || !c->owner[0]) return -1;
  *list = c->services;
  return 0;
}

int connman_list_technologies(connman_t* c, connman_list_technologies_t* list) {
  // A blocking GetTechnologies on the method connection. It returns -1 when not set up, -2 when no
  // message can be built, and -3 when the call fails or replies with an error.
  memset(list, 0, sizeof *list);
  conn_refs_t refs;
  if (!connections(c, &refs)) return -1;
  DBusConnection* met = refs.met;
  DBusMessage* m = dbus_message_new_method_call(SERVICE, "/", MANAGER_IFACE, "GetTechnologies");
  if (!m) return -2;
  char why[256];
  DBusMessage* r = call_blocking(met, m, CALL_TIMEOUT_MS, why, sizeof why);
  if (!r) {
    log_write("CONNMAN", "CONNMAN - GetTechnologies: %s\n", why);
    return -3;
  }
  if (dbus_message_get_type(r) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
    dbus_message_unref(r);
    return -3;
  }
  char wifi_path[512] = "";
  DBusMessageIter it, arr;
  if (dbus_message_iter_init(r, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
    dbus_message_iter_recurse(&it, &arr);
    while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT && list->count < CONNMAN_MAX_TECHNOLOGIES) {
      DBusMessageIter st;
      dbus_message_iter_recurse(&arr, &st);
      if (dbus_message_iter_get_arg_type(&st) == DBUS_TYPE_OBJECT_PATH) {
        const char* path = nullptr;
        dbus_message_iter_get_basic(&st, &path);
        dbus_message_iter_next(&st);
        // The slot is taken before its properties are read. Fields not in the reply stay zero from
        // the memset above.
        connman_technology_t* t = &list->technology[list->count++];
        for_each_entry(&st, [&](const char* k, DBusMessageIter* v) {
          char text[255];
          if (!strcmp(k, "Name")) variant_text(v, t->name, sizeof t->name);
          else if (!strcmp(k, "Type")) variant_text(v, t->type, sizeof t->type);
          else if (!strcmp(k, "Powered")) t->powered = variant_text(v, text, sizeof text) && !strcmp(text, "TRUE");
          else if (!strcmp(k, "Connected")) t->connected = variant_text(v, text, sizeof text) && !strcmp(text, "TRUE");
          else if (!strcmp(k, "Tethering")) t->tethering = variant_text(v, text, sizeof text) && !strcmp(text, "TRUE");
        });
        // The first wifi technology's path is recorded. When there is none, wifi_path becomes
        // empty and has_wifi 0.
        if (!strcmp(t->type, "wifi") && !wifi_path[0]) copy(wifi_path, sizeof wifi_path, path);
      }
      dbus_message_iter_next(&arr);
    }
  }
  dbus_message_unref(r);
  std::lock_guard<std::mutex> g(c->lock);
  copy(c->wifi_path, sizeof c->wifi_path, wifi_path);
  c->has_wifi = wifi_path[0] != 0;
  return 0;
}

void connman_read_wifi_status(connman_t* c) {
  connman_list_technologies_t list;
  // On failure technologies_dirty stays set, so idle tries again. Only the first wifi technology
  // counts; with none, all three bits become 0.
  if (connman_list_technologies(c, &list) != 0) return;
  int powered = 0, connected = 0, tethering = 0;
  for (int i = 0; i < list.count; ++i)
    if (!strcmp(list.technology[i].type, "wifi")) {
      powered = list.technology[i].powered;
      connected = list.technology[i].connected;
      tethering = list.technology[i].tethering;
      break;
    }
  std::lock_guard<std::mutex> g(c->lock);
  c->powered = powered;
  c->connected = connected;
  c->tethering = tethering;
  c->technologies_dirty = 0;
}

int connman_enable_wifi(connman_t* c, int on) {
  // A blocking SetProperty("Powered", bool) up to POWER_TIMEOUT_MS. It returns -1 when not ready
  // or no wifi path is known, -2 when no message can be built, and -3 when refused.
  conn_refs_t refs;
  if (!connections(c, &refs) || !reachable(c)) return -1;
  DBusConnection *met = refs.met, *sig = refs.sig;
  (void)met;
  (void)sig;
  char path[512];
  {
    std::lock_guard<std::mutex> g(c->lock);
    copy(path, sizeof path, c->wifi_path);
  }
  if (!path[0]) {
    log_write("CONNMAN", "Technology does not exist on the system!\n");
    return -1;
  }
  DBusMessage* m = dbus_message_new_method_call(SERVICE, path, TECHNOLOGY_IFACE, "SetProperty");
  if (!m) return -2;
  const char* key = "Powered";
  dbus_bool_t value = on ? TRUE : FALSE;
  DBusMessageIter it, var;
  dbus_message_iter_init_append(m, &it);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "b", &var);
  dbus_message_iter_append_basic(&var, DBUS_TYPE_BOOLEAN, &value);
  dbus_message_iter_close_container(&it, &var);
  char why[256];
  DBusMessage* r = call_blocking(met, m, POWER_TIMEOUT_MS, why, sizeof why);
  bool ok = r && dbus_message_get_type(r) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
  // Asking for the state it is already in is no failure.
  if (r && !ok && dbus_message_is_error(r, on ? "net.connman.Error.AlreadyEnabled" : "net.connman.Error.AlreadyDisabled"))
    ok = true;
  if (r) dbus_message_unref(r);
  if (!ok) {
    log_write("CONNMAN", "CONNMAN - cannot enabled/disabled wifi\n");
    return -3;
  }
  // Set at once, ahead of the manager's PropertyChanged for Powered, which sets it again.
  c->powered = on ? 1 : 0;
  log_write("CONNMAN", "%s 'wifi' technology\n", on ? "Enabled" : "Disabled");
  return 0;
}

int connman_scan_wifi(connman_t* c) {
  // One scan at a time. The check and the setting of scan_pending happen under one lock, so two
  // callers cannot both send. async_done or a failed send clears it.
  conn_refs_t refs;
  if (!connections(c, &refs) || !reachable(c)) return -1;
  DBusConnection *met = refs.met, *sig = refs.sig;
  (void)met;
  (void)sig;
  char path[512];
  {
    std::lock_guard<std::mutex> g(c->lock);
    copy(path, sizeof path, c->wifi_path);
    if (path[0] && c->scan_pending) return 0; // the one under way will do
    if (path[0]) c->scan_pending = 1;
  }
  if (!path[0]) {
    log_write("CONNMAN", "Technology does not exist on the system!\n");
    return -1;
  }
  DBusMessage* m = dbus_message_new_method_call(SERVICE, path, TECHNOLOGY_IFACE, "Scan");
  if (!m || send_async(c, sig, m, ASYNC_SCAN, "", SCAN_TIMEOUT_MS) != 0) {
    std::lock_guard<std::mutex> g(c->lock);
    c->scan_pending = 0;
    return -2;
  }
  return 0;
}

int connman_connect_wifi(connman_t* c, const char* name, int connect, const char* passphrase) {
  // name is a path element or a display name from the cached list; otherwise -1. A connect records
  // the target and its window, and a given passphrase replaces any stored one with a fresh
  // deadline.
  conn_refs_t refs;
  if (!connections(c, &refs) || !reachable(c)) return -1;
  DBusConnection *met = refs.met, *sig = refs.sig;
  (void)met;
  (void)sig;
  char element[512];
  {
    std::lock_guard<std::mutex> g(c->lock);
    int i = find_service_locked(c, name);
    if (i < 0) return -1;
    copy(element, sizeof element, c->services.service[i].path);
    // A disconnect of the service being connected ends that window, so a passphrase sent
    // afterwards is not bound to it.
    if (!connect && !strcmp(c->connecting, element)) c->connecting[0] = 0;
    if (connect) {
      copy(c->connecting, sizeof c->connecting, element);
      c->connecting_until_ms = now_ms() + c->passphrase_ttl_ms;
      if (passphrase && passphrase[0]) {
        forget_passphrase_locked(c);
        copy(c->passphrase, sizeof c->passphrase, passphrase);
        c->pass_deadline_ms = now_ms() + c->passphrase_ttl_ms;
      }
      // The passphrase waiting goes to this service's request only.
      if (c->passphrase[0]) copy(c->pass_service, sizeof c->pass_service, element);
    }
  }
  std::string path = std::string(SERVICE_PREFIX) + element;
  // Built from the manager's element text, the path must be valid before a message can be made for
  // it.
  if (!dbus_validate_path(path.c_str(), nullptr)) return -1;
  DBusMessage* m = dbus_message_new_method_call(SERVICE, path.c_str(), SERVICE_IFACE, connect ? "Connect" : "Disconnect");
  if (!m) return -1;
  // Sent without waiting: a connection may take longer than a link client waits.
  if (send_async(c, sig, m, connect ? ASYNC_CONNECT : ASYNC_DISCONNECT, element, SCAN_TIMEOUT_MS * 3) != 0) return -1;
  // 0 means only that the call was sent. Its failure comes back through async_done.
  log_write("CONNMAN", "%s %s\n", connect ? "Connecting" : "Disconnecting", element);
  return 0;
}

int connman_set_passphrase(connman_t* c, const char* text, int len, uint32_t owner) {
  // At most len bytes of text are taken, cut to the buffer. Empty text gives -1.
  char pass[sizeof c->passphrase];
  connman_copy(pass, sizeof pass, text, len > 0 ? (size_t)len : 0);
  if (!pass[0]) return -1;
  DBusMessage* request = nullptr;
  DBusConnection* sig = nullptr;
  {
    std::lock_guard<std::mutex> g(c->lock);
    // A request already waiting is answered directly and nothing is stored. Otherwise the
    // passphrase waits, with its client and deadline, for the next RequestInput.
    if (c->reply && c->connection_sig) {
      request = c->reply;
      c->reply = nullptr;
      // The connection is referenced because the answer is sent after the lock is released.
      sig = dbus_connection_ref(c->connection_sig);
    } else {
      forget_passphrase_locked(c);
      memcpy(c->passphrase, pass, sizeof pass);
      c->pass_owner = owner;
      c->pass_deadline_ms = now_ms() + c->passphrase_ttl_ms;
      // Sent just after its connect, before the manager asked: it is for
      // the connection under way.
      if (c->connecting[0] && now_ms() < c->connecting_until_ms)
        copy(c->pass_service, sizeof c->pass_service, c->connecting);
    }
  }
  if (request) {
    answer_request(sig, request, pass);
    dbus_connection_unref(sig);
  }
  wipe(pass, sizeof pass);
  return 0;
}

void connman_client_gone(connman_t* c, uint32_t owner) {
  std::lock_guard<std::mutex> g(c->lock);
  // Owner 0 never matches, and a passphrase set by another client is kept.
  if (!owner || c->pass_owner != owner || !c->passphrase[0]) return;
  forget_passphrase_locked(c);
  log_write("CONNMAN", "Passphrase dropped: its client has gone\n");
}

namespace {

void append_entry(DBusMessageIter* dict, const char* key, const char* value) {
  // Appends one {key: string variant} entry to an a{sv} being built.
  DBusMessageIter e, v;
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &e);
  dbus_message_iter_append_basic(&e, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&e, DBUS_TYPE_VARIANT, "s", &v);
  dbus_message_iter_append_basic(&v, DBUS_TYPE_STRING, &value);
  dbus_message_iter_close_container(&e, &v);
  dbus_message_iter_close_container(dict, &e);
}

void append_byte(DBusMessageIter* dict, const char* key, unsigned char value) {
  // The same as append_entry with a byte variant, as PrefixLength needs.
  DBusMessageIter e, v;
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &e);
  dbus_message_iter_append_basic(&e, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&e, DBUS_TYPE_VARIANT, "y", &v);
  dbus_message_iter_append_basic(&v, DBUS_TYPE_BYTE, &value);
  dbus_message_iter_close_container(&e, &v);
  dbus_message_iter_close_container(dict, &e);
}

// SetProperty(property, {entries}) to the service named name, sent without
// waiting. fill appends the entries. 0 or -1.
template <typename Fill>
int set_configuration(connman_t* c, const char* name, const char* property, async_kind_t kind, Fill fill) {
  conn_refs_t refs;
  if (!connections(c, &refs) || !reachable(c)) return -1;
  DBusConnection *met = refs.met, *sig = refs.sig;
  (void)met;
  (void)sig;
  char element[512];
  {
    std::lock_guard<std::mutex> g(c->lock);
    // The service is looked up in the cached list, so one the manager added since the last fetch
    // gives -1.
    int i = find_service_locked(c, name);
    if (i < 0) return -1;
    copy(element, sizeof element, c->services.service[i].path);
  }
  std::string path = std::string(SERVICE_PREFIX) + element;
  if (!dbus_validate_path(path.c_str(), nullptr)) return -1;
  DBusMessage* m = dbus_message_new_method_call(SERVICE, path.c_str(), SERVICE_IFACE, "SetProperty");
  if (!m) return -1;
  DBusMessageIter it, var, dict;
  dbus_message_iter_init_append(m, &it);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &property);
  dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "a{sv}", &var);
  dbus_message_iter_open_container(&var, DBUS_TYPE_ARRAY, "{sv}", &dict);
  fill(&dict);
  dbus_message_iter_close_container(&var, &dict);
  dbus_message_iter_close_container(&it, &var);
  // The reply goes to async_done: success marks the list dirty, and an error is logged with its
  // text.
  return send_async(c, sig, m, kind, element, CALL_TIMEOUT_MS * 5);
}

// Text that D-Bus may carry (valid UTF-8); anything else becomes empty.
const char* utf8(const char* s) { return s && dbus_validate_utf8(s, nullptr) ? s : ""; }

} // namespace

int connman_set_ipv4(connman_t* c, const char* service, const char* method, const char* address,
                     const char* netmask, const char* gateway) {
  // Text that is not valid UTF-8 becomes empty, which means the default method or an omitted
  // entry.
  method = utf8(method);
  address = utf8(address);
  netmask = utf8(netmask);
  gateway = utf8(gateway);
  return set_configuration(c, service, "IPv4.Configuration", ASYNC_IPV4, [&](DBusMessageIter* d) {
    // An empty method asks for dhcp. Empty address, netmask and gateway are left out.
    append_entry(d, "Method", method[0] ? method : "dhcp");
    if (address[0]) append_entry(d, "Address", address);
    if (netmask[0]) append_entry(d, "Netmask", netmask);
    if (gateway[0]) append_entry(d, "Gateway", gateway);
  });
}

int connman_set_ipv6(connman_t* c, const char* service, const char* method, const char* address,
                     int prefix_length, const char* gateway) {
  method = utf8(method);
  address = utf8(address);
  gateway = utf8(gateway);
  return set_configuration(c, service, "IPv6.Configuration", ASYNC_IPV6, [&](DBusMessageIter* d) {
    // An empty method asks for auto. Privacy is sent with every configuration.
    append_entry(d, "Method", method[0] ? method : "auto");
    append_entry(d, "Privacy", "prefered");
    if (address[0]) {
      append_entry(d, "Address", address);
      // Clamped to 0..128: -5 gives 0, 200 gives 128, 64 stays 64. It is sent only together with
      // an address.
      append_byte(d, "PrefixLength", (unsigned char)(prefix_length < 0 ? 0 : prefix_length > 128 ? 128 : prefix_length));
    }
    if (gateway[0]) append_entry(d, "Gateway", gateway);
  });
}

int connman_wifi_bits(const connman_t* c) {
  // For example, powered and connected gives 2 | 4 = 6. Bit 0 is never set here.
  return (c->powered ? 2 : 0) | (c->connected ? 4 : 0) | (c->tethering ? 8 : 0);
}

int connman_connected_wifi(connman_t* c, char* ipv4, int ipv4_size, char* ipv6, int ipv6_size) {
  // The first connected wifi service in the cached list supplies its current IPv4 and IPv6
  // addresses, not the configured ones. The result is 1 when one is found, 0 when none is
  // connected, and -1 when not ready.
  std::lock_guard<std::mutex> g(c->lock);
  if (!c->ready || !c->owner[0]) return -1;
  for (int i = 0; i < c->services.count; ++i) {
    if (strcmp(c->services.service[i].type, "wifi") != 0 || !c->services.service[i].connected) continue;
    copy(ipv4, (size_t)ipv4_size, c->services.ipv4[i].address);
    copy(ipv6, (size_t)ipv6_size, c->services.ipv6[i].address);
    return 1;
  }
  return 0;
}

int connman_has_passphrase(connman_t* c) {
  std::lock_guard<std::mutex> g(c->lock);
  return c->passphrase[0] != 0;
}

void connman_set_passphrase_ttl(connman_t* c, int ms) {
  std::lock_guard<std::mutex> g(c->lock);
  // Applies to passphrases and connects set after this call. Deadlines already set keep their
  // value.
  c->passphrase_ttl_ms = ms;
}
