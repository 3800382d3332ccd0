// Starts what the page tests drive: the simulated Hiboutik back office and Supabase project, a
// real engine pointed at both with a private workspace and Chrome profile, and Chromium through
// the test wrapper.
import { spawn } from "node:child_process";
import { appendFileSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(here, "..", "..");
export const CHROME_WRAPPER = path.join(SOURCE_DIR, "testing", "chrome", "google-chrome");

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the page tests through ctest`);
  return value;
}

export const MOTEUR = () => required("MOTEUR");
export const HIBOUTIK_SIM = () => required("HIBOUTIK_SIM");
export const CLOUD_SIM = () => required("CLOUD_SIM");
// What the engine is told the hosted portal's origin is; the commercial page links to it.
export const PORTAL_ORIGIN = "https://portail.e2e.example";
export const CLOUD_KEY = "sb_publishable_simulation";
export const ARTIFACTS = () => {
  const dir = process.env.E2E_ARTIFACTS || path.join(SOURCE_DIR, "build", "e2e-artifacts");
  mkdirSync(dir, { recursive: true });
  return dir;
};

// Spawns a program and resolves with the first match of `pattern` on its standard output.
// Everything it prints also goes to `logFile`, kept with the test artefacts.
function startAndWait(command, args, env, pattern, label, logFile) {
  const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  let errors = "";
  const keep = (chunk) => { if (logFile) appendFileSync(logFile, chunk); };
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  child.stderr.on("data", (chunk) => { errors += chunk; if (errors.length > 20000) errors = errors.slice(-10000); });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`${label} did not start in time.\n${output}\n${errors}`));
    }, 20000);
    child.stdout.on("data", (chunk) => {
      output += chunk;
      const match = pattern.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve({ child, match });
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${label} exited with ${code} before it was ready.\n${output}\n${errors}`));
    });
  });
}

function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
    child.once("exit", () => { clearTimeout(timer); resolve(); });
    child.kill("SIGTERM");
  });
}

// The Chrome that an engine opened runs with its profile inside the test's own folder: whatever
// is left of it after the engine is gone is found by that folder and ended by process id.
function killProcessesUsing(folder) {
  let entries = [];
  try {
    entries = readdirSync("/proc");
  } catch {
    return;
  }
  for (const entry of entries) {
    if (!/^\d+$/.test(entry)) continue;
    let command = "";
    try {
      command = readFileSync(`/proc/${entry}/cmdline`, "utf8");
    } catch {
      continue;
    }
    if (command.includes(folder)) {
      try { process.kill(Number(entry), "SIGKILL"); } catch { /* already gone */ }
    }
  }
}

export class Simulator {
  async start() {
    const { child, match } = await startAndWait(HIBOUTIK_SIM(), ["--port", "0", "--logged-in"], process.env,
      /Hiboutik simulé : (http:\/\/127\.0\.0\.1:\d+\/)/, "hiboutik-sim");
    this.child = child;
    this.url = match[1];
    return this;
  }

  async options(change) {
    const response = await fetch(`${this.url}__sim/options`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(change),
    });
    if (!response.ok) throw new Error(`simulator options refused: ${await response.text()}`);
    return response.json();
  }

  async counters() {
    return (await fetch(`${this.url}__sim/counters`)).json();
  }

  stop() { return stopChild(this.child); }
}

async function simRequest(url, body) {
  const response = await fetch(url, body === undefined ? {} : {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${url} refused: ${await response.text()}`);
  return response.json();
}

// The simulated Supabase project, seeded with its demo (editor and viewer accounts, stores, a group).
export class CloudSimulator {
  async start() {
    const { child, match } = await startAndWait(CLOUD_SIM(), ["--port", "0", "--key", CLOUD_KEY], process.env,
      /Projet Supabase simulé : (http:\/\/127\.0\.0\.1:\d+)/, "cloud-sim");
    this.child = child;
    this.url = match[1];
    return this;
  }

  log() { return simRequest(`${this.url}/__sim/log`); }
  // A table by its name without the zqt_vl_ prefix: "stores", "ca_mappings", "sales"…
  table(name) { return simRequest(`${this.url}/__sim/tables/${encodeURIComponent(name)}`); }
  seed(table, rows) { return simRequest(`${this.url}/__sim/seed`, { table, rows }); }
  account(email, password, roles = ["editor"]) { return simRequest(`${this.url}/__sim/accounts`, { email, password, roles }); }
  fault(fault) { return simRequest(`${this.url}/__sim/faults`, fault); }
  options(change) { return simRequest(`${this.url}/__sim/options`, change); }
  expire() { return simRequest(`${this.url}/__sim/expire`, {}); }

  // Another PC changing one central store ↔ point-of-sale link (null removes it).
  async setMapping(storeId, sale) {
    const rows = (await this.table("ca_mappings")).filter((row) => String(row.store_id) !== String(storeId));
    if (sale) rows.push({ store_id: String(storeId), sale_value: sale.value, sale_text: sale.text });
    return this.seed("ca_mappings", rows);
  }

  stop() { return stopChild(this.child); }
}

export class Engine {
  // `extra` adds to the engine's environment (a test setting such as the scheduler's clock).
  constructor(simulator, cloud = null, extra = {}) {
    this.simulator = simulator;
    this.cloud = cloud;
    this.extra = extra;
    this.folder = mkdtempSync(path.join(tmpdir(), "tolvenar-e2e-"));
    this.port = 0;
    // One log per test file, the engine's restarts included.
    this.log = path.join(ARTIFACTS(), `moteur-${path.basename(process.argv[1] ?? "engine", ".test.mjs")}.log`);
    writeFileSync(this.log, "");
  }

  // A restart keeps the port, so that an open page finds the engine again.
  async start() {
    const env = { ...process.env };
    delete env.LOCALAPPDATA;
    delete env.TOLVENAR_TRAY_TOKEN;
    delete env.TOLVENAR_PAIR_FILE;
    Object.assign(env, {
      PORT: String(this.port),
      AMBRELOT_DATA_DIR: path.join(this.folder, "workspace"),
      HOME: path.join(this.folder, "home"),  // the Chrome profile of the engine goes under it
      HIBOUTIK_BROWSER: CHROME_WRAPPER,
      TOLVENAR_HIBOUTIK_URL: this.simulator.url,
      TOLVENAR_PORTAL_ORIGIN: PORTAL_ORIGIN,
    });
    if (this.cloud) Object.assign(env, { TOLVENAR_SUPABASE_URL: this.cloud.url, TOLVENAR_SUPABASE_KEY: CLOUD_KEY });
    Object.assign(env, this.extra);
    mkdirSync(env.HOME, { recursive: true });
    const { child, match } = await startAndWait(MOTEUR(), [], env, /Secours local : (http:\/\/127\.0\.0\.1:(\d+))/, "moteur", this.log);
    this.child = child;
    this.url = match[1];
    this.port = Number(match[2]);
    return this;
  }

  stop() { return stopChild(this.child); }

  async close() {
    await this.stop();
    killProcessesUsing(this.folder);
    rmSync(this.folder, { recursive: true, force: true });
  }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROME_WRAPPER,
    headless: !process.env.DISPLAY,
    args: ["--window-size=1460,900"],
  });
}

// Everything a test file needs, started in order and stopped in reverse; `cloud` adds the
// simulated Supabase project and points the engine at it.
export async function startAll({ cloud: withCloud = false, engineEnv = {} } = {}) {
  const simulator = await new Simulator().start();
  let cloud = null;
  let engine;
  try {
    cloud = withCloud ? await new CloudSimulator().start() : null;
    engine = await new Engine(simulator, cloud, engineEnv).start();
  } catch (error) {
    // A start that fails must not leave the simulators holding the run until its time limit.
    await cloud?.stop().catch(() => {});
    await simulator.stop().catch(() => {});
    throw error;
  }
  const browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, acceptDownloads: true, locale: "fr-FR" });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: engine.url });
  const page = await context.newPage();
  return {
    simulator, cloud, engine, browser, context, page,
    async close() {
      await browser.close().catch(() => {});
      await engine.close();
      await cloud?.stop();
      await simulator.stop();
    },
  };
}

// The user's part in Hiboutik, in the Chrome window the engine opened: `act` gets its tab.
async function inHiboutik(engine, act) {
  const file = path.join(engine.folder, "home", ".config", "Ambrelot", "browser-profile-chrome", "DevToolsActivePort");
  const port = readFileSync(file, "utf8").split("\n")[0].trim();
  const hiboutik = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  try {
    const pages = hiboutik.contexts().flatMap((c) => c.pages());
    const page = pages.find((p) => p.url().startsWith(engine.simulator.url));
    if (!page) throw new Error(`no Hiboutik tab among ${pages.map((p) => p.url()).join(", ")}`);
    await act(page);
  } finally {
    await hiboutik.close();
  }
}

// Synthèses > Stock.
export function openStockInHiboutik(engine) {
  return inHiboutik(engine, async (page) => {
    await page.getByRole("button", { name: "Stock" }).click();
    await page.waitForSelector("select[name=mon_emp_stock_physique_affiche]");
  });
}

// Synthèses > Annuelle.
export function openAnnualInHiboutik(engine) {
  return inHiboutik(engine, async (page) => {
    await page.getByRole("link", { name: "Annuelle", exact: true }).click();
    await page.waitForSelector("select[name=point_de_vente]");
  });
}
