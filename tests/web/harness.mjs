// Page-test harness: the real pages, served by the real resolver
// (pellmora-page-server), in headless Chromium, with the real page API script
// carried to the real back end (pellmora-ipc-host). The page's script-message
// handler is a Playwright binding; invoke/listen go to the IPC host and the
// host's events go to every page that listens, as the windows do.
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const ORIGINE = 'http://localhost';
const ORIGINE_LOCALE = 'pellmora-app://localhost';

const binaire = process.env.PM_BINARY_DIR;
if (!binaire) throw new Error('PM_BINARY_DIR is not set');

function chromiumDebian() {
  for (const p of ['/usr/lib/chromium/chromium', '/usr/bin/chromium']) if (existsSync(p)) return p;
  throw new Error('Debian chromium not found');
}

const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// A child speaking JSON lines, answers matched by id.
class Lignes {
  constructor(programme, args, surAutre) {
    this.proc = spawn(programme, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    this.attente = new Map();
    this.suivant = 1;
    createInterface({ input: this.proc.stdout }).on('line', (l) => {
      const m = JSON.parse(l);
      if (m.id !== undefined && this.attente.has(m.id)) {
        const r = this.attente.get(m.id);
        this.attente.delete(m.id);
        r(m);
      } else if (surAutre) {
        surAutre(m);
      }
    });
  }
  demander(obj) {
    const id = this.suivant++;
    return new Promise((r) => {
      this.attente.set(id, r);
      this.proc.stdin.write(JSON.stringify({ ...obj, id }) + '\n');
    });
  }
  async fermer() {
    this.proc.stdin.end();
    await new Promise((r) => (this.proc.exitCode !== null ? r() : this.proc.once('exit', r)));
  }
}

// Window patterns of the capabilities that grant the event facility.
function fenetreAdmise(libelle) {
  return libelle === 'main' || /^fenetre-/.test(libelle);
}

const NOM_EVENEMENT = /^[A-Za-z0-9\-/:_]+$/;

export async function demarrer() {
  const dossier = mkdtempSync(path.join(tmpdir(), 'pm-web-'));
  const serveur = path.join(binaire, 'tools/page_server/pellmora-page-server');
  const scriptApi = execFileSync(serveur, ['--api-script'], { encoding: 'utf8' });
  const pages = new Lignes(serveur, []);
  const fenetres = [];
  const hote = new Lignes(path.join(binaire, 'tools/ipc_host/pellmora-ipc-host'), ['--data-dir', path.join(dossier, 'data')], (m) => {
    if (m.event !== undefined) livrer(m.event, m.payload);
  });
  const navigateur = await chromium.launch({ executablePath: chromiumDebian(), headless: true, args: FLAGS });

  function livrer(nom, payload) {
    for (const f of fenetres) {
      const abonnes = [...f.abonnements].filter(([, a]) => a.event === nom).map(([id, a]) => [id, a.handler]);
      if (abonnes.length === 0) continue;
      f.page
        .evaluate(([n, p, a]) => window.__PELLMORA_INTERNALS__ && window.__PELLMORA_INTERNALS__.livrer(n, p, a), [nom, payload, abonnes])
        .catch(() => {});
    }
  }

  async function traiter(f, texte) {
    const rep = (ok, v) => JSON.stringify(ok ? { ok: true, value: v } : { ok: false, error: v });
    const { cmd, args } = JSON.parse(texte);
    if (cmd.startsWith('plugin:')) {
      const connues = ['plugin:event|listen', 'plugin:event|unlisten', 'plugin:event|emit', 'plugin:event|emit_to'];
      if (!connues.includes(cmd)) return rep(false, cmd + ' not allowed. Command not found');
      if (!fenetreAdmise(f.libelle)) return rep(false, cmd + ' not allowed on window "' + f.libelle + '"');
      if (typeof args.event !== 'string' || !NOM_EVENEMENT.test(args.event)) return rep(false, 'invalid event name');
      if (cmd === 'plugin:event|listen') {
        const id = f.suivant++;
        f.abonnements.set(id, { event: args.event, handler: args.handler });
        return rep(true, id);
      }
      if (cmd === 'plugin:event|unlisten') {
        f.abonnements.delete(args.eventId);
        return rep(true, null);
      }
      livrer(args.event, args.payload === undefined ? null : args.payload);
      return rep(true, null);
    }
    const m = await hote.demander({ cmd, args });
    return m.ok ? rep(true, m.value) : rep(false, m.error);
  }

  async function ouvrir(libelle, { pont = true } = {}) {
    const contexte = await navigateur.newContext();
    // Nothing leaves the machine: every request not answered below fails.
    await contexte.route('**/*', (route) => route.abort());
    await contexte.route(ORIGINE + '/**', async (route) => {
      const u = new URL(route.request().url());
      const r = await pages.demander({ url: ORIGINE_LOCALE + u.pathname + u.search });
      if (r.status !== 200) return route.fulfill({ status: r.status, body: '' });
      const headers = Object.fromEntries(r.headers);
      headers['Content-Type'] = r.type;
      return route.fulfill({ status: 200, headers, body: Buffer.from(r.body, 'base64') });
    });
    const page = await contexte.newPage();
    const f = { libelle, page, contexte, abonnements: new Map(), suivant: 1, console: [] };
    page.on('console', (msg) => f.console.push(msg.text()));
    page.on('pageerror', (e) => f.console.push('pageerror: ' + e.message));
    if (pont) {
      await page.exposeBinding('__pmPoster', (_source, texte) => traiter(f, texte));
      await page.addInitScript(
        'window.webkit = { messageHandlers: { pellmora: { postMessage: function (t) { return window.__pmPoster(t); } } } };\n' +
          scriptApi
      );
    }
    page.on('framenavigated', (fr) => {
      if (fr === page.mainFrame()) f.abonnements.clear();
    });
    await page.goto(ORIGINE + '/mail-v2.html', { waitUntil: 'load' });
    await page.waitForFunction(() => typeof window.PellmoraIPC === 'object');
    fenetres.push(f);
    return f;
  }

  return {
    ouvrir,
    hote,
    fenetres,
    async arreter() {
      await navigateur.close();
      await hote.fermer();
      await pages.fermer();
      rmSync(dossier, { recursive: true, force: true });
    },
  };
}
