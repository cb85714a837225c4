// Admission refusals, each made by a real fixture: a home that was never set up, a payload that
// changed or moved, a descriptor of another home or a newer version, a second daemon on the same
// home, a lifecycle marker that does not fit, and a second lease in one process.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { Driver, localDir, makePayload, newHome, privateDir, runSetup } from './lib/standin.mjs';

let root;
before(() => {
  root = makePayload();
});

const prepareText = (place) => JSON.stringify({ home: place.home });

async function registered(payload = root, lifecycle = 'desktop') {
  const place = newHome();
  const setup = await runSetup(payload, place, { lifecycle });
  assert.equal(setup.code, 0, setup.stderr);
  return place;
}

// The report of a prepare refused in a fresh daemon from `payload`.
async function prepareReport(place, { payload = root, args = [] } = {}) {
  const driver = new Driver(payload, place, { args });
  try {
    return (await driver.refusal('runtimePrepare', prepareText(place))).report;
  } finally {
    await driver.stop();
  }
}

async function admitted(place, { payload = root, args = [] } = {}) {
  const driver = new Driver(payload, place, { args });
  const info = JSON.parse(await driver.call('runtimePrepare', prepareText(place)));
  return { driver, info };
}

test('a home without a registration is refused at admit.home or admit.descriptor', async () => {
  const missing = newHome();
  assert.equal(await prepareReport(missing), 'check=admit.home class=runtime.unknown os=2 kind=PermissionDenied');
  fs.mkdirSync(path.join(missing.home, 'local'), { recursive: true, mode: 0o700 });
  fs.chmodSync(missing.home, 0o700);
  assert.equal(await prepareReport(missing), 'check=admit.descriptor class=runtime.unknown kind=PermissionDenied');
});

test('a payload file that changed after signing is refused at admit.payload', async () => {
  const changed = makePayload();
  const place = await registered(changed);
  fs.appendFileSync(path.join(changed, 'lib', 'daemon.js'), '// changed\n');
  assert.equal(await prepareReport(place, { payload: changed }), 'check=admit.payload class=runtime.payload_tampered kind=PermissionDenied');
});

test('a payload moved after set-up no longer fits its registration', async () => {
  const parent = privateDir('moving');
  const first = makePayload({ at: path.join(parent, 'a') });
  const place = await registered(first);
  const moved = path.join(parent, 'b');
  fs.renameSync(first, moved);
  assert.equal(await prepareReport(place, { payload: moved }), 'check=admit.binding class=runtime.unknown kind=PermissionDenied');
  // Set up again from where it is now, it is admitted.
  assert.equal((await runSetup(moved, place)).code, 0);
  const d = JSON.parse(fs.readFileSync(path.join(localDir(place), 'runtime.json'), 'utf8'));
  assert.equal(d.manifest_path, path.join(moved, 'runtime-manifest.json'));
  const { driver } = await admitted(place, { payload: moved });
  await driver.stop();
});

test('a descriptor naming another home is refused as registered elsewhere', async () => {
  const a = await registered();
  const b = await registered();
  fs.copyFileSync(path.join(localDir(a), 'runtime.json'), path.join(localDir(b), 'runtime.json'));
  assert.equal(await prepareReport(b), 'check=admit.binding class=runtime.home_registered_elsewhere kind=PermissionDenied');
});

test('a home registered by a newer version refuses the older payload, naming both versions', async () => {
  const place = await registered();
  const older = makePayload({ version: '2.4.0' });
  assert.equal(
    await prepareReport(place, { payload: older }),
    'check=admit.binding class=runtime.downgrade_refused kind=PermissionDenied registered=2.4.1 installed=2.4.0',
  );
  // Set-up refuses the same downgrade unless it is confirmed with exactly these versions.
  const setup = await runSetup(older, place);
  assert.equal(setup.code, 1);
  assert.match(setup.stderr, /class=runtime\.downgrade_refused kind=PermissionDenied registered=2\.4\.1 installed=2\.4\.0/);
  const driver = new Driver(older, place);
  const confirm = (registeredVersion, installed) =>
    JSON.stringify({ home: place.home, lifecycle: 'desktop', allow_downgrade: true, expect_registered: registeredVersion, expect_installed: installed });
  assert.match((await driver.refusal('runtimeSetup', confirm('2.4.2', '2.4.0'))).report, /class=runtime\.downgrade_refused/);
  await driver.call('runtimeSetup', confirm('2.4.1', '2.4.0'));
  assert.equal(JSON.parse(fs.readFileSync(path.join(localDir(place), 'runtime.json'), 'utf8')).app_version, '2.4.0');
  await driver.call('runtimePrepare', prepareText(place));
  await driver.stop();
});

test('a second daemon on a home whose daemon holds the lease is refused at admit.lock', async () => {
  const place = await registered();
  const { driver } = await admitted(place);
  assert.equal(await prepareReport(place), 'check=admit.lock class=runtime.unknown os=11 kind=PermissionDenied');
  // Set-up is refused at once as well, and the running daemon keeps its lease.
  assert.equal((await runSetup(root, place)).code, 1);
  assert.equal(await driver.call('runtimeAssertCurrent'), null);
  await driver.stop();
});

test('the lifecycle marker must fit the registered lifecycle', async () => {
  const desktop = await registered();
  const manual = await registered(root, 'manual');
  const lifecycle = 'check=admit.lifecycle class=runtime.unknown kind=PermissionDenied';
  const cases = [
    [desktop, ['--zelk-internal=manual-start-v1'], lifecycle],
    [desktop, ['--zelk-internal=persistent-start-v1'], lifecycle],
    [manual, ['--zelk-internal=manual-start-v1', '--zelk-internal=manual-start-v1'], lifecycle],
    [manual, ['--zelk-internal=manual-start-v2'], lifecycle],
    [manual, ['--zelk-internal=service-start-v1'], lifecycle],
    [manual, ['--zelk-internal='], lifecycle],
  ];
  for (const [place, args, expected] of cases) assert.equal(await prepareReport(place, { args }), expected, args.join(' '));
  // A manual home is admitted with its marker or none, and an argument shorter than a marker is ignored.
  for (const args of [['--zelk-internal=manual-start-v1'], [], ['--zelk-internal']]) {
    const { driver } = await admitted(manual, { args });
    await driver.stop();
  }
  const { driver } = await admitted(desktop, { args: ['--zelk-internal'] });
  await driver.stop();
});

test('a persistent home needs its autostart unit, which cannot be found here', async () => {
  const place = await registered();
  for (const file of [path.join(localDir(place), 'runtime.json'), path.join(place.xdg, 'zelk', 'local', 'runtime.json')]) {
    const d = JSON.parse(fs.readFileSync(file, 'utf8'));
    d.lifecycle = 'persistent';
    fs.writeFileSync(file, JSON.stringify(d));
  }
  assert.equal(await prepareReport(place), 'check=admit.lifecycle class=runtime.unknown kind=PermissionDenied');
  assert.equal(
    await prepareReport(place, { args: ['--zelk-internal=persistent-start-v1'] }),
    'check=admit.autostart class=runtime.unknown kind=Unsupported',
  );
  // Registering it again would move its unit to this payload, which cannot be done here either.
  const again = await runSetup(root, place);
  assert.equal(again.code, 1);
  assert.match(again.stderr, /\[op=runtimeSetup class=runtime\.unknown kind=Unsupported\]/);
  // Set-up never turns a home persistent on request.
  const fresh = newHome();
  const setup = await runSetup(root, fresh, { lifecycle: 'persistent' });
  assert.equal(setup.code, 1);
  assert.ok(!fs.existsSync(path.join(fresh.home, 'local', 'runtime.json')));
});

test('one process holds one lease: a second home is refused at admit.lease', async () => {
  const a = await registered();
  const b = await registered();
  const { driver } = await admitted(a);
  assert.equal(
    (await driver.refusal('runtimePrepare', prepareText(b))).report,
    'check=admit.lease class=runtime.unknown kind=AlreadyExists',
  );
  assert.equal(await driver.call('runtimeAssertCurrent'), null);
  // The refused admission released its lock on the second home.
  const other = await admitted(b);
  await other.driver.stop();
  await driver.stop();
});
