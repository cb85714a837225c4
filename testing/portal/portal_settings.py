'''Stand-in for the desktop portal's settings interface, as a python-dbusmock template.

Serves org.freedesktop.portal.Settings at /org/freedesktop/portal/desktop under the bus name
org.freedesktop.portal.Desktop on the session bus. "Read" answers the appearance colour scheme
wrapped in as many variant layers as asked (the portal itself wraps it twice). Tests steer it
through extra methods on dbusmock's org.freedesktop.DBus.Mock interface:

  SetColorScheme(u value, u layers, b announce)  the value Read answers; when announce is true
                                                 also emits SettingChanged for it
  SetReadError(s name)                           Read fails with this D-Bus error ("" clears it)
  SetReadDelay(u milliseconds)                   Read answers only after this long

Parameters (python3 -m dbusmock --template portal_settings.py -p '{"color-scheme": 1}'):
"color-scheme" (default 0) and "layers" (default 2).
'''

import time

import dbus

from dbusmock import MOCK_IFACE

SYSTEM_BUS = False
BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Settings'

APPEARANCE = 'org.freedesktop.appearance'
COLOR_SCHEME = 'color-scheme'


def _read(self, namespace, key):
    state = self.portal_state
    if state['delay_ms']:
        time.sleep(state['delay_ms'] / 1000.0)
    if state['error']:
        raise dbus.exceptions.DBusException('read refused by the test', name=state['error'])
    if (namespace, key) != (APPEARANCE, COLOR_SCHEME):
        raise dbus.exceptions.DBusException('Requested setting not found',
                                            name='org.freedesktop.portal.Error.NotFound')
    return dbus.UInt32(state['value'], variant_level=state['layers'])


def load(mock, parameters):
    mock.portal_state = {
        'value': int(parameters.get('color-scheme', 0)),
        'layers': int(parameters.get('layers', 2)),
        'error': '',
        'delay_ms': 0,
    }
    mock.AddMethod(MAIN_IFACE, 'Read', 'ss', 'v', _read)
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({'version': dbus.UInt32(1)}, signature='sv'))


@dbus.service.method(MOCK_IFACE, in_signature='uub', out_signature='')
def SetColorScheme(self, value, layers, announce):
    self.portal_state['value'] = int(value)
    self.portal_state['layers'] = int(layers)
    if announce:
        self.EmitSignal(MAIN_IFACE, 'SettingChanged', 'ssv',
                        [APPEARANCE, COLOR_SCHEME, dbus.UInt32(int(value), variant_level=1)])


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def SetReadError(self, name):
    self.portal_state['error'] = str(name)


@dbus.service.method(MOCK_IFACE, in_signature='u', out_signature='')
def SetReadDelay(self, milliseconds):
    self.portal_state['delay_ms'] = int(milliseconds)
