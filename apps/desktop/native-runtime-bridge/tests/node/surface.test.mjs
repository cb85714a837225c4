// The module surface as the daemon sees it, inside the zelkd stand-in running from a signed
// payload: which functions exist, how many arguments each takes, how string arguments are
// bounded, and the one Error every refusal becomes.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { Driver, makePayload, newHome, privateDir } from './lib/standin.mjs';

let root;
let driver;
before(() => {
  root = makePayload();
  driver = new Driver(root, newHome());
});

const report = async (name, ...args) => (await driver.refusal(name, ...args)).report;

test('the module exports the built functions in table order and loads in plain node as well', async () => {
  const names = [
    'runtimeSetup', 'runtimePrepare', 'runtimePublishReady', 'runtimeAssertCurrent', 'runtimeReadJournal',
    'runtimeWriteJournal', 'runtimeWriteSession', 'runtimeClose', 'runtimeSetDevice', 'runtimeRegisterSocket',
    'runtimeCloseSocket', 'runtimeAdmitRequest', 'runtimeAssertRequest', 'runtimeCloseRequest', 'runtimeAuthorizeBody',
    'runtimeWithRequest', 'runtimeWriteDeviceKeys', 'runtimeHandshake',
    'runtimeWriteToken', 'runtimeVerifyPrivate',
  ];
  const module = { exports: {} };
  process.dlopen(module, path.join(root, 'zelk_runtime_bridge.node'));
  assert.deepEqual(Object.keys(module.exports), names);
  for (const name of names) assert.equal(typeof module.exports[name], 'function');
});

test('every refusal is one Error with the stable code and the report in brackets', async () => {
  const refusal = await driver.refusal('runtimeAssertCurrent');
  assert.equal(refusal.code, 'runtime.bootstrap_unavailable');
  assert.equal(
    refusal.message,
    'Verified native runtime is unavailable. [op=runtimeAssertCurrent check=lease.absent class=runtime.unknown kind=PermissionDenied]',
  );
});

test('a wrong argument count is refused at call.arguments before anything runs', async () => {
  const cases = [
    ['runtimeClose', ['x']],
    ['runtimeSetup', []],
    ['runtimeSetup', ['{}', '{}']],
    ['runtimeAssertCurrent', ['']],
    ['runtimeHandshake', []],
    ['runtimeWriteDeviceKeys', ['a', 'b']],
  ];
  for (const [name, args] of cases) {
    assert.equal(await report(name, ...args), 'check=call.arguments class=runtime.unknown kind=PermissionDenied', name);
  }
});

test('a string argument is read up to 1 MiB of UTF-8; anything longer or not a string is refused unread', async () => {
  const plain = 'class=runtime.unknown kind=PermissionDenied';
  // Exactly 1 MiB (two-byte characters count twice) gets as far as the lease frame.
  assert.equal(await report('runtimeVerifyPrivate', 'é'.repeat(524288)), 'check=lease.absent ' + plain);
  assert.equal(await report('runtimeVerifyPrivate', 'a'.repeat(1048576)), 'check=lease.absent ' + plain);
  assert.equal(await report('runtimeVerifyPrivate', 'a'.repeat(1048577)), plain);
  assert.equal(await report('runtimeVerifyPrivate', 'é'.repeat(524288) + 'a'), plain);
  for (const value of [7, null, { home: '/x' }, ['a'], true]) {
    assert.equal(await report('runtimeVerifyPrivate', value), plain, JSON.stringify(value));
  }
});

test('argument records must be exactly one JSON record; a bad one is the plain refusal', async () => {
  const plain = 'class=runtime.unknown kind=PermissionDenied';
  const cases = [
    ['runtimePrepare', 'not json'],
    ['runtimePrepare', '{"home":"/x"} {}'],
    ['runtimePrepare', '{"home":"/x","extra":1}'],
    ['runtimePrepare', '{"home":"/x","home":"/y"}'],
    ['runtimePrepare', '{}'],
    ['runtimePublishReady', '{"endpoint":{"host":"127.0.0.1"}}'],
    ['runtimeSetup', '{"home":"/x","lifecycle":"sometimes"}'],
    // A downgrade confirmation names both versions, and none is named without one.
    ['runtimeSetup', '{"home":"/x","lifecycle":"desktop","allow_downgrade":false,"expect_registered":"2.0.0"}'],
    ['runtimeSetup', '{"home":"/x","lifecycle":"desktop","allow_downgrade":true,"expect_registered":"2.0.0"}'],
    ['runtimeSetup', '{"home":"/x","lifecycle":"desktop","allow_downgrade":true,"expect_installed":"1.0.0"}'],
  ];
  for (const [name, text] of cases) assert.equal(await report(name, text), plain, `${name} ${text}`);
});

test('the token record is never written through the bridge', async () => {
  assert.equal(await report('runtimeWriteToken', 'f'.repeat(64)), 'class=runtime.unknown kind=PermissionDenied');
  assert.equal(await report('runtimeWriteToken', ''), 'class=runtime.unknown kind=PermissionDenied');
});

test('functions that need the lease refuse before prepare, and close without a lease does nothing', async () => {
  for (const name of ['runtimeAssertCurrent', 'runtimeReadJournal']) {
    assert.equal(await report(name), 'check=lease.absent class=runtime.unknown kind=PermissionDenied', name);
  }
  for (const name of ['runtimeWriteJournal', 'runtimeWriteSession', 'runtimeWriteDeviceKeys']) {
    assert.equal(await report(name, '{}'), 'check=lease.absent class=runtime.unknown kind=PermissionDenied', name);
  }
  assert.equal(await driver.call('runtimeClose'), null);
  assert.equal(await driver.call('runtimeClose'), null);
});

test('a daemon executable not named zelkd can neither set up nor prepare', async () => {
  const dir = privateDir('renamed');
  const renamed = path.join(dir, 'zelkd.bin');
  fs.copyFileSync(path.join(root, 'zelkd'), renamed);
  fs.chmodSync(renamed, 0o755);
  fs.copyFileSync(path.join(root, 'zelk_runtime_bridge.node'), path.join(dir, 'zelk_runtime_bridge.node'));
  const place = newHome();
  const other = new Driver(null, place, { executable: renamed });
  try {
    const expected = 'check=payload.root class=runtime.unknown kind=PermissionDenied';
    assert.equal((await other.refusal('runtimePrepare', JSON.stringify({ home: place.home }))).report, expected);
    const setup = JSON.stringify({ home: place.home, lifecycle: 'desktop', allow_downgrade: false });
    assert.equal((await other.refusal('runtimeSetup', setup)).report, expected);
  } finally {
    await other.stop();
  }
});
