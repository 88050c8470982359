// The bridge and the page API in headless Chromium, the pages served by the
// real resolver and their commands and events carried to the real back end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { demarrer } from './harness.mjs';

let h;
let main;
let deuxieme;

before(async () => {
  h = await demarrer();
  main = await h.ouvrir('main');
  deuxieme = await h.ouvrir('fenetre-2');
});

after(async () => {
  if (h) await h.arreter();
});

// Runs fn(arg) in the page and answers {ok, value} or {ko, type, reason}.
function resultat(f, fn, arg) {
  return f.page.evaluate(
    async ([src, a]) => {
      try {
        const v = await (0, eval)('(' + src + ')')(a);
        return { ok: true, value: v === undefined ? '<undefined>' : v };
      } catch (e) {
        return { ok: false, type: typeof e, error: e instanceof Error ? { message: e.message } : e };
      }
    },
    [fn.toString(), arg]
  );
}

test('mail_list_accounts resolves with an empty list from the real back end', async () => {
  assert.equal(await main.page.evaluate(() => PellmoraIPC.isNative()), true);
  assert.deepEqual(await resultat(main, () => PellmoraIPC.invoke('mail_list_accounts', {})), { ok: true, value: [] });
});

test('an unknown command rejects with a text', async () => {
  assert.deepEqual(await resultat(main, () => PellmoraIPC.invoke('mail_pas_une_commande', {})), {
    ok: false,
    type: 'string',
    error: 'command mail_pas_une_commande not found',
  });
  const r = await resultat(main, () => PellmoraIPC.invoke('plugin:window|close', {}));
  assert.equal(r.type, 'string');
});

test('an engine event reaches the listeners of two windows', async () => {
  for (const f of [main, deuxieme]) {
    const r = await resultat(f, () =>
      PellmoraIPC.listen('mail:folder-counts', (e) => (window.__recus = window.__recus || []).push(e.payload)).then(
        (u) => typeof u
      )
    );
    assert.deepEqual(r, { ok: true, value: 'function' });
  }
  const rep = await h.hote.demander({ test: 'emit', event: 'mail:folder-counts', payload: { unified_unread: 7 } });
  assert.equal(rep.ok, true);
  for (const f of [main, deuxieme]) {
    await f.page.waitForFunction(() => (window.__recus || []).length === 1);
    assert.deepEqual(await f.page.evaluate(() => window.__recus), [{ unified_unread: 7 }]);
  }
});

test('a window that no capability grants cannot subscribe but still runs mail commands', async () => {
  const autre = await h.ouvrir('autre');
  const r = await resultat(autre, () => PellmoraIPC.listen('mail:folder-counts', () => {}));
  assert.deepEqual(r, { ok: false, type: 'string', error: 'plugin:event|listen not allowed on window "autre"' });
  assert.deepEqual(await resultat(autre, () => PellmoraIPC.invoke('mail_list_accounts')), { ok: true, value: [] });
});

test('bridge error forms and the replacement transport', async () => {
  const f = await h.ouvrir('fenetre-3', { pont: false });
  const r = await f.page.evaluate(async () => {
    const out = {};
    const raison = (p) => p.then((v) => ({ v }), (e) => (e instanceof Error ? { message: e.message } : { e }));
    out.nomVide = await raison(PellmoraIPC.invoke(''));
    out.nom42 = await raison(PellmoraIPC.invoke(42));
    out.sansTransport = await raison(PellmoraIPC.invoke('mail_list_accounts', {}));
    out.isNativeSans = PellmoraIPC.isNative();
    const u = await PellmoraIPC.listen('mail:new-messages', () => {});
    out.unlistenRien = typeof u === 'function' && u() === undefined;
    const vus = [];
    window.__PELLMORA_IPC_MOCK__ = {
      mail_list_accounts: [1, 2],
      echo: (p) => p,
      echec: () => Promise.reject({ code: 'VALIDATION', message_fr: 'Message introuvable.', retryable: false }),
      jette: () => {
        throw 'texte';
      },
    };
    out.tableau = await raison(PellmoraIPC.invoke('mail_list_accounts', {}));
    out.payloadNull = await raison(PellmoraIPC.invoke('echo', null));
    out.payloadTexte = await raison(PellmoraIPC.invoke('echo', 'x'));
    out.payloadTableau = await raison(PellmoraIPC.invoke('echo', [3]));
    out.enveloppe = await raison(PellmoraIPC.invoke('echec', {}));
    out.jette = await raison(PellmoraIPC.invoke('jette', {}));
    out.manquante = await raison(PellmoraIPC.invoke('mail_sync_now', {}));
    out.prototype = await raison(PellmoraIPC.invoke('toString', {}));
    const cb = (e) => vus.push(e);
    const u1 = await PellmoraIPC.listen('constructor', cb);
    await PellmoraIPC.listen('constructor', cb);
    await PellmoraIPC.listen('constructor', () => {
      throw new Error('x');
    });
    window.__PELLMORA_IPC_MOCK_EMIT__('constructor', { n: 1 });
    u1();
    window.__PELLMORA_IPC_MOCK_EMIT__('constructor', { n: 2 });
    window.__PELLMORA_IPC_MOCK_EMIT__('personne', {});
    out.vus = vus;
    const avant = PellmoraIPC.invoke;
    try {
      (function () {
        'use strict';
        PellmoraIPC.invoke = null;
      })();
      out.gele = 'pas de levee';
    } catch (e) {
      out.gele = e instanceof TypeError && PellmoraIPC.invoke === avant;
    }
    out.cles = Object.keys(PellmoraIPC);
    return out;
  });
  assert.deepEqual(r.nomVide, { message: 'Nom de commande IPC invalide.' });
  assert.deepEqual(r.nom42, { message: 'Nom de commande IPC invalide.' });
  assert.deepEqual(r.sansTransport, { message: 'Bridge IPC natif indisponible pour la commande : mail_list_accounts' });
  assert.equal(r.isNativeSans, false);
  assert.equal(r.unlistenRien, true);
  assert.deepEqual(r.tableau, { v: [1, 2] });
  assert.deepEqual(r.payloadNull, { v: {} });
  assert.deepEqual(r.payloadTexte, { v: {} });
  assert.deepEqual(r.payloadTableau, { v: [3] });
  assert.deepEqual(r.enveloppe, { e: { code: 'VALIDATION', message_fr: 'Message introuvable.', retryable: false } });
  assert.deepEqual(r.jette, { e: 'texte' });
  assert.deepEqual(r.manquante, { message: 'Commande mock IPC non definie : mail_sync_now' });
  assert.deepEqual(r.prototype, { message: 'Commande mock IPC non definie : toString' });
  assert.deepEqual(r.vus, [
    { event: 'constructor', payload: { n: 1 } },
    { event: 'constructor', payload: { n: 1 } },
    { event: 'constructor', payload: { n: 2 } },
  ]);
  assert.equal(r.gele, true);
  assert.deepEqual(r.cles, ['isNative', 'invoke', 'listen']);
});

test('a refusal of argument decoding reaches the page as the back end wrote it', async () => {
  const r = await resultat(main, () => PellmoraIPC.invoke('mail_update_settings', { patch: { undo_send_secs: 'x' } }));
  assert.deepEqual(r, {
    ok: false,
    type: 'string',
    error:
      'invalid args `patch` for command `mail_update_settings`: invalid type: string "x", expected an integer at field `undo_send_secs`',
  });
});

test('no content security policy refusal in any window', () => {
  for (const f of h.fenetres) {
    const refus = f.console.filter((m) => m.includes('Refused to'));
    assert.deepEqual(refus, [], f.libelle);
  }
});
