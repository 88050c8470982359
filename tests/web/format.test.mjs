// The Swiss formatting helpers as tables, in Node (node:vm), under the time
// zone the test is started with (ctest runs it under Pacific/Kiritimati and
// America/Adak: +14 and -10 or -9 hours).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const WEB = path.join(process.env.PM_SOURCE_DIR || path.resolve(import.meta.dirname, '../..'), 'web');

function charger() {
  const fenetre = {};
  fenetre.window = fenetre;
  vm.runInContext(readFileSync(path.join(WEB, 'shared/format-ch.js'), 'utf8'), vm.createContext(fenetre));
  return fenetre;
}

const f = charger();
const F = f.PellmoraFormat;

test('the script publishes one frozen object with five members in order', () => {
  assert.deepEqual(Object.keys(f).filter((k) => k !== 'window'), ['PellmoraFormat']);
  assert.deepEqual(Object.keys(F), ['fmtChf', 'fmtChfNum', 'fmtChfCents', 'fmtDateCh', 'escapeHtml']);
  assert.equal(Object.isFrozen(F), true);
});

test('amounts', () => {
  const cas = [
    [F.fmtChfNum(1234.5), "1'234.50"],
    [F.fmtChfNum(-1234567.891), "-1'234'567.89"],
    [F.fmtChfNum(999.999), "1'000.00"],
    [F.fmtChfNum(-0.004), '0.00'],
    [F.fmtChfNum(undefined), '0.00'],
    [F.fmtChfNum('abc'), '0.00'],
    [F.fmtChfNum("1'000"), '0.00'],
    [F.fmtChfNum(null), '0.00'],
    [F.fmtChfNum(''), '0.00'],
    [F.fmtChfNum(Infinity), '0.00'],
    [F.fmtChfNum('12'), '12.00'],
    [F.fmtChfNum('12.5'), '12.50'],
    [F.fmtChfNum(0.005), '0.01'],
    [F.fmtChfNum(-0.005), '-0.01'],
    [F.fmtChfNum(1.005), '1.00'],
    [F.fmtChfNum(100), '100.00'],
    [F.fmtChfNum(123456), "123'456.00"],
    [F.fmtChfNum(1000000), "1'000'000.00"],
    [F.fmtChf(1234.5), "CHF 1'234.50"],
    [F.fmtChf(-5, ' eur '), 'EUR -5.00'],
    [F.fmtChf(5, '   '), 'CHF 5.00'],
    [F.fmtChf(5, 7), 'CHF 5.00'],
    [F.fmtChfCents(123450), "CHF 1'234.50"],
    [F.fmtChfCents('pas un nombre'), 'CHF 0.00'],
    [F.fmtChfCents(-500, 'usd'), 'USD -5.00'],
  ];
  for (const [obtenu, attendu] of cas) assert.equal(obtenu, attendu);
});

test('dates, in the local time zone for instants', () => {
  const heure = { withTime: true };
  const cas = [
    [F.fmtDateCh('2026-12-07'), '07.12.2026'],
    [F.fmtDateCh('2026-12-07T14:30:59Z', heure), '07.12.2026 14:30'],
    [F.fmtDateCh(' 2026-12-07 14:30+02:00 ', heure), '07.12.2026 14:30'],
    [F.fmtDateCh('2026-12-07', heure), '07.12.2026'],
    [F.fmtDateCh('2026-13-45'), '45.13.2026'],
    [F.fmtDateCh('07.12.2026', heure), '07.12.2026'],
    [F.fmtDateCh(' 07.12.2026 '), '07.12.2026'],
    [F.fmtDateCh(''), ''],
    [F.fmtDateCh(null), ''],
    [F.fmtDateCh(undefined), ''],
    [F.fmtDateCh('pas une date'), ''],
    [F.fmtDateCh(NaN), ''],
    [F.fmtDateCh(true), ''],
  ];
  for (const [obtenu, attendu] of cas) assert.equal(obtenu, attendu);
  // An instant: local day and time, the same in seconds and in milliseconds.
  const instant = Date.UTC(2026, 11, 7, 13, 30);
  const local = new Date(instant);
  const deux = (n) => String(n).padStart(2, '0');
  const attendu = `${deux(local.getDate())}.${deux(local.getMonth() + 1)}.${local.getFullYear()} ${deux(local.getHours())}:${deux(local.getMinutes())}`;
  assert.equal(F.fmtDateCh(instant / 1000, heure), attendu);
  assert.equal(F.fmtDateCh(instant, heure), attendu);
  assert.equal(F.fmtDateCh(new Date(instant), heure), attendu);
  // 0 is the epoch in local time (both test zones were west of Greenwich in
  // 1970, so it falls on 31.12.1969 there).
  const zero = new Date(0);
  const zeroLocal = `${deux(zero.getDate())}.${deux(zero.getMonth() + 1)}.${zero.getFullYear()} ${deux(zero.getHours())}:${deux(zero.getMinutes())}`;
  assert.equal(F.fmtDateCh(0, heure), zeroLocal);
  if (process.env.TZ) assert.notEqual(zeroLocal, '01.01.1970 00:00');
});

test('escaping', () => {
  assert.equal(F.escapeHtml(0), '0');
  assert.equal(F.escapeHtml(null), '');
  assert.equal(F.escapeHtml(undefined), '');
  assert.equal(F.escapeHtml('<a href="x">l\'été</a>'), '&lt;a href=&quot;x&quot;&gt;l&#39;été&lt;/a&gt;');
  assert.equal(F.escapeHtml('&amp; &lt;'), '&amp;amp; &amp;lt;');
  assert.equal(F.escapeHtml(false), 'false');
});
