import { t } from "./i18n.ts";
import { invoke } from "./ipc.ts";

// Asks before an action that cannot be undone, in the program's own dialog (the window shell's
// message dialog, never the web engine's confirm): the question, and the action itself on the
// accepting button beside "Cancel". True only when that button was pressed; closing the dialog
// declines.
export async function ask(question: string, action: string, title = t("app.title")): Promise<boolean> {
  const pressed = await invoke<string>("plugin:dialog|message", {
    message: question,
    title,
    kind: "warning",
    buttons: { OkCancelCustom: [action, t("dialog.cancel")] },
  });
  return pressed === action;
}
