// What the screens say and offer, in the real window: every refusal in the catalogue's words of
// the language on show (the program's code or text after it in small print), each screen showing
// only what the account's state allows and following that state as the program announces it
// (`account:changed`, sent here through the window's own event channel), and the habits of a
// desktop program: Enter runs a card's main action, dates and sizes in the user's language,
// answers that stay on screen, a report that can be copied, Ctrl+Q quits. The program's commands
// are answered by the page-side recorder, so nothing is changed and no dialog opens.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, test } from "node:test";

import { Rig, startXvfb, waitUntil } from "./lib/harness.mjs";
import { ANSWERS, SYNC_SET_UP, installRecorder, rerender } from "./lib/recorder.mjs";

let xvfb;
let rig;

before(async () => {
  xvfb = await startXvfb();
  // The keeper stays quiet, so the account states below are the only ones the page hears.
  rig = await Rig.start(xvfb, { name: "screen-words", env: { ZELK_TEST_KEEPER_HOLD: "1" } });
  await rig.waitForVersion();
  await rig.session.execute(installRecorder, ANSWERS);
});

after(async () => {
  await rig?.stop();
  await xvfb?.stop();
});

const ENTER = "\uE007";

// Presses `keys` together on the X server's own keyboard (XTest), the pointer over (x, y) so that
// the window there has the keyboard, as a person's key press reaches the window first.
function pressOnKeyboard(display, x, y, keys) {
  const script = `
import ctypes, sys
x11 = ctypes.CDLL("libX11.so.6"); xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XStringToKeysym.restype = ctypes.c_ulong
d = ctypes.c_void_p(x11.XOpenDisplay(sys.argv[1].encode()))
if not d: sys.exit("no display")
xtst.XTestFakeMotionEvent(d, 0, int(sys.argv[2]), int(sys.argv[3]), 0)
codes = [x11.XKeysymToKeycode(d, ctypes.c_ulong(x11.XStringToKeysym(k.encode()))) for k in sys.argv[4:]]
for c in codes: xtst.XTestFakeKeyEvent(d, c, 1, 0)
for c in reversed(codes): xtst.XTestFakeKeyEvent(d, c, 0, 0)
x11.XFlush(d); x11.XCloseDisplay(d)
`;
  execFileSync("python3", ["-c", script, display, String(x), String(y), ...keys], { timeout: 10000 });
}
const WORKSPACE = { id: "5d7e9f10-2a3b-4c5d-8e6f-7a8b9c0d1e2f", name: "Team" };
const active = (workspace = WORKSPACE, vault = "locked") => ({
  state: "active", email: "ann@example.com", workspace, reason: null,
  sync_vault: vault === "ready" ? { state: "ready" } : { state: "locked", reason: "sync.vault_not_loaded" },
});
const signedOut = { state: "signed_out", email: null, workspace: null, sync_vault: { state: "locked", reason: "sync.vault_not_loaded" } };

// The account status as the program announces it, to every page that listens.
async function announce(status) {
  const sent = await rig.invoke("plugin:event|emit", { event: "account:changed", payload: status });
  assert.ok(!sent.rejected, JSON.stringify(sent.rejected));
}

async function open(screen) {
  await rig.session.execute((s) => document.querySelector(`#nav button[data-screen="${s}"]`).click(), screen);
}

async function language(code) {
  await rig.session.execute((l) => document.querySelector(`button[data-language="${l}"]`).click(), code);
  await rig.session.waitFor((l) => document.documentElement.lang === l && document.getElementById("device-repair"), { args: [code] });
}

// A click by the pointer, as a person makes it (what the clipboard asks of a copy).
async function click(selector) {
  const found = await rig.session.command("POST", "/element", { using: "css selector", value: selector });
  await rig.session.command("POST", `/element/${Object.values(found)[0]}/click`, {});
}

// Whether an element is drawn: present, and neither hidden itself nor inside anything hidden.
function drawn(selector) {
  return rig.session.execute((s) => {
    const el = document.querySelector(s);
    return !!el && el.getClientRects().length > 0;
  }, selector);
}

// Program refusals as the commands answer them → the Spanish sentence the screen shows.
const REFUSALS = [
  ["workspaces", "#workspace-switch", "account_switch_workspace", { code: "unauthorized", message: "signed out", status: 401, details: null },
    "#workspace-switch-message", "No has iniciado sesión. Inicia sesión en la pantalla Cuenta y vuelve a intentarlo.", "signed out (unauthorized)"],
  ["workspaces", "#workspace-switch", "account_switch_workspace", { code: "unauthorized", message: "local sign-out is pending", status: 401, details: null },
    "#workspace-switch-message", "Todavía se está terminando un cierre de sesión en esta computadora. Espera un momento o vuelve a cerrar sesión en la pantalla Cuenta y luego inicia sesión.",
    "local sign-out is pending (unauthorized)"],
  ["workspaces", "#workspace-switch", "account_switch_workspace",
    { code: "workspace.reconciliation_required", message: "the workspace request was ambiguous and authoritative reconciliation failed (auth.native.unavailable); retry before using profiles", status: 503, details: null },
    "#workspace-switch-message", "Zelk no pudo confirmar con el servicio de cuentas en qué espacio de trabajo estás. Vuelve a cambiar de espacio antes de usar perfiles.",
    "the workspace request was ambiguous and authoritative reconciliation failed (auth.native.unavailable); retry before using profiles (workspace.reconciliation_required)"],
  ["about", "#update-check", "update_check_signed", "release metadata unavailable or too large", "#update-status",
    "No se pudo descargar la información firmada de la versión. Revisa tu conexión de red e inténtalo más tarde.", "release metadata unavailable or too large"],
  ["settings", "#data-dir-open", "open_path", "cannot open /data/zelk: kde-open: No such file or directory (os error 2)", "#data-open-message",
    "Ningún programa de esta computadora pudo abrirlo. Instala un administrador de archivos o un navegador para tu escritorio, o ábrelo tú.",
    "cannot open /data/zelk: kde-open: No such file or directory (os error 2)"],
  ["automation", "#automation-refresh", "api_keys_context", "automation.offline", "#automation-message",
    "No se puede conectar con el servicio en segundo plano. Revísalo en la pantalla Servicio en segundo plano y vuelve a intentarlo.", "automation.offline"],
  // A text the catalogue does not know is never shown alone.
  ["service", "#service-diagnostics", "runtime_diagnostics", "diagnostics task failed: cancelled", "#service-diagnostics-message",
    "Zelk no pudo hacerlo. Inténtalo de nuevo; si sigue pasando, ejecuta el diagnóstico en la pantalla Servicio en segundo plano y envía el informe con los detalles de abajo.",
    "diagnostics task failed: cancelled"],
];

test("each refusal is worded from the catalogue in the language on show, the program's text in small print", async () => {
  await announce(active());
  await language("es-419");
  try {
    for (const [screen, control, cmd, refusal, where, text, detail] of REFUSALS) {
      await rig.session.execute((c, r) => (window.__answers.refuse = { [c]: r }), cmd, refusal);
      await open(screen);
      await rig.session.waitFor((s) => {
        const el = document.querySelector(s);
        return el && !el.disabled && el.getClientRects().length > 0;
      }, { args: [control] });
      await rig.session.execute((s) => document.querySelector(s).click(), control);
      const shown = await rig.session.waitFor((w, c) => {
        const el = document.querySelector(w);
        return el?.querySelector(".refusal-detail") && !document.querySelector(c).disabled
          ? { text: el.firstChild.textContent, detail: el.querySelector(".refusal-detail").textContent } : null;
      }, { args: [where, control] });
      assert.deepEqual(shown, { text, detail }, `${cmd} refused with ${JSON.stringify(refusal)}`);
    }
  } finally {
    await rig.session.execute(() => (window.__answers.refuse = {}));
    await language("en");
  }
});

test("each screen shows only what the account's state allows, and follows it as it changes", async () => {
  await announce(signedOut);
  await rerender(rig);

  // Signed out: one "Account" card that offers the sign-in; nothing that can only fail.
  await open("account");
  const titles = await rig.session.execute(() =>
    [...document.querySelectorAll("#screen-account h2")].filter((h) => h.getClientRects().length).map((h) => h.textContent));
  assert.deepEqual(titles, ["Account", "Account settings"]);
  assert.equal(await drawn("#signin-begin"), true);
  for (const part of ["#account-sign-out", "#account-profile", "#account-totp", "#account-devices"]) assert.equal(await drawn(part), false, part);
  assert.equal(await drawn("#account-settings-signed-out"), true);
  assert.equal(await drawn("#signup-submit"), true, "the sign-up stays for anyone");
  await open("automation");
  assert.equal(await rig.session.execute(() => document.getElementById("automation-message").textContent), "Sign in to manage automation keys.");
  assert.equal(await drawn("#automation-create"), false);
  assert.deepEqual(await rig.session.execute(() => window.__calls.filter((c) => c.startsWith("api_keys"))), [], "nothing is asked for a signed-out account");
  await open("sync");
  assert.equal(await drawn("#sync-keys-signed-out"), true);
  assert.equal(await drawn("#sync-keys-setup"), false);
  await open("workspaces");
  assert.equal(await drawn("#workspace-switch"), false);
  assert.equal(await drawn("#workspace-signed-out"), true);

  // Signed in: the keys of the workspace are read at once, without a Refresh.
  await rig.session.execute(() => (window.__calls = []));
  await announce(active());
  await rig.session.waitFor(() => document.querySelector('#automation-keys li[data-key-id="k1"]') && document.querySelector(".automation").dataset.loaded === "true");
  assert.deepEqual(await rig.session.execute(() => window.__calls.filter((c) => c.startsWith("api_keys"))), ["api_keys_context", "api_keys_list", "api_keys_local"]);
  assert.equal(await rig.session.execute(() => document.getElementById("automation-message").textContent), "");
  await open("workspaces");
  assert.equal(await rig.session.execute(() => document.getElementById("workspace-current").textContent), `You are working in Team (id ${WORKSPACE.id}).`);
  await open("sync");
  await rig.session.waitFor(() => document.getElementById("sync-keys-setup")?.getClientRects().length > 0)
    .catch(() => assert.fail("sync not set up offers the set-up"));
  assert.equal(await drawn("#sync-keys-lock"), false, "sync that is not set up offers no lock");
  await open("account");
  assert.equal(await rig.session.execute(() => document.getElementById("signin-account").textContent), "Signed in as ann@example.com");
  for (const part of ["#account-sign-out", "#account-profile", "#account-totp", "#account-devices"]) assert.equal(await drawn(part), true, part);

  // Another workspace: its own keys replace the previous one's; its sync, set up and unlocked,
  // offers the lock.
  await rig.session.execute((set) => {
    window.__answers.api_keys_list = { items: [{ ...window.__answers.api_keys_list.items[0], id: "k9", name: "other" }], next_cursor: null };
    window.__answers.sync_keys_state = set;
  }, SYNC_SET_UP);
  await announce(active({ id: "0e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b", name: "Other" }, "ready"));
  await rig.session.waitFor(() => document.querySelector('#automation-keys li[data-key-id="k9"]'));
  assert.deepEqual(await rig.session.execute(() => [...document.querySelectorAll("#automation-keys li")].map((li) => li.dataset.keyId)), ["k9"]);
  await rig.session.execute((a) => (window.__answers.api_keys_list = a), ANSWERS.api_keys_list);
  await open("sync");
  // The keys' state is read from the background service when the workspace changes.
  await rig.session.waitFor(() => document.getElementById("sync-keys-lock")?.getClientRects().length > 0)
    .catch(() => assert.fail("set-up sync offers the lock"));
  assert.equal(await drawn("#sync-keys-keyring"), false, "a keyring in order is not mentioned");

  // A keyring the vault found locked: the screen says so and what to do.
  await announce({ ...active(), sync_vault: { state: "locked", reason: "sync.vault_locked" } });
  const keyring = await rig.session.waitFor(() => {
    const line = document.getElementById("sync-keys-keyring");
    return line.getClientRects().length ? { text: line.firstChild.textContent, detail: line.querySelector(".refusal-detail").textContent } : null;
  });
  assert.deepEqual(keyring, {
    text: "The system keyring is locked. Unlock it in your desktop's passwords and keys program (or sign in to the desktop again), then try again.",
    detail: "sync.vault_locked",
  });

  // Locked while the sign-out waits for the account service: no card says "Signed in as", the
  // header says why, and the way out is offered.
  await announce({ ...active(), state: "locked", reason: "auth.native.unavailable" });
  await open("account");
  const locked = await rig.session.waitFor(() => {
    const header = document.getElementById("status-account-text").textContent;
    return header.startsWith("Locked") ? { header, signin: document.getElementById("signin-account").textContent,
      state: document.getElementById("account-state").textContent, action: document.getElementById("account-sign-out").textContent } : null;
  });
  assert.equal(locked.header, "Locked: the sign-out is not confirmed yet — ann@example.com · Team");
  assert.equal(locked.signin, "ann@example.com is being signed out: see below.");
  assert.match(locked.state, /^The sign-out of ann@example\.com is not confirmed by the account service yet\. .*Zelk tries again each time it connects/);
  assert.equal(locked.action, "Try the sign-out again");
  assert.equal(await drawn("#signin-begin"), false);
  assert.equal(await drawn("#account-profile"), false);
  await open("automation");
  assert.equal(await drawn("#automation-create"), false);

  // The sign-out refused again: what is kept, that it is tried again, and the way to try now.
  await rig.session.execute(() => (window.__answers.refuse = {
    cloud_logout: { code: "auth.native.unavailable", message: "Native session recovery is required.", status: 503, details: null },
  }));
  await open("account");
  await rig.session.execute(() => document.getElementById("account-sign-out").click());
  const refused = await rig.session.waitFor(() => {
    const m = document.getElementById("account-message");
    return m.querySelector(".refusal-detail") ? { text: m.firstChild.textContent, detail: m.querySelector(".refusal-detail").textContent } : null;
  });
  assert.deepEqual(refused, {
    text: "The account service did not confirm the sign-out. The session stays on this computer, locked, and Zelk tries again each time it connects. Check your network connection, then try again.",
    detail: "Native session recovery is required. (auth.native.unavailable)",
  });
  assert.equal(await drawn("#account-sign-out"), true, "the sign-out can be tried again");
  await rig.session.execute(() => (window.__answers.refuse = {}));

  // A build that sends no crash reports of its own says what its ticked switch still does.
  await rig.session.execute(() => (window.__answers.telemetry_status = { available: false, enabled: false, host: null }));
  await rerender(rig);
  await open("settings");
  const crash = await rig.session.waitFor(() => {
    const s = document.getElementById("crash-reports-status").textContent;
    return s ? { status: s, checked: document.getElementById("crash-reports").checked } : null;
  });
  assert.deepEqual(crash, { status: "This build of Zelk sends no crash reports of its own; the switch applies to the background service's reports.", checked: true });
  await rig.session.execute((a) => (window.__answers.telemetry_status = a), ANSWERS.telemetry_status);
});

test("desktop habits: Enter, dates and sizes in the user's language, answers that stay, a report to copy, Ctrl+Q", async () => {
  await rig.session.execute(() => {
    window.__answers.data_dir_usage = 1536000;
    window.__answers.api_keys_create = window.__answers.api_keys_resume;
  });
  await announce(active());
  await language("es-419");

  // Enter in a field runs its card's main action; the field says it takes the workspace's id.
  await open("workspaces");
  const label = await rig.session.execute(() => document.getElementById("workspace-target").closest("label").firstChild.textContent);
  assert.equal(label, "Id. del espacio de trabajo al que cambiar");
  await rig.session.execute(() => {
    window.__calls = [];
    const field = document.getElementById("workspace-target");
    field.value = "0e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";
    field.focus();
  });
  await rig.session.pressKeys(ENTER);
  await rig.session.waitFor(() => window.__calls.includes("account_switch_workspace"));

  // A key's name field is empty again once the key is made; its expiry is a local date.
  await open("automation");
  await rig.session.waitFor(() => document.querySelector('#automation-keys li[data-key-id="k1"]'));
  await rig.session.execute(() => {
    window.__calls = [];
    const field = document.getElementById("automation-create-name");
    field.value = "deploy";
    field.focus();
  });
  await rig.session.pressKeys(ENTER);
  await rig.session.waitFor(() => window.__calls.includes("api_keys_create") && document.getElementById("automation-copy"));
  assert.equal(await rig.session.execute(() => document.getElementById("automation-create-name").value), "");
  const expiry = await rig.session.execute(() => ({
    shown: document.querySelector('#automation-keys li[data-key-id="k1"] .automation-key').textContent,
    local: new Intl.DateTimeFormat("es-419", { dateStyle: "medium", timeStyle: "short" }).format(new Date("2026-02-01T00:00:00Z")),
  }));
  assert.ok(expiry.shown.includes(expiry.local), expiry.shown);
  assert.ok(!expiry.shown.includes("2026-02-01T"), expiry.shown);

  await open("settings");
  const usage = await rig.session.waitFor(() => {
    const u = document.getElementById("data-dir-usage");
    return u.dataset.bytes === "1536000" ? { shown: u.textContent, local: new Intl.NumberFormat("es-419", { style: "unit", unit: "megabyte", unitDisplay: "short", maximumFractionDigits: 1 }).format(1.536) } : null;
  });
  assert.equal(usage.shown, usage.local);

  // "Check the connection" leaves its answer on screen.
  await open("service");
  await rig.session.execute(() => document.getElementById("service-check").click());
  const checked = await rig.session.waitFor(() => {
    const m = document.getElementById("service-message");
    return m.dataset.outcome === "done" && !document.getElementById("service-check").disabled ? m.textContent : null;
  });
  assert.equal(checked, "El servicio en segundo plano responde en http://127.0.0.1:27100.");

  // The diagnostics report goes to the clipboard, where another program reads it.
  await rig.session.execute(() => document.getElementById("service-diagnostics").click());
  await rig.session.waitFor(() => !document.getElementById("service-report-copy").hidden);
  await click("#service-report-copy");
  const copied = await rig.session.waitFor(() => document.getElementById("service-report-copied").dataset.outcome || null);
  assert.equal(copied, "done");
  const clipboard = execFileSync("xclip", ["-o", "-selection", "clipboard"], { env: { ...process.env, DISPLAY: xvfb.display }, timeout: 10000 }).toString("utf8");
  assert.equal(clipboard, ANSWERS.runtime_diagnostics.report);

  // Ctrl+Q, typed on the X server's keyboard, quits the program as closing its window does.
  const size = (await rig.invoke("plugin:window|inner_size")).value;
  pressOnKeyboard(xvfb.display, Math.floor(size.width / 2), Math.floor(size.height / 2), ["Control_L", "q"]);
  const status = await waitUntil(() => rig.exitStatus() !== null && { code: rig.exitStatus() }, { what: "the program to quit", timeoutMs: 60000 });
  assert.deepEqual(status, { code: 0 });
});
