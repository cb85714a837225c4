// Exit and restart of the real program: the first exit request is held while the program stops
// what it started, then it exits with 0; a restart re-executes the program.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";

import { Rig, startXvfb, waitUntil } from "./lib/harness.mjs";
import { newSession } from "./lib/webdriver.mjs";

let xvfb;

before(async () => {
  xvfb = await startXvfb();
});

after(async () => {
  await xvfb?.stop();
});

const lines = (log, text) => log.split("\n").filter((l) => l.includes(text)).length;

test("closing the window holds the exit, stops the daemon and exits with 0", async () => {
  const rig = await Rig.start(xvfb, { name: "exit" });
  try {
    await rig.waitForVersion();
    await rig.session.closeWindow().catch(() => {});
    const status = await waitUntil(() => rig.exitStatus() !== null, { what: "the program to exit", timeoutMs: 60000 }) && rig.exitStatus();
    assert.equal(status, 0);
    const log = rig.log();
    const held = log.indexOf("exit requested; stopping the managed daemon first");
    const stopped = log.indexOf("daemon stop on exit: NotManaged");
    const exiting = log.indexOf("Zelk desktop exiting");
    assert.ok(held >= 0 && stopped > held && exiting > stopped, log);
    assert.equal(lines(log, "exit requested;"), 1, "only the first request is held");
    assert.equal(lines(log, "daemon stop on exit"), 1, "the stop runs once");
  } finally {
    await rig.stop();
  }
});

test("the session ending (SIGTERM) is an exit request like closing the window", async () => {
  const rig = await Rig.start(xvfb, { name: "term" });
  try {
    await rig.waitForVersion();
    process.kill(rig.pid(), "SIGTERM");
    await waitUntil(() => rig.exitStatus() !== null, { what: "the program to exit", timeoutMs: 60000 });
    assert.equal(rig.exitStatus(), 0);
    assert.equal(lines(rig.log(), "exit requested; stopping the managed daemon first"), 1);
  } finally {
    await rig.stop();
  }
});

test("restart re-executes the program, which comes up again", async () => {
  const rig = await Rig.start(xvfb, { name: "restart" });
  try {
    await rig.waitForVersion();
    const pid = rig.pid();
    // The page goes away with the process, so the call's own answer may never reach the driver.
    await rig.invoke("plugin:process|restart").catch(() => {});
    await waitUntil(() => lines(rig.log(), "starting; log file") === 2, { what: "the second start" });
    const log = rig.log();
    const restart = log.indexOf("restart requested; the daemon is stopped in the exit handler");
    const stop = log.indexOf("daemon stop on exit: NotManaged");
    const exiting = log.indexOf("Zelk desktop exiting");
    const second = log.lastIndexOf("starting; log file");
    assert.ok(restart >= 0 && stop > restart && exiting > stop && second > exiting, log);
    assert.equal(lines(log, "exit requested; stopping"), 0, "a restart is never held");
    // The same process runs the program again: exec keeps the process id and the executable.
    assert.equal(fs.readlinkSync(`/proc/${pid}/exe`), fs.realpathSync(process.env.ZELK_BIN));
    assert.equal(rig.exitStatus(), null, "the program did not end");
    process.kill(pid, "SIGTERM");
    await waitUntil(() => rig.exitStatus() !== null, { what: "the restarted program to exit" });
    assert.equal(rig.exitStatus(), 0);
  } finally {
    await rig.stop();
  }
});

test("without the test setting the window runs but cannot be driven", async () => {
  const rig = await Rig.start(xvfb, { name: "no-automation", env: { ZELK_TEST_AUTOMATION: "" }, session: false });
  try {
    const attempt = newSession(rig.base, rig.capabilities(), { signal: AbortSignal.timeout(8000) }).then(
      (session) => ({ session }),
      (error) => ({ error }),
    );
    await waitUntil(() => lines(rig.log(), "starting; log file") === 1, { what: "the program to start" });
    const outcome = await attempt;
    assert.ok(outcome.error, "no WebDriver session was created");
    assert.equal(rig.exitStatus(), null, "the program itself runs on");
  } finally {
    await rig.stop();
  }
});
