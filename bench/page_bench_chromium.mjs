// The page benchmarks of page_bench in headless Chromium, for comparison
// figures: the same page, the same measuring script (page_probe.js), the real
// back end (pellmora-ipc-host) through the page-test harness. The bridge here
// goes through Node and the host's pipes, so the start and search figures
// carry that extra hop; the memory phase is the real window's only, and the
// readers phase counts what the page holds (the renderer's process size is
// not reachable here).
//
//   PM_BINARY_DIR=build node bench/page_bench_chromium.mjs [--smoke] [--profile] [--phase NAME]
//
// PM_PAGE_BENCH_MESSAGES (10000), PM_PAGE_BENCH_SEARCH (100000) and
// PM_PAGE_BENCH_STARTS (20) as for page_bench, whose --store option makes the
// generated stores.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const ici = path.dirname(new URL(import.meta.url).pathname);
process.env.PM_BINARY_DIR = process.env.PM_BINARY_DIR || path.join(ici, '..', 'build');
const { demarrer } = await import('../tests/web/harness.mjs');

const smoke = process.argv.includes('--smoke');
// --profile: where the redraws of one scroll pass spend their time (the
// renderer's trace events by name, and the page functions by own time).
const profil = process.argv.includes('--profile');
const nombre = (nom, defaut) => Number(process.env[nom] || defaut);
const SCROLL_N = smoke ? 300 : nombre('PM_PAGE_BENCH_MESSAGES', 10000);
const SEARCH_N = smoke ? 300 : nombre('PM_PAGE_BENCH_SEARCH', 100000);
const STARTS = smoke ? 2 : nombre('PM_PAGE_BENCH_STARTS', 20);
const sonde = readFileSync(path.join(ici, 'page_probe.js'), 'utf8');
const banc = path.join(process.env.PM_BINARY_DIR, 'bench', 'page_bench');

function centile(v, p) {
  const t = [...v].sort((a, b) => a - b);
  return t.length ? t[Math.min(t.length - 1, Math.round(p * (t.length - 1)))] : 0;
}
function chiffre(quoi, v, unite, but) {
  if (!v.length) return console.log(`  ${quoi.padEnd(44)} no sample`);
  const f = (x) => x.toFixed(2).padStart(8);
  console.log(
    `  ${quoi.padEnd(44)} median ${f(centile(v, 0.5))} ${unite}   p95 ${f(centile(v, 0.95))} ${unite}   ` +
      `worst ${f(Math.max(...v))} ${unite}   n=${v.length}   goal ${but}`
  );
}

// A data folder holding a copy of the generated store of n messages (none: empty).
function dossierDonnees(n) {
  const d = mkdtempSync(path.join(tmpdir(), 'pm-page-bench-chromium-'));
  mkdirSync(path.join(d, 'data'));
  if (n > 0) {
    const stock = execFileSync(banc, ['--store', String(n)], { encoding: 'utf8' }).trim();
    copyFileSync(stock, path.join(d, 'data', 'mail.sqlite3'));
  }
  return d;
}

async function avec(n, travail) {
  const d = dossierDonnees(n);
  const h = await demarrer({ donnees: path.join(d, 'data') });
  try {
    return await travail(h);
  } finally {
    await h.arreter();
    rmSync(d, { recursive: true, force: true });
  }
}

const pret = (page) => page.waitForFunction(() => window.__pmBanc && __pmBanc.start.frame !== null && __pmBanc.start.load !== null, null, { timeout: 120000 });

async function debut() {
  console.log('start (demo store)');
  await avec(0, async (h) => {
    await h.entrerModeDemo();
    const f = await h.ouvrir('main', { scripts: [sonde] });
    const depuisChargement = [];
    const depuisNavigation = [];
    for (let i = 0; i <= STARTS; i++) {
      if (i > 0) await f.page.reload({ waitUntil: 'load' });
      await pret(f.page);
      const s = await f.page.evaluate(() => __pmBanc.start);
      if (i === 0) {
        console.log(`  first opening: navigation start -> usable ${s.frame.toFixed(1)} ms, load event -> usable ${(s.frame - s.load).toFixed(1)} ms`);
        console.log(`    load event at ${s.load.toFixed(0)} ms; usable at ${s.usable.toFixed(0)} ms; bridge calls until then (sent -> answered):`);
        for (const c of s.calls) console.log(`      ${c.cmd.padEnd(28)} ${c.sent.toFixed(0).padStart(6)} -> ${c.answered === null ? '(not yet)' : c.answered.toFixed(0)}`);
        continue;
      }
      depuisChargement.push(Math.max(0, s.frame - s.load));
      depuisNavigation.push(s.frame);
    }
    chiffre('load event -> row selected, reader filled', depuisChargement, 'ms', '<= 500 ms');
    chiffre('navigation start -> row selected, reader filled', depuisNavigation, 'ms', '(for reference)');
  });
}

async function defilement() {
  console.log(`scroll (unified inbox, ${SCROLL_N} messages in the store)`);
  await avec(SCROLL_N, async (h) => {
    const f = await h.ouvrir('main', { scripts: [sonde] });
    await pret(f.page);
    for (const [densite, ligne] of [['comfortable', 94], ['compact', 56]]) {
      await f.page.evaluate((d) => { document.getElementById('density-' + d).click(); return __pmBanc.nextFrame(); }, densite);
      const r = await f.page.evaluate(([l, m]) => __pmBanc.scroll(l, 3, m), [ligne, smoke ? 20 : 0]);
      console.log(`  ${densite}: list ${r.height} px high, ${r.intervals.length} frames`);
      chiffre(`frame interval (${densite})`, r.intervals, 'ms', 'every frame <= 16.7 ms');
      chiffre(`redraw of the virtual list (${densite})`, r.redraws, 'ms', '(part of the frame)');
    }
    if (profil) await profiler(h, f);
    chiffre('frame interval, page idle (floor)', await f.page.evaluate((ms) => __pmBanc.idleFrames(ms), smoke ? 300 : 3000), 'ms', '(for reference)');
  });
}

// One comfortable pass with the renderer traced and the page's script sampled.
async function profiler(h, f) {
  await f.page.evaluate(() => { document.getElementById('density-comfortable').click(); return __pmBanc.nextFrame(); });
  const cdp = await f.page.context().newCDPSession(f.page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
  await h.navigateur.startTracing(f.page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
  await cdp.send('Profiler.start');
  const r = await f.page.evaluate(() => __pmBanc.scroll(94, 1));
  const { profile } = await cdp.send('Profiler.stop');
  const trace = JSON.parse((await h.navigateur.stopTracing()).toString('utf8'));
  const total = r.redraws.reduce((a, b) => a + b, 0);
  console.log(`  profile of one comfortable pass: ${r.redraws.length} redraws, ${total.toFixed(0)} ms of redraw in all`);
  // Trace events of the renderer's main thread, by name (nested events overlap).
  const principal = new Set(
    trace.traceEvents.filter((e) => e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain').map((e) => e.pid + ':' + e.tid)
  );
  const parNom = new Map();
  for (const e of trace.traceEvents) {
    if (e.ph !== 'X' || !principal.has(e.pid + ':' + e.tid) || typeof e.dur !== 'number') continue;
    parNom.set(e.name, (parNom.get(e.name) || 0) + e.dur / 1000);
  }
  const premiers = [...parNom].sort((a, b) => b[1] - a[1]).slice(0, 10);
  console.log('  renderer main thread, ms by event (nested events overlap): ' + premiers.map(([n, ms]) => `${n} ${ms.toFixed(0)}`).join(', '));
  // Own time of the sampled functions.
  const pas = (profile.endTime - profile.startTime) / 1000 / Math.max(1, profile.samples.length);
  const propre = new Map();
  const compte = new Map();
  for (const id of profile.samples) compte.set(id, (compte.get(id) || 0) + 1);
  for (const n of profile.nodes) {
    const c = n.callFrame;
    const nom = (c.functionName || '(anonymous)') + (c.url ? ' ' + path.basename(c.url) + ':' + (c.lineNumber + 1) : '');
    propre.set(nom, (propre.get(nom) || 0) + (compte.get(n.id) || 0) * pas);
  }
  const fonctions = [...propre].sort((a, b) => b[1] - a[1]).slice(0, 12);
  console.log('  own time by function, ms: ' + fonctions.map(([n, ms]) => `${n} ${ms.toFixed(0)}`).join('; '));
  await cdp.detach();
}

async function recherche() {
  console.log(`search as you type (${SEARCH_N} messages)`);
  await avec(SEARCH_N, async (h) => {
    const f = await h.ouvrir('main', { scripts: [sonde] });
    await pret(f.page);
    const mots = smoke ? ['pro'] : ['projet', 'rapport', 'budget', 'facture', 'réunion', 'livraison'];
    const image = [];
    const peinte = [];
    const latence = [];
    for (const mot of mots) {
      await f.page.fill('#search-input', '');
      await f.page.waitForTimeout(400);
      let vus = await f.page.evaluate(() => __pmBanc.searches.length);
      let tape = '';
      for (const lettre of mot) {
        tape += lettre;
        await f.page.keyboard.type(lettre);
        await f.page.waitForFunction(
          (n) => __pmBanc.searches.length > n && __pmBanc.searches[__pmBanc.searches.length - 1].painted !== null,
          vus,
          { timeout: 120000, polling: 5 }
        );
        const r = await f.page.evaluate(() => __pmBanc.searches[__pmBanc.searches.length - 1]);
        vus = await f.page.evaluate(() => __pmBanc.searches.length);
        if (r.query !== tape) throw new Error(`the answer drawn was for ${r.query}, not ${tape}`);
        image.push(r.frame - r.answer);
        peinte.push(r.painted - r.answer);
        if (typeof r.latency === 'number') latence.push(r.latency);
      }
    }
    chiffre('answer -> next frame after the list changed', image, 'ms', '<= 50 ms');
    chiffre('answer -> that frame painted', peinte, 'ms', '<= 50 ms');
    chiffre('back end latency_ms (beside)', latence, 'ms', '(store)');
  });
}

// 100 messages of the unified inbox opened one after another, each to its
// message in the reader, as page_bench's readers phase: after every ten, what
// the page holds once the collector ran (script heap, documents, frames,
// nodes, listeners), so a growth per opening shows apart from the engine's own.
async function lecteurs() {
  const parLot = smoke ? 5 : 10;
  const lots = smoke ? 1 : 10;
  console.log(`readers (${SCROLL_N} messages, ${parLot * lots} opened)`);
  await avec(SCROLL_N, async (h) => {
    const f = await h.ouvrir('main', { scripts: [sonde] });
    await pret(f.page);
    const cdp = await f.page.context().newCDPSession(f.page);
    await cdp.send('Performance.enable');
    const mesure = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      const { metrics } = await cdp.send('Performance.getMetrics');
      return Object.fromEntries(metrics.map((x) => [x.name, x.value]));
    };
    const ligne = (n, m) =>
      console.log(
        `  ${String(n).padStart(3)} opened: script heap ${(m.JSHeapUsedSize / 1048576).toFixed(2)} MiB, ` +
          `documents ${m.Documents}, frames ${m.Frames}, nodes ${m.Nodes}, listeners ${m.JSEventListeners}`
      );
    const ouvrir = (n) =>
      f.page.evaluate(async (n) => {
        const l = document.getElementById('message-list');
        const vus = (window.__pmVus = window.__pmVus || new Set());
        const depart = (window.__pmHistoire = window.__pmHistoire === undefined ? history.length : window.__pmHistoire);
        for (let k = 0; k < n; k++) {
          let rang = null;
          for (let essais = 0; !rang && essais < 50; essais++) {
            rang = [...l.querySelectorAll('.message-row')].find(
              (r) => r.offsetTop >= l.scrollTop && !vus.has(r.querySelector('.message-subject').textContent)
            ) || null;
            if (!rang) { l.scrollTop += l.clientHeight; await __pmBanc.nextFrame(); }
          }
          if (!rang) break;
          let sujet = rang.querySelector('.message-subject').textContent;
          vus.add(sujet);
          rang.querySelector('.message-btn').click();
          sujet = sujet.replace(/ \(\d+\)$/, '');
          for (let i = 0; i < 5000 && document.getElementById('reader-subject').textContent !== sujet; i++)
            await new Promise((ok) => setTimeout(ok, 2));
          await __pmBanc.nextFrame();
        }
        return { opened: vus.size, history: history.length - depart };
      }, n);
    const mesures = [await mesure()];
    ligne(0, mesures[0]);
    let r = null;
    for (let b = 0; b < lots; b++) {
      r = await ouvrir(parLot);
      mesures.push(await mesure());
      ligne(r.opened, mesures[mesures.length - 1]);
    }
    const tas = (m) => m.JSHeapUsedSize / 1048576;
    const moitie = Math.min(5, mesures.length - 1);
    console.log(
      `  script heap: first ${moitie * parLot} openings ${(tas(mesures[moitie]) - tas(mesures[0])).toFixed(2)} MiB` +
        (mesures.length > moitie + 1 ? `, next ${(mesures.length - 1 - moitie) * parLot} ${(tas(mesures[mesures.length - 1]) - tas(mesures[moitie])).toFixed(2)} MiB` : '') +
        `; session history entries added ${r.history}`
    );
    await cdp.detach();
  });
}

// --phase NAME (start, scroll, search or readers) runs that one only.
const k = process.argv.indexOf('--phase');
const seule = k > 0 ? process.argv[k + 1] : null;
console.log(`page_bench_chromium${smoke ? ' --smoke' : ''}`);
if (!seule || seule === 'start') await debut();
if (!seule || seule === 'scroll') await defilement();
if (!seule || seule === 'search') await recherche();
if (!seule || seule === 'readers') await lecteurs();
