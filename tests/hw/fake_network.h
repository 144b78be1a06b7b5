// A private system bus (dbus-daemon with a configuration of its own, its
// socket in a scratch directory) and the fake network manager on it
// (fake_connman.py), with its call log read back for the assertions.
#pragma once

#include "temp_dir.h"

#include <chrono>
#include <csignal>
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace net_test {

using namespace std::chrono;

// Forks and execs args[0] with args as argv, appending the child's stdout and stderr to out. It
// returns the child's pid, or -1 if fork fails. The strings are copied into a because argv needs
// non-const char buffers that must stay alive until execv runs in the child.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& out) {
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The child gets SIGKILL when the test process dies, so no daemon outlives a crashed test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may die before prctl takes effect; the child then has a different parent and
    // leaves at once.
    if (getppid() != parent) _exit(127);
    // If the file can't be opened, the child keeps the inherited stdout and stderr.
    FILE* f = fopen(out.c_str(), "a");
    if (f) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    execv(argv[0], argv.data());
    // This is reached only when execv fails; 127 is the usual exit code for a command that could
    // not be run.
    _exit(127);
  }
  return pid;
}

// Asks the process to stop with SIGTERM and polls it 500 times at 10 ms, about 5 s, before falling
// back to SIGKILL and a blocking wait. It sets pid to -1 so a second call, such as a destructor
// after stop(), does nothing.
inline void end(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// The predicate is checked before the clock, so it runs at least once even with a zero limit.
// After that it is polled every 20 ms until the limit, 8 s by default.
template <typename Pred> bool wait_until(Pred p, milliseconds limit = milliseconds(8000)) {
  auto stop = steady_clock::now() + limit;
  for (;;) {
    if (p()) return true;
    if (steady_clock::now() >= stop) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

class PrivateBus {
public:
  TempDir dir;
  // This relies on dir being declared first, so the scratch directory exists when the socket path
  // is built from it.
  std::string socket = dir.file("system_bus_socket");
  pid_t pid = -1;

  ~PrivateBus() { stop(); }
  std::string address() const { return "unix:path=" + socket; }

  // Writes a bus configuration that listens on the scratch socket and allows any name, destination
  // and eavesdropping. It then starts dbus-daemon and reports ready once the socket file appears.
  bool start() {
    write_file(dir.file("bus.conf"),
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" + socket + "</listen>\n"
               "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
    pid = spawn({"/usr/bin/dbus-daemon", "--nofork", "--nosyslog", "--config-file=" + dir.file("bus.conf")},
                dir.file("bus.out"));
    return wait_until([&] {
      struct stat st;
      return stat(socket.c_str(), &st) == 0;
    });
  }
  void stop() {
    end(pid);
    // Removes the socket so a later start() on this object waits for the new daemon's socket, not
    // a leftover one.
    unlink(socket.c_str());
  }
};

// One line of the fake's log: "call" and the other fields as JSON text.
inline std::string field(const std::string& line, const std::string& key) {
  // A value that is not a string runs to the next ',' or '}'; for example {"call":"Scan","n":3}
  // gives "3" for n. A string is copied up to its closing quote. A backslash makes the next
  // character literal, so \" keeps the quote and \n becomes 'n'.
  std::string k = "\"" + key + "\":";
  size_t at = line.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  if (line[at] != '"') {
    size_t e = line.find_first_of(",}", at);
    return line.substr(at, e - at);
  }
  std::string out;
  for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    out += line[i];
  }
  return out;
}

class FakeConnman {
public:
  TempDir dir;
  std::string log_path = dir.file("calls.jsonl");
  pid_t pid = -1;

  ~FakeConnman() { stop(); }

  // The config's JSON text; true once the fake owns its name.
  bool start(const std::string& config) {
    write_file(dir.file("config.json"), config);
    // Counts the "ready" lines already in the log, so a restart that reuses the log only succeeds
    // on a new one.
    size_t before = calls("ready").size();
    pid = spawn({"/usr/bin/python3", FAKE_CONNMAN, "--config", dir.file("config.json"), "--log", log_path},
                dir.file("fake.out"));
    return wait_until([&] { return calls("ready").size() > before; });
  }
  void stop() { end(pid); }
  std::string output() const { return read_file(dir.file("fake.out")); }

  // The logged calls named call, in order.
  std::vector<std::string> calls(const std::string& call) const {
    std::vector<std::string> out;
    std::string all = read_file(log_path), line;
    size_t from = 0;
    while (from < all.size()) {
      size_t e = all.find('\n', from);
      if (e == std::string::npos) break;
      line = all.substr(from, e - from);
      from = e + 1;
      if (field(line, "call") == call) out.push_back(line);
    }
    return out;
  }
  bool wait_for(const std::string& call, size_t n = 1, milliseconds limit = milliseconds(8000)) const {
    return wait_until([&] { return calls(call).size() >= n; }, limit);
  }
};

// Calls method (string arguments) on the bus at address; the error name,
// or "" on success.
inline std::string bus_call(const std::string& address, const char* dest, const char* path, const char* iface,
                            const char* method, const std::vector<std::string>& args = {},
                            const char* object_arg = nullptr) {
  // Uses a fresh private connection for each call. A failure to connect or register returns the
  // error message, or "no bus"; a failed call returns the error name.
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
  if (!c || !dbus_bus_register(c, &err)) {
    std::string e = err.message ? err.message : "no bus";
    dbus_error_free(&err);
    if (c) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
    }
    return e;
  }
  DBusMessage* m = dbus_message_new_method_call(dest, path, iface, method);
  DBusMessageIter it;
  dbus_message_iter_init_append(m, &it);
  // The arguments are sent in this order: the object path, then the dictionary, then any strings
  // in args.
  if (object_arg) {
    dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &object_arg);
    // An agent's input request: {"Passphrase": {"Type": "psk"}}.
    DBusMessageIter arr, e, v, inner, ie, iv;
    const char *key = "Passphrase", *tkey = "Type", *tval = "psk";
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &arr);
    dbus_message_iter_open_container(&arr, DBUS_TYPE_DICT_ENTRY, nullptr, &e);
    dbus_message_iter_append_basic(&e, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&e, DBUS_TYPE_VARIANT, "a{sv}", &v);
    dbus_message_iter_open_container(&v, DBUS_TYPE_ARRAY, "{sv}", &inner);
    dbus_message_iter_open_container(&inner, DBUS_TYPE_DICT_ENTRY, nullptr, &ie);
    dbus_message_iter_append_basic(&ie, DBUS_TYPE_STRING, &tkey);
    dbus_message_iter_open_container(&ie, DBUS_TYPE_VARIANT, "s", &iv);
    dbus_message_iter_append_basic(&iv, DBUS_TYPE_STRING, &tval);
    dbus_message_iter_close_container(&ie, &iv);
    dbus_message_iter_close_container(&inner, &ie);
    dbus_message_iter_close_container(&v, &inner);
    dbus_message_iter_close_container(&e, &v);
    dbus_message_iter_close_container(&arr, &e);
    dbus_message_iter_close_container(&it, &arr);
  }
  for (const std::string& a : args) {
    const char* s = a.c_str();
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &s);
  }
  // Blocks for the reply for at most 3000 ms.
  DBusMessage* r = dbus_connection_send_with_reply_and_block(c, m, 3000, &err);
  dbus_message_unref(m);
  std::string result;
  if (!r) result = err.name ? err.name : "no reply";
  else dbus_message_unref(r);
  dbus_error_free(&err);
  dbus_connection_close(c);
  dbus_connection_unref(c);
  return result;
}

// Asks the fake (through its control object) to do something.
inline std::string control(const PrivateBus& bus, const char* method, const std::vector<std::string>& args = {}) {
  return bus_call(bus.address(), "net.connman", "/fake", "test.Fake", method, args);
}

// A wifi service of the fake's configuration.
inline std::string wifi_service(const std::string& id, const std::string& name, int strength,
                                const std::string& state = "idle", const std::string& passphrase = "",
                                const std::string& type = "wifi", const std::string& ipv4 = "") {
  // The JSON is built by plain concatenation with no escaping, so id, name, state and the other
  // values must not contain quotes or backslashes.
  return "{\"id\":\"" + id + "\",\"Name\":\"" + name + "\",\"Type\":\"" + type + "\",\"State\":\"" + state +
         "\",\"Strength\":" + std::to_string(strength) + ",\"passphrase\":\"" + passphrase +
         "\",\"IPv4\":{\"Method\":\"dhcp\",\"Address\":\"" + ipv4 +
         "\",\"Netmask\":\"255.255.255.0\",\"Gateway\":\"10.1.1.1\"},\"IPv4.Configuration\":{\"Method\":\"dhcp\"},"
         "\"IPv6\":{\"Method\":\"auto\",\"Address\":\"fe80::1\",\"PrefixLength\":64},"
         "\"IPv6.Configuration\":{\"Method\":\"auto\"}}";
}

} // namespace net_test
