import { follow, inDesktop, invoke, listen } from "./ipc.ts";

// The two states every screen may show: the account as the program announces it
// (`account:changed`) and the background service's status (`daemon:status`). Each is subscribed
// to once for the life of the page; screens register watchers, which hear the last value at once
// and every change after it. A full re-render drops every watcher of the screens it replaces.

export interface AccountStatus {
  state: string;
  device_id?: string | null;
  email?: string | null;
  last_error?: string | null;
  reason?: string | null;
  workspace?: { id: string; name?: string | null } | null;
  sync_vault?: { state: string; reason?: string | null } | null;
  // How far the session was handed to the background service, and to which of its processes.
  daemon?: { session: string; generation?: number | null } | null;
}

export interface DaemonStatus {
  state: string;
  version?: string;
  base_url?: string;
  pid?: number;
  message?: string;
  code?: string;
  detail?: string;
  managed?: boolean;
  slow?: boolean;
}

type Watcher<T> = (value: T) => void;

class Hub<T> {
  last: T | null = null;
  private watchers = new Set<Watcher<T>>();

  publish(value: T): void {
    this.last = value;
    for (const watcher of [...this.watchers]) watcher(value);
  }

  watch(watcher: Watcher<T>): () => void {
    this.watchers.add(watcher);
    if (this.last !== null) watcher(this.last);
    return () => this.watchers.delete(watcher);
  }

  clear(): void {
    this.watchers.clear();
  }
}

const account = new Hub<AccountStatus>();
const daemon = new Hub<DaemonStatus>();
let started = false;

// Subscribes to both events; called once, before the first render. The account status has no
// query of its own: the program announces it on every change and the first round after start.
export function startStatus(): void {
  if (started || !inDesktop()) return;
  started = true;
  listen<AccountStatus>("account:changed", (event) => account.publish(event.payload)).catch(() => {});
  follow<DaemonStatus>("daemon:status", () => invoke<DaemonStatus>("daemon_status"), (s) => daemon.publish(s)).catch(() => {});
}

export function watchAccount(watcher: Watcher<AccountStatus>): () => void {
  return account.watch(watcher);
}

export function watchDaemon(watcher: Watcher<DaemonStatus>): () => void {
  return daemon.watch(watcher);
}

// A command that answered a fresh status (a restart, a data folder change, a sign-out) shares it
// with every watcher, as the event that follows it would.
export function publishDaemon(status: DaemonStatus): void {
  daemon.publish(status);
}

export function publishAccount(status: AccountStatus): void {
  account.publish(status);
}

export function lastAccount(): AccountStatus | null {
  return account.last;
}

// Before a full re-render: the screens being replaced stop watching.
export function dropWatchers(): void {
  account.clear();
  daemon.clear();
}

// Whether the account can use what the cloud and the background service offer: a session that is
// neither signed out nor locked.
export function signedIn(status: AccountStatus | null): boolean {
  return !!status && (status.state === "active" || status.state === "suspended");
}

// What a screen's content depends on: who is signed in and in which workspace. A screen that reads
// from the account reads again when this changes, and only then.
export function accountScope(status: AccountStatus | null): string {
  if (!signedIn(status)) return status?.state ?? "unknown";
  return `${status!.state}|${status!.email ?? ""}|${status!.workspace?.id ?? ""}`;
}

// Whether the account is locked by a sign-out the account service can never confirm: it no longer
// knows this computer or the session (the program's last error says so). Only this computer can
// end such a sign-out.
export function signOutUnconfirmable(status: AccountStatus | null): boolean {
  return !!status && status.state === "locked" && status.last_error === "session.unknown_to_cloud";
}
