import { whileBusy } from "../busy.ts";
import { t } from "../i18n.ts";
import { invoke, listen } from "../ipc.ts";
import { describeRefusal, showRefusal, showWords } from "../refusal.ts";
import { accountScope, signedIn, watchAccount, watchDaemon, type AccountStatus } from "../status.ts";
import { readStored, writeStored } from "../storage.ts";
import { openCard } from "./card.ts";

// The sync keys: the card says which state sync is in for the signed-in workspace and offers what
// that state allows. Not set up: the set-up (the program asks where the new recovery file goes).
// Set up and unlocked: lock sync on this computer, authorise a rotation with the current recovery
// file, recover with a replacement file. Locked: how to unlock it and what each way costs. A
// committed reset of the workspace's keys (asked of the account service when the account or
// workspace changes, or when the user asks) is offered in every state. Recovery codes never reach
// this page: the program reads and writes the files itself. Each outcome and refusal is shown in
// the catalogue's words, the program's own text in small print.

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

// What the card shows: nobody signed in; the keys' state not read (yet); not set up; set up and
// unlocked on this computer; set up and locked here (by the user, or the key not delivered yet);
// the system keyring in the way.
type Phase = "signed_out" | "unknown" | "not_set_up" | "unlocked" | "locked" | "keyring";

// The resets this computer set up, so that one the cloud still lists is not offered again.
const RESETS_DONE_KEY = "zelk-sync-resets-done";

function resetsDone(): string[] {
  try {
    const list: unknown = JSON.parse(readStored(RESETS_DONE_KEY) ?? "[]");
    return Array.isArray(list) ? list.filter((id): id is string => typeof id === "string") : [];
  } catch {
    return [];
  }
}

function noteResetDone(id: string): void {
  writeStored(RESETS_DONE_KEY, JSON.stringify([...resetsDone().filter((d) => d !== id), id].slice(-16)));
}

// undefined: not read; null: not set up.
let lastKey: SyncKeyState | null | undefined = undefined;
let lastVault: { state: string; reason?: string | null } | null = null;
let pendingReset: ResetInitIntent | null = null;
let accountReady = false;
let scope = "";
let stopReset: Promise<() => Promise<void>> | null = null;
let redraw: (() => void) | null = null;

// A committed reset that the keys must be initialised for: the reset button appears.
export function offerSyncReset(intent: ResetInitIntent | null): void {
  pendingReset = intent && !resetsDone().includes(intent.reset_id) ? intent : null;
  redraw?.();
}

function button(id: string, key: string): HTMLButtonElement {
  const b = document.createElement("button");
  b.id = id;
  b.type = "button";
  b.textContent = t(key);
  return b;
}

function paragraph(id: string, className = ""): HTMLParagraphElement {
  const p = document.createElement("p");
  p.id = id;
  if (className) p.className = className;
  return p;
}

export function renderSyncKeys(container: HTMLElement): void {
  const card = openCard(container, "sync-keys", "sync.title");
  if (!card) return;
  // The state sync is in; `data-state` keeps the vault's own state, `data-phase` the card's.
  const vault = paragraph("sync-keys-vault");
  // Why sync is locked, where the cause is the system keyring and not the user's own lock.
  const keyring = paragraph("sync-keys-keyring", "hint");
  const state = paragraph("sync-keys-state");
  // On the locked card: the ways to unlock and what each costs.
  const ways = document.createElement("ul");
  ways.id = "sync-keys-unlock-ways";
  ways.className = "hint";
  for (const key of ["sync.locked.way.unlock", "sync.locked.way.recover"]) {
    const item = document.createElement("li");
    item.textContent = t(key);
    ways.append(item);
  }
  const resetNote = paragraph("sync-keys-reset-note", "hint");
  resetNote.textContent = t("sync.reset.pending");
  const actions = document.createElement("div");
  actions.className = "actions";
  const setup = button("sync-keys-setup", "sync.setup");
  const unlock = button("sync-keys-unlock", "sync.unlock");
  const lock = button("sync-keys-lock", "sync.lock");
  const rotation = button("sync-keys-rotation", "sync.rotation");
  const recover = button("sync-keys-recover", "sync.recover");
  const reset = button("sync-keys-reset", "sync.reset");
  const readAgain = button("sync-keys-read", "sync.read_again");
  const resetCheck = button("sync-keys-reset-check", "sync.reset_check");
  actions.append(setup, unlock, lock, rotation, recover, reset, readAgain, resetCheck);
  const message = paragraph("sync-keys-message", "message");
  message.setAttribute("role", "status");
  const signIn = paragraph("sync-keys-signed-out", "hint");
  signIn.textContent = t("sync.sign_in");
  card.append(vault, keyring, state, ways, resetNote, signIn, actions, message);

  // The keyring's own trouble, in words and what to do, with the program's code for support.
  const keyringReason = (): { key: string; code: string } | null => {
    const reason = lastVault?.state === "locked" ? lastVault.reason ?? "" : "";
    if (reason === "sync.vault_unavailable") return { key: "refusal.keyring.unavailable", code: reason };
    if (reason === "sync.vault_locked") return { key: "refusal.keyring.locked", code: reason };
    return null;
  };

  const phase = (): Phase => {
    if (!accountReady) return "signed_out";
    if (keyringReason()) return "keyring";
    if (lastKey === undefined) return "unknown";
    if (lastKey === null) return "not_set_up";
    return lastVault?.state === "ready" ? "unlocked" : "locked";
  };

  const show = () => {
    const now = phase();
    vault.dataset.state = lastVault?.state ?? "";
    vault.dataset.phase = now;
    const byUser = lastVault?.reason === "sync.vault_locked_by_user";
    vault.textContent = now === "signed_out" ? "" : t(now === "locked" && !byUser ? "sync.phase.locked_not_loaded" : `sync.phase.${now}`);
    vault.hidden = now === "signed_out";
    if (lastKey) {
      state.textContent = t("sync.key_state", {
        state: t(`sync.state.${lastKey.state}`),
        version: lastKey.active_key_version === null ? "—" : String(lastKey.active_key_version),
      });
      state.dataset.state = lastKey.state;
    } else {
      state.textContent = "";
      delete state.dataset.state;
    }
    state.hidden = !lastKey || now === "signed_out";
    const trouble = keyringReason();
    keyring.hidden = !trouble || !accountReady;
    if (trouble) showWords(keyring, t(trouble.key), trouble.code);
    keyring.dataset.reason = trouble?.code ?? "";
    ways.hidden = now !== "locked";
    resetNote.hidden = !accountReady || pendingReset === null;
    // What the state allows, and nothing else.
    signIn.hidden = accountReady;
    actions.hidden = !accountReady;
    // A state the background service could not tell (one that does not answer it, or not yet)
    // still leaves every way the vault allows: the card must not strand the user on a read.
    const unread = now === "unknown";
    const vaultReady = lastVault?.state === "ready";
    setup.hidden = now !== "not_set_up" && !(now === "keyring" && !lastKey) && !unread;
    unlock.hidden = now !== "locked" && !(now === "keyring" && !!lastKey) && !(unread && !vaultReady);
    lock.hidden = now !== "unlocked" && !(unread && vaultReady);
    rotation.hidden = now !== "unlocked" && !(unread && vaultReady);
    recover.hidden = now !== "unlocked" && now !== "locked" && !unread;
    readAgain.hidden = !unread;
    reset.hidden = pendingReset === null;
  };
  redraw = show;
  show();

  const all = [setup, unlock, lock, rotation, recover, reset, readAgain, resetCheck];
  const busy = <T>(control: HTMLButtonElement, work: () => Promise<T>) =>
    whileBusy([control, ...all.filter((b) => b !== control)], work);

  // The keys' state as the background service reads it; a read that fails leaves it unread.
  let reading = 0;
  const readState = async () => {
    const mine = ++reading;
    try {
      const reply = await invoke<SyncKeysReply>("sync_keys_state");
      if (mine === reading) lastKey = reply.key ?? null;
    } catch (error) {
      if (mine === reading) lastKey = undefined;
      throw error;
    } finally {
      show();
    }
  };

  // The reset the workspace waits for, if any; `told` says so when there is none.
  const checkReset = async (told: boolean) => {
    const asked = scope;
    try {
      const reply = await invoke<{ reset: ResetInitIntent | null }>("sync_reset_offer");
      if (asked !== scope) return;
      offerSyncReset(reply.reset);
      if (told) {
        showWords(message, t(pendingReset ? "sync.reset.found" : "sync.reset.none"));
        message.dataset.outcome = "done";
      }
    } catch (error) {
      if (!told) return;
      showWords(message, t("sync.reset.check_failed"), describeRefusal(error).detail || String(error));
      message.dataset.outcome = "refused";
    }
  };

  const ceremony = async (command: string, args: Record<string, unknown>, done: string) => {
    showWords(message, t("sync.working"));
    delete message.dataset.outcome;
    try {
      const reply = await invoke<SyncKeysReply>(command, args);
      if (reply.key) lastKey = reply.key;
      if (command === "sync_keys_setup" && args.reset && !reply.cancelled && pendingReset) {
        noteResetDone(pendingReset.reset_id);
        pendingReset = null;
      }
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
    // What the ceremony changed at the background service (a lock or unlock answers no state).
    await readState().catch(() => {});
  };
  const run = (command: string, args: Record<string, unknown>, done: string, control: HTMLButtonElement) =>
    busy(control, () => ceremony(command, args, done)).then(show);

  setup.addEventListener("click", () => void run("sync_keys_setup", {}, "sync.setup.done", setup));
  unlock.addEventListener("click", () => void run("sync_keys_unlock", {}, "sync.unlock.done", unlock));
  lock.addEventListener("click", () => void run("sync_keys_lock", {}, "sync.lock.done", lock));
  rotation.addEventListener("click", () => void run("sync_keys_rotation_code", {}, "sync.rotation.done", rotation));
  recover.addEventListener("click", () => void run("sync_keys_recover", {}, "sync.recover.done", recover));
  reset.addEventListener("click", () => {
    if (pendingReset) void run("sync_keys_setup", { reset: pendingReset }, "sync.reset.done", reset);
  });
  readAgain.addEventListener("click", () => {
    void busy(readAgain, async () => {
      delete message.dataset.outcome;
      await readState().catch((error) => {
        showWords(message, t("sync.read_failed"), describeRefusal(error).detail || String(error));
        message.dataset.outcome = "refused";
      });
    });
  });
  resetCheck.addEventListener("click", () => {
    void busy(resetCheck, async () => {
      delete message.dataset.outcome;
      await checkReset(true);
    });
  });

  watchAccount((status: AccountStatus) => {
    lastVault = status?.sync_vault ?? null;
    accountReady = signedIn(status);
    const now = accountScope(status);
    if (now !== scope) {
      // Another account or workspace: what was known of the last one's keys and resets is not
      // this one's.
      scope = now;
      lastKey = undefined;
      pendingReset = null;
      if (accountReady) void checkReset(false);
    }
    show();
    if (accountReady) void readState().catch(() => {});
  });
  // The keys are read from the background service, so once more when it runs again.
  watchDaemon((status) => {
    if (accountReady && status.state === "running" && lastKey === undefined) void readState().catch(() => {});
  });
  if (stopReset) void stopReset.then((stop) => stop()).catch(() => {});
  stopReset = listen<ResetInitIntent>("sync:reset_required", (event) => offerSyncReset(event.payload));
}
