import { t } from "../i18n.ts";
import { inDesktop, invoke } from "../ipc.ts";

// The program's version, as the window shell reports it.
export function renderAbout(container: HTMLElement): void {
  container.replaceChildren();
  const card = document.createElement("section");
  card.className = "card";
  const title = document.createElement("h2");
  title.textContent = t("about.title");
  const tagline = document.createElement("p");
  tagline.className = "tagline";
  tagline.textContent = t("app.tagline");
  const version = document.createElement("p");
  version.id = "app-version";
  card.append(title, tagline, version);
  container.append(card);

  if (!inDesktop()) {
    version.textContent = t("about.outside");
    return;
  }
  version.textContent = t("about.version_loading");
  invoke<string>("plugin:app|version").then(
    (v) => {
      version.textContent = t("about.version", { version: v });
      version.dataset.version = v;
    },
    (error: unknown) => {
      version.textContent = t("about.version_failed", { error: String(error) });
    },
  );
}
