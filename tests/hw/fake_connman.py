#!/usr/bin/python3
"""A stand-in for the network manager (ConnMan) on a private bus, for tests.

It owns net.connman, answers the calls the daemon makes (services,
technologies, agent registration, Wi-Fi power and scan, connect and
disconnect, IP configuration), emits their property-change signals, calls
the registered agent for a passphrase as ConnMan does, and logs every call
as one JSON object a line (keys sorted, no blanks) for the assertions.

A control object (/fake, interface test.Fake) lets a test change a
service's state, ask the agent for a passphrase and end the service.

usage: fake_connman.py --config FILE --log FILE
The config (JSON): {"services": [{"id", "Name", "Type", "State", "Strength",
"passphrase", "ask" (false: Connect does nothing more), "connect_error" (true:
Connect fails), "IPv4", "IPv4.Configuration", "IPv6", "IPv6.Configuration"}],
"wifi_powered": bool, "scan_delay_ms": int}
"""
import argparse
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE_PREFIX = "/net/connman/service/"
WIFI_PATH = "/net/connman/technology/wifi"

log_file = None


def log(call, **fields):
    fields["call"] = call
    log_file.write(json.dumps(fields, sort_keys=True, separators=(",", ":")) + "\n")
    log_file.flush()


def plain(value):
    """A D-Bus value as JSON can hold it."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int32, dbus.UInt32, dbus.Int16, dbus.UInt16)):
        return int(value)
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return str(value)


def ip_dict(d):
    out = dbus.Dictionary({}, signature="sv")
    for k, v in (d or {}).items():
        out[k] = dbus.Byte(int(v)) if k == "PrefixLength" else dbus.String(v)
    return out


class Service(dbus.service.Object):
    def __init__(self, bus, manager, spec):
        self.id = spec["id"]
        self.path = SERVICE_PREFIX + self.id
        super().__init__(bus, self.path)
        self.manager = manager
        self.spec = spec

    def properties(self):
        s = self.spec
        return dbus.Dictionary({
            "Name": dbus.String(s.get("Name", "")),
            "Type": dbus.String(s.get("Type", "wifi")),
            "State": dbus.String(s.get("State", "idle")),
            "Strength": dbus.Byte(int(s.get("Strength", 0))),
            "IPv4": ip_dict(s.get("IPv4")),
            "IPv4.Configuration": ip_dict(s.get("IPv4.Configuration")),
            "IPv6": ip_dict(s.get("IPv6")),
            "IPv6.Configuration": ip_dict(s.get("IPv6.Configuration")),
        }, signature="sv")

    def set_state(self, state):
        self.spec["State"] = state
        self.PropertyChanged("State", dbus.String(state))

    @dbus.service.signal("net.connman.Service", signature="sv")
    def PropertyChanged(self, name, value):
        pass

    @dbus.service.method("net.connman.Service", in_signature="", out_signature="a{sv}")
    def GetProperties(self):
        return self.properties()

    @dbus.service.method("net.connman.Service", in_signature="", out_signature="", sender_keyword="sender")
    def Connect(self, sender=None):
        log("Connect", service=self.id, sender=sender)
        if self.spec.get("connect_error"):
            raise dbus.exceptions.DBusException("cannot connect", name="net.connman.Error.Failed")
        if not self.spec.get("ask", True):
            return
        if self.spec.get("passphrase"):
            self.manager.ask_agent(self.id)
        else:
            GLib.idle_add(lambda: self.set_state("online") and False)

    @dbus.service.method("net.connman.Service", in_signature="", out_signature="", sender_keyword="sender")
    def Disconnect(self, sender=None):
        log("Disconnect", service=self.id, sender=sender)
        if self.spec.get("State") not in ("ready", "online"):
            raise dbus.exceptions.DBusException("Not connected", name="net.connman.Error.NotConnected")
        self.set_state("idle")

    @dbus.service.method("net.connman.Service", in_signature="sv", out_signature="", sender_keyword="sender")
    def SetProperty(self, name, value, sender=None):
        log("SetProperty", service=self.id, name=str(name), value=plain(value), sender=sender)
        self.spec[str(name)] = plain(value)
        self.PropertyChanged(name, value)


class Technology(dbus.service.Object):
    def __init__(self, bus, config):
        super().__init__(bus, WIFI_PATH)
        self.powered = bool(config.get("wifi_powered", True))
        self.scan_delay_ms = int(config.get("scan_delay_ms", 0))

    def properties(self):
        return dbus.Dictionary({
            "Name": dbus.String("WiFi"), "Type": dbus.String("wifi"),
            "Powered": dbus.Boolean(self.powered), "Connected": dbus.Boolean(False),
            "Tethering": dbus.Boolean(False)}, signature="sv")

    @dbus.service.signal("net.connman.Technology", signature="sv")
    def PropertyChanged(self, name, value):
        pass

    @dbus.service.method("net.connman.Technology", in_signature="sv", out_signature="", sender_keyword="sender")
    def SetProperty(self, name, value, sender=None):
        log("TechnologySetProperty", name=str(name), value=plain(value), sender=sender)
        if name == "Powered":
            self.powered = bool(value)
            self.PropertyChanged("Powered", dbus.Boolean(self.powered))

    @dbus.service.method("net.connman.Technology", in_signature="", out_signature="", sender_keyword="sender",
                         async_callbacks=("done", "failed"))
    def Scan(self, sender=None, done=None, failed=None):
        log("Scan", sender=sender)
        GLib.timeout_add(self.scan_delay_ms, lambda: done() and False)


class Manager(dbus.service.Object):
    def __init__(self, bus, config):
        super().__init__(bus, "/")
        self.bus = bus
        self.services = [Service(bus, self, s) for s in config.get("services", [])]
        self.technology = Technology(bus, config)
        self.agent = None  # (bus name, path)

    def service(self, sid):
        for s in self.services:
            if s.id == sid:
                return s
        raise dbus.exceptions.DBusException("no such service " + sid, name="net.connman.Error.NotFound")

    @dbus.service.method("net.connman.Manager", in_signature="", out_signature="a(oa{sv})", sender_keyword="sender")
    def GetServices(self, sender=None):
        log("GetServices", sender=sender)
        return [(dbus.ObjectPath(s.path), s.properties()) for s in self.services]

    @dbus.service.method("net.connman.Manager", in_signature="", out_signature="a(oa{sv})", sender_keyword="sender")
    def GetTechnologies(self, sender=None):
        log("GetTechnologies", sender=sender)
        return [(dbus.ObjectPath(WIFI_PATH), self.technology.properties())]

    @dbus.service.method("net.connman.Manager", in_signature="o", out_signature="", sender_keyword="sender")
    def RegisterAgent(self, path, sender=None):
        log("RegisterAgent", path=str(path), sender=sender)
        if self.agent:
            raise dbus.exceptions.DBusException("agent exists", name="net.connman.Error.AlreadyExists")
        self.agent = (sender, str(path))

    @dbus.service.method("net.connman.Manager", in_signature="o", out_signature="", sender_keyword="sender")
    def UnregisterAgent(self, path, sender=None):
        log("UnregisterAgent", path=str(path), sender=sender)
        if self.agent == (sender, str(path)):
            self.agent = None

    def ask_agent(self, sid):
        service = self.service(sid)
        if not self.agent:
            log("agent_missing", service=sid)
            return
        name, path = self.agent
        agent = self.bus.get_object(name, path, introspect=False)
        fields = dbus.Dictionary({"Passphrase": dbus.Dictionary(
            {"Type": "psk", "Requirement": "mandatory"}, signature="sv")}, signature="sv")
        log("RequestInput", service=sid)

        def replied(answer):
            given = str(answer.get("Passphrase", ""))
            log("agent_reply", service=sid, passphrase=given)
            wanted = service.spec.get("passphrase")
            if wanted and given == wanted:
                service.set_state("association")
                service.set_state("online")
            else:
                service.set_state("failure")

        def failed(error):
            log("agent_error", service=sid, error=error.get_dbus_name())

        agent.RequestInput(dbus.ObjectPath(service.path), fields, dbus_interface="net.connman.Agent",
                           reply_handler=replied, error_handler=failed, timeout=120)


class Control(dbus.service.Object):
    def __init__(self, bus, manager, loop):
        super().__init__(bus, "/fake")
        self.manager = manager
        self.loop = loop

    @dbus.service.method("test.Fake", in_signature="ss", out_signature="")
    def SetState(self, sid, state):
        self.manager.service(sid).set_state(str(state))

    @dbus.service.method("test.Fake", in_signature="s", out_signature="")
    def AskPassphrase(self, sid):
        self.manager.ask_agent(str(sid))

    @dbus.service.method("test.Fake", in_signature="", out_signature="")
    def Quit(self):
        GLib.idle_add(self.loop.quit)


def main():
    global log_file
    p = argparse.ArgumentParser()
    p.add_argument("--config", required=True)
    p.add_argument("--log", required=True)
    a = p.parse_args()
    with open(a.config) as f:
        config = json.load(f)
    log_file = open(a.log, "a")
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    loop = GLib.MainLoop()
    manager = Manager(bus, config)
    Control(bus, manager, loop)
    name = dbus.service.BusName("net.connman", bus, do_not_queue=True)
    log("ready", unique=bus.get_unique_name())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del name
    return 0


if __name__ == "__main__":
    sys.exit(main())
