// Environments that end: a worker's teardown runs the clean-up hook, which
// stops the watching shared by every environment; and publishing from one
// thread while another restarts the watching (run under the sanitizer build,
// where a name queued on a released listener is a use after free).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { createRequire } from 'node:module';
import { setImmediate as nextTurn } from 'node:timers/promises';
import { Worker } from 'node:worker_threads';

const require = createRequire(import.meta.url);
const scriptedPath = process.env.GESTURE_ADDON_SCRIPTED_MODULE;
assert.ok(scriptedPath, 'GESTURE_ADDON_SCRIPTED_MODULE is set by the test program');
const addon = require(scriptedPath);

function worker(body) {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(workerData);
    ${body}`;
  return new Worker(source, { eval: true, workerData: scriptedPath });
}

test('a worker that watches and ends leaves nothing watching', async () => {
  for (const how of ['ends by itself', 'is terminated']) {
    const w = worker(`
      addon.start(() => {});
      parentPort.postMessage(addon.watching());
      ${how === 'is terminated' ? 'setInterval(() => {}, 1000);' : ''}`);
    const exited = once(w, 'exit');
    const [watching] = await once(w, 'message');
    assert.equal(watching, true, how);
    if (how === 'is terminated') await w.terminate();
    const [code] = await exited;
    assert.equal(code, how === 'is terminated' ? 1 : 0, how);
    assert.equal(addon.watching(), false, `${how}: the monitor outlived its environment`);
    // Nothing may reach the ended environment's listener.
    addon.emit(0x09, 10);
    await nextTurn();
  }
});

test('publishing while the watching restarts on another thread', { timeout: 120000 }, async () => {
  // The worker publishes in bursts until told to stop, and the restarts go on
  // until names have been delivered between them: a single burst could fall
  // between two restarts of a loaded machine, and the test would then prove
  // no overlap at all.
  let names = 0;
  const w = worker(`
    const { setImmediate: turn } = require('node:timers/promises');
    let stop = false;
    parentPort.on('message', () => { stop = true; });
    (async () => {
      while (!stop) {
        addon.emit(0x09, 1000);
        await turn();
      }
      parentPort.close();
    })();`);
  const exited = once(w, 'exit');
  let starts = 0;
  const deadline = Date.now() + 60000;
  while ((starts < 500 || names < 50) && Date.now() < deadline) {
    addon.start(() => { names += 1; });
    starts += 1;
    // Lets the loop free the listeners released so far; now and then a timer
    // wait, so that queued names reach the listener before the next restart.
    if (starts % 16 === 0) await new Promise((resolve) => setTimeout(resolve, 1));
    else await nextTurn();
  }
  w.postMessage('stop');
  const [code] = await exited;
  assert.equal(code, 0);
  assert.ok(starts >= 500 && names >= 50, `${starts} starts, ${names} names: the two threads did not overlap`);
});
