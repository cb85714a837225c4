import "./styles.css";

import { languages, t, useLanguage, type LanguageCode } from "./i18n.ts";
import { inDesktop, invoke } from "./ipc.ts";
import { writeStored } from "./storage.ts";
import { renderFrame, type Screen } from "./frame.ts";
import { startStatus } from "./status.ts";
import { openLinksOutside } from "./links.ts";
import { announceTheme, applyTheme, followTheme, storedTheme, type ThemeChoice } from "./theme.ts";
import { renderAbout } from "./screens/about.ts";
import { renderAccount } from "./screens/account.ts";
import { hideAutomationToken, renderAutomation } from "./screens/automation.ts";
import { renderService } from "./screens/service.ts";
import { renderAccountSettings } from "./screens/account_settings.ts";
import { renderDataSettings } from "./screens/data_settings.ts";
import { renderDevice } from "./screens/device.ts";
import { renderSignin } from "./screens/signin.ts";
import { renderWorkspace } from "./screens/workspace.ts";
import { renderSyncKeys } from "./screens/sync_keys.ts";
import { renderUpdates } from "./screens/updates.ts";

function renderThemePicker(container: HTMLElement): void {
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
    const applied = applyTheme(choice);
    // The stored setting drives the window's own theme as well; the page keeps its copy in local
    // storage so the entry page can paint in the right theme before any script runs.
    if (inDesktop()) {
      try {
        await invoke("settings_set", { patch: { theme: choice } });
        await announceTheme(applied);
      } catch (error) {
        console.warn("theme not saved", error);
      }
    }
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

// The screens, in the navigation's order. Every screen is built at once and kept while another
// is on show, so its subscriptions and work under way go on; leaving one may clear what it shows.
function screens(rerender: () => void): Screen[] {
  const parts = (...renderers: ((container: HTMLElement) => void)[]) => (panel: HTMLElement) => {
    for (const render of renderers) {
      const part = document.createElement("div");
      render(part);
      panel.append(part);
    }
  };
  const settings = (container: HTMLElement) => {
    const card = document.createElement("section");
    card.className = "card settings";
    card.append(Object.assign(document.createElement("h2"), { textContent: t("nav.settings") }));
    renderThemePicker(card);
    void renderLanguagePicker(card, (code) => void pickLanguage(code, rerender));
    container.append(card);
  };
  return [
    { id: "account", label: "nav.account", render: parts(renderSignin, renderAccount, renderAccountSettings) },
    { id: "workspaces", label: "nav.workspaces", render: parts(renderWorkspace) },
    { id: "sync", label: "nav.sync", render: parts(renderSyncKeys) },
    { id: "automation", label: "nav.automation", render: parts(renderAutomation), leave: hideAutomationToken },
    { id: "device", label: "nav.device", render: parts(renderDevice) },
    { id: "service", label: "nav.service", render: parts(renderService) },
    { id: "settings", label: "nav.settings", render: parts(settings, renderDataSettings) },
    { id: "about", label: "nav.about", render: parts(renderAbout, renderUpdates) },
  ];
}

// The chosen language is kept in the settings, where the program's own dialogs read it too.
async function pickLanguage(code: LanguageCode, rerender: () => void): Promise<void> {
  await useLanguage(code);
  rerender();
  document.querySelector<HTMLButtonElement>(`button[data-language="${code}"]`)?.focus();
  if (inDesktop()) await invoke("settings_set", { patch: { locale: code } }).catch((e: unknown) => console.warn("language not saved", e));
}

// The language to start in: the stored choice, else the closest to the system's language.
function startLanguage(stored: string | null): LanguageCode {
  const codes = languages.map((l) => l.code as string);
  if (stored && codes.includes(stored)) return stored as LanguageCode;
  for (const wanted of navigator.languages ?? [navigator.language]) {
    const exact = codes.find((c) => c.toLowerCase() === wanted.toLowerCase());
    if (exact) return exact as LanguageCode;
    const primary = wanted.toLowerCase().split("-")[0];
    // Chinese of the traditional script is not what the simplified catalogue offers.
    if (primary === "zh" && /-(tw|hk|mo|hant)\b/i.test(wanted)) continue;
    const near = codes.find((c) => c.toLowerCase().split("-")[0] === primary);
    if (near) return near as LanguageCode;
  }
  return "en";
}

function render(root: HTMLElement): void {
  renderFrame(root, screens(() => render(root)));
}

async function start(root: HTMLElement): Promise<void> {
  followTheme();
  openLinksOutside();
  startStatus();
  let stored: string | null = null;
  if (inDesktop()) {
    stored = await invoke<{ locale: string }>("settings_get").then((s) => s.locale, () => null);
  }
  const language = startLanguage(stored);
  if (language !== "en") await useLanguage(language).catch(() => {});
  render(root);
}

const root = document.getElementById("root");
if (root) void start(root);
