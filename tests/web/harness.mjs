// Page-test harness: the real pages, served by the real resolver
// (pellmora-page-server), in headless Chromium.
//
// Two ways to open a page:
// - ouvrir(label): the real page API script carried to the real back end
//   (pellmora-ipc-host). The page's script-message handler is a Playwright
//   binding; invoke/listen go to the IPC host and the host's events go to every
//   page that listens, as the windows do.
// - ouvrirFaux(options): a scripted fake bridge. An init script installs the
//   bridge's replacement transport before any page script runs; every invoke is
//   handed to the Node test, which answers it (see FauxPont below).
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { chromium } from 'playwright-core';

export const ORIGINE = 'http://localhost';
const ORIGINE_LOCALE = 'pellmora-app://localhost';

const binaire = process.env.PM_BINARY_DIR;
if (!binaire) throw new Error('PM_BINARY_DIR is not set');
const source = process.env.PM_SOURCE_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
export const DOSSIER_WEB = path.join(source, 'web');
// Screenshots of page states, for a person to look at.
export const DOSSIER_CAPTURES = path.join(binaire, 'test-artefacts', 'pages');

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

// --- Scripted answers of the fake bridge -------------------------------------

const REPONSE = Symbol('reponse');

// The command fails with `raison` as the rejection reason, unchanged (a
// MailErrorDto object, or a text as the router's refusals are).
export function rejet(raison) {
  return { [REPONSE]: 'rejet', raison };
}

// The command fails with an Error whose message is `message` (as the bridge's
// own failures are).
export function erreur(message) {
  return { [REPONSE]: 'erreur', message };
}

// The command never answers.
export function jamais() {
  return { [REPONSE]: 'jamais' };
}

// A message row as the list and search commands give it, in the inbox of
// account "acc-1"; `extra` replaces or adds fields.
export function ligneMessage(id, extra = {}) {
  return {
    id,
    account_id: 'acc-1',
    thread_id: 't-' + id,
    thread_count: 1,
    from_name: 'Bruno Favre',
    from_email: 'bruno@exemple.ch',
    to: [],
    cc: [],
    subject: 'Sujet ' + id,
    snippet: 'Extrait ' + id,
    received_at: 1765000000,
    is_unread: true,
    is_starred: false,
    special_use: 'inbox',
    attachments: [],
    kesto_status: 'none',
    remote_images_count: 0,
    remote_images_allowed: false,
    ...extra,
  };
}

// The answers of a workspace on the given accounts: settings, folders,
// outbox and signatures (empty unless `extra` gives them) and any other
// command of `extra`.
export function espaceScripte(comptes, extra = {}) {
  return {
    mail_list_accounts: comptes,
    mail_get_settings: {},
    mail_list_folders: [],
    mail_list_outbox: [],
    mail_list_signatures: [],
    ...extra,
  };
}

// An answer settled later by the test, in any order:
// d.resoudre(valeur) / d.rejeter(raison). `d.appel` resolves with the call's
// arguments once the page has made the call.
export function differe() {
  let regle;
  let appele;
  const d = {
    [REPONSE]: 'differe',
    promesse: new Promise((r) => (regle = r)),
    appel: new Promise((r) => (appele = r)),
  };
  d.resoudre = (v) => regle({ ok: true, value: v === undefined ? null : v });
  d.rejeter = (raison) => regle({ ok: false, error: raison });
  d._appele = appele;
  return d;
}

// Turns what a script gave into the message the page's transport settles with.
async function regler(reponse, args, appel) {
  if (typeof reponse === 'function') reponse = await reponse(args, appel);
  if (reponse && typeof reponse === 'object' && reponse[REPONSE]) {
    switch (reponse[REPONSE]) {
      case 'rejet':
        return { ok: false, error: reponse.raison };
      case 'erreur':
        return { ok: false, error: reponse.message, erreur: true };
      case 'jamais':
        return new Promise(() => {});
      case 'differe':
        reponse._appele(args);
        return reponse.promesse;
    }
  }
  return { ok: true, value: reponse === undefined ? null : reponse };
}

// Runs in the page before any page script: the bridge's replacement transport
// (the function form) hands every invoke to the Node test.
const SCRIPT_FAUX_PONT = `(() => {
  const poster = window.__pmFauxPont;
  window.__PELLMORA_IPC_MOCK__ = function (cmd, payload) {
    return poster(cmd, payload).then((r) => {
      if (r.ok) return r.value;
      throw r.erreur ? new Error(r.error) : r.error;
    });
  };
})();`;

// Records content security policy violations and uncaught errors of the page.
const SCRIPT_JOURNAL = `(() => {
  const noter = window.__pmNoter;
  document.addEventListener('securitypolicyviolation', (e) => {
    noter({ type: 'csp', directive: e.violatedDirective, bloque: e.blockedURI, politique: e.originalPolicy });
  }, true);
})();`;

// A window on the fake bridge. Every call is logged with its arguments
// (`appels`); answers come from, in this order: a deferred queued for that
// command with suivant(cmd), the script given with repondre(cmd, ...), else the
// default answer (a rejection naming the command, or never with
// nonScripte: 'jamais').
class FauxPont {
  constructor(page, contexte, options) {
    this.page = page;
    this.contexte = contexte;
    this.appels = [];
    this.violations = [];
    this.console = [];
    this.scripts = new Map(Object.entries(options.reponses || {}));
    this.files = new Map();
    this.nonScripte = options.nonScripte || 'rejet';
    this.attentes = [];
  }

  // Answers every later call of `cmd` with `reponse`: a value, rejet(...),
  // erreur(...), jamais(), differe(), or a function (args, n) giving one of
  // those (n counts the calls of that command from 1).
  repondre(cmd, reponse) {
    this.scripts.set(cmd, reponse);
    return this;
  }

  // A deferred answer for the next call of `cmd` not yet answered.
  suivant(cmd) {
    const d = differe();
    if (!this.files.has(cmd)) this.files.set(cmd, []);
    this.files.get(cmd).push(d);
    return d;
  }

  // The calls made so far, of one command or of all.
  appelsDe(cmd) {
    return this.appels.filter((a) => a.cmd === cmd).map((a) => a.args);
  }

  // Waits until `n` calls of `cmd` were made (any command when cmd is null).
  attendreAppels(cmd, n = 1, delai = 10000) {
    const compte = () => (cmd === null ? this.appels.length : this.appelsDe(cmd).length);
    if (compte() >= n) return Promise.resolve();
    return new Promise((ok, ko) => {
      const t = setTimeout(() => ko(new Error(`${n} appel(s) de ${cmd} attendus, ${compte()} vus`)), delai);
      this.attentes.push(() => {
        if (compte() < n) return false;
        clearTimeout(t);
        ok();
        return true;
      });
    });
  }

  async _traiter(cmd, args) {
    const n = this.appelsDe(cmd).length + 1;
    this.appels.push({ cmd, args });
    this.attentes = this.attentes.filter((f) => !f());
    const file = this.files.get(cmd);
    if (file && file.length > 0) return regler(file.shift(), args, n);
    if (this.scripts.has(cmd)) return regler(this.scripts.get(cmd), args, n);
    if (this.nonScripte === 'jamais') return new Promise(() => {});
    return { ok: false, error: 'commande non scriptee : ' + cmd };
  }

  // Delivers an event to the page's listeners, as the engine would.
  emettre(evenement, payload) {
    return this.page.evaluate(([e, p]) => window.__PELLMORA_IPC_MOCK_EMIT__(e, p), [evenement, payload]);
  }

  // Advances the page's fake clock (open with horloge: true).
  avancer(ms) {
    return this.page.clock.runFor(ms);
  }

  capture(nom, options = {}) {
    return capturer(this.page, nom, options);
  }

  fermer() {
    return this.contexte.close();
  }
}

// Writes a PNG of what the page shows into build/test-artefacts/pages/NOM.png.
export async function capturer(page, nom, options = {}) {
  mkdirSync(DOSSIER_CAPTURES, { recursive: true });
  const fichier = path.join(DOSSIER_CAPTURES, nom + '.png');
  await page.screenshot({ path: fichier, ...options });
  return fichier;
}

// The helpers of a shipped file that stand between the markers
//   // region pure: NAME
//   // endregion pure: NAME
// evaluated in a fresh node:vm context, which is returned: each function the
// regions declare is a member of it. DOM-free helpers only.
export function regionsPures(fichier, noms, globaux = {}) {
  const texte = readFileSync(path.join(DOSSIER_WEB, fichier), 'utf8');
  const morceaux = noms.map((nom) => extraireRegion(texte, nom, fichier));
  const contexte = vm.createContext({ ...globaux });
  vm.runInContext(morceaux.join('\n'), contexte, { filename: fichier });
  return contexte;
}

export function extraireRegion(texte, nom, fichier = '') {
  const debut = `// region pure: ${nom}\n`;
  const fin = `// endregion pure: ${nom}\n`;
  const lignes = texte.split('\n').map((l) => l.trim() + '\n');
  const a = lignes.indexOf(debut);
  const b = lignes.indexOf(fin);
  if (a < 0 || b < a) throw new Error(`region pure "${nom}" absente de ${fichier}`);
  if (lignes.indexOf(debut, a + 1) >= 0) throw new Error(`region pure "${nom}" deux fois dans ${fichier}`);
  return texte.split('\n').slice(a + 1, b).join('\n');
}

// Options: hote (false: no IPC host), donnees (a data folder already made, for
// the host to open instead of a new empty one; the caller removes it).
export async function demarrer({ hote: avecHote = true, donnees } = {}) {
  const dossier = mkdtempSync(path.join(tmpdir(), 'pm-web-'));
  const serveur = path.join(binaire, 'tools/page_server/pellmora-page-server');
  const scriptApi = execFileSync(serveur, ['--api-script'], { encoding: 'utf8' });
  const pages = new Lignes(serveur, []);
  const fenetres = [];
  const hote = avecHote
    ? new Lignes(path.join(binaire, 'tools/ipc_host/pellmora-ipc-host'), ['--data-dir', donnees || path.join(dossier, 'data')], (m) => {
        if (m.event !== undefined) livrer(m.event, m.payload);
      })
    : null;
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

  // A browser context whose only reachable origin is the local one, served by
  // the real resolver with its headers (both policies apply).
  async function contexteLocal({ viewport, mouvementReduit } = {}) {
    const contexte = await navigateur.newContext({
      viewport: viewport || { width: 1280, height: 820 },
      reducedMotion: mouvementReduit ? 'reduce' : 'no-preference',
    });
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
    return contexte;
  }

  // Options: pont (false: no page API script), viewport, mouvementReduit,
  // scripts (init scripts run before the page's own, after the API script).
  async function ouvrir(libelle, { pont = true, viewport, mouvementReduit, scripts = [] } = {}) {
    if (!hote) throw new Error('harness started without the IPC host');
    const contexte = await contexteLocal({ viewport, mouvementReduit });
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
    for (const s of scripts) await page.addInitScript(s);
    page.on('framenavigated', (fr) => {
      if (fr === page.mainFrame()) f.abonnements.clear();
    });
    await page.goto(ORIGINE + '/mail-v2.html', { waitUntil: 'load' });
    await page.waitForFunction(() => typeof window.PellmoraIPC === 'object');
    fenetres.push(f);
    return f;
  }

  // Opens a page on the scripted fake bridge. Options: reponses (command ->
  // answer, as FauxPont.repondre), nonScripte ('rejet' or 'jamais'), viewport,
  // mouvementReduit, horloge (true or { time }: Playwright's fake clock,
  // installed paused before the page loads; advance it with f.avancer), page (default "mail-v2.html"),
  // pont (false: no transport at all), attendre (false: return before load).
  async function ouvrirFaux(options = {}) {
    const contexte = await contexteLocal(options);
    const page = await contexte.newPage();
    const f = new FauxPont(page, contexte, options);
    page.on('console', (msg) => f.console.push(msg.type() + ': ' + msg.text()));
    page.on('pageerror', (e) => f.console.push('pageerror: ' + e.message));
    await page.exposeFunction('__pmNoter', (v) => f.violations.push(v));
    await page.addInitScript(SCRIPT_JOURNAL);
    if (options.pont !== false) {
      await page.exposeFunction('__pmFauxPont', (cmd, args) => f._traiter(cmd, args));
      await page.addInitScript(SCRIPT_FAUX_PONT);
    }
    if (options.horloge) {
      // Time stands still until the test advances it.
      const debut = options.horloge === true ? Date.now() : new Date(options.horloge.time).getTime();
      await page.clock.install({ time: debut });
      await page.clock.pauseAt(debut + 1000);
    }
    const adresse = ORIGINE + '/' + (options.page || 'mail-v2.html');
    if (options.attendre === false) {
      f.chargement = page.goto(adresse, { waitUntil: 'load' });
    } else {
      await page.goto(adresse, { waitUntil: 'load' });
    }
    return f;
  }

  // A blank page of no origin with the given files of web/ run as classic
  // scripts ("purify.min.js", ...) and the named pure regions after them, for
  // helpers that need a DOM. Answers the page; close its context with
  // page.context().close().
  async function pageVierge({ scripts = [], regions = [] } = {}) {
    const contexte = await navigateur.newContext();
    await contexte.route('**/*', (route) => route.abort());
    const page = await contexte.newPage();
    await page.setContent('<!doctype html><html><head><meta charset="utf-8"></head><body></body></html>');
    for (const s of scripts) await page.addScriptTag({ content: readFileSync(path.join(DOSSIER_WEB, s), 'utf8') });
    for (const [fichier, noms] of regions) {
      const texte = readFileSync(path.join(DOSSIER_WEB, fichier), 'utf8');
      await page.addScriptTag({ content: noms.map((n) => extraireRegion(texte, n, fichier)).join('\n') });
    }
    return page;
  }

  // Enters demo mode on the real back end, so pages opened afterwards show the
  // demo store.
  async function entrerModeDemo() {
    if (!hote) throw new Error('harness started without the IPC host');
    const r = await hote.demander({ cmd: 'mail_enter_demo_mode', args: {} });
    if (!r.ok) throw new Error('mail_enter_demo_mode: ' + JSON.stringify(r.error));
    return r.value;
  }

  return {
    ouvrir,
    ouvrirFaux,
    pageVierge,
    entrerModeDemo,
    hote,
    navigateur,
    fenetres,
    async arreter() {
      await navigateur.close();
      if (hote) await hote.fermer();
      await pages.fermer();
      rmSync(dossier, { recursive: true, force: true });
    },
  };
}
