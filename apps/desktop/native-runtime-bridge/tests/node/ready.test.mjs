// Publishing the running instance, the handshake and close: which endpoints and listeners are
// accepted, what a refused publish leaves on disk, the nonce rules, and which record close removes.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import crypto from 'node:crypto';

import { localDir, makePayload, newHome, nonce, preparedDaemon } from './lib/standin.mjs';

let root;
before(() => {
  root = makePayload();
});

const plain = 'class=runtime.unknown kind=PermissionDenied';
const ready = (host, port) => JSON.stringify({ endpoint: { host, port } });
const instanceFile = (place) => path.join(localDir(place), 'runtime-instance.json');

test('only 127.0.0.1 or ::1 with a port are endpoints, refused before the lease is looked at', async () => {
  const place = newHome();
  const { driver } = await preparedDaemon(root, place, { publish: false });
  for (const [host, port] of [['localhost', 8080], ['127.0.0.2', 8080], ['[::1]', 8080], ['127.0.0.1', 0], ['::1', 0], ['0.0.0.0', 8080]]) {
    assert.equal((await driver.refusal('runtimePublishReady', ready(host, port))).report, 'check=ready.endpoint ' + plain, `${host} ${port}`);
  }
  // The same refusal without any lease at all shows that nothing was locked first.
  await driver.call('runtimeClose');
  assert.equal((await driver.refusal('runtimePublishReady', ready('localhost', 1))).report, 'check=ready.endpoint ' + plain);
  await driver.stop();
});

test('a port this process does not listen on is refused at ready.listener and writes nothing', async () => {
  const place = newHome();
  const { driver } = await preparedDaemon(root, place, { publish: false });
  const stranger = net.createServer();
  await new Promise((r) => stranger.listen(0, '127.0.0.1', r));
  try {
    assert.equal((await driver.refusal('runtimePublishReady', ready('127.0.0.1', stranger.address().port))).report, 'check=ready.listener ' + plain);
    const mine = await driver.listen('127.0.0.1');
    assert.equal((await driver.refusal('runtimePublishReady', ready('::1', mine))).report, 'check=ready.listener ' + plain);
    assert.ok(!fs.existsSync(instanceFile(place)));
    // The lease was not revoked by any of this.
    await driver.call('runtimePublishReady', ready('127.0.0.1', mine));
    assert.equal((await driver.refusal('runtimePublishReady', ready('127.0.0.1', mine))).report, 'check=ready.published ' + plain);
  } finally {
    stranger.close();
  }
  await driver.stop();
});

test('an IPv6 loopback listener can be published', async () => {
  const place = newHome();
  const { driver } = await preparedDaemon(root, place, { publish: false });
  const port = await driver.listen('::1');
  await driver.call('runtimePublishReady', ready('::1', port));
  assert.deepEqual(JSON.parse(fs.readFileSync(instanceFile(place), 'utf8')).endpoint, { host: '::1', port });
  await driver.stop();
});

test('a record that cannot be replaced is refused at ready.instance and nothing is stored in the lease', async () => {
  const place = newHome();
  const { driver } = await preparedDaemon(root, place, { publish: false });
  const port = await driver.listen();
  fs.mkdirSync(instanceFile(place), { mode: 0o700 });
  assert.equal((await driver.refusal('runtimePublishReady', ready('127.0.0.1', port))).report, 'check=ready.instance ' + plain);
  assert.equal((await driver.refusal('runtimeHandshake', nonce())).report, plain);
  fs.rmdirSync(instanceFile(place));
  await driver.call('runtimePublishReady', ready('127.0.0.1', port));
  await driver.call('runtimeHandshake', nonce());
  await driver.stop();
});

test('a nonce is the canonical unpadded base64url text of exactly 32 bytes', async () => {
  const place = newHome();
  const { driver } = await preparedDaemon(root, place, { publish: false });
  // Before publish-ready even a good nonce is refused.
  assert.equal((await driver.refusal('runtimeHandshake', nonce())).report, plain);
  const port = await driver.listen();
  await driver.call('runtimePublishReady', ready('127.0.0.1', port));

  const good = nonce();
  // The last character carries two padding bits, which must be zero.
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
  const trailing = good.slice(0, -1) + alphabet[alphabet.indexOf(good.at(-1)) | 1];
  const bad = [
    trailing,
    crypto.randomBytes(32).toString('base64'),
    good + '=',
    good.slice(0, 10) + '+' + good.slice(11),
    good.slice(0, 10) + '/' + good.slice(11),
    nonce(31),
    nonce(33),
    '',
    good.slice(0, 42),
  ];
  for (const n of bad) assert.equal((await driver.refusal('runtimeHandshake', n)).report, plain, n);
  assert.equal(JSON.parse(await driver.call('runtimeHandshake', good)).nonce, good);
  // None of the refusals touched the lease.
  assert.equal(await driver.call('runtimeAssertCurrent'), null);
  await driver.stop();
});

test('close leaves a record of another generation in place and still releases the lease', async () => {
  const place = newHome();
  const { driver, info } = await preparedDaemon(root, place);
  await driver.call('runtimeClose');
  const stranger = { schema: 'zelk-runtime-instance/v1', generation: '5b1f63a8-8d8e-4c64-9b4c-3a0e6d1c2f10' };
  fs.writeFileSync(instanceFile(place), JSON.stringify(stranger), { mode: 0o600 });

  const { driver: second, info: secondInfo } = await preparedDaemon(root, place, { publish: false });
  assert.notEqual(secondInfo.generation, info.generation);
  assert.equal(await second.call('runtimeClose'), null);
  assert.deepEqual(JSON.parse(fs.readFileSync(instanceFile(place), 'utf8')), stranger);
  // A record of another schema is an error of close, but the lease is released all the same.
  const { driver: third } = await preparedDaemon(root, place, { publish: false });
  fs.writeFileSync(instanceFile(place), JSON.stringify({ schema: 'other', generation: 'x' }), { mode: 0o600 });
  assert.equal((await third.refusal('runtimeClose')).report, 'class=runtime.unknown kind=InvalidData');
  assert.equal((await third.refusal('runtimeAssertCurrent')).report, 'check=lease.absent ' + plain);
  await third.stop();
  await second.stop();
  await driver.stop();
});
