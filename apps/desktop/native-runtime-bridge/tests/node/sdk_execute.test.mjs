// The asynchronous `execute` from JavaScript, in a Node process that loads the module from a
// signed payload while the zelkd stand-in serves that payload's home, with a signed engine folder
// in the home: results and failure documents, cancellation, release, and the argument rules.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import v8 from 'node:v8';
import vm from 'node:vm';

import { makePayload, newHome, runSetup, serve } from './lib/standin.mjs';

const engineTool = process.env.ZELK_ENGINE_FOLDER;
const NONCE = 'A'.repeat(43);

let bridge;
let place;
let daemon;
let browsers;
before(async () => {
  const root = makePayload();
  place = newHome();
  assert.equal((await runSetup(root, place)).code, 0);
  daemon = await serve(root, place);
  browsers = JSON.parse(execFileSync(engineTool, [place.home], { encoding: 'utf8' }));
  control({ browsers });
  const module = { exports: {} };
  process.dlopen(module, path.join(root, 'zelk_runtime_bridge.node'));
  bridge = module.exports;
});

function control(switches) {
  fs.writeFileSync(path.join(place.home, 'zelkd-standin-control.json'), JSON.stringify(switches), { mode: 0o600 });
}

const request = (extra = {}) =>
  Buffer.from(JSON.stringify({
    schema: 'zelk-runtime-client/v1',
    nonce: NONCE,
    operation: 'resolve-direct-engine',
    binding: { mode: 'v1', home: place.home, endpoint: null, descriptor_path: null },
    engine_version: null,
    ...extra,
  }));

// How many of this process's open descriptors lie below the folder.
function heldBelow(folder) {
  let count = 0;
  for (const fd of fs.readdirSync('/proc/self/fd')) {
    try {
      const target = fs.readlinkSync(`/proc/self/fd/${fd}`);
      if (target === folder || target.startsWith(folder + '/')) count++;
    } catch { /* closed meanwhile */ }
  }
  return count;
}

const documentOf = (result) => JSON.parse(Buffer.from(result.bytes).toString('utf8'));

test('a request resolves with the verified engine; release frees it once and the bytes stay readable', async () => {
  const call = bridge.execute(request());
  assert.deepEqual(Object.keys(call), ['cancel', 'completion']);
  const result = await call.completion;
  assert.ok(result.bytes instanceof Uint8Array);
  const doc = documentOf(result);
  assert.equal(doc.ok, true);
  assert.equal(doc.nonce, NONCE);
  assert.deepEqual(Object.keys(doc), ['engine', 'handshake', 'nonce', 'ok', 'operation', 'schema']);
  assert.equal(doc.engine.version, browsers.items[0].version);
  assert.equal(doc.engine.path, path.join(place.home, 'browsers', browsers.items[0].version));
  assert.equal(doc.handshake.home, place.home);
  // The result keeps the verified engine's files open until it is released.
  const folder = doc.engine.path;
  assert.ok(heldBelow(folder) > 0);
  assert.equal(result.release(), undefined);
  assert.equal(heldBelow(folder), 0);
  assert.equal(result.release(), undefined);
  assert.equal(documentOf(result).ok, true);
  // Cancelling after the promise settled does nothing visible.
  assert.equal(call.cancel(), undefined);
});

test('a result that is never released lets its engine go once it is collected', async () => {
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  let result = await bridge.execute(request()).completion;
  const folder = documentOf(result).engine.path;
  assert.ok(heldBelow(folder) > 0);
  result = null;
  for (let i = 0; i < 50 && heldBelow(folder) > 0; i++) {
    gc();
    await new Promise((r) => setImmediate(r));
  }
  assert.equal(heldBelow(folder), 0);
});

test('a daemon error reply and an engine refusal resolve as failure documents', async () => {
  control({ browsers: { error: 'browser.not_found', message: 'gone' }, browsers_status: 404 });
  const refused = documentOf(await bridge.execute(request()).completion);
  assert.deepEqual(refused, {
    failure: { details: { next_action: 'install_engine' }, error: 'browser.not_found', message: 'Requested browser is not installed.' },
    nonce: NONCE, ok: false, operation: 'resolve-direct-engine', schema: 'zelk-runtime-client/v1', status: 404,
  });
  control({ browsers: { items: [] } });
  const none = documentOf(await bridge.execute(request()).completion);
  assert.equal(none.failure.error, 'browser.not_installed');
  assert.equal(none.failure.message, 'No default Zelk Browser engine is installed.');
  control({ browsers });
});

test('cancel while the daemon keeps the request waiting; a detached cancel does nothing', async () => {
  const log = path.join(place.account, 'requests.log');
  control({ browsers, request_log: log, reply_fault: 'none', reply_fault_route: 'GET /v1/browsers' });
  try {
    const call = bridge.execute(request());
    while (!(fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes('GET /v1/browsers'))) {
      await new Promise((r) => setTimeout(r, 5));
    }
    call.cancel();
    call.cancel();
    const doc = documentOf(await call.completion);
    assert.equal(doc.status, 499);
    assert.equal(doc.failure.error, 'runtime.cancelled');
  } finally {
    control({ browsers });
  }
  const call = bridge.execute(request());
  const detached = call.cancel;
  detached();
  assert.equal(documentOf(await call.completion).ok, true);
});

test('calls run side by side, each with its own flag', async () => {
  const calls = [bridge.execute(request()), bridge.execute(request()), bridge.execute(request())];
  calls[1].cancel();
  const docs = (await Promise.all(calls.map((c) => c.completion))).map(documentOf);
  assert.deepEqual(docs.map((d) => d.ok), [true, false, true]);
  assert.equal(docs[1].failure.error, 'runtime.cancelled');
});

test('an invalid request rejects; a wrong argument throws before anything runs', async () => {
  await assert.rejects(bridge.execute(Buffer.from('{}')).completion, {
    code: 'runtime.invalid_request', message: 'Native SDK request is invalid.',
  });
  await assert.rejects(bridge.execute(request({ extra: 1 })).completion, { code: 'runtime.invalid_request' });
  const thrown = { code: 'runtime.bootstrap_unavailable', message: 'Native runtime SDK binding failed.' };
  const bad = [
    [], [request(), request()], [new Uint8Array(0)], [new Uint8Array(16385)], [new Int8Array(10)],
    [new Uint8ClampedArray(10)], [new ArrayBuffer(10)], ['{}'],
  ];
  for (const args of bad) assert.throws(() => bridge.execute(...args), thrown, `${args.length} ${args[0]?.constructor?.name}`);
  // 16384 bytes pass the bound and are then judged as a request.
  await assert.rejects(bridge.execute(Buffer.alloc(16384, 0x20)).completion, { code: 'runtime.invalid_request' });
});

test('stop the daemon: the next request reports a runtime that is not running', async () => {
  daemon.child.kill('SIGKILL');
  await daemon.exited;
  const doc = documentOf(await bridge.execute(request()).completion);
  assert.equal(doc.status, 503);
  assert.equal(doc.failure.error, 'runtime.not_running');
});
