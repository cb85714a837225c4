#!/usr/bin/env node
// A cloud API host for tests: HTTPS on loopback with a certificate from a test CA made at start
// with the openssl tool, routes chosen by method and path, every request recorded (raw headers in
// arrival order and the raw body), each device proof verified against the registered public key,
// and scripted answers (status, headers, body, chunking, delay, connection reset) that override
// the default ones. See README.md for the control routes and how to add routes.
//
//   node cloud_standin.mjs --dir DIR [--state FILE]
// writes DIR/ca.pem (the CA a client must trust) and prints "listening <port>" once it accepts.
// With --state, what the cloud knows (devices, removed devices, sign-in transactions, profiles, the
// session's workspace, spent refresh tokens, switches) is read from FILE at start and written back after
// every request, so a later start continues where this one ended.

import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i < 0 ? undefined : (args[i + 1] ?? '');
};
const dir = option('--dir');
const stateFile = option('--state');
if (!dir || stateFile === '') {
  process.stderr.write('usage: cloud_standin.mjs --dir DIR [--state FILE]\n');
  process.exit(2);
}
fs.mkdirSync(dir, { recursive: true });

// --- certificates ------------------------------------------------------------------------------

function openssl(...argv) {
  execFileSync('openssl', argv, { stdio: ['ignore', 'ignore', 'pipe'] });
}

function makeCertificates() {
  const ca = path.join(dir, 'ca.pem');
  const caKey = path.join(dir, 'ca-key.pem');
  const key = path.join(dir, 'server-key.pem');
  const csr = path.join(dir, 'server.csr');
  const cert = path.join(dir, 'server.pem');
  const ext = path.join(dir, 'server.ext');
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
          '-subj', '/CN=Zelk test cloud CA', '-addext', 'basicConstraints=critical,CA:TRUE',
          '-addext', 'keyUsage=critical,keyCertSign,cRLSign', '-keyout', caKey, '-out', ca);
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-subj', '/CN=127.0.0.1',
          '-keyout', key, '-out', csr);
  fs.writeFileSync(ext, 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' +
                        'extendedKeyUsage=serverAuth\n');
  openssl('x509', '-req', '-in', csr, '-CA', ca, '-CAkey', caKey, '-CAcreateserial', '-days', '2',
          '-extfile', ext, '-out', cert);
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

// --- state -------------------------------------------------------------------------------------

const requests = [];        // every request, in arrival order
const scripts = new Map();  // "METHOD /path" -> queue of scripted answers
const devices = new Map();  // device_id -> { sign_pub (base64), install_id }
// Devices removed from the account (DELETE /v1/devices/<id>): device_id -> the time of removal. Their
// sessions end with them: a native call naming one is refused as unauthorized, and a token or a
// refresh of one as detached, until the device signs in (and so registers) again.
const removedDevices = new Map();
// Sign-in transactions made by the create route: transaction_id -> { user_code, state }. With the
// switch `await_approval` a new transaction waits ("pending") until a person approves or denies
// its user code through the control routes, as in the browser; without it, it is approved at once.
const transactions = new Map();
const switches = { await_approval: false, workspace_role: 'owner' };

// The account's workspaces and the one its session is bound to now: refreshes and minted daemon
// sessions name the current one, and POST /v1/auth/session/workspace moves it.
const workspaces = {
  current: '5d7e9f10-2a3b-4c5d-8e6f-7a8b9c0d1e2f',
  known: {
    '5d7e9f10-2a3b-4c5d-8e6f-7a8b9c0d1e2f': 'Personal',
    '7c1e2d3f-4a5b-4c6d-9e7f-8a9b0c1d2e3f': 'Team',
  },
};

// The release host's tree (POST /__standin/releases), served below RELEASE_PREFIX.
let releaseDir = null;
const RELEASE_PREFIX = '/zelk-releases/desktop/';

// The file of a release path inside the tree, or null.
function releaseFile(pathname) {
  if (!releaseDir || !pathname.startsWith(RELEASE_PREFIX)) return null;
  const file = path.resolve(releaseDir, decodeURIComponent(pathname.slice(RELEASE_PREFIX.length)));
  if (!file.startsWith(releaseDir + path.sep)) return null;
  try {
    return fs.statSync(file).isFile() ? file : null;
  } catch {
    return null;
  }
}

// A release file as it is: streamed with its length.
function serveFile(res, file) {
  res.writeHead(200, { 'content-length': String(fs.statSync(file).size), 'content-type': 'application/octet-stream' });
  fs.createReadStream(file).pipe(res);
}

const NATIVE_PREFIX = '/v1/auth/native/';
const PROTOCOL = 'zelk-native-auth/v2';

function uuid() { return crypto.randomUUID(); }
function key32() { return crypto.randomBytes(32).toString('base64url'); }
const USER_CODE_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
function userCode() {
  const pick = () => Array.from(crypto.randomBytes(5), (b) => USER_CODE_ALPHABET[b % 32]).join('');
  return `${pick()}-${pick()}`;
}
function wireTime(offsetSeconds) {
  return new Date(Math.floor(Date.now() / 1000 + offsetSeconds) * 1000).toISOString();
}

function accessToken(claims) {
  const part = (v) => Buffer.from(JSON.stringify(v)).toString('base64url');
  return `${part({ alg: 'none' })}.${part(claims)}.sig`;
}

// The claims tag of an access token, which differs from the transactions' protocol.
const TOKEN_PROTOCOL = 'zelk-native-auth/v1';
const ACCOUNT = { id: '0b6f1c6e-3c1d-4a57-9d1e-2f5a7b9c1d2e', email: 'user@example.com' };

// A grant whose token claims agree with its members. `expires_in_s` places the access token's
// expiry (negative: already expired); account and workspace may be another's.
function makeGrant({ audience, install_id, device_id, sign_pub, grant_id, account, workspace, expires_in_s }) {
  account = account ?? ACCOUNT;
  // A grant names the workspace the account's session is bound to now (see `workspaces`).
  workspace = workspace ?? { id: workspaces.current, name: workspaces.known[workspaces.current] };
  const id = grant_id || uuid();
  const now = Math.floor(Date.now() / 1000);
  const exp = now + (expires_in_s ?? 900);
  const at = (s) => new Date(s * 1000).toISOString();
  return {
    grant_id: id, audience, account, workspace, install_id, device_id, sign_pub,
    access: accessToken({ protocol: TOKEN_PROTOCOL, aud: audience, install_id, grant_id: id, sub: account.id,
                          dev: device_id, ws: workspace.id, exp }),
    refresh: key32(), access_expires_at: at(exp), refresh_expires_at: at(now + 86400 * 30),
  };
}

// The grant refresh answer for a request body, with the scripted changes of `native_grant`.
function refreshedGrant(body, changes = {}) {
  return {
    rotation_id: changes.rotation_id ?? body.rotation_id,
    grant: makeGrant({ audience: body.audience, install_id: body.install_id, device_id: body.device_id,
                       grant_id: body.grant_id, sign_pub: devices.get(body.device_id)?.sign_pub, ...changes }),
  };
}

// The password refresh answer: a token whose claims name the account, the workspace and the
// device of the request, changed by `claims` (a null value leaves that claim out).
function passwordRefresh(body, { claims = {}, expires_in_s = 900 } = {}) {
  const all = { sub: ACCOUNT.id, ws: workspaces.current, dev: body.device_id,
                exp: Math.floor(Date.now() / 1000) + expires_in_s, ...claims };
  for (const k of Object.keys(all)) if (all[k] === null) delete all[k];
  return { access: accessToken(all), refresh: key32() };
}

// The claims of an access token made by accessToken, none when it does not read.
function tokenClaims(token) {
  try {
    const claims = JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString('utf8'));
    return claims && typeof claims === 'object' ? claims : {};
  } catch {
    return {};
  }
}
const tokenClaim = (token, name) => tokenClaims(token)[name] ?? null;

// --- device proofs -----------------------------------------------------------------------------

// The candidates a proof may belong to: the device and install the body names, else every
// registered device (the daemon grant names neither in its body).
function proofCandidates(body) {
  const id = body?.device_id ?? body?.device?.device_id;
  if (typeof id === 'string') {
    const known = devices.get(id);
    const install = typeof body?.install_id === 'string' ? body.install_id : known?.install_id;
    // A create call announces the device's key itself (a device may have made new keys since
    // it was last seen); other calls are proven with the key the cloud knows.
    const keys = [body?.device?.sign_pub, known?.sign_pub].filter((k, i, all) => k && all.indexOf(k) === i);
    return keys.map((sign_pub) => ({ device_id: id, install_id: install, sign_pub }));
  }
  return [...devices.entries()].map(([device_id, d]) => ({ device_id, ...d }));
}

function verifyProof(header, urlPath, rawBody, body) {
  if (header === undefined) return { verdict: 'absent' };
  const m = /^v1\.([0-9]+)\.([0-9a-f-]{36})\.([A-Za-z0-9_-]{86})$/.exec(header);
  if (!m) return { verdict: 'malformed' };
  const [, time, nonce, signature] = m;
  const digest = crypto.createHash('sha256').update(rawBody).digest('hex');
  for (const c of proofCandidates(body)) {
    const text = ['zelk-native-auth-request/v1', c.device_id, c.install_id, 'POST', urlPath, digest, time, nonce]
      .map((line) => `${line}\n`).join('');
    const publicKey = crypto.createPublicKey({
      key: Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), Buffer.from(c.sign_pub, 'base64')]),
      format: 'der', type: 'spki',
    });
    if (crypto.verify(null, Buffer.from(text), publicKey, Buffer.from(signature, 'base64url'))) {
      return { verdict: 'valid', device_id: c.device_id, text };
    }
  }
  return { verdict: 'invalid' };
}

// --- default routes ----------------------------------------------------------------------------

function envelope(status, code, message) {
  return { status, json: { error: code, message } };
}

// With the switch `single_use_refresh`, a refresh token is spent by the first rotation that
// names it: that rotation sent again gets the same answer, any other rotation with the token is
// refused as used.
const rotations = new Map(); // refresh token -> { rotation_id, json }
function nativeRefresh(req) {
  if (!switches.single_use_refresh) return { status: 200, json: refreshedGrant(req.body) };
  const seen = rotations.get(req.body.refresh);
  if (seen) {
    return seen.rotation_id === req.body.rotation_id ? { status: 200, json: seen.json }
      : envelope(401, 'auth.native.used', 'This refresh token was already used.');
  }
  const json = refreshedGrant(req.body);
  rotations.set(req.body.refresh, { rotation_id: req.body.rotation_id, json });
  return { status: 200, json };
}

// Each route answers { status, json } (or { status } for no body) from the parsed request.
const routes = {
  'POST /v1/auth/refresh': (req) => ({ status: 200, json: passwordRefresh(req.body) }),
  'POST /v1/devices': (req) => {
    const d = req.body ?? {};
    if (typeof d.device_id === 'string' && typeof d.sign_pub === 'string') {
      devices.set(d.device_id, { sign_pub: d.sign_pub, install_id: devices.get(d.device_id)?.install_id });
      removedDevices.delete(d.device_id);
    }
    const now = new Date().toISOString();
    const device = { device_id: d.device_id, platform: d.platform, app_version: d.app_version,
                     first_seen: now, last_seen: now, free_workspace_id: null, hw_hash: d.hw_hash ?? null };
    if (typeof d.device_id === 'string') deviceRecords.set(d.device_id, device);
    return { status: 201, json: { device } };
  },
  'POST /v1/auth/native/transactions': (req) => {
    // The create call carries the device's signing key: the transaction's later calls are
    // proven with it.
    const d = req.body.device ?? {};
    if (req.proof.verdict === 'valid' && typeof d.device_id === 'string') {
      devices.set(d.device_id, { sign_pub: d.sign_pub, install_id: req.body.install_id });
      // A removed device that signs in again is registered anew.
      removedDevices.delete(d.device_id);
    }
    const t = { transaction_id: uuid(), transaction_code: key32(), expires_at: wireTime(600), user_code: userCode() };
    transactions.set(t.transaction_id, { user_code: t.user_code, state: switches.await_approval ? 'pending' : 'approved' });
    return { status: 201, json: t };
  },
  'POST /v1/auth/native/poll': (req) => {
    const t = transactions.get(req.body.transaction_id);
    if (!t && switches.await_approval) return envelope(404, 'auth.native.not_found', 'No such transaction.');
    return { status: 200, json: { status: t?.state ?? 'approved', transaction_id: req.body.transaction_id } };
  },
  'POST /v1/auth/native/redeem': (req) => ({
    status: 200,
    json: { protocol: PROTOCOL, transaction_id: req.body.transaction_id, redemption_id: req.body.redemption_id,
            status: 'active',
            grant: makeGrant({ audience: 'zelk-shell', install_id: req.body.install_id,
                               device_id: req.body.device_id, sign_pub: devices.get(req.body.device_id)?.sign_pub }) },
  }),
  'POST /v1/auth/native/cancel': (req) => {
    const t = transactions.get(req.body.transaction_id);
    if (t) t.state = 'cancelled';
    return { status: 200, json: { transaction_id: req.body.transaction_id, status: 'cancelled' } };
  },
  'POST /v1/auth/native/refresh': (req) => nativeRefresh(req),
  'POST /v1/auth/native/logout': () => ({ status: 204 }),
  // A daemon session minted for the bearer's device: the same token pair a refresh gives.
  'POST /v1/auth/sessions': (req) => {
    const bearer = String(req.headers.authorization ?? '');
    if (!bearer.startsWith('Bearer ')) return envelope(401, 'auth.unauthorized', 'A bearer token is required.');
    const minted = passwordRefresh({ device_id: tokenClaim(bearer.slice(7), 'dev') });
    // The daemon stand-in binds an adopted session to the workspace its refresh token names.
    minted.refresh = `dr.${tokenClaim(minted.access, 'ws')}.${key32()}`;
    return { status: 200, json: minted };
  },
  // Moves the session to another workspace of the account: a new access token bound to it.
  'POST /v1/auth/session/workspace': (req) => {
    const bearer = String(req.headers.authorization ?? '');
    if (!bearer.startsWith('Bearer ')) return envelope(401, 'auth.unauthorized', 'A bearer token is required.');
    const target = req.body?.workspace_id;
    if (typeof target !== 'string' || !(target in workspaces.known))
      return envelope(403, 'workspace.forbidden', 'The account is not a member of that workspace.');
    workspaces.current = target;
    // The token keeps every other claim of the session's (a browser session's grant claims too).
    const claims = { ...tokenClaims(bearer.slice(7)), ws: target, exp: Math.floor(Date.now() / 1000) + 900 };
    return { status: 200, json: { access: accessToken(claims), workspace: { id: target, name: workspaces.known[target] } } };
  },
  'POST /v1/auth/logout': (req) => (typeof req.body?.refresh === 'string' ? { status: 204 }
    : envelope(400, 'auth.invalid_request', 'refresh is required')),
  'POST /v1/auth/native/daemon-grant': (req) => {
    const d = devices.get(req.proof.device_id) ?? {};
    return { status: 200, json: { op_id: req.body.op_id,
                                  grant: makeGrant({ audience: 'zelk-daemon', install_id: d.install_id,
                                                     device_id: req.proof.device_id, sign_pub: d.sign_pub }) } };
  },
};


// --- account routes ----------------------------------------------------------------------------
// The profile, two-factor set-up, the device list and removal, the password reset and the
// sign-up of the signed-in account (the bearer token's `sub`). The profile's locale, the
// two-factor state and the device list are kept, so what one request changes the next one shows.

const profiles = new Map();      // account id -> { email, locale, totp_enabled, totp_secret, recovery_codes_left }
const deviceRecords = new Map(); // device id -> the cloud's device record

function bearerOf(req) {
  const value = String(req.headers.authorization ?? '');
  return value.startsWith('Bearer ') ? value.slice(7) : null;
}

function profileOf(req) {
  const token = bearerOf(req);
  const sub = token === null ? null : tokenClaim(token, 'sub');
  if (!sub) return null;
  if (!profiles.has(sub)) {
    profiles.set(sub, { email: sub === ACCOUNT.id ? ACCOUNT.email : `${sub}@example.com`, locale: null,
                        totp_enabled: false, totp_secret: null, recovery_codes_left: 0 });
  }
  return { id: sub, token, ...profiles.get(sub), update: (c) => Object.assign(profiles.get(sub), c) };
}

function deviceRecord(id) {
  if (!deviceRecords.has(id)) {
    const now = new Date().toISOString();
    deviceRecords.set(id, { device_id: id, platform: 'linux', app_version: '0.0.0', first_seen: now,
                            last_seen: now, free_workspace_id: null, hw_hash: null });
  }
  return deviceRecords.get(id);
}

function userOf(p) {
  return { id: p.id, email: p.email, email_verified: true, totp_enabled: p.totp_enabled,
           created_at: '2026-01-01T00:00:00Z', last_login_at: null, locale: p.locale };
}

const unauthorized = () => envelope(401, 'auth.unauthorized', 'A bearer token is required.');

const accountRoutes = {
  'GET /v1/me': (req) => {
    const p = profileOf(req);
    if (!p) return unauthorized();
    const plan = { id: 'free', name: 'Free', profiles: 3, seats: 1, features: [] };
    // Every workspace of the account, by its own name (one the bearer's token names is the
    // account's too, so it is listed when it is none of them); the role follows the
    // `workspace_role` switch.
    const member = Object.entries(workspaces.known).map(([id, name]) => ({ id, name }));
    const bound = tokenClaim(p.token, 'ws');
    if (bound && !(bound in workspaces.known)) member.push({ id: bound, name: 'Workspace' });
    return { status: 200, json: {
      user: userOf(p),
      workspaces: member.map(({ id, name }) => ({ id, name, role: switches.workspace_role, status: 'active', plan, seats: 1,
                                                  seats_extra: 0, period_end: null, grace_until: null,
                                                  created_at: '2026-01-01T00:00:00Z' })),
      device: deviceRecord(tokenClaim(p.token, 'dev') ?? 'UNKNOWN'),
      recovery_codes_left: p.recovery_codes_left,
    } };
  },
  'PATCH /v1/me': (req) => {
    const p = profileOf(req);
    if (!p) return unauthorized();
    const locale = req.body?.locale;
    if (locale !== null && typeof locale !== 'string') return envelope(400, 'auth.invalid_request', 'locale must be text or null');
    p.update({ locale });
    return { status: 200, json: userOf({ ...p, locale }) };
  },
  'POST /v1/auth/2fa/setup': (req) => {
    const p = profileOf(req);
    if (!p) return unauthorized();
    const secret = crypto.randomBytes(10).toString('hex').toUpperCase();
    p.update({ totp_secret: secret });
    return { status: 200, json: { secret,
                                  otpauth_url: `otpauth://totp/Zelk:${encodeURIComponent(p.email)}?secret=${secret}&issuer=Zelk` } };
  },
  'POST /v1/auth/2fa/confirm': (req) => {
    const p = profileOf(req);
    if (!p) return unauthorized();
    // Any six digits stand for the authenticator's current code.
    if (!p.totp_secret || !/^[0-9]{6}$/.test(String(req.body?.code ?? ''))) {
      return envelope(400, 'auth.totp_invalid', 'The code is not valid.');
    }
    const codes = Array.from({ length: 8 }, () => crypto.randomBytes(5).toString('hex'));
    p.update({ totp_enabled: true, totp_secret: null, recovery_codes_left: codes.length });
    return { status: 200, json: { enabled: true, recovery_codes: codes } };
  },
  'POST /v1/auth/2fa/disable': (req) => {
    const p = profileOf(req);
    if (!p) return unauthorized();
    if (typeof req.body?.password !== 'string' || !/^[0-9]{6}$/.test(String(req.body?.totp ?? ''))) {
      return envelope(400, 'auth.totp_invalid', 'The code is not valid.');
    }
    p.update({ totp_enabled: false, recovery_codes_left: 0 });
    return { status: 204 };
  },
  'GET /v1/devices': (req) => {
    if (bearerOf(req) === null) return unauthorized();
    for (const id of devices.keys()) deviceRecord(id);
    return { status: 200, json: { devices: [...deviceRecords.values()], max_devices: 5 } };
  },
  'POST /v1/auth/password/forgot': () => ({ status: 204 }),
  'POST /v1/auth/password/reset': (req) => (typeof req.body?.code === 'string' && req.body.code !== ''
    ? { status: 204 } : envelope(400, 'auth.reset_invalid', 'The reset code is not valid.')),
  'POST /v1/auth/signup': (req) => {
    if (typeof req.body?.email !== 'string' || !req.body.email.includes('@')) {
      return envelope(400, 'auth.email_invalid', 'The e-mail address is not valid.');
    }
    return { status: 201, json: { user_id: uuid(), verify_required: true } };
  },
};

// DELETE /v1/devices/<id>, the id taken from the raw target as sent.
function removeDevice(req) {
  if (bearerOf(req) === null) return unauthorized();
  const id = decodeURIComponent(req.target.slice('/v1/devices/'.length).replace(/\+/g, ' '));
  return forgetDevice(id) ? { status: 204 } : envelope(404, 'device.not_found', 'No such device.');
}

// The device removed from the account; false when the account has no such device.
function forgetDevice(id) {
  if (!devices.has(id) && !deviceRecords.has(id)) return false;
  devices.delete(id);
  deviceRecords.delete(id);
  removedDevices.set(id, new Date().toISOString());
  return true;
}

// How the cloud answers for a device removed from the account, before anything else: the device
// of a native call (the create call excepted, which registers a device anew), and of a bearer
// token or a password refresh. None for a request of a device it still knows.
const REMOVED_MESSAGE = 'This device was removed from the account.';
function removedDeviceAnswer(req, pathname, body) {
  if (!removedDevices.size) return null;
  if (pathname.startsWith(NATIVE_PREFIX)) {
    if (pathname === `${NATIVE_PREFIX}transactions`) return null;
    const id = body?.device_id ?? body?.device?.device_id;
    return typeof id === 'string' && removedDevices.has(id) ? envelope(401, 'auth.native.unauthorized', REMOVED_MESSAGE) : null;
  }
  const token = bearerOf(req);
  const dev = token === null ? (pathname === '/v1/auth/refresh' ? body?.device_id : null) : tokenClaim(token, 'dev');
  return typeof dev === 'string' && removedDevices.has(dev) ? envelope(401, 'device.detached', REMOVED_MESSAGE) : null;
}

// --- control routes ----------------------------------------------------------------------------

function control(req, res, body) {
  const send = (status, value) => {
    const text = JSON.stringify(value ?? {});
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
    res.end(text);
  };
  const parsed = body.length ? JSON.parse(body.toString('utf8')) : {};
  const route = `${req.method} ${req.url}`;
  if (route === 'POST /__standin/script') {
    // { method, path, answers: [answer, ...] } appended to that route's queue
    const k = `${parsed.method} ${parsed.path}`;
    scripts.set(k, [...(scripts.get(k) ?? []), ...parsed.answers]);
    return send(200, {});
  }
  if (route === 'POST /__standin/devices') {
    devices.set(parsed.device_id, { sign_pub: parsed.sign_pub, install_id: parsed.install_id });
    removedDevices.delete(parsed.device_id);
    return send(200, {});
  }
  if (route === 'POST /__standin/remove_device') {
    // { device_id }: what a person does on another computer or the account site.
    return forgetDevice(parsed.device_id) ? send(200, {}) : send(404, { error: 'no such device' });
  }
  if (route === 'GET /__standin/requests') return send(200, requests);
  if (route === 'POST /__standin/switches') {
    Object.assign(switches, parsed);
    return send(200, switches);
  }
  if (route === 'POST /__standin/approve' || route === 'POST /__standin/deny') {
    // What a person does on the account page with the user code shown to them.
    for (const [id, t] of transactions) {
      if (t.user_code === parsed.user_code && t.state === 'pending') {
        t.state = route.endsWith('approve') ? 'approved' : 'denied';
        return send(200, { transaction_id: id, state: t.state });
      }
    }
    return send(404, { error: 'no pending transaction with that user code' });
  }
  if (route === 'POST /__standin/workspace') {
    // { current }: where the cloud session is bound now, as if it moved elsewhere.
    if (typeof parsed.current === 'string') workspaces.current = parsed.current;
    return send(200, workspaces);
  }
  if (route === 'POST /__standin/sync_reset') {
    // { workspace_id, reset_id } (both optional): a reset of that workspace (the one the account's
    // session is on) committed, as its owner commits one on the account site; answers its intent.
    const workspace = typeof parsed.workspace_id === 'string' ? parsed.workspace_id : workspaces.current;
    return send(200, commitSyncReset(workspace, typeof parsed.reset_id === 'string' ? parsed.reset_id : uuid()));
  }
  if (route === 'GET /__standin/transactions') {
    return send(200, Object.fromEntries(transactions));
  }
  if (route === 'POST /__standin/releases') {
    // { dir }: GET /zelk-releases/desktop/<path> serves DIR/<path> from now on.
    releaseDir = parsed.dir ? path.resolve(parsed.dir) : null;
    return send(200, {});
  }
  if (route === 'POST /__standin/reset') {
    requests.length = 0;
    scripts.clear();
    transactions.clear();
    rotations.clear();
    profiles.clear();
    return send(200, {});
  }
  return send(404, { error: 'no such control route' });
}

// --- answering ---------------------------------------------------------------------------------

// A scripted answer: { status, headers: [[name, value]...], body (text) | body_base64 | json,
// chunked (send in pieces without a length), content_length (announce this length instead of
// the real one), delay_ms, reset (drop the connection without answering), hang (never answer) }.
function answer(req, res, a) {
  const go = () => {
    if (a.reset) {
      // A TLS socket cannot send a TCP reset itself: drop the connection under it without a word.
      req.socket.destroy();
      return;
    }
    if (a.hang) return;
    let payload = Buffer.alloc(0);
    if (a.body_base64 !== undefined) payload = Buffer.from(a.body_base64, 'base64');
    else if (a.body !== undefined) payload = Buffer.from(a.body, 'utf8');
    else if (a.json !== undefined) payload = Buffer.from(JSON.stringify(a.json), 'utf8');
    const headers = [];
    for (const [name, value] of a.headers ?? []) headers.push(name, value);
    const hasType = (a.headers ?? []).some(([n]) => n.toLowerCase() === 'content-type');
    if (!hasType && a.json !== undefined) headers.push('content-type', 'application/json');
    const noBody = a.status === 204 || a.status === 304;
    if (!a.chunked && !noBody) headers.push('content-length', String(a.content_length ?? payload.length));
    res.writeHead(a.status ?? 200, headers);
    if (noBody) return res.end();
    if (a.abort_after !== undefined) {
      // The head and the first bytes, then the connection breaks off mid-body.
      return res.write(payload.subarray(0, a.abort_after), () => setTimeout(() => req.socket.destroy(), 50));
    }
    if (a.chunked) {
      const size = 4096;
      let offset = 0;
      const next = () => {
        if (offset >= payload.length) return res.end();
        const piece = payload.subarray(offset, offset + size);
        offset += size;
        res.write(piece, next);
      };
      return next();
    }
    res.end(payload);
  };
  if (a.delay_ms) setTimeout(go, a.delay_ms);
  else go();
}

// Sync key resets, as the cloud keeps them once committed (POST /__standin/sync_reset does what a
// workspace owner does on the account site): reset id -> {workspace, previous, generation, at}. A
// workspace's sync generation moves on by one with each reset (0 before the first).
const syncResets = new Map();

function commitSyncReset(workspace, resetId) {
  let previous = 0;
  for (const r of syncResets.values()) if (r.workspace === workspace) previous = Math.max(previous, r.generation);
  const reset = { workspace, previous, generation: previous + 1, at: wireTime(0) };
  syncResets.set(resetId, reset);
  return { expected_workspace_id: workspace, reset_id: resetId, sync_generation: reset.generation };
}

// The status of one reset: committed while it is the workspace's newest, superseded once a later
// one moved the generation on.
function syncResetStatus(resetId, r) {
  let current = r.generation;
  for (const other of syncResets.values()) if (other.workspace === r.workspace) current = Math.max(current, other.generation);
  return { status: 200, json: {
    reset_id: resetId, workspace_id: r.workspace, current_generation: current,
    status: current === r.generation ? 'committed' : 'superseded', waiting_leases: 0,
    waiting_promotions: 0, restore_override_view: null, expires_at: wireTime(3600), restore_warning: null,
    receipt: { reset_id: resetId, workspace_id: r.workspace, previous_generation: r.previous, sync_generation: r.generation,
               key_state: 'uninitialized', cleanup: 'queued', committed_at: r.at, next_recovery_generation: r.generation,
               restore_override: null, next_key_version: r.generation },
    expected_generation: r.previous,
  } };
}

// GET /v1/workspaces/{ws}/sync/reset?reset_id={id}: that reset of that workspace; without a
// reset id, the workspace's newest reset. 404 "sync.reset_not_found" when there is none.
function syncResetRoute(req, url, workspace) {
  if (bearerOf(req) === null) return envelope(401, 'unauthorized', 'A bearer token is required.');
  let found = null;
  if (url.searchParams.has('reset_id')) {
    const id = url.searchParams.get('reset_id');
    const r = syncResets.get(id);
    if (r && r.workspace === workspace) found = [id, r];
  } else {
    for (const [id, r] of syncResets) if (r.workspace === workspace && (!found || r.generation > found[1].generation)) found = [id, r];
  }
  if (!found) return envelope(404, 'sync.reset_not_found', 'No such sync key reset.');
  return syncResetStatus(...found);
}
const SYNC_RESET_PATH = /^\/v1\/workspaces\/([^/]+)\/sync\/reset$/;

function handle(req, res, raw) {
  const url = new URL(req.url, 'https://127.0.0.1');
  if (url.pathname.startsWith('/__standin/')) return control(req, res, raw);
  let body;
  try { body = raw.length ? JSON.parse(raw.toString('utf8')) : undefined; } catch { body = undefined; }
  const proof = verifyProof(req.headers['x-zelk-device-proof'], url.pathname, raw, body);
  const record = { method: req.method, path: url.pathname, target: req.url, query: url.search, headers: req.rawHeaders,
                   body_base64: raw.toString('base64'), proof: proof.verdict, proof_text: proof.text ?? null };
  requests.push(record);
  const k = `${req.method} ${url.pathname}`;
  const queue = scripts.get(k);
  if (queue && queue.length) {
    // A scripted answer may ask for a reply built from this request: `native_grant` (the changes
    // of a refreshed grant) or `password_refresh` ({claims, expires_in_s}).
    const a = queue.shift();
    if (a.native_grant) return answer(req, res, { ...a, json: refreshedGrant(body ?? {}, a.native_grant) });
    if (a.password_refresh) return answer(req, res, { ...a, json: passwordRefresh(body ?? {}, a.password_refresh) });
    // A scripted answer for a release file without a body of its own sends the file's bytes.
    const file = releaseFile(url.pathname);
    if (file && a.body === undefined && a.json === undefined && a.body_base64 === undefined)
      return answer(req, res, { ...a, body_base64: fs.readFileSync(file).toString('base64') });
    return answer(req, res, a);
  }
  if (url.pathname.startsWith(RELEASE_PREFIX) && req.method === 'GET') {
    const file = releaseFile(url.pathname);
    if (file) return serveFile(res, file);
    return answer(req, res, { status: 404, body: 'no such release file' });
  }
  const removed = removedDeviceAnswer(req, url.pathname, body);
  if (removed) return answer(req, res, removed);
  if (url.pathname.startsWith(NATIVE_PREFIX) && proof.verdict !== 'valid') {
    return answer(req, res, envelope(401, 'auth.native.invalid_proof', 'The device proof was not accepted.'));
  }
  const route = routes[k] ?? accountRoutes[k]
    ?? (req.method === 'DELETE' && req.url.startsWith('/v1/devices/') ? removeDevice : undefined);
  const reset = req.method === 'GET' ? SYNC_RESET_PATH.exec(url.pathname) : null;
  if (reset) return answer(req, res, syncResetRoute(req, url, reset[1]));
  if (!route) return answer(req, res, envelope(404, 'not_found', `no route ${k}`));
  answer(req, res, route({ body: body ?? {}, proof, headers: req.headers, target: req.url }));
}

// --- kept state (--state FILE) -----------------------------------------------------------------
// What a real cloud remembers between a client's runs; the recorded requests and scripted answers
// belong to one run of a test and are not kept.

const kept = { devices, removedDevices, transactions, rotations, profiles, deviceRecords, syncResets };
let keptText = null;

function loadState() {
  let text;
  try {
    text = fs.readFileSync(stateFile, 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') return;
    throw error;
  }
  const state = JSON.parse(text);
  for (const [name, map] of Object.entries(kept)) {
    for (const [k, v] of Object.entries(state[name] ?? {})) map.set(k, v);
  }
  if (typeof state.workspace === 'string' && state.workspace in workspaces.known) workspaces.current = state.workspace;
  Object.assign(switches, state.switches ?? {});
  keptText = text;
}

// Written whole into a new file that then takes the old one's name, so a stand-in ended part-way
// leaves the previous state, never half of one.
function saveState() {
  const state = { workspace: workspaces.current, switches };
  for (const [name, map] of Object.entries(kept)) state[name] = Object.fromEntries(map);
  const text = JSON.stringify(state);
  if (text === keptText) return;
  const temporary = `${stateFile}.${process.pid}.tmp`;
  fs.writeFileSync(temporary, text, { mode: 0o600 });
  fs.renameSync(temporary, stateFile);
  keptText = text;
}

if (stateFile) loadState();

const tls = makeCertificates();
const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    try {
      handle(req, res, Buffer.concat(chunks));
      // Every route changes what it changes before it answers (a delayed answer only waits).
      if (stateFile) saveState();
    } catch (error) {
      res.writeHead(500, { 'content-type': 'text/plain' });
      res.end(String(error?.stack ?? error));
    }
  });
});
server.keepAliveTimeout = 1000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    server.closeAllConnections?.();
    server.close(() => process.exit(0));
    setTimeout(() => process.exit(0), 500).unref();
  });
}
