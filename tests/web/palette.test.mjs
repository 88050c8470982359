// The shared command palette on a blank page: its one window object, the
// dialog it builds, the built-in filter and counts, keys and pointer, focus,
// and numbered refreshes whose late answers are dropped. Then the mail page's
// palette on the scripted fake bridge (its thirteen actions, message hits, a
// hit opening a message the list does not hold) and on the real back end in
// demo mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { capturer, demarrer, DOSSIER_WEB, espaceScripte, rejet } from './harness.mjs';

let h;

before(async () => {
  h = await demarrer();
});

after(async () => {
  if (h) await h.arreter();
});

const SCRIPT = readFileSync(path.join(DOSSIER_WEB, 'shared/command-palette.js'), 'utf8');
const FEUILLE = readFileSync(path.join(DOSSIER_WEB, 'shared/command-palette.css'), 'utf8');

// A blank page with an opener button, the palette's sheet and its script.
// `avant` holds the window's own keys before the script ran.
async function pagePalette() {
  const page = await h.pageVierge();
  const avant = await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'ouvreur';
    b.textContent = 'Ouvrir';
    document.body.appendChild(b);
    return Object.getOwnPropertyNames(window);
  });
  await page.addStyleTag({ content: FEUILLE });
  await page.addScriptTag({ content: SCRIPT });
  return { page, avant };
}

// What the palette shows: open or not, the options (label, subtitle, badge,
// key cap, selected), the empty message, the count and the live status.
function etat(page) {
  return page.evaluate(() => {
    const $ = (s) => document.querySelector(s);
    const champ = $('#pm-palette-input');
    return {
      ouverte: !$('#pm-command-palette').hidden,
      options: [...document.querySelectorAll('#pm-palette-listbox > li')].map((li) => [
        li.querySelector('.pm-palette-option-label').textContent,
        li.querySelector('.pm-palette-option-sub')?.textContent ?? null,
        li.querySelector('.pm-palette-badge')?.textContent ?? null,
        li.querySelector('.pm-palette-kbd')?.textContent ?? null,
        li.getAttribute('aria-selected'),
      ]),
      listeCachee: $('#pm-palette-listbox').hidden,
      vide: $('.pm-palette-empty').hidden ? null : $('.pm-palette-empty').textContent,
      compte: $('.pm-palette-footer .tabular-nums').textContent,
      statut: $('[role="status"]').textContent,
      actif: champ.getAttribute('aria-activedescendant'),
      focus: document.activeElement ? document.activeElement.id || document.activeElement.className || document.activeElement.tagName : null,
    };
  });
}

const libelles = (e) => e.options.map((o) => o[0]);

test('one frozen object and nothing else on the window; the dialog built once with text only', async () => {
  const { page, avant } = await pagePalette();
  const surface = await page.evaluate((avant) => {
    const nouveaux = Object.getOwnPropertyNames(window).filter((k) => !avant.includes(k));
    const P = window.PellmoraPalette;
    return { nouveaux, membres: Object.keys(P), gele: Object.isFrozen(P), dialogue: document.getElementById('pm-command-palette') };
  }, avant);
  assert.deepEqual(surface.nouveaux, ['PellmoraPalette']);
  assert.deepEqual(surface.membres, ['init', 'open', 'close']);
  assert.equal(surface.gele, true);
  assert.equal(surface.dialogue, null, 'nothing is built before init or open');

  const hostile = '<img src=x id=piege onerror="window.__touche=1">';
  const dom = await page.evaluate((hostile) => {
    PellmoraPalette.init({ title: '', placeholder: 'Chercher...', items: [{ label: hostile, subtitle: '<b>x</b>', group: 'G', kbd: '<i>' }] });
    PellmoraPalette.init({ title: 'Ma palette', placeholder: 'Chercher...', items: [{ label: hostile, subtitle: '<b>x</b>', group: 'G', kbd: '<i>' }] });
    PellmoraPalette.open();
    const fond = document.getElementById('pm-command-palette');
    const dlg = fond.firstElementChild;
    const champ = document.getElementById('pm-palette-input');
    const attrs = (e) => Object.fromEntries([...e.attributes].map((a) => [a.name, a.value]));
    const svg = document.querySelector('.pm-palette-header svg');
    return {
      uneFois: document.querySelectorAll('#pm-command-palette').length,
      dernier: document.body.lastElementChild === fond,
      fond: fond.className,
      dialogue: attrs(dlg),
      enfants: [...dlg.children].map((e) => e.tagName.toLowerCase() + '.' + e.className),
      titre: [document.getElementById('pm-palette-title').className, document.getElementById('pm-palette-title').textContent],
      entete: [...dlg.children[1].children].map((e) => e.tagName.toLowerCase() + '.' + e.getAttribute('class')),
      svg: [attrs(svg), [...svg.children].map(attrs)],
      etiquette: [dlg.querySelector('label').htmlFor, dlg.querySelector('label').textContent],
      champ: attrs(champ),
      fermer: [attrs(document.querySelector('.pm-palette-close')), document.querySelector('.pm-palette-close').textContent],
      liste: attrs(document.getElementById('pm-palette-listbox')),
      statut: attrs(dlg.children[4]),
      aides: document.querySelector('.pm-palette-hints').textContent,
      option: attrs(document.querySelector('.pm-palette-option')),
      img: document.querySelectorAll('img, b, i').length,
      piege: window.__touche === 1,
    };
  }, hostile);
  assert.equal(dom.uneFois, 1);
  assert.equal(dom.dernier, true);
  assert.equal(dom.fond, 'pm-palette-backdrop');
  assert.deepEqual(dom.dialogue, { class: 'pm-palette-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'pm-palette-title' });
  assert.deepEqual(dom.enfants, ['h2.sr-only', 'div.pm-palette-header', 'ul.pm-palette-list', 'div.pm-palette-empty', 'div.sr-only', 'div.pm-palette-footer']);
  assert.deepEqual(dom.titre, ['sr-only', 'Ma palette']);
  assert.deepEqual(dom.entete, ['svg.pm-palette-icon', 'label.sr-only', 'input.pm-palette-input', 'button.pm-palette-close']);
  assert.deepEqual(dom.svg, [
    { class: 'pm-palette-icon', width: '18', height: '18', viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', 'stroke-width': '1.75', 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true' },
    [{ cx: '11', cy: '11', r: '7' }, { x1: '20', y1: '20', x2: '16.2', y2: '16.2' }],
  ]);
  assert.deepEqual(dom.etiquette, ['pm-palette-input', 'Chercher...']);
  assert.deepEqual(dom.champ, {
    id: 'pm-palette-input', class: 'pm-palette-input', type: 'text', autocomplete: 'off', spellcheck: 'false', role: 'combobox',
    'aria-autocomplete': 'list', 'aria-expanded': 'true', 'aria-controls': 'pm-palette-listbox', placeholder: 'Chercher...',
    'aria-activedescendant': 'pm-palette-opt-0',
  });
  assert.deepEqual(dom.fermer, [{ class: 'pm-palette-close', type: 'button', 'aria-label': 'Fermer la palette de commande' }, 'Echap']);
  assert.deepEqual(dom.liste, { id: 'pm-palette-listbox', class: 'pm-palette-list', role: 'listbox', 'aria-label': 'Resultats de commande' });
  assert.deepEqual(dom.statut, { class: 'sr-only', role: 'status', 'aria-live': 'polite' });
  assert.equal(dom.aides, 'Fleches : naviguer | Entree : ouvrir | Echap : fermer');
  assert.deepEqual(dom.option, { id: 'pm-palette-opt-0', class: 'pm-palette-option', role: 'option', 'aria-selected': 'true' });
  assert.equal(dom.img, 0, 'item texts are never markup');
  assert.equal(dom.piege, false);
  assert.deepEqual((await etat(page)).options, [[hostile, '<b>x</b>', 'G', '<i>', 'true']]);

  // Defaults: a non-object and empty texts; a removed dialog is built again.
  const defauts = await page.evaluate(() => {
    PellmoraPalette.close();
    document.getElementById('pm-command-palette').remove();
    PellmoraPalette.init('rien');
    PellmoraPalette.open();
    return [
      document.getElementById('pm-palette-title').textContent,
      document.getElementById('pm-palette-input').placeholder,
      document.querySelector('.pm-palette-empty').textContent,
      document.querySelectorAll('#pm-command-palette').length,
    ];
  });
  assert.deepEqual(defauts, ['Palette de commande', 'Rechercher une action ou un element...', 'Aucun resultat.', 1]);
  await page.context().close();
});

test('built-in filter: accents folded, words in any order, 40 at most; counts and the empty message', async () => {
  const { page } = await pagePalette();
  await page.evaluate(() => {
    const items = [
      { label: 'Règles automatiques', subtitle: 'Filtres de réception', group: 'Outils' },
      { title: 'Ouvrir les contacts', description: 'Carnet', category: 'Outils', keywords: 'adresses vip' },
      { name: 'Élément supprimé', badge: 'Corbeille' },
      'pas un objet',
      null,
    ];
    for (let k = 0; k < 45; k++) items.push({ label: 'Dossier ' + k, subtitle: 'Groupe ' + (k % 2 ? 'impair' : 'pair') });
    PellmoraPalette.init({ items });
    PellmoraPalette.open();
  });
  const cas = [
    ['', 40, null],
    ['regles', 1, ['Règles automatiques']],
    ['RÈGLES', 1, ['Règles automatiques']],
    ['  réception   règles ', 1, ['Règles automatiques']],
    ['vip carnet', 1, ['Ouvrir les contacts']],
    ['corbeille element', 1, ['Élément supprimé']],
    ['dossier', 40, null],
    ['impair 3 dossier', 9, [3, 13, 23, 31, 33, 35, 37, 39, 43].map((k) => 'Dossier ' + k)],
    ['introuvable', 0, []],
  ];
  for (const [q, n, attendus] of cas) {
    await page.fill('#pm-palette-input', q);
    const e = await etat(page);
    assert.equal(e.options.length, n, JSON.stringify(q));
    if (attendus) assert.deepEqual(libelles(e), attendus, q);
    if (q === '') assert.deepEqual(libelles(e).slice(0, 4), ['Règles automatiques', 'Ouvrir les contacts', 'Élément supprimé', '']);
    if (q === 'dossier') assert.equal(e.options[39][0], 'Dossier 39');
  }
  // Counts and status for 0, 1 and 2 results.
  const compter = async (q) => {
    await page.fill('#pm-palette-input', q);
    const e = await etat(page);
    return [e.compte, e.statut, e.vide, e.listeCachee, e.actif];
  };
  assert.deepEqual(await compter('introuvable'), ['0 resultat', 'Aucun resultat.', 'Aucun resultat.', true, null]);
  assert.deepEqual(await compter('contacts'), ['1 resultat', '1 resultat', null, false, 'pm-palette-opt-0']);
  assert.deepEqual(await compter('dossier 44'), ['1 resultat', '1 resultat', null, false, 'pm-palette-opt-0']);
  assert.deepEqual(await compter('reception outils'), ['1 resultat', '1 resultat', null, false, 'pm-palette-opt-0']);
  assert.deepEqual(await compter('outils'), ['2 resultats', '2 resultats', null, false, 'pm-palette-opt-0']);
  // No provider and no items.
  await page.evaluate(() => {
    PellmoraPalette.close();
    PellmoraPalette.init({ emptyMessage: 'Rien ici.' });
    PellmoraPalette.open('x');
  });
  const e = await etat(page);
  assert.deepEqual([e.options.length, e.vide, e.compte, e.statut], [0, 'Rien ici.', '0 resultat', 'Rien ici.']);
  await page.context().close();
});

test('keys: wrapping arrows, Home and End, Enter, Tab between field and close button, the global toggle and focus', async () => {
  const { page } = await pagePalette();
  await page.evaluate(() => {
    window.lances = [];
    PellmoraPalette.init({
      items: ['Un', 'Deux', 'Trois'].map((label) => ({ label })),
      onSelect: (item) => window.lances.push([item.label, document.activeElement && document.activeElement.id]),
    });
  });
  await page.focus('#ouvreur');
  await page.keyboard.press('Control+k');
  let e = await etat(page);
  assert.deepEqual([e.ouverte, e.focus, e.actif], [true, 'pm-palette-input', 'pm-palette-opt-0']);
  const actif = async () => (await etat(page)).actif;
  const suite = [
    ['ArrowUp', 'pm-palette-opt-2'],
    ['ArrowDown', 'pm-palette-opt-0'],
    ['ArrowDown', 'pm-palette-opt-1'],
    ['End', 'pm-palette-opt-2'],
    ['ArrowDown', 'pm-palette-opt-0'],
    ['End', 'pm-palette-opt-2'],
    ['Home', 'pm-palette-opt-0'],
  ];
  for (const [touche, attendu] of suite) {
    await page.keyboard.press(touche);
    assert.equal(await actif(), attendu, touche);
  }
  assert.equal((await etat(page)).options.filter((o) => o[4] === 'true').length, 1);
  await page.keyboard.press('Tab');
  assert.equal((await etat(page)).focus, 'pm-palette-close');
  await page.keyboard.press('Shift+Tab');
  assert.equal((await etat(page)).focus, 'pm-palette-input');
  await page.keyboard.press('Shift+Tab');
  assert.equal((await etat(page)).focus, 'pm-palette-close');
  await page.keyboard.press('Tab');
  assert.equal((await etat(page)).focus, 'pm-palette-input');
  // Enter runs the active option after closing: the action finds the opener focused.
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  e = await etat(page);
  assert.deepEqual([e.ouverte, e.focus, e.actif], [false, 'ouvreur', null]);
  assert.deepEqual(await page.evaluate(() => window.lances), [['Deux', 'ouvreur']]);

  // Enter with no result does nothing; Home and End keep their meaning in the field.
  await page.keyboard.press('Control+K');
  await page.keyboard.type('zzz');
  await page.keyboard.press('Home');
  assert.equal(await page.evaluate(() => document.getElementById('pm-palette-input').selectionStart), 0);
  await page.keyboard.press('Enter');
  e = await etat(page);
  assert.deepEqual([e.ouverte, e.options.length], [true, 0]);
  assert.equal((await page.evaluate(() => window.lances)).length, 1);
  await page.keyboard.press('ArrowDown');
  assert.equal(await actif(), null);

  // Escape from the field and from the close button; the global keys.
  await page.keyboard.press('Escape');
  assert.deepEqual([(await etat(page)).ouverte, (await etat(page)).focus], [false, 'ouvreur']);
  const bascules = [
    ['Meta+k', true],
    ['Meta+k', false],
    ['Control+Shift+K', true],
    ['Control+Shift+K', false],
    ['Control+Alt+k', false],
    ['Alt+k', false],
    ['k', false],
  ];
  for (const [touches, ouverte] of bascules) {
    await page.keyboard.press(touches);
    assert.equal((await etat(page)).ouverte, ouverte, touches);
  }
  await page.keyboard.press('Control+k');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Escape');
  assert.deepEqual([(await etat(page)).ouverte, (await etat(page)).focus], [false, 'ouvreur']);
  // Escape on the document while open, focus elsewhere than the field.
  await page.evaluate(() => PellmoraPalette.open());
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Escape');
  assert.equal((await etat(page)).ouverte, false);

  // The opener left the document: the focus goes nowhere.
  await page.focus('#ouvreur');
  await page.evaluate(() => PellmoraPalette.open('d'));
  assert.deepEqual(libelles(await etat(page)), ['Deux']);
  await page.evaluate(() => document.getElementById('ouvreur').remove());
  await page.keyboard.press('Escape');
  e = await etat(page);
  assert.deepEqual([e.ouverte, e.focus], [false, 'BODY']);
  // Text and results stay until the next open.
  assert.equal(await page.evaluate(() => document.getElementById('pm-palette-input').value), 'd');
  assert.deepEqual(libelles(e), ['Deux']);

  // bindShortcut false on a fresh page: Ctrl+K does nothing.
  const autre = await pagePalette();
  await autre.page.evaluate(() => PellmoraPalette.init({ bindShortcut: false }));
  await autre.page.keyboard.press('Control+k');
  assert.equal(await autre.page.evaluate(() => document.getElementById('pm-command-palette').hidden), true);
  await autre.page.context().close();
  await page.context().close();
});

test('pointer: hover activates, a press runs keeping the field focused, backdrop and close button close; action order', async () => {
  const { page } = await pagePalette();
  await page.evaluate(() => {
    window.lances = [];
    const note = (quoi) => (item) => window.lances.push([quoi, item.label, document.getElementById('pm-command-palette').hidden]);
    PellmoraPalette.init({
      onSelect: note('options'),
      items: [
        { label: 'A', onSelect: note('onSelect'), action: note('action'), run: note('run') },
        { label: 'B', action: note('action'), run: note('run') },
        { label: 'C', run: note('run') },
        { label: 'D', onSelect: 'pas une fonction' },
      ],
    });
    PellmoraPalette.open();
  });
  await page.hover('#pm-palette-opt-2');
  assert.equal((await etat(page)).actif, 'pm-palette-opt-2');
  for (const k of [0, 1, 2, 3]) {
    await page.evaluate(() => PellmoraPalette.open());
    await page.click('#pm-palette-opt-' + k);
  }
  assert.deepEqual(await page.evaluate(() => window.lances), [
    ['onSelect', 'A', true],
    ['action', 'B', true],
    ['run', 'C', true],
    ['options', 'D', true],
  ]);
  // A press inside the dialog but outside field, button and options keeps the focus.
  await page.evaluate(() => PellmoraPalette.open());
  await page.mouse.click(...(await centre(page, '.pm-palette-footer')));
  assert.deepEqual([(await etat(page)).ouverte, (await etat(page)).focus], [true, 'pm-palette-input']);
  await page.click('.pm-palette-close');
  assert.equal((await etat(page)).ouverte, false);
  await page.evaluate(() => PellmoraPalette.open());
  await page.mouse.click(5, 5);
  assert.equal((await etat(page)).ouverte, false);
  await page.context().close();
});

async function centre(page, selecteur) {
  const b = await page.locator(selecteur).boundingBox();
  return [b.x + b.width / 2, b.y + b.height / 2];
}

test('refreshes are numbered: only the newest answer renders, none after a close; a failing provider gives the empty message', async () => {
  const { page } = await pagePalette();
  await page.evaluate(() => {
    window.attentes = [];
    window.demandes = [];
    PellmoraPalette.init({
      emptyMessage: 'Vide.',
      getItems: (q) => {
        window.demandes.push(q);
        return new Promise((r) => window.attentes.push(() => r([{ label: 'pour ' + q }])));
      },
      search: () => [{ label: 'jamais appelé' }],
      items: [{ label: 'jamais filtré' }],
    });
    PellmoraPalette.open();
  });
  await page.keyboard.type('abc');
  await page.waitForFunction(() => window.demandes.length === 4);
  assert.deepEqual(await page.evaluate(() => window.demandes), ['', 'a', 'ab', 'abc']);
  // Settled in reverse order: only the last keystroke's answer shows.
  await page.evaluate(async () => {
    for (const r of [...window.attentes].reverse()) {
      r();
      await new Promise((ok) => setTimeout(ok, 0));
    }
  });
  assert.deepEqual(libelles(await etat(page)), ['pour abc']);
  // An answer settling after close renders nothing.
  await page.keyboard.type('d');
  await page.waitForFunction(() => window.demandes.length === 5);
  await page.evaluate(async () => {
    PellmoraPalette.close();
    window.attentes[4]();
    await new Promise((ok) => setTimeout(ok, 0));
  });
  assert.deepEqual(libelles(await etat(page)), ['pour abc']);

  // The provider is called in a later task than open; search serves when getItems is absent;
  // a non-array gives no items; throwing and rejecting give the empty message.
  const cas = [
    ['search', 'liste', ['cherché']],
    ['getItems', 'texte', []],
    ['getItems', 'jette', []],
    ['getItems', 'rejette', []],
  ];
  for (const [nom, fournisseur, attendu] of cas) {
    const e = await page.evaluate(async ([nom, fournisseur]) => {
      let appele = false;
      const fournisseurs = {
        liste: () => {
          appele = true;
          return [{ label: 'cherché' }];
        },
        texte: () => 'pas une liste',
        jette: () => {
          throw new Error('x');
        },
        rejette: () => Promise.reject(new Error('x')),
      };
      PellmoraPalette.init({ [nom]: fournisseurs[fournisseur], emptyMessage: 'Vide.' });
      PellmoraPalette.open('q');
      const tot = appele;
      await new Promise((ok) => setTimeout(ok, 0));
      const r = [...document.querySelectorAll('.pm-palette-option-label')].map((x) => x.textContent);
      const vide = document.querySelector('.pm-palette-empty');
      PellmoraPalette.close();
      return [tot, r, vide.hidden ? null : vide.textContent];
    }, [nom, fournisseur]);
    assert.deepEqual(e, [false, attendu, attendu.length ? null : 'Vide.'], fournisseur);
  }
  await page.context().close();
});

test('style sheet: layers, sizes and colours with and without the token sheet', async () => {
  const { page } = await pagePalette();
  await page.setViewportSize({ width: 900, height: 700 });
  await page.evaluate(() => {
    PellmoraPalette.init({ items: [{ label: 'Nouveau message', subtitle: 'Ouvrir le compositeur', group: 'Action', shortcut: 'c' }, { label: 'Brouillons', group: 'Navigation' }] });
    PellmoraPalette.open();
  });
  const styles = () =>
    page.evaluate(() => {
      const cs = (s) => getComputedStyle(document.querySelector(s));
      return {
        fond: [cs('#pm-command-palette').position, cs('#pm-command-palette').zIndex, cs('#pm-command-palette').backgroundColor, cs('#pm-command-palette').paddingTop],
        dialogue: [document.querySelector('.pm-palette-dialog').getBoundingClientRect().width, cs('.pm-palette-dialog').borderRadius, cs('.pm-palette-dialog').backgroundColor],
        actif: [cs('#pm-palette-opt-0').backgroundColor, cs('#pm-palette-opt-0').borderColor, cs('#pm-palette-opt-0').color],
        fermer: [cs('.pm-palette-close').minHeight, cs('.pm-palette-close').borderColor],
        kbd: [cs('.pm-palette-kbd').fontFamily, cs('.pm-palette-kbd').borderRadius],
        pied: cs('.pm-palette-footer').backgroundColor,
      };
    });
  const attendu = {
    fond: ['fixed', '80', 'rgba(11, 27, 43, 0.36)', '70px'],
    dialogue: [600, '10px', 'rgb(255, 255, 255)'],
    actif: ['rgb(235, 241, 246)', 'rgb(18, 58, 99)', 'rgb(18, 58, 99)'],
    fermer: ['44px', 'rgb(122, 131, 140)'],
    kbd: ['monospace', '4px'],
    pied: 'rgb(245, 245, 241)',
  };
  // Without the tokens the fallbacks give the same look.
  assert.deepEqual(await styles(), attendu);
  await capturer(page, 'palette-vierge');
  await page.addStyleTag({ content: ':root { --z-palette: 81; --at-tint: #010203; --radius-lg: 9px; }' });
  const avecJetons = await styles();
  assert.equal(avecJetons.fond[1], '81');
  assert.equal(avecJetons.actif[0], 'rgb(1, 2, 3)');
  assert.equal(avecJetons.dialogue[1], '9px');
  // Hidden parts are not displayed.
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.pm-palette-empty')).display), 'none');
  await page.evaluate(() => PellmoraPalette.close());
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('pm-command-palette')).display), 'none');
  await page.context().close();
});

// --- The mail page's palette ---------------------------------------------------

const COMPTE = { id: 'acc-1', email: 'anne@exemple.ch', badge_color: '#1F7A4D' };
// A list row with what the reader and the palette read.
const ligne = (id, extra = {}) => ({
  id,
  account_id: 'acc-1',
  from_name: 'Bruno Favre',
  from_email: 'bruno@exemple.ch',
  subject: 'Sujet ' + id,
  // Noon UTC: the same day in every time zone the tests run in.
  received_at: 1765022400,
  is_unread: false,
  ...extra,
});
const FACTURE = ligne('z', {
  subject: "Facture QR fournitures bois CHF 1'240.00",
  from_name: 'Menuiserie Rochat',
  is_unread: true,
});
const detail = (l) => ({ ...l, bcc: [], body_text: '', body_html_sanitized: '<p>Corps ' + l.id + '</p>' });

function ouvrirMail(lignes, extra = {}) {
  const parId = new Map([...lignes, FACTURE].map((l) => [l.id, l]));
  return h.ouvrirFaux({
    reponses: espaceScripte([COMPTE], {
      mail_list_messages: { items: lignes, total: lignes.length },
      mail_get_message_detail: (a) => (parId.has(a.message_id) ? detail(parId.get(a.message_id)) : null),
      mail_mark_read: { ok: true },
      mail_update_settings: {},
      ...extra,
    }),
  });
}

// Opens the palette with Ctrl+K, types `q` and waits until `n` options show.
async function chercher(f, q, n) {
  if (await f.page.evaluate(() => !document.getElementById('pm-command-palette') || document.getElementById('pm-command-palette').hidden)) {
    await f.page.keyboard.press('Control+k');
  }
  await f.page.fill('#pm-palette-input', q);
  await f.page.waitForFunction((n) => document.querySelectorAll('#pm-palette-listbox > li').length === n, n);
  return etat(f.page);
}

const ACTIONS = [
  ['Nouveau message', 'Ouvrir le compositeur', 'Action', 'c'],
  ['Synchroniser tous les comptes', 'Relever les nouveaux messages IMAP', 'Action', 'Ctrl+Shift+R'],
  ['Boîte de réception unifiée', 'Afficher tous les comptes', 'Navigation', null],
  ['Messages suivis', 'Filtrer les messages avec étoile', 'Navigation', null],
  ['Brouillons', 'Reprendre un message en cours', 'Navigation', null],
  ["Boîte d'envoi / Hors-ligne", 'Voir les messages en file', 'Navigation', null],
  ['Ouvrir les Contacts', "Carnet d'adresses et contacts VIP", 'Outils', null],
  ['Règles automatiques & Signatures', 'Filtres de réception et signatures HTML', 'Outils', null],
  ['Réglages Pellmora Mail', "Délai d'annulation, cache, Kesto et comptes", 'Outils', null],
  ['Ajouter un compte e-mail', 'Pellmora, Infomaniak, Gmail, Outlook, Bluewin, IMAP', 'Compte', null],
  ['Basculer densité Confortable / Compact', "Changer l'espacement de la liste", 'Affichage', null],
  ['Envoyer le message actif dans Kesto', 'Classer les pièces jointes comptables', 'Kesto', 't'],
  ['Raccourcis clavier', 'Afficher la liste des raccourcis', 'Aide', '?'],
];

test('mail provider: thirteen actions, containment without accent folding, up to six hits for two characters or more', async () => {
  const sansObjet = ligne('y', { subject: '', from_name: '', from_email: 'inconnu@exemple.ch' });
  const anonyme = ligne('x', { subject: 'Sans expéditeur', from_name: null, from_email: '' });
  const f = await ouvrirMail([ligne('a')], {
    mail_search_messages: (a) => (a.query === 'échec' ? rejet({ message_fr: 'Index indisponible' }) : { items: [FACTURE, sansObjet, anonyme], total: 3 }),
  });
  await f.attendreAppels('mail_get_message_detail', 1);
  const textes = await f.page.evaluate(() => [
    document.getElementById('pm-palette-title').textContent,
    document.getElementById('pm-palette-input').placeholder,
    document.querySelector('.pm-palette-empty').textContent,
  ]);
  assert.deepEqual(textes, ['Palette Pellmora Mail', 'Rechercher une action, un dossier ou un message...', 'Aucune action ni message trouvé.']);

  let e = await chercher(f, '', 13);
  assert.deepEqual(e.options.map((o) => o.slice(0, 4)), ACTIONS);
  assert.equal(e.options[0][4], 'true');
  await capturer(f.page, 'palette-page');

  const hits = [
    ["Facture QR fournitures bois CHF 1'240.00", 'Menuiserie Rochat | 06.12.2025', 'Message', null],
    ['(Sans objet)', 'inconnu@exemple.ch | 06.12.2025', 'Message', null],
    ['Sans expéditeur', ' | 06.12.2025', 'Message', null],
  ];
  const cas = [
    // query typed, labels of the fixed actions kept, with hits, search sent
    ['règles', ['Règles automatiques & Signatures'], true],
    ['  RÈGLES ', ['Règles automatiques & Signatures'], true],
    ['regles', [], true],
    ['r', ACTIONS.filter((a) => (a[0] + ' ' + a[1] + ' ' + a[2]).toLowerCase().includes('r')).map((a) => a[0]), false],
    ['é', ACTIONS.filter((a) => (a[0] + ' ' + a[1] + ' ' + a[2]).toLowerCase().includes('é')).map((a) => a[0]), false],
    ['outils', ['Ouvrir les Contacts', 'Règles automatiques & Signatures', 'Réglages Pellmora Mail'], true],
    ['vip contacts', [], true],
    ['échec', [], 'failed'],
  ];
  for (const [q, fixes, recherche] of cas) {
    const avant = f.appelsDe('mail_search_messages').length;
    const n = fixes.length + (recherche === true ? hits.length : 0);
    e = await chercher(f, q, n);
    if (recherche) {
      await f.attendreAppels('mail_search_messages', avant + 1);
      assert.deepEqual(f.appelsDe('mail_search_messages').at(-1), { query: q.trim().toLowerCase(), limit: 6, search_slot: 'palette' }, q);
    } else {
      assert.equal(f.appelsDe('mail_search_messages').length, avant, q);
    }
    e = await chercher(f, q, n);
    const attendu = fixes.map((l) => ACTIONS.find((a) => a[0] === l)).concat(recherche === true ? hits : []);
    assert.deepEqual(e.options.map((o) => o.slice(0, 4)), attendu, q);
    if (n === 0) assert.equal(e.vide, 'Aucune action ni message trouvé.');
  }
  assert.deepEqual(f.violations, []);
  await f.fermer();

  // Without an account no search is ever sent.
  const g = await h.ouvrirFaux({ reponses: { mail_list_accounts: [], mail_search_messages: { items: [FACTURE] } } });
  await g.page.waitForFunction(() => document.body.dataset.mode === 'onboarding');
  e = await chercher(g, 'compositeur', 1);
  assert.deepEqual(e.options.map((o) => o[0]), ['Nouveau message']);
  assert.equal(g.appelsDe('mail_search_messages').length, 0);
  // Without an account the composer only says so.
  await g.page.keyboard.press('Enter');
  await g.page.waitForFunction(() => document.getElementById('status-toast').textContent === "Connectez d'abord un compte e-mail.");
  assert.equal(await g.page.evaluate(() => document.getElementById('composer-backdrop').hidden), true);
  await g.fermer();
});

test('actions: views, dialogs, density saved, synchronisation; Kesto only with a message open', async () => {
  const f = await ouvrirMail([], {
    mail_sync_now: { ok: true },
    mail_send_to_kesto: { ok: true },
  });
  await f.attendreAppels('mail_list_messages', 1);
  // Runs the action whose label is given, by the keyboard.
  const executer = async (label) => {
    await f.page.keyboard.press('Control+k');
    await f.page.fill('#pm-palette-input', label.toLowerCase());
    await f.page.waitForFunction((l) => {
      const o = document.querySelector('#pm-palette-listbox > li .pm-palette-option-label');
      return o && o.textContent === l;
    }, label);
    await f.page.keyboard.press('Enter');
    assert.equal(await f.page.evaluate(() => document.getElementById('pm-command-palette').hidden), true, label);
  };
  const montre = (id) => f.page.evaluate((id) => !document.getElementById(id).hidden, id);
  const fermer = (id) => f.page.evaluate((id) => { document.getElementById(id).hidden = true; }, id);

  // Kesto with no message in the reader only closes.
  await executer('Envoyer le message actif dans Kesto');
  assert.equal(f.appelsDe('mail_send_to_kesto').length, 0);

  await executer('Basculer densité Confortable / Compact');
  await f.attendreAppels('mail_update_settings', 1);
  assert.deepEqual(f.appelsDe('mail_update_settings'), [{ patch: { density: 'compact' } }]);
  assert.equal(await f.page.evaluate(() => document.body.classList.contains('density-compact')), true);
  await executer('Basculer densité Confortable / Compact');
  await f.attendreAppels('mail_update_settings', 2);
  assert.deepEqual(f.appelsDe('mail_update_settings')[1], { patch: { density: 'comfortable' } });
  assert.equal(await f.page.evaluate(() => document.body.classList.contains('density-compact')), false);

  for (const [label, vue] of [['Messages suivis', 'starred'], ['Brouillons', 'drafts'], ['Boîte de réception unifiée', 'unified']]) {
    const n = f.appelsDe('mail_list_messages').length;
    await f.page.evaluate(() => document.body.setAttribute('data-mobile-pane', 'reader'));
    await executer(label);
    await f.attendreAppels('mail_list_messages', n + 1);
    assert.equal(f.appelsDe('mail_list_messages').at(-1).view, vue, label);
    assert.equal(await f.page.evaluate(() => document.body.dataset.mobilePane), 'list');
  }
  const envois = f.appelsDe('mail_list_outbox').length;
  await executer("Boîte d'envoi / Hors-ligne");
  await f.attendreAppels('mail_list_outbox', envois + 1);

  // Each dialog opens and loads what it shows.
  const dialogues = [
    ['Ouvrir les Contacts', 'contacts-backdrop', 'mail_list_contacts'],
    ['Règles automatiques & Signatures', 'rules-sigs-backdrop', 'mail_list_rules'],
    ['Réglages Pellmora Mail', 'settings-backdrop', 'mail_get_kesto_config'],
    ['Ajouter un compte e-mail', 'account-backdrop', null],
    ['Raccourcis clavier', 'shortcuts-backdrop', null],
  ];
  for (const [label, fond, chargement] of dialogues) {
    await executer(label);
    assert.equal(await montre(fond), true, label);
    if (chargement) await f.attendreAppels(chargement, 1);
    if (fond === 'rules-sigs-backdrop') {
      assert.equal(await f.page.evaluate(() => document.getElementById('tab-rules').getAttribute('aria-selected')), 'true');
    }
    await fermer(fond);
  }

  await executer('Synchroniser tous les comptes');
  await f.attendreAppels('mail_sync_now', 1);
  await f.fermer();

  // With a message open, Kesto hands it over whole.
  const g = await ouvrirMail([ligne('a')], { mail_send_to_kesto: { ok: true } });
  await g.attendreAppels('mail_get_message_detail', 1);
  await g.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Sujet a');
  await g.page.keyboard.press('Control+k');
  await g.page.fill('#pm-palette-input', 'message actif');
  await g.page.waitForFunction(() => document.querySelectorAll('#pm-palette-listbox > li').length === 1);
  await g.page.keyboard.press('Enter');
  await g.attendreAppels('mail_send_to_kesto', 1);
  assert.equal(g.appelsDe('mail_send_to_kesto')[0].message_id, 'a');
  await g.fermer();
});

test('a hit opens its message by id, in the list or not: detail, read mark, reader pane', async () => {
  const f = await ouvrirMail([ligne('a'), ligne('b', { is_unread: true })], {
    mail_search_messages: (a) => ({ items: a.query === 'sujet b' ? [ligne('b', { is_unread: true })] : [FACTURE] }),
  });
  await f.attendreAppels('mail_get_message_detail', 1);
  await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Sujet a');
  // The hit's message is not in the list on screen.
  let e = await chercher(f, 'facture', 1);
  assert.deepEqual(e.options[0].slice(0, 3), ["Facture QR fournitures bois CHF 1'240.00", 'Menuiserie Rochat | 06.12.2025', 'Message']);
  await f.page.keyboard.press('Enter');
  await f.attendreAppels('mail_mark_read', 1);
  assert.deepEqual(f.appelsDe('mail_get_message_detail').at(-1), { message_id: 'z' });
  assert.deepEqual(f.appelsDe('mail_mark_read'), [{ message_ids: ['z'], read: true }]);
  await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent.startsWith('Facture QR'));
  assert.equal(await f.page.evaluate(() => document.body.dataset.mobilePane), 'reader');
  assert.equal(await f.page.evaluate(() => document.getElementById('email-frame').getAttribute('srcdoc').includes('Corps z')), true);
  await capturer(f.page, 'palette-message-ouvert');

  // A hit whose message is in the list opens it as a click on its row does.
  await f.page.evaluate(() => document.body.setAttribute('data-mobile-pane', 'list'));
  await chercher(f, 'sujet b', 1);
  await f.page.click('#pm-palette-opt-0');
  await f.attendreAppels('mail_mark_read', 2);
  assert.deepEqual(f.appelsDe('mail_mark_read')[1], { message_ids: ['b'], read: true });
  await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Sujet b');
  assert.deepEqual(await f.page.evaluate(() => [...document.querySelectorAll('.message-row')].map((r) => r.classList.contains('message-unread'))), [false, false]);
  assert.equal(await f.page.evaluate(() => document.body.dataset.mobilePane), 'reader');
  await f.fermer();
});

test('top-bar button opens the palette; Escape in its field over a dialog or the composer closes only the palette, a second closes the layer under it', async () => {
  const f = await ouvrirMail([ligne('a')]);
  await f.attendreAppels('mail_get_message_detail', 1);
  await f.page.click('#btn-palette');
  let e = await etat(f.page);
  assert.deepEqual([e.ouverte, e.focus, e.options.length], [true, 'pm-palette-input', 13]);
  await f.page.keyboard.press('Escape');
  e = await etat(f.page);
  assert.deepEqual([e.ouverte, e.focus], [false, 'btn-palette']);

  const montre = (id) => f.page.evaluate((id) => !document.getElementById(id).hidden, id);
  await f.page.click('#btn-shortcuts');
  assert.equal(await montre('shortcuts-backdrop'), true);
  await f.page.keyboard.press('Control+k');
  assert.equal((await etat(f.page)).focus, 'pm-palette-input');
  // Single keys stay off while the palette is open: typing fills the field.
  await f.page.keyboard.type('?j');
  assert.equal(await f.page.inputValue('#pm-palette-input'), '?j');
  assert.equal(await montre('shortcuts-backdrop'), true);
  await f.page.keyboard.press('Escape');
  assert.deepEqual([(await etat(f.page)).ouverte, await montre('shortcuts-backdrop')], [false, true]);
  await f.page.keyboard.press('Escape');
  assert.equal(await montre('shortcuts-backdrop'), false);

  // "Nouveau message" opens the composer; Escape in the palette over it closes
  // only the palette, a second Escape closes the composer.
  await f.page.keyboard.press('Control+k');
  await f.page.fill('#pm-palette-input', 'nouveau message');
  await f.page.waitForFunction(() => document.querySelectorAll('#pm-palette-listbox > li').length === 1);
  await f.page.keyboard.press('Enter');
  await f.page.waitForFunction(() => !document.getElementById('composer-backdrop').hidden);
  await f.page.keyboard.press('Control+k');
  assert.equal((await etat(f.page)).focus, 'pm-palette-input');
  await f.page.keyboard.press('Escape');
  assert.deepEqual([(await etat(f.page)).ouverte, await montre('composer-backdrop')], [false, true]);
  await f.page.keyboard.press('Escape');
  await f.page.waitForFunction(() => document.getElementById('composer-backdrop').hidden);
  await f.fermer();
});

test('real back end in demo mode: a message found from the drafts view opens in the reader', async () => {
  await h.entrerModeDemo();
  const f = await h.ouvrir('main');
  await f.page.waitForFunction(() => document.querySelectorAll('.message-row').length > 0);
  await f.page.keyboard.press('Control+k');
  await f.page.fill('#pm-palette-input', 'brouillons');
  await f.page.waitForFunction(() => document.querySelector('#pm-palette-opt-0 .pm-palette-option-label')?.textContent === 'Brouillons');
  await f.page.keyboard.press('Enter');
  await f.page.waitForFunction(() => document.getElementById('list-title').textContent === 'Brouillons');
  await f.page.keyboard.press('Control+k');
  await f.page.fill('#pm-palette-input', 'fournitures bois');
  await f.page.waitForFunction(() => [...document.querySelectorAll('.pm-palette-option-label')].some((e) => e.textContent.startsWith('Facture QR')));
  const e = await etat(f.page);
  const k = e.options.findIndex((o) => o[0] === "Facture QR fournitures bois CHF 1'240.00");
  assert.ok(k >= 0);
  assert.equal(e.options[k][2], 'Message');
  assert.match(e.options[k][1], / \| ([0-9]{2}:[0-9]{2}|[0-9]{2}\.[0-9]{2}\.[0-9]{4})$/);
  await f.page.click('#pm-palette-opt-' + k);
  await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === "Facture QR fournitures bois CHF 1'240.00");
  await capturer(f.page, 'palette-demo');
});
