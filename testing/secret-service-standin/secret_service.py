#!/usr/bin/python3
'''Stand-in for the desktop Secret Service (org.freedesktop.secrets on the session bus).

Speaks the parts of the freedesktop Secret Service interface a client uses to find, read and
create items: Service.OpenSession ("plain" and the encrypted "dh-ietf1024-sha256-aes128-cbc-pkcs7":
the 1024-bit IETF group, HKDF-SHA256 to a 128-bit key, AES-128-CBC with PKCS#7 padding),
SearchItems, GetSecrets, ReadAlias, Lock; Collection.CreateItem and its properties; Item.GetSecret
and its properties; Session.Close; and org.freedesktop.DBus.Properties for every object. It keeps
everything in memory and can be put in states a real keyring cannot easily show (two unlocked
matches, a locked item in an unlocked collection, any stored bytes, a refused algorithm, a
creation that asks for a prompt).

Started with `dbus-run-session -- secret_service.py` (or on any session bus); once its name is
owned it writes "ready <pid> <bus address>" to the descriptor named by --report-fd (default:
standard output). It ends when its parent (dbus-run-session) does. Tests steer it through org.zelk.Test.SecretStandin at /org/freedesktop/secrets:

  Reset(s config)   the whole state, as JSON:
                      {"collection_locked": false, "no_default": false,
                       "refuse_algorithm": false, "create_prompt": false,
                       "items": [{"attributes": {...}, "secret_b64": "...", "locked": false,
                                  "label": "...", "content_type": "..."}]}
  Items() -> s      the items as that JSON list (secrets in base64)
  Calls() -> s      the JSON list of "Interface.Method" calls received since the last Reset
'''

import argparse
import base64
import json
import os
import secrets
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from gi.repository import GLib

BUS_NAME = 'org.freedesktop.secrets'
ROOT = '/org/freedesktop/secrets'
COLLECTION = ROOT + '/collection/login'
SERVICE_IFACE = 'org.freedesktop.Secret.Service'
COLLECTION_IFACE = 'org.freedesktop.Secret.Collection'
ITEM_IFACE = 'org.freedesktop.Secret.Item'
SESSION_IFACE = 'org.freedesktop.Secret.Session'
PROPS_IFACE = 'org.freedesktop.DBus.Properties'
TEST_IFACE = 'org.zelk.Test.SecretStandin'
DH_ALGORITHM = 'dh-ietf1024-sha256-aes128-cbc-pkcs7'

# The 1024-bit MODP group of RFC 2409 (the second Oakley group), generator 2.
PRIME = int(
    'FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD'
    'EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED'
    'EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF', 16)


def to_bytes(value, length=128):
    return value.to_bytes(length, 'big')


def error(name, message):
    return dbus.exceptions.DBusException(message, name=name)


class Properties(dbus.service.Object):
    '''An object with properties of one interface.'''

    interface = None

    def __init__(self, standin, path):
        self.standin = standin
        self.path = path
        dbus.service.Object.__init__(self, standin.bus, path)

    def properties(self):
        return {}

    @dbus.service.method(PROPS_IFACE, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        self.standin.note('Properties.Get')
        props = self.properties() if interface == self.interface else {}
        if name not in props:
            raise error('org.freedesktop.DBus.Error.UnknownProperty', name)
        return props[name]

    @dbus.service.method(PROPS_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        self.standin.note('Properties.GetAll')
        return dbus.Dictionary(self.properties() if interface == self.interface else {}, signature='sv')

    @dbus.service.method(PROPS_IFACE, in_signature='ssv', out_signature='')
    def Set(self, interface, name, value):
        raise error('org.freedesktop.DBus.Error.PropertyReadOnly', name)


class Session(Properties):
    interface = SESSION_IFACE

    def __init__(self, standin, path, key):
        Properties.__init__(self, standin, path)
        self.key = key  # None: plain

    def encode(self, plain, content_type):
        if self.key is None:
            return (dbus.ObjectPath(self.path), dbus.ByteArray(b''), dbus.ByteArray(plain), content_type)
        iv = secrets.token_bytes(16)
        padder = padding.PKCS7(128).padder()
        data = padder.update(plain) + padder.finalize()
        encryptor = Cipher(algorithms.AES(self.key), modes.CBC(iv)).encryptor()
        value = encryptor.update(data) + encryptor.finalize()
        return (dbus.ObjectPath(self.path), dbus.ByteArray(iv), dbus.ByteArray(value), content_type)

    def decode(self, secret):
        _, parameters, value, content_type = secret
        parameters, value = bytes(parameters), bytes(value)
        if self.key is None:
            return value, str(content_type)
        decryptor = Cipher(algorithms.AES(self.key), modes.CBC(parameters)).decryptor()
        data = decryptor.update(value) + decryptor.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        return unpadder.update(data) + unpadder.finalize(), str(content_type)

    @dbus.service.method(SESSION_IFACE, in_signature='', out_signature='')
    def Close(self):
        self.standin.note('Session.Close')
        self.remove_from_connection()


class Item(Properties):
    interface = ITEM_IFACE

    def __init__(self, standin, path, spec):
        Properties.__init__(self, standin, path)
        self.attributes = dict(spec.get('attributes', {}))
        self.secret = base64.b64decode(spec.get('secret_b64', ''))
        self.locked = bool(spec.get('locked', False))
        self.label = spec.get('label', '')
        self.content_type = spec.get('content_type', 'text/plain')

    def properties(self):
        return {
            'Locked': dbus.Boolean(self.locked),
            'Attributes': dbus.Dictionary(self.attributes, signature='ss'),
            'Label': dbus.String(self.label),
            'Created': dbus.UInt64(0),
            'Modified': dbus.UInt64(0),
        }

    def describe(self):
        return {'attributes': self.attributes, 'secret_b64': base64.b64encode(self.secret).decode(),
                'locked': self.locked, 'label': self.label, 'content_type': self.content_type}

    @dbus.service.method(ITEM_IFACE, in_signature='o', out_signature='(oayays)')
    def GetSecret(self, session):
        self.standin.note('Item.GetSecret')
        if self.locked:
            raise error('org.freedesktop.Secret.Error.IsLocked', 'the item is locked')
        return self.standin.session(session).encode(self.secret, self.content_type)


class Collection(Properties):
    interface = COLLECTION_IFACE

    def properties(self):
        return {
            'Items': dbus.Array([dbus.ObjectPath(i.path) for i in self.standin.items], signature='o'),
            'Label': dbus.String('Login'),
            'Locked': dbus.Boolean(self.standin.config.get('collection_locked', False)),
            'Created': dbus.UInt64(0),
            'Modified': dbus.UInt64(0),
        }

    @dbus.service.method(COLLECTION_IFACE, in_signature='a{sv}(oayays)b', out_signature='oo')
    def CreateItem(self, properties, secret, replace):
        self.standin.note('Collection.CreateItem')
        if self.standin.config.get('create_prompt'):
            return (dbus.ObjectPath('/'), dbus.ObjectPath(ROOT + '/prompt/1'))
        if self.standin.config.get('collection_locked'):
            raise error('org.freedesktop.Secret.Error.IsLocked', 'the collection is locked')
        plain, content_type = self.standin.session(secret[0]).decode(secret)
        item = self.standin.add_item({
            'attributes': {str(k): str(v) for k, v in properties.get(ITEM_IFACE + '.Attributes', {}).items()},
            'secret_b64': base64.b64encode(plain).decode(),
            'label': str(properties.get(ITEM_IFACE + '.Label', '')),
            'content_type': content_type,
        })
        return (dbus.ObjectPath(item.path), dbus.ObjectPath('/'))


class Service(Properties):
    interface = SERVICE_IFACE

    def properties(self):
        return {'Collections': dbus.Array([dbus.ObjectPath(COLLECTION)], signature='o')}

    @dbus.service.method(SERVICE_IFACE, in_signature='sv', out_signature='vo')
    def OpenSession(self, algorithm, value):
        self.standin.note('Service.OpenSession ' + algorithm)
        if algorithm == 'plain':
            session = self.standin.new_session(None)
            return (dbus.String('', variant_level=1), dbus.ObjectPath(session.path))
        if algorithm != DH_ALGORITHM or self.standin.config.get('refuse_algorithm'):
            raise error('org.freedesktop.DBus.Error.NotSupported', 'algorithm not supported')
        private = secrets.randbelow(PRIME - 3) + 2
        public = pow(2, private, PRIME)
        shared = pow(int.from_bytes(bytes(value), 'big'), private, PRIME)
        key = HKDF(algorithm=hashes.SHA256(), length=16, salt=None, info=b'').derive(to_bytes(shared))
        session = self.standin.new_session(key)
        return (dbus.ByteArray(to_bytes(public), variant_level=1), dbus.ObjectPath(session.path))

    @dbus.service.method(SERVICE_IFACE, in_signature='a{ss}', out_signature='aoao')
    def SearchItems(self, attributes):
        self.standin.note('Service.SearchItems')
        wanted = {str(k): str(v) for k, v in attributes.items()}
        matches = [i for i in self.standin.items if all(i.attributes.get(k) == v for k, v in wanted.items())]
        unlocked = [dbus.ObjectPath(i.path) for i in matches if not i.locked]
        locked = [dbus.ObjectPath(i.path) for i in matches if i.locked]
        return (dbus.Array(unlocked, signature='o'), dbus.Array(locked, signature='o'))

    @dbus.service.method(SERVICE_IFACE, in_signature='aoo', out_signature='a{o(oayays)}')
    def GetSecrets(self, items, session):
        self.standin.note('Service.GetSecrets')
        out = {}
        for path in items:
            item = self.standin.item(path)
            if item and not item.locked:
                out[dbus.ObjectPath(path)] = self.standin.session(session).encode(item.secret, item.content_type)
        return dbus.Dictionary(out, signature='o(oayays)')

    @dbus.service.method(SERVICE_IFACE, in_signature='s', out_signature='o')
    def ReadAlias(self, name):
        self.standin.note('Service.ReadAlias ' + name)
        if name == 'default' and not self.standin.config.get('no_default'):
            return dbus.ObjectPath(COLLECTION)
        return dbus.ObjectPath('/')

    @dbus.service.method(SERVICE_IFACE, in_signature='ao', out_signature='aoo')
    def Lock(self, objects):
        self.standin.note('Service.Lock')
        for path in objects:
            if path == COLLECTION:
                self.standin.config['collection_locked'] = True
                for item in self.standin.items:
                    item.locked = True
        return (dbus.Array(objects, signature='o'), dbus.ObjectPath('/'))

    @dbus.service.method(SERVICE_IFACE, in_signature='ao', out_signature='aoo')
    def Unlock(self, objects):
        # Unlocking needs the user: always a prompt, which a client must not raise.
        self.standin.note('Service.Unlock')
        return (dbus.Array([], signature='o'), dbus.ObjectPath(ROOT + '/prompt/1'))

    @dbus.service.method(TEST_IFACE, in_signature='s', out_signature='')
    def Reset(self, config):
        self.standin.reset(json.loads(config))

    @dbus.service.method(TEST_IFACE, in_signature='', out_signature='s')
    def Items(self):
        return json.dumps([i.describe() for i in self.standin.items])

    @dbus.service.method(TEST_IFACE, in_signature='', out_signature='s')
    def Calls(self):
        return json.dumps(self.standin.calls)


class Standin:
    def __init__(self, bus):
        self.bus = bus
        self.items = []
        self.sessions = {}
        self.calls = []
        self.config = {}
        self.counter = 0
        self.service = Service(self, ROOT)
        self.collection = Collection(self, COLLECTION)

    def note(self, call):
        self.calls.append(call)

    def next_id(self):
        self.counter += 1
        return self.counter

    def reset(self, config):
        for item in self.items:
            item.remove_from_connection()
        self.items = []
        self.calls = []
        self.config = dict(config)
        for spec in config.get('items', []):
            self.add_item(spec)

    def add_item(self, spec):
        item = Item(self, '%s/%d' % (COLLECTION, self.next_id()), spec)
        self.items.append(item)
        return item

    def item(self, path):
        return next((i for i in self.items if i.path == path), None)

    def new_session(self, key):
        session = Session(self, '%s/session/%d' % (ROOT, self.next_id()), key)
        self.sessions[session.path] = session
        return session

    def session(self, path):
        if path not in self.sessions:
            raise error('org.freedesktop.Secret.Error.NoSession', 'no such session')
        return self.sessions[path]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--report-fd', type=int, default=1)
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    standin = Standin(bus)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    with os.fdopen(args.report_fd, 'w', closefd=False) as report:
        report.write('ready %d %s\n' % (os.getpid(), os.environ.get('DBUS_SESSION_BUS_ADDRESS', '')))
        report.flush()
    loop = GLib.MainLoop()
    parent = os.getppid()

    def parent_alive():
        if os.getppid() != parent:
            loop.quit()
            return False
        return True

    GLib.timeout_add(200, parent_alive)
    loop.run()
    del name


if __name__ == '__main__':
    sys.exit(main())
