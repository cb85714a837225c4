// Message catalogues: English is part of the main script; every other language is a module of
// its own, loaded only when it is chosen. Keys are dotted, their first segment naming the area;
// placeholders are names in braces.

export type Catalogue = Record<string, string>;

export const english: Catalogue = {
  "app.title": "Zelk",
  "app.tagline": "Isolated browser profiles for Zelk Browser",
  "about.title": "About",
  "about.version": "Version {version}",
  "about.version_loading": "Reading the version…",
  "about.version_failed": "The version could not be read: {error}",
  "about.outside": "Open this page in the Zelk desktop program to see its version.",
  "settings.theme": "Theme",
  "settings.theme.dark": "Dark",
  "settings.theme.light": "Light",
  "settings.theme.system": "System",
  "settings.language": "Language",
  "data.title": "Data and background service",
  "data.folder": "Data folder",
  "data.source": "Chosen by",
  "data.source.env": "the ZELK_HOME environment variable",
  "data.source.setting": "your setting",
  "data.source.default": "the default",
  "data.source.legacy": "an earlier version",
  "data.usage": "Space used",
  "data.usage_loading": "Measuring…",
  "data.new_placeholder": "New data folder, for example /home/you/ZelkData",
  "data.move": "Move my data to the new folder",
  "data.change": "Change folder",
  "data.changing": "Stopping the background service and changing the folder…",
  "data.changed": "The data folder is now {path}.",
  "telemetry.switch": "Send crash reports",
  "daemon.status": "Background service",
  "account.title": "Account",
  "account.sign_out": "Sign out",
  "account.state.unknown": "Checking the account…",
  "account.state.signed_out": "Signed out",
  "account.state.active": "Signed in",
  "account.state.suspended": "Suspended",
  "account.state.locked": "Locked: sign out to start again",
  "daemon.state.starting": "Starting",
  "daemon.state.running": "Running",
  "daemon.state.stopped": "Stopped",
  "daemon.state.failed": "Failed",
  "signin.title": "Account",
  "signin.begin": "Sign in",
  "signin.cancel": "Cancel",
  "signin.enter_code": "Confirm this code on the account page that opened in your browser:",
  "signin.account": "Signed in as {email}",
  "signin.signed_out": "Not signed in",
  "signin.status.idle": "",
  "signin.status.awaiting_browser": "Waiting for you to confirm in the browser…",
  "signin.status.finishing": "Signing in…",
  "signin.status.signed_in": "Signed in.",
  "signin.status.failed": "The sign-in did not finish.",
  "signin.problem.offline": "The cloud could not be reached. Check your network connection and try again.",
  "signin.problem.timed_out": "The code expired before it was confirmed. Sign in again for a new code.",
  "signin.problem.cancelled": "The sign-in was cancelled or declined in the browser.",
  "signin.problem.signed_out": "The account was signed out. Sign in again.",
  "signin.problem.cli_logout": "You signed out from the command line. Sign in again to use this computer.",
  "signin.problem.rate_limited": "Too many sign-in attempts. Wait a little and try again.",
  "signin.problem.device_limit": "This account has reached its limit of devices. Remove a device and try again.",
  "signin.problem.device_key_conflict": "This computer's device keys do not match the ones the account knows.",
  "signin.problem.device_kx_conflict": "This computer's key does not match the one the account registered for it.",
  "signin.problem.device_not_matched": "This computer could not be matched with a device of the account.",
  "signin.problem.daemon_update_required": "The background service must be updated before you can sign in.",
  "signin.problem.daemon_keys_unreadable": "The background service's device keys cannot be read.",
  "signin.problem.workspace": "The workspace is suspended.",
  "signin.problem.service_unavailable": "The background service is not available. Try again in a moment.",
  "signin.problem.unavailable": "The sign-in is not available right now. Try again later.",
  "device.title": "This device",
  "device.loading": "Reading…",
  "device.id": "Device id",
  "device.platform": "Platform",
  "device.keys_date": "Device keys made",
  "device.pin": "Saved device id",
  "device.pin.ok": "Intact",
  "device.pin.just_repaired": "Intact (repaired since the last sign-in)",
  "device.pin.damaged": "Damaged: it can be repaired",
  "device.pin.io_error": "It cannot be read right now",
  "device.pin.signout_owed": "Repaired, but the sign-out it needs is not finished",
  "device.repair": "Repair",
  "device.repairing": "Repairing the device id…",
  "device.repaired.kept": "The device id was repaired and you are still signed in.",
  "device.repaired.signed_out": "The device id was repaired. You were signed out: sign in again to go on.",
  "device.repaired.nothing": "Nothing needed repairing.",
  "device.repair_failed": "The device id was not repaired: {error}",
};

export const languages = [
  { code: "en", name: "English", flag: "us" },
  { code: "es-419", name: "Español (Latinoamérica)", flag: "mx" },
  { code: "pt-BR", name: "Português (Brasil)", flag: "br" },
  { code: "ru", name: "Русский", flag: "ru" },
  { code: "vi", name: "Tiếng Việt", flag: "vn" },
  { code: "zh-CN", name: "简体中文", flag: "cn" },
] as const;

export type LanguageCode = (typeof languages)[number]["code"];

const loaders: Record<Exclude<LanguageCode, "en">, () => Promise<{ default: Catalogue }>> = {
  "es-419": () => import("./locales/es-419.ts"),
  "pt-BR": () => import("./locales/pt-BR.ts"),
  ru: () => import("./locales/ru.ts"),
  vi: () => import("./locales/vi.ts"),
  "zh-CN": () => import("./locales/zh-CN.ts"),
};

let current: Catalogue = english;

export async function useLanguage(code: LanguageCode): Promise<void> {
  current = code === "en" ? english : { ...english, ...(await loaders[code]()).default };
  document.documentElement.lang = code;
}

export function t(key: string, values: Record<string, string> = {}): string {
  const text = current[key] ?? english[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => values[name] ?? whole);
}
