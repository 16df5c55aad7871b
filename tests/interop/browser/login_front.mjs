// The login front that a deployment puts before a receiver, in the form a browser meets it:
// TLS, a login form, a session cookie. The receiver itself never logs anyone in; it reads the
// front's cookie and the user's token that the front adds as the "Jwt" header.
//
//   node login_front.mjs --receiver PORT --cookie NAME --cert PEM --key PEM --token-file FILE --user NAME
//
// The password is read from the environment (LOGIN_FRONT_PASSWORD), never from the command
// line, which every local user can read. The token file holds the JWT that stands for the user
// once logged in. Listens on a free port of 127.0.0.1 and prints "ready <port>".
//
// Routes:
//   GET  /login   the form: user name, password, and where the browser was going ("next").
//   POST /login   right name and password: a new session, its cookie, 303 back to "next";
//                 anything else: 401 and the form again.
//   anything else with a live session cookie goes to the receiver: plain requests with the
//                 session's token as "Jwt", websocket upgrades with the cookie alone (the
//                 receiver finds the token in its token store, where its /profile route put
//                 it). A "Jwt" that a client brings itself is never passed on.
//   anything else goes to /login (302), which is also how a client holding an ended session
//                 learns that it ended.
//
// The one admin hook is on standard input, so that nothing on the network can reach it: the
// line "end-sessions" ends every session and answers "sessions ended". The front exits when
// its standard input ends, so it never outlives its owner.
import { randomBytes, timingSafeEqual } from "node:crypto";
import { readFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";

const { values } = parseArgs({
  options: {
    receiver: { type: "string" },
    cookie: { type: "string" },
    cert: { type: "string" },
    key: { type: "string" },
    "token-file": { type: "string" },
    user: { type: "string" },
  },
});
const password = process.env.LOGIN_FRONT_PASSWORD;
const receiverPort = Number(values.receiver);
if (!receiverPort || !values.cookie || !values.cert || !values.key || !values["token-file"] || !values.user || !password) {
  console.error("usage: LOGIN_FRONT_PASSWORD=... node login_front.mjs --receiver PORT --cookie NAME --cert PEM --key PEM --token-file FILE --user NAME");
  process.exit(2);
}
const cookieName = values.cookie;
const token = readFileSync(values["token-file"], "utf8").trim();

// session cookie value -> the user's token
const sessions = new Map();

// Headers that belong to one hop and are never passed on.
const hopByHop = new Set(["connection", "keep-alive", "proxy-connection", "transfer-encoding", "te", "trailer", "upgrade"]);

function sessionToken(request) {
  for (const pair of (request.headers.cookie ?? "").split(";")) {
    const equals = pair.indexOf("=");
    if (equals < 0 || pair.slice(0, equals).trim() !== cookieName) continue;
    const found = sessions.get(pair.slice(equals + 1).trim());
    if (found) return found;
  }
  return undefined;
}

// The request's headers as raw name/value pairs, without the ones named in drop.
function headerPairs(rawHeaders, drop) {
  const pairs = [];
  for (let i = 0; i < rawHeaders.length; i += 2) {
    if (!drop.has(rawHeaders[i].toLowerCase())) pairs.push([rawHeaders[i], rawHeaders[i + 1]]);
  }
  return pairs;
}

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

// Only a path on this front: never a redirect to another site.
function safeNext(next) {
  return typeof next === "string" && next.startsWith("/") && !next.startsWith("//") && !next.startsWith("/\\") ? next : "/";
}

function sameText(a, b) {
  const left = Buffer.from(a);
  const right = Buffer.from(b);
  return left.length === right.length && timingSafeEqual(left, right);
}

function loginForm(response, status, next, failed) {
  response.writeHead(status, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
  response.end(`<!DOCTYPE html>
<html lang="en">
<head><meta charset="UTF-8"><title>Sign in</title></head>
<body>
  <h1>Sign in to FarrowLink</h1>
  ${failed ? '<p id="error">Wrong user name or password.</p>' : ""}
  <form method="post" action="/login">
    <input type="hidden" name="next" value="${escapeHtml(next)}">
    <label>User name <input name="username" autocomplete="username" required></label>
    <label>Password <input name="password" type="password" autocomplete="current-password" required></label>
    <button type="submit">Sign in</button>
  </form>
</body>
</html>
`);
}

function toLogin(response, request) {
  response.writeHead(302, { Location: `/login?next=${encodeURIComponent(request.url)}`, "Content-Length": "0" });
  response.end();
}

function login(request, response) {
  let body = "";
  request.setEncoding("utf8");
  request.on("data", (chunk) => {
    body += chunk;
    if (body.length > 16 * 1024) request.destroy();
  });
  request.on("end", () => {
    const form = new URLSearchParams(body);
    const next = safeNext(form.get("next"));
    if (form.get("username") !== values.user || !sameText(form.get("password") ?? "", password)) {
      loginForm(response, 401, next, true);
      return;
    }
    // Shaped like most session cookies, base64 with "+", "/" and "=": they must survive the
    // hand-off to the client service.
    const session = randomBytes(32).toString("base64");
    sessions.set(session, token);
    console.log(`login ${values.user}`);
    response.writeHead(303, {
      Location: next,
      "Set-Cookie": `${cookieName}=${session}; Path=/; Secure; HttpOnly; SameSite=Lax`,
      "Content-Length": "0",
    });
    response.end();
  });
}

function passRequest(request, response, userToken) {
  const headers = headerPairs(request.rawHeaders, new Set([...hopByHop, "jwt"]));
  headers.push(["Jwt", userToken]);
  const upstream = http.request({ host: "127.0.0.1", port: receiverPort, method: request.method, path: request.url, headers: headers.flat() });
  upstream.on("response", (answer) => {
    response.writeHead(answer.statusCode, headerPairs(answer.rawHeaders, hopByHop).flat());
    answer.pipe(response);
  });
  upstream.on("error", (error) => {
    console.error(`receiver: ${error.message}`);
    if (!response.headersSent) response.writeHead(502, { "Content-Type": "text/plain" });
    response.end("Bad Gateway");
  });
  request.pipe(upstream);
}

const server = https.createServer({ cert: readFileSync(values.cert), key: readFileSync(values.key) }, (request, response) => {
  const path = new URL(request.url, "https://front").pathname;
  if (path === "/login" && request.method === "GET") {
    loginForm(response, 200, safeNext(new URL(request.url, "https://front").searchParams.get("next")), false);
    return;
  }
  if (path === "/login" && request.method === "POST") {
    login(request, response);
    return;
  }
  const userToken = sessionToken(request);
  if (!userToken) {
    toLogin(response, request);
    return;
  }
  console.log(`pass ${request.method} ${path}`);
  passRequest(request, response, userToken);
});

server.on("upgrade", (request, socket, head) => {
  socket.on("error", () => socket.destroy());
  if (!sessionToken(request)) {
    socket.end(`HTTP/1.1 302 Found\r\nLocation: /login\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    return;
  }
  console.log(`websocket ${new URL(request.url, "https://front").pathname}`);
  // The upgrade goes on as it came, less any "Jwt" of the client's own.
  const lines = [`${request.method} ${request.url} HTTP/1.1`];
  for (const [name, value] of headerPairs(request.rawHeaders, new Set(["jwt"]))) lines.push(`${name}: ${value}`);
  const upstream = net.connect(receiverPort, "127.0.0.1", () => {
    upstream.write(lines.join("\r\n") + "\r\n\r\n");
    if (head.length > 0) upstream.write(head);
    socket.pipe(upstream);
    upstream.pipe(socket);
  });
  upstream.on("error", () => socket.destroy());
  socket.on("close", () => upstream.destroy());
  upstream.on("close", () => socket.destroy());
});

server.listen(0, "127.0.0.1", () => console.log(`ready ${server.address().port}`));

const admin = createInterface({ input: process.stdin });
admin.on("line", (line) => {
  if (line.trim() === "end-sessions") {
    sessions.clear();
    console.log("sessions ended");
  }
});
admin.on("close", () => process.exit(0));
