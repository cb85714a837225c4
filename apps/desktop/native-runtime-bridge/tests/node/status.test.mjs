// Runtime status and stop of a registered home, asked from a second process of the same payload
// (a driver of the zelkd stand-in) while the stand-in serves, or prepares without publishing, in
// another process: the daemon under test could not answer its own handshake.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { Driver, localDir, makePayload, newHome, preparedDaemon, readJson, runSetup, serve } from './lib/standin.mjs';

let root;
const drivers = [];
before(() => {
  root = makePayload();
});
after(async () => {
  for (const d of drivers) await d.stop();
});

const home = (place) => JSON.stringify({ home: place.home });
const plain = 'class=runtime.unknown kind=PermissionDenied';

async function registered() {
  const place = newHome();
  const setup = await runSetup(root, place);
  assert.equal(setup.code, 0, setup.stderr);
  return place;
}

function asker(place) {
  const d = new Driver(root, place);
  drivers.push(d);
  return d;
}

const control = (place, switches) =>
  fs.writeFileSync(path.join(place.home, 'zelkd-standin-control.json'), JSON.stringify(switches));

test('stopped, running and stopped again, with the endpoint and generation of the attested daemon', async () => {
  const place = await registered();
  const ask = asker(place);
  const descriptor = readJson(path.join(localDir(place), 'runtime.json'));
  const stopped = await ask.call('runtimeStatus', home(place));
  assert.equal(
    stopped,
    JSON.stringify({ canonicalHome: place.home, endpoint: null, generation: null, installId: descriptor.install_id,
      lifecycle: 'desktop', state: 'stopped' }),
  );
  // Stop of a stopped home sends nothing.
  assert.equal(await ask.call('runtimeStop', home(place)), '{"stopped":true}');

  const daemon = await serve(root, place);
  const instance = readJson(path.join(localDir(place), 'runtime-instance.json'));
  const running = JSON.parse(await ask.call('runtimeStatus', home(place)));
  assert.deepEqual(Object.keys(running), ['canonicalHome', 'endpoint', 'generation', 'installId', 'lifecycle', 'state']);
  assert.equal(running.state, 'running');
  assert.equal(running.endpoint, `http://127.0.0.1:${daemon.pid.port}`);
  assert.equal(running.generation, instance.generation);
  assert.equal(running.installId, descriptor.install_id);

  assert.equal(await ask.call('runtimeStop', home(place)), '{"stopped":true}');
  const end = await daemon.exited;
  assert.equal(end.code, 0, end.stderr);
  assert.equal(JSON.parse(await ask.call('runtimeStatus', home(place))).state, 'stopped');
});

test('a daemon between admission and publish-ready is not ready, and cannot be stopped by discovery', async () => {
  const place = await registered();
  const { driver } = await preparedDaemon(root, place, { publish: false });
  drivers.push(driver);
  const ask = asker(place);
  assert.equal(await ask.call('runtimeStatus', home(place)), '{"state":"not_ready"}');
  const refused = await ask.refusal('runtimeStop', home(place));
  assert.equal(refused.code, 'runtime.bootstrap_unavailable');
  assert.equal(fs.existsSync(path.join(localDir(place), 'runtime-instance.json')), false);
});

test('a daemon that drops the connection while it exits is stopped', async () => {
  const place = await registered();
  const daemon = await serve(root, place);
  control(place, { shutdown: 'drop' });
  assert.equal(await asker(place).call('runtimeStop', home(place)), '{"stopped":true}');
  assert.equal((await daemon.exited).code, 0);
});

test('a daemon that ignores the request is left running after the 12-second wait', async () => {
  const place = await registered();
  const daemon = await serve(root, place);
  control(place, { shutdown: 'ignore' });
  const started = Date.now();
  const refused = await asker(place).refusal('runtimeStop', home(place));
  const took = Date.now() - started;
  assert.equal(refused.report, plain);
  assert.ok(took >= 12000, `gave up after ${took} ms`);
  assert.equal(daemon.child.exitCode, null, 'nothing was killed');
  daemon.child.kill('SIGTERM');
  await daemon.exited;
});

test('a persistent home whose unit is not configured has no status, even while its daemon runs', async () => {
  const place = await registered();
  const daemon = await serve(root, place);
  for (const file of [path.join(localDir(place), 'runtime.json'), path.join(place.xdg, 'zelk', 'local', 'runtime.json')]) {
    const d = JSON.parse(fs.readFileSync(file, 'utf8'));
    d.lifecycle = 'persistent';
    fs.writeFileSync(file, JSON.stringify(d));
  }
  const refused = await asker(place).refusal('runtimeStatus', home(place));
  assert.equal(refused.report, 'class=runtime.unknown kind=InvalidData');
  daemon.child.kill('SIGTERM');
  await daemon.exited;
});

test('a home that is not registered to this installation gets no status', async () => {
  const place = await registered();
  const other = newHome();
  fs.mkdirSync(other.home, { mode: 0o700 });
  fs.mkdirSync(path.join(other.home, 'local'), { mode: 0o700 });
  const refused = await asker(other).refusal('runtimeStatus', home(other));
  assert.equal(refused.code, 'runtime.bootstrap_unavailable');
  assert.ok(place);
});
