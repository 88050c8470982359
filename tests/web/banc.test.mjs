// The page test ground itself: the scripted fake bridge, the fake clock, the
// viewport settings, the pure-region loader, the blank page with the sanitiser
// and the screenshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { demarrer, differe, erreur, extraireRegion, jamais, rejet } from './harness.mjs';

let h;

before(async () => {
  h = await demarrer({ hote: false });
});

after(async () => {
  if (h) await h.arreter();
});

// Starts an invoke in the page; its outcome lands in window.__issues in the
// order the page saw it.
function lancer(f, cmd, args) {
  return f.page.evaluate(
    ([c, a]) => {
      window.__issues = window.__issues || [];
      PellmoraIPC.invoke(c, a).then(
        (v) => window.__issues.push({ cmd: c, v }),
        (e) => window.__issues.push({ cmd: c, e: e instanceof Error ? { message: e.message } : e })
      );
    },
    [cmd, args]
  );
}

const issues = (f, n) => f.page.waitForFunction((k) => (window.__issues || []).length >= k, n).then(() => f.page.evaluate(() => window.__issues));

test('deferred answers settled in reverse order reach the page in that order; every call is logged', async () => {
  const f = await h.ouvrirFaux();
  try {
    const premier = f.suivant('mail_search_messages');
    const second = f.suivant('mail_search_messages');
    await lancer(f, 'mail_search_messages', { query: 'a', limit: 50 });
    await lancer(f, 'mail_search_messages', { query: 'ab', limit: 50 });
    assert.deepEqual(await second.appel, { query: 'ab', limit: 50 });
    second.resoudre({ items: [], total: 2 });
    assert.deepEqual(await issues(f, 1), [{ cmd: 'mail_search_messages', v: { items: [], total: 2 } }]);
    premier.rejeter({ code: 'DB', message_fr: 'Base occupee.', retryable: true });
    assert.deepEqual((await issues(f, 2))[1], {
      cmd: 'mail_search_messages',
      e: { code: 'DB', message_fr: 'Base occupee.', retryable: true },
    });
    assert.deepEqual(f.appelsDe('mail_search_messages'), [
      { query: 'a', limit: 50 },
      { query: 'ab', limit: 50 },
    ]);
  } finally {
    await f.fermer();
  }
});

test('scripted answers: values, envelopes, texts, errors, functions, and the default', async () => {
  const enveloppe = { code: 'VALIDATION', message_fr: 'Dossier introuvable.', retryable: false };
  const f = await h.ouvrirFaux({ reponses: { mail_list_accounts: [] } });
  try {
    f.repondre('mail_get_settings', rejet(enveloppe))
      .repondre('mail_sync_now', rejet('command mail_sync_now not found'))
      .repondre('mail_list_rules', erreur('Bridge IPC natif indisponible pour la commande : mail_list_rules'))
      .repondre('mail_list_folders', (args, n) => [{ id: args.account_id, n }])
      .repondre('mail_list_contacts', jamais());
    await lancer(f, 'mail_list_contacts', {});
    const cas = [
      ['mail_list_accounts', undefined],
      ['mail_get_settings', {}],
      ['mail_sync_now', {}],
      ['mail_list_rules', {}],
      ['mail_list_folders', { account_id: 'acc-1' }],
      ['mail_list_folders', { account_id: 'acc-2' }],
      ['mail_inconnue', { x: 1 }],
    ];
    for (let k = 0; k < cas.length; k++) {
      await lancer(f, cas[k][0], cas[k][1]);
      await issues(f, k + 1);
    }
    assert.deepEqual(await issues(f, 7), [
      { cmd: 'mail_list_accounts', v: [] },
      { cmd: 'mail_get_settings', e: enveloppe },
      { cmd: 'mail_sync_now', e: 'command mail_sync_now not found' },
      { cmd: 'mail_list_rules', e: { message: 'Bridge IPC natif indisponible pour la commande : mail_list_rules' } },
      { cmd: 'mail_list_folders', v: [{ id: 'acc-1', n: 1 }] },
      { cmd: 'mail_list_folders', v: [{ id: 'acc-2', n: 2 }] },
      { cmd: 'mail_inconnue', e: 'commande non scriptee : mail_inconnue' },
    ]);
    // The bridge gives an empty object for arguments left out (the page's own
    // start-up call came first); the contacts call never settled.
    assert.deepEqual(f.appelsDe('mail_list_accounts').at(-1), {});
    assert.equal(f.appelsDe('mail_list_contacts').length, 1);
    assert.equal(await f.page.evaluate(() => PellmoraIPC.isNative()), false);
  } finally {
    await f.fermer();
  }
});

test('events reach the listeners; the fake clock, viewport and reduced motion are the test\'s', async () => {
  const f = await h.ouvrirFaux({ horloge: true, viewport: { width: 800, height: 900 }, mouvementReduit: true });
  try {
    await f.page.evaluate(() => {
      window.__vus = [];
      PellmoraIPC.listen('mail:new-messages', (e) => window.__vus.push(e.payload));
      setTimeout(() => window.__vus.push('3600 ms'), 3600);
    });
    await f.emettre('mail:new-messages', { count: 2 });
    assert.deepEqual(await f.page.evaluate(() => window.__vus), [{ count: 2 }]);
    await f.avancer(3599);
    assert.equal(await f.page.evaluate(() => window.__vus.length), 1);
    await f.avancer(1);
    assert.deepEqual(await f.page.evaluate(() => window.__vus), [{ count: 2 }, '3600 ms']);
    assert.deepEqual(
      await f.page.evaluate(() => [innerWidth, innerHeight, matchMedia('(prefers-reduced-motion: reduce)').matches]),
      [800, 900, true]
    );
  } finally {
    await f.fermer();
  }
});

test('the page policy is in force and its violations are collected; a screenshot is written', async () => {
  const f = await h.ouvrirFaux({ reponses: { mail_list_accounts: [] } });
  try {
    await f.page.evaluate(() => {
      const img = document.createElement('img');
      img.src = 'http://127.0.0.1:9/x.png';
      document.body.appendChild(img);
    });
    for (let k = 0; k < 100 && f.violations.length < 2; k++) await new Promise((r) => setTimeout(r, 20));
    // Both policies refuse it: the header's and the page's own.
    assert.deepEqual(
      f.violations.map((v) => [v.directive, v.bloque]),
      [
        ['img-src', 'http://127.0.0.1:9/x.png'],
        ['img-src', 'http://127.0.0.1:9/x.png'],
      ]
    );
    assert.equal(new Set(f.violations.map((v) => v.politique)).size, 2);
    const png = await f.capture('banc-page-vide');
    assert.ok(existsSync(png));
    assert.deepEqual([...readFileSync(png).subarray(1, 4)].map((c) => String.fromCharCode(c)).join(''), 'PNG');
  } finally {
    await f.fermer();
  }
});

test('pure regions are cut out by their markers; the blank page runs the sanitiser', async () => {
  const texte = [
    '(function () {',
    "  'use strict';",
    '  // region pure: addition',
    '  function ajouter(a, b) { return a + b; }',
    '  // endregion pure: addition',
    '  document.body.textContent = ajouter(1, 2);',
    '})();',
    '',
  ].join('\n');
  assert.equal(extraireRegion(texte, 'addition').trim(), 'function ajouter(a, b) { return a + b; }');
  assert.throws(() => extraireRegion(texte, 'absente', 'f.js'), /region pure "absente" absente de f\.js/);
  const page = await h.pageVierge({ scripts: ['purify.min.js'] });
  try {
    assert.equal(await page.evaluate(() => DOMPurify.sanitize('<b onclick="x()">a</b><script>1</script>')), '<b>a</b>');
  } finally {
    await page.context().close();
  }
});
