// The lease re-check: every lease operation after prepare compares the payload, the home, its
// lock file and its records with what admission proved, and the first difference revokes the
// lease for good. Each case changes one thing on disk under a daemon that holds the lease.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { Driver, localDir, makePayload, newHome, preparedDaemon } from './lib/standin.mjs';

let root;
before(() => {
  root = makePayload();
});

const revoked = 'check=lease.revoked class=runtime.unknown kind=PermissionDenied';

// A daemon holding the lease on a fresh home; `change` alters the home, then the next lease
// operation must give `expected`, and every later one "lease.revoked".
async function revokedBy(change, expected, { publish = true, payload = root } = {}) {
  const place = newHome();
  const { driver } = await preparedDaemon(payload, place, { publish });
  assert.equal(await driver.call('runtimeAssertCurrent'), null);
  await change(place);
  assert.equal((await driver.refusal('runtimeAssertCurrent')).report, expected);
  assert.equal((await driver.refusal('runtimeVerifyPrivate', 'anything')).report, revoked);
  assert.equal((await driver.refusal('runtimeHandshake', 'A'.repeat(43))).report, revoked);
  return { driver, place };
}

test('a removed lock file revokes the lease, and the re-check does not make a new one', async () => {
  const lockFile = (place) => path.join(localDir(place), 'runtime.lock');
  const { driver, place } = await revokedBy(
    (p) => fs.rmSync(lockFile(p)),
    'check=lease.lock class=runtime.unknown os=2 kind=NotFound',
  );
  // Had the re-check created runtime.lock, a second daemon could lock that fresh file and be
  // admitted beside this one; it stays absent until someone else creates it.
  assert.ok(!fs.existsSync(lockFile(place)));
  await driver.call('runtimeAssertCurrent').catch(() => {});
  assert.ok(!fs.existsSync(lockFile(place)));
  // Close still releases the revoked lease and withdraws its record.
  assert.equal(await driver.call('runtimeClose'), null);
  assert.ok(!fs.existsSync(path.join(localDir(place), 'runtime-instance.json')));
  await driver.stop();
});

test('a replaced lock file revokes the lease, also after the first file is put back', async () => {
  const { driver } = await revokedBy((place) => {
    const lock = path.join(localDir(place), 'runtime.lock');
    fs.renameSync(lock, `${lock}.old`);
    fs.writeFileSync(lock, '', { mode: 0o600 });
  }, 'check=lease.lock class=runtime.unknown kind=PermissionDenied');
  await driver.stop();

  const { driver: second, place } = await revokedBy((p) => {
    const lock = path.join(localDir(p), 'runtime.lock');
    fs.renameSync(lock, `${lock}.old`);
    fs.writeFileSync(lock, '', { mode: 0o600 });
  }, 'check=lease.lock class=runtime.unknown kind=PermissionDenied');
  const lock = path.join(localDir(place), 'runtime.lock');
  fs.renameSync(`${lock}.old`, lock);
  assert.equal((await second.refusal('runtimeAssertCurrent')).report, revoked);
  await second.stop();
});

test('a changed, missing or unreadable descriptor revokes the lease at lease.descriptor', async () => {
  const descriptor = (place) => path.join(localDir(place), 'runtime.json');
  const cases = [
    [
      (p) => {
        const d = JSON.parse(fs.readFileSync(descriptor(p), 'utf8'));
        d.lifecycle = 'manual';
        fs.writeFileSync(descriptor(p), JSON.stringify(d));
      },
      'check=lease.descriptor class=runtime.unknown kind=PermissionDenied',
    ],
    [(p) => fs.rmSync(descriptor(p)), 'check=lease.descriptor class=runtime.unknown kind=PermissionDenied'],
    [(p) => fs.writeFileSync(descriptor(p), '{"schema":'), 'check=lease.descriptor class=runtime.unknown kind=PermissionDenied'],
    [(p) => fs.chmodSync(descriptor(p), 0o644), 'check=lease.descriptor class=runtime.unknown kind=PermissionDenied'],
  ];
  for (const [change, expected] of cases) {
    const { driver } = await revokedBy(change, expected);
    await driver.stop();
  }
});

test('the running-instance record is compared only once it was published', async () => {
  const instance = (place) => path.join(localDir(place), 'runtime-instance.json');
  const { driver } = await revokedBy((p) => fs.rmSync(instance(p)), 'check=lease.instance class=runtime.unknown kind=PermissionDenied');
  await driver.stop();
  const { driver: edited } = await revokedBy((p) => {
    const record = JSON.parse(fs.readFileSync(instance(p), 'utf8'));
    record.pid += 1;
    fs.writeFileSync(instance(p), JSON.stringify(record));
  }, 'check=lease.instance class=runtime.unknown kind=PermissionDenied');
  await edited.stop();

  // Before publish-ready its absence, or a stranger's record, is not looked at.
  const place = newHome();
  const { driver: unpublished } = await preparedDaemon(root, place, { publish: false });
  fs.writeFileSync(instance(place), '{"schema":"zelk-runtime-instance/v1","generation":"other"}', { mode: 0o600 });
  assert.equal(await unpublished.call('runtimeAssertCurrent'), null);
  await unpublished.stop();
});

test('a home that is no longer private, or a changed payload, revokes the lease', async () => {
  const { driver } = await revokedBy((p) => fs.chmodSync(p.home, 0o750), 'check=lease.home class=runtime.unknown kind=PermissionDenied');
  await driver.stop();

  const changing = makePayload();
  const { driver: second } = await revokedBy(
    () => fs.appendFileSync(path.join(changing, 'better_sqlite3.node'), 'x'),
    'check=lease.payload class=runtime.unknown kind=PermissionDenied',
    { payload: changing },
  );
  await second.stop();
});

test('a revoked lease keeps its lock until close, then another daemon is admitted', async () => {
  const place = newHome();
  const driver = new Driver(root, place);
  await driver.call('runtimeSetup', JSON.stringify({ home: place.home, lifecycle: 'desktop', allow_downgrade: false }));
  await driver.call('runtimePrepare', JSON.stringify({ home: place.home }));
  fs.chmodSync(path.join(localDir(place), 'runtime.json'), 0o640);
  assert.equal((await driver.refusal('runtimeAssertCurrent')).report, 'check=lease.descriptor class=runtime.unknown kind=PermissionDenied');
  // The revoked lease still holds the lock until close.
  const other = new Driver(root, place);
  fs.chmodSync(path.join(localDir(place), 'runtime.json'), 0o600);
  assert.match((await other.refusal('runtimePrepare', JSON.stringify({ home: place.home }))).report, /^check=admit\.lock /);
  await driver.call('runtimeClose');
  await other.call('runtimePrepare', JSON.stringify({ home: place.home }));
  await other.stop();
  await driver.stop();
});

// Every file under the home with its bytes, to show that nothing in it changed.
function filesOf(dir) {
  const out = {};
  for (const entry of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    const file = path.join(entry.parentPath ?? entry.path, entry.name);
    if (entry.isFile()) out[path.relative(dir, file)] = fs.readFileSync(file, 'hex');
  }
  return out;
}

test('while the instance record names a live daemon, a second one is refused even without the lock file', async () => {
  const place = newHome();
  const { driver: first } = await preparedDaemon(root, place);
  const instanceFile = path.join(localDir(place), 'runtime-instance.json');
  const lockFile = path.join(localDir(place), 'runtime.lock');
  const firstRecord = fs.readFileSync(instanceFile, 'utf8');
  fs.rmSync(lockFile);

  const second = new Driver(root, place);
  assert.equal(
    (await second.refusal('runtimePrepare', JSON.stringify({ home: place.home }))).report,
    'check=admit.instance class=runtime.unknown kind=PermissionDenied',
  );
  // The first daemon, its lease revoked by the missing lock, writes no record of the home: not a
  // secret, not its registration again (which would lock a fresh lock file).
  const before = filesOf(place.home);
  assert.equal((await first.refusal('runtimeAssertCurrent')).report, 'check=lease.lock class=runtime.unknown os=2 kind=NotFound');
  assert.equal((await first.refusal('runtimeWriteSession', '{"refresh":"r"}')).report, revoked);
  assert.equal(
    (await first.refusal('runtimeSetup', JSON.stringify({ home: place.home, lifecycle: 'desktop', allow_downgrade: false }))).report,
    'check=setup.lease class=runtime.unknown kind=PermissionDenied',
  );
  assert.deepEqual(filesOf(place.home), before);
  assert.equal(fs.readFileSync(instanceFile, 'utf8'), firstRecord);
  // Refused again while the first still runs; once it has closed, the home is free.
  assert.equal(
    (await second.refusal('runtimePrepare', JSON.stringify({ home: place.home }))).report,
    'check=admit.instance class=runtime.unknown kind=PermissionDenied',
  );
  assert.equal(await first.call('runtimeClose'), null);
  await second.call('runtimePrepare', JSON.stringify({ home: place.home }));
  await second.stop();
  await first.stop();
});

test('an instance record of a daemon that died, or of a process that is no daemon, admits the next one', async () => {
  const place = newHome();
  const { driver: first } = await preparedDaemon(root, place);
  const instanceFile = path.join(localDir(place), 'runtime-instance.json');
  first.child.kill('SIGKILL');
  await first.exited;
  assert.ok(fs.existsSync(instanceFile));
  const next = new Driver(root, place);
  await next.call('runtimePrepare', JSON.stringify({ home: place.home }));
  assert.equal(await next.call('runtimeClose'), null);
  await next.stop();

  // This test process lives and its start is recorded exactly, but it runs no daemon image.
  const record = JSON.parse(fs.readFileSync(instanceFile, 'utf8'));
  const stat = fs.readFileSync('/proc/self/stat', 'utf8');
  record.pid = process.pid;
  record.process_start = {
    os: 'linux',
    boot_id: fs.readFileSync('/proc/sys/kernel/random/boot_id', 'utf8').trim(),
    start_ticks: stat.slice(stat.lastIndexOf(') ') + 2).split(' ')[19],
  };
  fs.writeFileSync(instanceFile, JSON.stringify(record), { mode: 0o600 });
  const stranger = new Driver(root, place);
  await stranger.call('runtimePrepare', JSON.stringify({ home: place.home }));
  await stranger.stop();
});
