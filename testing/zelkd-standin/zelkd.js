'use strict';
// The daemon stand-in: a Node program that, like the real daemon, loads the runtime bridge module
// from its own payload folder and drives the runtime home through it. It is built into a single
// executable named `zelkd` (see CMakeLists.txt) and run from a signed payload tree, so the bridge
// sees a real daemon process executing the signed daemon file.
//
//   zelkd --runtime-setup --lifecycle desktop --home D     register the payload for the home
//   zelkd --home D --port P --host 127.0.0.1 [--quiet]     prepare, listen, publish ready, serve
//   zelkd [--home D] --standin-driver                      the module's functions driven from stdin
//   zelkd --device-identity --home D [--device-id ID --machine-id M --hw-hash H] [--new-keys]
//                                                          the daemon's own device pin and keys
//
// Fault switches come from the environment variable ZELKD_STANDIN_CONTROL (a JSON object) and
// from the file D/zelkd-standin-control.json, which is read again each time a switch is used, so
// a test can change a running daemon. README.md lists them. Every start appends one JSON line
// with its argv and environment to ZELKD_STANDIN_RECORD, or else D/zelkd-standin-launches.jsonl.

const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const crypto = require('node:crypto');

const PAYLOAD_ROOT = path.dirname(process.execPath);
const CONTROL_FILE = 'zelkd-standin-control.json';
const LAUNCH_FILE = 'zelkd-standin-launches.jsonl';
const REQUEST_FILE = 'zelkd-standin-requests.jsonl';
const SESSION_FILE = 'zelkd-standin-session.json';

// ---- fault switches ------------------------------------------------------------------------
// name: [default, what it does]. Add a row here and read it with control(name).
const SWITCHES = {
  health: ['ok', '"ok"; "none": accept the request and never answer; "error": answer 500'],
  health_delay_ms: [0, 'wait this long before answering GET /v1/health'],
  health_pid: [null, 'the pid GET /v1/health reports instead of the real one'],
  exit_after_ms: [null, 'exit with exit_code this long after start'],
  exit_code: [1, 'the exit code of exit_after_ms'],
  signal_after_ms: [null, 'send itself `signal` this long after start'],
  signal: ['SIGKILL', 'the signal of signal_after_ms'],
  stderr_lines: [[], 'lines written to standard error right after start'],
  setup_exit_code: [null, 'a set-up run exits with this code at once, registering nothing'],
  browsers: [{ items: [] }, 'the GET /v1/browsers body: a JSON value sent as JSON, a string sent as it is'],
  browsers_status: [200, 'the status of GET /v1/browsers'],
  setup_delay_ms: [0, 'a set-up run waits this long before it starts'],
  listen_delay_ms: [0, 'wait this long after prepare before listening (the port stays free meanwhile)'],
  shutdown_stopping: [0, 'the `stopping` count of POST /v1/daemon/shutdown'],
  shutdown_exit_code: [0, 'the exit code after an accepted shutdown; null: accept it and keep running'],
  device: [null, 'the Device record runtimeSetDevice is given (by default a valid one of this version); false sets none'],
  reply_fault: [null, 'break the reply rules on reply_fault_route: "duplicate_header", "location", "transfer_encoding", '
    + '"long_head", "trailing_bytes", "slow", "none" (never answer), "wrong_status"'],
  reply_fault_route: ['POST /v1/runtime/handshake', 'the route whose replies reply_fault breaks'],
  reply_delay_ms: [4000, 'how long a "slow" reply waits'],
  request_log: [null, 'a file each request received is appended to as one line "METHOD path"'],
  replies: [{}, 'scripted replies by "METHOD /path" or "/path" (the path without its query): '
    + '{status, text | b64 | size, content_type, headers, chunked, declared_length, slow_ms}'],
  echo: [false, 'true: a /v1/* path that is neither a route nor scripted answers 200 with the request it received'],
  session_handler_throws: [null, 'the session hand-over handler throws an Error with this message inside runtimeWithRequest'],
  shutdown: ['stop', 'POST /v1/daemon/shutdown: "stop" answers 202 and closes; "ignore" answers 202 and keeps serving; '
    + '"drop" closes the connection unanswered, then closes'],
  licence: [{ state: 'signed_out', capabilities: [] }, 'the GET /v1/licence body: a JSON value sent as JSON, a string sent as it is'],
  licence_status: [200, 'the status of GET /v1/licence'],
  sign_out_status: [204, 'the status of POST /v1/licence/sign-out'],
  session_reply: [null, 'the admitted session hand-over answers {status, body} (an object sent as JSON) or {status, text} instead'],
  session_exit_after_reply: [null, 'exit with this code right after answering an admitted session hand-over (a restart between the post and the check)'],
  automation_context: [{ user_id: '11111111-2222-4333-8444-555555555555', workspace_id: 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee',
    device_id: 'ABCDEFGHIJKLMNOPQRSTUVWX23', device_sign_pub: 'FRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ=' },
    'the automation context GET /v1/automation/api-keys/context answers: a JSON value as JSON, a string as it is'],
  automation_context_status: [200, 'the status of GET /v1/automation/api-keys/context'],
  automation_context_after: [null, '{reads: n, context}: once n context reads have been answered, later ones answer this context '
    + '(counted from the daemon\'s start), so a test can change the context in the middle of a command'],
  automation_keys: [[], 'the key records the daemon holds at start (KeyMetadata objects); provisioning, renames and revokes change them'],
  automation_revoke_status: [204, 'the status of an accepted revoke: 204 with no body, or another one with {key}'],
  sync_key_state: [null, 'the SyncKeyState the sync-key ceremony routes answer in {"key": state} (null: a ready state of the request\'s workspace)'],
  // The daemon's own account session, kept in its home (zelkd-standin-session.json) across
  // restarts like the real daemon's; `--cli-logout --home <home>` signs it out as the command-line
  // tool does.
  live_session: [false, 'true: GET /v1/licence, a permit-less POST /v1/licence/session, POST /v1/licence/sign-out and '
    + 'POST /v1/sync/keys/{unlock,lock} keep and report the session in the home instead of the licence switches; '
    + 'an admitted (permitted) hand-over adopts the browser session its native_grant names'],
  live_account: [{ account_id: '0b6f1c6e-3c1d-4a57-9d1e-2f5a7b9c1d2e', workspace_id: '5d7e9f10-2a3b-4c5d-8e6f-7a8b9c0d1e2f' },
    'the account and workspace an adopted session is bound to'],
  live_capabilities: [['registered_kx_marker'], 'the capabilities GET /v1/licence reports in live mode'],
  live_omit_logout_seq: [false, 'true: live replies leave `logout_seq` out'],
  adopt_reply: [null, 'a permit-less POST /v1/licence/session answers {status, body} or {status, text} instead of adopting; '
    + '{drop: true} closes the connection after reading the request, adopting nothing'],
  unlock_status: [204, 'the status of POST /v1/sync/keys/unlock'],
  lock_status: [200, 'the status of POST /v1/sync/keys/lock'],
  ack_fault: [null, 'read at start: the pairing listener breaks every HelloAck ("hello_...") or PermitAck ("permit_...") it '
    + 'writes in this way (see README.md); needs a bridge built with tests'],
  unlisten_signal: [null, 'read at start: on this signal (e.g. "SIGUSR2") stop listening and keep running'],
};

let controlHome = null;
function control(name) {
  if (!(name in SWITCHES)) throw new Error(`unknown switch ${name}`);
  let merged = {};
  if (process.env.ZELKD_STANDIN_CONTROL) merged = { ...JSON.parse(process.env.ZELKD_STANDIN_CONTROL) };
  if (controlHome) {
    try {
      merged = { ...merged, ...JSON.parse(fs.readFileSync(path.join(controlHome, CONTROL_FILE), 'utf8')) };
    } catch (e) {
      if (e.code !== 'ENOENT') throw e;
    }
  }
  return name in merged ? merged[name] : SWITCHES[name][0];
}

// ---- command line --------------------------------------------------------------------------
function parseArgs(args) {
  const out = { setup: false, driver: false, quiet: false, lifecycle: null, home: null, port: null, host: '127.0.0.1' };
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    const value = () => {
      if (i + 1 >= args.length) fatal(2, `${a} needs a value`);
      return args[++i];
    };
    if (a === '--runtime-setup') out.setup = true;
    else if (a === '--quiet') out.quiet = true;
    else if (a === '--standin-driver') out.driver = true;
    else if (a === '--cli-logout') out.cliLogout = true;
    else if (a === '--device-identity') out.deviceIdentity = true;
    else if (a === '--new-keys') out.newKeys = true;
    else if (a === '--device-id') out.deviceId = value();
    else if (a === '--machine-id') out.machineId = value();
    else if (a === '--hw-hash') out.hwHash = value();
    else if (a === '--lifecycle') out.lifecycle = value();
    else if (a === '--home') out.home = value();
    else if (a === '--port') out.port = Number(value());
    else if (a === '--host') out.host = value();
    else if (a === '--zelk-internal=persistent-start-v1') out.persistent = true;
    // Lifecycle markers (--zelk-internal=...) are the bridge's business: it reads them itself.
  }
  if (out.driver) return out;
  if (out.cliLogout || out.deviceIdentity) {
    if (!out.home) fatal(2, '--home is required');
    return out;
  }
  // The user manager starts a persistent daemon with its home alone: ZELKD_PORT, else a free port.
  if (out.persistent && out.port === null) out.port = process.env.ZELKD_PORT ? Number(process.env.ZELKD_PORT) : 0;
  if (!out.home) fatal(2, '--home is required');
  if (out.setup && !out.lifecycle) fatal(2, '--runtime-setup needs --lifecycle');
  if (!out.setup && (!Number.isInteger(out.port) || out.port < 0 || out.port > 65535)) fatal(2, '--port is required');
  return out;
}

function fatal(code, message) {
  process.stderr.write(`zelkd: ${message}\n`);
  process.exit(code);
}

function recordLaunch(args, mode) {
  const target = process.env.ZELKD_STANDIN_RECORD || (args.home && path.join(args.home, LAUNCH_FILE));
  if (!target || !fs.existsSync(path.dirname(target))) return;
  const line = JSON.stringify({ pid: process.pid, mode, argv: process.argv.slice(2), env: { ...process.env } });
  fs.appendFileSync(target, line + '\n', { mode: 0o600 });
}

// ---- the bridge ------------------------------------------------------------------------------
function loadBridge() {
  const module = { exports: {} };
  process.dlopen(module, path.join(PAYLOAD_ROOT, 'zelk_runtime_bridge.node'));
  return module.exports;
}

function appVersion() {
  try {
    return JSON.parse(fs.readFileSync(path.join(PAYLOAD_ROOT, 'runtime-manifest.json'), 'utf8')).app_version;
  } catch {
    return '0.0.0';
  }
}

// The class a thrown bridge Error names in its report.
function refusalClass(error) {
  const m = /class=(\S+)/.exec(String(error && error.message));
  return m ? m[1].replace(/\]$/, '') : 'runtime.unknown';
}

// Exit codes of a set-up run, as the desktop program reads them.
const SETUP_EXIT_CODES = {
  'runtime.home_registered_elsewhere': 6,
  'runtime.home_repair_denied': 7,
  'runtime.home_repair_failed': 8,
};

async function runSetup(args) {
  const delay = control('setup_delay_ms');
  if (delay > 0) await new Promise((r) => setTimeout(r, delay));
  const forced = control('setup_exit_code');
  if (forced !== null) process.exit(forced);
  const bridge = loadBridge();
  try {
    const result = bridge.runtimeSetup(JSON.stringify({ home: args.home, lifecycle: args.lifecycle, allow_downgrade: false }));
    recordLaunch(args, 'setup');
    if (!args.quiet) process.stdout.write(result + '\n');
    process.exit(0);
  } catch (e) {
    recordLaunch(args, 'setup');
    process.stderr.write(`zelkd: set-up refused: ${e.message}\n`);
    process.exit(SETUP_EXIT_CODES[refusalClass(e)] ?? 1);
  }
}

// ---- files the daemon keeps in its home ------------------------------------------------------
function writePrivate(file, text) {
  const temp = `${file}.${crypto.randomBytes(8).toString('hex')}.tmp`;
  const fd = fs.openSync(temp, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL, 0o600);
  try {
    fs.writeSync(fd, text);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(temp, file);
}

function processStart() {
  const bootId = fs.readFileSync('/proc/sys/kernel/random/boot_id', 'utf8').trim();
  const stat = fs.readFileSync('/proc/self/stat', 'utf8');
  const fields = stat.slice(stat.lastIndexOf(') ') + 2).split(' ');
  return { os: 'linux', boot_id: bootId, start_ticks: fields[19] };
}

// This computer's device as the daemon would know it after sign-in.
function defaultDevice(version) {
  return {
    device_id: 'ABCDEFGHIJKLMNOPQRSTUVWXYZ',
    sign_pub: Buffer.alloc(32, 1).toString('base64'),
    kx_pub: Buffer.alloc(32, 2).toString('base64'),
    hw_hash: crypto.createHash('sha256').update('stand-in hardware').digest('hex'),
    platform: 'linux',
    app_version: version,
  };
}

function sha256Hex(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

// ---- sync keys -------------------------------------------------------------------------------
const RECOVERY_CODE = /^[A-Z2-7]{4}(-[A-Z2-7]{4}){12}$/;
function syncKeyCeremony(ctx, codes) {
  const request = ctx.json();
  const valid = request && typeof request === 'object' && codes.every((k) => typeof request[k] === 'string' && RECOVERY_CODE.test(request[k]));
  if (!valid) return { status: 409, body: { error: { code: 'sync.recovery_invalid', message: 'recovery code rejected' } } };
  const state = control('sync_key_state') ?? {
    workspace_id: 'b1b2c3d4-e5f6-4789-8abc-def012345678', state: 'ready', active_key_version: 1,
    missing_versions: [], unconfirmed_versions: [],
  };
  return { status: 200, body: { key: state } };
}

// ---- the live session ------------------------------------------------------------------------
function readLive(home) {
  try {
    return JSON.parse(fs.readFileSync(path.join(home, SESSION_FILE), 'utf8'));
  } catch {
    return { signed_in: false, logout_seq: 0, sync_unlocked: false };
  }
}

function writeLive(home, live) {
  writePrivate(path.join(home, SESSION_FILE), JSON.stringify(live));
}

function liveStatus(live) {
  const out = { state: live.signed_in ? 'active' : 'signed_out', online: true, capabilities: control('live_capabilities') };
  if (live.signed_in) {
    out.device_id = live.device_id;
    out.sign_pub = live.sign_pub;
    out.workspace = { id: live.workspace_id };
    out.account_id = live.account_id;
  }
  out.sync_unlocked = !!live.sync_unlocked;
  if (!control('live_omit_logout_seq')) out.logout_seq = live.logout_seq;
  return out;
}

// The Ed25519 public key of a 32-byte seed, standard base64.
function signPubOf(seedB64) {
  const seed = Buffer.from(seedB64, 'base64');
  if (seed.length !== 32) return null;
  const key = crypto.createPrivateKey({
    key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]), format: 'der', type: 'pkcs8',
  });
  const spki = crypto.createPublicKey(key).export({ format: 'der', type: 'spki' });
  return spki.subarray(spki.length - 32).toString('base64');
}

// The password-session adoption: the device's keys and the session's refresh token.
function adoptSession(ctx) {
  const scripted = control('adopt_reply');
  if (scripted && scripted.drop) {
    ctx.req.socket.destroy();
    return new Promise(() => {});
  }
  if (scripted) return scripted;
  const request = ctx.json();
  if (!request || typeof request.refresh !== 'string')
    return { status: 400, body: { error: 'daemon.invalid_request', message: 'refresh is required' } };
  const live = readLive(ctx.home);
  const keys = request.device_keys ?? {};
  const account = control('live_account');
  live.signed_in = true;
  live.device_id = request.device?.device_id ?? live.device_id;
  live.sign_pub = keys.sign_priv ? signPubOf(keys.sign_priv) : live.sign_pub;
  live.account_id = account.account_id;
  live.workspace_id = account.workspace_id;
  live.sync_unlocked = typeof request.sync_vault_key === 'string';
  writeLive(ctx.home, live);
  return { status: 200, body: liveStatus(live) };
}

// The browser-session adoption over a permit: the daemon grant names the account and workspace,
// the keys are this device's; the answer is the session state the daemon now holds.
function adoptBrowserSession(ctx) {
  const request = ctx.json();
  const grant = request && request.native_grant;
  if (!grant || typeof grant !== 'object' || !grant.account || !grant.workspace)
    return { status: 400, body: { error: 'daemon.invalid_request', message: 'native_grant is required' } };
  const live = readLive(ctx.home);
  const keys = request.device_keys ?? {};
  live.signed_in = true;
  live.device_id = request.device?.device_id ?? live.device_id;
  live.sign_pub = keys.sign_priv ? signPubOf(keys.sign_priv) : live.sign_pub;
  live.account_id = grant.account.id;
  live.workspace_id = grant.workspace.id;
  writeLive(ctx.home, live);
  return { status: 200, body: liveStatus(live) };
}

// `--cli-logout --home <home>`: what the daemon's own command-line sign-out does to its session.
function cliLogout(home) {
  const live = readLive(home);
  live.signed_in = false;
  live.sync_unlocked = false;
  live.logout_seq = (live.logout_seq ?? 0) + 1;
  writeLive(home, live);
  process.stdout.write(JSON.stringify({ logout_seq: live.logout_seq }) + '\n');
}

// ---- the daemon's device identity --------------------------------------------------------------
// `--device-identity`: the daemon's own device pin and key pair in D/device, kept as the daemon
// keeps them: identity.json {v, device_id, hw_hash, machine_id, pinned_at} and keys.json {v, sign
// {d, x}, kx {d, x}, created_at} (two-space JSON, keys as unpadded base64url), both private. A
// pair already there is kept, unless --new-keys moves it to keys.prev-{kx fingerprint}.json first
// (the daemon's own backup); the pin is written when --device-id is given. Prints the device id,
// the signing key (padded standard base64, as the daemon reports it) and the kx fingerprint.
function kxFingerprint(keys) {
  return crypto.createHash('sha256').update(Buffer.from(keys.kx.x, 'base64url')).digest('hex');
}
function newDeviceKeys() {
  const pair = (type) => {
    const jwk = crypto.generateKeyPairSync(type).privateKey.export({ format: 'jwk' });
    return { d: jwk.d, x: jwk.x };
  };
  return { v: 1, sign: pair('ed25519'), kx: pair('x25519'), created_at: new Date().toISOString().replace(/\.\d{3}Z$/, 'Z') };
}
function deviceIdentity(args) {
  const dir = path.join(args.home, 'device');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const write = (name, value) => fs.writeFileSync(path.join(dir, name), JSON.stringify(value, null, 2), { mode: 0o600 });
  const keysPath = path.join(dir, 'keys.json');
  let keys = fs.existsSync(keysPath) ? JSON.parse(fs.readFileSync(keysPath, 'utf8')) : null;
  if (keys && args.newKeys) {
    fs.renameSync(keysPath, path.join(dir, `keys.prev-${kxFingerprint(keys)}.json`));
    keys = null;
  }
  if (!keys) {
    keys = newDeviceKeys();
    write('keys.json', keys);
  }
  if (args.deviceId) {
    write('identity.json', { v: 1, device_id: args.deviceId, hw_hash: args.hwHash ?? '', machine_id: args.machineId ?? '',
                             pinned_at: new Date().toISOString().replace(/\.\d{3}Z$/, 'Z') });
  }
  const pin = fs.existsSync(path.join(dir, 'identity.json')) ? JSON.parse(fs.readFileSync(path.join(dir, 'identity.json'), 'utf8')) : {};
  process.stdout.write(JSON.stringify({ device_id: pin.device_id ?? null,
                                        sign_pub: Buffer.from(keys.sign.x, 'base64url').toString('base64'),
                                        kx_fingerprint: kxFingerprint(keys) }) + '\n');
}

// ---- routes ------------------------------------------------------------------------------------
// "METHOD path": { auth: whether the bearer token is required, handle(ctx) -> {status, body} or
// a promise of it; `body` is an object sent as JSON }. Add a row to add a route.
const ROUTES = {
  'GET /v1/health': {
    auth: false,
    async handle(ctx) {
      const delay = control('health_delay_ms');
      if (delay > 0) await new Promise((r) => setTimeout(r, delay));
      const mode = control('health');
      if (mode === 'none') return new Promise(() => {});
      if (mode === 'error') return { status: 500, body: { error: 'daemon.unhealthy', message: 'health check failed' } };
      const pid = control('health_pid');
      return { status: 200, body: { ok: true, version: ctx.state.version, pid: pid ?? process.pid } };
    },
  },
  'POST /v1/runtime/handshake': {
    auth: true,
    handle(ctx) {
      const request = ctx.json();
      if (!request || request.protocol !== 'zelk-runtime/v1' || typeof request.nonce !== 'string')
        return { status: 400, body: { error: 'runtime.handshake_invalid', message: 'handshake request is invalid' } };
      try {
        return { status: 200, text: ctx.bridge.runtimeHandshake(request.nonce) };
      } catch (e) {
        return { status: 409, body: { error: 'runtime.handshake_refused', message: e.message } };
      }
    },
  },
  // The installed engines as the real daemon lists them; the list itself is a switch, so a test
  // can serve the engine folders it built, or a malformed list.
  'GET /v1/browsers': {
    auth: true,
    handle() {
      const list = control('browsers');
      const status = control('browsers_status');
      return typeof list === 'string' ? { status, text: list } : { status, body: list };
    },
  },
  // The session hand-over: only a request that carries a permit for exactly this connection,
  // method, path and body is run, inside runtimeWithRequest.
  'POST /v1/licence/session': {
    auth: true,
    handle(ctx) {
      const { req, bridge } = ctx;
      const permit = req.headers['x-zelk-native-permit'];
      const socket = req.socket.zelkHandle;
      const refused = (e) => ({ status: 403, body: { error: 'runtime.permit_refused', message: String(e && e.message) } });
      if (permit === undefined && control('live_session')) return adoptSession(ctx);
      if (typeof permit !== 'string' || !socket) return refused(new Error('no permit'));
      let handle = null;
      try {
        const admitted = JSON.parse(bridge.runtimeAdmitRequest(JSON.stringify({
          socket, permit, method: req.method, path: req.url,
          contentLength: req.headers['content-length'] ?? null,
          transferEncoding: req.headers['transfer-encoding'] ?? null,
        })));
        handle = admitted.handle;
        bridge.runtimeAssertRequest(handle);
        bridge.runtimeAuthorizeBody(JSON.stringify({ handle, sha: sha256Hex(ctx.body) }));
        return bridge.runtimeWithRequest(handle, () => {
          const thrown = control('session_handler_throws');
          if (thrown) throw new Error(thrown);
          ctx.state.sessions.push(ctx.body.toString('utf8'));
          const exitCode = control('session_exit_after_reply');
          if (exitCode !== null) ctx.res.on('finish', () => setImmediate(() => process.exit(exitCode)));
          const scripted = control('session_reply');
          if (scripted) return scripted;
          if (control('live_session')) return adoptBrowserSession(ctx);
          return { status: 200, body: { accepted: true, device_id: admitted.device.device_id, generation: admitted.generation } };
        });
      } catch (e) {
        return refused(e);
      } finally {
        try { bridge.runtimeCloseRequest(handle ?? permit); } catch { /* closing never matters here */ }
      }
    },
  },
  // The daemon's own crash-report switch.
  'POST /v1/telemetry': {
    auth: true,
    handle(ctx) {
      const request = ctx.json();
      if (!request || typeof request.enabled !== 'boolean')
        return { status: 400, body: { error: 'daemon.invalid_request', message: 'enabled must be a boolean' } };
      ctx.state.crashReports = request.enabled;
      return { status: 200, body: { enabled: request.enabled } };
    },
  },
  // The daemon's own account session; the stand-in keeps none, so the body is a switch and a test
  // states the session (or the malformed reply) it needs.
  'GET /v1/licence': {
    auth: true,
    handle(ctx) {
      const status = control('licence_status');
      if (control('live_session')) return { status, body: liveStatus(readLive(ctx.home)) };
      const body = control('licence');
      return typeof body === 'string' ? { status, text: body } : { status, body };
    },
  },
  'POST /v1/licence/sign-out': {
    auth: true,
    handle(ctx) {
      const status = control('sign_out_status');
      if (status === 204 && control('live_session')) {
        const live = readLive(ctx.home);
        if (live.signed_in) live.logout_seq = (live.logout_seq ?? 0) + 1;
        live.signed_in = false;
        live.sync_unlocked = false;
        writeLive(ctx.home, live);
      }
      if (status === 204) return { status, text: '' };
      return status === 200 ? { status, body: { signed_out: true } } : { status, body: { error: 'daemon.sign_out', message: 'refused' } };
    },
  },
  'POST /v1/sync/keys/unlock': {
    auth: true,
    handle(ctx) {
      const status = control('unlock_status');
      const request = ctx.json();
      if (status === 204 && control('live_session') && request && typeof request.sync_vault_key === 'string') {
        const live = readLive(ctx.home);
        live.sync_unlocked = true;
        writeLive(ctx.home, live);
      }
      return status === 204 ? { status, text: '' } : { status, body: { error: 'sync.unlock_refused', message: 'refused' } };
    },
  },
  'POST /v1/sync/keys/lock': {
    auth: true,
    handle(ctx) {
      const status = control('lock_status');
      if (status >= 200 && status < 300 && control('live_session')) {
        const live = readLive(ctx.home);
        live.sync_unlocked = false;
        writeLive(ctx.home, live);
      }
      return status === 204 ? { status, text: '' } : { status, body: status < 300 ? { locked: true } : { error: 'sync.lock_refused', message: 'refused' } };
    },
  },
  'GET /v1/automation/api-keys/context': {
    auth: true,
    handle(ctx) {
      const body = automationContext(ctx.state, true);
      const status = control('automation_context_status');
      return typeof body === 'string' ? { status, text: body } : { status, body };
    },
  },
  // Provisioning keeps the key under its id; the same id and key text again answer the same
  // record, another key text under a known id is refused.
  'POST /v1/automation/api-keys/provision': {
    auth: true,
    handle(ctx) {
      const request = ctx.json();
      const create = request && request.create;
      if (!create || typeof create.id !== 'string' || typeof create.credential !== 'string' || !request.expected)
        return { status: 400, body: { error: 'automation.invalid', message: 'create and expected are required' } };
      const current = automationContext(ctx.state, false);
      if (!['user_id', 'workspace_id', 'device_id', 'device_sign_pub'].every((k) => request.expected[k] === current[k]))
        return { status: 409, body: { error: 'automation.context_changed', message: 'another context' } };
      const automation = automationState(ctx.state);
      const digest = sha256Hex(Buffer.from(create.credential));
      const known = automation.credentials.get(create.id);
      if (known !== undefined && known !== digest)
        return { status: 409, body: { error: 'automation.conflict', message: 'another key under this id' } };
      if (!automation.keys.has(create.id)) {
        const now = Math.floor(Date.now() / 1000) * 1000;
        automation.keys.set(create.id, {
          id: create.id, workspace_id: request.expected.workspace_id, delegated_user_id: request.expected.user_id,
          device_id: request.expected.device_id, name: create.name, scopes: create.scopes, role_ceiling: 'operator',
          created_at: wholeSeconds(now), expires_at: wholeSeconds(now + create.lifetime_seconds * 1000),
          last_used_at: null, revoked_at: null, status: 'active',
        });
        automation.credentials.set(create.id, digest);
      }
      return { status: 200, body: { key: automation.keys.get(create.id) } };
    },
  },
  // The sync-key ceremonies: a body whose recovery codes are canonical is answered with the key
  // state (a switch); anything else with the daemon's "sync.recovery_invalid".
  'POST /v1/sync/keys/setup': { auth: true, handle: (ctx) => syncKeyCeremony(ctx, ['recovery_code']) },
  'POST /v1/sync/keys/rotation-code': { auth: true, handle: (ctx) => syncKeyCeremony(ctx, ['recovery_code']) },
  'POST /v1/sync/keys/recover': {
    auth: true,
    handle: (ctx) => syncKeyCeremony(ctx, ['recovery_code', 'replacement_recovery_code']),
  },
  'POST /v1/daemon/shutdown': {
    auth: true,
    handle(ctx) {
      const mode = control('shutdown');
      if (mode === 'drop') {
        ctx.req.socket.destroy();
        setImmediate(() => ctx.state.shutdown(0));
        return new Promise(() => {});
      }
      const code = control('shutdown_exit_code');
      if (mode !== 'ignore' && code !== null) setImmediate(() => ctx.state.shutdown(code));
      return { status: 202, body: { stopping: control('shutdown_stopping') } };
    },
  },
};

// ---- automation keys ---------------------------------------------------------------------------
// The daemon's automation key API over keys kept in memory (seeded from `automation_keys`).
function automationState(state) {
  if (!state.automation) {
    state.automation = { contextReads: 0, keys: new Map(), credentials: new Map() };
    for (const key of control('automation_keys')) state.automation.keys.set(key.id, { ...key });
  }
  return state.automation;
}

function automationContext(state, count) {
  const automation = automationState(state);
  if (count) automation.contextReads += 1;
  const after = control('automation_context_after');
  if (after && automation.contextReads > after.reads) return after.context;
  return control('automation_context');
}

function wholeSeconds(ms) { return new Date(Math.floor(ms / 1000) * 1000).toISOString().replace('.000Z', 'Z'); }

const KEY_ROUTE = /^\/v1\/automation\/api-keys\/([^/]+)$/;
const notFound = () => ({ status: 404, body: { error: 'automation.not_found', message: 'no such key' } });

// Routes of one pattern: [method, RegExp, handle(ctx, match)], tried when no exact route matches.
const PATTERN_ROUTES = [
  ['GET', KEY_ROUTE, (ctx, m) => {
    const key = automationState(ctx.state).keys.get(m[1]);
    return key ? { status: 200, body: { key } } : notFound();
  }],
  ['PATCH', KEY_ROUTE, (ctx, m) => {
    const key = automationState(ctx.state).keys.get(m[1]);
    if (!key) return notFound();
    const request = ctx.json();
    if (!request || typeof request.name !== 'string')
      return { status: 400, body: { error: 'automation.invalid', message: 'name must be a string' } };
    key.name = request.name;
    return { status: 200, body: { key } };
  }],
  ['DELETE', KEY_ROUTE, (ctx, m) => {
    const key = automationState(ctx.state).keys.get(m[1]);
    if (!key) return notFound();
    if (key.status !== 'revoked') {
      key.status = 'revoked';
      key.revoked_at = wholeSeconds(Date.now());
    }
    const status = control('automation_revoke_status');
    return status === 204 ? { status, text: '' } : { status, body: { key } };
  }],
];

function patternRoute(method, pathPart) {
  for (const [m, pattern, handle] of PATTERN_ROUTES) {
    const match = m === method ? pathPart.match(pattern) : null;
    if (match) return { auth: true, handle: (ctx) => handle(ctx, match) };
  }
  return null;
}

function send(res, status, reply, routeKey) {
  const text = reply.text !== undefined ? reply.text : JSON.stringify(reply.body ?? {});
  const fault = routeKey && control('reply_fault_route') === routeKey ? control('reply_fault') : null;
  if (fault) return sendBroken(res, status, text, fault);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

// A reply written straight to the socket so that it can break the rules Node's writer keeps.
function sendBroken(res, status, text, fault) {
  const length = Buffer.byteLength(text);
  const lines = [`HTTP/1.1 ${fault === 'wrong_status' ? 201 : status} OK`, 'Content-Type: application/json'];
  let body = text;
  if (fault === 'transfer_encoding') {
    lines.push('Transfer-Encoding: chunked');
    body = `${length.toString(16)}\r\n${text}\r\n0\r\n\r\n`;
  } else {
    lines.push(`Content-Length: ${length}`);
  }
  if (fault === 'duplicate_header') lines.push(`Content-Length: ${length}`);
  if (fault === 'location') lines.push('Location: /v1/elsewhere');
  if (fault === 'long_head') lines.push(`X-Padding: ${'p'.repeat(9000)}`);
  if (fault === 'trailing_bytes') body += 'HTTP/1.1 200 OK\r\n';
  const raw = lines.join('\r\n') + '\r\n\r\n' + body;
  if (fault === 'none') return;
  if (fault === 'slow') {
    setTimeout(() => res.socket && res.socket.write(raw), control('reply_delay_ms'));
    return;
  }
  res.socket.write(raw);
}

// Every request that reaches the stand-in, as it arrived: method, raw target, path, query, every
// header in order (duplicates kept) and the body. Tests count the lines of a route to show that
// nothing reached it.
function recordRequest(home, req, body) {
  const target = path.join(home, REQUEST_FILE);
  const [pathPart, ...rest] = req.url.split('?');
  const headers = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  const line = JSON.stringify({
    method: req.method, url: req.url, path: pathPart, query: rest.length ? rest.join('?') : null,
    headers, body: body.toString('utf8'),
  });
  try { fs.appendFileSync(target, line + '\n', { mode: 0o600 }); } catch { /* the home may be gone */ }
}

function scriptedReply(method, pathPart) {
  const replies = control('replies') || {};
  return replies[`${method} ${pathPart}`] ?? replies[pathPart] ?? null;
}

// A scripted reply, written by hand where it has to break what Node's writer keeps (a declared
// length that is never sent, a body that stalls half way).
function sendScripted(res, script) {
  const status = script.status ?? 200;
  const contentType = script.content_type === undefined ? 'application/json' : script.content_type;
  const body = script.size !== undefined ? Buffer.alloc(script.size, 'a')
    : script.b64 !== undefined ? Buffer.from(script.b64, 'base64') : Buffer.from(script.text ?? '', 'utf8');
  const headers = { ...(script.headers || {}) };
  if (contentType !== null) headers['content-type'] = contentType;
  if (script.declared_length !== undefined) {
    headers['content-length'] = String(script.declared_length);
    res.writeHead(status, headers);
    res.flushHeaders();
    res.socket.write(body.subarray(0, Math.min(body.length, 1024)));
    setTimeout(() => res.destroy(), 2000);
    return;
  }
  if (!script.chunked) headers['content-length'] = String(body.length);
  res.writeHead(status, headers);
  const step = 1 << 20;
  const writeFrom = (offset) => {
    while (offset < body.length) {
      const end = Math.min(body.length, offset + step);
      const ok = res.write(body.subarray(offset, end));
      offset = end;
      if (script.slow_ms && offset >= body.length / 2 && offset - step < body.length / 2) {
        return setTimeout(() => writeFrom(offset), script.slow_ms);
      }
      if (!ok) return res.once('drain', () => writeFrom(offset));
    }
    res.end();
  };
  if (body.length === 0 && script.slow_ms) return setTimeout(() => res.end(), script.slow_ms);
  writeFrom(0);
}

function echo(req, body) {
  const [pathPart, ...rest] = req.url.split('?');
  const headers = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i].toLowerCase(), req.rawHeaders[i + 1]]);
  return {
    status: 200,
    body: { method: req.method, url: req.url, path: pathPart, query: rest.length ? rest.join('?') : null, headers, body: body.toString('utf8') },
  };
}

function authorised(req, token) {
  const header = req.headers.authorization || '';
  const given = Buffer.from(header.startsWith('Bearer ') ? header.slice(7) : '');
  const expected = Buffer.from(token);
  return given.length === expected.length && crypto.timingSafeEqual(given, expected);
}

function serve(args) {
  // The bridge's pairing listener reads this on its own threads, so it is set once, before any start.
  const ackFault = control('ack_fault');
  if (ackFault !== null) process.env.ZELK_BRIDGE_TEST_ACK_FAULT = String(ackFault);
  const bridge = loadBridge();
  const state = { version: appVersion(), token: crypto.randomBytes(32).toString('hex'), closing: false, sessions: [] };

  let info;
  try {
    info = JSON.parse(bridge.runtimePrepare(JSON.stringify({ home: args.home })));
  } catch (e) {
    fatal(3, `prepare refused: ${e.message}`);
  }
  const device = control('device');
  if (device !== false) {
    try {
      bridge.runtimeSetDevice(JSON.stringify(device ?? defaultDevice(state.version)));
    } catch (e) {
      process.stderr.write(`zelkd: device refused: ${e.message}\n`);
    }
  }

  const server = http.createServer((req, res) => {
    const log = control('request_log');
    if (log) fs.appendFileSync(log, `${req.method} ${req.url}\n`);
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const pathPart = req.url.split('?')[0];
      const routeKey = `${req.method} ${pathPart}`;
      const body = Buffer.concat(chunks);
      recordRequest(args.home, req, body);
      const script = scriptedReply(req.method, pathPart);
      const route = ROUTES[routeKey] ?? (script ? null : patternRoute(req.method, pathPart)) ?? (script || (control('echo') && pathPart.startsWith('/v1/')) ? { auth: true, handle: () => echo(req, body) } : null);
      if (!route) return send(res, 404, { body: { error: 'daemon.not_found', message: 'no such route' } });
      if (route.auth && !authorised(req, state.token))
        return send(res, 401, { body: { error: 'daemon.unauthorized', message: 'bearer token required' } });
      if (script) return sendScripted(res, script);
      const ctx = {
        req, res, body, bridge, state, info, home: args.home,
        json() {
          try { return JSON.parse(body.toString('utf8')); } catch { return null; }
        },
      };
      try {
        const reply = await route.handle(ctx);
        send(res, reply.status, reply, routeKey);
      } catch (e) {
        send(res, 500, { body: { error: 'daemon.internal', message: String(e && e.message) } });
      }
    });
  });

  // Every accepted loopback connection is registered, so a permit can name it, and unregistered
  // when it ends.
  server.on('connection', (socket) => {
    const endpoint = (host, port) => ({ host: host && host.startsWith('::ffff:') ? host.slice(7) : host, port });
    try {
      socket.zelkHandle = bridge.runtimeRegisterSocket(JSON.stringify({
        local: endpoint(socket.localAddress, socket.localPort),
        remote: endpoint(socket.remoteAddress, socket.remotePort),
      }));
    } catch (e) {
      socket.zelkHandle = null;
    }
    socket.on('close', () => {
      if (socket.zelkHandle) {
        try { bridge.runtimeCloseSocket(socket.zelkHandle); } catch { /* pairing closed */ }
      }
    });
  });

  state.shutdown = (code) => {
    if (state.closing) return;
    state.closing = true;
    server.close();
    server.closeAllConnections();
    let exitCode = code;
    try {
      bridge.runtimeClose();
    } catch (e) {
      process.stderr.write(`zelkd: close refused: ${e.message}\n`);
      exitCode = exitCode || 4;
    }
    fs.rmSync(path.join(args.home, 'zelkd.pid'), { force: true });
    process.exit(exitCode);
  };
  process.on('SIGTERM', () => state.shutdown(0));
  process.on('SIGINT', () => state.shutdown(0));
  const unlistenSignal = control('unlisten_signal');
  // With the listener closed nothing else may hold the event loop open: a timer keeps the
  // process running, as the switch promises.
  if (unlistenSignal) process.on(unlistenSignal, () => { server.close(); setInterval(() => {}, 1 << 30); });

  server.on('error', (e) => fatal(5, `cannot listen on ${args.host}:${args.port}: ${e.message}`));
  // The delay is read again while it runs, so a test can end it early by rewriting the control file.
  const listenFrom = Date.now();
  const listenWhenDue = () => {
    if (Date.now() - listenFrom < control('listen_delay_ms')) return setTimeout(listenWhenDue, 50);
    listen();
  };
  const listen = () => server.listen(args.port, args.host, () => {
    const port = server.address().port;
    try {
      bridge.runtimePublishReady(JSON.stringify({ endpoint: { host: args.host, port } }));
    } catch (e) {
      process.stderr.write(`zelkd: publish-ready refused: ${e.message}\n`);
      state.shutdown(3);
      return;
    }
    writePrivate(path.join(args.home, 'zelkd.token'), state.token + '\n');
    const pidFile = {
      pid: process.pid, port, host: args.host, version: state.version,
      started_at: new Date().toISOString(), process_start: processStart(),
    };
    writePrivate(path.join(args.home, 'zelkd.pid'), JSON.stringify(pidFile));
    if (!args.quiet) process.stdout.write(`zelkd listening on ${args.host}:${port} generation ${info.generation}\n`);
  });
  listenWhenDue();
}

// ---- test driver -----------------------------------------------------------------------------
// `--standin-driver`: the module's tests call its functions from inside this process. Standard
// input carries one JSON command per line; each gets one JSON line on standard output:
//   {"call": name, "args": [...]}      -> {"ok":true,"value":v} | {"ok":false,"code","message"}
//   {"listen": {"host", "port"}}       -> {"ok":true,"port":p}   a loopback listener of this process
//   {"unlisten": true}                 -> {"ok":true}            closes the listeners
//   {"exit": code}                     exits at once
function drive() {
  const bridge = loadBridge();
  const listeners = [];
  const reply = (value) => process.stdout.write(JSON.stringify(value) + '\n');
  const commands = [];
  let running = false;
  const step = async () => {
    if (running) return;
    running = true;
    while (commands.length > 0) {
      const command = commands.shift();
      try {
        if (command.call) {
          const fn = bridge[command.call];
          if (typeof fn !== 'function') reply({ ok: false, code: 'standin.no_function', message: command.call });
          else {
            try {
              reply({ ok: true, value: fn(...(command.args || [])) });
            } catch (e) {
              reply({ ok: false, code: e.code, message: e.message });
            }
          }
        } else if (command.listen) {
          const server = require('node:net').createServer((socket) => socket.destroy());
          await new Promise((resolve, reject) => {
            server.once('error', reject);
            server.listen(command.listen.port, command.listen.host, resolve);
          });
          listeners.push(server);
          reply({ ok: true, port: server.address().port });
        } else if (command.unlisten) {
          for (const server of listeners.splice(0)) server.close();
          reply({ ok: true });
        } else if ('exit' in command) {
          process.exit(command.exit);
        } else {
          reply({ ok: false, code: 'standin.unknown_command', message: JSON.stringify(command) });
        }
      } catch (e) {
        reply({ ok: false, code: 'standin.failed', message: String(e && e.message) });
      }
    }
    running = false;
  };
  let pending = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => {
    pending += chunk;
    let newline;
    while ((newline = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, newline);
      pending = pending.slice(newline + 1);
      if (line.trim()) commands.push(JSON.parse(line));
    }
    step();
  });
  process.stdin.on('end', () => process.exit(0));
}

// ---- start -----------------------------------------------------------------------------------
function main() {
  const args = parseArgs(process.argv.slice(2));
  if (args.driver) {
    recordLaunch(args, 'driver');
    return drive();
  }
  if (args.cliLogout) return cliLogout(args.home);
  if (args.deviceIdentity) return deviceIdentity(args);
  controlHome = args.home;
  for (const line of control('stderr_lines')) process.stderr.write(line + '\n');
  const exitAfter = control('exit_after_ms');
  if (exitAfter !== null) setTimeout(() => process.exit(control('exit_code')), exitAfter);
  const signalAfter = control('signal_after_ms');
  if (signalAfter !== null) setTimeout(() => process.kill(process.pid, control('signal')), signalAfter);
  if (args.setup) return runSetup(args);
  recordLaunch(args, 'serve');
  serve(args);
}

main();
