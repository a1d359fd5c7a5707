'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { describe, it, after } = require('node:test');

const ingress = require('./tavrin-ingress-proxy.js');
const support = require('./proxy-test-support.js');

const PROGRAM = path.join(__dirname, 'tavrin-ingress-proxy.js');

const running = [];
after(() => {
  for (const close of running) close();
});

// The proxy on loopback port 0 in front of 127.0.0.1:`upstreamPort`.
async function startProxy(upstreamPort, timers) {
  const proxy = ingress.startIngressProxy(
    { upstreamHost: '127.0.0.1', upstreamPort },
    { host: '127.0.0.1', port: 0, timers },
  );
  running.push(proxy.close);
  return (await proxy.ready).port;
}

async function startUpstream(handler) {
  const server = http.createServer(handler);
  const port = await support.listen(server);
  running.push(() => {
    server.close();
    server.closeAllConnections();
  });
  return { server, port };
}

async function closedPort() {
  const server = net.createServer();
  const port = await support.listen(server);
  await new Promise((resolve) => server.close(resolve));
  return port;
}

describe('configuration', () => {
  it('takes only the application alias and a port from 1 to 65535', () => {
    assert.deepEqual(ingress.loadConfiguration({ TAVRIN_UPSTREAM_HOST: 'tavrin-app', TAVRIN_UPSTREAM_PORT: '65535' }), { upstreamHost: 'tavrin-app', upstreamPort: 65535 });
    const refused = [
      {},
      { TAVRIN_UPSTREAM_HOST: 'tavrin-db', TAVRIN_UPSTREAM_PORT: '8080' },
      { TAVRIN_UPSTREAM_HOST: 'Tavrin-App', TAVRIN_UPSTREAM_PORT: '8080' },
      { TAVRIN_UPSTREAM_HOST: 'tavrin-app' },
      ...['0', '65536', '-1', '08080', '80.5', ' 80', '', '1e3'].map((port) => ({ TAVRIN_UPSTREAM_HOST: 'tavrin-app', TAVRIN_UPSTREAM_PORT: port })),
    ];
    for (const env of refused) assert.throws(() => ingress.loadConfiguration(env), ingress.ConfigurationError, JSON.stringify(env));
  });

  it('exits with 64 on invalid configuration', () => {
    for (const env of [{ TAVRIN_UPSTREAM_HOST: 'other', TAVRIN_UPSTREAM_PORT: '80' }, { TAVRIN_UPSTREAM_HOST: 'tavrin-app', TAVRIN_UPSTREAM_PORT: '0' }]) {
      const result = spawnSync(process.execPath, [PROGRAM], { env: { PATH: process.env.PATH, ...env }, timeout: 10000 });
      assert.equal(result.status, 64, result.stderr.toString());
    }
  });
});

describe('header rules', () => {
  it('drops hop-by-hop headers in any letter case and keeps repeated ones', () => {
    const raw = ['Connection', 'close', 'KEEP-ALIVE', '1', 'Proxy-Authenticate', 'a', 'Proxy-Authorization', 'b', 'TE', 'c', 'Trailer', 'd', 'Transfer-Encoding', 'chunked', 'upgrade', 'ws', 'Set-Cookie', 'a=1', 'Set-Cookie', 'b=2'];
    assert.deepEqual(ingress.withoutHopByHopHeaders(raw), ['Set-Cookie', 'a=1', 'Set-Cookie', 'b=2']);
    assert.equal(ingress.mediaType(' Text/Event-Stream ; charset=utf-8'), 'text/event-stream');
    assert.equal(ingress.mediaType(undefined), '');
  });
});

describe('forwarding', () => {
  it('streams a request to the application without hop-by-hop headers, and the answer back', async () => {
    let seen;
    const upstream = await startUpstream((request, response) => {
      let body = '';
      request.on('data', (chunk) => { body += chunk; });
      request.on('end', () => {
        seen = { method: request.method, url: request.url, rawHeaders: request.rawHeaders, body };
        response.writeHead(418, ['X-App', 'a', 'X-App', 'b', 'Keep-Alive', 'timeout=99', 'Content-Type', 'text/plain']);
        response.end('teapot');
      });
    });
    const port = await startProxy(upstream.port);
    const answer = await support.proxyRequest(port, '/path?x=1', { method: 'PUT', headers: { 'X-Client': 'c', TE: 'trailers', 'Proxy-Authorization': 'p', Connection: 'keep-alive' }, body: 'sent' });
    assert.equal(answer.status, 418);
    assert.equal(answer.body, 'teapot');
    assert.equal(answer.headers['x-app'], 'a, b');
    assert.notEqual(answer.headers['keep-alive'], 'timeout=99');
    assert.deepEqual({ method: seen.method, url: seen.url, body: seen.body }, { method: 'PUT', url: '/path?x=1', body: 'sent' });
    const names = seen.rawHeaders.filter((_, i) => i % 2 === 0).map((name) => name.toLowerCase());
    assert.ok(names.includes('x-client') && names.includes('host'));
    for (const dropped of ['te', 'proxy-authorization', 'transfer-encoding']) assert.ok(!names.includes(dropped), dropped);
  });

  it('answers its health check itself and 502 while the application is down', async () => {
    const port = await startProxy(await closedPort());
    const health = await support.proxyRequest(port, '/__tavrin_health');
    assert.deepEqual([health.status, health.body], [204, '']);
    const down = await support.proxyRequest(port, '/');
    assert.deepEqual([down.status, down.headers['content-type'], down.body], [502, 'text/plain', 'Tavrin app is unavailable.\n']);
    assert.equal((await support.proxyRequest(port, '/__tavrin_health?x')).status, 502);
  });

  it('cuts an application that sends no answer head in time, but not a quiet event stream', async () => {
    const upstream = await startUpstream((request, response) => {
      if (request.url === '/stall') return;
      response.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8' });
      response.write('data: first\n\n');
      setTimeout(() => response.end('data: late\n\n'), 300);
    });
    const port = await startProxy(upstream.port, { upstreamIdleMs: 100 });
    const stalled = await support.proxyRequest(port, '/stall');
    assert.deepEqual([stalled.status, stalled.body], [502, 'Tavrin app is unavailable.\n']);
    const events = await support.proxyRequest(port, '/events');
    assert.equal(events.body, 'data: first\n\ndata: late\n\n');
  });

  it('closes the client when the application breaks off its answer', async () => {
    const upstream = await startUpstream((request, response) => {
      response.writeHead(200, { 'Content-Length': '100' });
      response.write('partial');
      setImmediate(() => response.socket.destroy());
    });
    const port = await startProxy(upstream.port);
    await assert.rejects(support.proxyRequest(port, '/'));
  });

  it('aborts the application request when the client goes away', async () => {
    let arrived;
    let closed;
    const arrival = new Promise((resolve) => { arrived = resolve; });
    const closing = new Promise((resolve) => { closed = resolve; });
    const upstream = await startUpstream((request) => {
      request.socket.once('close', closed);
      arrived();
    });
    const port = await startProxy(upstream.port);
    const client = net.connect(port, '127.0.0.1', () => client.write('GET /slow HTTP/1.1\r\nHost: a\r\n\r\n'));
    await arrival;
    client.destroy();
    await closing;
  });

  it('answers what the HTTP parser refuses with a bare 400', async () => {
    const port = await startProxy(await closedPort());
    assert.equal(await support.rawExchange(port, 'GET / HTTP/1.1\r\nBad Header\r\n\r\n'), 'HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
  });
});

describe('upgrades', () => {
  it('passes the upgrade request with all of its headers and splices the sockets', async () => {
    let head = '';
    let upstreamClosed;
    const upstreamClosing = new Promise((resolve) => { upstreamClosed = resolve; });
    const upstream = net.createServer((socket) => {
      socket.on('close', upstreamClosed);
      socket.on('data', (chunk) => {
        head += chunk.toString('latin1');
        if (head.includes('client frame')) socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nserver frame');
      });
    });
    const upstreamPort = await support.listen(upstream);
    running.push(() => upstream.close());
    const port = await startProxy(upstreamPort);
    const client = net.connect(port, '127.0.0.1', () => {
      client.write('GET /socket HTTP/1.1\r\nHost: app\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nX-Twice: 1\r\nX-Twice: 2\r\n\r\nclient frame');
    });
    const answer = await support.collect(client, (text) => text.includes('server frame'));
    assert.match(answer, /^HTTP\/1\.1 101 /);
    assert.equal(head, 'GET /socket HTTP/1.1\r\nHost: app\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nX-Twice: 1\r\nX-Twice: 2\r\n\r\nclient frame');
    client.destroy();
    await upstreamClosing;
  });

  it('closes the client when the application refuses the connection', async () => {
    const port = await startProxy(await closedPort());
    const answer = await support.rawExchange(port, 'GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n');
    assert.equal(answer, '');
  });
});
