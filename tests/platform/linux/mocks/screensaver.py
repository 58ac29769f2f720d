'''The desktop's screen saver on the session bus, as far as keeping the display awake goes:
org.freedesktop.ScreenSaver Inhibit and UnInhibit, with ListInhibitions on the mock interface to see
what is held and CallCount to see how often a method was called.
'''

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.ScreenSaver'
MAIN_OBJ = '/org/freedesktop/ScreenSaver'
MAIN_IFACE = 'org.freedesktop.ScreenSaver'
SYSTEM_BUS = False


def load(mock, _parameters):
    mock.inhibitions = {}
    mock.next_cookie = 1
    mock.call_counts = {}


def count(self, method):
    self.call_counts[method] = self.call_counts.get(method, 0) + 1


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='u')
def Inhibit(self, application, reason):
    count(self, 'Inhibit')
    cookie = self.next_cookie
    self.next_cookie += 1
    self.inhibitions[cookie] = (str(application), str(reason))
    return dbus.UInt32(cookie)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def UnInhibit(self, cookie):
    count(self, 'UnInhibit')
    if int(cookie) not in self.inhibitions:
        raise dbus.exceptions.DBusException('no such inhibition', name='org.freedesktop.DBus.Error.InvalidArgs')
    del self.inhibitions[int(cookie)]


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(uss)')
def ListInhibitions(self):
    return dbus.Array([(dbus.UInt32(c), a, r) for c, (a, r) in sorted(self.inhibitions.items())],
                      signature='(uss)')


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='u')
def CallCount(self, method):
    return dbus.UInt32(self.call_counts.get(str(method), 0))
