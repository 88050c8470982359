// Live events, the keyboard, the top bar and demo mode: the pure rules as
// tables, then the page on the scripted fake bridge (events, keys, demo entry
// and exit, a page that starts while the back end is in demo mode).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { demarrer, differe, ligneMessage, regionsPures, rejet } from './harness.mjs';

const P = regionsPures('mail-v2.js', ['evenements']);

test('new-message texts, synchronisation states and the demo account list as tables', () => {
  const textes = [
    [3, '3 nouveaux messages reçus.'],
    [1, '1 nouveau message reçu.'],
    [0, '1 nouveau message reçu.'],
    [undefined, '1 nouveau message reçu.'],
    ['3', '1 nouveau message reçu.'],
    [NaN, '1 nouveau message reçu.'],
    [-2, '1 nouveau message reçu.'],
    [12, '12 nouveaux messages reçus.'],
  ];
  for (const [n, attendu] of textes) assert.equal(P.newMessagesText(n), attendu, String(n));
  const etats = [
    ['syncing', null, ['syncing', 'Synchronisation en cours...', false]],
    ['offline', 'Connexion refusée', ['offline', 'Mode hors-ligne', false]],
    ['reauth_required', '', ['error', 'Reconnexion requise', false]],
    ['reauth_required', null, ['error', 'Reconnexion requise', false]],
    ['error', 'Mot de passe refusé', ['error', 'Mot de passe refusé', false]],
    ['connected', 'ignoré', ['ok', 'Connecté en continu', true]],
    [undefined, undefined, ['ok', 'Connecté en continu', true]],
    ['inconnu', '', ['ok', 'Connecté en continu', true]],
  ];
  for (const [s, e, attendu] of etats) assert.deepEqual([...P.syncStateFromEvent(s, e)], attendu, String(s));
  const listes = [
    [[{ id: 'demo-acc-pellmora' }, { id: 'demo-acc-infomaniak' }], true],
    [[{ id: 'demo-acc-pellmora' }, { id: '0b6a4c1e-real' }], false],
    [[], false],
    [null, false],
    [[null], false],
    [[{ id: 'xdemo-acc-1' }], false],
    [[{ id: 42 }], false],
  ];
  for (const [l, attendu] of listes) assert.equal(P.isDemoAccountList(l), attendu, JSON.stringify(l));
});

let h;

before(async () => {
  h = await demarrer();
});

after(async () => {
  if (h) await h.arreter();
});

const A1 = { id: 'acc-1', email: 'anne@exemple.ch', badge_color: '#1F7A4D', sync_status: 'ok' };
const A2 = { id: 'acc-2', email: 'bruno@exemple.ch', badge_color: '#123A63', sync_status: 'ok' };
const DOSSIERS = [{ id: 'f-in', account_id: 'acc-1', special_use: 'inbox', display_name: '' }];
const ligne = (id, extra = {}) => ligneMessage(id, { snippet: '', ...extra });
const LIGNES = [ligne('a'), ligne('b', { is_unread: false, is_starred: true }), ligne('c')];
const ENVOI = { id: 'o1', account_id: 'acc-1', status: 'pending', to: [{ email: 'x@exemple.ch' }], subject: 'En file' };

function ouvrir({ comptes = [A1, A2], lignes = LIGNES, extra = {}, options = {} } = {}) {
  const parId = new Map(lignes.map((l) => [l.id, l]));
  return h.ouvrirFaux({
    ...options,
    reponses: {
      mail_list_accounts: comptes,
      mail_get_settings: {},
      mail_list_folders: DOSSIERS,
      mail_list_outbox: [ENVOI],
      mail_list_signatures: [],
      mail_list_messages: { items: lignes, total: lignes.length },
      mail_get_message_detail: (a) => ({ ...parId.get(a.message_id), bcc: [], body_text: '', body_html_sanitized: '<p>x</p>' }),
      mail_mark_read: { ok: true },
      ...extra,
    },
  });
}

const toast = (f, texte) =>
  f.page.waitForFunction((x) => {
    const e = document.getElementById('status-toast');
    return e && !e.hidden && e.textContent === x;
  }, texte);

// The calls the page makes in answer to one action, once it has gone quiet.
// The commands the page sends in answer to `action`. With `attendus`, first
// waits (up to 15 s) until each of them was sent as many times as listed, so
// that a slow machine does not cut the answer short; then 250 ms more for any
// command sent beyond them.
async function appelsApres(f, action, attendus = []) {
  const avant = f.appels.length;
  await action();
  const manque = () => {
    const reste = [...attendus];
    for (const a of f.appels.slice(avant)) {
      const k = reste.indexOf(a.cmd);
      if (k >= 0) reste.splice(k, 1);
    }
    return reste.length > 0;
  };
  for (const fin = Date.now() + 15000; manque() && Date.now() < fin; ) await new Promise((r) => setTimeout(r, 10));
  await f.page.waitForTimeout(250);
  return f.appels.slice(avant).map((a) => a.cmd);
}

const pret = (f, sujet = 'Sujet a') =>
  f.page.waitForFunction((s) => document.getElementById('reader-subject').textContent === s, sujet);

const pied = (f) =>
  f.page.evaluate(() => [
    document.getElementById('sync-dot').className,
    document.getElementById('sync-status-label').textContent,
    document.getElementById('sync-meta').textContent,
  ]);

test('events: new mail, counters, outbox, tray, OAuth2 and mailto reactions', async () => {
  const f = await ouvrir();
  try {
    await pret(f);
    // [event, payload, toast or null, commands the page sends in answer]
    const recharge = ['mail_list_accounts', 'mail_list_folders', 'mail_list_outbox'];
    const cas = [
      ['mail:new-messages', { count: 3 }, '3 nouveaux messages reçus.', [...recharge, 'mail_list_messages']],
      ['mail:new-messages', { count: 0 }, '1 nouveau message reçu.', [...recharge, 'mail_list_messages']],
      ['mail:new-messages', null, '1 nouveau message reçu.', [...recharge, 'mail_list_messages']],
      ['mail:folder-counts', { unified_unread: 4 }, null, recharge],
      ['mail:outbox-updated', { pending_count: 1, item: null }, null, recharge],
      ['mail:oauth-result', { ok: false }, 'Connexion OAuth2 interrompue : erreur inconnue.', []],
      ['mail:oauth-result', { ok: false, error_fr: 'Echange de jetons OAuth2 refuse : x' },
        'Connexion OAuth2 interrompue : Echange de jetons OAuth2 refuse : x', []],
    ];
    for (const [ev, payload, texte, attendus] of cas) {
      const cmds = await appelsApres(
        f,
        async () => {
          await f.emettre(ev, payload);
          if (texte) await toast(f, texte);
        },
        attendus
      );
      assert.deepEqual(cmds.filter((c) => c !== 'mail_get_message_detail').sort(), [...attendus].sort(), ev + ' ' + JSON.stringify(payload));
    }
    // In the outbox view the list follows the outbox too.
    await f.page.click('#nav-outbox');
    await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'En file');
    const attendus = [...recharge, 'mail_list_outbox'];
    const cmds = await appelsApres(f, () => f.emettre('mail:outbox-updated', { pending_count: 1 }), attendus);
    assert.deepEqual(cmds.sort(), attendus.sort());
    // The tray's synchronisation request starts one manual synchronisation.
    const sync = f.suivant('mail_sync_now');
    await f.emettre('mail:tray-sync-request', { source: 'tray' });
    await sync.appel;
    await f.emettre('mail:tray-sync-request', { source: 'tray' });
    sync.resoudre({ new_count: 0 });
    await toast(f, 'Boîtes synchronisées.');
    assert.equal(f.appelsDe('mail_sync_now').length, 1);
  } finally {
    await f.fermer();
  }
});

test('events on the onboarding screen: toasts only, and a successful OAuth2 sign-in opens the workspace', async () => {
  const f = await ouvrir({ comptes: [] });
  try {
    await f.page.waitForFunction(() => document.body.dataset.mode === 'onboarding');
    const cas = [
      ['mail:new-messages', { count: 2 }, '2 nouveaux messages reçus.'],
      ['mail:mailto-open', { to: 'x@exemple.ch', cc: '', bcc: '', subject: 's', body: '' },
        'Connectez un compte pour répondre au lien mailto.'],
    ];
    for (const [ev, payload, texte] of cas) {
      const cmds = await appelsApres(f, async () => {
        await f.emettre(ev, payload);
        await toast(f, texte);
      });
      assert.deepEqual(cmds, [], ev);
    }
    const cmds = await appelsApres(f, async () => {
      await f.emettre('mail:folder-counts', { unified_unread: 0 });
      await f.emettre('mail:outbox-updated', { pending_count: 0 });
      await f.emettre('mail:tray-sync-request', { source: 'tray' });
    });
    assert.deepEqual(cmds, []);
    // The sign-in ends: the account is listed and the workspace replaces the onboarding screen.
    f.repondre('mail_list_accounts', [A1]);
    await f.emettre('mail:oauth-result', { ok: true, account_id: 'acc-1', email: 'anne@exemple.ch' });
    await toast(f, 'Compte OAuth2 connecté : anne@exemple.ch');
    await pret(f);
    assert.equal(await f.page.evaluate(() => document.body.dataset.mode), 'workspace');
    // A success without an address still closes an open add-account dialog.
    await f.page.click('#btn-add-account');
    await f.page.waitForFunction(() => !document.getElementById('account-backdrop').hidden);
    await f.emettre('mail:oauth-result', { ok: true });
    await toast(f, 'Compte OAuth2 connecté : ');
    assert.equal(await f.page.evaluate(() => document.getElementById('account-backdrop').hidden), true);
  } finally {
    await f.fermer();
  }
});

test('synchronisation events drive the footer', async () => {
  const f = await ouvrir();
  try {
    await pret(f);
    const T = Math.floor(new Date(2026, 11, 16, 14, 5).getTime() / 1000);
    const cas = [
      // [payload, dot, label, meta]; both event names are handled alike.
      [{ account_id: 'acc-1', status: 'syncing' }, 'dot dot-blue', 'Synchronisation en cours...', null],
      [{ account_id: 'acc-9', status: 'reauth_required', error_fr: '' }, 'dot dot-red', 'Reconnexion requise', null],
      // Another account connects: the page-wide state follows the latest event.
      [{ account_id: 'acc-2', status: 'connected', error_fr: null, last_sync_at: T }, 'dot dot-green', 'Connecté en continu',
        /^2 comptes actifs, MAJ (14:05|16\.12\.2026)\.$/],
      // A listed account needing a new sign-in keeps the footer red while it lasts.
      [{ account_id: 'acc-1', status: 'reauth_required', error_fr: 'Session OAuth2 expiree' }, 'dot dot-red', 'Session OAuth2 expiree', null],
      [{ account_id: 'acc-2', status: 'connected', last_sync_at: 0 }, 'dot dot-red', 'Reconnexion requise', /MAJ (14:05|16\.12\.2026)\./],
      [{ account_id: 'acc-1', status: 'connected', last_sync_at: null }, 'dot dot-green', 'Connecté en continu', /MAJ (14:05|16\.12\.2026)\./],
      [{ account_id: 'acc-1', status: 'offline', error_fr: 'Hôte injoignable' }, 'dot dot-amber', 'Mode hors-ligne (cache local)', null],
    ];
    let k = 0;
    for (const [payload, point, libelle, meta] of cas) {
      await f.emettre(k++ % 2 === 0 ? 'mail:sync-status' : 'mail:sync-state', payload);
      const r = await pied(f);
      assert.deepEqual(r.slice(0, 2), [point, libelle], JSON.stringify(payload));
      if (meta) assert.match(r[2], meta);
    }
    await f.capture('evenements-pied-hors-ligne');
  } finally {
    await f.fermer();
  }
});

// Records, for each key press, whether the page prevented its default action.
async function suivreTouches(f) {
  await f.page.evaluate(() => {
    window.__defauts = [];
    window.addEventListener('keydown', (e) => {
      if (!['Control', 'Meta', 'Shift', 'Alt'].includes(e.key)) window.__defauts.push(e.key + ':' + e.defaultPrevented);
    });
  });
}

const sansFocus = (f) => f.page.evaluate(() => document.activeElement && document.activeElement.blur());

test('keys as a table of (state, focus, key) and their effect', async () => {
  const f = await ouvrir({ extra: { mail_toggle_star: { ok: true }, mail_archive_messages: { ok: true } } });
  try {
    await pret(f);
    await suivreTouches(f);
    const detail = () => f.appelsDe('mail_get_message_detail').map((a) => a.message_id);
    // The search field types j; elsewhere j and k move without marking read.
    await f.page.focus('#search-input');
    let n = detail().length;
    await f.page.keyboard.press('j');
    assert.equal(await f.page.inputValue('#search-input'), 'j');
    const l0 = f.appelsDe('mail_list_messages').length;
    await f.page.fill('#search-input', '');
    await f.attendreAppels('mail_list_messages', l0 + 1);
    await f.attendreAppels('mail_get_message_detail', n + 1);
    await pret(f);
    n = detail().length;
    await sansFocus(f);
    const pas = [['j', 'b'], ['j', 'c'], ['j', 'c'], ['k', 'b'], ['K', 'a'], ['k', 'a']];
    for (const [touche, attendu] of pas) {
      await f.page.keyboard.press(touche === 'K' ? 'Shift+K' : touche);
      await f.attendreAppels('mail_get_message_detail', ++n);
      assert.equal(detail().at(-1), attendu, touche);
      await pret(f, 'Sujet ' + attendu);
    }
    assert.equal(f.appelsDe('mail_mark_read').length, 0);
    // u flips read: unread a becomes read, read b becomes unread; s flips the star.
    await f.page.keyboard.press('u');
    await f.attendreAppels('mail_mark_read', 1);
    await f.page.keyboard.press('j');
    await pret(f, 'Sujet b');
    await f.page.keyboard.press('u');
    await f.attendreAppels('mail_mark_read', 2);
    await f.page.keyboard.press('s');
    await f.attendreAppels('mail_toggle_star', 1);
    assert.deepEqual(f.appelsDe('mail_mark_read').map((a) => [a.message_ids, a.read]), [[['a'], true], [['b'], false]]);
    assert.deepEqual(f.appelsDe('mail_toggle_star')[0].message_ids, ['b']);
    assert.equal(f.appelsDe('mail_toggle_star')[0].starred, false);
    // "/" puts the focus in the search field with its text selected.
    await f.page.fill('#search-input', 'facture');
    await f.page.waitForFunction(() => document.getElementById('list-title') !== null);
    await sansFocus(f);
    await f.page.keyboard.press('/');
    assert.deepEqual(await f.page.evaluate(() => {
      const c = document.getElementById('search-input');
      return [document.activeElement === c, c.selectionStart, c.selectionEnd, c.value];
    }), [true, 0, 7, 'facture']);
    await f.page.fill('#search-input', '');
    await sansFocus(f);
    // "?" opens and closes the dialog, types in a field and opens over another dialog.
    const ouvert = () => f.page.evaluate(() => !document.getElementById('shortcuts-backdrop').hidden);
    await f.page.keyboard.press('?');
    assert.equal(await ouvert(), true);
    await f.page.keyboard.press('?');
    assert.equal(await ouvert(), false);
    await f.page.focus('#search-input');
    await f.page.keyboard.press('?');
    assert.equal(await f.page.inputValue('#search-input'), '?');
    assert.equal(await ouvert(), false);
    // Clearing the search reloads the list and opens its first row: wait for
    // that opening, so it is not counted against the keys below.
    const listes = f.appelsDe('mail_list_messages').length;
    const ouvertures = f.appelsDe('mail_get_message_detail').length;
    await f.page.fill('#search-input', '');
    await f.attendreAppels('mail_list_messages', listes + 1);
    await f.attendreAppels('mail_get_message_detail', ouvertures + 1);
    await f.page.click('#btn-open-contacts');
    await f.page.waitForFunction(() => !document.getElementById('contacts-backdrop').hidden);
    await f.page.evaluate(() => document.activeElement.blur());
    const avant = f.appels.length;
    await f.page.keyboard.press('j');
    await f.page.keyboard.press('?');
    assert.equal(await ouvert(), true);
    assert.equal(f.appels.slice(avant).filter((a) => a.cmd === 'mail_get_message_detail').length, 0);
    // Escape: the shortcuts dialog first, then the contacts dialog.
    await f.page.keyboard.press('Escape');
    assert.deepEqual(await f.page.evaluate(() => ['shortcuts-backdrop', 'contacts-backdrop']
      .map((id) => document.getElementById(id).hidden)), [true, false]);
    await f.page.keyboard.press('Escape');
    assert.equal(await f.page.evaluate(() => document.getElementById('contacts-backdrop').hidden), true);
    // A field left focused inside a closed dialog does not stop the shortcuts.
    await f.page.evaluate(() => document.getElementById('contacts-search').focus());
    await f.page.keyboard.press('?');
    assert.equal(await ouvert(), true);
    await f.page.keyboard.press('Escape');
    // An Escape a nearer handler consumed closes nothing.
    await f.page.keyboard.press('?');
    await f.page.evaluate(() => {
      const c = document.getElementById('btn-shortcuts-close');
      c.focus();
      c.addEventListener('keydown', (e) => e.preventDefault(), { once: true });
    });
    await f.page.keyboard.press('Escape');
    assert.equal(await ouvert(), true);
    await f.page.keyboard.press('Escape');
    assert.equal(await ouvert(), false);
    // Other keys with Ctrl, Cmd or Alt are left alone; keys outside the table too.
    await sansFocus(f);
    await f.page.evaluate(() => { window.__defauts = []; });
    for (const t of ['Control+j', 'Meta+u', 'Alt+e', 'x', 'Control+k']) await f.page.keyboard.press(t);
    // Ctrl+K is the command palette's own key: it opens the palette.
    assert.deepEqual(await f.page.evaluate(() => window.__defauts),
      ['j:false', 'u:false', 'e:false', 'x:false', 'k:true']);
    assert.equal(await f.page.evaluate(() => document.getElementById('pm-command-palette').hidden), false);
    await f.page.keyboard.press('Escape');
    await sansFocus(f);
    assert.equal(f.appelsDe('mail_archive_messages').length, 0);
    // e archives the open message.
    const ouverte = (await f.page.evaluate(() => document.getElementById('reader-subject').textContent)).slice(-1);
    await f.page.keyboard.press('e');
    await f.attendreAppels('mail_archive_messages', 1);
    assert.deepEqual(f.appelsDe('mail_archive_messages')[0].message_ids, [ouverte]);
  } finally {
    await f.fermer();
  }
});

test('keys on an outbox row, with no account, and the synchronisation chord', async () => {
  const sync = differe();
  const f = await ouvrir({ extra: { mail_sync_now: () => sync } });
  try {
    await pret(f);
    await suivreTouches(f);
    await f.page.click('#nav-outbox');
    await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'En file');
    await sansFocus(f);
    const cmds = await appelsApres(f, async () => {
      for (const t of ['e', 's', 'u', 't']) await f.page.keyboard.press(t);
    });
    assert.deepEqual(cmds, []);
    assert.deepEqual((await f.page.evaluate(() => window.__defauts)).slice(-4), ['e:true', 's:true', 'u:true', 't:true']);
    // Ctrl+Shift+R and Meta+Shift+R with a dialog open: nothing, default kept.
    await f.page.click('#btn-open-settings');
    await f.page.waitForFunction(() => !document.getElementById('settings-backdrop').hidden);
    await f.page.evaluate(() => { window.__defauts = []; });
    await f.page.keyboard.press('Control+Shift+R');
    await f.page.keyboard.press('Meta+Shift+R');
    assert.deepEqual(await f.page.evaluate(() => window.__defauts), ['R:false', 'R:false']);
    await f.page.keyboard.press('Escape');
    assert.equal(await f.page.evaluate(() => document.getElementById('settings-backdrop').hidden), true);
    // Without a dialog, from a field too: one synchronisation, a second press starts none.
    await f.page.focus('#search-input');
    await f.page.keyboard.press('Control+Shift+R');
    await f.attendreAppels('mail_sync_now', 1);
    await f.page.keyboard.press('Meta+Shift+R');
    await f.page.keyboard.press('Control+Shift+r');
    await f.page.waitForTimeout(200);
    assert.equal(f.appelsDe('mail_sync_now').length, 1);
    assert.deepEqual((await f.page.evaluate(() => window.__defauts)).slice(-3), ['R:true', 'R:true', 'r:true']);
    sync.resoudre({ new_count: 2 });
    await toast(f, 'Synchronisation terminée : 2 nouveau(x) message(s).');
    await f.page.keyboard.press('Meta+Shift+R');
    await f.attendreAppels('mail_sync_now', 2);
  } finally {
    await f.fermer();
  }
  // With no account: single keys and the chord do nothing, Escape still closes.
  const g = await ouvrir({ comptes: [] });
  try {
    await g.page.waitForFunction(() => document.body.dataset.mode === 'onboarding');
    await suivreTouches(g);
    await sansFocus(g);
    const cmds = await appelsApres(g, async () => {
      for (const t of ['?', 'j', 'c', 'Control+Shift+R']) await g.page.keyboard.press(t);
    });
    assert.deepEqual(cmds, []);
    assert.deepEqual(await g.page.evaluate(() => window.__defauts), ['?:false', 'j:false', 'c:false', 'R:false']);
    await g.page.evaluate(() => { document.getElementById('shortcuts-backdrop').hidden = false; });
    await g.page.keyboard.press('Escape');
    assert.equal(await g.page.evaluate(() => document.getElementById('shortcuts-backdrop').hidden), true);
  } finally {
    await g.fermer();
  }
});

test('top bar: sidebar toggle, shortcuts dialog, narrow-window tabs and back button', async () => {
  const f = await ouvrir({ options: { viewport: { width: 600, height: 800 } } });
  try {
    await pret(f);
    const etat = () => f.page.evaluate(() => [
      document.body.classList.contains('sidebar-collapsed'),
      document.getElementById('btn-toggle-sidebar').getAttribute('aria-expanded'),
    ]);
    assert.deepEqual(await etat(), [false, 'true']);
    await f.page.evaluate(() => document.getElementById('btn-toggle-sidebar').click());
    assert.deepEqual(await etat(), [true, 'false']);
    await f.page.evaluate(() => document.getElementById('btn-toggle-sidebar').click());
    assert.deepEqual(await etat(), [false, 'true']);
    const ouvert = () => f.page.evaluate(() => !document.getElementById('shortcuts-backdrop').hidden);
    await f.page.evaluate(() => document.getElementById('btn-shortcuts').click());
    assert.equal(await ouvert(), true);
    await f.capture('evenements-raccourcis');
    await f.page.click('#btn-shortcuts-close');
    assert.equal(await ouvert(), false);
    await f.page.evaluate(() => document.getElementById('btn-shortcuts').click());
    await f.page.mouse.click(5, 5);
    assert.equal(await ouvert(), false);
    await f.page.click('.mobile-tab[data-mobile-target="reader"]');
    assert.equal(await f.page.evaluate(() => document.body.dataset.mobilePane), 'reader');
    await f.page.click('#btn-mobile-back');
    assert.equal(await f.page.evaluate(() => document.body.dataset.mobilePane), 'list');
  } finally {
    await f.fermer();
  }
});

const DEMO = [
  { id: 'demo-acc-pellmora', email: 'demo@exemple.ch', badge_color: '#123A63', sync_status: 'ok' },
  { id: 'demo-acc-infomaniak', email: 'demo2@exemple.ch', badge_color: '#1F7A4D', sync_status: 'ok' },
];
const DEMO_DOSSIERS = [{ id: 'demo-f-in', account_id: 'demo-acc-pellmora', special_use: 'inbox', display_name: '' }];

const ecran = (f) =>
  f.page.evaluate(() => ({
    mode: document.body.dataset.mode,
    banniere: !document.getElementById('demo-banner').hidden,
    onboarding: !document.getElementById('onboarding-screen').hidden,
    etape1: !document.getElementById('onb-step-1').hidden && document.getElementById('onb-step-2').hidden,
  }));

test('demo mode: a failed entry, entry, leaving with and without a real account', async () => {
  const f = await ouvrir({ comptes: [], extra: { mail_enter_demo_mode: rejet({ code: 'INTERNAL', message_fr: 'Verrou démo pris', retryable: true }) } });
  try {
    await f.page.waitForFunction(() => document.body.dataset.mode === 'onboarding');
    await f.page.click('#btn-enter-demo');
    await toast(f, 'Impossible de lancer le mode démonstration : Verrou démo pris');
    assert.equal(await f.page.evaluate(() => document.getElementById('btn-enter-demo').disabled), false);
    assert.deepEqual(await ecran(f), { mode: 'onboarding', banniere: false, onboarding: true, etape1: true });
    // Entry: the button stays disabled while the command runs.
    const entree = f.suivant('mail_enter_demo_mode');
    f.repondre('mail_list_accounts', DEMO).repondre('mail_list_folders', DEMO_DOSSIERS);
    f.repondre('mail_list_messages', { items: [ligne('a', { account_id: 'demo-acc-pellmora' })], total: 1 });
    await f.page.click('#btn-enter-demo');
    await entree.appel;
    assert.equal(await f.page.evaluate(() => document.getElementById('btn-enter-demo').disabled), true);
    entree.resoudre(null);
    await pret(f);
    assert.deepEqual(await ecran(f), { mode: 'demo', banniere: true, onboarding: false, etape1: true });
    await f.capture('evenements-demo');
    // A folder view of a demo account, then leaving: the next workspace starts unified.
    await f.page.click('.account-row .nav-item');
    await f.attendreAppels('mail_list_messages', 2);
    assert.equal(f.appelsDe('mail_list_messages').at(-1).account_id, 'demo-acc-pellmora');
    f.repondre('mail_exit_demo_mode', null).repondre('mail_list_accounts', [A1]).repondre('mail_list_folders', DOSSIERS);
    f.repondre('mail_list_messages', { items: LIGNES, total: 3 });
    const n = f.appelsDe('mail_list_messages').length;
    await f.page.click('#btn-exit-demo');
    await f.attendreAppels('mail_list_messages', n + 1);
    assert.deepEqual(f.appelsDe('mail_exit_demo_mode'), [{ purge_demo: true }]);
    const liste = f.appelsDe('mail_list_messages').at(-1);
    assert.deepEqual([liste.view, liste.account_id, liste.folder_id], ['unified', null, null]);
    await pret(f);
    assert.deepEqual(await ecran(f), { mode: 'workspace', banniere: false, onboarding: false, etape1: true });
    assert.equal(await f.page.evaluate(() => document.getElementById('list-title').textContent), 'Boîte de réception');
  } finally {
    await f.fermer();
  }
  // Leaving with no real account: the onboarding screen at its first step, where
  // demo mode can be entered again; a failed exit toasts and changes nothing.
  const g = await ouvrir({ comptes: DEMO, extra: { mail_list_folders: DEMO_DOSSIERS, mail_exit_demo_mode: rejet({ code: 'INTERNAL', message_fr: 'Disque plein', retryable: true }) } });
  try {
    await pret(g);
    assert.deepEqual(await ecran(g), { mode: 'demo', banniere: true, onboarding: false, etape1: true });
    await g.page.click('#btn-exit-demo');
    await toast(g, 'Erreur sortie mode démonstration : Disque plein');
    assert.deepEqual(await ecran(g), { mode: 'demo', banniere: true, onboarding: false, etape1: true });
    // The onboarding form was left on its second step before the demo.
    await g.page.evaluate(() => {
      document.getElementById('onb-step-1').hidden = true;
      document.getElementById('onb-step-2').hidden = false;
      document.getElementById('onb-email').value = 'x@exemple.ch';
    });
    g.repondre('mail_exit_demo_mode', null).repondre('mail_list_accounts', []);
    await g.page.click('#btn-exit-demo');
    await g.page.waitForFunction(() => document.body.dataset.mode === 'onboarding');
    assert.deepEqual(await ecran(g), { mode: 'onboarding', banniere: false, onboarding: true, etape1: true });
    assert.equal(await g.page.inputValue('#onb-email'), '');
    await g.capture('evenements-sortie-demo');
    // Entering again works from there.
    g.repondre('mail_enter_demo_mode', null).repondre('mail_list_accounts', DEMO);
    await g.page.click('#btn-enter-demo');
    await g.page.waitForFunction(() => document.body.dataset.mode === 'demo');
    assert.deepEqual(g.console.filter((m) => m.startsWith('pageerror')), []);
  } finally {
    await g.fermer();
  }
});

test('a page that starts while the back end is in demo mode shows the banner, and a listing follows the mode', async () => {
  const f = await ouvrir({ comptes: DEMO, extra: { mail_list_folders: DEMO_DOSSIERS } });
  try {
    await pret(f);
    assert.deepEqual(await ecran(f), { mode: 'demo', banniere: true, onboarding: false, etape1: true });
    // A listing that fails changes nothing.
    f.repondre('mail_list_accounts', rejet('base verrouillée'));
    await f.emettre('mail:folder-counts', { unified_unread: 0 });
    await f.attendreAppels('mail_list_outbox', 2);
    await f.page.waitForTimeout(100);
    assert.deepEqual(await ecran(f), { mode: 'demo', banniere: true, onboarding: false, etape1: true });
    // Another window left demo mode and added a real account: the next listing drops the banner.
    f.repondre('mail_list_accounts', [A1]);
    await f.emettre('mail:folder-counts', { unified_unread: 0 });
    await f.page.waitForFunction(() => document.body.dataset.mode === 'workspace');
    assert.equal(await f.page.evaluate(() => document.getElementById('demo-banner').hidden), true);
  } finally {
    await f.fermer();
  }
});

test('over the composer: mailto replaces it saving pending typing first, c, the send chords, "?" and the Escape order', async () => {
  const ANNE = { id: 'c1', display_name: 'Anne Muster', email: 'anne@x.ch' };
  const f = await ouvrir({
    extra: {
      mail_save_draft: (a, n) => ({ ...a, id: 'd-' + n }),
      mail_queue_send: (a, n) => ({ id: 'o' + n, status: 'undo_wait' }),
      mail_search_contacts: [ANNE],
    },
  });
  const composeur = () =>
    f.page.evaluate(() => {
      const v = (id) => document.getElementById(id).value;
      return [!document.getElementById('composer-backdrop').hidden, document.getElementById('composer-title').textContent,
        v('compose-to'), v('compose-cc'), v('compose-bcc'), v('compose-subject'), document.getElementById('compose-editor').innerText];
    });
  const ouvert = () => f.page.waitForFunction(() => !document.getElementById('composer-backdrop').hidden);
  const ferme = () => f.page.waitForFunction(() => document.getElementById('composer-backdrop').hidden);
  try {
    await pret(f);
    await suivreTouches(f);
    // A mailto link with a subject and no body.
    await f.emettre('mail:mailto-open', { to: 'x@exemple.ch, y@exemple.ch', cc: 'z@exemple.ch', bcc: '', subject: 'Offre été', body: '' });
    await ouvert();
    assert.deepEqual(await composeur(),
      [true, 'Nouveau message', 'x@exemple.ch, y@exemple.ch', 'z@exemple.ch', '', 'Offre été', '']);
    // Typing the autosave has not stored yet is saved before the tray's new message replaces the composition.
    await f.page.fill('#compose-subject', 'en cours');
    await f.emettre('mail:mailto-open', { to: '', cc: '', bcc: '', subject: '', body: '' });
    await f.attendreAppels('mail_save_draft', 1);
    assert.equal(f.appelsDe('mail_save_draft')[0].subject, 'en cours');
    assert.deepEqual(await composeur(), [true, 'Nouveau message', '', '', '', '', '']);
    // Single keys do nothing over the composer; "?" outside its fields opens the dialog over it.
    await f.page.focus('#fmt-bold');
    const n = f.appelsDe('mail_get_message_detail').length;
    await f.page.keyboard.press('j');
    await f.page.keyboard.press('?');
    assert.equal(f.appelsDe('mail_get_message_detail').length, n);
    assert.equal(await f.page.evaluate(() => !document.getElementById('shortcuts-backdrop').hidden), true);
    // Escape: the link bar, then the shortcuts dialog, then the composer.
    await f.page.evaluate(() => document.getElementById('fmt-link').click());
    await f.page.waitForFunction(() => !document.getElementById('link-inline-bar').hidden);
    const couches = () => f.page.evaluate(() => ['link-inline-bar', 'shortcuts-backdrop', 'composer-backdrop']
      .map((id) => !document.getElementById(id).hidden));
    for (const attendu of [[false, true, true], [false, false, true], [false, false, false]]) {
      await f.page.keyboard.press('Escape');
      assert.deepEqual(await couches(), attendu);
    }
    // c opens an empty composer; Ctrl+Enter or Meta+Enter sends from any field.
    const envois = [['compose-to', 'Control+Enter'], ['compose-subject', 'Meta+Enter'], ['compose-editor', 'Control+Enter']];
    for (const [champ, accord] of envois) {
      await sansFocus(f);
      await f.page.keyboard.press('c');
      await ouvert();
      assert.deepEqual((await composeur()).slice(1), ['Nouveau message', '', '', '', '', '']);
      await f.page.fill('#compose-to', 'bruno@exemple.ch');
      await f.page.fill('#compose-subject', champ);
      await f.page.focus('#' + champ);
      const avant = f.appelsDe('mail_queue_send').length;
      await f.page.keyboard.press(accord);
      await f.attendreAppels('mail_queue_send', avant + 1);
      assert.equal(f.appelsDe('mail_queue_send').at(-1).subject, champ);
      await ferme();
    }
    // With a suggestion shown, Ctrl+Enter takes it and sends with it.
    await sansFocus(f);
    await f.page.keyboard.press('c');
    await ouvert();
    await f.page.click('#compose-to');
    await f.page.keyboard.type('An');
    await f.page.waitForFunction(() => !document.getElementById('compose-autocomplete-list').hidden);
    await f.page.keyboard.press('Control+Enter');
    await f.attendreAppels('mail_queue_send', 4);
    assert.deepEqual(f.appelsDe('mail_queue_send').at(-1).to, [{ name: 'Anne Muster', email: 'anne@x.ch' }]);
    await ferme();
    // With the composer closed the chord does nothing.
    await sansFocus(f);
    await f.page.keyboard.press('Control+Enter');
    await f.page.waitForTimeout(200);
    assert.equal(f.appelsDe('mail_queue_send').length, 4);
    assert.equal((await f.page.evaluate(() => window.__defauts)).at(-1), 'Enter:false');
  } finally {
    await f.fermer();
  }
});
