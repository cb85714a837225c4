import { whileBusy } from "../busy.ts";
import { t } from "../i18n.ts";
import { invoke, listen } from "../ipc.ts";
import { describeRefusal, showRefusal, showWords } from "../refusal.ts";
import { signedIn, watchAccount } from "../status.ts";
import { openCard } from "./card.ts";

// The sync keys: set up (the program asks where the new recovery file goes), the key state the
// daemon answered last, lock sync on this computer, authorise a rotation with the current
// recovery file, recover with a replacement file, and initialise the keys of a committed reset
// when one is announced. Recovery codes never reach this page: the program reads and writes the
// files itself. Each outcome and refusal is shown in the command's own words.

interface SyncKeyState {
  workspace_id: string;
  state: string;
  active_key_version: number | null;
  missing_versions: number[];
  unconfirmed_versions: number[];
}

interface SyncKeysReply {
  cancelled: boolean;
  key?: SyncKeyState;
  existing_recovery_file_used?: boolean;
}

export interface ResetInitIntent {
  expected_workspace_id: string;
  reset_id: string;
  sync_generation: number;
}

let lastKey: SyncKeyState | null = null;
let lastVault: { state: string; reason?: string | null } | null = null;
let pendingReset: ResetInitIntent | null = null;
let accountReady = false;
let stopReset: Promise<() => Promise<void>> | null = null;
let redraw: (() => void) | null = null;

// A committed reset that the keys must be initialised for: the reset button appears.
export function offerSyncReset(intent: ResetInitIntent | null): void {
  pendingReset = intent;
  redraw?.();
}

function button(id: string, key: string): HTMLButtonElement {
  const b = document.createElement("button");
  b.id = id;
  b.type = "button";
  b.textContent = t(key);
  return b;
}

export function renderSyncKeys(container: HTMLElement): void {
  const card = openCard(container, "sync-keys", "sync.title");
  if (!card) return;
  const vault = document.createElement("p");
  vault.id = "sync-keys-vault";
  // Why sync is locked, where the cause is the system keyring and not the user's own lock.
  const keyring = document.createElement("p");
  keyring.id = "sync-keys-keyring";
  keyring.className = "hint";
  const state = document.createElement("p");
  state.id = "sync-keys-state";
  const actions = document.createElement("div");
  actions.className = "actions";
  const setup = button("sync-keys-setup", "sync.setup");
  const lock = button("sync-keys-lock", "sync.lock");
  const rotation = button("sync-keys-rotation", "sync.rotation");
  const recover = button("sync-keys-recover", "sync.recover");
  const reset = button("sync-keys-reset", "sync.reset");
  actions.append(setup, lock, rotation, recover, reset);
  const message = document.createElement("p");
  message.id = "sync-keys-message";
  message.className = "message";
  message.setAttribute("role", "status");
  const signIn = document.createElement("p");
  signIn.id = "sync-keys-signed-out";
  signIn.className = "hint";
  signIn.textContent = t("sync.sign_in");
  card.append(vault, keyring, state, signIn, actions, message);

  // The keyring's own trouble, in words and what to do, with the program's code for support.
  const keyringReason = (): { key: string; code: string } | null => {
    const reason = lastVault?.state === "locked" ? lastVault.reason ?? "" : "";
    if (reason === "sync.vault_unavailable") return { key: "refusal.keyring.unavailable", code: reason };
    if (reason === "sync.vault_locked") return { key: "refusal.keyring.locked", code: reason };
    return null;
  };

  const show = () => {
    vault.textContent = lastVault ? t(`sync.vault.${lastVault.state}`) : t("sync.vault.unknown");
    vault.dataset.state = lastVault?.state ?? "";
    if (lastKey) {
      state.textContent = t("sync.key_state", {
        state: t(`sync.state.${lastKey.state}`),
        version: lastKey.active_key_version === null ? "—" : String(lastKey.active_key_version),
      });
      state.dataset.state = lastKey.state;
    } else {
      state.textContent = t("sync.key_state.unknown");
      delete state.dataset.state;
    }
    const trouble = keyringReason();
    keyring.hidden = !trouble;
    if (trouble) showWords(keyring, t(trouble.key), trouble.code);
    keyring.dataset.reason = trouble?.code ?? "";
    // What the state allows: nothing before a sign-in, and the lock only while sync is unlocked.
    signIn.hidden = accountReady;
    actions.hidden = !accountReady;
    lock.hidden = lastVault?.state !== "ready";
    reset.hidden = pendingReset === null;
  };
  redraw = show;
  show();

  const all = [setup, lock, rotation, recover, reset];
  const run = (command: string, args: Record<string, unknown>, done: string, control: HTMLButtonElement) =>
    whileBusy([control, ...all.filter((b) => b !== control)], () => ceremony(command, args, done));
  const ceremony = async (command: string, args: Record<string, unknown>, done: string) => {
    showWords(message, t("sync.working"));
    delete message.dataset.outcome;
    try {
      const reply = await invoke<SyncKeysReply>(command, args);
      if (reply.key) lastKey = reply.key;
      if (command === "sync_keys_setup" && args.reset && !reply.cancelled) pendingReset = null;
      let text = reply.cancelled ? t("sync.cancelled") : t(done);
      if (reply.existing_recovery_file_used) text += " " + t("sync.existing_file_used");
      message.textContent = text;
      message.dataset.outcome = reply.cancelled ? "cancelled" : "done";
    } catch (error) {
      // A ceremony that could not keep the key in the system keyring fails for that reason: say
      // so, and keep the program's own sentence for support.
      const trouble = keyringReason();
      if (trouble) showWords(message, t(trouble.key), describeRefusal(error).detail || String(error));
      else showRefusal(message, error);
      message.dataset.outcome = "refused";
    }
  };
  setup.addEventListener("click", () => void run("sync_keys_setup", {}, "sync.setup.done", setup).then(show));
  lock.addEventListener("click", () => void run("sync_keys_lock", {}, "sync.lock.done", lock).then(show));
  rotation.addEventListener("click", () => void run("sync_keys_rotation_code", {}, "sync.rotation.done", rotation).then(show));
  recover.addEventListener("click", () => void run("sync_keys_recover", {}, "sync.recover.done", recover).then(show));
  reset.addEventListener("click", () => {
    if (pendingReset) void run("sync_keys_setup", { reset: pendingReset }, "sync.reset.done", reset).then(show);
  });

  watchAccount((status) => {
    lastVault = status?.sync_vault ?? null;
    accountReady = signedIn(status);
    show();
  });
  if (stopReset) void stopReset.then((stop) => stop()).catch(() => {});
  stopReset = listen<ResetInitIntent>("sync:reset_required", (event) => offerSyncReset(event.payload));
}
