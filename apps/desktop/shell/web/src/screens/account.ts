import { whileBusy } from "../busy.ts";
import { t } from "../i18n.ts";
import { inDesktop, invoke, refusalText } from "../ipc.ts";
import { publishAccount, watchAccount, type AccountStatus } from "../status.ts";

// The account as the program announces it (`account:changed`), with the way out of it: signing out
// is offered whenever the account is not signed out, and is the only way out of a locked account
// (a session file the program could not read, or a sign-out still owed).

export function renderAccount(container: HTMLElement): void {
  container.replaceChildren();
  const card = document.createElement("section");
  card.className = "card account";
  const title = document.createElement("h2");
  title.textContent = t("account.title");
  const state = document.createElement("p");
  state.id = "account-state";
  const signOut = document.createElement("button");
  signOut.id = "account-sign-out";
  signOut.type = "button";
  signOut.textContent = t("account.sign_out");
  signOut.hidden = true;
  const message = document.createElement("p");
  message.id = "account-message";
  message.setAttribute("role", "status");
  card.append(title, state, signOut, message);
  container.append(card);
  if (!inDesktop()) {
    state.textContent = t("about.outside");
    return;
  }

  const show = (status: AccountStatus | null) => {
    if (!status) {
      state.textContent = t("account.state.unknown");
      signOut.hidden = true;
      return;
    }
    const text = t(`account.state.${status.state}`);
    state.textContent = status.email ? `${text} — ${status.email}` : text;
    state.dataset.state = status.state;
    signOut.hidden = status.state === "signed_out";
  };
  show(null);
  signOut.addEventListener("click", () => {
    message.textContent = "";
    void whileBusy(signOut, async () => {
      try {
        publishAccount(await invoke<AccountStatus>("cloud_logout"));
      } catch (error) {
        message.textContent = refusalText(error);
      }
    });
  });
  watchAccount(show);
}
