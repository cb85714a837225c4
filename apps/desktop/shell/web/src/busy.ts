// Long work on a control: while `work` runs, the controls are disabled and marked busy (the style
// sheet draws the spinner); they come back as they were when it ends, whatever its outcome.
export async function whileBusy<T>(controls: HTMLButtonElement | HTMLButtonElement[], work: () => Promise<T>): Promise<T> {
  const list = Array.isArray(controls) ? controls : [controls];
  const before = list.map((c) => c.disabled);
  for (const c of list) c.disabled = true;
  if (list[0]) list[0].setAttribute("aria-busy", "true");
  try {
    return await work();
  } finally {
    list.forEach((c, i) => (c.disabled = before[i] ?? false));
    list[0]?.removeAttribute("aria-busy");
  }
}
