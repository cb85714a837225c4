import { whileBusy } from "../busy.ts";
import { t } from "../i18n.ts";
import { inDesktop, invoke } from "../ipc.ts";
import { describeRefusal, showRefusal, showWords } from "../refusal.ts";
import { publishAccount, signOutUnconfirmable, watchAccount, type AccountStatus } from "../status.ts";

// The account as the program announces it (`account:changed`), with the way out of it: signing out
// is offered whenever the account is not signed out, and is the only way out of a locked account
// (a session file the program could not read, or a sign-out still owed). A sign-out the account
// service can never confirm (it no longer knows this computer or the session) is ended on this
// computer instead. Signed out, the card stands aside: the sign-in card above says so and offers
// the way in.

// What a locked account is waiting for: a sign-out the account service has not confirmed yet (the
// session and its email are still there), one it never will, or a session file that cannot be used
// at all.
function lockedText(status: AccountStatus): string {
  if (!status.email) return t("account.locked.unreadable");
  if (signOutUnconfirmable(status)) return t("account.locked.session_unknown", { email: status.email });
  return t("account.locked.signout_owed", { email: status.email });
}

function signOutLabel(status: AccountStatus): string {
  if (signOutUnconfirmable(status)) return t("account.end_sign_out_here");
  return t(status.state === "locked" && status.email ? "account.retry_sign_out" : "account.sign_out");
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
    // A sign-out the account service has not confirmed is tried again by Zelk; the user may try
    // now, or end one the service can never confirm on this computer.
    signOut.textContent = signOutLabel(status);
    signOut.dataset.action = signOutUnconfirmable(status) ? "end_here" : "sign_out";
    if (status.state === "signed_out") showWords(message, "");
  };
  show(null);
  signOut.addEventListener("click", () => {
    showWords(message, "");
    const command = signOutUnconfirmable(shown) ? "cloud_logout_local" : "cloud_logout";
    void whileBusy(signOut, async () => {
      try {
        publishAccount(await invoke<AccountStatus>(command));
      } catch (error) {
        // The session stays, locked, until the account service confirms the sign-out: say what is
        // kept and that it is tried again, or that the service no longer knows the session and
        // the sign-out can be ended here; not only that something failed.
        const refusal = describeRefusal(error);
        if (refusal.key === "refusal.auth.native.unavailable") {
          const words = signOutUnconfirmable(shown) ? "account.sign_out_session_unknown" : "account.sign_out_unconfirmed";
          showWords(message, t(words), refusal.detail);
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
