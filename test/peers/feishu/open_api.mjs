// The Feishu open platform as one host on one loopback port, for the runs of
// the shipped program (the CONNECT proxy maps open.feishu.cn to one port
// only): the reply side of card_api.mjs (token, CardKit, messages,
// reactions, /__reference) in front, the intake side of fake_feishu.mjs (bot
// info, contact, resources, /__encrypt, /__sign, ...) behind it. Where both
// have a route (the tenant token), card_api.mjs answers. Each record also
// has "at", when the request came (ms since the epoch).
//
//   node feishu/open_api.mjs <port-file>
import { startFake } from '../recording_fake.mjs';
import { cardApi } from './card_api.mjs';
import { intakeApi } from './fake_feishu.mjs';

const late = {};
const next = (route, fallback) => late.next(route, fallback);
const card = cardApi(next);
const intake = intakeApi(next);

late.next = startFake({
  portFile: process.argv[2],
  serve: (req, res, url, body, record) => {
    record.at = Date.now();
    return (card.handles(req, url) ? card : intake).serve(req, res, url, body, record);
  },
  control: (req, res, url, o) => (url.pathname === '/__reference' ? card : intake).control(req, res, url, o),
}).next;
