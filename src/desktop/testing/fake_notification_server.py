#!/usr/bin/python3
# A stand-in notification server for the tests: owns org.freedesktop.Notifications on the session
# bus (letting a later instance take the name over) and, to be steered, the name pk.test.Fake<tag>
# with the object /pk/test:
#   pk.test.Control.Calls() -> s        the Notify calls so far, as a JSON list
#   pk.test.Control.CapabilityAsks() -> u
#   pk.test.Control.Emit(s member, u id, s key)
#       sends the signal ActionInvoked (id, key) or NotificationClosed (id, 2) to every client.
# Arguments: the tag, then "markup" (the server lists body-markup) or "plain". Ids count from 1.
# Runs until it is killed.
import json
import sys

from gi.repository import Gio, GLib

SERVER_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""

CONTROL_XML = """
<node>
  <interface name="pk.test.Control">
    <method name="Calls"><arg type="s" direction="out"/></method>
    <method name="CapabilityAsks"><arg type="u" direction="out"/></method>
    <method name="Emit">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    </method>
  </interface>
</node>
"""

tag, mode = sys.argv[1], sys.argv[2]
calls = []
state = {"next_id": 1, "caps": 0}


def on_server_call(conn, sender, path, iface, method, params, invocation):
    if method == "GetCapabilities":
        state["caps"] += 1
        caps = ["actions", "body"] + (["body-markup"] if mode == "markup" else [])
        invocation.return_value(GLib.Variant("(as)", (caps,)))
    elif method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        calls.append({"app": app, "replaces": replaces, "icon": icon, "summary": summary, "body": body,
                      "actions": actions, "hints": {k: str(v) for k, v in hints.items()}, "timeout": timeout})
        nid = state["next_id"]
        state["next_id"] += 1
        invocation.return_value(GLib.Variant("(u)", (nid,)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("fake", "pk", "1", "1.2")))
    else:
        invocation.return_value(None)


def on_control_call(conn, sender, path, iface, method, params, invocation):
    if method == "Calls":
        invocation.return_value(GLib.Variant("(s)", (json.dumps(calls),)))
    elif method == "CapabilityAsks":
        invocation.return_value(GLib.Variant("(u)", (state["caps"],)))
    elif method == "Emit":
        member, nid, key = params.unpack()
        args = GLib.Variant("(us)", (nid, key)) if member == "ActionInvoked" else GLib.Variant("(uu)", (nid, 2))
        conn.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", member, args)
        conn.flush_sync(None)
        invocation.return_value(None)


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    server = Gio.DBusNodeInfo.new_for_xml(SERVER_XML).interfaces[0]
    control = Gio.DBusNodeInfo.new_for_xml(CONTROL_XML).interfaces[0]
    bus.register_object("/org/freedesktop/Notifications", server, on_server_call, None, None)
    bus.register_object("/pk/test", control, on_control_call, None, None)
    loop = GLib.MainLoop()
    flags = Gio.BusNameOwnerFlags.ALLOW_REPLACEMENT | Gio.BusNameOwnerFlags.REPLACE
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications", flags, None, None)
    Gio.bus_own_name_on_connection(bus, "pk.test.Fake" + tag, Gio.BusNameOwnerFlags.NONE, None, None)
    loop.run()


main()
