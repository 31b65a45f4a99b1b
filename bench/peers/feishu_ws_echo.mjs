// The plain `ws` echo peer of the Feishu long-connection benchmark: connects
// to the frame server and sends every binary message back unchanged, as the
// yardstick of the broker's acknowledgements. Ends when the server closes.
//
//   node feishu_ws_echo.mjs <url>
import { createRequire } from 'node:module';

// ws from the test peers' packages (VELMAR_PEERS names that folder).
const require = createRequire(`${process.env.VELMAR_PEERS}/package.json`);
const { WebSocket } = require('ws');

const ws = new WebSocket(process.argv[2]);
ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
ws.on('close', () => process.exit(0));
ws.on('error', () => process.exit(1));
