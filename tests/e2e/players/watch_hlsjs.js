// Watches an HLS playlist with hls.js in Debian's headless Chromium and
// prints every report of player.html as "<unix ms> <json>", until the
// video ends or the time is up.
//
//   node watch_hlsjs.js <page url> <seconds>
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

async function main() {
  const [pageUrl, seconds] = process.argv.slice(2);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-chromium-'));
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--autoplay-policy=no-user-gesture-required',
    `--user-data-dir=${profile}`,
  ];
  if (process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({executablePath: '/usr/bin/chromium', headless: false, args});
  let done;
  const finished = new Promise((resolve) => (done = resolve));
  try {
    const page = await browser.newPage();
    page.on('console', (msg) => {
      const text = msg.text();
      if (!text.startsWith('KV ')) {
        if (msg.type() === 'error') console.log(`${Date.now()} ${JSON.stringify({ev: 'console error', text})}`);
        return;
      }
      console.log(`${Date.now()} ${text.slice(3)}`);
      if (JSON.parse(text.slice(3)).ev === 'ended') done();
    });
    page.on(
        'pageerror', (err) => console.log(`${Date.now()} ${JSON.stringify({ev: 'page error', text: String(err)})}`));
    await page.goto(pageUrl);
    let timer;
    const timeUp = new Promise((resolve) => (timer = setTimeout(resolve, Number(seconds) * 1000)));
    await Promise.race([finished, timeUp]);
    clearTimeout(timer);
  } finally {
    await browser.close();
    fs.rmSync(profile, {recursive: true, force: true});
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
