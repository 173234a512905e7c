// Opens the viewer page in Debian's headless Chromium and waits until it
// shows the expected number of tiles, each playing (its video advancing)
// and labelled with its camera id and the age of its newest segment.
// Prints one JSON line with what every tile showed; exit status 0 when all
// played within the time.
//
//   node viewer_check.js <page url> <tiles> <seconds>
'use strict';
const chromium = require('../support/chromium.js');

async function main() {
  const [pageUrl, want, seconds] = process.argv.slice(2);
  const {browser, close} = await chromium.launch();
  const errors = [];
  let tiles = [];
  let ok = false;
  try {
    const page = await browser.newPage();
    page.on('pageerror', (err) => errors.push(String(err)));
    page.on('console', (msg) => {
      if (msg.type() === 'error') errors.push(msg.text());
    });
    await page.goto(pageUrl);
    const deadline = Date.now() + Number(seconds) * 1000;
    // The times of each tile's video, read twice a second apart: a playing
    // tile's time moves on.
    const read = () => page.$$eval('.tile', (els) => els.map((el) => ({
      camera: el.dataset.camera,
      state: el.dataset.state,
      label: el.querySelector('.label').textContent,
      age: el.dataset.ageSeconds === undefined ? null : Number(el.dataset.ageSeconds),
      time: el.querySelector('video').currentTime,
      paused: el.querySelector('video').paused,
      width: el.querySelector('video').videoWidth,
    })));
    while (Date.now() < deadline) {
      const before = await read();
      await new Promise((resolve) => setTimeout(resolve, 1000));
      tiles = await read();
      tiles.forEach((t) => {
        const b = before.find((x) => x.camera === t.camera);
        t.advancing = !!b && t.time > b.time;
      });
      ok = tiles.length === Number(want) &&
          tiles.every((t) => t.state === 'playing' && t.advancing && !t.paused && t.width > 0 && t.age !== null &&
                       t.label.startsWith(t.camera) && /newest segment .* old/.test(t.label));
      if (ok) break;
    }
  } finally {
    await close();
  }
  console.log(JSON.stringify({ok, tiles, errors}));
  process.exit(ok ? 0 : 1);
}

main().catch((err) => {
  console.error(err);
  process.exit(2);
});
