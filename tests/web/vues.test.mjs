// Views and selection on the scripted fake bridge: the list and search
// arguments of each kind of view, the selected row kept across reloads, the
// reload of accounts, folders and outbox applying only its newest answer, and
// the ticked rows, filter chips and empty lists across views.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { demarrer, espaceScripte } from './harness.mjs';

let h;

before(async () => {
  h = await demarrer({ hote: false });
});

after(async () => {
  if (h) await h.arreter();
});

const COMPTE = { id: 'acc-1', email: 'anne@exemple.ch', badge_color: '#1F7A4D' };
const DOSSIERS = [
  { id: 'f-in', account_id: 'acc-1', special_use: 'inbox', display_name: 'INBOX', unread_count: 2, total_count: 3 },
  { id: 'f-cli', account_id: 'acc-1', special_use: 'custom', display_name: 'Clients', unread_count: 0, total_count: 1 },
];
const ligne = (id, extra = {}) => ({
  id,
  account_id: 'acc-1',
  from_name: 'Expéditeur ' + id,
  subject: 'Sujet ' + id,
  received_at: 1765000000,
  is_unread: true,
  thread_count: 1,
  ...extra,
});

function ouvrir(extra = {}) {
  return h.ouvrirFaux({
    reponses: espaceScripte([COMPTE], {
      mail_list_folders: DOSSIERS,
      mail_list_messages: { items: [ligne('a')] },
      mail_search_messages: { items: [ligne('r')], latency_ms: 2 },
      mail_get_message_detail: (args) => ligne(args.message_id),
      ...extra,
    }),
  });
}

const LISTE = { filter: 'unread', limit: 200, offset: 0 };
const RECHERCHE = { query: 'facture', filter: 'unread', limit: 150, search_slot: 'list' };

test('list and search arguments as a table of views: unified, starred, account, folder, outbox', async () => {
  const f = await ouvrir();
  const aller = {
    unified: () => f.page.click('#nav-unified'),
    starred: () => f.page.click('#nav-starred'),
    account: () => f.page.click('#accounts-nav .account-row .nav-item'),
    folder: async () => {
      await f.page.click('#accounts-nav .account-expand-btn');
      await f.page.click('#accounts-nav .account-folders-list button:nth-child(2)');
    },
    outbox: () => f.page.click('#nav-outbox'),
  };
  const cas = [
    // [view, list command and arguments, search arguments]
    ['unified', ['mail_list_messages', { view: 'unified', account_id: null, folder_id: null, ...LISTE }],
      { ...RECHERCHE, account_id: null, folder_id: null }],
    ['starred', ['mail_list_messages', { view: 'starred', account_id: null, folder_id: null, ...LISTE }],
      { ...RECHERCHE, account_id: null, folder_id: null }],
    ['account', ['mail_list_messages', { view: 'account', account_id: 'acc-1', folder_id: null, ...LISTE }],
      { ...RECHERCHE, account_id: 'acc-1', folder_id: null }],
    ['folder', ['mail_list_messages', { view: 'folder', account_id: 'acc-1', folder_id: 'f-cli', ...LISTE }],
      { ...RECHERCHE, account_id: null, folder_id: 'f-cli' }],
    ['outbox', ['mail_list_outbox', {}], { ...RECHERCHE, account_id: null, folder_id: null }],
  ];
  try {
    await f.attendreAppels('mail_list_messages', 1);
    await f.page.click('#filter-unread');
    await f.attendreAppels('mail_list_messages', 2);
    for (const [vue, [cmd, argsListe], argsRecherche] of cas) {
      const avant = f.appelsDe(cmd).length;
      await aller[vue]();
      await f.attendreAppels(cmd, avant + 1);
      assert.deepEqual(f.appelsDe(cmd).at(-1), argsListe, vue);
      const recherches = f.appelsDe('mail_search_messages').length;
      await f.page.fill('#search-input', 'facture');
      await f.attendreAppels('mail_search_messages', recherches + 1);
      assert.deepEqual(f.appelsDe('mail_search_messages').at(-1), argsRecherche, vue);
      // The search lists messages in every view, the outbox's included.
      await f.page.waitForFunction(() => document.querySelector('.message-row .message-subject')?.textContent === 'Sujet r');
      const listes = f.appelsDe(cmd).length;
      await f.page.click('#btn-search-clear');
      await f.attendreAppels(cmd, listes + 1);
      assert.deepEqual(f.appelsDe(cmd).at(-1), argsListe, vue + ' after "Effacer"');
    }
  } finally {
    await f.fermer();
  }
});

test('a reload keeps the selected row while it is listed, else opens the first; an empty list empties the reader', async () => {
  const listes = [['a', 'b', 'c'], ['x', 'b', 'c'], ['x', 'c'], []];
  const f = await ouvrir({
    mail_list_messages: (args, n) => ({ items: (listes[n - 1] || []).map((id) => ligne(id)) }),
    mail_sync_now: { ok: true, synced_at: 1765000000, new_count: 0 },
    mail_mark_read: { ok: true },
  });
  const lecteur = () =>
    f.page.evaluate(() => ({
      sujet: document.getElementById('reader-subject').textContent,
      selection: [...document.querySelectorAll('.message-row.message-selected .message-subject')].map((e) => e.textContent),
      compte: document.getElementById('list-count').textContent,
    }));
  const synchroniser = async (n) => {
    await f.page.click('#btn-sync-now');
    await f.attendreAppels('mail_list_messages', n);
    await f.page.waitForFunction(() => document.getElementById('status-toast').textContent === 'Boîtes synchronisées.');
  };
  try {
    await f.attendreAppels('mail_get_message_detail', 1);
    await f.page.click('.message-row:nth-child(2) .message-btn');
    await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Sujet b');
    assert.deepEqual(f.appelsDe('mail_mark_read'), [{ message_ids: ['b'], read: true }]);

    await synchroniser(2);
    await f.page.waitForFunction(() => document.querySelectorAll('.message-row .message-subject')[0].textContent === 'Sujet x');
    await f.attendreAppels('mail_get_message_detail', 3);
    // b is read again, without being marked read a second time.
    assert.equal(f.appelsDe('mail_get_message_detail').at(-1).message_id, 'b');
    assert.deepEqual(await lecteur(), { sujet: 'Sujet b', selection: ['Sujet b'], compte: '3 messages' });

    await synchroniser(3);
    await f.attendreAppels('mail_get_message_detail', 4);
    assert.equal(f.appelsDe('mail_get_message_detail').at(-1).message_id, 'x');
    await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Sujet x');
    assert.deepEqual(await lecteur(), { sujet: 'Sujet x', selection: ['Sujet x'], compte: '2 messages' });

    await synchroniser(4);
    await f.page.waitForFunction(() => document.getElementById('list-count').textContent === '0 messages');
    assert.deepEqual(await lecteur(), { sujet: 'Aucun message sélectionné', selection: [], compte: '0 messages' });
    assert.equal(f.appelsDe('mail_get_message_detail').length, 4);
    assert.equal(f.appelsDe('mail_mark_read').length, 1);
  } finally {
    await f.fermer();
  }
});

test('two reloads of the counters answered in reverse order: the newest stays', async () => {
  const f = await ouvrir({ mail_toggle_star: { ok: true } });
  const dossiers = (n) => [{ ...DOSSIERS[0], unread_count: n }];
  try {
    await f.page.waitForFunction(() => document.getElementById('count-unified').textContent === '2');
    const d1 = f.suivant('mail_list_folders');
    const d2 = f.suivant('mail_list_folders');
    await f.page.click('.message-row .star-btn');
    await d1.appel;
    await f.page.click('.message-row .star-btn');
    await d2.appel;
    d2.resoudre(dossiers(7));
    await f.page.waitForFunction(() => document.getElementById('count-unified').textContent === '7');
    d1.resoudre(dossiers(4));
    await f.page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.equal(await f.page.evaluate(() => document.getElementById('count-unified').textContent), '7');
    assert.deepEqual(f.appelsDe('mail_toggle_star'), [
      { message_ids: ['a'], starred: true },
      { message_ids: ['a'], starred: false },
    ]);
  } finally {
    await f.fermer();
  }
});

test('ticks kept by a view that still lists them, dropped otherwise, cleared by a unified view; chips; empty states', async () => {
  const listes = { unified: ['a', 'b'], account: ['a', 'b', 'c'], folder: ['c'], starred: [] };
  const f = await ouvrir({
    mail_list_messages: (args) => ({ items: (listes[args.view] || []).map((id) => ligne(id)) }),
    mail_search_messages: { items: [], latency_ms: 1 },
  });
  const lignes = (n) => f.page.waitForFunction((k) => document.querySelectorAll('.message-row').length === k, n);
  const barre = () =>
    f.page.evaluate(() => {
      const b = document.getElementById('bulk-bar');
      const tous = document.getElementById('chk-select-all').checked;
      return b.hidden ? ['cachée', tous] : [document.getElementById('bulk-count').textContent, tous];
    });
  const vide = (texte) =>
    f.page.waitForFunction((t) => document.querySelector('#message-list .empty-state')?.textContent === t, texte);
  try {
    await lignes(2);
    await f.page.check('.message-row:nth-child(1) .row-checkbox');
    assert.deepEqual(await barre(), ['1 sélectionné', false]);
    await f.page.uncheck('.message-row:nth-child(1) .row-checkbox');
    assert.deepEqual(await barre(), ['cachée', false]);
    await f.page.check('.message-row:nth-child(1) .row-checkbox');
    await f.page.check('.message-row:nth-child(2) .row-checkbox');
    assert.deepEqual(await barre(), ['2 sélectionnés', true]);
    // The account's view still lists both: they stay ticked.
    await f.page.click('#accounts-nav .account-row .nav-item');
    await lignes(3);
    assert.deepEqual(await barre(), ['2 sélectionnés', false]);
    // A folder's view without them drops them.
    await f.page.click('#accounts-nav .account-expand-btn');
    await f.page.click('#accounts-nav .account-folders-list button:nth-child(2)');
    await lignes(1);
    assert.deepEqual(await barre(), ['cachée', false]);
    // A unified view clears the ticks even of rows it lists again.
    await f.page.click('#nav-unified');
    await lignes(2);
    await f.page.check('.message-row:nth-child(1) .row-checkbox');
    await f.page.click('#nav-unified');
    await f.attendreAppels('mail_list_messages', 5);
    await lignes(2);
    assert.deepEqual(await barre(), ['cachée', false]);

    await f.page.click('#filter-starred');
    assert.deepEqual(
      await f.page.evaluate(() => [...document.querySelectorAll('.filter-chip')].map((c) => c.id + ' ' + c.getAttribute('aria-pressed'))),
      ['filter-all false', 'filter-unread false', 'filter-starred true', 'filter-attachments false']
    );
    await f.page.click('#nav-starred');
    await vide('Aucun message dans ce dossier.');
    await f.page.fill('#search-input', 'zzz');
    await vide('Aucun message trouvé pour cette recherche.');
    await f.page.click('#nav-outbox');
    await f.attendreAppels('mail_search_messages', 2);
    await f.page.click('#btn-search-clear');
    await vide("Aucun message en attente dans la boîte d'envoi hors-ligne.");
  } finally {
    await f.fermer();
  }
});
