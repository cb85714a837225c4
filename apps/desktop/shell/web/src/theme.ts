import { inDesktop, invoke } from "./ipc.ts";
import { readStored } from "./storage.ts";

// The page's light or dark theme. The page paints itself from `data-theme` on the root element,
// and the style sheet sets the root's CSS `color-scheme` from the same attribute, so the form
// controls the engine draws (selects, check boxes, scroll bars) are always in the page's scheme,
// never in the desktop's when the two differ. Under "system" the page takes the desktop's scheme
// as the engine reports it (`prefers-color-scheme`, which follows the program's own light or dark
// decision) and follows it whenever the desktop changes while the program runs.
//
// The entry page's first script (index.html) sets the attribute from the stored choice before
// the first paint; `followTheme` takes over from there.

export type ThemeChoice = "dark" | "light" | "system";
export type AppliedTheme = "dark" | "light";

const LIGHT_QUERY = "(prefers-color-scheme: light)";

let choice: ThemeChoice = "system";
let desktop: MediaQueryList | null = null;

export function storedTheme(): ThemeChoice {
  const stored = readStored("zelk-theme");
  return stored === "dark" || stored === "light" ? stored : "system";
}

function desktopTheme(): AppliedTheme {
  return desktop?.matches ? "light" : "dark";
}

// The page's colours for the window's own caption and border, as "#rrggbb".
function chromeColors(): { caption: string; border: string } {
  const style = getComputedStyle(document.documentElement);
  return { caption: style.getPropertyValue("--card").trim(), border: style.getPropertyValue("--border").trim() };
}

// Tells the window the theme the page now shows.
export async function announceTheme(applied: AppliedTheme): Promise<void> {
  if (inDesktop()) await invoke("set_window_theme", { theme: applied, chrome: chromeColors() });
}

// Shows `next` and keeps showing it: under "system" every later change of the desktop's scheme
// repaints the page and its controls.
export function applyTheme(next: ThemeChoice): AppliedTheme {
  choice = next;
  const applied = next === "system" ? desktopTheme() : next;
  document.documentElement.setAttribute("data-theme", applied);
  return applied;
}

function onDesktopChange(): void {
  if (choice !== "system") return;
  const applied = applyTheme("system");
  announceTheme(applied).catch((error: unknown) => console.warn("window theme not set", error));
}

// Starts from the stored choice and listens to the desktop's scheme for the rest of the run.
export function followTheme(): void {
  if (!desktop) {
    try {
      desktop = window.matchMedia(LIGHT_QUERY);
      desktop.addEventListener("change", onDesktopChange);
    } catch {
      desktop = null;
    }
  }
  applyTheme(storedTheme());
}
