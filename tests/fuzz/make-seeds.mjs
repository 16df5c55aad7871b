// Writes the fuzz seed corpus (corpus/<target>/) and seed_keys.jwks, the public keys that the
// seed tokens verify with. The private keys live only while this runs: the corpus carries
// public keys and signatures, never a private key.
//
//   node tests/fuzz/make-seeds.mjs
//
// Rerunning replaces the seeds (and the signing keys, so the tokens change too).
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const here = path.dirname(new URL(import.meta.url).pathname);
const corpus = path.join(here, 'corpus');

function write(target, name, data) {
  const dir = path.join(corpus, target);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, name), data);
}
const b64u = (data) => Buffer.from(data).toString('base64url');
const cat = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p)));

// Signing keys for the seed tokens, and their public halves for the targets.
const rsa = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
const ec = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
const ed = crypto.generateKeyPairSync('ed25519');
const stranger = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
const jwk = (pair, kid, extra = {}) => ({ ...pair.publicKey.export({ format: 'jwk' }), kid, ...extra });
const seedKeys = { keys: [jwk(rsa, 'seed-rsa', { use: 'sig' }), jwk(ec, 'seed-ec', { alg: 'ES256' }), jwk(ed, 'seed-ed')] };
fs.writeFileSync(path.join(here, 'seed_keys.jwks'), JSON.stringify(seedKeys, null, 1) + '\n');

function sign(alg, pair, input) {
  switch (alg) {
    case 'RS256': return crypto.sign('sha256', Buffer.from(input), pair.privateKey);
    case 'PS256':
      return crypto.sign('sha256', Buffer.from(input),
        { key: pair.privateKey, padding: crypto.constants.RSA_PKCS1_PSS_PADDING, saltLength: 32 });
    case 'ES256': return crypto.sign('sha256', Buffer.from(input), { key: pair.privateKey, dsaEncoding: 'ieee-p1363' });
    case 'EdDSA': return crypto.sign(null, Buffer.from(input), pair.privateKey);
    default: return Buffer.alloc(32, 7);
  }
}
function token(header, claims, pair) {
  const input = b64u(JSON.stringify(header)) + '.' + b64u(JSON.stringify(claims));
  return input + '.' + b64u(sign(header.alg, pair, input));
}
// Valid against the jwt target's issuer and audience, at its fixed time and long after.
const claims = {
  exp: 4102444800, iat: 1700000000, nbf: 1700000000, iss: 'https://idp.example/realms/farrowlink',
  aud: ['farrowlink', 'account'], sub: 'u-1', typ: 'Bearer', azp: 'farrowlink',
  realm_access: { roles: ['ops', 'dev'] }, resource_access: { account: { roles: ['view-profile'] } },
  preferred_username: 'alice', scope: 'openid profile',
};

// --- jwt
write('jwt', 'rs256', token({ alg: 'RS256', kid: 'seed-rsa', typ: 'JWT' }, claims, rsa));
write('jwt', 'ps256', token({ alg: 'PS256', kid: 'seed-rsa' }, claims, rsa));
write('jwt', 'es256', token({ alg: 'ES256', kid: 'seed-ec' }, claims, ec));
write('jwt', 'eddsa_no_kid', token({ alg: 'EdDSA' }, { ...claims, aud: 'farrowlink' }, ed));
write('jwt', 'expired', token({ alg: 'ES256', kid: 'seed-ec' }, { ...claims, exp: 1600000000 }, ec));
write('jwt', 'unknown_kid', token({ alg: 'ES256', kid: 'rotated' }, claims, ec));
write('jwt', 'stranger', token({ alg: 'ES256', kid: 'seed-ec' }, claims, stranger));
write('jwt', 'alg_none', b64u('{"alg":"none"}') + '.' + b64u(JSON.stringify(claims)) + '.');
write('jwt', 'hs256', token({ alg: 'HS256', kid: 'seed-rsa' }, claims, rsa));
const good = token({ alg: 'RS256', kid: 'seed-rsa' }, claims, rsa);
write('jwt', 'tampered', good.slice(0, -6) + (good.endsWith('A') ? 'B' : 'A') + good.slice(-5));
write('jwt', 'signed_claims', '{"alg":"ES256","kid":"fuzz-own"}\n' + JSON.stringify(claims));
write('jwt', 'signed_wrong_types',
  '{"alg":"ES256","kid":"fuzz-own","jwk":{"kty":"oct"}}\n{"exp":"soon","aud":7,"realm_access":{"roles":"ops"},"AZP":["x"]}');
write('jwt', 'signed_nbf_future', '{"alg":"ES256"}\n{"nbf":1900000000,"iss":"https://idp.example/realms/farrowlink","aud":"farrowlink"}');

// --- jwks
write('jwks', 'set.json', JSON.stringify({ keys: [...seedKeys.keys,
  jwk(crypto.generateKeyPairSync('ec', { namedCurve: 'P-384' }), 'p384', { use: 'sig', key_ops: ['verify'] })] }));
write('jwks', 'single.json', JSON.stringify(jwk(ec, 'one')));
write('jwks', 'skipped_members.json', JSON.stringify({ keys: [jwk(rsa, 'enc', { use: 'enc' }), { kty: 'oct', k: 'AAAA' },
  jwk(crypto.generateKeyPairSync('ec', { namedCurve: 'P-521' }), 'p521'), jwk(ec, 'hs', { alg: 'HS256' }), jwk(ed, 'ok')] }));
write('jwks', 'rsa_1024.json', JSON.stringify({ keys: [jwk(crypto.generateKeyPairSync('rsa', { modulusLength: 1024 }), 'weak')] }));
write('jwks', 'public_keys.pem', rsa.publicKey.export({ type: 'spki', format: 'pem' }) +
  ec.publicKey.export({ type: 'spki', format: 'pem' }) + ed.publicKey.export({ type: 'spki', format: 'pem' }));
write('jwks', 'rsa_public_key.pem', rsa.publicKey.export({ type: 'pkcs1', format: 'pem' }));

// --- receiver_http: every route of the receiver, as clients send them.
const tunnelId = (host, port) => crypto.createHash('sha256').update(`${host}:${port}`).digest('hex');
const upgrade = 'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n';
const req = (line, headers = '', body = '') => `${line}\r\nHost: receiver.example:9997\r\n${headers}\r\n${body}`;
const http = {
  ping: req('GET /ping HTTP/1.1'),
  head_ping: req('HEAD /PING/ HTTP/1.1'),
  options: req('OPTIONS * HTTP/1.1'),
  favicon: req('GET /favicon.ico HTTP/1.1'),
  gettoken: req('GET /_farrowlink/gettokenv2?matrix=linux-amd64-v0.5.9&catchport=8123&catchpath=/cb&catchid=x1 HTTP/1.1', 'Cookie: sess=abc%2Bdef; other=1\r\n'),
  gettoken_outdated: req('GET /_farrowlink/gettokenv2?matrix=darwin-arm64-v0.0.1 HTTP/1.1'),
  tunnel_list: req('GET /tunnel/list HTTP/1.1'),
  profile_jwt: req('GET /profile HTTP/1.1', `Jwt: ${token({ alg: 'ES256', kid: 'seed-ec' }, claims, ec)}\r\n`),
  profile_cookie: req('GET /profile HTTP/1.1', `Jwt: ${good}\r\nCookie: sess=opaque\r\n`),
  metrics: req('GET /metrics HTTP/1.1'),
  ws_jwt: req(`GET /ws/${tunnelId('a.internal', 1)} HTTP/1.1`, upgrade + `Jwt: ${good}\r\n`),
  ws_cookie: req(`GET /ws/${tunnelId('b.internal', 2)} HTTP/1.1`, upgrade + 'Cookie: sess=opaque\r\n'),
  ws_foreign_origin: req(`GET /ws/${tunnelId('c.internal', 3)} HTTP/1.1`, upgrade + 'Origin: https://evil.example\r\n'),
  ws_no_upgrade: req('GET /ws/unknown HTTP/1.1'),
  post_chunked: req('POST /ping HTTP/1.1', 'Transfer-Encoding: chunked\r\n', '5\r\nhello\r\n0\r\n\r\n'),
  http10_missing: 'GET /nowhere?a=1&b=%zz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n',
};
for (const [name, text] of Object.entries(http)) write('receiver_http', name, text);

// --- receiver_config
write('receiver_config', 'full.json', JSON.stringify({
  authz: true, cookie: 'sess', upgraderDisabled: false, redisHost: 'redis:6379', redisPassword: 'pw',
  redisExpiry: 3600000000000, redis: { host: 'redis', port: 6379 },
  tunnels: [
    { hostname: 'db.internal', listenPort: 5432, transport: 'tcp', targetHost: '10.0.0.5', targetPort: 5432,
      friendlyName: 'DB', iconUrl: 'https://x/db.png', action: 'psql', details: ['primary'], roles: ['ops'] },
    { hostname: 'dns.internal', listenPort: '53', transport: 'udp', roles: null }],
}, null, 1));
write('receiver_config', 'wrong_types.json', '{"COOKIE": 5, "authz": "yes", "tunnels": [{"listenPort": 1.5}, 7], "redisExpiry": -1}');
write('receiver_config', 'trailing.json', '{"cookie": "a", "cookie": "b"} {"tunnels": []}');
write('receiver_config', 'truncated.json', '{"tunnels": [{"hostname": "x", "roles": ["a"');

// --- frame: key 00..1f, as frame_fuzz.cpp holds it.
const frameKey = Buffer.from([...Array(32).keys()]);
function seal(payload, nonceByte) {
  const nonce = Buffer.alloc(12, nonceByte);
  const cipher = crypto.createCipheriv('aes-256-gcm', frameKey, nonce);
  return cat(nonce, cipher.update(payload), cipher.final(), cipher.getAuthTag());
}
write('frame', 'sealed', cat([0], seal('GET / HTTP/1.1\r\n\r\n', 1)));
write('frame', 'sealed_empty', cat([0], seal('', 2)));
write('frame', 'sealed_gzip', cat([2], seal(zlib.gzipSync('compressed relay payload'), 3)));
const altered = seal('altered', 4); altered[14] ^= 1;
write('frame', 'altered', cat([0], altered));
write('frame', 'short', cat([0], Buffer.alloc(11, 9)));
write('frame', 'own_seal_gzip_members', cat([3], zlib.gzipSync('one'), zlib.gzipSync('two')));
write('frame', 'own_seal_plain', cat([1], 'plain payload'));

// --- key_exchange
write('key_exchange', 'ciphertext', Buffer.from([...Array(1088).keys()].map((i) => (i * 7) & 0xff)));
write('key_exchange', 'short', Buffer.alloc(1087, 1));
write('key_exchange', 'long', Buffer.alloc(1089, 2));
write('key_exchange', 'round_trip', Buffer.alloc(32, 3));
write('key_exchange', 'round_trip_altered', cat(Buffer.alloc(32, 4), [0x01, 0x10, 0x04, 0x3f]));

// --- semver, strslice, goformat, template
const versions = {
  release_vs_rc: '1.4.2\n1.4.2-rc.1', prerelease_ids: '1.0.0-alpha.1\n1.0.0-alpha.beta',
  build: '2.0.0+build.5\n2.0.0', numeric_vs_alnum: '1.0.0-0.3.7\n1.0.0-x.7.z.92',
  leading_zero: '01.2.3\n1.2.3', huge: '18446744073709551615.0.0\n18446744073709551616.0.0', empty_id: '1.0.0-alpha..1\nv1.0.0',
};
for (const [name, text] of Object.entries(versions)) write('semver', name, text);
const slices = { string: '"farrowlink"', list: '["a","b"]', null: 'null', number_list: '[1]', empty: '[]', object: '{"a":1}', list_null: '["a",null]' };
for (const [name, text] of Object.entries(slices)) write('strslice', name, text);
const i64 = (n) => { const b = Buffer.alloc(8); b.writeBigInt64LE(BigInt(n)); return b; };
const f64 = (x) => { const b = Buffer.alloc(8); b.writeDoubleLE(x); return b; };
write('goformat', 'log_line', cat('Connecting to %s:%d (%v) %x %q|%5.2f|%-8s|%08d %% %t\0',
  [0, 9], '127.0.0.1', [1], i64(5432), [2], i64(255), [0, 3], 'a"b', [3], f64(3.14159), [0, 2], 'hi', [1], i64(-7), [4, 1]));
write('goformat', 'missing_and_extra', cat('%v %d %s %!%z %', '\0', [3], f64(1e21), [3], f64(NaN), [1], i64(1), [1], i64(2)));
write('goformat', 'widths', cat('%10.3v|%-+x|%#x|% d|%*d|%.0f', '\0', [0, 5], 'hello', [1], i64(-255), [2], i64(16), [1], i64(3), [3], f64(2.5e-05)));
const templates = {
  page: '<a href="/x?u={{url Url}}">{{html Name}}</a><script>var s = "{{js Script}}";</script>{{html Empty}}',
  unclosed: '<p>{{html Name', unknown_escaping: '{{css Name}}', unknown_name: '{{html Missing}}', spaces: '{{ html  Name }}{{}}{{html}}',
};
for (const [name, text] of Object.entries(templates)) write('template', name, text);

// --- control_request: sealed for the machine identifier control_request_fuzz.cpp sets.
const channelKey = Buffer.from(crypto.hkdfSync('sha256', 'farrowlink-fuzz-machine', 'farrowlink', Buffer.alloc(0), 32));
function sealControl(plaintext) {
  const nonce = Buffer.alloc(12, 5);
  const cipher = crypto.createCipheriv('aes-256-gcm', channelKey, nonce);
  const ciphertext = cat(cipher.update(plaintext), cipher.final());
  return cat(nonce, cipher.getAuthTag(), ciphertext);
}
const controlGet = 'GET /status HTTP/1.1\r\nHost: localhost\r\nuser-agent: farrowlink\r\n\r\n';
const controlPost = 'POST /tunnels/connect HTTP/1.1\r\nHost: localhost\r\ncontent-type: application/json\r\nContent-Length: 27\r\n\r\n{"hostname":"db.internal"}\n';
write('control_request', 'sealed_get', cat([0], sealControl(controlGet)));
write('control_request', 'sealed_post', cat([0], sealControl(controlPost)));
write('control_request', 'own_seal_chunked', cat([1], 'PUT /profiles/x HTTP/1.1\r\nx-a: 1\r\nX-A: 2\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n'));
write('control_request', 'own_seal_unknown_method', cat([1], 'PURGE /cache HTTP/1.0\r\n\r\ntrailing'));
write('control_request', 'too_short', cat([0], Buffer.alloc(27, 6)));

// --- hosts_file
write('hosts_file', 'typical', '127.0.0.1\tlocalhost\n::1 localhost ip6-localhost ip6-loopback\n\n# FarrowLink\n127.0.0.2       db.internal # tunnel\n10.0.0.1 Web.Internal   api.internal\n');
write('hosts_file', 'crlf_and_oddities', '# comment\r\n   \r\nlonely\r\n127.0.0.1 a#b c\r\n\t127.0.0.3  DB.INTERNAL\t#\r\n#127.0.0.9 x');
