import { ask } from "../dialog.ts";
import { whileBusy } from "../busy.ts";
import { t } from "../i18n.ts";
import { invoke } from "../ipc.ts";
import { formatDateTime } from "../format.ts";
import { showRefusal, showWords } from "../refusal.ts";
import { accountScope, lastAccount, signedIn, watchAccount, type AccountStatus } from "../status.ts";
import { enterRuns, fitPlaceholder, openCard } from "./card.ts";

// The account at the cloud: the profile and its locale, two-factor sign-in (set-up with the secret
// and its otpauth address, confirmation with a code, the recovery codes shown once, removal), the
// account's devices with "Remove", the sign-up of a new account and the password reset. The
// profile, two-factor sign-in and the devices belong to a signed-in account and are shown only
// then; the sign-up and the password reset are for anyone.
//
// The profile is read when an account signs in and again after every change that alters it, and
// two-factor sign-in offers what the profile allows: the set-up while it is off, its removal while
// it is on. In the device list this computer is marked, and its removal, which signs it out, is
// asked in the program's own dialog first.

interface User {
  id: string;
  email: string;
  email_verified: boolean;
  totp_enabled: boolean;
  locale: string | null;
}

interface Device {
  device_id: string;
  platform: string;
  app_version: string;
  first_seen: string;
  last_seen: string;
}

interface MeReply {
  user: User;
  device: Device;
  recovery_codes_left: number;
}

interface DeviceList {
  devices: Device[];
  max_devices: number;
}

function element<K extends keyof HTMLElementTagNameMap>(tag: K, id: string, text = ""): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (id) node.id = id;
  if (text) node.textContent = text;
  return node;
}

function button(id: string, key: string): HTMLButtonElement {
  const node = element("button", id, t(key));
  node.type = "button";
  return node;
}

function input(id: string, key: string, type = "text"): HTMLInputElement {
  const node = element("input", id);
  node.type = type;
  node.placeholder = t(key);
  node.setAttribute("aria-label", t(key));
  fitPlaceholder(node);
  if (type === "password") node.autocomplete = "off";
  return node;
}

function section(key: string, id = ""): { box: HTMLElement; message: HTMLElement } {
  const box = document.createElement("div");
  if (id) box.id = id;
  box.className = "account-part";
  const heading = element("h3", "", t(key));
  const message = element("p", "");
  message.className = "message";
  message.setAttribute("role", "status");
  box.append(heading);
  return { box, message };
}

// Runs `action` with the button held; a refusal lands in `message` as the command words it.
function wire(control: HTMLButtonElement, message: HTMLElement, action: () => Promise<string | void>): void {
  control.addEventListener("click", () => void whileBusy(control, async () => {
    showWords(message, "");
    delete message.dataset.refused;
    try {
      const done = await action();
      if (done) message.textContent = done;
    } catch (error) {
      showRefusal(message, error);
      message.dataset.refused = "true";
    }
  }).finally(() => {
    // How many commands the section has finished, for whoever waits on one.
    message.dataset.done = String(Number(message.dataset.done ?? "0") + 1);
  }));
}

export function renderAccountSettings(container: HTMLElement): void {
  const card = openCard(container, "account-settings", "account_settings.title");
  if (!card) return;

  // Profile and locale. `me` is the profile as last read for the account signed in now; none
  // until it is read, and then two-factor sign-in offers nothing it cannot tell.
  let me: MeReply | null = null;
  let scope = "";
  const profile = section("account_settings.profile", "account-profile");
  const load = button("profile-load", "account_settings.profile.load");
  const details = element("p", "profile-details");
  const locale = input("profile-locale", "account_settings.profile.locale");
  const saveLocale = button("profile-locale-save", "account_settings.profile.locale_save");
  profile.box.append(load, details, locale, saveLocale, profile.message);
  const showProfile = (reply: MeReply | null) => {
    me = reply;
    if (!reply) {
      details.textContent = "";
      for (const key of ["locale", "email", "totp"]) delete details.dataset[key];
      followTotp();
      return;
    }
    details.textContent = t("account_settings.profile.details", {
      email: reply.user.email,
      locale: reply.user.locale ?? "—",
      totp: t(reply.user.totp_enabled ? "account_settings.totp.on" : "account_settings.totp.off"),
      left: String(reply.recovery_codes_left),
    });
    details.dataset.locale = reply.user.locale ?? "";
    details.dataset.email = reply.user.email;
    details.dataset.totp = String(reply.user.totp_enabled);
    followTotp();
  };
  // The profile read for the account signed in now; an answer for an earlier one is dropped.
  const readProfile = async () => {
    const asked = scope;
    const reply = await invoke<MeReply>("cloud_me");
    if (asked === scope) showProfile(reply);
  };
  // After a change the profile is read again; a refusal of that read is told in the profile's own
  // part, so the change's outcome stays where it was made.
  const readProfileAfterChange = async () => {
    try {
      await readProfile();
    } catch (error) {
      showRefusal(profile.message, error);
    }
  };
  wire(load, profile.message, readProfile);
  wire(saveLocale, profile.message, async () => {
    // An empty field clears the preferred locale.
    await invoke<null>("cloud_set_locale", { locale: locale.value === "" ? null : locale.value });
    await readProfile();
    return t("account_settings.profile.locale_saved");
  });

  // Two-factor sign-in: the set-up while it is off (its code and confirmation once the set-up
  // gave a secret), its removal while it is on.
  const totp = section("account_settings.totp", "account-totp");
  const totpUnknown = element("p", "totp-unknown", t("account_settings.totp.unknown"));
  totpUnknown.className = "hint";
  const setup = button("totp-setup", "account_settings.totp.setup");
  const secret = element("code", "totp-secret");
  const address = element("code", "totp-url");
  const code = input("totp-code", "account_settings.totp.code");
  const confirm = button("totp-confirm", "account_settings.totp.confirm");
  const codes = element("ol", "totp-recovery-codes");
  const password = input("totp-password", "account_settings.password", "password");
  const disableCode = input("totp-disable-code", "account_settings.totp.code");
  const disable = button("totp-disable", "account_settings.totp.disable");
  totp.box.append(totpUnknown, setup, secret, address, code, confirm, codes, password, disableCode, disable, totp.message);
  const followTotp = () => {
    const known = me !== null;
    const on = me?.user.totp_enabled === true;
    const settingUp = known && !on && secret.textContent !== "";
    totpUnknown.hidden = known;
    setup.hidden = !known || on;
    for (const part of [secret, address, code, confirm]) part.hidden = !settingUp;
    for (const part of [password, disableCode, disable]) part.hidden = !on;
    totp.box.dataset.totp = known ? String(on) : "unknown";
  };
  wire(setup, totp.message, async () => {
    const reply = await invoke<{ secret: string; otpauth_url: string }>("cloud_totp_setup");
    secret.textContent = reply.secret;
    address.textContent = reply.otpauth_url;
    followTotp();
    return t("account_settings.totp.scan");
  });
  wire(confirm, totp.message, async () => {
    const reply = await invoke<{ enabled: boolean; recovery_codes: string[] }>("cloud_totp_confirm", { code: code.value });
    // Shown once: nothing keeps them, and the set-up's secret goes with them.
    secret.textContent = "";
    address.textContent = "";
    code.value = "";
    codes.replaceChildren(...reply.recovery_codes.map((c) => element("li", "", c)));
    if (me) showProfile({ ...me, user: { ...me.user, totp_enabled: reply.enabled } });
    await readProfileAfterChange();
    return t(reply.enabled ? "account_settings.totp.enabled" : "account_settings.totp.off");
  });
  wire(disable, totp.message, async () => {
    await invoke<null>("cloud_totp_disable", { password: password.value, totp: disableCode.value });
    password.value = "";
    disableCode.value = "";
    codes.replaceChildren();
    if (me) showProfile({ ...me, user: { ...me.user, totp_enabled: false } });
    await readProfileAfterChange();
    return t("account_settings.totp.disabled");
  });

  // Devices. This computer is the one whose id the account status carries (the profile names it
  // too); removing it signs this computer out, so it is asked first and told outside the parts
  // of a signed-in account, which give way once it is done.
  const devices = section("account_settings.devices", "account-devices");
  const list = button("devices-load", "account_settings.devices.load");
  const limit = element("p", "devices-limit");
  const rows = element("ul", "devices-list");
  devices.box.append(list, limit, rows, devices.message);
  const outcome = element("p", "account-settings-outcome");
  outcome.className = "message";
  outcome.setAttribute("role", "status");
  const thisDevice = () => lastAccount()?.device_id ?? me?.device.device_id ?? null;
  const removeThisComputer = async (device: Device) => {
    if (!(await ask(t("account_settings.devices.remove_this_question"), { action: t("account_settings.devices.remove_this_action") }))) return;
    showWords(outcome, "");
    try {
      await invoke<null>("cloud_remove_device", { deviceId: device.device_id });
      showWords(outcome, t("account_settings.devices.removed_this"));
      outcome.dataset.outcome = "removed";
    } catch (error) {
      showRefusal(outcome, error);
      outcome.dataset.outcome = "refused";
      // Still signed in (nothing was removed): the list shows what the account holds now.
      if (signedIn(lastAccount())) await showDevices().catch(() => {});
    }
  };
  const showDevices = async () => {
    const reply = await invoke<DeviceList>("cloud_devices");
    limit.textContent = t("account_settings.devices.limit", {
      count: String(reply.devices.length),
      max: String(reply.max_devices),
    });
    const own = thisDevice();
    rows.replaceChildren(
      ...reply.devices.map((device) => {
        const line = element("li", "");
        line.dataset.deviceId = device.device_id;
        const label = element("span", "", `${device.device_id} · ${device.platform} ${device.app_version} · ${formatDateTime(device.last_seen)}`);
        line.append(label);
        if (device.device_id === own) {
          line.dataset.thisDevice = "true";
          const mark = element("strong", "", t("account_settings.devices.this_computer"));
          mark.className = "this-device";
          const remove = button("", "account_settings.devices.remove_this");
          remove.className = "device-remove";
          remove.addEventListener("click", () => void whileBusy(remove, () => removeThisComputer(device)));
          line.append(mark, remove);
          return line;
        }
        const remove = button("", "account_settings.devices.remove");
        remove.className = "device-remove";
        wire(remove, devices.message, async () => {
          await invoke<null>("cloud_remove_device", { deviceId: device.device_id });
          await showDevices();
          return t("account_settings.devices.removed", { id: device.device_id });
        });
        line.append(remove);
        return line;
      }),
    );
  };
  wire(list, devices.message, showDevices);

  // Sign-up.
  const signup = section("account_settings.signup");
  const signupEmail = input("signup-email", "account_settings.email", "email");
  const signupPassword = input("signup-password", "account_settings.password", "password");
  const signupToken = input("signup-token", "account_settings.signup.token");
  const signupGo = button("signup-submit", "account_settings.signup.submit");
  signup.box.append(signupEmail, signupPassword, signupToken, signupGo, signup.message);
  wire(signupGo, signup.message, async () => {
    const reply = await invoke<{ user_id: string; verify_required: boolean }>("cloud_signup", {
      email: signupEmail.value,
      password: signupPassword.value,
      turnstileToken: signupToken.value,
    });
    signupPassword.value = "";
    return t(reply.verify_required ? "account_settings.signup.verify" : "account_settings.signup.done");
  });

  // Password reset.
  const reset = section("account_settings.reset");
  const resetEmail = input("reset-email", "account_settings.email", "email");
  const forgot = button("reset-request", "account_settings.reset.request");
  const resetCode = input("reset-code", "account_settings.reset.code");
  const newPassword = input("reset-password", "account_settings.reset.new_password", "password");
  const resetGo = button("reset-submit", "account_settings.reset.submit");
  reset.box.append(resetEmail, forgot, resetCode, newPassword, resetGo, reset.message);
  wire(forgot, reset.message, async () => {
    await invoke<null>("cloud_forgot_password", { email: resetEmail.value });
    return t("account_settings.reset.sent");
  });
  wire(resetGo, reset.message, async () => {
    await invoke<null>("cloud_reset_password", {
      email: resetEmail.value,
      code: resetCode.value,
      newPassword: newPassword.value,
    });
    newPassword.value = "";
    return t("account_settings.reset.done");
  });

  enterRuns([locale], saveLocale);
  enterRuns([code], confirm);
  enterRuns([password, disableCode], disable);
  enterRuns([signupEmail, signupPassword, signupToken], signupGo);
  enterRuns([resetEmail], forgot);
  enterRuns([resetCode, newPassword], resetGo);

  // Signed out, the parts of a signed-in account give way to one line that says how to reach them.
  // Another account or workspace drops what was read for the last one, and its profile is read.
  const signInFirst = element("p", "account-settings-signed-out", t("account_settings.signed_out"));
  signInFirst.className = "hint";
  const accountParts = [profile.box, totp.box, devices.box];
  card.append(outcome, signInFirst, ...accountParts, signup.box, reset.box);
  const follow = (status: AccountStatus | null) => {
    const ours = signedIn(status);
    signInFirst.hidden = ours;
    for (const part of accountParts) part.hidden = !ours;
    card.dataset.signedIn = String(ours);
    const now = accountScope(status);
    if (now === scope) return;
    scope = now;
    secret.textContent = "";
    address.textContent = "";
    codes.replaceChildren();
    rows.replaceChildren();
    limit.textContent = "";
    for (const line of [profile.message, totp.message, devices.message]) {
      showWords(line, "");
      delete line.dataset.refused;
    }
    showProfile(null);
    if (!ours) return;
    showWords(outcome, "");
    delete outcome.dataset.outcome;
    readProfile().catch((error) => showRefusal(profile.message, error));
  };
  follow(null);
  watchAccount(follow);
}
