import { t } from "../i18n.ts";
import { follow, invoke } from "../ipc.ts";
import { showRefusal, showWords } from "../refusal.ts";
import { watchAccount, type AccountStatus } from "../status.ts";
import { button, copyText, openCard } from "./card.ts";

// Browser sign-in: the "Sign in" button, the user code and the address to confirm it at while the
// program waits for the browser, "Cancel", the problem in words when an attempt fails, and the
// signed-in account from the account status the program publishes.

interface BrowserAuthStatus {
  status: "idle" | "awaiting_browser" | "finishing" | "signed_in" | "failed";
  user_code: string | null;
  verification_uri: string | null;
  expires_at: string | null;
  problem: string | null;
  attempt_id: string | null;
  // Present (true) when no browser could be opened for this attempt.
  browser_failed?: boolean;
}

// The subscription of the screen on display; a re-render ends the previous one.
let stopListening: Promise<() => Promise<void>> | null = null;

export function renderSignin(container: HTMLElement): void {
  const card = openCard(container, "signin", "signin.title");
  if (!card) return;

  const account = document.createElement("p");
  account.id = "signin-account";
  const state = document.createElement("p");
  state.id = "signin-state";
  state.setAttribute("role", "status");
  const waiting = document.createElement("div");
  waiting.className = "signin-waiting";
  const code = document.createElement("code");
  code.id = "signin-code";
  const address = document.createElement("a");
  address.id = "signin-address";
  address.rel = "noreferrer";
  const hint = document.createElement("p");
  hint.id = "signin-hint";
  hint.textContent = t("signin.enter_code");
  // Where no browser could be opened, the code and the address are there to copy.
  const copies = document.createElement("div");
  copies.className = "actions";
  const copyCode = button("signin-copy-code", "signin.copy_code");
  const copyAddress = button("signin-copy-address", "signin.copy_address");
  const copied = document.createElement("p");
  copied.id = "signin-copied";
  copied.className = "message";
  copied.setAttribute("role", "status");
  copies.append(copyCode, copyAddress);
  waiting.append(hint, code, address, copies, copied);
  const problem = document.createElement("p");
  problem.id = "signin-problem";
  problem.className = "problem";
  const begin = document.createElement("button");
  begin.id = "signin-begin";
  begin.type = "button";
  begin.textContent = t("signin.begin");
  const cancel = document.createElement("button");
  cancel.id = "signin-cancel";
  cancel.type = "button";
  cancel.textContent = t("signin.cancel");
  card.append(account, state, waiting, problem, begin, cancel);

  let signedIn = false;
  let running = false;
  // The last attempt's status, and whether the account is signed in now: an attempt that signed in
  // says so only while the account still is (a sign-out or this computer's removal ends it
  // without a new attempt).
  let last: BrowserAuthStatus | null = null;
  let accountActive = false;
  const stateText = () =>
    !last || (last.status === "signed_in" && !accountActive) ? "" : t(`signin.status.${last.status}`);
  const show = (s: BrowserAuthStatus) => {
    last = s;
    card.dataset.status = s.status;
    state.textContent = stateText();
    const awaiting = s.status === "awaiting_browser" && s.user_code !== null;
    waiting.hidden = !awaiting;
    code.textContent = awaiting ? s.user_code : "";
    address.textContent = awaiting ? s.verification_uri ?? "" : "";
    // Followed, the address opens in the browser with the code, as the sign-in itself opens it.
    address.href = awaiting && s.verification_uri ? `${s.verification_uri}#code=${encodeURIComponent(s.user_code ?? "")}` : "#";
    const noBrowser = awaiting && s.browser_failed === true;
    waiting.dataset.browser = noBrowser ? "failed" : "opened";
    hint.textContent = t(noBrowser ? "signin.browser_failed" : "signin.enter_code");
    copies.hidden = !noBrowser;
    if (!awaiting) copied.textContent = "";
    showWords(problem, s.status === "failed" && s.problem ? t(`signin.problem.${s.problem}`) : "");
    problem.dataset.problem = s.status === "failed" && s.problem ? s.problem : "";
    running = s.status === "awaiting_browser" || s.status === "finishing";
    begin.hidden = running || signedIn;
    cancel.hidden = !running;
  };
  const showAccount = (a: AccountStatus) => {
    // A locked account is not signed in, and no sign-in can start until its sign-out is made:
    // the account card below says why and offers that.
    const locked = a.state === "locked";
    signedIn = (a.state === "active" || a.state === "suspended") && !!a.email;
    accountActive = signedIn;
    state.textContent = stateText();
    account.textContent = locked ? t(a.email ? "signin.locked" : "signin.locked_unknown", { email: a.email ?? "" })
      : signedIn ? t("signin.account", { email: a.email ?? "" }) : t("signin.signed_out");
    account.dataset.email = signedIn ? a.email ?? "" : "";
    account.dataset.state = a.state;
    if (locked) signedIn = true;
    // Signed out again (here or by the daemon's own sign-out): "Sign in" is offered once more.
    begin.hidden = running || signedIn;
  };
  const failed = (error: unknown) => {
    showRefusal(problem, error);
  };
  const copy = (text: () => string) => async () => {
    copied.textContent = t((await copyText(text())) ? "signin.copied" : "automation.error.clipboard");
  };
  copyCode.addEventListener("click", () => void copy(() => code.textContent ?? "")());
  copyAddress.addEventListener("click", () => void copy(() => address.textContent ?? "")());


  begin.addEventListener("click", () => {
    invoke<BrowserAuthStatus>("browser_auth_begin").then(show, failed);
  });
  cancel.addEventListener("click", () => {
    invoke<BrowserAuthStatus>("browser_auth_cancel").then(show, failed);
  });

  if (stopListening) void stopListening.then((s) => s()).catch(() => {});
  stopListening = follow<BrowserAuthStatus>("browser-auth:changed", () => invoke<BrowserAuthStatus>("browser_auth_status"),
                                            show, failed);
  stopListening.catch(() => {});
  show({ status: "idle", user_code: null, verification_uri: null, expires_at: null, problem: null, attempt_id: null });
  account.textContent = t("signin.signed_out");
  watchAccount(showAccount);
}
