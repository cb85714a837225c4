// Signed updates in the real window against the release host (the cloud stand-in's release
// routes over its test CA): the user clicks "Check for updates", the page shows the offered
// version with its notes, "Download" saves the verified package in the private updates folder,
// and "Show in folder" hands that folder to the desktop's opener (the stand-in of testing/fakes,
// first on PATH). The release tree is made and signed at test time by the real minisign tool.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { Rig, scratchDir, startXvfb, waitUntil } from "./lib/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const fakes = path.resolve(here, "..", "fakes");
const standinScript = path.resolve(here, "..", "cloud-standin", "cloud_standin.mjs");
const makeRelease = path.resolve(here, "..", "release-host", "make_release.mjs");

let xvfb;
let host;

async function startHost() {
  const dir = scratchDir("updates-host");
  const child = spawn(process.execPath, [standinScript, "--dir", path.join(dir, "tls")], { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const port = await waitUntil(() => /listening (\d+)/.exec(out)?.[1], { what: "the release host", timeoutMs: 60000 });
  const origin = `https://127.0.0.1:${port}`;
  const ca = path.join(dir, "tls", "ca.pem");
  const tree = path.join(dir, "tree");
  fs.mkdirSync(tree, { recursive: true });
  const control = async (route, body) => {
    const c = spawn("curl", ["-sS", "--fail", "--cacert", ca, "-X", "POST", "-H", "content-type: application/json",
                             "-d", JSON.stringify(body), `${origin}${route}`], { stdio: ["ignore", "ignore", "inherit"] });
    const [code] = await once(c, "exit");
    if (code !== 0) throw new Error(`control ${route} failed (${code})`);
  };
  await control("/__standin/releases", { dir: tree });
  return {
    origin,
    ca,
    publish(plan) {
      const text = execFileSync(process.execPath, [makeRelease, JSON.stringify({
        dir: tree, base: `${origin}/zelk-releases/desktop`, ...plan,
      })], { encoding: "utf8" });
      return JSON.parse(text.split("\n")[0]);
    },
    async stop() {
      child.kill("SIGTERM");
      if (child.exitCode === null) await once(child, "exit").catch(() => {});
      if (process.env.ZELK_E2E_KEEP !== "1") fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

before(async () => {
  xvfb = await startXvfb();
  host = await startHost();
});

after(async () => {
  await xvfb?.stop();
  await host?.stop();
});

function openerRuns(log) {
  if (!fs.existsSync(log)) return [];
  return fs.readFileSync(log, "utf8").split("\0\0").filter(Boolean).map((run) => run.split("\0"));
}

test("Updates: check, download and show the verified package in its folder", async () => {
  const published = host.publish({ version: "0.4.0", notes: "Faster start.\nFewer surprises." });
  const openerLog = path.join(scratchDir("updates-opener"), "opener.log");
  const rig = await Rig.start(xvfb, {
    name: "updates",
    env: {
      PATH: `${fakes}:${process.env.PATH}`,
      ZELK_FAKE_OPENER_LOG: openerLog,
      ZELK_TEST_RELEASE_HOST: host.origin,
      ZELK_TEST_CLOUD_CA: host.ca,
      ZELK_LSBLK_PATH: path.join(fakes, "lsblk"),
    },
  });
  try {
    await rig.waitForVersion();
    await rig.session.waitFor(() => document.getElementById("update-check"));
    await rig.session.execute(() => document.getElementById("update-check").click());
    const version = await rig.session.waitFor(() => document.getElementById("update-version")?.textContent || null,
                                              { timeoutMs: 60000 });
    assert.equal(version, "Version 0.4.0");
    assert.equal(await rig.session.execute(() => document.getElementById("update-notes").textContent),
                 "Faster start.\nFewer surprises.");

    await rig.session.execute(() => document.getElementById("update-download").click());
    const saved = await rig.session.waitFor(() => document.getElementById("update-file")?.textContent || null,
                                            { timeoutMs: 60000 });
    const file = saved.replace(/^Saved as /, "");
    assert.equal(path.dirname(file), path.join(rig.env.XDG_DATA_HOME, "app.zelk.desktop", "updates"));
    assert.match(path.basename(file), /^[0-9a-f]{24}-Zelk_0\.4\.0_amd64\.deb$/);
    assert.deepEqual(fs.readFileSync(file), fs.readFileSync(published.package.path));
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    assert.equal(fs.statSync(path.dirname(file)).mode & 0o777, 0o700);
    assert.match(await rig.session.execute(() => document.getElementById("update-manual").textContent),
                 /Install the downloaded package/);

    await rig.session.execute(() => document.getElementById("update-reveal").click());
    await rig.session.waitFor(() => document.getElementById("update-status").textContent.includes("folder with the package is open"),
                              { timeoutMs: 30000 });
    assert.deepEqual(openerRuns(openerLog), [["xdg-open", path.dirname(file)]]);
  } catch (error) {
    console.log(rig.output);
    throw error;
  } finally {
    await rig.stop();
  }
});
