// Large api_request replies in the real window: the page gets the reply object whole, in the
// order and with the text the daemon sent, while the body is handed over as it is read; a reply
// that fails part-way rejects the call with its failure text, never a cut or wrong value, and
// leaves nothing held that would stop the replies after it, nor does a reply whose page was
// replaced before it ended.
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
const replies = {
  "/v1/large/text": { text, content_type: "text/plain; charset=utf-8" },
  // The daemon declares 8 MiB, sends 1 KiB (or nothing) and goes away.
  "/v1/large/cut": { size: 8 * MiB, declared_length: 8 * MiB, content_type: "application/octet-stream" },
  "/v1/large/none": { text: "", declared_length: 8 * MiB, content_type: "application/octet-stream" },
  // Answered only once the test lets them go (replies_held).
  "/v1/large/held": { size: MiB, content_type: "application/octet-stream", held: true },
  "/v1/large/after": { size: (3 * MiB) / 2, content_type: "application/octet-stream" },
};
// Replaced in one step: the stand-in reads it again while held replies wait, and must never see
// half of it.
const control = (switches = {}) => {
  const file = path.join(home, "zelkd-standin-control.json");
  fs.writeFileSync(`${file}.new`, JSON.stringify({ replies, ...switches }), { mode: 0o600 });
  fs.renameSync(`${file}.new`, file);
};
const lines = (file) =>
  fs.existsSync(path.join(home, file)) ? fs.readFileSync(path.join(home, file), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)) : [];

// One program for the file, started by its first test (the X server and the installation come
// from hooks of their own).
async function started() {
  if (rig) return rig;
  home = path.join(scratchDir("api-request-home"), "zelk");
  fs.mkdirSync(home, { mode: 0o700 });
  control();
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

test("replies that end after their page was reloaded keep no room from the page that replaced it", async () => {
  await started();
  const asked = () => lines("zelkd-standin-requests.jsonl").filter((r) => r.path === "/v1/large/held").length;
  const answered = () => lines("zelkd-standin-answered.jsonl").filter((r) => r.path === "/v1/large/held").length;
  const before = { asked: asked(), answered: answered() };
  control({ replies_held: true });
  // Two large replies under way, never read by the page that asked: it is replaced first.
  await rig.session.execute(() => {
    window.__replaced = true;
    for (let i = 0; i < 2; i++) window.__WEBSHELL__.invoke("api_request", { req: { method: "GET", path: "/v1/large/held" } }).catch(() => {});
  });
  await waitUntil(() => asked() === before.asked + 2, { what: "the daemon to hold both requests", timeoutMs: 60000 });
  await rig.session.refresh();
  await rig.session.waitFor(() => window.__WEBSHELL__ && window.__replaced === undefined, { timeoutMs: 60000 });
  await rig.waitForVersion();
  control({ replies_held: false });
  await waitUntil(() => answered() === before.answered + 2, { what: "the daemon to answer both", timeoutMs: 60000 });
  // Had the old page's replies kept their room, each of these (larger than what they would leave
  // of the page's room) would wait for good.
  for (let i = 0; i < 2; i++) {
    const { value } = await rig.session.executeAsync(async () => {
      const reply = window.__WEBSHELL__.invoke("api_request", { req: { method: "GET", path: "/v1/large/after" } });
      const bound = new Promise((resolve) => setTimeout(() => resolve("still waiting after 30 s"), 30000));
      const got = await Promise.race([reply.then((r) => r.body.length), bound]);
      return got;
    });
    assert.equal(value, (3 * MiB) / 2, `reply ${i + 1} after the reload`);
  }
});
