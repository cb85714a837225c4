// Every command a person uses has a control in the window: each control below is found on its
// screen, shown and enabled, and clicking it sends its command. The program's side is answered by
// a recorder in the page (so no dialog opens and nothing is changed), which also lets a test hold
// a command open to see the control busy, and refuse one to see the refusal in the catalogue's
// words. One refusal comes from the real program.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { Rig, startXvfb, waitUntil } from "./lib/harness.mjs";
import { ANSWERS, SYNC_SET_UP, installRecorder, removeRecorder, rerender } from "./lib/recorder.mjs";

let xvfb;
let rig;

before(async () => {
  xvfb = await startXvfb();
  rig = await Rig.start(xvfb, { name: "controls" });
  await rig.waitForVersion();
});

after(async () => {
  await rig?.stop();
  await xvfb?.stop();
});

// Commands only the screens themselves use (the general daemon request and the event relay's
// subscription); every other command of the program's table is a person's.
const NOT_FOR_PEOPLE = ["api_request", "events_subscribe", "events_unsubscribe"];
const TABLE = [
  "api_request", "daemon_status", "daemon_connection", "daemon_restart", "prepare_for_update", "runtime_diagnostics",
  "settings_get", "settings_set", "telemetry_status", "telemetry_set_enabled", "telemetry_test_event", "data_dir_info",
  "data_dir_usage", "change_data_dir", "open_path", "set_window_theme", "device_info", "device_pin_status",
  "repair_device_pin", "cloud_me", "cloud_set_locale", "cloud_totp_setup", "cloud_totp_confirm", "cloud_totp_disable",
  "cloud_forgot_password", "cloud_reset_password", "cloud_devices", "cloud_remove_device", "cloud_signup", "cloud_logout",
  "cloud_logout_local", "events_subscribe", "events_unsubscribe", "browser_auth_begin", "browser_auth_status", "browser_auth_cancel",
  "account_switch_workspace", "team_accept_ownership", "sync_keys_setup", "sync_keys_recover", "sync_keys_rotation_code",
  "sync_keys_lock", "sync_keys_unlock", "sync_keys_state", "sync_reset_offer", "api_keys_context", "api_keys_local", "api_keys_list", "api_keys_show", "api_keys_create",
  "api_keys_resume", "api_keys_rename", "api_keys_revoke", "api_key_copy_once", "api_token_rotate", "reveal_api_token",
  "update_check_signed", "update_download_signed", "update_install_signed", "update_reveal_signed",
];

// The account status as the program announces it; the screens show what it allows.
const SIGNED_IN = { state: "active", email: "ann@example.com", workspace: { id: "w", name: "Team" }, sync_vault: { state: "ready" } };
const SIGNED_OUT = { state: "signed_out", email: null, workspace: null, sync_vault: { state: "locked", reason: "sync.vault_not_loaded" } };
async function announce(status) {
  await rig.invoke("plugin:event|emit", { event: "account:changed", payload: status });
}
// Signed in: the automation keys and the profile are read again at once; their reads end before a
// control is used.
async function signIn() {
  await announce(SIGNED_IN);
  await rig.session.waitFor(() => document.querySelector(".automation")?.dataset.loaded === "true" &&
    !!document.getElementById("profile-details")?.dataset.email);
}

// Opens the control's screen, waits until the control is shown and enabled, operates it and
// gives the commands it sent.
async function operate(rig, screen, selector, { value } = {}) {
  await rig.session.execute((s) => document.querySelector(`#nav button[data-screen="${s}"]`).click(), screen);
  await rig.session.waitFor(
    (sel) => {
      // What a person gives a control before it is offered: a workspace chosen, the fields of an
      // ownership acceptance, a new key's name.
      const type = (id, value) => {
        const field = document.getElementById(id);
        if (field && !field.value) {
          field.value = value;
          field.dispatchEvent(new Event("input"));
        }
      };
      if (sel === "#workspace-switch") document.querySelector('#workspace-list input[name="workspace-choice"]')?.click();
      if (sel === "#ownership-accept") {
        type("ownership-token", "t".repeat(43));
        type("ownership-workspace", "7c1e2d3f-4a5b-4c6d-9e7f-8a9b0c1d2e3f");
      }
      if (sel === "#automation-create") type("automation-create-name", "build");
      const el = document.querySelector(sel);
      return el && !el.disabled && el.getClientRects().length > 0 && el.closest("[data-screen-panel]") && !el.closest("[data-screen-panel]").hidden;
    },
    { args: [selector] },
  ).catch(() => assert.fail(`${selector} is not shown and enabled on ${screen}`));
  return rig.session.executeAsync(async (sel, v) => {
    window.__calls = [];
    const el = document.querySelector(sel);
    if (el.tagName === "SELECT" || el.type === "checkbox") {
      if (el.type === "checkbox") el.checked = !el.checked;
      else el.value = v;
      el.dispatchEvent(new Event("change"));
    } else {
      el.click();
    }
    for (let i = 0; i < 40 && !window.__calls.length; i++) await new Promise((r) => setTimeout(r, 25));
    await new Promise((r) => setTimeout(r, 150));
    return window.__calls;
  }, selector, value).then((r) => r.value);
}

// Control (screen, selector) → the commands a click sends, in the order a person meets them.
const CONTROLS = [
  ["account", "#signin-begin", ["browser_auth_begin"], "signed out"],
  ["account", "#signin-cancel", ["browser_auth_cancel"]],
  ["account", "#account-sign-out", ["cloud_logout"], "signed in"],
  // A sign-out the account service can never confirm is ended on this computer.
  ["account", "#account-sign-out", ["cloud_logout_local"], "sign-out unconfirmable"],
  ["account", "#profile-load", ["cloud_me"]],
  ["account", "#profile-locale-save", ["cloud_set_locale", "cloud_me"]],
  // Two-factor sign-in offers its set-up while it is off and its removal once it is on; each
  // change reads the profile again.
  ["account", "#totp-setup", ["cloud_totp_setup"]],
  ["account", "#totp-confirm", ["cloud_totp_confirm", "cloud_me"], "two-factor on"],
  ["account", "#totp-disable", ["cloud_totp_disable", "cloud_me"]],
  ["account", "#devices-load", ["cloud_devices"]],
  ["account", '#devices-list li[data-device-id="ZYXWVUTSRQPONMLKJIHGFEDCBA"] .device-remove', ["cloud_remove_device", "cloud_devices"]],
  ["account", "#signup-submit", ["cloud_signup"]],
  ["account", "#reset-request", ["cloud_forgot_password"]],
  ["account", "#reset-submit", ["cloud_reset_password"]],
  ["workspaces", "#workspace-switch", ["account_switch_workspace"]],
  ["workspaces", "#ownership-accept", ["team_accept_ownership"]],
  // The sync card offers what the keys' state allows, and reads the state again after each step.
  ["sync", "#sync-keys-setup", ["sync_keys_setup", "sync_keys_state"]],
  ["sync", "#sync-keys-reset-check", ["sync_reset_offer"]],
  ["sync", "#sync-keys-lock", ["sync_keys_lock", "sync_keys_state"], "sync set up"],
  ["sync", "#sync-keys-rotation", ["sync_keys_rotation_code", "sync_keys_state"]],
  ["sync", "#sync-keys-recover", ["sync_keys_recover", "sync_keys_state"]],
  ["sync", "#sync-keys-unlock", ["sync_keys_unlock", "sync_keys_state"], "sync locked"],
  ["automation", "#automation-refresh", ["api_keys_context", "api_keys_list", "api_keys_local"]],
  ["automation", '#automation-keys li[data-key-id="k1"] button:nth-of-type(1)', ["api_keys_show"]],
  ["automation", '#automation-keys li[data-key-id="k1"] button:nth-of-type(2)', ["api_keys_rename"]],
  ["automation", '#automation-keys li[data-key-id="k1"] button:nth-of-type(3)', ["api_keys_revoke"]],
  ["automation", "#automation-create", ["api_keys_create", "api_keys_list", "api_keys_local"]],
  ["automation", "#automation-resume", ["api_keys_resume", "api_keys_list", "api_keys_local"]],
  ["automation", "#automation-create", ["api_keys_create", "api_keys_list", "api_keys_local"], "ready"],
  ["automation", "#automation-copy", ["api_key_copy_once"]],
  ["automation", "#automation-token-reveal", ["reveal_api_token"]],
  ["automation", "#automation-token-rotate", ["api_token_rotate"]],
  ["device", "#device-repair", ["repair_device_pin", "device_pin_status", "device_info"]],
  ["service", "#service-check", ["daemon_connection"]],
  // A restarted background service has the automation keys read again from it.
  ["service", "#service-restart", ["daemon_restart", "daemon_connection", "api_keys_context", "api_keys_list", "api_keys_local"], "among others"],
  ["service", "#service-diagnostics", ["runtime_diagnostics"]],
  ["settings", "#data-dir-open", ["open_path"]],
  ["settings", "#data-logs-open", ["open_path"]],
  ["settings", "#data-dir-change", ["change_data_dir", "daemon_connection", "data_dir_usage"]],
  ["settings", "#crash-reports", ["telemetry_set_enabled", "settings_set"]],
  ["settings", "#crash-reports-test", ["telemetry_test_event"]],
  // A language pick builds every screen anew in that language (their reads go out again).
  ["settings", 'button[data-language="en"]', ["settings_set"], "among others"],
  ["settings", "#theme-choice", ["settings_set", "set_window_theme"], "dark"],
  ["about", "#update-check", ["update_check_signed"]],
  ["about", "#update-download", ["update_download_signed"]],
  ["about", "#update-reveal", ["update_reveal_signed"]],
  ["about", "#update-install", ["prepare_for_update", "update_install_signed"]],
];

// What the screens read as they are built, shown without a click.
const ON_SHOW = ["daemon_connection", "settings_get", "telemetry_status", "data_dir_info", "data_dir_usage",
  "device_info", "device_pin_status", "browser_auth_status", "api_keys_context", "api_keys_list", "api_keys_local", "cloud_me"];

test("each command a person uses is sent by a control on its screen", async () => {
  // The header shows the background service's status from the window's first moment.
  const status = (await rig.invoke("daemon_status")).value;
  await rig.session.waitFor((state) => document.getElementById("status-daemon").dataset.state === state, { args: [status.state] });
  await rig.session.execute(installRecorder, ANSWERS);
  try {
    await signIn();
    await rerender(rig);
    const shownCalls = await rig.session.execute(() => window.__calls);
    for (const cmd of ON_SHOW) assert.ok(shownCalls.includes(cmd), `${cmd} is read when the screens are shown`);

    const reached = new Set([...shownCalls, "daemon_status"]);
    for (const [screen, selector, expected, value] of CONTROLS) {
      // "Sign in" is there while no account is signed in, the sign-out while one is, as the
      // program announces it.
      if (value === "signed out") await announce(SIGNED_OUT);
      if (value === "signed in") await signIn();
      if (value === "sign-out unconfirmable") await announce({ ...SIGNED_IN, state: "locked", last_error: "session.unknown_to_cloud" });
      if (value === "two-factor on") {
        // The profile the confirmation reads again says two-factor sign-in is on.
        await rig.session.execute(() => {
          window.__answers.cloud_me = { ...window.__answers.cloud_me, user: { ...window.__answers.cloud_me.user, totp_enabled: true } };
        });
      }
      if (value === "sync set up") {
        await rig.session.execute((a) => (window.__answers.sync_keys_state = a), SYNC_SET_UP);
        await signIn();
      }
      if (value === "sync locked") await announce({ ...SIGNED_IN, sync_vault: { state: "locked", reason: "sync.vault_locked_by_user" } });
      if (selector === "#automation-create" && value === "ready") {
        // A creation that finished offers its one copy.
        await rig.session.execute(() => (window.__answers.api_keys_create = window.__answers.api_keys_resume));
      }
      const sent = await operate(rig, screen, selector, { value });
      // The recorder's sign-out signed the account out: the rest are controls of a signed-in one.
      if (value === "signed in" || value === "sign-out unconfirmable") await signIn();
      if (value === "among others") assert.deepEqual(expected.filter((c) => !sent.includes(c)), [], `${selector} on ${screen}`);
      else assert.deepEqual(sent, expected, `${selector} on ${screen}`);
      if (expected.includes("api_keys_revoke")) {
        // The revoke is asked for in the program's own dialog, the action on its button.
        const asked = await rig.session.execute(() => window.__asked.at(-1));
        assert.deepEqual(asked, { message: "Revoke the key build? Automation using it stops working.", title: "Revoke automation key",
          kind: "warning", buttons: "OkCancel", okButtonLabel: "Revoke", cancelButtonLabel: "Cancel" });
      }
      for (const cmd of sent) reached.add(cmd);
    }
    const people = TABLE.filter((c) => !NOT_FOR_PEOPLE.includes(c));
    assert.equal(people.length, 57);
    assert.deepEqual(people.filter((c) => !reached.has(c)), [], "commands without a control");
    assert.deepEqual([...reached].filter((c) => NOT_FOR_PEOPLE.includes(c)), []);
  } finally {
    await rig.session.execute(removeRecorder);
  }
});

// Long work: the control (and the controls that must wait with it) stay disabled and marked busy
// until the answer comes, then come back.
const BUSY = [
  ["service", "#service-restart", "daemon_restart", ["#service-check"]],
  ["about", "#update-check", "update_check_signed", []],
  ["sync", "#sync-keys-setup", "sync_keys_setup", ["#sync-keys-lock", "#sync-keys-rotation", "#sync-keys-recover"]],
  ["account", "#profile-load", "cloud_me", []],
  ["settings", "#data-dir-change", "change_data_dir", []],
  ["device", "#device-repair", "repair_device_pin", []],
];

test("a control whose work is under way is disabled and shown busy until it ends", async () => {
  await rig.session.execute(installRecorder, ANSWERS);
  try {
    await signIn();
    await rerender(rig);
    for (const [screen, selector, cmd, others] of BUSY) {
      await rig.session.execute((s) => document.querySelector(`#nav button[data-screen="${s}"]`).click(), screen);
      await rig.session.execute((c, sel) => {
        window.__hold = [c];
        document.querySelector(sel).click();
      }, cmd, selector);
      await rig.session.waitFor((c) => window.__held.some((h) => h.cmd === c), { args: [cmd] });
      const during = await rig.session.execute((sel, rest) => ({
        disabled: document.querySelector(sel).disabled,
        busy: document.querySelector(sel).getAttribute("aria-busy"),
        others: rest.map((o) => document.querySelector(o).disabled),
      }), selector, others);
      assert.deepEqual(during, { disabled: true, busy: "true", others: others.map(() => true) }, selector);
      await rig.session.execute((c, answer) => {
        window.__hold = [];
        for (const h of window.__held.splice(0)) h.answer(true, answer);
      }, cmd, ANSWERS[cmd]);
      const afterwards = await rig.session.waitFor((sel, rest) => {
        const el = document.querySelector(sel);
        return !el.disabled && !el.hasAttribute("aria-busy") && rest.every((o) => !document.querySelector(o).disabled);
      }, { args: [selector, others] }).catch(() => false);
      assert.ok(afterwards, `${selector} comes back`);
    }
  } finally {
    await rig.session.execute(removeRecorder);
  }
});

// Refusals: a code the catalogue knows is said in its words, a fixed refusal text in the sentence
// that stands for it, any other in the catalogue's general sentence (the program's own text
// follows in small print).
const UNKNOWN = "Zelk could not do this. Try again; if it keeps happening, run the diagnostics on the Background service screen and send the report with the details below.";
const REFUSALS = [
  ["account", "#profile-load", "cloud_me", { code: "network", message: "https://cloud.invalid: connection refused", status: 0, details: null },
    "#profile-load", "The cloud could not be reached. Check your network connection and try again."],
  ["account", "#profile-load", "cloud_me", { code: "account.unknown_thing", message: "The account could not be read.", status: 500, details: null },
    "#profile-load", UNKNOWN],
  ["workspaces", "#workspace-switch", "account_switch_workspace", { code: "auth.signed_out", message: "sign in before switching workspaces", status: 401, details: null },
    "#workspace-switch-message", "You are not signed in. Sign in on the Account screen, then try again."],
  ["service", "#service-diagnostics", "runtime_diagnostics", "diagnostics task failed: cancelled",
    "#service-diagnostics-message", UNKNOWN],
  ["settings", "#data-dir-open", "open_path", "nothing to open", "#data-open-message", "There is nothing to open."],
];

test("each refusal is shown in the program's words", async () => {
  await rig.session.execute(installRecorder, ANSWERS);
  try {
    await signIn();
    await rerender(rig);
    for (const [screen, selector, cmd, refusal, where, words] of REFUSALS) {
      await rig.session.execute((c, r) => (window.__answers.refuse = { [c]: r }), cmd, refusal);
      await operate(rig, screen, selector);
      const shown = await rig.session.waitFor((w) => {
        const el = document.querySelector(w);
        const line = el.tagName === "BUTTON" ? el.closest(".account-part").querySelector(".message") : el;
        return line.firstChild?.textContent || null;
      }, { args: [where] });
      assert.equal(shown, words, `${cmd} refused`);
    }
    // In another language the catalogue's sentence is that language's.
    await rig.session.execute(() => document.querySelector('button[data-language="zh-CN"]').click());
    await rig.session.waitFor(() => document.documentElement.lang === "zh-CN" && document.getElementById("profile-load"));
    await rig.session.execute((r) => (window.__answers.refuse = { cloud_me: r }), REFUSALS[0][3]);
    await operate(rig, "account", "#profile-load");
    const translated = await rig.session.waitFor(() => document.getElementById("profile-load").closest(".account-part").querySelector(".message").firstChild?.textContent || null);
    assert.equal(translated, "无法连接云端。请检查网络连接后重试。");
    await rig.session.execute(() => document.querySelector('button[data-language="en"]').click());
    await rig.session.waitFor(() => document.documentElement.lang === "en");
  } finally {
    await rig.session.execute(removeRecorder);
  }

  // From the real program: test reports need a test set-up this run does not have.
  await operate(rig, "settings", "#crash-reports-test");
  const real = await rig.session.waitFor(() => document.getElementById("crash-reports-message").textContent || null);
  assert.equal(real, "Test reports can only be sent from a test build.");
});

test("the crash-report switch takes effect at once and is kept for the next start", async () => {
  const file = path.join(rig.env.XDG_CONFIG_HOME, "app.zelk.desktop", "settings.json");
  await rig.session.execute(() => document.querySelector('#nav button[data-screen="settings"]').click());
  const before = await rig.session.waitFor(() => document.getElementById("crash-reports-status").textContent || null);
  assert.equal(await rig.session.execute(() => document.getElementById("crash-reports").checked), true);
  await rig.session.execute(() => {
    const box = document.getElementById("crash-reports");
    box.checked = false;
    box.dispatchEvent(new Event("change"));
  });
  await waitUntil(() => fs.existsSync(file) && JSON.parse(fs.readFileSync(file, "utf8")).crash_reports === false, { what: "the stored switch" });
  const shown = await rig.session.waitFor(() => {
    const box = document.getElementById("crash-reports");
    return !box.disabled && !box.checked ? document.getElementById("crash-reports-status").dataset.enabled : null;
  });
  assert.equal(shown, "false");
  assert.deepEqual((await rig.invoke("telemetry_status")).value.enabled, false);
  assert.ok(before.length > 0);
});
