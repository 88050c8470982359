// The page's styles in Chromium: the grid at its breakpoints, hidden regions,
// densities, the focus ring, reduced motion, the fallbacks without the token
// sheet, colour contrast, the typeface and screenshots. Screens are shown by
// clearing `hidden` here and rows are added by hand: no page script is needed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import AxeBuilder from '@axe-core/playwright';
import { demarrer } from './harness.mjs';

let h;

before(async () => {
  h = await demarrer({ hote: false });
});

after(async () => {
  if (h) await h.arreter();
});

// Shows the workspace (or the onboarding screen) and adds rows by hand.
function montrer(page, { ecran = 'workspace', lignes = 0, toast = false } = {}) {
  return page.evaluate(
    ([ecran, lignes, toast]) => {
      document.body.dataset.mode = ecran === 'workspace' ? 'workspace' : 'onboarding';
      document.getElementById(ecran === 'workspace' ? 'workspace-shell' : 'onboarding-screen').hidden = false;
      const liste = document.getElementById('message-list');
      const el = (tag, cls, texte) => {
        const e = document.createElement(tag);
        if (cls) e.className = cls;
        if (texte !== undefined) e.textContent = texte;
        return e;
      };
      const gens = ['Anne Dubois', 'Marc Rochat', 'Fiduciaire Léman SA', 'Sophie Keller', 'Banque Cantonale'];
      for (let k = 0; k < lignes; k++) {
        const li = el('li', 'message-row' + (k === 0 ? ' message-selected' : k % 3 === 1 ? ' message-unread' : ''));
        const check = el('div', 'row-check-cell');
        const cb = el('input', 'row-checkbox');
        cb.type = 'checkbox';
        cb.setAttribute('aria-label', 'Sélectionner');
        check.appendChild(cb);
        const main = el('button', 'message-btn');
        main.type = 'button';
        main.appendChild(el('span', 'avatar av-' + (k % 5), 'AD'));
        const lignesEl = el('span', 'message-body-col');
        const haut = el('span', 'message-top');
        const exp = el('span', 'message-sender');
        exp.appendChild(el('span', 'dot dot-' + ['blue', 'green', 'red', 'plum', 'amber'][k % 5]));
        exp.appendChild(el('span', 'message-sender-name', gens[k % 5]));
        haut.appendChild(exp);
        haut.appendChild(el('span', 'message-time', '14:3' + (k % 10)));
        lignesEl.appendChild(haut);
        lignesEl.appendChild(el('span', 'message-subject', 'Facture de décembre n° ' + (1000 + k)));
        lignesEl.appendChild(el('span', 'message-snippet', 'Bonjour, vous trouverez ci-joint la facture du mois.'));
        const badges = el('span', 'message-badges');
        badges.appendChild(el('span', 'mini-badge', '1 pièce jointe'));
        if (k % 2) badges.appendChild(el('span', 'mini-badge mini-badge-kesto', 'Classé dans Kesto'));
        if (k % 3 === 2) badges.appendChild(el('span', 'mini-badge mini-badge-warn', 'En attente d\u2019envoi'));
        if (k % 4 === 3) badges.appendChild(el('span', 'mini-badge mini-badge-danger', 'Échec de l\u2019envoi'));
        lignesEl.appendChild(badges);
        main.appendChild(lignesEl);
        li.appendChild(check);
        li.appendChild(main);
        const star = el('button', 'star-btn', '\u2606');
        star.type = 'button';
        star.setAttribute('aria-label', 'Suivre');
        star.setAttribute('aria-pressed', k % 4 === 0 ? 'true' : 'false');
        li.appendChild(star);
        liste.appendChild(li);
      }
      if (lignes) {
        document.getElementById('list-count').textContent = lignes + ' messages';
        document.getElementById('reader-subject').textContent = 'Facture de décembre n° 1000';
        document.getElementById('reader-from').textContent = 'Anne Dubois <anne.dubois@exemple.ch>';
        document.getElementById('reader-to').textContent = 'À : moi@exemple.ch';
        document.getElementById('reader-time').textContent = '07.12.2026 14:30';
        const pill = document.getElementById('reader-account-pill');
        pill.hidden = false;
        pill.appendChild(el('span', 'dot dot-blue'));
        pill.appendChild(document.createTextNode('moi@exemple.ch'));
        document.getElementById('count-unified').textContent = '3';
        document.getElementById('nav-unified').setAttribute('aria-current', 'true');
      }
      if (toast) {
        const t = document.getElementById('status-toast');
        t.textContent = 'Message envoyé.';
        t.hidden = false;
      }
    },
    [ecran, lignes, toast]
  );
}

const largeurs = (page) =>
  page.evaluate(() =>
    ['sidebar', 'list-pane', 'reader-pane'].map((id) => {
      const e = document.getElementById(id);
      const s = getComputedStyle(e);
      return s.display === 'none' ? 0 : Math.round(e.getBoundingClientRect().width);
    })
  );

test('the grid at its breakpoints, collapsed or not, and the narrow pane', async () => {
  const f = await h.ouvrirFaux({ nonScripte: 'jamais' });
  try {
    await montrer(f.page);
    const cas = [
      [1400, false, 'list', [268, 404, 728]],
      [1161, false, 'list', [268, 404, 489]],
      [1160, false, 'list', [236, 330, 594]],
      [821, false, 'list', [236, 330, 255]],
      [820, false, 'list', [0, 820, 0]],
      [820, false, 'reader', [0, 0, 820]],
      [1400, true, 'list', [0, 420, 980]],
      [900, true, 'list', [0, 420, 480]],
      [800, true, 'sidebar', [800, 0, 0]],
    ];
    for (const [l, replie, pane, attendu] of cas) {
      await f.page.setViewportSize({ width: l, height: 820 });
      await f.page.evaluate(
        ([r, p]) => {
          document.body.classList.toggle('sidebar-collapsed', r);
          document.body.dataset.mobilePane = p;
        },
        [replie, pane]
      );
      assert.deepEqual(await largeurs(f.page), attendu, `${l}px ${replie ? 'replié' : ''} ${pane}`);
    }
    // Folded away in the wide layout, the sidebar shows in full when chosen in the narrow one.
    const vis = await f.page.evaluate(() => getComputedStyle(document.getElementById('sidebar')).visibility);
    assert.equal(vis, 'visible');
  } finally {
    await f.fermer();
  }
});

test('hidden beats a flex display; the compact density hides snippet and badges', async () => {
  const f = await h.ouvrirFaux({ nonScripte: 'jamais' });
  try {
    await montrer(f.page, { lignes: 3 });
    const r = await f.page.evaluate(() => {
      const fond = document.getElementById('folder-backdrop');
      const avant = getComputedStyle(fond).display;
      fond.hidden = false;
      const apres = getComputedStyle(fond).display;
      const snippet = () => getComputedStyle(document.querySelector('.message-snippet')).display;
      const badges = () => getComputedStyle(document.querySelector('.message-badges')).display;
      const confort = [snippet(), badges(), document.querySelector('.avatar').getBoundingClientRect().width];
      document.body.classList.add('density-compact');
      const compact = [snippet(), badges(), document.querySelector('.avatar').getBoundingClientRect().width];
      return { avant, apres, confort, compact };
    });
    assert.deepEqual(r, { avant: 'none', apres: 'flex', confort: ['block', 'flex', 34], compact: ['none', 'none', 26] });
  } finally {
    await f.fermer();
  }
});

test('the list is filled once over the canvas: rows at rest show the pane, hovered and selected rows their own colour', async () => {
  const f = await h.ouvrirFaux({ nonScripte: 'jamais' });
  try {
    await montrer(f.page, { lignes: 3 });
    // The opaque fills under the middle of a row, top first, down to the
    // canvas (the body's background, the root having none of its own).
    const fonds = (n) => f.page.evaluate((k) => {
      const r = document.querySelector(`.message-row:nth-child(${k})`).getBoundingClientRect();
      return document.elementsFromPoint(r.left + r.width / 2, r.top + r.height / 2)
        .map((e) => [e.id || e.className, getComputedStyle(e).backgroundColor])
        .filter(([, c]) => c !== 'rgba(0, 0, 0, 0)');
    }, n);
    const blanc = 'rgb(255, 255, 255)';
    const fond = 'rgb(245, 245, 241)';
    const sousLaListe = [['list-pane', blanc], ['', fond]];
    const cas = [
      ['selected', 1, [['message-row message-selected', 'rgb(235, 241, 246)'], ...sousLaListe]],
      ['unread at rest', 2, sousLaListe],
      ['at rest', 3, sousLaListe],
    ];
    for (const [quoi, n, attendu] of cas) assert.deepEqual(await fonds(n), attendu, quoi);
    await f.page.mouse.move(0, 0);
    await f.page.hover('.message-row:nth-child(3) .message-subject');
    assert.deepEqual(await fonds(3), [['message-row', fond], ...sousLaListe], 'hovered');
    assert.deepEqual(await f.page.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor,
      getComputedStyle(document.body).backgroundColor]), ['rgba(0, 0, 0, 0)', fond]);
  } finally {
    await f.fermer();
  }
});

test('each screen shows the same colours whichever box paints them: the surface around the panes and the card, the panes white', async () => {
  const f = await h.ouvrirFaux({ nonScripte: 'jamais' });
  try {
    // The colour shown at a point of an element (a corner inset by a few
    // pixels, clear of text, controls and rounded corners): the first opaque
    // background there, top first, the body's being the canvas's.
    const teintes = (points) => f.page.evaluate((ps) => ps.map(([sel, coin]) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      const d = sel === '.onboarding-card' ? 12 : 3;
      const x = coin.includes('droite') ? r.right - d : r.left + d;
      const y = coin.includes('bas') ? Math.min(r.bottom, innerHeight) - d : r.top + d;
      const fond = document.elementsFromPoint(x, y).map((e) => getComputedStyle(e).backgroundColor)
        .find((c) => c !== 'rgba(0, 0, 0, 0)');
      return [sel, coin, fond];
    }), points);
    const blanc = 'rgb(255, 255, 255)';
    const surface = 'rgb(245, 245, 241)';
    const coins = (sel, couleur) => ['haut gauche', 'bas droite'].map((c) => [sel, c, couleur]);
    const verifier = async (quoi, attendu) =>
      assert.deepEqual(await teintes(attendu.map(([sel, coin]) => [sel, coin])), attendu, quoi);
    await f.page.setViewportSize({ width: 1280, height: 820 });
    // Before any screen shows, the page's surface.
    await verifier('loading', coins('body', surface));
    await montrer(f.page, { ecran: 'onboarding' });
    await verifier('onboarding', [...coins('body', surface), ...coins('.onboarding-card', blanc)]);
    await f.page.evaluate(() => { document.getElementById('onboarding-screen').hidden = true; });
    await montrer(f.page, { lignes: 3 });
    const espace = [
      ...coins('.topbar', blanc),
      ...coins('#sidebar', surface),
      ...coins('#list-pane', blanc),
      ['.list-header', 'haut gauche', blanc],
      ...coins('#reader-pane', blanc),
    ];
    await verifier('workspace', espace);
    await f.page.evaluate(() => {
      document.body.dataset.mode = 'demo';
      document.getElementById('demo-banner').hidden = false;
    });
    await verifier('demo', [...coins('#demo-banner', 'rgb(253, 247, 230)'), ...espace]);
    await f.page.evaluate(() => {
      document.body.dataset.mode = 'workspace';
      document.getElementById('demo-banner').hidden = true;
      document.body.classList.add('sidebar-collapsed');
    });
    await verifier('sidebar folded', [...coins('#list-pane', blanc), ...coins('#reader-pane', blanc)]);
    await f.page.evaluate(() => document.body.classList.remove('sidebar-collapsed'));
    await f.page.setViewportSize({ width: 800, height: 820 });
    for (const pane of ['sidebar', 'list', 'reader']) {
      await f.page.evaluate((p) => { document.body.dataset.mobilePane = p; }, pane);
      const sel = pane === 'list' ? '#list-pane' : pane === 'reader' ? '#reader-pane' : '#sidebar';
      await verifier('narrow ' + pane, [...coins('.mobile-tabs', surface), ...coins(sel, pane === 'sidebar' ? surface : blanc)]);
    }
  } finally {
    await f.fermer();
  }
});

test('the sidebar keeps its content width whether it scrolls or not', async () => {
  const f = await h.ouvrirFaux({ nonScripte: 'jamais' });
  try {
    await montrer(f.page);
    await f.page.setViewportSize({ width: 1400, height: 820 });
    // Folder buttons added to the sidebar until it scrolls: the width of its
    // items, and whether it scrolls.
    const mesure = (n) => f.page.evaluate((k) => {
      const barre = document.getElementById('sidebar');
      const ajout = [];
      for (let i = 0; i < k; i++) {
        const b = document.createElement('button');
        b.className = 'nav-item';
        b.textContent = 'Dossier ' + i;
        barre.appendChild(b);
        ajout.push(b);
      }
      const r = [Math.round(document.getElementById('nav-unified').getBoundingClientRect().width),
        barre.scrollHeight > barre.clientHeight];
      ajout.forEach((b) => b.remove());
      return r;
    }, n);
    // 268 px less the border and 12 px on each side, as with a scroll bar over the content.
    for (const [n, defile] of [[0, false], [40, true]]) assert.deepEqual(await mesure(n), [243, defile], n + ' folders');
  } finally {
    await f.fermer();
  }
});

test('keyboard focus draws the accent ring, a click none; reduced motion shortens transitions', async () => {
  const f = await h.ouvrirFaux({ nonScripte: 'jamais' });
  const g = await h.ouvrirFaux({ nonScripte: 'jamais', mouvementReduit: true });
  try {
    await montrer(f.page);
    const anneau = () =>
      f.page.evaluate(() => {
        const s = getComputedStyle(document.activeElement);
        return [document.activeElement.id, s.outlineStyle, s.outlineWidth, s.outlineColor];
      });
    await f.page.click('#density-comfortable');
    assert.deepEqual((await anneau()).slice(0, 2), ['density-comfortable', 'none']);
    await f.page.evaluate(() => document.activeElement.blur());
    await f.page.focus('#search-input');
    await f.page.keyboard.press('Tab');
    assert.deepEqual(await anneau(), ['btn-sync-now', 'solid', '2px', 'rgb(18, 58, 99)']);
    const duree = (p) => p.evaluate(() => getComputedStyle(document.getElementById('btn-compose')).transitionDuration);
    assert.equal(await duree(f.page), '0.14s, 0.14s');
    await montrer(g.page);
    assert.equal(await duree(g.page), '1e-05s');
  } finally {
    await f.fermer();
    await g.fermer();
  }
});

test('without the token sheet the page keeps its colours and layers', async () => {
  const f = await h.ouvrirFaux({ nonScripte: 'jamais' });
  try {
    await f.contexte.route('**/shared/razorid-tokens.css', (route) => route.fulfill({ status: 404, body: '' }));
    await f.page.reload({ waitUntil: 'load' });
    await montrer(f.page);
    const r = await f.page.evaluate(() => {
      document.getElementById('settings-backdrop').hidden = false;
      return [
        getComputedStyle(document.getElementById('btn-compose')).backgroundColor,
        getComputedStyle(document.getElementById('settings-backdrop')).zIndex,
        getComputedStyle(document.getElementById('status-toast')).zIndex,
        getComputedStyle(document.body).backgroundColor,
        getComputedStyle(document.documentElement).getPropertyValue('--at-accent'),
      ];
    });
    assert.deepEqual(r, ['rgb(18, 58, 99)', '60', '90', 'rgb(245, 245, 241)', '']);
  } finally {
    await f.fermer();
  }
});

test('no colour contrast finding on the onboarding card and on a workspace with rows, badges, pills and a toast', async () => {
  const f = await h.ouvrirFaux({ nonScripte: 'jamais' });
  try {
    await montrer(f.page, { ecran: 'onboarding' });
    let r = await new AxeBuilder({ page: f.page }).withRules(['color-contrast']).exclude('#email-frame').setLegacyMode(true).include('#onboarding-screen').analyze();
    assert.deepEqual(r.violations.flatMap((v) => v.nodes.map((n) => n.target.join(' '))), []);
    assert.ok(r.passes.length > 0);
    await f.capture('onboarding-1280x820');
    await f.page.evaluate(() => (document.getElementById('onboarding-screen').hidden = true));
    await montrer(f.page, { lignes: 6, toast: true });
    // One pale witness shows the rule does look at the workspace.
    await f.page.evaluate(() => {
      const t = document.createElement('span');
      t.id = 'temoin-contraste';
      t.textContent = 'témoin pâle';
      t.className = 'list-count';
      t.hidden = false;
      document.querySelector('.list-title-right').appendChild(t);
      t.classList.add('temoin');
      t.setAttribute('data-temoin', '');
      t.style.color = '#C8CCD0';
    });
    r = await new AxeBuilder({ page: f.page }).withRules(['color-contrast']).exclude('#email-frame').setLegacyMode(true).analyze();
    assert.deepEqual(r.violations.flatMap((v) => v.nodes.map((n) => n.target.join(' '))), ['#temoin-contraste']);
    assert.ok(r.passes[0].nodes.length > 40, String(r.passes[0].nodes.length));
  } finally {
    await f.fermer();
  }
});

test('the typeface loads from the page origin and nothing leaves it; screenshots', async () => {
  const f = await h.ouvrirFaux({ nonScripte: 'jamais' });
  const requetes = [];
  f.page.on('request', (q) => requetes.push(q.url()));
  try {
    await f.page.reload({ waitUntil: 'load' });
    await montrer(f.page, { lignes: 8, toast: true });
    const charge = await f.page.evaluate(async () => {
      await document.fonts.load('600 14px Geist');
      await document.fonts.ready;
      const face = [...document.fonts].find((x) => x.family.replace(/"/g, '') === 'Geist');
      return [document.fonts.check('600 14px Geist'), face && face.status, face && face.weight,
        getComputedStyle(document.body).fontFamily.split(',')[0].replace(/"/g, '')];
    });
    assert.deepEqual(charge, [true, 'loaded', '400 700', 'Geist']);
    assert.ok(requetes.some((u) => u.endsWith('/fonts/Geist-Latin-400-700.woff2')), requetes.join('\n'));
    assert.deepEqual(requetes.filter((u) => !u.startsWith('http://localhost/')), []);
    await f.page.setViewportSize({ width: 1280, height: 820 });
    await f.capture('espace-confortable-1280x820');
    await f.page.evaluate(() => document.body.classList.add('density-compact'));
    await f.capture('espace-compact-1280x820');
    await f.page.evaluate(() => document.body.classList.remove('density-compact'));
    await f.page.setViewportSize({ width: 800, height: 900 });
    await f.capture('espace-etroit-800x900');
  } finally {
    await f.fermer();
  }
});
