// Large api_request replies in the real window: the page gets the reply object whole, in the
// order and with the text the daemon sent, while the body is handed over as it is read; a reply
// that fails part-way rejects the call with its failure text, never a cut or wrong value, and
// leaves nothing held that would stop the replies after it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, test } from "node:test";

import { Rig, installForFile, killDaemons, scratchDir, waitUntil, xvfbForFile } from "./lib/harness.mjs";

const xvfb = xvfbForFile();
const install = installForFile("api-request-install");
const MiB = 1024 * 1024;
// Escapes, two-, three- and four-byte characters, so pieces are cut inside sequences and escapes.
const unit = 'a"b\\c\nd\u0001é€😀';
const text = unit.repeat(Math.ceil((6 * MiB) / Buffer.byteLength(unit)));

let rig;
let home;

// One program for the file, started by its first test (the X server and the installation come
// from hooks of their own).
async function started() {
  if (rig) return rig;
  home = path.join(scratchDir("api-request-home"), "zelk");
  fs.mkdirSync(home, { mode: 0o700 });
  const replies = {
    "/v1/large/text": { text, content_type: "text/plain; charset=utf-8" },
    // The daemon declares 8 MiB, sends 1 KiB (or nothing) and goes away.
    "/v1/large/cut": { size: 8 * MiB, declared_length: 8 * MiB, content_type: "application/octet-stream" },
    "/v1/large/none": { text: "", declared_length: 8 * MiB, content_type: "application/octet-stream" },
  };
  fs.writeFileSync(path.join(home, "zelkd-standin-control.json"), JSON.stringify({ replies }), { mode: 0o600 });
  rig = await Rig.start(xvfb(), { name: "api-request", env: { ZELK_BIN: path.join(install(), "Zelk"), ZELK_HOME: home } });
  await rig.waitForVersion();
  await waitUntil(async () => (await rig.invoke("daemon_status")).value?.state === "running", {
    what: "the daemon to run",
    timeoutMs: 60000,
  });
  return rig;
}

after(async () => {
  await rig?.stop();
  if (home) killDaemons(home);
});

// In the page: the reply's keys, status, headers and whether its body is the expected text (the
// text itself stays in the page), or the rejection.
const ask = async (route, expected) => {
  try {
    const reply = await window.__WEBSHELL__.invoke("api_request", { req: { method: "GET", path: route } });
    return { keys: Object.keys(reply), status: reply.status, headers: reply.headers, length: reply.body.length, same: reply.body === expected };
  } catch (error) {
    return { rejected: error instanceof Error ? `Error: ${error.message}` : error };
  }
};

test("a large reply reaches the page whole, its text as the daemon sent it", async () => {
  await started();
  for (let i = 0; i < 2; i++) {
    const { value } = await rig.session.executeAsync(ask, "/v1/large/text", text);
    assert.deepEqual(value.keys, ["status", "headers", "body"]);
    assert.equal(value.status, 200);
    assert.deepEqual(value.headers, [["content-type", "text/plain; charset=utf-8"]]);
    assert.equal(value.length, text.length);
    assert.equal(value.same, true);
  }
});

test("a reply that fails part-way rejects the call with its failure text, and later replies still come", async () => {
  await started();
  for (const route of ["/v1/large/cut", "/v1/large/none", "/v1/large/cut"]) {
    const { value } = await rig.session.executeAsync(ask, route, "");
    assert.deepEqual(value, { rejected: "daemon request failed: partial message" }, route);
  }
  // Had the failed replies kept their room or their place among the unread ones, this one would
  // wait behind them for good.
  const { value } = await rig.session.executeAsync(ask, "/v1/large/text", text);
  assert.equal(value.same, true);
});
