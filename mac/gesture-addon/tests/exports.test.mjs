// The shipped module as its host sees it: its exports, start's refusals, and a
// process that watches and still ends by itself. Run by
// velmar_mac_gesture_addon_tests, which sets the two modules' paths.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const shippedPath = process.env.GESTURE_ADDON_MODULE;
const scriptedPath = process.env.GESTURE_ADDON_SCRIPTED_MODULE;
assert.ok(shippedPath && scriptedPath, 'GESTURE_ADDON_MODULE and GESTURE_ADDON_SCRIPTED_MODULE are set by the test program');
const shipped = require(shippedPath);
const scripted = require(scriptedPath);

// Default attributes: neither enumerable, writable nor configurable.
function expectDefaultFunctions(exports, names) {
  assert.deepEqual(Object.keys(exports), []);
  assert.deepEqual(Object.getOwnPropertyNames(exports).sort(), [...names].sort());
  for (const name of names) {
    const d = Object.getOwnPropertyDescriptor(exports, name);
    assert.equal(typeof d.value, 'function', name);
    assert.deepEqual([d.enumerable, d.writable, d.configurable], [false, false, false], name);
  }
}

test('the shipped module exports exactly start and haptic', () => {
  expectDefaultFunctions(shipped, ['start', 'haptic']);
});

test('the test module adds emit, hapticCount and watching', () => {
  expectDefaultFunctions(scripted, ['start', 'haptic', 'emit', 'hapticCount', 'watching']);
});

test('start without exactly one function throws the TypeError, after stopping the watching', () => {
  const cases = [
    ['no argument', []],
    ['two arguments', [() => {}, () => {}]],
    ['a number', [1]],
    ['an object', [{}]],
  ];
  for (const [label, args] of cases) {
    for (const [name, addon] of [['shipped', shipped], ['scripted', scripted]]) {
      addon.start(() => {});
      assert.throws(
        () => addon.start(...args),
        (e) => e instanceof TypeError && e.message === 'Expected a gesture callback' && !Object.hasOwn(e, 'code') &&
          e.code === undefined,
        `${name}: ${label}`,
      );
    }
    assert.equal(scripted.watching(), false, `${label}: the refused start left the earlier watching on`);
  }
});

test('start and haptic return undefined', () => {
  assert.equal(shipped.start(() => {}), undefined);
  assert.equal(shipped.haptic(), undefined);
  assert.equal(shipped.haptic(1, 'two', {}), undefined);
});

test('a process that watches ends by itself', () => {
  for (const path of [shippedPath, scriptedPath]) {
    const script = `require(${JSON.stringify(path)}).start(() => {}); console.log('watching');`;
    const r = spawnSync(process.execPath, ['-e', script], { timeout: 20000, encoding: 'utf8' });
    assert.equal(r.signal, null, `${path}: still running after 20 s`);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, 'watching\n');
  }
});
