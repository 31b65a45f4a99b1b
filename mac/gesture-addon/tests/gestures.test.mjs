// The gesture path through the test module: emit() runs the installed handler
// on a native thread while this thread waits, as AppKit's main thread
// delivers events while the JavaScript thread is busy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { setImmediate as nextTurn } from 'node:timers/promises';
import { setTimeout as sleep } from 'node:timers/promises';

const require = createRequire(import.meta.url);
const scriptedPath = process.env.GESTURE_ADDON_SCRIPTED_MODULE;
assert.ok(scriptedPath, 'GESTURE_ADDON_SCRIPTED_MODULE is set by the test program');
const addon = require(scriptedPath);

// Names queued before this are delivered once the loop has turned.
async function delivered() {
  await nextTurn();
  await nextTurn();
}

const phases = [
  // [phase bits, names, the fault the row catches]
  [0x01, ['begin'], 'Began not published'],
  [0x20, ['begin'], 'MayBegin not published'],
  [0x21, ['begin'], 'one name per bit instead of per event'],
  [0x08, ['end'], 'Ended not published'],
  [0x10, ['end'], 'Cancelled not published'],
  [0x18, ['end'], 'one name per bit instead of per event'],
  [0x09, ['begin', 'end'], 'the second name lost, or the two swapped'],
  [0x04, [], 'Changed published'],
  [0x02, [], 'Stationary published'],
  [0x00, [], 'a phaseless (mouse wheel) event published'],
];

test('each phase publishes its names, to a callback called with this undefined', async () => {
  for (const [phase, names, fault] of phases) {
    const got = [];
    const receivers = [];
    addon.start(function (name) {
      got.push(name);
      receivers.push(this);
    });
    addon.emit(phase);
    await delivered();
    assert.deepEqual(got, names, `0x${phase.toString(16)}: ${fault}`);
    assert.ok(receivers.every((r) => r === undefined), 'the callback was called with a this');
  }
});

test('names beyond 32 waiting are dropped, and the event thread never waits', { timeout: 20000 }, async () => {
  let calls = 0;
  addon.start(() => { calls += 1; });
  addon.emit(0x01, 40);
  await delivered();
  await sleep(100);
  assert.equal(calls, 32);
});

test('a second start leaves one monitor and only the new callback', async () => {
  const first = [];
  const second = [];
  addon.start((n) => first.push(n));
  addon.start((n) => second.push(n));
  assert.equal(addon.watching(), true);
  addon.emit(0x09);
  await delivered();
  assert.deepEqual(first, []);
  assert.deepEqual(second, ['begin', 'end']);
});

test('a callback that throws still gets the next name, and nothing is reported', () => {
  const script = `
    const addon = require(${JSON.stringify(scriptedPath)});
    // The watching keeps nothing alive: this does, until the last name.
    const alive = setInterval(() => {}, 1000);
    addon.start((name) => {
      console.log(name);
      if (name === 'end') clearInterval(alive);
      if (name === 'begin') throw new Error('callback failed');
    });
    addon.emit(0x09);`;
  // Node warns about an exception left pending by a callback (DEP0168);
  // under the strict policy it ends the process instead.
  for (const flags of [[], ['--force-node-api-uncaught-exceptions-policy=true']]) {
    const r = spawnSync(process.execPath, [...flags, '-e', script], { timeout: 20000, encoding: 'utf8' });
    assert.equal(r.status, 0, `${flags}: ${r.stderr}`);
    assert.equal(r.stdout, 'begin\nend\n', `${flags}`);
    assert.equal(r.stderr, '', `${flags}`);
  }
});

test('haptic plays once per call whatever its arguments, and returns undefined', () => {
  const before = addon.hapticCount();
  assert.equal(addon.haptic(), undefined);
  assert.equal(addon.haptic('ignored', 2, {}), undefined);
  assert.equal(addon.hapticCount(), before + 2);
});
