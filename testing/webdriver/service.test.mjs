// The background service screen against the real program and the zelkd stand-in: the header and
// the screen follow the service's status, the connection is read as the program sees it, a
// restart goes through stopped and starting back to running with a new process, and the
// diagnostics check the installed payload and the data folder and give a report.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { Rig, alive, freePort, installForFile, killDaemons, scratchDir, xvfbForFile } from "./lib/harness.mjs";

const xvfb = xvfbForFile();
const install = installForFile("service-install");

test("the service screen shows, restarts and diagnoses the supervised service", async () => {
  const port = await freePort();
  const registry = scratchDir("service-registry");
  fs.chmodSync(registry, 0o700);
  const home = path.join(scratchDir("service-home"), "zelk");
  const rig = await Rig.start(xvfb(), {
    name: "service",
    env: { ZELK_BIN: path.join(install(), "Zelk"), ZELK_HOME: home, ZELKD_PORT: String(port), XDG_DATA_HOME: registry },
  });
  rig.home = home;
  try {
    await rig.waitForVersion();
    await rig.session.execute(() => document.querySelector('#nav button[data-screen="service"]').click());
    const running = await rig.session.waitFor(() => {
      const s = document.getElementById("service-state");
      const h = document.getElementById("status-daemon");
      const c = document.getElementById("service-connected");
      return s.dataset.state === "running" && h.dataset.state === "running" && c.dataset.connected === "true"
        ? { header: h.textContent, address: document.getElementById("service-address").textContent, version: document.getElementById("service-version").textContent }
        : null;
    }, { timeoutMs: 60000 });
    assert.equal(running.address, `http://127.0.0.1:${port}`);
    assert.equal(running.version, "0.3.21");
    assert.match(running.header, /Running \(0\.3\.21\)/);
    const first = (await rig.invoke("daemon_status")).value.pid;
    assert.ok(alive(first));

    // The page records each state the header shows while the restart runs.
    await rig.session.execute(() => {
      window.__headerStates = [];
      new MutationObserver(() => window.__headerStates.push(document.getElementById("status-daemon").dataset.state))
        .observe(document.getElementById("status-daemon"), { attributes: true, attributeFilter: ["data-state"] });
      document.getElementById("service-restart").click();
    });
    assert.equal(await rig.session.execute(() => document.getElementById("service-restart").disabled), true, "busy while restarting");
    const restarted = await rig.session.waitFor(() => {
      const m = document.getElementById("service-message");
      return m.dataset.outcome === "done" || m.dataset.outcome === "refused" ? { outcome: m.dataset.outcome, text: m.textContent } : null;
    }, { timeoutMs: 90000 });
    assert.deepEqual(restarted, { outcome: "done", text: "The background service was restarted." });
    const second = (await rig.invoke("daemon_status")).value;
    assert.equal(second.state, "running");
    assert.notEqual(second.pid, first, "a new service process");
    assert.ok(!alive(first), "the first one is gone");
    const states = await rig.session.execute(() => window.__headerStates);
    assert.ok(states.includes("stopped") && states.at(-1) === "running", states.join(" "));
    assert.equal(await rig.session.execute(() => document.getElementById("service-restart").disabled), false);

    // Diagnostics of the real installation: the payload verifies, in this version, and the data
    // folder is protected; the report names the folders with the home hidden.
    await rig.session.execute(() => document.getElementById("service-diagnostics").click());
    const diagnosed = await rig.session.waitFor(() => {
      const m = document.getElementById("service-diagnostics-message");
      return m.dataset.outcome === "done" || m.dataset.outcome === "refused"
        ? { outcome: m.dataset.outcome, checks: [...document.querySelectorAll("#service-checks li")].map((li) => [li.dataset.id, li.dataset.ok]), report: document.getElementById("service-report").value }
        : null;
    }, { timeoutMs: 60000 });
    assert.equal(diagnosed.outcome, "done");
    assert.deepEqual(diagnosed.checks, [["payload", "true"], ["version", "true"], ["data_home", "true"]]);
    assert.match(diagnosed.report, /^Zelk runtime diagnostics\napp: 0\.3\.21 \(production\)\n/);
    assert.match(diagnosed.report, /\ndaemon: Running\n/);
    assert.ok(diagnosed.report.includes("[ok] payload"), diagnosed.report);
  } catch (error) {
    console.log(rig.output);
    throw error;
  } finally {
    await rig.endProgram().catch(() => {});
    await rig.stop();
    killDaemons(home);
    if (process.env.ZELK_E2E_KEEP !== "1") {
      fs.rmSync(path.dirname(home), { recursive: true, force: true });
      fs.rmSync(registry, { recursive: true, force: true });
    }
  }
});
