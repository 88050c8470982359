// Reference results of the WHATWG URL parser of Node.js for the URL tests.
// Reads a JSON array of [input, base-or-null, hash-or-absent] and prints a JSON array
// of results; with a hash, the result is that of the URL after `url.hash = hash`.
'use strict';
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = cases.map(([input, base, hash]) => {
  let u;
  try {
    u = base === null ? new URL(input) : new URL(input, base);
  } catch (e) {
    return { ok: false };
  }
  if (hash !== undefined) u.hash = hash;
  return {
    ok: true, href: u.href, protocol: u.protocol, username: u.username, password: u.password,
    hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
    origin: u.origin,
  };
});
process.stdout.write(JSON.stringify(out));
