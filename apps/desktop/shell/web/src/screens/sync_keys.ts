import { whileBusy } from "../busy.ts";
import { t } from "../i18n.ts";
import { invoke, listen, refusalText } from "../ipc.ts";
import { watchAccount } from "../status.ts";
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
  message.setAttribute("role", "status");
  card.append(vault, state, actions, message);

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
    reset.hidden = pendingReset === null;
  };
  redraw = show;
  show();

  const all = [setup, lock, rotation, recover, reset];
  const run = (command: string, args: Record<string, unknown>, done: string, control: HTMLButtonElement) =>
    whileBusy([control, ...all.filter((b) => b !== control)], () => ceremony(command, args, done));
  const ceremony = async (command: string, args: Record<string, unknown>, done: string) => {
    message.textContent = t("sync.working");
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
      message.textContent = refusalText(error);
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
    show();
  });
  if (stopReset) void stopReset.then((stop) => stop()).catch(() => {});
  stopReset = listen<ResetInitIntent>("sync:reset_required", (event) => offerSyncReset(event.payload));
}
