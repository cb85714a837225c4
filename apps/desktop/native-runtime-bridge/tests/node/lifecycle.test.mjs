// A daemon's whole run through the module, from a signed payload: set-up, prepare, publish ready,
// handshakes, the home's secret records, and close; once through the serving stand-in over HTTP
// and once driven call by call.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { Driver, localDir, makePayload, modeOf, newHome, nonce, preparedDaemon, readJson, runSetup, serve } from './lib/standin.mjs';

let root;
before(() => {
  root = makePayload();
});

const plain = 'class=runtime.unknown kind=PermissionDenied';
const setupText = (place, extra = {}) =>
  JSON.stringify({ home: place.home, lifecycle: 'desktop', allow_downgrade: false, ...extra });

test('set-up registers the payload in the home and the registry home, and re-registering rewrites the same bytes', async () => {
  const place = newHome();
  const first = await runSetup(root, place);
  assert.equal(first.code, 0, first.stderr);
  const answer = JSON.parse(first.stdout);
  assert.deepEqual(Object.keys(answer), ['installId', 'registryFile']);
  assert.equal(answer.registryFile, path.join(place.xdg, 'zelk', 'local', 'runtime.json'));

  const descriptorFile = path.join(localDir(place), 'runtime.json');
  const bytes = fs.readFileSync(descriptorFile, 'utf8');
  assert.equal(bytes, fs.readFileSync(answer.registryFile, 'utf8'));
  assert.equal(modeOf(descriptorFile), 0o600);
  assert.equal(modeOf(place.home), 0o700);
  const d = JSON.parse(bytes);
  assert.deepEqual(Object.keys(d), [
    'schema', 'install_id', 'app_version', 'target', 'manifest_path', 'manifest_sha256', 'home', 'protocol',
    'auth_protocol', 'lifecycle',
  ]);
  assert.equal(d.install_id, answer.installId);
  assert.equal(d.home, place.home);
  assert.equal(d.manifest_path, path.join(root, 'runtime-manifest.json'));
  assert.equal(d.app_version, '2.4.1');
  assert.equal(d.lifecycle, 'desktop');
  assert.ok(!bytes.endsWith('\n'));

  const again = await runSetup(root, place);
  assert.equal(again.code, 0, again.stderr);
  assert.equal(JSON.parse(again.stdout).installId, answer.installId);
  assert.equal(fs.readFileSync(descriptorFile, 'utf8'), bytes);
});

test('the first set-up reports the install id of an earlier sign-in journal as orphaned', async () => {
  const place = newHome();
  const orphan = '0f8fad5b-d9cb-469f-a165-70867728950e';
  fs.mkdirSync(path.join(place.home, 'cloud'), { recursive: true, mode: 0o700 });
  fs.chmodSync(place.home, 0o700);
  fs.writeFileSync(path.join(place.home, 'cloud', 'auth-pending.json'), JSON.stringify({ install_id: orphan }), { mode: 0o600 });
  const driver = new Driver(root, place);
  const answer = JSON.parse(await driver.call('runtimeSetup', setupText(place)));
  assert.deepEqual(Object.keys(answer), ['installId', 'orphanedInstallId', 'registryFile']);
  assert.equal(answer.orphanedInstallId, orphan);
  assert.notEqual(answer.installId, orphan);
  await driver.stop();
});

test('the serving stand-in: token and pid files, health, handshake and shutdown over HTTP, then a clean close', async () => {
  const place = newHome();
  assert.equal((await runSetup(root, place)).code, 0);
  const daemon = await serve(root, place);
  assert.match(fs.readFileSync(path.join(place.home, 'zelkd.token'), 'utf8'), /^[0-9a-f]{64}\n$/);
  assert.equal(modeOf(path.join(place.home, 'zelkd.token')), 0o600);
  assert.equal(daemon.pid.host, '127.0.0.1');
  assert.equal(daemon.pid.version, '2.4.1');

  const instance = readJson(path.join(localDir(place), 'runtime-instance.json'));
  assert.equal(instance.pid, daemon.child.pid);
  assert.deepEqual(instance.endpoint, { host: '127.0.0.1', port: daemon.pid.port });

  const health = await fetch(`${daemon.base}/v1/health`);
  assert.deepEqual(await health.json(), { ok: true, version: '2.4.1', pid: daemon.child.pid });

  const n = nonce();
  const headers = { authorization: `Bearer ${daemon.token}`, 'content-type': 'application/json' };
  const body = JSON.stringify({ nonce: n, protocol: 'zelk-runtime/v1' });
  const refused = await fetch(`${daemon.base}/v1/runtime/handshake`, { method: 'POST', body, headers: { 'content-type': 'application/json' } });
  assert.equal(refused.status, 401);
  const handshake = await fetch(`${daemon.base}/v1/runtime/handshake`, { method: 'POST', body, headers });
  assert.equal(handshake.status, 200);
  const answer = await handshake.json();
  assert.equal(answer.nonce, n);
  assert.equal(answer.generation, instance.generation);
  assert.equal(answer.pid, daemon.child.pid);

  const stop = await fetch(`${daemon.base}/v1/daemon/shutdown`, { method: 'POST', body: '{}', headers });
  assert.equal(stop.status, 202);
  assert.deepEqual(await stop.json(), { stopping: 0 });
  const end = await daemon.exited;
  assert.equal(end.code, 0, end.stderr);
  assert.ok(!fs.existsSync(path.join(localDir(place), 'runtime-instance.json')));
  assert.ok(!fs.existsSync(path.join(place.home, 'zelkd.pid')));

  // The lease went with the process: the home can be prepared again at once.
  const next = await serve(root, place);
  next.child.kill('SIGTERM');
  assert.equal((await next.exited).code, 0);
});

test('the launch record keeps the arguments and the environment the daemon was given', async () => {
  const place = newHome();
  assert.equal((await runSetup(root, place, { env: { ZELK_APP_VERSION: '2.4.1' } })).code, 0);
  const daemon = await serve(root, place, { env: { ZELK_CRASH_REPORTS: '0' } });
  daemon.child.kill('SIGTERM');
  await daemon.exited;
  const launches = fs
    .readFileSync(path.join(place.home, 'zelkd-standin-launches.jsonl'), 'utf8')
    .trim()
    .split('\n')
    .map((l) => JSON.parse(l));
  assert.deepEqual(launches.map((l) => l.mode), ['setup', 'serve']);
  assert.deepEqual(launches[0].argv, ['--runtime-setup', '--lifecycle', 'desktop', '--home', place.home]);
  assert.equal(launches[0].env.ZELK_APP_VERSION, '2.4.1');
  assert.deepEqual(launches[1].argv, ['--home', place.home, '--port', '0', '--host', '127.0.0.1', '--quiet']);
  assert.equal(launches[1].env.ZELK_CRASH_REPORTS, '0');
});

test('driven call by call: handshake, the secret records, then close withdraws the record and the lease', async () => {
  const place = newHome();
  const { driver, info, port } = await preparedDaemon(root, place);
  assert.deepEqual(Object.keys(info), ['installId', 'canonicalHome', 'generation']);
  assert.equal(info.canonicalHome, place.home);

  const instanceFile = path.join(localDir(place), 'runtime-instance.json');
  const instanceText = fs.readFileSync(instanceFile, 'utf8');
  const instance = JSON.parse(instanceText);
  assert.deepEqual(Object.keys(instance), [
    'schema', 'install_id', 'generation', 'pid', 'started_at', 'process_start', 'endpoint', 'daemon_sha256',
  ]);
  assert.equal(instance.schema, 'zelk-runtime-instance/v1');
  assert.equal(instance.generation, info.generation);
  assert.equal(instance.install_id, info.installId);
  assert.match(instance.started_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z$/);
  assert.equal(instance.process_start.os, 'linux');
  assert.deepEqual(instance.endpoint, { host: '127.0.0.1', port });
  assert.equal(instance.daemon_sha256, readJson(path.join(root, 'runtime-manifest.json')).daemon.sha256);
  assert.equal(modeOf(instanceFile), 0o600);

  const n = nonce();
  const answerText = await driver.call('runtimeHandshake', n);
  const answer = JSON.parse(answerText);
  const keys = Object.keys(answer);
  assert.deepEqual(keys, [...keys].sort());
  assert.equal(keys.length, 13);
  assert.deepEqual(answer.capabilities, [
    'auth.loopback', 'auth.device_code', 'auth.install', 'engine.status', 'engine.install', 'engine.ticket',
    'profiles.managed', 'automation.scoped',
  ]);
  assert.equal(answer.nonce, n);
  assert.equal(answer.engine_ticket, 'zelk-launch/v1');
  assert.equal(answer.home, place.home);
  assert.equal(answer.lifecycle, 'desktop');

  // The secret records: none to start with, then each written into its own folder.
  fs.mkdirSync(path.join(place.home, 'cloud'), { mode: 0o700 });
  fs.mkdirSync(path.join(place.home, 'device'), { mode: 0o700 });
  assert.equal(await driver.call('runtimeReadJournal'), null);
  await driver.call('runtimeWriteJournal', '{"journal":1}');
  assert.equal(await driver.call('runtimeReadJournal'), '{"journal":1}');
  const session = 's'.repeat(1048576);
  await driver.call('runtimeWriteSession', session);
  assert.equal(fs.readFileSync(path.join(place.home, 'cloud', 'session.json'), 'utf8'), session);
  assert.ok(!fs.existsSync(path.join(place.home, 'device', 'session.json')));
  await driver.call('runtimeWriteDeviceKeys', 'k'.repeat(16384));
  const keysFile = path.join(place.home, 'device', 'keys.json');
  assert.equal(fs.readFileSync(keysFile, 'utf8').length, 16384);
  for (const file of ['cloud/auth-pending.json', 'cloud/session.json', 'device/keys.json'])
    assert.equal(modeOf(path.join(place.home, file)), 0o600, file);
  assert.deepEqual(fs.readdirSync(path.join(place.home, 'cloud')).sort(), ['auth-pending.json', 'session.json']);

  // The bounds are inclusive; a refused write leaves the record as it was.
  const bounds = 'check=record.device_keys class=runtime.unknown kind=InvalidInput';
  assert.equal((await driver.refusal('runtimeWriteDeviceKeys', 'k'.repeat(16385))).report, bounds);
  assert.equal((await driver.refusal('runtimeWriteJournal', '')).report, 'check=record.journal class=runtime.unknown kind=InvalidInput');
  assert.equal(await driver.call('runtimeReadJournal'), '{"journal":1}');
  assert.equal((await driver.refusal('runtimeWriteSession', '')).report, 'check=record.session class=runtime.unknown kind=InvalidInput');

  assert.equal(await driver.call('runtimeClose'), null);
  assert.ok(!fs.existsSync(instanceFile));
  assert.equal(await driver.call('runtimeClose'), null);
  assert.equal((await driver.refusal('runtimeAssertCurrent')).report, 'check=lease.absent ' + plain);
  // The lock went with the lease: another daemon is admitted at once.
  const other = new Driver(root, place);
  await other.call('runtimePrepare', JSON.stringify({ home: place.home }));
  await other.stop();
  await driver.stop();
});

test('the secret records refuse a missing folder, an empty journal and a token write', async () => {
  const place = newHome();
  const { driver } = await preparedDaemon(root, place, { publish: false });
  assert.equal((await driver.refusal('runtimeReadJournal')).report, 'check=home.cloud class=runtime.unknown os=2 kind=NotFound');
  assert.equal((await driver.refusal('runtimeWriteDeviceKeys', 'k')).report, 'check=home.device class=runtime.unknown os=2 kind=NotFound');
  fs.mkdirSync(path.join(place.home, 'cloud'), { mode: 0o755 });
  assert.equal(
    (await driver.refusal('runtimeWriteSession', 's')).report,
    'check=home.cloud class=runtime.unknown kind=PermissionDenied',
  );
  fs.chmodSync(path.join(place.home, 'cloud'), 0o700);
  fs.writeFileSync(path.join(place.home, 'cloud', 'auth-pending.json'), '', { mode: 0o600 });
  assert.equal((await driver.refusal('runtimeReadJournal')).report, 'check=record.journal class=runtime.unknown kind=InvalidData');
  assert.equal((await driver.refusal('runtimeWriteToken', 'x')).report, plain);
  // None of these touched the lease.
  assert.equal(await driver.call('runtimeAssertCurrent'), null);
  await driver.stop();
});
