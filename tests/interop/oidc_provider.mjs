// A real OpenID Connect provider (the oidc-provider package) for the demo and the end-to-end
// tests: one confidential client with the client-credentials grant, access tokens issued as
// RS256-signed JWTs carrying realm_access.roles, iss, aud and exp, and its keys published at
// /jwks.
//
//   node oidc_provider.mjs --port N [--client-id ID] [--roles a,b] [--audience AUD] [--ttl S]
//
// The client secret is read from the environment (OIDC_CLIENT_SECRET), never from the command
// line, which every local user can read. Prints "ready <issuer>" once it listens.
//
// Test hooks (loopback only, like the rest):
//   POST /test/rotate    signs with a new key under a new key id from now on; the old key
//                        stays published so tokens already issued still verify.
//   POST /test/settings  {"clockBehind": S, "audience": "..."}: tokens issued from now on are
//                        dated S seconds late (expired beyond any allowance for clock skew) or
//                        name another audience, still signed with the published keys.
import { generateKeyPairSync, randomUUID } from 'node:crypto';
import { parseArgs } from 'node:util';
import Provider from 'oidc-provider';

const { values } = parseArgs({
  options: {
    port: { type: 'string' },
    'client-id': { type: 'string', default: 'workstation' },
    roles: { type: 'string', default: 'ops' },
    audience: { type: 'string', default: 'farrowlink' },
    ttl: { type: 'string', default: '600' },
  },
});
let behindMs = 0;
const realNow = Date.now;
Date.now = () => realNow() - behindMs;
let audience = values.audience;
const port = Number(values.port);
const secret = process.env.OIDC_CLIENT_SECRET;
if (!port || !secret) {
  console.error('usage: OIDC_CLIENT_SECRET=... node oidc_provider.mjs --port N [options]');
  process.exit(2);
}
const issuer = `http://127.0.0.1:${port}`;
const roles = values.roles.split(',').filter(Boolean);
const ttl = Number(values.ttl);

function newSigningKey() {
  const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
  return { ...privateKey.export({ format: 'jwk' }), kid: randomUUID(), use: 'sig', alg: 'RS256' };
}

// The provider signs with the first key of its key set; a rotation starts a new provider with
// the new key first. Its state (tokens, grants) lives in memory and matters to no one here:
// the receiver only ever verifies the signed JWTs.
let keys = [newSigningKey()];
function makeProvider() {
  const provider = new Provider(issuer, {
    clients: [{
      client_id: values['client-id'],
      client_secret: secret,
      grant_types: ['client_credentials'],
      redirect_uris: [],
      response_types: [],
      token_endpoint_auth_method: 'client_secret_post',
    }],
    jwks: { keys },
    features: {
      devInteractions: { enabled: false },
      clientCredentials: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => `${issuer}/receiver`,
        useGrantedResource: () => true,
        getResourceServerInfo: () => ({
          scope: 'openid profile email',
          audience,
          accessTokenTTL: ttl,
          accessTokenFormat: 'jwt',
          jwt: { sign: { alg: 'RS256' } },
        }),
      },
    },
    extraTokenClaims: () => ({ realm_access: { roles } }),
  });
  provider.on('server_error', (_ctx, error) => console.error('provider error:', error));
  return provider;
}

let provider = makeProvider();
const { createServer } = await import('node:http');
const server = createServer((req, res) => {
  const answer = (value) => {
    const body = JSON.stringify(value);
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
    res.end(body);
  };
  if (req.method === 'POST' && req.url === '/test/rotate') {
    keys = [newSigningKey(), ...keys];
    provider = makeProvider();
    answer({ kid: keys[0].kid });
    return;
  }
  if (req.method === 'POST' && req.url === '/test/settings') {
    let text = '';
    req.on('data', (chunk) => { text += chunk; }).on('end', () => {
      const settings = JSON.parse(text || '{}');
      if ('clockBehind' in settings) behindMs = Number(settings.clockBehind) * 1000;
      if ('audience' in settings) audience = String(settings.audience);
      provider = makeProvider();
      answer({ clockBehind: behindMs / 1000, audience });
    });
    return;
  }
  provider.callback()(req, res);
});
server.listen(port, '127.0.0.1', () => console.log(`ready ${issuer}`));
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => server.close(() => process.exit(0)));
