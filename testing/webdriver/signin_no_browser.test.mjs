// Browser sign-in where no browser can be opened (every opener fails, as on a desktop without
// one): the sign-in card says so instead of pointing at a page that never opened, and offers the
// code and the account page's address to copy; the copied code is the one the cloud waits for.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";

import { cloudForFile, withSigninProgram } from "./lib/cloud.mjs";
import { xvfbForFile } from "./lib/harness.mjs";

const xvfb = xvfbForFile();
const cloud = cloudForFile("signin-no-browser-cloud");

function clipboard() {
  return execFileSync("xclip", ["-o", "-selection", "clipboard"], { env: { ...process.env, DISPLAY: xvfb().display }, timeout: 10000 }).toString("utf8");
}

test("no browser opens: the card says so and offers the code and the address to copy", async () => {
  await cloud().control("POST", "/__standin/switches", { await_approval: true });
  await withSigninProgram(xvfb(), cloud(), "signin-no-browser", { ZELK_FAKE_OPENER_FAIL: "xdg-open gio browser" }, async (rig) => {
    await rig.session.execute(() => document.getElementById("signin-begin").click());
    const waiting = await rig.session.waitFor(() => {
      const box = document.querySelector(".signin-waiting");
      return box && !box.hidden && box.dataset.browser === "failed"
        ? { hint: document.getElementById("signin-hint").textContent, code: document.getElementById("signin-code").textContent,
            address: document.getElementById("signin-address").textContent,
            copies: ["signin-copy-code", "signin-copy-address"].map((id) => document.getElementById(id).getClientRects().length > 0) }
        : null;
    }, { timeoutMs: 120000 });
    assert.equal(waiting.hint, "Your browser could not be opened. Open this address in a browser yourself and confirm the code there:");
    assert.deepEqual(waiting.copies, [true, true]);
    assert.match(waiting.address, /^https:\/\/[^/#]+\/account\/authorize$/);
    assert.ok(rig.log().includes("step=open_browser result=failed"));

    // Copied by a click, as a person does, and read back by another program.
    for (const [id, text] of [["signin-copy-code", waiting.code], ["signin-copy-address", waiting.address]]) {
      const found = await rig.session.command("POST", "/element", { using: "css selector", value: `#${id}` });
      await rig.session.command("POST", `/element/${Object.values(found)[0]}/click`, {});
      await rig.session.waitFor(() => document.getElementById("signin-copied").textContent === "Copied to the clipboard.");
      assert.equal(clipboard(), text);
      await rig.session.execute(() => (document.getElementById("signin-copied").textContent = ""));
    }
    // The code copied is the one the cloud waits for: approving it signs in.
    await cloud().control("POST", "/__standin/approve", { user_code: waiting.code });
    const email = await rig.session.waitFor(() => document.getElementById("signin-account")?.dataset.email || null, { timeoutMs: 120000 });
    assert.equal(email, "user@example.com");
  });
});
