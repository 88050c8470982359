// The page script's core: its pure helpers as tables (node:vm), and start-up,
// workspace loading, density and toasts on the scripted fake bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { demarrer, differe, regionsPures, rejet } from './harness.mjs';

const P = regionsPures('mail-v2.js', ['erreurs', 'formats']);

test('extractErrorText', () => {
  const cyclique = {};
  cyclique.soi = cyclique;
  const cas = [
    [null, 'Erreur inattendue.'],
    [undefined, 'Erreur inattendue.'],
    ['', 'Erreur inattendue.'],
    [0, 'Erreur inattendue.'],
    [false, 'Erreur inattendue.'],
    ['Délai dépassé', 'Délai dépassé'],
    [{ code: 'NETWORK', message_fr: 'Serveur injoignable.', retryable: true }, 'Serveur injoignable.'],
    [{ message_fr: '', message: 'Bridge PellmoraIPC non chargé.' }, 'Bridge PellmoraIPC non chargé.'],
    [new Error('Nom de commande IPC invalide.'), 'Nom de commande IPC invalide.'],
    [{}, '{}'],
    [{ code: 'X' }, '{"code":"X"}'],
    [42, '42'],
    [cyclique, 'Erreur de communication avec le moteur local.'],
  ];
  for (const [e, attendu] of cas) assert.equal(P.extractErrorText(e), attendu, JSON.stringify(String(e)));
});

test('formatBytes, initials, avatar tints and dot classes', () => {
  const tailles = [
    [0, '0 o'], [1023, '1023 o'], [1024, '1 Ko'], [1536, '2 Ko'], [1048575, '1024 Ko'], [1048576, '1,0 Mo'],
    [1572864, '1,5 Mo'], [36700160, '35,0 Mo'], [-5, '0 o'], ['abc', '0 o'], [null, '0 o'], ['2048', '2 Ko'],
  ];
  for (const [b, attendu] of tailles) assert.equal(P.formatBytes(b), attendu, String(b));
  const initiales = [
    ['', 'QZ'], [null, 'QZ'], ['Envoyé :', 'QZ'], // First letters of the first two parts (the example name's own initials).
    ['Brouillon: Razorid Nord', 'RN'], ['brouillon :Atelier Nord', 'AN'], ['À : Anne Dubois', 'AD'],
    ['info_service', 'IS'], ['x', 'X'], ['anne.dubois@exemple.ch', 'AD'], ['  Éloïse  ', 'ÉL'],
  ];
  for (const [n, attendu] of initiales) assert.equal(P.initialsFromName(n), attendu, String(n));
  assert.deepEqual(['', 'a', 'ab', null].map((s) => P.avatarIndex(s)), [0, 2, 0, 0]);
  for (let k = 0; k < 50; k++) assert.ok(P.avatarIndex('expéditeur ' + k) >= 0 && P.avatarIndex('expéditeur ' + k) < 5);
  assert.deepEqual(['#1f7a4d', '#0E6666', '#abcdef', undefined].map((c) => P.dotClassForColor(c)),
    ['dot-green', 'dot-teal', 'dot-blue', 'dot-blue']);
});

test('list times: the time of day today, the date otherwise; seconds and milliseconds alike', () => {
  const maintenant = new Date(2026, 11, 7, 16, 5);
  const f = (ts) => P.formatListTimestampAt(ts, maintenant, P.formatDateChInterne);
  const ceMatin = new Date(2026, 11, 7, 8, 3).getTime();
  const hier = new Date(2026, 11, 6, 23, 59).getTime();
  assert.equal(f(ceMatin), '08:03');
  assert.equal(f(ceMatin / 1000), '08:03');
  assert.equal(f(String(ceMatin / 1000)), '08:03');
  assert.equal(f(hier), '06.12.2026');
  assert.equal(f(hier / 1000), '06.12.2026');
  assert.equal(f(1700000000), f(1700000000000));
  assert.equal(f(0), '');
  assert.equal(f(''), '');
  assert.equal(f('hier soir'), 'hier soir');
  assert.equal(P.formatTimeNowAt(new Date(2026, 0, 2, 7, 9)), '07:09');
});

let h;

before(async () => {
  h = await demarrer({ hote: false });
});

after(async () => {
  if (h) await h.arreter();
});

const etat = (f) =>
  f.page.evaluate(() => ({
    mode: document.body.dataset.mode,
    onboarding: document.getElementById('onboarding-screen').hidden,
    workspace: document.getElementById('workspace-shell').hidden,
    toast: document.getElementById('status-toast').hidden ? null : document.getElementById('status-toast').textContent,
  }));

test('no bridge, no account or a failed account list: the onboarding screen without a toast', async () => {
  for (const options of [{ pont: false }, { reponses: { mail_list_accounts: [] } },
    { reponses: { mail_list_accounts: rejet({ code: 'DB', message_fr: 'Base illisible.', retryable: false }) } }]) {
    const f = await h.ouvrirFaux(options);
    try {
      await f.page.waitForFunction(() => document.body.dataset.mode !== 'loading');
      assert.deepEqual(await etat(f), { mode: 'onboarding', onboarding: false, workspace: true, toast: null });
      if (options.pont !== false) assert.deepEqual(f.appels.map((a) => a.cmd), ['mail_list_accounts']);
    } finally {
      await f.fermer();
    }
  }
});

const COMPTE = { id: 'acc-1', email: 'anne@exemple.ch', badge_color: '#1F7A4D', unread_count: 1, starred_count: 0 };

function reponsesEspace(extra = {}) {
  return {
    mail_list_accounts: [COMPTE],
    mail_get_settings: { density: 'compact', undo_send_secs: 10 },
    mail_list_folders: [],
    mail_list_outbox: [],
    mail_list_signatures: [],
    mail_list_messages: { items: [], total: 0 },
    ...extra,
  };
}

test('one account: the workspace, then the commands of the start in order with their arguments', async () => {
  const f = await h.ouvrirFaux({ reponses: reponsesEspace() });
  try {
    await f.attendreAppels('mail_list_messages', 1);
    assert.deepEqual(f.appels.map((a) => a.cmd), ['mail_list_accounts', 'mail_get_settings', 'mail_list_accounts',
      'mail_list_folders', 'mail_list_outbox', 'mail_list_signatures', 'mail_list_messages']);
    assert.deepEqual(f.appelsDe('mail_list_messages')[0],
      { view: 'unified', account_id: null, folder_id: null, filter: 'all', limit: 200, offset: 0 });
    assert.deepEqual(await etat(f), { mode: 'workspace', onboarding: true, workspace: false, toast: null });
    // The stored density applies.
    assert.equal(await f.page.evaluate(() => document.body.classList.contains('density-compact')), true);
    assert.equal(await f.page.evaluate(() => document.getElementById('density-compact').getAttribute('aria-pressed')), 'true');
  } finally {
    await f.fermer();
  }
});

test('the first list goes out with the workspace loads and is drawn once they are in, in the stored density', async () => {
  const reglages = differe();
  const lignes = [{ id: 'm1', account_id: 'acc-1', subject: 'Premier', received_at: 1765000000 }];
  const f = await h.ouvrirFaux({
    reponses: reponsesEspace({ mail_get_settings: reglages, mail_list_messages: { items: lignes, total: 1 } }),
  });
  try {
    await reglages.appel;
    // Sent before the settings answered, and not drawn while they are out.
    await f.attendreAppels('mail_list_messages', 1);
    await f.page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.deepEqual(await f.page.evaluate(() => [document.querySelectorAll('.message-row').length,
      document.getElementById('list-count').textContent, document.querySelector('#message-list li').textContent]),
    [0, 'Chargement…', 'Chargement des messages…']);
    reglages.resoudre({ density: 'compact' });
    await f.page.waitForFunction(() => document.querySelectorAll('.message-row').length === 1);
    assert.equal(await f.page.evaluate(() => document.body.classList.contains('density-compact')), true);
  } finally {
    await f.fermer();
  }
});

test('a failed density save keeps the chosen density without a message', async () => {
  const f = await h.ouvrirFaux({
    reponses: reponsesEspace({
      mail_get_settings: {},
      mail_update_settings: rejet({ code: 'DB', message_fr: 'Base verrouillée.', retryable: true }),
    }),
  });
  try {
    await f.attendreAppels('mail_list_messages', 1);
    await f.page.click('#density-compact');
    await f.attendreAppels('mail_update_settings', 1);
    assert.deepEqual(f.appelsDe('mail_update_settings'), [{ patch: { density: 'compact' } }]);
    await f.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal(await f.page.evaluate(() => document.body.classList.contains('density-compact')), true);
    assert.equal((await etat(f)).toast, null);
  } finally {
    await f.fermer();
  }
});

test('two failing lists within a second: only the second toast, hidden 3,600 ms after it showed', async () => {
  const f = await h.ouvrirFaux({
    horloge: true,
    reponses: reponsesEspace({
      mail_list_messages: (args) => rejet({ code: 'DB', message_fr: 'Vue ' + args.view + ' illisible.', retryable: false }),
    }),
  });
  try {
    await f.attendreAppels('mail_list_messages', 1);
    await f.page.waitForFunction(() => !document.getElementById('status-toast').hidden);
    assert.equal((await etat(f)).toast, 'Impossible de charger les messages : Vue unified illisible.');
    await f.avancer(500);
    await f.page.click('#nav-starred');
    await f.attendreAppels('mail_list_messages', 2);
    await f.page.waitForFunction(() => document.getElementById('status-toast').textContent.includes('starred'));
    await f.avancer(3599);
    assert.equal((await etat(f)).toast, 'Impossible de charger les messages : Vue starred illisible.');
    await f.avancer(1);
    assert.equal((await etat(f)).toast, null);
  } finally {
    await f.fermer();
  }
});

test('two views answered in reverse order: the first, overtaken, shows no toast', async () => {
  const f = await h.ouvrirFaux({ reponses: reponsesEspace() });
  try {
    await f.attendreAppels('mail_list_messages', 1);
    const d1 = f.suivant('mail_list_messages');
    const d2 = f.suivant('mail_list_messages');
    await f.page.click('#nav-starred');
    await f.page.click('#nav-sent');
    assert.equal((await d2.appel).view, 'sent');
    d2.resoudre({ items: [], total: 0 });
    d1.rejeter({ code: 'DB', message_fr: 'Trop tard.', retryable: false });
    await f.page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.equal((await etat(f)).toast, null);
  } finally {
    await f.fermer();
  }
});
