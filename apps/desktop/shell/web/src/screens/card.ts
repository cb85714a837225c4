import { t } from "../i18n.ts";
import { inDesktop } from "../ipc.ts";

// A screen's card: a titled section put into `container` in place of what it held. Outside the
// desktop program the card only says so, and none is returned: the screen has nothing to show.
export function openCard(container: HTMLElement, className: string, titleKey: string): HTMLElement | null {
  container.replaceChildren();
  const card = document.createElement("section");
  card.className = `card ${className}`;
  const title = document.createElement("h2");
  title.textContent = t(titleKey);
  card.append(title);
  container.append(card);
  if (inDesktop()) return card;
  const outside = document.createElement("p");
  outside.textContent = t("about.outside");
  card.append(outside);
  return null;
}

export function button(id: string, key: string, type: "button" | "submit" = "button"): HTMLButtonElement {
  const b = document.createElement("button");
  b.type = type;
  if (id) b.id = id;
  b.textContent = t(key);
  return b;
}

// A line that tells the outcome of a screen's work; empty lines take no room.
export function messageLine(id: string): HTMLElement {
  const line = document.createElement("p");
  line.id = id;
  line.className = "message";
  line.setAttribute("role", "status");
  return line;
}

// Enter in any of `fields` runs the card's main action, as a form's default button would.
export function enterRuns(fields: HTMLInputElement[], action: HTMLButtonElement): void {
  for (const field of fields) {
    field.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" || event.isComposing || event.shiftKey || event.ctrlKey || event.altKey) return;
      event.preventDefault();
      if (!action.disabled && !action.hidden) action.click();
    });
  }
}

// A text put on the clipboard from a click; false when the clipboard refused it.
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // A web view without the asynchronous clipboard still copies a selection.
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.append(area);
    area.select();
    const done = document.execCommand("copy");
    area.remove();
    return done;
  }
}

// A text field wide enough for its whole placeholder (in any language), never wider than its card.
export function fitPlaceholder(input: HTMLInputElement): HTMLInputElement {
  input.size = Math.max(20, [...input.placeholder].length + 4);
  return input;
}
