// Helpers of the module's Node tests: signed daemon payloads holding the zelkd stand-in and this
// build's module, private homes, and the stand-in run from such a payload either as a driver
// (the test calls the module's functions inside the daemon process) or as the serving daemon.
// Everything lives under <build>/signed-fixtures, whose ancestors are private, and is removed
// again, with every process started, when the test file ends.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import readline from 'node:readline';
import { after } from 'node:test';

const buildDir = process.env.ZELK_TEST_BUILD_DIR;
const payloadTool = process.env.ZELK_DAEMON_PAYLOAD;
if (!buildDir || !payloadTool) throw new Error('ZELK_TEST_BUILD_DIR and ZELK_DAEMON_PAYLOAD must be set');

const base = path.join(buildDir, 'signed-fixtures');
fs.mkdirSync(base, { recursive: true, mode: 0o700 });
fs.chmodSync(base, 0o700);

const scratch = fs.mkdtempSync(path.join(base, `node-${path.basename(process.argv[1] ?? 'test')}-`));
fs.chmodSync(scratch, 0o700);
const children = new Set();
after(() => {
  for (const child of children) child.kill('SIGKILL');
  fs.rmSync(scratch, { recursive: true, force: true });
});

let counter = 0;
const fresh = (name) => path.join(scratch, `${name}-${counter++}`);

// A new private folder (mode 0700).
export function privateDir(name = 'dir') {
  const dir = fresh(name);
  fs.mkdirSync(dir, { mode: 0o700 });
  fs.chmodSync(dir, 0o700);
  return dir;
}

// A signed payload; `at` is its root (it must not exist yet).
// `cli`: true adds the command-line tool, 'empty-module' the tool with an empty module resource.
export function makePayload({ version = '2.4.1', at, cli = false } = {}) {
  const root = at ?? fresh('payload');
  const extra = cli === 'empty-module' ? ['--cli-empty-module'] : cli ? ['--cli'] : [];
  execFileSync(payloadTool, [root, version, ...extra], { stdio: ['ignore', 'pipe', 'pipe'] });
  return root;
}

// A home path (not created) with its own registry home, so homes never meet in one registry.
export function newHome(name = 'home') {
  const account = privateDir(`${name}-account`);
  const xdg = path.join(account, 'xdg');
  fs.mkdirSync(xdg, { mode: 0o700 });
  return { home: path.join(account, name), xdg, account };
}

export function envFor(place, extra = {}) {
  const env = { ...process.env };
  delete env.ZELKD_STANDIN_CONTROL;
  return { ...env, XDG_DATA_HOME: place.xdg, ...extra };
}

// The runtime set-up run: {code, signal, stdout, stderr}.
export function runSetup(root, place, { lifecycle = 'desktop', env = {}, args = [] } = {}) {
  return new Promise((resolve) => {
    const child = spawn(path.join(root, 'zelkd'), ['--runtime-setup', '--lifecycle', lifecycle, '--home', place.home, ...args], {
      env: envFor(place, env),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    children.add(child);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('exit', (code, signal) => {
      children.delete(child);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

// A refusal thrown by the module, as the driver reports it.
export class Refusal extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
  // The report text between "[op=<name> " and "]".
  get report() {
    const m = /^Verified native runtime is unavailable\. \[op=\S+ (.*)\]$/.exec(this.message);
    return m ? m[1] : null;
  }
}

// The stand-in as a driver: `call(name, ...args)` runs the module function inside the daemon
// process and resolves to its value or rejects with a Refusal.
export class Driver {
  constructor(root, place, { args = [], env = {}, executable } = {}) {
    const program = executable ?? path.join(root, 'zelkd');
    const argv = [...(place?.home ? ['--home', place.home] : []), ...args, '--standin-driver'];
    this.child = spawn(program, argv, { env: envFor(place ?? {}, env), stdio: ['pipe', 'pipe', 'pipe'] });
    children.add(this.child);
    this.stderr = '';
    this.child.stderr.on('data', (d) => (this.stderr += d));
    this.waiting = [];
    this.exited = new Promise((resolve) =>
      this.child.on('exit', (code, signal) => {
        children.delete(this.child);
        for (const w of this.waiting.splice(0)) w.reject(new Error(`driver exited (${code ?? signal}): ${this.stderr}`));
        resolve({ code, signal });
      }),
    );
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const w = this.waiting.shift();
      if (w) w.resolve(JSON.parse(line));
    });
  }

  send(command) {
    return new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      this.child.stdin.write(JSON.stringify(command) + '\n');
    });
  }

  async call(name, ...args) {
    const answer = await this.send({ call: name, args });
    if (!answer.ok) throw new Refusal(answer.code, answer.message);
    return answer.value;
  }

  // The report text of the refusal a call throws (fails the test when it does not throw).
  async refusal(name, ...args) {
    const answer = await this.send({ call: name, args });
    if (answer.ok) throw new Error(`${name} answered ${JSON.stringify(answer.value)} instead of refusing`);
    return new Refusal(answer.code, answer.message);
  }

  async listen(host = '127.0.0.1', port = 0) {
    const answer = await this.send({ listen: { host, port } });
    if (!answer.ok) throw new Error(answer.message);
    return answer.port;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.stdin.end();
    return this.exited;
  }
}

// setup → prepare → listen → publish ready in a driver; resolves to {driver, info, port}.
export async function preparedDaemon(root, place, { publish = true, args = [] } = {}) {
  const driver = new Driver(root, place, { args });
  await driver.call('runtimeSetup', JSON.stringify({ home: place.home, lifecycle: 'desktop', allow_downgrade: false }));
  const info = JSON.parse(await driver.call('runtimePrepare', JSON.stringify({ home: place.home })));
  let port = null;
  if (publish) {
    port = await driver.listen();
    await driver.call('runtimePublishReady', JSON.stringify({ endpoint: { host: '127.0.0.1', port } }));
  }
  return { driver, info, port };
}

// The stand-in started to serve its routes: {child, exited}; `exited` resolves to {code, signal, stderr}.
export function startDaemon(root, place, { args = [], env = {} } = {}) {
  const child = spawn(path.join(root, 'zelkd'), ['--home', place.home, '--port', '0', '--host', '127.0.0.1', '--quiet', ...args], {
    env: envFor(place, env),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  children.add(child);
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) =>
    child.on('exit', (code, signal) => {
      children.delete(child);
      resolve({ code, signal, stderr });
    }),
  );
  return { child, exited };
}

// The stand-in serving its routes: resolves once zelkd.pid is written. Starting is an event the
// test waits for; the bound (two minutes) only ends a start that never comes, even with every
// core busy.
export async function serve(root, place, options = {}) {
  const pidFile = path.join(place.home, 'zelkd.pid');
  const { child, exited } = startDaemon(root, place, options);
  for (let i = 0; i < 2400; i++) {
    if (fs.existsSync(pidFile)) {
      const pid = JSON.parse(fs.readFileSync(pidFile, 'utf8'));
      if (pid.pid === child.pid) {
        const token = fs.readFileSync(path.join(place.home, 'zelkd.token'), 'utf8');
        return { child, exited, pid, token: token.trim(), base: `http://127.0.0.1:${pid.port}` };
      }
    }
    if (child.exitCode !== null || child.signalCode !== null) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  child.kill('SIGKILL');
  const end = await exited;
  throw new Error(`zelkd did not start: ${JSON.stringify(end)}`);
}

export function nonce(bytes = 32) {
  return crypto.randomBytes(bytes).toString('base64url');
}

export const localDir = (place) => path.join(place.home, 'local');
export const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
export const modeOf = (file) => fs.statSync(file).mode & 0o777;
