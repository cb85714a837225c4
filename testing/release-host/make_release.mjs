// Lays out one release of the desktop program in a release-host tree, signed the way the release
// server publishes it, for the cloud stand-in's release routes (POST /__standin/releases) to
// serve. Everything is made here at test time with Debian's tools: the package is a small .deb
// built by dpkg-deb (or, with `package_size`, a file of that many bytes for benchmarks), the
// installer signatures are made by `minisign` with the test updater key (legacy or prehashed),
// and SHA256SUMS.txt and the channel document are signed, prehashed, with the test release key.
//
//     node make_release.mjs '<plan JSON>'
//
// Plan members: dir (the tree's root), base (the release base URL, https://host/zelk-releases/
// desktop), version, channel ("stable" or "beta"), sequence, notes, issued_at and expires_at
// (RFC 3339; default an hour ago and a day ahead), legacy (sign the installer in the legacy
// form), package_size, release_key and updater_key (secret key files; default the test keys of
// testing/keys). It writes
//   <v>/Zelk_<v>_amd64.deb, <v>/Zelk_<v>_amd64.deb.sig, <v>/release.json,
//   <v>/SHA256SUMS.txt(.minisig), channels/<channel>.signed.json(.minisig), and the updater's
//   pointer: linux/x86_64/latest.json (stable) or channels/beta/linux/x86_64/latest.json (beta)
// and prints one JSON line: {package: {file, path, size, sha256, updater_signature}, document_sha256}.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const keys = path.resolve(here, '..', 'keys');
const plan = JSON.parse(process.argv[2] ?? '{}');
const dir = path.resolve(plan.dir);
const version = plan.version ?? '0.4.0';
const channel = plan.channel ?? 'stable';
const base = plan.base;
const releaseKey = plan.release_key ?? path.join(keys, 'release-test.key');
const updaterKey = plan.updater_key ?? path.join(keys, 'updater-test.key');
const hour = 3600 * 1000;
const iso = (ms) => new Date(ms).toISOString();

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
function sign(key, file, comment, legacy = false) {
  const argv = ['-S', '-s', key, '-m', file, '-x', `${file}.minisig`, '-t', comment];
  if (legacy) argv.push('-l');
  execFileSync('minisign', argv, { stdio: ['ignore', 'ignore', 'pipe'] });
  const text = fs.readFileSync(`${file}.minisig`);
  return text;
}

const versionDir = path.join(dir, version);
fs.mkdirSync(versionDir, { recursive: true, mode: 0o755 });
const work = fs.mkdtempSync(path.join(dir, '.work-'));

// The installer of this platform.
const debName = `Zelk_${version}_amd64.deb`;
const debPath = path.join(versionDir, debName);
if (plan.package_size) {
  const fd = fs.openSync(debPath, 'w');
  const chunk = crypto.randomBytes(1 << 20);
  let left = plan.package_size;
  while (left > 0) {
    const n = Math.min(left, chunk.length);
    fs.writeSync(fd, chunk, 0, n);
    left -= n;
  }
  fs.closeSync(fd);
} else {
  const root = path.join(work, 'deb');
  fs.mkdirSync(path.join(root, 'DEBIAN'), { recursive: true });
  fs.mkdirSync(path.join(root, 'usr', 'share', 'doc', 'zelk'), { recursive: true });
  fs.writeFileSync(path.join(root, 'usr', 'share', 'doc', 'zelk', 'README'), `Zelk ${version} test package\n`);
  fs.writeFileSync(path.join(root, 'DEBIAN', 'control'),
    `Package: zelk\nVersion: ${version}\nArchitecture: amd64\nMaintainer: Zelk tests <tests@zelk.invalid>\n` +
    `Description: Zelk test package\n`);
  execFileSync('dpkg-deb', ['--root-owner-group', '-Zgzip', '--build', root, debPath], { stdio: ['ignore', 'ignore', 'pipe'] });
}

// The other platform's installer is published too; its bytes are never fetched by this program.
const exeName = `Zelk_${version}_x64-setup.exe`;
const exePath = path.join(versionDir, exeName);
fs.writeFileSync(exePath, `Zelk ${version} windows installer stand-in\n`);

function installer(file, name, legacy) {
  const bytes = fs.readFileSync(file);
  const signature = sign(updaterKey, file, `timestamp:0\tfile:${name}`, legacy);
  fs.rmSync(`${file}.minisig`);
  const updaterSignature = signature.toString('base64');
  fs.writeFileSync(`${file}.sig`, updaterSignature);
  return { file: name, path: file, size: fs.statSync(file).size, sha256: plan.package_size ? sha256File(file) : sha256(bytes),
           updater_signature: updaterSignature, url: `${base}/${version}/${name}` };
}
function sha256File(file) {
  const hash = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'r');
  const buf = Buffer.alloc(1 << 22);
  let n;
  while ((n = fs.readSync(fd, buf, 0, buf.length, null)) > 0) hash.update(buf.subarray(0, n));
  fs.closeSync(fd);
  return hash.digest('hex');
}
const deb = installer(debPath, debName, Boolean(plan.legacy));
const exe = installer(exePath, exeName, false);

const entry = (p, installerKind, os) => ({
  os, arch: 'x86_64', installer: installerKind, file: p.file, size: p.size, sha256: p.sha256, url: p.url,
  signature_file: `${p.file}.sig`,
});
const release = {
  schema: 'zelk-desktop-release/v1', product: 'Zelk', version, notes: plan.notes ?? `Zelk ${version}`,
  files: { 'linux-x86_64-deb': entry(deb, 'deb', 'linux'), 'windows-x86_64': entry(exe, 'nsis', 'windows') },
};
const releaseText = JSON.stringify(release, null, 2) + '\n';
fs.writeFileSync(path.join(versionDir, 'release.json'), releaseText);
const releaseSha = sha256(releaseText);

const sums = [
  `${releaseSha}  release.json`,
  `${deb.sha256}  ${deb.file}`,
  `${sha256(fs.readFileSync(`${debPath}.sig`))}  ${deb.file}.sig`,
  `${exe.sha256}  ${exe.file}`,
  `${sha256(fs.readFileSync(`${exePath}.sig`))}  ${exe.file}.sig`,
].join('\n') + '\n';
const sumsPath = path.join(versionDir, 'SHA256SUMS.txt');
fs.writeFileSync(sumsPath, sums);
sign(releaseKey, sumsPath, `zelk-desktop ${version}`);

const signedEntry = (p, kind) => ({ installer: kind, file: p.file, url: p.url, size: p.size, sha256: p.sha256,
                                    updater_signature: p.updater_signature });
const now = Date.now();
const document = {
  schema: 'zelk-desktop-signed-channel/v1', channel, sequence: plan.sequence ?? 1,
  issued_at: plan.issued_at ?? iso(now - hour), expires_at: plan.expires_at ?? iso(now + 24 * hour), version,
  release_sha256: releaseSha,
  platforms: { 'linux-x86_64-deb': signedEntry(deb, 'deb'), 'windows-x86_64-nsis': signedEntry(exe, 'nsis') },
};
const documentText = JSON.stringify(document) + '\n';
fs.mkdirSync(path.join(dir, 'channels'), { recursive: true });
const documentPath = path.join(dir, 'channels', `${channel}.signed.json`);
fs.writeFileSync(documentPath, documentText);
sign(releaseKey, documentPath, `zelk-desktop channel ${channel} ${document.sequence}`);

// The updater's own pointer, unsigned, which the check compares with the signed data.
const pointer = {
  version, notes: release.notes, pub_date: iso(now - hour),
  platforms: {
    'windows-x86_64-nsis': { url: exe.url, signature: exe.updater_signature },
    'windows-x86_64': { url: exe.url, signature: exe.updater_signature },
    'linux-x86_64-deb': { url: deb.url, signature: deb.updater_signature },
  },
};
const pointerDir = channel === 'stable' ? path.join(dir, 'linux', 'x86_64')
                                        : path.join(dir, 'channels', 'beta', 'linux', 'x86_64');
fs.mkdirSync(pointerDir, { recursive: true });
fs.writeFileSync(path.join(pointerDir, 'latest.json'), JSON.stringify(pointer, null, 2) + '\n');

fs.rmSync(work, { recursive: true, force: true });
process.stdout.write(JSON.stringify({ package: deb, document_sha256: sha256(documentText) }) + '\n');
