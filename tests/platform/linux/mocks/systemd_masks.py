'''systemd's manager on the system bus, as far as unit-file masks go: GetUnitFileState, MaskUnitFiles,
UnmaskUnitFiles and Reload for the units it knows (the sleep targets). On the mock interface:
SetUnitFileState to play somebody else's mask, Reloads and Unmasks to count those calls, FailMasks to
make the next mask calls fail, and SetDelay to make Reload or UnmaskUnitFiles take that long after they
acted, during which the manager answers nothing else, as systemd's does.

It also has service units as objects, as an administrator installs them: LoadUnit and GetUnit, and on
each unit object the Unit interface's LoadState, ActiveState and UnitFileState and the Service
interface's ExecStart. LoadUnit of a unit it does not have answers a unit whose LoadState is
"not-found", as systemd's does. On the mock interface: AddUnit (name, unit-file state, active state,
program), SetUnitStates (name, unit-file state, active state) and RemoveUnit.
'''

import time

import dbus

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
SYSTEM_BUS = True

UNITS = ['sleep.target', 'suspend.target', 'hibernate.target', 'hybrid-sleep.target']
UNIT_IFACE = 'org.freedesktop.systemd1.Unit'
SERVICE_IFACE = 'org.freedesktop.systemd1.Service'


def load(mock, _parameters):
    mock.states = {unit: 'static' for unit in UNITS}
    mock.reloads = 0
    mock.unmasks = 0
    mock.delays = {}
    mock.fail_masks = False
    mock.services = {}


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


def known(self, name):
    if str(name) not in self.states:
        raise dbus.exceptions.DBusException(f'Unit {name} not found.',
                                            name='org.freedesktop.systemd1.NoSuchUnit')
    return str(name)


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='s')
def GetUnitFileState(self, name):
    if self.services.get(str(name)) == 'loaded':
        return mockobject.objects[unit_path(str(name))].Get(UNIT_IFACE, 'UnitFileState')
    return self.states[known(self, name)]


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def LoadUnit(self, name):
    if str(name) in self.services:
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
