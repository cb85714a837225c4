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

// The automation screen reads the keys by itself once the account is signed in and the daemon
// runs with its session, as a person sees it without pressing Refresh.
export const automationLoaded = (rig, { timeoutMs = 120000 } = {}) =>
  waitUntil(() => rig.session.execute(() => document.querySelector(".automation")?.dataset.loaded === "true"),
    { what: "the automation screen to load by itself", timeoutMs, intervalMs: 250 });

// The keys the automation screen lists, once it has read them by itself in the workspace named
// `workspace` (as the header shows it): the daemon's, the local creations', and its message line
// (empty when all went well).
export async function listedKeys(rig, workspace) {
  await show(rig, "automation");
  return rig.session.waitFor((w) => {
    const header = document.getElementById("status-account-text")?.textContent ?? "";
    if (document.querySelector(".automation").dataset.loaded !== "true" || !header.endsWith(`· ${w}`)) return null;
    return { keys: [...document.querySelectorAll("#automation-keys li[data-key-id]")].map((li) => li.dataset.keyId),
             local: [...document.querySelectorAll("#automation-local li[data-key-id]")].map((li) => li.dataset.keyId),
             message: document.getElementById("automation-message").textContent };
  }, { args: [workspace], timeoutMs: 120000 });
}

// Types `value` into the field of `selector` as a person does: the page hears the input.
export const typeInto = (rig, selector, value) =>
  rig.session.execute((s, v) => {
    const field = document.querySelector(s);
    field.value = v;
    field.dispatchEvent(new Event("input", { bubbles: true }));
  }, selector, value);

// The account's workspaces as the workspace screen lists them: id, name, current mark, and the id
// in small print.
export async function listedWorkspaces(rig) {
  await show(rig, "workspaces");
  // The read waits for the hand-over lock, which a hand-over step under way holds.
  await rig.session.waitFor(() => document.getElementById("workspace-list")?.dataset.loaded === "true", { timeoutMs: 120000 });
  return rig.session.execute(() => [...document.querySelectorAll("#workspace-list li")].map((li) => ({
    id: li.dataset.workspaceId,
    name: li.querySelector(".workspace-name").textContent,
    current: li.dataset.current === "true" && !!li.querySelector(".workspace-current-mark"),
    small: li.querySelector("small.workspace-id").textContent,
  })));
}

// Chooses the workspace named `name` on the workspace screen and switches to it; the message the
// screen then shows.
export async function switchWorkspace(rig, name) {
  await listedWorkspaces(rig);
  await rig.session.execute((n) => {
    document.getElementById("workspace-switch-message").textContent = "";
    const item = [...document.querySelectorAll("#workspace-list li")].find((li) => li.querySelector(".workspace-name").textContent === n);
    item.querySelector("input").click();
    document.getElementById("workspace-switch").click();
  }, name);
  return rig.session.waitFor(() => {
    const message = document.getElementById("workspace-switch-message").textContent;
    return message && !document.getElementById("workspace-switch").hasAttribute("aria-busy") ? message : null;
  }, { timeoutMs: 120000 });
}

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

// A person's steps through the screens, each waiting for its outcome on the page.

// Signs in through the browser step (which the caller's stand-ins approve); the account's e-mail.
export async function signIn(rig) {
  await show(rig, "account");
  await rig.session.waitFor(() => {
    const b = document.getElementById("signin-begin");
    return b && !b.hidden;
  });
  await click(rig, "signin-begin");
  return rig.session.waitFor(() => document.getElementById("signin-account")?.dataset.email || null, { timeoutMs: 120000 });
}

// Sets sync up with its recovery file saved as `recovery` (the save dialog's answer, written to
// `answers`); the message's outcome and text.
export async function setUpSync(rig, answers, recovery) {
  await show(rig, "sync");
  await rig.session.waitFor(() => document.getElementById("sync-keys-vault")?.dataset.state === "ready", { timeoutMs: 60000 });
  fs.writeFileSync(answers, `${recovery}\n`);
  await click(rig, "sync-keys-setup");
  const outcome = await rig.session.waitFor(() => {
    const m = document.getElementById("sync-keys-message");
    return m?.dataset.outcome && !document.getElementById("sync-keys-setup").disabled ? m.dataset.outcome : null;
  }, { timeoutMs: 60000 });
  return { outcome, message: await text(rig, "sync-keys-message") };
}

// Creates an automation key named `name` (scope status:read) and copies it once; the record the
// daemon stand-in of data folder `home` was asked to provision.
export async function createAndCopyKey(rig, home, name) {
  await show(rig, "automation");
  await automationLoaded(rig);
  const before = daemonRequests(home, "/v1/automation/api-keys/provision").length;
  await typeInto(rig, "#automation-create-name", name);
  await rig.session.execute(() => {
    for (const box of document.querySelectorAll("#automation-create-scopes input")) {
      box.checked = box.value === "status:read";
      box.dispatchEvent(new Event("change"));
    }
    document.getElementById("automation-create").click();
  });
  await rig.session.waitFor(() => !!document.getElementById("automation-copy"), { timeoutMs: 60000 });
  const created = daemonRequests(home, "/v1/automation/api-keys/provision").map((b) => b.create)[before];
  await click(rig, "automation-copy");
  await rig.session.waitFor(() => document.getElementById("automation-message").textContent.includes("clipboard"), { timeoutMs: 30000 });
  return created;
}

// Checks for an update; the version the page offers.
export async function checkForUpdate(rig) {
  await show(rig, "about");
  await click(rig, "update-check");
  return rig.session.waitFor(() => document.getElementById("update-version")?.textContent || null, { timeoutMs: 60000 });
}

// Downloads the offered update; the path of the saved package.
export async function downloadUpdate(rig) {
  await click(rig, "update-download");
  const saved = await rig.session.waitFor(() => document.getElementById("update-file")?.textContent || null, { timeoutMs: 60000 });
  return saved.replace(/^Saved as /, "");
}

// Signs out from the account screen and waits for it to offer a sign-in again.
export async function signOut(rig) {
  await show(rig, "account");
  await click(rig, "account-sign-out");
  await rig.session.waitFor(() => {
    const b = document.getElementById("signin-begin");
    return b && !b.hidden;
  }, { timeoutMs: 60000 });
}

// What the page shows, for a failed test's output: every status line of every screen.
export const pageStatus = (rig) =>
  rig.session.execute(() =>
    [...document.querySelectorAll("[role=status], [data-state], [data-status]")]
      .map((e) => `${e.id || e.className}: ${JSON.stringify(e.dataset)} ${e.textContent.slice(0, 120)}`).join("\n")).catch(() => "");
