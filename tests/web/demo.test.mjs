// The mail page on the real back end in demo mode: the unified inbox of the
// demo store, a full-text search with its latency tag, and "Effacer".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { capturer, demarrer } from './harness.mjs';

let h;
let f;

before(async () => {
  h = await demarrer();
  await h.entrerModeDemo();
  f = await h.ouvrir('main');
});

after(async () => {
  if (h) await h.arreter();
});

const texte = (id) => f.page.evaluate((i) => document.getElementById(i).textContent, id);

test('the unified inbox of the demo store, a search for "facture" and back', async () => {
  await f.page.waitForFunction(() => document.querySelectorAll('#message-list .message-row').length > 0);
  // The page did not enter demo mode itself, yet it shows the demo face.
  assert.deepEqual(
    await f.page.evaluate(() => [document.body.dataset.mode, document.getElementById('demo-banner').hidden]),
    ['demo', false]
  );
  assert.equal(await texte('list-title'), 'Boîte de réception');
  const avant = await texte('list-count');
  assert.equal(avant, '3 messages');
  await f.page.fill('#search-input', 'facture');
  await f.page.waitForFunction(() => !document.getElementById('search-latency').hidden);
  const n = await f.page.evaluate(() => document.querySelectorAll('#message-list .message-row').length);
  assert.ok(n >= 1);
  assert.match(await texte('search-latency'), new RegExp('^' + n + ' \\((< 1 ms|\\d+ ms)\\)$'));
  const sujets = await f.page.evaluate(() =>
    [...document.querySelectorAll('#message-list .message-row')].map((r) => r.textContent.toLowerCase())
  );
  assert.ok(sujets.every((s) => s.includes('factur')), sujets.join('\n'));
  await capturer(f.page, 'demo-recherche-facture');
  await f.page.click('#btn-search-clear');
  await f.page.waitForFunction(() => document.getElementById('search-latency').hidden);
  assert.equal(await texte('list-count'), avant);
  assert.deepEqual(f.console.filter((m) => m.includes('Refused to') || m.startsWith('pageerror')), []);
});
