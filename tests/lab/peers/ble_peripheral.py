#!/usr/bin/python3
"""The lab's BLE peripheral: a heart-rate-like GATT server and its
advertisement, registered with BlueZ on one adapter of the guest.

Adapter from BRISOLT_PERIPHERAL_ADAPTER (default hci2). Prints one line per
fact on standard output, and takes one command per line on standard input:

  ready <address>           registered; advertising under that address
  subscribed / unsubscribed the central started or stopped notifications
  write <hex>               a write to the control point characteristic
  sent <n>                  a burst or stream of notifications has ended
  stopped                   answers stop: nothing more is sent until told

  notify <count>            sends <count> notifications at once
  stream <rate> <seconds>   sends <rate> notifications a second (ending a
                            stream still running)
  stop                      ends a running stream ("sent <n>") and says stopped
  quit                      unregisters and ends (as does end of input)

Every notification value is 12 bytes: a sequence number (4 bytes, little
endian, from 0) and CLOCK_MONOTONIC at sending in nanoseconds (8 bytes, little
endian), so the receiver can count losses and duplicates and measure latency.
"""

import os
import socket
import struct
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLUEZ = "org.bluez"
PROPS = "org.freedesktop.DBus.Properties"
OBJECTS = "org.freedesktop.DBus.ObjectManager"
SERVICE_IFACE = "org.bluez.GattService1"
CHAR_IFACE = "org.bluez.GattCharacteristic1"
ADV_IFACE = "org.bluez.LEAdvertisement1"

APP_PATH = "/org/brisoltlab/hr"
ADV_PATH = "/org/brisoltlab/hr/advertisement"
AGENT_PATH = "/org/brisoltlab/hr/agent"
LOCAL_NAME = "BrisoltHR"
HEART_RATE = "0000180d-0000-1000-8000-00805f9b34fb"
MEASUREMENT = "00002a37-0000-1000-8000-00805f9b34fb"
SENSOR_LOCATION = "00002a38-0000-1000-8000-00805f9b34fb"
CONTROL_POINT = "00002a39-0000-1000-8000-00805f9b34fb"
COMPANY = 0xFFFF  # the identifier kept for tests


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class Rejected(dbus.DBusException):
    _dbus_error_name = "org.bluez.Error.NotSupported"


class Characteristic(dbus.service.Object):
    def __init__(self, bus, index, service, uuid, flags, value=b""):
        self.path = f"{service.path}/char{index}"
        self.service = service
        self.uuid = uuid
        self.flags = flags
        self.value = bytes(value)
        self.notifying = False
        self.link = None  # our end of the notification socket BlueZ acquired
        super().__init__(bus, self.path)

    def properties(self):
        props = {
            "Service": dbus.ObjectPath(self.service.path),
            "UUID": self.uuid,
            "Flags": dbus.Array(self.flags, signature="s"),
        }
        if "notify" in self.flags:
            # BlueZ then hands us a socket for the notifications instead of
            # taking each value as a property change over the bus.
            props["NotifyAcquired"] = dbus.Boolean(self.link is not None)
        return {CHAR_IFACE: props}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[interface][name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties().get(interface, {})

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    @dbus.service.method(CHAR_IFACE, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        if "read" not in self.flags:
            raise Rejected("not readable")
        return dbus.Array(self.value, signature="y")

    @dbus.service.method(CHAR_IFACE, in_signature="aya{sv}")
    def WriteValue(self, value, options):
        if "write" not in self.flags and "write-without-response" not in self.flags:
            raise Rejected("not writable")
        self.value = bytes(value)
        say("write " + self.value.hex())

    @dbus.service.method(CHAR_IFACE)
    def StartNotify(self):
        if not self.notifying:
            self.notifying = True
            say("subscribed")

    @dbus.service.method(CHAR_IFACE)
    def StopNotify(self):
        if self.notifying:
            self.notifying = False
            say("unsubscribed")

    @dbus.service.method(CHAR_IFACE, in_signature="a{sv}", out_signature="hq")
    def AcquireNotify(self, options):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.link = ours
        GLib.io_add_watch(ours.fileno(), GLib.IO_HUP | GLib.IO_ERR, self.on_released)
        say("subscribed")
        handed = dbus.types.UnixFd(theirs.fileno())
        theirs.close()
        return handed, dbus.UInt16(int(options.get("mtu", 23)))

    def on_released(self, fd, condition):
        if self.link is not None:
            self.link.close()
            self.link = None
            say("unsubscribed")
        return False

    def send(self, value):
        if self.link is not None:
            try:
                self.link.send(value)
            except OSError:
                pass
        else:
            self.PropertiesChanged(CHAR_IFACE, {"Value": dbus.Array(value, signature="y")}, [])


class Service(dbus.service.Object):
    def __init__(self, bus, index, uuid):
        self.path = f"{APP_PATH}/service{index}"
        self.uuid = uuid
        self.characteristics = []
        super().__init__(bus, self.path)

    def properties(self):
        return {SERVICE_IFACE: {"UUID": self.uuid, "Primary": True}}


class Application(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, APP_PATH)
        self.service = Service(bus, 0, HEART_RATE)
        self.measurement = Characteristic(bus, 0, self.service, MEASUREMENT, ["notify"])
        self.location = Characteristic(bus, 1, self.service, SENSOR_LOCATION, ["read"], b"\x01")
        self.control = Characteristic(bus, 2, self.service, CONTROL_POINT, ["write", "write-without-response"])
        self.service.characteristics = [self.measurement, self.location, self.control]

    @dbus.service.method(OBJECTS, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        objects = {dbus.ObjectPath(self.service.path): self.service.properties()}
        for characteristic in self.service.characteristics:
            objects[dbus.ObjectPath(characteristic.path)] = characteristic.properties()
        return objects


class Advertisement(dbus.service.Object):
    """Its manufacturer data carries a counter that changes every second, as
    a sensor's reading would: an emulated controller reports an advertiser
    to a scanner again only once its data has changed."""

    def __init__(self, bus):
        super().__init__(bus, ADV_PATH)
        self.counter = 0

    def manufacturer_data(self):
        return dbus.Dictionary(
            {dbus.UInt16(COMPANY): dbus.Array(bytes([0x42, self.counter & 0xFF]), signature="y")}, signature="qv")

    def properties(self):
        return {
            ADV_IFACE: {
                "Type": "peripheral",
                "ServiceUUIDs": dbus.Array([HEART_RATE], signature="s"),
                "ManufacturerData": self.manufacturer_data(),
                "LocalName": LOCAL_NAME,
            }
        }

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties().get(interface, {})

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def tick(self):
        self.counter += 1
        self.PropertiesChanged(ADV_IFACE, {"ManufacturerData": self.manufacturer_data()}, [])
        return True

    @dbus.service.method(ADV_IFACE)
    def Release(self):
        pass


class Agent(dbus.service.Object):
    """The peripheral's own pairing agent (no input, no output): it accepts
    every "just works" request, as a simple sensor does."""

    @dbus.service.method("org.bluez.Agent1")
    def Release(self):
        pass

    @dbus.service.method("org.bluez.Agent1", in_signature="o")
    def RequestAuthorization(self, device):
        pass

    @dbus.service.method("org.bluez.Agent1", in_signature="ou")
    def RequestConfirmation(self, device, passkey):
        pass

    @dbus.service.method("org.bluez.Agent1", in_signature="os")
    def AuthorizeService(self, device, uuid):
        pass

    @dbus.service.method("org.bluez.Agent1", in_signature="oqu")
    def DisplayPasskey(self, device, passkey, entered):
        pass

    @dbus.service.method("org.bluez.Agent1")
    def Cancel(self):
        pass


class Peripheral:
    def __init__(self, adapter_name):
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        self.bus = dbus.SystemBus()
        self.loop = GLib.MainLoop()
        self.adapter_path = "/org/bluez/" + adapter_name
        self.app = Application(self.bus)
        self.adv = Advertisement(self.bus)
        self.sequence = 0
        self.stream = None
        self.stream_source = None
        self.input = b""

    def adapter(self, interface):
        return dbus.Interface(self.bus.get_object(BLUEZ, self.adapter_path), interface)

    def start(self):
        props = self.adapter(PROPS)
        props.Set("org.bluez.Adapter1", "Powered", dbus.Boolean(True))
        props.Set("org.bluez.Adapter1", "Alias", LOCAL_NAME)
        self.address = str(props.Get("org.bluez.Adapter1", "Address"))
        # The machine's default agent answers for the side that is paired with.
        self.agent = Agent(self.bus, AGENT_PATH)
        manager = dbus.Interface(self.bus.get_object(BLUEZ, "/org/bluez"), "org.bluez.AgentManager1")
        manager.RegisterAgent(AGENT_PATH, "NoInputNoOutput")
        manager.RequestDefaultAgent(AGENT_PATH)
        # BlueZ reads our objects while it registers them: the calls must
        # not block the loop that answers it.
        self.pending = 2
        self.adapter("org.bluez.GattManager1").RegisterApplication(
            APP_PATH, {}, reply_handler=self.registered, error_handler=self.failed)
        self.adapter("org.bluez.LEAdvertisingManager1").RegisterAdvertisement(
            ADV_PATH, {}, reply_handler=self.registered, error_handler=self.failed)
        self.loop.run()

    def registered(self):
        self.pending -= 1
        if self.pending == 0:
            # The controller starts advertising a moment after BlueZ has
            # answered; an emulated one reports an advertiser to a scanner
            # only when the scan starts.
            GLib.timeout_add(1500, self.ready)

    def ready(self):
        GLib.timeout_add(1000, self.adv.tick)
        say("ready " + self.address)
        GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, self.on_input)
        return False

    def failed(self, error):
        say("failed " + str(error))
        self.loop.quit()

    def notification(self):
        value = struct.pack("<IQ", self.sequence, time.monotonic_ns())
        self.sequence += 1
        self.app.measurement.send(value)

    def on_input(self, fd, condition):
        chunk = os.read(fd, 4096)
        if not chunk:
            self.quit()
            return False
        self.input += chunk
        while b"\n" in self.input:
            line, self.input = self.input.split(b"\n", 1)
            self.command(line.decode().split())
        return True

    def command(self, words):
        if not words:
            return
        if words[0] == "notify":
            for _ in range(int(words[1])):
                self.notification()
            say(f"sent {words[1]}")
        elif words[0] == "stream":
            self.end_stream()
            rate, seconds = float(words[1]), float(words[2])
            self.stream = (time.monotonic(), rate, int(rate * seconds), 0)
            self.stream_source = GLib.timeout_add(1, self.on_stream_tick)
        elif words[0] == "stop":
            self.end_stream()
            say("stopped")
        elif words[0] == "quit":
            self.quit()

    def on_stream_tick(self):
        begun, rate, total, sent = self.stream
        due = min(total, int((time.monotonic() - begun) * rate) + 1)
        while sent < due:
            self.notification()
            sent += 1
        self.stream = (begun, rate, total, sent)
        if sent >= total:
            say(f"sent {sent}")
            self.stream_source = None
            return False
        return True

    def end_stream(self):
        if self.stream_source is not None:
            GLib.source_remove(self.stream_source)
            self.stream_source = None
            say(f"sent {self.stream[3]}")

    def quit(self):
        try:
            self.adapter("org.bluez.LEAdvertisingManager1").UnregisterAdvertisement(ADV_PATH)
            self.adapter("org.bluez.GattManager1").UnregisterApplication(APP_PATH)
        except dbus.DBusException:
            pass
        self.loop.quit()


if __name__ == "__main__":
    Peripheral(os.environ.get("BRISOLT_PERIPHERAL_ADAPTER", "hci2")).start()
