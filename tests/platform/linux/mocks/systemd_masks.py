'''systemd's manager on the system bus, as far as unit-file masks go: GetUnitFileState, MaskUnitFiles,
UnmaskUnitFiles and Reload for the units it knows (the sleep targets). On the mock interface:
SetUnitFileState to play somebody else's mask, Reloads and Unmasks to count those calls, Masks to count
the mask calls that acted, FailMasks to make the next mask calls fail, SetDelay to make Reload or
UnmaskUnitFiles take that long after they acted, during which the manager answers nothing else, as
systemd's does, and SetMaskLatency to make MaskUnitFiles act, and answer, only that long after it was
called: busy, answering nothing else meanwhile, as a systemd busy with something else; or not, answering
other calls meanwhile, as systemd does while it waits for the authorisation of a caller without
CAP_SYS_ADMIN (the lid helper's unit grants it none).

A runtime mask is what systemd makes of one: a symbolic link to /dev/null named after the unit in the
runtime unit folder, which the parameter "runtime_units" names (systemd's is /run/systemd/system; the
folder is made at the start). A unit whose link is there is masked at runtime, whoever made the link;
without the parameter a runtime mask fails. A persistent mask (/etc) is only a state, and outranks a
runtime one, as /etc comes before /run in systemd's search path.

The targets are unit objects too (LoadState "loaded", ActiveState "inactive"), so systemctl's mask and
unmask --runtime find them and run against this stand-in once the runtime unit folder is
/run/systemd/system, which tells systemctl that systemd runs.

It also has service units as objects, as an administrator installs them: LoadUnit and GetUnit, and on
each unit object the Unit interface's LoadState, ActiveState and UnitFileState and the Service
interface's ExecStart. LoadUnit of a unit it does not have answers a unit whose LoadState is
"not-found", as systemd's does. On the mock interface: AddUnit (name, unit-file state, active state,
program), SetUnitStates (name, unit-file state, active state) and RemoveUnit.
'''

import os
import time

import dbus

from dbusmock import MOCK_IFACE, mockobject
from gi.repository import GLib

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
SYSTEM_BUS = True

UNITS = ['sleep.target', 'suspend.target', 'hibernate.target', 'hybrid-sleep.target']
UNIT_IFACE = 'org.freedesktop.systemd1.Unit'
SERVICE_IFACE = 'org.freedesktop.systemd1.Service'


def load(mock, parameters):
    # Each unit's state but for a runtime mask, which is the link alone.
    mock.states = {unit: 'static' for unit in UNITS}
    mock.runtime_units = parameters.get('runtime_units')
    if mock.runtime_units:
        os.makedirs(mock.runtime_units, exist_ok=True)
    mock.reloads = 0
    mock.unmasks = 0
    mock.masks = 0
    mock.delays = {}
    mock.fail_masks = False
    mock.mask_latency = 0
    mock.mask_busy = True
    mock.services = {}
    # The targets as unit objects too, as systemctl looks them up before it masks or unmasks them.
    for unit in UNITS:
        mock.AddObject(unit_path(unit), UNIT_IFACE, {
            'Id': dbus.String(unit),
            'Names': dbus.Array([unit], signature='s'),
            'LoadState': dbus.String('loaded'),
            'ActiveState': dbus.String('inactive'),
            'SubState': dbus.String('dead'),
        }, [])


def unit_path(name):
    # systemd's escaping of object path elements: anything but letters and digits as _xx.
    escaped = ''.join(c if c.isascii() and c.isalnum() else f'_{ord(c):02x}' for c in name)
    return f'{MAIN_OBJ}/unit/{escaped}'


def exec_start(program):
    commands = []
    if program:
        commands.append(dbus.Struct((program, dbus.Array([program], signature='s'), False,
                                     dbus.UInt64(0), dbus.UInt64(0), dbus.UInt64(0), dbus.UInt64(0),
                                     dbus.UInt32(0), dbus.Int32(0), dbus.Int32(0)),
                                    signature='sasbttttuii'))
    return dbus.Array(commands, signature='(sasbttttuii)')


def add_unit_object(self, name, load_state, unit_file_state, active_state, program):
    path = unit_path(name)
    if path in mockobject.objects:
        self.RemoveObject(path)
    self.AddObject(path, UNIT_IFACE, {
        'Id': dbus.String(name),
        'Names': dbus.Array([name], signature='s'),
        'LoadState': dbus.String(load_state),
        'ActiveState': dbus.String(active_state),
        'SubState': dbus.String('running' if active_state == 'active' else 'dead'),
        'UnitFileState': dbus.String(unit_file_state),
    }, [])
    mockobject.objects[path].AddProperties(SERVICE_IFACE, {'ExecStart': exec_start(program)})
    self.services[name] = load_state
    return path


def runtime_link(self, name):
    if not self.runtime_units:
        raise dbus.exceptions.DBusException('No runtime unit folder given to the stand-in',
                                            name='org.freedesktop.DBus.Error.Failed')
    return os.path.join(self.runtime_units, name)


def runtime_masked(self, name):
    if not self.runtime_units:
        return False
    link = runtime_link(self, name)
    return os.path.islink(link) and os.readlink(link) == '/dev/null'


def unit_file_state(self, name):
    if self.states[name] != 'masked' and runtime_masked(self, name):
        return 'masked-runtime'
    return self.states[name]


def known(self, name):
    if str(name) not in self.states:
        raise dbus.exceptions.DBusException(f'Unit {name} not found.',
                                            name='org.freedesktop.systemd1.NoSuchUnit')
    return str(name)


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='s')
def GetUnitFileState(self, name):
    if self.services.get(str(name)) == 'loaded':
        return mockobject.objects[unit_path(str(name))].Get(UNIT_IFACE, 'UnitFileState')
    return unit_file_state(self, known(self, name))


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def LoadUnit(self, name):
    if str(name) in self.services or str(name) in self.states:
        return dbus.ObjectPath(unit_path(str(name)))
    return dbus.ObjectPath(add_unit_object(self, str(name), 'not-found', '', 'inactive', ''))


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def GetUnit(self, name):
    if self.services.get(str(name)) != 'loaded':
        raise dbus.exceptions.DBusException(f'Unit {name} not loaded.',
                                            name='org.freedesktop.systemd1.NoSuchUnit')
    return dbus.ObjectPath(unit_path(str(name)))


@dbus.service.method(MOCK_IFACE, in_signature='ssss', out_signature='')
def AddUnit(self, name, unit_file_state, active_state, program):
    add_unit_object(self, str(name), 'loaded', str(unit_file_state), str(active_state), str(program))


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='')
def SetUnitStates(self, name, unit_file_state, active_state):
    mockobject.objects[unit_path(str(name))].UpdateProperties(UNIT_IFACE, {
        'UnitFileState': dbus.String(unit_file_state),
        'ActiveState': dbus.String(active_state),
    })


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def RemoveUnit(self, name):
    if str(name) in self.services:
        self.RemoveObject(unit_path(str(name)))
        del self.services[str(name)]


def mask(self, files, runtime):
    self.masks += 1
    changes = []
    for name in [known(self, f) for f in files]:
        if runtime and not runtime_masked(self, name):
            os.symlink('/dev/null', runtime_link(self, name))
            changes.append(('symlink', runtime_link(self, name), '/dev/null'))
        elif not runtime and self.states[name] != 'masked':
            self.states[name] = 'masked'
            changes.append(('symlink', '/etc/systemd/system/' + name, '/dev/null'))
    return dbus.Array(changes, signature='(sss)')


@dbus.service.method(MAIN_IFACE, in_signature='asbb', out_signature='a(sss)',
                     async_callbacks=('reply', 'fail'))
def MaskUnitFiles(self, files, runtime, _force, reply, fail):
    if self.fail_masks:
        raise dbus.exceptions.DBusException('Access denied', name='org.freedesktop.DBus.Error.AccessDenied')

    def act():
        try:
            reply(mask(self, files, runtime))
        except dbus.exceptions.DBusException as error:
            fail(error)
        return False

    if self.mask_latency and not self.mask_busy:
        GLib.timeout_add(int(self.mask_latency * 1000), act)
        return
    time.sleep(self.mask_latency)
    act()


@dbus.service.method(MAIN_IFACE, in_signature='asb', out_signature='a(sss)')
def UnmaskUnitFiles(self, files, runtime):
    self.unmasks += 1
    changes = []
    for name in [known(self, f) for f in files]:
        # Only the masks of the kind asked for go.
        if runtime and runtime_masked(self, name):
            os.unlink(runtime_link(self, name))
            changes.append(('unlink', runtime_link(self, name), ''))
        elif not runtime and self.states[name] == 'masked':
            self.states[name] = 'static'
            changes.append(('unlink', '/etc/systemd/system/' + name, ''))
    time.sleep(self.delays.get('UnmaskUnitFiles', 0))
    return dbus.Array(changes, signature='(sss)')


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def Reload(self):
    self.reloads += 1
    time.sleep(self.delays.get('Reload', 0))


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def SetUnitFileState(self, name, state):
    # Exactly that state: a runtime mask is a link of its own, any other state has none.
    name = known(self, name)
    runtime = str(state) == 'masked-runtime'
    if runtime and not runtime_masked(self, name):
        os.symlink('/dev/null', runtime_link(self, name))
    elif not runtime and runtime_masked(self, name):
        os.unlink(runtime_link(self, name))
    self.states[name] = 'static' if runtime else str(state)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='u')
def Reloads(self):
    return dbus.UInt32(self.reloads)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='u')
def Unmasks(self):
    return dbus.UInt32(self.unmasks)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='u')
def Masks(self):
    return dbus.UInt32(self.masks)


@dbus.service.method(MOCK_IFACE, in_signature='sd', out_signature='')
def SetDelay(self, method, seconds):
    self.delays[str(method)] = float(seconds)


@dbus.service.method(MOCK_IFACE, in_signature='db', out_signature='')
def SetMaskLatency(self, seconds, busy):
    self.mask_latency = float(seconds)
    self.mask_busy = bool(busy)


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def FailMasks(self, fail):
    self.fail_masks = bool(fail)
