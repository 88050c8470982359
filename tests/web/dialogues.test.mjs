// The contacts dialog, the rules and signatures dialog and the settings dialog
// with the Kesto bridge and the accounts, on the scripted fake bridge; then
// the three dialogs on the real back end in demo mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { capturer, demarrer, regionsPures, rejet } from './harness.mjs';

const P = regionsPures('mail-v2.js', ['formats', 'fiches']);

test('list lines, the To of a contact, the signature paragraph and the settings patch', () => {
  const contacts = [
    // contact -> title, second line, To
    [{ display_name: 'Anne Dubois', email: 'anne@exemple.ch', company: 'Dubois SA', is_vip: true },
      ['Anne Dubois (VIP)', 'anne@exemple.ch | Dubois SA', 'Anne Dubois <anne@exemple.ch>']],
    [{ display_name: '', email: 'x@exemple.ch', company: '' }, ['x@exemple.ch', 'x@exemple.ch', 'x@exemple.ch']],
    [{ email: 'y@exemple.ch', is_vip: 'oui', display_name: null }, ['y@exemple.ch', 'y@exemple.ch', 'y@exemple.ch']],
  ];
  for (const [c, attendu] of contacts) {
    assert.deepEqual([P.contactTitle(c), P.contactSubline(c), P.contactRecipient(c)], attendu, JSON.stringify(c));
  }
  const regle = { name: 'Factures', is_enabled: true, conditions: [{ field: 'subject', op: 'contains', value: 'Facture QR' }, { field: 'x' }],
    actions: [{ type: 'send_to_kesto' }, { type: 'delete' }] };
  assert.equal(P.ruleSummary(regle), 'subject contains "Facture QR" -> send_to_kesto');
  assert.equal(P.ruleTitle(regle), 'Factures');
  assert.equal(P.ruleTitle({ ...regle, is_enabled: false }), 'Factures (Désactivée)');
  assert.deepEqual(
    [[true, true], [true, false], [false, true], [false, false]].map(([n, r]) => P.signatureSubline({ is_default_new: n, is_default_reply: r })),
    ['Défaut nouveau, Défaut réponse', 'Défaut nouveau', 'Défaut réponse', 'Signature manuelle']
  );
  assert.equal(P.signatureHtml('A & B\n<C> "d"\n\'e\'', P.escapeHtmlInterne),
    '<p>A &amp; B<br>&lt;C&gt; &quot;d&quot;<br>&#39;e&#39;</p>');
  const patch = P.settingsPatch('0', '', 'local', 'trusted_contacts');
  assert.deepEqual(Object.keys(patch), ['undo_send_secs', 'sync_window_days', 'kesto_mode', 'remote_images_policy']);
  assert.deepEqual({ ...patch }, { undo_send_secs: 0, sync_window_days: 90, kesto_mode: 'local', remote_images_policy: 'trusted_contacts' });
  assert.equal(P.settingsPatch('5', '0', 'auto', 'block_all').sync_window_days, 90);
  assert.equal(P.settingsPatch('5', '365', 'auto', 'block_all').sync_window_days, 365);
});

let h;

before(async () => {
  h = await demarrer();
});

after(async () => {
  if (h) await h.arreter();
});

const A1 = { id: 'a1', email: 'anne@exemple.ch', display_name: 'Anne', provider_id: 'infomaniak', sync_status: 'ok' };
const A2 = { id: 'a2', email: 'bruno@exemple.ch', display_name: '', provider_id: '', sync_status: 'ok' };
const DOSSIERS = [
  { id: 'in1', account_id: 'a1', special_use: 'inbox', display_name: 'Boîte de réception', remote_name: 'INBOX' },
  { id: 'in2', account_id: 'a2', special_use: 'inbox', display_name: '', remote_name: 'INBOX' },
  { id: 'cu2', account_id: 'a2', special_use: 'custom', display_name: 'Clients', remote_name: 'Clients' },
];
const CONTACTS = [
  { id: 'c1', email: 'anne.dubois@exemple.ch', display_name: 'Anne Dubois', company: 'Dubois Conseil SA', phone: '+41 21 000 00 01',
    notes: 'Architecte', is_vip: true, allow_remote_images: true },
  { id: 'c2', email: 'sans.nom@exemple.ch', display_name: '', company: '', is_vip: false },
];

function ouvrir(extra = {}, options = {}) {
  return h.ouvrirFaux({
    reponses: {
      mail_list_accounts: [A1, A2],
      mail_get_settings: {},
      mail_list_folders: DOSSIERS,
      mail_list_outbox: [],
      mail_list_signatures: [],
      mail_list_messages: { items: [], total: 0 },
      mail_list_contacts: CONTACTS,
      mail_list_rules: [],
      mail_get_kesto_config: { kesto_local_dir: null, has_cloud_token: false },
      ...extra,
    },
    ...options,
  });
}

const toast = (f, texte) => f.page.waitForFunction((t) => document.getElementById('status-toast').textContent === t, texte);

async function ouvrirDialogue(f, entree, fond) {
  await f.page.waitForFunction(() => document.body.dataset.mode === 'workspace');
  await f.page.click('#' + entree);
  await f.page.waitForFunction((id) => !document.getElementById(id).hidden, fond);
}

// The entries of a list: [title, second line] per entry, the empty text alone.
const entrees = (f, id) =>
  f.page.evaluate((i) => [...document.getElementById(i).children].map((li) =>
    li.classList.contains('empty-state') ? li.textContent
      : [li.querySelector('.entity-item-title').textContent, li.querySelector('.entity-item-sub').textContent]), id);

test('contacts: list lines, filter, reverse answers, form checks and the record sent', async () => {
  const f = await ouvrir({ mail_save_contact: (a) => ({ ...a, id: 'c9' }) });
  try {
    await ouvrirDialogue(f, 'btn-open-contacts', 'contacts-backdrop');
    await f.page.waitForFunction(() => document.querySelectorAll('#contacts-list .entity-item').length === 2);
    assert.deepEqual(f.appelsDe('mail_list_contacts'), [{ filter: null }]);
    assert.deepEqual(await entrees(f, 'contacts-list'), [
      ['Anne Dubois (VIP)', 'anne.dubois@exemple.ch | Dubois Conseil SA'],
      ['sans.nom@exemple.ch', 'sans.nom@exemple.ch'],
    ]);
    // Entries are buttons on the Tab path, each with its "Écrire".
    assert.deepEqual(await f.page.evaluate(() => [...document.querySelectorAll('#contacts-list .entity-item')].map((li) => {
      const b = li.querySelector('.entity-item-btn');
      return [b.tagName, b.tabIndex, li.querySelector('.entity-item-actions .btn-inline').textContent];
    })), [['BUTTON', 0, 'Écrire'], ['BUTTON', 0, 'Écrire']]);
    await f.capture('dialogue-contacts');

    // Clicking an entry fills the form for editing.
    await f.page.click('#contacts-list .entity-item:nth-child(1) .entity-item-btn');
    assert.deepEqual(await f.page.evaluate(() => ['contact-form-heading'].map((i) => document.getElementById(i).textContent)
      .concat(['contact-id', 'contact-name', 'contact-email', 'contact-company', 'contact-phone', 'contact-notes'].map((i) => document.getElementById(i).value))
      .concat([document.getElementById('contact-vip').checked, document.getElementById('contact-allow-images').checked,
        document.getElementById('btn-contact-delete').hidden])),
    ['Modifier le contact', 'c1', 'Anne Dubois', 'anne.dubois@exemple.ch', 'Dubois Conseil SA', '+41 21 000 00 01', 'Architecte', true, true, false]);
    await f.page.click('#btn-contact-reset');
    assert.deepEqual(await f.page.evaluate(() => [document.getElementById('contact-form-heading').textContent,
      document.getElementById('contact-id').value, document.getElementById('contact-name').value, document.getElementById('btn-contact-delete').hidden]),
    ['Nouveau contact', '', '', true]);

    // A filter without a match; then two filters whose answers settle in reverse order.
    f.repondre('mail_list_contacts', []);
    await f.page.fill('#contacts-search', '  zzz ');
    await f.page.waitForFunction(() => document.querySelector('#contacts-list .empty-state')?.textContent === 'Aucun contact enregistré.');
    assert.deepEqual(f.appelsDe('mail_list_contacts').at(-1), { filter: 'zzz' });
    const ancien = f.suivant('mail_list_contacts');
    const recent = f.suivant('mail_list_contacts');
    await f.page.fill('#contacts-search', 'an');
    await f.page.fill('#contacts-search', 'anne');
    assert.deepEqual(await recent.appel, { filter: 'anne' });
    recent.resoudre([CONTACTS[0]]);
    await f.page.waitForFunction(() => document.querySelectorAll('#contacts-list .entity-item').length === 1);
    ancien.resoudre(CONTACTS);
    await f.page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.deepEqual(await entrees(f, 'contacts-list'), [['Anne Dubois (VIP)', 'anne.dubois@exemple.ch | Dubois Conseil SA']]);

    // An address without an at sign: the message and no command.
    await f.page.fill('#contact-name', 'Sans arobase');
    await f.page.fill('#contact-email', 'a.b.ch');
    await f.page.click('#btn-contact-save');
    await toast(f, 'Saisissez une adresse e-mail valide pour ce contact.');
    assert.equal(f.appelsDe('mail_save_contact').length, 0);
    // Upper case is sent lowercased, every text trimmed, the keys in order;
    // the list reloads with the filter in the field.
    f.repondre('mail_list_contacts', CONTACTS);
    await f.page.fill('#contact-name', '');
    await f.page.fill('#contact-email', ' A@B.CH ');
    await f.page.fill('#contact-company', ' Firme ');
    await f.page.check('#contact-vip');
    await f.page.press('#contact-email', 'Enter');
    await toast(f, 'Contact enregistré.');
    const envoye = f.appelsDe('mail_save_contact')[0];
    assert.deepEqual(Object.keys(envoye), ['id', 'display_name', 'email', 'company', 'phone', 'notes', 'is_vip', 'allow_remote_images']);
    assert.deepEqual(envoye, { id: null, display_name: '', email: 'a@b.ch', company: 'Firme', phone: '', notes: '', is_vip: true, allow_remote_images: false });
    await f.attendreAppels('mail_list_contacts', 5);
    assert.deepEqual(f.appelsDe('mail_list_contacts')[4], { filter: 'anne' });
    assert.equal(await f.page.inputValue('#contact-email'), '');

    // Failures: the save keeps the form, the delete sends the id.
    f.repondre('mail_save_contact', rejet({ code: 'VALIDATION', message_fr: 'Adresse e-mail du contact invalide.', retryable: false }));
    await f.page.fill('#contact-email', 'c@d.ch');
    await f.page.click('#btn-contact-save');
    await toast(f, 'Erreur contact : Adresse e-mail du contact invalide.');
    assert.equal(await f.page.inputValue('#contact-email'), 'c@d.ch');
    f.repondre('mail_delete_contact', { ok: true });
    await f.page.click('#contacts-list .entity-item:nth-child(1) .entity-item-btn');
    await f.page.click('#btn-contact-delete');
    await toast(f, 'Contact supprimé.');
    assert.deepEqual(f.appelsDe('mail_delete_contact'), [{ contact_id: 'c1' }]);
    assert.equal(await f.page.evaluate(() => document.getElementById('btn-contact-delete').hidden), true);

    // "Écrire" closes the dialog and opens the composer with "Name <address>" in To.
    await f.page.click('#contacts-list .entity-item:nth-child(1) .btn-inline');
    await f.page.waitForFunction(() => !document.getElementById('composer-backdrop').hidden);
    assert.deepEqual(await f.page.evaluate(() => [document.getElementById('contacts-backdrop').hidden,
      document.getElementById('composer-title').textContent, document.getElementById('compose-to').value]),
    [true, 'Nouveau message', 'Anne Dubois <anne.dubois@exemple.ch>']);
  } finally {
    await f.fermer();
  }
});

const REGLES = [
  { id: 'r1', account_id: null, name: 'Factures PDF vers Kesto', is_enabled: true, match_mode: 'all',
    conditions: [{ field: 'subject', op: 'contains', value: 'Facture QR' }], actions: [{ type: 'send_to_kesto' }], stop_processing: true },
  { id: 'r2', account_id: 'a2', name: 'Clients', is_enabled: false, match_mode: 'any',
    conditions: [{ field: 'from_email', op: 'ends_with', value: '@client.ch' }], actions: [{ type: 'move_folder', folder_id: 'cu2' }],
    stop_processing: false },
  { id: 'r3', account_id: null, name: 'Ancienne', is_enabled: true, match_mode: 'all',
    conditions: [{ field: 'body_text', op: 'not_contains', value: 'x' }], actions: [{ type: 'delete' }], stop_processing: true },
];
const SIGNATURES = [
  { id: 's1', account_id: 'a1', name: 'Bureau', body_text: 'Salutations', is_default_new: true, is_default_reply: true },
  { id: 's2', account_id: null, name: 'Courte', body_text: 'A+', is_default_new: false, is_default_reply: false },
];

const formulaireRegle = (f) =>
  f.page.evaluate(() => {
    const v = (i) => document.getElementById(i).value;
    return {
      titre: document.getElementById('rule-form-heading').textContent,
      valeurs: ['rule-id', 'rule-name', 'rule-account', 'rule-match-mode', 'rule-cond-field', 'rule-cond-op', 'rule-cond-value',
        'rule-action-type', 'rule-action-folder'].map(v),
      dossier: !document.getElementById('rule-action-folder-wrap').hidden,
      cases: [document.getElementById('rule-enabled').checked, document.getElementById('rule-stop').checked],
      supprimer: !document.getElementById('btn-rule-delete').hidden,
    };
  });

test('rules and signatures: lists, tabs, form choices, the records sent and the kept selects', async () => {
  const f = await ouvrir({
    mail_list_rules: REGLES,
    mail_list_signatures: SIGNATURES,
    mail_save_rule: rejet({ code: 'VALIDATION', message_fr: 'Champ de condition inconnu : ', retryable: false }),
    mail_save_signature: (a) => ({ ...a, id: 's9' }),
  });
  try {
    await ouvrirDialogue(f, 'btn-open-rules-sigs', 'rules-sigs-backdrop');
    await f.page.waitForFunction(() => document.querySelectorAll('#rules-list .entity-item').length === 3);
    assert.deepEqual(await entrees(f, 'rules-list'), [
      ['Factures PDF vers Kesto', 'subject contains "Facture QR" -> send_to_kesto'],
      ['Clients (Désactivée)', 'from_email ends_with "@client.ch" -> move_folder'],
      ['Ancienne', 'body_text not_contains "x" -> delete'],
    ]);
    assert.deepEqual(f.appelsDe('mail_list_rules'), [{}]);
    // The selects: every account after "Tous les comptes", every folder with its account.
    assert.deepEqual(await f.page.evaluate(() => ['rule-account', 'sig-account', 'rule-action-folder'].map((i) =>
      [...document.getElementById(i).options].map((o) => o.value + '=' + o.textContent))), [
      ['=Tous les comptes', 'a1=anne@exemple.ch', 'a2=bruno@exemple.ch'],
      ['=Tous les comptes', 'a1=anne@exemple.ch', 'a2=bruno@exemple.ch'],
      ['in1=Boîte de réception (anne@exemple.ch)', 'in2=INBOX (bruno@exemple.ch)', 'cu2=Clients (bruno@exemple.ch)'],
    ]);
    assert.equal(await f.page.evaluate(() => document.querySelector('#rules-list .entity-item-btn').tagName), 'BUTTON');
    await f.capture('dialogue-regles');

    // A rule with choices the form does not offer: empty choices, the back end's refusal shown.
    await f.page.click('#rules-list .entity-item:nth-child(3) .entity-item-btn');
    let r = await formulaireRegle(f);
    assert.deepEqual(r.valeurs, ['r3', 'Ancienne', '', 'all', '', '', 'x', '', 'in1']);
    assert.deepEqual(await f.page.evaluate(() => ['rule-cond-field', 'rule-cond-op', 'rule-action-type'].map((i) =>
      document.getElementById(i).selectedIndex)), [-1, -1, -1]);
    assert.equal(r.dossier, false);
    await f.page.click('#btn-rule-save');
    await toast(f, 'Erreur règle : Champ de condition inconnu : ');
    const refusee = f.appelsDe('mail_save_rule')[0];
    assert.deepEqual(Object.keys(refusee), ['id', 'account_id', 'name', 'priority', 'is_enabled', 'match_mode', 'conditions', 'actions', 'stop_processing']);
    assert.deepEqual(refusee, { id: 'r3', account_id: null, name: 'Ancienne', priority: 100, is_enabled: true, match_mode: 'all',
      conditions: [{ field: '', op: '', value: 'x' }], actions: [{ type: '' }], stop_processing: true });
    assert.equal((await formulaireRegle(f)).titre, 'Modifier la règle');

    // An account's rule: its choices; a signature saved in the other tab
    // reloads both lists, and the rule saved afterwards keeps account and folder.
    await f.page.click('#rules-list .entity-item:nth-child(2) .entity-item-btn');
    r = await formulaireRegle(f);
    assert.deepEqual(r, { titre: 'Modifier la règle',
      valeurs: ['r2', 'Clients', 'a2', 'any', 'from_email', 'ends_with', '@client.ch', 'move_folder', 'cu2'],
      dossier: true, cases: [false, false], supprimer: true });
    await f.page.click('#tab-signatures');
    assert.deepEqual(await f.page.evaluate(() => [document.getElementById('tab-rules').getAttribute('aria-selected'),
      document.getElementById('tab-signatures').getAttribute('aria-selected'), document.getElementById('panel-rules').hidden,
      document.getElementById('panel-signatures').hidden]), ['false', 'true', true, false]);
    assert.deepEqual(await entrees(f, 'signatures-list'), [['Bureau', 'Défaut nouveau, Défaut réponse'], ['Courte', 'Signature manuelle']]);
    await f.capture('dialogue-signatures');
    await f.page.fill('#sig-name', ' Officielle ');
    await f.page.selectOption('#sig-account', 'a1');
    await f.page.fill('#sig-body', 'Avec mes salutations & merci,\n<Anne> "Dubois"\nL\'Atelier  ');
    await f.page.check('#sig-default-reply');
    await f.page.click('#btn-sig-save');
    await toast(f, 'Signature enregistrée.');
    const sig = f.appelsDe('mail_save_signature')[0];
    assert.deepEqual(Object.keys(sig), ['id', 'account_id', 'name', 'body_text', 'body_html', 'is_default_new', 'is_default_reply']);
    assert.deepEqual(sig, { id: null, account_id: 'a1', name: 'Officielle',
      body_text: 'Avec mes salutations & merci,\n<Anne> "Dubois"\nL\'Atelier',
      body_html: '<p>Avec mes salutations &amp; merci,<br>&lt;Anne&gt; &quot;Dubois&quot;<br>L&#39;Atelier</p>',
      is_default_new: false, is_default_reply: true });
    await f.attendreAppels('mail_list_rules', 2);
    await f.page.waitForFunction(() => document.getElementById('sig-form-heading').textContent === 'Nouvelle signature');
    assert.equal(await f.page.inputValue('#sig-account'), '');
    // Back with the keyboard: the arrow moves to the rules tab, which Tab reaches.
    await f.page.focus('#tab-signatures');
    await f.page.keyboard.press('ArrowLeft');
    assert.deepEqual(await f.page.evaluate(() => [document.activeElement.id, document.getElementById('tab-rules').tabIndex,
      document.getElementById('tab-signatures').tabIndex, document.getElementById('panel-rules').hidden]), ['tab-rules', 0, -1, false]);
    r = await formulaireRegle(f);
    assert.deepEqual(r.valeurs.slice(0, 3).concat(r.valeurs.slice(8)), ['r2', 'Clients', 'a2', 'cu2']);
    f.repondre('mail_save_rule', (a) => ({ ...a }));
    await f.page.click('#btn-rule-save');
    await toast(f, 'Règle enregistrée.');
    const gardee = f.appelsDe('mail_save_rule')[1];
    assert.equal(gardee.account_id, 'a2');
    assert.deepEqual(gardee.actions, [{ type: 'move_folder', folder_id: 'cu2' }]);
    assert.deepEqual([gardee.is_enabled, gardee.match_mode, gardee.stop_processing, gardee.priority], [false, 'any', false, 100]);
    r = await formulaireRegle(f);
    assert.deepEqual(r, { titre: 'Nouvelle règle', valeurs: ['', '', '', 'all', 'from_email', 'contains', '', 'move_folder', 'in1'],
      dossier: true, cases: [true, true], supprimer: false });

    // A new rule that archives: no folder key; a blank value stops before any command.
    await f.page.fill('#rule-name', ' Archiver les lettres ');
    await f.page.selectOption('#rule-action-type', 'archive');
    assert.equal((await formulaireRegle(f)).dossier, false);
    await f.page.click('#btn-rule-save');
    await toast(f, 'Indiquez un nom et une valeur de condition.');
    assert.equal(f.appelsDe('mail_save_rule').length, 2);
    await f.page.fill('#rule-cond-value', ' lettre ');
    await f.page.click('#btn-rule-save');
    await f.attendreAppels('mail_save_rule', 3);
    assert.deepEqual(f.appelsDe('mail_save_rule')[2], { id: null, account_id: null, name: 'Archiver les lettres', priority: 100,
      is_enabled: true, match_mode: 'all', conditions: [{ field: 'from_email', op: 'contains', value: 'lettre' }],
      actions: [{ type: 'archive' }], stop_processing: true });
    await toast(f, 'Règle enregistrée.');
    await f.attendreAppels('mail_list_rules', 4);

    // Deleting: the id sent, the form back to new; a failed list is shown empty.
    f.repondre('mail_delete_rule', { ok: true });
    f.repondre('mail_list_rules', rejet('base fermee'));
    await f.page.click('#rules-list .entity-item:nth-child(1) .entity-item-btn');
    await f.page.click('#btn-rule-delete');
    await toast(f, 'Règle supprimée.');
    assert.deepEqual(f.appelsDe('mail_delete_rule'), [{ rule_id: 'r1' }]);
    await f.page.waitForFunction(() => document.querySelector('#rules-list .empty-state')?.textContent === 'Aucune règle automatique configurée.');
  } finally {
    await f.fermer();
  }
});

const reglagesAffiches = (f) =>
  f.page.evaluate(() => ['setting-undo-secs', 'setting-sync-days', 'setting-kesto-mode', 'setting-remote-policy', 'setting-kesto-cloud-token']
    .map((i) => document.getElementById(i).value)
    .concat([document.getElementById('setting-kesto-local-dir').textContent, document.getElementById('setting-kesto-local-dir').title,
      document.getElementById('setting-kesto-token-status').textContent]));

const SANS_JETON = 'Aucun jeton Kesto Cloud enregistré (optionnel si vous utilisez Kesto Cabinet local).';
const AVEC_JETON = 'Jeton Kesto Cloud enregistré dans le trousseau OS (saisissez un nouveau jeton pour le remplacer).';

test('settings: stored values shown, the patch and its answer, the Kesto folder and token', async () => {
  const f = await ouvrir({
    mail_get_settings: { density: 'compact', undo_send_secs: 10, sync_window_days: 30, kesto_mode: 'cloud', remote_images_policy: 'trusted_contacts' },
    mail_get_kesto_config: { kesto_local_dir: '/srv/kesto', has_cloud_token: true },
    mail_update_settings: rejet({ code: 'INTERNAL', message_fr: 'Base verrouillee', retryable: true }),
  });
  try {
    await ouvrirDialogue(f, 'btn-open-settings', 'settings-backdrop');
    await f.page.waitForFunction(() => document.getElementById('setting-kesto-local-dir').textContent === '/srv/kesto');
    assert.deepEqual(await reglagesAffiches(f), ['10', '30', 'cloud', 'trusted_contacts', '', '/srv/kesto', '/srv/kesto', AVEC_JETON]);
    assert.deepEqual(f.appelsDe('mail_get_kesto_config'), [{}]);
    assert.deepEqual(await entrees(f, 'settings-accounts-list'), [
      ['anne@exemple.ch', 'Anne | infomaniak'], ['bruno@exemple.ch', 'bruno@exemple.ch | imap'],
    ]);
    assert.equal(await f.page.evaluate(() => document.querySelector('#settings-accounts-list .btn-inline-danger').textContent), 'Retirer');
    await f.capture('dialogue-reglages');
    await f.page.evaluate(() => document.getElementById('settings-accounts-list').scrollIntoView());
    await f.capture('dialogue-reglages-comptes');

    // A failed save keeps the dialog and the choices.
    await f.page.selectOption('#setting-undo-secs', '0');
    await f.page.selectOption('#setting-sync-days', '3650');
    await f.page.click('#btn-settings-save');
    await toast(f, 'Erreur réglages : Base verrouillee');
    assert.equal(await f.page.evaluate(() => document.getElementById('settings-backdrop').hidden), false);
    assert.deepEqual((await reglagesAffiches(f)).slice(0, 2), ['0', '3650']);
    // The answer wins over the patch; the footer shows its cache window.
    f.repondre('mail_update_settings', { density: 'compact', undo_send_secs: 0, sync_window_days: 365, kesto_mode: 'cloud',
      remote_images_policy: 'trusted_contacts', kesto_local_dir: '/srv/kesto', close_to_tray: true });
    await f.page.click('#btn-settings-save');
    await toast(f, 'Réglages enregistrés.');
    const envois = f.appelsDe('mail_update_settings');
    assert.deepEqual(Object.keys(envois[1].patch), ['undo_send_secs', 'sync_window_days', 'kesto_mode', 'remote_images_policy']);
    assert.deepEqual(envois[1], { patch: { undo_send_secs: 0, sync_window_days: 3650, kesto_mode: 'cloud', remote_images_policy: 'trusted_contacts' } });
    assert.equal(await f.page.evaluate(() => document.getElementById('settings-backdrop').hidden), true);
    await f.page.waitForFunction(() => / cache 365 j\.$/.test(document.getElementById('sync-meta').textContent));
    assert.equal(await f.page.evaluate(() => document.body.classList.contains('density-compact')), true);
    await ouvrirDialogue(f, 'btn-open-settings', 'settings-backdrop');
    assert.deepEqual((await reglagesAffiches(f)).slice(0, 2), ['0', '365']);

    // Cancelling the folder dialog answers the folder already set: no claim of a choice.
    f.repondre('mail_pick_kesto_folder', { kesto_local_dir: '/srv/kesto', has_cloud_token: true });
    await f.page.click('#btn-pick-kesto-folder');
    await f.attendreAppels('mail_pick_kesto_folder', 1);
    await f.page.waitForFunction(() => !document.getElementById('btn-pick-kesto-folder').disabled);
    assert.notEqual(await f.page.evaluate(() => document.getElementById('status-toast').textContent), 'Dossier Kesto Cabinet sélectionné : /srv/kesto');
    f.repondre('mail_pick_kesto_folder', { kesto_local_dir: '/home/anne/Kesto', has_cloud_token: true });
    await f.page.click('#btn-pick-kesto-folder');
    await toast(f, 'Dossier Kesto Cabinet sélectionné : /home/anne/Kesto');
    assert.equal((await reglagesAffiches(f))[5], '/home/anne/Kesto');
    // No folder at all: the configuration is read again.
    f.repondre('mail_pick_kesto_folder', { kesto_local_dir: null, has_cloud_token: false });
    f.repondre('mail_get_kesto_config', { kesto_local_dir: null, has_cloud_token: false });
    await f.page.click('#btn-pick-kesto-folder');
    await f.attendreAppels('mail_get_kesto_config', 3);
    await f.page.waitForFunction(() => document.getElementById('setting-kesto-local-dir').textContent === 'Aucun dossier local sélectionné');
    f.repondre('mail_pick_kesto_folder', rejet({ message_fr: 'Dialogue dossier interrompu : x' }));
    await f.page.click('#btn-pick-kesto-folder');
    await toast(f, 'Dossier Kesto Cabinet : Dialogue dossier interrompu : x');

    // The token: an empty field sends null and the hint keeps a stored token;
    // a typed one is sent trimmed and emptied after the save, kept after a failure.
    f.repondre('mail_set_kesto_config', { kesto_local_dir: null, has_cloud_token: true });
    await f.page.click('#btn-save-kesto-config');
    await toast(f, 'Configuration Pont Pellmora Kesto enregistrée.');
    assert.deepEqual(f.appelsDe('mail_set_kesto_config')[0], { kesto_local_dir: null, kesto_cloud_token: null });
    assert.equal((await reglagesAffiches(f))[7], AVEC_JETON);
    f.repondre('mail_set_kesto_config', rejet({ message_fr: 'Enregistrement du jeton Kesto Cloud echoue : coffre' }));
    await f.page.fill('#setting-kesto-cloud-token', '  kc-secret-1 ');
    await f.page.click('#btn-save-kesto-config');
    await toast(f, 'Erreur Pont Pellmora Kesto : Enregistrement du jeton Kesto Cloud echoue : coffre');
    assert.equal(await f.page.inputValue('#setting-kesto-cloud-token'), '  kc-secret-1 ');
    f.repondre('mail_set_kesto_config', { kesto_local_dir: '/srv/k2', has_cloud_token: true });
    await f.page.click('#btn-save-kesto-config');
    await toast(f, 'Configuration Pont Pellmora Kesto enregistrée.');
    assert.deepEqual(f.appelsDe('mail_set_kesto_config')[2], { kesto_local_dir: null, kesto_cloud_token: 'kc-secret-1' });
    assert.deepEqual((await reglagesAffiches(f)).slice(4), ['', '/srv/k2', '/srv/k2', AVEC_JETON]);
    // Closing and opening again: the field opens empty.
    await f.page.fill('#setting-kesto-cloud-token', 'pas-envoye');
    await f.page.click('#btn-settings-close');
    await ouvrirDialogue(f, 'btn-open-settings', 'settings-backdrop');
    assert.equal(await f.page.inputValue('#setting-kesto-cloud-token'), '');

    // "+ Ajouter un compte" hands over to the add-account dialog.
    await f.page.click('#btn-settings-add-account');
    await f.page.waitForFunction(() => !document.getElementById('account-backdrop').hidden);
    assert.equal(await f.page.evaluate(() => document.getElementById('settings-backdrop').hidden), true);
  } finally {
    await f.fermer();
  }
});

test('accounts: a removal with accounts left, a failed list after it, a failed removal, the last one to onboarding', async () => {
  const f = await ouvrir({ mail_remove_account: { ok: true } });
  try {
    await ouvrirDialogue(f, 'btn-open-settings', 'settings-backdrop');
    // The first removal: the list reloads and the workspace with it.
    f.repondre('mail_list_accounts', [A2]);
    const avant = f.appelsDe('mail_list_messages').length;
    await f.page.click('#settings-accounts-list .entity-item:nth-child(1) .btn-inline-danger');
    await toast(f, 'Compte retiré : anne@exemple.ch');
    assert.deepEqual(f.appelsDe('mail_remove_account'), [{ account_id: 'a1', delete_local_cache: true }]);
    await f.page.waitForFunction(() => document.querySelectorAll('#settings-accounts-list .entity-item').length === 1);
    await f.attendreAppels('mail_list_messages', avant + 1);
    assert.equal(await f.page.evaluate(() => document.getElementById('settings-backdrop').hidden), false);
    // A failed removal keeps everything.
    f.repondre('mail_remove_account', rejet({ message_fr: 'Base verrouillee' }));
    await f.page.click('#settings-accounts-list .btn-inline-danger');
    await toast(f, 'Impossible de retirer le compte : Base verrouillee');
    assert.deepEqual(await entrees(f, 'settings-accounts-list'), [['bruno@exemple.ch', 'bruno@exemple.ch | imap']]);
    // The last one removed, and the account list fails after it: the error
    // says so, and with no account left the onboarding screen shows.
    f.repondre('mail_remove_account', { ok: true });
    f.repondre('mail_list_accounts', rejet({ message_fr: 'Lecture impossible' }));
    await f.page.click('#settings-accounts-list .btn-inline-danger');
    await toast(f, 'Impossible de recharger les comptes : Lecture impossible');
    await f.page.waitForFunction(() => document.body.dataset.mode === 'onboarding');
    assert.deepEqual(await f.page.evaluate(() => [document.getElementById('settings-backdrop').hidden,
      document.getElementById('onboarding-screen').hidden, document.getElementById('workspace-shell').hidden,
      document.getElementById('demo-banner').hidden]), [true, false, true, true]);
  } finally {
    await f.fermer();
  }
});

test('accounts: a failed list after a removal with another account left drops the removed one', async () => {
  const f = await ouvrir({ mail_remove_account: { ok: true } });
  try {
    await ouvrirDialogue(f, 'btn-open-settings', 'settings-backdrop');
    f.repondre('mail_list_accounts', rejet('hote indisponible'));
    await f.page.click('#settings-accounts-list .entity-item:nth-child(2) .btn-inline-danger');
    await toast(f, 'Impossible de recharger les comptes : hote indisponible');
    await f.page.waitForFunction(() => document.querySelectorAll('#settings-accounts-list .entity-item').length === 1);
    assert.deepEqual(await entrees(f, 'settings-accounts-list'), [['anne@exemple.ch', 'Anne | infomaniak']]);
    assert.equal(await f.page.evaluate(() => document.body.dataset.mode), 'workspace');
    assert.equal(await f.page.evaluate(() => document.querySelectorAll('#accounts-nav .account-group').length), 1);
  } finally {
    await f.fermer();
  }
});

test('accounts: the last demo account removed leaves the page in onboarding, out of demo mode', async () => {
  const demo = { ...A1, id: 'demo-acc-1' };
  const f = await ouvrir({ mail_list_accounts: [demo], mail_remove_account: { ok: true } });
  try {
    await f.page.waitForFunction(() => document.body.dataset.mode === 'demo');
    await f.page.click('#btn-open-settings');
    f.repondre('mail_list_accounts', []);
    await f.page.click('#settings-accounts-list .btn-inline-danger');
    await f.page.waitForFunction(() => document.body.dataset.mode === 'onboarding');
    assert.deepEqual(await f.page.evaluate(() => [document.getElementById('status-toast').textContent,
      document.getElementById('settings-backdrop').hidden, document.getElementById('demo-banner').hidden,
      document.getElementById('onboarding-screen').hidden]), ['Compte retiré : anne@exemple.ch', true, true, false]);
  } finally {
    await f.fermer();
  }
});

test('real back end, demo store: contacts, the demo rule, an immediate-send setting saved', async () => {
  await h.entrerModeDemo();
  const f = await h.ouvrir('dialogues');
  try {
    await f.page.waitForFunction(() => document.querySelectorAll('#accounts-nav .account-group').length > 0);
    await f.page.click('#btn-open-contacts');
    await f.page.waitForFunction(() => document.querySelectorAll('#contacts-list .entity-item').length === 2);
    const titres = await f.page.evaluate(() => [...document.querySelectorAll('#contacts-list .entity-item-title')].map((e) => e.textContent));
    assert.match(titres[0], / \(VIP\)$/);
    assert.doesNotMatch(titres[1], /VIP/);
    await capturer(f.page, 'dialogue-contacts-demo');
    await f.page.click('#btn-contacts-close');

    await f.page.click('#btn-open-rules-sigs');
    await f.page.waitForFunction(() => document.querySelectorAll('#rules-list .entity-item').length > 0);
    const lignes = await f.page.evaluate(() => [...document.querySelectorAll('#rules-list .entity-item-sub')].map((e) => e.textContent));
    assert.ok(lignes.includes('subject contains "Facture QR" -> send_to_kesto'), JSON.stringify(lignes));
    // A signature saved on the real back end comes back in the list.
    await f.page.click('#tab-signatures');
    await f.page.fill('#sig-name', 'Essai');
    await f.page.fill('#sig-body', 'Ligne 1\nLigne <2>');
    await f.page.click('#btn-sig-save');
    await f.page.waitForFunction(() => [...document.querySelectorAll('#signatures-list .entity-item-title')].some((e) => e.textContent === 'Essai'));
    await f.page.click('#btn-rules-sigs-close');

    await f.page.click('#btn-open-settings');
    await f.page.selectOption('#setting-undo-secs', { label: 'Aucun délai (envoi immédiat)' });
    await f.page.click('#btn-settings-save');
    await f.page.waitForFunction(() => document.getElementById('settings-backdrop').hidden);
    await f.page.click('#btn-open-settings');
    assert.equal(await f.page.inputValue('#setting-undo-secs'), '0');
    const lu = await f.page.evaluate(() => window.PellmoraIPC.invoke('mail_get_settings', {}));
    assert.equal(lu.undo_send_secs, 0);
    await capturer(f.page, 'dialogue-reglages-demo');
    // The next message leaves without a countdown.
    await f.page.click('#btn-settings-close');
    await f.page.click('#btn-compose');
    await f.page.waitForFunction(() => !document.getElementById('composer-backdrop').hidden);
    await f.page.fill('#compose-to', 'anne@exemple.ch');
    await f.page.fill('#compose-subject', 'Sans délai');
    await f.page.click('#btn-compose-send');
    await f.page.waitForFunction(() => document.getElementById('status-toast').textContent === 'Message envoyé.');
    assert.deepEqual(await f.page.evaluate(() => [document.getElementById('undo-toast').hidden,
      document.getElementById('composer-backdrop').hidden]), [true, true]);
  } finally {
    await f.contexte.close();
  }
});
