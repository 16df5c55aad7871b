// Opens the receiver's download page in headless Chromium with a stand-in download server and
// reports, as one JSON line per case, where the download button points once the page settled.
//
//   node download_page.mjs <receiver port> <download server port> [screenshot.png]
import http from "node:http";
import { chromium } from "playwright-core";

const [receiverPort, downloadPort, screenshot] = process.argv.slice(2);

// The index the page reads: downloads -> platform -> architecture ("x64" for amd64).
const indexes = {
  "v0.5.9": {
    downloads: {
      darwin: { x64: "https://downloads.example.test/farrowlink-darwin-x64.pkg", arm64: "https://downloads.example.test/farrowlink-darwin-arm64.pkg" },
      linux: { x64: "https://downloads.example.test/farrowlink-linux-x64.deb", evil: "javascript:alert(1)" },
    },
  },
};

const server = http.createServer((request, response) => {
  const match = /^\/farrowlink\/installer\/([^/]+)\/latest\.json$/.exec(request.url);
  const body = match && indexes[decodeURIComponent(match[1])];
  // The page lives on the receiver's origin, so the index must allow cross-origin reads.
  response.setHeader("Access-Control-Allow-Origin", "*");
  if (!body) {
    response.writeHead(404, { "Content-Type": "text/plain" });
    response.end("not found");
    return;
  }
  response.writeHead(200, { "Content-Type": "application/json" });
  response.end(JSON.stringify(body));
});
await new Promise((resolve) => server.listen(Number(downloadPort), "127.0.0.1", resolve));

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const cases = ["darwin-amd64-v0.4.2", "darwin-arm64-v0.4.2", "linux-amd64-v0.4.2", "windows-amd64-v0.4.2", "linux-evil-v0.4.2"];
  for (const matrix of cases) {
    const page = await browser.newPage();
    const errors = [];
    page.on("console", (message) => { if (message.type() === "error") errors.push(message.text()); });
    const url = `http://127.0.0.1:${receiverPort}/_farrowlink/gettokenv2?matrix=${matrix}&catchport=5123&catchpath=/connect/profile&catchid=h`;
    await page.goto(url, { waitUntil: "load" });
    // The script either sets the link or reports why not; wait for one of the two.
    await page.waitForFunction(
      () => document.getElementById("download").getAttribute("href") !== "about:blank",
      null, { timeout: 3000 }).catch(() => {});
    const deadline = Date.now() + 3000;
    while (errors.length === 0 && Date.now() < deadline &&
           (await page.getAttribute("#download", "href")) === "about:blank") {
      await page.waitForTimeout(50);
    }
    const result = {
      matrix,
      title: await page.title(),
      href: await page.getAttribute("#download", "href"),
      text: (await page.textContent("body")).replace(/\s+/g, " ").trim(),
      errors,
    };
    if (screenshot && matrix === cases[0]) await page.screenshot({ path: screenshot, fullPage: true });
    console.log(JSON.stringify(result));
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
}
