// The sidebar: unified counters, the account tree with its folders, the
// synchronisation footer, the view title, the new-folder dialog and the tools
// entries, on the scripted fake bridge; then the tree on the real back end in
// demo mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { demarrer, regionsPures, rejet } from './harness.mjs';

const P = regionsPures('mail-v2.js', ['barre']);

test('footer state and meta line as tables', () => {
  const ok = { sync_status: 'ok' };
  const cas = [
    // syncing, banner state, status text, accounts -> dot, badge class, label
    [true, 'ok', 'Connecté en continu', [{ sync_status: 'error' }], ['dot dot-blue', null, 'Synchronisation en cours...']],
    [false, 'syncing', '', [], ['dot dot-blue', null, 'Synchronisation en cours...']],
    [false, 'ok', 'Connecté en continu', [ok, { sync_status: 'reauth_required' }, ok], ['dot dot-red', 'sync-error', 'Reconnexion requise']],
    [false, 'offline', 'Mode hors-ligne', [{ sync_status: 'error' }], ['dot dot-red', 'sync-error', 'Reconnexion requise']],
    [false, 'error', 'Mot de passe refusé', [ok], ['dot dot-red', 'sync-error', 'Mot de passe refusé']],
    [false, 'error', '', [ok], ['dot dot-red', 'sync-error', 'Reconnexion requise']],
    [false, 'offline', 'Mode hors-ligne', [ok], ['dot dot-amber', 'sync-warn', 'Mode hors-ligne (cache local)']],
    [false, 'ok', 'Connecté en continu', [ok, { sync_status: 'offline' }], ['dot dot-amber', 'sync-warn', 'Mode hors-ligne (cache local)']],
    [false, 'ok', '', [ok], ['dot dot-green', null, 'Connecté en continu']],
    // After a reload of the accounts, a stored folder failure shows its own text.
    [false, 'ok', 'Connecté en continu', [ok, { sync_status: 'error', last_error_fr: 'Dossier INBOX : connexion interrompue.' }],
      ['dot dot-red', 'sync-error', 'Dossier INBOX : connexion interrompue.']],
    [false, 'ok', 'Connecté en continu', [{ sync_status: 'reauth_required', last_error_fr: 'Mot de passe refusé' }],
      ['dot dot-red', 'sync-error', 'Reconnexion requise']],
    [false, 'error', 'Délai dépassé', [{ sync_status: 'error', last_error_fr: 'Ancien texte' }],
      ['dot dot-red', 'sync-error', 'Délai dépassé']],
    [false, 'ok', 'Synchronisé', null, ['dot dot-green', null, 'Synchronisé']],
  ];
  for (const [s, b, t, a, attendu] of cas) {
    assert.deepEqual([...P.syncFooterState(s, b, t, a)], attendu, JSON.stringify([s, b, t, a]));
  }
  assert.equal(P.syncMetaText(1, '', 90), '1 compte actif, cache 90 j.');
  assert.equal(P.syncMetaText(2, '14:05', 90), '2 comptes actifs, MAJ 14:05.');
  assert.equal(P.syncMetaText(0, '', 30), '0 comptes actifs, cache 30 j.');
});

let h;

before(async () => {
  h = await demarrer();
});

after(async () => {
  if (h) await h.arreter();
});

const A1 = { id: 'a1', email: 'anne@exemple.ch', badge_color: '#1f7a4d', unread_count: 4, starred_count: 0, sync_status: 'ok' };
const A2 = { id: 'a2', email: 'bruno@exemple.ch', badge_color: '#ABCDEF', unread_count: 'x', sync_status: 'ok' };
const dossier = (id, account_id, special_use, unread_count, total_count, extra = {}) => ({
  id, account_id, special_use, unread_count, total_count, remote_name: id.toUpperCase(), display_name: '', ...extra,
});
const DOSSIERS = [
  dossier('in1', 'a1', 'inbox', 0, 12),
  dossier('dr1', 'a1', 'drafts', 1, 2),
  dossier('se1', 'a1', 'sent', 0, 7),
  dossier('ar1', 'a1', 'archive', 0, 3),
  dossier('ju1', 'a1', 'junk', 3, 10, { remote_name: 'Spam' }),
  dossier('tr1', 'a1', 'trash', 0, 4),
  dossier('cu1', 'a1', 'custom', 0, 5, { display_name: 'Clients' }),
  dossier('in2', 'a2', 'inbox', 6, 9),
  dossier('ju2', 'a2', 'junk', 0, 10),
  dossier('cu2', 'a2', 'custom', undefined, 'n', { display_name: 'Vide' }),
];
const ENVOIS = ['undo_wait', 'pending', 'sending', 'failed', 'sent', 'cancelled', ''].map((status, k) => ({
  id: 'o' + k, account_id: 'a1', status, to: [],
}));

function ouvrir(extra = {}) {
  return h.ouvrirFaux({
    reponses: {
      mail_list_accounts: [A1, A2],
      mail_get_settings: {},
      mail_list_folders: DOSSIERS,
      mail_list_outbox: ENVOIS,
      mail_list_signatures: [],
      mail_list_messages: { items: [], total: 0 },
      ...extra,
    },
  });
}

// What the sidebar shows: the eight counters with their marks, and per
// account its fold button, its button and its folders.
const barre = (f) =>
  f.page.evaluate(() => {
    const cles = ['unified', 'starred', 'drafts', 'outbox', 'sent', 'archive', 'junk', 'trash'];
    const compteurs = {};
    for (const c of cles) {
      compteurs[c] = document.getElementById('count-' + c).textContent;
      if (document.getElementById('nav-' + c).getAttribute('aria-current') === 'true') compteurs.courant = c;
    }
    const comptes = [...document.querySelectorAll('#accounts-nav .account-group')].map((g) => {
      const plier = g.querySelector('.account-expand-btn');
      const b = g.querySelector('.account-row .nav-item');
      return {
        plier: [plier.textContent, plier.getAttribute('aria-expanded'), plier.getAttribute('aria-label')],
        compte: [b.querySelector('.dot').className, b.textContent, b.getAttribute('aria-current')],
        dossiers: [...g.querySelectorAll('.account-folders-list button')].map(
          (d) => d.textContent + (d.getAttribute('aria-current') === 'true' ? ' *' : '')
        ),
      };
    });
    return { compteurs, comptes, titre: document.getElementById('list-title').textContent };
  });

const attendreComptes = (f, n = 2) =>
  f.page.waitForFunction((k) => document.querySelectorAll('#accounts-nav .account-group').length === k, n);

test('counters and the account tree from the folders, the outbox and the accounts', async () => {
  const f = await ouvrir();
  try {
    await attendreComptes(f);
    await f.page.waitForFunction(() => document.getElementById('count-outbox').textContent === '5');
    let b = await barre(f);
    assert.deepEqual(b.compteurs, {
      unified: '6', starred: '0', drafts: '2', outbox: '5', sent: '7', archive: '3', junk: '13', trash: '4', courant: 'unified',
    });
    assert.deepEqual(b.comptes, [
      { plier: ['▸', 'false', 'Déplier les dossiers de anne@exemple.ch'], compte: ['dot dot-green', 'anne@exemple.ch0', 'false'], dossiers: [] },
      { plier: ['▸', 'false', 'Déplier les dossiers de bruno@exemple.ch'], compte: ['dot dot-blue', 'bruno@exemple.ch6', 'false'], dossiers: [] },
    ]);
    // Unfold both: labels, counts (none for an empty inbox, total for a
    // folder with nothing unread) and the new-folder entry last.
    await f.page.click('#accounts-nav .account-group:nth-child(1) .account-expand-btn');
    assert.equal(await f.page.evaluate(() => document.activeElement.getAttribute('aria-expanded')), 'true');
    await f.page.click('#accounts-nav .account-group:nth-child(2) .account-expand-btn');
    b = await barre(f);
    assert.deepEqual(b.comptes[0].plier, ['▾', 'true', 'Replier les dossiers de anne@exemple.ch']);
    assert.deepEqual(b.comptes[0].dossiers, [
      'Boîte de réception', 'Brouillons1', 'Envoyés7', 'Archives3', 'Indésirables3', 'Corbeille4', 'Clients5', '+ Nouveau dossier',
    ]);
    assert.deepEqual(b.comptes[1].dossiers, ['Boîte de réception6', 'Indésirables10', 'Vide', '+ Nouveau dossier']);
    // The junk folder's view: the list title is its remote name; folding its
    // account keeps the view and its list.
    await f.page.click('#accounts-nav .account-group:nth-child(1) .account-folders-list button:nth-child(5)');
    await f.attendreAppels('mail_list_messages', 2);
    assert.deepEqual(f.appelsDe('mail_list_messages')[1], {
      view: 'folder', account_id: 'a1', folder_id: 'ju1', filter: 'all', limit: 200, offset: 0,
    });
    await f.page.waitForFunction(() => document.getElementById('list-title').textContent === 'Spam');
    b = await barre(f);
    assert.equal(b.comptes[0].dossiers[4], 'Indésirables3 *');
    assert.equal(b.compteurs.courant, undefined);
    await f.page.click('#accounts-nav .account-group:nth-child(1) .account-expand-btn');
    b = await barre(f);
    assert.deepEqual(b.comptes[0].dossiers, []);
    assert.equal(b.titre, 'Spam');
    assert.equal(f.appelsDe('mail_list_messages').length, 2);
    // The account view: its button marked, its address as title.
    await f.page.click('#accounts-nav .account-group:nth-child(2) .account-row .nav-item');
    await f.page.waitForFunction(() => document.getElementById('list-title').textContent === 'bruno@exemple.ch');
    assert.deepEqual(f.appelsDe('mail_list_messages')[2], {
      view: 'account', account_id: 'a2', folder_id: null, filter: 'all', limit: 200, offset: 0,
    });
    b = await barre(f);
    assert.equal(b.comptes[1].compte[2], 'true');
    assert.equal(await f.page.evaluate(() => document.body.dataset.mobilePane), 'list');
  } finally {
    await f.fermer();
  }
});

test('without folders: counters at 0, each account its own unread count, starred from the rows', async () => {
  const lignes = [1, 2, 3].map((k) => ({ id: 'm' + k, account_id: 'a1', subject: 'S' + k, received_at: 1765000000 }));
  const f = await ouvrir({
    mail_list_folders: [],
    mail_list_outbox: [],
    mail_list_accounts: [{ ...A1, unread_count: 4, starred_count: 0 }, { ...A2, starred_count: 'n' }],
    mail_list_messages: (args) => ({ items: args.view === 'starred' ? lignes : [] }),
  });
  try {
    await attendreComptes(f);
    let b = await barre(f);
    assert.deepEqual(b.compteurs, {
      unified: '0', starred: '0', drafts: '0', outbox: '0', sent: '0', archive: '0', junk: '0', trash: '0', courant: 'unified',
    });
    assert.deepEqual(b.comptes.map((c) => c.compte[1]), ['anne@exemple.ch4', 'bruno@exemple.ch0']);
    await f.page.click('#nav-starred');
    await f.page.waitForFunction(() => document.getElementById('count-starred').textContent === '3');
    b = await barre(f);
    assert.equal(b.compteurs.courant, 'starred');
    assert.equal(b.titre, 'Suivis');
  } finally {
    await f.fermer();
  }
});

test('footer from the stored account states and the settings', async () => {
  const cas = [
    [[A1, { ...A2, sync_status: 'reauth_required' }], {}, ['dot dot-red', 'sync-badge sync-error', 'Reconnexion requise', '2 comptes actifs, cache 90 j.']],
    [[{ ...A1, sync_status: 'offline' }], { sync_window_days: 30 }, ['dot dot-amber', 'sync-badge sync-warn', 'Mode hors-ligne (cache local)', '1 compte actif, cache 30 j.']],
    [[A1], {}, ['dot dot-green', 'sync-badge', 'Connecté en continu', '1 compte actif, cache 90 j.']],
  ];
  for (const [comptes, reglages, attendu] of cas) {
    const f = await ouvrir({ mail_list_accounts: comptes, mail_get_settings: reglages });
    try {
      await attendreComptes(f, comptes.length);
      await f.page.waitForFunction((m) => document.getElementById('sync-meta').textContent === m, attendu[3]);
      const pied = await f.page.evaluate(() => {
        const d = document.getElementById('sync-dot');
        return [d.className, d.parentElement.className, document.getElementById('sync-status-label').textContent,
          document.getElementById('sync-meta').textContent];
      });
      assert.deepEqual(pied, attendu);
    } finally {
      await f.fermer();
    }
  }
});

test('view titles as a table', async () => {
  const f = await ouvrir({ mail_list_accounts: [A1, { ...A2, email: '' }] });
  try {
    await attendreComptes(f);
    const vues = [
      ['nav-starred', 'Suivis'], ['nav-drafts', 'Brouillons'], ['nav-outbox', "Boîte d'envoi / Hors-ligne"],
      ['nav-sent', 'Envoyés'], ['nav-archive', 'Archives'], ['nav-junk', 'Indésirables'], ['nav-trash', 'Corbeille'],
      ['nav-unified', 'Boîte de réception'],
    ];
    for (const [id, titre] of vues) {
      await f.page.click('#' + id);
      await f.page.waitForFunction((t) => document.getElementById('list-title').textContent === t, titre);
    }
    await f.page.click('#accounts-nav .account-group:nth-child(2) .account-row .nav-item');
    await f.page.waitForFunction(() => document.getElementById('list-title').textContent === 'Compte');
    await f.page.click('#accounts-nav .account-group:nth-child(1) .account-expand-btn');
    await f.page.click('#accounts-nav .account-group:nth-child(1) .account-folders-list button:nth-child(7)');
    await f.page.waitForFunction(() => document.getElementById('list-title').textContent === 'Clients');
    f.repondre('mail_search_messages', { items: [], latency_ms: 1 });
    await f.page.fill('#search-input', '  x ');
    await f.page.waitForFunction(() => document.getElementById('list-title').textContent === 'Recherche : x');
  } finally {
    await f.fermer();
  }
});

test('new folder: blank name, failure keeps the dialog, success reloads the tree', async () => {
  const f = await ouvrir({ mail_create_folder: rejet({ message_fr: 'Nom refusé' }) });
  try {
    await attendreComptes(f);
    await f.page.click('#accounts-nav .account-group:nth-child(2) .account-expand-btn');
    await f.page.click('#accounts-nav .account-group:nth-child(2) .nav-item-new-folder');
    await f.page.waitForFunction(() => !document.getElementById('folder-backdrop').hidden);
    assert.equal(await f.page.evaluate(() => document.activeElement.id), 'btn-folder-close');
    assert.equal(await f.page.inputValue('#folder-account-id'), 'a2');
    const accueil = f.appelsDe('mail_list_accounts').length;
    await f.page.fill('#folder-name-input', '   ');
    await f.page.press('#folder-name-input', 'Enter');
    await f.page.waitForFunction(() => document.getElementById('status-toast').textContent === 'Indiquez un nom de dossier.');
    assert.equal(f.appelsDe('mail_create_folder').length, 0);
    await f.page.fill('#folder-name-input', ' Clients 2026 ');
    await f.page.click('#btn-folder-save');
    await f.page.waitForFunction(() => document.getElementById('status-toast').textContent === 'Erreur création dossier : Nom refusé');
    assert.deepEqual(f.appelsDe('mail_create_folder'), [{ account_id: 'a2', name: 'Clients 2026' }]);
    assert.deepEqual(await f.page.evaluate(() => [document.getElementById('folder-backdrop').hidden,
      document.getElementById('folder-name-input').value, document.getElementById('btn-folder-save').disabled]),
    [false, ' Clients 2026 ', false]);
    // Neither submission reloaded the page: it started only once.
    assert.equal(f.appelsDe('mail_list_accounts').length, accueil);
    f.repondre('mail_create_folder', null);
    f.repondre('mail_list_folders', [...DOSSIERS, dossier('cu3', 'a2', 'custom', 0, 0, { display_name: 'Clients 2026' })]);
    await f.page.press('#folder-name-input', 'Enter');
    await f.page.waitForFunction(() => document.getElementById('status-toast').textContent === 'Dossier créé : Clients 2026');
    await f.page.waitForFunction(() => [...document.querySelectorAll('#accounts-nav .account-group:nth-child(2) .nav-item-sub')]
      .some((b) => b.textContent === 'Clients 2026'));
    assert.equal(await f.page.evaluate(() => document.getElementById('folder-backdrop').hidden), true);
  } finally {
    await f.fermer();
  }
});

test('tools entries open their dialogs; the card keeps them, the backdrop closes them', async () => {
  const f = await ouvrir();
  try {
    await attendreComptes(f);
    for (const [entree, fond] of [
      ['btn-open-contacts', 'contacts-backdrop'],
      ['btn-open-rules-sigs', 'rules-sigs-backdrop'],
      ['btn-open-settings', 'settings-backdrop'],
    ]) {
      await f.page.focus('#' + entree);
      await f.page.keyboard.press('Enter');
      await f.page.waitForFunction((id) => !document.getElementById(id).hidden, fond);
      assert.equal(await f.page.evaluate(() => document.activeElement.textContent), 'Fermer', entree);
      await f.page.click('#' + fond + ' .modal-card h2');
      assert.equal(await f.page.evaluate((id) => document.getElementById(id).hidden, fond), false, entree);
      await f.page.click('#' + fond, { position: { x: 3, y: 3 } });
      assert.equal(await f.page.evaluate((id) => document.getElementById(id).hidden, fond), true, entree);
      assert.equal(await f.page.evaluate(() => document.activeElement.id), entree);
    }
  } finally {
    await f.fermer();
  }
});

test('real back end, demo store: the first account unfolded, one of its folders listed, a new folder added', async () => {
  await h.entrerModeDemo();
  const f = await h.ouvrir('barre');
  try {
    await f.page.waitForFunction(() => document.querySelectorAll('#accounts-nav .account-group').length > 0);
    await f.page.click('#accounts-nav .account-group:nth-child(1) .account-expand-btn');
    const d = await f.page.evaluate(() => {
      const g = document.querySelector('#accounts-nav .account-group');
      const sous = [...g.querySelectorAll('.account-folders-list button')];
      return { dossiers: sous.map((b) => b.querySelector('.nav-item-label')?.textContent ?? b.textContent),
        email: g.querySelector('.account-row .nav-item-label').textContent };
    });
    assert.ok(d.dossiers.length >= 2, JSON.stringify(d));
    // The inbox comes first; the demo store names its folders itself.
    assert.match(d.dossiers[0], /^Bo[iî]te de r[eé]ception/);
    assert.ok(d.dossiers.every((t) => t.trim() !== ''), JSON.stringify(d));
    assert.equal(d.dossiers[d.dossiers.length - 1], '+ Nouveau dossier');
    await f.page.click('#accounts-nav .account-group:nth-child(1) .account-folders-list button:nth-child(1)');
    await f.page.waitForFunction(() =>
      document.querySelector('#accounts-nav .account-folders-list button:nth-child(1)')?.getAttribute('aria-current') === 'true');
    assert.equal(await f.page.evaluate(() => document.getElementById('nav-unified').getAttribute('aria-current')), 'false');
    assert.match(await f.page.evaluate(() => document.getElementById('sync-meta').textContent), /^\d+ comptes? actifs?, /);
    // A new folder "Test" on that account: the toast, then its entry in the tree.
    await f.page.click('#accounts-nav .account-group:nth-child(1) .nav-item-new-folder');
    await f.page.fill('#folder-name-input', 'Test');
    await f.page.click('#btn-folder-save');
    await f.page.waitForFunction(() => document.getElementById('status-toast').textContent === 'Dossier créé : Test');
    await f.page.waitForFunction(() => [...document.querySelectorAll('#accounts-nav .account-group:nth-child(1) .nav-item-sub')]
      .some((b) => b.textContent === 'Test'));
    assert.equal(await f.page.evaluate(() => document.getElementById('folder-backdrop').hidden), true);
  } finally {
    await f.contexte.close();
  }
});
