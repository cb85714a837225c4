// What a person does with the program's screens in a window test, and what the daemon stand-in
// and the X clipboard saw of it.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { waitUntil } from "./harness.mjs";

// The screen a person opens from the navigation, and waits for.
export async function show(rig, screen) {
  await rig.session.execute((s) => document.getElementById(`nav-${s}`).click(), screen);
  await rig.session.waitFor((s) => {
    const panel = document.getElementById(`screen-${s}`);
    return panel && !panel.hidden && panel.getClientRects().length > 0;
  }, { args: [screen] });
}

export const click = (rig, id) => rig.session.execute((i) => document.getElementById(i).click(), id);
export const text = (rig, id) => rig.session.execute((i) => document.getElementById(i)?.textContent ?? "", id);

// The automation screen loads once the account and the daemon agree on who is signed in.
export const automationLoaded = (rig) =>
  waitUntil(() => rig.session.execute(() => {
    const card = document.querySelector(".automation");
    if (card?.dataset.loaded === "true") return true;
    document.getElementById("automation-refresh")?.click();
    return false;
  }), { what: "the automation screen to load", timeoutMs: 60000, intervalMs: 1000 });

// The bodies of the POST requests to `route` that reached the daemon stand-in of data folder `home`.
export function daemonRequests(home, route) {
  const file = path.join(home, "zelkd-standin-requests.jsonl");
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l))
    .filter((r) => r.method === "POST" && r.path === route)
    .map((r) => JSON.parse(r.body));
}

// The clipboard's content of one target on an X display.
export function clipboard(display, target) {
  return execFileSync("xclip", ["-o", "-selection", "clipboard", "-t", target], {
    env: { ...process.env, DISPLAY: display },
    timeout: 10000,
  }).toString("utf8");
}
