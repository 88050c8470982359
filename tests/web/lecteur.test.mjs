// The reader: message HTML safety (sanitiser, frame document and its style
// sheet under the page's policy), the reader on the scripted fake bridge as
// tables of states, the message actions, and one path on the real back end in
// demo mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, existsSync, statSync } from 'node:fs';
import path from 'node:path';
import { capturer, demarrer, differe, ligneMessage, rejet } from './harness.mjs';

const SOURCE = process.env.PM_SOURCE_DIR || path.resolve(import.meta.dirname, '../..');

let h;

before(async () => {
  h = await demarrer();
});

after(async () => {
  if (h) await h.arreter();
});

// A blank page with DOMPurify and the reader's pure helpers.
async function pageAssainisseur() {
  const page = await h.pageVierge({ scripts: ['purify.min.js'], regions: [['mail-v2.js', ['formats', 'lecteur']]] });
  await page.evaluate(() => {
    window.state = { purifyHookInstalled: false, allowSafeDataImgInHook: false };
    // The sanitised body of a frame document, parsed back for checks.
    window.corps = (r) => {
      const d = new DOMParser().parseFromString(r.srcdoc, 'text/html');
      return d.body;
    };
  });
  return page;
}

const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

test('sanitiser: links, images and counts as a table', async () => {
  const page = await pageAssainisseur();
  try {
    const cas = [
      // [html, images allowed, expected body HTML, expected blocked count]
      ['<a href="http://127.0.0.1/x">t</a>', false, '<a>t</a>', 0],
      ['<a href="/relatif">t</a>', false, '<a>t</a>', 0],
      ['<a href="javascript:alert(1)">t</a>', false, '<a>t</a>', 0],
      ['<a href="&#106;ava&#x73;cript&colon;alert(1)">t</a>', false, '<a>t</a>', 0],
      ['<a href="  JavaScript:alert(1)  ">t</a>', false, '<a>t</a>', 0],
      ['<a href="java\tscript:alert(1)">t</a>', false, '<a>t</a>', 0],
      ['<a href="data:text/html,<script>alert(1)</script>">t</a>', false, '<a>t</a>', 0],
      ['<a href="https://127.0.0.1/" target="_blank" style="color:red">t</a>', false,
        '<a href="https://127.0.0.1/" rel="noopener noreferrer">t</a>', 0],
      ['<a href="mailto:anne@exemple.ch" rel="opener">t</a>', false,
        '<a rel="noopener noreferrer" href="mailto:anne@exemple.ch">t</a>', 0],
      ['<p>x<img src="' + PNG + '"></p>', false, '<p>x</p>', 0],
      ['<p>x<img src="' + PNG + '" alt="a"></p>', true, '<p>x<img alt="a" src="' + PNG + '"></p>', 0],
      ['<p><img><img data-pm-remote-src="https://127.0.0.1/t.png"><video></video></p>', false, '<p></p>', 3],
      ['<p><img><img data-pm-remote-src="https://127.0.0.1/t.png"><video></video></p>', true, '<p></p>', 3],
      ['<p><img src="https://127.0.0.1/t.png"></p>', true, '<p></p>', 1],
      // The parser makes an img of an image tag; names in any case.
      ['<p><IMAGE src="https://127.0.0.1/t.png">x</p>', false, '<p>x</p>', 1],
      ['<p>x<Embed\nsrc="https://127.0.0.1/e"></p>', false, '<p>x</p>', 1],
      ['<p>&lt;img src=x&gt; <imgx>y</imgx></p>', false, '<p>&lt;img src=x&gt; y</p>', 0],
      ['<p data-pm-remote-src="x" onclick="y" title="t">z</p>', false, '<p title="t">z</p>', 0],
    ];
    for (const [html, images, attendu, bloques] of cas) {
      const r = await page.evaluate(([x, i]) => {
        const s = sanitizeEmailHtml(x, i);
        return [corps(s).innerHTML, s.blockedExternal, state.allowSafeDataImgInHook];
      }, [html, images]);
      assert.deepEqual(r, [attendu, bloques, false], html + ' images=' + images);
    }
    const donnees = await page.evaluate((png) => [
      isSafeProxiedDataImage('data:image/avif;base64,AAAAIGZ0eXBhdmlm'),
      isSafeProxiedDataImage(' DATA:IMAGE/PNG;BASE64,abc= '),
      isSafeProxiedDataImage('data:image/svg+xml;base64,PHN2Zz4='),
      isSafeProxiedDataImage('data:image/png;base64,'),
      isSafeProxiedDataImage('data:image/png;base64,abc"onerror'),
      isSafeLinkHref('HTTPS://exemple.ch'),
      isSafeLinkHref('//exemple.ch'),
      isSafeLinkHref(null),
      png.length > 0,
    ], PNG);
    assert.deepEqual(donnees, [true, true, false, false, false, true, false, false, true]);
    // The frame document: doctype, language, charset and the one style sheet.
    const doc = await page.evaluate(() => sanitizeEmailHtml('<p>a</p>', false).srcdoc);
    assert.match(doc, /^<!doctype html><html lang="fr-CH"><head><meta charset="utf-8"><style>body\{margin:0;/);
    // Its links ask for a new window, which the shell decides on (never opened).
    assert.ok(doc.endsWith('</style><base target="_blank"></head><body><p>a</p></body></html>'), doc);
    assert.equal(await page.evaluate(() => FRAME_CSS.length), 1398);
  } finally {
    await page.context().close();
  }
});

const VECTEURS = [
  '<svg><p><style><img src=x onerror=alert(1)></style></p></svg>',
  '<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>',
  '<math><mi><mglyph><svg><mtext><textarea><path id="</textarea><img onerror=alert(1) src=1>">',
  '<noscript><p title="</noscript><img src=x onerror=alert(1)>"></noscript>',
  '<template><script>alert(1)</script><img src=x onerror=alert(1)></template>',
  '<meta http-equiv="refresh" content="0;url=http://127.0.0.1:9/">',
  '<base href="http://127.0.0.1:9/"><a href="x">rel</a>',
  '<div style="background:url(http://127.0.0.1:9/a)">c</div><p style="x:expression(alert(1))">e</p>',
  '<img srcset="http://127.0.0.1:9/a 1x" src="http://127.0.0.1:9/b">',
  '<form action="http://127.0.0.1:9/"><input name=a><button formaction="javascript:alert(1)">b</button></form>',
  '<a href="jav&#x09;ascript:alert(1)">a</a><a href="vbscript:msgbox">b</a><a href="HTTPS://127.0.0.1/ok">c</a>',
  '<iframe srcdoc="<script>alert(1)</script>"></iframe><object data="x"></object><embed src="x">',
  '<table background="http://127.0.0.1:9/t"><tr><td background="x">c</td></tr></table>',
  '<a href="https://127.0.0.1/" onmouseover="alert(1)" ping="http://127.0.0.1:9/">p</a>',
];

test('hostile corpus: output within the allow-lists, every href safe', async () => {
  const dossier = path.join(SOURCE, 'tests/fuzz/corpus/sanitize');
  const corpus = existsSync(dossier)
    ? readdirSync(dossier).filter((n) => statSync(path.join(dossier, n)).isFile()).map((n) => readFileSync(path.join(dossier, n), 'utf8'))
    : [];
  assert.ok(corpus.length > 0);
  const page = await pageAssainisseur();
  try {
    for (const images of [false, true]) {
      const constats = await page.evaluate(([entrees, i]) => {
        const balises = new Set(BASE_ALLOWED_TAGS.concat(i ? ['img'] : []));
        const attributs = new Set(i ? ['href', 'title', 'rel', 'src', 'alt'] : ['href', 'title', 'rel']);
        const out = [];
        entrees.forEach((x, k) => {
          const b = corps(sanitizeEmailHtml(x, i));
          for (const e of b.querySelectorAll('*')) {
            if (!balises.has(e.localName)) out.push(k + ': <' + e.localName + '>');
            for (const a of e.attributes) if (!attributs.has(a.name)) out.push(k + ': @' + a.name);
            if (e.hasAttribute('href') && !isSafeLinkHref(e.getAttribute('href'))) out.push(k + ': href ' + e.getAttribute('href'));
            if (e.localName === 'img' && !isSafeProxiedDataImage(e.getAttribute('src'))) out.push(k + ': src');
          }
        });
        return out;
      }, [corpus.concat(VECTEURS), images]);
      assert.deepEqual(constats, [], 'images=' + images);
    }
  } finally {
    await page.context().close();
  }
});

// ---------------------------------------------------------------------------
// The reader on the fake bridge.

const COMPTE = { id: 'acc-1', email: 'anne@exemple.ch', badge_color: '#1F7A4D' };
const DOSSIERS = [
  { id: 'f-in', account_id: 'acc-1', special_use: 'inbox', display_name: '' },
  { id: 'f-tr', account_id: 'acc-1', special_use: 'trash', display_name: '' },
  { id: 'f-jk', account_id: 'acc-1', special_use: 'junk', display_name: 'Spam' },
  { id: 'f-x', account_id: 'acc-2', special_use: 'custom', display_name: 'Autre' },
];
const ligne = (id, extra = {}) => ligneMessage(id, { to: [{ name: '', email: 'anne@exemple.ch' }], ...extra });
const detail = (l, extra = {}) => ({ ...l, bcc: [], body_text: '', body_html_sanitized: '<p>Corps ' + l.id + '</p>', ...extra });

function ouvrir(lignes, extra = {}, options = {}) {
  const parId = new Map(lignes.map((l) => [l.id, l]));
  return h.ouvrirFaux({
    ...options,
    reponses: {
      mail_list_accounts: [COMPTE],
      mail_get_settings: {},
      mail_list_folders: DOSSIERS,
      mail_list_outbox: [],
      mail_list_signatures: [],
      mail_list_messages: { items: lignes, total: lignes.length },
      mail_get_message_detail: (a) => (parId.has(a.message_id) ? detail(parId.get(a.message_id)) : null),
      mail_mark_read: { ok: true },
      ...extra,
    },
  });
}

const lecteur = (f) =>
  f.page.evaluate(() => {
    const t = (id) => document.getElementById(id).textContent;
    const cache = (id) => document.getElementById(id).hidden;
    return {
      sujet: t('reader-subject'),
      de: t('reader-from'),
      a: t('reader-to'),
      banniere: t('security-banner-text'),
      actions: !cache('security-banner-actions'),
      pieces: [...document.querySelectorAll('#attachments-bar .attachment-card')].map((c) =>
        [...c.querySelectorAll('span, button')].map((e) => e.textContent).join('|')),
      toutEnregistrer: !!document.querySelector('#attachments-bar > .btn-sm'),
      desactives: ['btn-reply', 'btn-archive', 'btn-delete', 'btn-classify-kesto', 'select-move-folder']
        .filter((id) => document.getElementById(id).disabled),
      visibles: ['btn-resume-draft', 'btn-outbox-retry', 'btn-outbox-cancel'].filter((id) => !cache(id)),
      cadre: document.getElementById('email-frame').getAttribute('srcdoc') || '',
      non_lu: [...document.querySelectorAll('.message-row')].map((r) => r.classList.contains('message-unread')),
    };
  });

const toast = (f, texte) => f.page.waitForFunction((x) => {
  const e = document.getElementById('status-toast');
  return e && !e.hidden && e.textContent === x;
}, texte);

test('opening: auto-open keeps unread, a click marks read at once, thread, banner, attachments', async () => {
  const a = ligne('a', {
    thread_count: 3,
    remote_images_count: 5,
    attachments: [
      { id: 'p1', filename: 'devis.pdf', size_bytes: 1536, is_inline: false },
      { id: 'p0', filename: 'logo.png', size_bytes: 10, is_inline: true },
    ],
  });
  const b = ligne('b', { attachments: [
    { id: 'q1', filename: '', size_bytes: 0, is_inline: false },
    { id: 'q2', filename: 'b.txt', size_bytes: 1048576, is_inline: false },
  ] });
  const lenteLecture = differe();
  const f = await ouvrir([a, b], {
    mail_get_thread: [detail(a, { id: 'a0', snippet: 'premier' }), detail(a), detail(a, { id: 'a2', subject: 'x', snippet: '' })],
    mail_mark_read: () => lenteLecture,
  });
  try {
    await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Sujet a');
    await f.page.waitForFunction(() => !document.getElementById('reader-thread-badge').hidden);
    let r = await lecteur(f);
    assert.deepEqual(
      [r.de, r.a, r.banniere, r.actions, r.pieces, r.toutEnregistrer, r.non_lu],
      ['De : Bruno Favre <bruno@exemple.ch>', 'À : anne@exemple.ch', 'Affichage sécurisé : 5 images distantes bloquées.', true,
        ['devis.pdf|2 Ko|Enregistrer sous...|Envoyer dans Kesto'], false, [true, true]]
    );
    assert.equal(f.appelsDe('mail_mark_read').length, 0);
    assert.deepEqual(f.appelsDe('mail_get_thread'), [{ thread_id: 't-a' }]);
    assert.equal(await f.page.evaluate(() => document.getElementById('reader-thread-badge').textContent), '3 messages dans ce fil');
    const fil = await f.page.evaluate(() => [...document.querySelectorAll('.thread-item-btn')].map((x) =>
      x.firstChild.textContent + '/' + (x.getAttribute('aria-current') || '')));
    assert.deepEqual(fil, ['Bruno Favre : premier/', 'Bruno Favre : Extrait a/true', 'Bruno Favre : x/']);
    // A click on the second row: read at once, before mark_read answers.
    await f.page.click('.message-row:nth-child(2) .message-btn');
    await f.attendreAppels('mail_mark_read', 1);
    await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Sujet b');
    r = await lecteur(f);
    assert.deepEqual([r.non_lu, r.pieces, r.toutEnregistrer, r.banniere, r.actions],
      [[true, false], ['piece-jointe||Enregistrer sous...|Envoyer dans Kesto', 'b.txt|1,0 Mo|Enregistrer sous...|Envoyer dans Kesto'], true,
        'Affichage sécurisé : contenu externe bloqué par défaut.', false]);
    assert.deepEqual(f.appelsDe('mail_mark_read'), [{ message_ids: ['b'], read: true }]);
    assert.equal(f.appelsDe('mail_get_thread').length, 1);
    lenteLecture.resoudre({ ok: true });
    await f.capture('lecteur-message');
  } finally {
    await f.fermer();
  }
});

test('opening fifty messages leaves one reader frame and no history entry per message; a redraw reloads nothing', async () => {
  const lignes = Array.from({ length: 50 }, (_, k) => ligne('n' + k));
  const f = await ouvrir(lignes, { mail_toggle_star: { ok: true } });
  try {
    await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Sujet n0');
    const depart = await f.page.evaluate(() => history.length);
    for (let k = 1; k < 50; k++) {
      await f.page.evaluate((i) => document.querySelectorAll('.message-row .message-btn')[i].click(), k);
      await f.page.waitForFunction((s) => document.getElementById('reader-subject').textContent === s, 'Sujet n' + k);
    }
    const etat = () => f.page.evaluate(() => ({
      historique: history.length,
      cadres: document.querySelectorAll('iframe').length,
      fenetres: window.frames.length,
      corps: document.getElementById('email-frame').getAttribute('srcdoc').includes('<p>Corps n49</p>'),
    }));
    await f.page.waitForFunction(() => window.frames.length === 1);
    assert.deepEqual(await etat(), { historique: depart, cadres: 1, fenetres: 1, corps: true });
    assert.equal(f.page.frames().length, 2);
    // Starring redraws the reader with the same document: the frame stays.
    await f.page.evaluate(() => { document.getElementById('email-frame').dataset.marque = 'x'; });
    await f.page.click('#btn-star-reader');
    await f.attendreAppels('mail_toggle_star', 1);
    await f.page.waitForFunction(() => document.getElementById('btn-star-reader').getAttribute('aria-pressed') === 'true');
    assert.equal(await f.page.evaluate(() => document.getElementById('email-frame').dataset.marque), 'x');
  } finally {
    await f.fermer();
  }
});

test('row A then outbox row B before A answers leaves B; outbox toolbar and attachments', async () => {
  const a = ligne('a');
  const envoi = { id: 'o1', account_id: 'acc-1', status: 'failed', last_error_fr: 'Refus SMTP', to: [], subject: 'Envoi',
    body_text: 'texte', attachments: [{ id: 'z1', filename: 'plan.pdf', size_bytes: 2048, is_inline: false },
      { id: 'z2', filename: 'b.pdf', size_bytes: 1, is_inline: false }], created_at: 1765000000 };
  const f = await ouvrir([a], { mail_list_outbox: [envoi], mail_retry_outbox: { ok: true } });
  try {
    await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Sujet a');
    // In the outbox view: open the first row again slowly, then switch.
    const lent = f.suivant('mail_get_message_detail');
    await f.page.evaluate(() => document.getElementById('nav-outbox').click());
    await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Envoi');
    lent.resoudre(detail(a));
    await f.page.waitForTimeout(100);
    const r = await lecteur(f);
    assert.equal(r.sujet, 'Envoi');
    assert.deepEqual([r.desactives, r.visibles, r.pieces, r.toutEnregistrer, r.actions],
      [['btn-reply', 'btn-archive', 'btn-delete', 'btn-classify-kesto', 'select-move-folder'],
        ['btn-outbox-retry', 'btn-outbox-cancel'], ['plan.pdf|2 Ko', 'b.pdf|1 o'], false, false]);
    assert.match(r.cadre, /<p>texte<\/p>/);
    await f.page.click('#btn-outbox-retry');
    await toast(f, "Nouvelle tentative d'envoi lancée.");
    assert.deepEqual(f.appelsDe('mail_retry_outbox'), [{ outbox_id: 'o1' }]);
  } finally {
    await f.fermer();
  }
});

test('an A answer after B was opened is dropped; a failed detail shows the row with a toast', async () => {
  const a = ligne('a');
  const b = ligne('b', { subject: 'Sujet b' });
  const f = await ouvrir([a, b]);
  try {
    await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Sujet a');
    const lentA = f.suivant('mail_get_message_detail');
    const echecB = f.suivant('mail_get_message_detail');
    await f.page.click('.message-row:nth-child(1) .message-btn');
    await f.page.click('.message-row:nth-child(2) .message-btn');
    echecB.rejeter({ code: 'INTERNAL', message_fr: 'base fermee', retryable: true });
    await toast(f, "Impossible d'ouvrir le message : base fermee");
    lentA.resoudre(detail(a, { subject: 'PAS ICI' }));
    await f.page.waitForTimeout(100);
    assert.equal((await lecteur(f)).sujet, 'Sujet b');
  } finally {
    await f.fermer();
  }
});

// Each reader action: the command and arguments, the toast, and whether the
// ticks were cleared.
test('message actions as a table, the trash and junk mends included', async () => {
  const cas = [
    // [view, open row extra, button, expected calls, toast]
    ['unified', {}, '#btn-archive', [['mail_archive_messages', { message_ids: ['a'] }]], 'Message archivé.'],
    ['unified', {}, '#btn-delete', [['mail_delete_messages', { message_ids: ['a'], permanent: false }]], 'Déplacé vers la corbeille.'],
    ['trash', { special_use: 'trash' }, '#btn-delete', [['mail_delete_messages', { message_ids: ['a'], permanent: true }]],
      'Suppression définitive effectuée.'],
    // A search hit from the inbox in the trash view goes to the trash.
    ['trash', { special_use: 'inbox' }, '#btn-delete', [['mail_delete_messages', { message_ids: ['a'], permanent: false }]],
      'Déplacé vers la corbeille.'],
    ['junk', { special_use: 'junk' }, '#btn-spam', [['mail_mark_spam', { message_ids: ['a'], is_spam: false }]],
      'Restauré en boîte de réception.'],
    ['junk', { special_use: 'inbox' }, '#btn-spam', [['mail_mark_spam', { message_ids: ['a'], is_spam: true }]],
      'Déplacé dans Indésirables.'],
    ['unified', {}, '#btn-spam', [['mail_mark_spam', { message_ids: ['a'], is_spam: true }]], 'Déplacé dans Indésirables.'],
    ['unified', {}, '#btn-classify-kesto', [['mail_send_to_kesto', { message_id: 'a', attachment_ids: null, mode: 'auto' }]],
      'Classé (test).'],
  ];
  for (const [vue, extra, bouton, appels, texte] of cas) {
    const a = ligne('a', extra);
    const f = await ouvrir([a, ligne('b')], {
      mail_archive_messages: { ok: true },
      mail_delete_messages: { ok: true },
      mail_mark_spam: { ok: true },
      mail_send_to_kesto: { ok: true, message_fr: 'Classé (test).' },
    });
    try {
      await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Sujet a');
      if (vue !== 'unified') {
        await f.page.evaluate((v) => document.getElementById('nav-' + v).click(), vue);
        await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Sujet a');
      }
      await f.page.click('.message-row:nth-child(2) .row-checkbox');
      const cmd = appels[0][0];
      await f.page.click(bouton);
      await toast(f, texte);
      assert.deepEqual(f.appels.filter((x) => x.cmd === cmd).map((x) => [x.cmd, x.args]), appels, vue + ' ' + bouton);
      // The ticks are cleared with the toast; the bar follows when the list
      // reloaded after the action is drawn.
      const cache = cmd !== 'mail_send_to_kesto';
      await f.page
        .waitForFunction((c) => document.getElementById('bulk-bar').hidden === c, cache, { timeout: 5000 })
        .catch(() => {});
      const coches = await f.page.evaluate(() => document.getElementById('bulk-bar').hidden);
      assert.equal(coches, cache, 'ticks cleared: ' + cmd);
      if (cmd === 'mail_send_to_kesto') {
        assert.deepEqual(await f.page.evaluate(() => [document.getElementById('btn-classify-kesto').textContent,
          document.querySelector('.message-row .mini-badge-kesto')?.textContent]), ['Classé dans Kesto', 'Kesto']);
      }
    } finally {
      await f.fermer();
    }
  }
});

test('the move select follows the open message\'s account and the folders as last listed', async () => {
  const a = ligne('a');
  const b = ligne('b', { account_id: 'acc-2' });
  let dossiers = DOSSIERS;
  const f = await ouvrir([a, b], { mail_list_folders: () => dossiers });
  try {
    const options = () => f.page.evaluate(() => [...document.querySelectorAll('#select-move-folder option')].map((o) => o.textContent));
    await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Sujet a');
    assert.deepEqual(await options(), ['Déplacer vers...', 'Boîte de réception', 'Corbeille', 'Spam']);
    await f.page.click('.message-row:nth-child(2) .message-btn');
    await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Sujet b');
    assert.deepEqual(await options(), ['Déplacer vers...', 'Autre']);
    // A folder renamed on the server shows at the next listing of the folders.
    dossiers = DOSSIERS.map((d) => (d.id === 'f-x' ? { ...d, display_name: 'Projets' } : d));
    await f.page.click('#btn-toggle-unread');
    await f.page.waitForFunction(() => document.querySelector('#select-move-folder option:last-child').textContent === 'Projets');
    assert.deepEqual(await options(), ['Déplacer vers...', 'Projets']);
  } finally {
    await f.fermer();
  }
});

test('bulk delete of a mixed trash selection: two calls, one toast; failures; star, move and sync', async () => {
  const a = ligne('a', { special_use: 'trash' });
  const b = ligne('b', { special_use: 'inbox' });
  const f = await ouvrir([a, b], {
    mail_delete_messages: { ok: true },
    mail_toggle_star: { ok: true },
    mail_sync_now: () => differe(),
    mail_move_messages: rejet({ code: 'VALIDATION', message_fr: 'Dossier de destination introuvable.', retryable: false }),
  });
  try {
    await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Sujet a');
    await f.page.click('#chk-select-all');
    await f.page.click('#btn-bulk-delete');
    await toast(f, 'Suppression définitive effectuée. Déplacé vers la corbeille.');
    assert.deepEqual(f.appelsDe('mail_delete_messages'), [
      { message_ids: ['a'], permanent: true },
      { message_ids: ['b'], permanent: false },
    ]);
    // The star in the reader and in the list.
    await f.page.click('#btn-star-reader');
    await f.page.waitForFunction(() => document.getElementById('btn-star-reader').textContent === 'Suivi');
    assert.deepEqual(f.appelsDe('mail_toggle_star'), [{ message_ids: ['a'], starred: true }]);
    assert.equal(await f.page.evaluate(() => document.querySelector('.message-row .star-btn').textContent), '\u2605');
    // Move: the select offers the message's account folders; a failure keeps the ticks.
    const options = await f.page.evaluate(() => [...document.querySelectorAll('#select-move-folder option')].map((o) => o.textContent));
    assert.deepEqual(options, ['Déplacer vers...', 'Boîte de réception', 'Corbeille', 'Spam']);
    await f.page.click('.message-row:nth-child(2) .row-checkbox');
    await f.page.selectOption('#select-move-folder', 'f-jk');
    await toast(f, 'Erreur déplacement : Dossier de destination introuvable.');
    assert.deepEqual(f.appelsDe('mail_move_messages'), [{ message_ids: ['a'], target_folder_id: 'f-jk' }]);
    assert.deepEqual(await f.page.evaluate(() => [document.getElementById('select-move-folder').value,
      document.getElementById('bulk-bar').hidden]), ['', false]);
    // A second sync press while one runs sends nothing.
    const sync = f.suivant('mail_sync_now');
    await f.page.click('#btn-sync-now');
    await f.page.evaluate(() => document.getElementById('btn-sync-now').click());
    await f.attendreAppels('mail_sync_now', 1);
    assert.equal(await f.page.evaluate(() => document.getElementById('btn-sync-now').disabled), true);
    await f.page.waitForTimeout(100);
    assert.deepEqual(f.appelsDe('mail_sync_now'), [{ account_id: null, folder_id: null }]);
    sync.resoudre({ ok: true, synced_at: 1765000000, new_count: 2 });
    await toast(f, 'Synchronisation terminée : 2 nouveau(x) message(s).');
  } finally {
    await f.fermer();
  }
});

test('remote images: load once, an answer after another message changes nothing but its toast; save cancelled is silent', async () => {
  const a = ligne('a', { remote_images_count: 1, attachments: [{ id: 'p1', filename: 'd.pdf', size_bytes: 68, is_inline: false }] });
  const b = ligne('b');
  const f = await ouvrir([a, b], {
    mail_save_attachment: (args, n) => ({ saved_path: n === 1 ? null : '/tmp/d.pdf' }),
  });
  try {
    await f.page.waitForFunction(() => document.getElementById('security-banner-text').textContent.includes('1 image distante bloquée.'));
    const d = f.suivant('mail_load_remote_images');
    await f.page.click('#btn-load-remote-images');
    const args = await d.appel;
    assert.deepEqual(args, { message_id: 'a', trust_sender: false });
    d.resoudre(detail(a, { body_html_sanitized: '<p>x<img src="' + PNG + '"></p>' }));
    await toast(f, 'Images chargées via le proxy sécurisé.');
    const r = await lecteur(f);
    assert.equal(r.banniere, 'Affichage sécurisé : images distantes chargées via le relais local (sans pistage direct).');
    assert.ok(r.cadre.includes('<img src="' + PNG + '">'), r.cadre);
    // Save: a cancelled dialog shows nothing, a saved file its path.
    await f.page.click('#attachments-bar .attachment-card button');
    await f.attendreAppels('mail_save_attachment', 1);
    await f.page.waitForTimeout(150);
    assert.equal(await f.page.evaluate(() => document.getElementById('status-toast').hidden ||
      !document.getElementById('status-toast').textContent.startsWith('Pièce')), true);
    await f.page.click('#attachments-bar .attachment-card button');
    await toast(f, 'Pièce jointe enregistrée : /tmp/d.pdf');
    assert.deepEqual(f.appelsDe('mail_save_attachment')[1], { attachment_id: 'p1', message_id: 'a' });
    // Trust while another message gets opened before the answer.
    await f.page.click('.message-row:nth-child(1) .message-btn');
    await f.page.waitForFunction(() => !document.getElementById('security-banner-actions').hidden);
    const t = f.suivant('mail_load_remote_images');
    await f.page.click('#btn-trust-sender');
    await t.appel;
    await f.page.click('.message-row:nth-child(2) .message-btn');
    await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Sujet b');
    t.resoudre(detail(a, { subject: 'PAS ICI' }));
    await toast(f, 'Expéditeur autorisé et images chargées.');
    assert.equal((await lecteur(f)).sujet, 'Sujet b');
  } finally {
    await f.fermer();
  }
});

test('the frame document keeps its style under the page policy; a changed sheet does not', async () => {
  const f = await ouvrir([ligne('a')]);
  try {
    await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Sujet a');
    const attrs = await f.page.evaluate(() => {
      const c = document.getElementById('email-frame');
      return [c.getAttribute('sandbox'), c.getAttribute('referrerpolicy'), c.hasAttribute('src')];
    });
    assert.deepEqual(attrs, ['allow-popups', 'no-referrer', false]);
    const rembourrage = (modifier) => f.page.evaluate(async (m) => {
      let doc = document.getElementById('email-frame').getAttribute('srcdoc');
      if (m) doc = doc.replace('padding:18px 10px 18px 22px', 'padding:18px 10px 18px 23px');
      const c = document.createElement('iframe');
      c.setAttribute('srcdoc', doc);
      const charge = new Promise((ok) => c.addEventListener('load', ok));
      document.body.appendChild(c);
      await charge;
      const s = c.contentWindow.getComputedStyle(c.contentDocument.body);
      const r = s.paddingTop + ' ' + s.paddingLeft;
      c.remove();
      return r;
    }, modifier);
    assert.equal(await rembourrage(false), '18px 22px');
    assert.equal(await rembourrage(true), '0px 0px');
    assert.ok(f.violations.some((v) => v.directive.startsWith('style-src')), JSON.stringify(f.violations));
  } finally {
    await f.fermer();
  }
});

test('the message keeps its text width whether its frame scrolls or not', async () => {
  const f = await ouvrir([ligne('a')]);
  try {
    await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Sujet a');
    // The reader's frame document with a body of n paragraphs, in a frame of
    // the reader's width: the body's content width, its left edge, and
    // whether the document scrolls.
    const mesure = (n) => f.page.evaluate(async (k) => {
      const doc = document.getElementById('email-frame').getAttribute('srcdoc')
        .replace(/<body>[^]*<\/body>/, '<body>' + '<p>Bonjour, vous trouverez ci-joint la facture.</p>'.repeat(k) + '</body>');
      const c = document.createElement('iframe');
      c.style.cssText = 'width:560px;height:300px;border:0';
      c.setAttribute('srcdoc', doc);
      const charge = new Promise((ok) => c.addEventListener('load', ok));
      document.body.appendChild(c);
      await charge;
      const d = c.contentDocument;
      const s = c.contentWindow.getComputedStyle(d.body);
      const r = d.body.getBoundingClientRect();
      const largeur = r.width - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
      const resultat = [Math.round(largeur), Math.round(r.left + parseFloat(s.paddingLeft)),
        d.documentElement.scrollHeight > d.documentElement.clientHeight];
      c.remove();
      return resultat;
    }, n);
    const cas = [[1, false], [40, true]];
    const largeurs = [];
    for (const [n, defile] of cas) {
      const [largeur, gauche, defilement] = await mesure(n);
      assert.equal(defilement, defile, n + ' paragraphs');
      assert.equal(gauche, 22, n + ' paragraphs');
      largeurs.push(largeur);
    }
    // The width of a frame without scroll bar less the 22 px on each side.
    assert.deepEqual(largeurs, [516, 516]);
    assert.equal(f.violations.length, 0, JSON.stringify(f.violations));
  } finally {
    await f.fermer();
  }
});

test('demo store: blocked image banner, "Afficher les images", "Enregistrer sous..." writes the stub', async () => {
  const { mkdtempSync, rmSync } = await import('node:fs');
  const os = await import('node:os');
  await h.entrerModeDemo();
  const f = await h.ouvrir('main');
  let dossier = null;
  try {
    await f.page.waitForFunction(() => document.querySelectorAll('#message-list .message-row').length > 0);
    const sujets = await f.page.evaluate(() => [...document.querySelectorAll('#message-list .message-subject')].map((e) => e.textContent));
    const k = sujets.findIndex((s) => s.startsWith('Plans finaux chantier Morges et devis'));
    assert.ok(k >= 0, sujets.join(' / '));
    await f.page.click(`#message-list .message-row:nth-child(${k + 1}) .message-btn`);
    await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Plans finaux chantier Morges et devis');
    await f.page.waitForFunction(() => document.getElementById('security-banner-text').textContent ===
      'Affichage sécurisé : 1 image distante bloquée.');
    await capturer(f.page, 'lecteur-demo');
    await f.page.click('#btn-load-remote-images');
    await f.page.waitForFunction(() => document.getElementById('status-toast').textContent === 'Images chargées via le proxy sécurisé.');
    dossier = mkdtempSync(path.join(os.tmpdir(), 'pm-lecteur-'));
    const cible = path.join(dossier, 'enregistre.bin');
    const r = await h.hote.demander({ test: 'dialog_answer', entries: [cible] });
    assert.equal(r.ok, true, JSON.stringify(r));
    await f.page.click('#attachments-bar .attachment-card button');
    await f.page.waitForFunction((c) => document.getElementById('status-toast').textContent === 'Pièce jointe enregistrée : ' + c, cible);
    assert.equal(readFileSync(cible).length, 68);
    assert.deepEqual(f.console.filter((m) => m.includes('Refused to') || m.startsWith('pageerror')), []);
  } finally {
    await f.fermer?.();
    if (dossier) rmSync(dossier, { recursive: true, force: true });
  }
});
