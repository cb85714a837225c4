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
