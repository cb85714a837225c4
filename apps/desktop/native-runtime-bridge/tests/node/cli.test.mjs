// The command-line tool's handles, from a copy of node named zelk in a signed payload that loads
// the module as "zelk_cli_bridge.node": prepare pins the payload under a handle and names its
// daemon, assert re-checks it, release forgets it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Driver, makePayload, newHome } from './lib/standin.mjs';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'lib', 'cli_tool.cjs');
const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const unavailable = (name) => `Verified native runtime is unavailable. [op=${name} class=runtime.unknown kind=PermissionDenied]`;

let root;
let tool;
before(() => {
  root = makePayload({ cli: true });
  tool = new Driver(root, {}, { executable: path.join(root, 'zelk'), args: [script] });
});
after(() => tool.stop());

test('prepare pins the payload and names its daemon; assert and release by handle', async () => {
  const answer = await tool.call('runtimeCliPrepare');
  assert.match(answer, /^\{"daemon":".*","handle":"[0-9a-f-]{36}"\}$/);
  const { daemon, handle } = JSON.parse(answer);
  assert.equal(daemon, path.join(root, 'zelkd'));
  assert.match(handle, uuid);
  assert.equal(await tool.call('runtimeCliAssert', handle), null);
  assert.equal(await tool.call('runtimeCliRelease', handle), null);
  const gone = await tool.refusal('runtimeCliAssert', handle);
  assert.equal(gone.message, unavailable('runtimeCliAssert'));
  assert.equal(await tool.call('runtimeCliRelease', handle), null);
  assert.equal((await tool.refusal('runtimeCliAssert', 'not-a-handle')).message, unavailable('runtimeCliAssert'));
});

test('at most sixteen handles live at once', async () => {
  const handles = [];
  for (let i = 0; i < 16; i++) handles.push(JSON.parse(await tool.call('runtimeCliPrepare')).handle);
  assert.equal(new Set(handles).size, 16);
  assert.equal((await tool.refusal('runtimeCliPrepare')).message, unavailable('runtimeCliPrepare'));
  await tool.call('runtimeCliRelease', handles.pop());
  handles.push(JSON.parse(await tool.call('runtimeCliPrepare')).handle);
  for (const h of handles) await tool.call('runtimeCliRelease', h);
});

test('a payload changed after prepare fails the re-check with its refusal', async () => {
  const other = makePayload({ cli: true });
  const own = new Driver(other, {}, { executable: path.join(other, 'zelk'), args: [script] });
  try {
    const { handle } = JSON.parse(await own.call('runtimeCliPrepare'));
    assert.equal(await own.call('runtimeCliAssert', handle), null, 'unchanged so far');
    fs.appendFileSync(path.join(other, 'lib', 'daemon.js'), '// changed\n');
    const changed = await own.refusal('runtimeCliAssert', handle);
    assert.equal(changed.code, 'runtime.bootstrap_unavailable');
    // The handle stays pinned to what was verified: the re-check keeps failing.
    assert.equal((await own.refusal('runtimeCliAssert', handle)).code, 'runtime.bootstrap_unavailable');
  } finally {
    await own.stop();
  }
});

test('only a tool named zelk whose payload carries the module may prepare', async () => {
  // The daemon of the same payload loads the same module under its own name.
  const daemon = new Driver(root, newHome());
  try {
    assert.equal((await daemon.refusal('runtimeCliPrepare')).message, unavailable('runtimeCliPrepare'));
  } finally {
    await daemon.stop();
  }
  // A tool renamed zelk-dev inside a verified payload, loading that payload's module.
  const renamed = makePayload({ cli: true });
  fs.copyFileSync(path.join(renamed, 'zelk'), path.join(renamed, 'zelk-dev'));
  fs.chmodSync(path.join(renamed, 'zelk-dev'), 0o755);
  const dev = new Driver(renamed, {}, { executable: path.join(renamed, 'zelk-dev'), args: [script] });
  try {
    assert.equal((await dev.refusal('runtimeCliPrepare')).message, unavailable('runtimeCliPrepare'));
  } finally {
    await dev.stop();
  }
  // A payload whose manifest lists the module with size 0 (the tool loads a working copy).
  const empty = makePayload({ cli: 'empty-module' });
  const noModule = new Driver(empty, {}, {
    executable: path.join(empty, 'zelk'),
    args: [script],
    env: { ZELK_CLI_MODULE: path.join(root, 'zelk_cli_bridge.node') },
  });
  try {
    assert.equal((await noModule.refusal('runtimeCliPrepare')).message, unavailable('runtimeCliPrepare'));
  } finally {
    await noModule.stop();
  }
});
