import { t } from "./i18n.ts";
import { inDesktop } from "./ipc.ts";
import { readStored, writeStored } from "./storage.ts";
import { dropWatchers, signOutUnconfirmable, watchAccount, watchDaemon, type AccountStatus, type DaemonStatus } from "./status.ts";

// The program's frame: a header that always shows the account and the background service, the
// navigation between the screens, and the screens themselves. The screen on show is kept in the
// page's storage, so the next start (or a re-render for another language) returns to it.

export interface Screen {
  id: string;
  label: string;
  render(panel: HTMLElement): void;
  // Called when another screen takes this one's place.
  leave?(): void;
}

const SCREEN_KEY = "zelk-screen";

let shown: Screen | null = null;

function accountText(status: AccountStatus | null): string {
  if (!status) return t("account.state.unknown");
  // A locked account with its email is one whose sign-out waits for the account service, or one
  // that only this computer can end.
  const locked = status.state === "locked" && status.email;
  const state = t(!locked ? `account.state.${status.state}`
    : signOutUnconfirmable(status) ? "account.state.locked_session_unknown" : "account.state.locked_signing_out");
  if (!status.email || status.state === "signed_out") return state;
  const workspace = status.workspace?.name || status.workspace?.id;
  return workspace ? t("status.account.workspace", { state, email: status.email, workspace })
                   : t("status.account.email", { state, email: status.email });
}

function daemonText(status: DaemonStatus | null): string {
  if (!status) return t("account.state.unknown");
  const state = t(`daemon.state.${status.state}`);
  return status.version && status.state === "running" ? `${state} (${status.version})` : state;
}

function statusItem(id: string, labelKey: string, target: string, go: (id: string) => void): { item: HTMLButtonElement; value: HTMLElement } {
  const item = document.createElement("button");
  item.type = "button";
  item.id = id;
  item.className = "status-item";
  item.dataset.target = target;
  const label = document.createElement("span");
  label.className = "status-label";
  label.textContent = t(labelKey);
  const value = document.createElement("span");
  value.className = "status-value";
  value.id = `${id}-text`;
  item.append(label, value);
  item.addEventListener("click", () => go(target));
  return { item, value };
}

export function renderFrame(root: HTMLElement, screens: Screen[]): void {
  dropWatchers();
  root.replaceChildren();

  const header = document.createElement("header");
  header.className = "app-header";
  const title = document.createElement("h1");
  title.textContent = t("app.title");
  const statusBar = document.createElement("div");
  statusBar.className = "status-bar";
  statusBar.setAttribute("role", "status");
  header.append(title, statusBar);

  const body = document.createElement("div");
  body.className = "app-body";
  const nav = document.createElement("nav");
  nav.id = "nav";
  nav.setAttribute("aria-label", t("nav.label"));
  const main = document.createElement("main");
  main.id = "screen-area";
  body.append(nav, main);
  root.append(header, body);

  const buttons = new Map<string, HTMLButtonElement>();
  const panels = new Map<string, HTMLElement>();
  const show = (id: string) => {
    const next = screens.find((s) => s.id === id) ?? screens[0];
    if (!next) return;
    if (shown && shown.id !== next.id) shown.leave?.();
    shown = next;
    for (const [key, button] of buttons) {
      if (key === next.id) button.setAttribute("aria-current", "page");
      else button.removeAttribute("aria-current");
    }
    for (const [key, panel] of panels) panel.hidden = key !== next.id;
    main.dataset.screen = next.id;
    main.scrollTop = 0;
    writeStored(SCREEN_KEY, next.id);
  };

  const account = statusItem("status-account", "status.account", "account", show);
  const daemon = statusItem("status-daemon", "status.daemon", "service", show);
  statusBar.append(account.item, daemon.item);
  const showAccount = (status: AccountStatus | null) => {
    account.value.textContent = inDesktop() ? accountText(status) : t("about.outside");
    account.item.dataset.state = status?.state ?? "unknown";
  };
  const showDaemon = (status: DaemonStatus | null) => {
    daemon.value.textContent = inDesktop() ? daemonText(status) : t("about.outside");
    daemon.item.dataset.state = status?.state ?? "unknown";
  };
  showAccount(null);
  showDaemon(null);
  watchAccount(showAccount);
  watchDaemon(showDaemon);

  const list = document.createElement("ul");
  for (const screen of screens) {
    const item = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.dataset.screen = screen.id;
    button.id = `nav-${screen.id}`;
    button.textContent = t(screen.label);
    button.addEventListener("click", () => show(screen.id));
    item.append(button);
    list.append(item);
    buttons.set(screen.id, button);

    const panel = document.createElement("section");
    panel.className = "screen";
    panel.id = `screen-${screen.id}`;
    panel.dataset.screenPanel = screen.id;
    panel.setAttribute("aria-labelledby", button.id);
    panel.hidden = true;
    main.append(panel);
    panels.set(screen.id, panel);
    screen.render(panel);
  }
  nav.append(list);

  // Arrow keys, Home and End move along the navigation; Tab leaves it as usual.
  nav.addEventListener("keydown", (event) => {
    const order = [...buttons.values()];
    const at = order.indexOf(document.activeElement as HTMLButtonElement);
    if (at < 0) return;
    const moves: Record<string, number> = { ArrowDown: at + 1, ArrowRight: at + 1, ArrowUp: at - 1, ArrowLeft: at - 1, Home: 0, End: order.length - 1 };
    if (!(event.key in moves)) return;
    event.preventDefault();
    const next = order[(moves[event.key]! + order.length) % order.length];
    next?.focus();
    if (next?.dataset.screen) show(next.dataset.screen);
  });

  show(shown?.id ?? readStored(SCREEN_KEY) ?? screens[0]?.id ?? "");
}
