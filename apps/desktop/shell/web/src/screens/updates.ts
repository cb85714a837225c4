import { whileBusy } from "../busy.ts";
import { t } from "../i18n.ts";
import { invoke } from "../ipc.ts";
import { showRefusal } from "../refusal.ts";
import { button, openCard } from "./card.ts";

// Signed updates: check, the offered version with its notes, download of the verified package,
// and showing it in its folder for the user to install.

interface UpdateCheckReply {
  version: string;
  notes: string;
  action: "none" | "manual";
  channel: "stable" | "beta";
}

interface DownloadReply {
  version: string;
  file: string;
}

export function renderUpdates(container: HTMLElement): void {
  const card = openCard(container, "updates", "updates.title");
  if (!card) return;
  const check = button("update-check", "updates.check");
  const status = document.createElement("p");
  status.id = "update-status";
  status.setAttribute("role", "status");
  const offer = document.createElement("div");
  offer.id = "update-offer";
  card.append(check, status, offer);

  const showDownloaded = (saved: DownloadReply) => {
    const file = document.createElement("p");
    file.id = "update-file";
    file.textContent = t("updates.saved", { file: saved.file });
    const reveal = button("update-reveal", "updates.reveal");
    const manual = document.createElement("p");
    manual.id = "update-manual";
    manual.textContent = t("updates.manual");
    reveal.addEventListener("click", () =>
      void whileBusy(reveal, async () => {
        status.textContent = t("updates.revealing");
        try {
          await invoke("update_reveal_signed");
          status.textContent = t("updates.revealed");
        } catch (error) {
          showRefusal(status, error);
        }
      }));
    // The installation stops the background service first, so that nothing of it runs while its
    // files are replaced; where the program cannot install by itself, the user is told to install
    // the package now, with the service stopped.
    const install = button("update-install", "updates.install");
    install.addEventListener("click", () =>
      void whileBusy([install, reveal, check], async () => {
        status.textContent = t("updates.installing");
        try {
          await invoke<string>("prepare_for_update");
          await invoke<null>("update_install_signed");
          await invoke("plugin:process|restart");
        } catch (error) {
          if (error === "Linux installation is manual") status.textContent = t("updates.install_manual");
          else showRefusal(status, error);
        }
      }));
    offer.append(file, reveal, install, manual);
  };

  const showOffer = (reply: UpdateCheckReply) => {
    offer.replaceChildren();
    if (reply.action === "none") {
      status.textContent = t("updates.current", { version: reply.version });
      return;
    }
    status.textContent = t("updates.available", { version: reply.version });
    const version = document.createElement("h3");
    version.id = "update-version";
    version.textContent = reply.channel === "beta" ? t("updates.version_beta", { version: reply.version })
                                                   : t("updates.version", { version: reply.version });
    const notes = document.createElement("p");
    notes.id = "update-notes";
    notes.className = "notes";
    notes.textContent = reply.notes;
    const download = button("update-download", "updates.download");
    download.addEventListener("click", () =>
      void whileBusy([download, check], async () => {
        status.textContent = t("updates.downloading");
        try {
          const saved = await invoke<DownloadReply>("update_download_signed");
          status.textContent = t("updates.downloaded", { version: saved.version });
          download.remove();
          showDownloaded(saved);
        } catch (error) {
          showRefusal(status, error);
        }
      }));
    offer.append(version, notes, download);
  };

  check.addEventListener("click", () =>
    void whileBusy(check, async () => {
      status.textContent = t("updates.checking");
      offer.replaceChildren();
      try {
        showOffer(await invoke<UpdateCheckReply>("update_check_signed"));
      } catch (error) {
        showRefusal(status, error);
      }
    }));
}
