// Accessibility sweep: axe-core with the WCAG 2 A and AA rules over the mail
// page's states on the scripted fake bridge, each reached as a user reaches
// it (clicks and keys); no violation is allowed. The states are also written
// as screenshots (build/test-artefacts/pages/axe-*.png).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import AxeBuilder from '@axe-core/playwright';
import { demarrer, ligneMessage, rejet } from './harness.mjs';

let h;

before(async () => {
  h = await demarrer({ hote: false });
});

after(async () => {
  if (h) await h.arreter();
});

const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

const COMPTES = [
  { id: 'acc-1', email: 'anne@exemple.ch', display_name: 'Anne Dubois', badge_color: '#1F7A4D', sync_status: 'connected', last_sync_at: 1765000000 },
  { id: 'acc-2', email: 'atelier@exemple.ch', display_name: 'Atelier', badge_color: '#B3402F', sync_status: 'connected', last_sync_at: 1765000000 },
];
const DOSSIERS = [
  { id: 'f-in', account_id: 'acc-1', special_use: 'inbox', display_name: '', remote_name: 'INBOX', unread_count: 2 },
  { id: 'f-se', account_id: 'acc-1', special_use: 'sent', display_name: '', remote_name: 'Sent', unread_count: 0 },
  { id: 'f-tr', account_id: 'acc-1', special_use: 'trash', display_name: '', remote_name: 'Trash', unread_count: 0 },
  { id: 'f-ch', account_id: 'acc-1', special_use: 'custom', display_name: 'Chantiers 2026', remote_name: 'Chantiers', unread_count: 1 },
  { id: 'f-in2', account_id: 'acc-2', special_use: 'inbox', display_name: '', remote_name: 'INBOX', unread_count: 0 },
];
const ligne = (id, extra = {}) =>
  ligneMessage(id, {
    to: [{ name: 'Anne Dubois', email: 'anne@exemple.ch' }],
    snippet: 'Extrait du message ' + id,
    is_unread: false,
    has_attachments: false,
    ...extra,
  });
const LIGNES = [
  ligne('a', {
    subject: 'Plans finaux chantier Morges et devis',
    from_name: 'Claire Rochat',
    is_unread: true,
    is_starred: true,
    thread_count: 2,
    remote_images_count: 1,
    has_attachments: true,
    attachments: [{ id: 'p1', filename: 'plans-morges.pdf', size_bytes: 245760, is_inline: false }],
  }),
  ligne('b', { subject: "Facture QR fournitures bois CHF 1'240.00", from_name: 'Marc Favre', account_id: 'acc-2', kesto_status: 'classified' }),
  ligne('c', { subject: 'Autorisation chantier 2026-412', from_name: 'Commune de Morges', received_at: 1764000000 }),
  ligne('d', { subject: '', from_name: '', from_email: 'inconnu@exemple.ch', is_unread: true }),
];
const detail = (l, extra = {}) => ({
  ...l,
  bcc: [],
  body_text: '',
  body_html_sanitized: '<p>Bonjour Anne,</p><p>Voici les plans <strong>mis à jour</strong>.</p><img data-pm-remote-src="https://127.0.0.1/logo.png" alt="logo">',
  ...extra,
});

function reponsesEspace(extra = {}) {
  const parId = new Map(LIGNES.map((l) => [l.id, l]));
  return {
    mail_list_accounts: COMPTES,
    mail_get_settings: { density: 'comfortable', undo_send_seconds: 5 },
    mail_list_folders: DOSSIERS,
    mail_get_folder_counts: {},
    mail_list_outbox: [],
    mail_list_signatures: [],
    mail_list_messages: { items: LIGNES, total: LIGNES.length },
    mail_search_messages: { items: LIGNES.slice(1, 2), total: 1, latency_ms: 3.6 },
    mail_get_message_detail: (a) => (parId.has(a.message_id) ? detail(parId.get(a.message_id)) : null),
    mail_get_thread: [detail(LIGNES[0], { id: 'a0', snippet: 'Premier envoi' }), detail(LIGNES[0])],
    mail_mark_read: { ok: true },
    mail_load_remote_images: () => detail(LIGNES[0], { body_html_sanitized: '<p>Bonjour Anne,</p><img src="' + PNG + '" alt="logo">', remote_images_allowed: true }),
    mail_list_contacts: [],
    mail_list_rules: [],
    ...extra,
  };
}

const constats = (r) => r.violations.flatMap((v) => v.nodes.map((n) => v.id + ' ' + n.target.join(' ') + ' (' + v.impact + ')'));

// axe-core over the page; each finding as "rule target (impact)". The reader's
// frame is sandboxed without scripts, so axe cannot run inside it: its
// document is checked on a page of its own, where it would count as the
// top document: its name is the frame's title in the page, so the rule
// asking a top document for a title is left out there.
async function balayer(page) {
  const r = await new AxeBuilder({ page }).withTags(['wcag2a', 'wcag2aa']).exclude('#email-frame').analyze();
  assert.ok(r.passes.length > 10, 'axe checked ' + r.passes.length + ' rules');
  const out = constats(r);
  const doc = await page.evaluate(() => document.getElementById('email-frame')?.getAttribute('srcdoc') || '');
  if (doc) {
    const cadre = await h.pageVierge();
    try {
      await cadre.setContent(doc);
      const rc = await new AxeBuilder({ page: cadre }).withTags(['wcag2a', 'wcag2aa']).disableRules(['document-title']).analyze();
      out.push(...constats(rc).map((c) => 'cadre: ' + c));
    } finally {
      await cadre.context().close();
    }
  }
  return out;
}

const visible = (page, sel) => page.waitForFunction((s) => {
  const e = document.querySelector(s);
  return e && !e.closest('[hidden]') && e.getBoundingClientRect().height > 0;
}, sel);

const espace = async (f) => {
  await visible(f.page, '#workspace-shell');
  await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent === 'Plans finaux chantier Morges et devis');
  await f.page.waitForFunction(() => !document.getElementById('reader-thread-badge').hidden);
};

// Each state: its name, how the page is opened, and the user's steps to it.
const ETATS = [
  ['onboarding, étape 1', { reponses: { mail_list_accounts: [] } }, async (f) => {
    await visible(f.page, '#onb-email');
  }],
  ['onboarding, étape 2, serveur à confirmer', { reponses: { mail_list_accounts: [], mail_autodiscover: rejet('hors ligne') } }, async (f) => {
    await f.page.fill('#onb-email', 'anne@atelier-rochat.ch');
    await f.page.click('#btn-onboard-continue');
    await visible(f.page, '#onb-heuristic-notice');
    // A refused password: the error box and the help box stay readable.
    await f.page.fill('#onb-password', 'x');
  }],
  ['onboarding, étape 2, Gmail par mot de passe d\'application', { reponses: { mail_list_accounts: [], mail_autodiscover: rejet('hors ligne'),
    mail_test_connection: { ok: false, message_fr: 'Identifiant ou mot de passe refusé.', auth_failed: true } } }, async (f) => {
    await f.page.fill('#onb-email', 'anne@gmail.com');
    await f.page.keyboard.press('Enter');
    await visible(f.page, '#onb-gmail-app-notice');
    await f.page.fill('#onb-password', 'abcd efgh ijkl mnop');
    await f.page.click('#btn-onboard-connect');
    await visible(f.page, '#onb-auth-help-box');
  }],
  ['espace confortable, lecteur avec images bloquées', { reponses: reponsesEspace() }, espace],
  ['espace compact, images chargées', { reponses: reponsesEspace() }, async (f) => {
    await espace(f);
    await f.page.click('#density-compact');
    await f.page.waitForFunction(() => document.body.classList.contains('density-compact'));
    await f.page.click('#btn-load-remote-images');
    await f.page.waitForFunction(() => document.getElementById('status-toast').textContent === 'Images chargées via le proxy sécurisé.');
  }],
  ['recherche et lignes cochées', { reponses: reponsesEspace() }, async (f) => {
    await espace(f);
    await f.page.fill('#search-input', 'facture');
    await visible(f.page, '#search-latency');
    await f.page.click('#search-input');
    await f.page.click('#btn-search-clear');
    await f.page.waitForFunction(() => document.querySelectorAll('.message-row').length === 4);
    await f.page.check('.message-row:nth-child(2) .row-checkbox');
    await visible(f.page, '#bulk-bar');
  }],
  ['dialogue d\'ajout de compte', { reponses: reponsesEspace() }, async (f) => {
    await espace(f);
    await f.page.click('#btn-add-account');
    await visible(f.page, '#account-backdrop');
  }],
  ['dialogue de nouveau dossier', { reponses: reponsesEspace() }, async (f) => {
    await espace(f);
    await f.page.click('#accounts-nav .account-group:nth-child(1) .account-expand-btn');
    await f.page.click('#accounts-nav .account-group:nth-child(1) .nav-item-new-folder');
    await visible(f.page, '#folder-backdrop');
  }],
  ['carnet de contacts', { reponses: reponsesEspace() }, async (f) => {
    await espace(f);
    await f.page.click('#btn-open-contacts');
    await visible(f.page, '#contacts-backdrop');
  }],
  ['règles et signatures', { reponses: reponsesEspace() }, async (f) => {
    await espace(f);
    await f.page.click('#btn-open-rules-sigs');
    await visible(f.page, '#rules-sigs-backdrop');
  }],
  ['réglages', { reponses: reponsesEspace() }, async (f) => {
    await espace(f);
    await f.page.click('#btn-open-settings');
    await visible(f.page, '#settings-backdrop');
  }],
  ['raccourcis clavier', { reponses: reponsesEspace() }, async (f) => {
    await espace(f);
    await f.page.click('#btn-shortcuts');
    await visible(f.page, '#shortcuts-backdrop');
  }],
  ['composeur', { reponses: reponsesEspace() }, async (f) => {
    await espace(f);
    await f.page.click('#btn-compose');
    await visible(f.page, '#composer-drawer');
  }],
  ['palette avec résultats', { reponses: reponsesEspace() }, async (f) => {
    await espace(f);
    await f.page.click('#list-title');
    await f.page.keyboard.press('Control+k');
    await visible(f.page, '#pm-palette-input');
    await f.page.keyboard.type('facture');
    await visible(f.page, '#pm-palette-opt-0');
  }],
  ['fenêtre étroite, liste', { reponses: reponsesEspace(), viewport: { width: 800, height: 700 } }, async (f) => {
    await visible(f.page, '.mobile-tabs');
    await visible(f.page, '.message-row');
  }],
  ['fenêtre étroite, lecteur', { reponses: reponsesEspace(), viewport: { width: 800, height: 700 } }, async (f) => {
    await visible(f.page, '.message-row');
    await f.page.click('.message-row:nth-child(2) .message-btn');
    await visible(f.page, '#reader-pane');
    await f.page.waitForFunction(() => document.getElementById('reader-subject').textContent.startsWith('Facture QR'));
  }],
];

for (const [nom, options, etapes] of ETATS) {
  test('axe wcag2a, wcag2aa: ' + nom, async () => {
    const f = await h.ouvrirFaux(options);
    try {
      await etapes(f);
      await f.capture('axe-' + nom.normalize('NFD').replace(/[\u0300-\u036f]/g, '').replace(/[^A-Za-z0-9]+/g, '-').replace(/-+$/, '').toLowerCase());
      assert.deepEqual(await balayer(f.page), []);
      assert.deepEqual(f.violations, []);
      assert.deepEqual(f.console.filter((m) => m.startsWith('pageerror')), []);
    } finally {
      await f.fermer();
    }
  });
}
