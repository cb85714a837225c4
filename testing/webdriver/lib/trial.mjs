// A trial as scripts/run sets it up, for a window test: the program of this build with its signed
// stand-in payload, run by testing/trial-peers over a trial folder of its own (the very peers
// scripts/run gets, the data folder the XDG default inside that folder).
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Rig, freePort, waitUntil } from "./harness.mjs";
import { pageStatus } from "./screens.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const trialPeers = path.resolve(here, "..", "..", "trial-peers");
const fakes = path.resolve(here, "..", "..", "fakes");

// Starts the installation's program (`install`, laid out as installForFile does with `release`)
// under the trial peers over "<dir>/run-home"; `env` adds to the rig's environment. The rig's home
// is the trial's data folder, where the program's log and the stand-ins' records are.
export async function startTrial(xvfb, { name, dir, install, env = {} }) {
  const trial = path.join(dir, "run-home");
  const program = path.join(dir, "trial.sh");
  fs.writeFileSync(program, `#!/bin/sh\nexec "${trialPeers}" "${trial}" "${path.join(install, "Zelk")}" "$@"\n`, { mode: 0o755 });
  const rig = await Rig.start(xvfb, {
    name,
    env: {
      ZELK_BIN: program,
      // The trial places the data folder itself, as scripts/run leaves it to the XDG folders.
      ZELK_HOME: null,
      ZELKD_PORT: String(await freePort()),
      PATH: `${fakes}:${process.env.PATH}`,
      ZELK_FAKE_OPENER_LOG: path.join(dir, "opener.log"),
      ZELK_LSBLK_PATH: path.join(fakes, "lsblk"),
      ...env,
    },
  });
  rig.home = path.join(trial, "data", "zelk");
  return rig;
}

// Waits for a started program to show its page with the daemon running.
export async function started(rig) {
  await rig.waitForVersion();
  await waitUntil(async () => (await rig.invoke("daemon_status", {})).value?.state === "running", {
    what: "the daemon to run",
    timeoutMs: 180000,
    intervalMs: 250,
  });
}

// Runs `body` with a started trial (startTrial's options), showing the program's output, log and
// page when it fails; the program is ended and the trial folder `dir` removed afterwards.
export async function withTrial(xvfb, options, body) {
  const rig = await startTrial(xvfb, options);
  try {
    await started(rig);
    await body(rig);
  } catch (error) {
    console.log(rig.output, rig.log());
    console.log(await pageStatus(rig));
    throw error;
  } finally {
    await rig.endProgram().catch(() => {});
    await rig.stop();
    if (process.env.ZELK_E2E_KEEP !== "1") fs.rmSync(options.dir, { recursive: true, force: true });
  }
}
