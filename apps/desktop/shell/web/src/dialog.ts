import { t } from "./i18n.ts";
import { invoke } from "./ipc.ts";

// The program's own questions: a dialog of the desktop program (the window shell's dialog plugin,
// whose one `message` command serves asks and confirms alike), never the web engine's
// confirm(), which is titled with the page's address and offers only OK and Cancel. The action is
// named on its button; Cancel is the dialog's default, so Enter or Escape leaves things as they
// were. True only when the action's button was pressed; closing the dialog declines.
export async function ask(message: string, { title = t("app.title"), action }: { title?: string; action: string }): Promise<boolean> {
  const pressed = await invoke<string>("plugin:dialog|message", {
    message,
    title,
    kind: "warning",
    buttons: "OkCancel",
    okButtonLabel: action,
    cancelButtonLabel: t("dialog.cancel"),
  });
  return pressed === action;
}
