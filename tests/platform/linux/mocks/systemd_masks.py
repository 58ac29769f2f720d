'''systemd's manager on the system bus, as far as unit-file masks go: GetUnitFileState, MaskUnitFiles,
UnmaskUnitFiles and Reload for the units it knows (the sleep targets). On the mock interface:
SetUnitFileState to play somebody else's mask, Reloads and Unmasks to count those calls, FailMasks to
make the next mask calls fail, and SetDelay to make Reload or UnmaskUnitFiles take that long after they
acted, during which the manager answers nothing else, as systemd's does.
'''

import time

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
SYSTEM_BUS = True

UNITS = ['sleep.target', 'suspend.target', 'hibernate.target', 'hybrid-sleep.target']


def load(mock, _parameters):
    mock.states = {unit: 'static' for unit in UNITS}
    mock.reloads = 0
    mock.unmasks = 0
    mock.delays = {}
    mock.fail_masks = False


def known(self, name):
    if str(name) not in self.states:
        raise dbus.exceptions.DBusException(f'Unit {name} not found.',
                                            name='org.freedesktop.systemd1.NoSuchUnit')
    return str(name)


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='s')
def GetUnitFileState(self, name):
    return self.states[known(self, name)]


@dbus.service.method(MAIN_IFACE, in_signature='asbb', out_signature='a(sss)')
def MaskUnitFiles(self, files, runtime, _force):
    if self.fail_masks:
        raise dbus.exceptions.DBusException('Access denied', name='org.freedesktop.DBus.Error.AccessDenied')
    changes = []
    folder = '/run/systemd/system/' if runtime else '/etc/systemd/system/'
    for name in [known(self, f) for f in files]:
        if self.states[name] in ('masked', 'masked-runtime'):
            continue
        self.states[name] = 'masked-runtime' if runtime else 'masked'
        changes.append(('symlink', folder + name, '/dev/null'))
    return dbus.Array(changes, signature='(sss)')


@dbus.service.method(MAIN_IFACE, in_signature='asb', out_signature='a(sss)')
def UnmaskUnitFiles(self, files, runtime):
    self.unmasks += 1
    changes = []
    folder = '/run/systemd/system/' if runtime else '/etc/systemd/system/'
    for name in [known(self, f) for f in files]:
        # Only the masks of the kind asked for go.
        if self.states[name] == ('masked-runtime' if runtime else 'masked'):
            self.states[name] = 'static'
            changes.append(('unlink', folder + name, ''))
    time.sleep(self.delays.get('UnmaskUnitFiles', 0))
    return dbus.Array(changes, signature='(sss)')


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def Reload(self):
    self.reloads += 1
    time.sleep(self.delays.get('Reload', 0))


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def SetUnitFileState(self, name, state):
    self.states[known(self, name)] = str(state)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='u')
def Reloads(self):
    return dbus.UInt32(self.reloads)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='u')
def Unmasks(self):
    return dbus.UInt32(self.unmasks)


@dbus.service.method(MOCK_IFACE, in_signature='sd', out_signature='')
def SetDelay(self, method, seconds):
    self.delays[str(method)] = float(seconds)


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def FailMasks(self, fail):
    self.fail_masks = bool(fail)
