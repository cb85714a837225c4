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

import { Rig, pressOnKeyboard, startXvfb, waitUntil } from "./lib/harness.mjs";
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
  // Plain input mistakes say what is wrong and what to do, whichever field it was.
  ["workspaces", "#workspace-switch", "account_switch_workspace", { code: "validation_failed", message: "workspace_id is required", status: 400, details: null },
    "#workspace-switch-message", "Primero elige el espacio de trabajo al que quieres cambiar.", "workspace_id is required (validation_failed)"],
  ["workspaces", "#ownership-accept", "team_accept_ownership", { code: "validation_failed", message: "token must be 43 base64url characters", status: 400, details: null },
    "#ownership-message", "El token de transferencia está incompleto. Pega el token completo que recibiste: 43 letras, dígitos, - y _.",
    "token must be 43 base64url characters (validation_failed)"],
  ["workspaces", "#ownership-accept", "team_accept_ownership", { code: "validation_failed", message: "expected_workspace_id must be a canonical UUID", status: 400, details: null },
    "#ownership-message", "Eso no es un id. de espacio de trabajo. Escribe el id. del espacio que se te entrega tal como te lo dio su propietario, por ejemplo 7c1e2d3f-4a5b-4c6d-9e7f-8a9b0c1d2e3f.",
    "expected_workspace_id must be a canonical UUID (validation_failed)"],
  ["workspaces", "#ownership-accept", "team_accept_ownership", { code: "validation_failed", message: "a rule of tomorrow", status: 400, details: null },
    "#ownership-message", "Zelk no aceptó lo que se ingresó. Revisa los campos y vuelve a intentarlo.", "a rule of tomorrow (validation_failed)"],
  ["automation", '#automation-keys li[data-key-id="k1"] button:nth-of-type(2)', "api_keys_rename", "automation.invalid", "#automation-message",
    "Ese nombre no se puede usar. Dale a la clave un nombre de 1 a 100 caracteres, sin saltos de línea ni otros caracteres de control.", "automation.invalid"],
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
        // What a person gives a control before it is offered: a workspace chosen, the fields of
        // an ownership acceptance.
        if (s === "#workspace-switch") document.querySelector('#workspace-list input[name="workspace-choice"]')?.click();
        if (s === "#ownership-accept") {
          for (const [id, value] of [["ownership-token", "t".repeat(43)], ["ownership-workspace", "7c1e2d3f-4a5b-4c6d-9e7f-8a9b0c1d2e3f"]]) {
            const field = document.getElementById(id);
            if (field && !field.value) {
              field.value = value;
              field.dispatchEvent(new Event("input"));
            }
          }
        }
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
  // The account's workspaces by name, each id in small print, the current one marked. Switching
  // is offered once one is chosen, an ownership acceptance once both its fields are given; until
  // then a line says what is needed.
  const OTHER = "0e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";
  const listed = (marked) => rig.session.waitFor((m) => {
    const items = [...document.querySelectorAll("#workspace-list li")];
    if (document.getElementById("workspace-list").dataset.loaded !== "true" || !items.some((li) => li.dataset.workspaceId === m && li.querySelector(".workspace-current-mark"))) return null;
    return items.map((li) => [li.querySelector(".workspace-name").textContent, li.querySelector("small.workspace-id").textContent,
                              li.querySelector(".workspace-current-mark")?.textContent ?? ""]);
  }, { args: [marked] });
  assert.deepEqual(await listed(WORKSPACE.id), [["Team", WORKSPACE.id, "current"], ["Other", OTHER, ""]]);
  assert.equal(await rig.session.execute(() => window.__calls.includes("cloud_me")), true, "the list is read without a click");
  const offered = () => rig.session.execute(() => Object.fromEntries(["workspace-switch", "ownership-accept", "automation-create"]
    .map((id) => [id, !document.getElementById(id).disabled])));
  const needs = async () => ({ switch: await drawn("#workspace-switch-needs"), ownership: await drawn("#ownership-needs") });
  assert.deepEqual(await offered(), { "workspace-switch": false, "ownership-accept": false, "automation-create": false });
  assert.deepEqual(await needs(), { switch: true, ownership: true });
  await rig.session.execute((id) => document.querySelector(`#workspace-list li[data-workspace-id="${id}"] input`).click(), OTHER);
  const type = (id, value) => rig.session.execute((i, v) => {
    const field = document.getElementById(i);
    field.value = v;
    field.dispatchEvent(new Event("input"));
  }, id, value);
  await type("ownership-token", "t".repeat(43));
  assert.equal((await offered())["ownership-accept"], false, "a token alone is not enough");
  await type("ownership-workspace", "   ");
  assert.equal((await offered())["ownership-accept"], false, "blanks are no workspace id");
  await type("ownership-workspace", OTHER);
  assert.deepEqual(await offered(), { "workspace-switch": true, "ownership-accept": true, "automation-create": false });
  assert.deepEqual(await needs(), { switch: false, ownership: false });
  await type("ownership-token", "");
  await type("ownership-workspace", "");
  // A key is offered for creation once it has a name and a scope, and renamed only to a name.
  await open("automation");
  assert.equal(await drawn("#automation-create-needs"), true);
  await type("automation-create-name", "deploy");
  assert.equal((await offered())["automation-create"], true);
  await rig.session.execute(() => {
    for (const box of document.querySelectorAll("#automation-create-scopes input")) {
      box.checked = false;
      box.dispatchEvent(new Event("change"));
    }
  });
  assert.equal((await offered())["automation-create"], false, "a key without a scope is not offered");
  assert.equal(await drawn("#automation-create-needs"), true);
  await rig.session.execute(() => {
    const box = document.querySelector('#automation-create-scopes input[value="status:read"]');
    box.checked = true;
    box.dispatchEvent(new Event("change"));
  });
  await type("automation-create-name", " ");
  assert.equal((await offered())["automation-create"], false, "a blank name is no name");
  await type("automation-create-name", "");
  const rename = () => rig.session.execute(() => !document.querySelector('#automation-keys li[data-key-id="k1"] button:nth-of-type(2)').disabled);
  await rig.session.execute(() => {
    const field = document.querySelector('#automation-keys li[data-key-id="k1"] input');
    field.value = "";
    field.dispatchEvent(new Event("input"));
  });
  assert.equal(await rename(), false);
  await rig.session.execute(() => {
    const field = document.querySelector('#automation-keys li[data-key-id="k1"] input');
    field.value = "build";
    field.dispatchEvent(new Event("input"));
  });
  assert.equal(await rename(), true);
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
  // In the other workspace the one left is still listed, its id with it; the mark moved.
  await open("workspaces");
  assert.deepEqual(await listed(OTHER), [["Team", WORKSPACE.id, ""], ["Other", OTHER, "current"]]);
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

  // Enter on a chosen workspace switches to it, as Enter in a field runs its card's main action.
  await open("workspaces");
  await rig.session.waitFor(() => document.querySelector("#workspace-list input"));
  await rig.session.execute(() => {
    window.__calls = [];
    const choice = document.querySelector('#workspace-list li[data-workspace-id="0e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b"] input');
    choice.click();
    choice.focus();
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
    field.dispatchEvent(new Event("input"));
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
