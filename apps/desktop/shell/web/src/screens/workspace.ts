import { whileBusy } from "../busy.ts";
import { t } from "../i18n.ts";
import { invoke } from "../ipc.ts";
import { showRefusal, showWords } from "../refusal.ts";
import { signedIn, watchAccount } from "../status.ts";
import { enterRuns, fitPlaceholder, openCard } from "./card.ts";

// The account's workspaces: moving the signed-in account to another workspace, and accepting a
// team workspace's ownership transfer (its recovery file is saved before the acceptance counts).

interface SwitchedStatus {
  workspace?: { id: string; name?: string | null } | null;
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

  const target = field("workspace-target", "workspace.switch_label", "workspace.switch_placeholder");
  const switchButton = button("workspace-switch", "workspace.switch");
  const switchMessage = status("workspace-switch-message");
  switchButton.addEventListener("click", () =>
    void whileBusy(switchButton, async () => {
      showWords(switchMessage, t("workspace.switching"));
      try {
        const reply = await invoke<SwitchedStatus>("account_switch_workspace", { workspaceId: target.input.value });
        const name = reply.workspace?.name ?? reply.workspace?.id ?? "";
        switchMessage.textContent = t("workspace.switched", { name });
      } catch (error) {
        showRefusal(switchMessage, error);
      }
    }));

  const heading = document.createElement("h3");
  heading.textContent = t("workspace.ownership_title");
  const token = field("ownership-token", "workspace.ownership_token", "workspace.ownership_token_placeholder");
  token.input.type = "password";
  const expected = field("ownership-workspace", "workspace.ownership_workspace", "workspace.switch_placeholder");
  const acceptButton = button("ownership-accept", "workspace.ownership_accept");
  const acceptMessage = status("ownership-message");
  acceptButton.addEventListener("click", () => void whileBusy(acceptButton, async () => {
    showWords(acceptMessage, t("workspace.ownership_saving"));
    try {
      const reply = await invoke<AcceptanceReply>("team_accept_ownership", {
        token: token.input.value,
        expectedWorkspaceId: expected.input.value,
      });
      if (reply.cancelled) acceptMessage.textContent = t("workspace.ownership_cancelled");
      else if (!reply.acceptance) acceptMessage.textContent = t("workspace.ownership_withdrawn");
      else acceptMessage.textContent = t("workspace.ownership_accepted", { workspace: reply.acceptance.workspace_id });
      if (!reply.cancelled) token.input.value = "";
    } catch (error) {
      showRefusal(acceptMessage, error);
    }
  }));

  // The workspace the account is in now, whose id is the one to give to come back to it.
  const current = document.createElement("p");
  current.id = "workspace-current";
  const signIn = document.createElement("p");
  signIn.id = "workspace-signed-out";
  signIn.className = "hint";
  signIn.textContent = t("workspace.sign_in");
  const parts = document.createElement("div");
  parts.id = "workspace-parts";
  parts.append(current, target.label, switchButton, switchMessage, heading, token.label, expected.label, acceptButton, acceptMessage);
  card.append(signIn, parts);
  enterRuns([target.input], switchButton);
  enterRuns([token.input, expected.input], acceptButton);
  const follow = (status: Parameters<typeof signedIn>[0]) => {
    const ours = signedIn(status);
    signIn.hidden = ours;
    parts.hidden = !ours;
    const workspace = ours ? status?.workspace : null;
    current.hidden = !workspace;
    current.textContent = workspace ? t("workspace.current", { name: workspace.name || workspace.id, id: workspace.id }) : "";
  };
  follow(null);
  watchAccount(follow);
}
