// Kyber768 peer for the interop tests, over two independent implementations: npm
// `crystals-kyber` (plain JavaScript) and `pqc-kyber` (Rust compiled to WebAssembly; load
// with node --experimental-wasm-modules).
//
// One request per line on standard input, one answer per line on standard output; all
// bytes are lower-case hex:
//   keygen <lib>               -> ok <public key> <secret key>
//   encaps <lib> <pk>          -> ok <ciphertext> <shared secret>
//   decaps <lib> <ct> <sk>     -> ok <shared secret>
// where <lib> is `crystals` or `pqc`. A request that fails is answered `error <text>`.
import { createRequire } from 'node:module';
import readline from 'node:readline';

import * as pqc from 'pqc-kyber/pqc_kyber.js';

const require = createRequire(import.meta.url);
const crystals = require('crystals-kyber');

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const bytes = (text) => {
  if (text === undefined || !/^([0-9a-f]{2})*$/i.test(text)) throw new Error('bad hex argument');
  return new Uint8Array(Buffer.from(text, 'hex'));
};

const libraries = {
  crystals: {
    keygen: () => crystals.KeyGen768(),
    encaps: (pk) => crystals.Encrypt768(Array.from(pk)),
    decaps: (ct, sk) => crystals.Decrypt768(Array.from(ct), Array.from(sk)),
  },
  pqc: {
    keygen: () => {
      const keys = pqc.keypair();
      return [keys.pubkey, keys.secret];
    },
    encaps: (pk) => {
      const kex = pqc.encapsulate(pk);
      return [kex.ciphertext, kex.sharedSecret];
    },
    decaps: (ct, sk) => pqc.decapsulate(ct, sk),
  },
};

function answer(line) {
  const [command, name, ...args] = line.trim().split(/\s+/);
  const library = libraries[name];
  if (!library) throw new Error(`unknown library ${name}`);
  switch (command) {
    case 'keygen': {
      const [pk, sk] = library.keygen();
      return `ok ${hex(pk)} ${hex(sk)}`;
    }
    case 'encaps': {
      const [ct, ss] = library.encaps(bytes(args[0]));
      return `ok ${hex(ct)} ${hex(ss)}`;
    }
    case 'decaps':
      return `ok ${hex(library.decaps(bytes(args[0]), bytes(args[1])))}`;
    default:
      throw new Error(`unknown command ${command}`);
  }
}

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  if (line.trim() === '') return;
  let reply;
  try {
    reply = answer(line);
  } catch (error) {
    // pqc-kyber throws bare values (null) rather than Error objects.
    const text = error instanceof Error ? error.message : `library rejected the request (${String(error)})`;
    reply = `error ${text.replace(/\s+/g, ' ')}`;
  }
  process.stdout.write(reply + '\n');
});
