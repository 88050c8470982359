// Swiss formatting for the pages: amounts as 1'234.50, dates as DD.MM.YYYY
// (HH:MM), and strict HTML escaping. Every digit, separator and leading zero
// is written here, never by the engine's locale data, so the same input gives
// the same text on every machine; only instants read the local time zone.
(function (w) {
  'use strict';

  var ECHAPPEMENTS = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  // A date written year-month-day, optionally followed by hours and minutes.
  var DATE_ISO = /^([0-9]{4})-([0-9]{2})-([0-9]{2})(?:[T ]([0-9]{2}):([0-9]{2}))?/;
  var DATE_SUISSE = /^[0-9]{2}\.[0-9]{2}\.[0-9]{4}$/;

  function nombre(v) {
    return typeof v === 'number' ? v : Number(v);
  }

  function deuxChiffres(n) {
    return n < 10 ? '0' + n : String(n);
  }

  function fmtChfNum(value) {
    var n = nombre(value);
    if (!isFinite(n) || Math.abs(n) < 0.005) return '0.00';
    // Fixed-point conversion: the exact double rounded to the hundredth.
    var fixe = Math.abs(n).toFixed(2);
    var point = fixe.indexOf('.');
    var entier = fixe.slice(0, point);
    var groupes = '';
    while (entier.length > 3) {
      groupes = "'" + entier.slice(entier.length - 3) + groupes;
      entier = entier.slice(0, entier.length - 3);
    }
    return (n < 0 ? '-' : '') + entier + groupes + '.' + fixe.slice(point + 1);
  }

  function fmtChf(value, currency) {
    var code = typeof currency === 'string' && currency.trim() !== '' ? currency.trim().toUpperCase() : 'CHF';
    return code + ' ' + fmtChfNum(value);
  }

  function fmtChfCents(cents, currency) {
    var n = nombre(cents);
    return fmtChf(isFinite(n) ? n / 100 : 0, currency);
  }

  function fmtDateCh(input, options) {
    var avecHeure = !!(options && options.withTime);
    if (input === null || input === undefined || input === '') return '';
    var date;
    if (typeof input === 'string') {
      var texte = input.trim();
      var m = DATE_ISO.exec(texte);
      if (m) {
        var r = m[3] + '.' + m[2] + '.' + m[1];
        if (avecHeure && m[4] !== undefined) r += ' ' + m[4] + ':' + m[5];
        return r;
      }
      if (DATE_SUISSE.test(texte)) return texte;
      date = new Date(input);
    } else if (input instanceof Date) {
      date = input;
    } else if (typeof input === 'number' && isFinite(input)) {
      // Below 10^12 a number counts as Unix seconds, above as milliseconds.
      date = new Date(Math.abs(input) < 1e12 ? input * 1000 : input);
    } else {
      date = new Date(String(input));
    }
    if (isNaN(date.getTime())) return '';
    var jour = deuxChiffres(date.getDate()) + '.' + deuxChiffres(date.getMonth() + 1) + '.' + String(date.getFullYear());
    if (!avecHeure) return jour;
    return jour + ' ' + deuxChiffres(date.getHours()) + ':' + deuxChiffres(date.getMinutes());
  }

  function escapeHtml(value) {
    if (value === null || value === undefined) return '';
    return String(value).replace(/[&<>"']/g, function (c) {
      return ECHAPPEMENTS[c];
    });
  }

  w.PellmoraFormat = Object.freeze({
    fmtChf: fmtChf,
    fmtChfNum: fmtChfNum,
    fmtChfCents: fmtChfCents,
    fmtDateCh: fmtDateCh,
    escapeHtml: escapeHtml,
  });
})(window);
