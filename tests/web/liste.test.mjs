// The message list on the scripted fake bridge: rows, the virtual window,
// selection, search with its latency tag, filters and "Vider".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { demarrer, differe, jamais, regionsPures, rejet } from './harness.mjs';

const P = regionsPures('mail-v2.js', ['erreurs', 'formats']);

test('virtual window, counts, latency tag and attachment count as tables', () => {
  const w = (n, h, o, v) => {
    const r = P.virtualWindow(n, h, o, v);
    return [r.first, r.end - 1, r.top, r.bottom];
  };
  assert.deepEqual(w(200, 94, 0, 640), [0, 16, 0, 17202]);
  assert.deepEqual(w(200, 94, 1880, 640), [10, 36, 940, 15322]);
  assert.deepEqual(w(200, 56, 0, 640), [0, 21, 0, 9968]);
  // An offset kept from a longer list stays within the rows present.
  const loin = P.virtualWindow(70, 94, 50000, 640);
  assert.ok(loin.first <= loin.end && loin.end <= 70 && loin.bottom === 0, JSON.stringify(loin));
  assert.deepEqual([0, 1, 2].map((n) => P.messageCountText(n)), ['0 messages', '1 message', '2 messages']);
  assert.deepEqual([1, 200].map((n) => P.selectedCountText(n)), ['1 sélectionné', '200 sélectionnés']);
  assert.equal(P.latencyText(12, 0.4), '12 (< 1 ms)');
  assert.equal(P.latencyText(12, 3.6), '12 (4 ms)');
  assert.equal(P.latencyText(12, 2.5), '12 (3 ms)');
  const cas = [
    [{ has_attachments: true }, 1],
    [{ has_attachments: true, attachments: [] }, 1],
    [{ has_attachments: false }, 0],
    [{ has_attachments: true, attachments: [{ is_inline: true }, { is_inline: false }] }, 1],
    [{ has_attachments: true, attachments: [{ is_inline: true }] }, 0],
    [{ attachments: [{ is_inline: false }, {}] }, 2],
  ];
  for (const [m, n] of cas) assert.equal(P.attachmentCount(m), n, JSON.stringify(m));
});

let h;

before(async () => {
  h = await demarrer({ hote: false });
});

after(async () => {
  if (h) await h.arreter();
});

const COMPTE = { id: 'acc-1', email: 'anne@exemple.ch', badge_color: '#1F7A4D' };
const lignes = (n, prefixe = 'm') =>
  Array.from({ length: n }, (_, k) => ({
    id: prefixe + k,
    account_id: 'acc-1',
    from_name: 'Expéditeur ' + k,
    subject: 'Facture ' + k,
    snippet: 'Bonjour',
    received_at: 1765000000 + k,
    is_unread: k % 2 === 0,
    is_starred: false,
    has_attachments: k === 0,
    thread_count: k === 1 ? 3 : 1,
  }));

function ouvrir(extra = {}, options = {}) {
  return h.ouvrirFaux({
    ...options,
    reponses: {
      mail_list_accounts: [COMPTE],
      mail_get_settings: {},
      mail_list_folders: [],
      mail_list_outbox: [],
      mail_list_signatures: [],
      mail_list_messages: { items: [], total: 0 },
      ...extra,
    },
  });
}

const dessinees = (f) =>
  f.page.evaluate(() => {
    const l = document.getElementById('message-list');
    return {
      rangs: [...l.querySelectorAll('.message-row')].map((r) => r.querySelector('.message-subject').textContent),
      espaces: [...l.querySelectorAll('.virtual-spacer')].map((s) => s.style.height),
      compte: document.getElementById('list-count').textContent,
    };
  });

test('the first list says it is loading until it answers, never an empty folder; a failed first load ends the waiting', async () => {
  for (const echec of [false, true]) {
    const premier = differe();
    const f = await ouvrir({ mail_list_messages: (a, n) => (n === 1 ? premier : { items: [], total: 0 }) });
    const etat = () => f.page.evaluate(() => [document.querySelector('#message-list li')?.textContent,
      document.getElementById('list-count').textContent, document.getElementById('message-list').getAttribute('aria-busy')]);
    try {
      await premier.appel;
      await f.page.waitForFunction(() => document.querySelector('#message-list li') !== null);
      assert.deepEqual(await etat(), ['Chargement des messages…', 'Chargement…', 'true']);
      if (echec) premier.rejeter({ code: 'INTERNAL', message_fr: 'Base indisponible.', retryable: true });
      else premier.resoudre({ items: [], total: 0 });
      await f.page.waitForFunction(() => document.getElementById('message-list').getAttribute('aria-busy') === 'false');
      assert.deepEqual(await etat(), ['Aucun message dans ce dossier.', '0 messages', 'false'], String(echec));
    } finally {
      await f.fermer();
    }
  }
});

test('60 rows are all drawn, 61 switch to the virtual list; rows show their parts', async () => {
  for (const [n, attendu] of [[60, 60], [61, 0]]) {
    const f = await ouvrir({ mail_list_messages: { items: lignes(n), total: n } });
    try {
      await f.page.waitForFunction(() => document.querySelectorAll('.message-row').length > 0);
      const d = await dessinees(f);
      assert.equal(d.compte, n + ' messages');
      if (attendu) assert.equal(d.rangs.length, 60);
      else assert.equal(d.espaces.length, 1);
      if (n === 60) {
        const premier = await f.page.evaluate(() => {
          const r = document.querySelectorAll('.message-row');
          return [r[0].className, r[0].querySelector('.mini-badge').textContent, r[1].querySelector('.message-subject').textContent,
            r[0].querySelector('.dot').className, r[0].querySelector('.avatar').textContent,
            r[0].querySelector('.star-btn').getAttribute('aria-label')];
        });
        assert.deepEqual(premier, ['message-row message-unread message-selected', '1 pièce jointe', 'Facture 1 (3)', 'dot dot-green', 'E0', 'Suivre Facture 0']);
      }
    } finally {
      await f.fermer();
    }
  }
});

test('200 rows: the window at the top and at 1,880 px, compact, select-all and the top on a new view', async () => {
  const f = await ouvrir({ mail_list_messages: (args) => ({ items: args.view === 'sent' ? lignes(5, 's') : lignes(200) }) });
  try {
    await f.page.waitForFunction(() => document.querySelectorAll('.message-row').length > 0);
    await f.page.evaluate(() => {
      const l = document.getElementById('message-list');
      l.style.flex = '0 0 640px';
      l.style.height = '640px';
    });
    await f.page.evaluate(() => document.getElementById('message-list').dispatchEvent(new Event('scroll')));
    let d = await dessinees(f);
    assert.deepEqual([d.rangs[0], d.rangs.at(-1), d.rangs.length, d.espaces], ['Facture 0', 'Facture 16', 17, ['17202px']]);
    await f.page.evaluate(() => {
      document.getElementById('message-list').scrollTop = 1880;
      document.getElementById('message-list').dispatchEvent(new Event('scroll'));
    });
    d = await dessinees(f);
    assert.deepEqual([d.rangs[0], d.rangs.at(-1), d.espaces], ['Facture 10', 'Facture 36', ['940px', '15322px']]);
    await f.page.evaluate(() => {
      document.getElementById('message-list').scrollTop = 0;
    });
    await f.page.click('#density-compact');
    d = await dessinees(f);
    assert.deepEqual([d.rangs.length, d.espaces], [22, ['9968px']]);
    await f.page.click('#chk-select-all');
    assert.deepEqual(await f.page.evaluate(() => [document.getElementById('bulk-bar').hidden,
      document.getElementById('bulk-count').textContent]), [false, '200 sélectionnés']);
    // A new view starts at the top of its list.
    await f.page.evaluate(() => (document.getElementById('message-list').scrollTop = 1500));
    await f.page.click('#nav-sent');
    await f.page.waitForFunction(() => document.getElementById('list-count').textContent === '5 messages');
    assert.equal(await f.page.evaluate(() => document.getElementById('message-list').scrollTop), 0);
    assert.equal(await f.page.evaluate(() => document.getElementById('bulk-bar').hidden), true);
  } finally {
    await f.fermer();
  }
});

test('a scroll keeps the rows that stay drawn and never writes the offset back; a selection or a same answer rebuilds no row', async () => {
  const f = await ouvrir({ mail_list_messages: { items: lignes(200) } });
  try {
    await f.page.waitForFunction(() => document.querySelectorAll('.message-row').length > 0);
    await f.page.evaluate(() => {
      const l = document.getElementById('message-list');
      l.style.flex = '0 0 640px';
      l.style.height = '640px';
      // Counts the page's writes of the offset; the test's own go around.
      window.ecritures = 0;
      const proto = Object.getOwnPropertyDescriptor(Element.prototype, 'scrollTop');
      Object.defineProperty(l, 'scrollTop', {
        get() { return proto.get.call(this); },
        set(v) { window.ecritures += 1; proto.set.call(this, v); },
      });
      window.defiler = (y) => {
        proto.set.call(l, y);
        l.dispatchEvent(new Event('scroll'));
      };
      // A row drawn anew is a new element or one that shows another message
      // than when it was marked.
      const sujet = (r) => r.querySelector('.message-subject').textContent;
      window.marquer = () => document.querySelectorAll('#message-list .message-row').forEach((r) => { r.dataset.vu = sujet(r); });
      window.nouvelles = () => [...document.querySelectorAll('#message-list .message-row')]
        .filter((r) => r.dataset.vu !== sujet(r)).map(sujet);
    });
    // The list's new height is observed at the next frames: its redraw comes
    // before the rows are marked.
    await f.page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
    const cas = [
      // [offset, rows first and last drawn, rows built by this scroll]
      [940, ['Facture 0', 'Facture 26'], ['Facture 17', 'Facture 18', 'Facture 19', 'Facture 20', 'Facture 21', 'Facture 22',
        'Facture 23', 'Facture 24', 'Facture 25', 'Facture 26']],
      [1034, ['Facture 1 (3)', 'Facture 27'], ['Facture 27']],
      [1128, ['Facture 2', 'Facture 28'], ['Facture 28']],
      [1034, ['Facture 1 (3)', 'Facture 27'], ['Facture 1 (3)']],
      [1034, ['Facture 1 (3)', 'Facture 27'], []],
    ];
    for (const [y, bornes, construites] of cas) {
      await f.page.evaluate(() => marquer());
      await f.page.evaluate((v) => defiler(v), y);
      const d = await dessinees(f);
      assert.deepEqual([[d.rangs[0], d.rangs.at(-1)], await f.page.evaluate(() => nouvelles())], [bornes, construites], String(y));
      // Every row between, in list order.
      const numeros = d.rangs.map((t) => Number(t.match(/\d+/)[0]));
      assert.deepEqual(numeros, numeros.map((_, k) => numeros[0] + k), String(y));
    }
    // Selecting another row, and the same answer listed again, change classes only.
    await f.page.evaluate(() => defiler(0));
    await f.page.evaluate(() => marquer());
    await f.page.click('.message-row:nth-child(4) .message-btn');
    await f.page.waitForFunction(() => document.querySelector('.message-row:nth-child(4)').classList.contains('message-selected'));
    await f.page.click('#filter-all');
    await f.attendreAppels('mail_list_messages', 2);
    await f.page.waitForFunction(() => document.querySelector('.message-row').classList.contains('message-selected'));
    assert.deepEqual(await f.page.evaluate(() => [nouvelles(), document.querySelectorAll('.message-selected').length,
      document.querySelector('.message-selected .message-btn').getAttribute('aria-current')]), [[], 1, 'true']);
    assert.equal(await f.page.evaluate(() => window.ecritures), 0, 'a list already at the top is not sent there again');
  } finally {
    await f.fermer();
  }
});

test('a new answer refills the drawn rows in place; their box, button and star act on the message each shows now', async () => {
  const devis = lignes(150, 's').map((m, k) => ({ ...m, subject: 'Devis ' + k, is_unread: k === 3, has_attachments: false,
    is_starred: k === 2, from_name: 'Autre ' + k }));
  const f = await ouvrir({
    mail_list_messages: { items: lignes(200) },
    mail_search_messages: { items: devis, total: 150, latency_ms: 2 },
    mail_get_message_detail: (args) => ({ ...lignes(1)[0], id: args.message_id }),
    mail_mark_read: null,
    mail_toggle_star: null,
  });
  try {
    await f.page.waitForFunction(() => document.querySelectorAll('.message-row').length > 0);
    await f.page.evaluate(() => (window.avant = [...document.querySelectorAll('#message-list .message-row')]));
    await f.page.fill('#search-input', 'devis');
    await f.page.waitForFunction(() => document.querySelector('.message-row .message-subject').textContent === 'Devis 0');
    const d = await f.page.evaluate(() => {
      const rangs = [...document.querySelectorAll('#message-list .message-row')];
      const r = rangs[3];
      return { memes: rangs.length === avant.length && rangs.every((x, k) => x === avant[k]),
        r3: [r.className, r.querySelector('.message-sender-name').textContent, r.querySelector('.avatar').textContent,
          r.querySelector('.message-badges'), r.querySelector('.row-checkbox').getAttribute('aria-label'),
          r.querySelector('.star-btn').textContent, rangs[2].querySelector('.star-btn').getAttribute('aria-label')] };
    });
    // The same elements, showing the new rows whole: class, sender, initials,
    // no badge left from the first row, labels and star.
    assert.deepEqual(d, { memes: true, r3: ['message-row message-unread', 'Autre 3', 'A3', null, 'Sélectionner Devis 3', '\u2606',
      'Retirer le suivi pour Devis 2'] });
    await f.page.click('.message-row:nth-child(3) .row-checkbox');
    await f.page.click('#btn-bulk-read');
    await f.attendreAppels('mail_mark_read', 1);
    await f.page.click('.message-row:nth-child(3) .star-btn');
    await f.attendreAppels('mail_toggle_star', 1);
    await f.page.click('.message-row:nth-child(5) .message-btn');
    await f.page.waitForFunction(() => document.querySelector('.message-row:nth-child(5)').classList.contains('message-selected'));
    assert.deepEqual([f.appelsDe('mail_mark_read')[0].message_ids, f.appelsDe('mail_toggle_star')[0],
      f.appelsDe('mail_get_message_detail').at(-1).message_id], [['s2'], { message_ids: ['s2'], starred: false }, 's4']);
  } finally {
    await f.fermer();
  }
});

test('search: arguments by view, the latency tag, and "Effacer" brings the list back', async () => {
  const f = await ouvrir({
    mail_list_messages: { items: lignes(3) },
    mail_search_messages: (args) => ({ items: lignes(12, 'r'), total: 12, latency_ms: args.query === 'facture' ? 0.4 : 3.6 }),
  });
  try {
    await f.attendreAppels('mail_list_messages', 1);
    await f.page.fill('#search-input', 'facture');
    await f.attendreAppels('mail_search_messages', 1);
    await f.page.waitForFunction(() => !document.getElementById('search-latency').hidden);
    assert.deepEqual(await f.page.evaluate(() => [document.getElementById('search-latency').textContent,
      document.getElementById('list-title').textContent]), ['12 (< 1 ms)', 'Recherche : facture']);
    for (const vue of ['starred', 'outbox']) {
      await f.page.click('#nav-' + vue);
      await f.attendreAppels('mail_search_messages', vue === 'starred' ? 2 : 3);
    }
    assert.deepEqual(f.appelsDe('mail_search_messages'), [
      { query: 'facture', account_id: null, folder_id: null, filter: 'all', limit: 150, search_slot: 'list' },
      { query: 'facture', account_id: null, folder_id: null, filter: 'all', limit: 150, search_slot: 'list' },
      { query: 'facture', account_id: null, folder_id: null, filter: 'all', limit: 150, search_slot: 'list' },
    ]);
    // In the outbox view a search lists messages, not outbox rows.
    assert.equal(f.appelsDe('mail_list_outbox').length, 1);
    await f.page.fill('#search-input', ' factures ');
    await f.attendreAppels('mail_search_messages', 4);
    await f.page.waitForFunction(() => document.getElementById('search-latency').textContent === '12 (4 ms)');
    await f.page.click('#btn-search-clear');
    await f.page.waitForFunction(() => document.getElementById('search-latency').hidden);
    assert.equal(await f.page.evaluate(() => document.getElementById('list-title').textContent), "Boîte d'envoi / Hors-ligne");
  } finally {
    await f.fermer();
  }
});

test('"Vider": hidden over search results; the unified trash empties every trash folder in order', async () => {
  const dossiers = [
    { id: 'f-in', account_id: 'acc-1', special_use: 'inbox' },
    { id: 'f-t1', account_id: 'acc-1', special_use: 'trash' },
    { id: 'f-t2', account_id: 'acc-2', special_use: 'trash' },
  ];
  const f = await ouvrir({
    mail_list_folders: dossiers,
    mail_list_messages: (args) => ({ items: args.view === 'trash' ? lignes(2, 't') : [] }),
    mail_search_messages: { items: lignes(1, 'r'), latency_ms: 1 },
    mail_empty_folder: null,
    // The reload after emptying opens the first row: an unscripted detail
    // would fail with a toast of its own over "Dossier vidé.".
    mail_get_message_detail: jamais(),
  });
  try {
    await f.attendreAppels('mail_list_messages', 1);
    const vider = () => f.page.evaluate(() => document.getElementById('btn-empty-folder').hidden);
    assert.equal(await vider(), true);
    await f.page.click('#nav-trash');
    await f.page.waitForFunction(() => document.getElementById('list-count').textContent === '2 messages');
    assert.equal(await vider(), false);
    await f.page.fill('#search-input', 'x');
    await f.attendreAppels('mail_search_messages', 1);
    await f.page.waitForFunction(() => document.getElementById('list-count').textContent === '1 message');
    assert.equal(await vider(), true);
    await f.page.click('#btn-search-clear');
    await f.page.waitForFunction(() => document.getElementById('list-count').textContent === '2 messages');
    await f.page.click('#btn-empty-folder');
    await f.attendreAppels('mail_empty_folder', 2);
    await f.page.waitForFunction(() => document.getElementById('status-toast').textContent === 'Dossier vidé.');
    assert.deepEqual(f.appelsDe('mail_empty_folder'), [{ folder_id: 'f-t1' }, { folder_id: 'f-t2' }]);
  } finally {
    await f.fermer();
  }
  // The first failure stops the emptying with its toast.
  const g = await ouvrir({
    mail_list_folders: dossiers,
    mail_list_messages: { items: lignes(2, 't') },
    mail_empty_folder: rejet({ code: 'NETWORK', message_fr: 'Serveur injoignable.', retryable: true }),
    mail_get_message_detail: jamais(),
  });
  try {
    await g.attendreAppels('mail_list_messages', 1);
    await g.page.click('#nav-trash');
    await g.attendreAppels('mail_list_messages', 2);
    await g.page.waitForFunction(() => !document.getElementById('btn-empty-folder').hidden);
    await g.page.click('#btn-empty-folder');
    await g.page.waitForFunction(() => document.getElementById('status-toast').textContent === 'Erreur : Serveur injoignable.');
    await g.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.deepEqual(g.appelsDe('mail_empty_folder'), [{ folder_id: 'f-t1' }]);
  } finally {
    await g.fermer();
  }
});

test('outbox rows: recipients, snippets by status and error, badges, a disabled star', async () => {
  const envois = [
    { id: 'o1', account_id: 'acc-1', status: 'pending', to: [], subject: '', body_text: '', created_at: 1765000000 },
    { id: 'o2', account_id: 'acc-1', status: 'failed', last_error_fr: 'Serveur SMTP injoignable.', subject: 'Offre',
      to: [{ name: 'Marc', email: 'marc@exemple.ch' }], body_text: 'Bonjour', created_at: 1765000001 },
    { id: 'o3', account_id: 'acc-1', status: 'undo_wait', subject: 'Relance', to: [{ email: 'b@exemple.ch' }],
      body_text: 'Texte', created_at: 1765000002, attachments: [{ id: 'a1', is_inline: false }] },
  ];
  const f = await ouvrir({ mail_list_outbox: envois });
  try {
    await f.attendreAppels('mail_list_messages', 1);
    await f.page.click('#nav-outbox');
    await f.page.waitForFunction(() => document.getElementById('list-count').textContent === '3 messages');
    const rangs = await f.page.evaluate(() =>
      [...document.querySelectorAll('.message-row')].map((r) => [
        r.querySelector('.message-sender-name').textContent,
        r.querySelector('.message-subject').textContent,
        r.querySelector('.message-snippet').textContent,
        [...r.querySelectorAll('.mini-badge')].map((b) => b.textContent).join('|'),
        r.querySelector('.star-btn').disabled,
      ])
    );
    assert.deepEqual(rangs, [
      ['À : (Destinataire)', '(Sans objet)', 'En attente hors-ligne', 'Hors-ligne', true],
      ['À : Marc <marc@exemple.ch>', 'Offre', 'Serveur SMTP injoignable.', "Échec d'envoi", true],
      ['À : b@exemple.ch', 'Relance', 'Texte', '1 pièce jointe|Envoi dans 5 s', true],
    ]);
  } finally {
    await f.fermer();
  }
});
