// Our sanitiser beside sanitize-html and DOMPurify (on jsdom) on the same corpus
// in the same run: fifty newsletters of about 20 KB written by sanitize_bench.
// The rounds alternate between the sides, so a change of the machine's load
// falls on both; the medians and their ratio are printed with the load average.
//
//   (cd bench/peers && npm ci)
//   node bench/sanitize_side_by_side.mjs [--bench build/bench/sanitize_bench] [--rounds 5] [--seconds 3]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, 'peers', 'package.json'));
const sanitizeHtml = require('sanitize-html');
const createDOMPurify = require('dompurify');
const { JSDOM } = require('jsdom');

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : dflt;
};
const bench = opt('--bench', path.join(here, '..', 'build', 'bench', 'sanitize_bench'));
const rounds = Number(opt('--rounds', '5'));
const seconds = Number(opt('--seconds', '3'));

// The same policy as ours: allowed elements, attributes per element, URL schemes,
// content dropped with its element, `rel` on links.
const allowedTags = ('a abbr acronym area article aside b bdi bdo blockquote br caption center cite code col ' +
  'colgroup data dd del details dfn div dl dt em figcaption figure footer h1 h2 h3 h4 h5 h6 header hgroup hr i ' +
  'img ins kbd li map mark nav ol p pre q rp rt rtc ruby s samp small span strike strong sub summary sup table ' +
  'tbody td th thead time tr tt u ul var wbr').split(' ');
const perTag = {
  a: ['href', 'hreflang', 'title'], bdo: ['dir'], blockquote: ['cite'],
  col: ['align', 'char', 'charoff', 'span'], colgroup: ['align', 'char', 'charoff', 'span'],
  del: ['cite', 'datetime'], ins: ['cite', 'datetime'], hr: ['align', 'size', 'width'],
  img: ['align', 'alt', 'height', 'src', 'title', 'width'], ol: ['start'], q: ['cite'],
  table: ['align', 'char', 'charoff', 'summary'], tbody: ['align', 'char', 'charoff'],
  thead: ['align', 'char', 'charoff'], tr: ['align', 'char', 'charoff'],
  td: ['align', 'char', 'charoff', 'colspan', 'headers', 'rowspan'],
  th: ['align', 'char', 'charoff', 'colspan', 'headers', 'rowspan', 'scope'],
  '*': ['lang', 'title'],
};
const dropped = ['script', 'style', 'iframe', 'object', 'embed', 'svg', 'math', 'noscript', 'title', 'textarea', 'option'];
const sanitizeHtmlOptions = {
  allowedTags,
  allowedAttributes: perTag,
  allowedSchemes: ['https', 'http', 'mailto', 'cid', 'data'],
  allowProtocolRelative: false,
  nonTextTags: dropped,
  transformTags: { a: sanitizeHtml.simpleTransform('a', { rel: 'noopener noreferrer' }) },
};
const purify = createDOMPurify(new JSDOM('').window);
const purifyOptions = {
  ALLOWED_TAGS: allowedTags,
  ALLOWED_ATTR: [...new Set(Object.values(perTag).flat())],
  ALLOWED_URI_REGEXP: /^(?:https?|mailto|cid|data):|^[^a-z]|^[a-z+.-]+(?:[^a-z+.:-]|$)/i,
  FORBID_CONTENTS: dropped,
};

function timeJs(docs, bytes, fn, budget) {
  for (const d of docs) fn(d);  // warm-up round
  const start = process.hrtime.bigint();
  let done = 0;
  let elapsed = 0;
  do {
    for (const d of docs) fn(d);
    done += bytes;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  } while (elapsed < budget);
  return done / elapsed / 1e6;
}

function timeOurs(dir, budget) {
  const out = execFileSync(bench, ['--time-corpus', dir, String(budget)], { encoding: 'utf8' });
  return JSON.parse(out.trim().split('\n').pop()).mb_per_s;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const dir = mkdtempSync(path.join(tmpdir(), 'pm-sanitize-corpus-'));
try {
  execFileSync(bench, ['--write-corpus', dir]);
  const files = readdirSync(dir).filter((f) => f.endsWith('.html')).sort();
  const docs = files.map((f) => readFileSync(path.join(dir, f), 'utf8'));
  const bytes = files.reduce((n, f) => n + readFileSync(path.join(dir, f)).length, 0);
  console.log(`corpus: ${docs.length} newsletters, ${bytes} bytes; ${rounds} rounds of ${seconds} s per side`);
  const load = [loadavg()[0]];
  const r = { ours: [], sanitizeHtml: [], dompurify: [] };
  for (let k = 0; k < rounds; ++k) {
    r.ours.push(timeOurs(dir, seconds));
    r.sanitizeHtml.push(timeJs(docs, bytes, (d) => sanitizeHtml(d, sanitizeHtmlOptions), seconds));
    r.dompurify.push(timeJs(docs, bytes, (d) => purify.sanitize(d, purifyOptions), seconds));
    load.push(loadavg()[0]);
    console.log(`round ${k + 1}: ours ${r.ours[k].toFixed(2)} MB/s, sanitize-html ${r.sanitizeHtml[k].toFixed(2)}, ` +
                `DOMPurify+jsdom ${r.dompurify[k].toFixed(2)}; load ${loadavg()[0].toFixed(1)}`);
  }
  const ours = median(r.ours);
  const sh = median(r.sanitizeHtml);
  const dp = median(r.dompurify);
  console.log('');
  console.log('| sanitiser | median MB/s | ours ÷ peer |');
  console.log('|---|---|---|');
  console.log(`| ours (sanitize_email_html) | ${ours.toFixed(2)} | — |`);
  console.log(`| sanitize-html ${require('sanitize-html/package.json').version} | ${sh.toFixed(2)} | ${(ours / sh).toFixed(2)}× |`);
  console.log(`| DOMPurify ${purify.version} + jsdom | ${dp.toFixed(2)} | ${(ours / dp).toFixed(2)}× |`);
  console.log(`load average (1 min) during the run: ${Math.min(...load).toFixed(1)}–${Math.max(...load).toFixed(1)}`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
