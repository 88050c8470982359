// Page checks (no browser): the shipped page files, and a copy with one
// forbidden line, which the check names by file and line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { controlerPages } from './controles-pages.mjs';

const WEB = path.join(process.env.PM_SOURCE_DIR || path.resolve(import.meta.dirname, '../..'), 'web');

test('the shipped page files pass the page checks', () => {
  assert.deepEqual(controlerPages(WEB), []);
});

test('a copy with one forbidden line fails, naming file and line', () => {
  const copie = mkdtempSync(path.join(tmpdir(), 'pm-controles-'));
  try {
    cpSync(WEB, copie, { recursive: true });
    const js = path.join(copie, 'mail-v2.js');
    const lignes = readFileSync(js, 'utf8').split('\n');
    lignes.splice(2, 0, "  document.body.innerHTML = '<b>x</b>';");
    writeFileSync(js, lignes.join('\n'));
    assert.deepEqual(controlerPages(copie), ['mail-v2.js:3: innerHTML']);
  } finally {
    rmSync(copie, { recursive: true, force: true });
  }
});

test('each rule as a table of lines', () => {
  const copie = mkdtempSync(path.join(tmpdir(), 'pm-controles-'));
  try {
    const cas = [
      ["x.outerHTML = y;", 'outerHTML'],
      ["x.insertAdjacentHTML('beforeend', y);", 'insertAdjacentHTML'],
      ['document.write(y);', 'document.write'],
      ['eval(y);', 'eval'],
      ["var f = new Function('return 1');", 'new Function'],
      ["setTimeout('tick()', 10);", 'timer given a text'],
      ['localStorage.setItem(a, b);', 'localStorage'],
      ['sessionStorage.clear();', 'sessionStorage'],
      ["indexedDB.open('x');", 'indexedDB'],
      ["document.cookie = 'a=b';", 'document.cookie'],
      ["el.setAttribute('style', 'color:red');", "setAttribute('style'"],
      ['window.__PELLMORA_IPC_MOCK__ = {};', 'assigns __PELLMORA_IPC_MOCK__'],
      ["w['__PELLMORA_IPC_MOCK__'] = f;", 'assigns __PELLMORA_IPC_MOCK__'],
      // Allowed forms.
      ['setTimeout(tick, 10);', null],
      ['el.evaluate(x); obj.eval(x);', null],
      ['if (w.__PELLMORA_IPC_MOCK__ === x) {}', null],
      ['w.__PELLMORA_IPC_MOCK_EMIT__ = emettre;', null],
      ['// the page never uses innerHTML', null],
      ['/* nor eval( */ var a = 1;', null],
    ];
    writeFileSync(path.join(copie, 'a.js'), cas.map(([l]) => l).join('\n') + '\n');
    const attendu = cas.flatMap(([, r], k) => (r ? [`a.js:${k + 1}: ${r}`] : []));
    assert.deepEqual(controlerPages(copie), attendu);
    // The vendored sanitiser and fonts are not read.
    writeFileSync(path.join(copie, 'a.js'), '');
    writeFileSync(path.join(copie, 'purify.min.js'), 'x.innerHTML = y;');
    assert.deepEqual(controlerPages(copie), []);
  } finally {
    rmSync(copie, { recursive: true, force: true });
  }
});
