// Watches an HLS playlist with hls.js in Debian's headless Chromium and
// prints every report of player.html as "<unix ms> <json>", until the
// video ends or the time is up.
//
//   node watch_hlsjs.js <page url> <seconds>
'use strict';
const chromium = require('../../support/chromium.js');

async function main() {
  const [pageUrl, seconds] = process.argv.slice(2);
  const {browser, close} = await chromium.launch();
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
    await close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
