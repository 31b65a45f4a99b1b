// gesture-addon: the cost of one publish on the publishing thread while the
// JavaScript thread is busy and the listener's queue is full, from
// emit(0x21, 1000000) of the test module (one "begin" per event, all but the
// first 32 dropped). Beside it, in the same run, the same emit before any
// start: the event thread and the source's loop with no monitor to run.
// Yardsticks: under 1 µs per event, and publishing adds under 0.5 µs.
//   node bench/peers/gesture_publish.mjs build/mac/gesture-addon/gesture-addon-scripted.node
import { createRequire } from 'node:module';
import { resolve } from 'node:path';

const modulePath = process.argv[2];
if (!modulePath) {
  console.error('usage: node bench/peers/gesture_publish.mjs <gesture-addon-scripted.node>');
  process.exit(2);
}
const addon = createRequire(import.meta.url)(resolve(modulePath));
const events = 1_000_000;
const rounds = 7;

// Median nanoseconds per event of `rounds` emits; emit returns once its
// native thread has run every event, so this thread is busy throughout.
function perEvent() {
  const samples = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = process.hrtime.bigint();
    addon.emit(0x21, events);
    samples.push(Number(process.hrtime.bigint() - t0) / events);
  }
  samples.sort((a, b) => a - b);
  return samples[rounds >> 1];
}

const idle = perEvent();
let delivered = 0;
addon.start(() => { delivered += 1; });
const publishing = perEvent();
setTimeout(() => {
  console.log(`no monitor:  ${idle.toFixed(1)} ns per event`);
  console.log(`publishing:  ${publishing.toFixed(1)} ns per event (yardstick 1000 ns)`);
  console.log(`publish adds ${(publishing - idle).toFixed(1)} ns per event (yardstick 500 ns)`);
  console.log(`delivered ${delivered} names of ${rounds * events} published (the queue holds 32, and this thread was busy throughout)`);
}, 100);
