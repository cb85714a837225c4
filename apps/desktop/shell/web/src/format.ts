// Dates, times and sizes in the language on show and the user's time zone.

function language(): string {
  return document.documentElement.lang || "en";
}

// A moment the program gives as an RFC 3339 text, as a date and time of the user's clock; a text
// that is not one is shown as it came.
export function formatDateTime(text: string): string {
  const when = new Date(text);
  if (!text || Number.isNaN(when.getTime())) return text;
  return new Intl.DateTimeFormat(language(), { dateStyle: "medium", timeStyle: "short" }).format(when);
}

export function formatDate(text: string): string {
  const when = new Date(text);
  if (!text || Number.isNaN(when.getTime())) return text;
  return new Intl.DateTimeFormat(language(), { dateStyle: "medium" }).format(when);
}

// A count of bytes in the largest unit that keeps it at one or more, in the language's digits
// and unit names (decimal units, as the desktop's file manager shows them).
export function formatBytes(total: number): string {
  const units = ["byte", "kilobyte", "megabyte", "gigabyte", "terabyte"] as const;
  let value = total;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return new Intl.NumberFormat(language(), {
    style: "unit",
    unit: units[unit],
    unitDisplay: unit === 0 ? "long" : "short",
    maximumFractionDigits: unit === 0 ? 0 : 1,
  }).format(value);
}
