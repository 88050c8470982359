// Page checks without a browser: no shipped page file (but the vendored
// sanitiser) writes markup text, evaluates text as code, keeps anything in
// browser storage, sets a style attribute or installs the bridge's
// replacement transport. Usage: node controles-pages.mjs [web folder]; prints
// one line per finding ("file:line: what") and exits 1 when there is one.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// Files checked: scripts, pages and style sheets.
const TYPES = new Set(['.js', '.mjs', '.html', '.css']);
// Vendored, checked by its own record and hash.
const EXCLUS = new Set(['purify.min.js']);

export const REGLES = [
  ['innerHTML', /\binnerHTML\b/],
  ['outerHTML', /\bouterHTML\b/],
  ['insertAdjacentHTML', /\binsertAdjacentHTML\b/],
  ['document.write', /\bdocument\s*\.\s*write(ln)?\b/],
  ['eval', /(^|[^.\w$])eval\s*\(/],
  ['new Function', /\bnew\s+Function\b/],
  ['timer given a text', /\bset(Timeout|Interval)\s*\(\s*['"`]/],
  ['localStorage', /\blocalStorage\b/],
  ['sessionStorage', /\bsessionStorage\b/],
  ['indexedDB', /\bindexedDB\b/],
  ['document.cookie', /\bdocument\s*\.\s*cookie\b/],
  ["setAttribute('style'", /\bsetAttribute\s*\(\s*['"`]style['"`]/i],
  ['assigns __PELLMORA_IPC_MOCK__', /__PELLMORA_IPC_MOCK__\s*['"`]?\s*\]?\s*=(?!=)/],
];

function fichiers(dossier, base = dossier) {
  const out = [];
  for (const nom of readdirSync(dossier).sort()) {
    const p = path.join(dossier, nom);
    if (statSync(p).isDirectory()) out.push(...fichiers(p, base));
    else if (TYPES.has(path.extname(nom)) && !EXCLUS.has(nom)) out.push(path.relative(base, p));
  }
  return out;
}

// Blanks the comments of a line-based reading (whole-line // comments, /* */
// and <!-- --> blocks), so a comment that names a forbidden call is no finding;
// line numbers stay.
function sansCommentaires(texte) {
  let dans = null;
  return texte.split('\n').map((ligne) => {
    let out = '';
    let i = 0;
    while (i < ligne.length) {
      if (dans) {
        const f = ligne.indexOf(dans, i);
        if (f < 0) return out;
        i = f + dans.length;
        dans = null;
        continue;
      }
      if (ligne.startsWith('/*', i)) {
        dans = '*/';
        i += 2;
      } else if (ligne.startsWith('<!--', i)) {
        dans = '-->';
        i += 4;
      } else if (ligne.startsWith('//', i) && ligne.slice(0, i).trim() === '') {
        return out;
      } else {
        out += ligne[i++];
      }
    }
    return out;
  });
}

export function controlerPages(dossier) {
  const constats = [];
  for (const rel of fichiers(dossier)) {
    const lignes = sansCommentaires(readFileSync(path.join(dossier, rel), 'utf8'));
    lignes.forEach((ligne, k) => {
      for (const [quoi, motif] of REGLES) {
        if (motif.test(ligne)) constats.push(`${rel}:${k + 1}: ${quoi}`);
      }
    });
  }
  return constats;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const dossier = process.argv[2] || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');
  const constats = controlerPages(dossier);
  for (const c of constats) console.log(c);
  process.exit(constats.length ? 1 : 0);
}
