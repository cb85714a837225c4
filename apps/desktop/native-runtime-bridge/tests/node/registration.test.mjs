// Set-up's decisions about the two copies of a home's descriptor: the account's registry home as
// the home itself, a copy that is missing, a version that does not parse, and a home path that is
// not clean. Each is refused or accepted before anything else is written.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { Driver, localDir, makePayload, newHome, runSetup } from './lib/standin.mjs';

let root;
before(() => {
  root = makePayload();
});

const setupText = (home, extra = {}) => JSON.stringify({ home, lifecycle: 'desktop', allow_downgrade: false, ...extra });
const registryFile = (place) => path.join(place.xdg, 'zelk', 'local', 'runtime.json');
const registration = 'class=runtime.unknown kind=PermissionDenied';

async function setupReport(place, text) {
  const driver = new Driver(root, place);
  try {
    return (await driver.refusal('runtimeSetup', text)).report;
  } finally {
    await driver.stop();
  }
}

test('the registry home itself as the home: one descriptor, written once', async () => {
  const place = newHome();
  const registryHome = path.join(place.xdg, 'zelk');
  const setup = await runSetup(root, { ...place, home: registryHome });
  assert.equal(setup.code, 0, setup.stderr);
  assert.equal(JSON.parse(setup.stdout).registryFile, registryFile(place));
  assert.deepEqual(fs.readdirSync(path.join(registryHome, 'local')).sort(), ['runtime.json', 'runtime.lock']);
  assert.equal(JSON.parse(fs.readFileSync(registryFile(place), 'utf8')).home, registryHome);
});

test('a home whose registry copy is missing is only ever registered again unchanged', async () => {
  const place = newHome();
  assert.equal((await runSetup(root, place)).code, 0);
  const home = path.join(localDir(place), 'runtime.json');
  const bytes = fs.readFileSync(home, 'utf8');
  fs.rmSync(registryFile(place));
  assert.equal((await runSetup(root, place)).code, 0);
  assert.equal(fs.readFileSync(registryFile(place), 'utf8'), bytes);

  // A downgrade confirmation does not help a single copy: it must equal what would be written.
  const older = makePayload({ version: '2.4.0' });
  fs.rmSync(registryFile(place));
  const driver = new Driver(older, place);
  const confirmed = setupText(place.home, { allow_downgrade: true, expect_registered: '2.4.1', expect_installed: '2.4.0' });
  assert.equal((await driver.refusal('runtimeSetup', confirmed)).report, registration);
  await driver.stop();
  assert.equal(fs.readFileSync(home, 'utf8'), bytes);
});

test('a registered version that does not parse is refused without a downgrade class', async () => {
  const place = newHome();
  assert.equal((await runSetup(root, place)).code, 0);
  for (const file of [path.join(localDir(place), 'runtime.json'), registryFile(place)]) {
    const d = JSON.parse(fs.readFileSync(file, 'utf8'));
    d.app_version = '2.4.1+build';
    fs.writeFileSync(file, JSON.stringify(d));
  }
  assert.equal(await setupReport(place, setupText(place.home)), registration);
});

test('a home path that is not clean is refused before anything is written', async () => {
  const place = newHome();
  const trailing = `${place.home}/`;
  const doubled = place.home.replace(/\/([^/]+)$/, '//$1');
  for (const home of [trailing, doubled]) {
    assert.match(await setupReport(place, setupText(home)), /^check=home\.setup /, home);
    assert.ok(!fs.existsSync(place.home));
  }
  // With a descriptor in the registry home, the registry's own check refuses first.
  assert.equal((await runSetup(root, place)).code, 0);
  assert.equal(await setupReport(place, setupText(trailing)), registration);
  assert.equal(await setupReport(place, setupText('relative/home')), registration);
});

test('a registry home that cannot be made private refuses set-up at home.setup', async () => {
  const place = newHome();
  fs.chmodSync(place.xdg, 0o777);
  try {
    assert.equal(
      await setupReport(place, setupText(place.home)),
      'check=home.setup class=runtime.home_unprotected reason=parent_not_private kind=PermissionDenied',
    );
  } finally {
    fs.chmodSync(place.xdg, 0o700);
  }
  assert.ok(!fs.existsSync(place.home));
});
