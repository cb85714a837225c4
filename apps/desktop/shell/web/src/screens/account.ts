import { whileBusy } from "../busy.ts";
import { t } from "../i18n.ts";
import { inDesktop, invoke } from "../ipc.ts";
import { describeRefusal, showRefusal, showWords } from "../refusal.ts";
import { publishAccount, watchAccount, type AccountStatus } from "../status.ts";

// The account as the program announces it (`account:changed`), with the way out of it: signing out
// is offered whenever the account is not signed out, and is the only way out of a locked account
// (a session file the program could not read, or a sign-out still owed). Signed out, the card
// stands aside: the sign-in card above says so and offers the way in.

// What a locked account is waiting for: a sign-out the account service has not confirmed yet (the
// session and its email are still there), or a session file that cannot be used at all.
function lockedText(status: AccountStatus): string {
  return status.email ? t("account.locked.signout_owed", { email: status.email }) : t("account.locked.unreadable");
}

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
  message.className = "message";
  message.setAttribute("role", "status");
  card.append(title, state, signOut, message);
  container.append(card);
  if (!inDesktop()) {
    state.textContent = t("about.outside");
    return;
  }

  let shown: AccountStatus | null = null;
  const show = (status: AccountStatus | null) => {
    shown = status;
    card.hidden = !status || status.state === "signed_out";
    card.dataset.state = status?.state ?? "unknown";
    if (!status) {
      state.textContent = t("account.state.unknown");
      signOut.hidden = true;
      return;
    }
    const text = t(`account.state.${status.state}`);
    state.textContent = status.state === "locked" ? lockedText(status) : status.email ? `${text} — ${status.email}` : text;
    state.dataset.state = status.state;
    signOut.hidden = status.state === "signed_out";
    // A sign-out the account service has not confirmed is tried again by Zelk; the user may try now.
    signOut.textContent = t(status.state === "locked" && status.email ? "account.retry_sign_out" : "account.sign_out");
    if (status.state === "signed_out") showWords(message, "");
  };
  show(null);
  signOut.addEventListener("click", () => {
    showWords(message, "");
    void whileBusy(signOut, async () => {
      try {
        publishAccount(await invoke<AccountStatus>("cloud_logout"));
      } catch (error) {
        // The session stays, locked, until the account service confirms the sign-out: say what is
        // kept and that it is tried again, not only that something failed.
        const refusal = describeRefusal(error);
        if (refusal.key === "refusal.auth.native.unavailable") {
          showWords(message, t("account.sign_out_unconfirmed"), refusal.detail);
          message.dataset.refusal = refusal.key;
        } else {
          showRefusal(message, error);
        }
        if (shown) show(shown);
      }
    });
  });
  watchAccount(show);
}
