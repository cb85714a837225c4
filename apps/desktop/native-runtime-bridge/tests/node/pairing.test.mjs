// The pairing functions of the module inside the zelkd stand-in: argument counts, what they do
// before prepare and after it, the device rules, and the socket registry.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';

import { Driver, makePayload, newHome, preparedDaemon } from './lib/standin.mjs';

const plain = 'class=runtime.unknown kind=PermissionDenied';
let root;
before(() => {
  root = makePayload();
});

const device = (changes = {}) =>
  JSON.stringify({
    device_id: 'ABCDEFGHIJKLMNOPQRSTUVWXYZ',
    sign_pub: Buffer.alloc(32, 1).toString('base64'),
    kx_pub: Buffer.alloc(32, 2).toString('base64'),
    hw_hash: 'a'.repeat(64),
    platform: 'linux',
    app_version: '2.4.1',
    ...changes,
  });
const endpoints = (local, remote) =>
  JSON.stringify({ local: { host: '127.0.0.1', port: local }, remote: { host: '127.0.0.1', port: remote } });

test('argument counts: runtimeWithRequest names no step, the others call.arguments', async () => {
  const driver = new Driver(root, newHome());
  for (const [name, args] of [
    ['runtimeSetDevice', []],
    ['runtimeRegisterSocket', ['a', 'b']],
    ['runtimeAdmitRequest', []],
    ['runtimeAuthorizeBody', ['a', 'b']],
  ]) {
    assert.equal((await driver.refusal(name, ...args)).report, 'check=call.arguments ' + plain, name);
  }
  assert.equal((await driver.refusal('runtimeWithRequest', 'handle')).report, plain);
  assert.equal((await driver.refusal('runtimeWithRequest', 'a', 'b', 'c')).report, plain);
  await driver.stop();
});

test('before prepare nothing pairs, and closing is always harmless', async () => {
  const driver = new Driver(root, newHome());
  assert.equal((await driver.refusal('runtimeSetDevice', device())).report, plain);
  assert.equal((await driver.refusal('runtimeRegisterSocket', endpoints(27100, 40000))).report, plain);
  assert.equal((await driver.refusal('runtimeAdmitRequest', '{}')).report, plain);
  assert.equal(await driver.call('runtimeCloseSocket', 'anything'), null);
  assert.equal(await driver.call('runtimeCloseRequest', 'anything'), null);
  await driver.stop();
});

test('after prepare: the device must be this version and well formed; sockets register once', async () => {
  const { driver, port } = await preparedDaemon(root, newHome());
  for (const bad of [device({ app_version: '2.4.2' }), device({ platform: 'Linux' }), device({ hw_hash: 'A'.repeat(64) }), '[]']) {
    assert.equal((await driver.refusal('runtimeSetDevice', bad)).report, plain, bad);
  }
  assert.equal(await driver.call('runtimeSetDevice', device()), null);
  assert.equal(await driver.call('runtimeSetDevice', device()), null);

  const handle = await driver.call('runtimeRegisterSocket', endpoints(port, 40000));
  assert.match(handle, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal((await driver.refusal('runtimeRegisterSocket', endpoints(port, 40000))).report, plain);
  assert.equal(await driver.call('runtimeCloseSocket', handle), null);
  assert.notEqual(await driver.call('runtimeRegisterSocket', endpoints(port, 40000)), handle);

  // No permit was issued, so nothing is admitted, asserted or authorised.
  const admit = JSON.stringify({ socket: handle, permit: handle, method: 'POST', path: '/v1/licence/session', contentLength: '2' });
  assert.equal((await driver.refusal('runtimeAdmitRequest', admit)).report, plain);
  assert.equal((await driver.refusal('runtimeAssertRequest', handle)).report, plain);
  assert.equal((await driver.refusal('runtimeAuthorizeBody', JSON.stringify({ handle, sha: 'a'.repeat(64) }))).report, plain);

  // Close stops pairing: registering is refused from then on.
  assert.equal(await driver.call('runtimeClose'), null);
  assert.equal((await driver.refusal('runtimeRegisterSocket', endpoints(port, 40001))).report, plain);
  await driver.stop();
});
