import "./styles.css";

import { languages, t, useLanguage, type LanguageCode } from "./i18n.ts";
import { inDesktop, invoke } from "./ipc.ts";
import { readStored, writeStored } from "./storage.ts";
import { renderAbout } from "./screens/about.ts";
import { renderAccount } from "./screens/account.ts";
import { renderDataSettings } from "./screens/data_settings.ts";
import { renderDevice } from "./screens/device.ts";
import { renderSignin } from "./screens/signin.ts";

type ThemeChoice = "dark" | "light" | "system";

function applyTheme(choice: ThemeChoice): void {
  let theme = choice;
  if (theme === "system") {
    try {
      theme = window.matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark";
    } catch {
      theme = "dark";
    }
  }
  document.documentElement.setAttribute("data-theme", theme === "light" ? "light" : "dark");
}

function storedTheme(): ThemeChoice {
  const stored = readStored("zelk-theme");
  return stored === "dark" || stored === "light" ? stored : "system";
}

function renderThemePicker(container: HTMLElement, rerender: () => void): void {
  const label = document.createElement("label");
  label.textContent = t("settings.theme");
  const select = document.createElement("select");
  select.id = "theme-choice";
  for (const choice of ["dark", "light", "system"] as const) {
    const option = document.createElement("option");
    option.value = choice;
    option.textContent = t(`settings.theme.${choice}`);
    select.append(option);
  }
  select.value = storedTheme();
  select.addEventListener("change", async () => {
    const choice = select.value as ThemeChoice;
    writeStored("zelk-theme", choice);
    applyTheme(choice);
    // The stored setting drives the window's own theme as well; the page keeps its copy in local
    // storage so the entry page can paint in the right theme before any script runs.
    if (inDesktop()) {
      try {
        await invoke("settings_set", { patch: { theme: choice } });
      } catch (error) {
        console.warn("theme not saved", error);
      }
    }
    rerender();
  });
  label.append(select);
  container.append(label);
}

async function renderLanguagePicker(container: HTMLElement, onPick: (code: LanguageCode) => void): Promise<void> {
  const row = document.createElement("div");
  row.className = "languages";
  row.setAttribute("aria-label", t("settings.language"));
  container.append(row);
  const { flagUrls } = await import("./flag-urls.ts");
  for (const language of languages) {
    const button = document.createElement("button");
    button.type = "button";
    button.dataset.language = language.code;
    button.title = language.name;
    const flag = document.createElement("img");
    flag.src = flagUrls[language.flag] ?? "";
    flag.alt = "";
    button.append(flag, document.createTextNode(language.name));
    button.addEventListener("click", () => onPick(language.code));
    row.append(button);
  }
}

function render(root: HTMLElement): void {
  root.replaceChildren();
  const header = document.createElement("header");
  const title = document.createElement("h1");
  title.textContent = t("app.title");
  const tagline = document.createElement("p");
  tagline.className = "tagline";
  tagline.textContent = t("app.tagline");
  header.append(title, tagline);

  const main = document.createElement("main");
  const about = document.createElement("div");
  renderAbout(about);
  const settings = document.createElement("section");
  settings.className = "card settings";
  renderThemePicker(settings, () => render(root));
  void renderLanguagePicker(settings, (code) => {
    void useLanguage(code).then(() => render(root));
  });
  const data = document.createElement("div");
  renderDataSettings(data);
  const signin = document.createElement("div");
  renderSignin(signin);
  const account = document.createElement("div");
  renderAccount(account);
  const device = document.createElement("div");
  renderDevice(device);
  main.append(about, signin, account, device, settings, data);
  root.append(header, main);
}

const root = document.getElementById("root");
if (root) render(root);
