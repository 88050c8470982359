// The mail page's document in Chromium, on a fake bridge that never answers:
// the loading state, every id the screens are built on, labels and dialogs,
// the markup rules of the page's policy, and that policy in force.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { demarrer, capturer } from './harness.mjs';

let h;
let f;

before(async () => {
  h = await demarrer({ hote: false });
  f = await h.ouvrirFaux({ nonScripte: 'jamais' });
});

after(async () => {
  if (h) await h.arreter();
});

const COMPTE = ['-step-1', '-email', '-email-error', '-step-2', '-detected-dot', '-detected-title', '-detected-email',
  '-btn-change-email', '-oauth-panel', '-oauth-copy', '-btn-oauth-connect', '-microsoft-pending-panel',
  '-btn-microsoft-other', '-gmail-app-notice', '-btn-gmail-help', '-heuristic-notice', '-heuristic-copy',
  '-password-panel', '-password-label', '-password', '-toggle-pwd', '-password-note', '-status-line', '-error-box',
  '-auth-help-box', '-auth-help-text', '-btn-auth-help', '-advanced-details', '-display-name', '-username',
  '-imap-host', '-imap-port', '-imap-sec', '-color', '-smtp-host', '-smtp-port', '-smtp-sec', '-oauth-error-box'];
const VUES = ['unified', 'starred', 'drafts', 'outbox', 'sent', 'archive', 'junk', 'trash'];

// Every id the screens name, each once.
const IDS = [
  'onboarding-screen', 'onboard-title', 'btn-onboard-continue', 'btn-onboard-connect', 'btn-enter-demo',
  ...COMPTE.map((s) => 'onb' + s), ...COMPTE.map((s) => 'acc' + s),
  'btn-acc-continue', 'btn-account-save', 'btn-account-cancel',
  'workspace-shell', 'demo-banner', 'btn-exit-demo', 'btn-toggle-sidebar', 'search-input', 'search-latency',
  'btn-search-clear', 'btn-sync-now', 'density-comfortable', 'density-compact', 'btn-palette', 'btn-shortcuts',
  'sidebar', 'btn-compose', ...VUES.map((v) => 'nav-' + v), ...VUES.map((v) => 'count-' + v), 'btn-add-account',
  'accounts-nav', 'btn-open-contacts', 'btn-open-rules-sigs', 'btn-open-settings', 'sync-footer', 'sync-dot',
  'sync-status-label', 'sync-meta',
  'list-pane', 'chk-select-all', 'list-title', 'list-count', 'btn-empty-folder', 'bulk-bar', 'bulk-count',
  'btn-bulk-read', 'btn-bulk-unread', 'btn-bulk-archive', 'btn-bulk-delete', 'btn-bulk-clear', 'filter-all',
  'filter-unread', 'filter-starred', 'filter-attachments', 'message-list',
  'reader-pane', 'btn-mobile-back', 'btn-reply', 'btn-reply-all', 'btn-forward', 'btn-archive', 'btn-delete',
  'btn-star-reader', 'btn-toggle-unread', 'select-move-folder', 'btn-spam', 'btn-classify-kesto', 'btn-resume-draft',
  'btn-outbox-retry', 'btn-outbox-cancel', 'reader-subject', 'reader-thread-badge', 'reader-avatar', 'reader-from',
  'reader-to', 'reader-cc', 'reader-time', 'reader-account-pill', 'thread-history', 'security-banner',
  'security-banner-text', 'security-banner-actions', 'btn-load-remote-images', 'btn-trust-sender', 'email-frame',
  'attachments-bar',
  'composer-backdrop', 'composer-drawer', 'composer-title', 'compose-draft-status', 'btn-compose-close', 'compose-from',
  'compose-to', 'btn-toggle-cc', 'btn-toggle-bcc', 'compose-cc-group', 'compose-cc', 'compose-bcc-group', 'compose-bcc',
  'compose-autocomplete-list', 'compose-subject', 'fmt-bold', 'fmt-italic', 'fmt-list', 'fmt-link', 'compose-signature',
  'link-inline-bar', 'link-url-input', 'link-label-input', 'btn-link-insert', 'btn-link-cancel', 'compose-editor',
  'compose-body-label', 'btn-compose-pick-files', 'compose-size-progress', 'compose-size-label', 'composer-files-list',
  'btn-compose-draft', 'btn-compose-cancel', 'btn-compose-send', 'undo-toast', 'undo-toast-text', 'btn-undo-send',
  'account-backdrop', 'account-modal-title', 'btn-account-close',
  'contacts-backdrop', 'contacts-title', 'btn-contacts-close', 'contacts-search', 'contacts-list', 'contact-form',
  'contact-form-heading', 'contact-id', 'contact-name', 'contact-email', 'contact-company', 'contact-phone',
  'contact-notes', 'contact-vip', 'contact-allow-images', 'btn-contact-reset', 'btn-contact-delete', 'btn-contact-save',
  'rules-sigs-backdrop', 'rules-sigs-title', 'btn-rules-sigs-close', 'tab-rules', 'tab-signatures', 'panel-rules',
  'panel-signatures', 'rules-list', 'rule-form', 'rule-form-heading', 'rule-id', 'rule-name', 'rule-account',
  'rule-match-mode', 'rule-cond-field', 'rule-cond-op', 'rule-cond-value', 'rule-action-type',
  'rule-action-folder-wrap', 'rule-action-folder', 'rule-enabled', 'rule-stop', 'btn-rule-reset', 'btn-rule-delete',
  'btn-rule-save', 'signatures-list', 'signature-form', 'sig-form-heading', 'sig-id', 'sig-name', 'sig-account',
  'sig-body', 'sig-default-new', 'sig-default-reply', 'btn-sig-reset', 'btn-sig-delete', 'btn-sig-save',
  'settings-backdrop', 'settings-title', 'btn-settings-close', 'settings-pref-heading', 'setting-undo-secs',
  'setting-sync-days', 'setting-kesto-mode', 'setting-remote-policy', 'btn-settings-save', 'settings-kesto-heading',
  'setting-kesto-local-dir', 'btn-pick-kesto-folder', 'setting-kesto-cloud-token', 'btn-save-kesto-config',
  'setting-kesto-token-status', 'settings-accounts-heading', 'btn-settings-add-account', 'settings-accounts-list',
  'folder-backdrop', 'folder-modal-title', 'btn-folder-close', 'folder-form', 'folder-account-id', 'folder-name-input',
  'btn-folder-cancel', 'btn-folder-save',
  'shortcuts-backdrop', 'shortcuts-title', 'btn-shortcuts-close', 'status-toast',
];

test('before any answer about accounts the page is loading and shows neither screen', async () => {
  await f.attendreAppels(null, 0);
  const etat = await f.page.evaluate(() => ({
    mode: document.body.dataset.mode,
    pane: document.body.dataset.mobilePane,
    onboarding: document.getElementById('onboarding-screen').hidden,
    workspace: document.getElementById('workspace-shell').hidden,
    visibles: [...document.body.children].filter((e) => !e.hidden && e.getClientRects().length > 0).map((e) => e.id),
  }));
  assert.deepEqual(etat, { mode: 'loading', pane: 'list', onboarding: true, workspace: true, visibles: [] });
});

test('every id of the screens is present once, in the region order of the body', async () => {
  const comptes = await f.page.evaluate((ids) => ids.map((id) => document.querySelectorAll('[id="' + id + '"]').length), IDS);
  assert.deepEqual(IDS.filter((id, k) => comptes[k] !== 1), []);
  const doublons = await f.page.evaluate(() => {
    const vus = new Map();
    for (const e of document.querySelectorAll('[id]')) vus.set(e.id, (vus.get(e.id) || 0) + 1);
    return [...vus].filter(([, n]) => n > 1).map(([id]) => id);
  });
  assert.deepEqual(doublons, []);
  const enfants = await f.page.evaluate(() => [...document.body.children].map((e) => e.id));
  assert.deepEqual(enfants, ['onboarding-screen', 'workspace-shell', 'composer-backdrop', 'account-backdrop',
    'contacts-backdrop', 'rules-sigs-backdrop', 'settings-backdrop', 'folder-backdrop', 'shortcuts-backdrop',
    'undo-toast', 'status-toast', 'pm-command-palette']);
  const cachesAuDepart = await f.page.evaluate(() => [...document.body.children].every((e) => e.hidden));
  assert.equal(cachesAuDepart, true);
});

test('markup obeys the policy: no style, no handler attribute, no inline script; forms are novalidate', async () => {
  const r = await f.page.evaluate(() => {
    const fautes = [];
    for (const e of document.querySelectorAll('*')) {
      for (const a of e.attributes) {
        if (a.name === 'style' || a.name.startsWith('on')) fautes.push(e.tagName + '#' + e.id + ' ' + a.name);
      }
      if (e.tagName === 'STYLE') fautes.push('style element');
      if (e.tagName === 'SCRIPT' && !e.src) fautes.push('inline script');
    }
    const formulaires = [...document.forms].map((x) => [x.id, x.noValidate]);
    const boutonsSansType = [...document.querySelectorAll('button:not([type])')].map((b) => b.id);
    const soumissions = [...document.querySelectorAll('button[type=submit]')].map((b) => b.id);
    return { fautes, formulaires, boutonsSansType, soumissions };
  });
  assert.deepEqual(r.fautes, []);
  assert.deepEqual(r.formulaires, [['onb-step-1', true], ['onb-step-2', true], ['acc-step-1', true], ['acc-step-2', true],
    ['contact-form', true], ['rule-form', true], ['signature-form', true], ['folder-form', true]]);
  assert.deepEqual(r.boutonsSansType, []);
  assert.deepEqual(r.soumissions, ['btn-onboard-continue', 'btn-onboard-connect', 'btn-acc-continue', 'btn-account-save',
    'btn-contact-save', 'btn-rule-save', 'btn-sig-save', 'btn-folder-save']);
});

test('each dialog is labelled by its level-2 title and starts with its "Fermer" button', async () => {
  const dialogues = await f.page.evaluate(() =>
    [...document.querySelectorAll('[id$=-backdrop] [role=dialog]')].map((d) => {
      const titre = document.getElementById(d.getAttribute('aria-labelledby'));
      const premier = d.closest('[id$=-backdrop]').querySelector('input:not([type=hidden]), select, button');
      return [d.closest('[id$=-backdrop]').id, d.getAttribute('aria-modal'), titre && titre.tagName, titre && d.contains(titre),
        titre && titre.textContent, premier.textContent];
    })
  );
  assert.deepEqual(dialogues, [
    ['composer-backdrop', 'true', 'H2', true, 'Nouveau message', 'Fermer'],
    ['account-backdrop', 'true', 'H2', true, 'Ajouter un compte e-mail', 'Fermer'],
    ['contacts-backdrop', 'true', 'H2', true, 'Carnet de contacts', 'Fermer'],
    ['rules-sigs-backdrop', 'true', 'H2', true, 'Règles automatiques & Signatures', 'Fermer'],
    ['settings-backdrop', 'true', 'H2', true, 'Réglages Pellmora Mail', 'Fermer'],
    ['folder-backdrop', 'true', 'H2', true, 'Nouveau dossier', 'Fermer'],
    ['shortcuts-backdrop', 'true', 'H2', true, 'Raccourcis clavier', 'Fermer'],
  ]);
  // The command palette adds its own dialog at start-up, after the page's regions.
  const palette = await f.page.evaluate(() => {
    const d = document.querySelector('#pm-command-palette [role=dialog]');
    const titre = document.getElementById(d.getAttribute('aria-labelledby'));
    return [d.getAttribute('aria-modal'), titre.tagName, d.contains(titre), titre.textContent];
  });
  assert.deepEqual(palette, ['true', 'H2', true, 'Palette Pellmora Mail']);
});

test('every form control has an accessible name; icons are hidden from assistive technology', async () => {
  // Everything shown, as the screens will be, so the accessibility tree holds it all.
  await f.page.evaluate(() => document.querySelectorAll('[hidden]').forEach((e) => e.removeAttribute('hidden')));
  await f.page.evaluate(() => document.querySelectorAll('details').forEach((d) => (d.open = true)));
  const cdp = await f.page.context().newCDPSession(f.page);
  const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
  const { nodeIds } = await cdp.send('DOM.querySelectorAll', {
    nodeId: root.nodeId,
    selector: 'input:not([type=hidden]), select, textarea, button, progress, [contenteditable], [role=combobox]',
  });
  // Controls the styles hide at one width show at the other: a control fails
  // when it has no name at 1280 px nor at 800 px (reader pane chosen).
  const sansNomA = async () => {
    const out = new Set();
    for (const nodeId of nodeIds) {
      const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
      const n = nodes[0];
      if (!(n && n.name && String(n.name.value).trim())) out.add(nodeId);
    }
    return out;
  };
  const large = await sansNomA();
  await f.page.setViewportSize({ width: 800, height: 900 });
  await f.page.evaluate(() => (document.body.dataset.mobilePane = 'reader'));
  const etroit = await sansNomA();
  await f.page.setViewportSize({ width: 1280, height: 820 });
  await f.page.evaluate(() => (document.body.dataset.mobilePane = 'list'));
  const sansNom = [];
  for (const nodeId of large) {
    if (!etroit.has(nodeId)) continue;
    const { node } = await cdp.send('DOM.describeNode', { nodeId });
    const attrs = node.attributes || [];
    const k = attrs.findIndex((x, i) => i % 2 === 0 && x === 'id');
    sansNom.push(node.nodeName + '#' + (k >= 0 ? attrs[k + 1] : '?'));
  }
  assert.equal(nodeIds.length > 150, true, String(nodeIds.length));
  assert.deepEqual(sansNom, []);
  const svgVisibles = await f.page.evaluate(() => [...document.querySelectorAll('svg')].filter((s) => s.getAttribute('aria-hidden') !== 'true').length);
  assert.equal(svgVisibles, 0);
  await cdp.detach();
});

test('the page policy is in force: a data: frame, a loopback image and a style element are refused', async () => {
  const g = await h.ouvrirFaux({ nonScripte: 'jamais' });
  try {
    const avant = await g.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await g.page.evaluate(() => {
      const fr = document.createElement('iframe');
      fr.src = 'data:text/html,<p>x</p>';
      document.body.appendChild(fr);
      const img = document.createElement('img');
      img.src = 'http://127.0.0.1:9/pixel.png';
      document.body.appendChild(img);
      const st = document.createElement('style');
      st.textContent = 'body { background-color: rgb(255, 0, 0) !important; }';
      document.head.appendChild(st);
    });
    const attendues = (v) =>
      ['frame-src', 'img-src', 'style-src-elem'].every((d) => v.some((x) => x.directive === d));
    for (let k = 0; k < 100 && !attendues(g.violations); k++) await new Promise((r) => setTimeout(r, 20));
    const parDirective = (d) => g.violations.filter((v) => v.directive === d).map((v) => v.bloque);
    assert.equal(parDirective('frame-src').length, 1);
    assert.deepEqual(parDirective('img-src'), ['http://127.0.0.1:9/pixel.png', 'http://127.0.0.1:9/pixel.png']);
    assert.deepEqual(parDirective('style-src-elem'), ['inline']);
    assert.equal(await g.page.evaluate(() => getComputedStyle(document.body).backgroundColor), avant);
    assert.equal(await g.page.evaluate(() => document.querySelector('img').naturalWidth), 0);
  } finally {
    await g.fermer();
  }
});

test('screenshot of the document with every region shown', async () => {
  await f.page.setViewportSize({ width: 1280, height: 2400 });
  const png = await capturer(f.page, 'document-toutes-regions', { fullPage: true });
  assert.ok(png.endsWith('.png'));
});
