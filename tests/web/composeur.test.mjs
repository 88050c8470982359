// The composer: address lists and the reply helpers as tables, the editor's
// HTML on the way in and out, the drawer on the scripted fake bridge (drafts,
// sends, the undo toast, signatures, attachments, suggestions, and the saving
// of pending typing on close), and a reply on the real back end in demo mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { capturer, demarrer, ligneMessage, regionsPures, rejet } from './harness.mjs';

let h;

before(async () => {
  h = await demarrer();
});

after(async () => {
  if (h) await h.arreter();
});

test('address lists, subjects, reply-all Cc, undo delay and suggestion text as tables', () => {
  const c = regionsPures('mail-v2.js', ['composeur']);
  const j = (v) => JSON.parse(JSON.stringify(v));
  assert.deepEqual(j(c.parseAddressList('Ann Muster <ANN@X.CH>; bob@y.ch,, ')), [
    { name: 'Ann Muster', email: 'ann@x.ch' },
    { name: '', email: 'bob@y.ch' },
  ]);
  const cas = [
    ['"Ann Muster" <a@x.ch>', [{ name: 'Ann Muster', email: 'a@x.ch' }]],
    ["' Bea ' <b@x.ch>", [{ name: 'Bea', email: 'b@x.ch' }]],
    ['Sans Arobase', [{ name: '', email: 'sans arobase' }]],
    ['Deux <a@b@c.ch>', [{ name: '', email: 'deux <a@b@c.ch>' }]],
    ['Blanc <a b@c.ch>', [{ name: '', email: 'blanc <a b@c.ch>' }]],
    ['<x@y.ch>', [{ name: '', email: 'x@y.ch' }]],
    [' ;; , ', []],
    [null, []],
  ];
  for (const [texte, attendu] of cas) assert.deepEqual(j(c.parseAddressList(texte)), attendu, String(texte));
  const listes = [
    [[{ name: 'Ann', email: 'a@x.ch' }, { name: '', email: 'b@y.ch' }, { name: 'Sans', email: '' }, 'C <c@z.ch>'],
      'Ann <a@x.ch>, b@y.ch, C <c@z.ch>'],
    ['déjà du texte; tel quel', 'déjà du texte; tel quel'],
    [null, ''],
    [42, ''],
    [[], ''],
  ];
  for (const [l, attendu] of listes) assert.equal(c.formatAddressList(l), attendu, JSON.stringify(l));
  assert.deepEqual(
    ['', 'Re: x', 'RE: x', 're:x', 'Tr: y', 'Devis'].map((s) => [c.replySubject(s), c.forwardSubject(s)]),
    [['Re: (Sans objet)', 'Tr: (Sans objet)'], ['Re: x', 'Tr: Re: x'], ['RE: x', 'Tr: RE: x'], ['re:x', 'Tr: re:x'],
      ['Re: Tr: y', 'Tr: y'], ['Re: Devis', 'Tr: Devis']]
  );
  assert.equal(c.replyQuote('01.12.2026 09:05', 'Bruno', 'a\nb'), '\n\nLe 01.12.2026 09:05, Bruno a écrit :\n> a\n> b');
  assert.equal(c.forwardBody('', 'b@x.ch', 'a\nb'), '\n\nMessage transféré de  <b@x.ch> :\na\nb');
  assert.equal(
    c.replyAllCc(
      [{ email: 'ANNE@exemple.ch' }, { email: 'carla@x.ch' }],
      [{ email: 'carla@x.ch' }, { email: 'Bruno@Exemple.ch' }, { email: 'dan@x.ch' }],
      'anne@exemple.ch',
      'bruno@exemple.ch'
    ),
    'carla@x.ch, carla@x.ch, dan@x.ch'
  );
  assert.deepEqual([0, 3, -1, null, undefined, NaN, Infinity, '4'].map((v) => c.undoDelayFrom(v)), [0, 3, 5, 5, 5, 5, 5, 5]);
  assert.equal(c.valueWithChoice('a@b.ch; An', { display_name: 'Anne Muster', email: 'anne@x.ch' }), 'a@b.ch; Anne Muster <anne@x.ch>, ');
  assert.equal(c.valueWithChoice('  ,an', { display_name: '', email: 'anne@x.ch' }), 'anne@x.ch, ');
  assert.equal(c.recipientQuery('a@b.ch; An '), 'An');
  assert.equal(c.attachmentsTotal([{ size_bytes: 10 }, { size_bytes: '5' }, null, { size_bytes: 2 }]), 12);
});

// A blank page with DOMPurify, the reader's link rule and the composer's
// HTML helpers.
async function pageEditeur() {
  const page = await h.pageVierge({
    scripts: ['purify.min.js'],
    regions: [['mail-v2.js', ['formats', 'lecteur', 'composeur', 'composeur-html']]],
  });
  await page.evaluate(() => {
    window.state = { purifyHookInstalled: false, allowSafeDataImgInHook: false };
    window.escapeHtml = escapeHtmlInterne;
    window.editeur = document.createElement('div');
    editeur.contentEditable = 'true';
    document.body.appendChild(editeur);
  });
  return page;
}

test('the editor: HTML goes in sanitised and comes out through the safe serialiser', async () => {
  const page = await pageEditeur();
  try {
    // Editor DOM (built from markup in this test page) -> saved body_html.
    const sorties = [
      ['<span style="color:red">a<u>b</u></span>', 'ab'],
      ['x<div>ligne</div><div><br></div>', 'x<p>ligne</p><p><br></p>'],
      ['<b>g</b><i>i</i><strong>s</strong><em>e</em>', '<strong>g</strong><em>i</em><strong>s</strong><em>e</em>'],
      ['<a href="https://127.0.0.1/a?b=1&amp;c=&quot;2" target="_blank" title="t">l</a>',
        '<a href="https://127.0.0.1/a?b=1&amp;c=&quot;2" rel="noopener noreferrer">l</a>'],
      ['<a href="mailto:ann@x.ch" rel="opener">m</a>', '<a href="mailto:ann@x.ch" rel="noopener noreferrer">m</a>'],
      ['<a href="javascript:alert(1)">j</a><a>n</a><a href="http://127.0.0.1/">h</a>', 'jnh'],
      ['<div data-pm-signature="true" class="c" id="s"><br><p>Anne</p></div>',
        '<div data-pm-signature="true"><br><p>Anne</p></div>'],
      ['<div data-pm-signature="oui">z</div>', '<p>z</p>'],
      ['<ul><li>1</li></ul><ol><li>2</li></ol><blockquote><p>q</p></blockquote>',
        '<ul><li>1</li></ul><ol><li>2</li></ol><blockquote><p>q</p></blockquote>'],
      ['<h1>t</h1><img src="x" alt="i"><table><tr><td>c</td></tr></table>', 'tc'],
      ['&lt;b&gt; "\'', '&lt;b&gt; &quot;&#39;'],
      ['<!-- note -->a<br>b', 'a<br>b'],
    ];
    for (const [dom, attendu] of sorties) {
      const r = await page.evaluate((x) => {
        const modele = new DOMParser().parseFromString('<body>' + x + '</body>', 'text/html').body;
        while (editeur.firstChild) editeur.removeChild(editeur.firstChild);
        for (const n of [...modele.childNodes]) editeur.appendChild(document.importNode(n, true));
        return getEditorSafeHtml(editeur);
      }, dom);
      assert.equal(r, attendu, dom);
    }
    // HTML in: script, img, style attributes and unsafe links are dropped.
    const entrees = [
      ['<p style="color:red" onclick="x()">a<script>alert(1)</script><img src="https://127.0.0.1/t.png"></p>', '<p>a</p>'],
      ['<a href="javascript:alert(1)">t</a><a href="https://127.0.0.1/">u</a>',
        '<a>t</a><a href="https://127.0.0.1/" rel="noopener noreferrer">u</a>'],
      ['<div data-pm-signature="true"><p>S</p></div><h2>T</h2><span>s</span>', '<div data-pm-signature="true"><p>S</p></div>Ts'],
      ['<style>p{}</style><iframe src="x"></iframe><svg><a href="https://127.0.0.1/">v</a></svg>', ''],
      ['', ''],
    ];
    for (const [html, attendu] of entrees) {
      const r = await page.evaluate((x) => {
        editeur.appendChild(document.createTextNode('ancien'));
        setEditorSafeHtml(editeur, x);
        return editeur.innerHTML;
      }, html);
      assert.equal(r, attendu, html);
    }
    // Without the sanitiser: the text escaped, line feeds as <br>, one paragraph.
    const sans = await page.evaluate(() => {
      window.purifyLib = () => null;
      setEditorSafeHtml(editeur, '<b>x</b>\ny');
      return editeur.innerHTML;
    });
    assert.equal(sans, '<p>&lt;b&gt;x&lt;/b&gt;<br>y</p>');
  } finally {
    await page.context().close();
  }
});

// ---------------------------------------------------------------------------
// The drawer on the fake bridge.

const COMPTE = { id: 'acc-1', email: 'anne@exemple.ch', display_name: 'Anne Favre', badge_color: '#1F7A4D' };
const COMPTE2 = { id: 'acc-2', email: 'info@exemple.ch', display_name: '', badge_color: '#123A63' };
const SIGNATURES = [
  { id: 's-new', name: 'Courte', body_text: 'A.', is_default_new: true, is_default_reply: false },
  { id: 's-rep', name: 'Complète', body_text: 'Anne Favre\nRazorid Nord', is_default_new: false, is_default_reply: true },
];
const ligne = (id, extra = {}) =>
  ligneMessage(id, {
    to: [{ name: '', email: 'ANNE@exemple.ch' }, { name: 'Carla', email: 'carla@x.ch' }],
    cc: [{ name: '', email: 'carla@x.ch' }, { name: '', email: 'Bruno@Exemple.ch' }, { name: '', email: 'dan@x.ch' }],
    subject: 'Devis',
    snippet: 'Extrait',
    is_unread: false,
    ...extra,
  });
const detail = (l) => ({ ...l, bcc: [], message_id_hdr: '<m1@exemple.ch>', body_text: 'Bonjour\nà vous', body_html_sanitized: '<p>x</p>' });

function ouvrir(extra = {}, { comptes = [COMPTE, COMPTE2], lignes = [ligne('a')], ...options } = {}) {
  return h.ouvrirFaux({
    ...options,
    reponses: {
      mail_list_accounts: comptes,
      mail_get_settings: {},
      mail_list_folders: [],
      mail_list_outbox: [],
      mail_list_signatures: SIGNATURES,
      mail_list_messages: { items: lignes, total: lignes.length },
      mail_get_message_detail: (a) => detail(lignes.find((l) => l.id === a.message_id) || lignes[0]),
      mail_save_draft: (a, n) => ({ ...a, id: 'd-' + n }),
      ...extra,
    },
  });
}

const toast = (f, texte) => f.page.waitForFunction((x) => {
  const e = document.getElementById('status-toast');
  return e && !e.hidden && e.textContent === x;
}, texte);

const pret = (f) => f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Devis');
const ouvert = (f) => f.page.waitForFunction(() => !document.getElementById('composer-backdrop').hidden);
const ferme = (f) => f.page.waitForFunction(() => document.getElementById('composer-backdrop').hidden);

const composeur = (f) =>
  f.page.evaluate(() => {
    const v = (id) => document.getElementById(id).value;
    const e = document.getElementById('compose-editor');
    return {
      titre: document.getElementById('composer-title').textContent,
      etat: document.getElementById('compose-draft-status').textContent,
      de: v('compose-from'),
      a: v('compose-to'),
      cc: v('compose-cc'),
      ccVisible: !document.getElementById('compose-cc-group').hidden,
      objet: v('compose-subject'),
      signature: v('compose-signature'),
      editeur: e.innerHTML,
      focus: document.activeElement ? document.activeElement.id : '',
    };
  });

// The status toast may stand over the drawer's buttons for its 3.6 s.
const envoyer = (f) => f.page.evaluate(() => document.getElementById('btn-compose-send').click());

const DRAFT_KEYS = ['id', 'account_id', 'compose_mode', 'reply_to_message_id', 'in_reply_to', 'references', 'to', 'cc', 'bcc',
  'subject', 'body_html', 'body_text', 'attachments', 'signature_id'];
const SEND_KEYS = ['account_id', 'draft_id', 'to', 'cc', 'bcc', 'subject', 'body_html', 'body_text', 'in_reply_to',
  'references', 'attachments', 'undo_delay_secs'];

test('no account: the composer stays closed with its message', async () => {
  const f = await ouvrir({}, { comptes: [] });
  try {
    await f.page.waitForFunction(() => document.body.getAttribute('data-mode') === 'onboarding');
    await f.page.evaluate(() => document.getElementById('btn-compose').click());
    await toast(f, "Connectez d'abord un compte e-mail.");
    assert.equal(await f.page.evaluate(() => document.getElementById('composer-backdrop').hidden), true);
  } finally {
    await f.fermer();
  }
});

test('reply, reply to all and forward: prefill, signatures after the quote, replacing in place', async () => {
  const f = await ouvrir();
  try {
    await pret(f);
    await f.page.click('#btn-reply');
    await ouvert(f);
    await f.page.waitForFunction(() => document.getElementById('compose-signature').value === 's-rep');
    let c = await composeur(f);
    const quote = '<p><br><br>Le ' + (await f.page.evaluate(() => {
      const d = new Date(1765000000 * 1000);
      const z = (n) => String(n).padStart(2, '0');
      return `${z(d.getDate())}.${z(d.getMonth() + 1)}.${d.getFullYear()} ${z(d.getHours())}:${z(d.getMinutes())}`;
    })) + ', Bruno Favre a écrit :<br>&gt; Bonjour<br>&gt; à vous</p>';
    const sigRep = '<div data-pm-signature="true"><br><p>Anne Favre</p><p>Razorid Nord</p></div>';
    assert.deepEqual([c.titre, c.de, c.a, c.ccVisible, c.objet, c.editeur, c.focus],
      ['Répondre', 'acc-1', 'bruno@exemple.ch', false, 'Re: Devis', quote + sigRep, 'compose-editor']);
    assert.deepEqual(f.appelsDe('mail_list_signatures').at(-1), { account_id: 'acc-1' });
    // "Sans signature" removes the block; another one takes its place at the end.
    await f.page.selectOption('#compose-signature', '');
    assert.equal((await composeur(f)).editeur, quote);
    await f.page.selectOption('#compose-signature', 's-new');
    await f.page.selectOption('#compose-signature', 's-rep');
    assert.equal((await composeur(f)).editeur, quote + sigRep);
    // Sending a reply carries the reply link.
    f.repondre('mail_queue_send', { id: 'o1' });
    await f.page.click('#btn-compose-send');
    await f.attendreAppels('mail_queue_send', 1);
    const envoi = f.appelsDe('mail_queue_send')[0];
    assert.deepEqual(Object.keys(envoi), SEND_KEYS);
    assert.deepEqual([envoi.in_reply_to, envoi.references, envoi.subject, envoi.to, envoi.draft_id],
      ['<m1@exemple.ch>', [], 'Re: Devis', [{ name: '', email: 'bruno@exemple.ch' }], null]);
    assert.match(envoi.body_html, /^<p><br><br>Le .*<\/p><div data-pm-signature="true"><br><p>Anne Favre<\/p>/);
    await ferme(f);

    await f.page.click('#btn-reply-all');
    await ouvert(f);
    c = await composeur(f);
    assert.deepEqual([c.titre, c.a, c.cc, c.ccVisible], ['Répondre à tous', 'bruno@exemple.ch', 'carla@x.ch, carla@x.ch, dan@x.ch', true]);
    await f.page.click('#btn-compose-close');
    await ferme(f);

    await f.page.click('#btn-forward');
    await ouvert(f);
    await f.attendreAppels('mail_list_signatures', 4);
    await f.page.waitForTimeout(50);
    c = await composeur(f);
    assert.deepEqual([c.titre, c.a, c.objet, c.signature, c.focus],
      ['Transférer', '', 'Tr: Devis', '', 'compose-to']);
    assert.equal(c.editeur, '<p><br><br>Message transféré de Bruno Favre &lt;bruno@exemple.ch&gt; :<br>Bonjour<br>à vous</p>');
    await f.capture('composeur-transfert');
  } finally {
    await f.fermer();
  }
});

test('a new message with a default signature: typing lands before the block and survives "Sans signature"', async () => {
  const f = await ouvrir();
  try {
    await pret(f);
    await f.page.click('#btn-compose');
    await ouvert(f);
    await f.page.waitForFunction(() => document.getElementById('compose-signature').value === 's-new');
    assert.equal((await composeur(f)).editeur, '<p><br></p><div data-pm-signature="true"><br><p>A.</p></div>');
    await f.page.evaluate(() => document.getElementById('compose-editor').focus());
    await f.page.keyboard.type('Bonjour');
    await f.page.selectOption('#compose-signature', '');
    assert.equal((await composeur(f)).editeur, '<p>Bonjour</p>');
  } finally {
    await f.fermer();
  }
});

test('drafts: nothing saved for a Cc alone or blanks; the record in its key order; a failed save keeps the drawer', async () => {
  const f = await ouvrir({
    mail_list_signatures: [],
    mail_save_draft: rejet({ code: 'INTERNAL', message_fr: 'disque plein', retryable: false }),
  });
  try {
    await pret(f);
    // A Cc alone, then blanks only: "Enregistrer brouillon" just closes.
    for (const remplir of [
      async () => {
        await f.page.click('#btn-toggle-cc');
        await f.page.fill('#compose-cc', 'carla@x.ch');
      },
      async () => {
        await f.page.fill('#compose-subject', '   ');
        await f.page.click('#compose-editor');
        await f.page.keyboard.type('   ');
      },
    ]) {
      await f.page.click('#btn-compose');
      await ouvert(f);
      await remplir();
      await f.page.click('#btn-compose-draft');
      await ferme(f);
    }
    assert.equal(f.appelsDe('mail_save_draft').length, 0);
    // A failed explicit save: the toast, and the text stays on screen.
    await f.page.click('#btn-compose');
    await ouvert(f);
    await f.page.fill('#compose-subject', 'Offre');
    await f.page.click('#btn-compose-draft');
    await toast(f, 'Erreur brouillon : disque plein');
    const r = await f.page.evaluate(() => [document.getElementById('composer-backdrop').hidden,
      document.getElementById('compose-subject').value, document.getElementById('btn-compose-draft').disabled]);
    assert.deepEqual(r, [false, 'Offre', false]);
    const brouillon = f.appelsDe('mail_save_draft')[0];
    assert.deepEqual(Object.keys(brouillon), DRAFT_KEYS);
    assert.deepEqual(brouillon, {
      id: null, account_id: 'acc-1', compose_mode: 'new', reply_to_message_id: null, in_reply_to: null, references: [],
      to: [], cc: [], bcc: [], subject: 'Offre', body_html: '', body_text: '', attachments: [], signature_id: null,
    });
    // A save that works: its id is kept and the drawer closes.
    f.repondre('mail_save_draft', (a) => ({ ...a, id: 'd-9' }));
    await f.page.click('#btn-compose-draft');
    await toast(f, 'Brouillon enregistré.');
    await ferme(f);
  } finally {
    await f.fermer();
  }
});

test('closing 1 s after typing saves that typing first, once; the explicit save is not repeated', async () => {
  const f = await ouvrir({}, { horloge: true });
  try {
    await f.avancer(2000);
    await pret(f);
    const fermetures = [
      ['#btn-compose-close', 'un'],
      ['#btn-compose-cancel', 'deux'],
      ['#composer-backdrop', 'trois'],
      ['Escape', 'quatre'],
    ];
    for (const [quoi, texte] of fermetures) {
      await f.page.evaluate(() => document.getElementById('btn-compose').click());
      await ouvert(f);
      await f.page.fill('#compose-subject', texte);
      await f.avancer(1000);
      const avant = f.appelsDe('mail_save_draft').length;
      if (quoi === '#composer-backdrop') await f.page.mouse.click(5, 5);
      else if (quoi === 'Escape') await f.page.keyboard.press('Escape');
      else await f.page.click(quoi);
      await ferme(f);
      await f.attendreAppels('mail_save_draft', avant + 1);
      assert.equal(f.appelsDe('mail_save_draft').at(-1).subject, texte, quoi);
      await f.avancer(5000);
      assert.equal(f.appelsDe('mail_save_draft').length, avant + 1, quoi);
    }
    // A mailto: link opening over typing not yet saved: the typing is saved
    // first, and the new composition keeps nothing of the old one.
    await f.page.evaluate(() => document.getElementById('btn-compose').click());
    await ouvert(f);
    await f.page.fill('#compose-subject', 'remplacé');
    await f.avancer(1000);
    await f.emettre('mail:mailto-open', { to: 'zoe@x.ch', cc: '', bcc: '', subject: 'Lien', body: '' });
    await f.attendreAppels('mail_save_draft', 5);
    assert.equal(f.appelsDe('mail_save_draft')[4].subject, 'remplacé');
    await f.avancer(3000);
    assert.deepEqual(await f.page.evaluate(() => [document.getElementById('compose-to').value,
      document.getElementById('compose-subject').value, document.getElementById('compose-draft-status').textContent]),
    ['zoe@x.ch', 'Lien', '']);
    assert.equal(f.appelsDe('mail_save_draft').length, 5);
    await f.page.click('#btn-compose-close');
    await ferme(f);

    // Without typing pending nothing is saved on close.
    await f.page.evaluate(() => document.getElementById('btn-compose').click());
    await ouvert(f);
    await f.page.fill('#compose-subject', 'cinq');
    await f.avancer(2600);
    await f.attendreAppels('mail_save_draft', 6);
    await f.page.waitForFunction(() => document.getElementById('compose-draft-status').textContent.startsWith('Brouillon enregistré à '));
    await f.page.click('#btn-compose-close');
    await ferme(f);
    await f.avancer(3000);
    assert.equal(f.appelsDe('mail_save_draft').length, 6);
    // "Enregistrer brouillon" with typing pending saves once.
    await f.page.evaluate(() => document.getElementById('btn-compose').click());
    await ouvert(f);
    await f.page.fill('#compose-subject', 'six');
    await f.page.click('#btn-compose-draft');
    await ferme(f);
    await f.avancer(3000);
    assert.deepEqual(f.appelsDe('mail_save_draft').slice(6).map((a) => a.subject), ['six']);
  } finally {
    await f.fermer();
  }
});

test('sending: To required, "(Sans objet)", the undo delay table, one send at a time, undo restores a new draft', async () => {
  const delais = [
    [{ undo_send_secs: 0 }, 0],
    [{ undo_send_secs: -2 }, 5],
    [{ undo_send_secs: null }, 5],
    [{}, 5],
    [{ undo_send_secs: 3 }, 3],
  ];
  for (const [reglages, attendu] of delais) {
    // The clock stands still, so the countdown still shows its first second
    // when the test reads it, however slow the machine.
    const f = await ouvrir({ mail_get_settings: reglages, mail_queue_send: { id: 'o1', status: 'undo_wait' } }, { horloge: true });
    try {
      await f.avancer(2000);
      await pret(f);
      await f.page.click('#btn-compose');
      await ouvert(f);
      await f.page.click('#btn-toggle-cc');
      await f.page.fill('#compose-cc', 'carla@x.ch');
      await envoyer(f);
      await toast(f, "Indiquez au moins un destinataire avant l'envoi.");
      assert.equal(await f.page.evaluate(() => document.activeElement.id), 'compose-to');
      await f.page.fill('#compose-to', 'Bruno <BRUNO@exemple.ch>');
      await envoyer(f);
      await ferme(f);
      const envoi = f.appelsDe('mail_queue_send')[0];
      assert.deepEqual([envoi.subject, envoi.undo_delay_secs, envoi.cc], ['(Sans objet)', attendu, [{ name: '', email: 'carla@x.ch' }]],
        JSON.stringify(reglages));
      if (attendu === 0) {
        await toast(f, 'Message envoyé.');
        assert.equal(await f.page.evaluate(() => document.getElementById('undo-toast').hidden), true);
      } else {
        await f.page.waitForFunction((n) => !document.getElementById('undo-toast').hidden &&
          document.getElementById('undo-toast-text').textContent === 'Envoi dans ' + n + ' s', attendu);
      }
    } finally {
      await f.fermer();
    }
  }

  // One send at a time; the undo toast outlives the drawer and its "Annuler"
  // reopens the message as a new draft without the reply link.
  const f = await ouvrir({
    mail_cancel_outbox: {
      ok: true,
      restored_draft: { id: 'd-r', account_id: 'acc-2', to: [{ name: 'Bruno', email: 'bruno@exemple.ch' }], cc: [], bcc: [],
        subject: 'Re: Devis', body_html: '<p>Texte <b>gras</b></p><script>x</script>', body_text: 'Texte gras', attachments: [] },
    },
  });
  try {
    await pret(f);
    await f.page.click('#btn-reply');
    await ouvert(f);
    const lent = f.suivant('mail_queue_send');
    await envoyer(f);
    await lent.appel;
    // The button is off while the send runs; forced back on, it still sends nothing.
    assert.equal(await f.page.evaluate(() => document.getElementById('btn-compose-send').disabled), true);
    await f.page.evaluate(() => {
      const b = document.getElementById('btn-compose-send');
      b.disabled = false;
      b.click();
      b.click();
    });
    await f.page.waitForTimeout(100);
    assert.equal(f.appelsDe('mail_queue_send').length, 1);
    lent.resoudre({ id: 'o7' });
    await ferme(f);
    await f.page.waitForFunction(() => document.getElementById('undo-toast-text').textContent === 'Envoi dans 4 s', null, { timeout: 3000 });
    await f.page.click('#btn-undo-send');
    await toast(f, 'Envoi annulé. Brouillon restauré.');
    assert.deepEqual(f.appelsDe('mail_cancel_outbox'), [{ outbox_id: 'o7' }]);
    await ouvert(f);
    const c = await composeur(f);
    assert.deepEqual([c.titre, c.etat, c.de, c.a, c.objet, c.editeur],
      ['Brouillon restauré', 'Brouillon chargé', 'acc-2', 'Bruno <bruno@exemple.ch>', 'Re: Devis', '<p>Texte <b>gras</b></p><div data-pm-signature="true"><br><p>A.</p></div>']);
    assert.equal(await f.page.evaluate(() => document.getElementById('undo-toast').hidden), true);
    f.repondre('mail_queue_send', { id: 'o8' });
    await envoyer(f);
    await f.attendreAppels('mail_queue_send', 2);
    const second = f.appelsDe('mail_queue_send')[1];
    assert.deepEqual([second.in_reply_to, second.draft_id, second.account_id], [null, 'd-r', 'acc-2']);
    assert.equal(second.body_html, '<p>Texte <strong>gras</strong></p><div data-pm-signature="true"><br><p>A.</p></div>');
    await f.capture('composeur-annuler-envoi');
    // A cancel that comes too late.
    f.repondre('mail_cancel_outbox', rejet({ code: 'VALIDATION', message_fr: 'Trop tard : ce message est deja en cours d\'envoi ou envoye.', retryable: false }));
    await f.page.click('#btn-undo-send');
    await toast(f, "Impossible d'annuler l'envoi : Trop tard : ce message est deja en cours d'envoi ou envoye.");
  } finally {
    await f.fermer();
  }
});

test('saves one after another: a second save and a send wait for the first and name its draft', async () => {
  const f = await ouvrir({ mail_list_signatures: [], mail_get_settings: { undo_send_secs: 0 }, mail_queue_send: { id: 'o1' } });
  try {
    await pret(f);
    await f.page.click('#btn-compose');
    await ouvert(f);
    await f.page.fill('#compose-to', 'bruno@exemple.ch');
    const lent = f.suivant('mail_save_draft');
    await lent.appel; // the autosave, 2.5 s after the typing
    await f.page.fill('#compose-subject', 'Offre');
    await envoyer(f);
    await f.page.waitForTimeout(100);
    assert.equal(f.appelsDe('mail_queue_send').length, 0);
    lent.resoudre({ id: 'd-7' });
    await f.attendreAppels('mail_queue_send', 1);
    assert.deepEqual([f.appelsDe('mail_queue_send')[0].draft_id, f.appelsDe('mail_queue_send')[0].subject], ['d-7', 'Offre']);
    await ferme(f);
    // An explicit save while the autosave is on its way updates the same draft.
    await f.page.click('#btn-compose');
    await ouvert(f);
    await f.page.fill('#compose-to', 'carla@x.ch');
    const auto = f.suivant('mail_save_draft');
    await auto.appel;
    await f.page.click('#btn-compose-draft');
    await f.page.waitForTimeout(100);
    assert.equal(f.appelsDe('mail_save_draft').length, 2);
    auto.resoudre({ id: 'd-8' });
    await f.attendreAppels('mail_save_draft', 3);
    assert.deepEqual(f.appelsDe('mail_save_draft').slice(1).map((a) => a.id), [null, 'd-8']);
    await ferme(f);
  } finally {
    await f.fermer();
  }
});

test('keys: Ctrl+Enter twice queues one message, Meta+Enter sends, Escape closes the link bar first, then the drawer', async () => {
  const f = await ouvrir({
    mail_list_signatures: [],
    mail_get_settings: { undo_send_secs: 0 },
    mail_search_contacts: [{ id: 'c1', display_name: 'Anne Muster', email: 'anne@x.ch' }],
  });
  try {
    await pret(f);
    await f.page.click('#btn-compose');
    await ouvert(f);
    await f.page.fill('#compose-to', 'bruno@exemple.ch');
    const lent = f.suivant('mail_queue_send');
    await f.page.keyboard.press('Control+Enter');
    await lent.appel;
    await f.page.keyboard.press('Control+Enter');
    await f.page.waitForTimeout(100);
    assert.equal(f.appelsDe('mail_queue_send').length, 1);
    lent.resoudre({ id: 'o1' });
    await ferme(f);
    await toast(f, 'Message envoyé.');
    // From the editor, with Meta.
    await f.page.click('#btn-compose');
    await ouvert(f);
    await f.page.fill('#compose-to', 'carla@x.ch');
    await f.page.focus('#compose-editor');
    f.repondre('mail_queue_send', { id: 'o2' });
    await f.page.keyboard.press('Meta+Enter');
    await ferme(f);
    assert.deepEqual(f.appelsDe('mail_queue_send')[1].to, [{ name: '', email: 'carla@x.ch' }]);
    // Escape: the link bar, then the drawer.
    await f.page.click('#btn-compose');
    await ouvert(f);
    await f.page.click('#fmt-link');
    await f.page.keyboard.press('Escape');
    assert.deepEqual(await f.page.evaluate(() => [document.getElementById('link-inline-bar').hidden,
      document.getElementById('composer-backdrop').hidden]), [true, false]);
    await f.page.keyboard.press('Escape');
    await ferme(f);
    // Escape closes the suggestions alone; Ctrl+Enter takes the active one
    // and sends with it.
    await f.page.click('#btn-compose');
    await ouvert(f);
    await f.page.keyboard.type('an');
    await f.page.waitForFunction(() => !document.getElementById('compose-autocomplete-list').hidden);
    await f.page.keyboard.press('Escape');
    assert.equal(await f.page.evaluate(() => document.getElementById('composer-backdrop').hidden), false);
    await f.page.keyboard.type('n');
    await f.page.waitForFunction(() => !document.getElementById('compose-autocomplete-list').hidden);
    f.repondre('mail_queue_send', { id: 'o3' });
    await f.page.keyboard.press('Control+Enter');
    await ferme(f);
    assert.deepEqual(f.appelsDe('mail_queue_send')[2].to, [{ name: 'Anne Muster', email: 'anne@x.ch' }]);
  } finally {
    await f.fermer();
  }
});

test('attachments: 36,700,160 bytes keep "Envoyer", one byte more disables it and marks the gauge', async () => {
  const f = await ouvrir({
    mail_pick_attachment_files: (a, n) => n === 1
      ? [{ id: 'p1', filename: 'plans.pdf', mime_type: 'application/pdf', size_bytes: 36700160, local_path: '/tmp/plans.pdf' }]
      : n === 2 ? [{ id: 'p2', filename: 'un.txt', mime_type: 'text/plain', size_bytes: 1, local_path: '/tmp/un.txt' }]
        : rejet({ code: 'VALIDATION', message_fr: 'La taille totale des pieces jointes selectionnees depasse 35 Mo.', retryable: false }),
  });
  const jauge = () => f.page.evaluate(() => {
    const l = document.getElementById('compose-size-label');
    const p = document.getElementById('compose-size-progress');
    return [l.textContent, l.classList.contains('size-over-limit'), p.classList.contains('size-over-limit'), p.value,
      document.getElementById('btn-compose-send').disabled,
      [...document.querySelectorAll('#composer-files-list button')].map((b) => b.textContent + '|' + b.getAttribute('aria-label'))];
  });
  try {
    await pret(f);
    await f.page.click('#btn-compose');
    await ouvert(f);
    assert.deepEqual(await jauge(), ['0 o / 35 Mo', false, false, 0, false, []]);
    await f.page.click('#btn-compose-pick-files');
    await f.page.waitForFunction(() => document.querySelectorAll('#composer-files-list button').length === 1);
    assert.deepEqual(await jauge(), ['35,0 Mo / 35 Mo', false, false, 36700160, false,
      ['plans.pdf (35,0 Mo) ×|Retirer la pièce jointe plans.pdf']]);
    await f.page.click('#btn-compose-pick-files');
    await f.page.waitForFunction(() => document.querySelectorAll('#composer-files-list button').length === 2);
    assert.deepEqual((await jauge()).slice(0, 5), ['35,0 Mo / 35 Mo (limite dépassée)', true, true, 36700160, true]);
    await f.page.click('#btn-compose-pick-files');
    await toast(f, 'Pièces jointes : La taille totale des pieces jointes selectionnees depasse 35 Mo.');
    // Removing the small file brings "Envoyer" back.
    await f.page.click('#composer-files-list button:nth-child(2)');
    assert.deepEqual((await jauge()).slice(0, 5), ['35,0 Mo / 35 Mo', false, false, 36700160, false]);
    await f.capture('composeur-pieces-jointes');
  } finally {
    await f.fermer();
  }
});

test('suggestions: a choice after "a@b.ch; An", keys, and an older answer after a newer one is not drawn', async () => {
  const ANNE = { id: 'c1', display_name: 'Anne Muster', email: 'anne@x.ch' };
  const ANNA = { id: 'c2', display_name: '', email: 'anna@y.ch' };
  // The page's clock stands still: the 120 ms pause before a query passes only
  // when the test advances it, so keys typed together make one query however
  // slow the machine is.
  const f = await ouvrir({ mail_search_contacts: [ANNE, ANNA] }, { horloge: true });
  const pause = () => f.avancer(200);
  const options = () => f.page.evaluate(() => [...document.querySelectorAll('#compose-autocomplete-list .autocomplete-option')]
    .map((o) => o.textContent + (o.getAttribute('aria-selected') === 'true' ? '*' : '')));
  try {
    await f.avancer(2000);
    await pret(f);
    await f.page.click('#btn-compose');
    await ouvert(f);
    await f.page.click('#compose-to');
    await f.page.keyboard.type('a@b.ch; An');
    await pause();
    await f.page.waitForFunction(() => !document.getElementById('compose-autocomplete-list').hidden);
    assert.deepEqual(f.appelsDe('mail_search_contacts'), [{ query: 'An', limit: 6 }]);
    assert.deepEqual(await options(), ['Anne Muster anne@x.ch*', 'anna@y.ch anna@y.ch']);
    assert.equal(await f.page.evaluate(() => document.getElementById('compose-to').getAttribute('aria-expanded')), 'true');
    await f.page.keyboard.press('ArrowUp');
    assert.deepEqual(await options(), ['Anne Muster anne@x.ch', 'anna@y.ch anna@y.ch*']);
    await f.page.keyboard.press('ArrowDown');
    await f.page.keyboard.press('Enter');
    assert.deepEqual(await f.page.evaluate(() => [document.getElementById('compose-to').value,
      document.getElementById('compose-autocomplete-list').hidden, document.activeElement.id]),
    ['a@b.ch; Anne Muster <anne@x.ch>, ', true, 'compose-to']);
    // Escape closes the list only.
    await f.page.keyboard.type('an');
    await pause();
    await f.page.waitForFunction(() => !document.getElementById('compose-autocomplete-list').hidden);
    await f.page.keyboard.press('Escape');
    assert.deepEqual(await f.page.evaluate(() => [document.getElementById('compose-autocomplete-list').hidden,
      document.getElementById('composer-backdrop').hidden]), [true, false]);
    // A mouse press takes the suggestion.
    await f.page.keyboard.type('n');
    await pause();
    await f.page.waitForFunction(() => !document.getElementById('compose-autocomplete-list').hidden);
    await f.page.click('#compose-autocomplete-list .autocomplete-option:nth-child(2)');
    assert.equal(await f.page.evaluate(() => document.getElementById('compose-to').value),
      'a@b.ch; Anne Muster <anne@x.ch>, anna@y.ch, ');

    // "an" answered after "ann": only the "ann" answer is drawn.
    await f.page.click('#btn-toggle-cc');
    const lentAn = f.suivant('mail_search_contacts');
    const vifAnn = f.suivant('mail_search_contacts');
    await f.page.keyboard.type('an');
    await pause();
    await lentAn.appel;
    await f.page.keyboard.type('n');
    await pause();
    assert.equal((await vifAnn.appel).query, 'ann');
    vifAnn.resoudre([ANNE]);
    await f.page.waitForFunction(() => !document.getElementById('compose-autocomplete-list').hidden);
    lentAn.resoudre([ANNA, ANNE]);
    await f.page.waitForTimeout(150);
    assert.deepEqual(await options(), ['Anne Muster anne@x.ch*']);
    // With the Cc group shown the drawer scrolls; the list still shows its option whole.
    assert.ok(await f.page.evaluate(() => document.getElementById('compose-autocomplete-list').getBoundingClientRect().height >=
      document.querySelector('#compose-autocomplete-list .autocomplete-option').getBoundingClientRect().height));
    await f.capture('composeur-suggestions');
  } finally {
    await f.fermer();
  }
});

test('links: an unsafe address keeps the bar open, a safe one is inserted at the caret and saved', async () => {
  const f = await ouvrir({ mail_list_signatures: [] });
  try {
    await pret(f);
    await f.page.click('#btn-compose');
    await ouvert(f);
    await f.page.fill('#compose-to', 'bruno@exemple.ch');
    await f.page.click('#compose-editor');
    await f.page.keyboard.type('Voir ici');
    for (let k = 0; k < 3; k++) await f.page.keyboard.press('ArrowLeft');
    await f.page.click('#fmt-link');
    assert.deepEqual(await f.page.evaluate(() => [document.getElementById('link-inline-bar').hidden,
      document.getElementById('link-url-input').value, document.activeElement.id]), [false, 'https://', 'link-url-input']);
    await f.page.fill('#link-url-input', 'javascript:alert(1)');
    await f.page.click('#btn-link-insert');
    await toast(f, 'Indiquez une adresse commençant par https:// ou mailto:.');
    assert.equal(await f.page.evaluate(() => document.getElementById('link-inline-bar').hidden), false);
    await f.page.fill('#link-url-input', ' https://127.0.0.1/plan ');
    await f.page.fill('#link-label-input', 'le plan');
    await f.page.click('#btn-link-insert');
    await f.page.click('#btn-compose-draft');
    await ferme(f);
    const b = f.appelsDe('mail_save_draft')[0];
    assert.equal(b.body_html, 'Voir <a href="https://127.0.0.1/plan" rel="noopener noreferrer">le plan</a>ici');
    assert.equal(await f.page.evaluate(() => document.getElementById('link-inline-bar').hidden), true);
  } finally {
    await f.fermer();
  }
});

test('demo store: a reply reaches the outbox with its reply link and its undo reopens it', async () => {
  await h.entrerModeDemo();
  const f = await h.ouvrir('main');
  try {
    // The first row open in the reader.
    await f.page.waitForFunction(() => {
      const premier = document.querySelector('#message-list .message-row .message-subject');
      return !!premier && document.getElementById('reader-subject').textContent === premier.textContent;
    });
    const sujet = await f.page.evaluate(() => document.getElementById('reader-subject').textContent);
    await f.page.click('#btn-reply');
    await f.page.waitForFunction(() => !document.getElementById('composer-backdrop').hidden);
    // The editor has the focus, its caret before the quote.
    await f.page.keyboard.type('Merci, bien reçu.');
    await f.page.click('#btn-compose-send');
    await f.page.waitForFunction(() => !document.getElementById('undo-toast').hidden);
    const envois = await f.page.evaluate(() => PellmoraIPC.invoke('mail_list_outbox', {}));
    const attendu = /^re:/i.test(sujet) ? sujet : 'Re: ' + sujet;
    const item = envois.find((e) => e.subject === attendu);
    assert.ok(item, JSON.stringify(envois.map((e) => e.subject)));
    assert.equal(item.status, 'undo_wait');
    assert.ok(item.in_reply_to, 'in_reply_to');
    assert.match(item.body_text, /^Merci, bien reçu\./);
    await f.page.click('#btn-undo-send');
    await f.page.waitForFunction(() => document.getElementById('composer-title').textContent === 'Brouillon restauré');
    assert.equal(await f.page.evaluate(() => document.getElementById('compose-subject').value), attendu);
    await capturer(f.page, 'composeur-demo');
    assert.deepEqual(f.console.filter((m) => m.includes('Refused to') || m.startsWith('pageerror')), []);
  } finally {
    await f.fermer?.();
  }
});
