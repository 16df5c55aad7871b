// Writes jws_vectors.json: tokens signed by Node's own crypto (an implementation independent of
// ours) and the public JWK Set that verifies them. Private keys live only in this process.
//   node tests/data/make-jws-vectors.mjs > tests/data/jws_vectors.json
import crypto from 'node:crypto';

const b64url = (data) => Buffer.from(data).toString('base64url');
const payload = b64url(JSON.stringify({
  iss: 'https://idp.example/realms/main', aud: ['farrowlink', 'account'], sub: 'node-signed',
  iat: 1700000000, exp: 4102444800, realm_access: { roles: ['ops'] },
}));

const cases = [
  { alg: 'RS256', kid: 'node-rsa', gen: ['rsa', { modulusLength: 2048 }], opts: {}, hash: 'sha256' },
  { alg: 'PS384', kid: 'node-rsa', opts: { padding: crypto.constants.RSA_PKCS1_PSS_PADDING, saltLength: 48 }, hash: 'sha384' },
  { alg: 'ES256', kid: 'node-p256', gen: ['ec', { namedCurve: 'P-256' }], opts: { dsaEncoding: 'ieee-p1363' }, hash: 'sha256' },
  { alg: 'ES384', kid: 'node-p384', gen: ['ec', { namedCurve: 'P-384' }], opts: { dsaEncoding: 'ieee-p1363' }, hash: 'sha384' },
  { alg: 'EdDSA', kid: 'node-ed25519', gen: ['ed25519', {}], opts: {}, hash: null },
];

const keys = new Map();
const tokens = [];
for (const c of cases) {
  if (!keys.has(c.kid)) keys.set(c.kid, crypto.generateKeyPairSync(...c.gen));
  const { privateKey } = keys.get(c.kid);
  const header = b64url(JSON.stringify({ alg: c.alg, typ: 'JWT', kid: c.kid }));
  const input = `${header}.${payload}`;
  const signature = crypto.sign(c.hash, Buffer.from(input), { key: privateKey, ...c.opts });
  tokens.push({ alg: c.alg, token: `${input}.${b64url(signature)}` });
}
const jwks = { keys: [...keys].map(([kid, { publicKey }]) => ({ ...publicKey.export({ format: 'jwk' }), kid, use: 'sig' })) };
process.stdout.write(JSON.stringify({ jwks, tokens }, null, 1) + '\n');
