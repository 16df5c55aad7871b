// An independent tunnel client for end-to-end tests: the npm `ws` websocket, `crystals-kyber`
// for the key exchange and Node's own AES-256-GCM, none of it FarrowLink code.
//
//   [PEER_DATAGRAMS=1] node tunnel_peer.mjs <ws url> <jwt or -> <message>...
//
// After the exchange it sends each message as sealed frames of at most 32768 bytes, as a relay
// reads them (a datagram as one frame; "@big:N" stands for N bytes of a counting pattern), collects what comes back until as many bytes returned as were sent
// (or the connection closes, or 10 seconds pass), then prints one JSON summary line.
import { createRequire } from 'node:module';
import crypto from 'node:crypto';
import WebSocket from 'ws';

const require = createRequire(import.meta.url);
const crystals = require('crystals-kyber');

const [url, jwt, ...specs] = process.argv.slice(2);
const payloads = specs.map((spec) => {
  const big = /^@big:(\d+)$/.exec(spec);
  if (!big) return Buffer.from(spec, 'utf8');
  const out = Buffer.alloc(Number(big[1]));
  for (let i = 0; i < out.length; i++) out[i] = i % 251;
  return out;
});
const datagrams = process.env.PEER_DATAGRAMS === '1';
const expected = payloads.reduce((sum, p) => sum + p.length, 0);

const summary = { exchanged: false, frames: [], received: '', receivedBytes: 0, closeCode: null, error: null, matches: false };
let key = null;
let done = false;

function finish() {
  if (done) return;
  done = true;
  const sent = Buffer.concat(payloads);
  const got = Buffer.concat(received);
  summary.receivedBytes = got.length;
  summary.matches = got.equals(sent);
  summary.received = got.length <= 256 ? got.toString('utf8') : `${got.length} bytes`;
  console.log(JSON.stringify(summary));
  process.exit(0);
}

function seal(payload) {
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
  const body = Buffer.concat([cipher.update(payload), cipher.final()]);
  return Buffer.concat([nonce, body, cipher.getAuthTag()]);
}

function open(frame) {
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, frame.subarray(0, 12));
  decipher.setAuthTag(frame.subarray(frame.length - 16));
  return Buffer.concat([decipher.update(frame.subarray(12, frame.length - 16)), decipher.final()]);
}

const received = [];
const headers = jwt && jwt !== '-' ? { Jwt: jwt, Authorization: `Bearer ${jwt}` } : {};
const socket = new WebSocket(url, { headers, perMessageDeflate: false, handshakeTimeout: 5000 });
setTimeout(() => { summary.error = summary.error || 'timeout'; finish(); }, 10000);

socket.on('unexpected-response', (request, response) => {
  summary.error = `upgrade refused: ${response.statusCode}`;
  finish();
});
socket.on('error', (error) => { summary.error = summary.error || String(error.message); finish(); });
socket.on('close', (code) => { summary.closeCode = code; finish(); });
socket.on('message', (data) => {
  if (!key) {
    if (data.length !== 1184) { summary.error = `public key of ${data.length} bytes`; socket.terminate(); return; }
    const [ciphertext, secret] = crystals.Encrypt768(Array.from(data));
    key = Buffer.from(secret);
    socket.send(Buffer.from(ciphertext), { binary: true });
    summary.exchanged = true;
    for (const payload of payloads) {
      if (datagrams) { socket.send(seal(payload), { binary: true }); continue; }
      for (let at = 0; at === 0 || at < payload.length; at += 32768)
        socket.send(seal(payload.subarray(at, at + 32768)), { binary: true });
    }
    return;
  }
  const payload = open(data);
  summary.frames.push(payload.length);
  received.push(payload);
  const total = received.reduce((sum, p) => sum + p.length, 0);
  // Datagrams come back one frame each (an empty one too); a byte stream may merge them.
  if (total >= expected && (!datagrams || summary.frames.length >= payloads.length)) socket.close(1000);
});
