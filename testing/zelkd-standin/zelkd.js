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
const ANSWERED_FILE = 'zelkd-standin-answered.jsonl';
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
  device: [null, 'the Device record runtimeSetDevice is given (by default a valid one of this version, in live_session mode with the id and hw_hash of the home\'s device/identity.json); false sets none'],
  reply_fault: [null, 'break the reply rules on reply_fault_route: "duplicate_header", "location", "transfer_encoding", '
    + '"long_head", "trailing_bytes", "slow", "none" (never answer), "wrong_status"'],
  reply_fault_route: ['POST /v1/runtime/handshake', 'the route whose replies reply_fault breaks'],
  reply_delay_ms: [4000, 'how long a "slow" reply waits'],
  request_log: [null, 'a file each request received is appended to as one line "METHOD path"'],
  replies: [{}, 'scripted replies by "METHOD /path" or "/path" (the path without its query): '
    + '{status, text | b64 | size, content_type, headers, chunked, declared_length, slow_ms, held}'],
  replies_held: [false, 'true: scripted replies with `held` wait unanswered until it is false again (read every 50 ms); '
    + 'each, once written whole, is a line {path} in zelkd-standin-answered.jsonl'],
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
    'the automation context GET /v1/automation/api-keys/context answers: a JSON value as JSON, a string as it is; '
    + '"live": the account, workspace, device and signing key of the session adopted in live_session mode'],
  automation_context_status: [200, 'the status of GET /v1/automation/api-keys/context'],
  automation_context_after: [null, '{reads: n, context}: once n context reads have been answered, later ones answer this context '
    + '(counted from the daemon\'s start), so a test can change the context in the middle of a command'],
  automation_keys: [[], 'the key records the daemon holds at start (KeyMetadata objects); provisioning, renames and revokes change them'],
  automation_revoke_status: [204, 'the status of an accepted revoke: 204 with no body, or another one with {key}'],
  automation_page_size: [50, 'GET /v1/automation/api-keys answers at most this many keys a page (fewer when `limit` asks less)'],
  token_rotate: ['rewrite', 'POST /v1/daemon/token/rotate: "rewrite" writes a new token file, then answers 200; "keep" answers '
    + '200 and rewrites nothing; "stall" writes a new token file and answers 200 only after token_rotate_stall_ms; '
    + '"204" and "500" answer that status and rewrite nothing'],
  token_rotate_stall_ms: [1500, 'how long a "stall" rotation waits before its answer'],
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
  sync_keys_read_status: [200, 'the status of GET /v1/sync/keys (another: a daemon that cannot tell the keys\' state, answered with an error body)'],
  lock_status: [204, 'the status of POST /v1/sync/keys/lock (204: locked, as the real daemon answers)'],
  ack_fault: [null, 'read at start: the pairing listener breaks every HelloAck ("hello_...") or PermitAck ("permit_...") it '
    + 'writes in this way (see README.md); needs a bridge built with tests'],
  workspace_replies: [[], 'POST /v1/workspaces/current: the n-th request (from 0, counted from the daemon\'s start or the switch\'s last change) answers '
    + 'the n-th entry ({status, body} or {status, text}) instead of switching; null or past the end: the switch itself'],
  ownership_conflict: [null, 'the ownership acceptance of an unknown key: "get+post" answers both the look-up and the '
    + 'submission 409 ownership.conflict, "post" only the submission'],
  ownership_record: [null, 'changes to the acceptance record a submission makes ({workspace_id, owner_user_id, recovery_code})'],
  unlisten_signal: [null, 'read at start: on this signal (e.g. "SIGUSR2") stop listening and keep running'],
  // The event stream (GET /v1/events/context and the WebSocket /v1/events); read on every request
  // and connection, so a test can change the generation or the context between connections.
  events_generation: ['6f9619ff-8b86-4d11-b42d-00c04fc964ff', 'the event generation the context and the `events` step name'],
  events_principal: [{ state: 'confirmed_signed_out' }, 'the principal GET /v1/events/context names'],
  events_context: [null, 'the whole GET /v1/events/context body instead: a JSON value as JSON, a string as it is'],
  events_context_status: [200, 'the status of GET /v1/events/context'],
  events_subprotocol: ['echo', 'the Sec-WebSocket-Protocol of the handshake reply: "echo" repeats "zelk-events.v1" when it '
    + 'was asked for (none otherwise), null sends none, any other text is sent as it is'],
  events_connections: [[], 'one script per WebSocket connection, by its number since the start (the last one repeats); a '
    + 'script is a list of steps {frame} | {text} | {binary} | {ping} | {wait_ms} | {close: code or null} | {reset} | '
    + '{events: {from, through, generation, payload}} | {together: [steps]} (frame, text, binary, events without a rate '
    + 'and close steps written in one write, so the client reads them from one fill of its socket); after the last step '
    + 'the connection is held open'],
  update_channel: ['stable', 'the release channel GET /v1/beta/channel answers ({"channel": value})'],
};

let controlHome = null;
// The control file as last read whole: a test that rewrites the file in place may be caught
// half-way (an empty or cut text), which stands for the switches it held until the new text is
// there, read at the next use of a switch.
let lastControl = {};
function control(name) {
  if (!(name in SWITCHES)) throw new Error(`unknown switch ${name}`);
  let merged = {};
  if (process.env.ZELKD_STANDIN_CONTROL) merged = { ...JSON.parse(process.env.ZELKD_STANDIN_CONTROL) };
  if (controlHome) {
    try {
      lastControl = JSON.parse(fs.readFileSync(path.join(controlHome, CONTROL_FILE), 'utf8'));
    } catch (e) {
      if (e.code === 'ENOENT') lastControl = {};
      else if (!(e instanceof SyntaxError)) throw e;
    }
    merged = { ...merged, ...lastControl };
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

// This computer's device as the daemon would know it after sign-in. In live_session mode it is the
// device identity pinned in the home's device folder (identity.json, shared with the desktop
// program), as the real daemon reads it; otherwise, or before any pin, a fixed one.
function defaultDevice(version, home) {
  const device = {
    device_id: 'ABCDEFGHIJKLMNOPQRSTUVWXYZ',
    sign_pub: Buffer.alloc(32, 1).toString('base64'),
    kx_pub: Buffer.alloc(32, 2).toString('base64'),
    hw_hash: crypto.createHash('sha256').update('stand-in hardware').digest('hex'),
    platform: 'linux',
    app_version: version,
  };
  if (home && control('live_session')) {
    try {
      const pin = JSON.parse(fs.readFileSync(path.join(home, 'device', 'identity.json'), 'utf8'));
      if (/^[A-Z2-7]{26}$/.test(pin.device_id) && /^[0-9a-f]{64}$/.test(pin.hw_hash)) {
        device.device_id = pin.device_id;
        device.hw_hash = pin.hw_hash;
      }
    } catch {}
  }
  return device;
}

function sha256Hex(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

// ---- sync keys -------------------------------------------------------------------------------
// The workspace's current recovery code is kept in the home (as the real daemon keeps its wrapped
// keys), so a rotation or a recovery is judged against the code of the last setup or recovery,
// also across restarts. With no setup yet, any canonical code is taken as current.
const RECOVERY_CODE = /^[A-Z2-7]{4}(-[A-Z2-7]{4}){12}$/;
const SYNC_FILE = 'zelkd-standin-sync.json';
function readSync(home) {
  try { return JSON.parse(fs.readFileSync(path.join(home, SYNC_FILE), 'utf8')); } catch { return {}; }
}
function writeSync(home, value) {
  fs.writeFileSync(path.join(home, SYNC_FILE), JSON.stringify(value), { mode: 0o600 });
}
function syncKeyCeremony(ctx, codes, route) {
  const request = ctx.json();
  const refused = { status: 409, body: { error: { code: 'sync.recovery_invalid', message: 'recovery code rejected' } } };
  const valid = request && typeof request === 'object' && codes.every((k) => typeof request[k] === 'string' && RECOVERY_CODE.test(request[k]));
  if (!valid) return refused;
  const sync = readSync(ctx.home);
  const reset = route === 'setup' && request.reset && typeof request.reset === 'object' ? request.reset : null;
  if (route !== 'setup' && sync.code && request.recovery_code !== sync.code) return refused;
  if (route === 'setup') sync.code = request.recovery_code;
  if (route === 'recover') sync.code = request.replacement_recovery_code;
  const state = control('sync_key_state') ?? {
    workspace_id: reset ? reset.expected_workspace_id : 'b1b2c3d4-e5f6-4789-8abc-def012345678', state: 'ready',
    active_key_version: 1, missing_versions: [], unconfirmed_versions: [],
  };
  // The public state, which GET /v1/sync/keys answers from now on.
  sync.key = state;
  writeSync(ctx.home, sync);
  if (reset) return { status: 200, body: { key: state, reset_id: reset.reset_id, sync_generation: reset.sync_generation } };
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
  live.workspace_id = mintedWorkspace(request.refresh) ?? account.workspace_id;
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

// ---- workspaces and ownership acceptance ------------------------------------------------------
// A session is bound to the workspace its minted refresh token names ("dr.<workspace>.<random>",
// as the cloud stand-in mints them), else to `live_account`'s.
function mintedWorkspace(refresh) {
  const m = /^dr\.([0-9a-f-]{36})\./.exec(refresh);
  return m ? m[1] : null;
}

function switchWorkspace(ctx) {
  // Counted afresh whenever the switch changes, so a running daemon can be given new answers.
  const replies = control('workspace_replies');
  const text = JSON.stringify(replies);
  if (ctx.state.workspaceReplies !== text) {
    ctx.state.workspaceReplies = text;
    ctx.state.workspaceRequests = 0;
  }
  ctx.state.workspaceRequests += 1;
  const scripted = replies[ctx.state.workspaceRequests - 1];
  if (scripted) return scripted;
  const request = ctx.json();
  if (!request || typeof request.workspace_id !== 'string')
    return { status: 400, body: { error: 'daemon.invalid_request', message: 'workspace_id is required' } };
  const live = readLive(ctx.home);
  if (!live.signed_in)
    return { status: 403, body: { error: 'auth.session_required', message: 'sign in first', details: { state: 'signed_out' } } };
  live.workspace_id = request.workspace_id;
  live.sync_unlocked = false;
  writeLive(ctx.home, live);
  return { status: 200, body: liveStatus(live) };
}

// 32 random bytes as a recovery code: base32 without padding, in groups of four.
function recoveryCode() {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  const bytes = crypto.randomBytes(32);
  let bits = 0; let value = 0; let out = '';
  for (const b of bytes) {
    value = (value << 8) | b; bits += 8;
    while (bits >= 5) { out += alphabet[(value >>> (bits - 5)) & 31]; bits -= 5; }
  }
  if (bits > 0) out += alphabet[(value << (5 - bits)) & 31];
  return out.match(/.{1,4}/g).join('-');
}

// Acceptances by idempotency key, kept in the home (zelkd-standin-ownership.json) for tests to
// read: {state: "pending" | "completed" | "withdrawn", record, last}. `last` is what the key's
// latest answer was: "record" (the recovery code was handed out) or "conflict". A DELETE completes
// an acceptance only after its record was handed out; after a conflict it withdraws it, so an
// acceptance whose recovery code nobody saved is never finalised.
const OWNERSHIP_FILE = 'zelkd-standin-ownership.json';
function readOwnership(home) {
  try { return JSON.parse(fs.readFileSync(path.join(home, OWNERSHIP_FILE), 'utf8')); } catch { return {}; }
}
function ownershipRoute(method) {
  return {
    auth: true,
    handle(ctx) {
      const key = ctx.req.headers['idempotency-key'];
      if (typeof key !== 'string' || !/^[0-9a-f-]{36}$/.test(key))
        return { status: 400, body: { error: 'daemon.invalid_request', message: 'idempotency-key is required' } };
      const all = readOwnership(ctx.home);
      const entry = all[key];
      const conflictMode = control('ownership_conflict');
      const save = () => writePrivate(path.join(ctx.home, OWNERSHIP_FILE), JSON.stringify(all));
      const conflict = () => {
        all[key] = { ...(all[key] ?? { state: 'pending' }), last: 'conflict' };
        save();
        return { status: 409, body: { error: 'ownership.conflict', message: 'another acceptance is pending' } };
      };
      if (method === 'GET') {
        if (entry && entry.state === 'pending' && entry.record) {
          entry.last = 'record';
          save();
          return { status: 200, body: entry.record };
        }
        if (!entry && conflictMode === 'get+post') return conflict();
        return { status: 404, body: { error: 'ownership.not_found', message: 'no acceptance under this key' } };
      }
      if (method === 'POST') {
        if (conflictMode === 'get+post' || conflictMode === 'post') return conflict();
        const request = ctx.json();
        if (!request || typeof request.token !== 'string' || typeof request.expected_workspace_id !== 'string')
          return { status: 400, body: { error: 'daemon.invalid_request', message: 'token and expected_workspace_id are required' } };
        const record = { workspace_id: request.expected_workspace_id, owner_user_id: control('live_account').account_id,
                         recovery_code: recoveryCode(), ...(control('ownership_record') ?? {}) };
        all[key] = { state: 'pending', record, last: 'record' };
        save();
        return { status: 200, body: record };
      }
      if (!entry || entry.state !== 'pending')
        return { status: 404, body: { error: 'ownership.not_found', message: 'no pending acceptance under this key' } };
      entry.state = entry.last === 'record' ? 'completed' : 'withdrawn';
      save();
      return { status: 204, text: '' };
    },
  };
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
  'GET /v1/events/context': {
    auth: true,
    handle() {
      const body = control('events_context');
      const status = control('events_context_status');
      if (typeof body === 'string') return { status, text: body };
      return { status, body: body ?? { protocol: 'zelk-events-context/v1', generation: control('events_generation'),
        principal: control('events_principal') } };
    },
  },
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
  // The release channel this installation follows; the desktop's signed update check asks it.
  'GET /v1/beta/channel': {
    auth: true,
    handle() {
      return { status: 200, body: { channel: control('update_channel') } };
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
  // The workspace keys' public state: {"key": state} once a setup, recovery or rotation answered
  // one, {"key": null} before any (sync not set up). It carries no recovery code.
  'GET /v1/sync/keys': {
    auth: true,
    handle: (ctx) => {
      const status = control('sync_keys_read_status');
      if (status !== 200) return { status, body: { error: { code: 'not_found', message: 'no such route' } } };
      return { status, body: { key: readSync(ctx.home).key ?? null } };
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
      const existing = automation.keys.get(create.id);
      if ((known !== undefined && known !== digest) || (existing && !ownedBy(existing, current)))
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
        keepAutomation(ctx.state);
      }
      return { status: 200, body: { key: automation.keys.get(create.id) } };
    },
  },
  // The sync-key ceremonies: a body whose recovery codes are canonical is answered with the key
  // state (a switch); anything else with the daemon's "sync.recovery_invalid".
  // A setup that carries a reset ({expected_workspace_id, reset_id, sync_generation}) answers the
  // reset's binding beside the key state. A rotation or a recovery needs the current code.
  'POST /v1/sync/keys/setup': { auth: true, handle: (ctx) => syncKeyCeremony(ctx, ['recovery_code'], 'setup') },
  'POST /v1/sync/keys/rotation-code': { auth: true, handle: (ctx) => syncKeyCeremony(ctx, ['recovery_code'], 'rotation') },
  'POST /v1/sync/keys/recover': {
    auth: true,
    handle: (ctx) => syncKeyCeremony(ctx, ['recovery_code', 'replacement_recovery_code'], 'recover'),
  },
  // The daemon's list of the current context's keys, oldest first; the cursor is the offset of
  // the next page.
  'GET /v1/automation/api-keys': {
    auth: true,
    handle(ctx) {
      const query = new URLSearchParams(ctx.req.url.split('?')[1] || '');
      const limit = Math.min(Number(query.get('limit') || 50), control('automation_page_size'));
      const from = query.get('cursor') ? Number(query.get('cursor').replace(/^page-/, '')) : 0;
      const keys = ownKeys(ctx.state);
      const items = keys.slice(from, from + limit);
      const next = from + limit < keys.length ? `page-${from + limit}` : null;
      return { status: 200, body: { items, next_cursor: next } };
    },
  },
  // A new bearer token in the token file; the old one stops working with it.
  'POST /v1/daemon/token/rotate': {
    auth: true,
    async handle(ctx) {
      const mode = control('token_rotate');
      if (mode === '204') return { status: 204, text: '' };
      if (mode === '500') return { status: 500, body: { error: 'daemon.internal', message: 'rotation failed' } };
      if (mode === 'keep') return { status: 200, body: { rotated: true } };
      ctx.state.token = crypto.randomBytes(32).toString('hex');
      writePrivate(path.join(ctx.home, 'zelkd.token'), ctx.state.token + '\n');
      if (mode === 'stall') await new Promise((resolve) => setTimeout(resolve, control('token_rotate_stall_ms')));
      return { status: 200, body: { rotated: true } };
    },
  },
  'POST /v1/workspaces/current': { auth: true, handle: switchWorkspace },
  'GET /v1/team/ownership-transfers/accept': ownershipRoute('GET'),
  'POST /v1/team/ownership-transfers/accept': ownershipRoute('POST'),
  'DELETE /v1/team/ownership-transfers/accept': ownershipRoute('DELETE'),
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
// The daemon's automation key API over keys kept in memory (seeded from `automation_keys`); in
// live_session mode they are kept in the home as well, as the real daemon keeps them, so a daemon
// started again over the same home still lists them.
const AUTOMATION_FILE = 'zelkd-standin-automation.json';
function automationState(state) {
  if (!state.automation) {
    state.automation = { contextReads: 0, keys: new Map(), credentials: new Map() };
    let kept = null;
    if (control('live_session') && state.home) {
      try { kept = JSON.parse(fs.readFileSync(path.join(state.home, AUTOMATION_FILE), 'utf8')); } catch {}
    }
    for (const key of kept ? kept.keys : control('automation_keys')) state.automation.keys.set(key.id, { ...key });
    for (const [id, digest] of Object.entries(kept?.credentials ?? {})) state.automation.credentials.set(id, digest);
  }
  return state.automation;
}

// Keeps the keys in the home after a change (live_session mode).
function keepAutomation(state) {
  if (!control('live_session') || !state.home) return;
  const automation = automationState(state);
  writePrivate(path.join(state.home, AUTOMATION_FILE), JSON.stringify({
    keys: [...automation.keys.values()], credentials: Object.fromEntries(automation.credentials),
  }));
}

function automationContext(state, count) {
  const automation = automationState(state);
  if (count) automation.contextReads += 1;
  const after = control('automation_context_after');
  if (after && automation.contextReads > after.reads) return after.context;
  const context = control('automation_context');
  if (context !== 'live') return context;
  const live = readLive(state.home);
  return { user_id: live.account_id, workspace_id: live.workspace_id, device_id: live.device_id, device_sign_pub: live.sign_pub };
}

// A key is the account's, workspace's and device's it was provisioned for: the routes list, show,
// rename and revoke only the keys of the context the daemon is in now, so each workspace (and
// each account signed in on this daemon) has its own list, as the real daemon keeps them.
function ownedBy(key, context) {
  return !!context && typeof context === 'object' && key.workspace_id === context.workspace_id
    && key.delegated_user_id === context.user_id && key.device_id === context.device_id;
}
function ownKeys(state) {
  const context = automationContext(state, false);
  return [...automationState(state).keys.values()].filter((key) => ownedBy(key, context));
}
function ownKey(state, id) {
  const key = automationState(state).keys.get(id);
  return key && ownedBy(key, automationContext(state, false)) ? key : undefined;
}

function wholeSeconds(ms) { return new Date(Math.floor(ms / 1000) * 1000).toISOString().replace('.000Z', 'Z'); }

const KEY_ROUTE = /^\/v1\/automation\/api-keys\/([^/]+)$/;
const notFound = () => ({ status: 404, body: { error: 'automation.not_found', message: 'no such key' } });

// Routes of one pattern: [method, RegExp, handle(ctx, match)], tried when no exact route matches.
const PATTERN_ROUTES = [
  ['GET', KEY_ROUTE, (ctx, m) => {
    const key = ownKey(ctx.state, m[1]);
    return key ? { status: 200, body: { key } } : notFound();
  }],
  ['PATCH', KEY_ROUTE, (ctx, m) => {
    const key = ownKey(ctx.state, m[1]);
    if (!key) return notFound();
    const request = ctx.json();
    if (!request || typeof request.name !== 'string')
      return { status: 400, body: { error: 'automation.invalid', message: 'name must be a string' } };
    key.name = request.name;
    keepAutomation(ctx.state);
    return { status: 200, body: { key } };
  }],
  ['DELETE', KEY_ROUTE, (ctx, m) => {
    const key = ownKey(ctx.state, m[1]);
    if (!key) return notFound();
    if (key.status !== 'revoked') {
      key.status = 'revoked';
      key.revoked_at = wholeSeconds(Date.now());
      keepAutomation(ctx.state);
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

// The bodies of scripted sizes, filled once and kept (up to FILLED_KEPT bytes): filling fresh
// memory costs about 25 ms for 32 MiB, which a daemon serving a stored body does not spend before
// its first byte, and which a benchmark of the program's road to the page would otherwise count.
// None is ever written to.
const FILLED_KEPT = 256 << 20;
const filledBodies = new Map();
let filledBytes = 0;
function filledBody(size) {
  let body = filledBodies.get(size);
  if (!body) {
    body = Buffer.alloc(size, 'a');
    if (filledBytes + size > FILLED_KEPT) {
      filledBodies.clear();
      filledBytes = 0;
    }
    if (size <= FILLED_KEPT) {
      filledBodies.set(size, body);
      filledBytes += size;
    }
  }
  return body;
}

// A scripted reply, written by hand where it has to break what Node's writer keeps (a declared
// length that is never sent, a body that stalls half way). A held one waits until the test lets
// it go, and says when it has been written.
function sendScripted(res, script, home, pathPart) {
  if (script.held) {
    let held = true;
    try { held = control('replies_held'); } catch { /* a control file caught while it is rewritten: read it again */ }
    if (held) return setTimeout(() => sendScripted(res, script, home, pathPart), 50);
    res.once('finish', () => {
      try { fs.appendFileSync(path.join(home, ANSWERED_FILE), JSON.stringify({ path: pathPart }) + '\n', { mode: 0o600 }); } catch { /* the home may be gone */ }
    });
  }
  const status = script.status ?? 200;
  const contentType = script.content_type === undefined ? 'application/json' : script.content_type;
  const body = script.size !== undefined ? filledBody(script.size)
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

// ---- the event stream's WebSocket ---------------------------------------------------------
const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function wsFrame(opcode, payload) {
  const n = payload.length;
  let head;
  if (n < 126) head = Buffer.from([0x80 | opcode, n]);
  else if (n < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode; head[1] = 126; head.writeUInt16BE(n, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode; head[1] = 127; head.writeBigUInt64BE(BigInt(n), 2);
  }
  return Buffer.concat([head, payload]);
}

function closePayload(code) {
  if (code === null || code === undefined) return Buffer.alloc(0);
  const b = Buffer.alloc(2);
  b.writeUInt16BE(code, 0);
  return b;
}

// The client's frames: a close is answered and ends the connection, a ping is answered.
function readClientFrames(socket) {
  let pending = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (;;) {
      if (pending.length < 2) return;
      const opcode = pending[0] & 0x0f;
      let len = pending[1] & 0x7f;
      let offset = 2;
      if (len === 126) { if (pending.length < 4) return; len = pending.readUInt16BE(2); offset = 4; }
      else if (len === 127) { if (pending.length < 10) return; len = Number(pending.readBigUInt64BE(2)); offset = 10; }
      const masked = (pending[1] & 0x80) !== 0;
      const total = offset + (masked ? 4 : 0) + len;
      if (pending.length < total) return;
      const mask = masked ? pending.subarray(offset, offset + 4) : null;
      const payload = Buffer.from(pending.subarray(total - len, total));
      if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
      pending = pending.subarray(total);
      if (opcode === 0x8) {
        if (!socket.zelkClosing) socket.write(wsFrame(0x8, payload.subarray(0, 2)));
        socket.zelkClosing = true;
        socket.end();
        return;
      }
      if (opcode === 0x9) socket.write(wsFrame(0xA, payload));
    }
  });
}

function eventFrame(generation, seq, payload) {
  return { protocol: 'zelk-events/v1', type: 'event', generation, seq,
    event: payload ?? { type: 'daemon.log', at: '2025-01-02T03:04:05Z', level: 'info', message: `event ${seq}` } };
}

// The bytes of the steps of a `together` step, and whether a close is among them.
function togetherBytes(steps) {
  const parts = [];
  let closing = false;
  for (const step of steps) {
    if (step.frame !== undefined) parts.push(wsFrame(0x1, Buffer.from(JSON.stringify(step.frame), 'utf8')));
    else if (step.text !== undefined) parts.push(wsFrame(0x1, Buffer.from(step.text, 'utf8')));
    else if (step.binary !== undefined) parts.push(wsFrame(0x2, Buffer.from(step.binary, 'utf8')));
    else if ('close' in step) {
      parts.push(wsFrame(0x8, closePayload(step.close)));
      closing = true;
      break;
    } else if (step.events) {
      const { from, through, payload } = step.events;
      const generation = step.events.generation ?? control('events_generation');
      for (let seq = from; seq <= through; seq++)
        parts.push(wsFrame(0x1, Buffer.from(JSON.stringify(eventFrame(generation, seq, payload)), 'utf8')));
    } else throw new Error(`a together step cannot hold ${JSON.stringify(step)}`);
  }
  return { bytes: Buffer.concat(parts), closing };
}

async function playScript(socket, steps) {
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  for (const step of steps) {
    if (socket.destroyed || socket.zelkClosing) return;
    if (step.together !== undefined) {
      const { bytes, closing } = togetherBytes(step.together);
      socket.write(bytes);
      if (closing) {
        socket.zelkClosing = true;
        setTimeout(() => socket.destroy(), 2000);
        return;
      }
    } else if (step.frame !== undefined) socket.write(wsFrame(0x1, Buffer.from(JSON.stringify(step.frame), 'utf8')));
    else if (step.text !== undefined) socket.write(wsFrame(0x1, Buffer.from(step.text, 'utf8')));
    else if (step.binary !== undefined) socket.write(wsFrame(0x2, Buffer.from(step.binary, 'utf8')));
    else if (step.ping) socket.write(wsFrame(0x9, Buffer.from('ping')));
    else if (step.wait_ms !== undefined) await wait(step.wait_ms);
    else if ('close' in step) {
      socket.zelkClosing = true;
      socket.write(wsFrame(0x8, closePayload(step.close)));
      setTimeout(() => socket.destroy(), 2000);
      return;
    } else if (step.reset) {
      socket.resetAndDestroy ? socket.resetAndDestroy() : socket.destroy();
      return;
    } else if (step.events) {
      const { from, through, payload, rate } = step.events;
      const generation = step.events.generation ?? control('events_generation');
      const started = performance.now();
      for (let seq = from; seq <= through; seq++) {
        // With a rate (events a second) each event waits for its moment; a timer's wake-up
        // then sends all that came due meanwhile.
        if (rate) {
          const ahead = started + ((seq - from) * 1000) / rate - performance.now();
          if (ahead >= 1) await wait(ahead);
        }
        const ok = socket.write(wsFrame(0x1, Buffer.from(JSON.stringify(eventFrame(generation, seq, payload)), 'utf8')));
        if (!ok) await new Promise((r) => socket.once('drain', r));
        if (socket.destroyed) return;
      }
    }
  }
}

function serveEvents(req, socket, state) {
  const key = req.headers['sec-websocket-key'];
  if (!key) {
    socket.end('HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n');
    return;
  }
  const accept = crypto.createHash('sha1').update(key + WS_GUID).digest('base64');
  const asked = (req.headers['sec-websocket-protocol'] || '').split(',').map((p) => p.trim()).filter(Boolean);
  const mode = control('events_subprotocol');
  const offered = mode === 'echo' ? (asked.includes('zelk-events.v1') ? 'zelk-events.v1' : null) : mode;
  const head = ['HTTP/1.1 101 Switching Protocols', 'Upgrade: websocket', 'Connection: Upgrade',
    `Sec-WebSocket-Accept: ${accept}`];
  if (offered !== null && offered !== undefined) head.push(`Sec-WebSocket-Protocol: ${offered}`);
  socket.write(head.join('\r\n') + '\r\n\r\n');
  socket.setNoDelay(true);
  socket.on('error', () => {});
  readClientFrames(socket);
  const scripts = control('events_connections') || [];
  const number = state.eventConnections = (state.eventConnections ?? -1) + 1;
  const steps = scripts.length ? scripts[Math.min(number, scripts.length - 1)] : [];
  playScript(socket, steps).catch(() => socket.destroy());
}

function serve(args) {
  // The bridge's pairing listener reads this on its own threads, so it is set once, before any start.
  const ackFault = control('ack_fault');
  if (ackFault !== null) process.env.ZELK_BRIDGE_TEST_ACK_FAULT = String(ackFault);
  const bridge = loadBridge();
  const state = { version: appVersion(), token: crypto.randomBytes(32).toString('hex'), closing: false, sessions: [], home: args.home };

  let info;
  try {
    info = JSON.parse(bridge.runtimePrepare(JSON.stringify({ home: args.home })));
  } catch (e) {
    fatal(3, `prepare refused: ${e.message}`);
  }
  const device = control('device');
  if (device !== false) {
    try {
      bridge.runtimeSetDevice(JSON.stringify(device ?? defaultDevice(state.version, args.home)));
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
      if (script) return sendScripted(res, script, args.home, pathPart);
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

  server.on('upgrade', (req, socket) => {
    recordRequest(args.home, req, Buffer.alloc(0));
    const pathPart = req.url.split('?')[0];
    const refuse = (status, text) => {
      socket.end(`HTTP/1.1 ${status} ${text}\r\ncontent-length: 0\r\nconnection: close\r\n\r\n`);
    };
    if (pathPart !== '/v1/events') return refuse(404, 'Not Found');
    if (!authorised(req, state.token)) return refuse(401, 'Unauthorized');
    serveEvents(req, socket, state);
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
