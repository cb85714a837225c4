// A recorder for the window tests: it stands between the page and the program on the command
// channel's requests and answers the program's own commands as the program would, so a test can
// click through every screen without opening a dialog or changing anything; it can hold a
// command open or refuse it.

// Answers of the recorder, shaped as the program's: enough for each screen to show its next
// control. A value under `refuse` is answered as a refusal.
const KEY = {
  id: "k1", name: "build", scopes: ["status:read"], role_ceiling: "operator", created_at: "2026-01-01T00:00:00Z",
  expires_at: "2026-02-01T00:00:00Z", last_used_at: null, revoked_at: null, status: "active",
};
const CREATION = {
  record: { id: "k2", name: "new", scopes: ["status:read"], lifetime_seconds: 3600, phase: "pending", path: "/k2.json", key: null },
  live_key: null, error: "automation.unconfirmed",
};
// A workspace of the account as `cloud_me` writes it.
const WORKSPACE_RECORD = (id, name) => ({ id, name, role: "owner", status: "active", plan: null, seats: 1, seats_extra: 0,
  period_end: null, grace_until: null, created_at: "2026-01-01T00:00:00Z" });
const SETTINGS = { theme: "system", locale: "system", data_dir: null, check_updates: true, crash_reports: true,
  first_run_completed: false, onboarding_dismissed: false };
const HOME = { path: "/data/zelk", source: "default", platform_default: "/data/zelk", logs_path: "/data/zelk/logs" };
export const SYNC_SET_UP = {
  cancelled: false,
  key: { workspace_id: "w", state: "ready", active_key_version: 1, missing_versions: [], unconfirmed_versions: [] },
};
export const ANSWERS = {
  browser_auth_status: { status: "idle", user_code: null, verification_uri: null, expires_at: null, problem: null, attempt_id: null },
  browser_auth_begin: { status: "awaiting_browser", user_code: "WDJB-MJHT", verification_uri: "https://example.invalid/a", expires_at: null, problem: null, attempt_id: "a1" },
  browser_auth_cancel: { status: "idle", user_code: null, verification_uri: null, expires_at: null, problem: null, attempt_id: null },
  cloud_logout: { state: "signed_out" },
  cloud_logout_local: { state: "signed_out" },
  cloud_me: { user: { id: "u", email: "ann@example.com", email_verified: true, totp_enabled: false, locale: null },
    workspaces: [WORKSPACE_RECORD("5d7e9f10-2a3b-4c5d-8e6f-7a8b9c0d1e2f", "Team"), WORKSPACE_RECORD("0e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b", "Other")],
    device: { device_id: "ABCDEFGHIJKLMNOPQRSTUVWXYZ", platform: "linux", app_version: "0.3.21", first_seen: "", last_seen: "" }, recovery_codes_left: 8 },
  cloud_set_locale: null,
  cloud_totp_setup: { secret: "ABCDEF", otpauth_url: "otpauth://totp/Zelk" },
  cloud_totp_confirm: { enabled: true, recovery_codes: ["AAAA-BBBB"] },
  cloud_totp_disable: null,
  // This computer (the profile's device) and another one of the account.
  cloud_devices: { devices: [{ device_id: "ABCDEFGHIJKLMNOPQRSTUVWXYZ", platform: "linux", app_version: "0.3.21", first_seen: "", last_seen: "" },
    { device_id: "ZYXWVUTSRQPONMLKJIHGFEDCBA", platform: "linux", app_version: "0.3.21", first_seen: "", last_seen: "" }], max_devices: 5 },
  cloud_remove_device: null,
  cloud_signup: { user_id: "u", verify_required: true },
  cloud_forgot_password: null,
  cloud_reset_password: null,
  account_switch_workspace: { state: "active", workspace: { id: "w2", name: "Other" } },
  team_accept_ownership: { cancelled: true, acceptance: null },
  sync_keys_setup: { cancelled: true },
  sync_keys_lock: { cancelled: false },
  sync_keys_rotation_code: { cancelled: true },
  sync_keys_recover: { cancelled: true },
  sync_keys_unlock: { cancelled: false },
  // The workspace's keys not set up yet; SYNC_SET_UP is the state once they are.
  sync_keys_state: { cancelled: false },
  sync_reset_offer: { reset: null },
  api_keys_context: { user_id: "u", workspace_id: "w", device_id: "d", device_sign_pub: "p" },
  api_keys_list: { items: [KEY], next_cursor: null },
  api_keys_local: [],
  api_keys_show: KEY,
  api_keys_rename: KEY,
  api_keys_revoke: { ...KEY, status: "revoked" },
  api_keys_create: CREATION,
  api_keys_resume: { ...CREATION, record: { ...CREATION.record, phase: "ready" }, error: null },
  api_key_copy_once: { copied: true },
  reveal_api_token: "token-text",
  api_token_rotate: { ok: true },
  device_info: { device_id: "ABCDEFGHIJKLMNOPQRSTUVWXYZ", platform: "linux", keys_created_at: "2026-01-01T00:00:00Z" },
  device_pin_status: { state: "damaged", app: "damaged", daemon: "ok", signout_owed: false, just_repaired: false },
  repair_device_pin: { session: "nothing" },
  daemon_status: { state: "running", version: "0.3.21", base_url: "http://127.0.0.1:27100", pid: 1, managed: true },
  daemon_connection: { base_url: "http://127.0.0.1:27100", connected: true, version: "0.3.21", generation: 1 },
  daemon_restart: { state: "running", version: "0.3.21", managed: true },
  runtime_diagnostics: { checks: [{ id: "payload", ok: true }, { id: "version", ok: true, detail: "0.3.21" }, { id: "data_home", ok: true }], report: "Zelk runtime diagnostics\n" },
  settings_get: SETTINGS,
  settings_set: SETTINGS,
  set_window_theme: null,
  telemetry_status: { available: true, enabled: true, host: "reports.example.invalid" },
  telemetry_set_enabled: { available: true, enabled: false, host: "reports.example.invalid" },
  telemetry_test_event: "0123456789abcdef0123456789abcdef",
  data_dir_info: HOME,
  data_dir_usage: 1024,
  change_data_dir: { home: HOME, daemon: { state: "running", version: "0.3.21" } },
  open_path: null,
  update_check_signed: { version: "0.4.0", notes: "Notes", action: "manual", channel: "stable" },
  update_download_signed: { version: "0.4.0", file: "/data/updates/Zelk_0.4.0_amd64.deb" },
  update_reveal_signed: null,
  prepare_for_update: "NotManaged",
  refuse: { update_install_signed: "Linux installation is manual" },
};

// Puts the recorder between the page and the program, on the channel's requests: own commands
// are answered from `answers` (or held while `window.__hold` names them), the program's own
// questions (the dialog plugin's `message`) with their accepting button (the declining one when
// `answers.dialog` is "decline"), kept in `window.__asked`,
// and the window shell's other commands (plugin:…) go through to the program.
export function installRecorder(answers) {
  window.__answers = answers;
  window.__realFetch = window.__realFetch ?? window.fetch;
  window.__calls = [];
  window.__held = [];
  window.__asked = [];
  const reply = (status, value) =>
    new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });
  window.fetch = (url, init) => {
    const text = String(url);
    const m = /^ipc:\/\/localhost\/(.*)$/.exec(text) ?? /^https?:\/\/ipc\.localhost\/(.*)$/.exec(text);
    const cmd = m ? decodeURIComponent(m[1]) : null;
    if (cmd === "plugin:dialog|message") {
      const asked = JSON.parse(init.body);
      window.__asked.push(asked);
      // The buttons as the dialog would show them, accepting first, declining last.
      const buttons = typeof asked.buttons === "object" && asked.buttons
        ? (Object.values(asked.buttons)[0] ?? ["Ok"])
        : [asked.okButtonLabel ?? "Ok", asked.cancelButtonLabel ?? "Cancel"];
      return Promise.resolve(reply(200, window.__answers.dialog === "decline" ? buttons.at(-1) : buttons[0]));
    }
    if (!cmd || cmd.startsWith("plugin:")) return window.__realFetch(url, init);
    window.__calls.push(cmd);
    if ((window.__hold ?? []).includes(cmd)) {
      return new Promise((resolve) => window.__held.push({ cmd, answer: (ok, value) => resolve(reply(ok ? 200 : 400, value)) }));
    }
    const now = window.__answers;
    if (cmd in (now.refuse ?? {})) return Promise.resolve(reply(400, now.refuse[cmd]));
    if (cmd in now) return Promise.resolve(reply(200, now[cmd]));
    return Promise.resolve(reply(400, `no answer for ${cmd}`));
  };
}

export function removeRecorder() {
  if (window.__realFetch) window.fetch = window.__realFetch;
  delete window.__realFetch;
}

// Renders every screen again (as a language pick does), so that what the screens ask for when
// they are built goes through the recorder too.
export async function rerender(rig) {
  await rig.session.execute(() => {
    window.__calls = [];
    document.querySelector('button[data-language="en"]').click();
  });
  await rig.session.waitFor(() => document.getElementById("device-repair") && !document.getElementById("device-repair").hidden);
}

