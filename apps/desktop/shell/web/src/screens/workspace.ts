import { oneAtATime, whileBusy } from "../busy.ts";
import { t } from "../i18n.ts";
import { invoke } from "../ipc.ts";
import { showRefusal, showWords } from "../refusal.ts";
import { accountScope, signedIn, watchAccount, type AccountStatus } from "../status.ts";
import { enterRuns, fitPlaceholder, openCard } from "./card.ts";

// The account's workspaces: the ones the account belongs to, by name (the id in small print, the
// current one marked), one of which the account moves to, and accepting a team workspace's
// ownership transfer (its recovery file is saved before the acceptance counts).

interface SwitchedStatus {
  workspace?: { id: string; name?: string | null } | null;
}

interface Workspace {
  id: string;
  name: string;
  role?: string | null;
}

interface MeReply {
  workspaces: Workspace[];
}

interface AcceptanceReply {
  cancelled: boolean;
  acceptance: { workspace_id: string; owner_user_id: string } | null;
}

function field(id: string, labelKey: string, placeholderKey: string): { label: HTMLLabelElement; input: HTMLInputElement } {
  const label = document.createElement("label");
  label.textContent = t(labelKey);
  const input = document.createElement("input");
  input.id = id;
  input.type = "text";
  input.autocomplete = "off";
  input.spellcheck = false;
  input.placeholder = t(placeholderKey);
  fitPlaceholder(input);
  label.append(input);
  return { label, input };
}

function button(id: string, textKey: string): HTMLButtonElement {
  const out = document.createElement("button");
  out.id = id;
  out.type = "button";
  out.textContent = t(textKey);
  return out;
}

function status(id: string): HTMLParagraphElement {
  const out = document.createElement("p");
  out.id = id;
  out.className = "message";
  out.setAttribute("role", "status");
  return out;
}

export function renderWorkspace(container: HTMLElement): void {
  const card = openCard(container, "workspace", "workspace.title");
  if (!card) return;

  // The account's workspaces as the account service lists them; the one to switch to is chosen
  // there, and until one is, switching is not offered.
  const listTitle = document.createElement("h3");
  listTitle.textContent = t("workspace.list_title");
  const list = document.createElement("ul");
  list.id = "workspace-list";
  const listMessage = status("workspace-list-message");
  const listRefresh = button("workspace-list-refresh", "workspace.list_refresh");
  const switchButton = button("workspace-switch", "workspace.switch");
  const switchNeeds = document.createElement("p");
  switchNeeds.id = "workspace-switch-needs";
  switchNeeds.className = "hint";
  switchNeeds.textContent = t("workspace.switch_needs");
  const switchMessage = status("workspace-switch-message");
  const chosen = (): HTMLInputElement | null => list.querySelector<HTMLInputElement>('input[name="workspace-choice"]:checked');
  const switchAllowed = () => {
    switchButton.disabled = !chosen();
    switchNeeds.hidden = !switchButton.disabled || list.childElementCount === 0;
  };
  switchButton.addEventListener("click", () =>
    void whileBusy(switchButton, async () => {
      const target = chosen();
      if (!target) return;
      showWords(switchMessage, t("workspace.switching"));
      try {
        const reply = await invoke<SwitchedStatus>("account_switch_workspace", { workspaceId: target.value });
        const name = reply.workspace?.name ?? reply.workspace?.id ?? "";
        switchMessage.textContent = t("workspace.switched", { name });
        // Done: the workspace is now the marked one, and the next switch starts from no choice.
        const still = chosen();
        if (still?.value === target.value) still.checked = false;
      } catch (error) {
        showRefusal(switchMessage, error);
      }
    }).then(switchAllowed));

  let account: AccountStatus | null = null;
  let workspaces: Workspace[] = [];
  const showList = () => {
    const current = account?.workspace?.id ?? null;
    const before = chosen()?.value ?? null;
    list.replaceChildren();
    for (const workspace of workspaces) {
      const item = document.createElement("li");
      item.dataset.workspaceId = workspace.id;
      item.dataset.current = String(workspace.id === current);
      const label = document.createElement("label");
      const choice = document.createElement("input");
      choice.type = "radio";
      choice.name = "workspace-choice";
      choice.value = workspace.id;
      choice.checked = workspace.id === before;
      choice.addEventListener("change", switchAllowed);
      const name = document.createElement("span");
      name.className = "workspace-name";
      name.textContent = workspace.name || workspace.id;
      label.append(choice, name);
      if (workspace.id === current) {
        const mark = document.createElement("span");
        mark.className = "workspace-current-mark";
        mark.textContent = t("workspace.current_mark");
        label.append(mark);
      }
      const id = document.createElement("small");
      id.className = "workspace-id";
      id.textContent = workspace.id;
      label.append(id);
      item.append(label);
      list.append(item);
      enterRuns([choice], switchButton);
    }
    switchAllowed();
  };

  // Raised whenever the account changes: a list read for an earlier one is dropped.
  let generation = 0;
  const loadList = oneAtATime(() =>
    whileBusy(listRefresh, async () => {
      const asked = generation;
      list.dataset.loaded = "false";
      showWords(listMessage, t("workspace.list_loading"));
      try {
        const me = await invoke<MeReply>("cloud_me");
        if (asked !== generation) return;
        workspaces = me.workspaces;
        showList();
        showWords(listMessage, workspaces.length === 0 ? t("workspace.list_empty") : "");
        list.dataset.loaded = "true";
      } catch (error) {
        if (asked === generation) showRefusal(listMessage, error);
      }
    }));
  listRefresh.addEventListener("click", () => void loadList());

  const heading = document.createElement("h3");
  heading.textContent = t("workspace.ownership_title");
  const token = field("ownership-token", "workspace.ownership_token", "workspace.ownership_token_placeholder");
  token.input.type = "password";
  const expected = field("ownership-workspace", "workspace.ownership_workspace", "workspace.switch_placeholder");
  const acceptButton = button("ownership-accept", "workspace.ownership_accept");
  const acceptNeeds = document.createElement("p");
  acceptNeeds.id = "ownership-needs";
  acceptNeeds.className = "hint";
  acceptNeeds.textContent = t("workspace.ownership_needs");
  const acceptMessage = status("ownership-message");
  // An acceptance needs both the token and the workspace's id: until both are given it is not
  // offered.
  const acceptAllowed = () => {
    acceptButton.disabled = !token.input.value.trim() || !expected.input.value.trim();
    acceptNeeds.hidden = !acceptButton.disabled;
  };
  token.input.addEventListener("input", acceptAllowed);
  expected.input.addEventListener("input", acceptAllowed);
  acceptAllowed();
  acceptButton.addEventListener("click", () => void whileBusy(acceptButton, async () => {
    showWords(acceptMessage, t("workspace.ownership_saving"));
    try {
      const reply = await invoke<AcceptanceReply>("team_accept_ownership", {
        token: token.input.value,
        expectedWorkspaceId: expected.input.value.trim(),
      });
      if (reply.cancelled) acceptMessage.textContent = t("workspace.ownership_cancelled");
      else if (!reply.acceptance) acceptMessage.textContent = t("workspace.ownership_withdrawn");
      else acceptMessage.textContent = t("workspace.ownership_accepted", { workspace: reply.acceptance.workspace_id });
      if (!reply.cancelled) token.input.value = "";
    } catch (error) {
      showRefusal(acceptMessage, error);
    }
  }).then(acceptAllowed));

  // The workspace the account is in now.
  const current = document.createElement("p");
  current.id = "workspace-current";
  const signIn = document.createElement("p");
  signIn.id = "workspace-signed-out";
  signIn.className = "hint";
  signIn.textContent = t("workspace.sign_in");
  const parts = document.createElement("div");
  parts.id = "workspace-parts";
  const listActions = document.createElement("div");
  listActions.className = "actions";
  listActions.append(switchButton, listRefresh);
  parts.append(current, listTitle, list, listMessage, listActions, switchNeeds, switchMessage, heading, token.label,
               expected.label, acceptButton, acceptNeeds, acceptMessage);
  card.append(signIn, parts);
  enterRuns([token.input, expected.input], acceptButton);
  let scope = "";
  const follow = (status: AccountStatus | null) => {
    account = status;
    const ours = signedIn(status);
    signIn.hidden = ours;
    parts.hidden = !ours;
    const workspace = ours ? status?.workspace : null;
    current.hidden = !workspace;
    current.textContent = workspace ? t("workspace.current", { name: workspace.name || workspace.id, id: workspace.id }) : "";
    // The list belongs to the account; a move to another workspace only moves the mark, but the
    // list is read again as well, since the account service may have added one meanwhile.
    const next = accountScope(status);
    if (next === scope) return;
    scope = next;
    generation += 1;
    if (!ours) {
      workspaces = [];
      showList();
      showWords(listMessage, "");
      return;
    }
    showList();
    void loadList();
  };
  follow(null);
  watchAccount(follow);
}
