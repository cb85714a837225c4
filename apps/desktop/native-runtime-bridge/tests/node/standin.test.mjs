// The stand-in's own fault switches, which the supervisor's tests rely on: health that is slow,
// absent, failing or names another pid; an exit code or a signal after a delay; standard error
// lines; set-up exit codes; and the switch file re-read while the daemon runs.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { localDir, makePayload, newHome, runSetup, serve, startDaemon } from './lib/standin.mjs';

let root;
before(() => {
  root = makePayload();
});

async function running(control = {}) {
  const place = newHome();
  assert.equal((await runSetup(root, place)).code, 0);
  const daemon = await serve(root, place, { env: { ZELKD_STANDIN_CONTROL: JSON.stringify(control) } });
  return { place, daemon };
}

const health = (daemon, ms = 2000) => fetch(`${daemon.base}/v1/health`, { signal: AbortSignal.timeout(ms) });

test('health can report another pid, fail, stay silent or be slow, switched while the daemon runs', async () => {
  const { place, daemon } = await running({ health_pid: 1 });
  assert.equal((await (await health(daemon)).json()).pid, 1);
  const control = path.join(place.home, 'zelkd-standin-control.json');
  fs.writeFileSync(control, JSON.stringify({ health: 'error' }));
  assert.equal((await health(daemon)).status, 500);
  fs.writeFileSync(control, JSON.stringify({ health: 'none', health_pid: null }));
  await assert.rejects(health(daemon, 300), { name: 'TimeoutError' });
  fs.writeFileSync(control, JSON.stringify({ health_delay_ms: 400, health_pid: null }));
  const started = Date.now();
  assert.equal((await (await health(daemon)).json()).pid, daemon.child.pid);
  assert.ok(Date.now() - started >= 400);
  daemon.child.kill('SIGTERM');
  assert.equal((await daemon.exited).code, 0);
});

test('an exit code or a signal after a delay, and standard error lines at start', async () => {
  const place = newHome();
  assert.equal((await runSetup(root, place)).code, 0);
  const control = (c) => ({ env: { ZELKD_STANDIN_CONTROL: JSON.stringify(c) } });
  const exiting = startDaemon(root, place, control({ exit_after_ms: 200, exit_code: 42, stderr_lines: ['first line', 'second line'] }));
  const end = await exiting.exited;
  assert.equal(end.code, 42);
  assert.match(end.stderr, /^first line\nsecond line\n/);
  const killed = startDaemon(root, place, control({ signal_after_ms: 200, signal: 'SIGABRT' }));
  assert.equal((await killed.exited).signal, 'SIGABRT');
});

test('a daemon that died without closing leaves its record, and the next one replaces it', async () => {
  const { place, daemon } = await running();
  daemon.child.kill('SIGKILL');
  await daemon.exited;
  const record = path.join(localDir(place), 'runtime-instance.json');
  const left = JSON.parse(fs.readFileSync(record, 'utf8'));
  const next = await serve(root, place);
  assert.notEqual(JSON.parse(fs.readFileSync(record, 'utf8')).generation, left.generation);
  next.child.kill('SIGTERM');
  await next.exited;
});

test('set-up exit codes: registered elsewhere is 6, a forced code is kept and registers nothing', async () => {
  const a = newHome();
  assert.equal((await runSetup(root, a)).code, 0);
  // Another home of the same account: the registry names the first one.
  const b = { ...a, home: path.join(a.account, 'other') };
  const elsewhere = await runSetup(root, b);
  assert.equal(elsewhere.code, 6);
  assert.match(elsewhere.stderr, /class=runtime\.home_registered_elsewhere/);
  assert.ok(!fs.existsSync(b.home));

  const forced = newHome();
  const result = await runSetup(root, forced, { env: { ZELKD_STANDIN_CONTROL: JSON.stringify({ setup_exit_code: 8 }) } });
  assert.equal(result.code, 8);
  assert.ok(!fs.existsSync(forced.home));
});

test('the routes that need the token refuse without it, and unknown routes are 404', async () => {
  const { daemon } = await running();
  const wrong = { authorization: `Bearer ${'0'.repeat(64)}` };
  assert.equal((await fetch(`${daemon.base}/v1/daemon/shutdown`, { method: 'POST', body: '{}', headers: wrong })).status, 401);
  assert.equal((await fetch(`${daemon.base}/v1/nothing`)).status, 404);
  const bad = await fetch(`${daemon.base}/v1/runtime/handshake`, {
    method: 'POST',
    body: JSON.stringify({ nonce: 'short', protocol: 'zelk-runtime/v1' }),
    headers: { authorization: `Bearer ${daemon.token}` },
  });
  assert.equal(bad.status, 409);
  assert.deepEqual(Object.keys(await bad.json()), ['error', 'message']);
  daemon.child.kill('SIGTERM');
  await daemon.exited;
});
