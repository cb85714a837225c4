import { t } from "../i18n.ts";
import { inDesktop, invoke, listen, refusalText } from "../ipc.ts";

// The account as the program announces it (`account:changed`), with the way out of it: signing out
// is offered whenever the account is not signed out, and is the only way out of a locked account
// (a session file the program could not read, or a sign-out still owed).

interface AccountStatus {
  state: string;
  email?: string | null;
  reason?: string | null;
}

let stopListening: Promise<() => Promise<void>> | null = null;
let last: AccountStatus | null = null;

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
    last = status;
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
  show(last);
  signOut.addEventListener("click", async () => {
    signOut.disabled = true;
    message.textContent = "";
    try {
      show(await invoke<AccountStatus>("cloud_logout"));
    } catch (error) {
      message.textContent = refusalText(error);
    } finally {
      signOut.disabled = false;
    }
  });
  if (stopListening) void stopListening.then((stop) => stop()).catch(() => {});
  stopListening = listen<AccountStatus>("account:changed", (event) => show(event.payload));
}
