import { whileBusy } from "../busy.ts";
import { t } from "../i18n.ts";
import { invoke } from "../ipc.ts";
import { showRefusal, showWords } from "../refusal.ts";
import { publishDaemon, watchDaemon, type DaemonStatus } from "../status.ts";
import { describeStatus } from "./data_settings.ts";
import { button, copyText, messageLine, openCard } from "./card.ts";

// The background service: its status, where it is and whether Zelk can reach it, a restart, and
// the diagnostics of the installed service and the data folder with a report to copy.

interface ConnectionInfo {
  base_url: string;
  connected: boolean;
  version?: string;
  generation: number;
}

interface Check {
  id: "payload" | "version" | "data_home";
  ok: boolean;
  code?: string;
  detail?: string;
}

interface Diagnostics {
  checks: Check[];
  report: string;
}

function row(card: HTMLElement, labelKey: string, id: string): HTMLElement {
  const line = document.createElement("div");
  line.className = "row";
  const label = document.createElement("span");
  label.className = "label";
  label.textContent = t(labelKey);
  const value = document.createElement("span");
  value.id = id;
  line.append(label, value);
  card.append(line);
  return value;
}

export function renderService(container: HTMLElement): void {
  const card = openCard(container, "service", "service.title");
  if (!card) return;
  const state = row(card, "service.state", "service-state");
  const address = row(card, "service.address", "service-address");
  const connected = row(card, "service.connected", "service-connected");
  const version = row(card, "service.version", "service-version");
  const generation = row(card, "service.generation", "service-generation");
  const actions = document.createElement("div");
  actions.className = "actions";
  const check = button("service-check", "service.check");
  const restart = button("service-restart", "service.restart");
  actions.append(check, restart);
  const said = messageLine("service-message");
  card.append(actions, said);

  const diagnostics = document.createElement("div");
  diagnostics.className = "service-diagnostics";
  const heading = document.createElement("h3");
  heading.textContent = t("service.diagnostics");
  const run = button("service-diagnostics", "service.diagnostics.run");
  const checks = document.createElement("ul");
  checks.id = "service-checks";
  const reportLabel = document.createElement("label");
  reportLabel.textContent = t("service.diagnostics.report");
  const report = document.createElement("textarea");
  report.id = "service-report";
  report.readOnly = true;
  report.rows = 8;
  report.spellcheck = false;
  report.hidden = true;
  reportLabel.append(report);
  reportLabel.hidden = true;
  const copyReport = button("service-report-copy", "service.diagnostics.copy");
  copyReport.hidden = true;
  const copiedReport = messageLine("service-report-copied");
  const diagnosed = messageLine("service-diagnostics-message");
  diagnostics.append(heading, run, diagnosed, checks, reportLabel, copyReport, copiedReport);
  card.append(diagnostics);

  const say = (text: string, outcome: string, detail = "") => {
    showWords(said, text, detail);
    said.dataset.outcome = outcome;
  };
  const readConnection = async (): Promise<ConnectionInfo | null> => {
    try {
      const info = await invoke<ConnectionInfo>("daemon_connection");
      address.textContent = info.base_url;
      connected.textContent = t(info.connected ? "service.connected.yes" : "service.connected.no");
      connected.dataset.connected = String(info.connected);
      version.textContent = info.version ?? "—";
      generation.textContent = String(info.generation);
      return info;
    } catch (error) {
      showRefusal(said, error);
      said.dataset.outcome = "refused";
      return null;
    }
  };

  // Every status change may move the service or its credentials: the connection is read again
  // then, never on a timer.
  let read = false;
  watchDaemon((status: DaemonStatus) => {
    state.textContent = describeStatus(status);
    state.dataset.state = status.state;
    read = true;
    void readConnection();
  });
  if (!read) void readConnection();

  check.addEventListener("click", () =>
    void whileBusy(check, async () => {
      say(t("service.checking"), "pending");
      const info = await readConnection();
      // The answer stays on screen until the next check or restart.
      if (info) say(t(info.connected ? "service.check.reachable" : "service.check.unreachable", { address: info.base_url }),
        info.connected ? "done" : "refused");
    }));

  restart.addEventListener("click", () =>
    void whileBusy([restart, check], async () => {
      say(t("service.restarting"), "pending");
      try {
        const status = await invoke<DaemonStatus>("daemon_restart");
        publishDaemon(status);
        // A refused restart comes back inside the status, with the program's message.
        if (status.state === "failed") say(t("service.restart_refused"), "refused", [status.message, status.code].filter(Boolean).join(" — "));
        else say(t("service.restarted"), "done");
      } catch (error) {
        showRefusal(said, error);
        said.dataset.outcome = "refused";
      }
    }));

  run.addEventListener("click", () =>
    void whileBusy(run, async () => {
      diagnosed.textContent = t("service.diagnostics.running");
      diagnosed.dataset.outcome = "pending";
      try {
        const result = await invoke<Diagnostics>("runtime_diagnostics");
        checks.replaceChildren(...result.checks.map((c) => {
          const item = document.createElement("li");
          item.dataset.id = c.id;
          item.dataset.ok = String(c.ok);
          const verdict = t(c.ok ? "service.check.ok" : "service.check.failed");
          const extra = [c.code, c.detail].filter(Boolean).join(": ");
          item.textContent = `${t(`service.check.${c.id}`)}: ${verdict}${extra ? ` — ${extra}` : ""}`;
          return item;
        }));
        report.value = result.report;
        report.hidden = false;
        reportLabel.hidden = false;
        copyReport.hidden = false;
        copiedReport.textContent = "";
        diagnosed.textContent = t("service.diagnostics.done");
        diagnosed.dataset.outcome = "done";
      } catch (error) {
        showRefusal(diagnosed, error);
        diagnosed.dataset.outcome = "refused";
      }
    }));
  copyReport.addEventListener("click", () =>
    void copyText(report.value).then((done) => {
      copiedReport.textContent = t(done ? "service.diagnostics.copied" : "automation.error.clipboard");
      copiedReport.dataset.outcome = done ? "done" : "refused";
    }));
}
