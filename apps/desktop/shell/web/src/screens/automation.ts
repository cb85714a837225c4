import { oneAtATime, whileBusy } from "../busy.ts";
import { ask } from "../dialog.ts";
import { t } from "../i18n.ts";
import { formatDateTime } from "../format.ts";
import { invoke } from "../ipc.ts";
import { describeRefusal, showRefusal, showWords } from "../refusal.ts";
import { accountScope, signedIn, watchAccount, watchDaemon, type AccountStatus, type DaemonStatus } from "../status.ts";
import { enterRuns, fitPlaceholder, openCard } from "./card.ts";

// Automation API keys: the keys of this workspace (list, show, rename, revoke), creating a key
// whose text is copied once to the clipboard and never shown here, the creations this computer
// keeps locally (a pending one can be resumed), and the background service's token, shown only
// when asked for and cleared again when the screen is left.

interface Context {
  user_id: string;
  workspace_id: string;
  device_id: string;
  device_sign_pub: string;
}

interface KeyMetadata {
  id: string;
  name: string;
  scopes: string[];
  role_ceiling: string;
  created_at: string;
  expires_at: string;
  last_used_at: string | null;
  revoked_at: string | null;
  status: string;
}

interface KeyPage {
  items: KeyMetadata[];
  next_cursor: string | null;
}

interface LocalKey {
  id: string;
  name: string;
  scopes: string[];
  lifetime_seconds: number;
  phase: "pending" | "ready";
  path: string;
  key: KeyMetadata | null;
}

interface CreationReply {
  record: LocalKey;
  live_key: KeyMetadata | null;
  error: string | null;
}

const SCOPES = ["status:read", "profiles:read", "proxies:read", "profiles:run", "profiles:stop", "profiles:cdp"];
const LIFETIMES: [string, number][] = [
  ["automation.lifetime.hour", 3600],
  ["automation.lifetime.day", 86400],
  ["automation.lifetime.month", 30 * 86400],
  ["automation.lifetime.quarter", 90 * 86400],
  ["automation.lifetime.year", 31536000],
];

// The token on show, if any: wiped from the page whenever the screen is left.
let shownToken: HTMLElement | null = null;

export function hideAutomationToken(): void {
  if (!shownToken) return;
  shownToken.textContent = "";
  shownToken.hidden = true;
  shownToken = null;
}

document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "hidden") hideAutomationToken();
});
window.addEventListener("pagehide", hideAutomationToken);

function element<K extends keyof HTMLElementTagNameMap>(tag: K, props: Partial<HTMLElementTagNameMap[K]> = {}): HTMLElementTagNameMap[K] {
  return Object.assign(document.createElement(tag), props);
}

function button(id: string, key: string): HTMLButtonElement {
  return element("button", { id, type: "button", textContent: t(key) });
}

export function renderAutomation(container: HTMLElement): void {
  hideAutomationToken();
  const card = openCard(container, "automation", "automation.title");
  if (!card) return;
  const refresh = button("automation-refresh", "automation.refresh");
  const message = element("p", { id: "automation-message", className: "message" });
  message.setAttribute("role", "status");
  let context: Context | null = null;

  const say = (text: string) => showWords(message, text);
  // Runs `action` with `control` held busy (when given); a refusal lands in the message line.
  const attempt = async (action: () => Promise<void>, control?: HTMLButtonElement) => {
    say("");
    const work = async () => {
      try {
        await action();
      } catch (error) {
        showRefusal(message, error);
        if (error === "automation.context_changed") void loadContext().catch(() => {});
      }
    };
    await (control ? whileBusy(control, work) : work());
  };

  // --- the daemon's keys -----------------------------------------------------------------------
  const keysTitle = element("h3", { textContent: t("automation.keys") });
  const keyList = element("ul", { id: "automation-keys" });
  const more = button("automation-keys-more", "automation.more");
  more.hidden = true;
  let cursor: string | null = null;

  const keyRow = (key: KeyMetadata): HTMLLIElement => {
    const row = element("li");
    row.dataset.keyId = key.id;
    const label = element("span", { className: "automation-key" });
    let shown = key;
    const describe = (k: KeyMetadata) => {
      shown = k;
      label.textContent = `${k.name} — ${k.scopes.join(", ")} — ${t(`automation.status.${k.status}`)} — ${t("automation.expires", { when: formatDateTime(k.expires_at) })}`;
      row.dataset.status = k.status;
      liveStatus.set(k.id, k.status);
    };
    describe(key);
    const details = element("pre", { className: "automation-key-details", hidden: true });
    const show = button("", "automation.show");
    show.addEventListener("click", () =>
      attempt(async () => {
        const fresh = await invoke<KeyMetadata>("api_keys_show", { id: key.id, expected: context });
        describe(fresh);
        details.textContent = JSON.stringify(fresh, null, 2);
        details.hidden = false;
      }, show));
    const name = element("input", { type: "text", value: key.name, maxLength: 100 });
    name.setAttribute("aria-label", t("automation.name"));
    const rename = button("", "automation.rename");
    // A key needs a name: an empty one is not offered for a rename.
    const renameAllowed = () => (rename.disabled = !hasName(name.value));
    name.addEventListener("input", renameAllowed);
    rename.addEventListener("click", () =>
      attempt(async () => {
        try {
          describe(await invoke<KeyMetadata>("api_keys_rename", { id: key.id, name: name.value, expected: context }));
        } catch (error) {
          // The one input of a rename is the name, so that is what a refusal of the input means.
          if (error !== "automation.invalid") throw error;
          showWords(message, t("automation.rename_invalid"), String(error));
        }
      }, rename).then(renameAllowed));
    const revoke = button("", "automation.revoke");
    revoke.disabled = key.status !== "active";
    revoke.addEventListener("click", () =>
      attempt(async () => {
        const confirmed = await ask(t("automation.revoke_confirm", { name: shown.name }), {
          title: t("automation.revoke_title"),
          action: t("automation.revoke"),
        });
        if (!confirmed) return;
        const revoked = await invoke<KeyMetadata | null>("api_keys_revoke", { id: key.id, expected: context });
        describe(revoked ?? { ...shown, status: "revoked" });
        revoke.disabled = true;
        forgetRevoked(key.id);
      }, revoke).then(() => (revoke.disabled = row.dataset.status !== "active")));
    row.append(label, show, name, rename, revoke, details);
    return row;
  };

  // Raised whenever the account, the workspace or the background service changes: answers read for
  // an earlier one are dropped.
  let generation = 0;
  // The daemon's status of each key read on this screen, which a local creation shows once the
  // key is no longer active.
  const liveStatus = new Map<string, string>();
  const loadPage = async (next: string | null) => {
    const asked = generation;
    const page = await invoke<KeyPage>("api_keys_list", next === null ? {} : { cursor: next });
    if (asked !== generation) return;
    if (next === null) keyList.replaceChildren();
    for (const key of page.items) keyList.append(keyRow(key));
    if (keyList.childElementCount === 0) keyList.append(element("li", { textContent: t("automation.no_keys") }));
    cursor = page.next_cursor;
    more.hidden = cursor === null;
  };
  more.addEventListener("click", () => attempt(() => loadPage(cursor)));

  // --- creating a key --------------------------------------------------------------------------
  const createTitle = element("h3", { textContent: t("automation.create") });
  const nameInput = element("input", { id: "automation-create-name", type: "text", maxLength: 100 });
  nameInput.placeholder = t("automation.name");
  nameInput.setAttribute("aria-label", t("automation.name"));
  fitPlaceholder(nameInput);
  const scopeBoxes = SCOPES.map((scope) => {
    const box = element("input", { type: "checkbox", value: scope, checked: scope === "status:read" });
    box.dataset.scope = scope;
    const label = element("label");
    label.append(box, document.createTextNode(` ${scope}`));
    return { box, label };
  });
  const scopes = element("div", { id: "automation-create-scopes" });
  scopes.append(...scopeBoxes.map((s) => s.label));
  const lifetime = element("select", { id: "automation-create-lifetime" });
  for (const [key, seconds] of LIFETIMES) lifetime.append(element("option", { value: String(seconds), textContent: t(key) }));
  lifetime.value = String(30 * 86400);
  const create = button("automation-create", "automation.create_button");
  const createNeeds = element("p", { id: "automation-create-needs", className: "hint", textContent: t("automation.create_needs") });
  // A key needs a name and at least one scope: until it has both, creating is not offered.
  const createAllowed = () => {
    create.disabled = !hasName(nameInput.value) || !scopeBoxes.some((s) => s.box.checked);
    createNeeds.hidden = !create.disabled;
  };
  nameInput.addEventListener("input", createAllowed);
  for (const { box } of scopeBoxes) box.addEventListener("change", createAllowed);
  createAllowed();
  const created = element("div", { id: "automation-created" });
  // The key whose creation is on show, if any.
  let shownCreation: string | null = null;
  // A revoked key can no longer be copied, and its creation is no longer "ready".
  const forgetRevoked = (id: string) => {
    if (shownCreation === id) {
      created.replaceChildren();
      shownCreation = null;
    }
    renderLocal();
  };

  // What a creation left: copy it once when it is ready, offer to resume it when it is not.
  const showCreation = (reply: CreationReply, justCreated: boolean) => {
    created.replaceChildren();
    shownCreation = reply.record.id;
    const line = element("p");
    line.textContent = reply.error === null
      ? t("automation.created", { name: reply.record.name })
      : t("automation.unfinished", { name: reply.record.name, problem: describeRefusal(reply.error).text });
    created.append(line);
    if (reply.error !== null) {
      const resume = button("automation-resume", "automation.resume");
      resume.addEventListener("click", () =>
        attempt(async () => {
          showCreation(await invoke<CreationReply>("api_keys_resume", { id: reply.record.id }), justCreated);
          await refreshLists();
        }, resume));
      created.append(resume);
    } else if (justCreated) {
      const copy = button("automation-copy", "automation.copy");
      copy.addEventListener("click", () =>
        attempt(async () => {
          const answer = await invoke<{ copied: boolean }>("api_key_copy_once", { id: reply.record.id });
          copy.disabled = true;
          say(t(answer.copied ? "automation.copied" : "automation.not_copied"));
        }));
      created.append(copy);
    }
  };

  create.addEventListener("click", () =>
    attempt(async () => {
      if (!context) await loadContext();
      create.disabled = true;
      createNeeds.hidden = true;
      try {
        const input = {
          expected: context,
          name: nameInput.value,
          lifetime_seconds: Number(lifetime.value),
          scopes: scopeBoxes.filter((s) => s.box.checked).map((s) => s.box.value),
        };
        showCreation(await invoke<CreationReply>("api_keys_create", { input }), true);
        // The name belongs to the key just made; the next key starts from an empty field.
        nameInput.value = "";
        await refreshLists();
      } finally {
        createAllowed();
      }
    }));

  // --- local creations -------------------------------------------------------------------------
  const localTitle = element("h3", { textContent: t("automation.local") });
  const localList = element("ul", { id: "automation-local" });
  let localEntries: LocalKey[] = [];
  const loadLocal = async () => {
    const asked = generation;
    const entries = await invoke<LocalKey[]>("api_keys_local");
    if (asked !== generation) return;
    localEntries = entries;
    renderLocal();
  };
  function renderLocal(): void {
    localList.replaceChildren();
    if (localEntries.length === 0) localList.append(element("li", { textContent: t("automation.no_local") }));
    for (const entry of localEntries) {
      const row = element("li");
      row.dataset.keyId = entry.id;
      row.dataset.phase = entry.phase;
      // A finished creation is "ready" only while its key is: once the daemon reports it revoked
      // or expired, that is what it shows.
      const live = liveStatus.get(entry.id);
      const state = entry.phase === "ready" && live && live !== "active" ? t(`automation.status.${live}`) : t(`automation.phase.${entry.phase}`);
      if (live) row.dataset.status = live;
      row.append(element("span", { textContent: `${entry.name} — ${state}` }));
      if (entry.phase === "pending") {
        const resume = button("", "automation.resume");
        resume.addEventListener("click", () =>
          attempt(async () => {
            showCreation(await invoke<CreationReply>("api_keys_resume", { id: entry.id }), false);
            await refreshLists();
          }, resume));
        row.append(resume);
      }
      localList.append(row);
    }
  }

  // --- the background service's token ----------------------------------------------------------
  const tokenTitle = element("h3", { textContent: t("automation.token") });
  const reveal = button("automation-token-reveal", "automation.token_reveal");
  const hide = button("automation-token-hide", "automation.token_hide");
  const rotate = button("automation-token-rotate", "automation.token_rotate");
  const token = element("code", { id: "automation-token", hidden: true });
  reveal.addEventListener("click", () =>
    attempt(async () => {
      token.textContent = await invoke<string>("reveal_api_token");
      token.hidden = false;
      shownToken = token;
    }, reveal));
  hide.addEventListener("click", hideAutomationToken);
  rotate.addEventListener("click", () =>
    attempt(async () => {
      hideAutomationToken();
      await invoke<{ ok: boolean }>("api_token_rotate");
      say(t("automation.token_rotated"));
    }, rotate));

  const refreshLists = async () => {
    await loadPage(null);
    await loadLocal();
  };
  const loadContext = async () => {
    const asked = generation;
    const fresh = await invoke<Context>("api_keys_context");
    if (asked === generation) context = fresh;
  };

  // One reading at a time; a change while one runs has it read once more.
  const reload = oneAtATime(() =>
    attempt(async () => {
      const asked = generation;
      card.dataset.loaded = "false";
      await loadContext();
      await refreshLists();
      if (asked === generation) card.dataset.loaded = "true";
    }, refresh));
  refresh.addEventListener("click", () => void reload());
  enterRuns([nameInput], create);
  // The keys belong to the signed-in account and its workspace, and the background service holds
  // them: shown only while an account is signed in, and read again whenever the account or the
  // workspace changes, once the service runs, whenever another service process takes over, and
  // once the service has been handed the session. At the program's start the account is known
  // before the service runs, so a read made then alone would be answered by no service at all.
  const accountPart = element("div", { id: "automation-account-part" });
  accountPart.append(keysTitle, keyList, more, createTitle, nameInput, scopes, lifetime, create, createNeeds, created, localTitle, localList);
  card.append(refresh, message, accountPart, tokenTitle, reveal, hide, rotate, token);
  let account: AccountStatus | null = null;
  let daemon: DaemonStatus | null = null;
  let scope = "";
  let service = "";
  // A read put off while the service was starting.
  let waiting = false;
  const serviceOf = (d: DaemonStatus | null) => (d?.state === "running" ? `running|${d.pid ?? ""}|${d.base_url ?? ""}` : d?.state ?? "");
  const handoverOf = (a: AccountStatus | null) => `${a?.daemon?.session ?? ""}|${a?.daemon?.generation ?? ""}`;
  const read = () => {
    if (daemon?.state === "starting") {
      waiting = true;
      card.dataset.loaded = "false";
      say(t("automation.service_starting"));
      return;
    }
    waiting = false;
    void reload();
  };
  const follow = () => {
    const next = accountScope(account);
    const ours = signedIn(account);
    const nextService = ours ? `${serviceOf(daemon)}#${handoverOf(account)}` : "";
    if (next !== scope) {
      scope = next;
      service = nextService;
      generation += 1;
      accountPart.hidden = !ours;
      refresh.hidden = !ours;
      context = null;
      cursor = null;
      waiting = false;
      keyList.replaceChildren();
      localEntries = [];
      liveStatus.clear();
      localList.replaceChildren();
      created.replaceChildren();
      shownCreation = null;
      more.hidden = true;
      card.dataset.loaded = "false";
      if (ours) read();
      else say(account ? t("automation.error.sign_in") : "");
      return;
    }
    if (!ours || nextService === service) return;
    service = nextService;
    if (!daemon || daemon.state === "running" || (waiting && daemon.state !== "starting")) {
      generation += 1;
      context = null;
      read();
    }
  };
  follow();
  watchAccount((status) => {
    account = status;
    follow();
  });
  watchDaemon((status) => {
    daemon = status;
    follow();
  });
}

// Whether a text can be a key's name: one that is not only white space.
function hasName(text: string): boolean {
  return text.trim().length > 0;
}
