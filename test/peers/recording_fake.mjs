// What the fakes of outside services share: a loopback HTTP server that
// records every request (method, host, target, headers, body), answers the
// control routes every fake has, and hands the rest to the fake.
//
// Control routes: GET /__requests (the records as a JSON list), POST /__reset
// (records and scripts cleared), POST /__script {route: [answers]} (answers
// consumed in order per route, before the route's default). Any other
// "/__..." path goes to the fake's own `control(req, res, url, body)`.
// The port is written to the port file as {"port": N} once listening; the
// process ends when its standard input closes.
import fs from 'node:fs';
import http from 'node:http';

export function send(res, status, body, headers = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json; charset=utf-8', ...headers });
  res.end(text);
}

// The origin a client used: http for loopback, https for a name the CONNECT
// proxy mapped here.
export function origin(req) {
  const host = req.headers.host || '';
  return host.startsWith('127.0.0.1') || host.startsWith('localhost') ? `http://${host}` : `https://${host}`;
}

export function startFake({ portFile, serve, control, onListen }) {
  const requests = [];
  const scripts = {};
  const next = (route, fallback) => {
    const q = scripts[route];
    return q && q.length ? q.shift() : fallback;
  };
  const common = async (req, res, url, body) => {
    const o = body.length ? JSON.parse(body.toString('utf8')) : {};
    switch (url.pathname) {
      case '/__requests':
        return send(res, 200, requests);
      case '/__reset':
        requests.length = 0;
        for (const k of Object.keys(scripts)) delete scripts[k];
        return send(res, 200, {});
      case '/__script':
        for (const [route, answers] of Object.entries(o)) scripts[route] = [...(scripts[route] || []), ...answers];
        return send(res, 200, {});
    }
    return control(req, res, url, o);
  };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, 'http://fake');
      try {
        if (url.pathname.startsWith('/__')) return await common(req, res, url, body);
        const record = { method: req.method, host: req.headers.host, target: req.url, headers: req.headers, body: body.toString('utf8') };
        requests.push(record);
        return await serve(req, res, url, body, record);
      } catch (e) {
        send(res, 500, { error: String(e.stack || e) });
      }
    });
  });
  server.keepAliveTimeout = 60000;
  server.listen(0, '127.0.0.1', () => {
    if (onListen) onListen(server.address().port);
    fs.writeFileSync(portFile + '.tmp', JSON.stringify({ port: server.address().port }));
    fs.renameSync(portFile + '.tmp', portFile);
  });
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
  return { next };
}
