// Account set-up: the provider presets and the local guess as tables
// (node:vm), their agreement with the back end's discovery, and the two-step
// form of the onboarding screen and the add-account dialog on the scripted
// fake bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { capturer, demarrer, regionsPures, rejet } from './harness.mjs';

const P = regionsPures('mail-v2.js', ['presets']);
// Records made in the vm context carry its prototypes: compare them as data.
const donnees = (v) => JSON.parse(JSON.stringify(v));

const CLES_DECOUVERTE = ['email', 'provider_id', 'display_name', 'auth_mode', 'imap_host', 'imap_port', 'imap_security',
  'smtp_host', 'smtp_port', 'smtp_security', 'from_preset', 'detected', 'detection_source', 'google_oauth_ready',
  'microsoft_oauth_ready', 'oauth_ready'];
const SERVEURS = ['imap_host', 'imap_port', 'imap_security', 'smtp_host', 'smtp_port', 'smtp_security'];

test('isValidEmailAddress', () => {
  const local = (n) => 'a'.repeat(n);
  const cas = [
    ['anne@exemple.ch', true],
    [local(243) + '@exemple.ch', true], // 254 characters
    [local(244) + '@exemple.ch', false], // 255
    ['a@b.c', true],
    ['anne@@exemple.ch', false],
    ['anne@x@exemple.ch', false],
    ['@exemple.ch', false],
    ['anne@', false],
    ['anne', false],
    ['', false],
    ['anne@exemple', false],
    ['anne@.exemple.ch', false],
    ['anne@exemple.ch.', false],
    ['anne@exemple..ch', false],
    ['an ne@exemple.ch', false],
    ['anne@exem\tple.ch', false],
    ['anne@exemple.ch\u00a0', false],
    ['anne.o\'brien+tag@sous.exemple.ch', true],
  ];
  for (const [adresse, attendu] of cas) assert.equal(P.isValidEmailAddress(adresse), attendu, adresse);
});

test('buildLocalFallbackDiscovery', () => {
  const faux = { google_oauth_ready: false, microsoft_oauth_ready: false, oauth_ready: false };
  const cas = [
    ['anne@gmail.com', { provider_id: 'gmail', display_name: 'Gmail', auth_mode: 'oauth2_google', imap_host: 'imap.gmail.com',
      imap_port: 993, smtp_host: 'smtp.gmail.com', smtp_port: 465, from_preset: true, detected: true, detection_source: 'preset' }],
    ['anne@hotmail.ch', { provider_id: 'outlook', auth_mode: 'oauth2_microsoft', smtp_port: 587, smtp_security: 'starttls' }],
    ['anne@vtxmail.ch', { provider_id: 'vtx', display_name: 'VTX', imap_host: 'imap.vtxmail.ch', imap_port: 993,
      imap_security: 'implicit_tls', smtp_host: 'smtp.vtxmail.ch', smtp_port: 465, smtp_security: 'implicit_tls' }],
    ['anne@vtxnet.ch', { provider_id: 'vtx', imap_host: 'mail.vtx.ch', smtp_host: 'smtp.vtx.ch' }],
    ['anne@proton.me', { provider_id: 'proton_bridge', auth_mode: 'password', imap_host: '127.0.0.1', imap_port: 1143,
      imap_security: 'starttls', smtp_host: '127.0.0.1', smtp_port: 1025, smtp_security: 'starttls' }],
    ['anne@exemple.ch', { provider_id: 'imap', display_name: 'exemple.ch', auth_mode: 'password', imap_host: 'mail.exemple.ch',
      imap_port: 993, imap_security: 'implicit_tls', smtp_host: 'mail.exemple.ch', smtp_port: 465,
      smtp_security: 'implicit_tls', from_preset: false, detected: false, detection_source: 'heuristic' }],
    ['anne@mail.gmail.com', { provider_id: 'imap', display_name: 'mail.gmail.com', imap_host: 'mail.mail.gmail.com', detected: false }],
    ['anne@constructor', { provider_id: 'imap', imap_host: 'mail.constructor' }],
    ['anne', { provider_id: 'imap', display_name: '', imap_host: 'mail.' }],
  ];
  for (const [adresse, attendu] of cas) {
    const r = donnees(P.buildLocalFallbackDiscovery(adresse));
    assert.deepEqual(Object.keys(r), CLES_DECOUVERTE, adresse);
    assert.equal(r.email, adresse);
    for (const [cle, valeur] of Object.entries({ ...faux, ...attendu })) assert.equal(r[cle], valeur, adresse + ' ' + cle);
  }
});

test('PROVIDERS and CLIENT_DOMAIN_PRESETS', () => {
  const ids = ['bluewin', 'infomaniak', 'pellmora', 'hostpoint', 'cyon', 'sunrise', 'salt', 'netplus', 'vtx', 'icloud', 'gmail',
    'outlook', 'gmx', 'yahoo', 'proton_bridge', 'srv', 'autoconfig', 'imap'];
  const fournisseurs = donnees(P.PROVIDERS);
  assert.deepEqual(Object.keys(fournisseurs), ids);
  const couleurs = ['#123A63', '#1F7A4D', '#B3402F', '#6B4C9A', '#7A5500', '#0E6666'];
  for (const [id, f] of Object.entries(fournisseurs)) {
    assert.equal(f.id, id);
    assert.ok(couleurs.includes(f.badge_color), id);
    assert.equal(f.supports_oauth, f.oauth_provider !== undefined, id);
    assert.equal(f.app_password_help !== undefined, f.help_link_label !== undefined, id);
    for (const s of ['imap_security', 'smtp_security']) assert.ok(['implicit_tls', 'starttls'].includes(f[s]), id);
  }
  assert.deepEqual(Object.keys(fournisseurs).filter((id) => fournisseurs[id].app_password_help),
    ['bluewin', 'infomaniak', 'icloud', 'gmail', 'gmx', 'yahoo', 'proton_bridge']);
  assert.equal(fournisseurs.outlook.detected_label, 'Compte Microsoft détecté');
  const domaines = donnees(P.CLIENT_DOMAIN_PRESETS);
  assert.equal(Object.keys(domaines).length, 57);
  const parFournisseur = {};
  for (const [d, e] of Object.entries(domaines)) {
    assert.equal(d, d.toLowerCase());
    assert.ok(ids.includes(e.provider_id), d);
    parFournisseur[e.provider_id] = (parFournisseur[e.provider_id] || 0) + 1;
  }
  assert.deepEqual(parFournisseur, { gmail: 2, outlook: 13, bluewin: 3, icloud: 3, infomaniak: 5, hostpoint: 1, cyon: 1,
    pellmora: 2, sunrise: 4, salt: 2, netplus: 3, vtx: 3, gmx: 6, yahoo: 5, proton_bridge: 4 });
  assert.deepEqual(Object.keys(domaines).filter((d) => Object.keys(domaines[d]).length > 1), ['vtxmail.ch']);
});

let h;

before(async () => {
  h = await demarrer();
});

after(async () => {
  if (h) await h.arreter();
});

test('the back end discovers every domain of the page with the page\'s provider and servers', async () => {
  for (const domaine of Object.keys(P.CLIENT_DOMAIN_PRESETS)) {
    const adresse = 'anne@' + domaine;
    const m = await h.hote.demander({ cmd: 'mail_autodiscover', args: { email: adresse } });
    assert.ok(m.ok, adresse + ': ' + JSON.stringify(m.error));
    const local = P.buildLocalFallbackDiscovery(adresse);
    assert.ok(Object.prototype.hasOwnProperty.call(P.PROVIDERS, m.value.provider_id), adresse);
    assert.equal(m.value.provider_id, local.provider_id, adresse);
    assert.equal(m.value.detection_source, 'preset', adresse);
    for (const cle of SERVEURS) assert.equal(m.value[cle], local[cle], adresse + ' ' + cle);
  }
});

// --- The form, on the scripted fake bridge -----------------------------------

const COMPTE = { id: 'acc-1', email: 'anne@hostpoint.ch', badge_color: '#123A63', unread_count: 0, starred_count: 0 };

// Start-up without accounts (the onboarding), then the workspace's loads once
// an account was added; `extra` adds or replaces answers.
function reponsesOnboarding(extra = {}) {
  return {
    mail_list_accounts: (_args, n) => (n === 1 ? [] : [COMPTE]),
    mail_get_settings: {},
    mail_list_folders: [],
    mail_list_outbox: [],
    mail_list_signatures: [],
    mail_list_messages: { items: [], total: 0 },
    ...extra,
  };
}

async function ouvrirOnboarding(extra) {
  const f = await h.ouvrirFaux({ reponses: reponsesOnboarding(extra) });
  await f.page.waitForFunction(() => document.body.dataset.mode === 'onboarding');
  return f;
}

const PANNEAUX = ['oauth-panel', 'microsoft-pending-panel', 'gmail-app-notice', 'heuristic-notice', 'password-panel', 'password-note'];

// What step 2 of the form `prefixe` shows.
function etape2(f, prefixe = 'onb') {
  return f.page.evaluate(([p, panneaux]) => {
    const e = (s) => document.getElementById(p + '-' + s);
    return {
      etape1: !e('step-1').hidden,
      etape2: !e('step-2').hidden,
      dot: e('detected-dot').className,
      titre: e('detected-title').textContent,
      adresse: e('detected-email').textContent,
      panneaux: panneaux.filter((s) => !e(s).hidden),
      focus: document.activeElement ? document.activeElement.id : null,
      avance: e('advanced-details').open,
      libelle: e('password-label').textContent,
      placeholder: e('password').placeholder,
      note: e('password-note').textContent,
      oauth: [e('oauth-copy').textContent, e('btn-oauth-connect').textContent],
      serveurs: ['imap-host', 'imap-port', 'imap-sec', 'smtp-host', 'smtp-port', 'smtp-sec', 'color'].map((s) => e(s).value),
    };
  }, [prefixe, PANNEAUX]);
}

async function continuer(f, adresse, prefixe = 'onb') {
  const avant = f.appelsDe('mail_autodiscover').length;
  await f.page.fill(`#${prefixe}-email`, adresse);
  await f.page.press(`#${prefixe}-email`, 'Enter');
  await f.attendreAppels('mail_autodiscover', avant + 1);
  await f.page.waitForFunction((p) => !document.getElementById(p + '-step-2').hidden, prefixe);
}

test('step 1: an invalid address stays with the error and sends nothing; a valid one goes out trimmed and lower-cased', async () => {
  const f = await ouvrirOnboarding({ mail_autodiscover: rejet({ code: 'NETWORK', message_fr: 'DNS muet.', retryable: true }) });
  try {
    await f.page.fill('#onb-email', 'anne@exemple');
    await f.page.click('#btn-onboard-continue');
    assert.equal(await f.page.textContent('#onb-email-error'),
      'Veuillez saisir une adresse e-mail valide, par exemple prenom.nom@exemple.ch.');
    assert.equal(await f.page.evaluate(() => document.activeElement.id), 'onb-email');
    assert.deepEqual(f.appelsDe('mail_autodiscover'), []);
    await continuer(f, '  Anne.Dubois@Exemple.CH ');
    assert.deepEqual(f.appelsDe('mail_autodiscover'), [{ email: 'anne.dubois@exemple.ch' }]);
    const s = await etape2(f);
    assert.equal(s.adresse, 'anne.dubois@exemple.ch');
    assert.equal(s.etape1, false);
    assert.equal(await f.page.isHidden('#onb-email-error'), true);
    assert.equal(await f.page.textContent('#btn-onboard-continue'), 'Continuer');
    // The failed discovery is not shown anywhere.
    assert.equal(await f.page.isHidden('#onb-error-box'), true);
    assert.equal(await f.page.isHidden('#status-toast'), true);
    await f.page.click('#onb-btn-change-email');
    assert.deepEqual(await f.page.evaluate(() => [document.activeElement.id, document.getElementById('onb-step-2').hidden,
      document.getElementById('onb-email').value]), ['onb-email', true, 'Anne.Dubois@Exemple.CH']);
  } finally {
    await f.fermer();
  }
});

const MOTS_DE_PASSE = ['password-panel'];
const PAR_DEFAUT = ['Votre mot de passe', 'Mot de passe de votre boîte'];

// Discovery answers and what step 2 shows with each.
const REPONSES = [
  ['échec, Gmail', 'anne@gmail.com', rejet('hors ligne'), { dot: 'dot dot-blue', titre: 'Connexion Gmail',
    panneaux: ['gmail-app-notice', 'password-panel'], focus: 'onb-password', avance: false,
    libelle: "Votre mot de passe d'application", placeholder: 'Code à 16 caractères',
    serveurs: ['imap.gmail.com', '993', 'implicit_tls', 'smtp.gmail.com', '465', 'implicit_tls', '#B3402F'] }],
  ['aucune, Microsoft', 'anne@outlook.com', null, { dot: 'dot dot-amber', titre: 'Compte Microsoft détecté',
    panneaux: ['microsoft-pending-panel'], focus: 'onb-btn-microsoft-other' }],
  ['échec, domaine inconnu', 'anne@atelier-nord.ch', rejet({ code: 'NETWORK', message_fr: 'x', retryable: true }), {
    dot: 'dot dot-amber', titre: 'Serveur à confirmer', panneaux: ['heuristic-notice', 'password-panel'],
    focus: 'onb-password', avance: true, libelle: PAR_DEFAUT[0], placeholder: PAR_DEFAUT[1],
    heuristique: "Aucun réglage automatique n'a été trouvé pour atelier-nord.ch. Vérifiez les serveurs pré-remplis ci-dessous.",
    serveurs: ['mail.atelier-nord.ch', '993', 'implicit_tls', 'mail.atelier-nord.ch', '465', 'implicit_tls', '#0E6666'] }],
  ['Google prêt', 'anne@gmail.com', { provider_id: 'gmail', display_name: 'Gmail', detected: true, detection_source: 'preset',
    google_oauth_ready: true }, { dot: 'dot dot-green', titre: 'Gmail détecté', panneaux: ['oauth-panel'],
    focus: 'onb-btn-oauth-connect', oauth: ["La connexion s'ouvre dans votre navigateur habituel. Aucun mot de passe n'est enregistré dans l'application.", 'Se connecter avec Google'] }],
  ['Workspace par MX, oauth_ready seul', 'anne@firma.ch', { provider_id: 'gmail', display_name: 'Google Workspace',
    detected: true, detection_source: 'mx', google_oauth_ready: false, oauth_ready: true, imap_host: 'imap.gmail.com',
    smtp_host: 'smtp.gmail.com' }, { dot: 'dot dot-green', titre: 'Google Workspace détecté', panneaux: ['oauth-panel'],
    focus: 'onb-btn-oauth-connect' }],
  ['Microsoft 365 prêt', 'anne@firma.ch', { provider_id: 'outlook', display_name: 'Microsoft 365', detected: true,
    detection_source: 'mx', microsoft_oauth_ready: true }, { dot: 'dot dot-green', titre: 'Microsoft 365 détecté',
    panneaux: ['oauth-panel'], focus: 'onb-btn-oauth-connect',
    oauth: ["La connexion Microsoft s'ouvre dans votre navigateur habituel. Aucun mot de passe n'est enregistré dans l'application.", 'Se connecter avec Microsoft'] }],
  ['Outlook prêt', 'anne@outlook.com', { provider_id: 'outlook', microsoft_oauth_ready: true },
    { dot: 'dot dot-green', titre: 'Outlook détecté', panneaux: ['oauth-panel'] }],
  ['Microsoft 365 pas prêt', 'anne@firma.ch', { provider_id: 'outlook', display_name: 'Microsoft 365', detected: true,
    detection_source: 'mx' }, { dot: 'dot dot-amber', titre: 'Microsoft 365 détecté', panneaux: ['microsoft-pending-panel'] }],
  ['MX d\'un fournisseur listé', 'anne@firma.ch', { provider_id: 'bluewin', display_name: 'Bluewin (Swisscom)', detected: true,
    detection_source: 'mx', imap_host: 'imaps.bluewin.ch', smtp_host: 'smtpauths.bluewin.ch' }, { dot: 'dot dot-green',
    titre: 'Bluewin (Swisscom) détecté', panneaux: MOTS_DE_PASSE, focus: 'onb-password', libelle: PAR_DEFAUT[0],
    placeholder: PAR_DEFAUT[1], avance: false }],
  ['preset', 'anne@bluewin.ch', { provider_id: 'bluewin', display_name: 'Bluewin (Swisscom)', detected: true,
    detection_source: 'preset' }, { dot: 'dot dot-green', titre: 'Bluewin détecté', panneaux: MOTS_DE_PASSE,
    serveurs: ['imaps.bluewin.ch', '993', 'implicit_tls', 'smtpauths.bluewin.ch', '465', 'implicit_tls', '#7A5500'] }],
  ['autoconfig', 'anne@firma.ch', { provider_id: 'autoconfig', display_name: 'firma.ch', detected: true,
    detection_source: 'autoconfig', imap_host: 'imap.firma.ch', imap_port: 143, imap_security: 'starttls',
    smtp_host: 'smtp.firma.ch', smtp_port: 587, smtp_security: 'starttls' }, { dot: 'dot dot-green',
    titre: 'Serveur mail détecté automatiquement', panneaux: MOTS_DE_PASSE,
    serveurs: ['imap.firma.ch', '143', 'starttls', 'smtp.firma.ch', '587', 'starttls', '#123A63'] }],
  ['heuristique du back end', 'anne@firma.ch', { provider_id: 'imap', display_name: 'firma.ch', detected: false,
    detection_source: 'heuristic', imap_host: 'mail.firma.ch', smtp_host: 'mail.firma.ch' }, { dot: 'dot dot-amber',
    titre: 'Serveur à confirmer', panneaux: ['heuristic-notice', 'password-panel'], avance: true }],
  ['Proton', 'anne@proton.me', { provider_id: 'proton_bridge', detected: true, detection_source: 'preset' }, {
    panneaux: ['password-panel', 'password-note'], note: 'Utilisez le mot de passe local affiché dans Proton Mail Bridge.',
    serveurs: ['127.0.0.1', '1143', 'starttls', '127.0.0.1', '1025', 'starttls', '#6B4C9A'] }],
  ['fournisseur inconnu', 'anne@gmx.ch', { provider_id: 'zoho', display_name: 'Zoho', detected: true, detection_source: 'srv',
    imap_host: 'imap.zoho.test', imap_port: 993, smtp_host: 'smtp.zoho.test', smtp_port: 465 }, { dot: 'dot dot-green',
    titre: 'GMX détecté', panneaux: MOTS_DE_PASSE,
    serveurs: ['imap.zoho.test', '993', 'implicit_tls', 'smtp.zoho.test', '465', 'implicit_tls', '#0E6666'] }],
];

test('step 2 for each discovery answer: dot, provider line, panels, focus and servers', async () => {
  let courant = null;
  const f = await ouvrirOnboarding({ mail_autodiscover: () => courant });
  try {
    for (const [nom, adresse, reponse, attendu] of REPONSES) {
      courant = reponse;
      await continuer(f, adresse);
      const s = await etape2(f);
      assert.equal(s.etape1, false, nom);
      assert.equal(s.adresse, adresse, nom);
      for (const [cle, valeur] of Object.entries(attendu)) {
        if (cle === 'heuristique') assert.equal(await f.page.textContent('#onb-heuristic-copy'), valeur, nom);
        else assert.deepEqual(s[cle], valeur, nom + ' : ' + cle);
      }
      if (nom === 'échec, domaine inconnu') await f.capture('compte-onboarding-serveur-a-confirmer');
      // Enter does nothing in the variants without a password.
      if (!s.panneaux.includes('password-panel')) {
        await f.page.focus('#onb-detected-email').catch(() => {});
        await f.page.evaluate(() => document.getElementById('onb-step-2').requestSubmit());
      }
      await f.page.click(s.panneaux.includes('microsoft-pending-panel') ? '#onb-btn-microsoft-other' : '#onb-btn-change-email');
      assert.equal(await f.page.evaluate(() => document.activeElement.id), 'onb-email', nom);
    }
    for (const c of ['mail_test_connection', 'mail_add_account', 'mail_start_oauth2_flow']) assert.deepEqual(f.appelsDe(c), []);
    assert.deepEqual(f.violations, []);
  } finally {
    await f.fermer();
  }
});

const ORDRE_REQUETE = ['email', 'display_name', 'provider_id', 'auth_mode', 'username', 'password', 'imap_host', 'imap_port',
  'imap_security', 'smtp_host', 'smtp_port', 'smtp_security', 'badge_color'];

test('submit: checks, the 13-key request, the resolved values for the addition, then the workspace', async () => {
  const f = await ouvrirOnboarding({
    mail_autodiscover: rejet('hors ligne'),
    mail_test_connection: { ok: true, imap_ok: true, smtp_ok: true, message_fr: 'OK', resolved_imap_port: 143,
      resolved_imap_security: 'starttls', resolved_smtp_port: null, resolved_smtp_security: '', auth_failed: false },
    mail_add_account: COMPTE,
  });
  try {
    await continuer(f, 'Anne@Hostpoint.ch');
    await f.page.click('#btn-onboard-connect');
    assert.equal(await f.page.textContent('#onb-error-box'), 'Veuillez saisir le mot de passe de votre boîte mail.');
    assert.equal(await f.page.evaluate(() => document.activeElement.id), 'onb-password');
    await f.page.fill('#onb-password', '  geheim ');
    await f.page.click('#onb-advanced-details summary');
    await f.page.fill('#onb-imap-host', '  ');
    await f.page.press('#onb-password', 'Enter');
    assert.equal(await f.page.textContent('#onb-error-box'), 'Indiquez les serveurs entrant et sortant dans les réglages avancés.');
    assert.equal(await f.page.evaluate(() => document.getElementById('onb-advanced-details').open), true);
    assert.deepEqual(f.appelsDe('mail_test_connection'), []);

    await f.page.fill('#onb-imap-host', ' imap.mail.hostpoint.ch ');
    await f.page.fill('#onb-imap-port', '');
    await f.page.fill('#onb-smtp-port', '0');
    await f.page.press('#onb-password', 'Enter');
    await f.attendreAppels('mail_add_account', 1);
    const [essai] = f.appelsDe('mail_test_connection');
    assert.deepEqual(Object.keys(essai), ORDRE_REQUETE);
    assert.deepEqual(essai, { email: 'anne@hostpoint.ch', display_name: 'anne', provider_id: 'hostpoint', auth_mode: 'password',
      username: 'anne@hostpoint.ch', password: '  geheim ', imap_host: 'imap.mail.hostpoint.ch', imap_port: 993,
      imap_security: 'implicit_tls', smtp_host: 'asmtp.mail.hostpoint.ch', smtp_port: 465, smtp_security: 'implicit_tls',
      badge_color: '#123A63' });
    const [ajout] = f.appelsDe('mail_add_account');
    assert.deepEqual(Object.keys(ajout), ORDRE_REQUETE);
    assert.deepEqual(ajout, { ...essai, imap_port: 143, imap_security: 'starttls' });

    await f.page.waitForFunction(() => document.body.dataset.mode === 'workspace');
    assert.equal(await f.page.textContent('#status-toast'), 'Boîte mail connectée : anne@hostpoint.ch');
    assert.deepEqual(await f.page.evaluate(() => ['onb-password', 'onb-imap-port', 'onb-imap-sec'].map((id) =>
      document.getElementById(id).value)), ['', '', 'implicit_tls']);
    assert.equal(await f.page.isDisabled('#btn-onboard-connect'), false);
    assert.equal(await f.page.isHidden('#onb-status-line'), true);
  } finally {
    await f.fermer();
  }
});

test('a failed test or addition: the text, and the help box only for a provider with help', async () => {
  let echec = null;
  const f = await ouvrirOnboarding({
    mail_autodiscover: rejet('hors ligne'),
    mail_test_connection: () => echec,
    mail_open_provider_help: { ok: true },
  });
  try {
    const cas = [
      ['anne@gmail.com', { ok: false, message_fr: 'Identifiant ou mot de passe refusé.', auth_failed: true },
        'Identifiant ou mot de passe refusé.',
        ["Utilisez un mot de passe d'application Google (16 caractères) généré dans la sécurité de votre compte.",
          "Créer un mot de passe d'application Google"]],
      ['anne@yahoo.com', { ok: false, message_fr: '', auth_failed: false }, 'Impossible de se connecter à votre boîte mail.',
        ["Yahoo exige un mot de passe d'application généré depuis la sécurité de votre compte.", 'Ouvrir la sécurité Yahoo']],
      ['anne@hostpoint.ch', { ok: false, message_fr: 'Identifiant ou mot de passe refusé.', auth_failed: true },
        'Identifiant ou mot de passe refusé.', null],
      ['anne@hostpoint.ch', rejet({ code: 'VALIDATION', message_fr: 'Compte deja connecte.', retryable: false }),
        'Compte deja connecte.', null],
    ];
    for (const [adresse, reponse, texte, aide] of cas) {
      echec = reponse;
      await continuer(f, adresse);
      await f.page.fill('#onb-password', 'x');
      const n = f.appelsDe('mail_test_connection').length;
      await f.page.click('#btn-onboard-connect');
      await f.attendreAppels('mail_test_connection', n + 1);
      await f.page.waitForFunction(() => !document.getElementById('btn-onboard-connect').disabled);
      assert.equal(await f.page.textContent('#onb-error-box'), texte, adresse);
      assert.equal(await f.page.inputValue('#onb-password'), 'x', adresse);
      const boite = await f.page.evaluate(() => document.getElementById('onb-auth-help-box').hidden ? null
        : [document.getElementById('onb-auth-help-text').textContent, document.getElementById('onb-btn-auth-help').textContent]);
      assert.deepEqual(boite, aide, adresse);
      if (aide) {
        await f.page.click('#onb-btn-auth-help');
        await f.page.waitForFunction(() => !document.getElementById('status-toast').hidden);
        assert.equal(await f.page.textContent('#status-toast'), 'Page officielle ouverte dans votre navigateur.');
      }
      await f.page.click('#onb-btn-change-email');
    }
    assert.deepEqual(f.appelsDe('mail_open_provider_help'), [{ provider_id: 'gmail' }, { provider_id: 'yahoo' }]);
    assert.deepEqual(f.appelsDe('mail_add_account'), []);
  } finally {
    await f.fermer();
  }
});

test('OAuth2: the start asks for the provider with the address, then waits with its copy or shows the failure', async () => {
  let depart = null;
  const f = await ouvrirOnboarding({
    mail_autodiscover: { provider_id: 'outlook', display_name: 'Outlook / Microsoft 365', detected: true,
      detection_source: 'preset', microsoft_oauth_ready: true },
    mail_start_oauth2_flow: () => depart,
  });
  try {
    await continuer(f, 'anne@outlook.com');
    depart = { ok: true, auth_url: 'http://127.0.0.1:1/auth', redirect_uri: 'http://127.0.0.1:1/', message_fr: '', account: null };
    await f.page.click('#onb-btn-oauth-connect');
    await f.page.waitForFunction(() => document.getElementById('onb-oauth-copy').textContent.startsWith('Validez'));
    assert.equal(await f.page.textContent('#onb-oauth-copy'),
      'Validez la connexion dans votre navigateur habituel : Pellmora Mail basculera automatiquement.');
    depart = rejet({ code: 'INTERNAL', message_fr: 'Navigateur introuvable.', retryable: false });
    await f.page.click('#onb-btn-oauth-connect');
    await f.page.waitForFunction(() => !document.getElementById('onb-oauth-error-box').hidden);
    assert.equal(await f.page.textContent('#onb-oauth-error-box'), 'Navigateur introuvable.');
    assert.equal(await f.page.isDisabled('#onb-btn-oauth-connect'), false);
    assert.deepEqual(f.appelsDe('mail_start_oauth2_flow'), [{ provider: 'microsoft', email_hint: 'anne@outlook.com' },
      { provider: 'microsoft', email_hint: 'anne@outlook.com' }]);
    await f.capture('compte-onboarding-oauth');
  } finally {
    await f.fermer();
  }
});

test('the dialog: reopened after closing at step 2 it starts empty at step 1; an addition closes it', async () => {
  const f = await h.ouvrirFaux({
    reponses: reponsesOnboarding({
      mail_list_accounts: [COMPTE],
      mail_autodiscover: rejet('hors ligne'),
      mail_test_connection: { ok: true, message_fr: 'OK', auth_failed: false },
      mail_add_account: { ...COMPTE, id: 'acc-2', email: 'anne@infomaniak.com' },
    }),
  });
  try {
    await f.page.waitForFunction(() => document.body.dataset.mode === 'workspace');
    await f.page.click('#btn-add-account');
    assert.equal(await f.page.evaluate(() => document.activeElement.id), 'acc-email');
    await continuer(f, 'anne@infomaniak.com', 'acc');
    await f.page.fill('#acc-password', 'secret');
    await f.page.click('#acc-advanced-details summary');
    await f.page.fill('#acc-display-name', 'Anne');
    await f.capture('compte-dialogue-etape-2');
    await f.page.click('#btn-account-close');
    assert.equal(await f.page.isHidden('#account-backdrop'), true);
    await f.page.click('#btn-add-account');
    assert.deepEqual(await f.page.evaluate(() => ['acc-email', 'acc-password', 'acc-display-name', 'acc-imap-port', 'acc-color']
      .map((id) => document.getElementById(id).value)), ['', '', '', '993', '#123A63']);
    const s = await etape2(f, 'acc');
    assert.deepEqual([s.etape1, s.etape2, s.focus], [true, false, 'acc-email']);

    await continuer(f, 'anne@infomaniak.com', 'acc');
    await f.page.fill('#acc-password', 'secret');
    await f.page.click('#btn-account-save');
    await f.attendreAppels('mail_add_account', 1);
    await f.page.waitForFunction(() => document.getElementById('account-backdrop').hidden);
    await f.page.waitForFunction(() => !document.getElementById('status-toast').hidden);
    assert.equal(await f.page.textContent('#status-toast'), 'Compte ajouté : anne@infomaniak.com');
    assert.equal(f.appelsDe('mail_add_account')[0].provider_id, 'infomaniak');
    assert.equal(f.appelsDe('mail_add_account')[0].badge_color, '#1F7A4D');
    assert.deepEqual(f.violations, []);
  } finally {
    await f.fermer();
  }
});

test('on the real back end: step 2 from its presets, and a refused connection shown in step 2', async () => {
  const f = await h.ouvrir('main');
  try {
    await f.page.waitForFunction(() => document.body.dataset.mode === 'onboarding');
    await f.page.fill('#onb-email', 'anne@hostpoint.ch');
    await f.page.click('#btn-onboard-continue');
    await f.page.waitForFunction(() => !document.getElementById('onb-step-2').hidden);
    const s = await etape2(f);
    assert.deepEqual([s.dot, s.titre, s.panneaux, s.focus], ['dot dot-green', 'Hostpoint détecté', ['password-panel'], 'onb-password']);
    assert.deepEqual(s.serveurs, ['imap.mail.hostpoint.ch', '993', 'implicit_tls', 'asmtp.mail.hostpoint.ch', '465', 'implicit_tls',
      '#123A63']);
    // Servers on a loopback address where nothing listens: the test fails at once.
    await f.page.click('#onb-advanced-details summary');
    await f.page.fill('#onb-imap-host', '127.0.0.9');
    await f.page.fill('#onb-smtp-host', '127.0.0.9');
    await f.page.fill('#onb-password', 'geheim');
    await f.page.click('#btn-onboard-connect');
    await f.page.waitForFunction(() => !document.getElementById('onb-error-box').hidden, null, { timeout: 60000 });
    assert.notEqual((await f.page.textContent('#onb-error-box')).trim(), '');
    assert.equal(await f.page.isHidden('#onb-auth-help-box'), true);
    assert.equal(await f.page.isHidden('#onb-status-line'), true);
    assert.equal(await f.page.isDisabled('#btn-onboard-connect'), false);
    assert.equal(await f.page.inputValue('#onb-password'), 'geheim');
    await capturer(f.page, 'compte-onboarding-echec-reel');
  } finally {
    await f.contexte.close();
  }
});
