// A command's refusal in the user's words. The program refuses with a `CommandError` object
// ({code, message}), a bare code ("automation.offline") or a fixed sentence of its own ("signed
// out", "cannot open …: …"); whatever the screen, the page says what happened and what to do next
// from the catalogue, and the program's code or text follows in small print for support, never
// alone.

import { hasText, t } from "./i18n.ts";

export interface Refusal {
  // The catalogue's sentence.
  text: string;
  // The program's own code or text, for support; empty when it adds nothing to `text`.
  detail: string;
  // The catalogue key behind `text`.
  key: string;
}

// Fixed sentences of the program, and the catalogue sentence that stands for each.
const EXACT: Record<string, string> = {
  "daemon connection changed; retry after the daemon reconnects": "refusal.text.daemon_changed",
  "Linux installation is manual": "refusal.text.install_manual",
  "no verified update is pending": "refusal.text.no_update",
  "no verified update is ready to install": "refusal.text.not_downloaded",
  "download the verified package first": "refusal.text.not_downloaded",
  "verified package is missing": "refusal.text.package_missing",
  "installer size or digest differs from signed release": "refusal.text.package_changed",
  "cannot reveal the verified package folder": "refusal.text.reveal_failed",
  "test events are only available in debug builds": "refusal.text.telemetry_debug",
  "crash reports are off": "refusal.text.telemetry_off",
  "nothing to open": "refusal.text.nothing_to_open",
  "signed out": "refusal.auth.signed_out",
  "local sign-out is pending": "refusal.sign_out_pending",
  "choose a folder first": "refusal.data.choose_folder",
  "the new data folder must be an absolute path": "refusal.data.absolute",
  "that is already the data folder": "refusal.data.same",
  "the new data folder cannot be inside the current one": "refusal.data.inside",
  "the new data folder cannot contain the current one": "refusal.data.contains",
  "the daemon was not started by this app; stop it first, then change the folder": "refusal.data.foreign_daemon",
  "the supervised daemon could not be stopped; the data folder was not changed": "refusal.data.stop_failed",
  "this recovery file does not open the current sync key": "refusal.sync.rotation_refused",
  "the replacement recovery file must be a different file with a different code": "refusal.sync.same_file",
  "this recovery file already holds an earlier recovery code, which the reset retires; choose a new file name": "refusal.sync.retired_file",
  "the reset could not note the recovery file it made, so nothing was sent; choose a new file name to retry": "refusal.sync.reset_unnoted",
  "the reset's record of the recovery files it made could not be read, so this file was not used; keep it, and choose a new file name to retry": "refusal.sync.reset_record_unreadable",
  "workspace_id is required": "refusal.workspace.choose",
  "token must be 43 base64url characters": "refusal.workspace.ownership_token",
  "expected_workspace_id must be a canonical UUID": "refusal.workspace.ownership_workspace",
  // The recovery-file checks: plain mistakes in choosing where a recovery file goes or which one
  // to use, each with what to choose instead.
  "the recovery file could not be created safely": "refusal.sync.file.not_created",
  "the recovery file could not be written durably": "refusal.sync.file.not_written",
  "the selected recovery file folder is unavailable": "refusal.sync.file.folder_missing",
  "the selected recovery file folder is unsafe": "refusal.sync.file.folder_not_folder",
  "the selected recovery file folder has unsafe permissions": "refusal.sync.file.folder_unsafe",
  "the selected recovery file path is unsafe": "refusal.sync.file.unsafe_path",
  "the selected recovery file is not a local file": "refusal.sync.file.not_local",
  "the selected recovery file does not exist": "refusal.sync.file.missing",
  "the selected recovery file cannot be opened safely": "refusal.sync.file.not_openable",
  "the selected recovery file is not a safe regular file": "refusal.sync.file.not_regular",
  "the selected recovery file has unsafe ownership or permissions": "refusal.sync.file.unsafe",
  "the selected recovery file cannot be inspected safely": "refusal.sync.file.unreadable",
  "the selected recovery file cannot be read": "refusal.sync.file.unreadable",
  "the selected file does not contain a canonical Zelk recovery code": "refusal.sync.file.not_code",
};

// Sentences that carry a detail of their own (a path, a cause): matched by how they begin.
const LEADING: [string, string][] = [
  ["cannot open ", "refusal.open_failed"],
  ["release metadata unavailable", "refusal.release_metadata"],
  ["the workspace request was ambiguous", "refusal.workspace.reconciliation_required"],
  ["sync key setup did not complete", "refusal.sync.setup_incomplete"],
  ["sync recovery did not complete", "refusal.sync.recovery_incomplete"],
  ["sync lock did not complete", "refusal.sync.lock_incomplete"],
  ["cannot create ", "refusal.files"],
  ["cannot copy ", "refusal.files"],
  ["cannot read ", "refusal.files"],
  ["cannot remove ", "refusal.files"],
  ["copy task failed", "refusal.files"],
];

// Sentences that name a path first: matched by how they end.
const TRAILING: [string, string][] = [
  [" is not empty; choose an empty or new folder", "refusal.data.not_empty"],
  [" is a file, not a folder", "refusal.data.is_file"],
];

// Codes whose own sentence is the catalogue's under another name.
const CODE_KEYS: Record<string, string> = {
  "workspace.reconciliation_required": "refusal.workspace.reconciliation_required",
  "workspace.daemon_unavailable": "refusal.daemon.unavailable",
  "sync.vault_unavailable": "refusal.keyring.unavailable",
  "sync.vault_locked": "refusal.keyring.locked",
  "sync.vault_not_loaded": "refusal.sync.locked",
};

function keyForCode(code: string): string | null {
  // The automation commands refuse with their bare codes, worded in the automation area.
  if (code.startsWith("automation.")) {
    const key = `automation.error.${code.slice("automation.".length)}`;
    return hasText(key) ? key : null;
  }
  const mapped = CODE_KEYS[code];
  if (mapped) return mapped;
  return hasText(`refusal.${code}`) ? `refusal.${code}` : null;
}

function keyForText(text: string): string | null {
  const exact = EXACT[text];
  if (exact) return exact;
  for (const [start, key] of LEADING) {
    if (text.startsWith(start)) return key;
  }
  for (const [end, key] of TRAILING) {
    if (text.endsWith(end)) return key;
  }
  return null;
}

export function describeRefusal(error: unknown): Refusal {
  if (typeof error === "string") {
    const key = keyForText(error) ?? keyForCode(error);
    if (key) return { text: t(key), detail: EXACT[error] ? "" : error, key };
    return { text: t("refusal.unknown"), detail: error, key: "refusal.unknown" };
  }
  if (error && typeof error === "object" && "code" in error) {
    const code = String((error as { code: unknown }).code ?? "");
    const message = "message" in error ? String((error as { message: unknown }).message ?? "") : "";
    // A code shared by several refusals ("unauthorized") is told apart by the program's sentence.
    const key = keyForText(message) ?? keyForCode(code) ?? "refusal.unknown";
    const detail = message && message !== code ? `${message} (${code})` : code;
    return { text: t(key), detail, key };
  }
  const detail = error instanceof Error ? error.message : error === undefined ? "" : JSON.stringify(error);
  return { text: t("refusal.unknown"), detail: detail ?? "", key: "refusal.unknown" };
}

// The catalogue's sentence alone, for a screen that puts it into a sentence of its own.
export function refusalText(error: unknown): string {
  return describeRefusal(error).text;
}

// Puts the refusal into `line`: the sentence, then the program's code or text in small print.
export function showRefusal(line: HTMLElement, error: unknown): Refusal {
  const refusal = describeRefusal(error);
  showWords(line, refusal.text, refusal.detail);
  line.dataset.refusal = refusal.key;
  return refusal;
}

// A sentence with the program's detail after it in small print (none when empty).
export function showWords(line: HTMLElement, text: string, detail = ""): void {
  line.replaceChildren(document.createTextNode(text));
  delete line.dataset.refusal;
  if (!detail) return;
  const small = document.createElement("small");
  small.className = "refusal-detail";
  small.textContent = detail;
  line.append(" ", small);
}
